// The assembly additions and subtractions against plain 384-bit arithmetic, and the unreduced
// operands that the tower hands to the Montgomery product.
#include "test_util.hpp"

#include <vector>

using namespace bls_test;

namespace {

using u128 = unsigned __int128;
using limbs = std::array<uint64_t, 6>;

const limbs P = fp::MODULUS.d;

// Plain 384-bit sum and difference; the bit out of the top limb is returned.
uint64_t plain_add(limbs& z, const limbs& x, const limbs& y) {
   uint64_t carry = 0;
   for (int i = 0; i < 6; ++i) {
      const u128 s = static_cast<u128>(x[i]) + y[i] + carry;
      z[i] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
   }
   return carry;
}

uint64_t plain_sub(limbs& z, const limbs& x, const limbs& y) {
   uint64_t borrow = 0;
   for (int i = 0; i < 6; ++i) {
      const u128 d = static_cast<u128>(x[i]) - y[i] - borrow;
      z[i] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
   }
   return borrow;
}

bool below(const limbs& a, const limbs& b) {
   limbs t;
   return plain_sub(t, a, b) != 0;
}

limbs ref_add(const limbs& x, const limbs& y) {
   limbs s, t;
   plain_add(s, x, y);
   return plain_sub(t, s, P) ? s : t;
}

limbs ref_sub(const limbs& x, const limbs& y) {
   limbs d, t;
   if (plain_sub(d, x, y)) plain_add(t, d, P), d = t;
   return d;
}

// x mod p for x below 2^384, by repeated subtraction (x is at most a few multiples of p here).
limbs ref_mod(limbs x) {
   limbs t;
   while (!plain_sub(t, x, P)) x = t;
   return x;
}

// A reduced value, with the edges 0, 1 and p - 1 mixed in.
fp edge_or_random(rng& r) {
   switch (r.next() % 6) {
   case 0: return fp();
   case 1: return fp(limbs{1, 0, 0, 0, 0, 0});
   case 2: {
      limbs pm1 = P;
      pm1[0] -= 1;
      return fp(pm1);
   }
   default: return r.element();
   }
}

// k*p - 1 for k = 2 or 4: the largest unreduced value the tower produces of each kind.
fp multiple_of_p_minus_1(int k) {
   limbs acc{};
   for (int i = 0; i < k; ++i) plain_add(acc, acc, P);
   limbs one{1, 0, 0, 0, 0, 0};
   plain_sub(acc, acc, one);
   return fp(acc);
}

void check_montgomery(const fp& x, const fp& y) {
   const fp xr(ref_mod(x.d)), yr(ref_mod(y.d));
   fp expected, a;
   __multiply(&expected, &xr, &yr);
   __multiply(&a, &x, &y);
   EXPECT_TRUE(a.equal(expected)) << "portable product of unreduced operands";
   EXPECT_TRUE(a.isValid());
   if (cpu_supports_bmi2_adx()) {
      fp b;
      __mul_ex(&b, &x, &y);
      EXPECT_TRUE(b.equal(expected)) << "BMI2/ADX product of unreduced operands";
   }
}

} // namespace

TEST(lazy_kernels, assembly_additions_match_plain_arithmetic) {
   rng r(11);
   for (int i = 0; i < 2000; ++i) {
      const fp x = edge_or_random(r), y = edge_or_random(r), w = edge_or_random(r);
      fp z;
      _add(&z, &x, &y);
      EXPECT_EQ(z.d, ref_add(x.d, y.d));
      _double(&z, &x);
      EXPECT_EQ(z.d, ref_add(x.d, x.d));
      _subtract(&z, &x, &y);
      EXPECT_EQ(z.d, ref_sub(x.d, y.d));
      _subtract2(&z, &x, &y, &w);
      EXPECT_EQ(z.d, ref_sub(ref_sub(x.d, y.d), w.d));
      limbs plain;
      plain_add(plain, x.d, y.d);
      _ladd(&z, &x, &y);
      EXPECT_EQ(z.d, plain);
      plain_sub(plain, x.d, y.d);
      _lsubtract(&z, &x, &y);
      EXPECT_EQ(z.d, plain);
      plain_sub(plain, P, x.d);
      __negate(&z, &x);
      EXPECT_EQ(z.d, plain);
      // x + p - y: below 2p and congruent to x - y.
      _lsubtract_p(&z, &x, &y);
      EXPECT_TRUE(below(z.d, multiple_of_p_minus_1(2).d) || z.d == multiple_of_p_minus_1(2).d);
      EXPECT_EQ(ref_mod(z.d), ref_sub(x.d, y.d));
   }
}

