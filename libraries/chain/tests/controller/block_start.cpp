// Starting a block on a controller made from a genesis state: the pending block and its
// status, feature activations with every refusal and the roll-back of a failed start,
// ephemeral and irreversible starts, the onblock transaction's form, and the promotion of a
// legacy proposed schedule.

#include "support/exception_reading.hpp"
#include "support/log_capture.hpp"
#include "controller/producing_node.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>

#include <korvo/chain/deep_mind.hpp>

#include <jx/io/raw.hpp>
#include <jx/log/dmlog_appender.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace korvo::chain;
using namespace controller_test;

namespace {

using bpf = builtin_protocol_feature_t;
using status = controller::block_status;

// Looks the object up anew on each call, so a call made after an undo reads the state as it stands
// then, not as it stood before.
const protocol_state_object& pso(producing_node& n) { return n.impl().db.get<protocol_state_object>(); }

// Writes the digest straight into the state, with no transaction. The tests call it before
// start_block, so the write lies outside the block's undo session: dropping the block brings the
// entry back, as ActivatesTheNewFeatures checks at its end.
void preactivate(producing_node& n, const digest_type& d) {
   n.impl().db.modify(pso(n), [&](protocol_state_object& ps) { ps.preactivated_protocol_features.push_back(d); });
}

// The genesis head is block 1, so the block started here is number 2. The start goes through the
// controller's public call, which takes no received block id.
TEST(BlockStart, LegacyBlockOnTheGenesisHead) {
   producing_node n;
   std::vector<uint32_t> started;
   // Connected before the start, because the number is announced while start_block runs. Comparing
   // the whole vector also shows that it is announced once.
   n.ctl->block_start().connect([&](uint32_t num) { started.push_back(num); });
   // Opened before the start so that a complaint about the onblock transaction would be caught;
   // the last check of the test relies on it.
   brivon_test::log_capture logs(jx::log_level::warn);

   const auto when = n.ctl->head_block_timestamp().next();
   const auto trace = n.ctl->start_block(when, 0, {}, status::incomplete);

   ASSERT_TRUE(n.impl().pending.has_value());
   EXPECT_EQ(started, std::vector<uint32_t>{2});
   EXPECT_EQ(n.ctl->pending_block_num(), 2u);
   EXPECT_EQ(n.ctl->pending_block_timestamp(), when);
   EXPECT_EQ(n.ctl->pending_block_producer(), name("korvo"));
   EXPECT_EQ(n.impl().pending->block_status, status::incomplete);
   // Nothing was received from a producer, so there is no id to compare the finished block with.
   // IrreversibleStartWithReplayOptimisationsHasNoSession covers a start that is given one.
   EXPECT_FALSE(n.impl().pending->producer_block_id.has_value());
   // The open session is what lets a dropped pending block take its state changes with it.
   EXPECT_TRUE(n.impl().pending->db_session.has_session());
   EXPECT_TRUE(std::holds_alternative<building_block::building_block_legacy>(
       std::get<building_block>(n.impl().pending->block_stage).v));
   // the system account has no onblock handler at genesis: the implicit transaction runs its
   // one action and succeeds; it gets no receipt in the block
   ASSERT_NE(trace, nullptr);
   EXPECT_FALSE(trace->except.has_value());
   ASSERT_EQ(trace->action_traces.size(), 1u);
   EXPECT_EQ(trace->action_traces[0].act.name, name("onblock"));
   EXPECT_EQ(trace->action_traces[0].act.account, name("korvo"));
   auto& bb = std::get<building_block>(n.impl().pending->block_stage);
   EXPECT_TRUE(bb.pending_trx_receipts().empty());
   // The executed action leaves its digest in the block although the transaction has no receipt
   // there, so an empty receipt list does not mean that nothing ran.
   EXPECT_EQ(bb.action_receipt_digests().legacy_digests->size(), 1u);
   EXPECT_FALSE(n.impl().trx_requires_checks) << "restored after onblock";
   EXPECT_FALSE(logs.contains("on block transaction failed"));
}

// An ordinary exception from onblock is kept in the returned trace and logged, and the block stays
// pending. The next test shows the exception type that is treated otherwise.
TEST(BlockStart, RejectedOnBlockIsLoggedAndTheBlockGoesOn) {
   producing_node n;
   // Installed once the node is built and before the start, so the implicit transaction of block 2
   // is the first to meet it.
   n.impl().set_apply_handler(name("korvo"), name("korvo"), name("onblock"), [](apply_context&) {
      JX_THROW_EXCEPTION(korvo_assert_message_exception, "assertion failure with message: ${s}", ("s", "no"));
   });
   brivon_test::log_capture logs(jx::log_level::warn);
   const auto trace = n.ctl->start_block(n.ctl->head_block_timestamp().next(), 0, {}, status::incomplete);
   ASSERT_TRUE(n.impl().pending.has_value());
   ASSERT_NE(trace, nullptr);
   EXPECT_TRUE(trace->except.has_value());
   EXPECT_TRUE(logs.contains("onblock 2 is REJECTING: "));
   auto& bb = std::get<building_block>(n.impl().pending->block_stage);
   // The successful start in LegacyBlockOnTheGenesisHead leaves one digest here; a failed onblock
   // leaves zero, so its action does not count towards the block.
   EXPECT_TRUE(bb.action_receipt_digests().legacy_digests->empty()) << "the failed transaction left nothing";
   EXPECT_FALSE(n.impl().trx_requires_checks);
}

// An interrupt_exception is not swallowed like the failure above: it leaves start_block, and the
// half-started block is dropped with it.
TEST(BlockStart, InterruptedOnBlockEndsTheStart) {
   producing_node n;
   n.impl().set_apply_handler(name("korvo"), name("korvo"), name("onblock"), [](apply_context&) {
      JX_THROW_EXCEPTION(interrupt_exception, "interrupted", );
   });
   brivon_test::log_capture logs(jx::log_level::info);
   try {
      n.ctl->start_block(n.ctl->head_block_timestamp().next(), 0, {}, status::incomplete);
      FAIL() << "an interrupted onblock let the block start";
   } catch (const jx::exception& e) {
      // The catch takes the base type, so the code is what tells the interrupt from another
      // failure.
      EXPECT_EQ(e.code(), interrupt_exception::code_value);
   }
   EXPECT_FALSE(n.impl().pending.has_value());
   // The flag has to be put back on the throwing path as well, or transactions that follow would
   // run with onblock's setting.
   EXPECT_FALSE(n.impl().trx_requires_checks);
   EXPECT_TRUE(logs.contains("Interrupt of onblock 2"));
}

TEST(BlockStart, SecondStartLeavesTheFirstBlock) {
   producing_node n;
   const auto when = n.ctl->head_block_timestamp().next();
   n.ctl->start_block(when, 0, {}, status::incomplete);
   try {
      // The second start asks for a later slot than the first, so the timestamp checked at the end
      // tells which of the two blocks is pending.
      n.ctl->start_block(when.next(), 0, {}, status::incomplete);
      FAIL() << "a second pending block was started";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "pending block already exists");
   }
   ASSERT_TRUE(n.impl().pending.has_value());
   EXPECT_EQ(n.ctl->pending_block_timestamp(), when);
}

