// The alt_bn128 field product. The operations on points, each beside its peer, are in
// peer_gaps.cpp.
#include <jx/crypto/bn256/gfp.hpp>

#include <benchmark/benchmark.h>


namespace {

void bn256_gfp_mul(benchmark::State& state) {
   bn256::limbs4 a = bn256::to_montgomery(bn256::random_255());
   const bn256::limbs4 b = bn256::to_montgomery(bn256::random_255());
   for (auto _ : state) {
      a = bn256::gfp_mul(a, b);
      benchmark::DoNotOptimize(a);
   }
}
BENCHMARK(bn256_gfp_mul);

} // namespace

BENCHMARK_MAIN();
