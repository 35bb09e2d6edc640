// The groups G1 and G2: group law, byte forms, subgroup checks, endomorphisms and sums.
#include "test_util.hpp"

using namespace bls_test;

namespace {

// The first flag turns on the curve check. The second says that the bytes hold plain integers, as
// the writers produce with from_mont::yes; bytes written with from_mont::no must be read with it
// false, or the coordinates come back as other numbers.
constexpr conv_opt both{true, true};

std::array<uint8_t, 48> p_le() {
   std::array<uint8_t, 48> out{};
   // Limbs are 64 bits, lowest first, so i / 8 picks the limb and i % 8 the byte within it: i = 9
   // takes limb 1 shifted right by 8. Shifting keeps the result independent of the host's byte
   // order.
   for (size_t i = 0; i < 48; ++i) out[i] = static_cast<uint8_t>(fp::MODULUS.d[i / 8] >> (8 * (i % 8)));
   return out;
}

std::array<uint8_t, 48> p_be() {
   auto b = p_le();
   std::reverse(b.begin(), b.end());
   return b;
}

// x = 4: on y^2 = x^3 + 4 (68 is a square) but not in G1.
g1 g1_outside() {
   // 4^3 + 4 = 68. Either root will do, because a point and its negative are both in G1 or both
   // outside it.
   fp y;
   EXPECT_TRUE(fp_int(68).sqrt(y));
   return g1({fp_int(4), y, fp::one()});
}

// x = u: on the twist (4 + 3u is a square) but not in G2.
g2 g2_outside() {
   const fp2 x({fp::zero(), fp::one()});
   fp2 y;
   // With u^2 = -1 the cube of u is -u, and adding the twist constant 4 + 4u leaves 4 + 3u.
   EXPECT_TRUE(x.square().multiply(x).add(fp2::B).sqrt(y));
   return g2({x, y, fp2::one()});
}

// An equal point with Z != 1, to check that equality ignores the representation.
template <class P, class F>
P rescaled(const P& p, const F& k) {
   // Jacobian coordinates stand for (X/Z^2, Y/Z^3), so multiplying X by k^2, Y by k^3 and Z by k
   // cancels out: k = 7 gives (49X, 343Y, 7Z). k must not be zero, since Z = 0 would turn any
   // point into the identity.
   const F k2 = k.square();
   return P({p.x.multiply(k2), p.y.multiply(k2.multiply(k)), p.z.multiply(k)});
}


} // namespace

// ----------------------------------------------------------------------------------------- G1

TEST(g1, identities_in_every_form) {
   // The identity arises in four ways: the named constant (0, 1, 0), the default value with all
   // coordinates zero, a multiplication by zero, and a sum that cancels. Comparing each with each
   // shows that equality looks at Z and not at the leftover X and Y.
   const g1 ids[] = {g1::zero(), g1(), g1::one().scale<4>({0, 0, 0, 0}), g1::one().add(g1::one().negate())};
   for (const auto& a : ids) {
      EXPECT_TRUE(a.isZero());
      EXPECT_TRUE(a.isOnCurve());
      EXPECT_TRUE(a.inCorrectSubgroup());
      for (const auto& b : ids) EXPECT_TRUE(a.equal(b));
      EXPECT_FALSE(a.equal(g1::one()));
      EXPECT_FALSE(g1::one().equal(a));
      EXPECT_EQ((std::array<uint8_t, 96>{}), a.toAffineBytesLE(from_mont::yes));
      std::array<uint8_t, 48> c{};
      // 0xc0 is the compression flag 0x80 plus the infinity flag 0x40; the rest of the encoding
      // stays zero.
      c[0] = 0xc0;
      EXPECT_EQ(c, a.toCompressedBytesBE());
   }
   // The Jacobian writer keeps the raw coordinates, so here the forms of the identity do differ:
   // zero() has y = 1, whose lowest byte sits at offset 48, while the default value gives 144 zero
   // bytes.
   const auto jz = g1::zero().toJacobianBytesLE(from_mont::yes);
   std::array<uint8_t, 144> expected{};
   expected[48] = 1;
   EXPECT_EQ(expected, jz);
   EXPECT_EQ((std::array<uint8_t, 144>{}), g1().toJacobianBytesLE(from_mont::yes));
}

