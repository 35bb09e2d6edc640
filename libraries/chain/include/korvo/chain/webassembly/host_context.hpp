/*
 * Cuts the host functions loose from the concrete action context: they call an abstract class, and
 * whoever implements it supplies the state. The first group answers questions about the running
 * action, such as the facts that run_checks compares with a member's flags, and offers the
 * deadline check and console output. The second group does the work on chain state and is reached
 * after the thunk has converted the arguments and run the checks chosen for the member. Spans and
 * pointers handed in refer to a contract's memory or to a temporary copy of it, so they hold for
 * the duration of the call only.
 */
#pragma once
// What the host functions need of the running action: the facts the call checks read, the
// deadline, the block-production switches, console output, and the operations of the action
// context behind the members that touch chain state. The action context implements it; tests
// use fakes.

#include <korvo/chain/name.hpp>
#include <korvo/chain/webassembly/preconditions.hpp>

#include <jx/crypto/sha256.hpp>

#include <softfloat/types.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace korvo::chain::webassembly {

// Every operation is pure virtual, so adding one stops each implementation, test fakes included,
// from being instantiated until it defines it.
class host_context {
 public:
   // Virtual so that deleting an implementation through a host_context pointer runs its own
   // destructor.
   virtual ~host_context() = default;

   // ---- read by the call checks and by the self-contained members --------------------------

   /// Context-free flag, privileged flag and receiver of the running action.
   virtual action_facts facts() const = 0;
   /// Throws the deadline exception once the transaction's deadline has passed.
   virtual void checktime() = 0;
   /// Whether the block is being produced here (subjective limits apply).
   virtual bool is_speculative_block() const = 0;
   // A limit of the local node, not a rule of the chain. It belongs with is_speculative_block:
   // applied to a block that is already made, it could let nodes with different settings disagree
   // about the same transaction.
   virtual uint32_t subjective_signature_length_limit() const = 0;
   virtual bool all_subjective_mitigations_disabled() const = 0;
   /// The protocol state's count of usable key kinds (2, or 3 once WebAuthn keys are active).
   virtual uint32_t num_supported_key_types() const = 0;
   /// Whether contract console output is kept on this node.
   virtual bool console_enabled() const = 0;
   /// Appends to the action's console text.
   virtual void append_console(std::string_view text) = 0;

   // ---- the members that work on chain state, with the arguments already checked -----------

   // Action data and return value
   virtual int32_t read_action_data(std::span<char> memory) = 0;
   // Lets a caller size its buffer first and then pass read_action_data a span of that many bytes.
   virtual int32_t action_data_size() = 0;
   // Has to agree with the receiver in facts(): that one feeds the call checks, this one is the
   // answer given to the contract.
   virtual name current_receiver() = 0;
   // The bytes lie in the contract's memory, which it can overwrite as soon as the call returns.
   // An implementation that needs them later must copy them.
   virtual void set_action_return_value(std::span<const char> packed_blob) = 0;

   // Authorization
   virtual void require_auth(name account) = 0;
   // Like the other void operations, this can refuse only by throwing, and the exception then
   // passes through the thunk and leaves the arguments on the stack.
   virtual void require_auth2(name account, name permission) = 0;
   // The asking form of require_auth: the answer comes back as a bool, pushed as 1 or 0, and the
   // contract decides what to do with it.
   virtual bool has_auth(name account) = 0;
   virtual void require_recipient(name recipient) = 0;
   virtual bool is_account(name account) = 0;
   // The result is a packed byte record and not a host struct, so no host layout or padding
   // becomes visible to contracts. The span's size limits what may be written.
   virtual uint32_t get_code_hash(name account, uint32_t struct_version, std::span<char> packed_result) = 0;

   // Time, features, sender and block
   virtual uint64_t current_time() = 0;
   virtual uint64_t publication_time() = 0;
   // The digest may be an aligned copy that ends with the call, so the pointer must not be kept.
   virtual bool is_feature_activated(const jx::sha256* feature_digest) = 0;
   // A name goes back to the contract as its 64-bit value in an i64.
   virtual name get_sender() = 0;
   virtual uint32_t get_block_num() = 0;

   // Transaction data
   virtual int32_t read_transaction(std::span<char> data) = 0;
   virtual int32_t transaction_size() = 0;
   virtual int32_t expiration() = 0;
   virtual int32_t tapos_block_num() = 0;
   // Signed only in its C++ type: the thunk pushes the bit pattern unchanged. A prefix of
   // 0xFFFFFFFE is returned here as -2 and reaches the contract as 0xFFFFFFFE.
   virtual int32_t tapos_block_prefix() = 0;
   virtual int32_t get_action(uint32_t type, uint32_t index, std::span<char> buffer) = 0;

