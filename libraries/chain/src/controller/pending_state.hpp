#pragma once
// The pending block: the one block the controller is building or applying, with its undo
// session, its current stage (building, assembled or completed; see pending_block.hpp), the
// status it is applied under and the totals of its log line. Destroying it destroys the stage
// first and the session last, so a session that was not pushed undoes the block's changes.

#include <korvo/chain/block_header.hpp>
#include <korvo/chain/controller.hpp>
#include <korvo/chain/controller/pending_block.hpp>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace korvo::chain {

struct pending_state {
   // declared first, destroyed last: the stage goes before the session that undoes its changes
   maybe_session db_session;
   std::variant<building_block, assembled_block, completed_block> block_stage;
   controller::block_status block_status = controller::block_status::ephemeral;
   std::optional<block_id_type> producer_block_id;
   block_report _block_report;

   /// A legacy building block on top of `prev`.
   pending_state(maybe_session&& s, const block_header_state_legacy& prev, block_timestamp_type when,
                 uint16_t num_prev_blocks_to_confirm, const std::vector<digest_type>& new_protocol_feature_activations)
       : db_session(std::move(s)),
         block_stage(std::in_place_index<0>, prev, when, num_prev_blocks_to_confirm, new_protocol_feature_activations) {}

   /// A tolvane building block on top of `prev`, which must outlive the building stage.
   pending_state(maybe_session&& s, const block_state& prev, const building_block_input& input)
       : db_session(std::move(s)), block_stage(std::in_place_index<0>, prev, input) {}

   pending_state(pending_state&&) = default;
   pending_state(const pending_state&) = delete;
   pending_state& operator=(const pending_state&) = delete;

   bool is_completed() const { return std::holds_alternative<completed_block>(block_stage); }

   template <typename F>
   decltype(auto) apply_stage(F&& f) {
      return std::visit(std::forward<F>(f), block_stage);
   }
   template <typename F>
   decltype(auto) apply_stage(F&& f) const {
      return std::visit(std::forward<F>(f), block_stage);
   }

   uint32_t block_num() const {
      return apply_stage([](const auto& stage) { return stage.block_num(); });
   }
   block_timestamp_type timestamp() const {
      return apply_stage([](const auto& stage) { return stage.timestamp(); });
   }
   name producer() const {
      return apply_stage([](const auto& stage) { return stage.producer(); });
   }
   const producer_authority_schedule& active_producers() const {
      return apply_stage([](const auto& stage) -> const producer_authority_schedule& { return stage.active_producers(); });
   }
   const producer_authority_schedule* pending_producers() const {
      return apply_stage([](const auto& stage) { return stage.pending_producers(); });
   }
   const producer_authority_schedule* pending_producers_legacy() const {
      return apply_stage([](const auto& stage) { return stage.pending_producers_legacy(); });
   }
   const block_signing_authority& pending_block_signing_authority() const {
      return apply_stage(
          [](const auto& stage) -> const block_signing_authority& { return stage.pending_block_signing_authority(); });
   }
   std::optional<uint32_t> get_next_proposer_schedule_version(const std::vector<producer_authority>& producers) const {
      if (const auto* bb = std::get_if<building_block>(&block_stage))
         return bb->get_next_proposer_schedule_version(producers);
      return std::nullopt;
   }
   /// Throws misc_exception while the block is assembled.
   bool is_protocol_feature_activated(const digest_type& digest) const {
      return apply_stage([&](const auto& stage) { return stage.is_protocol_feature_activated(digest); });
   }
   trx_meta_queue extract_trx_metas() {
      return apply_stage([](auto& stage) { return stage.extract_trx_metas(); });
   }
};

}  // namespace korvo::chain
