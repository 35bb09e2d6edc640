// Jacobian curve and twist points: doubling, addition, affine form, twist
// multiplication and the text forms.
#include <jx/crypto/bn256/curve.hpp>
#include <jx/crypto/bn256/groups.hpp>
#include <jx/crypto/bn256/twist.hpp>

#include "bn256_test_util.hpp"

#include <gtest/gtest.h>

using namespace bn256;
using bn256_test::mont;

namespace {

// Checks Jacobian arithmetic on the curve and the twist against fixed affine multiples of the
// generators. affine_hex divides z out and leaves Montgomery form, so one point held under
// different z gives one text, and rescale produces such alternative forms. Where an operand must
// come back untouched, expect_same_fields compares the raw fields instead, t included. The
// constants hold 64 hex digits per coordinate, in the order affine_hex joins them.
const std::string G1_2 = "030644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd3"
                         "15ed738c0e0a7c92e7845f96b2ae9c0a68a6a449e3538fc7ff3ebf7a5a18a2c4";
const std::string G1_3 = "0769bf9ac56bea3ff40232bcb1b6bd159315d84715b8e679f2d355961915abf0"
                         "2ab799bee0489429554fdb7c8d086475319e63b40b9c5b57cdf1ff3dd9fe2261";
// Four coordinates: x.x, x.y, y.x, y.y. Within each pair the coefficient of i comes first.
const std::string G2_2 = "203e205db4f19b37b60121b83a7333706db86431c6d835849957ed8c3928ad79"
                         "27dc7234fd11d3e8c36c59277c3e6f149d5cd3cfa9a62aee49f8130962b4b3b9"
                         "195e8aa5b7827463722b8c153931579d3505566b4edf48d498e185f0509de152"
                         "04bb53b8977e5f92a0bc372742c4830944a59b4fe6b1c0466e2a6dad122b5d2e";
const std::string G2_3 = "1014772f57bb9742735191cd5dcfe4ebbc04156b6878a0a7c9824f32ffb66e85"
                         "06064e784db10e9051e52826e192715e8d7e478cb09a5e0012defa0694fbc7f5"
                         "021e2335f3354bb7922ffcc2f38d3323dd9453ac49b55441452aeaca147711b2"
                         "058e1d5681b5b9e0074b0f9c8d2c68a069b920d74521e79765036d57666c5597";

std::string affine_hex(const curve_point& p) {
   curve_point a = p.make_affine();
   // The fields hold Montgomery form, so they are converted back before printing.
   return gfp(from_montgomery(a.x)).string() + gfp(from_montgomery(a.y)).string();
}
std::string affine_hex(const twist_point& p) {
   twist_point a = p.make_affine();
   return gfp(from_montgomery(a.x.x)).string() + gfp(from_montgomery(a.x.y)).string() +
          gfp(from_montgomery(a.y.x)).string() + gfp(from_montgomery(a.y.y)).string();
}

// The same point with z scaled by s: (x·s^2, y·s^3, z·s).
curve_point rescale(const curve_point& p, const gfp& s) {
   gfp s2 = s * s;
   // Affine form is x/z² and y/z³, so the factors cancel: with s = 5 an affine (x, y, 1) becomes
   // (25x, 125y, 5). t is left zero because the old value need not match the new z.
   return {p.x * s2, p.y * s2 * s, p.z * s, {}};
}
twist_point rescale(const twist_point& p, const gfp2& s) {
   gfp2 s2 = s.square();
   return {p.x * s2, p.y * s2 * s, p.z * s, {}};
}

template <class Point>
void expect_same_fields(const Point& a, const Point& b, const char* what) {
   // Two forms of one point with different z fail here, so use this where the representation
   // itself matters.
   EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z && a.t == b.t) << what;
}

