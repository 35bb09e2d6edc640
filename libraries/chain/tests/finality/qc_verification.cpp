// Checks of quorum certificates against the finalizer policies of the block they certify:
// bitset presence and sizes, weights, the pending-policy rules and the aggregate signature.

#include "support/vote_fixtures.hpp"

#include <korvo/chain/block_header_state.hpp>
#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace vote_test;

namespace {

// Element i of the list sets bit i, so bits({1, 0, 0}) marks the finalizer at index 0. The set is
// as long as the list, which lets a case build one that does not fit its policy.
vote_bitset_t bits(std::initializer_list<int> v) {
   vote_bitset_t b(v.size());
   size_t i = 0;
   for (int x : v) b[i++] = x != 0;
   return b;
}

// Having no weak set is what makes a part strong. The signature stays at its default: verify_basic
// lets such parts pass, and signatures are left to verify_signatures.
qc_sig_t strong_part(vote_bitset_t s) { return qc_sig_t{std::move(s), std::nullopt, {}}; }
qc_sig_t weak_part(vote_bitset_t s, vote_bitset_t w) { return qc_sig_t{std::move(s), std::move(w), {}}; }

/// The text of the first message of what `f` throws as E, or "<no throw>".
template <typename E>
std::string refusal(const std::function<void()>& f) {
   try {
      // An exception of another type is not caught here and fails the calling test, so the type is
      // checked along with the text.
      f();
   } catch (const E& e) {
      return e.top_message();
   }
   return "<no throw>";
}

}  // namespace

