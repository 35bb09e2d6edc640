#pragma once
// A block of the newer consensus mode with what the node keeps about it while it is
// reversible: its header state, the signed block, the two digests finalizers sign, the
// votes collected for it, its validation data, and run-time caches.
//
// Packed (fork database file, chain head file): the header state's 14 fields, then block,
// strong_digest, weak_digest (36 bytes), aggregating_qc, valid, validated. After a read the
// header's extensions are decoded again and the stored state is checked (never-null
// policies, votes that fit their policies). The run-time members are not stored.

#include <korvo/chain/aggregating_qc.hpp>
#include <korvo/chain/block.hpp>
#include <korvo/chain/block_header_state.hpp>
#include <korvo/chain/block_signing.hpp>
#include <korvo/chain/protocol_feature_set.hpp>
#include <korvo/chain/copyable_atomic.hpp>
#include <korvo/chain/signed_block_ptr_codec.hpp>
#include <korvo/chain/transaction_metadata.hpp>
#include <korvo/chain/valid_t.hpp>
#include <korvo/chain/snapshot/block_state_rows.hpp>
#include <korvo/chain/shared_ptr_codec.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace korvo::chain {

/// The message of a weak vote: the strong digest followed by "WEAK".
using weak_digest_t = std::array<uint8_t, 36>;
weak_digest_t create_weak_digest(const digest_type& digest);

struct block_state_legacy;
struct block_state;
using block_state_ptr = std::shared_ptr<block_state>;

/// A block's finality commitments for consumers outside the chain (the deep-mind log writes
/// its packed form).
struct finality_data_t {
   uint32_t major_version = 1;
   uint32_t minor_version = 0;
   uint32_t active_finalizer_policy_generation = 0;
   digest_type action_mroot;
   digest_type reversible_blocks_mroot;
   uint32_t latest_qc_claim_block_num = 0;
   digest_type latest_qc_claim_finality_digest;
   block_timestamp_type latest_qc_claim_timestamp;
   digest_type base_digest;
   std::optional<finalizer_policy_with_string_key> pending_finalizer_policy;
   uint32_t last_pending_finalizer_policy_generation = 0;
};

struct block_state : block_header_state {
   signed_block_ptr block;
   digest_type strong_digest;
   weak_digest_t weak_digest{};
   aggregating_qc_t aggregating_qc;
   std::optional<valid_t> valid;
   copyable_atomic<bool> validated{false};

   // ---- run-time members, never stored ----
   bool pub_keys_known = false;
   std::deque<transaction_metadata_ptr> trxs_metas;
   digest_type block_action_mroot;

   block_state() = default;
   block_state(block_state&&) = delete;

   /// A block produced here: builds the signed block from the header state, the receipts
   /// and the QC (block extension 3), signs it and keeps its packed bytes.
   block_state(const block_header_state& bhs, std::deque<transaction_metadata_ptr>&& trx_metas,
               deque_receipts_t&& trx_receipts, const std::optional<valid_t>& valid, const std::optional<qc_t>& qc,
               const signer_callback_type& signer, const block_signing_authority& valid_block_signing_authority,
               const digest_type& action_mroot);
   /// A block received or read back: checks the signatures (unless `skip_validate_signee`),
   /// then derives the header state from the parent's.
   block_state(const block_header_state& prev, signed_block_ptr b, const protocol_feature_set& pfs,
               const validator_t& validator, bool skip_validate_signee);
   /// The chain head of a version-8 snapshot.
   explicit block_state(snapshot_detail::snapshot_block_state_v8&& sbs);

   /// The first block state of the newer mode, from the legacy state of the block whose
   /// finality extension names itself. Refuses (chain_exception) a state without the
   /// extension's finalizer policy or without its action root in the newer form.
   static block_state_ptr create_if_genesis_block(const block_state_legacy& bsp);
   /// The newer-mode state of a later block of the switch, built as a received block is.
   static block_state_ptr create_transition_block(const block_state& prev, signed_block_ptr b,
                                                  const protocol_feature_set& pfs, const validator_t& validator,
                                                  bool skip_validate_signee,
                                                  const std::optional<digest_type>& action_mroot_safe);

   /// Called on the parent: the child's validation data. Refuses (block_validate_exception)
   /// a parent without validation data and a final-block advance beyond its roots.
   valid_t new_valid(const block_header_state& next_bhs, const digest_type& action_mroot,
                     const digest_type& strong_digest) const;

   /// The validation root as it stood after block `target_block_num` (zero without `valid`).
   digest_type get_validation_mroot(uint32_t target_block_num) const;
   /// The finality root a child making `qc_claim` must carry in its action_mroot.
   digest_type get_finality_mroot_claim(const qc_claim_t& qc_claim) const;
   finality_data_t get_finality_data() const;

   /// The reference of this very block, used when a QC certifies it.
   block_ref make_block_ref() const;
   /// The policies a QC on `qc_block_num` is measured against: this block's own, or those
   /// the core recorded for the ancestor (invalid_qc for a block the core does not hold).
   finalizer_policies_t get_finalizer_policies_for_qc(uint32_t qc_block_num) const;
   /// The QC claim of this block's finality extension ({0, false} without one).
   qc_claim_t extract_qc_claim() const;