TEST(CurvePoint, DoubleAndAddAgreeWithIndependentMultiples) {
   const curve_point g = curve_gen;
   EXPECT_EQ(affine_hex(g.double_()), G1_2);
   // Adding a point to itself has to end in the doubling, since the general addition formula gives
   // z zero when both operands are the same point.
   EXPECT_EQ(affine_hex(g.add(g)), G1_2);
   EXPECT_EQ(affine_hex(g.double_().add(g)), G1_3);
   EXPECT_EQ(affine_hex(g.add(g.double_())), G1_3);
   // Operands in Jacobian form with z other than one.
   curve_point g2j = rescale(g.double_(), new_gfp(7));
   EXPECT_EQ(affine_hex(rescale(g, new_gfp(5)).add(g2j)), G1_3);
   // Doubling and adding return t as zero, not as z², so code that needs z² in t has to set it
   // first.
   EXPECT_TRUE(g.double_().t.is_zero());
   EXPECT_TRUE(g.add(g.double_()).t.is_zero());
}

TEST(CurvePoint, AdditionSpecialCases) {
   const curve_point g = curve_gen;
   // Same point under two different z: the double, with t zero.
   curve_point sum = g.add(rescale(g, new_gfp(3)));
   EXPECT_EQ(affine_hex(sum), G1_2);
   EXPECT_TRUE(sum.t.is_zero());
   // P + (−P) has z zero.
   curve_point neg{g.x, -g.y, g.z, g.t};
   EXPECT_TRUE(g.add(neg).is_infinity());
   EXPECT_TRUE(rescale(g, new_gfp(11)).add(neg).is_infinity());
   // Infinity on either side returns the other operand with all its fields.
   curve_point inf{};
   curve_point q = g.double_();
   // An arbitrary marker: it survives if the whole operand is handed back, and is lost if the
   // point is recomputed or t is cleared.
   q.t = new_gfp(42);
   expect_same_fields(inf.add(q), q, "infinity + q");
   expect_same_fields(q.add(inf), q, "q + infinity");
   // Doubling infinity stays at infinity: canonical infinity doubles to (0, −8, 0).
   curve_point canonical{gfp{}, gfp_one, gfp{}, gfp{}};
   curve_point d = canonical.double_();
   EXPECT_TRUE(d.is_infinity());
   // Jacobian doubling sets y to -8y⁴ plus terms that vanish with x = 0, so y = 1 gives -8, while
   // z becomes 2yz = 0.
   EXPECT_EQ(d.y, gfp(new_gfp(-8)));
   EXPECT_TRUE(inf.double_().is_infinity());
}

TEST(CurvePoint, MakeAffine) {
   curve_point g = curve_gen;
   // z one: returned unchanged, t included.
   curve_point z_one{g.x, g.y, g.z, gfp{}};
   // An affine input with t zero keeps t zero, so make_affine cannot be relied on to fill in t.
   expect_same_fields(z_one.make_affine(), z_one, "z one keeps t zero");
   // z zero: canonical infinity whatever x and y.
   curve_point inf{new_gfp(5), new_gfp(6), gfp{}, new_gfp(7)};
   expect_same_fields(inf.make_affine(), curve_point{gfp{}, gfp_one, gfp{}, gfp{}}, "infinity");
   // Other z: scaled back to z = t = one.
   curve_point a = rescale(g, new_gfp(9)).make_affine();
   // Unlike the z-one case, the division path does set t, although rescale passed it in as zero.
   expect_same_fields(a, curve_point{g.x, g.y, gfp_one, gfp_one}, "rescaled");
}

TEST(CurvePoint, Text) {
   EXPECT_EQ(curve_point(curve_gen).string(), "(" + std::string(63, '0') + "1," + std::string(63, '0') + "2)");
   // Infinity prints as (0,1). The text shows no z, so it carries no other mark of infinity.
   EXPECT_EQ(curve_point{}.string(), "(" + std::string(64, '0') + "," + std::string(63, '0') + "1)");
   // The point has z other than one, yet its text is affine. substr splits the constant into its
   // two 64-digit coordinates.
   EXPECT_EQ(rescale(curve_gen, new_gfp(4)).double_().string(),
             "(" + G1_2.substr(0, 64) + "," + G1_2.substr(64) + ")");
}

