#pragma once
// The context on which one action is applied: it runs the action for its receiver and for
// every account notified on the way (native handler first, then contract code), records the
// receipt, digests and trace of each run, queues the notifications and inline actions the
// runs send, keeps the contract tables the action reads and writes with the integer
// iterators handed to contract code, and schedules and cancels deferred transactions. The
// transaction context makes one per action ordinal, calls `exec` once and destroys it.
//
// The host functions reach it through `webassembly::host_context`; the native handlers and
// the transaction context use its members directly.

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/action.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/execution_controller.hpp>
#include <korvo/chain/iterator_cache.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/secondary_index.hpp>
#include <korvo/chain/trace.hpp>
#include <korvo/chain/transaction.hpp>
#include <korvo/chain/webassembly/host_context.hpp>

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

class apply_context : public webassembly::host_context {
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
   ~apply_context() override;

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
   /// Also the host function: one override serves both.
   void require_recipient(account_name recipient) override;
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
   /// Also the host function: one override serves both.
   void db_remove_i64(int32_t iterator) override;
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

   // ---- the host functions' view of this context ------------------------------------------
   /// Context-free flag, privileged flag and receiver of the running action.
   webassembly::action_facts facts() const override;
   /// Throws the deadline exception once the transaction's deadline has passed.
   void checktime() override;
   /// Whether the block is being produced here (subjective limits apply).
   bool is_speculative_block() const override;
   uint32_t subjective_signature_length_limit() const override;
   bool all_subjective_mitigations_disabled() const override;
   /// The protocol state's count of usable key kinds (2, or 3 once WebAuthn keys are active).
   uint32_t num_supported_key_types() const override;
   /// Whether contract console output is kept on this node.
   bool console_enabled() const override;
   /// Appends to the action's console text.
   void append_console(std::string_view text) override;

   // Action data and return value
   int32_t read_action_data(std::span<char> memory) override;
   int32_t action_data_size() override;
   name current_receiver() override;
   void set_action_return_value(std::span<const char> packed_blob) override;

   // Authorization
   void require_auth(name account) override;
   void require_auth2(name account, name permission) override;
   bool has_auth(name account) override;
   // void require_recipient(name recipient): declared above
   bool is_account(name account) override;
   uint32_t get_code_hash(name account, uint32_t struct_version, std::span<char> packed_result) override;

   // Time, features, sender and block
   uint64_t current_time() override;
   uint64_t publication_time() override;
   bool is_feature_activated(const jx::sha256* feature_digest) override;
   name get_sender() override;
   uint32_t get_block_num() override;

   // Transaction data
   int32_t read_transaction(std::span<char> data) override;
   int32_t transaction_size() override;
   int32_t expiration() override;
   int32_t tapos_block_num() override;
   int32_t tapos_block_prefix() override;
   int32_t get_action(uint32_t type, uint32_t index, std::span<char> buffer) override;

   // Context-free data
   int32_t get_context_free_data(uint32_t index, std::span<char> buffer) override;

   // Inline and deferred sending
   void send_inline(std::span<const char> data) override;
   void send_context_free_inline(std::span<const char> data) override;
   void send_deferred(const unsigned __int128* sender_id, name payer, std::span<const char> data, uint32_t replace_existing) override;
   bool cancel_deferred(const unsigned __int128* sender_id) override;

   // Permissions
   bool check_transaction_authorization(std::span<const char> trx_data, std::span<const char> pubkeys_data, std::span<const char> perms_data) override;
   bool check_permission_authorization(name account, name permission, std::span<const char> pubkeys_data, std::span<const char> perms_data, uint64_t delay_us) override;
   int64_t get_permission_last_used(name account, name permission) override;
   int64_t get_account_creation_time(name account) override;

