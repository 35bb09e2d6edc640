#pragma once
// The life of one transaction inside the pending block: its undo session, its trace, its NET
// and CPU limits with the accounts that pay them, its deadline, the action traces it
// schedules and runs, the record of its id, the storing of a delayed transaction, and the
// proposals it makes for the block. The controller constructs one per transaction, sets its
// own fields, initialises it once, runs `exec` and `finalize`, then `squash` or `undo`.

#include <korvo/chain/action.hpp>
#include <korvo/chain/action_digests.hpp>
#include <korvo/chain/execution_controller.hpp>
#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/platform_timer.hpp>
#include <korvo/chain/producer_schedule.hpp>
#include <korvo/chain/trace.hpp>
#include <korvo/chain/transaction.hpp>
#include <korvo/chain/transaction_metadata.hpp>
#include <korvo/chain/trx_block_context.hpp>

#include <jx/time.hpp>

#include <tovarix/tovarix.hpp>

#include <boost/container/flat_set.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace korvo::chain {

/// Which limit the transaction's CPU limit came from.
enum class tx_cpu_usage_exceeded_reason : uint32_t {
   account_cpu_limit = 0,
   on_chain_max_transaction_cpu_usage = 1,
   trx_max_cpu_usage_ms = 2,
   node_max_transaction_time = 3,
   speculative_adjusted_max_time = 4,
};

/// The 128-bit sender id under which a delayed transaction is filed: bytes 16 to 31 of the
/// id, little-endian (bytes 16 to 23 the low half).
unsigned __int128 transaction_id_to_sender_id(const transaction_id_type& id);

class transaction_context {
 public:
   using account_name = chain::name;

   /// No limit, for the billed accounts' NET and CPU limits.
   static constexpr int64_t no_account_limit = (int64_t(1) << 62) - 1;
   /// How far ahead an unlimited block deadline is put: 364 days.
   static constexpr int64_t deadline_horizon_us = 31'449'600'000'000;

   transaction_context(execution_controller& c, const packed_transaction& t, const transaction_id_type& trx_id,
                       transaction_checktime_timer&& timer, action_digests_t::store_which_t store_which,
                       jx::time_point start, transaction_metadata::trx_type type);
   ~transaction_context();

   transaction_context(const transaction_context&) = delete;
   transaction_context& operator=(const transaction_context&) = delete;

   // ---- initialisation -------------------------------------------------------------------
   void init_for_input_trx(uint64_t packed_trx_unprunable_size, uint64_t packed_trx_prunable_size);
   void init_for_implicit_trx();
   void init_for_deferred_trx(jx::time_point published);

   // ---- execution and end ----------------------------------------------------------------
   void exec();
   void finalize();
   void squash();
   void undo();
   bool has_undo() const;

   // ---- limits and billing ---------------------------------------------------------------
   /// Throws the exception of the limit reached once the deadline has passed: by the deadline
   /// timer on the process's clock, by `clock` against `deadline` on any other.
   void checktime() const;
   void check_net_usage() const;
   /// (accounts NET limit, accounts CPU limit, NET greylisted, CPU greylisted)
   std::tuple<int64_t, int64_t, bool, bool> max_bandwidth_billed_accounts_can_pay(bool full_elastic_multiplier) const;
   void validate_account_cpu_usage_estimate(int64_t billed_us, int64_t account_cpu_limit, int64_t subjective_billed_us) const;
   void validate_account_cpu_usage(int64_t billed_us, int64_t account_cpu_limit, int64_t subjective_billed_us) const;
   void validate_cpu_usage_to_bill(int64_t billed_us, int64_t account_cpu_limit, bool check_minimum,
                                   int64_t subjective_billed_us) const;
   std::string get_tx_cpu_usage_exceeded_reason_msg(jx::microseconds& limit) const;
   void pause_billing_timer();
   void resume_billing_timer(jx::time_point resume_from = jx::time_point());
   uint32_t update_billed_cpu_time(jx::time_point now);
   void add_ram_usage(account_name account, int64_t ram_delta);

