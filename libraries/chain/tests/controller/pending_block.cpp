// The stages of the pending block: the answers of each stage and kind, feature activation
// with the counter, the restore point, merging a transaction's proposals, and completion.

#include <korvo/chain/controller/genesis_initialization.hpp>
#include <korvo/chain/controller/pending_block.hpp>
#include <korvo/chain/exceptions.hpp>

#include "support/exception_reading.hpp"
#include "support/tolvane_chain_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

// Takes a block through its stages, building, assembled and completed, and checks what each stage
// answers. A building_block is made either from a legacy genesis block or from a tolvane parent,
// and the data both kinds share is reached through common() or the accessors. Where a test needs a
// state that no call here produces, it writes to the legacy alternative inside the variant
// directly. The last tests move the header state out of the building block into an
// assembled_block, and complete_block then signs it and yields the finished block.
digest_type digest_of(const std::string& s) { return jx::sha256::hash(s); }

// The number ends up in the expiration alone, which lets a test tell which metadata is left after
// trimming or moving a list.
transaction_metadata_ptr meta(uint32_t n) {
   transaction t;
   t.expiration = jx::time_point_sec(n);
   auto ptrx = std::make_shared<packed_transaction>(std::move(t), std::vector<jx::crypto::signature>{},
                                                    std::vector<char>{}, packed_transaction::compression_type::none);
   // The transaction has no signatures, so there are no keys to recover and the default chain id
   // does not matter.
   return transaction_metadata::recover_keys(ptrx, chain_id_type(), jx::microseconds::maximum(),
                                             transaction_metadata::trx_type::input);
}

/// The legacy genesis block of a chain whose key "producer" can sign.
block_state_legacy_ptr legacy_genesis() {
   genesis_state gs;
   // This key ties the tests together: complete_block succeeds with the signer for "producer" and
   // throws with the one for "intruder".
   gs.initial_key = tolvane_test::key("producer").get_public_key();
   return make_genesis_block_state(gs);
}

/// A block state of the tolvane kind: the fixture's genesis header state, "alice" producing.
block_state_ptr tolvane_parent() {
   auto bs = std::make_shared<block_state>();
   // Assigning through the base class fills the header state alone; the members that block_state
   // adds keep their default values. The parent is block 10, so a block built on it is number 11.
   static_cast<block_header_state&>(*bs) = tolvane_test::genesis(10, 120);
   return bs;
}

// The block takes the slot right after its parent's. The producer's name is passed on unchecked,
// which lets a test name somebody outside the schedule.
building_block_input input_for(const block_state& parent, const char* producer, std::vector<digest_type> features = {}) {
   return building_block_input{parent.block_id, parent.header.timestamp, parent.header.timestamp.next(), name(producer),
                               std::move(features)};
}

TEST(PendingBlock, LegacyBuildingBlockAnswersFromItsHeaderState) {
   const auto parent = legacy_genesis();
   building_block bb(*parent, parent->header.timestamp.next(), 0, {});
   EXPECT_EQ(bb.block_num(), 2u);
   EXPECT_EQ(bb.timestamp(), parent->header.timestamp.next());
   EXPECT_EQ(bb.producer(), name("korvo"));
   EXPECT_EQ(bb.active_producers(), parent->active_schedule);
   ASSERT_NE(bb.pending_producers(), nullptr);
   // With no schedule promoted in this block, the answer falls back to the one pending in the
   // parent.
   EXPECT_EQ(*bb.pending_producers(), parent->pending_schedule.schedule) << "the parent's pending schedule";
   EXPECT_EQ(bb.pending_producers_legacy(), bb.pending_producers());
   EXPECT_EQ(bb.pending_block_signing_authority(), parent->active_schedule.producers[0].authority);
   // Proposing the producers that are already active is no change, so there is no next version.
   EXPECT_FALSE(bb.get_next_proposer_schedule_version(parent->active_schedule.producers).has_value());

   auto& legacy = std::get<building_block::building_block_legacy>(bb.v);
   legacy.new_pending_producer_schedule = producer_authority_schedule(1, {tolvane_test::producer("bob")});
   // Compares addresses, not contents: the accessor has to return the schedule stored in the
   // building block itself, and it now takes precedence over the parent's.
   EXPECT_EQ(bb.pending_producers(), &*legacy.new_pending_producer_schedule);
   EXPECT_TRUE(bb.action_receipt_digests().legacy_digests.has_value()) << "legacy blocks keep both lists";
   EXPECT_TRUE(bb.action_receipt_digests().tolvane_digests.has_value());
   // This variant holds either a finished merkle root or the list of receipt digests; index 1 is
   // the list.
   ASSERT_EQ(bb.trx_mroot_or_receipt_digests().index(), 1u) << "starts with an empty receipt digest list";
}

