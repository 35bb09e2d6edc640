// The fork-choice values of a block state as the fork-switch log line shows them.

#include "block_state_access.hpp"

#include <korvo/chain/fork_database.hpp>

#include <string>

namespace korvo::chain {

namespace {
std::string iso(block_timestamp_type t) { return t.to_time_point().to_iso_string(); }
}  // namespace

// The fields follow the order of fork_choice_key, so reading two lines left to right, the first
// difference decides. A core stored without links makes this throw, as it does for the key.
std::string log_fork_comparison(const block_state& bs) {
   std::string r;
   r += "[ latest_qc_block_timestamp: " + iso(bs.core.latest_qc_block_timestamp()) + ", ";
   r += "timestamp: " + iso(bs.header.timestamp) + ", ";
   r += "id: " + bs.block_id.str();
   r += " ]";
   return r;
}

std::string log_fork_comparison(const block_state_legacy& bs) {
   std::string r;
   r += "[ irreversible_blocknum: " + std::to_string(bs.irreversible_blocknum()) + ", ";
   r += "block_num: " + std::to_string(bs.block_num) + ", ";
   // Shown for the reader only; the legacy key compares the irreversible number, the block number
   // and the id.
   r += "timestamp: " + iso(bs.header.timestamp) + ", ";
   r += "id: " + bs.id.str();
   r += " ]";
   return r;
}

}  // namespace korvo::chain
