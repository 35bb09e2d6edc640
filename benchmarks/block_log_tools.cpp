// The offline block log tools on generated logs of two entry shapes (about 3,000 bytes, the
// size of ordinary blocks, and 64 KiB), side by side with `cp` of the same bytes followed by
// `sync` of the copy (the tools sync what they write, so the baseline does too). The argument
// of each benchmark is the entry size. Each log is 1 GiB by default;
// BRIVON_BLOCKLOG_BENCH_MIB sets another size in MiB.

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_detail.hpp>

#include "../libraries/chain/tests/support/block_generator.hpp"

#include <jx/log/logger.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace korvo::chain;

/// What an entry carries besides its transaction's payload (header, receipt, position field).
constexpr uint32_t entry_overhead = 256;

struct bench_log {
   fs::path root;
   fs::path blocks;
   fs::path parts;
   uint32_t count = 0;
   uint64_t bytes = 0;

   explicit bench_log(uint32_t entry_bytes) {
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
      o.payload_bytes = entry_bytes - entry_overhead;
      o.receipts_per_block = 0;
      test_support::block_generator gen(o);
      count = static_cast<uint32_t>(mib * 1024 * 1024 / entry_bytes);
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

/// One log per entry shape, made when first used and kept for the whole run.
bench_log& the_log(const benchmark::State& state) {
   static std::map<int64_t, std::unique_ptr<bench_log>> logs;
   auto& l = logs[state.range(0)];
   if (!l) l = std::make_unique<bench_log>(static_cast<uint32_t>(state.range(0)));
   return *l;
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
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * the_log(state).bytes));
   state.counters["blocks"] = the_log(state).count;
}

