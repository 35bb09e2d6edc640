#pragma once
// The whole chain state as a snapshot: writing it through any snapshot writer (or into an
// integrity hash), loading it from a snapshot of version 2 to 6 or 8 into an empty state
// database, and reading the chain id out of a snapshot or a state database.
//
// `snapshot_state` is what these operations need of a controller: the state database, the
// two managers that own sections of their own, the chain head and the chain id. A controller
// holds one; tools that only convert snapshots build one over a fresh database.
//
// Section order written (version 8): header, block state, the eleven state tables, six
// contract-row sections of table groups, then the authorization and resource sections.
// Contract tables are referred to by their position in the table-id section, which is the id
// the table gets when the snapshot is loaded into an empty database.

#include <korvo/chain/block_handle.hpp>
#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/chain_id_type.hpp>
#include <korvo/chain/snapshot/chain_snapshot_header.hpp>
#include <korvo/chain/snapshot/snapshot.hpp>
#include <korvo/chain/sync_threaded_work.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/time.hpp>

#include <tovarix/tovarix.hpp>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace korvo::chain {

class authorization_manager;
namespace resource_limits {
class resource_limits_manager;
}

using snapshot_reader_ptr = std::shared_ptr<snapshot_reader>;
using snapshot_writer_ptr = std::shared_ptr<snapshot_writer>;

/// Registers the state tables the controller owns (not the managers' tables), in the order
/// the snapshot walks them: accounts, metadata, RAM corrections, global properties, protocol
/// state, dynamic global properties, block summaries, transactions, deferred transactions,
/// table ids, code, database header, then the six contract-row tables.
void add_state_indices(tovarix::database& db);

/// Section names of the contract-row kinds, in walk order.
inline constexpr const char* contract_row_section_names[] = {
   "korvo::chain::key_value_object",  "korvo::chain::index64_object",
   "korvo::chain::index128_object",   "korvo::chain::index256_object",
   "korvo::chain::index_double_object", "korvo::chain::index_long_double_object",
};

/// What snapshot writing and loading use of a controller.
struct snapshot_state {
   snapshot_state(tovarix::database& db, authorization_manager& authorization,
                  resource_limits::resource_limits_manager& resource_limits, const chain_id_type& chain_id)
       : db(db), authorization(authorization), resource_limits(resource_limits), chain_id(chain_id) {}

   tovarix::database& db;
   authorization_manager& authorization;
   resource_limits::resource_limits_manager& resource_limits;
   chain_id_type chain_id;  ///< the chain id the controller was built with

   block_handle chain_head;
   /// The newer-mode state of the transition block, loaded from a version-8 snapshot taken
   /// while the chain switched modes; stands for the legacy head of the same id.
   block_state_ptr transition_block_state;
   /// The block number of the loaded chain head (used by replay).
   uint32_t snapshot_head_block = 0;

   /// Builds the newer-mode state of a legacy head carrying the finality extension from the
   /// fork database (the controller's get_transition_tolvane_block). Asked only when
   /// `transition_block_state` does not stand for the head; empty means no fork database.
   std::function<block_state_ptr(const block_state_legacy_ptr&)> build_transition_block;
   /// True while a block is being built: no consistent snapshot can be taken then.
   std::function<bool()> has_pending_block;
   /// Removes expired input transactions before a walk; empty means: against the chain
   /// head's time, without a deadline.
   std::function<void()> clear_expired_input_transactions;
   /// Decides when a load logs its next progress line; empty means: every 5 seconds.
   progress_wait load_progress_wait;

   std::atomic<bool> writing_snapshot{false};
};

/// The block states that make up the block-state row: a legacy head (and, when its header
/// carries the finality extension, its newer-mode twin) or a newer-mode head alone.
std::pair<block_state_legacy_ptr, block_state_ptr> get_block_state_to_snapshot(const snapshot_state& state);

/// The walk: every section into `writer`. Removes expired input transactions first.
void add_to_snapshot(snapshot_state& state, const snapshot_writer_ptr& writer);
/// Refuses while a block is pending; `writing_snapshot` is set for the duration.
void write_snapshot(snapshot_state& state, const snapshot_writer_ptr& writer);
/// SHA-256 over the packed bytes of every row of the walk.
jx::sha256 calculate_integrity_hash(snapshot_state& state);

/// Removes the input transaction rows whose expiration lies before `now`, earliest first,
/// stopping after a removal once the wall clock has reached `deadline`.
void clear_expired_input_transactions(tovarix::database& db, jx::time_point now, jx::time_point deadline);

/// The share of the snapshot's rows loaded so far, in whole percent, as the load's progress
/// line gives it: 0 while the snapshot has no rows at all.
uint32_t snapshot_load_percent(uint64_t rows_read, uint64_t total_rows);

/// Loads a snapshot into the empty, writable database of `state`: validates the header, makes
/// the block-state row the chain head, checks it against the block log range
/// [block_log_first_num - 1, block_log_last_num], loads every table (four threads when the
/// reader supports threading), sets the revision, creates the database header row and checks
/// the chain id. Returns the loaded legacy head or the newer-mode head (never both).
std::pair<block_state_legacy_ptr, block_state_ptr> read_from_snapshot(snapshot_state& state,
                                                                        const snapshot_reader_ptr& snapshot,
                                                                        uint32_t block_log_first_num,
                                                                        uint32_t block_log_last_num);

/// The "contract_tables" section of snapshots up to version 6: per table, its row and six
/// counted groups of contract rows. The section must be selected.
void read_contract_tables_from_preV7_snapshot(tovarix::database& db, snapshot_reader::section_reader& section,
                                              std::atomic_size_t& rows_read);
/// Posts one job per contract-row section of version-8 snapshots; the database, the reader
/// and the counter must outlive the run of `ctx`.
void read_contract_rows_from_V7plus_snapshot(tovarix::database& db, const snapshot_reader_ptr& snapshot,
                                             std::atomic_size_t& rows_read, boost::asio::io_context& ctx);

/// The chain id of a snapshot: from the genesis section for version 2, else from the first
/// global property row. Leaves no section selected.
chain_id_type extract_chain_id(snapshot_reader& snapshot);
/// The chain id of the state database in `state_dir`, opened read-only; empty when there is no
/// database file, its revision is below 1 or it has no global property row.
std::optional<chain_id_type> extract_chain_id_from_db(const std::filesystem::path& state_dir);

}  // namespace korvo::chain
