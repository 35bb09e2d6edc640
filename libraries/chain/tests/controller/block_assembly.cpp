// Assembling the pending block on a controller made from a genesis state: refusals, the
// legacy header with its merkle roots over the block's receipts and actions, the block
// summary ring and the block's resource parameters, a legacy block proposing a finalizer
// policy (the start of the switch), tolvane blocks produced after the switch with their QC
// claim, finality root and proposals, and the validation of a received tolvane block.

#include "support/exception_reading.hpp"
#include "support/log_capture.hpp"
#include "controller/producing_node.hpp"

#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/controller/block_merkle_roots.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/merkle.hpp>
#include <korvo/chain/resource_limits/resource_limits_objects.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvo::chain;
using namespace controller_test;

namespace {

using status = controller::block_status;

// Turns a readable label into a digest, so the expected values below can be traced back to the
// entry they came from.
digest_type digest_of(const std::string& s) { return jx::sha256::hash(s); }

/// A node of the legacy tree: the left input's top bit cleared, the right one's set.
digest_type legacy_node(const digest_type& l, const digest_type& r) {
   // Works on copies, since the marking changes the first byte. A first byte of 0xff becomes 0x7f
   // on the left, and 0x7f becomes 0xff on the right, so swapping the inputs changes the hash. It
   // is written out here so that the expected root does not come from the library's own merkle
   // code.
   digest_type a = l, b = r;
   a.data()[0] = static_cast<char>(static_cast<uint8_t>(a.data()[0]) & 0x7fu);
   b.data()[0] = static_cast<char>(static_cast<uint8_t>(b.data()[0]) | 0x80u);
   std::string bytes(a.data(), 32);
   bytes.append(b.data(), 32);
   return jx::sha256::hash(bytes.data(), bytes.size());
}

// Valid between start and assembly: std::get throws when the stage is another one. Assembly
// replaces the stage, so anything needed afterwards has to be copied out of this reference first.
building_block& building(producing_node& n) { return std::get<building_block>(n.impl().pending->block_stage); }
assembled_block& assembled(producing_node& n) { return std::get<assembled_block>(n.impl().pending->block_stage); }

// Opens a block at the slot right after the chain head's, the state in which most tests fill in
// their data by hand.
void start(producing_node& n) { n.ctl->start_block(n.ctl->head_block_timestamp().next(), 0, {}, status::incomplete); }

// Throws when the extension is missing, so a test stops there with a clear message instead of
// reading an empty optional.
finality_extension finality_of(const block_header& h) {
   auto ext = h.extract_header_extension(finality_extension::extension_id());
   if (!ext) throw std::runtime_error("no finality extension");
   return std::get<finality_extension>(*ext);
}

// Gives a reference to the database row and not a copy, so the tests call it anew after each
// change.
const block_id_type& summary(producing_node& n, uint32_t slot) {
   return n.impl().db.get<block_summary_object, tovarix::by_id>(slot).block_id;
}

TEST(BlockAssembly, Refusals) {
   producing_node n;
   try {
      n.impl().assemble_block(false, std::nullopt, nullptr);
      FAIL() << "assembled without a pending block";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "it is not valid to finalize when there is no pending block");
   }
   start(n);
   n.impl().assemble_block(false, std::nullopt, nullptr);
   // Copied before the second attempt, so the comparison at the end shows that the refusal left
   // the assembled block as it was.
   const block_id_type id = assembled(n).id();
   try {
      n.impl().assemble_block(false, std::nullopt, nullptr);
      FAIL() << "assembled twice";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "already called finish_block");
   }
   EXPECT_EQ(assembled(n).id(), id);
}

