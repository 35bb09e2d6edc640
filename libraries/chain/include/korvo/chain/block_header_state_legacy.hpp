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
#include <korvo/chain/block_timestamp.hpp>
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
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::detail::block_header_state_legacy_common,
           (block_num)(dpos_proposed_irreversible_blocknum)(dpos_irreversible_blocknum)(active_schedule)(
               blockroot_merkle)(producer_to_last_produced)(producer_to_last_implied_irb)(
               valid_block_signing_authority)(confirm_count))
JX_REFLECT(korvo::chain::detail::schedule_info, (schedule_lib_num)(schedule_hash)(schedule))
JX_REFLECT_DERIVED(korvo::chain::block_header_state_legacy, (korvo::chain::detail::block_header_state_legacy_common),
                   (id)(header)(pending_schedule)(activated_protocol_features)(additional_signatures))
