// Transactions per second on one thread through the test chain: a native-action sequence
// (account creation, then a permission update of the new account) and transfers of a small
// token contract written in WebAssembly text, on the interpreter and on the JIT; and a
// compute-heavy contract action (compute.wasm: loops of 64-bit arithmetic with a SHA-256 host
// call per round, a few milliseconds on the JIT) on the interpreter, the JIT and the forced
// optimizing tier side by side.
//
// Each transaction runs as the controller runs it: initialisation with its limits, the
// authorization check with the provided keys, execution, finalisation and squash. Blocks
// end every 200 transactions.
//
// compute_side_by_side: one node per engine (the chain tester's controller). A warm-up action
// on each node comes first, outside the measurement: on the optimizing tier it compiles the
// contract, so the measured actions run compiled code. Then rounds: in each, every engine in
// turn (the order rotating from round to round) pushes actions for the same span of the same
// steady clock, only the pushes timed: each transaction is signed and its keys recovered
// before its push, as a producer receives it, and blocks are produced between pushes. Counters:
// each engine's median transactions per second over the rounds, and the medians of the
// per-round ratios optimizing_tier/jit and jit/interpreter, and the time of each engine's
// warm-up action (on the optimizing tier, mostly the compilation). COMPUTE_ROUNDS sets the
// number of rounds (7 by default).

#include "bench_rounds.hpp"
#include "support/chain_fixture.hpp"
#include "chain_tester/chain_tester.hpp"
#include "support/contract_words.hpp"

#include <korvo/chain/korvo_contract.hpp>
#include <korvo/chain/system_action_payloads.hpp>

#include <jx/io/raw.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace chain_test;

namespace {

constexpr int transactions_per_block = 200;
const name korvo = n("korvo");
const name active = n("active");

/// A valid, unused account name for each counter value: "bench" and seven letters.
name account_name_for(uint64_t i) {
   std::string text = "bench";
   for (int k = 0; k < 7; ++k) {
      text.push_back(static_cast<char>('a' + i % 26));
      i /= 26;
   }
   return name(text);
}

void native_account_sequence(benchmark::State& state) {
   test_chain chain(wasm_interface::vm_type::zul_vm, 512u << 20);
   chain.activate_all_features();
   uint64_t counter = 0;
   int in_block = 0;
   for (auto _ : state) {
      const name account = account_name_for(counter++);
      state.PauseTiming();  // the new account's key is made outside the measurement
      const authority key(*chain.keys_of(account).begin());
      state.ResumeTiming();
      newaccount create{korvo, account, key, key};
      chain.push_action(korvo, n("newaccount"), {{korvo, active}}, jx::raw::pack(create));
      updateauth update{account, n("trade"), active, key};
      chain.push_action(korvo, n("updateauth"), {{account, active}}, jx::raw::pack(update));
      in_block += 2;
      if (in_block >= transactions_per_block) {
         state.PauseTiming();
         chain.produce_block();
         in_block = 0;
         state.ResumeTiming();
      }
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}

void token_transfers(benchmark::State& state, wasm_interface::vm_type vm) {
   test_chain chain(vm, 512u << 20);
   chain.activate_all_features();
   const name token = n("token"), alice = n("alice"), bob = n("bob");
   for (name a : {token, alice, bob})
      chain.create_account(a);
   chain.set_code(token, read_contract("token.wasm"));
   chain.push_action(token, n("issue"), {{token, active}},
                     chain_test::contract_words({alice.to_uint64_t(), uint64_t(1) << 62}));
   chain.produce_block();
   uint64_t amount = 1;  // a new amount each time keeps the transaction ids apart
   int in_block = 0;
   for (auto _ : state) {
      chain.push_action(token, n("transfer"), {{alice, active}},
                        chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), amount++}));
      if (++in_block >= transactions_per_block) {
         state.PauseTiming();
         chain.produce_block();
         in_block = 0;
         state.ResumeTiming();
      }
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void token_transfers_interpreter(benchmark::State& state) { token_transfers(state, wasm_interface::vm_type::zul_vm); }
void token_transfers_jit(benchmark::State& state) { token_transfers(state, wasm_interface::vm_type::zul_vm_jit); }

/// compute.wasm's work per action: 800 rounds of 64 mixing steps of eight words, each round
/// ending in a SHA-256 of 64 bytes (about 3 ms on the JIT). COMPUTE_ACTION_ROUNDS sets another
/// count of rounds (0 measures what an action costs besides its contract's work).
uint64_t compute_work_rounds() {
   const char* env = std::getenv("COMPUTE_ACTION_ROUNDS");
   return env != nullptr && std::strspn(env, "0123456789") == std::strlen(env) && *env != 0
              ? std::strtoull(env, nullptr, 10)
              : 800;
}
constexpr uint64_t compute_steps = 64;

/// One engine's node running compute.wasm.
struct compute_side {
   const char* label;
   wasm_interface::vm_type vm;
   std::unique_ptr<chain_tester::node> chain;
   uint64_t sequence = 0;  // a third word, which the contract does not read, keeps the transactions apart
   int in_block = 0;
   std::vector<double> per_second{};
   double first_ms = 0;  // the warm-up action
   const uint64_t work_rounds = compute_work_rounds();

