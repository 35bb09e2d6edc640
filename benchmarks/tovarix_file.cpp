// Loading and saving the database file (heap mode) next to memcpy of the same size; filling a
// database on a tmpfs with room to spare next to one with room for little more than its state.

#include <tovarix/pinnable_mapped_file.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/mount.h>
#include <unistd.h>

// A benchmark is no test: its mounts are recorded in no list of the tests.
#include "../libraries/libjx/tests/small_file_systems.hpp"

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

// 200 MB of rows of 1000 bytes into a database of 1 GiB on a tmpfs of `range(0)` MiB: 1024 has
// room to spare (the baseline), 204 room for the state and little more. A tight tmpfs refuses
// half-file steps, and each refusal there first takes all its free room.
void bm_fill_on_tmpfs(benchmark::State& state) {
   quiet();
   const std::string size = std::to_string(state.range(0)) + "m";
   std::string tmpl = (fs::temp_directory_path() / "tovarix-bench-XXXXXX").string();
   if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
   const fs::path at = tmpl;
   constexpr size_t rows = 200000;
   for (auto _ : state) {
      if (!jx_test::mount_tmpfs(at, size)) {
         state.SkipWithError("no private mount namespace with a tmpfs can be made here");
         break;
      }
      {
         pmf f(at / "state", true, 1024 * 1048576, false, pmf::mapped);
         for (size_t i = 0; i < rows; ++i) std::memset(f.segment()->allocate(1000), 1, 1000);
      }
      ::umount2(at.c_str(), MNT_DETACH);
   }
   fs::remove_all(at);
}

BENCHMARK(bm_fill_on_tmpfs)->Arg(1024)->Arg(204)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_heap_load)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_heap_save)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_memcpy)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
