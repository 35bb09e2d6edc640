// The extension fields F_p^2, F_p^6, F_p^12 and their Frobenius maps.
#include <jx/crypto/bn256/constants.hpp>
#include <jx/crypto/bn256/gfp12.hpp>

#include "bn256_test_util.hpp"

#include <gtest/gtest.h>

using namespace bn256;

namespace {

gfp rnd() { return to_montgomery(random_255()); }
gfp2 rnd2() { return {rnd(), rnd()}; }
gfp6 rnd6() { return {rnd2(), rnd2(), rnd2()}; }
gfp12 rnd12() { return {rnd6(), rnd6()}; }
gfp2 one2() { return gfp2{}.set_one(); }
gfp6 one6() { return gfp6{}.set_one(); }
gfp12 one12() { return gfp12{}.set_one(); }

// Schoolbook products, written independently of the Karatsuba forms.
gfp6 schoolbook6(const gfp6& a, const gfp6& b) {
   // coefficients c0..c4 of τ^0..τ^4, then τ^3 = ξ.
   gfp2 A[3] = {a.z, a.y, a.x}, B[3] = {b.z, b.y, b.x};
   gfp2 c[5] = {};
   for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
         c[i + j] = c[i + j] + A[i] * B[j];
   return {c[2], c[1] + c[4].mul_xi(), c[0] + c[3].mul_xi()};
}
gfp12 schoolbook12(const gfp12& a, const gfp12& b) {
   gfp6 xx = schoolbook6(a.x, b.x);
   return {schoolbook6(a.x, b.y).add(schoolbook6(a.y, b.x)), schoolbook6(a.y, b.y).add(xx.mul_tau())};
}

TEST(Gfp2, KnownValues) {
   // ξ = i + 9
   gfp2 xi = one2().mul_xi();
   EXPECT_EQ(xi, (gfp2{gfp_one, new_gfp(9)}));
   // i^2 = -1
   gfp2 i{gfp_one, gfp{}};
   EXPECT_EQ(i.square(), (gfp2{gfp{}, gfp(gfp_neg(gfp_one))}));
   EXPECT_EQ(i.mul(i), i.square());
   // (2i + 3)(4i + 5) = 22i + 7
   gfp2 a{new_gfp(2), new_gfp(3)}, b{new_gfp(4), new_gfp(5)};
   EXPECT_EQ(a * b, (gfp2{new_gfp(22), new_gfp(7)}));
   EXPECT_EQ(a.mul_scalar(new_gfp(3)), (gfp2{new_gfp(6), new_gfp(9)}));
   // (2i + 3)^-1 = (−2i + 3)/13
   EXPECT_EQ(a.invert(), (gfp2{new_gfp(-2), new_gfp(3)}).mul_scalar(new_gfp(13).invert()));
   EXPECT_FALSE((gfp2{gfp_one, gfp_one}) == (gfp2{gfp_one, new_gfp(2)})) << "only y differs";
   EXPECT_FALSE((gfp2{gfp_one, gfp_one}) == (gfp2{new_gfp(2), gfp_one})) << "only x differs";
}

TEST(Gfp2, AlgebraicIdentities) {
   EXPECT_TRUE(gfp2{}.invert().is_zero());
   for (int n = 0; n < 20; ++n) {
      gfp2 a = rnd2(), b = rnd2();
      EXPECT_EQ(a.square(), a * a);
      EXPECT_EQ(a * b, b * a);
      EXPECT_EQ(a * a.invert(), one2());
      EXPECT_EQ(a.conjugate().conjugate(), a);
      EXPECT_EQ(a.mul_xi(), a * (gfp2{gfp_one, new_gfp(9)}));
      EXPECT_EQ(a.add(b).sub(b), a);
      EXPECT_TRUE(a.add(a.neg()).is_zero());
      // The norm a·conj(a) lies in F_p.
      EXPECT_TRUE((a * a.conjugate()).x.is_zero());
   }
}

TEST(Gfp2, Text) {
   EXPECT_EQ(gfp2{}.string(), "(" + std::string(64, '0') + ", " + std::string(64, '0') + ")");
   EXPECT_EQ(gfp2{}.string().size(), 132u);
   EXPECT_EQ(one2().string(),
             "(" + std::string(64, '0') + ", 0e0a77c19a07df2f666ea36f7879462c0a78eb28f5c70b3dd35d438dc58f0d9d)");
}

TEST(Gfp6, MatchesSchoolbookAndInverts) {
   EXPECT_TRUE(gfp6{}.invert().is_zero());
   for (int n = 0; n < 10; ++n) {
      gfp6 a = rnd6(), b = rnd6();
      EXPECT_EQ(a.mul(b), schoolbook6(a, b));
      EXPECT_EQ(a.square(), schoolbook6(a, a));
      EXPECT_EQ(a.mul(a.invert()), one6());
      EXPECT_EQ(a.mul_tau(), schoolbook6(a, gfp6{{}, one2(), {}}));
      EXPECT_EQ(a.mul_by_01(b.y, b.z), schoolbook6(a, gfp6{{}, b.y, b.z}));
      EXPECT_EQ(a.mul_tau().mul_tau().mul_tau(), (gfp6{a.x.mul_xi(), a.y.mul_xi(), a.z.mul_xi()}));
      gfp2 s = rnd2();
      EXPECT_EQ(a.mul_scalar(s), schoolbook6(a, gfp6{{}, {}, s}));
      gfp g = rnd();
      EXPECT_EQ(a.mul_gfp(g), a.mul_scalar(gfp2{gfp{}, g}));
   }
   EXPECT_EQ(gfp6{}.string(), "(" + gfp2{}.string() + ", " + gfp2{}.string() + ", " + gfp2{}.string() + ")");
}

TEST(Gfp12, MatchesSchoolbookAndInverts) {
   EXPECT_TRUE(gfp12{}.invert() == gfp12{});
   for (int n = 0; n < 5; ++n) {
      gfp12 a = rnd12(), b = rnd12();
      EXPECT_EQ(a.mul(b), schoolbook12(a, b));
      EXPECT_EQ(a.square(), a.mul(a));
      EXPECT_EQ(a.mul(a.invert()), one12());
      EXPECT_EQ(a.conjugate().conjugate(), a);
      EXPECT_EQ(a.mul_scalar(b.y), a.mul(gfp12{{}, b.y}));
   }
   EXPECT_TRUE(one12().is_one());
   EXPECT_FALSE(gfp12{}.is_one());
}

TEST(Gfp12, FrobeniusMapsArePowersOfP) {
   const limbs4 p = field::p;
   gfp12 a = rnd12();
   gfp12 f1 = a.frobenius();
   // The constants are right exactly when the map equals raising to p.
   EXPECT_EQ(f1, a.exp(p));
   EXPECT_EQ(f1.frobenius(), a.frobenius_p2());
   EXPECT_EQ(a.frobenius_p2().frobenius_p2().frobenius_p2(), a.conjugate());
   gfp12 f = a;
   for (int i = 0; i < 12; ++i)
      f = f.frobenius();
   EXPECT_EQ(f, a);
   // The maps are ring homomorphisms.
   gfp12 b = rnd12();
   EXPECT_EQ(a.mul(b).frobenius(), f1.mul(b.frobenius()));
   EXPECT_EQ(a.mul(b).frobenius_p2(), a.frobenius_p2().mul(b.frobenius_p2()));
   // And on F_p^6 as well.
   gfp6 c = rnd6();
   EXPECT_EQ(c.frobenius().frobenius(), c.frobenius_p2());
}

TEST(Gfp12, Exponentiation) {
   gfp12 a = rnd12();
   EXPECT_EQ(a.exp(limbs4{0, 0, 0, 0}), one12());
   EXPECT_EQ(a.exp(limbs4{1, 0, 0, 0}), a);
   EXPECT_EQ(a.exp(limbs4{5, 0, 0, 0}), a.square().square().mul(a));
   // a^u by repeated squaring against a^(u) built from a^(u-1)·a.
   limbs4 u_minus_1 = constants::u;
   u_minus_1[0] -= 1;
   EXPECT_EQ(a.exp(constants::u), a.exp(u_minus_1).mul(a));
   // a^(2^64) = (a^(2^63))^2 crosses a limb boundary.
   EXPECT_EQ(a.exp(limbs4{0, 1, 0, 0}), a.exp(limbs4{uint64_t(1) << 63, 0, 0, 0}).square());
}

// An element of the cyclotomic subgroup: the easy part of the final exponentiation,
// a^((p^6 − 1)(p^2 + 1)).
gfp12 cyclotomic(const gfp12& a) {
   gfp12 t = a.conjugate().mul(a.invert());
   return t.frobenius_p2().mul(t);
}

TEST(Gfp12, CyclotomicSquareAndPowerMatchTheGeneralOnes) {
   for (int n = 0; n < 4; ++n) {
      const gfp12 c = cyclotomic(rnd12());
      EXPECT_EQ(c.cyclotomic_square(), c.square()) << n;
      EXPECT_EQ(c.cyclotomic_square().cyclotomic_square(), c.square().square()) << n;
      for (const limbs4& e : {limbs4{0, 0, 0, 0}, limbs4{1, 0, 0, 0}, limbs4{6, 0, 0, 0}, constants::u,
                              limbs4{~0ull, ~0ull, 3, 0}})
         EXPECT_EQ(c.cyclotomic_exp(e), c.exp(e)) << n;
   }
   EXPECT_EQ(one12().cyclotomic_square(), one12());
   // Outside the subgroup the shortcut does not square: a random element shows it.
   const gfp12 a = rnd12();
   EXPECT_FALSE(a.cyclotomic_square() == a.square());
}

TEST(Constants, PowersOfXi) {
   // Independent of the stored limbs: ξ^((p−1)/6) raised to 2 and 3.
   const gfp2 c6 = constants::xi_to_p_minus_1_over_6;
   EXPECT_EQ(c6 * c6, constants::xi_to_p_minus_1_over_3);
   EXPECT_EQ(c6 * c6 * c6, constants::xi_to_p_minus_1_over_2);
   EXPECT_EQ(constants::xi_to_p_minus_1_over_3 * constants::xi_to_p_minus_1_over_3,
             constants::xi_to_2p_minus_2_over_3);
   const gfp s6 = constants::xi_to_p_squared_minus_1_over_6;
   EXPECT_EQ(s6 * s6, constants::xi_to_p_squared_minus_1_over_3);
   EXPECT_EQ(s6 * s6 * s6 * s6, constants::xi_to_2p_squared_minus_2_over_3);
   // β is a non-trivial cube root of unity with the published plain value.
   const gfp beta = constants::xi_to_2p_squared_minus_2_over_3;
   EXPECT_EQ(beta * beta * beta, gfp_one);
   EXPECT_EQ(from_montgomery(beta), bn256_test::limbs("59e26bcea0d48bacd4f263f1acdb5c4f5763473177fffffe"));
}

} // namespace