   /// The next action's transaction, signed and its keys recovered, as a producer holds a
   /// transaction it received (the keys are recovered before the controller sees it).
   korvo::chain::transaction_metadata_ptr next() const {
      return chain->sign(chain->make_transaction(
          {action({{n("compute"), active}}, n("compute"), n("run"),
                  chain_test::contract_words({work_rounds, compute_steps, sequence + 1}))}));
   }

   /// Pushes the transaction; its action's result (the contract's 64 bytes).
   std::vector<char> push(const korvo::chain::transaction_metadata_ptr& trx) {
      ++sequence;
      return chain->push_transaction(trx)->action_traces.at(0).return_value;
   }

   /// Produces a block once this one holds its share of transactions, and starts the next.
   void count_into_block() {
      if (++in_block >= transactions_per_block) {
         chain->produce_block();
         chain->start_block();
         in_block = 0;
      }
   }
};

void compute_side_by_side_rounds(benchmark::State& state, const char*& running) {
   const int rounds = bench_rounds::from_env("COMPUTE_ROUNDS", 7);
   const auto span = std::chrono::milliseconds(400);  // of pushes, per engine and round
   std::array<compute_side, 3> sides{{{"interpreter", wasm_interface::vm_type::zul_vm, {}},
                                      {"jit", wasm_interface::vm_type::zul_vm_jit, {}},
                                      {"optimizing_tier", wasm_interface::vm_type::zul_vm_oc, {}}}};
   std::vector<char> expected;
   for (auto& side : sides) {
      running = side.label;
      chain_tester::node_options o;
      o.vm = side.vm;
      o.state_size = 256ull << 20;
      side.chain = std::make_unique<chain_tester::node>(o);
      side.chain->start_genesis();
      side.chain->seed_account(n("compute"));
      side.chain->seed_code(n("compute"), chain_tester::read_contract("compute.wasm"));
      side.chain->activate_features();
      // The warm-up: instantiation, and on the optimizing tier the compilation (the forced
      // tier compiles before the first run and fails the action when it cannot).
      const auto first = side.next();
      const auto start = std::chrono::steady_clock::now();
      const std::vector<char> result = side.push(first);
      side.first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      side.count_into_block();
      if (expected.empty()) expected = result;
      if (result.size() != 64 || result != expected) {
         state.SkipWithError((std::string(side.label) + " computed another result").c_str());
         return;
      }
   }
   std::vector<double> oc_per_jit, jit_per_interpreter;
   for (auto _ : state) {
      for (int r = 0; r < rounds; ++r) {
         for (size_t i = 0; i < sides.size(); ++i) {
            auto& side = sides[(i + r) % sides.size()];
            running = side.label;
            std::chrono::steady_clock::duration spent{};
            int64_t pushed = 0;
            while (spent < span) {
               const auto trx = side.next();
               const auto start = std::chrono::steady_clock::now();
               side.push(trx);
               spent += std::chrono::steady_clock::now() - start;
               ++pushed;
               side.count_into_block();
            }
            side.per_second.push_back(static_cast<double>(pushed) / std::chrono::duration<double>(spent).count());
         }
         const size_t last = sides[0].per_second.size() - 1;
         oc_per_jit.push_back(sides[2].per_second[last] / sides[1].per_second[last]);
         jit_per_interpreter.push_back(sides[1].per_second[last] / sides[0].per_second[last]);
      }
   }
   for (auto& side : sides) {
      state.counters[std::string(side.label) + "_trx/s"] = bench_rounds::median(side.per_second);
      state.counters[std::string(side.label) + "_first_ms"] = side.first_ms;
   }
   state.counters["optimizing_tier/jit"] = bench_rounds::median(oc_per_jit);
   state.counters["jit/interpreter"] = bench_rounds::median(jit_per_interpreter);
   state.counters["jit_ms/action"] = 1000.0 / bench_rounds::median(sides[1].per_second);
}

void compute_side_by_side(benchmark::State& state) {
   const char* running = "setup";
   try {
      compute_side_by_side_rounds(state, running);
   } catch (const jx::exception& e) {
      state.SkipWithError((std::string(running) + ": " + e.to_detail_string()).c_str());
   } catch (const std::exception& e) {
      state.SkipWithError((std::string(running) + ": " + e.what()).c_str());
   }
}

}  // namespace

BENCHMARK(native_account_sequence)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(token_transfers_interpreter)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(token_transfers_jit)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(compute_side_by_side)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
