// The local finalizers' votes on a block: each vote made is announced on voted_block (for the
// host to broadcast) and handed to the node's own vote processor as if from connection 0.

#include "controller_impl.hpp"

#include <korvo/chain/finalizer/block_state_vote_view.hpp>

namespace korvo::chain {

void controller_impl::create_and_send_vote_msg(const block_state_ptr& bsp) {
   // Blocks of the switch to tolvane are never voted on.
   if (bsp->header.schedule_version != block_header::proper_tolvane_schedule_version) return;
   node_finalizers.maybe_vote(block_state_vote_view(*bsp), [this](const my_finalizers_t::vote_t& v) {
      const auto& [vote, active_auth, pending_auth] = v;
      emit(voted_block, vote_signal_params(0, vote_result_t::success, vote, active_auth, pending_auth), __FILE__,
           __LINE__);
      vote_processor.process_vote_message(0, vote, async_aggregation);
   });
}

}  // namespace korvo::chain
