// Software binary64 arithmetic beside the host's SSE instructions.
// - f64_add, f64_mul, f64_div, f64_sqrt over 1024 operand pairs of mixed magnitudes (normal
//   values: the common case of contract code), each beside the baseline "hardware_*" doing the
//   same operation with the processor's double-precision instructions on the same bits.
// - f32_add and f128_add/mul/div for scale.
// Goal: a few nanoseconds per binary64 add or multiply (within about 5x of the hardware), and
// no operation more than ~20x slower than its hardware counterpart.
#include <softfloat/softfloat.hpp>

#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr size_t kOperands = 1024;

std::vector<uint64_t> operands(uint64_t seed) {
   std::mt19937_64 rng(seed);
   std::vector<uint64_t> v(kOperands);
   for (auto& x : v) {
      // Exponents within +-2^40 and random fractions; positive so sqrt has real work.
      const uint64_t exp = 1023 - 40 + rng() % 81;
      x = (exp << 52) | (rng() & 0x000FFFFFFFFFFFFFull);
   }
   return v;
}

const std::vector<uint64_t> xs = operands(1), ys = operands(2);

template <typename Op>
void run_soft(benchmark::State& state, Op op) {
   size_t i = 0;
   for (auto _ : state) {
      const float64_t r = op(float64_t{xs[i]}, float64_t{ys[i]});
      benchmark::DoNotOptimize(r);
      i = (i + 1) % kOperands;
   }
   state.SetItemsProcessed(int64_t(state.iterations()));
}

template <typename Op>
void run_hard(benchmark::State& state, Op op) {
   size_t i = 0;
   for (auto _ : state) {
      double a = std::bit_cast<double>(xs[i]), b = std::bit_cast<double>(ys[i]);
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      const double r = op(a, b);
      benchmark::DoNotOptimize(r);
      i = (i + 1) % kOperands;
   }
   state.SetItemsProcessed(int64_t(state.iterations()));
}

void f64_add_soft(benchmark::State& s) { run_soft(s, f64_add); }
void hardware_add(benchmark::State& s) { run_hard(s, [](double a, double b) { return a + b; }); }
void f64_mul_soft(benchmark::State& s) { run_soft(s, f64_mul); }
void hardware_mul(benchmark::State& s) { run_hard(s, [](double a, double b) { return a * b; }); }
void f64_div_soft(benchmark::State& s) { run_soft(s, f64_div); }
void hardware_div(benchmark::State& s) { run_hard(s, [](double a, double b) { return a / b; }); }
void f64_sqrt_soft(benchmark::State& s) { run_soft(s, [](float64_t a, float64_t) { return f64_sqrt(a); }); }
void hardware_sqrt(benchmark::State& s) { run_hard(s, [](double a, double) { return std::sqrt(a); }); }

void f32_add_soft(benchmark::State& state) {
   size_t i = 0;
   for (auto _ : state) {
      const float32_t r = f32_add(float32_t{uint32_t(xs[i] >> 32)}, float32_t{uint32_t(ys[i] >> 32)});
      benchmark::DoNotOptimize(r);
      i = (i + 1) % kOperands;
   }
   state.SetItemsProcessed(int64_t(state.iterations()));
}

template <float128_t (*Op)(float128_t, float128_t)>
void f128_soft(benchmark::State& state) {
   std::vector<float128_t> a(kOperands), b(kOperands);
   for (size_t k = 0; k < kOperands; ++k) {
      a[k] = f64_to_f128(float64_t{xs[k]});
      b[k] = f64_to_f128(float64_t{ys[k]});
      a[k].v[0] = xs[(k + 1) % kOperands];  // fill the low word too
   }
   size_t i = 0;
   for (auto _ : state) {
      const float128_t r = Op(a[i], b[i]);
      benchmark::DoNotOptimize(r);
      i = (i + 1) % kOperands;
   }
   state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

BENCHMARK(hardware_add);
BENCHMARK(f64_add_soft);
BENCHMARK(hardware_mul);
BENCHMARK(f64_mul_soft);
BENCHMARK(hardware_div);
BENCHMARK(f64_div_soft);
BENCHMARK(hardware_sqrt);
BENCHMARK(f64_sqrt_soft);
BENCHMARK(f32_add_soft);
BENCHMARK(f128_soft<f128_add>)->Name("f128_add_soft");
BENCHMARK(f128_soft<f128_mul>)->Name("f128_mul_soft");
BENCHMARK(f128_soft<f128_div>)->Name("f128_div_soft");


BENCHMARK_MAIN();