TEST(g1, generator_has_the_standard_compressed_form_and_order_r) {
   const g1 g = g1::one();
   EXPECT_TRUE(g.isOnCurve());
   EXPECT_TRUE(g.isAffine());
   EXPECT_TRUE(g.inCorrectSubgroup());
   EXPECT_EQ("97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb",
             hex_of(g.toCompressedBytesBE()));
   const auto back = g1::fromCompressedBytesBE(g.toCompressedBytesBE());
   ASSERT_TRUE(back.has_value());
   EXPECT_TRUE(back->equal(g));
   // Q is the prime group order r, lowest limb first. A point other than the identity that r sends
   // to the identity has order exactly r. The low limb of r is not zero, so subtracting 1 from it
   // needs no borrow, and (r - 1)·G must be -G.
   EXPECT_TRUE(g.scale<4>(fp::Q).isZero());
   EXPECT_FALSE(g.scale<4>({fp::Q[0] - 1, fp::Q[1], fp::Q[2], fp::Q[3]}).isZero());
   EXPECT_TRUE(g.scale<4>({fp::Q[0] - 1, fp::Q[1], fp::Q[2], fp::Q[3]}).equal(g.negate()));
}

TEST(g1, group_law) {
   rng r(51);
   const g1 p = g1::one().scale<4>(r.scalar());
   const g1 q = g1::one().scale<4>(r.scalar());
   // The general addition formula divides by the difference of the x coordinates, in effect, so
   // equal operands have to be noticed and sent to doubling, and opposite ones to the identity.
   EXPECT_TRUE(p.add(p).equal(p.dbl()));
   const g1 inf = p.add(p.negate());
   EXPECT_TRUE(inf.isZero());
   EXPECT_TRUE(inf.y.isOne()) << "P + (-P) is (0, 1, 0)";
   EXPECT_TRUE(p.add(g1()).equal(p));
   EXPECT_TRUE(g1::zero().add(p).equal(p));
   EXPECT_TRUE(p.subtract(p).isZero());
   EXPECT_TRUE(p.add(q).equal(q.add(p)));
   EXPECT_TRUE(p.add(q).subtract(q).equal(p));
   // The assigning forms change the left operand in place, so they are run on a copy and must lead
   // back to p.
   g1 s = p;
   s.subtractAssign(q);
   s.addAssign(q);
   EXPECT_TRUE(s.equal(p));
   EXPECT_TRUE(rescaled(p, fp_int(7)).equal(p));
   EXPECT_TRUE(rescaled(p, fp_int(7)).add(q).equal(p.add(q)));
   EXPECT_TRUE(rescaled(p, fp_int(7)).add(p).equal(p.dbl())) << "doubling reached through addition";
   EXPECT_TRUE(p.affine().isAffine());
   EXPECT_TRUE(p.affine().equal(p));
   EXPECT_TRUE(p.scale<1>({3}).equal(p.dbl().add(p)));
   // Scalars are limbs with the lowest first, so {0, 1} is 2^64, and zero limbs added on top must
   // not change the product.
   EXPECT_TRUE(p.scale<2>({0, 1}).equal(p.scale<4>({0, 1, 0, 0})));
   const auto a = r.scalar();
   const auto b = r.scalar();
   // p has order r, so this equality holds whether or not the scalar sum is reduced modulo r.
   EXPECT_TRUE(p.scale<4>(a).add(p.scale<4>(b)).equal(p.scale<4>(scalar::add(a, b))));
}

