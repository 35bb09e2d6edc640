#pragma once
// Rounding an exact or sticky significand to the format and packing it.

#include "format.hpp"


namespace softfloat::detail {

/// The bits of a zero of the given sign.
template <typename F>
inline typename F::bits signed_zero(bool sign) {
   return F::sign_bits(sign);
}

/// Rounds sign * sig * 2^(exp - bias - frac_bits - round_bits) to nearest, ties to even, and
/// packs it. `sig` has its leading one at bit width-2, or lower only when exp is at most 1 (a
/// subnormal result); its lowest bit is sticky (set when anything below it was lost).
/// Overflow gives an infinity; values below the normal range are rounded once, at their
/// subnormal position.
template <typename F>
inline typename F::bits round_pack(bool sign, int32_t exp, typename F::bits sig) {
   using U = typename F::bits;
   constexpr int R = F::round_bits;
   constexpr U round_mask = (U(1) << R) - 1;
   constexpr U half = U(1) << (R - 1);

   if (exp < 1) {
      // Below the normal range: the subnormal's exponent is 1 with no hidden bit.
      sig = shift_right_jam(sig, int32_t(1) - exp);
      exp = 1;
   }
   U frac = (sig + half) >> R;
   if ((sig & round_mask) == half) frac &= ~U(1);  // tie: keep it even
   if (frac >> (F::frac_bits + 1)) {
      // The carry made the significand 2.0: exactly a power of two, one exponent higher.
      frac >>= 1;
      ++exp;
   }
   if (exp >= F::exp_max) return F::sign_bits(sign) | F::infinity;
   if (frac < F::hidden_bit) exp = 0;  // subnormal or zero
   return F::sign_bits(sign) | (U(uint32_t(exp)) << F::frac_bits) | (frac & F::frac_mask);
}

/// A finite operand split into sign, biased exponent and significand with the hidden bit made
/// explicit; subnormals are normalized (leading one at bit frac_bits, exponent below 1).
template <typename F>
struct unpacked {
   bool sign;
   int32_t exp;
   typename F::bits sig;
};

/// For a finite, non-zero value.
template <typename F>
inline unpacked<F> unpack_normalized(typename F::bits u) {
   using U = typename F::bits;
   int32_t exp = F::exp_of(u);
   U sig = F::frac_of(u);
   if (exp == 0) {
      const int shift = clz(sig) - (F::width - 1 - F::frac_bits);
      sig <<= shift;
      exp = 1 - shift;
   } else {
      sig |= F::hidden_bit;
   }
   return {F::sign_of(u), exp, sig};
}

/// The NaN result of a two-operand operation: the first operand if it is a NaN, else the
/// second, with the quiet bit set.
template <typename F>
inline typename F::bits propagate_nan(typename F::bits a, typename F::bits b) {
   return (F::is_nan(a) ? a : b) | F::quiet_bit;
}

}  // namespace softfloat::detail
