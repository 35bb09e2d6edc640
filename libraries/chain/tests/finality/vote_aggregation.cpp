// Collecting single finalizer votes into the best QC of a block: the per-policy states,
// duplicates, unknown keys and bad signatures, the pending policy, received QCs, and the
// questions the node asks of an aggregation.

#include "support/vote_fixtures.hpp"

#include <korvo/chain/block_header_state.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

using namespace vote_test;
using state = aggregating_qc_sig_t::state_t;

namespace {

// One vote in a transitions case, with the state the aggregation must show right after it.
struct vote_step {
   bool strong;
   // Position in the policy's finalizer list, which is also the bit number. The transitions test
   // uses it to look up the vote's weight as well, so it must be below the number of weights.
   uint64_t index;
   state expected;
};

// Pairs the digest with the policies the aggregation itself holds, so a QC is checked against the
// finalizer lists its bits refer to. The pending entry is null when the aggregation was made
// without a pending policy.
finalizer_policies_t policies_of(const aggregating_qc_t& agg, const jx::sha256& d) {
   return {d, agg.active_finalizer_policy, agg.pending_finalizer_policy};
}

/// A block with its digests, to vote on.
struct voted_block {
   block_id_type id;
   jx::sha256 digest;
   // Built from digest in the constructor, so it must stay declared after it: members are
   // initialised in declaration order.
   weak_digest_t weak;
   // The tag feeds both the id and the digest, while num goes into the id alone. Two blocks with
   // the same tag therefore share a digest, and a test that needs different signed bytes must pass
   // different tags.
   explicit voted_block(uint32_t num, const std::string& tag = "blk")
       : id(block_id(num, tag)), digest(digest_of(tag + "-digest")), weak(create_weak_digest(digest)) {}
   // Strong votes sign the digest and weak votes sign the weak digest. The weak span points into
   // this object, so the block must outlive it.
   std::span<const uint8_t> signed_bytes(bool strong) const {
      return strong ? bytes_of(digest) : std::span<const uint8_t>(weak);
   }
   // Signs a vote for this block and submits it with the matching id and bytes. The key is a
   // fixture key number, not a policy index: with a policy starting at key 2, key 4 is index 2.
   // Tests that need a mismatch call aggregate_vote directly.
   aggregate_vote_result_t add(aggregating_qc_t& agg, size_t key, bool strong, uint32_t connection = 1) const {
      return agg.aggregate_vote(connection, make_vote(key, id, digest, strong), id, signed_bytes(strong));
   }
};

}  // namespace

