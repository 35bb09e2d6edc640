// BLS12-381: the two Montgomery multiplications side by side, and the pairing, signing and
// verification costs measured against the field multiplications they are made of.
#include <bls12-381/bls12-381.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <random>
#include <string>
#include <vector>

using namespace bls12_381;

namespace {

fp random_element(std::mt19937_64& g) {
   for (;;) {
      fp f(std::array<uint64_t, 6>{g(), g(), g(), g(), g(), g() & 0x1fffffffffffffffULL});
      if (f.isValid()) return f;
   }
}

std::array<uint64_t, 4> key(uint8_t seed) {
   std::vector<uint8_t> ikm(32, seed);
   return secret_key(ikm);
}

template <void (*Mul)(fp*, const fp*, const fp*)>
void run_multiply(benchmark::State& state) {
   std::mt19937_64 g(1);
   fp a = random_element(g);
   const fp b = random_element(g);
   for (auto _ : state) {
      Mul(&a, &a, &b);
      benchmark::DoNotOptimize(a);
   }
}

// Baseline: the portable Montgomery product.
void BM_fp_multiply_portable(benchmark::State& state) { run_multiply<__multiply>(state); }

void BM_fp_multiply_bmi2_adx(benchmark::State& state) {
   if (!cpu_supports_bmi2_adx()) {
      state.SkipWithError("processor has no BMI2/ADX");
      return;
   }
   run_multiply<__mul_ex>(state);
}

// The product as the library calls it, through the routine bound at load time.
void BM_fp_multiply_bound(benchmark::State& state) {
   std::mt19937_64 g(1);
   fp a = random_element(g);
   const fp b = random_element(g);
   for (auto _ : state) {
      _multiply(&a, &a, &b);
      benchmark::DoNotOptimize(a);
   }
   state.SetLabel(active_multiply() == multiply_routine::bmi2_adx ? "bmi2_adx" : "portable");
}

// The other base-field kernels, for the breakdown of bench_bls12_381_kernels: eight independent
// chains, as the tower mostly issues them; the per_call counter is the time of one call.
template <class Kernel>
void run_kernel(benchmark::State& state, Kernel&& kernel) {
   std::mt19937_64 g(3);
   std::array<fp, 8> a, b, c;
   for (size_t k = 0; k < 8; ++k) {
      a[k] = random_element(g);
      b[k] = random_element(g);
      c[k] = random_element(g);
   }
   for (auto _ : state) {
      for (size_t k = 0; k < 8; ++k) kernel(&a[k], &b[k], &c[k]);
      benchmark::ClobberMemory();
   }
   state.counters["per_call"] = benchmark::Counter(8, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_fp_add(benchmark::State& state) { run_kernel(state, [](fp* a, const fp* b, const fp*) { _add(a, a, b); }); }
// The unreduced forms wrap around 2^384 here, which costs the same.
void BM_fp_ladd(benchmark::State& state) { run_kernel(state, [](fp* a, const fp* b, const fp*) { _ladd(a, a, b); }); }
void BM_fp_subtract(benchmark::State& state) { run_kernel(state, [](fp* a, const fp* b, const fp*) { _subtract(a, a, b); }); }
void BM_fp_subtract2(benchmark::State& state) { run_kernel(state, [](fp* a, const fp* b, const fp* c) { _subtract2(a, a, b, c); }); }
void BM_fp_lsubtract_p(benchmark::State& state) { run_kernel(state, [](fp* a, const fp* b, const fp*) { _lsubtract_p(a, a, b); }); }

void BM_cyclotomic_combine(benchmark::State& state) {
   std::mt19937_64 g(4);
   std::array<fp, 12> z, a;
   for (size_t k = 0; k < 12; ++k) {
      z[k] = random_element(g);
      a[k] = random_element(g);
   }
   for (auto _ : state) {
      _cyclotomic_combine(z.data(), a.data());
      benchmark::ClobberMemory();
   }
}

size_t counted_multiplies = 0;
detail::multiply_fn counted_target = nullptr;
void counting_multiply(fp* z, const fp* x, const fp* y) {
   ++counted_multiplies;
   counted_target(z, x, y);
}

// Field products behind one call of f, counted by routing _multiply through a counter once.
template <class F>
size_t multiplies_in(F&& f) {
   counted_target = detail::multiply_impl;
   counted_multiplies = 0;
   detail::multiply_impl = &counting_multiply;
   f();
   detail::multiply_impl = counted_target;
   return counted_multiplies;
}

double nanoseconds_per_multiply() {
   std::mt19937_64 g(2);
   fp a = random_element(g);
   const fp b = random_element(g);
   constexpr int n = 2000000;
   const auto t0 = std::chrono::steady_clock::now();
   for (int i = 0; i < n; ++i) {
      _multiply(&a, &a, &b);
      benchmark::DoNotOptimize(a);
   }
   const auto t1 = std::chrono::steady_clock::now();
   return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

// Reports the products a run makes and how the measured time compares with that many products.
template <class F>
void report_against_multiplies(benchmark::State& state, F&& once) {
   const size_t mults = multiplies_in(once);
   const double per_mult = nanoseconds_per_multiply();
   state.counters["fp_mults"] = static_cast<double>(mults);
   // What the run would cost if it were nothing but those products; compare with the time column.
   state.counters["us_of_mults"] = static_cast<double>(mults) * per_mult / 1000.0;
}

void BM_pairing(benchmark::State& state) {
   std::vector<pairing::pair> pairs;
   pairing::add_pair(pairs, g1::one().scale<4>(key(1)), g2::one().scale<4>(key(2)));
   for (auto _ : state) benchmark::DoNotOptimize(pairing::calculate(pairs));
   report_against_multiplies(state, [&] { benchmark::DoNotOptimize(pairing::calculate(pairs)); });
}

void BM_sign(benchmark::State& state) {
   const auto sk = key(3);
   const std::vector<uint8_t> msg(32, 0x42);
   for (auto _ : state) benchmark::DoNotOptimize(sign(sk, msg));
   report_against_multiplies(state, [&] { benchmark::DoNotOptimize(sign(sk, msg)); });
}

void BM_verify(benchmark::State& state) {
   const auto sk = key(4);
   const std::vector<uint8_t> msg(32, 0x43);
   const g1 pk = public_key(sk);
   const g2 sig = sign(sk, msg);
   for (auto _ : state) benchmark::DoNotOptimize(verify(pk, msg, sig));
   if (!verify(pk, msg, sig)) state.SkipWithError("signature did not verify");
   report_against_multiplies(state, [&] { benchmark::DoNotOptimize(verify(pk, msg, sig)); });
}

// A quorum certificate of 21 finalizers over one digest, checked as the finality code checks it.
void BM_aggregate_verify_21(benchmark::State& state) {
   const std::vector<uint8_t> digest(32, 0x44);
   std::vector<g1> pks;
   std::vector<std::vector<uint8_t>> msgs;
   std::vector<g2> sigs;
   for (uint8_t i = 0; i < 21; ++i) {
      const auto sk = key(static_cast<uint8_t>(10 + i));
      pks.push_back(public_key(sk));
      msgs.push_back(digest);
      sigs.push_back(sign(sk, digest));
   }
   const g2 agg = aggregate_signatures(sigs);
   for (auto _ : state) benchmark::DoNotOptimize(aggregate_verify(pks, msgs, agg, false));
   if (!aggregate_verify(pks, msgs, agg, false)) state.SkipWithError("quorum did not verify");
   report_against_multiplies(state, [&] { benchmark::DoNotOptimize(aggregate_verify(pks, msgs, agg, false)); });
}

} // namespace

BENCHMARK(BM_fp_multiply_portable);
BENCHMARK(BM_fp_multiply_bmi2_adx);
BENCHMARK(BM_fp_multiply_bound);
BENCHMARK(BM_fp_add);
BENCHMARK(BM_fp_ladd);
BENCHMARK(BM_fp_subtract);
BENCHMARK(BM_fp_subtract2);
BENCHMARK(BM_fp_lsubtract_p);
BENCHMARK(BM_cyclotomic_combine);
BENCHMARK(BM_pairing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_aggregate_verify_21)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
