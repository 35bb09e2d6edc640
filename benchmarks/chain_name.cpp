// Names to and from their text.
// - korvo::chain::name::to_string and name::set over a mix of names of every length,
//   beside the baseline of the same 64-bit values written and read as decimal text with
//   std::to_chars into a stack buffer and std::from_chars.
// Goal: no heap allocation per conversion (the counter allocs_per_op must read 0) and tens
// of nanoseconds per conversion.
#include <korvo/chain/name.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

// Counts every heap allocation of the program, so the loops below can report theirs. Kept
// out of line so the compiler does not pair the inlined malloc/free with new/delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
   allocations.fetch_add(1, std::memory_order_relaxed);
   if (void* p = std::malloc(size == 0 ? 1 : size))
      return p;
   throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Valid names of 1 to 13 characters (random values, so every length and letter occurs).
std::vector<korvo::chain::name> sample_names() {
   std::mt19937_64 rng(7);
   std::vector<korvo::chain::name> out;
   for (int i = 0; i < 1024; ++i) {
      uint64_t v = rng();
      // Clear a random number of low 5-bit groups to vary the text length.
      const unsigned keep = 1 + static_cast<unsigned>(rng() % 13);
      if (keep < 13)
         v &= ~uint64_t(0) << (64 - 5 * keep);
      out.emplace_back(v);
   }
   return out;
}

void report(benchmark::State& state, uint64_t allocs_before) {
   const double ops = double(state.iterations());
   state.counters["allocs_per_op"] = ops > 0 ? double(allocations.load() - allocs_before) / ops : 0.0;
}

void name_to_string(benchmark::State& state) {
   const auto names = sample_names();
   size_t i = 0;
   const uint64_t before = allocations.load();
   for (auto _ : state) {
      std::string text = names[i++ & 1023].to_string();
      benchmark::DoNotOptimize(text);
   }
   report(state, before);
}
BENCHMARK(name_to_string);

void name_set_from_text(benchmark::State& state) {
   std::vector<std::string> texts;
   for (const auto& n : sample_names())
      texts.push_back(n.to_string());
   size_t i = 0;
   korvo::chain::name n;
   const uint64_t before = allocations.load();
   for (auto _ : state) {
      n.set(texts[i++ & 1023]);
      benchmark::DoNotOptimize(n);
   }
   report(state, before);
}
BENCHMARK(name_set_from_text);

void baseline_uint64_to_decimal_text(benchmark::State& state) {
   const auto names = sample_names();
   size_t i = 0;
   const uint64_t before = allocations.load();
   for (auto _ : state) {
      char buf[20];
      const auto r = std::to_chars(buf, buf + sizeof buf, names[i++ & 1023].value);
      benchmark::DoNotOptimize(buf);
      benchmark::DoNotOptimize(r.ptr);
   }
   report(state, before);
}
BENCHMARK(baseline_uint64_to_decimal_text);

void baseline_uint64_from_decimal_text(benchmark::State& state) {
   std::vector<std::string> texts;
   for (const auto& n : sample_names())
      texts.push_back(std::to_string(n.value));
   size_t i = 0;
   uint64_t v = 0;
   const uint64_t before = allocations.load();
   for (auto _ : state) {
      const std::string& t = texts[i++ & 1023];
      std::from_chars(t.data(), t.data() + t.size(), v);
      benchmark::DoNotOptimize(v);
   }
   report(state, before);
}
BENCHMARK(baseline_uint64_from_decimal_text);

}  // namespace

BENCHMARK_MAIN();
