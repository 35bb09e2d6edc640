// make-index on a generated block log, side by side with reading the whole log once (the
// work of `cat blocks.log > /dev/null`). Goal: make-index no slower than the plain read.
//
// The log is generated once into a temporary directory and removed at exit; its size in
// MiB comes from BRIVON_BENCH_BLOCKLOG_MB (default 256). Both run on a warm page cache.
//
// How the cache was filled can matter to how the log is read (it did to the mapped walk that
// the windows of pread replaced): pages cached by the node's small appends, or pages a read
// brought in in large pieces. So the pair runs twice: on the freshly written log, and (the
// "_read_back" pair) on a copy that was dropped from the cache and read back in, as after a
// restart or a copy of the log from elsewhere. Each pair compares against the plain read of
// the same file.

#include <korvo/chain/block_log.hpp>

#include <jx/log/logger.hpp>

#include "../libraries/chain/tests/support/block_generator.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace korvo::chain;

struct generated_log {
   fs::path dir;
   uint64_t bytes = 0;
   uint32_t blocks = 0;

   generated_log() {
      uint64_t mib = 256;
      if (const char* e = std::getenv("BRIVON_BENCH_BLOCKLOG_MB")) mib = std::strtoull(e, nullptr, 10);
      if (mib == 0) mib = 1;
      dir = fs::temp_directory_path() / ("bench-blocklog-" + std::to_string(::getpid()));
      fs::create_directories(dir);
      test_support::block_generator::options o;
      o.sign = false;
      o.payload_bytes = 3000;
      test_support::block_generator gen(o);
      block_log log(dir, basic_blocklog_config{});
      log.reset(genesis_state{}, gen.next());
      while (fs::file_size(dir / "blocks.log") < mib << 20) {
         for (int i = 0; i < 256; ++i) {
            auto b = gen.next();
            log.append(b, b->calculate_id());
         }
         log.flush();
      }
      blocks = gen.next_block_num() - 1;
      bytes = fs::file_size(dir / "blocks.log");

      fs::create_directories(read_back_dir());
      fs::copy_file(dir / "blocks.log", read_back_dir() / "blocks.log");
      drop_from_cache(read_back_dir() / "blocks.log");
   }
   fs::path read_back_dir() const { return dir / "read-back"; }

   // Written back and dropped from the page cache; the next read fills it again.
   static void drop_from_cache(const fs::path& p) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) std::abort();
      ::close(fd);
   }
   ~generated_log() {
      std::error_code ec;
      fs::remove_all(dir, ec);
   }
};

generated_log& the_log() {
   static generated_log g;
   return g;
}

void read_whole_file(const fs::path& p) {
   const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) std::abort();
   std::vector<char> buf(128 * 1024);
   for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      benchmark::DoNotOptimize(buf.data());
   }
   ::close(fd);
}

void BM_cat_log_to_dev_null(benchmark::State& state) {
   auto& g = the_log();
   read_whole_file(g.dir / "blocks.log");  // warm the cache
   for (auto _ : state) read_whole_file(g.dir / "blocks.log");
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.bytes));
   state.counters["blocks"] = g.blocks;
}

void BM_make_index(benchmark::State& state) {
   auto& g = the_log();
   read_whole_file(g.dir / "blocks.log");
   const fs::path out = g.dir / "bench.index";
   for (auto _ : state) block_log::construct_index(g.dir / "blocks.log", out);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.bytes));
   state.counters["blocks"] = g.blocks;
}

void BM_cat_log_to_dev_null_read_back(benchmark::State& state) {
   auto& g = the_log();
   read_whole_file(g.read_back_dir() / "blocks.log");
   for (auto _ : state) read_whole_file(g.read_back_dir() / "blocks.log");
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.bytes));
   state.counters["blocks"] = g.blocks;
}

void BM_make_index_read_back(benchmark::State& state) {
   auto& g = the_log();
   read_whole_file(g.read_back_dir() / "blocks.log");
   const fs::path out = g.read_back_dir() / "bench.index";
   for (auto _ : state) block_log::construct_index(g.read_back_dir() / "blocks.log", out);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.bytes));
   state.counters["blocks"] = g.blocks;
}

BENCHMARK(BM_cat_log_to_dev_null)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_make_index)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cat_log_to_dev_null_read_back)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_make_index_read_back)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
   jx::logger::default_logger().set_log_level(jx::log_level::warn);
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
