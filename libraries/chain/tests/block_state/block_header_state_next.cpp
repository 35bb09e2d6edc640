// The child header state: policy promotion between parent and child, the lookup of the
// policies of an earlier block, and `next` for produced and received blocks with each of
// its refusals.

#include "support/exception_reading.hpp"
#include "support/log_capture.hpp"
#include "support/tolvane_chain_fixture.hpp"

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

using namespace tolvane_test;

namespace {

// The single finalizer is named after the generation, so `pol(10)` holds "f10" and policies of
// different generations differ in content as well.
finalizer_policy_ptr pol(uint32_t gen) { return finalizer_policy_of(gen, {"f" + std::to_string(gen)}); }

/// A parent and a child state whose new core makes `lib` the child's last final block.
struct promotion_case {
   block_header_state prev;
   block_header_state next;
};

// Block numbers come from the previous id: with `child_num` 20 the parent follows block 18 and is
// block 19, and the child follows 19 and is block 20. The only link of the child's core goes from
// `lib` to itself, which makes that block the last final one without building a chain.
promotion_case promotion(uint32_t lib, uint32_t child_num = 20) {
   promotion_case c;
   c.prev.header.previous = id_with_num(child_num - 2, "p");
   c.prev.header.timestamp = block_timestamp_type(200);
   c.prev.active_finalizer_policy = pol(1);
   c.next.header.previous = id_with_num(child_num - 1, "c");
   c.next.header.timestamp = block_timestamp_type(201);
   c.next.core.links = {{lib, lib, false}};
   // The child starts with the parent's active policy, so a case in which nothing is promoted must
   // leave this pointer as it is.
   c.next.active_finalizer_policy = c.prev.active_finalizer_policy;
   return c;
}

TEST(block_header_state_next, finalizer_policies_move_stage_by_stage) {
   // Created once and shared by inputs and expectations, because the policy pointers are compared,
   // not the contents behind them.
   const auto p10 = pol(10), p11 = pol(11), p15 = pol(15), pp = pol(5);
   struct row {
      const char* name;
      std::optional<finalizer_policy_entry> pending;
      std::vector<finalizer_policy_entry> proposed;
      uint32_t lib;
      // Null means that the parent's active policy stays.
      finalizer_policy_ptr active_after;
      std::optional<finalizer_policy_entry> pending_after;
      std::vector<finalizer_policy_entry> proposed_after;
      // True in the rows where a proposal enters the pending stage: only then does the start
      // timestamp take the child's time.
      bool start_moves;
   };
   // The number in an entry is the block at which the policy entered its stage, and it counts as
   // final when it is at most the LIB. With LIB 12, a pending entry at 12 becomes active and one
   // at 13 waits. Of proposals 10, 11 and 15, the one from 11 is the latest final one: it becomes
   // pending under the child's number 20, 10 is dropped and 15 stays. If pending is occupied, 10
   // is still dropped but 11 remains in the list.
   const std::vector<row> rows{
       {"nothing to promote", {}, {}, 12, nullptr, {}, {}, false},
       {"a pending policy final at the child's LIB becomes active", finalizer_policy_entry{12, pp}, {}, 12, pp, {}, {},
        false},
       {"a pending policy not yet final waits", finalizer_policy_entry{13, pp}, {}, 12, nullptr,
        finalizer_policy_entry{13, pp}, {}, false},
       {"the latest final proposal becomes pending, older ones go", {}, {{10, p10}, {11, p11}, {15, p15}}, 12, nullptr,
        finalizer_policy_entry{20, p11}, {{15, p15}}, true},
       {"an occupied pending stage keeps the final proposal first in line", finalizer_policy_entry{13, pp},
        {{10, p10}, {11, p11}, {15, p15}}, 12, nullptr, finalizer_policy_entry{13, pp}, {{11, p11}, {15, p15}}, false},
       {"pending to active and proposal to pending in one block", finalizer_policy_entry{12, pp},
        {{11, p11}, {15, p15}}, 12, pp, finalizer_policy_entry{20, p11}, {{15, p15}}, true},
       {"no proposal final yet", {}, {{13, p10}, {15, p15}}, 12, nullptr, {}, {{13, p10}, {15, p15}}, false},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      auto c = promotion(r.lib);
      // Only the parent gets the pending and proposed stages. The child's start empty, so a policy
      // that merely waits shows up in the result only if the promotion carries it over.
      c.prev.pending_finalizer_policy = r.pending;
      c.prev.proposed_finalizer_policies = r.proposed;
      // Slot 5 is far from the child's slot 201, so an untouched start timestamp is easy to tell
      // from a moved one.
      c.prev.last_pending_finalizer_policy_start_timestamp = block_timestamp_type(5);
      c.next.last_pending_finalizer_policy_start_timestamp = block_timestamp_type(5);
      evaluate_finalizer_policies_for_promotion(c.prev, c.next);
      EXPECT_EQ(c.next.active_finalizer_policy, r.active_after ? r.active_after : c.prev.active_finalizer_policy);
      EXPECT_EQ(c.next.pending_finalizer_policy, r.pending_after);
      EXPECT_EQ(c.next.proposed_finalizer_policies, r.proposed_after);
      EXPECT_EQ(c.next.last_pending_finalizer_policy_start_timestamp,
                r.start_moves ? c.next.header.timestamp : block_timestamp_type(5));
   }
}

// A turn is 12 slots long: slots 25 and 26 both lie in the turn 24 to 35, while 35 to 36 crosses
// into the next. Policies move only in the first block of a new turn, and what moves depends on
// whether the policy's slot is covered by the last final block.
TEST(block_header_state_next, proposer_policies_move_at_turn_boundaries) {
   const auto active = proposer_policy_of(1, {"alice"});
   struct row {
      const char* name;
      uint32_t prev_slot, next_slot;
      bool has_proposed, has_pending;
      uint32_t proposal_slot;  ///< of both the proposed and the pending policy
      uint32_t lfb_slot;       ///< timestamp of the parent's last final block
      const char* active_after;
      bool proposed_after, pending_after;
   };
   // With a proposal from slot 30 and a last final block at slot 0 the proposal is not final, so
   // it can only go to pending, and only if that stage is free. With both at slot 30 a pending
   // policy counts as final and becomes active. In the last row both policies carry slot 10 and
   // are final at slot 30, yet the proposal wins and the pending one is discarded.
   const std::vector<row> rows{
       {"inside a turn the proposal stays", 25, 26, true, false, 0, 0, "active", true, false},
       {"first block of a new turn moves it to pending", 35, 36, true, false, 30, 0, "active", false, true},
       {"a new turn does not move it over an occupied pending stage", 35, 36, true, true, 30, 0, "active", true, true},
       {"a final pending policy becomes active in a new turn", 35, 36, false, true, 30, 30, "pending", false, false},
       {"a final, old enough proposal is activated directly and clears pending", 35, 36, true, true, 10, 30,
        "proposed", false, false},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      block_header_state prev, next;
      prev.header.timestamp = block_timestamp_type(r.prev_slot);
      // A single link to itself and no references make the core's own first block the last final
      // one, so `genesis_timestamp` is the timestamp that the finality check sees.
      prev.core.links = {{1, 1, false}};
      prev.core.refs = {};
      prev.core.genesis_timestamp = block_timestamp_type(r.lfb_slot);
      prev.active_proposer_policy = active;
      if (r.has_proposed) prev.latest_proposed_proposer_policy = proposer_policy_of(2, {"bob"}, r.proposal_slot);
      if (r.has_pending) prev.latest_pending_proposer_policy = proposer_policy_of(3, {"carol"}, r.proposal_slot);
      next.header.timestamp = block_timestamp_type(r.next_slot);
      // The child starts with all three of the parent's stages, so a stage that should not move is
      // expected to keep the pointer given here.
      next.active_proposer_policy = prev.active_proposer_policy;
      next.latest_proposed_proposer_policy = prev.latest_proposed_proposer_policy;
      next.latest_pending_proposer_policy = prev.latest_pending_proposer_policy;
      evaluate_proposer_policies_for_promotion(prev, next);
      // The policy is identified by its pointer. "proposed" is the remaining case, so it also
      // stands for a pointer that matches neither of the other two.
      const std::string which = next.active_proposer_policy == active                                 ? "active"
                                : next.active_proposer_policy == prev.latest_pending_proposer_policy ? "pending"
                                                                                                     : "proposed";
      EXPECT_EQ(which, r.active_after);
      EXPECT_EQ(bool(next.latest_proposed_proposer_policy), r.proposed_after);
      EXPECT_EQ(bool(next.latest_pending_proposer_policy), r.pending_after);
   }
}

// The state can supply generation 2 from the claimed block, 3 as active and 4 as pending. A
// reference to 2/3 therefore finds its pending policy in what is now the active stage. Generation
// 1 as active, or 9 as pending, is held nowhere and must be refused, whereas a pending generation
// of 0 simply means that there was none.
TEST(block_header_state_next, policies_of_an_earlier_block_are_found_by_generation) {
   block_header_state s;
   s.active_finalizer_policy = pol(3);
   s.latest_qc_claim_block_active_finalizer_policy = pol(2);
   s.pending_finalizer_policy = finalizer_policy_entry{5, pol(4)};
   struct row {
      uint32_t active_gen, pending_gen;
      uint32_t expect_active, expect_pending;  ///< 0: null; 99: refused
   };
   for (const row& r : {row{3, 0, 3, 0}, row{2, 0, 2, 0}, row{3, 4, 3, 4}, row{2, 3, 2, 3}, row{1, 0, 99, 0},
                        row{3, 9, 99, 99}}) {
      SCOPED_TRACE(testing::Message() << r.active_gen << "/" << r.pending_gen);
      block_ref ref;
      ref.finality_digest = jx::sha256::hash(std::string("fd"));
      ref.active_policy_generation = r.active_gen;
      ref.pending_policy_generation = r.pending_gen;
      try {
         const auto p = s.get_finalizer_policies(ref);
         EXPECT_EQ(p.finality_digest, ref.finality_digest);
         // For a row that should be refused, 99 equals none of the generations held here, so a
         // lookup that fails to throw is caught by this line.
         EXPECT_EQ(p.active_finalizer_policy->generation, r.expect_active);
         EXPECT_EQ(p.pending_finalizer_policy ? p.pending_finalizer_policy->generation : 0u, r.expect_pending);
      } catch (const korvo::chain::chain_exception& e) {
         EXPECT_TRUE(r.expect_active == 99 || r.expect_pending == 99);
         EXPECT_EQ(e.top_message(), "Logic error in finalizer policy retrieval");
      }
   }
}

// ---- next ----

TEST(block_header_state_next, a_produced_block_gets_its_header_extensions_core_and_id) {
   // A block is first produced from an input, then its header alone is applied to the same parent
   // as if it had come from a peer. Both ways must end in the same id and finality digest.
   const auto g = genesis();
   auto in = input_for(g, {10, false});
   const auto f1 = jx::sha256::hash(std::string("feature 1"));
   in.new_protocol_feature_activations = {f1};
   in.new_finalizer_policy = *finalizer_policy_of(2, {"f1", "f2"});
   brivon_test::log_capture logs;
   const auto c = g.next(in);
   // `next` empties the activation list of the input it is given, so an input cannot be used twice
   // with the same activations; the tests below build a new one for each block.
   EXPECT_TRUE(in.new_protocol_feature_activations.empty());
   EXPECT_EQ(c.block_num(), 11u);
   EXPECT_EQ(c.header.schedule_version, tolvane_schedule_version);
   EXPECT_EQ(c.header.confirmed, 0);
   EXPECT_EQ(c.block_id, c.header.calculate_id());
   // One extension carries the feature activation, the other the finality data. They must stand in
   // ascending order of id, here 0 before 2.
   ASSERT_EQ(c.header.header_extensions.size(), 2u);
   EXPECT_EQ(c.header.header_extensions[0].first, 0);
   EXPECT_EQ(c.header.header_extensions[1].first, 2);
   EXPECT_EQ(c.extracted_header_extensions.size(), 2u);
   EXPECT_EQ(c.get_new_protocol_feature_activations(), std::vector<jx::sha256>{f1});
   EXPECT_EQ(c.activated_protocol_features->protocol_features.count(f1), 1u);
   // The core now references the parent with its finality digest and generations.
   ASSERT_EQ(c.core.refs.size(), 1u);
   EXPECT_EQ(c.core.refs[0].block_id, g.block_id);
   EXPECT_EQ(c.core.refs[0].finality_digest, g.compute_finality_digest());
   EXPECT_EQ(c.core.latest_qc_claim(), (qc_claim_t{10, false}));
   // The proposal is recorded with this block's number; the pending digest does not cover it.
   ASSERT_EQ(c.proposed_finalizer_policies.size(), 1u);
   EXPECT_EQ(c.proposed_finalizer_policies[0].first, 11u);
   EXPECT_EQ(c.finalizer_policy_generation, 2u);
   // Nothing is pending yet, so the digest falls back to the active policy's.
   EXPECT_EQ(c.last_pending_finalizer_policy_digest, g.active_finalizer_policy->digest());
   EXPECT_TRUE(logs.contains("New finalizer policy proposed in block 11:"));

   // The same header received from a peer gives the same state, and logs nothing.
   brivon_test::log_capture quiet;
   signed_block_header h;
   // Assigning through the base class copies the header fields only and leaves the signature part
   // at its default. The received path has to rebuild the state from these fields and the parent.
   static_cast<block_header&>(h) = c.header;
   const auto r = g.next(h, accept_all());
   EXPECT_EQ(r.block_id, c.block_id);
   EXPECT_EQ(r.compute_finality_digest(), c.compute_finality_digest());
   EXPECT_EQ(r.proposed_finalizer_policies.size(), 1u);
   EXPECT_TRUE(quiet.messages().empty());
}

TEST(block_header_state_next, a_finalizer_policy_becomes_active_two_finality_steps_later) {
   // Every block claims its parent strongly: a block's parent's parent becomes final.
   auto s = genesis();
   auto in = input_for(s, {10, true});
   in.new_finalizer_policy = *finalizer_policy_of(2, {"f1", "f2"});
   s = s.next(in);  // 11 proposes
   brivon_test::log_capture logs(jx::log_level::info);
   std::vector<block_header_state> chain{s};
   uint32_t became_pending = 0, became_active = 0;
   for (int i = 0; i < 6; ++i) {
      // `child` returns a new state before the vector grows, so reading `back()` in the argument
      // is fine. The reference taken on the next line lasts only until the following `push_back`,
      // which is why it stays within one round.
      chain.push_back(child(chain.back()));
      const auto& c = chain.back();
      // Only the first sighting counts, because the pending stage is empty again once the policy
      // has become active.
      if (!became_pending && c.pending_finalizer_policy) became_pending = c.block_num();
      if (!became_active && c.active_finalizer_policy->generation == 2) became_active = c.block_num();
   }
   // 11 proposes; 11 is final in 13, where it becomes pending; 13 is final in 15.
   EXPECT_EQ(became_pending, 13u);
   EXPECT_EQ(became_active, 15u);
   EXPECT_TRUE(logs.contains("Finalizer policy generation change: 1 -> 2"));
   // While the claimed block's active policy differs from the child's, the child keeps it.
   for (const auto& c : chain) {
      // Blocks from 15 on have generation 2 active. Block 15 claims block 14, which still had
      // generation 1, so it must keep the older policy; block 16 claims 15, both have generation
      // 2, and the pointer is null again. Blocks up to 14 see generation 1 on both sides.
      const uint32_t claimed_gen = c.core.latest_qc_claim().block_num >= became_active ? 2 : 1;
      EXPECT_EQ(bool(c.latest_qc_claim_block_active_finalizer_policy), claimed_gen != c.active_finalizer_policy->generation)
          << c.block_num();
   }
}

// Block 13 does two things at once: generation 2 leaves the proposed list for pending, and
// generation 3 enters the list. The promotion has to come first, so that the list ends with
// generation 3 alone and the new policy is built on the right predecessor.
TEST(block_header_state_next, a_new_proposal_goes_after_the_one_that_moves_on_in_the_same_block) {
   auto s = genesis();
   auto in = input_for(s, {10, true});
   in.new_finalizer_policy = *finalizer_policy_of(2, {"f1", "f2"});
   s = s.next(in);   // 11 proposes generation 2
   s = child(s);     // 12
   auto in13 = input_for(s, {12, true});
   in13.new_finalizer_policy = *finalizer_policy_of(3, {"f3"});
   const auto c = s.next(in13);  // 11 is final here: generation 2 becomes pending
   ASSERT_TRUE(c.pending_finalizer_policy);
   // The entry is renumbered from 11, where the policy was proposed, to 13, where it became
   // pending. Finality of block 13 is what the next step waits for.
   EXPECT_EQ(c.pending_finalizer_policy->first, 13u);
   EXPECT_EQ(c.pending_finalizer_policy->second->generation, 2u);
   ASSERT_EQ(c.proposed_finalizer_policies.size(), 1u);
   EXPECT_EQ(c.proposed_finalizer_policies[0].second->generation, 3u);
   // The last pending digest covers the pending policy, not this block's own proposal.
   EXPECT_EQ(c.last_pending_finalizer_policy_digest, c.pending_finalizer_policy->second->digest());
   EXPECT_EQ(c.last_pending_finalizer_policy_start_timestamp, c.header.timestamp);
   // The new policy applies its diff to the parent's most advanced stage (generation 2).
   EXPECT_EQ(c.proposed_finalizer_policies[0].second->finalizers.size(), 1u);
   EXPECT_EQ(c.proposed_finalizer_policies[0].second->finalizers[0].description, "f3");
}

TEST(block_header_state_next, a_proposed_schedule_becomes_active_in_a_later_turn_and_is_logged) {
   auto s = genesis(10, 120);  // slot 120 starts a turn
   auto in = input_for(s, {10, true});
   // The proposal time 121 is the slot of the block that carries it, one after the turn's start,
   // so the whole rest of that turn passes before anything moves.
   in.new_proposer_policy = *proposer_policy_of(2, {"bob"}, 121);
   s = s.next(in);  // block 11, slot 121
   brivon_test::log_capture logs;
   uint32_t pending_at = 0, active_at = 0;
   // The bound ends the loop if the schedule never becomes active; `active_at` then stays 0 and
   // fails below.
   for (int i = 0; i < 40 && !active_at; ++i) {
      s = child(s);
      if (!pending_at && s.latest_pending_proposer_policy) pending_at = s.header.timestamp.slot;
      if (s.active_proposer_policy->proposer_schedule.version == 2) active_at = s.header.timestamp.slot;
   }
   // Pending from the first block of the next turn (132); active from the first block of the
   // turn after (144), its proposal being final by then.
   EXPECT_EQ(pending_at, 132u);
   EXPECT_EQ(active_at, 144u);
   EXPECT_FALSE(s.latest_pending_proposer_policy);
   EXPECT_TRUE(logs.contains("Proposer policy version change: 1 -> 2"));
   // The new schedule has bob as its only producer, so he is expected whatever position the slot
   // has in the turn.
   EXPECT_EQ(s.get_scheduled_producer(s.header.timestamp).producer_name, name("bob"));
}

// A header that `next` itself produced is damaged in one way per row and applied to the same
// parent, so the refusal can be put down to the damage alone.
TEST(block_header_state_next, a_received_header_is_refused_for_each_fault) {
   const auto g = genesis();
   const auto good = [&] {
      auto in = input_for(g, {10, false});
      signed_block_header h;
      static_cast<block_header&>(h) = g.next(in).header;
      return h;
   }();
   struct row {
      const char* name;
      std::function<void(signed_block_header&)> damage;
      // Zero marks a row whose header must be accepted.
      int64_t code;
      // The message before its values are filled in, so that ids and numbers do not matter.
      std::string format;
   };
   // The first row has two faults and expects the timestamp error, which fixes the order of the
   // checks: time before linkage. The good header claims block 10, the genesis block, for which
   // the root must be empty, so setting one is refused. The last row sets the same root under
   // schedule version 3 and is accepted, as the root rule applies only to the finality schedule
   // version.
   const std::vector<row> rows{
       {"same timestamp and wrong previous",
        [&](signed_block_header& h) { h.timestamp = g.header.timestamp; h.previous = {}; },
        block_too_old_exception::code_value, "next block timestamp ${n} must be greater than current timestamp ${c}"},
       {"wrong previous", [](signed_block_header& h) { h.previous = {}; }, unlinkable_block_exception::code_value,
        "previous mismatch ${p} != ${id}"},
       {"wrong producer", [](signed_block_header& h) { h.producer = name("bob"); }, wrong_producer::code_value,
        "wrong producer specified"},
       {"legacy schedule", [](signed_block_header& h) { h.new_producers = legacy::producer_schedule_type{}; },
        producer_schedule_exception::code_value,
        "Block header contains legacy producer schedule outdated by activation of WTMsig Block Signatures"},
       {"no finality extension", [](signed_block_header& h) { h.header_extensions.clear(); },
        invalid_block_header_extension::code_value,
        "Instant Finality Extension is expected to be present in all block headers after switch to IF"},
       {"a root while claiming the genesis block", [](signed_block_header& h) { h.action_mroot = jx::sha256::hash(std::string("x")); },
        block_validate_exception::code_value,
        "No Finality Tree Root associated with the block, does not match with empty action_mroot: (${n}), "
        "action_mroot empty (${e}), latest_qc_claim_block_num (${f})"},
       {"any root under another schedule version",
        [](signed_block_header& h) { h.action_mroot = jx::sha256::hash(std::string("x")); h.schedule_version = 3; }, 0,
        ""},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      auto h = good;
      r.damage(h);
      try {
         g.next(h, accept_all());
         // Reached when nothing was thrown, so it fails for the rows that expect an error. The
         // reverse case, an error for the accepted row, fails on the code comparison in the
         // handler.
         EXPECT_EQ(r.code, 0) << "accepted";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), r.code);
         EXPECT_EQ(chain_test::formats(e).front(), r.format);
      }
   }
}

