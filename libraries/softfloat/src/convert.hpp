#pragma once
// Conversions between the formats, from and to integers, and rounding to integral values,
// written once for all formats.

#include "round_pack.hpp"

#include <softfloat/rounding_mode.hpp>

#include <limits>
#include <type_traits>

namespace softfloat::detail {

/// Format-to-format conversion: exact when widening, rounded to nearest even when narrowing.
/// A NaN keeps its sign and the top of its fraction, and comes out quiet.
template <typename To, typename From>
inline typename To::bits convert(typename From::bits a) {
   using UT = typename To::bits;
   using UF = typename From::bits;
   const bool sign = From::sign_of(a);
   if (From::is_nan(a)) {
      const UF frac = From::frac_of(a);
      UT top;
      if constexpr (To::frac_bits >= From::frac_bits)
         top = UT(frac) << (To::frac_bits - From::frac_bits);
      else
         top = UT(frac >> (From::frac_bits - To::frac_bits));
      return To::sign_bits(sign) | To::infinity | To::quiet_bit | top;
   }
   if (From::is_inf(a)) return To::sign_bits(sign) | To::infinity;
   if ((a << 1) == 0) return To::sign_bits(sign);
   const auto u = unpack_normalized<From>(a);
   // Place the significand (leading one at From::frac_bits) with its leading one at To's width-2.
   constexpr int shift = (To::width - 2) - From::frac_bits;
   UT sig;
   if constexpr (shift >= 0) {
      sig = UT(u.sig) << shift;
   } else {
      sig = UT(shift_right_jam(u.sig, -shift));
   }
   return round_pack<To>(sign, u.exp - From::bias + To::bias, sig);
}

/// An integer magnitude with a sign, rounded to nearest even in format F.
template <typename F>
inline typename F::bits from_integer(bool sign, uint64_t magnitude) {
   using U = typename F::bits;
   if (magnitude == 0) return U(0);
   const int top = 63 - clz(magnitude);  // position of the leading one: the unbiased exponent
   const int shift = top - (F::width - 2);
   U sig;
   if (shift > 0) sig = U(shift_right_jam(magnitude, shift));
   else sig = U(magnitude) << -shift;
   return round_pack<F>(sign, F::bias + top, sig);
}

/// Float to integer in the given mode. Invalid inputs (NaN, results out of range, and for
/// unsigned results negative values that do not round to zero) give Int's minimum for signed
/// types and all ones for unsigned ones.
template <typename Int, typename F>
inline Int to_integer(typename F::bits a, uint_fast8_t mode) {
   using U = typename F::bits;
   constexpr bool is_signed = std::numeric_limits<Int>::is_signed;
   constexpr Int invalid = is_signed ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
   if (F::is_nan(a)) return invalid;
   const bool sign = F::sign_of(a);
   const int32_t exp = F::exp_of(a);
   if (exp == F::exp_max) return invalid;  // infinities
   if ((a << 1) == 0) return 0;
   const U sig = F::frac_of(a) | (exp ? F::hidden_bit : U(0));
   const int32_t k = (exp ? exp : 1) - F::bias;  // value = sig * 2^(k - frac_bits)
   if (k > 64) return invalid;
   // Integer part, and the discarded fraction compared with one half.
   uint128 integer;
   U rest = 0, half = 0;
   bool below_half_nonzero = false;  // |x| < 1/2 and not zero
   if (k >= F::frac_bits) {
      integer = uint128(sig) << (k - F::frac_bits);
   } else if (F::frac_bits - k < F::width) {
      const int s = F::frac_bits - k;
      integer = uint128(sig >> s);
      rest = sig & ((U(1) << s) - 1);
      half = U(1) << (s - 1);
   } else {
      integer = 0;
      below_half_nonzero = true;
   }
   const bool inexact = rest != 0 || below_half_nonzero;
   bool up = false;
   switch (mode) {
      case softfloat_round_near_even: up = rest > half || (rest == half && rest != 0 && (integer & 1)); break;
      case softfloat_round_near_maxMag: up = rest != 0 && rest >= half; break;
      case softfloat_round_min: up = sign && inexact; break;
      case softfloat_round_max: up = !sign && inexact; break;
      case softfloat_round_odd: if (inexact) integer |= 1; break;
      default: break;
   }
   if (up) ++integer;
   using UInt = std::make_unsigned_t<Int>;
   constexpr uint128 max_magnitude = uint128(std::numeric_limits<UInt>::max());
   if constexpr (is_signed) {
      const uint128 limit = (max_magnitude >> 1) + (sign ? 1 : 0);  // 2^(n-1) below zero
      if (integer > limit) return invalid;
      const UInt bits = UInt(integer);
      return sign ? Int(UInt(0) - bits) : Int(bits);
   } else {
      if (sign) return integer == 0 ? Int(0) : invalid;
      if (integer > max_magnitude) return invalid;
      return Int(integer);
   }
}

/// Rounds to an integral value in the given mode, in the same format. Infinities come back
/// unchanged, NaNs quieted, and the sign of a zero result is the sign of the operand.
template <typename F>
inline typename F::bits round_to_int(typename F::bits a, uint_fast8_t mode) {
   using U = typename F::bits;
   const int32_t exp = F::exp_of(a);
   if (exp >= F::bias + F::frac_bits) {
      if (F::is_nan(a)) return a | F::quiet_bit;
      return a;  // already integral, or infinite
   }
   const bool sign = F::sign_of(a);
   const U sign_bits = F::sign_bits(sign);
   constexpr U one = U(uint32_t(F::bias)) << F::frac_bits;
   if (exp < F::bias) {  // |a| < 1
      if ((a << 1) == 0) return a;
      bool to_one = false;
      switch (mode) {
         case softfloat_round_near_even: to_one = exp == F::bias - 1 && F::frac_of(a) != 0; break;
         case softfloat_round_near_maxMag: to_one = exp == F::bias - 1; break;
         case softfloat_round_min: to_one = sign; break;
         case softfloat_round_max: to_one = !sign; break;
         case softfloat_round_odd: to_one = true; break;
         default: break;
      }
      return sign_bits | (to_one ? one : U(0));
   }
   const U last = U(1) << (F::bias + F::frac_bits - exp);  // the units bit
   const U fraction_mask = last - 1;
   U z = a;
   switch (mode) {
      case softfloat_round_near_even:
      case softfloat_round_near_maxMag:
         z += last >> 1;
         if (mode == softfloat_round_near_even && (z & fraction_mask) == 0) z &= ~last;  // tie: even
         break;
      case softfloat_round_min:
         if (sign) z += fraction_mask;
         break;
      case softfloat_round_max:
         if (!sign) z += fraction_mask;
         break;
      default: break;
   }
   z &= ~fraction_mask;
   if (mode == softfloat_round_odd && (a & fraction_mask) != 0) z |= last;
   return z;
}

}  // namespace softfloat::detail
