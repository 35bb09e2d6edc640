// Modular exponentiation in deadline-checked steps beside the single GMP call it replaces, for
// operand shapes that contracts use: RSA-sized, a 2048-byte modulus with a 64-byte exponent,
// and a 16 KiB modulus with an 8-byte exponent.

#include <jx/crypto/modular_arithmetic.hpp>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

struct operands {
   std::vector<char> base, exponent, modulus;
   operands(std::size_t modulus_bytes, std::size_t exponent_bytes) {
      std::mt19937_64 rng(modulus_bytes * 31 + exponent_bytes);
      auto random = [&](std::size_t n) {
         std::vector<char> v(n);
         for (auto& c : v)
            c = char(rng());
         return v;
      };
      base = random(modulus_bytes);
      exponent = random(exponent_bytes);
      modulus = random(modulus_bytes);
      modulus.back() |= 1;
   }
};

void BM_modexp_single_call(benchmark::State& state) {
   const operands o(std::size_t(state.range(0)), std::size_t(state.range(1)));
   for (auto _ : state)
      benchmark::DoNotOptimize(jx::modexp(o.base, o.exponent, o.modulus));
}

void BM_modexp_stepped(benchmark::State& state) {
   const operands o(std::size_t(state.range(0)), std::size_t(state.range(1)));
   int64_t steps = 0;
   for (auto _ : state)
      benchmark::DoNotOptimize(jx::modexp(o.base, o.exponent, o.modulus, [&] { ++steps; }));
   state.counters["steps"] = benchmark::Counter(double(steps), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_modexp_single_call)->Args({256, 256})->Args({2048, 64})->Args({16384, 8})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_modexp_stepped)->Args({256, 256})->Args({2048, 64})->Args({16384, 8})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