TEST(g1, subgroup_check_and_cofactor) {
   const g1 out = g1_outside();
   EXPECT_TRUE(out.isOnCurve());
   EXPECT_FALSE(out.inCorrectSubgroup());
   // Multiplying by the cofactor removes the part of the point that lies outside the r-order
   // subgroup, so any curve point ends up in G1.
   EXPECT_TRUE(out.clearCofactor().inCorrectSubgroup());
   // At x = 0 the tangent is horizontal, so doubling (0, 2) gives (0, -2), its own negative, and
   // three times the point is the identity. Its order 3 does not divide the prime r, hence it is
   // outside G1 although 0 + 4 = 2^2 puts it on the curve.
   const g1 order3({fp::zero(), fp_int(2), fp::one()});
   EXPECT_TRUE(order3.isOnCurve());
   EXPECT_FALSE(order3.inCorrectSubgroup());
   EXPECT_TRUE(order3.scale<1>({3}).isZero());
   EXPECT_TRUE(g1::one().clearCofactor().equal(g1::one().scale<1>(g1::cofactorEFF)));
}

TEST(g1, endomorphism_is_multiplication_by_lambda) {
   rng r(52);
   const g1 p = g1::one().scale<4>(r.scalar());
   // The multiplier is given lowest limb first and fills 128 bits, about half the length of r. The
   // equality is claimed for points of G1 only, which is why p is a multiple of the generator.
   EXPECT_TRUE(p.glvEndomorphism().equal(p.scale<2>({0x00000000ffffffffULL, 0xac45a4010001a402ULL})));
   EXPECT_TRUE(g1().glvEndomorphism().isZero());
}

TEST(g1, readers_refuse_what_they_must) {
   rng r(53);
   const g1 p = g1::one().scale<4>(r.scalar());
   const auto aff_le = p.toAffineBytesLE(from_mont::yes);
   const auto aff_be = p.toAffineBytesBE(from_mont::yes);
   EXPECT_TRUE(g1::fromAffineBytesLE(aff_le, both)->equal(p));
   EXPECT_TRUE(g1::fromAffineBytesBE(aff_be, both)->equal(p));
   EXPECT_TRUE(g1::fromAffineBytesLE(p.toAffineBytesLE(from_mont::no), conv_opt{true, false})->equal(p));
   const auto jac = p.toJacobianBytesLE(from_mont::yes);
   EXPECT_TRUE(g1::fromJacobianBytesLE(jac, both)->equal(p));
   EXPECT_TRUE(g1::fromJacobianBytesBE(p.toJacobianBytesBE(from_mont::no), conv_opt{true, false})->equal(p));
   // An all-zero affine encoding stands for the identity, as (0, 0) does not satisfy the curve
   // equation. It is read back in the form (0, 1, 0), even with the curve check on.
   const auto z = g1::fromAffineBytesLE(std::array<uint8_t, 96>{}, both);
   ASSERT_TRUE(z.has_value());
   EXPECT_TRUE(z->isZero());
   EXPECT_TRUE(z->y.isOne());
   // Off the curve: refused only with validate.
   auto off = aff_le;
   // Byte 50 belongs to y, which takes bytes 48 to 95; changing y alone moves the point off the
   // curve.
   off[50] ^= 1;
   EXPECT_FALSE(g1::fromAffineBytesLE(off, both).has_value());
   EXPECT_TRUE(g1::fromAffineBytesLE(off, conv_opt{false, true}).has_value());
   auto joff = jac;
   joff[1] ^= 1;
   EXPECT_FALSE(g1::fromJacobianBytesLE(joff, both).has_value());
   EXPECT_TRUE(g1::fromJacobianBytesLE(joff, conv_opt{false, true}).has_value());
   // A coordinate equal to p is refused whatever validate says; p - 1 is a field element.
   const auto pl = p_le();
   for (size_t at : {size_t{0}, size_t{48}}) {
      auto bad = aff_le;
      std::copy(pl.begin(), pl.end(), bad.begin() + static_cast<std::ptrdiff_t>(at));
      EXPECT_FALSE(g1::fromAffineBytesLE(bad, both).has_value()) << at;
      EXPECT_FALSE(g1::fromAffineBytesLE(bad, conv_opt{false, false}).has_value()) << at;
      // p is odd, so taking 1 from its lowest byte cannot borrow. The altered point is in general
      // off the curve, so it is read without validation and only the range check is at work.
      auto pm1 = bad;
      pm1[at] -= 1;
      EXPECT_TRUE(g1::fromAffineBytesLE(pm1, conv_opt{false, true}).has_value()) << at;
   }
   // The offsets are those of x, y and z; the range check has to cover z as well.
   for (size_t at : {size_t{0}, size_t{48}, size_t{96}}) {
      auto bad = jac;
      std::copy(pl.begin(), pl.end(), bad.begin() + static_cast<std::ptrdiff_t>(at));
      EXPECT_FALSE(g1::fromJacobianBytesLE(bad, conv_opt{false, true}).has_value()) << at;
   }
   // The order-3 point x = 0, y = 2 is on the curve and read with validate.
   std::array<uint8_t, 96> o3{};
   // Little-endian y = 2 with x left at zero. Validation tests the curve equation and not the
   // subgroup, so a caller that needs a G1 point has to call inCorrectSubgroup itself.
   o3[48] = 2;
   const auto q = g1::fromAffineBytesLE(o3, both);
   ASSERT_TRUE(q.has_value());
   EXPECT_FALSE(q->inCorrectSubgroup());
}

