// Loading and saving the database file (heap mode) next to memcpy of the same size.

#include <tovarix/pinnable_mapped_file.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using pmf = tovarix::pinnable_mapped_file;

struct temp_db {
   fs::path dir;
   explicit temp_db(uint64_t size) {
      std::string tmpl = (fs::temp_directory_path() / "tovarix-bench-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
      dir = tmpl;
      pmf f(dir, true, size, false, pmf::mapped);
      // Fill most of the segment so no chunk is skipped as zero.
      auto* seg = f.segment();
      const size_t n = seg->get_free_memory() - (1 << 16);
      auto* p = static_cast<char*>(seg->allocate(n));
      for (size_t i = 0; i < n; i += 64) p[i] = static_cast<char>(i >> 6 | 1);
   }
   ~temp_db() { fs::remove_all(dir); }
};

void quiet() {
   tovarix::set_log_sink([](const jx::log_message&) {});
}

void bm_heap_load(benchmark::State& state) {
   quiet();
   const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
   temp_db db(size);
   for (auto _ : state) {
      pmf f(db.dir, false, 0, false, pmf::heap);
      benchmark::DoNotOptimize(f.segment());
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void bm_heap_save(benchmark::State& state) {
   quiet();
   const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
   temp_db db(size);
   for (auto _ : state) {
      state.PauseTiming();
      pmf f(db.dir, true, size, false, pmf::heap);
      state.ResumeTiming();
      f.close();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void bm_memcpy(benchmark::State& state) {
   const size_t size = static_cast<size_t>(state.range(0)) << 20;
   std::vector<char> src(size, 1), dst(size);
   for (auto _ : state) {
      std::memcpy(dst.data(), src.data(), size);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(bm_heap_load)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_heap_save)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_memcpy)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
