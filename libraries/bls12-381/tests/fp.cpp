// The field tower: Fp, Fp2, Fp6, Fp12 with their byte forms and constants.
#include "test_util.hpp"

using namespace bls_test;

namespace {

// The first flag turns on the check that a value is below p, the second the conversion into
// Montgomery form.
constexpr conv_opt both{true, true};
constexpr conv_opt neither{false, false};

// Writes limbs least significant byte first without using the library's own serializer, so the
// tests have an independent reference. Byte 9, for instance, is bits 8 to 15 of limb 1.
std::array<uint8_t, 48> le_of(const std::array<uint64_t, 6>& limbs) {
   std::array<uint8_t, 48> out{};
   for (size_t i = 0; i < 48; ++i) out[i] = static_cast<uint8_t>(limbs[i / 8] >> (8 * (i % 8)));
   return out;
}

// Takes the array by value, so the caller's copy keeps its order.
template <size_t N>
std::array<uint8_t, N> reversed(std::array<uint8_t, N> a) {
   std::reverse(a.begin(), a.end());
   return a;
}

// Built through the library, so it is stored in Montgomery form, unlike raw limb constants.
const fp MINUS_ONE = fp::one().negate();
const fp2 U({fp::zero(), fp::one()});

// x^(p^k) by repeated exponentiation by p.
fp12 pow_p(fp12 x, int k) {
   const auto& p = fp::MODULUS.d;
   for (int i = 0; i < k; ++i) {
      fp12 r = fp12::one();
      for (int limb = 5; limb >= 0; --limb)
         for (int b = 63; b >= 0; --b) {
            r = r.square();
            if ((p[static_cast<size_t>(limb)] >> b) & 1) r.multiplyAssign(x);
         }
      x = r;
   }
   return x;
}

} // namespace

// --------------------------------------------------------------------------------------- Fp

TEST(fp, byte_forms_and_the_range_check) {
   const auto p_le = le_of(fp::MODULUS.d);
   // The modulus is the smallest value to be refused. The second line shows that the check works
   // without the conversion as well.
   EXPECT_FALSE(fp::fromBytesLE(p_le, both).has_value());
   EXPECT_FALSE(fp::fromBytesBE(reversed(p_le), conv_opt{true, false}).has_value());
   ASSERT_TRUE(fp::fromBytesLE(p_le, neither).has_value());
   // With neither flag the limbs are stored as read, even though p is not a reduced value.
   EXPECT_TRUE(fp::fromBytesLE(p_le, neither)->equal(fp::MODULUS));
   EXPECT_TRUE(fp::fromBytesLE(p_le, conv_opt{false, true})->isZero()) << "p converts to p mod p";
   auto pm1 = p_le;
   // The lowest byte of p is nonzero, so the subtraction needs no borrow. This gives p-1, the
   // largest value to be accepted.
   pm1[0] -= 1;
   EXPECT_TRUE(fp::fromBytesLE(pm1, both).has_value());
   std::array<uint8_t, 48> one_le{};
   one_le[0] = 1;
   ASSERT_TRUE(fp::fromBytesLE(one_le, both).has_value());
   EXPECT_TRUE(fp::fromBytesLE(one_le, both)->isOne());
   // One is stored as R mod p. Asking for conversion writes the integer 1, while the raw form
   // writes the limbs of R1.
   EXPECT_EQ(one_le, fp::one().toBytesLE(from_mont::yes));
   EXPECT_EQ(le_of(fp::R1.d), fp::one().toBytesLE(from_mont::no));
   EXPECT_EQ(le_of(fp::R1.d), fp::one().toBytesLE(static_cast<from_mont>(2))) << "any other flag writes raw limbs";
   rng r(31);
   for (int i = 0; i < 20; ++i) {
      const fp x = r.element();
      for (from_mont fm : {from_mont::yes, from_mont::no}) {
         EXPECT_EQ(reversed(x.toBytesLE(fm)), x.toBytesBE(fm));
      }
      // Reading must undo exactly what writing did: a canonical form goes with both flags, a raw
      // form with neither.
      EXPECT_TRUE(fp::fromBytesBE(x.toBytesBE(from_mont::yes), both)->equal(x));
      EXPECT_TRUE(fp::fromBytesLE(x.toBytesLE(from_mont::no), neither)->equal(x));
   }
}

