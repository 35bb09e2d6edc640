// binary128 operations against independent oracles: the compiler's own quadruple-precision
// support routines for arithmetic and conversions (non-NaN operands), and exact big-integer
// arithmetic for square root and remainder.

#include <softfloat/softfloat.hpp>

#include "samples.hpp"

#include <gmp.h>
#include <quadmath.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kSamples = 100000;

__extension__ typedef unsigned __int128 u128;

bool is_nan(float128_t a) {
   return ((a.v[1] & 0x7FFFFFFFFFFFFFFFull) > 0x7FFF000000000000ull) ||
          ((a.v[1] & 0x7FFFFFFFFFFFFFFFull) == 0x7FFF000000000000ull && a.v[0] != 0);
}
__float128 host(float128_t a) {
   __float128 h;
   std::memcpy(&h, &a, 16);
   return h;
}
float128_t soft(__float128 h) {
   float128_t a;
   std::memcpy(&a, &h, 16);
   return a;
}
__float128 launder(__float128 x) {
   __asm__ volatile("" : "+x"(x));
   return x;
}
std::string hex(float128_t a) {
   char buf[40];
   std::snprintf(buf, sizeof buf, "%016llX:%016llX", (unsigned long long)a.v[1], (unsigned long long)a.v[0]);
   return buf;
}
bool same(float128_t a, float128_t b) { return a.v[0] == b.v[0] && a.v[1] == b.v[1]; }
float128_t q_pow2(int k) { return float128_t{{0, uint64_t(16383 + k) << 48}}; }

::testing::AssertionResult matches(float128_t got, float128_t want, float128_t a, float128_t b, const char* what) {
   if (same(got, want)) return ::testing::AssertionSuccess();
   return ::testing::AssertionFailure() << what << " of " << hex(a) << " and " << hex(b) << ": got " << hex(got)
                                        << ", want " << hex(want);
}

TEST(binary128, arithmetic_agrees_with_compiler_routines) {
   samples::pattern_source128 src(31);
   for (int i = 0; i < kSamples; ++i) {
      const float128_t a = src.next();
      float128_t b = src.next();
      if (i % 3 == 0) {  // close magnitudes: cancellation
         b = a;
         b.v[0] += src.rng()() % 7 - 3;
         b.v[1] ^= (src.rng()() & 1) << 63;
      }
      if (is_nan(a) || is_nan(b)) continue;
      ASSERT_TRUE(matches(f128_add(a, b), soft(launder(host(a)) + launder(host(b))), a, b, "add"));
      ASSERT_TRUE(matches(f128_sub(a, b), soft(launder(host(a)) - launder(host(b))), a, b, "sub"));
      ASSERT_TRUE(matches(f128_mul(a, b), soft(launder(host(a)) * launder(host(b))), a, b, "mul"));
      const float128_t want_div = soft(launder(host(a)) / launder(host(b)));
      // The support routines' invalid-operation NaN is not x86's default NaN; the rule is pinned
      // in edge_cases.cpp.
      if (!is_nan(want_div)) {
         ASSERT_TRUE(matches(f128_div(a, b), want_div, a, b, "div"));
      }
   }
}

