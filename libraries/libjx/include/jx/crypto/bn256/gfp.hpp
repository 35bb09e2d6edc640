#pragma once
// The prime field F_p of the BN254 ("alt_bn128") curve: elements are four 64-bit
// limbs, least significant first, held in Montgomery form (a·2^256 mod p).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>

namespace bn256 {

using limbs4 = std::array<uint64_t, 4>;

/// Result of every decoder of the library.
enum class unmarshal_error : int {
   no_error = 0,
   coordinate_exceeds_modulus = 1,
   coordinate_equals_modulus = 2,
   malformed_point = 3,
};

const std::error_category& unmarshal_category() noexcept;
std::error_code make_error_code(unmarshal_error e) noexcept;

namespace field {
inline constexpr limbs4 p = {0x3c208c16d87cfd47, 0x97816a916871ca8d, 0xb85045b68181585d, 0x30644e72e131a029};
// -p^-1 mod 2^256: the whole 256-bit factor, so the reduction is one pass.
inline constexpr limbs4 n_prime = {0x87d20782e4866389, 0x9ede7d651eca6ac9, 0xd8afcbd01833da80, 0xf57a22b791888c6b};
inline constexpr limbs4 r1 = {0xd35d438dc58f0d9d, 0x0a78eb28f5c70b3d, 0x666ea36f7879462c, 0x0e0a77c19a07df2f};
inline constexpr limbs4 r2 = {0xf32cfc5b538afa89, 0xb5e71911d44501fb, 0x47ab1eff0a417ff6, 0x06d89f71cab8351f};
inline constexpr limbs4 r_inv = {0xed84884a014afa37, 0xeb2022850278edf8, 0xcf63e9cfb74492d9, 0x2e67157159e5c639};
inline constexpr limbs4 r3 = {0xb1cd6dafda1530df, 0x62f210e6a7283db6, 0xef7f0b0c0ada0afb, 0x20fd6e902d592544};
inline constexpr limbs4 p_minus_2 = {0x3c208c16d87cfd45, 0x97816a916871ca8d, 0xb85045b68181585d, 0x30644e72e131a029};
} // namespace field

namespace detail {
using u128 = unsigned __int128;

inline uint64_t add_carry(uint64_t a, uint64_t b, uint64_t& carry) {
   u128 s = u128(a) + b + carry;
   carry = uint64_t(s >> 64);
   return uint64_t(s);
}
inline uint64_t sub_borrow(uint64_t a, uint64_t b, uint64_t& borrow) {
   u128 d = u128(a) - b - borrow;
   borrow = uint64_t(d >> 64) & 1;
   return uint64_t(d);
}
// Picks `b` when mask is all ones, `a` when it is zero, without branching on data.
inline limbs4 select(const limbs4& a, const limbs4& b, uint64_t mask) {
   return {(a[0] & ~mask) | (b[0] & mask), (a[1] & ~mask) | (b[1] & mask), (a[2] & ~mask) | (b[2] & mask),
           (a[3] & ~mask) | (b[3] & mask)};
}
// s - p, and a mask that is all ones when the candidate s - p is the reduced value
// (there was a carry out of s, or s >= p).
inline limbs4 reduce_once(const limbs4& s, uint64_t carry) {
   uint64_t borrow = 0;
   limbs4 t;
   t[0] = sub_borrow(s[0], field::p[0], borrow);
   t[1] = sub_borrow(s[1], field::p[1], borrow);
   t[2] = sub_borrow(s[2], field::p[2], borrow);
   t[3] = sub_borrow(s[3], field::p[3], borrow);
   uint64_t use_t = carry | (borrow ^ 1);
   return select(s, t, uint64_t(0) - use_t);
}
} // namespace detail

inline limbs4 gfp_add(const limbs4& a, const limbs4& b) {
   uint64_t c = 0;
   limbs4 s;
   s[0] = detail::add_carry(a[0], b[0], c);
   s[1] = detail::add_carry(a[1], b[1], c);
   s[2] = detail::add_carry(a[2], b[2], c);
   s[3] = detail::add_carry(a[3], b[3], c);
   return detail::reduce_once(s, c);
}

inline limbs4 gfp_sub(const limbs4& a, const limbs4& b) {
   uint64_t bw = 0;
   limbs4 t;
   t[0] = detail::sub_borrow(field::p[0], b[0], bw);
   t[1] = detail::sub_borrow(field::p[1], b[1], bw);
   t[2] = detail::sub_borrow(field::p[2], b[2], bw);
   t[3] = detail::sub_borrow(field::p[3], b[3], bw);
   uint64_t c = 0;
   limbs4 s;
   s[0] = detail::add_carry(t[0], a[0], c);
   s[1] = detail::add_carry(t[1], a[1], c);
   s[2] = detail::add_carry(t[2], a[2], c);
   s[3] = detail::add_carry(t[3], a[3], c);
   return detail::reduce_once(s, c);
}

inline limbs4 gfp_neg(const limbs4& a) {
   uint64_t bw = 0;
   limbs4 t;
   t[0] = detail::sub_borrow(field::p[0], a[0], bw);
   t[1] = detail::sub_borrow(field::p[1], a[1], bw);
   t[2] = detail::sub_borrow(field::p[2], a[2], bw);
   t[3] = detail::sub_borrow(field::p[3], a[3], bw);
   // Only a = 0 gives t = p here.
   return detail::reduce_once(t, 0);
}

namespace detail {
// (T + m·p) / 2^256 for m = (T mod 2^256)·n' mod 2^256, fully reduced: the
// reduction step of the Montgomery product, in one pass with the 256-bit n'.
inline limbs4 montgomery_reduce(const uint64_t (&T)[8]) {
   // m = (T mod 2^256)·n' mod 2^256: only the low 256 bits of the product.
   uint64_t m[4] = {};
   _Pragma("GCC unroll 4") for (int i = 0; i < 4; ++i) {
      uint64_t carry = 0;
      _Pragma("GCC unroll 4") for (int j = 0; i + j < 3; ++j) {
         u128 v = u128(T[i]) * field::n_prime[j] + m[i + j] + carry;
         m[i + j] = uint64_t(v);
         carry = uint64_t(v >> 64);
      }
      m[3] += T[i] * field::n_prime[3 - i] + carry;
   }
   // U = T + m·p, a 513-bit value whose low 256 bits are zero.
   uint64_t U[8];
   _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) U[i] = T[i];
   uint64_t top = 0;
   _Pragma("GCC unroll 4") for (int i = 0; i < 4; ++i) {
      uint64_t carry = 0;
      _Pragma("GCC unroll 4") for (int j = 0; j < 4; ++j) {
         u128 v = u128(m[i]) * field::p[j] + U[i + j] + carry;
         U[i + j] = uint64_t(v);
         carry = uint64_t(v >> 64);
      }
      // Carry on through the upper limbs; what leaves limb 7 is bit 512.
      _Pragma("GCC unroll 4") for (int k = i + 4; k < 8; ++k) {
         u128 v = u128(U[k]) + carry;
         U[k] = uint64_t(v);
         carry = uint64_t(v >> 64);
      }
      top += carry;
   }
   return reduce_once(limbs4{U[4], U[5], U[6], U[7]}, top);
}
} // namespace detail

