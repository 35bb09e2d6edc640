// Miller loop, line functions and the final exponentiation.
#include <jx/crypto/bn256/groups.hpp>
#include <jx/crypto/bn256/pairing.hpp>

#include "bn256_test_util.hpp"

#include <gtest/gtest.h>

#include <span>
#include <vector>

using namespace bn256;

namespace {

// Checks the pairing through algebraic identities rather than stored pairing values. Small
// multiples of the two generators go through miller and then final_exponentiation, and the results
// are compared as powers of one base value. Tests of the loop itself compare raw Miller values, a
// stricter demand, because the final exponentiation maps many Miller values to one result.
gfp12 one12() { return gfp12{}.set_one(); }
gfp2 rnd2() { return {to_montgomery(random_255()), to_montgomery(random_255())}; }

gfp12 e(const twist_point& q, const curve_point& p) { return final_exponentiation(miller(q, p)); }

curve_point g1_times(uint64_t k) { return g1(curve_gen).scalar_mult({k, 0, 0, 0}).p(); }
twist_point g2_times(uint64_t k) { return twist_point(twist_gen).mul(limbs4{k, 0, 0, 0}); }

bool same_point(const twist_point& a, const twist_point& b) {
   twist_point x = a.make_affine(), y = b.make_affine();
   return x.x == y.x && x.y == y.y && x.z == y.z;
}

TEST(Pairing, LoopDigitsSumToSixUPlusTwo) {
   using u128 = unsigned __int128;
   // Signed digits: add the positive ones, subtract the negative ones.
   u128 pos = 0, neg = 0;
   int nonzero_below_top = 0;
   for (size_t k = 0; k < six_u_plus_2_naf.size(); ++k) {
      if (six_u_plus_2_naf[k] == 1)
         pos += u128(1) << k;
      else if (six_u_plus_2_naf[k] == -1)
         neg += u128(1) << k;
      else
         EXPECT_EQ(six_u_plus_2_naf[k], 0) << k;
      // Digits at index 64 and above enter the sum but not this tally.
      if (k < 64 && six_u_plus_2_naf[k] != 0)
         ++nonzero_below_top;
   }
   // Six times a 64-bit u can pass 64 bits, hence the 128-bit sums. Digits 1 at index 3 and -1 at
   // index 0 would give 8 - 1 = 7.
   EXPECT_EQ(pos - neg, u128(constants::u[0]) * 6 + 2);
   EXPECT_EQ(nonzero_below_top, 25);
   // The table is kept as given, adjacent non-zero digits included.
   EXPECT_EQ(six_u_plus_2_naf[10], 1);
   // Together with index 10 this contributes 1024 - 2048 = -1024. Regenerating the table in strict
   // non-adjacent form would keep the sum but fail these four checks.
   EXPECT_EQ(six_u_plus_2_naf[11], -1);
   EXPECT_EQ(six_u_plus_2_naf[17], 1);
   EXPECT_EQ(six_u_plus_2_naf[18], 1);
}

TEST(Pairing, LineFunctionsMoveThePoint) {
   const twist_point q = twist_gen;
   const curve_point p = curve_gen;
   line_result d = line_function_double(q, p);
   EXPECT_TRUE(same_point(d.r, q.double_()));
   EXPECT_EQ(d.r.t, d.r.z.square());

   // r in Jacobian form with t = z^2, s = 3Q affine.
   twist_point r = d.r;
   twist_point s = g2_times(3).make_affine();
   // The last argument is the square of s.y, worked out by the caller; 2Q + 3Q must land on 5Q.
   line_result a = line_function_add(r, s, p, s.y.square());
   EXPECT_TRUE(same_point(a.r, g2_times(5)));
   EXPECT_EQ(a.r.t, a.r.z.square());
}

TEST(Pairing, SparseLineProductEqualsFullProduct) {
   for (int n = 0; n < 3; ++n) {
      gfp12 f{{rnd2(), rnd2(), rnd2()}, {rnd2(), rnd2(), rnd2()}};
      gfp2 a = rnd2(), b = rnd2(), c = rnd2();
      gfp12 line{{gfp2{}, a, b}, {gfp2{}, gfp2{}, c}};
      // Computed before mul_line, which overwrites f with its product.
      gfp12 want = f.mul(line);
      mul_line(f, a, b, c);
      EXPECT_EQ(f, want);
   }
}

TEST(Pairing, Bilinearity) {
   const twist_point q = twist_gen;
   const curve_point p = curve_gen;
   gfp12 base = e(q, p);
   EXPECT_EQ(e(q.double_(), p), base.square());
   EXPECT_EQ(e(q, p.double_()), base.square());
   EXPECT_EQ(e(g2_times(3), g1_times(5)), e(g2_times(15), p));
   // The scalars 3 and 5 leave the pairing as one exponent, 3·5 = 15.
   EXPECT_EQ(e(g2_times(3), g1_times(5)), base.exp(limbs4{15, 0, 0, 0}));
}

TEST(Pairing, NonDegenerateOfOrderR) {
   gfp12 base = e(twist_gen, curve_gen);
   EXPECT_FALSE(base.is_one());
   EXPECT_TRUE(base.exp(constants::order).is_one());
   EXPECT_TRUE(final_exponentiation(one12()).is_one());
}

TEST(Pairing, ProductWithNegatedPointIsOne) {
   const twist_point q = g2_times(7);
   const curve_point p = g1_times(11);
   // Negation flips y and leaves t zero.
   curve_point neg{p.x, -p.y, p.z, {}};
   EXPECT_TRUE(final_exponentiation(miller(q, p).mul(miller(q, neg))).is_one());
   // Control case: without the negation the product is the square of a value of odd prime order,
   // which cannot be one.
   EXPECT_FALSE(final_exponentiation(miller(q, p).mul(miller(q, p))).is_one());
}

TEST(Pairing, JacobianInputsGiveTheSameMillerValue) {
   // Points with z other than one are made affine first.
   twist_point q = g2_times(2).double_(); // z not one, t zero
   curve_point p = g1_times(3).double_();
   // Both asserts guard the premise: with z already one the comparison below would prove nothing.
   ASSERT_FALSE(q.z == gfp2{}.set_one());
   ASSERT_FALSE(p.z == gfp(gfp_one));
   EXPECT_EQ(miller(q, p), miller(q.make_affine(), p.make_affine()));
}

TEST(Pairing, SharedLoopEqualsProductOfSeparateLoops) {
   // Mixed affine and Jacobian inputs, from no pair up to more pairs than a batch of the
   // byte-level check holds.
   std::vector<twist_point> qs;
   std::vector<curve_point> ps;
   for (uint64_t k = 1; k <= 10; ++k) {
      // k = 1 doubles neither point, k = 2 just q, k = 3 just p and k = 6 both.
      qs.push_back(k % 2 == 0 ? g2_times(k).double_() : g2_times(k).make_affine());
      ps.push_back(k % 3 == 0 ? g1_times(k + 4).double_() : g1_times(k + 4));
   }
   for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(10)}) {
      // With no pairs this stays one, so the shared loop must return one for empty spans.
      gfp12 want = one12();
      for (size_t i = 0; i < n; ++i)
         want = want.mul(miller(qs[i], ps[i]));
      EXPECT_EQ(miller_product(std::span(qs).first(n), std::span(ps).first(n)), want) << n << " pairs";
   }
}

TEST(Pairing, SharedLoopOfCancellingPairsIsOneAfterExponentiation) {
   const twist_point q = g2_times(7);
   const curve_point p = g1_times(11);
   const curve_point neg{p.x, -p.y, p.z, {}};
   // The first two pairs cancel. The third equals the first in value, as 77·1 = 7·11, so all three
   // together do not give one.
   const twist_point qs[] = {q, q, g2_times(77)};
   const curve_point ps[] = {p, neg, g1_times(1)};
   EXPECT_TRUE(final_exponentiation(miller_product(std::span(qs).first(2), std::span(ps).first(2))).is_one());
   EXPECT_FALSE(final_exponentiation(miller_product(qs, ps)).is_one());
}

} // namespace