   // ---- action traces and dispatch --------------------------------------------------------
   uint32_t schedule_action(action&& act, account_name receiver, bool context_free, uint32_t creator_action_ordinal,
                            uint32_t closest_unnotified_ancestor_action_ordinal);
   uint32_t schedule_action(const action& act, account_name receiver, bool context_free,
                            uint32_t creator_action_ordinal, uint32_t closest_unnotified_ancestor_action_ordinal);
   uint32_t schedule_action(uint32_t action_ordinal, account_name receiver, bool context_free,
                            uint32_t creator_action_ordinal, uint32_t closest_unnotified_ancestor_action_ordinal);
   action_trace& get_action_trace(uint32_t action_ordinal);
   const action_trace& get_action_trace(uint32_t action_ordinal) const;
   void execute_action(uint32_t action_ordinal, uint32_t recurse_depth);
   void validate_referenced_accounts(const transaction& trx, bool enforce_actor_list) const;
   int64_t set_proposed_producers(std::vector<producer_authority> producers);
   void set_proposed_finalizers(finalizer_policy&& policy);

   // ---- small queries ---------------------------------------------------------------------
   bool is_transient() const {
      return trx_type == transaction_metadata::trx_type::dry_run ||
             trx_type == transaction_metadata::trx_type::read_only;
   }
   bool is_read_only() const { return trx_type == transaction_metadata::trx_type::read_only; }
   /// The controller's deep-mind handler for this transaction (null for transient kinds).
   deep_mind_handler* get_deep_mind_logger() const { return control.get_deep_mind_logger(is_transient()); }

 // ---- internal steps (public for the tests that drive them one by one) ----------------------
   void init(uint64_t initial_net_usage);
   [[noreturn]] void disallow_transaction_extensions(const char* error_msg) const;
   /// Adds the id to the input-transaction list; a duplicate throws tx_duplicate.
   void record_transaction(const transaction_id_type& trx_id, jx::time_point_sec expire);
   /// Stores the whole transaction as a delayed transaction row.
   void schedule_transaction();
   /// The part of construction that `reset` repeats.
   void initialize();
   /// Prepares the second attempt of `exec` after a compilation interrupt.
   void reset();
   /// Arms the deadline timer for `t`. The timer counts real time, so on a clock other than the
   /// process's it is armed without an end: it only carries interrupts, and `checktime` reads
   /// the clock, so that no pause of the machine spends a budget that clock does not move.
   void start_deadline_timer(jx::time_point t);

   // ---- fields, in order ------------------------------------------------------------------
   execution_controller& control;
   const packed_transaction& packed_trx;
   const transaction_id_type& id;
   /// The clock the start, the deadline and the measured billing read: the controller's; a test
   /// that makes a context by hand may set another before `init`.
   std::function<jx::time_point()> clock;
   std::optional<tovarix::database::session> undo_session;
   /// Nested inside `undo_session` around the execution, so that a retry after a compilation
   /// interrupt takes back only what the first attempt did, not the initialisation's writes.
   std::optional<tovarix::database::session> exec_session;
   transaction_trace_ptr trace;
   jx::time_point start;
   jx::time_point published;
   action_digests_t action_digests;
   boost::container::flat_set<account_name> billed_accounts;
   boost::container::flat_set<account_name> ram_checked_accounts;
   jx::microseconds delay;
   bool is_input = false;
   bool apply_context_free = true;
   bool enforce_access_lists = true;
   jx::time_point block_deadline = jx::time_point::maximum();
   jx::microseconds leeway = jx::microseconds(31'000);
   int64_t billed_cpu_time_us = 0;
   int64_t subjective_cpu_us = 0;
   bool explicit_billing = false;
   transaction_checktime_timer deadline_timer;
   bool initialized = false;
   const transaction_metadata::trx_type trx_type;
   uint64_t net_limit = 0;
   bool net_limit_due_to_block = true;
   bool net_limit_due_to_greylist = false;
   uint64_t checked_net_limit = 0;
   uint64_t initial_net_usage = 0;
   bool cpu_limit_due_to_greylist = false;
   jx::microseconds subjective_max_time;
   jx::time_point paused_at;
   jx::microseconds initial_objective_cpu_limit;
   jx::microseconds objective_cpu_limit;
   jx::time_point deadline = jx::time_point::maximum();
   int64_t deadline_exception_code = 3080005;
   int64_t billing_timer_exception_code = 3080005;
   jx::time_point billing_start;
   jx::microseconds billed_at_pause;
   trx_block_context block_context;
   tx_cpu_usage_exceeded_reason tx_cpu_usage_reason = tx_cpu_usage_exceeded_reason::account_cpu_limit;

 private:
   /// One attempt of `exec`: schedules and runs the actions, or stores the delayed transaction.
   void exec_body();
   void close_exec_session();
};

}  // namespace korvo::chain
