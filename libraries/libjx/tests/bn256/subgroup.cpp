// The G2 subgroup check by the endomorphism ψ against the multiplication by the group order,
// on points of the twist generated in and out of the subgroup.
#include <jx/crypto/bn256/groups.hpp>
#include <jx/crypto/bn256/twist.hpp>

#include "bn256_test_util.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace bn256;

namespace {

gfp power(const gfp& base, const limbs4& e) {
   gfp result = gfp_one;
   for (int i = 255; i >= 0; --i) {
      result = result * result;
      if ((e[size_t(i / 64)] >> (i % 64)) & 1)
         result = result * base;
   }
   return result;
}

// (p + 1) / 4: the square root exponent, as p ≡ 3 (mod 4).
const limbs4 sqrt_exponent = {0x4f082305b61f3f52, 0x65e05aa45a1c72a3, 0x6e14116da0605617, 0x0c19139cb84c680a};

std::optional<gfp> sqrt_fp(const gfp& a) {
   gfp s = power(a, sqrt_exponent);
   if (!(s * s == static_cast<const limbs4&>(a)))
      return std::nullopt;
   return s;
}

// The square root of x·i + y in F_p^2 through the norm: with n = sqrt(y² + x²), a root is
// c + d·i with c² = (y ± n)/2 and d = x / 2c.
std::optional<gfp2> sqrt_fp2(const gfp2& a) {
   if (a.is_zero())
      return gfp2{};
   auto n = sqrt_fp(a.y * a.y + a.x * a.x);
   if (!n)
      return std::nullopt;
   const gfp half = new_gfp(2).invert();
   for (const gfp& candidate : {(a.y + *n) * half, (a.y - *n) * half}) {
      auto c = sqrt_fp(candidate);
      if (!c || c->is_zero())
         continue;
      gfp2 root{a.x * (*c + *c).invert(), *c};
      if (root.square() == a)
         return root;
   }
   return std::nullopt;
}

// Points of the twist from consecutive x values: almost all lie outside the subgroup.
std::vector<twist_point> twist_points(int count, uint64_t seed) {
   std::vector<twist_point> out;
   // About half the x values have a point; the bound keeps broken arithmetic from looping.
   for (uint64_t k = seed; int(out.size()) < count && k < seed + 64 * uint64_t(count); ++k) {
      gfp2 x{new_gfp(int64_t(k)), new_gfp(int64_t(k * 7 + 3))};
      auto y = sqrt_fp2(x.square() * x + twist_point::twist_b);
      if (!y)
         continue;
      gfp2 one;
      one.set_one();
      out.push_back(twist_point{x, *y, one, one});
   }
   return out;
}

bool by_order(const twist_point& q) { return q.mul(constants::order).is_infinity(); }

// 2p − r: the twist's group has (2p − r)·r points.
const limbs4 cofactor = {0x345f2299c0f9fa8d, 0x06ceecda572a2489, 0xb85045b68181585e, 0x30644e72e131a029};

TEST(G2Subgroup, GeneratedPointsLieOnTheTwist) {
   const auto points = twist_points(8, 1);
   ASSERT_EQ(points.size(), 8u);
   for (const auto& q : points)
      EXPECT_EQ(q.y.square(), q.x.square() * q.x + twist_point::twist_b);
}

TEST(G2Subgroup, EndomorphismCheckAgreesWithTheOrder) {
   struct Case {
      const char* name;
      twist_point q;
   };
   std::vector<Case> cases;
   const twist_point gen = twist_gen;
   cases.push_back({"generator", gen});
   cases.push_back({"infinity", twist_point{}});
   cases.push_back({"random multiple of the generator", g2::twist_gen.scalar_mult(random_255()).p()});
   cases.push_back({"Jacobian multiple of the generator", gen.double_().double_().add(gen)});
   const auto random_points = twist_points(12, 1);
   for (const auto& q : random_points) {
      cases.push_back({"random twist point", q});
      // The cofactor multiple lies in the subgroup; the order multiple lies outside it, in the
      // part of order dividing the cofactor; and the sum of one of each lies outside too.
      cases.push_back({"cofactor multiple of a twist point", q.mul(cofactor)});
      const twist_point small = q.mul(constants::order);
      cases.push_back({"order multiple of a twist point", small});
      cases.push_back({"subgroup point plus a cofactor-order point", gen.mul(limbs4{12345, 0, 0, 0}).add(small)});
   }
   int inside = 0, outside = 0;
   for (const auto& c : cases) {
      const bool want = by_order(c.q);
      (want ? inside : outside)++;
      EXPECT_EQ(c.q.in_subgroup(), want) << c.name;
      EXPECT_EQ(c.q.make_affine().in_subgroup(), want) << c.name << " (affine)";
   }
   // Both answers occur, so the comparison means something.
   EXPECT_GE(inside, 12 + 4);
   EXPECT_GE(outside, 12);
}

TEST(G2Subgroup, PsiMultipliesSubgroupPointsByP) {
   // On the subgroup ψ is [p], that is [p mod r] = [6u²].
   const limbs4 p_mod_r = {0xf83e9682e87cfd46, 0x6f4d8248eeb859fb, 0, 0};
   for (uint64_t k : {1ull, 2ull, 977ull}) {
      const twist_point q = twist_point(twist_gen).mul(limbs4{k, 0, 0, 0});
      const twist_point want = q.mul(p_mod_r).make_affine();
      const twist_point got = q.psi().make_affine();
      EXPECT_TRUE(got.x == want.x && got.y == want.y) << k;
   }
}

TEST(G2Subgroup, DecodingRefusesGeneratedPointsOutsideTheSubgroup) {
   for (const auto& q : twist_points(6, 50)) {
      std::array<uint8_t, 128> bytes{};
      g2 as_group(q);
      as_group.marshal(bytes);
      g2 decoded;
      const std::error_code want =
         by_order(q) ? std::error_code{} : make_error_code(unmarshal_error::malformed_point);
      EXPECT_EQ(decoded.unmarshal(bytes), want);
      g2(q.mul(cofactor)).marshal(bytes);
      EXPECT_EQ(decoded.unmarshal(bytes), std::error_code{}) << "cofactor multiple";
   }
}

} // namespace