TEST(fp, predicates) {
   const fp two = fp_int(2);
   EXPECT_TRUE(fp::zero().isZero());
   EXPECT_TRUE(fp::one().isOne());
   EXPECT_TRUE(fp::one().isValid());
   EXPECT_FALSE(fp::MODULUS.isValid());
   EXPECT_TRUE(two.isOdd()) << "2R mod p is odd as stored";
   // sign() returns true for an even canonical value, so zero gives true and one gives false.
   // isOdd() instead looks at the stored limbs, and for 2 the two views disagree.
   EXPECT_TRUE(two.sign()) << "the canonical 2 is even";
   EXPECT_TRUE(fp::zero().sign());
   EXPECT_FALSE(fp::one().sign());
   // These neighbours straddle the middle of the field: an element counts as lexicographically
   // largest from (p+1)/2 upwards.
   const fp half = fp_hex("d0088f51cbff34d258dd3db21a5d66bb23ba5c279c2895fb39869507b587b120f55ffff58a9ffffdcff7fffffffd555");
   const fp half_plus = fp_hex("d0088f51cbff34d258dd3db21a5d66bb23ba5c279c2895fb39869507b587b120f55ffff58a9ffffdcff7fffffffd556");
   struct row {
      const char* what;
      fp x;
      bool largest;
      bool non_residue;
   };
   // Zero is reported as a non-residue although it has a root. As p is 3 modulo 8, both -1 and 2
   // are non-residues; so 1/2 = (p+1)/2 is one too, while its negative (p-1)/2 is a square.
   const row rows[] = {
      {"zero", fp::zero(), false, true},
      {"one", fp::one(), false, false},
      {"minus one", MINUS_ONE, true, true},
      {"(p-1)/2", half, false, false},
      {"(p+1)/2", half_plus, true, true},
      {"four", fp_int(4), false, false},
   };
   for (const auto& r : rows) {
      EXPECT_EQ(r.largest, r.x.isLexicographicallyLargest()) << r.what;
      EXPECT_EQ(r.non_residue, r.x.isQuadraticNonResidue()) << r.what;
   }
}

TEST(fp, arithmetic_identities) {
   rng r(32);
   for (int i = 0; i < 30; ++i) {
      const fp a = r.element();
      const fp b = r.element();
      EXPECT_TRUE(a.add(b).subtract(b).equal(a));
      EXPECT_TRUE(a.dbl().equal(a.add(a)));
      EXPECT_TRUE(a.add(a.negate()).isZero());
      EXPECT_TRUE(a.multiply(b).equal(b.multiply(a)));
      EXPECT_TRUE(a.square().equal(a.multiply(a)));
      EXPECT_TRUE(a.multiply(a.inverse()).isOne());
      // The two conversions must be inverse to each other for any element, whichever form it is
      // taken to be in.
      EXPECT_TRUE(a.toMont().fromMont().equal(a));
      // One variable runs through all the in-place operations: a + b - a leaves b, then it becomes
      // a*b, its square and finally twice that. A wrong step therefore spoils each later
      // comparison.
      fp c = a;
      c.addAssign(b);
      c.subtractAssign(a);
      EXPECT_TRUE(c.equal(b));
      c.multiplyAssign(a);
      EXPECT_TRUE(c.equal(a.multiply(b)));
      c.squareAssign();
      EXPECT_TRUE(c.equal(a.multiply(b).square()));
      c.doubleAssign();
      EXPECT_TRUE(c.equal(a.multiply(b).square().dbl()));
   }
   EXPECT_TRUE(fp::zero().negate().isZero());
   // Zero has no inverse; the convention is to return zero instead of failing.
   EXPECT_TRUE(fp::zero().inverse().isZero());
   EXPECT_TRUE(fp::one().inverse().isOne());
   // Stored integers 1 and 2 end the inversion loop early.
   for (uint64_t small : {1ULL, 2ULL}) {
      // The limbs are set directly, so x represents small/R, not small. The product must still be
      // the Montgomery one.
      const fp x(std::array<uint64_t, 6>{small, 0, 0, 0, 0, 0});
      EXPECT_TRUE(x.multiply(x.inverse()).isOne()) << small;
   }
   EXPECT_TRUE(fp::twoInv.multiply(fp_int(2)).isOne());
   EXPECT_TRUE(fp::B.equal(fp_int(4)));
}