   // Context-free data
   virtual int32_t get_context_free_data(uint32_t index, std::span<char> buffer) = 0;

   // Inline and deferred sending
   virtual void send_inline(std::span<const char> data) = 0;
   virtual void send_context_free_inline(std::span<const char> data) = 0;
   // WebAssembly's basic number types end at 64 bits, so the 128-bit id comes by pointer.
   // replace_existing is a uint32_t and not a bool, so the contract's exact value arrives: a 2
   // stays 2.
   virtual void send_deferred(const unsigned __int128* sender_id, name payer, std::span<const char> data, uint32_t replace_existing) = 0;
   virtual bool cancel_deferred(const unsigned __int128* sender_id) = 0;

   // Permissions
   virtual bool check_transaction_authorization(std::span<const char> trx_data, std::span<const char> pubkeys_data, std::span<const char> perms_data) = 0;
   // delay_us is unsigned. A contract that passes -1 as a signed number is seen here with
   // 18446744073709551615, so sums with it can wrap around.
   virtual bool check_permission_authorization(name account, name permission, std::span<const char> pubkeys_data, std::span<const char> perms_data, uint64_t delay_us) = 0;
   virtual int64_t get_permission_last_used(name account, name permission) = 0;
   virtual int64_t get_account_creation_time(name account) = 0;

