// A bounded soak run: three nodes that repeatedly part, produce on their own heads with random
// transaction mixes in random slots, and join again, for a few thousand blocks. After every
// join all nodes must have the same head and the same state. The nodes run contracts on
// different engines (the interpreter, the JIT with tier-up, the forced optimizing compiler).
// The run is seeded; the seed is in every failure message and BRIVON_SOAK_SEED replays a
// given one.

#include "chain_tester/chain_tester.hpp"
#include "controller/fork_cluster.hpp"

#include <jx/log/appender.hpp>
#include <jx/log/logger.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

using namespace fork_test;

namespace {

// Blocks per run, for the legacy chain and after the switch to the new finality (whose
// nodes also vote). The sanitized build runs the chain several times slower: fewer blocks
// keep it to minutes.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t legacy_blocks = 400;
constexpr uint32_t tolvane_blocks = 200;
#else
constexpr uint32_t legacy_blocks = 3000;
constexpr uint32_t tolvane_blocks = 1000;
#endif

uint64_t soak_seed() {
   if (const char* s = std::getenv("BRIVON_SOAK_SEED")) return std::strtoull(s, nullptr, 10);
   return 20261218;
}

/// Counts the fork switches the nodes log.
struct switch_counter : jx::appender {
   void initialize() override {}
   void log(const jx::log_message& m) override {
      if (active && m.get_message().rfind("switching forks from ", 0) == 0) ++count;
   }
   std::atomic<bool> active{true};
   std::atomic<uint32_t> count{0};
};

struct soak {
   std::mt19937_64 rng;
   cluster c;
   uint64_t unique = 0;  ///< keeps every transaction distinct
   uint32_t made = 0;
   uint32_t failed_pushes = 0;

   /// With `tolvane`, the chain switches to the new finality first and node 0 votes.
   soak(uint64_t seed, bool tolvane)
       : rng(seed),
         c(3, three_producers, node_options{}, tolvane ? std::vector<std::string>{"f0"} : std::vector<std::string>{},
           engine_of_node, seed_token) {}

   static void engine_of_node(size_t i, node_options& o) {
      using vm = wasm_interface::vm_type;
      const vm engines[] = {vm::zul_vm, vm::zul_vm_jit, vm::zul_vm_oc};
      o.vm = engines[i % 3];
      if (o.vm == vm::zul_vm_jit) o.tier_up = wasm_interface::vm_oc_enable::tier_up_all;
   }

   /// The token contract and its holders, in every node's state.
   static void seed_token(node& n) {
      n.seed_account(token);
      for (name h : holders) n.seed_account(h);
      n.seed_code(token, read_contract("token.wasm"));
   }

   static inline const name token{"token"};
   static inline const name holders[] = {name("hold1"), name("hold2"), name("hold3")};

   std::vector<char> words(std::initializer_list<uint64_t> w) {
      std::vector<char> out;
      for (uint64_t v : w) out.insert(out.end(), reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 8);
      return out;
   }

   /// A token issue, or a transfer between holders that fails when it overdraws.
   void token_action(node& n, const std::string& value) {
      const name from = holders[pick(0, 2)], to = holders[pick(0, 2)];
      // The value makes each transaction distinct.
      const uint64_t amount = std::stoull(value) % 50 + 1;
      try {
         if (pick(0, 1) == 0)
            n.push_action(token, name("issue"), {{token, active_permission}}, words({from.to_uint64_t(), amount}));
         else
            n.push_action(token, name("transfer"), {{from, active_permission}},
                          words({from.to_uint64_t(), to.to_uint64_t(), amount}));
      } catch (const jx::exception&) {
         ++failed_pushes;
      }
   }

   uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); }

   /// Up to four transactions: rows written, no-ops, and transactions that fail and stay out.
   void fill(node& n) {
      const uint32_t count = pick(0, 4);
      for (uint32_t i = 0; i < count; ++i) {
         const uint32_t kind = pick(0, 12);
         const std::string value = std::to_string(++unique);
         if (kind >= 10) {
            token_action(n, value);
         } else if (kind < 6) {
            n.push_action(korvo_account, test_actions::put_row, {{korvo_account, active_permission}},
                          put_row(name(korvo_account.to_uint64_t() + pick(0, 2)), pick(0, 40), value));
         } else if (kind < 8) {
            n.push_action(korvo_account, test_actions::noop, {{korvo_account, active_permission}},
                          std::vector<char>(value.begin(), value.end()));
         } else {
            try {
               n.push_action(korvo_account, test_actions::fail, {{korvo_account, active_permission}},
                             std::vector<char>(value.begin(), value.end()));
               ADD_FAILURE() << "a failing action was included";
            } catch (const jx::exception&) {
               ++failed_pushes;
            }
         }
      }
   }

   void produce(size_t i, uint32_t skip) {
      c.produce(i, skip, [this](node& n) { fill(n); });
      ++made;
   }

   /// One node produces a few blocks that everyone then follows.
   void together() {
      const size_t i = pick(0, 2);
      const uint32_t blocks = pick(1, 4);
      for (uint32_t b = 0; b < blocks; ++b) produce(i, pick(0, 3));
   }

   /// The nodes part: each builds up to two blocks on its own head (few enough that no branch
   /// can become irreversible alone).
   void apart() {
      for (size_t i = 0; i < c.size(); ++i) {
         const uint32_t blocks = pick(0, 2);
         for (uint32_t b = 0; b < blocks; ++b) produce(i, pick(0, 12));
      }
   }
};

class SoakForks : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(BothFinalities, SoakForks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("tolvane") : std::string("legacy"); });

TEST_P(SoakForks, NodesAgreeAfterEveryJoin) {
   const uint64_t seed = soak_seed();
   SCOPED_TRACE("soak seed " + std::to_string(seed) + " (BRIVON_SOAK_SEED replays it)");
   const bool tolvane = GetParam();
   const uint32_t soak_blocks = tolvane ? tolvane_blocks : legacy_blocks;
   soak s(seed, tolvane);
   if (tolvane) {
      ASSERT_TRUE(cluster::tolvane_head(s.c[0]));
   }
   auto switches = std::make_shared<switch_counter>();
   jx::logger::default_logger().add_appender(switches);
   uint32_t step = 0;
   while (s.made < soak_blocks && !HasFailure()) {
      ++step;
      if (s.pick(0, 1) == 0) {
         s.together();
      } else {
         s.apart();
      }
      s.c.deliver_all();
      s.c.expect_agreement("step " + std::to_string(step) + ", " + std::to_string(s.made) + " blocks");
      for (size_t i = 0; i < s.c.size(); ++i)
         ASSERT_EQ(s.c[i].control().head_block_id(), s.c[i].control().fork_db_head_block_id())
             << "step " << step << ": node " << i << " stopped short of its best head";
   }
   EXPECT_GE(s.made, soak_blocks);
   EXPECT_GT(s.failed_pushes, 0u) << "the mix held no failing transaction";
   // The chain went somewhere: the last irreversible block followed the heads.
   EXPECT_GT(s.c[0].control().fork_db_root().block_num(), soak_blocks / 4);
   EXPECT_GT(switches->count.load(), 0u) << "no node ever switched forks";
   switches->active = false;
}

}  // namespace
