#pragma once
// The rows of the "korvo::chain::block_state" section, one layout per snapshot generation:
// the legacy header states of versions 2 and 3 to 6, and the version-8 section row that holds
// a legacy header state, a tolvane block state, both or neither.

#include <korvo/chain/block_header.hpp>
#include <korvo/chain/block_header_state_legacy.hpp>
#include <korvo/chain/block_signing_authority.hpp>
#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/finality_core.hpp>
#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/incremental_merkle_legacy.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/producer_schedule.hpp>
#include <korvo/chain/proposer_policy.hpp>
#include <korvo/chain/protocol_feature_activation.hpp>
#include <korvo/chain/signed_block_header.hpp>
#include <korvo/chain/valid_t.hpp>

#include <jx/crypto/public_key.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/crypto/signature.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <boost/container/flat_map.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace korvo::chain {
struct block_state;
}

namespace korvo::chain::snapshot_detail {

/// Head block header state of version-2 snapshots (one signing key per producer).
struct snapshot_block_header_state_legacy_v2 {
   struct schedule_info {
      uint32_t schedule_lib_num = 0;
      jx::sha256 schedule_hash;
      legacy::producer_schedule_type schedule;
   };

   uint32_t block_num = 0;
   uint32_t dpos_proposed_irreversible_blocknum = 0;
   uint32_t dpos_irreversible_blocknum = 0;
   legacy::producer_schedule_type active_schedule;
   incremental_merkle_tree_legacy blockroot_merkle;
   boost::container::flat_map<name, uint32_t> producer_to_last_produced;
   boost::container::flat_map<name, uint32_t> producer_to_last_implied_irb;
   jx::crypto::public_key block_signing_key;
   std::vector<uint8_t> confirm_count;
   jx::sha256 id;
   signed_block_header header;
   schedule_info pending_schedule;
   protocol_feature_activation_set_ptr activated_protocol_features;
};

/// Head block header state of snapshots of versions 3 to 6, and the legacy part of version 8.
struct snapshot_block_header_state_legacy_v3 {
   uint32_t block_num = 0;
   uint32_t dpos_proposed_irreversible_blocknum = 0;
   uint32_t dpos_irreversible_blocknum = 0;
   producer_authority_schedule active_schedule;
   incremental_merkle_tree_legacy blockroot_merkle;
   boost::container::flat_map<name, uint32_t> producer_to_last_produced;
   boost::container::flat_map<name, uint32_t> producer_to_last_implied_irb;
   block_signing_authority valid_block_signing_authority;
   std::vector<uint8_t> confirm_count;
   jx::sha256 id;
   signed_block_header header;
   chain::detail::schedule_info pending_schedule;
   protocol_feature_activation_set_ptr activated_protocol_features;
   std::vector<jx::crypto::signature> additional_signatures;

   snapshot_block_header_state_legacy_v3() = default;
   /// Every field from the header state's field of the same name; the activated protocol
   /// features are shared, not copied.
   explicit snapshot_block_header_state_legacy_v3(const block_header_state_legacy& state);
};

/// A tolvane block state as version-8 snapshots hold it.
struct snapshot_block_state_v8 {
   jx::sha256 block_id;
   block_header header;
   protocol_feature_activation_set_ptr activated_protocol_features;
   finality_core core;
   finalizer_policy_ptr active_finalizer_policy;
   proposer_policy_ptr active_proposer_policy;
   proposer_policy_ptr latest_proposed_proposer_policy;
   proposer_policy_ptr latest_pending_proposer_policy;
   std::vector<std::pair<uint32_t, finalizer_policy_ptr>> proposed_finalizer_policies;
   std::optional<std::pair<uint32_t, finalizer_policy_ptr>> pending_finalizer_policy;
   finalizer_policy_ptr latest_qc_claim_block_active_finalizer_policy;
   uint32_t finalizer_policy_generation = 0;
   jx::sha256 last_pending_finalizer_policy_digest;
   block_timestamp_type last_pending_finalizer_policy_start_timestamp;
   std::optional<valid_t> valid;

   snapshot_block_state_v8() = default;
   /// The block state's header-state members and its `valid`; the activation set and the
   /// policies are shared with the block state, not copied.
   explicit snapshot_block_state_v8(const block_state& state);
};

/// The one row of the block-state section of version-8 snapshots.
struct snapshot_block_state_data_v8 {
   std::optional<snapshot_block_header_state_legacy_v3> bs_l;
   std::optional<snapshot_block_state_v8> bs;

   /// A row to load a chain from must hold at least one of the two states: throws
   /// snapshot_exception otherwise. Reading such a row is not refused (it only says nothing
   /// about the head).
   void check_loadable() const;
};

/// The legacy header state a snapshot head row stands for. Version 2 rows name one signing key
/// per producer: each becomes an authority of threshold 1 with that key at weight 1; their
/// header's extensions are left undecoded (the extension cache stays empty, nothing is
/// checked). Version 3 rows get the cache decoded from the header (a header carrying a
/// malformed extension is refused as the header decoder refuses it).
block_header_state_legacy to_header_state(snapshot_block_header_state_legacy_v2&& row);
block_header_state_legacy to_header_state(snapshot_block_header_state_legacy_v3&& row);

}  // namespace korvo::chain::snapshot_detail

JX_REFLECT(korvo::chain::snapshot_detail::snapshot_block_header_state_legacy_v2::schedule_info,
           (schedule_lib_num)(schedule_hash)(schedule))
JX_REFLECT(korvo::chain::snapshot_detail::snapshot_block_header_state_legacy_v2,
           (block_num)(dpos_proposed_irreversible_blocknum)(dpos_irreversible_blocknum)(active_schedule)(
               blockroot_merkle)(producer_to_last_produced)(producer_to_last_implied_irb)(block_signing_key)(
               confirm_count)(id)(header)(pending_schedule)(activated_protocol_features))
JX_REFLECT(korvo::chain::snapshot_detail::snapshot_block_header_state_legacy_v3,
           (block_num)(dpos_proposed_irreversible_blocknum)(dpos_irreversible_blocknum)(active_schedule)(
               blockroot_merkle)(producer_to_last_produced)(producer_to_last_implied_irb)(
               valid_block_signing_authority)(confirm_count)(id)(header)(pending_schedule)(
               activated_protocol_features)(additional_signatures))
JX_REFLECT(korvo::chain::snapshot_detail::snapshot_block_state_v8,
           (block_id)(header)(activated_protocol_features)(core)(active_finalizer_policy)(active_proposer_policy)(
               latest_proposed_proposer_policy)(latest_pending_proposer_policy)(proposed_finalizer_policies)(
               pending_finalizer_policy)(latest_qc_claim_block_active_finalizer_policy)(finalizer_policy_generation)(
               last_pending_finalizer_policy_digest)(last_pending_finalizer_policy_start_timestamp)(valid))
JX_REFLECT(korvo::chain::snapshot_detail::snapshot_block_state_data_v8, (bs_l)(bs))
