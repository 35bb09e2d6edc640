#pragma once
// The figures the controller hands to the host's metrics callbacks once a block has become the
// chain head: one record for a block this node produced, one for a block it received.

#include <array>
#include <cstdint>

namespace korvo::chain {

struct produced_block_metrics {
   /// Counters the host keeps about its own production; the controller leaves them at 0.
   std::array<uint64_t, 12> host_counters{};
   uint64_t subjective_bill_accounts = 0;  ///< accounts with a subjective bill
   uint64_t scheduled_trxs = 0;            ///< rows of the deferred transaction table
   uint64_t trxs = 0;                      ///< transaction receipts in the block
   uint64_t cpu_usage_us = 0;
   int64_t total_elapsed_time_us = 0;
   int64_t total_time_us = 0;  ///< from the block's start to now
   uint64_t net_usage = 0;
   uint32_t last_irreversible = 0;
   uint32_t head_block_num = 0;
};

struct incoming_block_metrics {
   uint64_t trxs = 0;  ///< transaction receipts in the block
   uint64_t cpu_usage_us = 0;
   int64_t total_elapsed_time_us = 0;
   int64_t total_time_us = 0;  ///< from the start of applying to now
   uint64_t net_usage = 0;
   int64_t block_latency_us = 0;  ///< now minus the block's timestamp
   uint32_t last_irreversible = 0;
   uint32_t head_block_num = 0;
};

}  // namespace korvo::chain