TEST(BlockAssembly, EmptyLegacyBlock) {
   producing_node n;
   // Sets round numbers from which the expected resource targets below can be worked out.
   n.impl().db.modify(n.impl().db.get<global_property_object>(), [](global_property_object& g) {
      g.configuration.max_block_cpu_usage = 200000;
      g.configuration.target_block_cpu_usage_pct = 1000;
      g.configuration.max_block_net_usage = 1048576;
      g.configuration.target_block_net_usage_pct = 1000;
   });
   const auto when = n.ctl->head_block_timestamp().next();
   start(n);
   // the onblock transaction ran: one action, no receipt (implicit transactions are not listed)
   const auto actions = *building(n).action_receipt_digests().legacy_digests;
   ASSERT_EQ(actions.size(), 1u);
   n.impl().assemble_block(false, std::nullopt, nullptr);

   auto& ab = std::get<assembled_block::assembled_block_legacy>(assembled(n).v);
   const block_header& h = *ab.unsigned_block;
   // Assembling does not move the chain head, so the head is still the parent.
   EXPECT_EQ(h.previous, n.ctl->head_block_id());
   EXPECT_EQ(h.timestamp, when);
   EXPECT_EQ(h.producer, name("korvo"));
   EXPECT_EQ(h.transaction_mroot, digest_type()) << "no receipts";
   EXPECT_EQ(h.action_mroot, actions.front()) << "one action: its digest is the root";
   EXPECT_TRUE(ab.unsigned_block->transactions.empty());
   EXPECT_TRUE(ab.unsigned_block->producer_signature == jx::crypto::signature()) << "not signed yet";
   EXPECT_EQ(ab.id, ab.unsigned_block->calculate_id());
   EXPECT_EQ(block_header::num_from_id(ab.id), 2u);
   // The row is already written while the block is pending. Its slot is the block number, 2.
   EXPECT_EQ(summary(n, 2), ab.id);

   const auto& rl = n.impl().db.get<resource_limits::resource_limits_config_object>();
   // The percentage 1000 gives a tenth: 200000 becomes 20000 for CPU. For net, a tenth of 1048576
   // is 104857.6, and integer arithmetic drops the fraction.
   EXPECT_EQ(rl.cpu_limit_parameters.target, 20000u);
   EXPECT_EQ(rl.cpu_limit_parameters.max, 200000u);
   EXPECT_EQ(rl.net_limit_parameters.target, 104857u);
   EXPECT_EQ(rl.cpu_limit_parameters.periods, 120u);
   EXPECT_EQ(rl.cpu_limit_parameters.max_multiplier, 1000u);
   EXPECT_EQ(rl.cpu_limit_parameters.contract_rate.numerator, 99u);
   EXPECT_EQ(rl.cpu_limit_parameters.expand_rate.denominator, 999u);

   // The pending block owns the undo session in which the row was written, so dropping it brings
   // back the empty digest.
   n.impl().pending.reset();
   EXPECT_EQ(summary(n, 2), digest_type()) << "dropping the block undoes its summary row";
}

TEST(BlockAssembly, LegacyRootsOverTheBlocksReceiptsAndActions) {
   producing_node n;
   start(n);
   auto& bb = building(n);
   std::vector<transaction_receipt> receipts;
   // No transaction is executed here. The receipts are made by hand with differing usage, so that
   // no two digests agree.
   for (int i = 0; i < 3; ++i) {
      transaction_receipt r(digest_of("trx" + std::to_string(i)));
      r.cpu_usage_us = 100 + i;
      r.net_usage_words = 128 * i;
      receipts.push_back(r);
      bb.pending_trx_receipts().push_back(r);
      // The building block holds the receipts and their digests in separate lists, and both must
      // be filled in the same order: the transactions of the block come from one, the merkle root
      // from the other. std::get also requires that the variant still holds digests and not a
      // finished root.
      std::get<digest_deque>(bb.trx_mroot_or_receipt_digests()).push_back(transaction_receipt_digest(r));
   }
   const std::vector<digest_type> legacy_actions{digest_of("a0"), digest_of("a1")};
   const std::vector<digest_type> tolvane_actions{digest_of("t0"), digest_of("t1")};
   // Every action has a digest in each of two lists, one per block format. Different labels are
   // used so that a mix-up would show.
   for (const auto& d : legacy_actions) bb.action_receipt_digests().legacy_digests->push_back(d);
   for (const auto& d : tolvane_actions) bb.action_receipt_digests().tolvane_digests->push_back(d);
   // with the onblock action's digests in front
   const auto all_legacy = *bb.action_receipt_digests().legacy_digests;
   const auto all_tolvane = *bb.action_receipt_digests().tolvane_digests;
   // Three entries: the one from onblock, then a0 and a1. This count decides the shape of the tree
   // checked below.
   ASSERT_EQ(all_legacy.size(), legacy_actions.size() + 1);
   ASSERT_EQ(all_legacy.back(), legacy_actions.back());

   n.impl().assemble_block(false, std::nullopt, nullptr);
   auto& ab = std::get<assembled_block::assembled_block_legacy>(assembled(n).v);

   deque_receipts_t as_deque(receipts.begin(), receipts.end());
   // Checked two ways: from the receipts themselves, and below from their digests in order.
   EXPECT_EQ(ab.unsigned_block->transaction_mroot, calculate_trx_merkle(as_deque, false));
   const auto d0 = transaction_receipt_digest(receipts[0]), d1 = transaction_receipt_digest(receipts[1]),
              d2 = transaction_receipt_digest(receipts[2]);
   EXPECT_EQ(ab.unsigned_block->transaction_mroot,
             calculate_merkle_legacy(deque_digests_t{d0, d1, d2}));
   // Three leaves do not pair up, so the last one is paired with itself: node(node(d0, d1),
   // node(d2, d2)).
   EXPECT_EQ(ab.unsigned_block->action_mroot,
             legacy_node(legacy_node(all_legacy[0], all_legacy[1]), legacy_node(all_legacy[2], all_legacy[2])));
   ASSERT_EQ(ab.unsigned_block->transactions.size(), 3u);
   EXPECT_EQ(std::get<transaction_id_type>(ab.unsigned_block->transactions[2].trx), digest_of("trx2"));
   // The legacy header has no use for these in its action root, but the assembled block carries
   // them on, complete and in order.
   ASSERT_TRUE(ab.tolvane_action_digests.has_value());
   EXPECT_EQ(std::vector<digest_type>(ab.tolvane_action_digests->begin(), ab.tolvane_action_digests->end()),
             std::vector<digest_type>(all_tolvane.begin(), all_tolvane.end()));
}

