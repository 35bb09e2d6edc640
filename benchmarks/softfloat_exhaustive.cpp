// Exhaustive checks, run with the benchmarks because they take tens of seconds each:
// - every one of the 2^32 binary32 bit patterns rounded to an integral value in four modes by
//   f32_roundToInt, against the C library's nearbyintf, truncf, floorf and ceilf (NaNs: the
//   operand quieted);
// - f32_sqrt of every bit pattern against the processor's sqrtss (NaNs: the operand quieted,
//   negative values: the default NaN 0xFFC00000, as the processor gives).
// A benchmark fails (SkipWithError) on the first mismatch and reports it; the counter
// "mismatches" must read 0.
#include <softfloat/softfloat.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// Checks [begin, end) and returns the number of mismatches; the first is written to `first`.
uint64_t check_range(uint64_t begin, uint64_t end, std::atomic<uint64_t>& first) {
   uint64_t bad = 0;
   for (uint64_t p = begin; p < end; ++p) {
      const uint32_t u = uint32_t(p);
      const float x = std::bit_cast<float>(u);
      const bool nan = (u & 0x7FFFFFFFu) > 0x7F800000u;
      const uint32_t quiet = u | 0x00400000u;
      const float32_t a{u};
      const uint32_t want[4] = {nan ? quiet : bits(std::nearbyint(x)), nan ? quiet : bits(std::trunc(x)),
                                nan ? quiet : bits(std::floor(x)), nan ? quiet : bits(std::ceil(x))};
      const uint32_t got[4] = {f32_roundToInt(a, softfloat_round_near_even, false).v,
                               f32_roundToInt(a, softfloat_round_minMag, false).v,
                               f32_roundToInt(a, softfloat_round_min, false).v,
                               f32_roundToInt(a, softfloat_round_max, false).v};
      for (int m = 0; m < 4; ++m) {
         if (got[m] != want[m]) {
            if (bad++ == 0) {
               uint64_t none = ~0ull;
               first.compare_exchange_strong(none, (uint64_t(m) << 32) | u);
            }
         }
      }
   }
   return bad;
}

uint64_t check_sqrt_range(uint64_t begin, uint64_t end, std::atomic<uint64_t>& first) {
   uint64_t bad = 0;
   for (uint64_t p = begin; p < end; ++p) {
      const uint32_t u = uint32_t(p);
      float x = std::bit_cast<float>(u);
      __asm__ volatile("" : "+x"(x));
      const bool nan = (u & 0x7FFFFFFFu) > 0x7F800000u;
      const uint32_t want = nan ? (u | 0x00400000u) : bits(std::sqrt(x));
      if (f32_sqrt(float32_t{u}).v != want && bad++ == 0) {
         uint64_t none = ~0ull;
         first.compare_exchange_strong(none, u);
      }
   }
   return bad;
}

template <uint64_t (*Check)(uint64_t, uint64_t, std::atomic<uint64_t>&)>
uint64_t check_all(std::atomic<uint64_t>& first) {
   const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
   const uint64_t total = uint64_t(1) << 32, chunk = total / threads + 1;
   std::atomic<uint64_t> mismatches{0};
   std::vector<std::thread> pool;
   for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
         const uint64_t begin = t * chunk, end = std::min(total, begin + chunk);
         if (begin < end) mismatches += Check(begin, end, first);
      });
   }
   for (auto& th : pool) th.join();
   return mismatches.load();
}

void f32_sqrt_all_inputs(benchmark::State& state) {
   for (auto _ : state) {
      std::atomic<uint64_t> first{~0ull};
      const uint64_t mismatches = check_all<check_sqrt_range>(first);
      state.counters["mismatches"] = double(mismatches);
      if (mismatches != 0) {
         char msg[64];
         std::snprintf(msg, sizeof msg, "mismatch: f32_sqrt of 0x%08X", unsigned(first.load()));
         state.SkipWithError(msg);
         break;
      }
   }
   state.SetItemsProcessed(int64_t(state.iterations()) * (int64_t(1) << 32));
}

void f32_roundToInt_all_inputs(benchmark::State& state) {
   for (auto _ : state) {
      std::atomic<uint64_t> first{~0ull};
      const uint64_t mismatches = check_all<check_range>(first);
      state.counters["mismatches"] = double(mismatches);
      if (mismatches != 0) {
         static const char* names[] = {"near_even/nearbyintf", "minMag/truncf", "min/floorf", "max/ceilf"};
         const uint64_t f = first.load();
         char msg[128];
         std::snprintf(msg, sizeof msg, "mismatch: %s of 0x%08X", names[f >> 32], unsigned(f));
         state.SkipWithError(msg);
         break;
      }
   }
   state.SetItemsProcessed(int64_t(state.iterations()) * (int64_t(1) << 32) * 4);
}

}  // namespace

BENCHMARK(f32_roundToInt_all_inputs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(f32_sqrt_all_inputs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
