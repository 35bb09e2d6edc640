// Block assembly: the end of the building stage. The controller settles the block's resource
// bookkeeping and the policies the block proposes; the building block then fixes its header
// by the rules of its kind (legacy: the pending header state with both merkle roots; tolvane:
// the next header state with its QC data and validation data); the new id goes into the block
// summary ring and the pending block becomes assembled.

#include <korvo/chain/controller/block_merkle_roots.hpp>

#include "controller_impl.hpp"

#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>

#include <jx/log/logger.hpp>

#include <iterator>

namespace korvo::chain {
namespace {

// Moves the pending block from its building stage to its assembled stage in two layers. The
// controller method checks the stage, settles resource limits and decides which policies the
// header proposes; the building block method then computes the roots, builds the header and packs
// the result. Content is moved out of the building stage on the way, so it can't be read or
// assembled a second time. When a block is validated, its QC data comes from the received block;
// when one is produced, get_qc_data looks for it in the fork database. The pending stage is
// replaced only after the block summary is recorded.
resource_limits::elastic_limit_parameters elastic_parameters(uint64_t max, uint64_t target_pct) {
   resource_limits::elastic_limit_parameters p;
   // A target_pct of 10000 stands for the whole of max: with max 200000 and target_pct 1000 the
   // target is 200000 * 1000 / 10000 = 20000. Multiplying before dividing keeps the digits that
   // integer division would drop, and the 64-bit parameters leave room for the product.
   p.target = max * target_pct / 10000;
   p.max = max;
   p.periods = 120;
   p.max_multiplier = 1000;
   p.contract_rate = {99, 100};
   p.expand_rate = {1000, 999};
   return p;
}

/// A claim is better with a greater block number, or at the same number when strong against weak.
bool better_claim(const qc_claim_t& a, const qc_claim_t& b) {
   // The order is strict, so a claim that only repeats another is not better than it. Block 8 weak
   // beats 7 strong, 8 strong beats 8 weak, and 8 weak against 8 weak gives false.
   return a.block_num > b.block_num || (a.block_num == b.block_num && a.is_strong_qc && !b.is_strong_qc);
}

}  // namespace

void controller_impl::create_block_summary(const block_id_type& id) { record_block_summary(db, id); }

// For a tolvane block under validation both optional arguments must be set; a legacy block is
// validated with neither. If this throws halfway, content may already have left the building
// block, so the pending block has to be aborted, as apply_block does, and not assembled again.
void controller_impl::assemble_block(bool validating, std::optional<qc_data_t> validating_qc_data,
                                     const block_state_ptr& validating_bsp) {
   if (!pending)
      JX_THROW_EXCEPTION(block_validate_exception, "it is not valid to finalize when there is no pending block", );
   if (!std::holds_alternative<building_block>(pending->block_stage))
      JX_THROW_EXCEPTION(block_validate_exception, "already called finish_block", );

   try {
      auto& bb = std::get<building_block>(pending->block_stage);

      // Account limit updates and block parameters are settled before this block's usage is
      // processed. The configuration is read after the transactions have run, so a change made by
      // this very block already counts.
      limits_manager.process_account_limit_updates();
      const auto& cfg = db.get<global_property_object>().configuration;
      limits_manager.set_block_parameters(elastic_parameters(cfg.max_block_cpu_usage, cfg.target_block_cpu_usage_pct),
                                          elastic_parameters(cfg.max_block_net_usage, cfg.target_block_net_usage_pct));
      limits_manager.process_block_usage(bb.block_num());

      std::optional<finalizer_policy> new_finalizer_policy;
      std::optional<proposer_policy> new_proposer_policy;
      if (auto* legacy = std::get_if<building_block::building_block_legacy>(&bb.v)) {
         // once the header state carries a QC claim the transition is under way and the
         // policy was proposed already
         if (legacy->proposed_finalizer_policy_block_num && !legacy->pending_block_header_state.parent_qc_claim) {
            new_finalizer_policy = std::move(legacy->proposed_finalizer_policy);
            // The first finalizer policy has generation 1; verify_transition_block_invariants
            // refuses a genesis block with any other number.
            new_finalizer_policy->generation = 1;
         }
      } else {
         auto& tolvane = std::get<building_block::building_block_if>(bb.v);
         if (tolvane.proposed_finalizer_policy_block_num) {
            new_finalizer_policy = std::move(tolvane.proposed_finalizer_policy);
            // Generations count on from the parent: after a parent with generation 4 the proposal
            // becomes 5.
            new_finalizer_policy->generation = tolvane.parent.finalizer_policy_generation + 1;
         }
         if (tolvane.proposed_schedule_block_num) {
            // Without a version no proposer policy is made and the header proposes no schedule.
            // The producers are only read here; they are moved out once the version is known.
            if (auto version = pending->get_next_proposer_schedule_version(tolvane.proposed_schedule.producers)) {
               new_proposer_policy.emplace();
               new_proposer_policy->proposal_time = tolvane.timestamp;
               new_proposer_policy->proposer_schedule.producers = std::move(tolvane.proposed_schedule.producers);
               new_proposer_policy->proposer_schedule.version = *version;
               JX_ILOG("Scheduling proposer schedule ${s}, proposed at: ${t}",
                       ("s", new_proposer_policy->proposer_schedule)(
                           "t", new_proposer_policy->proposal_time.to_time_point()));
            }
         }
      }

      assembled_block ab = bb.assemble_block(thread_pool.event_loop(), feature_manager.get_protocol_feature_set(),
                                             fork_db, std::move(new_proposer_policy), std::move(new_finalizer_policy),
                                             validating, std::move(validating_qc_data), validating_bsp);
      create_block_summary(ab.id());
      // bb refers into the variant assigned here, so the building block it names is gone after
      // this line. The id was read one step earlier because ab is moved from.
      pending->block_stage = std::move(ab);
   }
   JX_CAPTURE_AND_RETHROW()
}

assembled_block building_block::assemble_block(boost::asio::io_context& chain_pool, const protocol_feature_set& pfs,
                                               fork_database& fork_db, std::optional<proposer_policy> new_proposer_policy,
                                               std::optional<finalizer_policy> new_finalizer_policy, bool validating,
                                               std::optional<qc_data_t> validating_qc_data,
                                               const block_state_ptr& validating_bsp) {
   // The roots are computed while the building block is still whole; receipts, metadata and
   // digests are moved out of it further down.
   const auto [trx_root, action_root] = building_block_merkle_roots(*this, chain_pool);

   if (auto* legacy = std::get_if<building_block_legacy>(&v)) {
      auto& pbhs = legacy->pending_block_header_state;
      // The claim has to be in the pending header state before the header is made from that state.
      if (validating_qc_data) pbhs.parent_qc_claim = validating_qc_data->qc_claim;
      const auto header = pbhs.make_block_header(trx_root, action_root, legacy->new_pending_producer_schedule,
                                                 new_finalizer_policy,
                                                 std::vector<digest_type>(legacy->new_protocol_feature_activations), pfs);
      auto block = std::make_unique<signed_block>(header);
      block->transactions = std::move(legacy->pending_trx_receipts);
      const block_id_type id = block->calculate_id();

      // kept for the tolvane action root of this block during the switch to tolvane
      std::optional<digest_deque> tolvane_action_digests;
      if (auto& digests = legacy->action_receipt_digests.tolvane_digests) {
         // An empty digest list still gives a filled optional, which is different from having no
         // list at all. The source is cleared so that no moved-from digests stay behind in it.
         tolvane_action_digests.emplace(std::make_move_iterator(digests->begin()),
                                        std::make_move_iterator(digests->end()));
         digests->clear();
      }
      return assembled_block{assembled_block::assembled_block_legacy{
          id, std::move(pbhs), std::move(legacy->pending_trx_metas), std::move(block),
          std::move(legacy->new_pending_producer_schedule), std::move(tolvane_action_digests)}};
   }

   auto& bb = std::get<building_block_if>(v);
   qc_data_t qc_data;
   digest_type finality_mroot_claim;
   if (validating) {
      // a received block brings its own QC data and block state; without them there is
      // nothing to check the block against
      if (!validating_qc_data)
         JX_THROW_EXCEPTION(block_validate_exception, "validating block ${n} requires its QC data",
                            ("n", bb.block_num));
      if (!validating_bsp)
         JX_THROW_EXCEPTION(block_validate_exception, "validating block ${n} requires its block state",
                            ("n", bb.block_num));
      qc_data = *validating_qc_data;
      // In a proper tolvane block the header's action_mroot carries the finality root. It is taken
      // over as received here, and apply_block compares it with the root from the block's own
      // state afterwards.
      finality_mroot_claim = validating_bsp->header.action_mroot;
   } else {
      qc_data = fork_db.apply_tolvane<qc_data_t>(
          [&](const fork_database_if_t& forkdb) { return get_qc_data(forkdb, bb.parent); });
      // The root depends on the claim, so the QC data must be settled first.
      finality_mroot_claim = bb.parent.get_finality_mroot_claim(qc_data.qc_claim);
   }

   // The fields are filled by position, so this order must follow the declaration of
   // block_header_state_input.
   block_header_state_input input{bb.parent.block_id,
                                  bb.parent.header.timestamp,
                                  bb.timestamp,
                                  bb.active_producer_authority.producer_name,
                                  bb.new_protocol_feature_activations,
                                  trx_root,
                                  std::move(new_proposer_policy),
                                  std::move(new_finalizer_policy),
                                  qc_data.qc_claim,
                                  finality_mroot_claim};
   block_header_state bhs = bb.parent.next(input);

   std::optional<valid_t> valid;
   if (validating) {
      // Validation data goes straight into the received block state, so the assembled block gets
      // none. A state that has it already, as on a second run, keeps both the data and its action
      // root.
      if (!validating_bsp->valid) {
         validating_bsp->valid = bb.parent.new_valid(bhs, action_root, validating_bsp->strong_digest);
         validating_bsp->block_action_mroot = action_root;
      }
   } else {
      // A block being produced has no block state passed in, so its validation data travels in the
      // assembled block, and the finality digest is computed from the new header state.
      valid = bb.parent.new_valid(bhs, action_root, bhs.compute_finality_digest());
   }

   return assembled_block{assembled_block::assembled_block_if{
       bb.active_producer_authority, std::move(bhs), std::move(bb.pending_trx_metas), std::move(bb.pending_trx_receipts),
       std::move(valid), std::move(qc_data.qc), action_root}};
}

qc_data_t building_block::get_qc_data(const fork_database_if_t& fork_db, const block_state& parent) {
   const qc_claim_t latest = parent.core.latest_qc_claim();
   // The search stops at the first block of the parent's branch that has a QC, useful or not. With
   // a latest claim of 7 strong, a QC for 9 weak is returned with the claim 9 weak, while a QC for
   // 7 weak leads to the old claim without a QC.
   for (const auto& b : fork_db.fetch_branch(parent.block_id, 0xffffffff)) {
      // The block's own number is derived from its parent's id: a previous block 41 makes this
      // block 42.
      auto qc = b->aggregating_qc.get_best_qc(block_header::num_from_id(b->header.previous) + 1);
      if (!qc) continue;
      // A receiver refuses a claim above the previous block's number, so such a QC must not get
      // into a new block.
      if (qc->block_num > parent.block_num())
         JX_THROW_EXCEPTION(block_validate_exception,
                            "most recent ancestor QC block number (${a}) cannot be greater than parent's block number "
                            "(${p})",
                            ("a", qc->block_num)("p", parent.block_num()));
      const qc_claim_t claim = qc->to_qc_claim();
      if (better_claim(claim, latest)) return qc_data_t{std::move(qc), claim};
      // The old claim is repeated without a QC because the receiving side rejects a QC extension
      // when the claim has not changed.
      return qc_data_t{std::nullopt, latest};
   }
   return qc_data_t{std::nullopt, latest};
}

}  // namespace korvo::chain