TEST(BlockAssembly, BlockSummarySlotIsTheNumberModulo65536) {
   producing_node n;
   start(n);
   struct slot_case {
      uint32_t block_num, slot;
   };
   // 70000 - 65536 = 4464, and 65536 itself wraps to 0. 65535 is the last slot before the wrap,
   // and 3 is an ordinary small number.
   for (const auto& c : {slot_case{70000, 4464}, slot_case{65536, 0}, slot_case{65535, 65535}, slot_case{3, 3}}) {
      // The number is part of the id, and create_block_summary gets nothing else to find the slot
      // from.
      const auto id = tolvane_test::id_with_num(c.block_num, "s");
      n.impl().create_block_summary(id);
      EXPECT_EQ(summary(n, c.slot), id) << c.block_num;
   }
}

// The generation is the caller's choice. The tests pass numbers such as 9 and 40 that must not
// survive assembly, to show that the controller assigns its own.
finalizer_policy proposal(uint32_t generation) {
   auto p = *tolvane_test::finalizer_policy_of(generation, {"f1"});
   return p;
}

TEST(BlockAssembly, LegacyFinalizerPolicyProposalStartsTheSwitch) {
   {
      producing_node n;
      start(n);
      auto& bb = building(n).common();
      // Block 2 is the pending block itself, the child of genesis.
      bb.proposed_finalizer_policy_block_num = 2;
      bb.proposed_finalizer_policy = proposal(9);
      n.impl().assemble_block(false, std::nullopt, nullptr);
      const auto f = finality_of(assembled(n).header());
      ASSERT_TRUE(f.new_finalizer_policy_diff.has_value());
      EXPECT_EQ(f.new_finalizer_policy_diff->generation, 1u) << "a legacy block's policy is always generation 1";
      // The claim names block 2, the very block that carries the proposal, so the switch starts
      // from it.
      EXPECT_EQ(f.qc_claim, (qc_claim_t{2, false}));
   }
   {
      producing_node n;
      start(n);
      auto& legacy = std::get<building_block::building_block_legacy>(building(n).v);
      // A claim inherited from the parent means an earlier block has already started the switch.
      // The proposal made below is then ignored, and the header repeats the parent's claim.
      legacy.pending_block_header_state.parent_qc_claim = qc_claim_t{1, false};  // switch under way
      legacy.proposed_finalizer_policy_block_num = 2;
      legacy.proposed_finalizer_policy = proposal(9);
      n.impl().assemble_block(false, std::nullopt, nullptr);
      const auto f = finality_of(assembled(n).header());
      EXPECT_FALSE(f.new_finalizer_policy_diff.has_value());
      EXPECT_EQ(f.qc_claim, (qc_claim_t{1, false}));
   }
   {
      producing_node n;
      start(n);
      // For a legacy block a null block state is accepted even when validating; the tolvane path
      // refuses it, as ValidatingTolvaneNeedsQcDataAndBlockState shows.
      n.impl().assemble_block(true, qc_data_t{std::nullopt, qc_claim_t{1, true}}, nullptr);
      EXPECT_EQ(finality_of(assembled(n).header()).qc_claim, (qc_claim_t{1, true}))
          << "a received legacy block's claim goes into the header state";
   }
}

/// A node switched to tolvane: block 2 is the legacy block that proposes the first finalizer
/// policy; the chain head becomes its tolvane state, the root of the tolvane fork database.
struct tolvane_node : producing_node {
   block_state_ptr genesis;

   // The base class is constructed first, so the controller already exists when the switch is run
   // on it.
   tolvane_node() : genesis(switch_to_tolvane(*ctl)) {}