void bm_cp_and_sync(benchmark::State& state) {
   auto& l = the_log(state);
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
   auto& l = the_log(state);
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
   auto& l = the_log(state);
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
   auto& l = the_log(state);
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
   auto& l = the_log(state);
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
   auto& l = the_log(state);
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
// over cp + sync): a load that shifts during the run moves both sides of a round alike. The
// CPU time of both sides (the tool's own, cp's and sync's as children) gives `cpu_ratio`.
struct timing {
   double wall = 0;
   double cpu = 0;
};

double cpu_seconds(int who) {
   rusage u{};
   ::getrusage(who, &u);
   auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
   return sec(u.ru_utime) + sec(u.ru_stime);
}

timing time_of(const std::function<void()>& f, int who) {
   const double c0 = cpu_seconds(who);
   const auto t0 = std::chrono::steady_clock::now();
   f();
   timing t;
   t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   t.cpu = cpu_seconds(who) - c0;
   return t;
}

timing cp_and_sync_once(bench_log& l) {
   const fs::path out = l.root / "cp";
   fs::create_directories(out);
   const std::string cmd = "cp '" + (l.blocks / "blocks.log").string() + "' '" + (l.blocks / "blocks.index").string() +
                           "' '" + out.string() + "' && sync '" + (out / "blocks.log").string() + "' '" +
                           (out / "blocks.index").string() + "'";
   const timing t = time_of([&] {
      if (std::system(cmd.c_str()) != 0) std::abort();
   }, RUSAGE_CHILDREN);
   fs::remove_all(out);
   ::sync();
   return t;
}

double median(std::vector<double> v) {
   if (v.empty()) return 0;
   std::sort(v.begin(), v.end());
   return v[v.size() / 2];
}

/// `prepare` runs untimed before each round of the tool, `tool` is timed, `clean` runs after.
void ratio_to_cp(benchmark::State& state, const std::function<void()>& prepare, const std::function<void()>& tool,
                 const std::function<void()>& clean) {
   auto& l = the_log(state);
   auto tool_once = [&] {
      prepare();
      ::sync();
      const timing t = time_of(tool, RUSAGE_SELF);
      clean();
      ::sync();
      return t;
   };
   std::vector<double> ratios, cpu_ratios, tool_s, cp_s;
   for (auto _ : state) {
      timing tool_t, cp_t;
      if (ratios.size() % 2 == 0) {
         tool_t = tool_once();
         cp_t = cp_and_sync_once(l);
      } else {
         cp_t = cp_and_sync_once(l);
         tool_t = tool_once();
      }
      ratios.push_back(tool_t.wall / cp_t.wall);
      cpu_ratios.push_back(cp_t.cpu > 0 ? tool_t.cpu / cp_t.cpu : 0);
      tool_s.push_back(tool_t.wall);
      cp_s.push_back(cp_t.wall);
   }
   state.counters["ratio"] = median(ratios);
   state.counters["cpu_ratio"] = median(cpu_ratios);
   state.counters["tool_s"] = median(tool_s);
   state.counters["cp_s"] = median(cp_s);
   state.counters["blocks"] = l.count;
   state.counters["entry_bytes"] = double(fs::file_size(l.blocks / "blocks.log")) / l.count;
}

void nothing() {}

void bm_split_ratio(benchmark::State& state) {
   auto& l = the_log(state);
   ratio_to_cp(
      state, nothing, [&] { block_log::split_blocklog(l.blocks, l.root / "split", l.count / 4 + 1); },
      [&] { fs::remove_all(l.root / "split"); });
}

void bm_extract_ratio(benchmark::State& state) {
   auto& l = the_log(state);
   ratio_to_cp(
      state, nothing, [&] { block_log::extract_block_range(l.blocks, l.root / "extract", 2, l.count); },
      [&] { fs::remove_all(l.root / "extract"); });
}

void bm_merge_ratio(benchmark::State& state) {
   auto& l = the_log(state);
   ratio_to_cp(
      state, nothing, [&] { block_log::merge_blocklogs(l.parts, l.root / "merged"); },
      [&] { fs::remove_all(l.root / "merged"); });
}

void bm_front_trim_ratio(benchmark::State& state) {
   auto& l = the_log(state);
   const fs::path work = l.root / "trim";
   ratio_to_cp(
      state, [&] { copy_pair(l.blocks, work); },
      [&] { block_log::trim_blocklog_front(work, work / "old", 2); }, [&] { fs::remove_all(work); });
}

void bm_vacuum_ratio(benchmark::State& state) {
   auto& l = the_log(state);
   const fs::path work = l.root / "vacuum";
   ratio_to_cp(
      state,
      [&] {
         copy_pair(l.blocks, work);
         { block_log pruned(work, prune_blocklog_config{l.count, uint64_t(1) << 40, std::nullopt}); }
      },
      [&] { block_log plain(work, basic_blocklog_config{}); }, [&] { fs::remove_all(work); });
}

// make-index of a pruned log that keeps every block: it checks the kept chain before it writes.
void bm_make_index_pruned_ratio(benchmark::State& state) {
   auto& l = the_log(state);
   const fs::path work = l.root / "make-index";
   copy_pair(l.blocks, work);
   { block_log pruned(work, prune_blocklog_config{l.count, uint64_t(1) << 40, std::nullopt}); }
   ratio_to_cp(
      state, nothing, [&] { block_log::construct_index(work / "blocks.log", work / "made.index"); },
      [&] { fs::remove(work / "made.index"); });
   fs::remove_all(work);
}

// The kept chain's check alone, as vacuum and make-index of a pruned log make it first.
void bm_retained_chain_check(benchmark::State& state) {
   auto& l = the_log(state);
   const fs::path work = l.root / "chain-check";
   copy_pair(l.blocks, work);
   { block_log pruned(work, prune_blocklog_config{l.count, uint64_t(1) << 40, std::nullopt}); }
   {
      korvo::chain::block_log_data d(work / "blocks.log");
      const uint64_t begin = d.first_entry_pos, end = d.log_end(), last = d.last_entry_offset();
      const uint32_t count = d.trailer_count();
      for (auto _ : state)
         korvo::chain::check_retained_chain(d.log_stream.descriptor(), d.path(), begin, end, last, count);
   }
   fs::remove_all(work);
   state.counters["blocks"] = l.count;
}

void bm_smoke_test(benchmark::State& state) {
   auto& l = the_log(state);
   for (auto _ : state) block_log::smoke_test(l.blocks, 0);
   state.counters["blocks"] = l.count;
}

/// The two entry shapes: ordinary blocks of about 3,000 bytes and large 64 KiB ones.
void shapes(benchmark::internal::Benchmark* b) { b->Arg(3000)->Arg(64 * 1024); }

}  // namespace

BENCHMARK(bm_cp_and_sync)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_extract)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_split)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_merge)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_front_trim)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_vacuum)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_split_ratio)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(bm_vacuum_ratio)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(bm_make_index_pruned_ratio)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(bm_front_trim_ratio)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(bm_extract_ratio)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(bm_merge_ratio)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(bm_retained_chain_check)->Apply(shapes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_smoke_test)->Apply(shapes)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
