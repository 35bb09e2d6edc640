/*
 * Converts between the chain's in-memory block states and the row structs stored in snapshots. The
 * constructors copy a live state into a row for writing, while the to_header_state overloads
 * consume a stored legacy row and rebuild a header state from it. Older rows are widened to the
 * current types on the way, and check_loadable tells whether a row holds any state to start from.
 */
#include <korvo/chain/snapshot/block_state_rows.hpp>

#include <korvo/chain/block_state.hpp>
#include <korvo/chain/exceptions.hpp>

namespace korvo::chain::snapshot_detail {

// Copies the fields one by one and leaves the source state untouched. The extracted header
// extensions are not part of the row; to_header_state derives them again from the header.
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

// A plain copy of the listed members, so a member added to the row must also be added here, or it
// is written with its default value.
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

// Rebuilds a state from the older row, whose schedules and signing key have narrower types than
// the state. Containers are moved out, so the row must not be used afterwards.
// additional_signatures is not set from the row and keeps its default.
block_header_state_legacy to_header_state(snapshot_block_header_state_legacy_v2&& row) {
   block_header_state_legacy state;
   state.block_num = row.block_num;
   state.dpos_proposed_irreversible_blocknum = row.dpos_proposed_irreversible_blocknum;
   state.dpos_irreversible_blocknum = row.dpos_irreversible_blocknum;
   state.active_schedule = producer_authority_schedule(row.active_schedule);
   state.blockroot_merkle = std::move(row.blockroot_merkle);
   state.producer_to_last_produced = std::move(row.producer_to_last_produced);
   state.producer_to_last_implied_irb = std::move(row.producer_to_last_implied_irb);
   // The row's one block_signing_key becomes the sole key entry of an authority.
   state.valid_block_signing_authority = block_signing_authority_v0{1, {{row.block_signing_key, 1}}};
   state.confirm_count = std::move(row.confirm_count);
   state.id = row.id;
   state.header = std::move(row.header);
   // Filled member by member because the inner schedule needs conversion; the v3 overload can move
   // the whole pending_schedule.
   state.pending_schedule.schedule_lib_num = row.pending_schedule.schedule_lib_num;
   state.pending_schedule.schedule_hash = row.pending_schedule.schedule_hash;
   state.pending_schedule.schedule = producer_authority_schedule(row.pending_schedule.schedule);
   state.activated_protocol_features = std::move(row.activated_protocol_features);
   // The extension cache stays empty: the header of such an old head is kept as stored,
   // neither decoded nor checked.
   return state;
}

// The row already uses the state's own types, so nothing is converted. Unlike the v2 overload,
// this one also restores the additional signatures and fills the extension cache.
block_header_state_legacy to_header_state(snapshot_block_header_state_legacy_v3&& row) {
   block_header_state_legacy state;
   state.block_num = row.block_num;
   state.dpos_proposed_irreversible_blocknum = row.dpos_proposed_irreversible_blocknum;
   state.dpos_irreversible_blocknum = row.dpos_irreversible_blocknum;
   state.active_schedule = std::move(row.active_schedule);
   state.blockroot_merkle = std::move(row.blockroot_merkle);
   state.producer_to_last_produced = std::move(row.producer_to_last_produced);
   state.producer_to_last_implied_irb = std::move(row.producer_to_last_implied_irb);
   state.valid_block_signing_authority = std::move(row.valid_block_signing_authority);
   state.confirm_count = std::move(row.confirm_count);
   state.id = row.id;
   state.header = std::move(row.header);
   state.pending_schedule = std::move(row.pending_schedule);
   state.activated_protocol_features = std::move(row.activated_protocol_features);
   state.additional_signatures = std::move(row.additional_signatures);
   // Must follow the move of the header: it reads state.header, as row.header has been moved from
   // by then.
   state.extracted_header_extensions = state.header.validate_and_extract_header_extensions();
   return state;
}

// Either state alone is enough, and holding both passes too; only a row with neither throws. Call
// it before choosing which of the two to load.
void snapshot_block_state_data_v8::check_loadable() const {
   if (!bs_l && !bs)
      JX_THROW_EXCEPTION(snapshot_exception,
                         "Block state section row holds neither a legacy block header state nor a block state: no "
                         "chain head to load");
}

}  // namespace korvo::chain::snapshot_detail