TEST(fp, exponentiation_and_square_roots) {
   rng r(33);
   const fp x = r.element();
   // A zero exponent gives one, even for base zero.
   EXPECT_TRUE(x.exp(std::array<uint64_t, 6>{}).isOne());
   EXPECT_TRUE(fp::zero().exp(std::array<uint64_t, 6>{}).isOne());
   EXPECT_TRUE(x.exp(std::array<uint64_t, 6>{1}).equal(x));
   // A high zero limb must not change the result: {5, 0} is still 5, checked as x^4 * x.
   EXPECT_TRUE(x.exp(std::array<uint64_t, 2>{5, 0}).equal(x.square().square().multiply(x)));
   // Exponent limbs run from least significant up, so {0, 1} is 2^64, the square of x^(2^63). This
   // crosses the limb boundary.
   EXPECT_TRUE(x.exp(std::array<uint64_t, 2>{0, 1}).equal(x.exp(std::array<uint64_t, 1>{1ULL << 63}).square()));
   // Starts at 9 to show that taking the root of zero really overwrites the output.
   fp out = fp_int(9);
   EXPECT_TRUE(fp::zero().sqrt(out));
   EXPECT_TRUE(out.isZero());
   EXPECT_FALSE(MINUS_ONE.sqrt(out));
   // The output is written even when the call reports failure. The candidate then squares to the
   // negated input, here -(-1) = 1.
   EXPECT_TRUE(out.square().isOne());
   for (int i = 0; i < 20; ++i) {
      const fp a = r.element();
      fp root;
      const bool ok = a.sqrt(root);
      // The success flag must agree with the residue test. For a nonzero element the candidate
      // always squares to a or to -a, as p is 3 modulo 4, and the sign tells which case occurred.
      EXPECT_EQ(!a.isQuadraticNonResidue(), ok);
      if (ok) {
         EXPECT_TRUE(root.square().equal(a));
      } else {
         EXPECT_TRUE(root.square().equal(a.negate()));
      }
      fp self = a.square();
      EXPECT_TRUE(self.sqrt(self)) << "the output may be the element itself";
      // Compares squares, because either a or -a may come back as the root.
      EXPECT_TRUE(self.square().equal(a.square()));
   }
   // A cube root of unity other than one; phi() multiplies by it, so phi(1) shows it directly.
   const fp beta = fp::glvPhi1;
   EXPECT_TRUE(beta.square().multiply(beta).isOne());
   EXPECT_FALSE(beta.isOne());
   EXPECT_TRUE(fp::one().phi().equal(beta));
}

TEST(fp, raw_shifts) {
   // These work on plain 384-bit integers without reduction. Doubling 2^383 shifts the only set
   // bit out, so mul2 returns 1 and leaves zero.
   fp top(std::array<uint64_t, 6>{0, 0, 0, 0, 0, 1ULL << 63});
   EXPECT_EQ(1u, top.mul2());
   EXPECT_TRUE(top.isZero());
   fp low(std::array<uint64_t, 6>{3, 1, 0, 0, 0, 0});
   EXPECT_EQ(0u, low.mul2());
   EXPECT_EQ((std::array<uint64_t, 6>{6, 2, 0, 0, 0, 0}), low.d);
   // The argument of div2 becomes the new top bit, so a carry returned by mul2 can be put back.
   // Here {6, 2} halves to {3, 1} with bit 63 of the last limb set.
   low.div2(1);
   EXPECT_EQ((std::array<uint64_t, 6>{3, 1, 0, 0, 0, 1ULL << 63}), low.d);
   // Halving {3, 1} drops the lowest bit and moves bit 0 of limb 1 into bit 63 of limb 0, while
   // the former top bit drops to bit 62.
   low.div2(0);
   EXPECT_EQ((std::array<uint64_t, 6>{0x8000000000000001ULL, 0, 0, 0, 0, 1ULL << 62}), low.d);
}

