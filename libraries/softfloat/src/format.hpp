#pragma once
// The three binary interchange formats described by one set of constants, and the integer
// helpers every operation shares. A value's bits live in an unsigned integer as wide as the
// format (uint32_t, uint64_t, unsigned __int128); its top bit is the sign.
//
// Operations carry a significand `sig` in that same integer type with the leading one at bit
// width-2 ("round_bits" spare bits below the last bit kept, and one free bit above for a carry),
// and a biased exponent `exp` in an int32_t, which may leave the format's range until packing.
// With that convention the value is sig * 2^(exp - bias - frac_bits - round_bits).

#include <softfloat/types.hpp>

#include <bit>
#include <cstdint>

namespace softfloat::detail {

__extension__ typedef unsigned __int128 uint128;

template <typename U, int ExpBits, int FracBits>
struct format {
   using bits = U;
   static constexpr int width = int(sizeof(U) * 8);
   static constexpr int exp_bits = ExpBits;
   static constexpr int frac_bits = FracBits;
   static constexpr int round_bits = width - 2 - frac_bits;
   static constexpr int32_t exp_max = (int32_t(1) << ExpBits) - 1;  // infinities and NaNs
   static constexpr int32_t bias = (int32_t(1) << (ExpBits - 1)) - 1;
   static constexpr U sign_mask = U(1) << (width - 1);
   static constexpr U hidden_bit = U(1) << FracBits;
   static constexpr U frac_mask = hidden_bit - 1;
   static constexpr U quiet_bit = U(1) << (FracBits - 1);
   static constexpr U infinity = U(exp_max) << FracBits;
   /// x86's default NaN: sign set, quiet bit set, nothing else.
   static constexpr U default_nan = sign_mask | infinity | quiet_bit;

   static constexpr bool sign_of(U u) { return (u >> (width - 1)) != 0; }
   static constexpr int32_t exp_of(U u) { return int32_t((u >> FracBits) & U(exp_max)); }
   static constexpr U frac_of(U u) { return u & frac_mask; }
   static constexpr bool is_nan(U u) { return (u & ~sign_mask) > infinity; }
   static constexpr bool is_inf(U u) { return (u & ~sign_mask) == infinity; }
   static constexpr U sign_bits(bool s) { return s ? sign_mask : U(0); }
};

using fmt32 = format<uint32_t, 8, 23>;
using fmt64 = format<uint64_t, 11, 52>;
using fmt128 = format<uint128, 15, 112>;

// ---------------------------------------------------------------- between types and bits

inline uint32_t to_bits(float32_t a) { return a.v; }
inline uint64_t to_bits(float64_t a) { return a.v; }
inline uint128 to_bits(float128_t a) { return (uint128(a.v[1]) << 64) | a.v[0]; }
inline float32_t make_f32(uint32_t u) { return float32_t{u}; }
inline float64_t make_f64(uint64_t u) { return float64_t{u}; }
inline float128_t make_f128(uint128 u) { return float128_t{{uint64_t(u), uint64_t(u >> 64)}}; }

// ---------------------------------------------------------------- integer helpers

/// Leading zero count; x must not be 0.
inline int clz(uint32_t x) { return std::countl_zero(x); }
inline int clz(uint64_t x) { return std::countl_zero(x); }
inline int clz(uint128 x) {
   const uint64_t hi = uint64_t(x >> 64);
   return hi ? std::countl_zero(hi) : 64 + std::countl_zero(uint64_t(x));
}

/// x shifted right by n (any n >= 0), with a 1 in the lowest bit when any 1 bit was shifted out,
/// so that rounding still sees that the value was inexact.
template <typename U>
inline U shift_right_jam(U x, int32_t n) {
   constexpr int w = int(sizeof(U) * 8);
   if (n <= 0) return x;
   if (n >= w) return U(x != 0);
   return U(x >> n) | U((x << (w - n)) != 0);
}

/// Full product of two words: high and low halves.
template <typename U>
struct wide {
   U hi, lo;
};

inline wide<uint32_t> mul_wide(uint32_t a, uint32_t b) {
   const uint64_t p = uint64_t(a) * b;
   return {uint32_t(p >> 32), uint32_t(p)};
}
inline wide<uint64_t> mul_wide(uint64_t a, uint64_t b) {
   const uint128 p = uint128(a) * b;
   return {uint64_t(p >> 64), uint64_t(p)};
}
inline wide<uint128> mul_wide(uint128 a, uint128 b) {
   const uint64_t a0 = uint64_t(a), a1 = uint64_t(a >> 64), b0 = uint64_t(b), b1 = uint64_t(b >> 64);
   const uint128 p00 = uint128(a0) * b0, p01 = uint128(a0) * b1, p10 = uint128(a1) * b0, p11 = uint128(a1) * b1;
   // Middle column: the high half of p00 plus the low halves of the cross products.
   const uint128 mid = (p00 >> 64) + uint64_t(p01) + uint64_t(p10);
   const uint128 lo = (mid << 64) | uint64_t(p00);
   const uint128 hi = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
   return {hi, lo};
}

/// Quotient and remainder of (hi * 2^w + lo) / d, where hi < d so the quotient fits one word.
template <typename U>
struct quotient {
   U q, r;
};

inline quotient<uint32_t> div_wide(uint32_t hi, uint32_t lo, uint32_t d) {
   const uint64_t n = (uint64_t(hi) << 32) | lo;
   return {uint32_t(n / d), uint32_t(n % d)};
}
inline quotient<uint64_t> div_wide(uint64_t hi, uint64_t lo, uint64_t d) {
#if defined(__x86_64__)
   uint64_t q, r;
   __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
   return {q, r};
#else
   const uint128 n = (uint128(hi) << 64) | lo;
   return {uint64_t(n / d), uint64_t(n % d)};
#endif
}
inline quotient<uint128> div_wide(uint128 hi, uint128 lo, uint128 d) {
   // Restoring division one quotient bit at a time. The remainder stays below 2d, and d has
   // at most 127 significant bits here, so the remainder never overflows.
   uint128 r = hi, q = 0;
   for (int i = 127; i >= 0; --i) {
      r = (r << 1) | ((lo >> i) & 1);
      q <<= 1;
      if (r >= d) {
         r -= d;
         q |= 1;
      }
   }
   return {q, r};
}

}  // namespace softfloat::detail