// The public start_block refuses these statuses before it opens a block. Tests that need an
// irreversible or ephemeral start therefore call impl().start_block directly.
TEST(BlockStart, OnlySpeculativeStatusesThroughTheFacade) {
   producing_node n;
   for (auto s : {status::irreversible, status::validated, status::complete}) {
      try {
         n.ctl->start_block(n.ctl->head_block_timestamp().next(), 0, {}, s);
         // ADD_FAILURE records the failure and goes on, while FAIL would return from the test and
         // leave the remaining statuses untried.
         ADD_FAILURE() << "accepted status " << static_cast<int>(s);
      } catch (const block_validate_exception& e) {
         EXPECT_EQ(chain_test::formats(e).at(0), "speculative block type required");
      }
      EXPECT_FALSE(n.impl().pending.has_value());
   }
}

// Each case prepares a new node, attempts one start and expects one refusal. The checks after the
// catch are the same for all cases: no pending block, no activation in the state, the preactivated
// list as it was, and nothing left in the feature manager.
TEST(BlockStart, RefusedStartsLeaveNoPendingBlockAndNoActivation) {
   struct refusal_case {
      const char* label;
      // Runs before the start and outside the block's session, so what it writes must still be
      // there after the refusal.
      std::function<void(producing_node&)> arrange;
      // A function and not a list, because the digests are read from the node, which does not
      // exist until the loop builds it.
      std::function<std::vector<digest_type>(producing_node&)> features;
      // The message before its placeholders are filled in, so a case need not know the digest that
      // the message names.
      std::string format;
      int64_t code;
   };
   // Makes the features function for a list of one. The inner lambda copies c, since it is called
   // long after this call has returned.
   const auto d = [](bpf c) {
      return [c](producing_node& n) { return std::vector<digest_type>{n.digests.at(c)}; };
   };
   // Each row breaks one rule. In the two left-out rows replace_deferred is preactivated but
   // missing from the list; the second of them passes preactivate_feature, so the list is not
   // empty and the check must look at its content. In the last row the head is block 1 while the
   // database revision is moved to 7.
   const std::vector<refusal_case> cases = {
       {"the same feature twice",
        [](producing_node&) {},
        [](producing_node& n) {
           // This feature needs no preactivation, as ActivatesTheNewFeatures shows, so the refusal
           // can come from the repetition alone.
           return std::vector<digest_type>{n.digests.at(bpf::preactivate_feature), n.digests.at(bpf::preactivate_feature)};
        },
        "attempted duplicate activation within a single block: ${digest}", block_validate_exception::code_value},
       {"a pre-activated feature twice",
        [](producing_node& n) { preactivate(n, n.digests.at(bpf::replace_deferred)); },
        [](producing_node& n) {
           // The digest was preactivated once by the row's arrange function. Without that the
           // missing preactivation would be a second reason to refuse, and the row would not show
           // that the repetition is one.
           return std::vector<digest_type>{n.digests.at(bpf::replace_deferred), n.digests.at(bpf::replace_deferred)};
        },
        "attempted duplicate activation within a single block: ${digest}", block_validate_exception::code_value},
       {"preactivation required", [](producing_node&) {}, d(bpf::replace_deferred),
        "attempted to activate protocol feature without prior required preactivation: ${digest}",
        protocol_feature_exception::code_value},
       {"pre-activated feature left out of an empty list",
        [](producing_node& n) { preactivate(n, n.digests.at(bpf::replace_deferred)); },
        [](producing_node&) { return std::vector<digest_type>{}; },
        "There are pre-activated protocol features that were not activated at the start of this block",
        block_validate_exception::code_value},
       {"pre-activated feature left out of the list",
        [](producing_node& n) { preactivate(n, n.digests.at(bpf::replace_deferred)); },
        d(bpf::preactivate_feature),
        "There are pre-activated protocol features that were not activated at the start of this block",
        block_validate_exception::code_value},
       {"state behind the chain head", [](producing_node& n) { n.impl().db.set_revision(7); },
        [](producing_node&) { return std::vector<digest_type>{}; }, "db revision is not on par with head block",
        database_exception::code_value},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      // A new node for each case: a moved revision or a preactivated digest must not reach the
      // next one.
      producing_node n({bpf::preactivate_feature, bpf::replace_deferred});
      c.arrange(n);
      // Counted after arrange, so the expected number is 1 for the rows that preactivate a feature
      // and 0 for the others.
      const auto preactivated_before = pso(n).preactivated_protocol_features.size();
      try {
         // Calls the implementation directly, which also takes the producer's block id, none here,
         // and a deadline, set to the maximum so that time plays no part.
         n.impl().start_block(n.ctl->head_block_timestamp().next(), 0, c.features(n), status::incomplete, std::nullopt,
                              jx::time_point::maximum());
         ADD_FAILURE() << "started";
      } catch (const jx::exception& e) {
         // The rows expect different exception types, so the common base is caught and the code
         // compared.
         EXPECT_EQ(e.code(), c.code);
         EXPECT_EQ(chain_test::formats(e).at(0), c.format);
      }
      EXPECT_FALSE(n.impl().pending.has_value());
      EXPECT_TRUE(pso(n).activated_protocol_features.size() == 0u) << "undone with the block's session";
      EXPECT_EQ(pso(n).preactivated_protocol_features.size(), preactivated_before);
      // The feature manager keeps its record apart from the database, so undoing the session does
      // not clear it. Block 2 is the number the refused block would have had.
      EXPECT_FALSE(n.impl().feature_manager.is_builtin_activated(bpf::preactivate_feature, 2))
          << "activations recorded for the new block are forgotten";
   }
}