// -------------------------------------------------------------------------------------- Fp2

TEST(fp2, u_squared_is_minus_one_and_the_special_products) {
   const fp2 minus_one({MINUS_ONE, fp::zero()});
   EXPECT_TRUE(U.multiply(U).equal(minus_one));
   EXPECT_TRUE(U.square().equal(minus_one));
   EXPECT_TRUE(fp2::negativeOne2.equal(minus_one));
   // The non-residue is 1 + u, and the curve constant B in Fp2 is 4 times it.
   EXPECT_TRUE(fp2::one().mulByNonResidue().equal(fp2({fp::one(), fp::one()})));
   EXPECT_TRUE(fp2::one().mulByB().equal(fp2::B));
   EXPECT_TRUE(fp2::B.equal(fp2({fp_int(4), fp_int(4)})));
   // Since u * (-u) = 1, the inverse of u is its negative.
   EXPECT_TRUE(U.inverse().equal(U.negate()));
   EXPECT_TRUE(fp2::zero().inverse().isZero());
   rng r(34);
   for (int i = 0; i < 20; ++i) {
      const fp2 a = r.element2();
      const fp2 b = r.element2();
      const fp f = r.element();
      EXPECT_TRUE(a.multiply(a.inverse()).isOne());
      EXPECT_TRUE(a.square().equal(a.multiply(a)));
      EXPECT_TRUE(a.multiply(b).equal(b.multiply(a)));
      // The special products are checked against the general multiplication with the same factor
      // written out in full.
      EXPECT_TRUE(a.mulByB().equal(a.multiply(fp2::B)));
      EXPECT_TRUE(a.mulByNonResidue().equal(a.multiply(fp2({fp::one(), fp::one()}))));
      EXPECT_TRUE(a.mulByFq(f).equal(a.multiply(fp2({f, fp::zero()}))));
      EXPECT_TRUE(a.add(b).subtract(b).equal(a));
      EXPECT_TRUE(a.dbl().equal(a.add(a)));
      EXPECT_TRUE(a.conjugate().conjugate().equal(a));
      fp2 self = a;
      // Both operands and the result are one object here, so each coordinate must be read before
      // it is overwritten.
      self.multiplyAssign(self);
      EXPECT_TRUE(self.equal(a.square())) << "multiplying in place by itself squares";
      // Raising to p conjugates and doing it twice is the identity, so only the parity of the
      // power counts. Below, 3 and 5 are both odd and cancel out.
      EXPECT_TRUE(a.frobeniusMap(1).equal(a.conjugate()));
      EXPECT_TRUE(a.frobeniusMap(2).equal(a));
      fp2 c = a;
      c.frobeniusMapAssign(3);
      c.frobeniusMapAssign(5);
      EXPECT_TRUE(c.equal(a));
      EXPECT_TRUE(a.exp(fp::MODULUS.d).equal(a.conjugate())) << "a^p is the conjugate";
   }
   EXPECT_TRUE(U.exp(std::array<uint64_t, 6>{}).isOne());
}

