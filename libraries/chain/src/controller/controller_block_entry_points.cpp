// The facade's gates in front of block production and of received blocks: each refuses what
// must not reach the implementation, with a fixed message, and forwards the rest unchanged.
// Turning a received block into a block state and applying blocks are block application's
// work, reached through its seam.

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>

namespace korvo::chain {

transaction_trace_ptr controller::start_block(block_timestamp_type when, uint16_t confirm_block_count,
                                              const std::vector<digest_type>& new_protocol_feature_activations,
                                              block_status bs, const jx::time_point& deadline) {
   validate_db_available_size();
   if (!new_protocol_feature_activations.empty()) validate_protocol_features(new_protocol_feature_activations);
   if (bs != block_status::incomplete && bs != block_status::ephemeral)
      JX_THROW_EXCEPTION(block_validate_exception, "speculative block type required", );
   return my->start_block(when, confirm_block_count, new_protocol_feature_activations, bs, std::nullopt, deadline);
}

void controller::assemble_and_complete_block(const signer_callback_type& signer) {
   validate_db_available_size();
   my->assemble_block(false, std::nullopt, nullptr);
   auto& ab = std::get<assembled_block>(my->pending->block_stage);
   // The producer of the block's slot in the active schedule signs; the assembled block
   // carries that producer's authority already, and completion checks the signatures by it.
   my->pending->block_stage = ab.complete_block(
       my->feature_manager.get_protocol_feature_set(),
       [](block_timestamp_type, const boost::container::flat_set<digest_type>&, const std::vector<digest_type>&) {},
       signer);
}

controller::accepted_block_result controller::accept_block(const block_id_type& id, const signed_block_ptr& b) const {
   if (!b) JX_THROW_EXCEPTION(block_validate_exception, "null block", );
   const bool tolvane_block = b->schedule_version == block_header::proper_tolvane_schedule_version;
   const bool tolvane_in_use = my->fork_db.get_in_use() != fork_database::in_use_t::legacy;
   if (tolvane_block != tolvane_in_use) return {};

   return my->fork_db.apply<accepted_block_result>([&](auto& forkdb) -> accepted_block_result {
      if (auto existing = forkdb.get_block(id, include_root_t::yes))
         return {add_result_t::duplicate_ignored, block_handle(existing)};
      auto prev = forkdb.get_block(b->previous, include_root_t::yes);
      if (!prev) return {};  // cannot be linked
      return my->block_applier->create_block_state(*my, id, b, block_handle(prev));
   });
}

controller::apply_blocks_result_t controller::apply_blocks(const forked_trx_callback& cb,
                                                           const trx_metadata_lookup& trx_lookup) {
   validate_db_available_size();
   return my->block_applier->apply_blocks(*my, cb, trx_lookup);
}

}  // namespace korvo::chain
