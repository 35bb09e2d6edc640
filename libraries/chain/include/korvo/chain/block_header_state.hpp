#pragma once
// The header state of one block in the newer consensus mode: everything that follows from
// the chain of headers up to this block and is needed to check or build the next one.
// Built once (from the parent, by the block state constructors, or by reading the packed
// form) and not changed afterwards; policies and feature sets are shared by pointer.
//
// Packed (fields 1 to 14, in order): block_id, header, activated_protocol_features, core,
// active_finalizer_policy, active_proposer_policy, latest_proposed_proposer_policy,
// latest_pending_proposer_policy, proposed_finalizer_policies, pending_finalizer_policy,
// latest_qc_claim_block_active_finalizer_policy, finalizer_policy_generation,
// last_pending_finalizer_policy_digest, last_pending_finalizer_policy_start_timestamp.
// `extracted_header_extensions` is the decoded header, rebuilt after every read.

#include <korvo/chain/block_header.hpp>
#include <korvo/chain/block_header_extensions.hpp>
#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/feature_validator.hpp>
#include <korvo/chain/finality_core.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/producer_schedule.hpp>
#include <korvo/chain/proposer_policy.hpp>
#include <korvo/chain/protocol_feature_activation.hpp>
#include <korvo/chain/signed_block_header.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/reflect/reflect.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace korvo::chain {

using digest_type = jx::sha256;

/// The finalizer policies that votes and QCs on one block are measured against.
struct finalizer_policies_t {
   digest_type finality_digest;
   finalizer_policy_ptr active_finalizer_policy;   ///< never null
   finalizer_policy_ptr pending_finalizer_policy;  ///< null when the block had none pending
};

/// What the header state of a block being produced is built from.
struct block_header_state_input {
   block_id_type parent_id;
   block_timestamp_type parent_timestamp;
   block_timestamp_type timestamp;
   name producer;
   std::vector<digest_type> new_protocol_feature_activations;
   digest_type transaction_mroot;
   std::optional<proposer_policy> new_proposer_policy;
   std::optional<finalizer_policy> new_finalizer_policy;
   qc_claim_t qc_claim;
   digest_type finality_mroot_claim;
};

struct block_header_state {
   block_id_type block_id;
   block_header header;
   protocol_feature_activation_set_ptr activated_protocol_features;
   finality_core core;
   finalizer_policy_ptr active_finalizer_policy;  ///< never null
   proposer_policy_ptr active_proposer_policy;    ///< never null
   proposer_policy_ptr latest_proposed_proposer_policy;
   proposer_policy_ptr latest_pending_proposer_policy;
   std::vector<finalizer_policy_entry> proposed_finalizer_policies;
   std::optional<finalizer_policy_entry> pending_finalizer_policy;
   finalizer_policy_ptr latest_qc_claim_block_active_finalizer_policy;
   uint32_t finalizer_policy_generation = 1;
   digest_type last_pending_finalizer_policy_digest;
   block_timestamp_type last_pending_finalizer_policy_start_timestamp;

   header_extension_map extracted_header_extensions;  ///< not stored; decoded from `header`

   // ---- read-only queries ----
   uint32_t block_num() const { return block_header::num_from_id(header.previous) + 1; }
   block_timestamp_type timestamp() const { return header.timestamp; }
   const block_id_type& id() const { return block_id; }
   const block_id_type& previous() const { return header.previous; }
   bool is_valid() const { return active_finalizer_policy != nullptr && active_proposer_policy != nullptr; }

   /// The producer owning slot t under the active proposer policy; an empty schedule is
   /// refused with producer_schedule_exception.
   const producer_authority& get_scheduled_producer(block_timestamp_type t) const;
   /// The schedule of the latest pending proposer policy, or null.
   const producer_authority_schedule* pending_producers() const;
   const std::vector<digest_type>& get_new_protocol_feature_activations() const;
   const finalizer_policy& get_last_proposed_finalizer_policy() const;
   const finalizer_policy& get_last_pending_finalizer_policy() const;
   /// For this block: the active policy's generation; for a block the core references: the
   /// generation in its reference (invalid_qc for any other block number).
   uint32_t get_active_finalizer_policy_generation(uint32_t block_num) const;
   const proposer_policy& get_last_proposed_proposer_policy() const;
   /// The proposer policy a child with timestamp t will use; block_too_old_exception when t
   /// is not after this block.
   const proposer_policy_ptr& get_active_proposer_policy_for_block_at(block_timestamp_type t) const;
   const producer_authority& get_producer_for_block_at(block_timestamp_type t) const;

   /// Refuses what a stored header state may not hold (the never-null policies: the active
   /// ones and the policy of every proposed or pending entry), so that no query dereferences
   /// an empty pointer.
   void check_stored() const;

   /// The policies that were active and pending in the block `ref` describes, found among
   /// the policies this state holds (chain_exception "Logic error in finalizer policy
   /// retrieval" when a generation matches none).
   finalizer_policies_t get_finalizer_policies(const block_ref& ref) const;

   /// SHA-256 over the header, the core, the finalizer and proposer policy stages and the
   /// activated features, streamed field by field.
   digest_type compute_base_digest() const;
   /// The three-level digest finalizers vote on; see block_header_state_digests.cpp.
   digest_type compute_finality_digest() const;

   /// The child state for a block received from a peer or read from the block log.
   block_header_state next(const signed_block_header& h, const validator_t& validator) const;
   /// The child state for a block being produced; moves the activations out of `data`.
   block_header_state next(block_header_state_input& data) const;
};

/// Moves `next`'s proposer policies (copies of `prev`'s on entry) one stage forward.
void evaluate_proposer_policies_for_promotion(const block_header_state& prev, block_header_state& next);
/// Fills `next`'s finalizer policy stages from `prev`'s; `next` already holds its new core,
/// header, `prev`'s active policy and start timestamp, and no proposed or pending policy.
void evaluate_finalizer_policies_for_promotion(const block_header_state& prev, block_header_state& next);
/// Completes a child state from its parent: features, policies, core, id; `log` asks for the
/// policy change lines of a produced block.
void finish_next(const block_header_state& prev, block_header_state& next,
                 std::vector<digest_type> new_protocol_feature_activations, finality_extension f_ext, bool log);

/// The header value that marks a header produced in the newer mode.
inline constexpr uint32_t tolvane_schedule_version = 0x80000000u;

/// The producer owning a slot in a schedule: entry (slot mod (12 n)) / 12; an empty schedule
/// is refused with producer_schedule_exception.
const producer_authority& producer_for_slot(const producer_authority_schedule& schedule, block_timestamp_type t);

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::block_header_state,
           (block_id)(header)(activated_protocol_features)(core)(active_finalizer_policy)(active_proposer_policy)(
               latest_proposed_proposer_policy)(latest_pending_proposer_policy)(proposed_finalizer_policies)(
               pending_finalizer_policy)(latest_qc_claim_block_active_finalizer_policy)(finalizer_policy_generation)(
               last_pending_finalizer_policy_digest)(last_pending_finalizer_policy_start_timestamp))
