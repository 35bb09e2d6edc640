// BLS12-381: what the pairing and the signature operations are made of, as calls of the base-field
// kernels. Built against the counting build of the library, so the times here include the
// counting; the counters are the point: multiply them by the kernel times of bench_bls12_381 to
// see how much of an operation is field arithmetic.
#include <bls12-381/bls12-381.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

using namespace bls12_381;

namespace {

std::array<uint64_t, 4> key(uint8_t seed) {
   std::vector<uint8_t> ikm(32, seed);
   return secret_key(ikm);
}

uint64_t products = 0;
detail::multiply_fn product_target = nullptr;
void counting_product(fp* z, const fp* x, const fp* y) {
   ++products;
   product_target(z, x, y);
}

constexpr std::array<const char*, static_cast<unsigned>(detail::kernel::count)> kernel_names = {
   "add", "ladd", "subtract", "subtract2", "lsubtract_p", "lsubtract", "negate", "cyclotomic_combine", "square"};

// Runs f once with every kernel call counted and reports the counts.
template <class F>
void report_kernel_calls(benchmark::State& state, F&& f) {
   for (auto& c : detail::kernel_calls) c = 0;
   products = 0;
   product_target = detail::multiply_impl;
   detail::multiply_impl = &counting_product;
   f();
   detail::multiply_impl = product_target;
   state.counters["multiply"] = static_cast<double>(products);
   for (size_t k = 0; k < kernel_names.size(); ++k) state.counters[kernel_names[k]] = static_cast<double>(detail::kernel_calls[k]);
}

template <class F>
void run(benchmark::State& state, F&& f) {
   for (auto _ : state) f();
   report_kernel_calls(state, f);
}

std::vector<pairing::pair> one_pair() {
   std::vector<pairing::pair> pairs;
   pairing::add_pair(pairs, g1::one().scale<4>(key(1)), g2::one().scale<4>(key(2)));
   return pairs;
}

void BM_pairing_kernels(benchmark::State& state) {
   const auto pairs = one_pair();
   run(state, [&] { benchmark::DoNotOptimize(pairing::calculate(pairs)); });
}

void BM_miller_loop_kernels(benchmark::State& state) {
   const auto pairs = one_pair();
   run(state, [&] { benchmark::DoNotOptimize(pairing::miller_loop(pairs, {})); });
}

void BM_final_exponentiation_kernels(benchmark::State& state) {
   const fp12 f = pairing::miller_loop(one_pair(), {});
   run(state, [&] {
      fp12 g = f;
      pairing::final_exponentiation(g);
      benchmark::DoNotOptimize(g);
   });
}

void BM_sign_kernels(benchmark::State& state) {
   const auto sk = key(3);
   const std::vector<uint8_t> msg(32, 0x42);
   run(state, [&] { benchmark::DoNotOptimize(sign(sk, msg)); });
}

void BM_verify_kernels(benchmark::State& state) {
   const auto sk = key(4);
   const std::vector<uint8_t> msg(32, 0x43);
   const g1 pk = public_key(sk);
   const g2 sig = sign(sk, msg);
   run(state, [&] { benchmark::DoNotOptimize(verify(pk, msg, sig)); });
}

} // namespace

BENCHMARK(BM_pairing_kernels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_miller_loop_kernels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_final_exponentiation_kernels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sign_kernels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_verify_kernels)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
