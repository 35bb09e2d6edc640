// Blocks and transactions per second produced on one thread by a real controller (start the
// block, push the transactions, assemble, sign and commit), beside the same transactions run
// through the test chain without block production as the baseline. The produced runs sign the
// transactions and recover their keys outside the measurement, as a producer receives them
// signed and recovers keys on its pool threads; the baseline checks authorization against
// keys given directly.
// - a native-action workload: account creation, then a permission update of the new account;
// - transfers of a small token contract written in WebAssembly text, on the interpreter and
//   on the JIT.
// Each block holds `transactions_per_block` transactions; the counters give blocks/s and
// transactions/s.

#include "support/chain_fixture.hpp"
#include "chain_tester/chain_tester.hpp"
#include "support/contract_words.hpp"

#include <korvo/chain/system_action_payloads.hpp>

#include <jx/io/raw.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using korvo::chain::name;
using korvo::chain::wasm_interface;

constexpr int transactions_per_block = 100;
const name korvo("korvo");
const name active("active");

/// A valid, unused account name for each counter value: "bench" and seven letters.
name account_name_for(uint64_t i) {
   std::string text = "bench";
   for (int k = 0; k < 7; ++k) {
      text.push_back(static_cast<char>('a' + i % 26));
      i /= 26;
   }
   return name(text);
}

void report(benchmark::State& state, int64_t transactions, int64_t blocks) {
   state.SetItemsProcessed(transactions);
   state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
   state.counters["trx/s"] = benchmark::Counter(static_cast<double>(transactions), benchmark::Counter::kIsRate);
}

// ---- native actions ----

/// Each iteration is one block of account creations and permission updates.
void native_actions_produced(benchmark::State& state) {
   chain_tester::node_options o;
   o.state_size = 1ull << 30;
   o.billed_cpu_us = 0;  // measured, as a real producer bills
   chain_tester::node producer(o);
   producer.config().clock = &jx::time_point::now;  // on the process's clock, as a real producer
   producer.start_genesis();
   producer.activate_features();
   uint64_t counter = 0;
   int64_t transactions = 0;
   std::vector<korvo::chain::transaction_metadata_ptr> block;
   for (auto _ : state) {
      state.PauseTiming();
      block.clear();
      for (int i = 0; i < transactions_per_block / 2; ++i) {
         const name account = account_name_for(counter++);
         const korvo::chain::authority key(chain_tester::public_key_of(account));
         block.push_back(producer.sign(producer.make_transaction({korvo::chain::action(
             {{korvo, active}}, korvo, name("newaccount"), jx::raw::pack(korvo::chain::newaccount{korvo, account, key, key}))})));
         block.push_back(producer.sign(producer.make_transaction({korvo::chain::action(
             {{account, active}}, korvo, name("updateauth"),
             jx::raw::pack(korvo::chain::updateauth{account, name("trade"), active, key}))})));
      }
      state.ResumeTiming();
      for (const auto& trx : block) producer.push_transaction(trx);
      producer.produce_block();
      transactions += transactions_per_block;
   }
   report(state, transactions, static_cast<int64_t>(state.iterations()));
}

/// The baseline: the same transactions through the test chain, which runs them as the
/// controller does but builds no block.
void native_actions_test_chain_baseline(benchmark::State& state) {
   chain_test::test_chain chain(wasm_interface::vm_type::zul_vm, 1u << 30);
   chain.activate_all_features();
   uint64_t counter = 0;
   int64_t transactions = 0;
   for (auto _ : state) {
      for (int i = 0; i < transactions_per_block / 2; ++i) {
         const name account = account_name_for(counter++);
         const korvo::chain::authority key(*chain.keys_of(account).begin());
         chain.push_action(korvo, name("newaccount"), {{korvo, active}},
                           jx::raw::pack(korvo::chain::newaccount{korvo, account, key, key}));
         chain.push_action(korvo, name("updateauth"), {{account, active}},
                           jx::raw::pack(korvo::chain::updateauth{account, name("trade"), active, key}));
      }
      chain.produce_block();
      transactions += transactions_per_block;
   }
   report(state, transactions, static_cast<int64_t>(state.iterations()));
}

// ---- token transfers ----

const name token("token"), alice("alice"), bob("bob");

void token_produced(benchmark::State& state, wasm_interface::vm_type vm) {
   chain_tester::node_options o;
   o.vm = vm;
   o.state_size = 1ull << 30;
   o.billed_cpu_us = 0;
   chain_tester::node producer(o);
   producer.config().clock = &jx::time_point::now;
   producer.start_genesis();
   for (name a : {token, alice, bob}) producer.seed_account(a);
   producer.seed_code(token, chain_tester::read_contract("token.wasm"));
   producer.activate_features();
   producer.push_action(token, name("issue"), {{token, active}}, chain_test::contract_words({alice.to_uint64_t(), uint64_t(1) << 62}));
   producer.produce_block();
   uint64_t amount = 1;  // a new amount each time keeps the transaction ids apart
   int64_t transactions = 0;
   std::vector<korvo::chain::transaction_metadata_ptr> block;
   for (auto _ : state) {
      state.PauseTiming();
      block.clear();
      for (int i = 0; i < transactions_per_block; ++i)
         block.push_back(producer.sign(producer.make_transaction({korvo::chain::action(
             {{alice, active}}, token, name("transfer"), chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), amount++}))})));
      state.ResumeTiming();
      for (const auto& trx : block) producer.push_transaction(trx);
      producer.produce_block();
      transactions += transactions_per_block;
   }
   report(state, transactions, static_cast<int64_t>(state.iterations()));
}

void token_test_chain_baseline(benchmark::State& state, wasm_interface::vm_type vm) {
   chain_test::test_chain chain(vm, 1u << 30);
   chain.activate_all_features();
   for (name a : {token, alice, bob}) chain.create_account(a);
   chain.set_code(token, chain_test::read_contract("token.wasm"));
   chain.push_action(token, name("issue"), {{token, active}}, chain_test::contract_words({alice.to_uint64_t(), uint64_t(1) << 62}));
   chain.produce_block();
   uint64_t amount = 1;
   int64_t transactions = 0;
   for (auto _ : state) {
      for (int i = 0; i < transactions_per_block; ++i)
         chain.push_action(token, name("transfer"), {{alice, active}},
                           chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), amount++}));
      chain.produce_block();
      transactions += transactions_per_block;
   }
   report(state, transactions, static_cast<int64_t>(state.iterations()));
}

void token_interpreter_produced(benchmark::State& s) { token_produced(s, wasm_interface::vm_type::zul_vm); }
void token_jit_produced(benchmark::State& s) { token_produced(s, wasm_interface::vm_type::zul_vm_jit); }
void token_interpreter_test_chain_baseline(benchmark::State& s) {
   token_test_chain_baseline(s, wasm_interface::vm_type::zul_vm);
}
void token_jit_test_chain_baseline(benchmark::State& s) {
   token_test_chain_baseline(s, wasm_interface::vm_type::zul_vm_jit);
}

}  // namespace

BENCHMARK(native_actions_test_chain_baseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(native_actions_produced)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(token_interpreter_test_chain_baseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(token_interpreter_produced)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(token_jit_test_chain_baseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(token_jit_produced)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