// A start with both kinds of feature: one that may be activated without notice, and one that was
// preactivated in the state.
TEST(BlockStart, ActivatesTheNewFeatures) {
   producing_node n({bpf::preactivate_feature, bpf::replace_deferred});
   preactivate(n, n.digests.at(bpf::replace_deferred));
   // The order matters: the activated features are recorded in the order of this list, and the
   // checks below compare them by index.
   const std::vector<digest_type> features{n.digests.at(bpf::preactivate_feature), n.digests.at(bpf::replace_deferred)};
   n.impl().start_block(n.ctl->head_block_timestamp().next(), 0, features, status::incomplete, std::nullopt,
                        jx::time_point::maximum());
   ASSERT_TRUE(n.impl().pending.has_value());
   // Activation uses up the preactivated entry. It does so inside the block's session, which is
   // why the entry is there again after the reset below.
   EXPECT_TRUE(pso(n).preactivated_protocol_features.empty());
   ASSERT_EQ(pso(n).activated_protocol_features.size(), 2u);
   EXPECT_EQ(pso(n).activated_protocol_features[0].feature_digest, features[0]);
   EXPECT_EQ(pso(n).activated_protocol_features[1].feature_digest, features[1]);
   EXPECT_EQ(pso(n).activated_protocol_features[1].activation_block_num, 2u);
   EXPECT_EQ(std::get<building_block>(n.impl().pending->block_stage).num_new_protocol_features_activated(), 2u);
   EXPECT_TRUE(n.impl().pending->is_protocol_feature_activated(features[1]));
   // The manager has to know the feature already for the block being built, so that the block's
   // own transactions run under it.
   EXPECT_TRUE(n.impl().feature_manager.is_builtin_activated(bpf::replace_deferred, 2));

   n.impl().pending.reset();  // dropping the block undoes the state's record
   EXPECT_TRUE(pso(n).activated_protocol_features.size() == 0u);
   // The entry was written before the block's session was opened, so it survives the undo that
   // removes the two activations.
   EXPECT_EQ(pso(n).preactivated_protocol_features.size(), 1u);
}

