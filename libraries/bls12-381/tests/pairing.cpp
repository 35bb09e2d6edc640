// The optimal ate pairing: bilinearity, the identity rules and the callback.
#include "test_util.hpp"

using namespace bls_test;
using namespace bls12_381::pairing;

namespace {

// A list with this one pair makes the product equal e(p, q). If either point is the identity,
// add_pair adds nothing and the result is the empty product, one.
fp12 pair_value(const g1& p, const g2& q) {
   std::vector<pair> pairs;
   add_pair(pairs, p, q);
   return calculate(pairs);
}

} // namespace

TEST(pairing, empty_list_and_identity_pairs_give_one) {
   EXPECT_TRUE(calculate(std::vector<pair>{}).isOne());
   std::vector<pair> pairs;
   // One identity is enough to drop a pair, since e(O, Q) and e(P, O) are both one and add nothing
   // to the product. The three calls put it on the left, on the right and on both sides, as a
   // default-built point and as zero().
   add_pair(pairs, g1(), g2::one());
   add_pair(pairs, g1::one(), g2::zero());
   add_pair(pairs, g1::zero(), g2());
   EXPECT_TRUE(pairs.empty());
   EXPECT_TRUE(calculate(pairs).isOne());
}

TEST(pairing, add_pair_stores_affine_points) {
   std::vector<pair> pairs;
   const g1 p = g1::one().dbl();
   const g2 q = g2::one().dbl();
   // The inputs must really be non-affine here, or a plain copy by add_pair would pass the
   // isAffine checks below as well.
   ASSERT_FALSE(p.isAffine());
   add_pair(pairs, p, q);
   ASSERT_EQ(1u, pairs.size());
   EXPECT_TRUE(std::get<0>(pairs[0]).isAffine());
   EXPECT_TRUE(std::get<1>(pairs[0]).isAffine());
   EXPECT_TRUE(std::get<0>(pairs[0]).equal(p));
   EXPECT_TRUE(std::get<1>(pairs[0]).equal(q));
}

TEST(pairing, is_bilinear_on_random_points) {
   // A fixed seed makes a failing run repeatable. The order of the draws matters too: a new draw
   // placed in the middle changes each later value.
   rng r(11);
   const g1 p = g1::one().scale<4>(r.scalar());
   const g2 q = g2::one().scale<4>(r.scalar());
   const auto a = r.scalar();
   const auto b = r.scalar();
   const fp12 base = pair_value(p, q);
   // A pairing that returned one for all inputs would satisfy each equation below, so this line is
   // what gives them meaning.
   EXPECT_FALSE(base.isOne());
   EXPECT_TRUE(base.isGtValid());
   // e(aP, Q) = e(P, aQ)
   EXPECT_TRUE(pair_value(p.scale<4>(a), q).equal(pair_value(p, q.scale<4>(a))));
   // e(aP, bQ) = e(bP, aQ)
   EXPECT_TRUE(pair_value(p.scale<4>(a), q.scale<4>(b)).equal(pair_value(p.scale<4>(b), q.scale<4>(a))));
   // e(P1 + P2, Q) = e(P1, Q) e(P2, Q)
   const g1 p2 = g1::one().scale<4>(r.scalar());
   // Addition in G1 turns into multiplication in the target group, so the right side multiplies
   // two full pairing values.
   EXPECT_TRUE(pair_value(p.add(p2), q).equal(pair_value(p, q).multiply(pair_value(p2, q))));
   // e(P, Q1 + Q2) = e(P, Q1) e(P, Q2)
   const g2 q2 = g2::one().scale<4>(r.scalar());
   EXPECT_TRUE(pair_value(p, q.add(q2)).equal(pair_value(p, q).multiply(pair_value(p, q2))));
   // e(2P, Q) = e(P, Q)^2
   EXPECT_TRUE(pair_value(p.dbl(), q).equal(base.square()));
}