TEST(g1, compressed_reader) {
   std::array<uint8_t, 48> b{};
   b[0] = 0xc0;
   b[7] = 0x55;
   EXPECT_TRUE(g1::fromCompressedBytesBE(b)->isZero()) << "infinity flag wins over other bytes";
   b = {};
   // With x = 0 the roots of 4 are 2 and p - 2. A clear 0x20 bit selects the smaller one, 2, and
   // 0xa0, which is 0x80 plus 0x20, selects the larger one, -2.
   b[0] = 0x80;
   auto y2 = g1::fromCompressedBytesBE(b);
   ASSERT_TRUE(y2.has_value());
   EXPECT_TRUE(y2->y.equal(fp_int(2)));
   b[0] = 0xa0;
   auto ym2 = g1::fromCompressedBytesBE(b);
   ASSERT_TRUE(ym2.has_value());
   EXPECT_TRUE(ym2->y.equal(fp_int(2).negate()));
   b[0] = 0x00;
   EXPECT_FALSE(g1::fromCompressedBytesBE(b).has_value()) << "compression flag missing";
   auto pb = p_be();
   // p has 381 bits, so the top three bits of its 48 bytes are free for flags, and setting 0x80
   // leaves the value of x unchanged.
   pb[0] |= 0x80;
   EXPECT_FALSE(g1::fromCompressedBytesBE(pb).has_value()) << "x = p";
   // x = 1: 1 + 4 = 5 is not a square modulo p.
   std::array<uint8_t, 48> five{};
   five[0] = 0x80;
   five[47] = 1;
   fp root;
   // Checked first, so that the refusal below can be put down to the missing root and not to the
   // flags or the range of x.
   ASSERT_FALSE(fp_int(5).sqrt(root));
   EXPECT_FALSE(g1::fromCompressedBytesBE(five).has_value());
   rng r(54);
   for (int i = 0; i < 10; ++i) {
      const g1 p = g1::one().scale<4>(r.scalar());
      const auto c = p.toCompressedBytesBE();
      // The flag describes the affine y. The Jacobian y depends on Z, so the point has to be
      // normalized before the comparison.
      EXPECT_EQ((c[0] & 0x20) != 0, p.affine().y.isLexicographicallyLargest());
      EXPECT_TRUE(g1::fromCompressedBytesBE(c)->equal(p));
   }
}

