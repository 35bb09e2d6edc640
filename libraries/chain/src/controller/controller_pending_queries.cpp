// The facade's questions about the pending block: its number, producer, signing authority and
// time in whichever stage it is, and the producer schedules it (or the chain head) answers.

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>

#include <jx/variant_object.hpp>

namespace korvo::chain {
namespace {

// Hands out a reference into the optional itself, so it is good only while that pending block
// exists. `method` goes into the log context, so the exception names the public query and not this
// helper.
const pending_state& pending_of(const std::optional<pending_state>& pending, const char* method) {
   if (!pending) {
      throw block_validate_exception(
          jx::log_message(jx::log_context(jx::log_level::error, __FILE__, __LINE__, method), "no pending block", jx::variant_object()));
   }
   return *pending;
}

}  // namespace

uint32_t controller::pending_block_num() const { return pending_of(my->pending, "pending_block_num").block_num(); }

name controller::pending_block_producer() const {
   return pending_of(my->pending, "pending_block_producer").producer();
}

// The reference points into the pending block; don't keep it once that block is committed or
// aborted.
const block_signing_authority& controller::pending_block_signing_authority() const {
   return pending_of(my->pending, "pending_block_signing_authority").pending_block_signing_authority();
}

block_timestamp_type controller::pending_block_timestamp() const {
   return pending_of(my->pending, "pending_block_timestamp").timestamp();
}

// Without a pending block the exception names `pending_block_timestamp`, since the check is made
// there.
jx::time_point controller::pending_block_time() const { return pending_block_timestamp().to_time_point(); }

// False in two cases: nothing is pending, or the pending block has already reached its completed
// stage.
bool controller::is_building_block() const { return my->pending && !my->pending->is_completed(); }

// Unlike the pending_block_* queries, this one falls back on the head instead of throwing.
const producer_authority_schedule& controller::active_producers() const {
   if (my->pending) return my->pending->active_producers();
   return head_active_producers();
}

const producer_authority_schedule* controller::pending_producers() const {
   if (my->pending) return my->pending->pending_producers();
   return std::visit(
       [](const auto& head) -> const producer_authority_schedule* {
          // The two head types keep the schedule differently: a block_state is asked for it, a
          // legacy state yields the address of its own member, which is never null.
          if constexpr (std::is_same_v<std::decay_t<decltype(head)>, block_state_ptr>)
             return head->pending_producers();
          else
             return &head->pending_schedule.schedule;
       },
       my->chain_head.internal());
}

// Null means that nothing is pending and the head is no longer a legacy state.
const producer_authority_schedule* controller::pending_producers_legacy() const {
   if (my->pending) return my->pending->pending_producers_legacy();
   if (const auto* legacy = std::get_if<block_state_legacy_ptr>(&my->chain_head.internal()))
      return &(*legacy)->pending_schedule.schedule;
   return nullptr;
}

}  // namespace korvo::chain