TEST(lazy_kernels, destination_may_be_any_operand) {
   rng r(12);
   const fp x = r.element(), y = r.element(), w = r.element();
   fp expected;
   _subtract2(&expected, &x, &y, &w);
   fp a = x, b = y, c = w;
   _subtract2(&a, &a, &y, &w);
   _subtract2(&b, &x, &b, &w);
   _subtract2(&c, &x, &y, &c);
   EXPECT_TRUE(a.equal(expected));
   EXPECT_TRUE(b.equal(expected));
   EXPECT_TRUE(c.equal(expected));
   _lsubtract_p(&expected, &x, &y);
   a = x;
   b = y;
   _lsubtract_p(&a, &a, &y);
   _lsubtract_p(&b, &x, &b);
   EXPECT_TRUE(a.equal(expected));
   EXPECT_TRUE(b.equal(expected));
}

// The tower multiplies sums left unreduced: a first operand below 4p with a second below 2p.
TEST(lazy_kernels, montgomery_product_of_unreduced_operands) {
   const fp four_p_1 = multiple_of_p_minus_1(4), two_p_1 = multiple_of_p_minus_1(2);
   check_montgomery(four_p_1, two_p_1);
   check_montgomery(two_p_1, two_p_1);
   check_montgomery(four_p_1, fp());
   rng r(13);
   for (int i = 0; i < 500; ++i) {
      fp a = edge_or_random(r), b = edge_or_random(r), c = edge_or_random(r), d = edge_or_random(r);
      fp x, y, s;
      _ladd(&s, &a, &b);
      _ladd(&x, &s, &c);
      _ladd(&x, &x, &d); // below 4p
      _ladd(&y, &a, &c); // below 2p
      check_montgomery(x, y);
      check_montgomery(y, y);
      _lsubtract_p(&y, &a, &b);
      check_montgomery(s, y);
   }
}

// Fp2 products with a first operand whose parts are below 2p equal those of the reduced operand.
TEST(lazy_kernels, fp2_product_with_an_unreduced_first_operand) {
   rng r(14);
   for (int i = 0; i < 300; ++i) {
      const fp2 a({edge_or_random(r), edge_or_random(r)}), b({edge_or_random(r), edge_or_random(r)});
      const fp2 y({edge_or_random(r), edge_or_random(r)});
      fp2 lazy, reduced, got, expected;
      detail::fp2_ladd(&lazy, &a, &b);
      detail::fp2_add(&reduced, &a, &b);
      detail::fp2_mul(&got, &lazy, &y);
      detail::fp2_mul(&expected, &reduced, &y);
      EXPECT_TRUE(got.equal(expected));
      EXPECT_TRUE(got.c0.isValid() && got.c1.isValid());
   }
}

// Fp6 products against the schoolbook formula over Fp2 (v^3 = 1 + u), parts at p - 1 included.
TEST(lazy_kernels, fp6_products_match_the_schoolbook_formula) {
   limbs pm1 = P;
   pm1[0] -= 1;
   const fp2 top({fp(pm1), fp(pm1)});
   rng r(15);
   std::vector<std::pair<fp6, fp6>> cases = {{fp6({top, top, top}), fp6({top, top, top})}};
   for (int i = 0; i < 100; ++i) cases.emplace_back(r.element6(), r.element6());
   for (const auto& [a, b] : cases) {
      const fp2* x[3] = {&a.c0, &a.c1, &a.c2};
      const fp2* y[3] = {&b.c0, &b.c1, &b.c2};
      fp2 acc[5];
      for (int i = 0; i < 3; ++i)
         for (int j = 0; j < 3; ++j) acc[i + j].addAssign(x[i]->multiply(*y[j]));
      const fp6 expected({acc[0].add(acc[3].mulByNonResidue()), acc[1].add(acc[4].mulByNonResidue()), acc[2]});
      EXPECT_TRUE(a.multiply(b).equal(expected));
      EXPECT_TRUE(a.square().equal(a.multiply(a)));
      const fp6 by01 = a.mulBy01(b.c0, b.c1);
      EXPECT_TRUE(by01.equal(a.multiply(fp6({b.c0, b.c1, fp2()}))));
   }
}

