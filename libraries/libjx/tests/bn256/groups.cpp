// G1, G2 and GT values: encodings with their checks, group operations, the pairing
// and the byte-level alt_bn128 operations with their failure paths.
#include <jx/crypto/bn256/alt_bn128.hpp>
#include <jx/crypto/bn256/groups.hpp>

#include "bn256_test_util.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <vector>

using namespace bn256;
using bn256_test::from_hex;
using bn256_test::to_hex;

namespace {

// Coordinates are 64-digit big-endian hex strings, so encodings are built by joining strings and
// cut at multiples of 64. P_HEX, the field modulus, is the smallest value a coordinate must not
// take, and P_PLUS_1 is the next one up; decoding reports a different error for each.
const std::string P_HEX = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47";
const std::string P_PLUS_1 = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd48";
// The group order r, not the field modulus. The two share their upper half and differ below it, so
// they are easy to mix up. Scalars wrap at r, coordinates are bounded by p.
const std::string ORDER_HEX = "30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001";
// The 32 in this and the next names counts encoded bytes, so the strings hold 64 digits. Two of
// Z32 make a G1 infinity and four make a G2 infinity.
const std::string Z32(64, '0');
const std::string ONE32 = std::string(63, '0') + "1";
const std::string TWO32 = std::string(63, '0') + "2";
const std::string THREE32 = std::string(63, '0') + "3";
// The point (1, 2), which satisfies y² = x³ + 3 because 4 = 1 + 3.
const std::string G1_GEN = ONE32 + TWO32;
// The order is x.i, x.c, y.i, y.c, with the i-coefficient ahead of the constant term. The G2
// failure cases depend on this layout when they replace one 64-digit piece.
const std::string G2_GEN = "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
                           "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
                           "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
                           "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";
// On the twist (x = 1), but not in the subgroup of order r.
const std::string G2_OUTSIDE_SUBGROUP = Z32 + ONE32 +
                                        "0d1271953ed9ea0836846e70a1934187998c7f790cb4d7511b7f8da82de048a4"
                                        "2869111d5381f072f8e2728fdb825a51aadd70e52c9830e9ab4b871c0531f1bb";
// The generator's y with one bit flipped in its constant term: off the twist.
const std::string G2_OFF_TWIST = G2_GEN.substr(0, 255) + "b";
// (2^256 − 1)·G, computed independently.
const std::string G1_TIMES_MAX = "2f588cffe99db877a4434b598ab28f81e0522910ea52b45f0adaa772b2d5d352"
                                 "12f42fa8fd34fb1b33d8c6a718b6590198389b26fc9d8808d971f8b009777a97";
// Shared by the doubling, addition and scalar multiplication tests, so three ways to reach 2·G
// must agree on the same bytes.
const std::string G1_TIMES_2 = "030644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd3"
                               "15ed738c0e0a7c92e7845f96b2ae9c0a68a6a449e3538fc7ff3ebf7a5a18a2c4";
// Negation keeps x and replaces y by p − y, here p − 2, hence the last digits fd45 where p ends in
// fd47.
const std::string G1_NEG_GEN = ONE32 + "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45";

// N counts bytes, so the string must hold 2·N digits. A fixture of another length throws, which
// fails the test at once instead of testing a padded or cut input.
template <size_t N>
std::array<uint8_t, N> bytes(const std::string& hex) {
   auto v = from_hex(hex);
   if (v.size() != N)
      throw std::invalid_argument("fixture of wrong size");
   // The size was checked above, so the copy fills the array exactly and cannot run past it.
   std::array<uint8_t, N> out{};
   std::copy(v.begin(), v.end(), out.begin());
   return out;
}

// Comparing encodings rather than point objects matters because one point has many Jacobian
// representations but a single affine encoding.
std::string marshal_hex(const g1& p) {
   std::array<uint8_t, 64> out{};
   p.marshal(out);
   return to_hex(out);
}
std::string marshal_hex(const g2& p) {
   std::array<uint8_t, 128> out{};
   p.marshal(out);
   return to_hex(out);
}

// unmarshal returns an error code that converts to false on success. The expectation is non-fatal,
// so after a failed decode the test still goes on with whatever p then holds, and the hex in the
// message names the input.
g1 decode_g1(const std::string& hex) {
   g1 p;
   auto in = bytes<64>(hex);
   EXPECT_FALSE(p.unmarshal(in)) << hex;
   return p;
}
g2 decode_g2(const std::string& hex) {
   g2 p;
   auto in = bytes<128>(hex);
   EXPECT_FALSE(p.unmarshal(in)) << hex;
   return p;
}

// Gives the expected values the type std::error_code, so one table column can hold both failures
// and the empty code that stands for success.
std::error_code err(unmarshal_error e) { return make_error_code(e); }

// ---- decoding ------------------------------------------------------------------

TEST(G1Encoding, DecodeChecksInOrder) {
   // A default-constructed want means success. EXPECT_EQ on error codes compares value and
   // category, so an error with the same number from another category would not pass.
   struct Case {
      const char* name;
      std::string hex;
      std::error_code want;
   };
   // (1, 3) is off the curve since 9 ≠ 4, and (0, 1) since 1 ≠ 3. In "x checked before y" both
   // coordinates are bad in different ways, so the error returned shows which was looked at first.
   // With x = p and y = 0, reducing modulo p before the range check would turn the input into the
   // infinity encoding and accept it.
   const Case cases[] = {
      {"infinity", Z32 + Z32, {}},
      {"generator", G1_GEN, {}},
      {"negated generator", G1_NEG_GEN, {}},
      {"off the curve", ONE32 + THREE32, err(unmarshal_error::malformed_point)},
      {"(0, 1) is not infinity", Z32 + ONE32, err(unmarshal_error::malformed_point)},
      {"x equals p", P_HEX + TWO32, err(unmarshal_error::coordinate_equals_modulus)},
      {"x above p", P_PLUS_1 + TWO32, err(unmarshal_error::coordinate_exceeds_modulus)},
      {"x all ones", std::string(64, 'f') + TWO32, err(unmarshal_error::coordinate_exceeds_modulus)},
      {"y equals p", ONE32 + P_HEX, err(unmarshal_error::coordinate_equals_modulus)},
      {"y above p", ONE32 + P_PLUS_1, err(unmarshal_error::coordinate_exceeds_modulus)},
      {"x checked before y", P_PLUS_1 + P_HEX, err(unmarshal_error::coordinate_exceeds_modulus)},
      {"x = p is not taken as 0", P_HEX + Z32, err(unmarshal_error::coordinate_equals_modulus)},
   };
   for (const auto& c : cases) {
      // A new point for every case keeps an earlier decode from influencing a later one.
      g1 p;
      auto in = bytes<64>(c.hex);
      EXPECT_EQ(p.unmarshal(in), c.want) << c.name;
   }
}

// Checks the internal form that decoding leaves behind as well as the bytes, since the group
// operations work on the former.
TEST(G1Encoding, RoundTripsAndInfinity) {
   g1 inf = decode_g1(Z32 + Z32);
   EXPECT_TRUE(inf.p().is_infinity());
   // Infinity is encoded as y = 0 but held with y = 1, so the decoder has to set this value itself
   // instead of storing what it read.
   EXPECT_EQ(inf.p().y, gfp_one);
   EXPECT_EQ(marshal_hex(inf), Z32 + Z32);
   // A default-constructed g1 is infinity too and must encode just like the decoded one.
   EXPECT_EQ(marshal_hex(g1{}), Z32 + Z32);
   g1 gen = decode_g1(G1_GEN);
   // The stored field values are compared directly, so the decoded coordinates must be in the same
   // internal form as the built-in generator, with z and t both one as for an affine point.
   EXPECT_TRUE(gen.p().x == curve_gen.x && gen.p().y == curve_gen.y && gen.p().z == gfp_one && gen.p().t == gfp_one);
   EXPECT_EQ(marshal_hex(gen), G1_GEN);
   // A point in Jacobian form is written affine.
   EXPECT_EQ(marshal_hex(g1(gen.p().double_())), G1_TIMES_2);
   EXPECT_EQ(marshal_hex(gen.neg()), G1_NEG_GEN);
   // The text form shows the plain coordinate values, 1 and 2, not their internal representation.
   EXPECT_EQ(gen.string(), "(" + ONE32 + "," + TWO32 + ")");
}

TEST(G2Encoding, DecodeChecksCurveAndSubgroup) {
   struct Case {
      const char* name;
      std::string hex;
      std::error_code want;
   };
   // Offsets 64, 128 and 192 start x.c, y.i and y.c, so each range case spoils one coefficient and
   // keeps the others valid. Infinity needs all four values to be zero; with only x zero the input
   // goes through the ordinary curve check and fails. A point outside the subgroup gives the same
   // error as one off the twist.
   const Case cases[] = {
      {"infinity", Z32 + Z32 + Z32 + Z32, {}},
      {"generator", G2_GEN, {}},
      {"off the twist", G2_OFF_TWIST, err(unmarshal_error::malformed_point)},
      {"on the twist, outside the subgroup", G2_OUTSIDE_SUBGROUP, err(unmarshal_error::malformed_point)},
      {"only x zero", Z32 + Z32 + G2_GEN.substr(128), err(unmarshal_error::malformed_point)},
      {"x.i equals p", P_HEX + G2_GEN.substr(64), err(unmarshal_error::coordinate_equals_modulus)},
      {"x.i above p", P_PLUS_1 + G2_GEN.substr(64), err(unmarshal_error::coordinate_exceeds_modulus)},
      {"x.c equals p", G2_GEN.substr(0, 64) + P_HEX + G2_GEN.substr(128),
       err(unmarshal_error::coordinate_equals_modulus)},
      {"y.i above p", G2_GEN.substr(0, 128) + P_PLUS_1 + G2_GEN.substr(192),
       err(unmarshal_error::coordinate_exceeds_modulus)},
      {"y.c equals p", G2_GEN.substr(0, 192) + P_HEX, err(unmarshal_error::coordinate_equals_modulus)},
      {"y.c all ones", G2_GEN.substr(0, 192) + std::string(64, 'f'),
       err(unmarshal_error::coordinate_exceeds_modulus)},
   };
   for (const auto& c : cases) {
      g2 p;
      auto in = bytes<128>(c.hex);
      EXPECT_EQ(p.unmarshal(in), c.want) << c.name;
   }
}

TEST(G2Encoding, RoundTrips) {
   g2 inf = decode_g2(std::string(256, '0'));
   EXPECT_TRUE(inf.p().is_infinity());
   EXPECT_EQ(inf.p().y, gfp2{}.set_one());
   EXPECT_EQ(marshal_hex(inf), std::string(256, '0'));
   g2 gen = decode_g2(G2_GEN);
   EXPECT_EQ(marshal_hex(gen), G2_GEN);
   EXPECT_EQ(gen.p().t, gfp2{}.set_one());
   // The sum comes from a group operation rather than from decoding, so encoding it must first
   // bring it to affine form. Decoding the result again also runs the curve and subgroup checks on
   // it.
   g2 twice = gen.add(gen);
   EXPECT_EQ(marshal_hex(decode_g2(marshal_hex(twice))), marshal_hex(twice));
   EXPECT_TRUE(gen.add(gen.neg()).p().is_infinity());
   EXPECT_EQ(gen.string(), twist_point(twist_gen).string());
}

TEST(GtEncoding, AcceptsAnyValuesBelowP) {
   std::string hex;
   // Values 0, 3, 6 and 9 are p − 1, the largest accepted. The rest are the last digit of their
   // index, so value 10 is 0 and value 11 is 1. Nothing makes these twelve numbers a pairing
   // result: decoding checks the range of each value, not group membership.
   for (int i = 0; i < 12; ++i)
      hex += i % 3 == 0 ? "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd46"
                        : std::string(62, '0') + "0" + char('0' + i % 10);
   gt v;
   auto in = bytes<384>(hex);
   EXPECT_FALSE(v.unmarshal(in));
   std::array<uint8_t, 384> out{};
   v.marshal(out);
   EXPECT_EQ(to_hex(out), hex);
   // Storage order: the first value is the i-coefficient of x.x.
   EXPECT_EQ(from_montgomery(v.p().x.x.x), from_montgomery(bn256_test::mont(hex.substr(0, 64))));
   // The last of the twelve values lands in the constant term of y.z. Together with the check on
   // the first value this pins both ends of the storage order.
   EXPECT_EQ(from_montgomery(v.p().y.z.y), bn256_test::limbs(hex.substr(11 * 64, 64)));

   // index is the position of the replaced value among the twelve, and it becomes a string offset
   // when multiplied by 64.
   struct Case {
      int index;
      std::string value;
      std::error_code want;
   };
   const Case cases[] = {{0, P_HEX, err(unmarshal_error::coordinate_equals_modulus)},
                         {5, P_PLUS_1, err(unmarshal_error::coordinate_exceeds_modulus)},
                         {11, P_HEX, err(unmarshal_error::coordinate_equals_modulus)}};
   for (const auto& c : cases) {
      std::string bad = hex;
      bad.replace(size_t(c.index) * 64, 64, c.value);
      gt w;
      auto bin = bytes<384>(bad);
      EXPECT_EQ(w.unmarshal(bin), c.want) << c.index;
   }
   // The first failing value decides.
   std::string two_bad = hex;
   // Value 1 is above p and value 2 equals p, so the "exceeds" error proves that value 1 was
   // judged first.
   two_bad.replace(64, 64, P_PLUS_1);
   two_bad.replace(128, 64, P_HEX);
   gt w;
   auto bin = bytes<384>(two_bad);
   EXPECT_EQ(w.unmarshal(bin), err(unmarshal_error::coordinate_exceeds_modulus));
}

TEST(GtValues, TextAndGroupOperations) {
   g1 p = g1::curve_gen;
   g2 q = g2::twist_gen;
   gt e = pair(p, q);
   std::ostringstream os;
   os << e;
   EXPECT_EQ(os.str(), e.string());
   EXPECT_EQ(e.string(), "(" + e.p().x.string() + "," + e.p().y.string() + ")");
   // GT is written additively like G1 and G2, but its operation is multiplication in the field, so
   // the neutral element is one and a value plus its negation gives one.
   EXPECT_TRUE(e.add(e.neg()).p().is_one());
   const scalar_t k = {12345, 0, 0, 0};
   // Raising the pairing to k must equal pairing k·P with Q. This ties scalar_mult on GT to the
   // one on G1.
   EXPECT_EQ(e.scalar_mult(k).p(), pair(p.scalar_mult(k), q).p());
   EXPECT_TRUE(e.scalar_mult({0, 0, 0, 0}).p().is_one());
   EXPECT_TRUE(e.scalar_mult(constants::order).p().is_one());
   EXPECT_EQ(e.add(e).p(), pair(p, q.add(q)).p());
}

// ---- group operations --------------------------------------------------------

TEST(G1Multiplication, ScalarsReduceModuloTheOrder) {
   const g1 gen = g1::curve_gen;
   struct Case {
      const char* name;
      scalar_t k;
      std::string want;
   };
   const scalar_t order = constants::order;
   // Limb 0 is the least significant. The order's low limb is 0x43e1f593f0000001, so adding or
   // subtracting 1 there neither carries nor borrows and the other limbs can stay as they are.
   scalar_t order_plus_1 = order;
   order_plus_1[0] += 1;
   scalar_t order_minus_1 = order;
   order_minus_1[0] -= 1;
   const Case cases[] = {
      {"zero", {0, 0, 0, 0}, Z32 + Z32},
      {"one", {1, 0, 0, 0}, G1_GEN},
      {"two", {2, 0, 0, 0}, G1_TIMES_2},
      {"order", order, Z32 + Z32},
      {"order + 1", order_plus_1, G1_GEN},
      {"order - 1", order_minus_1, G1_NEG_GEN},
      {"2^256 - 1", {~0ull, ~0ull, ~0ull, ~0ull}, G1_TIMES_MAX},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(marshal_hex(gen.scalar_mult(c.k)), c.want) << c.name;
      // The same table also runs through the fixed-base routine, so both multiplications must
      // reduce scalars alike, including those at or above the order.
      g1 b;
      EXPECT_EQ(marshal_hex(b.scalar_base_mult(c.k)), c.want) << "base " << c.name;
   }
}

TEST(G1Multiplication, MatchesDoubleAndAddOnRandomScalars) {
   // The base is left as the multiplication returns it, without make_affine, so the code under
   // test cannot count on z being one.
   const curve_point base = g1(curve_gen).scalar_mult({0xdeadbeef, 0, 0, 0}).p();
   for (int n = 0; n < 8; ++n) {
      scalar_t k = random_255();
      if (n % 2)
         k[3] |= uint64_t(1) << 63; // beyond 2^255 too
      // The reference result: start at infinity, go from bit 255 down to bit 0, double every time
      // and add the base where the bit is set. Bit 200, for example, is bit 8 of limb 3.
      curve_point want{};
      for (int i = 255; i >= 0; --i) {
         want = want.double_();
         if ((k[size_t(i / 64)] >> (i % 64)) & 1)
            want = want.add(base);
      }
      // The two methods may end with different Jacobian coordinates for the same point, so the
      // encodings are compared. The message prints the scalar to make a random failure repeatable.
      EXPECT_EQ(marshal_hex(g1(base).scalar_mult(k)), marshal_hex(g1(want))) << gfp(k).string();
   }
}

TEST(G1Multiplication, MatchesDoubleAndAddOnStructuredScalars) {
   // Runs of ones and single bits at limb and window edges, and scalars near the order, give
   // signed digits with long carries; base points affine and not.
   std::vector<scalar_t> scalars;
   for (unsigned bits : {1u, 4u, 5u, 6u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 253u, 254u, 256u}) {
      // The value 2^bits − 1. For 65 bits, limb 0 is all ones and limb 1 is 1.
      scalar_t ones{};
      for (unsigned i = 0; i < bits; ++i)
         ones[i / 64] |= uint64_t(1) << (i % 64);
      scalars.push_back(ones);
      // The value 2^(bits − 1), the top bit of the run above. Using bits − 1 keeps the index in
      // range for 256, which gives bit 63 of limb 3.
      scalar_t single{};
      single[(bits - 1) / 64] = uint64_t(1) << ((bits - 1) % 64);
      scalars.push_back(single);
   }
   for (uint64_t d : {1ull, 2ull, 15ull, 16ull, 17ull, 0x10000ull}) {
      // The order minus d. The largest d, 0x10000, is still smaller than the order's low limb, so
      // no borrow into limb 1 is needed.
      scalar_t below = constants::order;
      below[0] -= d;
      scalars.push_back(below);
      // Alternating bits: d = 1 keeps 0x5555…, d = 2 turns it into 0xaaaa…, and larger values wrap
      // modulo 2^64, which is harmless because only the bit pattern matters.
      scalars.push_back({0x5555555555555555ull * d, 0xaaaaaaaaaaaaaaaaull, d, 0});
   }
   const curve_point affine = g1(curve_gen).scalar_mult({77, 0, 0, 0}).p().make_affine();
   const curve_point jacobian = g1(curve_gen).scalar_mult({0xdeadbeef, 0, 0, 0}).p();
   for (const curve_point& base : {affine, jacobian})
      for (const scalar_t& k : scalars) {
         // Same bit-by-bit reference as in the random test, repeated for both forms of the base
         // point.
         curve_point want{};
         for (int i = 255; i >= 0; --i) {
            want = want.double_();
            if ((k[size_t(i / 64)] >> (i % 64)) & 1)
               want = want.add(base);
         }
         EXPECT_EQ(marshal_hex(g1(base).scalar_mult(k)), marshal_hex(g1(want))) << gfp(k).string();
      }
}

TEST(G2Multiplication, BaseAndRandomPoints) {
   // scalar_base_mult writes its result into the object it is called on, and b is read afterwards
   // to confirm that.
   g2 b;
   b.scalar_base_mult({2, 0, 0, 0});
   EXPECT_EQ(marshal_hex(b), marshal_hex(g2::twist_gen.add(g2::twist_gen)));
   EXPECT_TRUE(g2::twist_gen.scalar_mult(constants::order).p().is_infinity());

   auto [k1, r1] = ramdom_g1();
   // The returned scalar has its top bit clear, so it lies below 2^255. The next line checks that
   // scalar and point belong together by recomputing the multiple.
   EXPECT_EQ(k1[3] >> 63, 0u);
   EXPECT_EQ(marshal_hex(r1), marshal_hex(g1().scalar_base_mult(k1)));
   auto [k2, r2] = ramdom_g2();
   EXPECT_EQ(k2[3] >> 63, 0u);
   EXPECT_EQ(marshal_hex(r2), marshal_hex(g2().scalar_base_mult(k2)));
   // Guards against a generator that hands out the same scalar again; a chance match of two such
   // draws is negligible.
   EXPECT_NE(k1, k2);
}

TEST(G2Multiplication, ScalarsAtAndAbove2To255ReadAsUnsigned) {
   // (2^256 − 1) mod r, so both scalars name the same multiple.
   const scalar_t max = {~0ull, ~0ull, ~0ull, ~0ull};
   // Limbs run from least to most significant, so the last one holds the leading digits.
   const scalar_t max_mod_r = {0xac96341c4ffffffa, 0x36fc76959f60cd29, 0x666ea36f7879462e, 0x0e0a77c19a07df2f};
   const g2 q = g2::twist_gen;
   EXPECT_EQ(marshal_hex(q.scalar_mult(max)), marshal_hex(q.scalar_mult(max_mod_r)));
   // The scalar 2^255, whose only set bit would be the sign in a signed reading. It is compared
   // with 2^254·Q + 2^254·Q, which never uses that bit.
   const scalar_t top_bit = {0, 0, 0, uint64_t(1) << 63};
   EXPECT_EQ(marshal_hex(q.scalar_mult(top_bit)), marshal_hex(q.scalar_mult({0, 0, 0, uint64_t(1) << 62}).add(
                                                      q.scalar_mult({0, 0, 0, uint64_t(1) << 62}))));
   const gt e = pair(g1::curve_gen, q);
   EXPECT_EQ(e.scalar_mult(max).p(), e.scalar_mult(max_mod_r).p());
   EXPECT_EQ(marshal_hex(g1::curve_gen.scalar_mult(max)), marshal_hex(g1::curve_gen.scalar_mult(max_mod_r)));
}

TEST(Pair, InfinityGivesOneAndFinalizeMatches) {
   g1 p = g1::curve_gen;
   g2 q = g2::twist_gen;
   EXPECT_TRUE(pair(g1{}, q).p().is_one());
   EXPECT_TRUE(pair(p, g2{}).p().is_one());
   EXPECT_TRUE(pair(decode_g1(Z32 + Z32), q).p().is_one());
   // pair must be the Miller loop followed by finalize, so callers may run the two steps
   // separately.
   EXPECT_EQ(pair(p, q).p(), miller(p, q).finalize().p());
   // The pairing of the generators must not be one. Without this, a pair that returned one for
   // everything would satisfy all the checks above.
   EXPECT_FALSE(pair(p, q).p().is_one());
}

TEST(Pair, BilinearOnRandomScalars) {
   for (int n = 0; n < 3; ++n) {
      // The scalars may be larger than the order. The identities still hold, because multiples in
      // all three groups depend only on the scalar modulo r.
      scalar_t a = random_255(), b = random_255();
      g1 ap = g1::curve_gen.scalar_mult(a);
      g2 bq = g2::twist_gen.scalar_mult(b);
      g1 abp = ap.scalar_mult(b);
      // e(aP, bQ) = e(abP, Q) = e(P, Q)^(ab)
      gt lhs = pair(ap, bq);
      EXPECT_EQ(lhs.p(), pair(abp, g2::twist_gen).p());
      EXPECT_EQ(lhs.p(), pair(g1::curve_gen, g2::twist_gen).scalar_mult(a).scalar_mult(b).p());
      // Moves one side of e(aP, bQ) = e(abP, Q) across by negating abP, so the product of the two
      // pairings is one.
      std::vector<g1> ga = {ap, abp.neg()};
      std::vector<g2> gb = {bq, g2::twist_gen};
      EXPECT_TRUE(pairing_check(ga, gb));
   }
}

TEST(PairingCheckOfPoints, SkipsInfinityAndRejectsMismatchedSizes) {
   g1 p = g1::curve_gen;
   g2 q = g2::twist_gen;
   // The first two pairs cancel and the third has infinity on the G1 side, so it must leave the
   // product unchanged.
   std::vector<g1> a = {p, p.neg(), g1{}};
   std::vector<g2> b = {q, q, q};
   EXPECT_TRUE(pairing_check(a, b));
   std::vector<g1> single = {p};
   std::vector<g2> single_q = {q};
   // One pair of generators gives a product other than one, so the check must say no.
   EXPECT_FALSE(pairing_check(single, single_q));
   // With no pairs the product is empty and counts as one.
   EXPECT_TRUE(pairing_check(std::span<const g1>{}, std::span<const g2>{}));
   // Unequal sizes fail cleanly instead of reading past the shorter span.
   std::vector<g2> shorter = {q, q};
   EXPECT_FALSE(pairing_check(a, shorter));
   std::vector<g2> longer = {q, q, q, q};
   EXPECT_FALSE(pairing_check(a, longer));
}

// ---- byte-level operations ------------------------------------------------------

TEST(G1AddBytes, ResultsAndFailures) {
   // rc is 0 on success and −1 for a rejected input. want stays empty for failures, where the
   // output buffer is compared with its fill pattern instead.
   struct Case {
      const char* name;
      std::string a, b;
      int32_t rc;
      std::string want; // for rc 0
   };
   const Case cases[] = {
      {"infinity + infinity", Z32 + Z32, Z32 + Z32, 0, Z32 + Z32},
      {"P + (−P)", G1_GEN, G1_NEG_GEN, 0, Z32 + Z32},
      {"P + P", G1_GEN, G1_GEN, 0, G1_TIMES_2},
      {"P + infinity", G1_GEN, Z32 + Z32, 0, G1_GEN},
      {"infinity + P", Z32 + Z32, G1_GEN, 0, G1_GEN},
      {"a x equals p", P_HEX + TWO32, G1_GEN, -1, ""},
      {"a y above p", ONE32 + P_PLUS_1, G1_GEN, -1, ""},
      {"b x equals p", G1_GEN, P_HEX + TWO32, -1, ""},
      {"a off the curve", ONE32 + THREE32, G1_GEN, -1, ""},
      {"b off the curve", G1_GEN, ONE32 + THREE32, -1, ""},
   };
   // The hex form of 64 bytes of 0xab, the fill put into out before each call. A failed call must
   // leave the caller's buffer exactly as it was.
   std::string untouched;
   for (int i = 0; i < 64; ++i)
      untouched += "ab";
   for (const auto& c : cases) {
      // Both operands are decoded before the call, so a throw here points to a broken fixture and
      // not to g1_add.
      auto a = bytes<64>(c.a), b = bytes<64>(c.b);
      std::array<uint8_t, 64> out;
      out.fill(0xab);
      EXPECT_EQ(g1_add(a, b, out), c.rc) << c.name;
      EXPECT_EQ(to_hex(out), c.rc == 0 ? c.want : untouched) << c.name;
   }
}

TEST(G1ScalarMulBytes, ResultsAndFailures) {
   struct Case {
      const char* name;
      std::string point, scalar;
      int32_t rc;
      std::string want;
   };
   // The scalar 2^256 − 1. Scalars at or above the order are accepted and act modulo r, unlike
   // coordinates, which are rejected from p upwards.
   const std::string max(64, 'f');
   const std::string order_plus_1 = "30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000002";
   const Case cases[] = {
      {"by zero", G1_GEN, Z32, 0, Z32 + Z32},
      {"by one", G1_GEN, ONE32, 0, G1_GEN},
      {"by two", G1_GEN, TWO32, 0, G1_TIMES_2},
      {"by the order", G1_GEN, ORDER_HEX, 0, Z32 + Z32},
      {"by the order + 1", G1_GEN, order_plus_1, 0, G1_GEN},
      {"by 2^256 - 1", G1_GEN, max, 0, G1_TIMES_MAX},
      {"infinity by anything", Z32 + Z32, max, 0, Z32 + Z32},
      {"point off the curve", ONE32 + THREE32, TWO32, -1, ""},
      {"x above p", P_PLUS_1 + TWO32, TWO32, -1, ""},
      {"y equals p", ONE32 + P_HEX, TWO32, -1, ""},
   };
   // The same untouched-output rule as for g1_add, with another fill byte.
   std::string untouched;
   for (int i = 0; i < 64; ++i)
      untouched += "cd";
   for (const auto& c : cases) {
      auto pt = bytes<64>(c.point);
      auto k = bytes<32>(c.scalar);
      std::array<uint8_t, 64> out;
      out.fill(0xcd);
      EXPECT_EQ(g1_scalar_mul(pt, k, out), c.rc) << c.name;
      EXPECT_EQ(to_hex(out), c.rc == 0 ? c.want : untouched) << c.name;
   }
   // k·P equals P + P for k = 2 on another point too.
   auto p3 = bytes<64>(marshal_hex(g1::curve_gen.scalar_mult({3, 0, 0, 0})));
   // Starting from 3·G, doubling by scalar and adding the point to itself must both give 6·G, byte
   // for byte.
   std::array<uint8_t, 64> by_two{}, sum{};
   EXPECT_EQ(g1_scalar_mul(p3, bytes<32>(TWO32), by_two), 0);
   EXPECT_EQ(g1_add(p3, p3, sum), 0);
   EXPECT_EQ(by_two, sum);
}

// One pair is 128 digits for G1 and 256 for G2, so 384 digits or 192 bytes. The size cases and the
// cuts at multiples of 384 rely on this.
std::string pair_hex(const g1& a, const g2& b) { return marshal_hex(a) + marshal_hex(b); }

TEST(PairingCheckBytes, ResultsFailuresAndYield) {
   const g1 p = g1::curve_gen.scalar_mult({5, 0, 0, 0});
   const g2 q = g2::twist_gen.scalar_mult({7, 0, 0, 0});
   const std::string pq = pair_hex(p, q);
   const std::string neg_pq = pair_hex(p.neg(), q);
   const std::string inf_g1 = Z32 + Z32;
   const std::string inf_g2 = std::string(256, '0');
   // rc is 1 when the product is one, 0 when the input is valid but the product differs, and −1
   // when the input is rejected. yields is the expected number of callback calls.
   struct Case {
      const char* name;
      std::string input;
      int32_t rc;
      int yields;
   };
   // Lengths that are not a multiple of 192 bytes fail before the first yield; 382 digits are 191
   // bytes. A pair with infinity on either side is skipped without a yield, but its other point is
   // still validated, so an invalid G2 fails even beside a G1 infinity. A bad second pair fails
   // after the first has already yielded once.
   const Case cases[] = {
      {"empty input", "", 1, 0},
      {"191 bytes", pq.substr(0, 382), -1, 0},
      {"193 bytes", pq + "00", -1, 0},
      {"385 bytes", pq + neg_pq + "00", -1, 0},
      {"matching pair", pq + neg_pq, 1, 2},
      {"single pair", pq, 0, 1},
      {"G1 at infinity, G2 invalid", inf_g1 + G2_OUTSIDE_SUBGROUP, -1, 0},
      {"G1 at infinity, G2 off the twist", inf_g1 + G2_OFF_TWIST, -1, 0},
      {"G1 at infinity, G2 valid: skipped", inf_g1 + marshal_hex(q), 1, 0},
      {"G2 at infinity: skipped", marshal_hex(p) + inf_g2, 1, 0},
      {"skipped pair among matching ones", pq + inf_g1 + marshal_hex(q) + neg_pq, 1, 2},
      {"G1 off the curve", ONE32 + THREE32 + marshal_hex(q), -1, 0},
      {"G1 coordinate equals p", P_HEX + TWO32 + marshal_hex(q), -1, 0},
      {"G2 coordinate above p", marshal_hex(p) + P_PLUS_1 + G2_GEN.substr(64), -1, 0},
      {"G2 outside the subgroup", marshal_hex(p) + G2_OUTSIDE_SUBGROUP, -1, 0},
      {"bad second pair after a yield", pq + marshal_hex(p) + G2_OUTSIDE_SUBGROUP, -1, 1},
   };
   for (const auto& c : cases) {
      auto in = from_hex(c.input);
      // The counter starts afresh for each case, and the callback captures it by reference.
      int yields = 0;
      EXPECT_EQ(pairing_check(in, [&] { ++yields; }), c.rc) << c.name;
      EXPECT_EQ(yields, c.yields) << c.name;
   }
}

TEST(PairingCheckBytes, YieldMayBeEmptyOrThrow) {
   const std::string pq = pair_hex(g1::curve_gen, g2::twist_gen);
   const std::string neg_pq = pair_hex(g1::curve_gen.neg(), g2::twist_gen);
   auto in = from_hex(pq + neg_pq);
   // An empty callback is not called.
   EXPECT_EQ(pairing_check(in, std::function<void()>{}), 1);
   // nullptr converts to an empty std::function, so it has to behave like the line above.
   EXPECT_EQ(pairing_check(in, nullptr), 1);
   // A throwing callback (a deadline check) ends the operation after the first pair.
   int calls = 0;
   // The exception must reach the caller unchanged instead of becoming a return code.
   EXPECT_THROW(pairing_check(in,
                              [&] {
                                 ++calls;
                                 throw std::runtime_error("deadline");
                              }),
                std::runtime_error);
   // The input holds two pairs, so a count of one shows that nothing ran after the throw.
   EXPECT_EQ(calls, 1);
}

TEST(PairingCheckBytes, ManyPairsAcrossBatches) {
   // Pairs (k·G1, G2) and (−k·G1, G2) cancel; one unmatched pair makes the product differ from one.
   std::string matched;
   int pairs = 0;
   // Nine values of k with two pairs each give eighteen pairs, more than two batches of eight. The
   // G2 factor also changes with k, so pairs with different points share a batch.
   for (uint64_t k = 1; k <= 9; ++k) {
      const g1 p = g1::curve_gen.scalar_mult({k, 0, 0, 0});
      const g2 q = g2::twist_gen.scalar_mult({k + 1, 0, 0, 0});
      matched += pair_hex(p, q) + pair_hex(p.neg(), q);
      pairs += 2;
   }
   const std::string skipped = Z32 + Z32 + marshal_hex(g2::twist_gen);
   const std::string unmatched = pair_hex(g1::curve_gen, g2::twist_gen);
   const std::string bad = marshal_hex(g1::curve_gen) + G2_OUTSIDE_SUBGROUP;
   struct Case {
      const char* name;
      std::string input;
      int32_t rc;
      int yields;
   };
   // Cuts at n · 384 digits fall between pairs. The cut after seven pairs separates the pair for k
   // = 4 from its negation, so they cancel across the skipped one. For a bad pair, yields equals
   // the number of pairs before it (10, 8 or 3), whether or not their batch was full. The skipped
   // pair adds nothing to the count.
   const Case cases[] = {
      {"eighteen cancelling pairs", matched, 1, pairs},
      {"with a skipped pair in the middle", matched.substr(0, 7 * 384) + skipped + matched.substr(7 * 384), 1, pairs},
      {"one unmatched pair", matched + unmatched, 0, pairs + 1},
      {"unmatched pair first", unmatched + matched, 0, pairs + 1},
      {"bad pair inside the second batch", matched.substr(0, 10 * 384) + bad + matched.substr(10 * 384), -1, 10},
      {"bad pair right after a full batch", matched.substr(0, 8 * 384) + bad, -1, 8},
      {"bad pair inside the first batch", matched.substr(0, 3 * 384) + bad + matched, -1, 3},
   };
   for (const auto& c : cases) {
      auto in = from_hex(c.input);
      int yields = 0;
      EXPECT_EQ(pairing_check(in, [&] { ++yields; }), c.rc) << c.name;
      EXPECT_EQ(yields, c.yields) << c.name;
   }
   // The same points through the point-level check.
   std::vector<g1> as;
   std::vector<g2> bs;
   for (uint64_t k = 1; k <= 9; ++k) {
      const g1 p = g1::curve_gen.scalar_mult({k, 0, 0, 0});
      const g2 q = g2::twist_gen.scalar_mult({k + 1, 0, 0, 0});
      as.insert(as.end(), {p, p.neg()});
      bs.insert(bs.end(), {q, q});
   }
   EXPECT_TRUE(pairing_check(std::span<const g1>(as), std::span<const g2>(bs)));
   as.push_back(g1::curve_gen);
   bs.push_back(g2::twist_gen);
   EXPECT_FALSE(pairing_check(std::span<const g1>(as), std::span<const g2>(bs)));
}

TEST(PairingCheckBytes, ThrowingYieldInsideABatchStopsAtThatCall) {
   // Six pairs alternating between G1 and −G1 cancel completely, so without the throw the check
   // would run to its end and succeed.
   std::string in_hex;
   for (int i = 0; i < 6; ++i)
      in_hex += pair_hex(i % 2 == 0 ? g1::curve_gen : g1::curve_gen.neg(), g2::twist_gen);
   auto in = from_hex(in_hex);
   int calls = 0;
   EXPECT_THROW(pairing_check(in,
                              [&] {
                                 // Throws on the third call, in the middle of the first batch. The
                                 // final count of 3 shows that the remaining three pairs did not
                                 // trigger the callback.
                                 if (++calls == 3)
                                    throw std::runtime_error("deadline");
                              }),
                std::runtime_error);
   EXPECT_EQ(calls, 3);
}

} // namespace