TEST(PendingBlock, FeatureCountsOnlyOnceActivated) {
   const auto parent = legacy_genesis();
   // Both blocks list a and b as new features. Digest c is in neither list and belongs to the
   // tolvane parent's activated set alone.
   const auto a = digest_of("a"), b = digest_of("b"), c = digest_of("c");
   building_block legacy(*parent, parent->header.timestamp.next(), 0, {a, b});
   const auto tparent = tolvane_parent();
   auto features = std::make_shared<protocol_feature_activation_set>();
   features->protocol_features.insert(c);
   tparent->activated_protocol_features = features;
   building_block tolvane(*tparent, input_for(*tparent, "alice", {a, b}));

   for (auto* bb : {&legacy, &tolvane}) {
      SCOPED_TRACE(bb == &legacy ? "legacy" : "tolvane");
      EXPECT_FALSE(bb->is_protocol_feature_activated(a));
      // The accessor returns a reference, so this writes the counter in the block. The counter is
      // the length of the active prefix of the list: with {a, b} and 1, a is active and b is not.
      bb->num_new_protocol_features_activated() = 1;
      EXPECT_TRUE(bb->is_protocol_feature_activated(a));
      EXPECT_FALSE(bb->is_protocol_feature_activated(b)) << "listed but not yet counted";
      bb->num_new_protocol_features_activated() = 2;
      EXPECT_TRUE(bb->is_protocol_feature_activated(b));
   }
   EXPECT_TRUE(tolvane.is_protocol_feature_activated(c)) << "active in the parent";
   // The legacy block has a different parent, whose activated features do not include c.
   EXPECT_FALSE(legacy.is_protocol_feature_activated(c));
}

TEST(PendingBlock, RestorePointTrimsWhatCameAfter) {
   const auto parent = legacy_genesis();
   building_block bb(*parent, parent->header.timestamp.next(), 0, {});
   // Adds one element to four of the lists and two to the legacy digests. The uneven count would
   // reveal a restore that applied one list's size to another.
   auto append = [&](uint32_t n) {
      bb.pending_trx_metas().push_back(meta(n));
      bb.pending_trx_receipts().emplace_back(digest_of("r" + std::to_string(n)));
      std::get<digest_deque>(bb.trx_mroot_or_receipt_digests()).push_back(digest_of("d" + std::to_string(n)));
      bb.action_receipt_digests().legacy_digests->push_back(digest_of("l" + std::to_string(n)));
      bb.action_receipt_digests().legacy_digests->push_back(digest_of("l2" + std::to_string(n)));
      bb.action_receipt_digests().tolvane_digests->push_back(digest_of("t" + std::to_string(n)));
   };
   auto sizes = [&] {
      return std::vector<size_t>{bb.pending_trx_metas().size(), bb.pending_trx_receipts().size(),
                                 std::get<digest_deque>(bb.trx_mroot_or_receipt_digests()).size(),
                                 bb.action_receipt_digests().legacy_digests->size(),
                                 bb.action_receipt_digests().tolvane_digests->size()};
   };
   append(1);
   auto& common = bb.common();
   // A restore point remembers the list sizes at the moment it is made, and calling it cuts the
   // lists back to them.
   auto immediate = common.make_block_restore_point();
   immediate();
   EXPECT_EQ(sizes(), (std::vector<size_t>{1, 1, 1, 2, 1})) << "invoked at once it changes nothing";

   auto restore = common.make_block_restore_point();
   // Two more rounds bring the sizes from {1, 1, 1, 2, 1} to {3, 3, 3, 6, 3} before the restore.
   append(2);
   append(3);
   common.num_new_protocol_features_activated = 5;
   restore();
   EXPECT_EQ(sizes(), (std::vector<size_t>{1, 1, 1, 2, 1}));
   // Expiration 1 identifies the first metadata, so the cut was made at the back and the older
   // entry survived.
   EXPECT_EQ(bb.pending_trx_metas().front()->packed_trx()->get_transaction().expiration, jx::time_point_sec(1));
   EXPECT_EQ(common.num_new_protocol_features_activated, 5u) << "only the lists are restored";

   // This point is taken while the variant still holds the digest list but is called after a root
   // has replaced it. The restore must therefore check which alternative is present before it
   // trims anything.
   auto after_root = common.make_block_restore_point();
   const auto root = digest_of("received root");
   bb.trx_mroot_or_receipt_digests() = root;
   after_root();
   EXPECT_EQ(std::get<digest_type>(bb.trx_mroot_or_receipt_digests()), root) << "a merkle root is left alone";
}