TEST(fp2, square_roots) {
   fp2 out;
   EXPECT_TRUE(fp2::zero().sqrt(out));
   EXPECT_TRUE(out.isZero());
   EXPECT_TRUE(fp2::zero().isQuadraticNonResidue());
   EXPECT_TRUE(fp2::negativeOne2.sqrt(out));
   // The values u and -u both square to -1. The test fixes which root is returned, so a rewrite
   // that picks the other one fails here; the same goes for the root of one below.
   EXPECT_TRUE(out.equal(U.negate())) << "-1 takes the first branch and gives -u";
   EXPECT_TRUE(fp2::one().sqrt(out));
   EXPECT_TRUE(out.equal(fp2::negativeOne2)) << "one takes the second branch and gives -1";
   rng r(35);
   for (int i = 0; i < 30; ++i) {
      // If an element is not a square in Fp then its negative is, and a root of that times u is
      // the wanted root.
      const fp2 base({r.element(), fp::zero()});
      EXPECT_TRUE(base.sqrt(out)) << "every base-field element is a square in Fp2";
      EXPECT_TRUE(out.square().equal(base));
      const fp2 a = r.element2();
      const bool ok = a.sqrt(out);
      EXPECT_EQ(!a.isQuadraticNonResidue(), ok);
      // After a failure the output is not examined, unlike in the Fp test, so its content is left
      // open.
      if (ok) {
         EXPECT_TRUE(out.square().equal(a));
      }
   }
}

TEST(fp2, sign_and_order) {
   const fp two = fp_int(2), three = fp_int(3);
   struct row {
      const char* what;
      fp2 x;
      bool sign;
      bool largest;
   };
   // The sign follows the parity of c0 and falls back on c1 only when c0 is zero: (0, 3) is
   // decided by the 3, but (2, 3) by the 2. The ordering works the other way round: c1 decides,
   // and c0 only when c1 is zero, as in (-1, 0).
   const row rows[] = {
      {"(0, 2)", fp2({fp::zero(), two}), true, false},
      {"(0, 3)", fp2({fp::zero(), three}), false, false},
      {"(3, 2)", fp2({three, two}), false, false},
      {"(2, 3)", fp2({two, three}), true, false},
      {"(-1, 0)", fp2({MINUS_ONE, fp::zero()}), true, true},
      {"(1, -1)", fp2({fp::one(), MINUS_ONE}), false, true},
      {"(-1, 1)", fp2({MINUS_ONE, fp::one()}), true, false},
      {"zero", fp2::zero(), true, false},
   };
   for (const auto& r : rows) {
      EXPECT_EQ(r.sign, r.x.sign()) << r.what;
      EXPECT_EQ(r.largest, r.x.isLexicographicallyLargest()) << r.what;
   }
}

TEST(fp2, byte_forms) {
   rng r(36);
   const fp2 a = r.element2();
   const auto le = a.toBytesLE(from_mont::yes);
   const auto be = a.toBytesBE(from_mont::yes);
   // The little-endian form begins with c0 and the big-endian form with c1, so each is the full
   // byte reversal of the other.
   EXPECT_EQ(reversed(le), be);
   const auto c1be = a.c1.toBytesBE(from_mont::yes);
   EXPECT_TRUE(std::equal(c1be.begin(), c1be.end(), be.begin()));
   const auto c0le = a.c0.toBytesLE(from_mont::yes);
   EXPECT_TRUE(std::equal(c0le.begin(), c0le.end(), le.begin()));
   EXPECT_TRUE(fp2::fromBytesLE(le, both)->equal(a));
   EXPECT_TRUE(fp2::fromBytesBE(be, both)->equal(a));
   const auto p_le = le_of(fp::MODULUS.d);
   // Puts p into c0 at offset 0 and into c1 at offset 48, to show that the range check covers both
   // halves.
   for (size_t half : {size_t{0}, size_t{48}}) {
      auto bad = le;
      std::copy(p_le.begin(), p_le.end(), bad.begin() + static_cast<std::ptrdiff_t>(half));
      EXPECT_FALSE(fp2::fromBytesLE(bad, both).has_value()) << half;
      EXPECT_TRUE(fp2::fromBytesLE(bad, neither).has_value()) << half;
      EXPECT_FALSE(fp2::fromBytesBE(reversed(bad), both).has_value()) << half;
   }
}

