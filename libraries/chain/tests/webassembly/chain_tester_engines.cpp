// Every engine runs the same chain: the interpreter, the JIT, the forced optimizing compiler and
// the JIT with tier-up (both modes) give the same blocks, receipts, action traces, console
// output and state for token, table, deferred and failing transactions, and the same results
// of a compute-heavy contract (checked against the same work done here); with tier-up a
// contract is compiled in the background and then runs compiled; a contract replaced by
// setcode runs its new code in the next block.

#include "chain_tester/chain_tester.hpp"
#include "support/contract_words.hpp"
#include "support/table_script.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/system_action_payloads.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace chain_tester;

namespace {

using vm = wasm_interface::vm_type;
using tier = wasm_interface::vm_oc_enable;
using chain_test::contract_words;

const name korvo("korvo");
const name active("active");
const name alice("alice");
const name bob("bob");
const name token("token");
const name tables("tables");
const name echo("echo");
const name sender("sender");
const name compute("compute");

struct engine {
   const char* name;
   vm base;
   tier tier_up;
};

const engine engines[] = {
    {"interpreter", vm::zul_vm, tier::tier_up_off},
    {"jit", vm::zul_vm_jit, tier::tier_up_off},
    {"optimizing compiler, forced", vm::zul_vm_oc, tier::tier_up_off},
    {"jit, tier-up of selected contracts", vm::zul_vm_jit, tier::tier_up_selected},
    {"jit, tier-up of every contract", vm::zul_vm_jit, tier::tier_up_all},
};

/// The engine's node, with deferred transactions still enabled.
node_options options_for(const engine& e) {
   node_options o;
   o.vm = e.base;
   o.tier_up = e.tier_up;
   o.contracts_console = true;
   std::erase_if(o.features, [](builtin_protocol_feature_t f) {
      return f == builtin_protocol_feature_t::disable_deferred_trxs_stage_1 ||
             f == builtin_protocol_feature_t::disable_deferred_trxs_stage_2;
   });
   return o;
}

std::string digest_of(const std::vector<char>& bytes) { return jx::sha256::hash(bytes.data(), bytes.size()).str(); }

/// Everything of a trace that the chain computes, the timing fields left out.
std::string describe(const transaction_trace& t) {
   std::ostringstream out;
   out << "net " << t.net_usage << " scheduled " << t.scheduled;
   if (t.receipt) out << " receipt " << digest_of(jx::raw::pack(*t.receipt));
   if (t.account_ram_delta) out << " ram " << digest_of(jx::raw::pack(*t.account_ram_delta));
   if (t.except) out << " except " << t.except->name() << ": " << t.except->top_message();
   if (t.error_code) out << " code " << *t.error_code;
   for (const auto& a : t.action_traces) {
      out << "\n  #" << a.action_ordinal.value << " from " << a.creator_action_ordinal.value << " "
          << a.receiver.to_string() << " <= " << a.act.account.to_string() << "::" << a.act.name.to_string();
      if (a.receipt) out << " receipt " << digest_of(jx::raw::pack(*a.receipt));
      out << " ram " << digest_of(jx::raw::pack(a.account_ram_deltas));
      out << " console [" << a.console << "]";
      if (a.except) out << " except " << a.except->name() << ": " << a.except->top_message();
      if (a.error_code) out << " code " << *a.error_code;
      out << " returned " << digest_of(a.return_value);
   }
   if (t.failed_dtrx_trace) out << "\n failed deferred: " << describe(*t.failed_dtrx_trace);
   return out.str();
}

/// The trace of a pushed action, or the failure that kept it out of the block.
std::string push(node& n, name account, name action_name, std::vector<permission_level> auth, std::vector<char> data) {
   try {
      return describe(*n.push_action(account, action_name, std::move(auth), std::move(data)));
   } catch (const jx::exception& e) {
      return std::string("refused: ") + e.name() + ": " + e.top_message();
   }
}

std::vector<char> with_words(std::vector<char> head, const std::string& tail) {
   head.insert(head.end(), tail.begin(), tail.end());
   return head;
}

/// The sender contract's action data: a deferred transaction of one action.
std::vector<char> deferred(uint64_t sender_id, action act) {
   transaction trx;
   trx.actions.push_back(std::move(act));
   return with_words(contract_words({sender_id}), std::string([&] {
                        const auto packed = jx::raw::pack(trx);
                        return std::string(packed.begin(), packed.end());
                     }()));
}

/// What a node made of the workloads.
struct chain_record {
   std::vector<std::string> steps; // one per transaction: its trace or its refusal
   std::vector<block_id_type> blocks;
   digest_type integrity;
};

/// Token transfers with notifications, table writes, console output, two deferred
/// transactions (one fails when it runs) and refused transactions, over three blocks.
chain_record run_workloads(node& n) {
   n.start_genesis();
   for (name a : {alice, bob, token, tables, echo}) n.seed_account(a);
   n.seed_account(sender, true);
   n.seed_code(token, read_contract("token.wasm"));
   n.seed_code(tables, read_contract("table_script.wasm"));
   n.seed_code(echo, read_contract("echo.wasm"));
   n.seed_code(sender, read_contract("deferred_sender.wasm"));
   n.activate_features();

   chain_record r;
   auto& s = r.steps;
   s.push_back(push(n, token, name("issue"), {{token, active}}, contract_words({alice.to_uint64_t(), 1000})));
   s.push_back(push(n, token, name("transfer"), {{alice, active}},
                    contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 300})));
   table_script::segment rows(tables);
   rows.store_i64(alice, name("t"), tables, 5, "five", 0)
       .store_i64(alice, name("t"), tables, 2, "two", 1)
       .find_i64(tables, alice, name("t"), 5, 0)
       .get_i64(0, 16, 4, "five")
       .update_i64(1, tables, "deux")
       .remove_i64(0);
   s.push_back(push(n, tables, name("run"), {{tables, active}}, table_script::action_data({rows})));
   s.push_back(push(n, echo, name("say"), {{echo, active}}, with_words(contract_words({bob.to_uint64_t()}), "world")));
   // Refused: a contract assertion, an assertion on too long data, a failed check of the script.
   s.push_back(push(n, token, name("transfer"), {{alice, active}},
                    contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 5000})));
   s.push_back(push(n, echo, name("say"), {{echo, active}}, with_words(contract_words({0}), std::string(300, 'x'))));
   table_script::segment wrong(tables);
   wrong.find_i64(tables, alice, name("t"), 2, 7);
   s.push_back(push(n, tables, name("run"), {{tables, active}}, table_script::action_data({wrong})));
   s.push_back(push(n, sender, name("send"), {{sender, active}},
                    deferred(1, action({{token, active}}, token, name("issue"),
                                       contract_words({bob.to_uint64_t(), 7})))));
   s.push_back(push(n, sender, name("send"), {{sender, active}},
                    deferred(2, action({{bob, active}}, token, name("transfer"),
                                       contract_words({bob.to_uint64_t(), alice.to_uint64_t(), 1000000})))));
   r.blocks.push_back(n.produce_block()->calculate_id());

   n.start_block();
   for (uint64_t id : {1, 2}) {
      const auto* row = n.control().db().find<generated_transaction_object, by_sender_id>(
          std::make_tuple(sender, uint128_t(id)));
      if (row == nullptr) {
         s.push_back("no deferred transaction " + std::to_string(id));
         continue;
      }
      const transaction_id_type trx_id = row->trx_id;
      s.push_back(describe(*n.control().push_scheduled_transaction(trx_id, 200, true)));
   }
   r.blocks.push_back(n.produce_block()->calculate_id());

   s.push_back(push(n, token, name("transfer"), {{bob, active}},
                    contract_words({bob.to_uint64_t(), alice.to_uint64_t(), 7})));
   r.blocks.push_back(n.produce_block()->calculate_id());
   r.integrity = n.integrity_hash();
   return r;
}

