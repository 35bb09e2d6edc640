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
