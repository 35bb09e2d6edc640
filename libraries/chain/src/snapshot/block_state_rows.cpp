#include <korvo/chain/snapshot/block_state_rows.hpp>

#include <korvo/chain/block_state.hpp>
#include <korvo/chain/exceptions.hpp>

namespace korvo::chain::snapshot_detail {

snapshot_block_header_state_legacy_v3::snapshot_block_header_state_legacy_v3(const block_header_state_legacy& state)
    : block_num(state.block_num),
      dpos_proposed_irreversible_blocknum(state.dpos_proposed_irreversible_blocknum),
      dpos_irreversible_blocknum(state.dpos_irreversible_blocknum),
      active_schedule(state.active_schedule),
      blockroot_merkle(state.blockroot_merkle),
      producer_to_last_produced(state.producer_to_last_produced),
      producer_to_last_implied_irb(state.producer_to_last_implied_irb),
      valid_block_signing_authority(state.valid_block_signing_authority),
      confirm_count(state.confirm_count),
      id(state.id),
      header(state.header),
      pending_schedule(state.pending_schedule),
      activated_protocol_features(state.activated_protocol_features),
      additional_signatures(state.additional_signatures) {}

snapshot_block_state_v8::snapshot_block_state_v8(const block_state& state)
    : block_id(state.block_id),
      header(state.header),
      activated_protocol_features(state.activated_protocol_features),
      core(state.core),
      active_finalizer_policy(state.active_finalizer_policy),
      active_proposer_policy(state.active_proposer_policy),
      latest_proposed_proposer_policy(state.latest_proposed_proposer_policy),
      latest_pending_proposer_policy(state.latest_pending_proposer_policy),
      proposed_finalizer_policies(state.proposed_finalizer_policies),
      pending_finalizer_policy(state.pending_finalizer_policy),
      latest_qc_claim_block_active_finalizer_policy(state.latest_qc_claim_block_active_finalizer_policy),
      finalizer_policy_generation(state.finalizer_policy_generation),
      last_pending_finalizer_policy_digest(state.last_pending_finalizer_policy_digest),
      last_pending_finalizer_policy_start_timestamp(state.last_pending_finalizer_policy_start_timestamp),
      valid(state.valid) {}

void snapshot_block_state_data_v8::check_loadable() const {
   if (!bs_l && !bs)
      JX_THROW_EXCEPTION(snapshot_exception,
                         "Block state section row holds neither a legacy block header state nor a block state: no "
                         "chain head to load");
}

}  // namespace korvo::chain::snapshot_detail
