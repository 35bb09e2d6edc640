// Base field, 512-bit integers, the GLV lattice and random scalars.
#include <jx/crypto/bn256/gfp.hpp>
#include <jx/crypto/bn256/lattice.hpp>

#include "bn256_test_util.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace bn256;
using bn256_test::limbs;

namespace {

const limbs4 P = field::p;
const std::string P_HEX = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47";
const std::string R_HEX = "30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001";
const limbs4 one_plain = {1, 0, 0, 0};

limbs4 p_minus(uint64_t k) { return gfp_sub(limbs4{0, 0, 0, 0}, limbs4{k, 0, 0, 0}); }

TEST(Gfp, AdditiveOperationsReduceAtTheEdges) {
   struct Case {
      const char* name;
      limbs4 got;
      limbs4 want;
   };
   const limbs4 pm1 = limbs("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd46");
   const limbs4 pm2 = limbs("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45");
   const limbs4 a = limbs("0dbd9d7381e74ef5e8e25d940ed904759531985d5d9dc9f81818e811892f902b");
   const Case cases[] = {
      {"neg(0) is 0, not p", gfp_neg({0, 0, 0, 0}), {0, 0, 0, 0}},
      {"neg(1) is p-1", gfp_neg(one_plain), pm1},
      {"sub(a, a) is 0", gfp_sub(a, a), {0, 0, 0, 0}},
      {"add(p-1, 1) wraps to 0", gfp_add(pm1, one_plain), {0, 0, 0, 0}},
      {"add(p-1, p-1) is p-2", gfp_add(pm1, pm1), pm2},
      {"sub(0, 1) is p-1", gfp_sub({0, 0, 0, 0}, one_plain), pm1},
      {"sub(1, p-1) is 2", gfp_sub(one_plain, pm1), {2, 0, 0, 0}},
      {"add(a, neg(a)) is 0", gfp_add(a, gfp_neg(a)), {0, 0, 0, 0}},
      {"add carries across limbs", gfp_add({~0ull, 0, 0, 0}, one_plain), {0, 1, 0, 0}},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.got, c.want) << c.name;
   EXPECT_EQ(p_minus(1), pm1);
}

TEST(Gfp, MontgomeryProductMatchesIndependentValues) {
   // a·b·2^-256 mod p, computed with arbitrary-precision integers.
   struct Case {
      const char *a, *b, *want;
   };
   const Case cases[] = {
      {"30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd46",
       "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd46",
       "2e67157159e5c639cf63e9cfb74492d9eb2022850278edf8ed84884a014afa37"},
      {"0dbd9d7381e74ef5e8e25d940ed904759531985d5d9dc9f81818e811892f902b",
       "23445bb31738f7d93d9c172411e20b8f6b0d549b6f03675a1600a35a099950d8",
       "16a94229fd5e13fbe604c2b7c1712802f7a0544ab661d49d34afae2b8d793341"},
      {"285c2cce39263059f28c105d1fb17c2390c192cfd3ac94af0f21ddb66cad4a26",
       "032c78a7658cda1495e60af593bd04cf0fd630f1f29d0da9953f48f1a09f76b5",
       "1fbc013b0b0104c30dca1c5b28c6fe638ee83f9bcb956fa8ad68eb1a43ab4772"},
      {"2000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000100000000000000000000000000000000000000000000003039",
       "060c89ce5c263425370a08b6d0302b0bb2f02d522d0e3951a7841182db0fa5b0"},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(gfp_mul(limbs(c.a), limbs(c.b)), limbs(c.want)) << c.a;
      EXPECT_EQ(gfp_mul(limbs(c.b), limbs(c.a)), limbs(c.want)) << "commuted " << c.a;
   }
}

TEST(Gfp, PortableAndAssemblyProductsAgree) {
   // The x86-64 row products against the portable ones, squares included.
   for (int n = 0; n < 500; ++n) {
      limbs4 a = gfp_mul(random_255(), field::r2), b = gfp_mul(random_255(), field::r2);
      if (n == 0)
         a = b = p_minus(1);
      if (n == 1)
         a = {0, 0, 0, 0};
      const limbs4 want = detail::mul_inline<detail::generic_rows>(a, b);
      EXPECT_EQ(gfp_mul(a, b), want);
      EXPECT_EQ(gfp_square(a), detail::mul_inline<detail::generic_rows>(a, a));
   }
}

TEST(Gfp, MontgomeryConversions) {
   EXPECT_EQ(gfp_mul(field::r1, one_plain), one_plain);
   EXPECT_EQ(gfp_mul(limbs4{5, 0, 0, 0}, field::r2), to_montgomery({5, 0, 0, 0}));
   EXPECT_EQ(gfp_mul(field::r2, {0, 0, 0, 0}), (limbs4{0, 0, 0, 0}));
   EXPECT_EQ(static_cast<const limbs4&>(new_gfp(1)), field::r1);
   EXPECT_EQ(static_cast<const limbs4&>(new_gfp(-1)), gfp_neg(field::r1));
   EXPECT_EQ(from_montgomery(new_gfp(-1)), p_minus(1));
   EXPECT_EQ(from_montgomery(new_gfp(INT64_MIN)), p_minus(uint64_t(1) << 63));
   for (const char* hex : {"0", "1", "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd46",
                           "1ad32c904a23d5962217beaddbc496cb8e81973e0becd7b03898d190f9ebdacc"})
      EXPECT_EQ(from_montgomery(to_montgomery(limbs(hex))), limbs(hex)) << hex;
}

TEST(Gfp, Inversion) {
   EXPECT_TRUE(gfp().invert().is_zero());
   EXPECT_EQ(gfp_one.invert(), gfp_one);
   struct Case {
      const char *v, *inverse;
   };
   const Case cases[] = {
      {"2", "183227397098d014dc2822db40c0ac2ecbc0b548b438e5469e10460b6c3e7ea4"},
      {"3", "2042def740cbc01bd03583cf0100e593ba56470b9af68708d2c05d6490535385"},
      {"1ad32c904a23d5962217beaddbc496cb8e81973e0becd7b03898d190f9ebdacc",
       "229b8883434a5c02813590c83594bc87bcdd719c5ee1f42fc0d3055169bcc9d5"},
      {"30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd46",
       "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd46"},
   };
   for (const auto& c : cases) {
      gfp v = bn256_test::mont(c.v);
      EXPECT_EQ(from_montgomery(v.invert()), limbs(c.inverse)) << c.v;
      EXPECT_EQ(v * v.invert(), gfp_one) << c.v;
   }
}

TEST(Gfp, UnmarshalComparesWithModulus) {
   struct Case {
      std::string hex;
      unmarshal_error want;
   };
   const Case cases[] = {
      {P_HEX, unmarshal_error::coordinate_equals_modulus},
      {"30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd48", unmarshal_error::coordinate_exceeds_modulus},
      {std::string(64, 'f'), unmarshal_error::coordinate_exceeds_modulus},
      {"30644e72e131a029b85045b68181585e" + std::string(32, '0'), unmarshal_error::coordinate_exceeds_modulus},
      {"30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd46", unmarshal_error::no_error},
      {"30644e72e131a028ffffffffffffffffffffffffffffffffffffffffffffffff", unmarshal_error::no_error},
      {std::string(64, '0'), unmarshal_error::no_error},
   };
   for (const auto& c : cases) {
      auto hex = c.hex;
      hex.insert(0, 64 - hex.size(), '0');
      auto bytes = bn256_test::from_hex(hex);
      gfp v;
      EXPECT_EQ(v.unmarshal(std::span<const uint8_t, 32>(bytes.data(), 32)), c.want) << hex;
      EXPECT_EQ(static_cast<const limbs4&>(v), limbs(hex)) << "value kept: " << hex;
   }
}

TEST(Gfp, TextAndBytes) {
   EXPECT_EQ(gfp(1, 0, 0, 0).string(), std::string(63, '0') + "1");
   EXPECT_EQ(gfp(0x0123456789abcdef, 0, 0, 0xfedcba9876543210).string(),
             "fedcba9876543210" + std::string(32, '0') + "0123456789abcdef");
   EXPECT_EQ(gfp_one.string(), "0e0a77c19a07df2f666ea36f7879462c0a78eb28f5c70b3dd35d438dc58f0d9d");
   std::array<uint8_t, 32> out{};
   marshal_gfp(bn256_test::mont("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"), out);
   EXPECT_EQ(bn256_test::to_hex(out), "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
}

TEST(Gfp, ErrorCodesUseTheUnmarshallCategory) {
   struct Case {
      int value;
      const char* message;
   };
   const Case cases[] = {{0, "(unrecognized error)"},
                         {1, "coordinate exceeds modulus"},
                         {2, "coordinate equal modulus"},
                         {3, "malformed point"},
                         {7, "(unrecognized error)"},
                         {-1, "(unrecognized error)"}};
   for (const auto& c : cases) {
      std::error_code ec = make_error_code(unmarshal_error(c.value));
      EXPECT_EQ(ec.message(), c.message) << c.value;
      EXPECT_EQ(ec.value(), c.value);
      EXPECT_STREQ(ec.category().name(), "unmarshall");
   }
   std::error_code implicit = unmarshal_error::malformed_point;
   EXPECT_EQ(&implicit.category(), &unmarshal_category());
}

TEST(Random255, StaysBelowTwoTo255AndVaries) {
   std::set<limbs4> seen;
   uint64_t or_of_low_bits = 0;
   for (int i = 0; i < 200; ++i) {
      limbs4 v = random_255();
      EXPECT_EQ(v[3] >> 63, 0u);
      or_of_low_bits |= v[0] | v[1] | v[2] | v[3];
      seen.insert(v);
   }
   EXPECT_EQ(seen.size(), 200u);
   // Drawn from random bytes, not from rand(): bits 31 and 63 do occur.
   EXPECT_NE(or_of_low_bits & (uint64_t(1) << 31), 0u);
   EXPECT_NE(or_of_low_bits & (uint64_t(1) << 63), 0u);
}

// ---- int512_t ----------------------------------------------------------------

int512_t I(int64_t v) {
   int512_t m(std::array<uint64_t, 4>{uint64_t(v < 0 ? -(v + 1) + 1 : v), 0, 0, 0});
   return v < 0 ? -m : m;
}

TEST(Int512, DivmodTruncatesTowardZero) {
   struct Case {
      int64_t a, b, q, r;
   };
   const Case cases[] = {{17, 5, 3, 2},   {-17, 5, -3, -2}, {17, -5, -3, 2}, {-17, -5, 3, -2},
                         {3, 7, 0, 3},    {0, 5, 0, 0},     {-3, 7, 0, -3},  {35, 5, 7, 0},
                         {-35, 5, -7, 0}, {1, 1, 1, 0},     {INT64_MAX, 2, INT64_MAX / 2, 1}};
   for (const auto& c : cases) {
      auto [q, r] = divmod(I(c.a), I(c.b));
      EXPECT_EQ(q, I(c.q)) << c.a << " / " << c.b;
      EXPECT_EQ(r, I(c.r)) << c.a << " % " << c.b;
   }
}

TEST(Int512, WideDivisionReassembles) {
   // A 500-bit dividend against the lattice determinant.
   int512_t a(std::array<uint64_t, 8>{0x1234, 0xdeadbeef, 3, 4, 5, 6, 7, 0x0fffffffffffffff});
   const int512_t& b = curve_lattice.det;
   for (const int512_t& dividend : {a, -a}) {
      auto [q, r] = divmod(dividend, b);
      EXPECT_EQ(q * b + r, dividend);
      EXPECT_TRUE(r.is_zero() || r.is_negative() == dividend.is_negative());
      int512_t abs_r = r.is_negative() ? -r : r;
      EXPECT_TRUE(abs_r < b);
   }
}

TEST(Int512, ProductsNegationAndOrder) {
   EXPECT_EQ(I(-3) * I(5), I(-15));
   EXPECT_EQ(I(-3) * I(-5), I(15));
   EXPECT_EQ(-I(0), I(0));
   EXPECT_EQ(-(-I(42)), I(42));
   // 2^64 · 2^64 carries into limb 2.
   int512_t two64(std::array<uint64_t, 4>{0, 1, 0, 0});
   EXPECT_EQ(two64 * two64, int512_t(std::array<uint64_t, 4>{0, 0, 1, 0}));
   // Only the low 512 bits survive.
   int512_t top(std::array<uint64_t, 8>{0, 0, 0, 0, 0, 0, 0, 1});
   EXPECT_TRUE((top * two64).is_zero());
   EXPECT_TRUE(I(-1) < I(0));
   EXPECT_TRUE(I(-5) < I(-4));
   EXPECT_FALSE(I(3) < I(3));
   EXPECT_TRUE(I(2) > I(-100));
   EXPECT_EQ(I(-1).limbs[7], ~0ull);
}

// ---- lattice -------------------------------------------------------------------

const int512_t lambda(limbs("b3c4d79d41a917585bfc41088d8daaa78b17ea66b99c90dd"));
const int512_t order(limbs(R_HEX));

int512_t mod_r(const int512_t& v) {
   int512_t r = divmod(v, order).second;
   return r.is_negative() ? r + order : r;
}

TEST(Lattice, KnownDecompositions) {
   struct Case {
      const char* k;
      const char* k1;
      const char* k2;
   };
   const Case cases[] = {
      {"0", "de9b0491dd70b3f9042377d6fa9e2250", "de9b0491dd70b3fa17c9c2a824424a16"},
      {"1", "de9b0491dd70b3f9042377d6fa9e2251", "de9b0491dd70b3fa17c9c2a824424a16"},
      {"30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000000", "6f4d8248eeb859fbf83e9682e87cfd44",
       "de9b0491dd70b3f98df69d3f8f703633"},
   };
   for (const auto& c : cases) {
      limbs4 k = limbs(c.k);
      auto [k1, k2] = curve_lattice.decompose(k);
      EXPECT_EQ(k1, int512_t(limbs(c.k1))) << c.k;
      EXPECT_EQ(k2, int512_t(limbs(c.k2))) << c.k;
   }
}

TEST(Lattice, HalvesAreShortAndRecombine) {
   std::vector<limbs4> scalars = {
      {~0ull, ~0ull, ~0ull, ~0ull},
      limbs(R_HEX),
      limbs(P_HEX),
      {0, 0, 0, uint64_t(1) << 63},
      limbs("b3c4d79d41a917585bfc41088d8daaa78b17ea66b99c90dd"),
   };
   for (int i = 0; i < 64; ++i) {
      limbs4 k = random_255();
      k[3] |= uint64_t(i & 1) << 63;
      scalars.push_back(k);
   }
   for (const auto& k : scalars) {
      auto [k1, k2] = curve_lattice.decompose(k);
      SCOPED_TRACE(gfp(k).string());
      EXPECT_FALSE(k1.is_negative());
      EXPECT_FALSE(k2.is_negative());
      EXPECT_FALSE(k1.is_zero());
      EXPECT_FALSE(k2.is_zero());
      EXPECT_LE(k1.bit_length(), 129u);
      EXPECT_LE(k2.bit_length(), 129u);
      EXPECT_EQ(mod_r(k1 + k2 * lambda), mod_r(int512_t(k)));
   }
}

TEST(Lattice, BasisVectorsLieInTheKernel) {
   for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(mod_r(curve_lattice.vectors[i][0] + curve_lattice.vectors[i][1] * lambda).is_zero()) << i;
   EXPECT_EQ(curve_lattice.det, order + order);
}

} // namespace