// The other half of the root rule: block 12 claims block 11, which comes after genesis, so an
// empty root is refused here although it is required when genesis is claimed.
TEST(block_header_state_next, a_claim_on_a_later_block_needs_a_finality_root) {
   const auto g = genesis();
   const auto c11 = child(g);
   auto in = input_for(c11, {11, true});
   auto c12 = c11.next(in);
   signed_block_header h;
   static_cast<block_header&>(h) = c12.header;
   // Checking the untouched header first shows that the refusal below comes from clearing the
   // root.
   EXPECT_NO_THROW(c11.next(h, accept_all()));
   h.action_mroot = {};
   EXPECT_THROW(c11.next(h, accept_all()), block_validate_exception);
}

TEST(block_header_state_next, the_validator_sees_activations_with_the_parents_timestamp) {
   const auto g = genesis();
   const auto f1 = jx::sha256::hash(std::string("f1"));
   int calls = 0;
   // The validator receives the features active before this block and the newly added ones
   // separately, so f1 must not yet be in the active set.
   const validator_t check = [&](block_timestamp_type t, const boost::container::flat_set<jx::sha256>& active,
                                 const std::vector<jx::sha256>& added) {
      ++calls;
      EXPECT_EQ(t, g.header.timestamp);
      EXPECT_EQ(active, g.activated_protocol_features->protocol_features);
      EXPECT_EQ(added, std::vector<jx::sha256>{f1});
   };
   for (bool with_activation : {false, true}) {
      auto in = input_for(g, {10, false});
      if (with_activation) in.new_protocol_feature_activations = {f1};
      signed_block_header h;
      static_cast<block_header&>(h) = g.next(in).header;
      // The counter is shared by both rounds and is reset just before the call being measured.
      calls = 0;
      g.next(h, check);
      // A header without activations must not reach the validator at all.
      EXPECT_EQ(calls, with_activation ? 1 : 0);
   }
   // A feature already active is refused.
   auto in = input_for(g, {10, false});
   in.new_protocol_feature_activations = {f1};
   const auto c = g.next(in);
   // Feature f1 is active in block 11 already, so proposing it again in block 12 is refused. This
   // is the producing path, which takes no validator: the duplicate check belongs to `next`
   // itself.
   auto in2 = input_for(c, {11, true});
   in2.new_protocol_feature_activations = {f1};
   try {
      c.next(in2);
      ADD_FAILURE();
   } catch (const invalid_block_header_extension& e) {
      EXPECT_EQ(e.top_message(), "duplication of protocol feature digests");
   }
}