TEST(pairing, a_point_and_its_negation_cancel) {
   rng r(12);
   const g1 p = g1::one().scale<4>(r.scalar());
   const g2 q = g2::one().scale<4>(r.scalar());
   std::vector<pair> pairs;
   add_pair(pairs, p, q);
   add_pair(pairs, p.negate(), q);
   EXPECT_TRUE(calculate(pairs).isOne());
   // add_pair appends, so the list must be emptied between cases. The old pairs multiply to one
   // and would go unnoticed in the next product.
   pairs.clear();
   add_pair(pairs, p, q);
   add_pair(pairs, p, q.negate());
   EXPECT_TRUE(calculate(pairs).isOne());
   pairs.clear();
   add_pair(pairs, p, q);
   // The counter-example: e(P, Q) e(-2P, Q) = e(P, Q)^-1, which is not one. It shows that the two
   // cancellations above come from matching points and not from having two pairs.
   add_pair(pairs, p.dbl().negate(), q);
   EXPECT_FALSE(calculate(pairs).isOne());
}

TEST(pairing, calculate_is_the_miller_loop_followed_by_the_final_exponentiation) {
   const fp12 e = pair_value(g1::one(), g2::one());
   EXPECT_TRUE(e.isGtValid());
   EXPECT_FALSE(e.isOne());
   std::vector<pair> pairs;
   add_pair(pairs, g1::one(), g2::one());
   fp12 f = miller_loop(pairs);
   // The Miller loop alone gives a value outside the target group. Only the final exponentiation,
   // which rewrites f in place, brings it there and makes it comparable with e.
   EXPECT_FALSE(f.isGtValid());
   final_exponentiation(f);
   EXPECT_TRUE(f.equal(e));
}

// Cubing keeps bilinearity, so the algebraic tests above cannot tell this value from the standard
// pairing. The fixed bytes can, and they also pin the order in which the tower's coefficients are
// written.
TEST(pairing, value_is_the_cube_of_the_standard_pairing) {
   // e(G1, G2)^3 for the standard reduced optimal ate pairing, computed independently with affine
   // Miller lines in Fp[w]/(w^12 - 2w^6 + 2); little-endian canonical bytes of the tower.
   const std::string expected =
      "b68917caaa0543a808c53908f694d1b6e7b38de90ce9d83d505ca1ef1b442d2727d7d06831d8b2a7920afc71d8eb5012"
      "0f17a0ea982a88591d9f43503e94a8f1abaf2e4589f65aafb7923c484540a868883432a5c60e75860b11e5465b1c9a08"
      "873ec29e844c1c888cb396933057ffdd541b03a5220eda16b2b3a6728ea678034ce39c6839f20397202d7c5c44bb6813"
      "4f93193cec215031b17399577a1de5ff1f5b0666bdd8907c61a7651e4e79e0372951505a07fa73c25788db6eb8023519"
      "a5aa97b51f1cad1d43d8aabbff4dc319c79a58cafc035218747c2f75daf8f2fb7c00c44da85b129113173d4722f5b201"
      "b6b4454062e9ea8ba78c5ca3cadaf7238b47bace5ce561804ae16b8f4b63da4645b8457a93793cbd64a7254f15078101"
      "9de87ee42682940f3e70a88683d512bb2c3fb7b2434da5dedbb2d0b3fb8487c84da0d5c315bdd69c46fb05d23763f219"
      "1aabd5d5c2e12a10b8f002ff681bfd1b2ee0bf619d80d2a795eb22f2aa7b85d5ffb671a70c94809f0dafc5b73ea2fb06"
      "57bae23373b4931bc9fa321e8848ef78894e987bff150d7d671aee30b3931ac8c50e0b3b0868effc38bf48cd24b4b811"
      "a2995ac2a09122bed9fd9fa0c510a87b10290836ad06c8203397b56a78e9a0c61c77e56ccb4f1bc3d3fcaea7550f3503"
      "efe30f2d24f00891cb45620605fcfaa4292687b3a7db7c1c0554a93579e889a121fd8f72649b2402996a084d2381c504"
      "3166673b3849e4fd1e7ee4af24aa8ed443f56dfd6b68ffde4435a92cd7a4ac3bc77e1ad0cb728606cf08bf6386e5410f";
   EXPECT_EQ(expected, hex_of(pair_value(g1::one(), g2::one()).toBytesLE(from_mont::yes)));
}

