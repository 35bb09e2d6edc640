// Multi-limb integers, long division and the scalar functions built on them.
#include "test_util.hpp"

using namespace bls_test;

namespace {

// Four limbs, least significant first, of the value that the tests below call r.
const std::array<uint64_t, 4> R = fp::Q;

// a == q*b + r and r < b, checked limb by limb with schoolbook arithmetic.
void expect_division(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
   const int sa = static_cast<int>(a.size());
   const int sb = static_cast<int>(b.size());
   // The division works on zero-padded copies, so the checks can still use a and b as they were
   // passed. The remainder has 18 limbs because it is later added to an 18-limb sum.
   uint64_t aa[16] = {}, bb[16] = {}, q[16] = {}, r[18] = {};
   std::copy(a.begin(), a.end(), aa);
   std::copy(b.begin(), b.end(), bb);
   bn_divn_low(q, r, aa, sa, bb, sb);
   EXPECT_EQ(-1, dv_cmp(r, b.data(), sb)) << "remainder below divisor, sa " << sa << " sb " << sb << " btop " << b.back();
   uint64_t back[18] = {};
   // A quotient has at most sa - sb + 1 limbs, for example 3 for eight limbs divided by six.
   // Divisors must not be longer than the dividend, or this loop would add nothing.
   for (int i = 0; i <= sa - sb; ++i) {
      uint64_t row[18] = {};
      // Each quotient limb gives one row of the product. The carry becomes the row's top limb, and
      // the shift by i limbs gives the row its weight of 2^(64i).
      const uint64_t carry = bn_mul1_low(row, b.data(), q[i], sb);
      row[sb] = carry;
      uint64_t shifted[18] = {};
      dv_lshd(shifted, row, 18, i);
      bn_addn_low(back, back, shifted, 18);
   }
   bn_addn_low(back, back, r, 18);
   std::vector<uint64_t> expect(a);
   // Padding the dividend to 18 limbs makes the comparison also demand zeros above it, so a
   // quotient that is too large is caught.
   expect.resize(18, 0);
   EXPECT_EQ(0, dv_cmp(back, expect.data(), 18)) << "quotient * divisor + remainder is the dividend";
}

} // namespace

TEST(long_division, by_r_and_by_p) {
   // Value below r: remainder is the value, quotient zero.
   {
      // The dividend is passed as six limbs although the top two are zero, so the quotient still
      // has 6 - 4 + 1 = 3 limbs to check.
      uint64_t a[9] = {5, 6, 7, 8, 0, 0}, b[9] = {R[0], R[1], R[2], R[3]}, q[9] = {}, r[9] = {};
      bn_divn_low(q, r, a, 6, b, 4);
      EXPECT_EQ((std::vector<uint64_t>{5, 6, 7, 8}), std::vector<uint64_t>(r, r + 4));
      EXPECT_EQ((std::vector<uint64_t>{0, 0, 0}), std::vector<uint64_t>(q, q + 3));
   }
   // r*k + m leaves m and k.
   {
      const uint64_t k = 0x123456789abcdefULL;
      uint64_t a[9] = {};
      // The returned carry is the fifth limb of r*k. Without it the dividend would be cut to 256
      // bits.
      a[4] = bn_mul1_low(a, R.data(), k, 4);
      // The top limb 9 is far below the top limb of r, so m < r. It must therefore come back whole
      // as the remainder and leave the quotient at k.
      const uint64_t m[5] = {9, 9, 9, 9, 0};
      bn_addn_low(a, a, m, 5);
      uint64_t b[9] = {R[0], R[1], R[2], R[3]}, q[9] = {}, r[9] = {};
      bn_divn_low(q, r, a, 5, b, 4);
      EXPECT_EQ((std::vector<uint64_t>{9, 9, 9, 9}), std::vector<uint64_t>(r, r + 4));
      EXPECT_EQ(k, q[0]);
      EXPECT_EQ(0u, q[1]);
   }
   rng g(21);
   const std::vector<uint64_t> r4(R.begin(), R.end());
   const std::vector<uint64_t> p6(fp::MODULUS.d.begin(), fp::MODULUS.d.end());
   for (int i = 0; i < 100; ++i) {
      std::vector<uint64_t> a8(8), a6(6), a4(4);
      for (auto& v : a8) v = g.next();
      for (auto& v : a6) v = g.next();
      for (auto& v : a4) v = g.next();
      expect_division(a8, p6);
      expect_division(a6, r4);
      // With equal lengths the quotient is a single small limb: 2^256 / r is about 2.2, so it can
      // only be 0, 1 or 2.
      expect_division(a4, r4);
      // Divisors with the top bit already set and with small top limbs.
      expect_division(a8, {g.next(), g.next(), g.next() | (1ULL << 63)});
      expect_division(a6, {g.next(), 1});
   }
   // Dividend limbs equal to the divisor's top limb exercise the all-ones estimate.
   expect_division({0, 0, ~0ULL, ~0ULL, ~0ULL, ~0ULL}, {~0ULL, ~0ULL, ~0ULL, ~0ULL});
   expect_division({~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, 0x73eda753299d7d48ULL}, r4);
}