TEST(g1, weighted_sum_and_its_windows) {
   rng r(55);
   std::vector<g1> points;
   std::vector<std::array<uint64_t, 4>> scalars;
   for (int i = 0; i < 6; ++i) {
      points.push_back(g1::one().scale<4>(r.scalar()));
      // Four raw words can exceed r, and the all-ones scalar set below fills even the topmost
      // window.
      scalars.push_back({r.next(), r.next(), r.next(), r.next()});
   }
   scalars[2] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
   g1 expected;
   for (size_t i = 0; i < points.size(); ++i) expected.addAssign(points[i].scale<4>(scalars[i]));
   EXPECT_TRUE(g1::weightedSum(points, scalars, {}).equal(expected)) << "full 256-bit scalars, not reduced";
   // Only the shorter length counts.
   const std::array<uint64_t, 4> extra[] = {scalars[0], scalars[1]};
   EXPECT_TRUE(g1::weightedSum(points, extra, {}).equal(points[0].scale<4>(scalars[0]).add(points[1].scale<4>(scalars[1]))));
   EXPECT_TRUE(g1::weightedSum({}, scalars, {}).isZero());
   struct row {
      size_t n;
      int yields;
   };
   // Per window: one yield before bucket 0 is reset, one per 256 points, one before bucket 0 is summed.
   for (const row& c : {row{0, 2 * 86}, row{31, 3 * 86}, row{32, 3 * 64}, row{300, 4 * 52}}) {
      std::vector<g1> pts(c.n, g1::one());
      std::vector<std::array<uint64_t, 4>> sc(c.n, std::array<uint64_t, 4>{1, 0, 0, 0});
      int yields = 0;
      const g1 s = g1::weightedSum(pts, sc, [&] { ++yields; });
      EXPECT_EQ(c.yields, yields) << c.n << " points";
      // n copies of the generator with weight 1 add up to n·G, which is the identity for n = 0.
      EXPECT_TRUE(s.equal(g1::one().scale<1>({c.n}))) << c.n << " points";
   }
   std::vector<g1> pts(40, g1::one());
   std::vector<std::array<uint64_t, 4>> sc(40, std::array<uint64_t, 4>{1, 0, 0, 0});
   // The callback is how a caller interrupts a long sum, so what it throws has to pass through
   // weightedSum unchanged.
   EXPECT_THROW(g1::weightedSum(pts, sc, [] { throw std::runtime_error("deadline"); }), std::runtime_error);
}

// ----------------------------------------------------------------------------------------- G2

TEST(g2, identities_in_every_form) {
   const g2 ids[] = {g2::zero(), g2(), g2::one().scale<4>({0, 0, 0, 0}), g2::one().add(g2::one().negate())};
   for (const auto& a : ids) {
      EXPECT_TRUE(a.isZero());
      EXPECT_TRUE(a.isOnCurve());
      EXPECT_TRUE(a.inCorrectSubgroup());
      for (const auto& b : ids) EXPECT_TRUE(a.equal(b));
      EXPECT_FALSE(a.equal(g2::one()));
      EXPECT_EQ((std::array<uint8_t, 192>{}), a.toAffineBytesLE(from_mont::yes));
      std::array<uint8_t, 96> c{};
      c[0] = 0xc0;
      EXPECT_EQ(c, a.toCompressedBytesBE());
   }
   // y takes bytes 96 to 191. Little-endian output starts with c0, so y = 1 shows at 96;
   // big-endian output puts c1 first and c0 last, so the same 1 shows at 191.
   std::array<uint8_t, 288> le{}, be{};
   le[96] = 1;
   be[191] = 1;
   EXPECT_EQ(le, g2::zero().toJacobianBytesLE(from_mont::yes));
   EXPECT_EQ(be, g2::zero().toJacobianBytesBE(from_mont::yes));
   EXPECT_EQ((std::array<uint8_t, 288>{}), g2().toJacobianBytesLE(from_mont::yes));
   EXPECT_EQ((std::array<uint8_t, 288>{}), g2().toJacobianBytesBE(from_mont::yes));
}

TEST(g2, generator_has_the_standard_compressed_form_and_order_r) {
   const g2 g = g2::one();
   EXPECT_TRUE(g.isOnCurve());
   EXPECT_TRUE(g.inCorrectSubgroup());
   EXPECT_EQ("93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
             "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8",
             hex_of(g.toCompressedBytesBE()));
   EXPECT_TRUE(g2::fromCompressedBytesBE(g.toCompressedBytesBE())->equal(g));
   EXPECT_TRUE(g.scale<4>(fp::Q).isZero());
}