// The rows sit on both sides of the threshold: 19 pairs finish without a call, 20 make one, and 21
// still make just one.
TEST(pairing, callback_runs_once_from_twenty_pairs_and_never_when_empty) {
   rng r(13);
   const g1 p = g1::one().scale<4>(r.scalar());
   const g2 q = g2::one().scale<4>(r.scalar());
   struct row {
      size_t pairs;
      int calls;
   };
   for (const row& c : {row{19, 0}, row{20, 1}, row{21, 1}}) {
      std::vector<pair> pairs;
      // Repeating one pair n times gives e(P, Q)^n, which is still a target group element, so the
      // result can be checked whatever the count.
      for (size_t i = 0; i < c.pairs; ++i) add_pair(pairs, p, q);
      int calls = 0;
      const fp12 v = calculate(pairs, [&] { ++calls; });
      EXPECT_EQ(c.calls, calls) << c.pairs << " pairs";
      EXPECT_TRUE(v.isGtValid());
   }
   std::vector<pair> pairs;
   for (size_t i = 0; i < 20; ++i) add_pair(pairs, p, q);
   // Calling an empty std::function throws std::bad_function_call. Twenty pairs reach the point of
   // the call, so no exception means that the callback is tested before use.
   EXPECT_NO_THROW(calculate(pairs, std::function<void()>{}));
}

TEST(pairing, exception_from_callback_leaves_calculate) {
   rng r(14);
   std::vector<pair> pairs;
   // With 19 pairs the callback would not run and nothing would be thrown, so the list needs 20.
   for (size_t i = 0; i < 20; ++i) add_pair(pairs, g1::one(), g2::one());
   EXPECT_THROW(calculate(pairs, [] { throw std::runtime_error("deadline"); }), std::runtime_error);
}

TEST(pairing, pre_compute_writes_68_lines_and_skips_the_identity) {
   precomputed_lines lines;
   // Filling the table with a known value lets the test tell written slots from untouched ones.
   // After an identity input the table still holds its old contents, so a caller that reuses it
   // must not take them for lines of the new point.
   const fp2 marker({fp_int(77), fp_int(78)});
   for (auto& l : lines) l = {marker, marker, marker};
   pre_compute(lines, g2::zero());
   for (const auto& l : lines) EXPECT_TRUE(l[0].equal(marker) && l[1].equal(marker) && l[2].equal(marker));
   pre_compute(lines, g2::one());
   size_t changed = 0;
   // A slot counts as changed when at least one of its three coefficients differs from the marker.
   // This counts slots, so one written twice would still count once.
   for (const auto& l : lines) changed += !(l[0].equal(marker) && l[1].equal(marker) && l[2].equal(marker));
   EXPECT_EQ(68u, changed);
}

TEST(pairing, doubling_and_addition_steps_advance_the_running_point) {
   // The running point is projective (x = X/Z, y = Y/Z) on the twist.
   g2 r = g2::one();
   line l;
   // The step doubles r in place and writes the line into l. Only the point is checked here, not
   // the line coefficients.
   doubling_step(l, r);
   const g2 twice = g2::one().dbl().affine();
   // One inversion serves both coordinates, as x and y share the same Z.
   const fp2 zi = r.z.inverse();
   EXPECT_TRUE(r.x.multiply(zi).equal(twice.x));
   EXPECT_TRUE(r.y.multiply(zi).equal(twice.y));
   // r enters as 2Q and leaves as 3Q, so this step depends on the doubling before it.
   addition_step(l, r, g2::one());
   const g2 thrice = g2::one().scale<1>({3}).affine();
   // The addition changed r.z, so the earlier inverse no longer fits and a new one is needed.
   const fp2 zi3 = r.z.inverse();
   EXPECT_TRUE(r.x.multiply(zi3).equal(thrice.x));
   EXPECT_TRUE(r.y.multiply(zi3).equal(thrice.y));
}
