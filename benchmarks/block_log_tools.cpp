// The offline block log tools on a generated log, side by side with `cp` of the same bytes
// followed by `sync` of the copy (the tools sync what they write, so the baseline does too).
// The log is 1 GiB by default; BRIVON_BLOCKLOG_BENCH_MIB sets another size in MiB.

#include <korvo/chain/block_log.hpp>

#include "../libraries/chain/tests/support/block_generator.hpp"

#include <jx/log/logger.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace korvo::chain;

constexpr uint32_t payload = 64 * 1024;

struct bench_log {
   fs::path root;
   fs::path blocks;
   fs::path parts;
   uint32_t count = 0;
   uint64_t bytes = 0;

   bench_log() {
      jx::logger::default_logger().set_enabled(false);
      uint64_t mib = 1024;
      if (const char* e = std::getenv("BRIVON_BLOCKLOG_BENCH_MIB")) mib = std::strtoull(e, nullptr, 10);
      if (mib == 0) mib = 1;
      std::string tmpl = (fs::temp_directory_path() / "blocklog-bench-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
      root = tmpl;
      blocks = root / "blocks";
      parts = root / "parts";
      test_support::block_generator::options o;
      o.sign = false;
      o.payload_bytes = payload;
      o.receipts_per_block = 0;
      test_support::block_generator gen(o);
      count = static_cast<uint32_t>(mib * 1024 * 1024 / (payload + 256));
      if (count < 4) count = 4;
      {
         block_log log(blocks, basic_blocklog_config{});
         log.reset(genesis_state(), gen.next());
         for (uint32_t i = 1; i < count; ++i) {
            auto b = gen.next();
            log.append(b, b->calculate_id());
         }
      }
      bytes = fs::file_size(blocks / "blocks.log") + fs::file_size(blocks / "blocks.index");
      block_log::extract_block_range(blocks, parts, 1, count / 2);
      block_log::extract_block_range(blocks, parts, count / 2 + 1, count);
      ::sync();
   }
   ~bench_log() {
      std::error_code ec;
      fs::remove_all(root, ec);
   }
};

bench_log& the_log() {
   static bench_log log;
   return log;
}

void copy_pair(const fs::path& from, const fs::path& to) {
   fs::remove_all(to);
   fs::create_directories(to);
   fs::copy_file(from / "blocks.log", to / "blocks.log");
   fs::copy_file(from / "blocks.index", to / "blocks.index");
   // The copy is written back now, so that its write-back is not timed with the tool.
   ::sync();
}

void finish(benchmark::State& state) {
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * the_log().bytes));
   state.counters["blocks"] = the_log().count;
}

void bm_cp_and_sync(benchmark::State& state) {
   auto& l = the_log();
   const fs::path out = l.root / "cp";
   fs::create_directories(out);
   const std::string cmd = "cp '" + (l.blocks / "blocks.log").string() + "' '" + (l.blocks / "blocks.index").string() +
                           "' '" + out.string() + "' && sync '" + (out / "blocks.log").string() + "' '" +
                           (out / "blocks.index").string() + "'";
   for (auto _ : state) {
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
      state.PauseTiming();
      fs::remove(out / "blocks.log");
      fs::remove(out / "blocks.index");
      ::sync();
      state.ResumeTiming();
   }
   finish(state);
}

void bm_extract(benchmark::State& state) {
   auto& l = the_log();
   for (auto _ : state) {
      block_log::extract_block_range(l.blocks, l.root / "extract", 2, l.count);
      state.PauseTiming();
      fs::remove_all(l.root / "extract");
      ::sync();
      state.ResumeTiming();
   }
   finish(state);
}

void bm_split(benchmark::State& state) {
   auto& l = the_log();
   for (auto _ : state) {
      block_log::split_blocklog(l.blocks, l.root / "split", l.count / 4 + 1);
      state.PauseTiming();
      fs::remove_all(l.root / "split");
      ::sync();
      state.ResumeTiming();
   }
   finish(state);
}

