// Loading secondary-index rows from their packed form, side by side with reading the same
// bytes: a plain copy of the buffer (the floor), decoding every row into one scratch row
// (the codec alone), and creating every row in its undoable index as a snapshot load does,
// from memory and from a std::istream. Also creation with an undo level open against a
// Boost.MultiIndex container with the same keys on the heap.

#include <korvo/chain/secondary_index.hpp>

#include <jx/io/datastream.hpp>

#include <benchmark/benchmark.h>
#include <boost/interprocess/managed_heap_memory.hpp>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace korvo::chain;
namespace bip = boost::interprocess;

using heap_segment =
   bip::basic_managed_heap_memory<char, tovarix::pinnable_mapped_file::segment_manager::memory_algorithm,
                                  bip::iset_index>;

// Each iteration handles this many rows, and the item counters multiply by it, so the benchmarks
// here can be compared in rows per second.
constexpr std::size_t row_count = 100000;

// Spreads one 64-bit random number over whatever key type the row has. The result depends on x
// alone, so equal seeds give equal keys.
template <typename Row>
typename Row::secondary_key_type key_of(uint64_t x) {
   typename Row::secondary_key_type k{};
   if constexpr (std::is_same_v<Row, index256_object>) {
      // The two elements are x and its 128-bit complement: x = 5 gives 5 and 2^128 - 6.
      k = {x, ~uint128_t(x)};
   } else if constexpr (std::is_same_v<Row, index_double_object>) {
      // The shift leaves 53 bits, which a double holds exactly, and the subtraction makes some of
      // the keys negative. The results run from -1e15 to about 8e15, with no NaN among them that
      // would upset the ordering.
      const double d = static_cast<double>(x >> 11) - 1e15;
      std::memcpy(&k.v, &d, sizeof(d));
   } else if constexpr (std::is_same_v<Row, index_long_double_object>) {
      k.v[0] = x;
      // x >> 20 has at most 44 significant bits, all below the lowest set bit of the constant (bit
      // 48). The OR therefore leaves the top 16 bits the same in every key.
      k.v[1] = 0x3FFF000000000000 | (x >> 20);
   } else {
      k = static_cast<typename Row::secondary_key_type>(x);
   }
   return k;
}

/// The packed rows of one table, primary keys 0..n-1 with random keys.
template <typename Row>
const std::vector<char>& packed_rows() {
   // One buffer per Row type, built on first use and reused by the copy, decode and load
   // benchmarks of that type. They fetch it before their timed loops, so packing is not measured.
   static const std::vector<char> bytes = [] {
      std::vector<char> out;
      // The fixed seed makes the bytes the same from run to run. Each row draws its payer first
      // and its key second, so swapping those two lines would change the data.
      std::mt19937_64 rng(11);
      for (std::size_t i = 0; i < row_count; ++i) {
         Row r;
         r.primary_key = i;
         r.payer = name(rng());
         r.secondary_key = key_of<Row>(rng());
         const auto one = jx::raw::pack(r);
         out.insert(out.end(), one.begin(), one.end());
      }
      return out;
   }();
   return bytes;
}

template <typename Row>
void copy_bytes(benchmark::State& state) {
   const auto& bytes = packed_rows<Row>();
   std::vector<char> target(bytes.size());
   for (auto _ : state) {
      std::memcpy(target.data(), bytes.data(), bytes.size());
      // Together with the clobber below, this makes the copied bytes count as used; otherwise the
      // compiler could drop a copy that nobody reads.
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * row_count));
}

template <typename Row>
void decode_rows(benchmark::State& state) {
   const auto& bytes = packed_rows<Row>();
   for (auto _ : state) {
      // A new stream in each iteration puts the read position back at the first row.
      jx::datastream<const char*> ds(bytes.data(), bytes.size());
      Row r;
      for (std::size_t i = 0; i < row_count; ++i) {
         jx::raw::unpack(ds, r);
         benchmark::DoNotOptimize(r);
      }
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * row_count));
}

// FromIstream picks the source at compile time, so the row loop carries no run-time branch for it.
template <typename Row, bool FromIstream>
void load_rows(benchmark::State& state) {
   using index_type = tovarix::generic_index<typename tovarix::get_index_type<Row>::type>;
   const auto& bytes = packed_rows<Row>();
   const std::string text(bytes.begin(), bytes.end());
   for (auto _ : state) {
      // Allocating the segment, constructing the index and copying the text into the string stream
      // stay outside the measurement.
      state.PauseTiming();
      // A new 64 MiB segment per iteration, because the same rows are loaded each time and have to
      // go into an empty index.
      auto memory = std::make_unique<heap_segment>(std::size_t{64} << 20);
      auto* idx = memory->construct<index_type>(bip::anonymous_instance)(memory->get_segment_manager());
      std::istringstream is(text);
      jx::datastream<const char*> ds(bytes.data(), bytes.size());
      state.ResumeTiming();
      for (std::size_t i = 0; i < row_count; ++i) {
         // The row is unpacked directly into the object being created, with no scratch row in
         // between. Each call consumes the next packed row, so the loop must run exactly as often
         // as rows were packed.
         idx->emplace([&](Row& r) {
            r.t_id = 1;
            if constexpr (FromIstream) {
               jx::raw::unpack(is, r);
            } else {
               jx::raw::unpack(ds, r);
            }
         });
      }
      state.PauseTiming();
      // The index lives inside the segment, so it has to be destroyed before the segment is
      // released.
      memory->destroy_ptr(idx);
      memory.reset();
      state.ResumeTiming();
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * row_count));
}

