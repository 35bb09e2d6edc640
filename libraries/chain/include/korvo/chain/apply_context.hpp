#pragma once
// The context on which one action is applied: it runs the action for its receiver and for
// every account notified on the way (native handler first, then contract code), records the
// receipt, digests and trace of each run, queues the notifications and inline actions the
// runs send, keeps the contract tables the action reads and writes with the integer
// iterators handed to contract code, and schedules and cancels deferred transactions. The
// transaction context makes one per action ordinal, calls `exec` once and destroys it.
//
// The host functions reach it through `webassembly::apply_context_host`; the native handlers
// and the transaction context use its members directly.

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/action.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/execution_controller.hpp>
#include <korvo/chain/iterator_cache.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/secondary_index.hpp>
#include <korvo/chain/trace.hpp>
#include <korvo/chain/transaction.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/time.hpp>

#include <tovarix/tovarix.hpp>

#include <boost/container/flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvo::chain {

class transaction_context;

class apply_context {
 public:
   using account_name = chain::name;

   template <typename T>
   using iterator_cache = chain::iterator_cache<T>;

   /// The secondary-index rows of one key type: lookups, steps and writes, with its own
   /// iterator numbering. `KeyOut` is how a key is handed back to the caller, `KeyIn` how it
   /// is taken in (for 256-bit keys, pointers to the first of two 128-bit words).
   template <typename ObjectType,
             typename KeyOut = std::add_lvalue_reference_t<typename ObjectType::secondary_key_type>,
             typename KeyIn = std::add_lvalue_reference_t<std::add_const_t<typename ObjectType::secondary_key_type>>>
   class generic_index {
    public:
      using object_type = ObjectType;
      using secondary_key_type = typename ObjectType::secondary_key_type;
      using secondary_key_proxy_type = KeyOut;
      using secondary_key_proxy_const_type = KeyIn;

      explicit generic_index(apply_context& c) : apply_ctx(c) {}

      // writes
      int32_t store(uint64_t scope, uint64_t table, const account_name& payer, uint64_t id,
                    secondary_key_proxy_const_type value);
      void update(int32_t iterator, account_name payer, secondary_key_proxy_const_type secondary);
      void remove(int32_t iterator);

      // lookups and steps
      int32_t find_secondary(uint64_t code, uint64_t scope, uint64_t table, secondary_key_proxy_const_type secondary,
                             uint64_t& primary);
      int32_t find_primary(uint64_t code, uint64_t scope, uint64_t table, secondary_key_proxy_type secondary,
                           uint64_t primary);
      int32_t lowerbound_secondary(uint64_t code, uint64_t scope, uint64_t table, secondary_key_proxy_type secondary,
                                   uint64_t& primary);
      int32_t upperbound_secondary(uint64_t code, uint64_t scope, uint64_t table, secondary_key_proxy_type secondary,
                                   uint64_t& primary);
      int32_t end_secondary(uint64_t code, uint64_t scope, uint64_t table);
      int32_t next_secondary(int32_t iterator, uint64_t& primary);
      int32_t previous_secondary(int32_t iterator, uint64_t& primary);

      apply_context& apply_ctx;
      iterator_cache<ObjectType> row_cache;
   };

   apply_context(execution_controller& con, transaction_context& trx_ctx, uint32_t action_ordinal,
                 uint32_t depth = 0);
   ~apply_context();

   apply_context(const apply_context&) = delete;
   apply_context& operator=(const apply_context&) = delete;

   // ---- execution ---------------------------------------------------------------------------
   /// Runs the action for all its receivers, then its context-free inline and inline actions.
   void exec();
   /// One receiver run for the current `receiver` and `action_ordinal`.
   void exec_one();
   void finalize_trace(action_trace& trace, const jx::time_point& start);
   uint64_t next_global_sequence();
   uint64_t next_recv_sequence(const account_metadata_object& receiver_account);
   uint64_t next_auth_sequence(account_name actor);