TEST(binary128, conversions_agree_with_compiler_routines) {
   samples::pattern_source128 src(32);
   samples::pattern_source src64(11, 52, 33), src32(8, 23, 34);
   std::mt19937_64 rng(35);
   for (int i = 0; i < kSamples; ++i) {
      const float128_t a = src.next();
      if (!is_nan(a)) {
         ASSERT_EQ(f128_to_f64(a).v, samples::from_double(double(launder(host(a)))).v) << std::hex << a.v[1] << ":" << a.v[0];
         ASSERT_EQ(f128_to_f32(a).v, samples::from_float(float(launder(host(a)))).v) << std::hex << a.v[1] << ":" << a.v[0];
      }
      const uint64_t d = src64.next();
      if ((d & 0x7FFFFFFFFFFFFFFFull) <= 0x7FF0000000000000ull) {
         ASSERT_TRUE(same(f64_to_f128(float64_t{d}), soft(__float128(samples::as_double(float64_t{d}))))) << std::hex << d;
      }
      const uint32_t f = uint32_t(src32.next());
      if ((f & 0x7FFFFFFF) <= 0x7F800000) {
         ASSERT_TRUE(same(f32_to_f128(float32_t{f}), soft(__float128(samples::as_float(float32_t{f}))))) << std::hex << f;
      }
      const uint64_t u = rng() >> (rng() % 64);
      const int64_t s = int64_t(rng()) >> (rng() % 64);
      ASSERT_TRUE(same(ui64_to_f128(u), soft(__float128(u)))) << u;
      ASSERT_TRUE(same(i64_to_f128(s), soft(__float128(s)))) << s;
      ASSERT_TRUE(same(i32_to_f128(int32_t(s)), soft(__float128(int32_t(s))))) << s;
      ASSERT_TRUE(same(ui32_to_f128(uint32_t(u)), soft(__float128(uint32_t(u))))) << u;
   }
}

// ---------------------------------------------------------------- exact oracle

/// A finite binary128 value as sign * m * 2^e with an integer m.
struct exact {
   bool sign;
   mpz_t m;
   long e;
   explicit exact(float128_t a) {
      sign = a.v[1] >> 63;
      const long field = long((a.v[1] >> 48) & 0x7FFF);
      const uint64_t hi_frac = (a.v[1] & 0x0000FFFFFFFFFFFFull) | (field ? 0x0001000000000000ull : 0);
      mpz_init_set_ui(m, hi_frac);
      mpz_mul_2exp(m, m, 64);
      mpz_add_ui(m, m, a.v[0]);
      e = (field ? field : 1) - 16383 - 112;
   }
   ~exact() { mpz_clear(m); }
   exact(const exact&) = delete;
   exact& operator=(const exact&) = delete;
};

/// Sets r = m * 2^(e - base), for e >= base.
void scaled(mpz_t r, const exact& x, long base) { mpz_mul_2exp(r, x.m, mp_bitcnt_t(x.e - base)); }

/// The square root is correctly rounded: a lies strictly between the squares of the two
/// midpoints around the result (the lower one a quarter unit below when the result is a power
/// of two).
::testing::AssertionResult sqrt_is_correct(float128_t a, float128_t r) {
   const exact x(a), y(r);
   if (y.sign || mpz_sgn(y.m) == 0) return ::testing::AssertionFailure() << "non-positive root";
   // Midpoints in units of 2^(e_r - 2): 4m-2 (or 4m-1 for a power of two) and 4m+2.
   mpz_t lo, hi, lhs, unit;
   mpz_inits(lo, hi, lhs, unit, nullptr);
   mpz_mul_2exp(lo, y.m, 2);
   mpz_set(hi, lo);
   const bool power_of_two = mpz_popcount(y.m) == 1 && ((r.v[1] >> 48) & 0x7FFF) != 0;
   mpz_sub_ui(lo, lo, power_of_two ? 1 : 2);
   mpz_add_ui(hi, hi, 2);
   mpz_mul(lo, lo, lo);
   mpz_mul(hi, hi, hi);
   // Squares are in units of 2^(2 e_r - 4); compare with a = m_a * 2^(e_a).
   const long unit_exp = 2 * y.e - 4;
   const long base = std::min(unit_exp, x.e);
   mpz_mul_2exp(lo, lo, mp_bitcnt_t(unit_exp - base));
   mpz_mul_2exp(hi, hi, mp_bitcnt_t(unit_exp - base));
   scaled(lhs, x, base);
   const bool ok = mpz_cmp(lo, lhs) < 0 && mpz_cmp(lhs, hi) < 0;
   mpz_clears(lo, hi, lhs, unit, nullptr);
   if (ok) return ::testing::AssertionSuccess();
   return ::testing::AssertionFailure() << "sqrt of " << hex(a) << " gave " << hex(r);
}

