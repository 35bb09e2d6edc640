// Exhaustive check, run with the benchmarks because it takes tens of seconds: every one of the
// 2^32 binary32 bit patterns rounded to an integral value in four modes by f32_roundToInt,
// against the C library's nearbyintf, truncf, floorf and ceilf (NaNs: the operand quieted).
// The benchmark fails (SkipWithError) on the first mismatch and reports it; the counter
// "mismatches" must read 0.
#include <softfloat/softfloat.hpp>

#include <benchmark/benchmark.h>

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

void f32_roundToInt_all_inputs(benchmark::State& state) {
   for (auto _ : state) {
      const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
      const uint64_t total = uint64_t(1) << 32, chunk = total / threads + 1;
      std::atomic<uint64_t> mismatches{0}, first{~0ull};
      std::vector<std::thread> pool;
      for (unsigned t = 0; t < threads; ++t) {
         pool.emplace_back([&, t] {
            const uint64_t begin = t * chunk, end = std::min(total, begin + chunk);
            if (begin < end) mismatches += check_range(begin, end, first);
         });
      }
      for (auto& th : pool) th.join();
      state.counters["mismatches"] = double(mismatches.load());
      if (mismatches.load() != 0) {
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

BENCHMARK_MAIN();
