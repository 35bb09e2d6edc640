#pragma once
// The stages of the block the controller is producing or validating: a building block, to
// which transactions, receipts and digests are appended; an assembled block, whose header
// and merkle roots are fixed; and a completed block holding the finished block state. Each
// stage exists in the legacy kind and the tolvane kind, chosen from the chain head when the
// block starts. The stages are moved, never copied: each stage owns its fields and the next
// stage is built from the previous one's moved contents.

#include <korvo/chain/action_digests.hpp>
#include <korvo/chain/block.hpp>
#include <korvo/chain/block_handle.hpp>
#include <korvo/chain/block_header_state.hpp>
#include <korvo/chain/block_header_state_legacy.hpp>
#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/controller/qc_data.hpp>
#include <korvo/chain/fork_database.hpp>
#include <korvo/chain/merkle.hpp>
#include <korvo/chain/protocol_feature_set.hpp>
#include <korvo/chain/transaction_metadata.hpp>
#include <korvo/chain/trx_block_context.hpp>

#include <tovarix/tovarix.hpp>

#include <jx/time.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/container/flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace korvo::chain {

using digest_deque = deque_digests_t;
using trx_meta_queue = std::deque<transaction_metadata_ptr>;

/// An optional undo session of the state database. Destroying it while it holds a session
/// undoes every change made since the session began; pushing it keeps them as one level.
class maybe_session {
 public:
   maybe_session() = default;
   explicit maybe_session(tovarix::database& db) : _session(db.start_undo_session(true)) {}
   maybe_session(maybe_session&&) = default;
   maybe_session& operator=(maybe_session&&) = default;
   maybe_session(const maybe_session&) = delete;
   maybe_session& operator=(const maybe_session&) = delete;

   bool has_session() const { return _session.has_value(); }
   void push() {
      if (_session) {
         _session->push();
         _session.reset();
      }
   }
   /// Merges the changes into the enclosing session's level, so that undoing that level undoes
   /// them too; for a session nested in the pending block's.
   void squash() {
      if (_session) {
         _session->squash();
         _session.reset();
      }
   }

 private:
   std::optional<tovarix::database::session> _session;
};

/// What a tolvane building block is started from.
struct building_block_input {
   block_id_type parent_id;
   block_timestamp_type parent_timestamp;
   block_timestamp_type timestamp;
   name producer;
   std::vector<digest_type> new_protocol_feature_activations;
};

/// Totals printed by the applied-block log line.
struct block_report {
   uint64_t total_net_usage = 0;
   uint64_t total_cpu_usage_us = 0;
   jx::microseconds total_elapsed_time{};
   jx::time_point start_time = jx::time_point::now();
};

/// The empty authority that answers for a stage without a signing authority.
const block_signing_authority& empty_block_signing_authority();

struct completed_block {
   block_handle bsp;

   uint32_t block_num() const { return bsp.block_num(); }
   block_timestamp_type timestamp() const { return block_timestamp_type(bsp.block_time()); }
   name producer() const { return bsp.producer(); }
   const producer_authority_schedule& active_producers() const;
   const producer_authority_schedule* pending_producers() const;
   const producer_authority_schedule* pending_producers_legacy() const;
   const block_signing_authority& pending_block_signing_authority() const { return empty_block_signing_authority(); }
   const boost::container::flat_set<digest_type>& get_activated_protocol_features() const;
   bool is_protocol_feature_activated(const digest_type& digest) const;
   trx_meta_queue extract_trx_metas();
};

struct assembled_block {
   struct assembled_block_legacy {
      block_id_type id;
      pending_block_header_state_legacy pending_block_header_state;
      trx_meta_queue trx_metas;
      std::unique_ptr<signed_block> unsigned_block;
      std::optional<producer_authority_schedule> new_producer_schedule;
      std::optional<digest_deque> tolvane_action_digests;  ///< kept for the switch to tolvane
   };

   struct assembled_block_if {
      producer_authority active_producer_authority;
      block_header_state bhs;
      trx_meta_queue trx_metas;
      deque_receipts_t trx_receipts;
      std::optional<valid_t> valid;
      std::optional<qc_t> qc;
      digest_type action_mroot;
   };

   std::variant<assembled_block_legacy, assembled_block_if> v;

   const block_id_type& id() const;
   block_timestamp_type timestamp() const;
   uint32_t block_num() const;
   name producer() const;
   const block_header& header() const;
   const producer_authority_schedule& active_producers() const;
   const producer_authority_schedule* pending_producers() const;
   const producer_authority_schedule* pending_producers_legacy() const;
   const block_signing_authority& pending_block_signing_authority() const;
   /// Not answered at this stage: throws misc_exception.
   bool is_protocol_feature_activated(const digest_type& digest) const;
   trx_meta_queue extract_trx_metas();

   /// The finished block state of the stage's kind; the validator and the signer go to the
   /// block state constructors unchanged and their failures reach the caller.
   completed_block complete_block(const protocol_feature_set& pfs, const validator_t& validator,
                                  const signer_callback_type& signer);
};

struct building_block {
   struct building_block_common {
      const std::vector<digest_type> new_protocol_feature_activations;
      size_t num_new_protocol_features_activated = 0;
      trx_meta_queue pending_trx_metas;
      deque_receipts_t pending_trx_receipts;
      /// The receipt digests while producing; the received block's transaction root while
      /// a received block is applied.
      std::variant<digest_type, digest_deque> trx_mroot_or_receipt_digests{std::in_place_index<1>};
      action_digests_t action_receipt_digests;
      std::optional<uint32_t> proposed_schedule_block_num;
      producer_authority_schedule proposed_schedule;
      std::optional<uint32_t> proposed_finalizer_policy_block_num;
      finalizer_policy proposed_finalizer_policy;

