// State rows, side by side with their baselines in one run:
// - transaction records: emplace, find by id and erase of 100k rows in the undoable index
//   with an undo level open, against Boost.MultiIndex on the heap with the same keys and no
//   undo (goal: within 1.5x);
// - start_undo_session (and its undo) across every registered state table, against a
//   database holding one table;
// - loading packed deferred-transaction rows from a memory stream and from a std::istream
//   into the table, against reading the same bytes from the same stream.

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/code_object.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/filesystem.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <benchmark/benchmark.h>
#include <boost/interprocess/managed_heap_memory.hpp>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

namespace bip = boost::interprocess;

using heap_segment =
    bip::basic_managed_heap_memory<char, tovarix::pinnable_mapped_file::segment_manager::memory_algorithm,
                                   bip::iset_index>;

// Used both to build the rows and to count items processed, so the reported rate stays right if it
// is changed.
constexpr std::size_t record_count = 100000;

struct record {
   jx::sha256 id;
   jx::time_point_sec expiration;
};

// The rows are built once, on the first call, and shared by reference afterwards. The fixed seed
// gives both transaction benchmarks the same ids in the same order, run after run.
const std::vector<record>& records() {
   static const std::vector<record> r = [] {
      std::vector<record> out(record_count);
      std::mt19937_64 rng(42);
      for (auto& x : out) {
         // Four 8-byte words, at offsets 0, 8, 16 and 24, fill the 32 bytes of the hash.
         for (int w = 0; w < 4; ++w) {
            const uint64_t v = rng();
            std::memcpy(x.id.data() + 8 * w, &v, 8);
         }
         // Expirations fall in 0 to 3599 seconds, so about 28 of the 100000 rows share each value,
         // while the ids are practically distinct.
         x.expiration = jx::time_point_sec(static_cast<uint32_t>(rng() % 3600));
      }
      return out;
   }();
   return r;
}

// ---- transaction records ----

void transaction_records_undoable(benchmark::State& state) {
   using index_type = tovarix::generic_index<transaction_multi_index>;
   // 256 MiB, allocated once before the timed loop. The rows and the undo bookkeeping of an
   // iteration have to fit in it.
   heap_segment memory(std::size_t{256} << 20);
   auto* idx = memory.construct<index_type>(bip::anonymous_instance)(memory.get_segment_manager());
   const auto& by_trx = idx->get<by_trx_id>();
   for (auto _ : state) {
      // The level opened here makes the index track the emplaces and removals below. The undo() at
      // the end of the pass closes it, so levels don't pile up from one iteration to the next and
      // each pass starts with an empty table.
      idx->add_session();
      for (const auto& r : records()) {
         // The callback fills the row in place and sets no id, whereas the baseline has to number
         // its rows itself.
         idx->emplace([&](transaction_object& t) {
            t.trx_id = r.id;
            t.expiration = r.expiration;
         });
      }
      // Counts the hits. Handing the sum to DoNotOptimize keeps the compiler from dropping the
      // lookups as unused.
      uint64_t found = 0;
      for (const auto& r : records()) found += by_trx.find(r.id) != by_trx.end();
      benchmark::DoNotOptimize(found);
      // The result of find is dereferenced unchecked, which relies on each id being present
      // exactly once: a repeated id would give end() the second time.
      for (const auto& r : records()) idx->remove(*by_trx.find(r.id));
      idx->undo();
   }
   // One item is one row taken through all three phases (emplace, find, remove), as in the
   // baseline, so the two rates compare directly.
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * record_count));
   // The index lives inside the segment, so it is destroyed while the segment still exists.
   memory.destroy_ptr(idx);
}
BENCHMARK(transaction_records_undoable)->Unit(benchmark::kMillisecond);

void transaction_records_multi_index_baseline(benchmark::State& state) {
   for (auto _ : state) {
      // A new container for each iteration, so its construction and destruction are part of the
      // measured time.
      transaction_multi_index rows;
      int64_t next = 0;
      for (const auto& r : records()) {
         transaction_object t;
         t.id = transaction_object::id_type(next++);
         t.trx_id = r.id;
         t.expiration = r.expiration;
         rows.insert(t);
      }
      const auto& by_trx = rows.get<by_trx_id>();
      uint64_t found = 0;
      for (const auto& r : records()) found += by_trx.find(r.id) != by_trx.end();
      benchmark::DoNotOptimize(found);
      // Erasing needs a non-const view; by_trx above is const and serves only the lookups.
      auto& erasing = rows.get<by_trx_id>();
      for (const auto& r : records()) erasing.erase(erasing.find(r.id));
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * record_count));
}
BENCHMARK(transaction_records_multi_index_baseline)->Unit(benchmark::kMillisecond);

// ---- undo sessions over every table ----

struct database_fixture {
   // With `all` false the constructor stops after the first table, which gives the one-table
   // baseline; otherwise 13 tables are registered. No rows are added, so the benchmarks measure
   // the cost of a session per table, not of restoring rows.
   explicit database_fixture(bool all) : db(dir.path(), tovarix::database::read_write, std::size_t{64} << 20) {
      db.add_index<account_index>();
      if (!all) return;
      db.add_index<account_metadata_index>();
      db.add_index<account_ram_correction_index>();
      db.add_index<global_property_multi_index>();
      db.add_index<protocol_state_multi_index>();
      db.add_index<dynamic_global_property_multi_index>();
      db.add_index<block_summary_multi_index>();
      db.add_index<transaction_multi_index>();
      db.add_index<generated_transaction_multi_index>();
      db.add_index<table_id_multi_index>();
      db.add_index<code_index>();
      db.add_index<database_header_multi_index>();
      db.add_index<key_value_index>();
   }
   // Must stay declared before db: members are built in this order and destroyed in reverse, so
   // the directory exists when the database opens and outlives it.
   jx::temp_directory dir;
   tovarix::database db;
};

