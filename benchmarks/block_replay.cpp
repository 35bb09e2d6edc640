// Blocks applied per second when a node replays its block log: the state is removed and every
// irreversible block of the log is applied again from genesis, as after a crash that left the
// state database unusable. The log is made once per run, before any measurement: a producer
// makes 10,100 blocks of token-contract transfers (each a contract run that reads and writes
// two rows of the contract's table) and table writes of a native action, so that more than
// 10,000 blocks are irreversible and in the log.
//
// Side by side in one run:
// - replay_interpreter_baseline: the same log replayed on the interpreter;
// - replay_jit: replayed on the JIT, as an operator's node does (a replayed block is taken
//   as irreversible, so transaction authorization is not checked again);
// - replay_jit_all_checks: the same with every check forced (authorization, transaction
//   signatures and producer signatures), the upper bound of a replay.
// Only the replay itself is timed (manual time), not making the node's directory.
//
// Where the time goes is measured by sampling, outside the program (so nothing on the measured
// path pays for counting):
//   perf record -e cpu-clock:u --call-graph dwarf -o replay.data --
//       bench_block_replay --benchmark_filter='^replay_jit$'   (one command line)
//   perf report -i replay.data --children --sort symbol
// The share of a part is the share of samples whose call chain holds its entry:
//   contracts:       korvo::chain::wasm_interface::apply
//   authorization:   korvo::chain::authorization_manager::check_authorization
//   state database:  any tovarix:: frame (rows, indices, undo sessions; those reached from the
//                    contracts' host functions count in both shares).
// The making of the log runs in the same process: compare with a run of replay_jit alone
// filtered to the replay's own frames (controller_impl::replay_block_log).

#include "chain_tester/chain_tester.hpp"
#include "contract_words.hpp"

#include <korvo/chain/system_action_payloads.hpp>

#include <jx/filesystem.hpp>
#include <jx/io/raw.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvo::chain::name;
using korvo::chain::wasm_interface;

constexpr uint32_t blocks_to_make = 10'100;
constexpr int transfers_per_block = 4;
const name korvo("korvo");
const name active("active");
const name token("token"), alice("alice"), bob("bob");

/// The block log made once per run, and what its replay must reach.
struct replay_source {
   jx::temp_directory dir;
   uint32_t lib = 0;
   korvo::chain::block_id_type lib_id;
   uint64_t transactions = 0;
   std::string error;

   replay_source() {
      try {
         make();
      } catch (const std::exception& e) {
         error = e.what();
      }
   }

   fs::path producer_dir() const { return dir.path() / "producer"; }

   void make() {
      chain_tester::node_options o;
      o.vm = wasm_interface::vm_type::zul_vm_jit;
      o.state_size = 1ull << 30;
      chain_tester::node producer(producer_dir(), o);
      producer.start_genesis();
      producer.activate_features();
      // Accounts and code come from transactions, so that a replay from genesis has them.
      for (name a : {alice, bob, token}) {
         const korvo::chain::authority key(chain_tester::public_key_of(a));
         producer.push_action(korvo, name("newaccount"), {{korvo, active}},
                              jx::raw::pack(korvo::chain::newaccount{korvo, a, key, key}));
      }
      producer.push_action(korvo, name("setcode"), {{token, active}},
                           jx::raw::pack(korvo::chain::setcode{token, 0, 0, chain_tester::read_contract("token.wasm")}));
      producer.produce_block();
      producer.push_action(token, name("issue"), {{token, active}},
                           chain_test::contract_words({alice.to_uint64_t(), uint64_t(1) << 62}));
      producer.produce_block();

      uint64_t amount = 1;  // a new amount each time keeps the transaction ids apart
      while (producer.control().head_block_num() < blocks_to_make) {
         for (int i = 0; i < transfers_per_block; ++i, ++amount) {
            producer.push_action(token, name("transfer"), {{alice, active}},
                                 chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), amount}));
            ++transactions;
         }
         producer.push_action(korvo, chain_tester::test_actions::put_row, {{bob, active}},
                              jx::raw::pack(chain_tester::put_row_data{bob, amount % 1000, std::vector<char>(64, 'r')}));
         ++transactions;
         producer.produce_block();
      }
      lib = producer.control().fork_db_root().block_num();
      lib_id = producer.control().fork_db_root().id();
      producer.stop();
   }
};

replay_source& source() {
   static replay_source s;
   return s;
}

/// A fresh node directory holding a copy of the producer's block log and nothing else.
void copy_block_log(const fs::path& to) {
   fs::create_directories(to / "blocks");
   for (const auto& entry : fs::directory_iterator(source().producer_dir() / "blocks"))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), to / "blocks" / entry.path().filename());
}

void replay(benchmark::State& state, wasm_interface::vm_type vm, bool all_checks) {
   auto& src = source();
   if (!src.error.empty()) {
      state.SkipWithError(("making the block log failed: " + src.error).c_str());
      return;
   }
   if (src.lib < 10'000) {
      state.SkipWithError("the block log holds fewer than 10,000 blocks");
      return;
   }
   const uint64_t blocks = src.lib - 1;  // the genesis block is made, not replayed
   for (auto _ : state) {
      jx::temp_directory dir;
      copy_block_log(dir.path());
      chain_tester::node_options o;
      o.vm = vm;
      o.state_size = 1ull << 30;
      chain_tester::node n(dir.path(), o);
      n.config().force_all_checks = all_checks;
      const auto start = std::chrono::steady_clock::now();
      n.replay();
      const auto stop = std::chrono::steady_clock::now();
      state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
      if (n.control().head_block_id() != src.lib_id) {
         state.SkipWithError("the replay did not reach the block log's head");
         return;
      }
      n.stop();
   }
   const auto iterations = static_cast<double>(state.iterations());
   state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks) * iterations, benchmark::Counter::kIsRate);
   state.counters["trx/s"] =
       benchmark::Counter(static_cast<double>(src.transactions) * iterations, benchmark::Counter::kIsRate);
   state.counters["blocks"] = static_cast<double>(blocks);
}

void replay_interpreter_baseline(benchmark::State& s) { replay(s, wasm_interface::vm_type::zul_vm, false); }
void replay_jit(benchmark::State& s) { replay(s, wasm_interface::vm_type::zul_vm_jit, false); }
void replay_jit_all_checks(benchmark::State& s) { replay(s, wasm_interface::vm_type::zul_vm_jit, true); }

}  // namespace

BENCHMARK(replay_interpreter_baseline)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);
BENCHMARK(replay_jit)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);
BENCHMARK(replay_jit_all_checks)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);

BENCHMARK_MAIN();