   // Takes one block through the whole path: start, assemble and sign, adopt as chain head, then
   // add to the fork database. After it returns, the next call builds on this block. std::get
   // insists on a tolvane state and throws for a legacy one.
   block_state_ptr produce() {
      start(*this);
      ctl->assemble_and_complete_block(tolvane_test::signer_of({"producer"}));
      auto b = std::get<block_state_ptr>(adopt_completed_block().internal());
      impl().fork_db.apply_tolvane<void>([&](auto& forkdb) { forkdb.add(b, ignore_duplicate_t::no); });
      return b;
   }
};

TEST(BlockAssembly, TolvaneBlocksAfterTheSwitch) {
   tolvane_node n;
   const block_state_ptr parent = n.genesis;
   const block_state_ptr b3 = n.produce();

   EXPECT_EQ(b3->block_num(), 3u);
   EXPECT_EQ(b3->header.previous, parent->block_id);
   EXPECT_EQ(b3->header.schedule_version, block_header::proper_tolvane_schedule_version);
   EXPECT_EQ(b3->header.confirmed, 0u);
   EXPECT_EQ(b3->header.producer, name("korvo"));
   EXPECT_EQ(b3->header.transaction_mroot, digest_type());
   // No QC has been collected, so the new block has nothing better to claim than what its parent
   // already knew. The finality root is then the parent's value for that same claim.
   const qc_claim_t claim = parent->core.latest_qc_claim();
   EXPECT_EQ(finality_of(b3->header).qc_claim, claim) << "nothing certified yet: the parent's claim";
   EXPECT_EQ(b3->header.action_mroot, parent->get_finality_mroot_claim(claim));
   EXPECT_TRUE(b3->valid.has_value());
   EXPECT_FALSE(b3->block->contains_extension(quorum_certificate_extension::extension_id()));
   EXPECT_EQ(summary(n, 3), b3->block_id);

   const block_state_ptr b4 = n.produce();
   EXPECT_EQ(b4->header.previous, b3->block_id);
   // The root comes from the state of the direct parent, now b3, and is looked up with the claim
   // in b4's own header.
   EXPECT_EQ(b4->header.action_mroot, b3->get_finality_mroot_claim(finality_of(b4->header).qc_claim));
}

TEST(BlockAssembly, TolvaneProposals) {
   tolvane_node n;
   start(n);
   auto& bb = std::get<building_block::building_block_if>(building(n).v);
   // The genesis state is block 2, so the pending block is 3, and both proposals are entered under
   // that number.
   bb.proposed_finalizer_policy_block_num = 3;
   bb.proposed_finalizer_policy = proposal(40);
   bb.proposed_schedule_block_num = 3;
   bb.proposed_schedule = producer_authority_schedule{77, {tolvane_test::producer("bob")}};
   brivon_test::log_capture logs(jx::log_level::info);
   n.impl().assemble_block(false, std::nullopt, nullptr);

   const auto& bhs = std::get<assembled_block::assembled_block_if>(assembled(n).v).bhs;
   ASSERT_EQ(bhs.proposed_finalizer_policies.size(), 1u);
   // The 40 in the proposal is dropped: the generation is one more than the genesis policy's. The
   // 77 of the schedule meets the same fate below.
   EXPECT_EQ(bhs.proposed_finalizer_policies[0].second->generation, n.genesis->finalizer_policy_generation + 1);
   ASSERT_TRUE(bhs.latest_proposed_proposer_policy);
   EXPECT_EQ(bhs.latest_proposed_proposer_policy->proposer_schedule.version,
             n.genesis->active_proposer_policy->proposer_schedule.version + 1)
       << "the version follows the latest proposer schedule, whatever the proposal said";
   EXPECT_EQ(bhs.latest_proposed_proposer_policy->proposer_schedule.producers,
             (std::vector<producer_authority>{tolvane_test::producer("bob")}));
   // The proposal is dated with the slot of the block that carries it.
   EXPECT_EQ(bhs.latest_proposed_proposer_policy->proposal_time, bhs.header.timestamp);
   EXPECT_TRUE(logs.contains("Scheduling proposer schedule"));
}

TEST(BlockAssembly, TolvaneScheduleEqualToTheLatestProposesNothing) {
   tolvane_node n;
   start(n);
   auto& bb = std::get<building_block::building_block_if>(building(n).v);
   bb.proposed_schedule_block_num = 3;
   // Takes over the active schedule unchanged, version included. Assembly compares it with the
   // latest one and neither records a policy nor logs a line.
   bb.proposed_schedule = n.genesis->active_proposer_policy->proposer_schedule;
   brivon_test::log_capture logs(jx::log_level::info);
   n.impl().assemble_block(false, std::nullopt, nullptr);
   EXPECT_FALSE(std::get<assembled_block::assembled_block_if>(assembled(n).v).bhs.latest_proposed_proposer_policy);
   EXPECT_FALSE(logs.contains("Scheduling proposer schedule"));
}