TEST(g2, group_law) {
   rng r(61);
   const g2 p = g2::one().scale<4>(r.scalar());
   const g2 q = g2::one().scale<4>(r.scalar());
   EXPECT_TRUE(p.add(p).equal(p.dbl()));
   const g2 inf = p.add(p.negate());
   EXPECT_TRUE(inf.isZero());
   EXPECT_TRUE(inf.y.isOne());
   EXPECT_TRUE(p.add(g2()).equal(p));
   EXPECT_TRUE(g2::zero().add(p).equal(p));
   EXPECT_TRUE(p.subtract(p).isZero());
   EXPECT_TRUE(p.add(q).subtract(q).equal(p));
   g2 s = p;
   s.subtractAssign(q);
   s.addAssign(q);
   EXPECT_TRUE(s.equal(p));
   // k = 3 + 5u has both halves nonzero, so the rescaling exercises full products in the extension
   // field.
   const fp2 k({fp_int(3), fp_int(5)});
   EXPECT_TRUE(rescaled(p, k).equal(p));
   EXPECT_TRUE(rescaled(p, k).add(p).equal(p.dbl()));
   EXPECT_TRUE(p.affine().isAffine() && p.affine().equal(p));
   EXPECT_TRUE(p.scale<1>({3}).equal(p.dbl().add(p)));
}

TEST(g2, addition_of_an_affine_point) {
   // An affine second operand takes the shortened formulas; every case must agree with the
   // same operand given with another z.
   rng r(64);
   const g2 p = g2::one().scale<4>(r.scalar());
   const g2 q = g2::one().scale<4>(r.scalar());
   const g2 qa = q.affine();
   const fp2 k({fp_int(7), fp_int(2)});
   struct Case {
      const char* name;
      g2 left;
      g2 right_affine;
   };
   const Case cases[] = {
       {"Jacobian plus affine", p, qa},
       {"affine plus affine", p.affine(), qa},
       {"equal points double", rescaled(qa, k), qa},
       {"opposite points cancel", rescaled(qa.negate(), k), qa},
       {"zero plus affine", g2::zero(), qa},
   };
   for (const auto& c : cases) {
      // The shortened formulas apply only when z is one; a right operand in another form would
      // make both sides take the general path and the comparison would prove nothing.
      ASSERT_TRUE(c.right_affine.z.isOne()) << c.name;
      g2 got = c.left;
      got.addAssign(c.right_affine);
      g2 want = c.left;
      want.addAssign(rescaled(c.right_affine, k));
      EXPECT_TRUE(got.equal(want)) << c.name;
      EXPECT_TRUE(got.isOnCurve()) << c.name;
   }
   // The loop only shows that both paths agree. Doubling and cancelling are therefore also held
   // against results that do not come from an addition.
   g2 twice = rescaled(qa, k);
   twice.addAssign(qa);
   EXPECT_TRUE(twice.equal(q.dbl()));
   g2 none = rescaled(qa.negate(), k);
   none.addAssign(qa);
   EXPECT_TRUE(none.isZero());
}