// Runs each case vote by vote and checks the state after every step. The limit in the case names
// is total weight minus threshold: for weights 1, 1, 1 and threshold 2 it is 1. One weak vote
// gives 1, which is not above the limit. The second gives 2, which meets the threshold and exceeds
// the limit, so strong is out of reach and the state is weak_final.
TEST(vote_aggregation_state, transitions) {
   struct test_case {
      const char* name;
      std::vector<uint64_t> weights;
      uint64_t threshold;
      std::vector<vote_step> steps;
   };
   // With weights 2, 1, 1, 1, 1 and threshold 4 the limit is 2. Strong 2 + 1 and weak 1 make 4, so
   // weak_achieved; a second weak vote brings the weak sum to 2, still not above 2; the last
   // strong vote brings strong to 4. In the sibling case a third weak vote makes the weak sum 3
   // and closes that path. With threshold 3 of three the limit is 0, so a single weak vote
   // restricts.
   const test_case cases[] = {
       {"weak weight equal to the limit stays unrestricted, a second weak vote is final",
        {1, 1, 1}, 2, {{false, 0, state::unrestricted}, {false, 1, state::weak_final}}},
       {"strong then weak is weak achieved, another strong is strong",
        {1, 1, 1}, 2, {{true, 0, state::unrestricted}, {false, 1, state::weak_achieved}, {true, 2, state::strong}}},
       {"threshold of all: one weak vote restricts, strong votes only reach weak final",
        {1, 1, 1}, 3, {{false, 0, state::restricted}, {true, 1, state::restricted}, {true, 2, state::weak_final}}},
       {"weak sum reaching the limit exactly keeps a strong quorum reachable",
        {2, 1, 1, 1, 1}, 4,
        {{true, 0, state::unrestricted}, {true, 1, state::unrestricted}, {false, 2, state::weak_achieved},
         {false, 3, state::weak_achieved}, {true, 4, state::strong}}},
       {"weak achieved moves to weak final once the weak sum passes the limit",
        {2, 1, 1, 1, 1}, 4,
        {{true, 0, state::unrestricted}, {false, 2, state::unrestricted}, {false, 3, state::weak_achieved},
         {false, 4, state::weak_final}}},
       {"strong quorum at once", {3, 1}, 3, {{true, 0, state::strong}}},
       {"final states ignore later votes",
        {1, 1, 1, 1}, 2,
        {{true, 0, state::unrestricted}, {true, 1, state::strong}, {false, 2, state::strong}, {false, 3, state::strong}}},
       {"weak final ignores later strong votes",
        {1, 1, 1, 1}, 3,
        {{false, 0, state::unrestricted}, {false, 1, state::restricted}, {true, 2, state::weak_final},
         {true, 3, state::weak_final}}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto policy = make_policy(1, c.threshold, c.weights);
      aggregating_qc_sig_t agg(policy);
      uint64_t strong_sum = 0, weak_sum = 0;
      for (const auto& s : c.steps) {
         // An empty signature is accepted at this level, so the cases need no keys. The weight is
         // passed in by the caller. Each index appears once per case, since a repeat would return
         // duplicate instead of success.
         EXPECT_EQ(agg.add_vote(1, 10, s.strong, s.index, {}, c.weights[s.index]), vote_result_t::success);
         (s.strong ? strong_sum : weak_sum) += c.weights[s.index];
         EXPECT_EQ(agg.aggregating_state, s.expected) << "after vote on " << s.index;
      }
      // Votes are recorded whatever the state: bits, flags and sums.
      EXPECT_EQ(agg.strong_sum, strong_sum);
      EXPECT_EQ(agg.weak_sum, weak_sum);
      // Looks the votes up again after the last step, so votes that arrived in a final state must
      // have been recorded too.
      for (const auto& s : c.steps) {
         EXPECT_TRUE((s.strong ? agg.strong_votes : agg.weak_votes).bitset.test(s.index));
         EXPECT_TRUE(agg.has_voted(s.index));
      }
   }
}

TEST(vote_aggregation_state, limit_is_total_weight_minus_threshold) {
   const aggregating_qc_sig_t agg(make_policy(1, 4, {2, 1, 1, 1, 1}));
   EXPECT_EQ(agg.quorum, 4u);
   // The weights add up to 6, and 6 - 4 = 2.
   EXPECT_EQ(agg.max_weak_sum_before_weak_final, 2u);
   // Sized by the number of finalizers, 5, not by their total weight, 6.
   EXPECT_EQ(agg.strong_votes.bitset.size(), 5u);
   EXPECT_EQ(agg.weak_votes.processed.size(), 5u);
}

TEST(vote_aggregation_state, duplicate_changes_nothing_and_logs_debug_line) {
   // Has to exist before the first vote, because the successful vote's line is counted too.
   vote_log_capture log(jx::log_level::debug);
   aggregating_qc_sig_t agg(make_policy(1, 2, {1, 1, 1}));
   EXPECT_EQ(agg.add_vote(7, 10, false, 0, {}, 1), vote_result_t::success);
   // Tries the opposite kind first and then the same kind. A finalizer has one vote across both
   // sets, so a strong vote after a weak one neither upgrades it nor adds weight.
   for (bool strong : {true, false}) {
      EXPECT_EQ(agg.add_vote(7, 10, strong, 0, {}, 1), vote_result_t::duplicate);
      EXPECT_EQ(agg.weak_sum, 1u);
      EXPECT_EQ(agg.strong_sum, 0u);
      EXPECT_FALSE(agg.strong_votes.bitset.test(0));
      EXPECT_EQ(agg.aggregating_state, state::unrestricted);
   }
   // Found exactly once because the accepted vote alone has status success. Its weight of 1 is
   // below the quorum of 2 and not above the limit of 1, hence unrestricted before and after.
   EXPECT_EQ(log.count_containing("connection - 7 block_num: 10, index: 0, vote strong: false, status: success, "
                                  "pre-state: unrestricted, post-state: unrestricted, quorum_met: false"),
             1u);
   EXPECT_EQ(log.count_containing("status: duplicate"), 2u);
}

// ---- a block's aggregation -------------------------------------------------------------------

TEST(vote_aggregation_block, outcomes_and_authorities) {
   // Active: keys 0..2; pending: keys 2..4 (key 2 in both).
   const auto active = make_policy(1, 2, {1, 1, 1}, 0);
   // The last argument is the first key number. Key 2 is therefore index 2 in the active policy
   // but index 0 in the pending one, and key 4 is pending index 2; the bit checks below rely on
   // this shift.
   const auto pending = make_policy(2, 2, {1, 1, 1}, 2);
   const voted_block b(20);
   // Key 5 is the one that belongs to neither policy.
   const auto k = keys(6);

   {
      SCOPED_TRACE("key in neither policy");
      // Every scope builds a new aggregation, so votes from one scope cannot turn up as duplicates
      // in the next.
      aggregating_qc_t agg(active, pending);
      vote_log_capture log(jx::log_level::warn);
      const auto r = b.add(agg, 5, true, 3);
      EXPECT_EQ(r.result, vote_result_t::unknown_public_key);
      EXPECT_FALSE(r.active_authority);
      EXPECT_FALSE(r.pending_authority);
      ASSERT_EQ(log.entries().size(), 1u);
      // The log shows just 16 characters of the key's text, starting at position 8.
      EXPECT_EQ(log.entries()[0].text, "connection - 3 finalizer_key " + k[5].pub.to_string().substr(8, 16) +
                                           " in vote is not in finalizer policies");
   }
   {
      SCOPED_TRACE("key only in the pending policy");
      aggregating_qc_t agg(active, pending);
      const auto r = b.add(agg, 4, true);
      EXPECT_EQ(r.result, vote_result_t::success);
      EXPECT_FALSE(r.active_authority);
      ASSERT_TRUE(r.pending_authority);
      // Compares addresses, not values: the result must refer to the policy's own entry rather
      // than to a copy.
      EXPECT_EQ(r.pending_authority.get(), &pending->finalizers[2]);
      EXPECT_TRUE(agg.pending_policy_sig->strong_votes.bitset.test(2));
      EXPECT_TRUE(agg.active_policy_sig.strong_votes.bitset.none());
   }
   {
      SCOPED_TRACE("key in both policies");
      aggregating_qc_t agg(active, pending);
      const auto r = b.add(agg, 2, false);
      EXPECT_EQ(r.result, vote_result_t::success);
      ASSERT_TRUE(r.active_authority);
      ASSERT_TRUE(r.pending_authority);
      EXPECT_EQ(r.active_authority->public_key, k[2].pub);
      // One vote sets a different bit on each side, as the indexes differ between the policies.
      EXPECT_TRUE(agg.active_policy_sig.weak_votes.bitset.test(2));
      EXPECT_TRUE(agg.pending_policy_sig->weak_votes.bitset.test(0));
      // Both aggregations now refuse it again.
      EXPECT_EQ(b.add(agg, 2, true).result, vote_result_t::duplicate);
   }
   {
      SCOPED_TRACE("a signature that does not verify leaves the pending aggregation untouched");
      aggregating_qc_t agg(active, pending);
      vote_log_capture log(jx::log_level::warn);
      vote_message v = make_vote(2, b.id, b.digest, true);
      // Key 3 signs the right bytes, but the vote names key 2, so only the signer is wrong.
      v.sig = k[3].priv.sign(bytes_of(b.digest));  // another finalizer's signature
      const auto r = agg.aggregate_vote(1, v, b.id, bytes_of(b.digest));
      EXPECT_EQ(r.result, vote_result_t::invalid_signature);
      // The active authority is reported even for a refused vote, while the pending one stays
      // empty: the failure on the active side ends the call before the pending side is reached.
      EXPECT_TRUE(r.active_authority);
      EXPECT_FALSE(r.pending_authority);
      EXPECT_TRUE(agg.pending_policy_sig->strong_votes.bitset.none());
      EXPECT_TRUE(agg.active_policy_sig.strong_votes.bitset.none());
      EXPECT_EQ(log.count_containing("cannot be verified, vote strong: true"), 1u);
   }
   {
      SCOPED_TRACE("a strong vote signed over the weak digest");
      aggregating_qc_t agg(active, nullptr);
      vote_message v = make_vote(0, b.id, b.digest, false);
      // Changed after signing, so the signature still covers the weak digest while the vote is
      // checked against the plain one.
      v.strong = true;
      EXPECT_EQ(agg.aggregate_vote(1, v, b.id, bytes_of(b.digest)).result, vote_result_t::invalid_signature);
   }
   {
      SCOPED_TRACE("a vote for another block");
      aggregating_qc_t agg(active, nullptr);
      // Needs its own tag as well as its own number, because the digest depends on the tag alone.
      const voted_block other(21, "other");
      const vote_message v = make_vote(0, other.id, other.digest, true);
      EXPECT_EQ(agg.aggregate_vote(1, v, b.id, bytes_of(b.digest)).result, vote_result_t::invalid_signature);
   }
}

TEST(vote_aggregation_block, duplicate_is_reported_from_the_flag_before_the_signature) {
   const auto active = make_policy(1, 2, {1, 1, 1});
   const voted_block b(30);
   aggregating_qc_t agg(active, nullptr);
   ASSERT_EQ(b.add(agg, 1, true).result, vote_result_t::success);
   // Starts after the accepted vote, so the counts below cover the late vote alone.
   vote_log_capture log(jx::log_level::all);
   vote_message late = make_vote(1, b.id, b.digest, false);
   late.sig = bls_signature();  // would not verify
   // The answer is duplicate rather than invalid_signature, which shows that the flag is looked at
   // first and a repeated vote costs no signature check.
   EXPECT_EQ(agg.aggregate_vote(4, late, b.id, b.weak).result, vote_result_t::duplicate);
   EXPECT_EQ(log.count_containing("connection - 4 block_num: 30 block_id: "), 1u);
   EXPECT_EQ(log.count_containing("cannot be verified"), 0u);
}

// Active is keys 0..3 with threshold 3, pending is keys 2..4 with threshold 2. A QC needs a quorum
// in both policies when there is a pending one, and it is strong only if both parts are strong.
TEST(vote_aggregation_block, best_qc_of_strong_weak_and_mixed_quorums_verifies) {
   const auto active = make_policy(1, 3, {1, 1, 1, 1}, 0);
   const auto pending = make_policy(2, 2, {1, 1, 1}, 2);
   struct test_case {
      const char* name;
      bool with_pending;
      std::vector<std::pair<size_t, bool>> votes;  // key, strong
      bool expect_qc;
      bool expect_strong;
   };
   // For "active strong, pending weak", keys 0, 1 and 2 give the active side 3 strong. The pending
   // side has key 2 strong and key 4 weak, 2 in total but just 1 strong, so the whole QC is weak.
   // Without key 4 the pending side stays at 1 of 2 and there is no QC at all.
   const test_case cases[] = {
       {"strong", false, {{0, true}, {1, true}, {2, true}}, true, true},
       {"weak", false, {{0, false}, {1, false}, {3, false}}, true, false},
       {"mixed", false, {{0, true}, {1, false}, {3, true}}, true, false},
       {"no quorum", false, {{0, true}, {1, true}}, false, false},
       {"strong in both policies", true, {{0, true}, {2, true}, {3, true}}, true, true},
       {"active strong, pending weak", true, {{0, true}, {1, true}, {2, true}, {4, false}}, true, false},
       {"pending without quorum", true, {{0, true}, {1, true}, {2, true}}, false, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The case name is the tag, so each case votes on its own id and digest.
      const voted_block b(50, c.name);
      aggregating_qc_t agg(active, c.with_pending ? pending : nullptr);
      for (const auto& [key, strong] : c.votes) ASSERT_EQ(b.add(agg, key, strong).result, vote_result_t::success);
      EXPECT_EQ(agg.is_quorum_met(), c.expect_qc);
      const auto qc = agg.get_best_qc(50);
      ASSERT_EQ(qc.has_value(), c.expect_qc);
      if (!qc) continue;
      EXPECT_EQ(qc->block_num, 50u);
      EXPECT_EQ(qc->is_strong(), c.expect_strong);
      EXPECT_EQ(qc->pending_policy_sig.has_value(), c.with_pending);
      // The basic check and the signature check are separate calls, so both are made.
      EXPECT_NO_THROW(qc->verify_basic(policies_of(agg, b.digest)));
      EXPECT_NO_THROW(qc->verify_signatures(policies_of(agg, b.digest)));
   }
}

TEST(vote_aggregation_block, strong_state_leaves_weak_votes_out_of_the_qc) {
   const auto active = make_policy(1, 2, {1, 1, 1, 1});
   const voted_block b(51);
   aggregating_qc_t agg(active, nullptr);
   ASSERT_EQ(b.add(agg, 0, false).result, vote_result_t::success);
   ASSERT_EQ(b.add(agg, 1, true).result, vote_result_t::success);
   ASSERT_EQ(b.add(agg, 2, true).result, vote_result_t::success);
   // The limit is 4 - 2 = 2. After one weak and one strong vote the state is weak_achieved; the
   // second strong vote brings the strong sum to the quorum of 2. The weak vote has to come early,
   // to prove that it is dropped even though it was recorded.
   ASSERT_EQ(agg.active_policy_sig.aggregating_state, state::strong);
   const auto qc = agg.get_best_qc(51);
   ASSERT_TRUE(qc);
   // The weak bitset is absent, not merely empty. The signature check below would fail if the weak
   // signature were still mixed in.
   EXPECT_FALSE(qc->active_policy_sig.weak_votes);
   EXPECT_EQ(*qc->active_policy_sig.strong_votes, agg.active_policy_sig.strong_votes.bitset);
   EXPECT_NO_THROW(qc->verify_signatures(policies_of(agg, b.digest)));
   // A copy: later votes do not change it.
   ASSERT_EQ(b.add(agg, 3, true).result, vote_result_t::success);
   EXPECT_FALSE(qc->active_policy_sig.strong_votes->test(3));
}

// ---- received QCs ----------------------------------------------------------------------------

TEST(vote_aggregation_received, best_of_built_and_received_parts) {
   // The received parts carry empty signatures, since storing and choosing them does not verify
   // anything. They have all three bits set, while the built parts have at most two votes, so the
   // comparisons can tell which part was returned.
   const auto policy = make_policy(1, 2, {1, 1, 1});
   vote_bitset_t all(3);
   all.set();
   const qc_sig_t received_strong{all, std::nullopt, {}};
   const qc_sig_t received_weak{vote_bitset_t(3), all, {}};

   struct test_case {
      const char* name;
      std::optional<qc_sig_t> received;
      std::vector<std::pair<uint64_t, bool>> votes;  // index, strong
      std::optional<bool> expect;  // nullopt: none; true: the received part; false: the built part
   };
   // The received part wins ties, strong against strong as well as weak against weak. The built
   // part is returned if nothing was received, or if it is strong and the received one is weak.
   const test_case cases[] = {
       {"no quorum, nothing received", std::nullopt, {{0, true}}, std::nullopt},
       {"no quorum, received", received_weak, {{0, true}}, true},
       {"received weak, built strong", received_weak, {{0, true}, {1, true}}, false},
       {"received strong, built strong", received_strong, {{0, true}, {1, true}}, true},
       {"received strong, built weak", received_strong, {{0, true}, {1, false}}, true},
       {"both weak", received_weak, {{0, true}, {1, false}}, true},
       {"built only", std::nullopt, {{0, false}, {1, false}}, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      aggregating_qc_sig_t agg(policy);
      if (c.received) {
         // The first received part is always an improvement over none, so this must return true.
         ASSERT_TRUE(agg.set_received_qc_sig(*c.received));
      }
      for (const auto& [i, strong] : c.votes) agg.add_vote(1, 1, strong, i, {}, 1);
      const auto best = agg.get_best_qc();
      ASSERT_EQ(best.has_value(), c.expect.has_value());
      if (!best) continue;
      if (*c.expect) {
         EXPECT_EQ(best->strong_votes, c.received->strong_votes);
         EXPECT_EQ(best->weak_votes, c.received->weak_votes);
      } else {
         // In "built only" both votes are weak, yet strong_votes still holds a value, a bitset
         // with no bits set, so it can be dereferenced.
         EXPECT_EQ(*best->strong_votes, agg.strong_votes.bitset);
      }
   }
}

// The calls share one aggregation and depend on their order, climbing from none to weak to strong.
// The return value says whether the stored part was replaced.
TEST(vote_aggregation_received, received_part_only_improves) {
   const auto policy = make_policy(1, 2, {1, 1, 1});
   // The two sets overlap but differ, so the last check can tell which strong part was kept.
   vote_bitset_t a(3), b(3);
   a.set(0).set(1);
   b.set(1).set(2);
   aggregating_qc_sig_t agg(policy);
   EXPECT_FALSE(agg.received_qc_sig_is_strong());
   EXPECT_TRUE(agg.set_received_qc_sig(qc_sig_t{vote_bitset_t(3), a, {}}));    // none -> weak
   EXPECT_FALSE(agg.set_received_qc_sig(qc_sig_t{vote_bitset_t(3), b, {}}));   // weak -> weak: kept
   EXPECT_TRUE(agg.set_received_qc_sig(qc_sig_t{a, std::nullopt, {}}));        // weak -> strong
   EXPECT_TRUE(agg.received_qc_sig_is_strong());
   EXPECT_FALSE(agg.set_received_qc_sig(qc_sig_t{b, std::nullopt, {}}));       // the first strong stays
   EXPECT_EQ(agg.received_qc_sig->strong_votes, a);
}

// Both parts of a received QC are handled together: a QC without the part for an existing pending
// policy is refused as a whole, and the return value is true if at least one part improved.
TEST(vote_aggregation_received, block_level_rules) {
   const auto active = make_policy(1, 2, {1, 1, 1}, 0);
   const auto pending = make_policy(2, 2, {1, 1, 1}, 1);
   vote_bitset_t s(3);
   s.set(0).set(1);
   const qc_sig_t strong{s, std::nullopt, {}};
   const qc_sig_t weak{vote_bitset_t(3), s, {}};

   aggregating_qc_t agg(active, pending);
   try {
      agg.set_received_qc(qc_t{8, strong, std::nullopt});
      // By default FAIL records the failure and returns from the test without throwing, so the
      // catch below cannot hide it.
      FAIL() << "no pending part accepted";
   } catch (const invalid_qc& e) {
      EXPECT_EQ(e.top_message(), "qc 8 expected to have a pending policy signature");
   }
   // The missing part is noticed before anything is stored, so the strong active part must not be
   // left behind.
   EXPECT_FALSE(agg.active_policy_sig.received_qc_sig);
   EXPECT_FALSE(agg.get_best_qc(8));

   EXPECT_TRUE(agg.set_received_qc(qc_t{8, strong, weak}));
   // The active part is strong, but the pending one is weak, and both must be strong.
   EXPECT_FALSE(agg.received_qc_is_strong());
   const auto best = agg.get_best_qc(8);
   ASSERT_TRUE(best);
   EXPECT_TRUE(best->active_policy_sig.is_strong());
   EXPECT_TRUE(best->pending_policy_sig->is_weak());
   EXPECT_TRUE(agg.set_received_qc(qc_t{8, strong, strong}));  // only the pending part improves
   EXPECT_TRUE(agg.received_qc_is_strong());
   // Both stored parts are strong by now, so the same QC has nothing left to improve.
   EXPECT_FALSE(agg.set_received_qc(qc_t{8, strong, strong}));

   // Without a pending policy a pending part in the QC is ignored.
   aggregating_qc_t solo(active, nullptr);
   EXPECT_TRUE(solo.set_received_qc(qc_t{8, weak, strong}));
   // The strong pending part does not count here; the weak active part decides alone.
   EXPECT_FALSE(solo.received_qc_is_strong());
   EXPECT_FALSE(solo.get_best_qc(8)->pending_policy_sig);
}

// ---- who voted -------------------------------------------------------------------------------

TEST(vote_aggregation_presence, has_voted) {
   const auto active = make_policy(1, 2, {1, 1, 1}, 0);
   const auto pending = make_policy(2, 2, {1, 1, 1}, 2);  // keys 2, 3, 4
   const voted_block b(60);
   const auto k = keys(6);
   aggregating_qc_t agg(active, pending);
   // Key 0 is in the active policy only. Key 2 votes weak and is in both, so a weak vote must
   // count as voted too.
   ASSERT_EQ(b.add(agg, 0, true).result, vote_result_t::success);
   ASSERT_EQ(b.add(agg, 2, false).result, vote_result_t::success);
   EXPECT_EQ(agg.has_voted(k[0].pub), vote_presence_t::voted);
   EXPECT_EQ(agg.has_voted(k[1].pub), vote_presence_t::not_voted);
   EXPECT_EQ(agg.has_voted(k[2].pub), vote_presence_t::voted);
   EXPECT_EQ(agg.has_voted(k[3].pub), vote_presence_t::not_voted);  // only in the pending policy
   EXPECT_EQ(agg.has_voted(k[5].pub), vote_presence_t::not_a_finalizer);

   aggregating_qc_t broken(active, pending);
   // Leaves the pending policy in place but removes its votes, a combination the constructor does
   // not produce.
   broken.pending_policy_sig.reset();
   // Key 0 is found in the active policy. Key 3 is not, so its lookup has to go on to the pending
   // side and throws there.
   EXPECT_EQ(broken.has_voted(k[0].pub), vote_presence_t::not_voted);  // answered before the pending side
   try {
      (void)broken.has_voted(k[3].pub);
      FAIL();
   } catch (const invalid_qc& e) {
      EXPECT_EQ(e.top_message(), "qc does not contain pending policy signature for pending finalizer policy");
   }
}

TEST(vote_aggregation_presence, missing_votes_and_metrics) {
   const auto active = make_policy(3, 2, {1, 1, 1, 1}, 0);   // keys 0..3
   const auto pending = make_policy(4, 2, {1, 1, 1}, 2);      // keys 2..4
   // Has no votes of its own: missing_votes and vote_metrics answer from the QC passed in and take
   // just the policies from here.
   const aggregating_qc_t agg(active, pending);
   vote_bitset_t as(4), aw(4), ps(3);
   // Bits are policy indexes: active bits 0 and 2 are keys 0 and 2, and pending bits 0 and 2 are
   // keys 2 and 4.
   as.set(0);
   aw.set(2);
   ps.set(0).set(2);  // keys 2 and 4
   const qc_t qc{9, qc_sig_t{as, aw, {}}, qc_sig_t{ps, std::nullopt, {}}};
   const auto k = keys(5);
   // Reduces each entry to key and generation and sorts the result, so the comparison does not
   // depend on the order of the set. The expected list is sorted too, as key numbers need not
   // follow the order of the public keys.
   auto keys_of = [](const qc_vote_metrics_t::fin_auth_set_t& s) {
      std::vector<std::pair<bls_public_key, uint32_t>> out;
      for (const auto& f : s) out.emplace_back(f.authority->public_key, f.generation);
      std::sort(out.begin(), out.end());
      return out;
   };
   auto expected = [&](std::vector<std::pair<size_t, uint32_t>> v) {
      std::vector<std::pair<bls_public_key, uint32_t>> out;
      for (auto [i, g] : v) out.emplace_back(k[i].pub, g);
      std::sort(out.begin(), out.end());
      return out;
   };
   // Missing: active keys 1 and 3; pending key 3 (listed once, with the active generation).
   EXPECT_EQ(keys_of(agg.missing_votes(qc)), expected({{1, 3}, {3, 3}}));
   const auto m = agg.vote_metrics(qc);
   EXPECT_EQ(keys_of(m.strong_votes), expected({{0, 3}, {2, 4}, {4, 4}}));
   EXPECT_EQ(keys_of(m.weak_votes), expected({{2, 3}}));
   EXPECT_EQ(keys_of(m.missing_votes), expected({{1, 3}, {3, 3}}));
   // Key 2 voted weak in the active part and strong in the pending one (a QC the basic check
   // refuses): it lands in both sets, each with its policy's generation.
   EXPECT_EQ(m.block_timestamp, block_timestamp_type());
   // The authority points into the policy and keeps it alive.
   EXPECT_EQ(m.weak_votes.begin()->authority.get(), &active->finalizers[2]);
}

// ---- stored form and threads -----------------------------------------------------------------

TEST(vote_aggregation_stored, flags_mirror_bitsets_after_a_read) {
   const auto active = make_policy(1, 3, {1, 1, 1, 1});
   const voted_block b(70);
   aggregating_qc_t agg(active, nullptr);
   ASSERT_EQ(b.add(agg, 1, true).result, vote_result_t::success);
   ASSERT_EQ(b.add(agg, 3, false).result, vote_result_t::success);
   // Packed with votes on both sides but below the quorum, 2 of 3, so the copy read back has to
   // continue a half-finished aggregation.
   const std::vector<char> bytes = jx::raw::pack(agg);
   aggregating_qc_t back;
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   jx::raw::unpack(ds, back);
   EXPECT_TRUE(back.active_policy_sig.has_voted(1));
   EXPECT_TRUE(back.active_policy_sig.has_voted(3));
   EXPECT_FALSE(back.active_policy_sig.has_voted(0));
   // The stored vote of key 1 was strong and this one is weak: the restored flags must cover both
   // kinds.
   EXPECT_EQ(b.add(back, 1, false).result, vote_result_t::duplicate);
   EXPECT_EQ(b.add(back, 0, true).result, vote_result_t::success);
   // Strong 2 plus weak 1 meets the threshold of 3, and the weak sum of 1 is not above the limit
   // of 4 - 3 = 1, so strong stays reachable.
   EXPECT_EQ(back.active_policy_sig.aggregating_state, state::weak_achieved);
   const auto qc = back.get_best_qc(70);
   ASSERT_TRUE(qc);
   // Uses the policies that were read back, and needs the restored signatures to combine correctly
   // with the vote added after the read.
   EXPECT_NO_THROW(qc->verify_signatures(policies_of(back, b.digest)));
}

// Each record read by itself, not only inside a whole aggregation, comes back ready for more
// votes: its flags follow the stored bitsets, a recorded finalizer is a duplicate and a new
// one is taken.
TEST(vote_aggregation_stored, each_record_read_alone_rebuilds_its_flags) {
   aggregating_qc_sig_t agg(make_policy(1, 3, {1, 1, 1, 1}));
   ASSERT_EQ(agg.add_vote(1, 10, true, 1, {}, 1), vote_result_t::success);
   ASSERT_EQ(agg.add_vote(1, 10, false, 3, {}, 1), vote_result_t::success);
   const std::vector<char> record = jx::raw::pack(agg);

   struct reader_case {
      const char* name;
      std::function<aggregating_qc_sig_t()> read;
   };
   const std::vector<reader_case> readers = {
       {"the record",
        [&] {
           aggregating_qc_sig_t back;
           jx::datastream<const char*> ds(record.data(), record.size());
           jx::raw::unpack(ds, back);
           return back;
        }},
       {"the optional record over a held one of another size",
        [&] {
           // The leading 1 marks the optional as present; the record's own bytes follow it.
           std::vector<char> bytes{1};
           bytes.insert(bytes.end(), record.begin(), record.end());
           std::optional<aggregating_qc_sig_t> back;
           // The held value has seven finalizers and the record has four. Flags kept from the old
           // value would have the wrong size and content, which the size checks below would catch.
           back.emplace(make_policy(1, 1, {1, 1, 1, 1, 1, 1, 1}));
           jx::datastream<const char*> ds(bytes.data(), bytes.size());
           jx::raw::unpack(ds, back);
           return std::move(*back);
        }},
   };
   for (const auto& r : readers) {
      SCOPED_TRACE(r.name);
      aggregating_qc_sig_t back = r.read();
      // Asserted rather than expected, because the lookups that follow index into these flags.
      ASSERT_EQ(back.strong_votes.processed.size(), 4u);
      ASSERT_EQ(back.weak_votes.processed.size(), 4u);
      EXPECT_TRUE(back.strong_votes.has_voted(1));
      EXPECT_TRUE(back.weak_votes.has_voted(3));
      EXPECT_FALSE(back.has_voted(0));
      EXPECT_FALSE(back.has_voted(2));
      EXPECT_EQ(back.add_vote(1, 10, false, 1, {}, 1), vote_result_t::duplicate);
      EXPECT_EQ(back.add_vote(1, 10, true, 0, {}, 1), vote_result_t::success);
      EXPECT_TRUE(back.has_voted(0));
      EXPECT_EQ(back.aggregating_state, state::weak_achieved);
   }

   // The smallest stored piece: one set of votes without policy, sums or state. Index 1 voted
   // strong, so it must be absent from the weak set.
   const std::vector<char> set = jx::raw::pack(agg.weak_votes);
   aggregating_qc_sig_t::votes_t votes;
   jx::datastream<const char*> ds(set.data(), set.size());
   jx::raw::unpack(ds, votes);
   ASSERT_EQ(votes.processed.size(), 4u);
   EXPECT_TRUE(votes.has_voted(3));
   EXPECT_FALSE(votes.has_voted(1));
   votes.add_vote(2, {});
   EXPECT_TRUE(votes.has_voted(2));
   EXPECT_TRUE(votes.bitset.test(2));
}

// Four threads submit the same eight votes. Each vote must be counted once, whichever thread comes
// first, giving 8 successes and 3 * 8 = 24 duplicates out of 32 calls.
TEST(vote_aggregation_threads, racing_votes_are_added_once) {
   const size_t n = 8;
   const auto active = make_policy(1, 6, std::vector<uint64_t>(n, 1));
   const voted_block b(80);
   std::vector<vote_message> votes;
   // Keys 0, 3 and 6 vote weak and the other five strong. Strong can reach only 5 of the 6 needed,
   // so the outcome is a weak quorum in whatever order the votes arrive.
   for (size_t i = 0; i < n; ++i) votes.push_back(make_vote(i, b.id, b.digest, i % 3 != 0));
   aggregating_qc_t agg(active, nullptr);
   // Atomic because all threads count into them. A call with any other result would leave the
   // totals short.
   std::atomic<int> successes{0}, duplicates{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
         for (const auto& v : votes) {
            const auto r = agg.aggregate_vote(1, v, b.id, b.signed_bytes(v.strong));
            if (r.result == vote_result_t::success) ++successes;
            if (r.result == vote_result_t::duplicate) ++duplicates;
         }
      });
   // The sums and bitsets below are read directly, so every thread must have finished first.
   for (auto& t : threads) t.join();
   EXPECT_EQ(successes.load(), int(n));
   EXPECT_EQ(duplicates.load(), int(3 * n));
   const auto& s = agg.active_policy_sig;
   EXPECT_EQ(s.strong_sum + s.weak_sum, n);
   EXPECT_EQ(s.strong_votes.bitset.count() + s.weak_votes.bitset.count(), n);
   const auto qc = agg.get_best_qc(80);
   ASSERT_TRUE(qc);
   // A signature added twice or lost in the race would make the aggregate disagree with the bits
   // and fail here.
   EXPECT_NO_THROW(qc->verify_signatures(policies_of(agg, b.digest)));
}