/// Montgomery product a·b·2^-256 mod p: the whole 512-bit product first, then
/// one reduction pass.
inline limbs4 gfp_mul(const limbs4& a, const limbs4& b) {
   using detail::u128;
   uint64_t T[8] = {};
   _Pragma("GCC unroll 4") for (int i = 0; i < 4; ++i) {
      uint64_t carry = 0;
      _Pragma("GCC unroll 4") for (int j = 0; j < 4; ++j) {
         u128 v = u128(a[i]) * b[j] + T[i + j] + carry;
         T[i + j] = uint64_t(v);
         carry = uint64_t(v >> 64);
      }
      T[i + 4] = carry;
   }
   return detail::montgomery_reduce(T);
}

/// gfp_mul(a, a), forming the cross products once.
inline limbs4 gfp_square(const limbs4& a) {
   using detail::u128;
   uint64_t T[8] = {};
   // Cross products a_i·a_j for i < j.
   _Pragma("GCC unroll 4") for (int i = 0; i < 3; ++i) {
      uint64_t carry = 0;
      _Pragma("GCC unroll 4") for (int j = i + 1; j < 4; ++j) {
         u128 v = u128(a[i]) * a[j] + T[i + j] + carry;
         T[i + j] = uint64_t(v);
         carry = uint64_t(v >> 64);
      }
      T[i + 4] = carry;
   }
   // Doubled, plus the squares a_i^2 on the diagonal.
   uint64_t shifted_out = 0;
   _Pragma("GCC unroll 8") for (int k = 0; k < 8; ++k) {
      uint64_t next = T[k] >> 63;
      T[k] = (T[k] << 1) | shifted_out;
      shifted_out = next;
   }
   uint64_t carry = 0;
   _Pragma("GCC unroll 4") for (int i = 0; i < 4; ++i) {
      u128 sq = u128(a[i]) * a[i];
      u128 lo = u128(T[2 * i]) + uint64_t(sq) + carry;
      T[2 * i] = uint64_t(lo);
      u128 hi = u128(T[2 * i + 1]) + uint64_t(sq >> 64) + uint64_t(lo >> 64);
      T[2 * i + 1] = uint64_t(hi);
      carry = uint64_t(hi >> 64);
   }
   return detail::montgomery_reduce(T);
}