   /// Adds a finalizer's vote: a strong vote is checked over the strong digest, a weak one
   /// over the weak digest.
   aggregate_vote_result_t aggregate_vote(uint32_t connection_id, const vote_message& vote);
   vote_presence_t has_voted(const jx::crypto::blslib::bls_public_key& key) const;
   /// The checks of a QC on this block or an ancestor against the policies in force there;
   /// each throws and changes nothing. verify_qc runs the cheap basic check first.
   void verify_qc_basic(const qc_t& qc) const;
   void verify_qc_signatures(const qc_t& qc) const;
   void verify_qc(const qc_t& qc) const;

   void set_trxs_metas(std::deque<transaction_metadata_ptr>&& trxs_metas, bool keys_known);
   std::deque<transaction_metadata_ptr> extract_trxs_metas();
   bool is_pub_keys_recovered() const { return pub_keys_known; }

   /// The base digest of the header state, computed once; filled race-free under a
   /// once-flag whatever thread asks first.
   const digest_type& cached_base_digest() const {
      std::call_once(_base_digest_once, [this] { _base_digest = compute_base_digest(); });
      return _base_digest;
   }

   // Accessors of the block.
   uint32_t irreversible_blocknum() const { return core.last_final_block_num(); }

 private:
   /// The digests and the vote aggregation, from the finished header state.
   void init_votes();

   mutable std::once_flag _base_digest_once;
   mutable digest_type _base_digest;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::finality_data_t,
           (major_version)(minor_version)(active_finalizer_policy_generation)(action_mroot)(reversible_blocks_mroot)(
               latest_qc_claim_block_num)(latest_qc_claim_finality_digest)(latest_qc_claim_timestamp)(base_digest)(
               pending_finalizer_policy)(last_pending_finalizer_policy_generation))

namespace jx {
template <>
struct get_typename<korvo::chain::block_state> {
   static const char* name() { return "korvo::chain::block_state"; }
};
}  // namespace jx

namespace jx::raw {

namespace detail {
template <typename Stream>
void unpack_block_header_state_fields(Stream& s, korvo::chain::block_header_state& v) {
   unpack_named_field(s, "block_id", v.block_id);
   unpack_named_field(s, "header", v.header);
   unpack_named_field(s, "activated_protocol_features", v.activated_protocol_features);
   unpack_named_field(s, "core", v.core);
   unpack_named_field(s, "active_finalizer_policy", v.active_finalizer_policy);
   unpack_named_field(s, "active_proposer_policy", v.active_proposer_policy);
   unpack_named_field(s, "latest_proposed_proposer_policy", v.latest_proposed_proposer_policy);
   unpack_named_field(s, "latest_pending_proposer_policy", v.latest_pending_proposer_policy);
   unpack_named_field(s, "proposed_finalizer_policies", v.proposed_finalizer_policies);
   unpack_named_field(s, "pending_finalizer_policy", v.pending_finalizer_policy);
   unpack_named_field(s, "latest_qc_claim_block_active_finalizer_policy",
                      v.latest_qc_claim_block_active_finalizer_policy);
   unpack_named_field(s, "finalizer_policy_generation", v.finalizer_policy_generation);
   unpack_named_field(s, "last_pending_finalizer_policy_digest", v.last_pending_finalizer_policy_digest);
   unpack_named_field(s, "last_pending_finalizer_policy_start_timestamp",
                      v.last_pending_finalizer_policy_start_timestamp);
}
}  // namespace detail

template <>
struct codec<korvo::chain::block_state> {
   using state = korvo::chain::block_state;

   template <typename Stream>
   static void pack(Stream& s, const state& v) {
      jx::reflector<korvo::chain::block_header_state>::visit(
          detail::pack_member_visitor<Stream, korvo::chain::block_header_state>{s, v});
      raw::pack(s, v.block);
      raw::pack(s, v.strong_digest);
      raw::pack(s, v.weak_digest);
      raw::pack(s, v.aggregating_qc);
      raw::pack(s, v.valid);
      raw::pack(s, v.validated);
   }

   /// Reads in place; the header's extensions are decoded and the state checked after the
   /// last field (a failure there leaves the old decoded extensions).
   template <typename Stream>
   static void unpack(Stream& s, state& v) {
      try {
         detail::unpack_block_header_state_fields(s, v);
         detail::unpack_named_field(s, "block", v.block);
         detail::unpack_named_field(s, "strong_digest", v.strong_digest);
         detail::unpack_named_field(s, "weak_digest", v.weak_digest);
         detail::unpack_named_field(s, "aggregating_qc", v.aggregating_qc);
         detail::unpack_named_field(s, "valid", v.valid);
         detail::unpack_named_field(s, "validated", v.validated);
         auto extensions = v.header.validate_and_extract_header_extensions();
         v.check_stored();
         v.extracted_header_extensions = std::move(extensions);
      } catch (...) {
         detail::rethrow_unpack_error("korvo::chain::block_state", __LINE__);
      }
   }
};

/// The chain head's pointer: a presence byte, then a state read into a new object that the
/// pointer takes only when the whole read succeeded.
template <>
struct codec<korvo::chain::block_state_ptr>
    : korvo::chain::fresh_shared_codec<korvo::chain::block_state> {};

}  // namespace jx::raw