TEST(block_header_state_next, a_new_finalizer_generation_must_grow) {
   auto g = genesis();
   // Only the state's counter is raised, while the active policy keeps its own generation of 1.
   // Generation 5 is greater than 1 and is still refused, so the counter is what a new policy is
   // compared with. 6 and 40 are both accepted: the number must grow, but gaps are allowed.
   g.finalizer_policy_generation = 5;
   for (uint32_t gen : {5u, 6u, 40u}) {
      SCOPED_TRACE(gen);
      auto in = input_for(g, {10, false});
      in.new_finalizer_policy = *finalizer_policy_of(gen, {"f9"});
      try {
         const auto c = g.next(in);
         // Generation 5 fails here if it is accepted, and 6 or 40 fail in the handler if they are
         // refused.
         EXPECT_GT(gen, 5u);
         EXPECT_EQ(c.finalizer_policy_generation, gen);
      } catch (const invalid_block_header_extension& e) {
         EXPECT_EQ(gen, 5u);
         EXPECT_EQ(chain_test::formats(e).front(), "new finalizer policy generation ${n} not greater than previous ${p}");
      }
   }
}

// Unlike finalizer policies, which queue in a list, there is one place for a proposed proposer
// policy, and version 3 takes it from version 2 before that was ever pending.
TEST(block_header_state_next, a_newer_proposer_proposal_replaces_the_older_one) {
   auto g = genesis();
   auto in = input_for(g, {10, false});
   in.new_proposer_policy = *proposer_policy_of(2, {"bob"}, 121);
   auto c = g.next(in);
   ASSERT_TRUE(c.latest_proposed_proposer_policy);
   EXPECT_EQ(c.latest_proposed_proposer_policy->proposer_schedule.version, 2u);
   auto in2 = input_for(c, {11, true});
   in2.new_proposer_policy = *proposer_policy_of(3, {"carol", "bob"}, 122);
   const auto d = c.next(in2);
   EXPECT_EQ(d.latest_proposed_proposer_policy->proposer_schedule.version, 3u);
   EXPECT_EQ(d.latest_proposed_proposer_policy->proposer_schedule.producers.size(), 2u);
   // Slots 121 and 122 lie in the turn that began at 120, so no turn boundary has been crossed and
   // nothing may have moved to pending.
   EXPECT_FALSE(d.latest_pending_proposer_policy);
}

}  // namespace
