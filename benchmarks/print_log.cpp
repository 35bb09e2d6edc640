// `block-log print-log` in compact form on a generated block log of at least 1 GiB, side by
// side with its baseline: reading and decoding every block without printing it. The JSON
// goes to a pipe whose reader only counts it (the work of `print-log | wc -c`).
// Goals: at least 100 MB/s of JSON on one core; peak memory constant and under 100 MB
// whatever the log's size (counter "peak_rss_mb", the process's high-water mark after the
// run, which the generation of the log keeps low by appending block by block).
//
// The log is generated once into a temporary directory and removed at exit; its size in
// MiB comes from BRIVON_BENCH_PRINT_LOG_MB (default 1024).

#include "actions/print_log.hpp"

#include <korvo/chain/block_log.hpp>

#include <jx/log/logger.hpp>

#include "../libraries/chain/tests/support/block_generator.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace korvo::chain;

struct generated_log {
   fs::path dir;
   uint64_t bytes = 0;
   uint32_t blocks = 0;

   generated_log() {
      uint64_t mib = 1024;
      if (const char* e = std::getenv("BRIVON_BENCH_PRINT_LOG_MB")) mib = std::strtoull(e, nullptr, 10);
      if (mib == 0) mib = 1;
      dir = fs::temp_directory_path() / ("bench-print-log-" + std::to_string(::getpid()));
      fs::create_directories(dir);
      test_support::block_generator::options o;
      o.sign = false;
      o.receipts_per_block = 8;
      o.payload_bytes = 2048;
      test_support::block_generator gen(o);
      block_log log(dir, basic_blocklog_config{});
      log.reset(genesis_state{}, gen.next());
      while (fs::file_size(dir / "blocks.log") < mib << 20) {
         for (int i = 0; i < 1024; ++i) {
            auto b = gen.next();
            log.append(b, b->calculate_id());
         }
         log.flush();
      }
      blocks = gen.next_block_num() - 1;
      bytes = fs::file_size(dir / "blocks.log");
   }
   ~generated_log() {
      std::error_code ec;
      fs::remove_all(dir, ec);
   }
};

generated_log& the_log() {
   static generated_log log;
   return log;
}

double peak_rss_mb() {
   rusage u{};
   ::getrusage(RUSAGE_SELF, &u);
   return static_cast<double>(u.ru_maxrss) / 1024.0;
}

/// Standard output sent into a pipe that a thread drains, counting the bytes; the count is
/// final once the object is gone.
class counted_stdout {
 public:
   explicit counted_stdout(uint64_t& total) : _total(total) {
      if (::pipe(_fds) != 0) throw std::runtime_error("pipe");
      _saved = ::dup(STDOUT_FILENO);
      ::dup2(_fds[1], STDOUT_FILENO);
      ::close(_fds[1]);
      _reader = std::thread([this] {
         std::vector<char> buf(1 << 20);
         for (;;) {
            const ssize_t n = ::read(_fds[0], buf.data(), buf.size());
            if (n <= 0) break;
            _count += static_cast<uint64_t>(n);
         }
      });
   }
   ~counted_stdout() {
      ::dup2(_saved, STDOUT_FILENO);  // drops the pipe's last writer, so the reader ends
      ::close(_saved);
      _reader.join();
      ::close(_fds[0]);
      _total = _count;
   }
   counted_stdout(const counted_stdout&) = delete;
   counted_stdout& operator=(const counted_stdout&) = delete;

 private:
   uint64_t& _total;
   int _fds[2] = {-1, -1};
   int _saved = -1;
   std::thread _reader;
   uint64_t _count = 0;
};

/// Baseline: every block read from the log and decoded, nothing printed.
void BM_read_and_decode_blocks(benchmark::State& state) {
   auto& log = the_log();
   uint64_t decoded = 0;
   for (auto _ : state) {
      block_log bl(log.dir, basic_blocklog_config{});
      for (uint32_t n = 1; n <= log.blocks; ++n) {
         const signed_block_ptr b = bl.read_block_by_num(n);
         benchmark::DoNotOptimize(b.get());
         ++decoded;
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(log.bytes) * static_cast<int64_t>(state.iterations()));
   state.counters["blocks"] = static_cast<double>(decoded);
}

/// print-log --no-pretty-print of the whole log into a counting pipe.
void BM_print_log_compact(benchmark::State& state) {
   auto& log = the_log();
   jx::logger::default_logger().set_log_level(jx::log_level::warn);
   blocklog_options o;
   o.blocks_dir = log.dir.string();
   o.no_pretty_print = true;
   o.print_from = print_from_t::block_log;
   uint64_t json_bytes = 0;
   for (auto _ : state) {
      uint64_t pass = 0;
      {
         counted_stdout out(pass);
         print_log::print_blocks(o, print_log::fork_database_opener());
      }
      json_bytes += pass;
   }
   // Bytes of JSON written: the goal is measured on the output, not on the log.
   state.SetBytesProcessed(static_cast<int64_t>(json_bytes));
   state.counters["log_mb"] = static_cast<double>(log.bytes) / 1e6;
   state.counters["json_mb"] = static_cast<double>(json_bytes) / 1e6 / static_cast<double>(state.iterations());
   state.counters["peak_rss_mb"] = peak_rss_mb();
}

}  // namespace

BENCHMARK(BM_read_and_decode_blocks)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_print_log_compact)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