   // Contract tables
   virtual int32_t db_store_i64(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, std::span<const char> buffer) = 0;
   // No table or id is given, so the implementation must be able to get from an iterator back to
   // its row.
   virtual void db_update_i64(int32_t itr, uint64_t payer, std::span<const char> buffer) = 0;
   virtual void db_remove_i64(int32_t itr) = 0;
   virtual int32_t db_get_i64(int32_t itr, std::span<char> buffer) = 0;
   // The new position is the return value and the key goes out through primary. The two belong
   // together, so an implementation should settle the iterator before it writes the key.
   virtual int32_t db_next_i64(int32_t itr, uint64_t* primary) = 0;
   virtual int32_t db_previous_i64(int32_t itr, uint64_t* primary) = 0;
   virtual int32_t db_find_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) = 0;
   virtual int32_t db_lowerbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) = 0;
   virtual int32_t db_upperbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) = 0;
   // Takes no key, since the end position belongs to the table as a whole and not to a row.
   virtual int32_t db_end_i64(uint64_t code, uint64_t scope, uint64_t table) = 0;
   // Each key type has its own ten functions spelled out, because a virtual function cannot be a
   // template. A change to one family usually has to be repeated in the other four.
   virtual int32_t db_idx64_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const uint64_t* secondary) = 0;
   virtual void db_idx64_update(int32_t iterator, uint64_t payer, const uint64_t* secondary) = 0;
   virtual void db_idx64_remove(int32_t iterator) = 0;
   virtual int32_t db_idx64_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const uint64_t* secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx64_find_primary(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t primary) = 0;
   // The bound calls read the search key from secondary and may overwrite it, so an implementation
   // has to take the key out before it writes a result there.
   virtual int32_t db_idx64_lowerbound(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx64_upperbound(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx64_end(uint64_t code, uint64_t scope, uint64_t table) = 0;
   virtual int32_t db_idx64_next(int32_t iterator, uint64_t* primary) = 0;
   virtual int32_t db_idx64_previous(int32_t iterator, uint64_t* primary) = 0;
   // A host __int128 needs 16-byte alignment, which a contract's address need not have. The
   // argument proxies bridge this with an aligned copy, so an implementation can read through the
   // pointer directly.
   virtual int32_t db_idx128_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const unsigned __int128* secondary) = 0;
   virtual void db_idx128_update(int32_t iterator, uint64_t payer, const unsigned __int128* secondary) = 0;
   virtual void db_idx128_remove(int32_t iterator) = 0;
   virtual int32_t db_idx128_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const unsigned __int128* secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx128_find_primary(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t primary) = 0;
   virtual int32_t db_idx128_lowerbound(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx128_upperbound(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx128_end(uint64_t code, uint64_t scope, uint64_t table) = 0;
   virtual int32_t db_idx128_next(int32_t iterator, uint64_t* primary) = 0;
   virtual int32_t db_idx128_previous(int32_t iterator, uint64_t* primary) = 0;
   // The only family whose key comes with a length. Two elements make up the 256 bits, and a span
   // can also be shorter or longer than that.
   virtual int32_t db_idx256_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, std::span<const unsigned __int128> secondary) = 0;
   virtual void db_idx256_update(int32_t iterator, uint64_t payer, std::span<const unsigned __int128> secondary) = 0;
   virtual void db_idx256_remove(int32_t iterator) = 0;
   virtual int32_t db_idx256_find_secondary(uint64_t code, uint64_t scope, uint64_t table, std::span<const unsigned __int128> secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx256_find_primary(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t primary) = 0;
   virtual int32_t db_idx256_lowerbound(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx256_upperbound(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx256_end(uint64_t code, uint64_t scope, uint64_t table) = 0;
   virtual int32_t db_idx256_next(int32_t iterator, uint64_t* primary) = 0;
   virtual int32_t db_idx256_previous(int32_t iterator, uint64_t* primary) = 0;
   // Softfloat keys keep the order of rows independent of the host's floating-point unit, which
   // matters where every node must find the same row.
   virtual int32_t db_idx_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const float64_t* secondary) = 0;
   virtual void db_idx_double_update(int32_t iterator, uint64_t payer, const float64_t* secondary) = 0;
   virtual void db_idx_double_remove(int32_t iterator) = 0;
   virtual int32_t db_idx_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const float64_t* secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t primary) = 0;
   virtual int32_t db_idx_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx_double_end(uint64_t code, uint64_t scope, uint64_t table) = 0;
   virtual int32_t db_idx_double_next(int32_t iterator, uint64_t* primary) = 0;
   virtual int32_t db_idx_double_previous(int32_t iterator, uint64_t* primary) = 0;
   virtual int32_t db_idx_long_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const float128_t* secondary) = 0;
   virtual void db_idx_long_double_update(int32_t iterator, uint64_t payer, const float128_t* secondary) = 0;
   virtual void db_idx_long_double_remove(int32_t iterator) = 0;
   virtual int32_t db_idx_long_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const float128_t* secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx_long_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t primary) = 0;
   virtual int32_t db_idx_long_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx_long_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t* primary) = 0;
   virtual int32_t db_idx_long_double_end(uint64_t code, uint64_t scope, uint64_t table) = 0;
   virtual int32_t db_idx_long_double_next(int32_t iterator, uint64_t* primary) = 0;
   virtual int32_t db_idx_long_double_previous(int32_t iterator, uint64_t* primary) = 0;

   // Privileged settings
   virtual void preactivate_feature(const jx::sha256* feature_digest) = 0;
   // The amounts are signed and arrive as the contract gave them, so negative values have to be
   // expected.
   virtual void set_resource_limits(name account, int64_t ram_bytes, int64_t net_weight, int64_t cpu_weight) = 0;
   // Three separate outputs. Pointers are left out of the overlap test in run_checks, so a
   // contract may pass one address for all three; the order of writing then decides which value it
   // reads back.
   virtual void get_resource_limits(name account, int64_t* ram_bytes, int64_t* net_weight, int64_t* cpu_weight) = 0;
   // Ids go in and values come out through two plain spans, so for a member with core_precondition
   // they are tested for overlap. Without that, writing the output could change ids not yet read.
   virtual uint32_t get_parameters_packed(std::span<const char> packed_parameter_ids, std::span<char> packed_parameters) = 0;
   virtual void set_parameters_packed(std::span<const char> packed_parameters) = 0;
   virtual uint32_t get_wasm_parameters_packed(std::span<char> packed_parameters, uint32_t max_version) = 0;
   virtual void set_wasm_parameters_packed(std::span<const char> packed_parameters) = 0;
   virtual int64_t set_proposed_producers(std::span<const char> packed_producer_schedule) = 0;
   // The format number says how the bytes are to be read, so it has to be examined before anything
   // is unpacked.
   virtual int64_t set_proposed_producers_ex(uint64_t packed_producer_format, std::span<const char> packed_producer_schedule) = 0;
   virtual uint32_t get_blockchain_parameters_packed(std::span<char> packed_blockchain_parameters) = 0;
   virtual void set_blockchain_parameters_packed(std::span<const char> packed_blockchain_parameters) = 0;
   // Asks about any account by name, whereas the privileged flag in facts() concerns the running
   // action.
   virtual bool is_privileged(name account) = 0;
   // The thunk makes the flag from an i32, so every value but 0 grants the privilege.
   virtual void set_privileged(name account, bool is_priv) = 0;
   // As with set_proposed_producers_ex, a format number goes ahead of the packed bytes. There is
   // no return value, so a rejected policy can be reported only by an exception.
   virtual void set_finalizers(uint64_t packed_finalizer_format, std::span<const char> packed_finalizer_policy) = 0;

   // Producers
   virtual int32_t get_active_producers(std::span<name> producers) = 0;
};

} // namespace korvo::chain::webassembly