TEST(scalar_functions, exact_addition) {
   // (r - 1) + 1 gives r itself and not zero, so a caller that needs a value below r has to reduce
   // the sum.
   EXPECT_EQ(R, scalar::add({R[0] - 1, R[1], R[2], R[3]}, {1, 0, 0, 0})) << "no reduction";
   EXPECT_EQ((std::array<uint64_t, 4>{0, 0, 0, 1}), scalar::add({~0ULL, ~0ULL, ~0ULL, 0}, {1, 0, 0, 0}));
   try {
      // The sum is 2^256, which needs a fifth limb. The carry out of the top limb is reported by
      // an exception instead of being dropped.
      scalar::add({~0ULL, ~0ULL, ~0ULL, ~0ULL}, {1, 0, 0, 0});
      ADD_FAILURE() << "no exception";
   } catch (const std::invalid_argument& e) {
      // The exact message is part of the test, so rewording it in the library fails here.
      EXPECT_STREQ("std::array c not large enough to store result!", e.what());
   }
}

TEST(scalar_functions, byte_readers) {
   std::array<uint8_t, 32> be{};
   // The same bytes give two values: the last byte weighs 1 in big-endian order and 2^248 in
   // little-endian order, which puts it at the top of limb 3.
   be[31] = 1;
   EXPECT_EQ((std::array<uint64_t, 4>{1, 0, 0, 0}), scalar::fromBytesBE<4>(be));
   EXPECT_EQ((std::array<uint64_t, 4>{0, 0, 0, 0x0100000000000000ULL}), scalar::fromBytesLE<4>(be));
   std::array<uint8_t, 64> b64{};
   for (size_t i = 0; i < 64; ++i) b64[i] = static_cast<uint8_t>(i);
   const auto l = scalar::fromBytesBE<8>(b64);
   // Limb 0 comes from the last eight bytes, 56 to 63 or 0x38 to 0x3f, and limb 7 from the first
   // eight.
   EXPECT_EQ(0x38393a3b3c3d3e3fULL, l[0]);
   EXPECT_EQ(0x0001020304050607ULL, l[7]);
   EXPECT_EQ(b64, scalar::toBytesBE<8>(l));
}

TEST(scalar_functions, reduction_modulo_p_and_r) {
   std::array<uint64_t, 8> x{};
   std::copy(fp::MODULUS.d.begin(), fp::MODULUS.d.end(), x.begin());
   EXPECT_TRUE(fp::modPrime<8>(x).isZero());
   x[0] += 1;
   EXPECT_TRUE(fp::modPrime<8>(x).isOne());
   rng g(22);
   for (int i = 0; i < 20; ++i) {
      const fp e = g.element();
      std::array<uint64_t, 8> v{};
      std::copy(e.d.begin(), e.d.end(), v.begin());
      // v holds the raw limbs of e, which modPrime reads as a plain integer. Its result is in
      // Montgomery form, so it is compared with e.toMont() and not with e.
      EXPECT_TRUE(fp::modPrime<8>(v).equal(e.toMont()));
      // Adding p * 2^128 does not change the residue.
      uint64_t shifted[8] = {};
      // An offset of two limbs multiplies by 2^128. The six limbs of p then fill positions 2 to 7,
      // and the sum stays within eight limbs.
      std::copy(fp::MODULUS.d.begin(), fp::MODULUS.d.end(), shifted + 2);
      bn_addn_low(v.data(), v.data(), shifted, 8);
      EXPECT_TRUE(fp::modPrime<8>(v).equal(e.toMont()));
   }
   EXPECT_EQ((std::array<uint64_t, 4>{}), reduce_mod_r<4>(R));
   EXPECT_EQ((std::array<uint64_t, 4>{3, 0, 0, 0}), reduce_mod_r<6>(std::array<uint64_t, 6>{R[0] + 3, R[1], R[2], R[3], 0, 0}));
}