   // Contract tables
   int32_t db_store_i64(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, std::span<const char> buffer) override;
   void db_update_i64(int32_t itr, uint64_t payer, std::span<const char> buffer) override;
   // void db_remove_i64(int32_t itr): declared above
   int32_t db_get_i64(int32_t itr, std::span<char> buffer) override;
   int32_t db_next_i64(int32_t itr, uint64_t* primary) override;
   int32_t db_previous_i64(int32_t itr, uint64_t* primary) override;
   int32_t db_find_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) override;
   int32_t db_lowerbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) override;
   int32_t db_upperbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) override;
   int32_t db_end_i64(uint64_t code, uint64_t scope, uint64_t table) override;
   int32_t db_idx64_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const uint64_t* secondary) override;
   void db_idx64_update(int32_t iterator, uint64_t payer, const uint64_t* secondary) override;
   void db_idx64_remove(int32_t iterator) override;
   int32_t db_idx64_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const uint64_t* secondary, uint64_t* primary) override;
   int32_t db_idx64_find_primary(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t primary) override;
   int32_t db_idx64_lowerbound(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t* primary) override;
   int32_t db_idx64_upperbound(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t* primary) override;
   int32_t db_idx64_end(uint64_t code, uint64_t scope, uint64_t table) override;
   int32_t db_idx64_next(int32_t iterator, uint64_t* primary) override;
   int32_t db_idx64_previous(int32_t iterator, uint64_t* primary) override;
   int32_t db_idx128_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const unsigned __int128* secondary) override;
   void db_idx128_update(int32_t iterator, uint64_t payer, const unsigned __int128* secondary) override;
   void db_idx128_remove(int32_t iterator) override;
   int32_t db_idx128_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const unsigned __int128* secondary, uint64_t* primary) override;
   int32_t db_idx128_find_primary(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t primary) override;
   int32_t db_idx128_lowerbound(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t* primary) override;
   int32_t db_idx128_upperbound(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t* primary) override;
   int32_t db_idx128_end(uint64_t code, uint64_t scope, uint64_t table) override;
   int32_t db_idx128_next(int32_t iterator, uint64_t* primary) override;
   int32_t db_idx128_previous(int32_t iterator, uint64_t* primary) override;
   int32_t db_idx256_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, std::span<const unsigned __int128> secondary) override;
   void db_idx256_update(int32_t iterator, uint64_t payer, std::span<const unsigned __int128> secondary) override;
   void db_idx256_remove(int32_t iterator) override;
   int32_t db_idx256_find_secondary(uint64_t code, uint64_t scope, uint64_t table, std::span<const unsigned __int128> secondary, uint64_t* primary) override;
   int32_t db_idx256_find_primary(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t primary) override;
   int32_t db_idx256_lowerbound(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t* primary) override;
   int32_t db_idx256_upperbound(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t* primary) override;
   int32_t db_idx256_end(uint64_t code, uint64_t scope, uint64_t table) override;
   int32_t db_idx256_next(int32_t iterator, uint64_t* primary) override;
   int32_t db_idx256_previous(int32_t iterator, uint64_t* primary) override;
   int32_t db_idx_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const float64_t* secondary) override;
   void db_idx_double_update(int32_t iterator, uint64_t payer, const float64_t* secondary) override;
   void db_idx_double_remove(int32_t iterator) override;
   int32_t db_idx_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const float64_t* secondary, uint64_t* primary) override;
   int32_t db_idx_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t primary) override;
   int32_t db_idx_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t* primary) override;
   int32_t db_idx_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t* primary) override;
   int32_t db_idx_double_end(uint64_t code, uint64_t scope, uint64_t table) override;
   int32_t db_idx_double_next(int32_t iterator, uint64_t* primary) override;
   int32_t db_idx_double_previous(int32_t iterator, uint64_t* primary) override;
   int32_t db_idx_long_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const float128_t* secondary) override;
   void db_idx_long_double_update(int32_t iterator, uint64_t payer, const float128_t* secondary) override;
   void db_idx_long_double_remove(int32_t iterator) override;
   int32_t db_idx_long_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const float128_t* secondary, uint64_t* primary) override;
   int32_t db_idx_long_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t primary) override;
   int32_t db_idx_long_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t* primary) override;
   int32_t db_idx_long_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t* primary) override;
   int32_t db_idx_long_double_end(uint64_t code, uint64_t scope, uint64_t table) override;
   int32_t db_idx_long_double_next(int32_t iterator, uint64_t* primary) override;
   int32_t db_idx_long_double_previous(int32_t iterator, uint64_t* primary) override;

   // Privileged settings
   void preactivate_feature(const jx::sha256* feature_digest) override;
   void set_resource_limits(name account, int64_t ram_bytes, int64_t net_weight, int64_t cpu_weight) override;
   void get_resource_limits(name account, int64_t* ram_bytes, int64_t* net_weight, int64_t* cpu_weight) override;
   uint32_t get_parameters_packed(std::span<const char> packed_parameter_ids, std::span<char> packed_parameters) override;
   void set_parameters_packed(std::span<const char> packed_parameters) override;
   uint32_t get_wasm_parameters_packed(std::span<char> packed_parameters, uint32_t max_version) override;
   void set_wasm_parameters_packed(std::span<const char> packed_parameters) override;
   int64_t set_proposed_producers(std::span<const char> packed_producer_schedule) override;
   int64_t set_proposed_producers_ex(uint64_t packed_producer_format, std::span<const char> packed_producer_schedule) override;
   uint32_t get_blockchain_parameters_packed(std::span<char> packed_blockchain_parameters) override;
   void set_blockchain_parameters_packed(std::span<const char> packed_blockchain_parameters) override;
   bool is_privileged(name account) override;
   void set_privileged(name account, bool is_priv) override;
   void set_finalizers(uint64_t packed_finalizer_format, std::span<const char> packed_finalizer_policy) override;

   // Producers
   int32_t get_active_producers(std::span<name> producers) override;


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