namespace {

// Fp2 product and square from reduced parts with the plain modular helpers above:
// (x0 y0 - x1 y1, x0 y1 + x1 y0) and (x0^2 - x1^2, 2 x0 x1).
fp mont(const fp& a, const fp& b) {
   fp r;
   __multiply(&r, &a, &b);
   return r;
}

fp2 ref_fp2_mul(const fp2& x, const fp2& y) {
   const fp x0(ref_mod(x.c0.d)), x1(ref_mod(x.c1.d));
   return fp2({fp(ref_sub(mont(x0, y.c0).d, mont(x1, y.c1).d)), fp(ref_add(mont(x0, y.c1).d, mont(x1, y.c0).d))});
}

fp2 ref_fp2_sqr(const fp2& x) {
   const fp c1 = mont(x.c0, x.c1);
   return fp2({fp(ref_sub(mont(x.c0, x.c0).d, mont(x.c1, x.c1).d)), fp(ref_add(c1.d, c1.d))});
}

// Parts of an unreduced first operand: the edges 0, 1, p - 1, p, 2p - 1 and values below 2p.
fp lazy_part(rng& r) {
   switch (r.next() % 5) {
   case 0: return multiple_of_p_minus_1(2);
   case 1: return fp(P);
   case 2: {
      fp a = r.element(), b = r.element(), s;
      _ladd(&s, &a, &b);
      return s;
   }
   default: return edge_or_random(r);
   }
}

} // namespace

// The Fp2 kernels of the tower against the plain formulas: the product with a first operand
// whose parts are below 2p and a reduced second one, the square of reduced values.
TEST(lazy_kernels, fp2_product_and_square_match_plain_arithmetic) {
   limbs pm1 = P;
   pm1[0] -= 1;
   const fp top(pm1), two_p_1 = multiple_of_p_minus_1(2);
   std::vector<std::pair<fp2, fp2>> cases = {
      {fp2({two_p_1, two_p_1}), fp2({top, top})},
      {fp2({top, top}), fp2({top, top})},
      {fp2({fp(), fp()}), fp2({top, top})},
      {fp2({two_p_1, fp()}), fp2({fp(), top})},
      {fp2({fp(P), two_p_1}), fp2({top, fp()})},
   };
   rng r(16);
   for (int i = 0; i < 400; ++i)
      cases.emplace_back(fp2({lazy_part(r), lazy_part(r)}), fp2({edge_or_random(r), edge_or_random(r)}));
   for (const auto& [x, y] : cases) {
      fp2 z;
      detail::fp2_mul(&z, &x, &y);
      EXPECT_TRUE(z.equal(ref_fp2_mul(x, y))) << "product";
      EXPECT_TRUE(z.c0.isValid() && z.c1.isValid());
      if (x.c0.isValid() && x.c1.isValid()) {
         // The square takes reduced operands only.
         detail::fp2_sqr(&z, &x);
         EXPECT_TRUE(z.equal(ref_fp2_sqr(x))) << "square";
      }
      detail::fp2_sqr(&z, &y);
      EXPECT_TRUE(z.equal(ref_fp2_sqr(y))) << "square";
   }
}

TEST(lazy_kernels, fp2_kernels_allow_the_destination_to_be_an_operand) {
   rng r(17);
   for (int i = 0; i < 20; ++i) {
      const fp2 x = r.element2(), y = r.element2();
      fp2 a = x, b = y, c = x;
      detail::fp2_mul(&a, &a, &y);
      EXPECT_TRUE(a.equal(ref_fp2_mul(x, y))) << "z = x";
      detail::fp2_mul(&b, &x, &b);
      EXPECT_TRUE(b.equal(ref_fp2_mul(x, y))) << "z = y";
      detail::fp2_mul(&c, &c, &c);
      EXPECT_TRUE(c.equal(ref_fp2_sqr(x))) << "z = x = y";
      c = x;
      detail::fp2_sqr(&c, &c);
      EXPECT_TRUE(c.equal(ref_fp2_sqr(x))) << "square in place";
   }
}

// The closing step of the cyclotomic square: 3a - 2z on the first six values, 3a + 2z on the
// last six, with 0, 1 and p - 1 in every position.
TEST(lazy_kernels, cyclotomic_combine_matches_plain_arithmetic) {
   rng r(18);
   for (int round = 0; round < 300; ++round) {
      fp z[12], a[12], expected[12];
      for (int i = 0; i < 12; ++i) {
         z[i] = edge_or_random(r);
         a[i] = edge_or_random(r);
         const limbs three_a = ref_add(ref_add(a[i].d, a[i].d), a[i].d);
         const limbs two_z = ref_add(z[i].d, z[i].d);
         expected[i] = fp(i < 6 ? ref_sub(three_a, two_z) : ref_add(three_a, two_z));
      }
      _cyclotomic_combine(z, a);
      for (int i = 0; i < 12; ++i) EXPECT_EQ(z[i].d, expected[i].d) << "value " << i;
   }
}