// The ephemeral start is given a feature that an incomplete start would activate, and ignores it
// in the state, in the block's count and in the feature manager.
TEST(BlockStart, EphemeralBlockChangesNothing) {
   producing_node n({bpf::preactivate_feature});
   const auto revision = n.impl().db.revision();
   const auto trace = n.impl().start_block(n.ctl->head_block_timestamp().next(), 0,
                                           {n.digests.at(bpf::preactivate_feature)}, status::ephemeral, std::nullopt,
                                           jx::time_point::maximum());
   // The incomplete starts above return the onblock transaction's trace; here there is none to
   // return.
   EXPECT_EQ(trace, nullptr);
   ASSERT_TRUE(n.impl().pending.has_value());
   EXPECT_EQ(n.impl().pending->block_status, status::ephemeral);
   EXPECT_TRUE(pso(n).activated_protocol_features.size() == 0u);
   EXPECT_EQ(std::get<building_block>(n.impl().pending->block_stage).num_new_protocol_features_activated(), 0u);
   EXPECT_FALSE(n.impl().feature_manager.is_builtin_activated(bpf::preactivate_feature, 2));
   EXPECT_EQ(n.impl().db.revision(), revision + 1) << "only the block's own session";
}

// The first start has no undo session and so accepts a database whose revision does not match the
// head. Once the replay optimisations are disabled, the same call needs a session and the mismatch
// stops it.
TEST(BlockStart, IrreversibleStartWithReplayOptimisationsHasNoSession) {
   producing_node n;
   n.impl().db.set_revision(7);  // not checked without a session
   // Carries block number 2 like the block being started. The pending block keeps it as the
   // producer's id.
   const block_id_type received = tolvane_test::id_with_num(2, "received");
   n.impl().start_block(n.ctl->head_block_timestamp().next(), 0, {}, status::irreversible, received,
                        jx::time_point::maximum());
   ASSERT_TRUE(n.impl().pending.has_value());
   EXPECT_FALSE(n.impl().pending->db_session.has_session());
   EXPECT_EQ(n.impl().pending->producer_block_id, std::optional<block_id_type>(received));
   EXPECT_EQ(n.impl().pending->block_status, status::irreversible);
   // The first block has to go, or the next start would be refused for a pending block that
   // already exists and not for the revision.
   n.impl().pending.reset();

   n.ctl->set_disable_replay_opts(true);
   EXPECT_THROW(n.impl().start_block(n.ctl->head_block_timestamp().next(), 0, {}, status::irreversible, received,
                                     jx::time_point::maximum()),
                database_exception);
   EXPECT_FALSE(n.impl().pending.has_value());
}

