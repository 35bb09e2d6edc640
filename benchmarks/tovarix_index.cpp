// The undoable index against boost::multi_index on the heap with the same keys: insert,
// find, modify and remove of 1e6 rows; the cost of one undo level around 1e5
// modifications (the same modifications with no level open are the baseline); and
// modifications in a level then undone, beside the heap container restoring saved copies
// (goal: within 1.1x).
// Goal: within 1.5x of the baseline on find and insert.

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/interprocess/managed_heap_memory.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <tovarix/undo_index.hpp>

namespace {

namespace bmi = boost::multi_index;
namespace bip = boost::interprocess;

struct by_id;
struct by_key;

struct bench_row : tovarix::object<1, bench_row> {
   tovarix::oid<bench_row> id;
   uint64_t key = 0;
   uint64_t payload = 0;
};

using id_index = bmi::ordered_unique<bmi::tag<by_id>, bmi::member<bench_row, tovarix::oid<bench_row>, &bench_row::id>>;
using key_index = bmi::ordered_unique<bmi::tag<by_key>, bmi::member<bench_row, uint64_t, &bench_row::key>>;
using decl = bmi::multi_index_container<bench_row, bmi::indexed_by<id_index, key_index>>;
using undoable = tovarix::generic_index<decl>;
using heap_container = decl;  // the baseline: the same declaration, on the heap

using heap_segment =
   bip::basic_managed_heap_memory<char, tovarix::pinnable_mapped_file::segment_manager::memory_algorithm,
                                  bip::iset_index>;

constexpr std::size_t rows = 1000000;
constexpr std::size_t level_rows = 100000;

const std::vector<uint64_t>& keys() {
   static const std::vector<uint64_t> k = [] {
      std::vector<uint64_t> out(rows);
      std::mt19937_64 rng(42);
      for (auto& x : out) x = rng();
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      while (out.size() < rows) out.push_back(out.back() + 1);
      std::shuffle(out.begin(), out.end(), rng);
      return out;
   }();
   return k;
}

const std::vector<int64_t>& shuffled_ids() {
   static const std::vector<int64_t> ids = [] {
      std::vector<int64_t> out(rows);
      std::iota(out.begin(), out.end(), 0);
      std::shuffle(out.begin(), out.end(), std::mt19937_64(7));
      return out;
   }();
   return ids;
}

struct undo_fixture {
   undo_fixture() : memory(std::size_t{400} << 20) {
      idx = memory.construct<undoable>(bip::anonymous_instance)(memory.get_segment_manager());
   }
   ~undo_fixture() { memory.destroy_ptr(idx); }
   void fill() {
      for (uint64_t k : keys()) idx->emplace([&](bench_row& r) { r.key = k; });
   }
   heap_segment memory;
   undoable* idx;
};

struct heap_fixture {
   void fill() {
      int64_t id = 0;
      for (uint64_t k : keys()) {
         bench_row r;
         r.id = id++;
         r.key = k;
         c.insert(r);
      }
   }
   heap_container c;
};

// ---- insert ----

void undo_index_insert(benchmark::State& state) {
   for (auto _ : state) {
      state.PauseTiming();
      auto f = std::make_unique<undo_fixture>();
      state.ResumeTiming();
      f->fill();
      benchmark::DoNotOptimize(f->idx->size());
      state.PauseTiming();
      f.reset();
      state.ResumeTiming();
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

void multi_index_insert(benchmark::State& state) {
   for (auto _ : state) {
      state.PauseTiming();
      auto f = std::make_unique<heap_fixture>();
      state.ResumeTiming();
      f->fill();
      benchmark::DoNotOptimize(f->c.size());
      state.PauseTiming();
      f.reset();
      state.ResumeTiming();
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

// ---- find by the secondary key ----

void undo_index_find(benchmark::State& state) {
   static undo_fixture* f = [] {
      auto* p = new undo_fixture;
      p->fill();
      return p;
   }();
   const auto& by_k = f->idx->get<by_key>();
   for (auto _ : state) {
      uint64_t sum = 0;
      for (uint64_t k : keys()) sum += by_k.find(k)->payload;
      benchmark::DoNotOptimize(sum);
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

void multi_index_find(benchmark::State& state) {
   static heap_fixture* f = [] {
      auto* p = new heap_fixture;
      p->fill();
      return p;
   }();
   const auto& by_k = f->c.get<by_key>();
   for (auto _ : state) {
      uint64_t sum = 0;
      for (uint64_t k : keys()) sum += by_k.find(k)->payload;
      benchmark::DoNotOptimize(sum);
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

// ---- modify the secondary key of every row (found by id), no level open ----

void undo_index_modify(benchmark::State& state) {
   undo_fixture f;
   f.fill();
   uint64_t round = 0;
   for (auto _ : state) {
      ++round;
      for (int64_t id : shuffled_ids()) {
         f.idx->modify(*f.idx->find(id), [&](bench_row& r) { r.key ^= round << 63; });
      }
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

void multi_index_modify(benchmark::State& state) {
   heap_fixture f;
   f.fill();
   uint64_t round = 0;
   for (auto _ : state) {
      ++round;
      for (int64_t id : shuffled_ids()) {
         f.c.modify(f.c.find(tovarix::oid<bench_row>(id)), [&](bench_row& r) { r.key ^= round << 63; });
      }
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

// ---- remove every row (found by id) ----

void undo_index_remove(benchmark::State& state) {
   for (auto _ : state) {
      state.PauseTiming();
      auto f = std::make_unique<undo_fixture>();
      f->fill();
      state.ResumeTiming();
      for (int64_t id : shuffled_ids()) f->idx->remove(*f->idx->find(id));
      benchmark::DoNotOptimize(f->idx->size());
      state.PauseTiming();
      f.reset();
      state.ResumeTiming();
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

void multi_index_remove(benchmark::State& state) {
   for (auto _ : state) {
      state.PauseTiming();
      auto f = std::make_unique<heap_fixture>();
      f->fill();
      state.ResumeTiming();
      for (int64_t id : shuffled_ids()) f->c.erase(f->c.find(tovarix::oid<bench_row>(id)));
      benchmark::DoNotOptimize(f->c.size());
      state.PauseTiming();
      f.reset();
      state.ResumeTiming();
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

// ---- one undo level around 1e5 modifications ----

undo_fixture& level_table() {
   static undo_fixture* f = [] {
      auto* p = new undo_fixture;
      p->fill();
      return p;
   }();
   return *f;
}

// Baseline: the modifications alone, no level open (payload only, so no re-sorting).
void modify_1e5_no_level(benchmark::State& state) {
   auto& f = level_table();
   uint64_t v = 0;
   for (auto _ : state) {
      ++v;
      for (std::size_t i = 0; i < level_rows; ++i) {
         f.idx->modify(*f.idx->find(shuffled_ids()[i]), [&](bench_row& r) { r.payload = v; });
      }
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * level_rows));
}

// The same inside a level that is then undone: saving each row once plus restoring it.
void modify_1e5_in_level_then_undo(benchmark::State& state) {
   auto& f = level_table();
   uint64_t v = 0;
   for (auto _ : state) {
      ++v;
      f.idx->add_session();
      for (std::size_t i = 0; i < level_rows; ++i) {
         f.idx->modify(*f.idx->find(shuffled_ids()[i]), [&](bench_row& r) { r.payload = v; });
      }
      f.idx->undo();
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * level_rows));
}

// The same inside a level that is then committed (the usual fate of a block's level).
void modify_1e5_in_level_then_commit(benchmark::State& state) {
   auto& f = level_table();
   uint64_t v = 0;
   for (auto _ : state) {
      ++v;
      f.idx->add_session();
      for (std::size_t i = 0; i < level_rows; ++i) {
         f.idx->modify(*f.idx->find(shuffled_ids()[i]), [&](bench_row& r) { r.payload = v; });
      }
      f.idx->commit(static_cast<uint64_t>(f.idx->revision()));
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * level_rows));
}

// ---- modify in a level then undo, against the heap container restoring saved copies ----

double seconds_of(const std::function<void()>& f) {
   const auto t0 = std::chrono::steady_clock::now();
   f();
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Argument 0 changes the payload (no re-sorting), 1 the secondary key (re-sorted on modify and
// on undo). The baseline does what a heap container needs for the same undo: it copies each row
// (with its iterator) before modifying it, then puts every copy back with `replace`. Alternating
// rounds, median of the round ratios (undoable over heap).
void modify_in_level_then_undo_ratio(benchmark::State& state) {
   static undo_fixture* u = [] {
      auto* p = new undo_fixture;
      p->fill();
      return p;
   }();
   auto& f = *u;
   static heap_fixture* h = [] {
      auto* p = new heap_fixture;
      p->fill();
      return p;
   }();
   const bool key = state.range(0) == 1;
   std::vector<std::pair<heap_container::iterator, bench_row>> saved;
   saved.reserve(level_rows);
   uint64_t v = 0;
   auto change = [&](bench_row& r) {
      if (key) r.key ^= uint64_t(1) << 63;
      else r.payload = v;
   };
   auto undoable_round = [&] {
      f.idx->add_session();
      for (std::size_t i = 0; i < level_rows; ++i) f.idx->modify(*f.idx->find(shuffled_ids()[i]), change);
      f.idx->undo();
   };
   auto heap_round = [&] {
      saved.clear();
      for (std::size_t i = 0; i < level_rows; ++i) {
         auto it = h->c.find(tovarix::oid<bench_row>(shuffled_ids()[i]));
         saved.emplace_back(it, *it);
         h->c.modify(it, change);
      }
      for (auto r = saved.rbegin(); r != saved.rend(); ++r) h->c.replace(r->first, r->second);
   };
   std::vector<double> ratios;
   for (auto _ : state) {
      ++v;
      double a, b;
      if (ratios.size() % 2 == 0) {
         a = seconds_of(undoable_round);
         b = seconds_of(heap_round);
      } else {
         b = seconds_of(heap_round);
         a = seconds_of(undoable_round);
      }
      ratios.push_back(a / b);
   }
   std::sort(ratios.begin(), ratios.end());
   state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
   // The undo must have put every row back.
   const int64_t probe = shuffled_ids()[0];
   const bench_row& a = *f.idx->find(probe);
   const bench_row& b = *h->c.find(tovarix::oid<bench_row>(probe));
   const uint64_t original_key = keys()[static_cast<std::size_t>(probe)];
   if (a.payload != 0 || a.key != original_key || b.payload != 0 || b.key != original_key)
      state.SkipWithError("a modified row was not restored");
}

BENCHMARK(undo_index_insert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(multi_index_insert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(undo_index_find)->Unit(benchmark::kMillisecond);
BENCHMARK(multi_index_find)->Unit(benchmark::kMillisecond);
BENCHMARK(undo_index_modify)->Unit(benchmark::kMillisecond);
BENCHMARK(multi_index_modify)->Unit(benchmark::kMillisecond);
BENCHMARK(undo_index_remove)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(multi_index_remove)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(modify_1e5_no_level)->Unit(benchmark::kMillisecond);
BENCHMARK(modify_1e5_in_level_then_undo)->Unit(benchmark::kMillisecond);
BENCHMARK(modify_1e5_in_level_then_commit)->Unit(benchmark::kMillisecond);
BENCHMARK(modify_in_level_then_undo_ratio)->Arg(0)->Arg(1)->Iterations(31)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