void bm_merge(benchmark::State& state) {
   auto& l = the_log();
   for (auto _ : state) {
      block_log::merge_blocklogs(l.parts, l.root / "merged");
      state.PauseTiming();
      fs::remove_all(l.root / "merged");
      ::sync();
      state.ResumeTiming();
   }
   finish(state);
}

void bm_front_trim(benchmark::State& state) {
   auto& l = the_log();
   const fs::path work = l.root / "trim";
   for (auto _ : state) {
      state.PauseTiming();
      copy_pair(l.blocks, work);
      state.ResumeTiming();
      block_log::trim_blocklog_front(work, work / "old", 2);
   }
   fs::remove_all(work);
   finish(state);
}

void bm_vacuum(benchmark::State& state) {
   auto& l = the_log();
   const fs::path work = l.root / "vacuum";
   for (auto _ : state) {
      state.PauseTiming();
      copy_pair(l.blocks, work);
      // Flag the copy as pruned, keeping every block: the vacuum then moves all of them.
      { block_log pruned(work, prune_blocklog_config{l.count, uint64_t(1) << 40, std::nullopt}); }
      ::sync();
      state.ResumeTiming();
      block_log plain(work, basic_blocklog_config{});
   }
   fs::remove_all(work);
   finish(state);
}

// The same pairs in alternating rounds, reporting the median of the per-round ratios (tool
// over cp + sync): a load that shifts during the run moves both sides of a round alike.
double seconds_of(const std::function<void()>& f) {
   const auto t0 = std::chrono::steady_clock::now();
   f();
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double cp_and_sync_once(bench_log& l) {
   const fs::path out = l.root / "cp";
   fs::create_directories(out);
   const std::string cmd = "cp '" + (l.blocks / "blocks.log").string() + "' '" + (l.blocks / "blocks.index").string() +
                           "' '" + out.string() + "' && sync '" + (out / "blocks.log").string() + "' '" +
                           (out / "blocks.index").string() + "'";
   const double t = seconds_of([&] {
      if (std::system(cmd.c_str()) != 0) std::abort();
   });
   fs::remove_all(out);
   ::sync();
   return t;
}

void ratio_to_cp(benchmark::State& state, const std::function<double()>& tool_once) {
   auto& l = the_log();
   std::vector<double> ratios;
   for (auto _ : state) {
      double tool, cp;
      if (ratios.size() % 2 == 0) {
         tool = tool_once();
         cp = cp_and_sync_once(l);
      } else {
         cp = cp_and_sync_once(l);
         tool = tool_once();
      }
      ratios.push_back(tool / cp);
   }
   std::sort(ratios.begin(), ratios.end());
   state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

void bm_split_ratio(benchmark::State& state) {
   auto& l = the_log();
   ratio_to_cp(state, [&] {
      const double t = seconds_of([&] { block_log::split_blocklog(l.blocks, l.root / "split", l.count / 4 + 1); });
      fs::remove_all(l.root / "split");
      ::sync();
      return t;
   });
}

void bm_vacuum_ratio(benchmark::State& state) {
   auto& l = the_log();
   const fs::path work = l.root / "vacuum";
   ratio_to_cp(state, [&] {
      copy_pair(l.blocks, work);
      { block_log pruned(work, prune_blocklog_config{l.count, uint64_t(1) << 40, std::nullopt}); }
      ::sync();
      const double t = seconds_of([&] { block_log plain(work, basic_blocklog_config{}); });
      fs::remove_all(work);
      ::sync();
      return t;
   });
}

void bm_smoke_test(benchmark::State& state) {
   auto& l = the_log();
   for (auto _ : state) block_log::smoke_test(l.blocks, 0);
   state.counters["blocks"] = l.count;
}

}  // namespace

BENCHMARK(bm_cp_and_sync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_extract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_split)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_merge)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_front_trim)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_vacuum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_split_ratio)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(bm_vacuum_ratio)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(bm_smoke_test)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
