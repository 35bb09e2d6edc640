// The engine's binary32 rounding helpers against the C library on every one of the 2^32 bit
// patterns (too long for the test suite, so it runs with the benchmarks). A mismatch ends the
// benchmark with an error naming the first input that differs.

#include <korvo/vm/float_helpers.hpp>

#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

template <uint32_t (*Helper)(uint32_t), float (*Libc)(float)>
void exhaustive(benchmark::State& state) {
   uint64_t mismatches = 0;
   uint32_t first = 0;
   for (auto _ : state) {
      for (uint64_t i = 0; i <= 0xFFFFFFFFull; ++i) {
         uint32_t in = static_cast<uint32_t>(i);
         float f = std::bit_cast<float>(in);
         uint32_t want = std::isnan(f) ? in : std::bit_cast<uint32_t>(Libc(f));
         if (Helper(in) != want && mismatches++ == 0)
            first = in;
      }
   }
   state.counters["mismatches"] = static_cast<double>(mismatches);
   state.counters["inputs"] = 4294967296.0;
   if (mismatches) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "first mismatch at 0x%08x", first);
      state.SkipWithError(buf);
   }
}

// Every binary32 input through the helper and through the C library's function of the same name.
BENCHMARK(exhaustive<korvo::vm::f32_ceil_bits, ::ceilf>)->Name("f32_ceil_vs_ceilf")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(exhaustive<korvo::vm::f32_floor_bits, ::floorf>)->Name("f32_floor_vs_floorf")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(exhaustive<korvo::vm::f32_trunc_bits, ::truncf>)->Name("f32_trunc_vs_truncf")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(exhaustive<korvo::vm::f32_nearest_bits, ::nearbyintf>)
    ->Name("f32_nearest_vs_nearbyintf")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