TEST(binary128, square_root_is_correctly_rounded) {
   samples::pattern_source128 src(36);
   int checked = 0;
   for (int i = 0; i < kSamples / 2; ++i) {
      float128_t a = src.next();
      a.v[1] &= 0x7FFFFFFFFFFFFFFFull;
      if (i % 2) a.v[0] = src.rng()(), a.v[1] = (a.v[1] & 0xFFFF000000000000ull) | (src.rng()() >> 16);  // full fractions
      if (((a.v[1] >> 48) & 0x7FFF) == 0x7FFF || (a.v[1] == 0 && a.v[0] == 0)) continue;
      ASSERT_TRUE(sqrt_is_correct(a, f128_sqrt(a)));
      ++checked;
   }
   // Perfect squares come out exact.
   for (uint64_t k : {1ull, 3ull, 12345ull, 0xFFFFFFFFull, 0x1FFFFFFFFFFFFFull}) {
      const float128_t root = ui64_to_f128(k);
      const float128_t square = f128_mul(root, root);
      ASSERT_TRUE(same(f128_sqrt(square), root)) << k;
   }
   EXPECT_GT(checked, kSamples / 8);
}

/// The remainder is exactly a - n*b with n the integer nearest a/b (ties to even), with the
/// dividend's sign when zero.
::testing::AssertionResult rem_is_correct(float128_t a, float128_t b, float128_t r) {
   const exact x(a), y(b), z(r);
   const long base = std::min(std::min(x.e, y.e), z.e);
   mpz_t A, B, Z, quo, rest, twice;
   mpz_inits(A, B, Z, quo, rest, twice, nullptr);
   scaled(A, x, base);
   scaled(B, y, base);
   scaled(Z, z, base);
   mpz_fdiv_qr(quo, rest, A, B);
   mpz_mul_2exp(twice, rest, 1);
   const int c = mpz_cmp(twice, B);
   if (c > 0 || (c == 0 && mpz_odd_p(quo))) mpz_sub(rest, rest, B);  // now in (-B/2, B/2]
   if (x.sign) mpz_neg(rest, rest);
   if (z.sign) mpz_neg(Z, Z);
   bool ok = mpz_cmp(rest, Z) == 0;
   if (ok && mpz_sgn(Z) == 0) ok = z.sign == x.sign;
   mpz_clears(A, B, Z, quo, rest, twice, nullptr);
   if (ok) return ::testing::AssertionSuccess();
   return ::testing::AssertionFailure() << "rem of " << hex(a) << " by " << hex(b) << " gave " << hex(r);
}

TEST(binary128, remainder_is_exact) {
   samples::pattern_source128 src(37);
   int checked = 0;
   for (int i = 0; i < kSamples / 10; ++i) {
      const float128_t a = src.next();
      float128_t b = src.next();
      // Mostly nearby exponents, so that the quotient is small and ties occur; sometimes far.
      if (i % 4 != 0) b.v[1] = (b.v[1] & 0x8000FFFFFFFFFFFFull) | ((a.v[1] & 0x7FFF000000000000ull) - (uint64_t(src.rng()() % 40) << 48));
      const auto finite_nonzero = [](float128_t v) {
         return ((v.v[1] >> 48) & 0x7FFF) != 0x7FFF && ((v.v[1] << 1) != 0 || v.v[0] != 0);
      };
      if (!finite_nonzero(a) || !finite_nonzero(b)) continue;
      ASSERT_TRUE(rem_is_correct(a, b, f128_rem(a, b)));
      ++checked;
   }
   // Ties go to the even quotient: 5 rem 2 = 1, 7 rem 2 = -1.
   EXPECT_TRUE(same(f128_rem(ui32_to_f128(5), ui32_to_f128(2)), ui32_to_f128(1)));
   EXPECT_TRUE(same(f128_rem(ui32_to_f128(7), ui32_to_f128(2)), i32_to_f128(-1)));
   // The largest exponent gap: 2^16383 rem 3.
   const float128_t huge = q_pow2(16383);
   ASSERT_TRUE(rem_is_correct(huge, ui32_to_f128(3), f128_rem(huge, ui32_to_f128(3))));
   EXPECT_GT(checked, kSamples / 20);
}

}  // namespace

