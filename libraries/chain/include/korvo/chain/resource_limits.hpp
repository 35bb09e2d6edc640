#pragma once
// The resource limits manager: the one object through which the chain reads and changes
// accounts' resource limits and usage and the elastic block limits. It keeps no state of its
// own: everything lives in the four resource rows, under the database's undo sessions.

#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/resource_limits/elastic_limit_parameters.hpp>
#include <korvo/chain/resource_limits/resource_limits_deep_mind.hpp>
#include <korvo/chain/resource_limits/resource_limits_objects.hpp>

#include <tovarix/tovarix.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/container/flat_set.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace korvo::chain {
class snapshot_writer;
class snapshot_reader;
struct snapshot_written_row_counter;
}  // namespace korvo::chain

namespace korvo::chain::resource_limits {

using account_name = name;

/// An account's CPU or NET figures over one averaging window; -1 everywhere when unlimited.
struct account_window_limit {
   int64_t used = 0;
   int64_t available = 0;
   int64_t allowed = 0;
   block_timestamp_type last_update_time;
   int64_t decayed_used = 0;
};

/// From this greylist limit on, an account's capacity is never narrowed.
inline constexpr uint32_t maximum_greylist_limit = 1000;

class resource_limits_manager {
 public:
   resource_limits_manager(tovarix::database& db, resource_limits_deep_mind_source get_deep_mind_logger)
       : _db(db), _get_deep_mind_logger(std::move(get_deep_mind_logger)) {}

   void add_indices();
   void initialize_database();
   void initialize_account(const account_name& account, bool is_trx_transient);

   /// Writes the limits, usage, state and configuration sections, rows in ascending id,
   /// counting each row. A limits row still pending is refused: its snapshot form has no
   /// pending flag, so it would load as a second active row of its owner.
   void add_to_snapshot(const std::shared_ptr<snapshot_writer>& writer, snapshot_written_row_counter& counter) const;
   /// Rows that add_to_snapshot would write now, over all four sections.
   uint64_t expected_snapshot_row_count() const;
   /// Posts one loading task per section (limits, usage, state, configuration) and returns.
   /// The indices must exist and be empty; the reader pointer, the counter and this manager
   /// must outlive the run of `ctx`. Each created row adds one to `rows_read`.
   void read_from_snapshot(const std::shared_ptr<snapshot_reader>& reader, std::atomic_size_t& rows_read,
                           boost::asio::io_context& ctx);

   /// Stages new limits for the next block; true when the RAM quota became more restrictive.
   bool set_account_limits(const account_name& account, int64_t ram_bytes, int64_t net_weight, int64_t cpu_weight,
                           bool is_trx_transient);
   /// The staged limits when there are any, else the active ones.
   void get_account_limits(const account_name& account, int64_t& ram_bytes, int64_t& net_weight,
                           int64_t& cpu_weight) const;

   void process_account_limit_updates();
   void set_block_parameters(const elastic_limit_parameters& cpu_limit_parameters,
                             const elastic_limit_parameters& net_limit_parameters);
   void process_block_usage(uint32_t block_num);

   void add_transaction_usage(const boost::container::flat_set<account_name>& accounts, uint64_t cpu_usage_us,
                              uint64_t net_usage_bytes, uint32_t time_slot, bool is_trx_transient);
   void update_account_usage(const boost::container::flat_set<account_name>& accounts, uint32_t time_slot);
   void add_pending_ram_usage(const account_name& account, int64_t ram_delta, bool is_trx_transient);
   void verify_account_ram_usage(const account_name& account) const;
   int64_t get_account_ram_usage(const account_name& account) const;

   std::pair<account_window_limit, bool> get_account_cpu_limit_ex(
       const account_name& account, uint32_t greylist_limit = maximum_greylist_limit,
       const std::optional<block_timestamp_type>& reference_time = {}) const;
   std::pair<account_window_limit, bool> get_account_net_limit_ex(
       const account_name& account, uint32_t greylist_limit = maximum_greylist_limit,
       const std::optional<block_timestamp_type>& reference_time = {}) const;
   std::pair<int64_t, bool> get_account_cpu_limit(const account_name& account,
                                                  uint32_t greylist_limit = maximum_greylist_limit) const;
   std::pair<int64_t, bool> get_account_net_limit(const account_name& account,
                                                  uint32_t greylist_limit = maximum_greylist_limit) const;

   bool is_unlimited_cpu(const account_name& account) const;
   uint64_t get_total_cpu_weight() const;
   uint64_t get_total_net_weight() const;
   uint64_t get_virtual_block_cpu_limit() const;
   uint64_t get_virtual_block_net_limit() const;
   uint64_t get_block_cpu_limit() const;
   uint64_t get_block_net_limit() const;

 private:
   resource_limits_deep_mind* deep_mind(bool is_trx_transient) const { return _get_deep_mind_logger(is_trx_transient); }

   tovarix::database& _db;
   resource_limits_deep_mind_source _get_deep_mind_logger;
};

}  // namespace korvo::chain::resource_limits