TEST(PendingBlock, ExtractMovesMetadataOnce) {
   const auto parent = legacy_genesis();
   building_block bb(*parent, parent->header.timestamp.next(), 0, {});
   bb.pending_trx_metas().push_back(meta(1));
   bb.pending_trx_metas().push_back(meta(2));
   // Extraction moves the whole list out in its original order and leaves the block with an empty
   // one, so a second caller gets nothing.
   auto first = bb.extract_trx_metas();
   ASSERT_EQ(first.size(), 2u);
   EXPECT_EQ(first[1]->packed_trx()->get_transaction().expiration, jx::time_point_sec(2));
   EXPECT_TRUE(bb.extract_trx_metas().empty());
}

TEST(PendingBlock, MergeOfATransactionsProposals) {
   const auto parent = legacy_genesis();
   building_block bb(*parent, parent->header.timestamp.next(), 0, {});
   auto& common = bb.common();
   auto& legacy = std::get<building_block::building_block_legacy>(bb.v);
   EXPECT_FALSE(legacy.legacy_schedule_proposal_blocked());

   // In a context the block number decides whether a proposal exists. The schedule has one and is
   // merged; the policy has a threshold but no number, so the block's own threshold stays 0.
   trx_block_context schedule_only;
   schedule_only.proposed_schedule_block_num = 2;
   schedule_only.proposed_schedule = producer_authority_schedule(1, {tolvane_test::producer("bob")});
   schedule_only.proposed_finalizer_policy.threshold = 99;  // no block number: ignored
   common.apply_trx_block_context(schedule_only);
   EXPECT_EQ(common.proposed_schedule_block_num, 2u);
   EXPECT_EQ(common.proposed_schedule.producers.at(0).producer_name, name("bob"));
   EXPECT_FALSE(common.proposed_finalizer_policy_block_num.has_value());
   EXPECT_EQ(common.proposed_finalizer_policy.threshold, 0u);

   // The reverse case: the context's schedule is empty and has no number, so merging it must not
   // wipe out bob's schedule from the previous merge.
   trx_block_context policy_only;
   policy_only.proposed_finalizer_policy_block_num = 2;
   policy_only.proposed_finalizer_policy = *tolvane_test::finalizer_policy_of(3, {"f1", "f2"});
   common.apply_trx_block_context(policy_only);
   EXPECT_EQ(common.proposed_schedule.producers.at(0).producer_name, name("bob")) << "earlier schedule kept";
   EXPECT_EQ(common.proposed_finalizer_policy.finalizers.size(), 2u);
   EXPECT_TRUE(legacy.legacy_schedule_proposal_blocked()) << "a finalizer policy blocks a legacy schedule";

   // A later schedule replaces the earlier one entirely, version and producers alike. The merge
   // does so although legacy_schedule_proposal_blocked() is already true: that answer is for the
   // caller to act on, and apply_trx_block_context does not consult it.
   trx_block_context replacement;
   replacement.proposed_schedule_block_num = 2;
   replacement.proposed_schedule = producer_authority_schedule(2, {tolvane_test::producer("carol")});
   common.apply_trx_block_context(replacement);
   EXPECT_EQ(common.proposed_schedule.version, 2u);
   EXPECT_EQ(common.proposed_schedule.producers.at(0).producer_name, name("carol"));
}

