// The optimal ate pairing: bilinearity, the identity rules and the callback.
#include "test_util.hpp"

using namespace bls_test;
using namespace bls12_381::pairing;

namespace {

fp12 pair_value(const g1& p, const g2& q) {
   std::vector<pair> pairs;
   add_pair(pairs, p, q);
   return calculate(pairs);
}

} // namespace

TEST(pairing, empty_list_and_identity_pairs_give_one) {
   EXPECT_TRUE(calculate(std::vector<pair>{}).isOne());
   std::vector<pair> pairs;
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
   ASSERT_FALSE(p.isAffine());
   add_pair(pairs, p, q);
   ASSERT_EQ(1u, pairs.size());
   EXPECT_TRUE(std::get<0>(pairs[0]).isAffine());
   EXPECT_TRUE(std::get<1>(pairs[0]).isAffine());
   EXPECT_TRUE(std::get<0>(pairs[0]).equal(p));
   EXPECT_TRUE(std::get<1>(pairs[0]).equal(q));
}

TEST(pairing, is_bilinear_on_random_points) {
   rng r(11);
   const g1 p = g1::one().scale<4>(r.scalar());
   const g2 q = g2::one().scale<4>(r.scalar());
   const auto a = r.scalar();
   const auto b = r.scalar();
   const fp12 base = pair_value(p, q);
   EXPECT_FALSE(base.isOne());
   EXPECT_TRUE(base.isGtValid());
   // e(aP, Q) = e(P, aQ)
   EXPECT_TRUE(pair_value(p.scale<4>(a), q).equal(pair_value(p, q.scale<4>(a))));
   // e(aP, bQ) = e(bP, aQ)
   EXPECT_TRUE(pair_value(p.scale<4>(a), q.scale<4>(b)).equal(pair_value(p.scale<4>(b), q.scale<4>(a))));
   // e(P1 + P2, Q) = e(P1, Q) e(P2, Q)
   const g1 p2 = g1::one().scale<4>(r.scalar());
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
   pairs.clear();
   add_pair(pairs, p, q);
   add_pair(pairs, p, q.negate());
   EXPECT_TRUE(calculate(pairs).isOne());
   pairs.clear();
   add_pair(pairs, p, q);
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
   EXPECT_FALSE(f.isGtValid());
   final_exponentiation(f);
   EXPECT_TRUE(f.equal(e));
}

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
      for (size_t i = 0; i < c.pairs; ++i) add_pair(pairs, p, q);
      int calls = 0;
      const fp12 v = calculate(pairs, [&] { ++calls; });
      EXPECT_EQ(c.calls, calls) << c.pairs << " pairs";
      EXPECT_TRUE(v.isGtValid());
   }
   std::vector<pair> pairs;
   for (size_t i = 0; i < 20; ++i) add_pair(pairs, p, q);
   EXPECT_NO_THROW(calculate(pairs, std::function<void()>{}));
}

TEST(pairing, exception_from_callback_leaves_calculate) {
   rng r(14);
   std::vector<pair> pairs;
   for (size_t i = 0; i < 20; ++i) add_pair(pairs, g1::one(), g2::one());
   EXPECT_THROW(calculate(pairs, [] { throw std::runtime_error("deadline"); }), std::runtime_error);
}

TEST(pairing, pre_compute_writes_68_lines_and_skips_the_identity) {
   precomputed_lines lines;
   const fp2 marker({fp_int(77), fp_int(78)});
   for (auto& l : lines) l = {marker, marker, marker};
   pre_compute(lines, g2::zero());
   for (const auto& l : lines) EXPECT_TRUE(l[0].equal(marker) && l[1].equal(marker) && l[2].equal(marker));
   pre_compute(lines, g2::one());
   size_t changed = 0;
   for (const auto& l : lines) changed += !(l[0].equal(marker) && l[1].equal(marker) && l[2].equal(marker));
   EXPECT_EQ(68u, changed);
}

TEST(pairing, doubling_and_addition_steps_advance_the_running_point) {
   // The running point is projective (x = X/Z, y = Y/Z) on the twist.
   g2 r = g2::one();
   line l;
   doubling_step(l, r);
   const g2 twice = g2::one().dbl().affine();
   const fp2 zi = r.z.inverse();
   EXPECT_TRUE(r.x.multiply(zi).equal(twice.x));
   EXPECT_TRUE(r.y.multiply(zi).equal(twice.y));
   addition_step(l, r, g2::one());
   const g2 thrice = g2::one().scale<1>({3}).affine();
   const fp2 zi3 = r.z.inverse();
   EXPECT_TRUE(r.x.multiply(zi3).equal(thrice.x));
   EXPECT_TRUE(r.y.multiply(zi3).equal(thrice.y));
}
