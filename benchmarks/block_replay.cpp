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
//   signatures and producer signatures), the upper bound of a replay;
// - replay_optimizing_tier: replayed on the forced optimizing tier;
// - replay_side_by_side: the interpreter, the JIT and the forced optimizing tier in alternating
//   rounds (REPLAY_ROUNDS, 3 by default; the order rotates from round to round), each round
//   one replay per engine on the same steady clock; counters: each engine's median blocks/s
//   and the median of the per-round ratios optimizing_tier/jit and jit/interpreter.
// Only the replay itself is timed (manual time), not making the node's directory. The
// optimizing tier's code cache lives in the state directory, which a replay starts without:
// the token contract is compiled within each replay on that tier, as on an operator's node.
//
// Where the time goes is measured by sampling, outside the program (so nothing on the measured
// path pays for counting):
//   perf record -e cpu-clock:u --call-graph dwarf -o replay.data --
//       bench_block_replay --benchmark_filter='^replay_jit/'   (one command line)
//   perf report -i replay.data --children --sort symbol
// The share of a part is the share of samples whose call chain holds its entry:
//   contracts:       korvo::chain::wasm_interface::apply
//   authorization:   korvo::chain::authorization_manager::check_authorization
//   state database:  any tovarix:: frame (rows, indices, undo sessions; those reached from the
//                    contracts' host functions count in both shares).
// The making of the log runs in the same process: compare with a run of replay_jit alone
// filtered to the replay's own frames (controller_impl::replay_block_log).

#include "bench_rounds.hpp"
#include "chain_tester/chain_tester.hpp"
#include "support/contract_words.hpp"

#include <korvo/chain/system_action_payloads.hpp>

#include <jx/filesystem.hpp>
#include <jx/io/raw.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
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

/// Why the log cannot be replayed, or nothing.
std::optional<std::string> source_problem() {
   auto& src = source();
   if (!src.error.empty()) return "making the block log failed: " + src.error;
   if (src.lib < 10'000) return "the block log holds fewer than 10,000 blocks";
   return std::nullopt;
}

/// Seconds of one replay of the whole log on a fresh node on `vm`; throws when the replay does
/// not reach the log's head.
double replay_once(wasm_interface::vm_type vm, bool all_checks) {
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
   if (n.control().head_block_id() != source().lib_id)
      throw std::runtime_error("the replay did not reach the block log's head");
   n.stop();
   return std::chrono::duration<double>(stop - start).count();
}

/// Blocks the replay applies: the genesis block is made, not replayed.
double replayed_blocks() { return static_cast<double>(source().lib - 1); }

void replay(benchmark::State& state, wasm_interface::vm_type vm, bool all_checks) {
   if (const auto problem = source_problem()) {
      state.SkipWithError(problem->c_str());
      return;
   }
   for (auto _ : state) {
      try {
         state.SetIterationTime(replay_once(vm, all_checks));
      } catch (const std::exception& e) {
         state.SkipWithError(e.what());
         return;
      }
   }
   const auto iterations = static_cast<double>(state.iterations());
   state.counters["blocks/s"] = benchmark::Counter(replayed_blocks() * iterations, benchmark::Counter::kIsRate);
   state.counters["trx/s"] =
       benchmark::Counter(static_cast<double>(source().transactions) * iterations, benchmark::Counter::kIsRate);
   state.counters["blocks"] = replayed_blocks();
}

void replay_interpreter_baseline(benchmark::State& s) { replay(s, wasm_interface::vm_type::zul_vm, false); }
void replay_jit(benchmark::State& s) { replay(s, wasm_interface::vm_type::zul_vm_jit, false); }
void replay_jit_all_checks(benchmark::State& s) { replay(s, wasm_interface::vm_type::zul_vm_jit, true); }
void replay_optimizing_tier(benchmark::State& s) { replay(s, wasm_interface::vm_type::zul_vm_oc, false); }

void replay_side_by_side(benchmark::State& state) {
   if (const auto problem = source_problem()) {
      state.SkipWithError(problem->c_str());
      return;
   }
   const int rounds = bench_rounds::from_env("REPLAY_ROUNDS", 3);
   struct side {
      const char* label;
      wasm_interface::vm_type vm;
      std::vector<double> blocks_per_second;
   };
   std::array<side, 3> sides{{{"interpreter", wasm_interface::vm_type::zul_vm, {}},
                              {"jit", wasm_interface::vm_type::zul_vm_jit, {}},
                              {"optimizing_tier", wasm_interface::vm_type::zul_vm_oc, {}}}};
   std::vector<double> oc_per_jit, jit_per_interpreter;
   for (auto _ : state) {
      double seconds = 0;
      for (int r = 0; r < rounds; ++r) {
         for (size_t i = 0; i < sides.size(); ++i) {
            auto& s = sides[(i + r) % sides.size()];
            try {
               const double t = replay_once(s.vm, false);
               seconds += t;
               s.blocks_per_second.push_back(replayed_blocks() / t);
            } catch (const std::exception& e) {
               state.SkipWithError((std::string(s.label) + ": " + e.what()).c_str());
               return;
            }
         }
         oc_per_jit.push_back(sides[2].blocks_per_second.back() / sides[1].blocks_per_second.back());
         jit_per_interpreter.push_back(sides[1].blocks_per_second.back() / sides[0].blocks_per_second.back());
      }
      state.SetIterationTime(seconds);
   }
   for (const auto& s : sides) state.counters[std::string(s.label) + "_blocks/s"] = bench_rounds::median(s.blocks_per_second);
   state.counters["optimizing_tier/jit"] = bench_rounds::median(oc_per_jit);
   state.counters["jit/interpreter"] = bench_rounds::median(jit_per_interpreter);
   state.counters["blocks"] = replayed_blocks();
}

}  // namespace

BENCHMARK(replay_interpreter_baseline)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);
BENCHMARK(replay_jit)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);
BENCHMARK(replay_jit_all_checks)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);
BENCHMARK(replay_optimizing_tier)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);
BENCHMARK(replay_side_by_side)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