TEST(PendingBlock, TolvaneBuildingBlockProducerAuthority) {
   const auto parent = tolvane_parent();
   building_block scheduled(*parent, input_for(*parent, "alice"));
   EXPECT_EQ(scheduled.block_num(), 11u);
   EXPECT_EQ(scheduled.producer(), name("alice"));
   // The authority is the one that the active proposer schedule gives for the block's producer.
   EXPECT_EQ(scheduled.pending_block_signing_authority(), tolvane_test::producer("alice").authority);
   EXPECT_EQ(scheduled.active_producers(), parent->active_proposer_policy->proposer_schedule);
   EXPECT_EQ(scheduled.pending_producers(), nullptr) << "the parent has no pending proposer policy";
   EXPECT_EQ(scheduled.pending_producers_legacy(), nullptr);
   // Unlike a legacy block, which keeps both digest lists, a tolvane block keeps just its own, so
   // code that reads legacy_digests has to check for a value first.
   EXPECT_FALSE(scheduled.action_receipt_digests().legacy_digests.has_value());
   EXPECT_TRUE(scheduled.action_receipt_digests().tolvane_digests.has_value());

   // A producer missing from the active schedule is no error at this stage: the answer is an
   // authority with threshold 0 and no keys.
   building_block stranger(*parent, input_for(*parent, "mallory"));
   const auto& auth = std::get<block_signing_authority_v0>(stranger.pending_block_signing_authority());
   EXPECT_EQ(auth.threshold, 0u);
   EXPECT_TRUE(auth.keys.empty());
}

TEST(PendingBlock, NextProposerScheduleVersion) {
   const auto parent = tolvane_parent();  // active: version 1, {"alice"}
   struct version_case {
      const char* label;
      std::vector<producer_authority> producers;
      std::optional<uint32_t> expected;
   };
   // Same producer name with another authority. The comparison covers the full entry, so this
   // counts as a new schedule.
   auto changed_alice = tolvane_test::producer("alice");
   changed_alice.authority = block_signing_authority_v0{2, {{tolvane_test::key("x").get_public_key(), 2}}};
   // The active schedule has version 1. An identical list gives no version, while any difference,
   // the empty list included, gives 1 + 1 = 2.
   const std::vector<version_case> cases = {
       {"same", {tolvane_test::producer("alice")}, std::nullopt},
       {"added", {tolvane_test::producer("alice"), tolvane_test::producer("bob")}, 2},
       {"authority changed", {changed_alice}, 2},
       {"empty", {}, 2},
   };
   building_block bb(*parent, input_for(*parent, "alice"));
   for (const auto& c : cases) EXPECT_EQ(bb.get_next_proposer_schedule_version(c.producers), c.expected) << c.label;

   auto later = tolvane_parent();
   // A policy already proposed but not yet active becomes the base for the comparison. Its version
   // is 7, so an equal list gives nothing and a reordered one gives 8; measured against the active
   // schedule the result would be 2.
   later->latest_proposed_proposer_policy = tolvane_test::proposer_policy_of(7, {"bob", "alice"});
   building_block proposed(*later, input_for(*later, "alice"));
   EXPECT_FALSE(proposed.get_next_proposer_schedule_version({tolvane_test::producer("bob"), tolvane_test::producer("alice")})
                    .has_value());
   EXPECT_EQ(proposed.get_next_proposer_schedule_version({tolvane_test::producer("alice"), tolvane_test::producer("bob")}),
             8u)
       << "same producers in another order";
}