TEST(ChainTesterEngines, ForcedOptimizingCompilerRunsAContract) {
   node n(options_for(engines[2]));
   n.start_genesis();
   for (name a : {alice, bob, token}) n.seed_account(a);
   n.seed_code(token, read_contract("token.wasm"));
   n.activate_features();
   n.push_action(token, name("issue"), {{token, active}}, contract_words({alice.to_uint64_t(), 1000}));
   n.push_action(token, name("transfer"), {{alice, active}}, contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 1}));
   n.produce_block();
   const auto balance = n.find_row(token, bob, name("accounts"), 0);
   ASSERT_TRUE(balance);
   EXPECT_EQ(*balance, contract_words({1}));
}

TEST(ChainTesterEngines, EveryEngineMakesTheSameChain) {
   node reference_node(options_for(engines[0]));
   const chain_record reference = run_workloads(reference_node);
   reference_node.stop();
   // The workloads do what they are meant to on the reference: the steps that must succeed
   // carry receipts, the refused ones name their failure, the failing deferred one ran its
   // error handler.
   ASSERT_EQ(reference.steps.size(), 12u);
   for (int i : {0, 1, 2, 3, 7, 8, 11})
      EXPECT_EQ(reference.steps[i].find("refused"), std::string::npos) << i << ": " << reference.steps[i];
   EXPECT_NE(reference.steps[3].find("console [hello world]"), std::string::npos) << reference.steps[3];
   EXPECT_NE(reference.steps[4].find("refused: korvo_assert_message_exception"), std::string::npos);
   EXPECT_NE(reference.steps[5].find("data too long"), std::string::npos) << reference.steps[5];
   EXPECT_NE(reference.steps[6].find("refused: korvo_assert_code_exception"), std::string::npos)
       << reference.steps[6];
   EXPECT_EQ(reference.steps[9].find("except"), std::string::npos) << reference.steps[9];
   EXPECT_NE(reference.steps[10].find("failed deferred"), std::string::npos) << reference.steps[10];

   for (const auto& e : engines) {
      SCOPED_TRACE(e.name);
      node n(options_for(e));
      const chain_record got = run_workloads(n);
      ASSERT_EQ(got.steps.size(), reference.steps.size());
      for (size_t i = 0; i < got.steps.size(); ++i) EXPECT_EQ(got.steps[i], reference.steps[i]) << "step " << i;
      EXPECT_EQ(got.blocks, reference.blocks);
      EXPECT_EQ(got.integrity, reference.integrity);
   }
}