// Active policy: keys 0..2, weights 1, 1, 1, threshold 2, generation 5.
// Pending policy: keys 1..3 (two shared with the active one), weights 1, 1, 1, threshold 2.
TEST(qc_basic_check, cases) {
   const auto active = make_policy(5, 2, {1, 1, 1}, 0);
   // The key ranges overlap, shifted by one: active index 1 is pending index 0, and active index 2
   // is pending index 1. Key 0 votes just in the active policy and key 3 just in the pending one.
   const auto pending = make_policy(6, 2, {1, 1, 1}, 1);
   const finalizer_policies_t without_pending{digest_of("b"), active, nullptr};
   const finalizer_policies_t with_pending{digest_of("b"), active, pending};

   struct test_case {
      const char* name;
      finalizer_policies_t policies;
      qc_t qc;
      const char* expected;  // nullptr: passes
   };
   // A strong part needs strong weight of at least 2. A weak part counts strong and weak weight
   // together, so 1 strong and 1 weak pass while a single weak vote does not. Where both parts
   // face a pending policy, keys 1 and 2 vote alike in them, or the dual finalizer rule would
   // refuse first.
   const test_case cases[] = {
       {"strong weight equal to the threshold", without_pending, {7, strong_part(bits({1, 1, 0})), {}}, nullptr},
       {"strong weight one short", without_pending, {7, strong_part(bits({1, 0, 0})), {}},
        "strong quorum is not met, strong_weights: 1, threshold: 2"},
       {"weak part without strong voters", without_pending, {7, weak_part(bits({0, 0, 0}), bits({1, 1, 0})), {}},
        nullptr},
       {"weak part with mixed voters", without_pending, {7, weak_part(bits({1, 0, 0}), bits({0, 0, 1})), {}}, nullptr},
       {"weak part one short", without_pending, {7, weak_part(bits({0, 0, 0}), bits({0, 1, 0})), {}},
        "weak quorum is not met, strong_weights: 0, weak_weights: 1, threshold: 2"},
       {"neither bitset", without_pending, {7, qc_sig_t{}, {}},
        "Neither strong_votes nor weak_votes present for finalizer policy, generation 5"},
       {"strong bitset one bit too long", without_pending, {7, strong_part(bits({1, 1, 1, 0})), {}},
        "vote bitset size is not the same as the number of finalizers for the policy it refers to, vote bitset "
        "size: 4, num of finalizers for the policy: 3"},
       {"weak bitset one bit short", without_pending, {7, weak_part(bits({1, 1, 0}), bits({0, 0})), {}},
        "vote bitset size is not the same as the number of finalizers for the policy it refers to, vote bitset "
        "size: 2, num of finalizers for the policy: 3"},
       {"finalizers in both bitsets name the lowest index", without_pending,
        {7, weak_part(bits({0, 1, 1}), bits({0, 1, 1})), {}}, "finalizer (bit index 1) voted both strong and weak"},
       {"pending part without pending policy", without_pending,
        {7, strong_part(bits({1, 1, 0})), strong_part(bits({1, 1, 0}))},
        "qc 7 contains pending policy signature for nonexistent pending finalizer policy"},
       {"pending policy without pending part", with_pending, {7, strong_part(bits({1, 1, 0})), {}},
        "qc 7 does not contain pending policy signature for pending finalizer policy"},
       {"both parts meet their quorums", with_pending,
        {7, strong_part(bits({0, 1, 1})), strong_part(bits({1, 1, 0}))}, nullptr},
       {"shared finalizer voting in neither part", with_pending,
        {7, strong_part(bits({1, 1, 0})), strong_part(bits({1, 0, 1}))},
        nullptr},  // key 2 is active index 2 and pending index 1: unset in both
       {"pending quorum not met", with_pending, {7, strong_part(bits({1, 1, 0})), strong_part(bits({1, 0, 0}))},
        "strong quorum is not met, strong_weights: 1, threshold: 2"},
       {"pending bitset shorter than its policy is reported by size first", with_pending,
        {7, strong_part(bits({1, 1, 0})), strong_part(bits({1, 0}))},
        "vote bitset size is not the same as the number of finalizers for the policy it refers to, vote bitset "
        "size: 2, num of finalizers for the policy: 3"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string got = refusal<invalid_qc>([&] { c.qc.verify_basic(c.policies); });
      // The whole text is compared, so the numbers in a message count as much as its wording.
      EXPECT_EQ(got, c.expected ? std::string(c.expected) : std::string("<no throw>"));
   }
}

TEST(qc_basic_check, dual_finalizer_voting_differently_is_refused_before_pending_faults) {
   const auto active = make_policy(5, 2, {1, 1, 1}, 0);
   const auto pending = make_policy(6, 3, {1, 1, 1}, 1);  // pending threshold 3: its weights fail too
   const finalizer_policies_t policies{digest_of("b"), active, pending};
   const std::string key1 = keys(2)[1].pub.to_string();
   // Key 1: active index 1 votes strong, pending index 0 votes weak.
   const qc_t qc{9, strong_part(bits({1, 1, 0})), weak_part(bits({0, 0, 0}), bits({1, 0, 0}))};
   // Pending weight is 1 of 3, so the quorum would fail as well. The dual finalizer message shows
   // that the votes of shared keys are compared before the pending weights.
   EXPECT_EQ(refusal<invalid_qc>([&] { qc.verify_basic(policies); }),
             "qc 9 contains a dual finalizer " + key1 + " which does not vote the same on active and pending policies");
   // The same votes in both parts pass the rule and reach the pending weights.
   const qc_t same{9, strong_part(bits({1, 1, 0})), strong_part(bits({1, 0, 0}))};
   EXPECT_EQ(refusal<invalid_qc>([&] { same.verify_basic(policies); }),
             "strong quorum is not met, strong_weights: 1, threshold: 3");
}

TEST(qc_basic_check, vote_same_at_reads_absent_bitsets_as_unset) {
   const qc_sig_t s = strong_part(bits({1, 0}));
   const qc_sig_t w = weak_part(bits({0, 0}), bits({0, 1}));
   // The second argument is an index in the object called, the third an index in the other part. A
   // finalizer shared by two policies can sit at different places in them, hence two indexes.
   EXPECT_TRUE(s.vote_same_at(s, 0, 0));
   EXPECT_FALSE(s.vote_same_at(w, 0, 0));  // strong vs none
   EXPECT_TRUE(s.vote_same_at(w, 1, 0));   // none vs none
   EXPECT_FALSE(s.vote_same_at(w, 1, 1));  // none vs weak
}

// ---- signatures ------------------------------------------------------------------------------

namespace {

/// A part signed by the given voters: strong voters sign the digest, weak ones the weak digest.
qc_sig_t signed_part(size_t n, const std::vector<size_t>& strong, const std::vector<size_t>& weak,
                     const jx::sha256& digest, size_t first_key = 0, bool with_weak_bitset = false) {
   // Key first_key + i belongs to bit i, so the list must reach first_key + n. With first_key 1
   // and n 3, bit 0 is key 1 and bit 2 is key 3.
   const auto k = keys(first_key + n);
   const auto weak_digest = create_weak_digest(digest);
   qc_sig_t part;
   part.strong_votes = vote_bitset_t(n);
   for (size_t i : strong) {
      part.strong_votes->set(i);
      part.sig.aggregate(k[first_key + i].priv.sign(bytes_of(digest)));
   }
   // A weak set without voters is still a set: with_weak_bitset can make a part that has one
   // although all of its signatures are over the strong digest.
   if (!weak.empty() || with_weak_bitset) {
      part.weak_votes = vote_bitset_t(n);
      for (size_t i : weak) {
         part.weak_votes->set(i);
         part.sig.aggregate(k[first_key + i].priv.sign(weak_digest));
      }
   }
   return part;
}

}  // namespace

TEST(qc_signature_check, cases) {
   const auto active = make_policy(5, 2, {1, 1, 1}, 0);
   const jx::sha256 d = digest_of("block");
   const finalizer_policies_t policies{d, active, nullptr};
   const auto weak_digest = create_weak_digest(d);
   const auto k = keys(4);

   // A weak voter that signed the strong digest: its signature does not match its bit.
   qc_sig_t weak_signed_strong = signed_part(3, {0}, {}, d, 0, true);
   weak_signed_strong.weak_votes->set(1);
   weak_signed_strong.sig.aggregate(k[1].priv.sign(bytes_of(d)));

   // A signature by a key outside the policy in place of finalizer 1.
   qc_sig_t foreign = signed_part(3, {0}, {}, d);
   // The bits name finalizers 0 and 1, while the aggregate holds signatures of keys 0 and 3.
   foreign.strong_votes->set(1);
   foreign.sig.aggregate(k[3].priv.sign(bytes_of(d)));

   struct test_case {
      const char* name;
      qc_sig_t part;
      bool passes;
   };
   // In the last row the two strong signatures are right, yet a weak set that is present and empty
   // is enough for refusal. The row before has nothing to verify, and an empty signature does not
   // pass for it.
   const test_case cases[] = {
       {"strong", signed_part(3, {0, 2}, {}, d), true},
       {"weak with mixed voters", signed_part(3, {0}, {2}, d), true},
       {"weak without strong voters", signed_part(3, {}, {0, 1}, d), true},
       {"weak voter signed the strong digest", weak_signed_strong, false},
       {"signature of a key outside the policy", foreign, false},
       {"a voter's bit without its signature", [&] {
           qc_sig_t p = signed_part(3, {0}, {}, d);
           p.strong_votes->set(2);
           return p;
        }(), false},
       {"signature over another block", signed_part(3, {0, 1}, {}, digest_of("other")), false},
       {"no voter at all with the empty signature", qc_sig_t{vote_bitset_t(3), std::nullopt, {}}, false},
       {"weak part naming no weak voter", signed_part(3, {0, 1}, {}, d, 0, true), false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const qc_t qc{3, c.part, {}};
      const std::string got = refusal<invalid_qc_signature>([&] { qc.verify_signatures(policies); });
      // All refusals give the same text, so the message does not tell which signer was wrong.
      EXPECT_EQ(got, c.passes ? "<no throw>" : "qc signature validation failed");
   }
   (void)weak_digest;
}

TEST(qc_signature_check, pending_part_rules) {
   const auto active = make_policy(5, 2, {1, 1, 1}, 0);
   const auto pending = make_policy(6, 2, {1, 1, 1}, 1);
   const jx::sha256 d = digest_of("block");
   const qc_sig_t good_active = signed_part(3, {0, 1}, {}, d, 0);
   // The same two bits as in the active part, but counted from key 1, so they stand for keys 1 and
   // 2.
   const qc_sig_t good_pending = signed_part(3, {0, 1}, {}, d, 1);
   qc_sig_t bad_active = good_active;
   bad_active.strong_votes->set(2);

   // Pending part for a block without a pending policy: refused after the active signature.
   const qc_t extra{4, good_active, good_pending};
   EXPECT_EQ(refusal<invalid_qc>([&] { extra.verify_signatures({d, active, nullptr}); }),
             "qc 4 contains pending policy signature for nonexistent pending finalizer policy");
   // Two faults at once. The signature error wins, which shows that the active part is verified
   // before the surplus pending part is refused.
   const qc_t extra_bad{4, bad_active, good_pending};
   EXPECT_EQ(refusal<invalid_qc_signature>([&] { extra_bad.verify_signatures({d, active, nullptr}); }),
             "qc signature validation failed");
   // Missing pending part: only the active part is checked here.
   const qc_t missing{4, good_active, {}};
   // verify_basic is what refuses a missing pending part, so passing this check alone does not
   // mean that the QC is complete; both are needed.
   EXPECT_NO_THROW(missing.verify_signatures({d, active, pending}));
   // Both parts good, then a bad pending part.
   EXPECT_NO_THROW((qc_t{4, good_active, good_pending}.verify_signatures({d, active, pending})));
   qc_sig_t bad_pending = good_pending;
   bad_pending.strong_votes->set(2);
   // The active part is good here, so the failure comes from the pending part, whose bit 2 has no
   // signature behind it.
   EXPECT_EQ(refusal<invalid_qc_signature>(
                 [&] { qc_t{4, good_active, bad_pending}.verify_signatures({d, active, pending}); }),
             "qc signature validation failed");
}

// A weak QC whose voters all voted weak, built the way the node builds QCs, verifies.
TEST(qc_signature_check, weak_qc_without_strong_voters_from_vote_aggregation_verifies) {
   const auto active = make_policy(5, 2, {1, 1, 1}, 0);
   const block_id_type id = block_id(40, "weak");
   const jx::sha256 d = digest_of("weak-digest");
   const auto weak_digest = create_weak_digest(d);
   aggregating_qc_t agg(active, nullptr);
   // Finalizers 0 and 2 weigh 1 each, together exactly the threshold of 2.
   for (size_t i : {0, 2}) {
      const auto r = agg.aggregate_vote(1, make_vote(i, id, d, false), id, weak_digest);
      ASSERT_EQ(r.result, vote_result_t::success);
   }
   const auto qc = agg.get_best_qc(40);
   ASSERT_TRUE(qc);
   ASSERT_TRUE(qc->active_policy_sig.is_weak());
   // The strong set is present even though nobody voted strong, so verification sees an empty set
   // and not a missing one.
   EXPECT_TRUE(qc->active_policy_sig.strong_votes->none());
   const finalizer_policies_t policies{d, active, nullptr};
   EXPECT_NO_THROW(qc->verify_basic(policies));
   // The policies carry d alone; the digest that weak voters signed has to be derived from it
   // during verification.
   EXPECT_NO_THROW(qc->verify_signatures(policies));
}
