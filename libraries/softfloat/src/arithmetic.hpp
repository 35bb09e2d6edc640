#pragma once
// Addition, subtraction, multiplication, division, square root and remainder of one format,
// written once for all three. Results are rounded to nearest, ties to even.

#include "round_pack.hpp"

#include <type_traits>
#include <utility>

namespace softfloat::detail {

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
      return round_pack<F>(sign, exp_a, sig);
   }
   const U sig = sig_a - sig_b;
   if (sig == 0) return U(0);  // an exact zero difference is +0 when rounding to nearest
   int shift = clz(sig) - 1;
   if (shift > exp_a - 1) shift = exp_a - 1;  // stop at the subnormal exponent
   return round_pack<F>(sign, exp_a - shift, sig << shift);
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
   return round_pack<F>(sign, exp, hi | U(lo != 0));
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
   return round_pack<F>(sign, exp, qr.q | U(qr.r != 0));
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

/// Seeds for 1/sqrt(X), X in [1, 4): entry i - 128 is 1/sqrt((2i+1)/256) in units of 2^-15,
/// for X in [i/128, (i+1)/128). Computed with integers only.
struct rsqrt_seed_table {
   uint16_t v[384];
   constexpr rsqrt_seed_table() : v{} {
      for (int i = 128; i < 512; ++i) {
         // isqrt(2^38 / (2i+1)) = 2^15 / sqrt((2i+1)/256)
         const uint64_t n = (uint64_t(1) << 38) / uint64_t(2 * i + 1);
         uint64_t r = 0;
         for (int b = 31; b >= 0; --b) {
            const uint64_t t = r | (uint64_t(1) << b);
            if (t * t <= n) r = t;
         }
         v[i - 128] = uint16_t(r);
      }
   }
};
inline constexpr rsqrt_seed_table rsqrt_seeds{};

/// floor(sqrt(m)) for m in [2^124, 2^126), and whether the root is inexact. An approximation
/// of 1/sqrt by Newton's iteration in fixed point, then an exact correction with integer
/// squares, so the result never depends on the approximation's accuracy.
inline uint64_t isqrt_126(uint128 m, bool& inexact) {
   const uint64_t x = uint64_t(m >> 64);  // X * 2^60, X in [1, 4)
   uint64_t y = uint64_t(rsqrt_seeds.v[(x >> 53) - 128]) << 48;  // 1/sqrt(X) * 2^63
   for (int k = 0; k < 3; ++k) {
      // y <- y * (3 - X*y^2) / 2; the iteration approaches 1/sqrt(X) from below.
      const uint64_t y2 = uint64_t((uint128(y) * y) >> 63);  // y^2 * 2^63
      const uint64_t e = uint64_t((uint128(x) * y2) >> 63);  // X*y^2 * 2^60
      const uint64_t t = (uint64_t(3) << 60) - e;
      y = uint64_t((uint128(y) * t) >> 61);
   }
   uint64_t r = uint64_t((uint128(x) * y) >> 61);  // sqrt(X) * 2^62, within a few units
   while (uint128(r) * r > m) --r;
   while (uint128(r + 1) * (r + 1) <= m) ++r;
   inexact = uint128(r) * r != m;
   return r;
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
   // sig is in [2^frac_bits, 2^(frac_bits+2)); its root, scaled so the leading one lands at
   // width-2, becomes the significand.
   const int32_t exp = (k >> 1) + F::bias;
   if constexpr (F::width <= 64) {
      // Root of sig * 2^(124 - frac_bits), leading one at bit 62; binary32 keeps the top 31
      // bits and folds the rest into the sticky bit.
      bool inexact = false;
      const uint64_t root = isqrt_126(uint128(sig) << (124 - F::frac_bits), inexact);
      constexpr int drop = 64 - F::width;
      const uint64_t kept = root >> drop;
      const bool sticky = inexact || (root & ((uint64_t(1) << drop) - 1)) != 0;
      return round_pack<F>(false, exp, U(kept) | U(sticky));
   } else {
      // Digit by digit: a 125-bit root (so the remainder fits 128 bits), shifted up by two.
      constexpr int root_bits = F::width - 3;
      constexpr int shift = 2 * root_bits - 2 - F::frac_bits;  // radicand = sig << shift
      bool inexact = false;
      const uint128 root = isqrt_digits<uint128>(root_bits, [&](int i) -> unsigned {
         const int pos = 2 * i - shift;  // bit position in sig of the pair's lower bit
         if (pos >= 0) return unsigned((sig >> pos) & 3);
         if (pos == -1) return unsigned((sig & 1) << 1);
         return 0;
      }, inexact);
      return round_pack<F>(false, exp, U(root << 2) | U(inexact));
   }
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
   // Work at b's exponent (or a's when diff is -1), where both significands are integers;
   // 128 bits hold every format's significand with room for the shifts below.
   using T = uint128;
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
   return round_pack<F>(sign, exp - (shift - F::round_bits), U(x) << shift);
}

}  // namespace softfloat::detail