uint64_t load_le(const char* p) {
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
   return v;
}

void store_le(char* p, uint64_t v) {
   for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}

/// What compute.wasm returns for (rounds, steps), worked out here from its description.
std::vector<char> compute_result(uint64_t rounds, uint64_t steps) {
   uint64_t w[8];
   for (uint64_t j = 0; j < 8; ++j) w[j] = 0x9e3779b97f4a7c15ull * (j + 1);
   std::vector<char> bytes(64);
   const auto to_bytes = [&] {
      for (int j = 0; j < 8; ++j) store_le(bytes.data() + 8 * j, w[j]);
   };
   for (uint64_t r = 0; r < rounds; ++r) {
      for (uint64_t k = 0; k < steps; ++k)
         for (int j = 0; j < 8; ++j) {
            const uint64_t a = w[j], b = w[(j + 1) % 8];
            w[j] = std::rotl(a * 6364136223846793005ull + (b ^ (a >> 29)), 17) ^ b;
         }
      to_bytes();
      const jx::sha256 h = jx::sha256::hash(bytes.data(), bytes.size());
      for (int j = 0; j < 4; ++j) w[j] ^= load_le(h.data() + 8 * j);
   }
   to_bytes();
   return bytes;
}

TEST(ChainTesterEngines, EveryEngineComputesTheSameMixAndHashes) {
   struct work {
      uint64_t rounds, steps;
   };
   // No round (the start values), rounds of hashing alone, mixing alone in one round, and both.
   const work cases[] = {{0, 0}, {0, 5}, {3, 0}, {1, 1}, {1, 9}, {40, 17}};
   for (const auto& e : engines) {
      SCOPED_TRACE(e.name);
      node n(options_for(e));
      n.start_genesis();
      n.seed_account(compute);
      n.seed_code(compute, read_contract("compute.wasm"));
      n.activate_features();
      for (const auto& c : cases) {
         SCOPED_TRACE(std::to_string(c.rounds) + " rounds of " + std::to_string(c.steps) + " steps");
         const auto trace = n.push_action(compute, name("run"), {{compute, active}}, contract_words({c.rounds, c.steps}));
         EXPECT_EQ(trace->action_traces.at(0).return_value, compute_result(c.rounds, c.steps));
      }
      EXPECT_NE(push(n, compute, name("run"), {{compute, active}}, contract_words({1})).find("short action data"),
                std::string::npos);
   }
}

