// Committing the completed pending block: it joins the fork database (or is found there), becomes
// the chain head, is announced, moves blocks that became irreversible to the block log, may
// switch the chain to tolvane, lets the local finalizers vote, is reported, and finally keeps
// its state changes as one undo level.

#include "controller_impl.hpp"

#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/finalizer_policy.hpp>

#include <boost/asio/post.hpp>

#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvo::chain {

namespace {

using block_signal_args = std::tuple<const signed_block_ptr&, const block_id_type&>;

// Turns the completed pending block into the chain head in an order that allows a full retreat.
// Until the undo session is pushed, an exception restores the old head and aborts the pending
// block, so the steps that can fail come before the push. Legacy and tolvane block states share
// the path and are told apart by the variant inside block_handle. The finality extension marks the
// legacy blocks that also need a tolvane state, which get_transition_tolvane_block derives.
bool carries_finality_extension(const signed_block& b) {
   return b.contains_header_extension(finality_extension::extension_id());
}

/// Votes only on blocks younger than 30 seconds: the slot of now minus 30 s must be older
/// than the block's.
bool fresh_enough_to_vote(block_timestamp_type block_time, jx::time_point now) {
   const block_timestamp_type limit(now - jx::microseconds(30'000'000));
   // The comparison is strict: a block in the very slot of the limit is already too old. At
   // 12:01:00 the limit is the slot of 12:00:30, and a block has to be in a later slot than that.
   return block_time.slot > limit.slot;
}

}  // namespace

void controller_impl::commit_block(controller::block_status s) {
   using status = controller::block_status;
   block_handle previous_head;
   // Tells the catch block whether previous_head holds the old head. Before the exchange it is
   // still an empty handle, and restoring that would wipe out chain_head.
   bool head_replaced = false;
   try {
      if (!pending || !pending->is_completed())
         JX_THROW_EXCEPTION(block_validate_exception, "cannot call commit_block until pending block is completed", );
      // Held by value, so the handle stays usable whatever happens to the pending stage later in
      // the function.
      const block_handle bsp = std::get<completed_block>(pending->block_stage).bsp;

      // Blocks committed as irreversible bypass the fork database altogether.
      if (s != status::irreversible) {
         fork_db.apply<void>([&](auto& forkdb) {
            using BSP = typename std::decay_t<decltype(forkdb)>::bsp_t;
            const BSP& state = std::get<BSP>(bsp.internal());  // the other kind: bad_variant_access
            if (s == status::incomplete) {
               // The flag is set before the state is added, so whoever finds the block in the fork
               // database already sees it as validated.
               state->validated.store(true);
               forkdb.add(state, ignore_duplicate_t::no);
               emit(accepted_block_header, block_signal_args(state->block, bsp.id()), __FILE__, __LINE__);
               vote_processor.notify_new_block(async_aggregation);
            } else {
               // A received block was added when it arrived; one that is missing would
               // become a head the fork database knows nothing of.
               const BSP found = forkdb.get_block(bsp.id(), include_root_t::no);
               if (!found)
                  JX_THROW_EXCEPTION(fork_database_exception, "block ${id} to commit is not in the fork database",
                                     ("id", bsp.id()));
               // Marks the object that the fork database holds, looked up by id, and not the
               // handle taken from the pending stage.
               found->validated.store(true);
            }
         });
      }

      previous_head = std::exchange(chain_head, bsp);
      head_replaced = true;

      if (s == status::irreversible && replaying) {
         // Blocks are appended in the order they are replayed, oldest first.
         // get_transition_tolvane_block depends on that order when it builds the tolvane states
         // from this list.
         if (const auto* legacy = std::get_if<block_state_legacy_ptr>(&chain_head.internal());
             legacy != nullptr && carries_finality_extension(*(*legacy)->block))
            transition_legacy_branch.push_back(*legacy);
      }

      emit(accepted_block, block_signal_args(chain_head.block(), chain_head.id()), __FILE__, __LINE__);

      // Ephemeral blocks stop short of this: they neither advance irreversibility nor get a vote.
      if (s == status::validated || s == status::complete || s == status::incomplete) {
         if (read_mode != controller::db_read_mode::irreversible) {
            log_irreversible();
            // Comes after log_irreversible, so the decision is taken with irreversibility already
            // brought up to date for the new head.
            transition_to_tolvane_if_needed();
         }
         if (!node_finalizers.empty()) {
            // A legacy head has no block_state_ptr, so the local finalizers vote only on tolvane
            // heads.
            if (const auto* head = std::get_if<block_state_ptr>(&chain_head.internal())) {
               if (fresh_enough_to_vote((*head)->header.timestamp, configuration.clock()) || testing_allow_voting) {
                  if (async_voting == async_t::yes) {
                     // The lambda holds its own shared pointer to the state, because chain_head
                     // may have moved on by the time the pool runs it.
                     boost::asio::post(thread_pool.event_loop(),
                                       [this, state = *head]() { create_and_send_vote_msg(state); });
                  } else {
                     create_and_send_vote_msg(*head);
                  }
               }
            }
         }
      }

      if (deep_mind_logger != nullptr) {
         std::visit(
             [&](const auto& head) {
                using BSP = std::decay_t<decltype(head)>;
                if constexpr (std::is_same_v<BSP, block_state_legacy_ptr>) {
                   if (!carries_finality_extension(*head->block)) {
                      deep_mind_logger->on_accepted_block(head);
                   } else {
                      // A legacy block with the extension is reported in the second format, whose
                      // finality data and policies exist only in the derived tolvane state.
                      const block_state_ptr tolvane = get_transition_tolvane_block(head);
                      if (!tolvane)
                         JX_THROW_EXCEPTION(fork_database_exception,
                                            "no tolvane block state for transition block ${id}", ("id", head->id));
                      deep_mind_logger->on_accepted_block_v2(
                          head->id, chain_head.irreversible_blocknum(), head->block, tolvane->get_finality_data(),
                          tolvane->active_proposer_policy,
                          finalizer_policy_with_string_key(*tolvane->active_finalizer_policy));
                   }
                } else {
                   deep_mind_logger->on_accepted_block_v2(
                       head->id(), chain_head.irreversible_blocknum(), head->block, head->get_finality_data(),
                       head->active_proposer_policy, finalizer_policy_with_string_key(*head->active_finalizer_policy));
                }
             },
             chain_head.internal());
      }

      log_applied(s);
   } catch (...) {
      // The old head goes back first, since abort_block reads chain_head to decide how far to wind
      // the feature manager back.
      if (head_replaced) chain_head = std::move(previous_head);
      abort_block();
      throw;
   }
   // Lets go of the old head's state here, as there is no way back to it from this point.
   previous_head = block_handle();

   try {
      // Up to this call, dropping pending undoes the block's database changes. Once pushed they
      // belong to the undo stack, and the reset at the end only frees the pending object.
      pending->db_session.push();
   } catch (...) {
      pending.reset();
      throw;
   }
   pending.reset();
}

}  // namespace korvo::chain