// Checks the fields of the implicit transaction, above all its expiration, which comes from the
// pending block's time rounded up to a whole second, or is zero together with the block reference
// once the deduplication feature is active.
TEST(BlockStart, OnBlockTransactionForm) {
   struct expiration_case {
      const char* label;
      bool dedup_active;
      uint32_t slot_offset;  // added to the head's slot
   };
   for (const auto& c : {expiration_case{"whole second", false, 2}, expiration_case{"half second", false, 1},
                         expiration_case{"deferred ids deduplicated", true, 2}}) {
      SCOPED_TRACE(c.label);
      producing_node n({bpf::no_duplicate_deferred_id});
      // Recorded as activated for block 2, the block that is started below.
      if (c.dedup_active) n.activate(bpf::no_duplicate_deferred_id, 2);
      const auto head_slot = n.ctl->head_block_timestamp().slot;
      // choose a slot whose parity gives the wanted case
      const uint32_t slot = ((head_slot + c.slot_offset) & ~1u) + (c.slot_offset == 1 ? 1u : 0u);
      // The block is needed for its timestamp. An ephemeral start leaves the transaction to be
      // built by the call below and not run on the way.
      n.impl().start_block(block_timestamp_type(slot), 0, {}, status::ephemeral, std::nullopt,
                           jx::time_point::maximum());
      const signed_transaction trx = n.impl().get_on_block_transaction();

      ASSERT_EQ(trx.actions.size(), 1u);
      const auto& act = trx.actions[0];
      EXPECT_EQ(act.account, name("korvo"));
      EXPECT_EQ(act.name, name("onblock"));
      EXPECT_EQ(act.authorization, (std::vector<permission_level>{{name("korvo"), name("active")}}));
      // The action carries the header of the head, that is of the parent, and not of the block
      // being started.
      EXPECT_EQ(act.data, jx::raw::pack(n.ctl->head_block_header()));
      EXPECT_TRUE(trx.context_free_actions.empty());
      EXPECT_TRUE(trx.signatures.empty());
      EXPECT_EQ(trx.max_net_usage_words.value, 0u);
      EXPECT_EQ(trx.delay_sec.value, 0u);

      if (c.dedup_active) {
         EXPECT_EQ(trx.expiration, jx::time_point_sec());
         EXPECT_EQ(trx.ref_block_num, 0u);
         EXPECT_EQ(trx.ref_block_prefix, 0u);
      } else {
         // A slot lasts 500 ms, so an odd slot ends in half a second. The slot is widened first
         // because the product does not fit 32 bits for present-day slots.
         const int64_t ms = 946684800000LL + int64_t(slot) * 500;
         // Integer division after adding 999 rounds up: 5500 ms gives 6499 / 1000 = 6 seconds,
         // while an exact 6000 ms gives 6999 / 1000 = 6 and stays as it is.
         const auto expected = static_cast<uint32_t>((ms + 999) / 1000);
         EXPECT_EQ(trx.expiration, jx::time_point_sec(expected));
         // The expected reference is computed by the transaction type itself from the head's id.
         transaction reference;
         reference.set_reference_block(n.ctl->head_block_id());
         EXPECT_EQ(trx.ref_block_num, reference.ref_block_num);
         EXPECT_EQ(trx.ref_block_prefix, reference.ref_block_prefix);
         // Shows that the reference was filled in, so the two comparisons above are not zero
         // against zero.
         EXPECT_NE(trx.ref_block_prefix, 0u);
      }
   }
}

