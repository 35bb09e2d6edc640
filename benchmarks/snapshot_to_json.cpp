// `brivon-util snapshot to-json` on a generated binary snapshot of BRIVON_BENCH_TO_JSON_MB MiB
// (default 1024): one contract table whose primary rows carry 1000-byte values, beside a
// small complete chain state. Run side by side with its baseline, a plain copy of the same
// snapshot file through the same durable file writer (the I/O floor of reading the input and
// writing a file).
//
// Goals: at least 50 MB/s of JSON (counter "json_MBps"); peak memory (counter
// "peak_rss_mb", the command's high-water mark) bounded by the loaded state, not by the JSON
// written: it stays near the state database's size whatever the output's size.
//
// The snapshot is generated once into a temporary directory and removed at exit.

#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/controller/standalone_snapshot_state.hpp>
#include <korvo/chain/controller/state_snapshot.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>
#include <korvo/chain/snapshot/contract_table_snapshot.hpp>

#include <jx/filesystem.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/varint.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace korvo::chain;

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0,
// which is passed on as it is.
uint64_t env_number(const char* name, uint64_t fallback) {
   const char* v = std::getenv(name);
   return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Used both to open the source state and in its global property object, so that the two agree on
// the chain.
const chain_id_type bench_chain_id = jx::sha256::hash(std::string("to-json benchmark"));

/// Passes a small state's sections through, replacing the primary-row section by `rows`
/// generated rows of table 0.
class generating_writer : public snapshot_writer {
 public:
   generating_writer(std::ostream& out, uint64_t rows) : inner(out), rows(rows) {}
   const char* name() const override { return inner.name(); }
   void write_start_section(const std::string& section_name) override {
      // Remembered because write_row is not told which section it is in, yet has to decide by
      // section whether to pass a row on.
      current = section_name;
      inner.write_start_section(section_name);
      if (current != contract_row_section_names[0]) return;
      // The section is written as table id, row count, then the rows. Id 0 refers to the single
      // table that generated_snapshot creates.
      const tovarix::oid<table_id_object> table(0);
      inner.write_row(detail::snapshot_row_writer<tovarix::oid<table_id_object>>(table));
      // The count goes out before the rows and must match the loop below, so `rows` has to fit in
      // 32 bits.
      const jx::unsigned_int count(static_cast<uint32_t>(rows));
      inner.write_row(detail::snapshot_row_writer<jx::unsigned_int>(count));
      detail::snapshot_key_value_object row;
      // One buffer serves all rows, so memory use while generating does not grow with the size of
      // the snapshot.
      std::string value(1000, '\0');
      for (uint64_t i = 0; i < rows; ++i) {
         for (size_t k = 0; k < value.size(); k += 8) {
            // Multiplying i + 1 by an odd constant modulo 2^64 gives each row a different first
            // word, and adding k varies the words within a row. Values are thus distinct but
            // reproducible.
            const uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull + k;
            // The minimum protects the tail if the value's length stops being a multiple of 8.
            // With 1000 bytes it is exactly 125 full words.
            std::memcpy(value.data() + k, &x, std::min<size_t>(8, value.size() - k));
         }
         row.primary_key = i;
         row.payer = korvo::chain::name("alice");
         row.value = std::string_view(value);
         inner.write_row(detail::snapshot_row_writer<detail::snapshot_key_value_object>(row));
      }
   }
   void write_row(const detail::abstract_snapshot_row_writer& row) override {
      // The state's own output for the replaced section is dropped, since write_start_section has
      // already filled that section. Letting it through would append data after the announced
      // number of rows.
      if (current != contract_row_section_names[0]) inner.write_row(row);
   }
   void write_end_section() override { inner.write_end_section(); }
   void finalize() { inner.finalize(); }

 private:
   // Writes to the stream given to the constructor, which must outlive this object.
   ostream_snapshot_writer inner;
   uint64_t rows;
   std::string current;
};

struct generated_snapshot {
   // Declared first, so the directory exists before the constructor body builds paths in it and is
   // the last member to be destroyed.
   jx::temp_directory dir;
   fs::path file;
   uint64_t bytes = 0;

   generated_snapshot() {
      file = dir.path() / "big.bin";
      // Turns the wanted size into a row count: 1024 MiB is 1,073,741,824 bytes, and divided by
      // 1027 that makes 1,045,512 rows.
      const uint64_t rows = (env_number("BRIVON_BENCH_TO_JSON_MB", 1024) << 20) / 1027;
      // 64 MiB is enough whatever size is asked for, because the generated rows go straight to the
      // file and never enter this database.
      standalone_snapshot_state s(dir.path() / "source", 64u << 20, bench_chain_id);
      auto& db = s.db();
      db.create<protocol_state_object>([](auto& p) { p.num_supported_key_types = 3; });
      db.create<global_property_object>([](auto& g) { g.chain_id = bench_chain_id; });
      db.create<dynamic_global_property_object>([](auto&) {});
      // The only contract table, left without rows here; the generated rows are attached to it by
      // id when the snapshot is written.
      db.create<table_id_object>([](auto& t) {
         t.code = name("token");
         t.scope = name("alice");
         t.table = name("accounts");
      });
      s.authorization().initialize_database();
      s.authorization().create_permission(korvo::chain::name("alice"), korvo::chain::name("owner"), 0, authority(), false,
                                          jx::time_point(jx::microseconds(1'000'000)));
      s.resource_limits().initialize_database();
      // A head block made by hand, with no chain behind it. Its feature set is empty but not null.
      auto head = std::make_shared<block_state_legacy>();
      head->block_num = 1000;
      head->header.timestamp = block_timestamp_type(500000);
      head->activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
      s.state().chain_head = block_handle(head);
      {
         std::ofstream out(file, std::ios::binary | std::ios::trunc);
         auto writer = std::make_shared<generating_writer>(out, rows);
         // Walks the small state section by section, while the writer swaps in the generated rows
         // on the way.
         add_to_snapshot(s.state(), writer);
         writer->finalize();
      }
      // Read after the inner scope has closed the stream, so buffered bytes are already in the
      // file and counted.
      bytes = fs::file_size(file);
   }
};

generated_snapshot& snapshot() {
   // Generated by whichever benchmark asks first, before its timed loop, and kept for the other
   // one.
   static generated_snapshot s;
   return s;
}

struct child_result {
   double seconds = 0;
   double peak_rss_mb = 0;
   // Stays -1 for a child that did not exit normally, so that it cannot be mistaken for success.
   int status = -1;
};

// Runs the command in a child process, so that wait4 can report the resource use of that one
// process instead of the benchmark's own.
child_result run_to_json(const fs::path& input, const fs::path& output) {
   const auto start = std::chrono::steady_clock::now();
   const pid_t pid = ::fork();
   // execl returns only if it fails. _exit then ends the child without running static destructors,
   // which would otherwise remove the temporary directory the parent still uses. The nonzero
   // status reaches the caller as a failure.
   if (pid == 0) {
      const std::string in = input.string(), out = output.string();
      ::execl(BRIVON_UTIL_BINARY, "brivon-util", "snapshot", "to-json", "-i", in.c_str(), "-o", out.c_str(),
              "--db-size", "8192", static_cast<char*>(nullptr));
      ::_exit(203);
   }
   child_result r;
   int wstatus = 0;
   rusage usage{};
   ::wait4(pid, &wstatus, 0, &usage);
   // Covers the fork, the program's start, its whole run and its exit.
   r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   // Linux reports ru_maxrss in KiB, so 2,097,152 becomes 2048.
   r.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
   // A child killed by a signal has no exit code and is reported as -1.
   r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
   return r;
}

void bm_copy_snapshot_file(benchmark::State& state) {
   auto& s = snapshot();
   const fs::path output = s.dir.path() / "copy.bin";
   std::vector<char> buffer(1 << 20);
   for (auto _ : state) {
      std::ifstream in(s.file, std::ios::binary);
      jx::durable_file_writer out(output);
      while (in) {
         in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
         // The last read usually comes up short and ends the loop, but gcount still gives the
         // bytes it delivered, so the tail is written too.
         out.write(buffer.data(), static_cast<size_t>(in.gcount()));
      }
      // Inside the loop, so the cost of completing the durable write is part of the baseline.
      out.commit();
   }
   // kIsRate divides by the elapsed time, so the total over all iterations has to be passed in.
   state.counters["snapshot_MBps"] = benchmark::Counter(static_cast<double>(s.bytes) / 1e6 * state.iterations(),
                                                        benchmark::Counter::kIsRate);
   fs::remove(output);
}

void bm_to_json(benchmark::State& state) {
   auto& s = snapshot();
   const fs::path output = s.dir.path() / "big.json";
   double json_bytes = 0, peak = 0, seconds = 0;
   for (auto _ : state) {
      const auto r = run_to_json(s.file, output);
      if (r.status != 0) {
         state.SkipWithError("to-json failed");
         return;
      }
      // The size from the latest run. The input is the same each time, so the rate below
      // multiplies it by the iteration count.
      json_bytes = static_cast<double>(fs::file_size(output));
      peak = std::max(peak, r.peak_rss_mb);
      seconds += r.seconds;
      // Hands over the child's own duration, which leaves the size query out. It takes effect
      // through UseManualTime at the registration.
      state.SetIterationTime(r.seconds);
   }
   state.counters["snapshot_mb"] = static_cast<double>(s.bytes) / 1e6;
   state.counters["json_mb"] = json_bytes / 1e6;
   // Computed from the summed child times: 1100 MB of JSON in one run of 10 s gives 110.
   state.counters["json_MBps"] = json_bytes / 1e6 * static_cast<double>(state.iterations()) / seconds;
   state.counters["peak_rss_mb"] = peak;
   fs::remove(output);
}

}  // namespace

// One pass each, since a single run already moves the whole snapshot. The copy comes first and so
// triggers the generation, outside its timed loop.
BENCHMARK(bm_copy_snapshot_file)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(bm_to_json)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
