// The fixed cost every snapshot conversion pays: a controller built from the conversion's
// configuration (a fresh temporary directory, a 1 MiB guard, tier-up mode 2), its indices
// added, optionally a new chain started from the default genesis state, and the controller
// torn down. The named baseline is the state database alone: opened with the same size,
// indices registered, and closed.

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/controller.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/genesis_state.hpp>
#include <korvo/chain/protocol_feature_set.hpp>

#include <jx/filesystem.hpp>
#include <jx/log/logger.hpp>

#include <tovarix/tovarix.hpp>

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

using namespace korvo::chain;

controller::config conversion_config(const std::filesystem::path& dir, uint64_t state_mib) {
   controller::config cfg;
   cfg.state_dir = dir / "state";
   cfg.blocks_dir = dir / "blocks";
   cfg.finalizers_dir = dir / "finalizers";
   cfg.state_size = state_mib << 20;
   cfg.state_guard_size = 1024 * 1024;
   cfg.zulvmoc_tierup = wasm_interface::vm_oc_enable::tier_up_off;  // mode 2
   return cfg;
}

void quiet() { jx::logger::default_logger().set_log_level(jx::log_level::error); }

/// Baseline: only the state database, with the same size and the account index.
void bm_state_database_only(benchmark::State& state) {
   quiet();
   const uint64_t mib = static_cast<uint64_t>(state.range(0));
   for (auto _ : state) {
      jx::temp_directory dir;
      {
         tovarix::database db(dir.path() / "state", tovarix::database::read_write, mib << 20);
         db.add_index<account_index>();
         benchmark::DoNotOptimize(db.revision());
      }
   }
}

void bm_controller_construct_and_teardown(benchmark::State& state) {
   quiet();
   const uint64_t mib = static_cast<uint64_t>(state.range(0));
   for (auto _ : state) {
      jx::temp_directory dir;
      controller ctl(conversion_config(dir.path(), mib), chain_id_type(jx::sha256::hash(std::string("bench"))));
      ctl.add_indices();
      benchmark::DoNotOptimize(ctl.get_chain_id());
   }
}

void bm_controller_genesis_start_and_teardown(benchmark::State& state) {
   quiet();
   const uint64_t mib = static_cast<uint64_t>(state.range(0));
   const genesis_state genesis;
   const chain_id_type chain_id = genesis.compute_chain_id();
   for (auto _ : state) {
      jx::temp_directory dir;
      controller ctl(conversion_config(dir.path(), mib), chain_id);
      ctl.add_indices();
      try {
         ctl.startup([] {}, [] { return false; }, genesis);
      } catch (const unsupported_feature& e) {
         state.SkipWithError(("genesis startup unavailable: " + e.top_message()).c_str());
         break;
      }
      benchmark::DoNotOptimize(ctl.head_block_num());
   }
}

}  // namespace

BENCHMARK(bm_state_database_only)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_controller_construct_and_teardown)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_controller_genesis_start_and_teardown)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