TEST(BlockStart, NoPendingBlockNoExpiration) {
   producing_node n;
   try {
      (void)n.impl().get_on_block_transaction();
      FAIL() << "built without a pending block";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "no pending block");
   }
}

// Puts a proposal into the state as if it had been set in block_num. Called before start_block, it
// lies outside the pending block's session. The tests choose the two numbers to meet or miss the
// conditions for promotion.
void propose(producing_node& n, uint32_t block_num, uint32_t version) {
   n.impl().db.modify(n.impl().db.get<global_property_object>(), [&](global_property_object& g) {
      g.proposed_schedule_block_num = block_num;
      g.proposed_schedule = producer_authority_schedule{version, {tolvane_test::producer("bob")}};
   });
}

// A proposal moves into the new block when the block that set it is irreversible, no other
// schedule is pending, and its version follows the active one. This test meets all three; the next
// one misses each in turn.
TEST(BlockStart, LegacyScheduleIsPromotedOnceIrreversibleAndNothingIsPending) {
   producing_node n;
   n.produce_empty_block();  // block 2: the genesis schedule became active, nothing pending
   const auto head = n.legacy_head();
   ASSERT_TRUE(head->pending_schedule.schedule.producers.empty());

   // Set in block 2, which counts as irreversible when block 3 starts, and one version above the
   // active schedule.
   propose(n, 2, head->active_schedule.version + 1);
   brivon_test::log_capture logs(jx::log_level::info);
   n.ctl->start_block(n.ctl->head_block_timestamp().next(), 0, {}, status::incomplete);
   const auto& bb = std::get<building_block::building_block_legacy>(
       std::get<building_block>(n.impl().pending->block_stage).v);
   ASSERT_TRUE(bb.new_pending_producer_schedule.has_value());
   EXPECT_EQ(bb.new_pending_producer_schedule->producers, (std::vector<producer_authority>{tolvane_test::producer("bob")}));
   // Promotion takes the proposal out of the state, so the next block does not promote it again.
   EXPECT_FALSE(n.impl().db.get<global_property_object>().proposed_schedule_block_num.has_value());
   EXPECT_TRUE(logs.contains("promoting proposed schedule (set in block 2) to pending; current block: 3"));
   EXPECT_EQ(n.ctl->pending_producers_legacy()->version, head->active_schedule.version + 1);
}

TEST(BlockStart, LegacyPromotionWaitsAndChecksTheVersion) {
   {
      producing_node n;
      n.produce_empty_block();
      propose(n, 3, 1);  // not irreversible at block 3
      n.ctl->start_block(n.ctl->head_block_timestamp().next(), 0, {}, status::incomplete);
      // The proposal is left waiting, neither pending nor dropped, so a later block can still take
      // it up.
      EXPECT_EQ(n.ctl->pending_producers_legacy()->producers.size(), 0u);
      EXPECT_TRUE(n.impl().db.get<global_property_object>().proposed_schedule_block_num.has_value());
   }
   {
      producing_node n;
      propose(n, 1, 1);  // the genesis head still has its schedule pending
      ASSERT_FALSE(n.legacy_head()->pending_schedule.schedule.producers.empty());
      n.ctl->start_block(n.ctl->head_block_timestamp().next(), 0, {}, status::incomplete);
      const auto& bb = std::get<building_block::building_block_legacy>(
          std::get<building_block>(n.impl().pending->block_stage).v);
      EXPECT_FALSE(bb.new_pending_producer_schedule.has_value());
      EXPECT_TRUE(n.impl().db.get<global_property_object>().proposed_schedule_block_num.has_value());
   }
   {
      producing_node n;
      n.produce_empty_block();
      // Two versions above the active one, where one is wanted. The other conditions hold, so the
      // start gets as far as the version check and fails there.
      propose(n, 2, n.legacy_head()->active_schedule.version + 2);
      try {
         n.ctl->start_block(n.ctl->head_block_timestamp().next(), 0, {}, status::incomplete);
         FAIL() << "a schedule with a skipped version was promoted";
      } catch (const producer_schedule_exception& e) {
         EXPECT_EQ(chain_test::formats(e).at(0), "wrong producer schedule version specified");
      }
      EXPECT_FALSE(n.impl().pending.has_value());
      // The refused start leaves the proposal in place: what it did to the state was undone with
      // the block.
      EXPECT_TRUE(n.impl().db.get<global_property_object>().proposed_schedule_block_num.has_value());
   }
}

