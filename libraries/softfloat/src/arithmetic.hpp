#pragma once
// Addition, subtraction, multiplication, division, square root and remainder of one format,
// written once for all three. Results are rounded to nearest, ties to even.

#include "round_pack.hpp"

#include <type_traits>
#include <utility>

namespace softfloat::detail {

inline constexpr uint_fast8_t near_even = softfloat_round_near_even;

/// a + b, or a - b when `subtract`.
template <typename F>
inline typename F::bits add(typename F::bits a, typename F::bits b, bool subtract) {
   using U = typename F::bits;
   constexpr int R = F::round_bits;
   if (F::is_nan(a) || F::is_nan(b)) return propagate_nan<F>(a, b);
   const bool sign_a = F::sign_of(a);
   const bool sign_b = F::sign_of(b) != subtract;
   int32_t exp_a = F::exp_of(a), exp_b = F::exp_of(b);
   if (exp_a == F::exp_max) {
      if (exp_b == F::exp_max && sign_a != sign_b) return F::default_nan;  // inf - inf
      return a;
   }
   if (exp_b == F::exp_max) return F::sign_bits(sign_b) | F::infinity;

   // Significands with the leading one at width-2; a subnormal counts as exponent 1.
   U sig_a = F::frac_of(a), sig_b = F::frac_of(b);
   if (exp_a) sig_a |= F::hidden_bit; else exp_a = 1;
   if (exp_b) sig_b |= F::hidden_bit; else exp_b = 1;
   sig_a <<= R;
   sig_b <<= R;

   // Make a the operand of larger magnitude.
   bool sign = sign_a;
   if (exp_a < exp_b || (exp_a == exp_b && sig_a < sig_b)) {
      std::swap(exp_a, exp_b);
      std::swap(sig_a, sig_b);
      sign = sign_b;
   }
   sig_b = shift_right_jam(sig_b, exp_a - exp_b);
   if (sign_a == sign_b) {
      U sig = sig_a + sig_b;
      if (sig == 0) return F::sign_bits(sign);  // both zeros of the same sign
      if (sig >> (F::width - 1)) {
         sig = shift_right_jam(sig, 1);
         ++exp_a;
      }
      return round_pack<F>(sign, exp_a, sig, near_even);
   }
   const U sig = sig_a - sig_b;
   if (sig == 0) return U(0);  // an exact zero difference is +0 when rounding to nearest
   int shift = clz(sig) - 1;
   if (shift > exp_a - 1) shift = exp_a - 1;  // stop at the subnormal exponent
   return round_pack<F>(sign, exp_a - shift, sig << shift, near_even);
}

template <typename F>
inline typename F::bits mul(typename F::bits a, typename F::bits b) {
   using U = typename F::bits;
   constexpr int R = F::round_bits;
   if (F::is_nan(a) || F::is_nan(b)) return propagate_nan<F>(a, b);
   const bool sign = F::sign_of(a) != F::sign_of(b);
   const bool zero_a = (a << 1) == 0, zero_b = (b << 1) == 0;
   if (F::is_inf(a) || F::is_inf(b)) {
      if (zero_a || zero_b) return F::default_nan;  // 0 * inf
      return F::sign_bits(sign) | F::infinity;
   }
   if (zero_a || zero_b) return F::sign_bits(sign);
   const auto ua = unpack_normalized<F>(a), ub = unpack_normalized<F>(b);
   // Leading ones at width-2 and width-1: the product's leading one is at 2w-3 or 2w-2.
   const auto p = mul_wide(U(ua.sig << R), U(ub.sig << (R + 1)));
   U hi = p.hi, lo = p.lo;
   int32_t exp = ua.exp + ub.exp - F::bias + 1;
   if ((hi >> (F::width - 2)) == 0) {
      hi = (hi << 1) | (lo >> (F::width - 1));
      lo <<= 1;
      --exp;
   }
   return round_pack<F>(sign, exp, hi | U(lo != 0), near_even);
}

template <typename F>
inline typename F::bits div(typename F::bits a, typename F::bits b) {
   using U = typename F::bits;
   if (F::is_nan(a) || F::is_nan(b)) return propagate_nan<F>(a, b);
   const bool sign = F::sign_of(a) != F::sign_of(b);
   const bool zero_a = (a << 1) == 0, zero_b = (b << 1) == 0;
   if (F::is_inf(a)) {
      if (F::is_inf(b)) return F::default_nan;  // inf / inf
      return F::sign_bits(sign) | F::infinity;
   }
   if (F::is_inf(b)) return F::sign_bits(sign);
   if (zero_b) return zero_a ? F::default_nan : (F::sign_bits(sign) | F::infinity);
   if (zero_a) return F::sign_bits(sign);
   auto ua = unpack_normalized<F>(a);
   const auto ub = unpack_normalized<F>(b);
   int32_t exp = ua.exp - ub.exp + F::bias;
   U sig_a = ua.sig;
   if (sig_a < ub.sig) {
      sig_a <<= 1;  // quotient of the significands now in [1, 2)
      --exp;
   }
   // (sig_a * 2^(width-2)) / sig_b has its leading one at width-2.
   const auto qr = div_wide(U(sig_a >> 2), U(sig_a << (F::width - 2)), ub.sig);
   return round_pack<F>(sign, exp, qr.q | U(qr.r != 0), near_even);
}

/// Integer square root of the value whose bits, read two at a time from the top, come from
/// `pair(i)` for i = pairs-1 down to 0. Returns the root (pairs bits) and sets `inexact` when
/// the remainder is not zero. T must hold 4 * 2^pairs without overflow.
template <typename T, typename Pair>
inline T isqrt_digits(int pairs, Pair pair, bool& inexact) {
   T root = 0, rem = 0;
   for (int i = pairs - 1; i >= 0; --i) {
      rem = (rem << 2) | T(pair(i));
      const T trial = (root << 2) | 1;
      root <<= 1;
      if (rem >= trial) {
         rem -= trial;
         root |= 1;
      }
   }
   inexact = rem != 0;
   return root;
}

template <typename F>
inline typename F::bits sqrt(typename F::bits a) {
   using U = typename F::bits;
   if (F::is_nan(a)) return a | F::quiet_bit;
   if ((a << 1) == 0) return a;  // +0 or -0
   if (F::sign_of(a)) return F::default_nan;
   if (F::is_inf(a)) return a;
   auto ua = unpack_normalized<F>(a);
   int32_t k = ua.exp - F::bias;  // unbiased exponent
   U sig = ua.sig;
   if (k & 1) {
      sig <<= 1;
      k -= 1;
   }
   // The root of sig * 2^s, s = 2w-4-frac_bits, has its leading one at w-2; for binary128 the
   // root is taken two bits shorter (so the remainder fits 128 bits) and shifted up.
   constexpr int short_by = F::width == 128 ? 2 : 0;
   constexpr int root_bits = F::width - 1 - short_by;
   constexpr int shift = 2 * root_bits - 2 - F::frac_bits;  // radicand = sig << shift
   using T = std::conditional_t<(F::width <= 32), uint64_t, uint128>;
   bool inexact = false;
   const T root = isqrt_digits<T>(root_bits, [&](int i) -> unsigned {
      const int pos = 2 * i - shift;  // bit position in sig of the pair's lower bit
      if (pos >= 0) return unsigned((sig >> pos) & 3);
      if (pos == -1) return unsigned((sig & 1) << 1);
      return 0;
   }, inexact);
   const U result = (U(root) << short_by) | U(inexact);
   const int32_t exp = (k >> 1) + F::bias;
   return round_pack<F>(false, exp, result, near_even);
}

/// IEEE remainder: a - n*b with n the integer nearest a/b (ties to even). Always exact.
template <typename F>
inline typename F::bits rem(typename F::bits a, typename F::bits b) {
   using U = typename F::bits;
   if (F::is_nan(a) || F::is_nan(b)) return propagate_nan<F>(a, b);
   if (F::is_inf(a) || (b << 1) == 0) return F::default_nan;
   if (F::is_inf(b) || (a << 1) == 0) return a;
   const auto ua = unpack_normalized<F>(a);
   const auto ub = unpack_normalized<F>(b);
   const int32_t diff = ua.exp - ub.exp;
   if (diff < -1) return a;  // |a| < |b| / 2
   // Work at b's exponent (or one below when diff is -1): X = |a| and M = |b| in one unit.
   using T = std::conditional_t<(F::width <= 64), uint128, uint128>;
   int32_t exp = diff < 0 ? ua.exp : ub.exp;
   const T m = diff < 0 ? T(ub.sig) << 1 : T(ub.sig);
   // x = (sig_a * 2^diff) mod 2m, so that x >= m tells the parity of the quotient.
   const T two_m = m << 1;
   T x = T(ua.sig) % two_m;
   for (int32_t left = diff > 0 ? diff : 0; left > 0;) {
      // two_m has at most frac_bits+3 bits; shifting by `step` keeps x inside 128 bits.
      const int step = left < 125 - F::frac_bits ? int(left) : 125 - F::frac_bits;
      x = (x << step) % two_m;
      left -= step;
   }
   const bool odd = x >= m;
   if (odd) x -= m;
   // Now 0 <= x < m; the remainder is x or x - m, whichever is nearer zero (ties: even quotient).
   bool sign = ua.sign;
   if (2 * x > m || (2 * x == m && odd)) {
      x = m - x;
      sign = !sign;
   }
   if (x == 0) return F::sign_bits(ua.sign);
   // x * 2^(exp - bias - frac_bits): place its leading one at width-2.
   const int shift = clz(U(x)) - 1;
   return round_pack<F>(sign, exp - (shift - F::round_bits), U(x) << shift, near_even);
}

}  // namespace softfloat::detail