TEST(fp2, constants_of_the_endomorphism) {
   // psiX = 1 / xi^((p-1)/3), psiY = 1 / xi^((p-1)/2).
   const fp2 xi({fp::one(), fp::one()});
   // Computed with plain exponentiation, so the constants are checked without the Frobenius code.
   const fp2 xi_p = xi.exp(fp::MODULUS.d);
   EXPECT_TRUE(fp2::psiX.c0.isZero());
   // psiX^3 = 1/xi^(p-1) = xi / xi^p and psiY^2 likewise.
   const fp2 ratio = xi.multiply(xi_p.inverse());
   EXPECT_TRUE(fp2::psiX.square().multiply(fp2::psiX).equal(ratio));
   // Squaring and cubing avoid computing the roots themselves. Consequently this line alone does
   // not distinguish psiY from its negative.
   EXPECT_TRUE(fp2::psiY.square().equal(ratio));
}

// -------------------------------------------------------------------------------------- Fp6

TEST(fp6, field_operations) {
   rng r(37);
   // The inverse of zero is zero at each level of the tower, so callers get no failure signal.
   EXPECT_TRUE(fp6::zero().inverse().isZero());
   EXPECT_EQ((std::array<uint8_t, 288>{}), fp6::zero().toBytesLE(from_mont::yes));
   EXPECT_EQ((std::array<uint8_t, 288>{}), fp6::zero().toBytesBE(from_mont::no));
   const auto one_le = fp6::one().toBytesLE(from_mont::yes);
   EXPECT_EQ(1, one_le[0]);
   // Only the first of the 288 bytes is set, which places the lowest coefficient at the front of
   // the little-endian form.
   EXPECT_EQ(287, std::count(one_le.begin(), one_le.end(), 0));
   const auto one_raw = fp6::one().toBytesLE(from_mont::no);
   const auto r1 = le_of(fp::R1.d);
   EXPECT_TRUE(std::equal(r1.begin(), r1.end(), one_raw.begin()));
   for (int i = 0; i < 10; ++i) {
      const fp6 a = r.element6();
      const fp6 b = r.element6();
      const fp2 b0 = r.element2(), b1 = r.element2();
      EXPECT_TRUE(fp6::one().multiply(a).equal(a));
      EXPECT_TRUE(a.multiply(a.inverse()).isOne());
      EXPECT_TRUE(a.square().equal(a.multiply(a)));
      fp6 self = a;
      self.multiplyAssign(self);
      EXPECT_TRUE(self.equal(a.square()));
      EXPECT_TRUE(a.multiply(b).equal(b.multiply(a)));
      // The short forms skip coefficients known to be zero, so they must match the full product
      // with those zeros filled in.
      EXPECT_TRUE(a.mulBy01(b0, b1).equal(a.multiply(fp6({b0, b1, fp2::zero()}))));
      EXPECT_TRUE(a.mulBy1(b1).equal(a.multiply(fp6({fp2::zero(), b1, fp2::zero()}))));
      EXPECT_TRUE(a.mulByNonResidue().equal(a.multiply(fp6({fp2::zero(), fp2::one(), fp2::zero()}))));
      // Here the non-residue is v, and three multiplications by v equal one by v^3 = 1 + u.
      EXPECT_TRUE(a.mulByNonResidue().mulByNonResidue().mulByNonResidue().equal(
         a.mulByBaseField(fp2({fp::one(), fp::one()}))));
      EXPECT_TRUE(a.add(b).subtract(b).equal(a));
      EXPECT_TRUE(a.dbl().equal(a.add(a)));
      EXPECT_TRUE(a.add(a.negate()).isZero());
      EXPECT_EQ(reversed(a.toBytesLE(from_mont::yes)), a.toBytesBE(from_mont::yes));
      // The map has period 6 on Fp6, so powers 0, 6 and 12 leave the element alone. The loop to 13
      // goes twice past the period, to check that the in-place form wraps as the returning form
      // does.
      for (uint64_t k : {0ULL, 6ULL, 12ULL}) EXPECT_TRUE(a.frobeniusMap(k).equal(a)) << k;
      for (uint64_t k = 0; k < 14; ++k) {
         fp6 c = a;
         c.frobeniusMapAssign(k);
         EXPECT_TRUE(c.equal(a.frobeniusMap(k))) << k;
      }
      // The Frobenius map is a ring homomorphism.
      EXPECT_TRUE(a.multiply(b).frobeniusMap(1).equal(a.frobeniusMap(1).multiply(b.frobeniusMap(1))));
      // Powers add up when maps are composed: p followed by p^2 is p^3.
      EXPECT_TRUE(a.frobeniusMap(1).frobeniusMap(2).equal(a.frobeniusMap(3)));
   }
}