// A file that cannot be opened gives an empty list, since the first getline fails; the caller's
// search for the start line then reports it.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
   std::ifstream in(file);
   std::vector<std::string> out;
   for (std::string line; std::getline(in, line);) out.push_back(line);
   return out;
}

// The start writes its own line in both cases, but a feature line only where the feature is really
// activated, so a reader of the log sees no activation from an ephemeral block.
TEST(BlockStart, DeepMindLinesOfAStart) {
   struct dm_case {
      const char* label;
      status s;
      bool activates;
   };
   for (const auto& c : {dm_case{"produced", status::incomplete, true}, dm_case{"ephemeral", status::ephemeral, false}}) {
      SCOPED_TRACE(c.label);
      producing_node n({bpf::preactivate_feature});
      const auto file = n.dir.path() / "dmlog.txt";
      // Loggers are looked up by name. A name for each case keeps the second case from writing
      // through the appender of the first.
      const std::string logger_name = std::string("dm-start-") + c.label;
      auto l = jx::logger::get(logger_name);
      l.set_log_level(jx::log_level::debug);
      l.add_appender(std::make_shared<jx::dmlog_appender>(jx::variant(jx::mutable_variant_object("file", file.string()))));
      // Declared after the node and therefore destroyed before it. The node holds a plain pointer
      // to it, which is why the pointer is cleared at the end of the loop body.
      deep_mind_handler handler;
      handler.update_logger(logger_name);
      n.ctl->enable_deep_mind(&handler);

      n.impl().start_block(n.ctl->head_block_timestamp().next(), 0, {n.digests.at(bpf::preactivate_feature)}, c.s,
                           std::nullopt, jx::time_point::maximum());
      const auto lines = lines_of(file);
      const auto start = std::find(lines.begin(), lines.end(), "DMLOG START_BLOCK 2");
      // Stops here if the line is missing, because the comparison of positions below needs a real
      // one.
      ASSERT_NE(start, lines.end());
      const auto activation = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
         return line.starts_with("DMLOG FEATURE_OP ACTIVATE ");
      });
      EXPECT_EQ(activation != lines.end(), c.activates);
      if (activation != lines.end()) {
         EXPECT_GT(activation - lines.begin(), start - lines.begin()) << "the block's line comes first";
      }
      n.impl().pending.reset();
      n.impl().deep_mind_logger = nullptr;  // the handler goes first
   }
}

// Starting a block rewrites the permission of the producers' account from the active schedule. At
// genesis korvo is the only producer, so the authority is that one account with a threshold of 1.
TEST(BlockStart, ProducersPermissionsRefreshedAtStart) {
   producing_node n;
   n.ctl->start_block(n.ctl->head_block_timestamp().next(), 0, {}, status::incomplete);
   const auto auth = n.impl().auth_manager.get_permission({name("korvo.prods"), name("active")}).auth.to_authority();
   ASSERT_EQ(auth.accounts.size(), 1u);
   EXPECT_EQ(auth.accounts[0].permission.actor, name("korvo"));
   EXPECT_EQ(auth.threshold, 1u);
}

}  // namespace