namespace {

// The cyclotomic square written with the value forms of Fp2: each new coefficient is three
// times a square part minus (first three) or plus (last three) twice the old one.
fp12 ref_cyclotomic_square(const fp12& x) {
   const auto a = fp12::fp4Square(x.c0.c0, x.c1.c1);
   const auto b = fp12::fp4Square(x.c1.c0, x.c0.c2);
   const auto c = fp12::fp4Square(x.c0.c1, x.c1.c2);
   const auto minus = [](const fp2& s, const fp2& old) { return s.dbl().add(s).subtract(old.dbl()); };
   const auto plus = [](const fp2& s, const fp2& old) { return s.dbl().add(s).add(old.dbl()); };
   return fp12({fp6({minus(a[0], x.c0.c0), minus(b[0], x.c0.c1), minus(c[0], x.c0.c2)}),
                fp6({plus(c[1].mulByNonResidue(), x.c1.c0), plus(a[1], x.c1.c1), plus(b[1], x.c1.c2)})});
}

} // namespace

// The cyclotomic square against the formula for any reduced value (the formula is the square
// only inside the cyclotomic subgroup, but the routine must compute it anywhere), with
// coefficients at 0 and p - 1, and inside the subgroup against the general square.
TEST(lazy_kernels, cyclotomic_square_matches_the_formula) {
   limbs pm1 = P;
   pm1[0] -= 1;
   const fp2 top({fp(pm1), fp(pm1)});
   rng r(19);
   std::vector<fp12> cases = {fp12(), fp12::one(), fp12({fp6({top, top, top}), fp6({top, top, top})})};
   for (int i = 0; i < 60; ++i) {
      fp12 x = r.element12();
      fp* parts = &x.c0.c0.c0;
      for (int k = 0; k < 12; ++k) {
         if (r.next() % 4 == 0) parts[k] = edge_or_random(r);
      }
      cases.push_back(x);
   }
   for (const fp12& x : cases) {
      EXPECT_TRUE(x.cyclotomicSquare().equal(ref_cyclotomic_square(x)));
      fp12 z = x;
      z.cyclotomicSquareAssign();
      EXPECT_TRUE(z.equal(ref_cyclotomic_square(x)));
   }
   // Inside the subgroup: x^((p^6 - 1)(p^2 + 1)).
   fp12 g = r.element12();
   g = g.frobeniusMap(6).multiply(g.inverse());
   g = g.frobeniusMap(2).multiply(g);
   EXPECT_TRUE(g.cyclotomicSquare().equal(g.square()));
}

// The Fp6 product against the schoolbook formula over Fp2 (v^3 = 1 + u), with coefficients at 0
// and p - 1, and multiplied in place by another value or by itself.
TEST(lazy_kernels, fp6_product_matches_the_schoolbook_formula_at_the_edges) {
   limbs pm1 = P;
   pm1[0] -= 1;
   const fp2 top({fp(pm1), fp(pm1)});
   const auto schoolbook = [](const fp6& a, const fp6& b) {
      const fp2* x[3] = {&a.c0, &a.c1, &a.c2};
      const fp2* y[3] = {&b.c0, &b.c1, &b.c2};
      fp2 acc[5];
      for (int i = 0; i < 3; ++i)
         for (int j = 0; j < 3; ++j) acc[i + j].addAssign(ref_fp2_mul(*x[i], *y[j]));
      return fp6({acc[0].add(acc[3].mulByNonResidue()), acc[1].add(acc[4].mulByNonResidue()), acc[2]});
   };
   rng r(20);
   std::vector<std::pair<fp6, fp6>> cases = {{fp6({top, top, top}), fp6({top, top, top})},
                                             {fp6({top, fp2(), top}), fp6({fp2(), top, fp2()})},
                                             {fp6(), fp6({top, top, top})}};
   for (int i = 0; i < 100; ++i) {
      fp6 a = r.element6(), b = r.element6();
      fp* parts = &a.c0.c0;
      for (int k = 0; k < 6; ++k) {
         if (r.next() % 3 == 0) parts[k] = edge_or_random(r);
      }
      cases.emplace_back(a, b);
   }
   for (const auto& [a, b] : cases) {
      const fp6 expected = schoolbook(a, b);
      EXPECT_TRUE(a.multiply(b).equal(expected));
      fp6 za = a, zz = a;
      za.multiplyAssign(b);
      zz.multiplyAssign(zz);
      EXPECT_TRUE(za.equal(expected)) << "in place";
      EXPECT_TRUE(zz.equal(schoolbook(a, a))) << "by itself";
   }
}
