// Authorization and resource billing on the transaction path.
// - authority_checker: one question on a 3-level authority holding 21 keys (top permission ->
//   3 middle permissions -> 3 leaf permissions of 7 keys each), all 21 keys provided, without
//   signature recovery; beside the baseline of the same 21 key searches over the provided
//   keys done as a plain loop.
// - add_transaction_usage: billing one account's CPU and NET in a state database, beside the
//   baseline of the two bare moving-average additions it makes.
// Goals: under 5 us per authority check; under 1 us per add_transaction_usage.
#include <korvo/chain/authority_checker.hpp>
#include <korvo/chain/resource_limits.hpp>

#include <jx/filesystem.hpp>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

using namespace korvo::chain;

namespace {

jx::crypto::public_key key_of(int i) {
   jx::ecc::public_key_shim s;
   s._data.data[0] = 2;
   for (size_t b = 1; b < 33; ++b) s._data.data[b] = static_cast<char>(i * 7 + b);
   return jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<0>, s));
}

struct authority_fixture {
   std::map<permission_level, shared_authority> perms;
   boost::container::flat_set<jx::crypto::public_key> keys;
   permission_level top{name("top"), name("active")};

   authority_fixture() {
      authority t;
      t.threshold = 3;
      for (int m = 0; m < 3; ++m) {
         const permission_level mid{name("mid"), name(uint64_t(m + 1))};
         const permission_level leaf{name("leaf"), name(uint64_t(m + 1))};
         t.accounts.push_back({mid, 1});
         authority ma;
         ma.threshold = 1;
         ma.accounts.push_back({leaf, 1});
         perms[mid] = shared_authority(ma);
         authority la;
         la.threshold = 7;
         for (int k = 0; k < 7; ++k) {
            la.keys.push_back({key_of(m * 7 + k), 1});
            keys.insert(key_of(m * 7 + k));
         }
         perms[leaf] = shared_authority(la);
      }
      perms[top] = shared_authority(t);
   }
};

void authority_check_21_keys_3_levels(benchmark::State& state) {
   authority_fixture f;
   auto lookup = [&](const permission_level& l) -> const shared_authority* {
      auto it = f.perms.find(l);
      return it == f.perms.end() ? nullptr : &it->second;
   };
   for (auto _ : state) {
      auto checker = make_auth_checker(lookup, 6, f.keys, {}, jx::microseconds(0), nullptr);
      bool ok = checker.satisfied(f.top);
      benchmark::DoNotOptimize(ok);
      if (!ok || !checker.every_key_used()) state.SkipWithError("authority not satisfied");
   }
}
BENCHMARK(authority_check_21_keys_3_levels);

void baseline_21_key_searches(benchmark::State& state) {
   authority_fixture f;
   std::vector<jx::crypto::public_key> provided(f.keys.begin(), f.keys.end());
   std::vector<shared_key_weight> stored;
   for (const auto& [l, a] : f.perms)
      for (const auto& k : a.keys) stored.push_back(k);
   for (auto _ : state) {
      std::vector<bool> used(provided.size());
      for (const auto& s : stored)
         for (size_t i = 0; i < provided.size(); ++i)
            if (s.key == provided[i]) {
               used[i] = true;
               break;
            }
      benchmark::DoNotOptimize(used);
   }
}
BENCHMARK(baseline_21_key_searches);

void add_transaction_usage_one_account(benchmark::State& state) {
   using namespace korvo::chain::resource_limits;
   jx::temp_directory dir;
   tovarix::database db(dir.path(), tovarix::database::read_write, 16u << 20);
   resource_limits_manager rlm(db, [](bool) -> resource_limits_deep_mind* { return nullptr; });
   rlm.add_indices();
   rlm.initialize_database();
   rlm.initialize_account(name("alice"), false);
   rlm.set_account_limits(name("alice"), -1, 1000, 1000, false);
   rlm.process_account_limit_updates();
   const boost::container::flat_set<name> accounts{name("alice")};
   uint32_t slot = 1;
   for (auto _ : state) {
      rlm.add_transaction_usage(accounts, 1, 1, slot++, false);
      if ((slot & 1023) == 0) rlm.process_block_usage(slot);  // keep the block totals below their maxima
   }
}
BENCHMARK(add_transaction_usage_one_account);

void baseline_two_accumulator_adds(benchmark::State& state) {
   korvo::chain::resource_limits::usage_accumulator net, cpu;
   uint32_t slot = 1;
   for (auto _ : state) {
      net.add(1, slot, 172800);
      cpu.add(1, slot, 172800);
      ++slot;
      benchmark::DoNotOptimize(net);
      benchmark::DoNotOptimize(cpu);
   }
}
BENCHMARK(baseline_two_accumulator_adds);

}  // namespace

BENCHMARK_MAIN();