TEST(BlockAssembly, ValidatingTolvaneNeedsQcDataAndBlockState) {
   tolvane_node n;
   start(n);
   // An empty state is enough, since in the one case that passes it the missing QC data is refused
   // first.
   auto received = std::make_shared<block_state>();
   struct missing_case {
      const char* label;
      std::optional<qc_data_t> qc_data;
      block_state_ptr bsp;
   };
   for (const auto& c : {missing_case{"no QC data", std::nullopt, received},
                         missing_case{"no block state", qc_data_t{}, nullptr}}) {
      SCOPED_TRACE(c.label);
      EXPECT_THROW(n.impl().assemble_block(true, c.qc_data, c.bsp), block_validate_exception);
      // The refusal leaves the block in the building stage. The second case depends on this, as it
      // runs on the same pending block.
      EXPECT_TRUE(std::holds_alternative<building_block>(n.impl().pending->block_stage));
   }
}

TEST(BlockAssembly, ValidatingTolvaneFillsTheReceivedStateOnce) {
   tolvane_node n;
   const auto when = n.ctl->head_block_timestamp().next();
   const digest_type action = digest_of("an action");

   // the block as its producer made it, with one action digest
   n.ctl->start_block(when, 0, {}, status::incomplete);
   // Added next to the digest that onblock left, so the action root covers two entries. The
   // receiving side below must add the same one to arrive at the same root.
   building(n).action_receipt_digests().tolvane_digests->push_back(action);
   n.ctl->assemble_and_complete_block(tolvane_test::signer_of({"producer"}));
   // Must be taken before the reset on the next line; the shared pointer then keeps the state
   // alive. The chain head has not moved, so the same block can be started a second time.
   const auto produced = std::get<block_state_ptr>(std::get<completed_block>(n.impl().pending->block_stage).bsp.internal());
   n.impl().pending.reset();

   // the same block received: its state has no validation data yet
   auto received = std::make_shared<block_state>();
   // Only header and strong digest are filled in. The valid member stays empty, which is the
   // condition for assembly to compute it.
   received->header = produced->header;
   received->strong_digest = produced->strong_digest;
   const qc_data_t qc_data{std::nullopt, finality_of(produced->header).qc_claim};
   // Started with the same time as the producer's block and told its id, with no deadline to cut
   // the work short.
   n.impl().start_block(when, 0, {}, status::complete, produced->block_id, jx::time_point::maximum());
   building(n).action_receipt_digests().tolvane_digests->push_back(action);
   const auto& listed = *building(n).action_receipt_digests().tolvane_digests;
   // Copied because the building stage, and the list with it, is gone after assembly.
   const std::vector<digest_type> block_actions(listed.begin(), listed.end());  // onblock's, then ours
   ASSERT_EQ(block_actions.size(), 2u);
   n.impl().assemble_block(true, qc_data, received);
   const auto& ab = std::get<assembled_block::assembled_block_if>(assembled(n).v);
   EXPECT_FALSE(ab.valid.has_value()) << "the received state keeps the validation data";
   EXPECT_EQ(ab.bhs.block_id, produced->block_id);
   ASSERT_TRUE(received->valid.has_value());
   // Producer and receiver must reach the same validation roots independently; otherwise they
   // would disagree about finality.
   EXPECT_EQ(received->valid->validation_mroots, produced->valid->validation_mroots);
   EXPECT_EQ(received->block_action_mroot, calculate_merkle(block_actions));
   EXPECT_EQ(received->block_action_mroot, produced->block_action_mroot);
   n.impl().pending.reset();

   // a state that has validation data already keeps it
   const valid_t kept = *received->valid;
   // A marker value that no computation here would yield. If assembly filled the state again, it
   // would be overwritten.
   received->block_action_mroot = digest_of("kept");
   n.impl().start_block(when, 0, {}, status::complete, produced->block_id, jx::time_point::maximum());
   // This time the extra action digest is not added, so a fresh computation would also give a
   // different action root. Both fields staying as they were shows that the fill is skipped as a
   // whole.
   n.impl().assemble_block(true, qc_data, received);
   EXPECT_EQ(received->valid->validation_mroots, kept.validation_mroots);
   EXPECT_EQ(received->block_action_mroot, digest_of("kept"));
}

}  // namespace