TEST(g2, endomorphism_subgroup_check_and_cofactor) {
   rng r(62);
   const g2 p = g2::one().scale<4>(r.scalar());
   // The curve parameter x is negative and cofactorEFF holds its absolute value, hence the
   // negation.
   EXPECT_TRUE(p.psi().equal(p.scale<1>(g2::cofactorEFF).negate())) << "psi is multiplication by x on G2";
   EXPECT_TRUE(p.frobeniusMap(1).equal(p.psi()));
   EXPECT_TRUE(p.frobeniusMap(2).equal(p.psi().psi()));
   EXPECT_TRUE(p.frobeniusMap(0).equal(p));
   // Powers of 1 and 2 apply psi once and twice, while 0 and -1 hand the point back unchanged.
   EXPECT_TRUE(p.frobeniusMap(-1).equal(p));
   const g2 out = g2_outside();
   EXPECT_TRUE(out.isOnCurve());
   EXPECT_FALSE(out.inCorrectSubgroup());
   const g2 cleared = out.clearCofactor();
   EXPECT_TRUE(cleared.inCorrectSubgroup());
   // The effective cofactor h_eff of hash-to-curve for G2 (636 bits).
   const std::array<uint64_t, 10> h_eff = {0xe8020005aaa95551ULL, 0x59894c0adebbf6b4ULL, 0xe954cbc06689f6a3ULL,
                                           0x2ec0ec69d7477c1aULL, 0x6d82bf015d1212b0ULL, 0x329c2f178731db95ULL,
                                           0x9986ff031508ffe1ULL, 0x88e2a8e9145ad768ULL, 0x584c6a0ea91b3528ULL,
                                           0x0bc69f08f2ee75b3ULL};
   // On a point of G2 only h_eff modulo r would matter. Starting from a point outside G2 compares
   // the whole multiplier, given lowest limb first.
   EXPECT_TRUE(cleared.equal(out.scale<10>(h_eff)));
   EXPECT_TRUE(p.clearCofactor().equal(p.scale<10>(h_eff)));
}

TEST(g2, scale_in_subgroup_equals_the_plain_multiplication) {
   rng r(63);
   const std::array<uint64_t, 4> r_minus_1 = {0xffffffff00000000ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL,
                                              0x73eda753299d7d48ULL};
   const uint64_t x = g2::cofactorEFF[0];
   const unsigned __int128 x2 = static_cast<unsigned __int128>(x) * x;
   // The scalars sit on the edges of a split into digits of base |x|: x - 1 is the largest single
   // digit, x and x^2 are the first values with two and three digits. As r = x^4 - x^2 + 1, the
   // digits of r - 1 are 0, 0, |x| - 1, |x| - 1, lowest first, so it still fits four.
   std::vector<std::array<uint64_t, 4>> scalars = {
       {0, 0, 0, 0}, {1, 0, 0, 0}, {x - 1, 0, 0, 0}, {x, 0, 0, 0},
       {static_cast<uint64_t>(x2), static_cast<uint64_t>(x2 >> 64), 0, 0}, r_minus_1,
       // At and above |x|^4 the digits no longer fit a word: the plain path takes over.
       {~0ULL, ~0ULL, ~0ULL, ~0ULL}};
   for (int i = 0; i < 20; ++i) scalars.push_back(r.scalar());
   for (int round = 0; round < 3; ++round) {
      const g2 p = g2::one().scale<4>(r.scalar());
      for (const auto& k : scalars) EXPECT_TRUE(p.scaleInSubgroup(k).equal(p.scale<4>(k))) << k[0] << " " << k[3];
   }
   EXPECT_TRUE(g2().scaleInSubgroup(r.scalar()).isZero());
}

TEST(g2, readers_refuse_what_they_must) {
   rng r(63);
   const g2 p = g2::one().scale<4>(r.scalar());
   const auto aff = p.toAffineBytesLE(from_mont::yes);
   EXPECT_TRUE(g2::fromAffineBytesLE(aff, both)->equal(p));
   EXPECT_TRUE(g2::fromAffineBytesBE(p.toAffineBytesBE(from_mont::yes), both)->equal(p));
   const auto jac = p.toJacobianBytesBE(from_mont::yes);
   EXPECT_TRUE(g2::fromJacobianBytesBE(jac, both)->equal(p));
   EXPECT_TRUE(g2::fromJacobianBytesLE(p.toJacobianBytesLE(from_mont::no), conv_opt{true, false})->equal(p));
   const auto z = g2::fromAffineBytesLE(std::array<uint8_t, 192>{}, both);
   ASSERT_TRUE(z.has_value());
   EXPECT_TRUE(z->isZero());
   auto off = aff;
   off[100] ^= 1;
   EXPECT_FALSE(g2::fromAffineBytesLE(off, both).has_value());
   EXPECT_TRUE(g2::fromAffineBytesLE(off, conv_opt{false, true}).has_value());
   const auto pl = p_le();
   // The offsets are those of x.c0, x.c1, y.c0 and y.c1; each half of an extension field element
   // needs its own range check.
   for (size_t at : {size_t{0}, size_t{48}, size_t{96}, size_t{144}}) {
      auto bad = aff;
      std::copy(pl.begin(), pl.end(), bad.begin() + static_cast<std::ptrdiff_t>(at));
      EXPECT_FALSE(g2::fromAffineBytesLE(bad, both).has_value()) << at;
      EXPECT_FALSE(g2::fromAffineBytesLE(bad, conv_opt{false, true}).has_value()) << at;
      auto pm1 = bad;
      pm1[at] -= 1;
      EXPECT_TRUE(g2::fromAffineBytesLE(pm1, conv_opt{false, true}).has_value()) << at;
   }
   // The point x = u is on the twist: accepted with validate, outside G2.
   const auto o = g2::fromAffineBytesLE(g2_outside().toAffineBytesLE(from_mont::yes), both);
   ASSERT_TRUE(o.has_value());
   EXPECT_FALSE(o->inCorrectSubgroup());
}