   // ---- authorization, notifications and inline actions ------------------------------------
   void require_authorization(const account_name& account);
   void require_authorization(const account_name& account, const name& permission);
   bool has_authorization(const account_name& account) const;
   void require_recipient(account_name recipient);
   bool has_recipient(account_name account) const;
   uint32_t schedule_action(uint32_t ordinal_of_action_to_schedule, account_name receiver, bool context_free);
   uint32_t schedule_action(action&& act_to_schedule, account_name receiver, bool context_free);
   void execute_inline(action&& a);
   void execute_context_free_inline(action&& a);
   account_name get_sender() const;

   // ---- action queries ----------------------------------------------------------------------
   int32_t get_action(uint32_t type, uint32_t index, char* buffer, std::size_t buffer_size) const;
   int32_t get_context_free_data(uint32_t index, char* buffer, std::size_t buffer_size) const;
   bool is_account(const account_name& account) const;
   void get_code_hash(account_name account, uint64_t& code_sequence, jx::sha256& code_hash, uint8_t& vm_type,
                      uint8_t& vm_version) const;
   std::vector<account_name> get_active_producers() const;
   bool is_zul_vm_oc_whitelisted() const;
   bool should_use_zul_vm_oc() const;

   // ---- contract tables and RAM billing -----------------------------------------------------
   const table_id_object* find_table(name code, name scope, name table);
   const table_id_object& find_or_create_table(name code, name scope, name table, const account_name& payer);
   void remove_table(const table_id_object& tid);
   void update_db_usage(const account_name& payer, int64_t delta);
   /// Charges (or refunds) RAM through the transaction and notes it in `account_ram_deltas`.
   void add_ram_usage(account_name account, int64_t ram_delta);

   // ---- primary-key rows --------------------------------------------------------------------
   int32_t db_store_i64(name scope, name table, const account_name& payer, uint64_t id, const char* buffer,
                        std::size_t buffer_size);
   int32_t db_store_i64(name code, name scope, name table, const account_name& payer, uint64_t id,
                        const char* buffer, std::size_t buffer_size);
   void db_update_i64(int32_t iterator, account_name payer, const char* buffer, std::size_t buffer_size);
   void db_remove_i64(int32_t iterator);
   int32_t db_get_i64(int32_t iterator, char* buffer, std::size_t buffer_size);
   int32_t db_next_i64(int32_t iterator, uint64_t& primary);
   int32_t db_previous_i64(int32_t iterator, uint64_t& primary);
   int32_t db_find_i64(name code, name scope, name table, uint64_t id);
   int32_t db_lowerbound_i64(name code, name scope, name table, uint64_t id);
   int32_t db_upperbound_i64(name code, name scope, name table, uint64_t id);
   int32_t db_end_i64(name code, name scope, name table);

   // ---- deferred transactions ---------------------------------------------------------------
   void schedule_deferred_transaction(const uint128_t& sender_id, account_name payer, transaction&& trx,
                                      bool replace_existing);
   bool cancel_deferred_transaction(const uint128_t& sender_id, account_name sender);

   // ---- fields, in order --------------------------------------------------------------------
   execution_controller& control;
   tovarix::database& db;
   transaction_context& trx_context;
   /// The action being applied: the `act` of a trace the transaction context holds. Scheduling
   /// may move the traces, so every scheduling call sets it again.
   const action* act = nullptr;
   account_name receiver;
   uint32_t recurse_depth = 0;
   uint32_t first_receiver_action_ordinal = 0;
   uint32_t action_ordinal = 0;
   bool privileged = false;
   bool context_free = false;
   std::vector<char> action_return_value;
   generic_index<index64_object> idx64;
   generic_index<index128_object> idx128;
   generic_index<index256_object, uint128_t*, const uint128_t*> idx256;
   generic_index<index_double_object> idx_double;
   generic_index<index_long_double_object> idx_long_double;
   iterator_cache<key_value_object> keyval_cache;
   /// Every receiver of the action, in order of notification; entry 0 is the first receiver.
   std::vector<std::pair<account_name, uint32_t>> notified;
   std::vector<uint32_t> inline_actions;
   std::vector<uint32_t> cfa_inline_actions;
   std::string pending_console_output;
   boost::container::flat_set<account_delta> account_ram_deltas;
};

/// Logs a receiver's console output at debug level between the BEGIN and END framing lines.
void print_debug(name receiver, const action_trace& trace);

}  // namespace korvo::chain
