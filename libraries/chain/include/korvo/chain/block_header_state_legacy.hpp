#pragma once
// The header state of the legacy producer-confirmation mode: the producer schedules (active
// and pending), the confirmations still missing for recent blocks and the two
// irreversibility numbers derived from them, the accumulator over the ids of earlier
// blocks, the authority that signs the block, and the block's header and id.
//
// Packed: the common part's nine fields (block_num, dpos_proposed_irreversible_blocknum,
// dpos_irreversible_blocknum, active_schedule, blockroot_merkle, producer_to_last_produced,
// producer_to_last_implied_irb, valid_block_signing_authority, confirm_count), then id,
// header, pending_schedule, activated_protocol_features, additional_signatures.
// `extracted_header_extensions` is the decoded header, rebuilt after every read.

#include <korvo/chain/block_header_extensions.hpp>
#include <korvo/chain/block_signing_authority.hpp>
#include <korvo/chain/block_signing.hpp>
#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/feature_validator.hpp>
#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/protocol_feature_set.hpp>
#include <korvo/chain/qc.hpp>
#include <korvo/chain/incremental_merkle_legacy.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/producer_schedule.hpp>
#include <korvo/chain/protocol_feature_activation.hpp>
#include <korvo/chain/signed_block_header.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/crypto/signature.hpp>
#include <jx/reflect/reflect.hpp>

#include <boost/container/flat_map.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace korvo::chain {

namespace detail {

struct block_header_state_legacy_common {
   uint32_t block_num = 0;
   uint32_t dpos_proposed_irreversible_blocknum = 0;
   uint32_t dpos_irreversible_blocknum = 0;
   producer_authority_schedule active_schedule;
   incremental_merkle_tree_legacy blockroot_merkle;
   boost::container::flat_map<name, uint32_t> producer_to_last_produced;
   boost::container::flat_map<name, uint32_t> producer_to_last_implied_irb;
   block_signing_authority valid_block_signing_authority;
   std::vector<uint8_t> confirm_count;
};

/// The schedule waiting to become active; an empty producer list means none is pending.
struct schedule_info {
   uint32_t schedule_lib_num = 0;
   jx::sha256 schedule_hash;
   producer_authority_schedule schedule;

   friend bool operator==(const schedule_info&, const schedule_info&) = default;
};

}  // namespace detail

struct block_header_state_legacy;

/// The legacy header state of a block not yet signed: what the parent predicts for it.
/// Built by block_header_state_legacy::next(when, confirmed), completed once (the
/// completions consume it).
struct pending_block_header_state_legacy : detail::block_header_state_legacy_common {
   protocol_feature_activation_set_ptr parent_activated_protocol_features;
   detail::schedule_info parent_pending_schedule;
   bool pending_schedule_promoted = false;
   block_id_type previous;
   name producer;
   block_timestamp_type timestamp;
   uint32_t schedule_version = 0;
   uint16_t confirmed = 1;
   std::optional<qc_claim_t> parent_qc_claim;

   /// The header of the new block (default producer signature); takes the activations over.
   signed_block_header make_block_header(const jx::sha256& transaction_mroot, const jx::sha256& action_mroot,
                                         const std::optional<producer_authority_schedule>& new_producers,
                                         const std::optional<finalizer_policy>& new_finalizer_policy,
                                         std::vector<jx::sha256>&& new_protocol_feature_activations,
                                         const protocol_feature_set& pfs) const;

   /// The block the switch to the newer mode started at, as the parent's header claims it.
   std::optional<uint32_t> tolvane_genesis_block_num() const;

   /// Checks the header against the prediction and applies its schedule change and feature
   /// activations; no signatures.
   block_header_state_legacy _finish_next(const signed_block_header& h, const protocol_feature_set& pfs,
                                          const validator_t& validator) &&;
   /// Production: completes, signs through `signer` and writes the producer signature into `h`.
   block_header_state_legacy finish_next(signed_block_header& h, const protocol_feature_set& pfs,
                                         const validator_t& validator, const signer_callback_type& signer) &&;
   /// Reception: completes with the block's additional signatures and checks the signee.
   block_header_state_legacy finish_next(const signed_block_header& h,
                                         std::vector<jx::crypto::signature>&& additional_signatures,
                                         const protocol_feature_set& pfs, const validator_t& validator,
                                         bool skip_validate_signee) &&;
};

struct block_header_state_legacy : detail::block_header_state_legacy_common {
   jx::sha256 id;
   signed_block_header header;
   detail::schedule_info pending_schedule;
   protocol_feature_activation_set_ptr activated_protocol_features;
   std::vector<jx::crypto::signature> additional_signatures;

   header_extension_map extracted_header_extensions;  ///< not stored; decoded from `header`

   /// The irreversible block number the next block carries when `producer_of_next_block`
   /// produces it: the value at position (n - 1) / 3 of the producers' implied numbers.
   uint32_t calc_dpos_last_irreversible(name producer_of_next_block) const;
   /// The producer owning slot t; an empty active schedule is refused with
   /// producer_schedule_exception.
   const producer_authority& get_scheduled_producer(block_timestamp_type t) const;
   /// What the producer signs: SHA-256(SHA-256(header digest, accumulator root), schedule hash).
   jx::sha256 sig_digest() const;
   const std::vector<jx::sha256>& get_new_protocol_feature_activations() const;

   /// The pending state of the block at slot `when` (slot 0: the next slot) confirming
   /// `num_prev_blocks_to_confirm` earlier blocks.
   pending_block_header_state_legacy next(block_timestamp_type when, uint16_t num_prev_blocks_to_confirm) const;
   /// The state of a received block: next(h.timestamp, h.confirmed), then the reception
   /// completion.
   block_header_state_legacy next(const signed_block_header& h,
                                  std::vector<jx::crypto::signature>&& additional_signatures,
                                  const protocol_feature_set& pfs, const validator_t& validator,
                                  bool skip_validate_signee) const;

   /// Signs sig_digest() through `signer`: the last signature is the producer's, the others
   /// the additional ones; then verify_signee().
   void sign(const signer_callback_type& signer);
   /// Returns when the signatures come from distinct keys of the block signing authority
   /// whose weights reach its threshold; wrong_signing_key otherwise.
   void verify_signee() const;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::detail::block_header_state_legacy_common,
           (block_num)(dpos_proposed_irreversible_blocknum)(dpos_irreversible_blocknum)(active_schedule)(
               blockroot_merkle)(producer_to_last_produced)(producer_to_last_implied_irb)(
               valid_block_signing_authority)(confirm_count))
JX_REFLECT(korvo::chain::detail::schedule_info, (schedule_lib_num)(schedule_hash)(schedule))
JX_REFLECT_DERIVED(korvo::chain::block_header_state_legacy, (korvo::chain::detail::block_header_state_legacy_common),
                   (id)(header)(pending_schedule)(activated_protocol_features)(additional_signatures))