inline limbs4 to_montgomery(const limbs4& a) { return gfp_mul(a, field::r2); }
inline limbs4 from_montgomery(const limbs4& a) { return gfp_mul(a, limbs4{1, 0, 0, 0}); }

/// An element of F_p; in Montgomery form except right after `unmarshal`.
struct gfp : limbs4 {
   constexpr gfp() : limbs4{} {}
   constexpr gfp(const limbs4& l) : limbs4(l) {}
   constexpr gfp(uint64_t l0, uint64_t l1, uint64_t l2, uint64_t l3) : limbs4{l0, l1, l2, l3} {}

   /// Inverse in Montgomery form; the inverse of zero is zero.
   gfp invert() const;
   /// Reads the plain big-endian value without converting it to Montgomery form.
   unmarshal_error unmarshal(std::span<const uint8_t, 32> in);
   /// The stored limbs as 64 lower-case hex digits, most significant first.
   std::string string() const;

   bool is_zero() const { return ((*this)[0] | (*this)[1] | (*this)[2] | (*this)[3]) == 0; }
};

inline gfp operator+(const gfp& a, const gfp& b) { return gfp_add(a, b); }
inline gfp operator-(const gfp& a, const gfp& b) { return gfp_sub(a, b); }
inline gfp operator-(const gfp& a) { return gfp_neg(a); }
inline gfp operator*(const gfp& a, const gfp& b) { return gfp_mul(a, b); }
inline gfp square(const gfp& a) { return gfp_square(a); }

/// Montgomery form of a small integer; a negative x gives p - |x|.
gfp new_gfp(int64_t x);

/// Writes the plain value of a Montgomery element as 32 big-endian bytes.
void marshal_gfp(const gfp& a, std::span<uint8_t, 32> out);

/// A value below 2^255 drawn from the system's random bytes (getrandom).
limbs4 random_255();

inline constexpr gfp gfp_one = gfp(field::r1);

namespace constants {
inline constexpr limbs4 u = {0x44e992b44a6909f1, 0, 0, 0};
inline constexpr limbs4 order = {0x43e1f593f0000001, 0x2833e84879b97091, 0xb85045b68181585d, 0x30644e72e131a029};
} // namespace constants

} // namespace bn256

template <>
struct std::is_error_code_enum<bn256::unmarshal_error> : std::true_type {};
