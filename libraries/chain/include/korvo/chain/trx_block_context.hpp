#pragma once
// What a transaction proposes for the block being built: a producer schedule and a finalizer
// policy, each counted as made when its block number is present. The controller merges them
// into the block only when the transaction's changes are kept.

#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/producer_schedule.hpp>

#include <cstdint>
#include <optional>

namespace korvo::chain {

struct trx_block_context {
   std::optional<uint32_t> proposed_schedule_block_num;
   producer_authority_schedule proposed_schedule;
   std::optional<uint32_t> proposed_finalizer_policy_block_num;
   finalizer_policy proposed_finalizer_policy;
};

}  // namespace korvo::chain