TEST(fp6, equality_compares_stored_limbs) {
   // p and 0 are the same residue but different limbs: readable only without the range check.
   std::array<uint8_t, 288> bytes{};
   const auto p_le = le_of(fp::MODULUS.d);
   // Only the first coordinate is p; the other bytes stay zero. Without the conversion nothing
   // reduces it.
   std::copy(p_le.begin(), p_le.end(), bytes.begin());
   const auto x = fp6::fromBytesLE(bytes, neither);
   ASSERT_TRUE(x.has_value());
   EXPECT_FALSE(x->equal(fp6::zero()));
   EXPECT_FALSE(x->isZero());
   EXPECT_FALSE(fp6::fromBytesLE(bytes, both).has_value());
}

// ------------------------------------------------------------------------------------- Fp12

TEST(fp12, field_operations) {
   rng r(38);
   EXPECT_TRUE(fp12::zero().inverse().isZero());
   EXPECT_TRUE(fp12::one().isGtValid());
   // Zero is not in the target group, and a random element drawn below is practically certain not
   // to be.
   EXPECT_FALSE(fp12::zero().isGtValid());
   const auto one_le = fp12::one().toBytesLE(from_mont::yes);
   EXPECT_EQ(1, one_le[0]);
   EXPECT_EQ(575, std::count(one_le.begin(), one_le.end(), 0));
   for (int i = 0; i < 5; ++i) {
      const fp12 a = r.element12();
      const fp12 b = r.element12();
      EXPECT_FALSE(a.isGtValid());
      EXPECT_TRUE(a.multiply(a.inverse()).isOne());
      EXPECT_TRUE(a.square().equal(a.multiply(a)));
      fp12 self = a;
      self.multiplyAssign(self);
      EXPECT_TRUE(self.equal(a.square()));
      EXPECT_TRUE(a.multiply(b).equal(b.multiply(a)));
      // Six applications negate the c1 half, which is exactly conjugation.
      EXPECT_TRUE(a.frobeniusMap(6).equal(a.conjugate()));
      EXPECT_TRUE(a.add(b).subtract(b).equal(a));
      EXPECT_TRUE(a.dbl().equal(a.add(a)));
      EXPECT_TRUE(a.add(a.negate()).isZero());
      EXPECT_EQ(reversed(a.toBytesLE(from_mont::no)), a.toBytesBE(from_mont::no));
      const fp2 b0 = r.element2(), b1 = r.element2(), b4 = r.element2();
      fp12 sparse = a;
      sparse.mulBy014Assign(b0, b1, b4);
      // The name's digits count the Fp2 coefficients across both halves: 0 and 1 lie in c0, while
      // 4 is the middle one of c1. The full element spells out the zeros that the sparse routine
      // leaves out.
      const fp12 full({fp6({b0, b1, fp2::zero()}), fp6({fp2::zero(), b4, fp2::zero()})});
      EXPECT_TRUE(sparse.equal(a.multiply(full)));
      // Squares b0 + b1*t where t^2 is the non-residue: the first part is b0^2 + b1^2 * (1+u), the
      // second 2*b0*b1.
      const auto [s0, s1] = fp12::fp4Square(b0, b1);
      EXPECT_TRUE(s0.equal(b0.square().add(b1.square().mulByNonResidue())));
      EXPECT_TRUE(s1.equal(b0.multiply(b1).dbl()));
   }
}

