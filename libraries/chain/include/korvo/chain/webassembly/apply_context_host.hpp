/*
 * Carries out the work of a contract's host functions by overriding the virtual members of
 * `host_context` and directing them at one `apply_context`.
 * `apply_context_runtime_policy::with_host` builds such an object on the stack for a run and wraps
 * it in an `interface` together with the thread's linear memory; `apply_execution_context` holds
 * one as a member for compiled code. Input arrives as values, names, const spans and const
 * pointers, and answers leave through the return value or through writable spans and pointers. The
 * class adds no data beyond the reference to the action, so whatever must last from one call to
 * the next has to live outside it.
 */
#pragma once
// The running action as the host functions see it: the `host_context` of one contract run,
// bound to the action context that runs it. Each member is the host function's work on the
// action context once the call layer has checked the arguments.

#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/webassembly/host_context.hpp>

namespace korvo::chain::webassembly {

// Every member is marked `override`, so a signature that drifts from `host_context` fails to
// compile instead of silently becoming a separate function. A new host function therefore has to
// be declared in the base as well as here.
class apply_context_host final : public host_context {
 public:
   // Only binds the reference, so the action context must outlive the host. `with_host` relies on
   // this exact shape, as it creates its `Host` from an `apply_context&` and nothing else.
   explicit apply_context_host(apply_context& context) : context(context) {}
   /// Defined beside the first group of members: the class's table of members is emitted there.
   ~apply_context_host() override;
   // A copy would be a second host acting on the same action. Declaring this deleted also
   // suppresses the implicit move, so the object stays where the run created it and is handed on
   // by reference.
   apply_context_host(const apply_context_host&) = delete;
   apply_context_host& operator=(const apply_context_host&) = delete;

   /// Context-free flag, privileged flag and receiver of the running action.
   action_facts facts() const override;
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
   // The thread's linear memory is reused by later runs, so a blob that views it has to be copied
   // if the value is needed after this run.
   void set_action_return_value(std::span<const char> packed_blob) override;

   // Authorization
   void require_auth(name account) override;
   // Like `require_auth`, this returns nothing, so a missing authorization can only be reported by
   // throwing. `has_auth` is the form that hands the answer back and lets the contract decide.
   void require_auth2(name account, name permission) override;
   bool has_auth(name account) override;
   void require_recipient(name recipient) override;
   bool is_account(name account) override;
   uint32_t get_code_hash(name account, uint32_t struct_version, std::span<char> packed_result) override;

   // Time, features, sender and block
   uint64_t current_time() override;
   uint64_t publication_time() override;
   // The digest comes by address because a 32-byte hash fits no wasm value type.
   bool is_feature_activated(const jx::sha256* feature_digest) override;
   name get_sender() override;
   uint32_t get_block_num() override;

   // Transaction data
   int32_t read_transaction(std::span<char> data) override;
   int32_t transaction_size() override;
   int32_t expiration() override;
   int32_t tapos_block_num() override;
   int32_t tapos_block_prefix() override;
   // Both selectors are unsigned, so a contract that passes -1 as a wasm i32 is seen here as
   // asking for index 4294967295. Range checks need an upper bound only.
   int32_t get_action(uint32_t type, uint32_t index, std::span<char> buffer) override;

   // Context-free data
   int32_t get_context_free_data(uint32_t index, std::span<char> buffer) override;

   // Inline and deferred sending
   void send_inline(std::span<const char> data) override;
   void send_context_free_inline(std::span<const char> data) override;
   // A 128-bit id has no wasm value type and so travels by pointer. `replace_existing` is a flag
   // in a `uint32_t`, since wasm has no boolean parameter either.
   void send_deferred(const unsigned __int128* sender_id, name payer, std::span<const char> data, uint32_t replace_existing) override;
   bool cancel_deferred(const unsigned __int128* sender_id) override;

   // Permissions
   bool check_transaction_authorization(std::span<const char> trx_data, std::span<const char> pubkeys_data, std::span<const char> perms_data) override;
   // The delay is in microseconds, so 1.5 seconds is 1500000. It is unsigned: a contract passing
   // -1 as an i64 asks about a delay of 18446744073709551615.
   bool check_permission_authorization(name account, name permission, std::span<const char> pubkeys_data, std::span<const char> perms_data, uint64_t delay_us) override;
   int64_t get_permission_last_used(name account, name permission) override;
   int64_t get_account_creation_time(name account) override;