TEST(limb_routines, shifts_adds_and_comparisons) {
   const uint64_t a[3] = {0x8000000000000001ULL, 0x8000000000000000ULL, 0x1ULL};
   uint64_t c[3] = {};
   EXPECT_EQ(0u, bn_lshb_low(c, a, 3, 1));
   // Each top bit moves into the next limb: 0x8000000000000001 becomes 2 and carries 1, the middle
   // limb becomes 0 + 1, and the last becomes 2 + 1 = 3.
   EXPECT_EQ((std::vector<uint64_t>{2, 1, 3}), std::vector<uint64_t>(c, c + 3));
   // The return value holds the bits shifted out at the bottom, here the lowest bit of a.
   EXPECT_EQ(1u, bn_rshb_low(c, a, 3, 1));
   EXPECT_EQ((std::vector<uint64_t>{0x4000000000000000ULL, 0xc000000000000000ULL, 0}), std::vector<uint64_t>(c, c + 3));
   // A zero shift must be a plain copy. Taking the carry with a shift by 64 - 0 would be undefined
   // in C++ for a 64-bit limb.
   EXPECT_EQ(0u, bn_lshb_low(c, a, 3, 0));
   EXPECT_EQ((std::vector<uint64_t>(a, a + 3)), std::vector<uint64_t>(c, c + 3));
   const uint64_t ones[2] = {~0ULL, ~0ULL};
   uint64_t d[2] = {};
   EXPECT_EQ(1u, bn_add1_low(d, ones, 1, 2));
   EXPECT_EQ((std::vector<uint64_t>{0, 0}), std::vector<uint64_t>(d, d + 2));
   const uint64_t zeros[2] = {0, 0};
   EXPECT_EQ(1u, bn_sub1_low(d, zeros, 1, 2));
   EXPECT_EQ((std::vector<uint64_t>{~0ULL, ~0ULL}), std::vector<uint64_t>(d, d + 2));
   // 0 - (2^128 - 1) wraps to 1, and the returned borrow stands for the 2^128 that was added.
   EXPECT_EQ(1u, bn_subn_low(d, zeros, ones, 2));
   EXPECT_EQ((std::vector<uint64_t>{1, 0}), std::vector<uint64_t>(d, d + 2));
   // The full product is 2^192 - 2^128 - 2^64 + 1, so the limb above the two stored ones is 2^64 -
   // 2.
   EXPECT_EQ(~0ULL - 1, bn_mul1_low(d, ones, ~0ULL, 2));
   uint64_t e[4] = {1, 2, 3, 4};
   // The size counts the limbs looked at, not only those moved: the shift left drops the 3, and
   // the shift right by two below never brings in the 4.
   dv_lshd(c, e, 3, 1);
   EXPECT_EQ((std::vector<uint64_t>{0, 1, 2}), std::vector<uint64_t>(c, c + 3));
   dv_rshd(c, e, 3, 2);
   EXPECT_EQ((std::vector<uint64_t>{3, 0, 0}), std::vector<uint64_t>(c, c + 3));
   const uint64_t x[3] = {1, 5, 5}, y[3] = {2, 5, 5}, z[3] = {9, 4, 5};
   EXPECT_EQ(0, dv_cmp(x, x, 3));
   EXPECT_EQ(-1, dv_cmp(x, y, 3)) << "the lowest limb alone decides";
   EXPECT_EQ(1, dv_cmp(y, x, 3));
   EXPECT_EQ(1, dv_cmp(x, z, 3)) << "higher limbs weigh more";
}