TEST(TwistPoint, DoubleAddAndMultiply) {
   const twist_point q = twist_gen;
   EXPECT_EQ(affine_hex(q.double_()), G2_2);
   EXPECT_EQ(affine_hex(q.add(q)), G2_2);
   EXPECT_EQ(affine_hex(q.double_().add(q)), G2_3);
   // Here z is 2i + 5, with both parts non-zero, so the cross terms of the extension-field
   // products take part.
   EXPECT_EQ(affine_hex(rescale(q, gfp2{new_gfp(2), new_gfp(5)}).add(q.double_())), G2_3);

   struct Case {
      limbs4 k;
      const std::string* want; // null: infinity
   };
   // The last two scalars are full length: r·Q vanishes, so (r + 2)·Q must equal 2Q. mul therefore
   // has to accept scalars at or above the order.
   const Case cases[] = {
      {{2, 0, 0, 0}, &G2_2},
      {{3, 0, 0, 0}, &G2_3},
      {constants::order, nullptr},
      {{0x43e1f593f0000003, 0x2833e84879b97091, 0xb85045b68181585d, 0x30644e72e131a029}, &G2_2}, // r + 2
   };
   for (const auto& c : cases) {
      twist_point m = q.mul(c.k);
      if (c.want)
         EXPECT_EQ(affine_hex(m), *c.want);
      else
         EXPECT_TRUE(m.is_infinity());
   }
   // mul by 0: the all-zero point; by 1: the point unchanged.
   twist_point zero = q.mul(limbs4{0, 0, 0, 0});
   EXPECT_TRUE(zero.is_infinity());
   // This infinity has y zero while make_affine gives y one, so test for infinity with is_infinity
   // and not by comparing fields.
   EXPECT_TRUE(zero.y.is_zero());
   // Even t must match, so multiplying by one may not pass through a step that clears it.
   expect_same_fields(q.mul(limbs4{1, 0, 0, 0}), q, "mul by one");
}

TEST(TwistPoint, SpecialCasesAndAffineForm) {
   const twist_point q = twist_gen;
   twist_point neg{q.x, q.y.neg(), q.z, {}};
   EXPECT_TRUE(q.add(neg).is_infinity());
   twist_point inf{};
   expect_same_fields(inf.add(q), q, "infinity + q");
   expect_same_fields(q.add(inf), q, "q + infinity");
   twist_point same = q.add(rescale(q, gfp2{new_gfp(1), new_gfp(1)}));
   EXPECT_EQ(affine_hex(same), G2_2);
   EXPECT_TRUE(same.t.is_zero());
   // x, y and t hold leftovers that form no valid point; z zero alone decides the result.
   twist_point garbage_inf{q.x, q.x, gfp2{}, q.y};
   expect_same_fields(garbage_inf.make_affine(), twist_point{gfp2{}, gfp2{}.set_one(), gfp2{}, gfp2{}}, "infinity");
   expect_same_fields(rescale(q, gfp2{new_gfp(3), new_gfp(4)}).make_affine(), q, "rescaled");
}

TEST(TwistPoint, Text) {
   const std::string z64(64, '0');
   // One in the extension field prints as (0…0, 0…1), the coefficient of i first and the constant
   // term second.
   EXPECT_EQ(twist_point{}.string(),
             "((" + z64 + ", " + z64 + "), (" + z64 + ", " + std::string(63, '0') + "1))");
   std::string s = twist_point(twist_gen).string();
   EXPECT_EQ(s, "((198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2, "
                "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed), "
                "(090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b, "
                "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa))");
}

TEST(Generators, LieOnTheirCurves) {
   curve_point g = curve_gen;
   // For the generator (1, 2) this reads 4 = 1 + 3. Montgomery products stay in Montgomery form,
   // so no conversion is needed.
   EXPECT_EQ(g.y * g.y, g.x * g.x * g.x + curve_point::curve_b);
   EXPECT_EQ(curve_point::curve_b, gfp(new_gfp(3)));
   twist_point q = twist_gen;
   EXPECT_EQ(q.y.square(), q.x.square() * q.x + twist_point::twist_b);
   // 3/ξ times ξ is 3.
   EXPECT_EQ(twist_point::twist_b.mul_xi(), (gfp2{gfp{}, new_gfp(3)}));
   // The group wrappers hold the same generators with t one, which is z² for an affine point.
   EXPECT_TRUE(g1::curve_gen.p().x == g.x && g1::curve_gen.p().t == gfp_one);
   EXPECT_TRUE(g2::twist_gen.p().y == q.y && g2::twist_gen.p().t == gfp2{}.set_one());
}

} // namespace