/// Runs `step` until the node's tier holds compiled code of `code` (at most a minute);
/// returns how many times it ran.
int push_until_compiled(node& n, const jx::sha256& code, const std::function<void()>& step) {
   const auto compiled = [&] { return n.impl().wasm_iface.has_compiled_code(code); };
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   int pushes = 0;
   while (!compiled() && std::chrono::steady_clock::now() < deadline) {
      step();
      ++pushes;
      if (!compiled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   EXPECT_TRUE(compiled()) << "never compiled";
   return pushes;
}

TEST(ChainTesterEngines, TierUpCompilesInTheBackgroundThenRunsCompiledCode) {
   for (const engine& e : {engines[3], engines[4]}) {
      SCOPED_TRACE(e.name);
      const auto code = read_contract("token.wasm");
      const jx::sha256 code_hash = jx::sha256::hash(code.data(), code.size());
      node n(options_for(e));
      node reference(options_for(engines[0]));
      for (node* x : {&n, &reference}) {
         x->start_genesis();
         for (name a : {alice, bob, token}) x->seed_account(a);
         x->seed_code(token, code);
         x->activate_features();
         x->push_action(token, name("issue"), {{token, active}}, contract_words({alice.to_uint64_t(), 1000000}));
      }
      EXPECT_TRUE(n.control().is_zul_vm_oc_enabled());
      uint64_t sequence = 0; // a fourth word, which the contract does not read, keeps transfers distinct
      const auto transfer = [&sequence](node& x) {
         return describe(*x.push_action(token, name("transfer"), {{alice, active}},
                                        contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 1, sequence})));
      };
      const int pushes = push_until_compiled(n, code_hash, [&] {
         ++sequence;
         EXPECT_EQ(transfer(n), transfer(reference));
      });
      EXPECT_GE(pushes, 1);
      // Compiled code goes on running the contract, with the same results.
      ++sequence;
      EXPECT_EQ(transfer(n), transfer(reference));
      EXPECT_EQ(n.produce_block()->calculate_id(), reference.produce_block()->calculate_id());
      EXPECT_EQ(n.integrity_hash(), reference.integrity_hash());
      EXPECT_EQ(n.find_row(token, bob, name("accounts"), 0), contract_words({uint64_t(pushes) + 1}));
   }
}

TEST(ChainTesterEngines, ReplacedContractRunsItsNewCodeInTheNextBlock) {
   const name swap("swap");
   for (const auto& e : engines) {
      SCOPED_TRACE(e.name);
      node n(options_for(e));
      n.start_genesis();
      n.seed_account(swap);
      const auto old_code = read_contract("echo.wasm");
      n.seed_code(swap, old_code);
      n.activate_features();
      int sequence = 0; // keeps the actions distinct; the old code prints it
      const auto say = [&] {
         return n.push_action(swap, name("say"), {{swap, active}}, with_words(contract_words({0}), std::to_string(++sequence)))
             ->action_traces.at(0)
             .console;
      };
      if (e.tier_up != tier::tier_up_off) {
         // The old code runs compiled before it is replaced.
         push_until_compiled(n, jx::sha256::hash(old_code.data(), old_code.size()), [&] { say(); });
      }
      const std::string said = say();
      EXPECT_EQ(said, "hello " + std::to_string(sequence));
      n.produce_block();
      n.push_action(korvo, name("setcode"), {{swap, active}}, jx::raw::pack(setcode{swap, 0, 0, read_contract("farewell.wasm")}));
      n.produce_block();
      EXPECT_EQ(say(), "bye");
      n.produce_block();
      EXPECT_EQ(say(), "bye");
   }
}

}  // namespace
