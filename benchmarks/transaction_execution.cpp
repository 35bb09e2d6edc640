// Transactions per second on one thread through the test chain: a native-action sequence
// (account creation, then a permission update of the new account) and transfers of a small
// token contract written in WebAssembly text, on the interpreter and on the JIT.
//
// Each transaction runs as the controller runs it: initialisation with its limits, the
// authorization check with the provided keys, execution, finalisation and squash. Blocks
// end every 200 transactions.

#include "chain_fixture.hpp"
#include "contract_words.hpp"

#include <korvo/chain/korvo_contract.hpp>
#include <korvo/chain/system_action_payloads.hpp>

#include <jx/io/raw.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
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

}  // namespace

BENCHMARK(native_account_sequence)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(token_transfers_interpreter)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(token_transfers_jit)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