TEST(fp12, frobenius_map_is_raising_to_p_powers) {
   rng r(39);
   const fp12 a = r.element12();
   // Holds a^(p^k) at the start of each round and is raised to p at the end. After twelve rounds
   // it must have come back to a, as the check after the loop confirms.
   fp12 expected = a;
   for (uint64_t k = 0; k < 12; ++k) {
      EXPECT_TRUE(a.frobeniusMap(k).equal(expected)) << k;
      fp12 c = a;
      c.frobeniusMapAssign(k);
      EXPECT_TRUE(c.equal(expected)) << k;
      expected = pow_p(expected, 1);
   }
   EXPECT_TRUE(expected.equal(a)) << "x^(p^12) = x";
   EXPECT_TRUE(a.frobeniusMap(13).equal(a.frobeniusMap(1))) << "powers past the table wrap";
}

TEST(fp12, cyclotomic_squaring_holds_inside_the_subgroup_only) {
   rng r(40);
   const fp12 x = r.element12();
   // This raises x to p^6 - 1, and the next line raises the result to p^2 + 1. Together they carry
   // any nonzero element into the cyclotomic subgroup, where the short squaring formula is valid.
   fp12 y = x.frobeniusMap(6).multiply(x.inverse());
   y = y.frobeniusMap(2).multiply(y);
   EXPECT_TRUE(y.cyclotomicSquare().equal(y.square()));
   fp12 z = y;
   z.cyclotomicSquareAssign();
   EXPECT_TRUE(z.equal(y.square()));
   EXPECT_TRUE(y.conjugate().multiply(y).isOne()) << "the conjugate is the inverse in the subgroup";
   // The raw random element was not projected, so the short formula gives a different result from
   // true squaring. Use it only on values known to be in the subgroup.
   EXPECT_FALSE(x.cyclotomicSquare().equal(x.square()));
}

TEST(fp12, byte_forms_read_back) {
   rng r(41);
   const fp12 a = r.element12();
   for (from_mont fm : {from_mont::yes, from_mont::no}) {
      // Pairs each written form with its matching reader flags; mixing them would change the value
      // by a factor of R.
      const conv_opt opt = fm == from_mont::yes ? both : neither;
      const auto le = a.toBytesLE(fm);
      const auto be = a.toBytesBE(fm);
      EXPECT_TRUE(fp12::fromBytesLE(le, opt)->equal(a));
      EXPECT_TRUE(fp12::fromBytesBE(be, opt)->equal(a));
      // Reversing the little-endian bytes must give a valid big-endian form across the whole
      // tower, not just within each coordinate.
      EXPECT_TRUE(fp12::fromBytesBE(reversed(le), opt)->equal(a));
      const auto le6 = a.c1.toBytesLE(fm);
      EXPECT_TRUE(fp6::fromBytesLE(le6, opt)->equal(a.c1));
      EXPECT_TRUE(fp6::fromBytesBE(a.c1.toBytesBE(fm), opt)->equal(a.c1));
   }
   // The last 48 bytes of the LE form are c1.c2.c1; p there is refused only with validate.
   auto le = a.toBytesLE(from_mont::yes);
   const auto p_le = le_of(fp::MODULUS.d);
   std::copy(p_le.begin(), p_le.end(), le.end() - 48);
   EXPECT_FALSE(fp12::fromBytesLE(le, both).has_value());
   EXPECT_TRUE(fp12::fromBytesLE(le, conv_opt{false, true}).has_value());
   // After the reversal p stands in the first 48 bytes, so the big-endian reader must refuse it
   // there.
   EXPECT_FALSE(fp12::fromBytesBE(reversed(le), both).has_value());
   auto le6 = a.c0.toBytesLE(from_mont::yes);
   // Offset 96 skips the whole of the first Fp2 coefficient, so p lands in c1.c0 of the Fp6
   // element, away from both ends.
   std::copy(p_le.begin(), p_le.end(), le6.begin() + 96);
   EXPECT_FALSE(fp6::fromBytesLE(le6, both).has_value());
}