void start_undo_session_all_tables(benchmark::State& state) {
   database_fixture f(true);
   for (auto _ : state) {
      auto session = f.db.start_undo_session(true);
      benchmark::DoNotOptimize(session);
   }  // each session is undone as it goes
   // Taken from the database itself, so the output shows how many tables the time covers.
   state.counters["tables"] = static_cast<double>(f.db.get_all_indices().size());
}
BENCHMARK(start_undo_session_all_tables);

void start_undo_session_one_table_baseline(benchmark::State& state) {
   database_fixture f(false);
   for (auto _ : state) {
      auto session = f.db.start_undo_session(true);
      benchmark::DoNotOptimize(session);
   }
   state.counters["tables"] = static_cast<double>(f.db.get_all_indices().size());
}
BENCHMARK(start_undo_session_one_table_baseline);

// ---- loading rows from a binary stream ----

constexpr std::size_t load_count = 20000;

// The rows are packed end to end with no count or separator, so a reader must know load_count and
// unpack them in order.
const std::vector<char>& packed_deferred_rows() {
   static const std::vector<char> bytes = [] {
      std::vector<char> out;
      std::mt19937_64 rng(9);
      for (std::size_t i = 0; i < load_count; ++i) {
         generated_transaction_object g;
         const uint64_t v = rng();
         std::memcpy(g.trx_id.data(), &v, 8);
         // Bytes 8 to 15 hold the row number, so ids differ even if the random first 8 bytes
         // repeat. The pair of sender and sender_id is distinct too, though only 1000 senders
         // occur.
         std::memcpy(g.trx_id.data() + 8, &i, sizeof i);
         g.sender = name(rng() % 1000);
         g.sender_id = i;
         // Payloads of 100 to 299 bytes, about 200 on average.
         g.packed_trx = std::string(100 + rng() % 200, 't');
         const auto packed = jx::raw::pack(g);
         out.insert(out.end(), packed.begin(), packed.end());
      }
      return out;
   }();
   return bytes;
}

template <typename Stream>
void load_rows(Stream& in, tovarix::generic_index<generated_transaction_multi_index>& idx) {
   // Each row is unpacked straight into the new table row, and the stream's position carries over
   // from one row to the next. The stream must therefore start at the first row.
   for (std::size_t i = 0; i < load_count; ++i) {
      idx.emplace([&](generated_transaction_object& g) { jx::raw::unpack(in, g); });
   }
}

void load_deferred_rows_from_memory(benchmark::State& state) {
   using index_type = tovarix::generic_index<generated_transaction_multi_index>;
   const auto& bytes = packed_deferred_rows();
   for (auto _ : state) {
      // Creating the segment and the empty table is not timed. Each iteration needs a fresh table
      // because it loads the same rows again.
      state.PauseTiming();
      auto memory = std::make_unique<heap_segment>(std::size_t{64} << 20);
      auto* idx = memory->construct<index_type>(bip::anonymous_instance)(memory->get_segment_manager());
      state.ResumeTiming();
      jx::datastream<const char*> in(bytes.data(), bytes.size());
      load_rows(in, *idx);
      state.PauseTiming();
      // Index first, then its segment, again with the clock stopped.
      memory->destroy_ptr(idx);
      memory.reset();
      state.ResumeTiming();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(load_deferred_rows_from_memory)->Unit(benchmark::kMillisecond);

void load_deferred_rows_from_istream(benchmark::State& state) {
   using index_type = tovarix::generic_index<generated_transaction_multi_index>;
   const auto& bytes = packed_deferred_rows();
   for (auto _ : state) {
      state.PauseTiming();
      auto memory = std::make_unique<heap_segment>(std::size_t{64} << 20);
      auto* idx = memory->construct<index_type>(bip::anonymous_instance)(memory->get_segment_manager());
      // The stream takes its own copy of the bytes, made before the clock resumes so that only
      // reading is timed.
      std::istringstream in(std::string(bytes.begin(), bytes.end()), std::ios::binary);
      state.ResumeTiming();
      load_rows(in, *idx);
      state.PauseTiming();
      memory->destroy_ptr(idx);
      memory.reset();
      state.ResumeTiming();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(load_deferred_rows_from_istream)->Unit(benchmark::kMillisecond);

void read_same_bytes_from_memory_baseline(benchmark::State& state) {
   const auto& bytes = packed_deferred_rows();
   // Allocated once, outside the loop, so the baseline times the copy alone.
   std::vector<char> sink(bytes.size());
   for (auto _ : state) {
      jx::datastream<const char*> in(bytes.data(), bytes.size());
      in.read(sink.data(), sink.size());
      benchmark::DoNotOptimize(sink.data());
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(read_same_bytes_from_memory_baseline)->Unit(benchmark::kMillisecond);

void read_same_bytes_from_istream_baseline(benchmark::State& state) {
   const auto& bytes = packed_deferred_rows();
   std::vector<char> sink(bytes.size());
   for (auto _ : state) {
      state.PauseTiming();
      // Rebuilt for each iteration because the read below consumes the whole stream.
      std::istringstream in(std::string(bytes.begin(), bytes.end()), std::ios::binary);
      state.ResumeTiming();
      in.read(sink.data(), static_cast<std::streamsize>(sink.size()));
      benchmark::DoNotOptimize(sink.data());
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(read_same_bytes_from_istream_baseline)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
