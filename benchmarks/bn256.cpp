// alt_bn128 operations beside libsecp256k1's point multiplication, the reference
// for a 256-bit curve (goal: g1_scalar_mul within 3x of secp256k1_ec_pubkey_tweak_mul).
#include <jx/crypto/bn256/alt_bn128.hpp>
#include <jx/crypto/bn256/gfp.hpp>
#include <jx/crypto/bn256/groups.hpp>

#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

std::array<uint8_t, 32> scalar_bytes(const bn256::limbs4& k) {
   std::array<uint8_t, 32> out{};
   for (size_t w = 0; w < 4; ++w)
      for (size_t b = 0; b < 8; ++b)
         out[w * 8 + b] = uint8_t(k[3 - w] >> (56 - 8 * b));
   return out;
}

std::array<uint8_t, 64> g1_bytes(const bn256::g1& p) {
   std::array<uint8_t, 64> out{};
   p.marshal(out);
   return out;
}

void bn256_gfp_mul(benchmark::State& state) {
   bn256::limbs4 a = bn256::to_montgomery(bn256::random_255());
   const bn256::limbs4 b = bn256::to_montgomery(bn256::random_255());
   for (auto _ : state) {
      a = bn256::gfp_mul(a, b);
      benchmark::DoNotOptimize(a);
   }
}
BENCHMARK(bn256_gfp_mul);

void bn256_g1_add(benchmark::State& state) {
   const auto a = g1_bytes(bn256::ramdom_g1().second);
   const auto b = g1_bytes(bn256::ramdom_g1().second);
   std::array<uint8_t, 64> out{};
   for (auto _ : state) {
      int32_t rc = bn256::g1_add(a, b, out);
      benchmark::DoNotOptimize(rc);
      benchmark::DoNotOptimize(out);
   }
}
BENCHMARK(bn256_g1_add)->Unit(benchmark::kMicrosecond);

void bn256_g1_scalar_mul(benchmark::State& state) {
   const auto point = g1_bytes(bn256::ramdom_g1().second);
   const auto scalar = scalar_bytes(bn256::random_255());
   std::array<uint8_t, 64> out{};
   for (auto _ : state) {
      int32_t rc = bn256::g1_scalar_mul(point, scalar, out);
      benchmark::DoNotOptimize(rc);
      benchmark::DoNotOptimize(out);
   }
}
BENCHMARK(bn256_g1_scalar_mul)->Unit(benchmark::kMicrosecond);

void bn256_pairing_check_2_pairs(benchmark::State& state) {
   // (aP, Q) and (−aP, Q): a product of pairings that is one.
   auto [k, p] = bn256::ramdom_g1();
   bn256::g2 q = bn256::ramdom_g2().second;
   std::vector<uint8_t> input(384);
   p.marshal(std::span<uint8_t, 64>(input.data(), 64));
   q.marshal(std::span<uint8_t, 128>(input.data() + 64, 128));
   p.neg().marshal(std::span<uint8_t, 64>(input.data() + 192, 64));
   q.marshal(std::span<uint8_t, 128>(input.data() + 256, 128));
   for (auto _ : state) {
      int32_t rc = bn256::pairing_check(input, [] {});
      if (rc != 1)
         state.SkipWithError("pairing check failed");
      benchmark::DoNotOptimize(rc);
   }
}
BENCHMARK(bn256_pairing_check_2_pairs)->Unit(benchmark::kMicrosecond);

void secp256k1_tweak_mul(benchmark::State& state) {
   secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
   std::array<uint8_t, 32> seckey{};
   seckey[31] = 7;
   secp256k1_pubkey base;
   if (!secp256k1_ec_pubkey_create(ctx, &base, seckey.data())) {
      state.SkipWithError("pubkey_create failed");
      secp256k1_context_destroy(ctx);
      return;
   }
   // A random tweak below the group order (the top bit clear keeps it valid).
   auto tweak = scalar_bytes(bn256::random_255());
   tweak[0] &= 0x7f;
   for (auto _ : state) {
      secp256k1_pubkey pk = base;
      int ok = secp256k1_ec_pubkey_tweak_mul(ctx, &pk, tweak.data());
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(pk);
   }
   secp256k1_context_destroy(ctx);
}
BENCHMARK(secp256k1_tweak_mul)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