   // Contract tables
   int32_t db_store_i64(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, std::span<const char> buffer) override;
   // Neither the store nor this update takes a `code`, unlike the lookups below, so a contract has
   // no parameter with which to name another contract's table for writing. The row is identified
   // by the iterator alone, and its primary id cannot be changed here.
   void db_update_i64(int32_t itr, uint64_t payer, std::span<const char> buffer) override;
   void db_remove_i64(int32_t itr) override;
   int32_t db_get_i64(int32_t itr, std::span<char> buffer) override;
   // Gives two results: the neighbour's iterator as the return value and its primary key through
   // `primary`.
   int32_t db_next_i64(int32_t itr, uint64_t* primary) override;
   int32_t db_previous_i64(int32_t itr, uint64_t* primary) override;
   int32_t db_find_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) override;
   int32_t db_lowerbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) override;
   int32_t db_upperbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) override;
   // Takes no id because the result belongs to the table as a whole, not to a row.
   int32_t db_end_i64(uint64_t code, uint64_t scope, uint64_t table) override;
   int32_t db_idx64_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const uint64_t* secondary) override;
   // Changes the payer and the secondary key only. With no id among the parameters, an entry keeps
   // the primary key it was stored with.
   void db_idx64_update(int32_t iterator, uint64_t payer, const uint64_t* secondary) override;
   void db_idx64_remove(int32_t iterator) override;
   // Searches by secondary key: `secondary` is const input and the matching primary key goes out
   // through `primary`.
   int32_t db_idx64_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const uint64_t* secondary, uint64_t* primary) override;
   // The reverse lookup: `primary` is the input, passed by value, and `secondary` is where the key
   // found is written.
   int32_t db_idx64_find_primary(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t primary) override;
   // `secondary` works in both directions. It is the only parameter that can bring in the search
   // key, and it is writable so that the key found can replace it; a caller that still needs its
   // search key should keep a copy.
   int32_t db_idx64_lowerbound(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t* primary) override;
   int32_t db_idx64_upperbound(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t* primary) override;
   int32_t db_idx64_end(uint64_t code, uint64_t scope, uint64_t table) override;
   // Stepping reports the primary key but not the secondary one. To learn that as well, the caller
   // can pass the primary key to `db_idx64_find_primary`.
   int32_t db_idx64_next(int32_t iterator, uint64_t* primary) override;
   int32_t db_idx64_previous(int32_t iterator, uint64_t* primary) override;
   // The 128-bit index repeats the ten operations of the 64-bit one with a wider key, so a change
   // to the contract of one family usually has to be made in all five.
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
   // A 256-bit key is a span of 128-bit words, two of them for a full key. The span's length is
   // known only at run time, so the type itself does not guarantee that count.
   int32_t db_idx256_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, std::span<const unsigned __int128> secondary) override;
   void db_idx256_update(int32_t iterator, uint64_t payer, std::span<const unsigned __int128> secondary) override;
   void db_idx256_remove(int32_t iterator) override;
   int32_t db_idx256_find_secondary(uint64_t code, uint64_t scope, uint64_t table, std::span<const unsigned __int128> secondary, uint64_t* primary) override;
   int32_t db_idx256_find_primary(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t primary) override;
   // As in the other index families the key is both input and output, here written back word by
   // word through the same span.
   int32_t db_idx256_lowerbound(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t* primary) override;
   int32_t db_idx256_upperbound(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t* primary) override;
   int32_t db_idx256_end(uint64_t code, uint64_t scope, uint64_t table) override;
   int32_t db_idx256_next(int32_t iterator, uint64_t* primary) override;
   int32_t db_idx256_previous(int32_t iterator, uint64_t* primary) override;
   // Floating-point keys are passed by address as `float64_t` rather than as a native `double`,
   // which keeps this interface free of host floating-point arguments.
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
   // `float128_t` has no wasm counterpart, so here passing by address is a necessity and not just
   // a matter of keeping the families alike.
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
   // Returns nothing, so the three pointers are the only way out for the limits, and each needs
   // its own writable 64-bit slot.
   void get_resource_limits(name account, int64_t* ram_bytes, int64_t* net_weight, int64_t* cpu_weight) override;
   // The first span lists the wanted parameter ids and the second receives their values; only the
   // second is writable.
   uint32_t get_parameters_packed(std::span<const char> packed_parameter_ids, std::span<char> packed_parameters) override;
   void set_parameters_packed(std::span<const char> packed_parameters) override;
   uint32_t get_wasm_parameters_packed(std::span<char> packed_parameters, uint32_t max_version) override;
   void set_wasm_parameters_packed(std::span<const char> packed_parameters) override;
   int64_t set_proposed_producers(std::span<const char> packed_producer_schedule) override;
   // Adds a format number to the plain form above, so the bytes of the schedule can be read
   // according to a stated layout.
   int64_t set_proposed_producers_ex(uint64_t packed_producer_format, std::span<const char> packed_producer_schedule) override;
   uint32_t get_blockchain_parameters_packed(std::span<char> packed_blockchain_parameters) override;
   void set_blockchain_parameters_packed(std::span<const char> packed_blockchain_parameters) override;
   bool is_privileged(name account) override;
   void set_privileged(name account, bool is_priv) override;
   void set_finalizers(uint64_t packed_finalizer_format, std::span<const char> packed_finalizer_policy) override;

   // Producers
   int32_t get_active_producers(std::span<name> producers) override;



   // Borrowed, never owned. Being a reference it cannot be rebound, so a host serves one action
   // for its whole life and another action needs another host.
   apply_context& context;
};

}  // namespace korvo::chain::webassembly