/// The same declaration as a plain heap container: the baseline of creation.
template <typename Row>
void heap_multi_index_insert(benchmark::State& state) {
   using decl = typename tovarix::get_index_type<Row>::type;
   // Same seed and same draws as in undoable_insert_in_level, so both containers receive identical
   // keys in the same order. They are made beforehand to keep the generator out of the timing.
   std::mt19937_64 rng(11);
   std::vector<typename Row::secondary_key_type> keys(row_count);
   for (auto& k : keys) k = key_of<Row>(rng());
   for (auto _ : state) {
      // Constructed and destroyed inside the timed body, so this figure includes freeing the
      // nodes, whereas the undoable benchmark pauses the clock for its teardown.
      decl container;
      for (std::size_t i = 0; i < row_count; ++i) {
         Row r;
         // A plain container assigns no ids, so the row number serves as one.
         r.id = static_cast<int64_t>(i);
         r.t_id = 1;
         r.primary_key = i;
         r.secondary_key = keys[i];
         container.insert(r);
      }
      benchmark::DoNotOptimize(container.size());
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * row_count));
}

template <typename Row>
void undoable_insert_in_level(benchmark::State& state) {
   using index_type = tovarix::generic_index<typename tovarix::get_index_type<Row>::type>;
   std::mt19937_64 rng(11);
   std::vector<typename Row::secondary_key_type> keys(row_count);
   for (auto& k : keys) k = key_of<Row>(rng());
   for (auto _ : state) {
      state.PauseTiming();
      auto memory = std::make_unique<heap_segment>(std::size_t{64} << 20);
      auto* idx = memory->construct<index_type>(bip::anonymous_instance)(memory->get_segment_manager());
      // Opened before the clock starts, so that every creation below happens with an undo level
      // open while the cost of opening it is left out.
      auto session = idx->start_undo_session(true);
      state.ResumeTiming();
      for (std::size_t i = 0; i < row_count; ++i) {
         idx->emplace([&](Row& r) {
            r.t_id = 1;
            r.primary_key = i;
            r.secondary_key = keys[i];
         });
      }
      state.PauseTiming();
      // `session` is destroyed only at the end of the loop body, after the index and its memory
      // are gone, so it has to be settled while the index still exists.
      session.push();
      memory->destroy_ptr(idx);
      memory.reset();
      state.ResumeTiming();
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * row_count));
}

}  // namespace

// Each key type is registered in order of added work: copying, decoding, loading from memory,
// loading from a stream. The step between neighbours shows what each layer costs.
BENCHMARK(copy_bytes<index64_object>)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_rows<index64_object>)->Unit(benchmark::kMillisecond);
BENCHMARK(load_rows<index64_object, false>)->Unit(benchmark::kMillisecond);
BENCHMARK(load_rows<index64_object, true>)->Unit(benchmark::kMillisecond);
BENCHMARK(copy_bytes<index256_object>)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_rows<index256_object>)->Unit(benchmark::kMillisecond);
BENCHMARK(load_rows<index256_object, false>)->Unit(benchmark::kMillisecond);
BENCHMARK(load_rows<index256_object, true>)->Unit(benchmark::kMillisecond);
BENCHMARK(copy_bytes<index_long_double_object>)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_rows<index_long_double_object>)->Unit(benchmark::kMillisecond);
BENCHMARK(load_rows<index_long_double_object, false>)->Unit(benchmark::kMillisecond);
BENCHMARK(load_rows<index_long_double_object, true>)->Unit(benchmark::kMillisecond);

// Baseline and undoable index run as neighbours for each key type, for direct comparison.
BENCHMARK(heap_multi_index_insert<index64_object>)->Unit(benchmark::kMillisecond);
BENCHMARK(undoable_insert_in_level<index64_object>)->Unit(benchmark::kMillisecond);
BENCHMARK(heap_multi_index_insert<index_double_object>)->Unit(benchmark::kMillisecond);
BENCHMARK(undoable_insert_in_level<index_double_object>)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
