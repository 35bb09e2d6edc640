/*
 * Answers lookups on a header state: which producer owns a slot, and which finalizer or proposer
 * policy counts as the latest. Policies move through stages, proposed, then pending, then active,
 * and the "last" getters fall back along them, ending at the active policy. Those fallbacks
 * dereference pointers untested, which is why check_stored refuses a state that lacks them. For a
 * later block, the proposer policy is settled first and its schedule then names the producer.
 */
#include <korvo/chain/block_header_state.hpp>
#include <korvo/chain/block_state.hpp>
#include <korvo/chain/exceptions.hpp>

#include <variant>

namespace korvo::chain {

// An empty schedule has to throw here, since the modulo below would divide by zero. The result
// refers into `schedule` and lives no longer than it.
const producer_authority& producer_for_slot(const producer_authority_schedule& schedule, block_timestamp_type t) {
   const uint64_t n = schedule.producers.size();
   if (n == 0)
      JX_THROW_EXCEPTION(producer_schedule_exception,
                         "producer schedule version ${v} has no producers to own slot ${slot}",
                         ("v", schedule.version)("slot", t.slot));
   // Each producer owns 12 slots in a row. With 21 producers the cycle is 252 slots: slot 1000
   // leaves 244, and 244 / 12 gives index 20, the last producer.
   const uint64_t index = (uint64_t(t.slot) % (12 * n)) / 12;
   return schedule.producers[index];
}

void block_header_state::check_stored() const {
   if (!active_finalizer_policy)
      JX_THROW_EXCEPTION(block_validate_exception, "stored block state ${id} has no active finalizer policy",
                         ("id", block_id));
   if (!active_proposer_policy)
      JX_THROW_EXCEPTION(block_validate_exception, "stored block state ${id} has no active proposer policy",
                         ("id", block_id));
   for (const auto& [num, p] : proposed_finalizer_policies)
      if (!p)
         JX_THROW_EXCEPTION(block_validate_exception,
                            "stored block state ${id} has no finalizer policy for the one proposed in block ${bn}",
                            ("id", block_id)("bn", num));
   // Having nothing pending is valid; an entry that holds a null policy is not, because
   // get_last_pending_finalizer_policy would dereference it.
   if (pending_finalizer_policy && !pending_finalizer_policy->second)
      JX_THROW_EXCEPTION(block_validate_exception,
                         "stored block state ${id} has no finalizer policy for the one pending since block ${bn}",
                         ("id", block_id)("bn", pending_finalizer_policy->first));
}

// Reads the active policy whatever `t` is, so a policy due to take over by then is not considered;
// get_producer_for_block_at does that.
const producer_authority& block_header_state::get_scheduled_producer(block_timestamp_type t) const {
   return producer_for_slot(active_proposer_policy->proposer_schedule, t);
}

const producer_authority_schedule* block_header_state::pending_producers() const {
   return latest_pending_proposer_policy ? &latest_pending_proposer_policy->proposer_schedule : nullptr;
}

// Only the first extension is looked at, so an activation has to stand first to be found. The
// static empty vector lets the other cases return a reference too.
const std::vector<digest_type>& block_header_state::get_new_protocol_feature_activations() const {
   static const std::vector<digest_type> no_activations;
   if (extracted_header_extensions.empty()) return no_activations;
   const auto& first = *extracted_header_extensions.begin();
   if (first.first != protocol_feature_activation::extension_id()) return no_activations;
   return std::get<protocol_feature_activation>(first.second).protocol_features;
}

const finalizer_policy& block_header_state::get_last_proposed_finalizer_policy() const {
   if (!proposed_finalizer_policies.empty()) return *proposed_finalizer_policies.back().second;
   return get_last_pending_finalizer_policy();
}

const finalizer_policy& block_header_state::get_last_pending_finalizer_policy() const {
   if (pending_finalizer_policy) return *pending_finalizer_policy->second;
   return *active_finalizer_policy;
}

// The state's own block is answered from its active policy; other numbers are looked up among the
// references the core holds.
uint32_t block_header_state::get_active_finalizer_policy_generation(uint32_t num) const {
   if (num == block_num()) return active_finalizer_policy->generation;
   return core.get_block_reference(num).active_policy_generation;
}

const proposer_policy& block_header_state::get_last_proposed_proposer_policy() const {
   if (latest_proposed_proposer_policy) return *latest_proposed_proposer_policy;
   if (latest_pending_proposer_policy) return *latest_pending_proposer_policy;
   return *active_proposer_policy;
}

// A policy can change only when `t` falls in a later 12-slot round than this header. With the
// header at slot 30 the round starts at 24, so slot 35 keeps the active policy and slot 36 may
// switch.
const proposer_policy_ptr& block_header_state::get_active_proposer_policy_for_block_at(block_timestamp_type t) const {
   const uint32_t ts = header.timestamp.slot;
   const uint32_t s = t.slot;
   if (s <= ts)
      JX_THROW_EXCEPTION(block_too_old_exception, "next block timestamp ${n} must be greater than current timestamp ${c}",
                         ("n", t.to_time_point())("c", header.timestamp.to_time_point()));
   const uint64_t start = ts - (ts % 12);
   if (uint64_t(s) < start + 12) return active_proposer_policy;
   // A waiting policy takes over only once the block time of its proposal is final. The proposed
   // one must also predate the previous round: for header slot 30, a proposal slot below 12.
   // Testing `ts >= 12` first keeps `start - 12` from wrapping below zero.
   const uint32_t lfbt = core.last_final_block_timestamp().slot;
   if (latest_proposed_proposer_policy && ts >= 12 &&
       uint64_t(latest_proposed_proposer_policy->proposal_time.slot) < start - 12 &&
       latest_proposed_proposer_policy->proposal_time.slot <= lfbt)
      return latest_proposed_proposer_policy;
   if (latest_pending_proposer_policy && latest_pending_proposer_policy->proposal_time.slot <= lfbt)
      return latest_pending_proposer_policy;
   return active_proposer_policy;
}

const producer_authority& block_header_state::get_producer_for_block_at(block_timestamp_type t) const {
   return producer_for_slot(get_active_proposer_policy_for_block_at(t)->proposer_schedule, t);
}

// The result is the 32 digest bytes followed by four marker bytes, so it differs from the plain
// digest of the same block.
weak_digest_t create_weak_digest(const digest_type& digest) {
   weak_digest_t out{};
   const auto* d = reinterpret_cast<const uint8_t*>(digest.data());
   std::copy(d, d + 32, out.begin());
   out[32] = 'W';
   out[33] = 'E';
   out[34] = 'A';
   out[35] = 'K';
   return out;
}

}  // namespace korvo::chain