TEST(g2, compressed_reader) {
   std::array<uint8_t, 96> b{};
   b[0] = 0xc0;
   b[50] = 9;
   EXPECT_TRUE(g2::fromCompressedBytesBE(b)->isZero());
   b = {};
   b[0] = 0x80;
   EXPECT_FALSE(g2::fromCompressedBytesBE(b).has_value()) << "x = 0: 4(1 + u) is not a square";
   const auto gen = g2::one().toCompressedBytesBE();
   auto no_flag = gen;
   no_flag[0] &= 0x7f;
   EXPECT_FALSE(g2::fromCompressedBytesBE(no_flag).has_value());
   const auto pb = p_be();
   auto bad_c1 = gen;
   // The first 48 bytes hold c1 of x together with the flags, so the compression flag must be put
   // back after copying p. The second half holds c0 without flags and takes p as it is.
   std::copy(pb.begin(), pb.end(), bad_c1.begin());
   bad_c1[0] |= 0x80;
   EXPECT_FALSE(g2::fromCompressedBytesBE(bad_c1).has_value());
   auto bad_c0 = gen;
   std::copy(pb.begin(), pb.end(), bad_c0.begin() + 48);
   EXPECT_FALSE(g2::fromCompressedBytesBE(bad_c0).has_value());
   auto flipped = gen;
   // Toggling the sign bit keeps x and selects the other root, which gives the negated point.
   flipped[0] ^= 0x20;
   EXPECT_TRUE(g2::fromCompressedBytesBE(flipped)->equal(g2::one().negate()));
   rng r(64);
   for (int i = 0; i < 6; ++i) {
      const g2 p = g2::one().scale<4>(r.scalar());
      EXPECT_TRUE(g2::fromCompressedBytesBE(p.toCompressedBytesBE())->equal(p));
   }
}

TEST(g2, weighted_sum) {
   rng r(65);
   std::vector<g2> points;
   std::vector<std::array<uint64_t, 4>> scalars;
   for (int i = 0; i < 4; ++i) {
      points.push_back(g2::one().scale<4>(r.scalar()));
      scalars.push_back({r.next(), r.next(), r.next(), r.next()});
   }
   g2 expected;
   for (size_t i = 0; i < points.size(); ++i) expected.addAssign(points[i].scale<4>(scalars[i]));
   int yields = 0;
   EXPECT_TRUE(g2::weightedSum(points, scalars, [&] { ++yields; }).equal(expected));
   // Four points need one yield in the point loop, so each of the 86 windows has three; 300 points
   // need two, which makes four in each of 52 windows, the same counts as in G1.
   EXPECT_EQ(3 * 86, yields);
   std::vector<g2> many(300, g2::one());
   std::vector<std::array<uint64_t, 4>> ones(300, std::array<uint64_t, 4>{1, 0, 0, 0});
   yields = 0;
   EXPECT_TRUE(g2::weightedSum(many, ones, [&] { ++yields; }).equal(g2::one().scale<1>({300})));
   EXPECT_EQ(4 * 52, yields);
}
