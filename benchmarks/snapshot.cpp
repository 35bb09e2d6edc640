// Snapshot reading, side by side with its baselines.
//
// - `info` on a snapshot whose sections before the block state hold a sparse hole of several
//   GiB (BRIVON_BENCH_SNAPSHOT_HOLE_GB, default 8): the summary skips sections by their size
//   fields, so its time must not grow with the file (goal: under 10 ms).
// - Reading every row of a snapshot of BRIVON_BENCH_SNAPSHOT_MB MiB (default 256) of 100-byte
//   rows with the stream reader and with the memory-mapped threaded reader, against reading
//   the file once (the work of `cat snapshot.bin > /dev/null`).
//
// The files are generated once into a temporary directory and removed at exit.

#include <korvo/chain/snapshot/binary_snapshot.hpp>
#include <korvo/chain/snapshot/block_state_rows.hpp>
#include <korvo/chain/snapshot/chain_snapshot_header.hpp>
#include <korvo/chain/snapshot/global_property_rows.hpp>
#include <korvo/chain/snapshot/snapshot_info.hpp>
#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>

#include <jx/filesystem.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace korvo::chain;

uint64_t env_number(const char* name, uint64_t fallback) {
   const char* v = std::getenv(name);
   return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct generated_snapshots {
   jx::temp_directory dir;
   fs::path sparse;
   fs::path rows;
   uint64_t row_count = 0;
   uint64_t rows_bytes = 0;

   generated_snapshots() {
      sparse = dir.path() / "sparse.bin";
      {
         std::ofstream out(sparse, std::ios::binary | std::ios::trunc);
         ostream_snapshot_writer w(out);
         chain_snapshot_header header;
         w.write_section("korvo::chain::chain_snapshot_header", [&](auto&) {
            w.write_row(detail::snapshot_row_writer<chain_snapshot_header>(header));
         });
         // A section of several GiB that is mostly a hole.
         w.write_start_section("korvo::chain::padding");
         out.seekp(static_cast<std::streamoff>(env_number("BRIVON_BENCH_SNAPSHOT_HOLE_GB", 8) << 30), std::ios::cur);
         out.put(0);
         w.write_end_section();
         snapshot_global_property_object gpo;
         w.write_start_section("korvo::chain::global_property_object");
         w.write_row(detail::snapshot_row_writer<snapshot_global_property_object>(gpo));
         w.write_end_section();
         snapshot_detail::snapshot_block_state_data_v8 bs;
         w.write_start_section("korvo::chain::block_state");
         w.write_row(detail::snapshot_row_writer<snapshot_detail::snapshot_block_state_data_v8>(bs));
         w.write_end_section();
         w.finalize();
      }
      rows = dir.path() / "rows.bin";
      {
         std::ofstream out(rows, std::ios::binary | std::ios::trunc);
         ostream_snapshot_writer w(out);
         const std::string row(99, 'r');  // 100 bytes packed with its length
         row_count = (env_number("BRIVON_BENCH_SNAPSHOT_MB", 256) << 20) / 100;
         w.write_start_section("rows");
         for (uint64_t i = 0; i < row_count; ++i) w.write_row(detail::snapshot_row_writer<std::string>(row));
         w.write_end_section();
         w.finalize();
      }
      rows_bytes = fs::file_size(rows);
   }
};

generated_snapshots& files() {
   static generated_snapshots f;
   return f;
}

void bm_info_sparse(benchmark::State& state) {
   const auto& f = files();
   for (auto _ : state) {
      threaded_snapshot_reader reader(f.sparse);
      benchmark::DoNotOptimize(snapshot_info(reader));
   }
   state.counters["file_GiB"] = static_cast<double>(fs::file_size(f.sparse)) / double(1u << 30);
}

void bm_read_file_once(benchmark::State& state) {
   const auto& f = files();
   std::vector<char> buf(1 << 20);
   for (auto _ : state) {
      const int fd = ::open(f.rows.c_str(), O_RDONLY);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.rows_bytes));
}

template <typename Reader>
void read_rows(Reader& reader) {
   std::string row;
   detail::snapshot_row_reader<std::string> adapter(row);
   reader.set_section("rows");
   while (reader.read_row(adapter)) {
   }
   reader.clear_section();
   benchmark::DoNotOptimize(row);
}

void bm_stream_reader(benchmark::State& state) {
   const auto& f = files();
   for (auto _ : state) {
      std::ifstream in(f.rows, std::ios::binary);
      istream_snapshot_reader reader(in);
      read_rows(reader);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.rows_bytes));
}

void bm_threaded_reader(benchmark::State& state) {
   const auto& f = files();
   for (auto _ : state) {
      threaded_snapshot_reader reader(f.rows);
      read_rows(reader);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.rows_bytes));
}

}  // namespace

BENCHMARK(bm_info_sparse)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_read_file_once)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_stream_reader)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_threaded_reader)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