      building_block_common(const std::vector<digest_type>& new_activations, action_digests_t::store_which_t which)
          : new_protocol_feature_activations(new_activations), action_receipt_digests(which) {}

      /// True when the digest is in `base` or among the activations counted so far.
      bool is_protocol_feature_activated(const digest_type& digest,
                                         const boost::container::flat_set<digest_type>& base) const;

      /// A callable that trims the receipts, metadata and digest lists back to their sizes
      /// now. The building block must outlive it; nothing else is restored.
      std::function<void()> make_block_restore_point();

      /// Moves each proposal whose block number is present into this block, replacing any
      /// earlier one.
      void apply_trx_block_context(trx_block_context& context);
   };

   struct building_block_legacy : building_block_common {
      pending_block_header_state_legacy pending_block_header_state;
      std::optional<producer_authority_schedule> new_pending_producer_schedule;

      building_block_legacy(const block_header_state_legacy& prev, block_timestamp_type when,
                            uint16_t num_prev_blocks_to_confirm, const std::vector<digest_type>& new_activations);

      /// The transition to tolvane has begun or a finalizer policy was proposed: a legacy
      /// producer schedule proposal is then refused.
      bool legacy_schedule_proposal_blocked() const;
   };

   struct building_block_if : building_block_common {
      const block_state& parent;
      block_timestamp_type timestamp;
      producer_authority active_producer_authority;
      protocol_feature_activation_set_ptr parent_activated_protocol_features;
      proposer_policy_ptr active_proposer_policy;
      uint32_t block_num;

      building_block_if(const block_state& parent, const building_block_input& input);

      /// None when `producers` equal the latest proposer schedule entry by entry; else that
      /// schedule's version + 1.
      std::optional<uint32_t> get_next_proposer_schedule_version(
          const std::vector<producer_authority>& producers) const;
   };

   std::variant<building_block_legacy, building_block_if> v;

   building_block(const block_header_state_legacy& prev, block_timestamp_type when,
                  uint16_t num_prev_blocks_to_confirm, const std::vector<digest_type>& new_activations)
       : v(std::in_place_index<0>, prev, when, num_prev_blocks_to_confirm, new_activations) {}
   building_block(const block_state& parent, const building_block_input& input)
       : v(std::in_place_index<1>, parent, input) {}

   template <typename F>
   decltype(auto) apply(F&& f) {
      return std::visit([&](auto& bb) -> decltype(auto) { return f(bb); }, v);
   }
   template <typename F>
   decltype(auto) apply(F&& f) const {
      return std::visit([&](const auto& bb) -> decltype(auto) { return f(bb); }, v);
   }
   /// Only for the legacy kind; a default result for the tolvane kind.
   template <typename R, typename F>
   R apply_l(F&& f) {
      if (auto* bb = std::get_if<building_block_legacy>(&v)) return f(*bb);
      return R{};
   }

   building_block_common& common() {
      return std::visit([](auto& bb) -> building_block_common& { return bb; }, v);
   }
   const building_block_common& common() const {
      return std::visit([](const auto& bb) -> const building_block_common& { return bb; }, v);
   }

   const std::vector<digest_type>& new_protocol_feature_activations() const {
      return common().new_protocol_feature_activations;
   }
   size_t& num_new_protocol_features_activated() { return common().num_new_protocol_features_activated; }
   trx_meta_queue& pending_trx_metas() { return common().pending_trx_metas; }
   deque_receipts_t& pending_trx_receipts() { return common().pending_trx_receipts; }
   std::variant<digest_type, digest_deque>& trx_mroot_or_receipt_digests() {
      return common().trx_mroot_or_receipt_digests;
   }
   action_digests_t& action_receipt_digests() { return common().action_receipt_digests; }

   uint32_t block_num() const;
   block_timestamp_type timestamp() const;
   name producer() const;
   const producer_authority_schedule& active_producers() const;
   const producer_authority_schedule* pending_producers() const;
   const producer_authority_schedule* pending_producers_legacy() const;
   const block_signing_authority& pending_block_signing_authority() const;
   std::optional<uint32_t> get_next_proposer_schedule_version(const std::vector<producer_authority>& producers) const;
   bool is_protocol_feature_activated(const digest_type& digest) const;
   trx_meta_queue extract_trx_metas();

   /// Ends the building stage: the merkle roots and the header by the rules of the block's
   /// kind. Legacy: roots on `chain_pool`, the header from the pending header state (a QC claim
   /// of `validating_qc_data` is recorded in it). Tolvane: the next header state of the parent
   /// with the QC data of the received block when `validating` (then `validating_qc_data` and
   /// `validating_bsp` are required), else with the best ancestor certificate of `fork_db`.
   /// Moves the receipts, metadata and digests out; afterwards this block is only fit to be
   /// dropped.
   assembled_block assemble_block(boost::asio::io_context& chain_pool, const protocol_feature_set& pfs,
                                  fork_database& fork_db, std::optional<proposer_policy> new_proposer_policy,
                                  std::optional<finalizer_policy> new_finalizer_policy, bool validating,
                                  std::optional<qc_data_t> validating_qc_data, const block_state_ptr& validating_bsp);

   /// The certificate and claim a new child of `parent` carries: the best certificate of the
   /// nearest ancestor that has one, when it improves on the parent's latest claim; else no
   /// certificate and the parent's claim.
   static qc_data_t get_qc_data(const fork_database_if_t& fork_db, const block_state& parent);
};

}  // namespace korvo::chain