namespace {

TEST(binary128, to_extended_agrees_with_compiler_routines) {
   samples::pattern_source128 src(38);
   for (int i = 0; i < kSamples; ++i) {
      const float128_t a = src.next();
      extFloat80_t z{};
      f128M_to_extF80M(&a, &z);
      if (is_nan(a)) {
         const uint64_t frac_top = ((a.v[1] & 0x0000FFFFFFFFFFFFull) << 15) | (a.v[0] >> 49);
         ASSERT_EQ(z.signif, 0xC000000000000000ull | frac_top) << hex(a);
         ASSERT_EQ(z.signExp, uint16_t((a.v[1] >> 48) | 0x7FFF)) << hex(a);
         continue;
      }
      const long double want = (long double)launder(host(a));
      unsigned char bytes[16] = {};
      std::memcpy(bytes, &want, 10);
      uint64_t signif;
      uint16_t sign_exp;
      std::memcpy(&signif, bytes, 8);
      std::memcpy(&sign_exp, bytes + 8, 2);
      ASSERT_EQ(z.signif, signif) << hex(a);
      ASSERT_EQ(z.signExp, sign_exp) << hex(a);
   }
   // The largest binary128 value rounds up past the extended range: infinity.
   const float128_t max = {{~0ull, 0x7FFEFFFFFFFFFFFFull}};
   const extFloat80_t z = f128_to_extF80(max);
   EXPECT_EQ(z.signExp, 0x7FFF);
   EXPECT_EQ(z.signif, 0x8000000000000000ull);
   // 1.5 is exact.
   const extFloat80_t one_and_half = f128_to_extF80(float128_t{{0, 0x3FFF800000000000ull}});
   EXPECT_EQ(one_and_half.signExp, 0x3FFF);
   EXPECT_EQ(one_and_half.signif, 0xC000000000000000ull);
}

}  // namespace

namespace {

// Rounding to integral values and to integers in every mode, against the compiler's
// quadruple-precision library (exact operations there too).
TEST(binary128, rounding_agrees_with_quadmath) {
   samples::pattern_source128 src(39);
   std::mt19937_64& rng = src.rng();
   for (int i = 0; i < kSamples / 2; ++i) {
      float128_t a = src.next();
      // Half the samples between 2^-2 and 2^70, where the fraction and integer parts both matter.
      if (i % 2) a.v[1] = (a.v[1] & 0x8000FFFFFFFFFFFFull) | (uint64_t(0x3FFD + rng() % 72) << 48);
      if (is_nan(a)) {
         ASSERT_TRUE(same(f128_roundToInt(a, softfloat_round_min, false), float128_t{{a.v[0], a.v[1] | 0x0000800000000000ull}}));
         continue;
      }
      const __float128 x = host(a);
      const std::pair<uint_fast8_t, __float128> modes[] = {
          {softfloat_round_near_even, nearbyintq(x)}, {softfloat_round_minMag, truncq(x)},
          {softfloat_round_min, floorq(x)},          {softfloat_round_max, ceilq(x)},
          {softfloat_round_near_maxMag, roundq(x)},
      };
      for (const auto& [mode, r] : modes) {
         ASSERT_TRUE(same(f128_roundToInt(a, mode, false), soft(r))) << "mode " << int(mode) << " of " << hex(a);
         const __float128 two31 = 0x1p31, two32 = 0x1p32, two63 = 0x1p63, two64 = 0x1p64;
         const std::string where = "mode " + std::to_string(int(mode)) + " of " + hex(a);
         if (r >= -two63 && r < two63) {
            ASSERT_EQ(f128_to_i64(a, mode, false), int64_t(r)) << where;
         }
         if (r >= -two31 && r < two31) {
            ASSERT_EQ(f128_to_i32(a, mode, false), int32_t(r)) << where;
         }
         if (r >= 0 && r < two64) {
            ASSERT_EQ(f128_to_ui64(a, mode, false), uint64_t(r)) << where;
         }
         if (r >= 0 && r < two32) {
            ASSERT_EQ(f128_to_ui32(a, mode, false), uint32_t(r)) << where;
         }
      }
   }
}

}  // namespace