TEST(PendingBlock, AssembledStageRefusesTheFeatureQuestion) {
   assembled_block ab{assembled_block::assembled_block_if{}};
   // A plain EXPECT_THROW would not show the message, so the exception is caught here and its
   // format text compared.
   try {
      ab.is_protocol_feature_activated(digest_of("a"));
      ADD_FAILURE() << "no throw";
   } catch (const misc_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0),
                "checking if protocol feature is activated in the assembled_block stage is not yet supported");
   }
}

TEST(PendingBlock, LegacyAssemblyCompletes) {
   const auto parent = legacy_genesis();
   building_block bb(*parent, parent->header.timestamp.next(), 0, {});
   auto& legacy = std::get<building_block::building_block_legacy>(bb.v);
   protocol_feature_set pfs;
   // The header has to be made before the next statement, which moves pending_block_header_state
   // away. From then on the building block's header state must not be read.
   auto header = legacy.pending_block_header_state.make_block_header(digest_of("trx"), digest_of("act"), std::nullopt,
                                                                     std::nullopt, {}, pfs);
   assembled_block ab{assembled_block::assembled_block_legacy{
       header.calculate_id(), std::move(legacy.pending_block_header_state), {meta(1), meta(2)},
       std::make_unique<signed_block>(header), std::nullopt, std::nullopt}};
   EXPECT_EQ(ab.block_num(), 2u);
   EXPECT_EQ(ab.producer(), name("korvo"));
   EXPECT_EQ(ab.header().transaction_mroot, digest_of("trx"));
   // The header was made without a new producer schedule, so the assembled block has none to
   // report, not even the parent's pending one.
   EXPECT_EQ(ab.pending_producers(), nullptr) << "no new schedule";

   // The signer's key is the genesis initial key, which the active schedule requires.
   auto done = ab.complete_block(pfs, tolvane_test::accept_all(), tolvane_test::signer_of({"producer"}));
   EXPECT_EQ(done.block_num(), 2u);
   EXPECT_EQ(done.bsp.previous(), parent->id);
   EXPECT_EQ(done.active_producers(), parent->active_schedule);
   EXPECT_EQ(done.pending_producers_legacy(), done.pending_producers());
   // A completed block has nothing left to sign, so it answers with an empty authority instead of
   // the producer's.
   const auto& empty = std::get<block_signing_authority_v0>(done.pending_block_signing_authority());
   EXPECT_EQ(empty.threshold, 0u);
   EXPECT_TRUE(empty.keys.empty());
   EXPECT_TRUE(done.get_activated_protocol_features().empty());
   // The two transactions given to the assembled block travel through complete_block into the
   // block state, from where they too can be taken just once.
   EXPECT_EQ(done.extract_trx_metas().size(), 2u) << "the metadata went into the block state";
   EXPECT_TRUE(done.extract_trx_metas().empty());
}

TEST(PendingBlock, CompletionFailureReachesTheCaller) {
   const auto parent = legacy_genesis();
   building_block bb(*parent, parent->header.timestamp.next(), 0, {});
   auto& legacy = std::get<building_block::building_block_legacy>(bb.v);
   protocol_feature_set pfs;
   auto header = legacy.pending_block_header_state.make_block_header(digest_of("trx"), digest_of("act"), std::nullopt,
                                                                     std::nullopt, {}, pfs);
   // The same assembly as in the successful case, but without transactions. The signer alone makes
   // it fail, and the exception has to leave complete_block with its type intact.
   assembled_block ab{assembled_block::assembled_block_legacy{header.calculate_id(),
                                                              std::move(legacy.pending_block_header_state),
                                                              {},
                                                              std::make_unique<signed_block>(header),
                                                              std::nullopt,
                                                              std::nullopt}};
   // signed by a key the schedule does not name
   EXPECT_THROW(ab.complete_block(pfs, tolvane_test::accept_all(), tolvane_test::signer_of({"intruder"})),
                wrong_signing_key);
}

}  // namespace
