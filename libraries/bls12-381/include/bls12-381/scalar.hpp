#pragma once
// Plain multi-limb integers: byte readers, exact 256-bit addition and the long division that
// performs every reduction modulo r and modulo p in the library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bls12_381 {

namespace scalar {

// 8*N big-endian bytes into N limbs, least significant limb first.
template <size_t N>
std::array<uint64_t, N> fromBytesBE(std::span<const uint8_t, 8 * N> in) {
   std::array<uint64_t, N> out{};
   for (size_t i = 0; i < N; ++i) {
      uint64_t limb = 0;
      const size_t base = 8 * (N - 1 - i);
      for (size_t k = 0; k < 8; ++k) limb = (limb << 8) | in[base + k];
      out[i] = limb;
   }
   return out;
}

// 8*N little-endian bytes into N limbs, least significant limb first.
template <size_t N>
std::array<uint64_t, N> fromBytesLE(std::span<const uint8_t, 8 * N> in) {
   std::array<uint64_t, N> out{};
   for (size_t i = 0; i < N; ++i) {
      uint64_t limb = 0;
      for (size_t k = 8; k-- > 0;) limb = (limb << 8) | in[8 * i + k];
      out[i] = limb;
   }
   return out;
}

// N limbs as 8*N big-endian bytes.
template <size_t N>
std::array<uint8_t, 8 * N> toBytesBE(const std::array<uint64_t, N>& in) {
   std::array<uint8_t, 8 * N> out{};
   for (size_t i = 0; i < N; ++i) {
      const size_t base = 8 * (N - 1 - i);
      for (size_t k = 0; k < 8; ++k) out[base + k] = static_cast<uint8_t>(in[i] >> (56 - 8 * k));
   }
   return out;
}

// Exact sum of two 4-limb integers; throws std::invalid_argument
// "std::array c not large enough to store result!" when it needs a fifth limb.
std::array<uint64_t, 4> add(const std::array<uint64_t, 4>& a, const std::array<uint64_t, 4>& b);

} // namespace scalar

// Limb routines; c destination, a and b operands, n a limb count.
uint64_t bn_addn_low(uint64_t* c, const uint64_t* a, const uint64_t* b, int n);
uint64_t bn_subn_low(uint64_t* c, const uint64_t* a, const uint64_t* b, int n);
uint64_t bn_add1_low(uint64_t* c, const uint64_t* a, uint64_t digit, int n);
uint64_t bn_sub1_low(uint64_t* c, const uint64_t* a, uint64_t digit, int n);
uint64_t bn_mul1_low(uint64_t* c, const uint64_t* a, uint64_t digit, int n);
uint64_t bn_lshb_low(uint64_t* c, const uint64_t* a, int n, int bits);
uint64_t bn_rshb_low(uint64_t* c, const uint64_t* a, int n, int bits);
void dv_lshd(uint64_t* c, const uint64_t* a, int n, int digits);
void dv_rshd(uint64_t* c, const uint64_t* a, int n, int digits);
int dv_cmp(const uint64_t* a, const uint64_t* b, int n);

// Quotient c and remainder d of the sa-limb a by the sb-limb b (Knuth's algorithm D).
// c must be zero and hold sa - sb + 1 limbs; d holds sb + 1 limbs; a and b are overwritten and
// each needs room for sa + 1 limbs; sa >= sb and the top limb of b is non-zero.
void bn_divn_low(uint64_t* c, uint64_t* d, uint64_t* a, int sa, uint64_t* b, int sb);

// x mod r for an N-limb x (N <= 7), by long division.
template <size_t N>
std::array<uint64_t, 4> reduce_mod_r(const std::array<uint64_t, N>& x);

} // namespace bls12_381
