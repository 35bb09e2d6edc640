// The members that work on chain state pass their checked arguments to the running action.

#include <korvo/chain/webassembly/interface.hpp>

namespace korvo::chain::webassembly {

// Action data and return value

int32_t interface::read_action_data(const legacy_span<char>& memory) const { return context.read_action_data(unwrap(memory)); }
// Needs no buffer, so a caller can learn the length before it offers memory to read_action_data.
int32_t interface::action_data_size() const { return context.action_data_size(); }
name interface::current_receiver() const { return context.current_receiver(); }
// A plain std::span needs no unwrap, unlike the legacy wrappers. The const on this and other
// members covers only the interface object: the context is reached as a non-const host_context, so
// a const member can still change the action's state.
void interface::set_action_return_value(std::span<const char> packed_blob) const { context.set_action_return_value(packed_blob); }

// Authorization

void interface::require_auth(name account) const { context.require_auth(account); }
// Account and permission have the same type, so swapped arguments would still compile; keep the
// order. The call goes to a context member of its own and does not pass through require_auth.
void interface::require_auth2(name account, name permission) const { context.require_auth2(account, permission); }
// Gives the answer as a bool a contract can branch on, whereas require_auth returns nothing to
// inspect.
bool interface::has_auth(name account) const { return context.has_auth(account); }
void interface::require_recipient(name recipient) const { context.require_recipient(recipient); }
bool interface::is_account(name account) const { return context.is_account(account); }
// Two results come back: the packed bytes through the writable span and a uint32_t as the return
// value. struct_version is an input and goes on unchanged.
uint32_t interface::get_code_hash(name account, uint32_t struct_version, std::span<char> packed_result) const { return context.get_code_hash(account, struct_version, packed_result); }

// Time, features, sender and block

uint64_t interface::current_time() const { return context.current_time(); }
uint64_t interface::publication_time() const { return context.publication_time(); }
// Asks by digest and gets its answer from the context. is_feature_active, which takes an int64_t,
// is no substitute: it returns false for every argument.
bool interface::is_feature_activated(const legacy_ptr<const jx::sha256, 8>& feature_digest) const { return context.is_feature_activated(unwrap(feature_digest)); }
name interface::get_sender() const { return context.get_sender(); }
uint32_t interface::get_block_num() const { return context.get_block_num(); }

// Transaction data

int32_t interface::read_transaction(const legacy_span<char>& data) const { return context.read_transaction(unwrap(data)); }
// The companion of read_transaction: it reports a size without needing memory to write to.
int32_t interface::transaction_size() const { return context.transaction_size(); }
int32_t interface::expiration() const { return context.expiration(); }
int32_t interface::tapos_block_num() const { return context.tapos_block_num(); }
// The result crosses as a signed int32_t, so a 32-bit pattern with its top bit set looks negative:
// 0x80000000 reads as -2147483648 until the contract treats it as unsigned.
int32_t interface::tapos_block_prefix() const { return context.tapos_block_prefix(); }
// type and index are both uint32_t and select what is copied, so a swap would compile and pick
// something else. Only the buffer needs unwrapping.
int32_t interface::get_action(uint32_t type, uint32_t index, const legacy_span<char>& buffer) const { return context.get_action(type, index, unwrap(buffer)); }

// Context-free data

int32_t interface::get_context_free_data(uint32_t index, const legacy_span<char>& buffer) const { return context.get_context_free_data(index, unwrap(buffer)); }

// Inline and deferred sending

void interface::send_inline(const legacy_span<const char>& data) const { context.send_inline(unwrap(data)); }
// Has the same argument as send_inline, so the name of the context member called is all that keeps
// the two kinds of sending apart.
void interface::send_context_free_inline(const legacy_span<const char>& data) const { context.send_context_free_inline(unwrap(data)); }
// The id comes through a pointer because WebAssembly has no 128-bit integer parameter type.
// replace_existing stays a uint32_t here and is not reduced to a bool. Both the id and the data
// are const, so they are inputs only.
void interface::send_deferred(const legacy_ptr<const unsigned __int128, 16>& sender_id, name payer, const legacy_span<const char>& data, uint32_t replace_existing) const { context.send_deferred(unwrap(sender_id), payer, unwrap(data), replace_existing); }
// Takes the id in the same 128-bit form as send_deferred, so a contract can pass the value it sent
// with. The bool is the context's answer, handed back as it is.
bool interface::cancel_deferred(const legacy_ptr<const unsigned __int128, 16>& sender_id) const { return context.cancel_deferred(unwrap(sender_id)); }

// Permissions

bool interface::check_transaction_authorization(const legacy_span<const char>& trx_data, const legacy_span<const char>& pubkeys_data, const legacy_span<const char>& perms_data) const { return context.check_transaction_authorization(unwrap(trx_data), unwrap(pubkeys_data), unwrap(perms_data)); }
// Names an account and permission where the transaction check takes packed transaction data; keys
// and permissions are packed spans in both. delay_us is a plain 64-bit value and is not scaled on
// the way.
bool interface::check_permission_authorization(name account, name permission, const legacy_span<const char>& pubkeys_data, const legacy_span<const char>& perms_data, uint64_t delay_us) const { return context.check_permission_authorization(account, permission, unwrap(pubkeys_data), unwrap(perms_data), delay_us); }
// Needs the permission as well as the account, while get_account_creation_time below needs only
// the account. Both hand back the context's signed 64-bit value without converting it.
int64_t interface::get_permission_last_used(name account, name permission) const { return context.get_permission_last_used(account, permission); }
int64_t interface::get_account_creation_time(name account) const { return context.get_account_creation_time(account); }

// Contract tables

int32_t interface::db_store_i64(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const legacy_span<const char>& buffer) const { return context.db_store_i64(scope, table, payer, id, unwrap(buffer)); }
// The row is chosen by itr alone; scope, table and id are not given again. itr and payer are both
// integers, so swapping them would compile through a silent narrowing.
void interface::db_update_i64(int32_t itr, uint64_t payer, const legacy_span<const char>& buffer) const { context.db_update_i64(itr, payer, unwrap(buffer)); }
void interface::db_remove_i64(int32_t itr) const { context.db_remove_i64(itr); }
// The buffer is writable here and const in db_update_i64, which is the only difference in type
// between reading a row and replacing it, apart from the payer.
int32_t interface::db_get_i64(int32_t itr, const legacy_span<char>& buffer) const { return context.db_get_i64(itr, unwrap(buffer)); }
// There are two results: the int32_t returned and a primary key that can be handed back through
// the writable pointer.
int32_t interface::db_next_i64(int32_t itr, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_next_i64(itr, unwrap(primary)); }
int32_t interface::db_previous_i64(int32_t itr, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_previous_i64(itr, unwrap(primary)); }
// Lookups name a code, while db_store_i64 has no such argument: a contract can say whose table it
// reads, but not whose table it stores into. The four uint64_t values must keep the order code,
// scope, table, id, since the compiler cannot notice a swap.
int32_t interface::db_find_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) const { return context.db_find_i64(code, scope, table, id); }
int32_t interface::db_lowerbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) const { return context.db_lowerbound_i64(code, scope, table, id); }
// Takes the same arguments as db_lowerbound_i64 and db_find_i64, so only the member called on the
// context decides which search is run.
int32_t interface::db_upperbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) const { return context.db_upperbound_i64(code, scope, table, id); }
// Takes no id, because the question concerns a whole table and not one row.
int32_t interface::db_end_i64(uint64_t code, uint64_t scope, uint64_t table) const { return context.db_end_i64(code, scope, table); }
// In this index family the secondary key comes through a const pointer even at 64 bits, while the
// primary key id stays a plain value. payer stands before id, and both are uint64_t, so the order
// needs care.
int32_t interface::db_idx64_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const legacy_ptr<const uint64_t, 8>& secondary) const { return context.db_idx64_store(scope, table, payer, id, unwrap(secondary)); }
// Only a new secondary key and payer are given; there is no parameter for the primary key, so the
// entry's primary key cannot be changed by this call.
void interface::db_idx64_update(int32_t iterator, uint64_t payer, const legacy_ptr<const uint64_t, 8>& secondary) const { context.db_idx64_update(iterator, payer, unwrap(secondary)); }
void interface::db_idx64_remove(int32_t iterator) const { context.db_idx64_remove(iterator); }
// Const shows the direction: the secondary key is the input, and the primary key is the value that
// can be written back.
int32_t interface::db_idx64_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<const uint64_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx64_find_secondary(code, scope, table, unwrap(secondary), unwrap(primary)); }
// The directions are reversed from db_idx64_find_secondary: the primary key comes in by value, and
// the secondary key is the one that can be written back.
int32_t interface::db_idx64_find_primary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<uint64_t, 8>& secondary, uint64_t primary) const { return context.db_idx64_find_primary(code, scope, table, unwrap(secondary), primary); }
// No key is passed by value, so the starting point can arrive only through the pointers. Both are
// writable, so the caller's memory can hold the entry found afterwards; a contract that still
// needs its search key should keep a copy.
int32_t interface::db_idx64_lowerbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<uint64_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx64_lowerbound(code, scope, table, unwrap(secondary), unwrap(primary)); }
int32_t interface::db_idx64_upperbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<uint64_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx64_upperbound(code, scope, table, unwrap(secondary), unwrap(primary)); }
int32_t interface::db_idx64_end(uint64_t code, uint64_t scope, uint64_t table) const { return context.db_idx64_end(code, scope, table); }
// Only the primary key can be handed back. A contract that also wants the secondary key of the
// entry can ask db_idx64_find_primary with it.
int32_t interface::db_idx64_next(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx64_next(iterator, unwrap(primary)); }
int32_t interface::db_idx64_previous(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx64_previous(iterator, unwrap(primary)); }
// The 128-bit family repeats the 64-bit one with a wider secondary key. Primary keys stay uint64_t
// throughout, so only the type of the secondary wrapper changes from one family to the next.
int32_t interface::db_idx128_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const legacy_ptr<const unsigned __int128, 16>& secondary) const { return context.db_idx128_store(scope, table, payer, id, unwrap(secondary)); }
void interface::db_idx128_update(int32_t iterator, uint64_t payer, const legacy_ptr<const unsigned __int128, 16>& secondary) const { context.db_idx128_update(iterator, payer, unwrap(secondary)); }
void interface::db_idx128_remove(int32_t iterator) const { context.db_idx128_remove(iterator); }
int32_t interface::db_idx128_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<const unsigned __int128, 16>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx128_find_secondary(code, scope, table, unwrap(secondary), unwrap(primary)); }
// Although the secondary key is 128 bits wide, the lookup starts from a 64-bit primary key, and
// the writable pointer must offer room for the whole wider value.
int32_t interface::db_idx128_find_primary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<unsigned __int128, 16>& secondary, uint64_t primary) const { return context.db_idx128_find_primary(code, scope, table, unwrap(secondary), primary); }
int32_t interface::db_idx128_lowerbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<unsigned __int128, 16>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx128_lowerbound(code, scope, table, unwrap(secondary), unwrap(primary)); }
int32_t interface::db_idx128_upperbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<unsigned __int128, 16>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx128_upperbound(code, scope, table, unwrap(secondary), unwrap(primary)); }
int32_t interface::db_idx128_end(uint64_t code, uint64_t scope, uint64_t table) const { return context.db_idx128_end(code, scope, table); }
int32_t interface::db_idx128_next(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx128_next(iterator, unwrap(primary)); }
int32_t interface::db_idx128_previous(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx128_previous(iterator, unwrap(primary)); }
// A 256-bit key is two 128-bit words, 2 x 16 = 32 bytes, so it comes as a span and not as a
// pointer to one value. The span carries its element count along to the context.
int32_t interface::db_idx256_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const legacy_span<const unsigned __int128, 16>& secondary) const { return context.db_idx256_store(scope, table, payer, id, unwrap(secondary)); }
void interface::db_idx256_update(int32_t iterator, uint64_t payer, const legacy_span<const unsigned __int128, 16>& secondary) const { context.db_idx256_update(iterator, payer, unwrap(secondary)); }
void interface::db_idx256_remove(int32_t iterator) const { context.db_idx256_remove(iterator); }
int32_t interface::db_idx256_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const legacy_span<const unsigned __int128, 16>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx256_find_secondary(code, scope, table, unwrap(secondary), unwrap(primary)); }
// The span is writable here and const in the store, update and find_secondary members: this is
// where the words of the secondary key can be written back.
int32_t interface::db_idx256_find_primary(uint64_t code, uint64_t scope, uint64_t table, const legacy_span<unsigned __int128, 16>& secondary, uint64_t primary) const { return context.db_idx256_find_primary(code, scope, table, unwrap(secondary), primary); }
// As in the other families, both keys can be overwritten; here that covers the words of the span
// as well as the primary key.
int32_t interface::db_idx256_lowerbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_span<unsigned __int128, 16>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx256_lowerbound(code, scope, table, unwrap(secondary), unwrap(primary)); }
int32_t interface::db_idx256_upperbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_span<unsigned __int128, 16>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx256_upperbound(code, scope, table, unwrap(secondary), unwrap(primary)); }
int32_t interface::db_idx256_end(uint64_t code, uint64_t scope, uint64_t table) const { return context.db_idx256_end(code, scope, table); }
int32_t interface::db_idx256_next(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx256_next(iterator, unwrap(primary)); }
int32_t interface::db_idx256_previous(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx256_previous(iterator, unwrap(primary)); }
// The key stays a float64_t behind a pointer, unlike the double values taken by the software
// floating-point members, so no number is converted on the way to the context.
int32_t interface::db_idx_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const legacy_ptr<const float64_t, 8>& secondary) const { return context.db_idx_double_store(scope, table, payer, id, unwrap(secondary)); }
void interface::db_idx_double_update(int32_t iterator, uint64_t payer, const legacy_ptr<const float64_t, 8>& secondary) const { context.db_idx_double_update(iterator, payer, unwrap(secondary)); }
void interface::db_idx_double_remove(int32_t iterator) const { context.db_idx_double_remove(iterator); }
int32_t interface::db_idx_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<const float64_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx_double_find_secondary(code, scope, table, unwrap(secondary), unwrap(primary)); }
int32_t interface::db_idx_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<float64_t, 8>& secondary, uint64_t primary) const { return context.db_idx_double_find_primary(code, scope, table, unwrap(secondary), primary); }
// The secondary pointer is writable, so a floating-point search key can be replaced by the key of
// the entry found.
int32_t interface::db_idx_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<float64_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx_double_lowerbound(code, scope, table, unwrap(secondary), unwrap(primary)); }
int32_t interface::db_idx_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<float64_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx_double_upperbound(code, scope, table, unwrap(secondary), unwrap(primary)); }
int32_t interface::db_idx_double_end(uint64_t code, uint64_t scope, uint64_t table) const { return context.db_idx_double_end(code, scope, table); }
int32_t interface::db_idx_double_next(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx_double_next(iterator, unwrap(primary)); }
int32_t interface::db_idx_double_previous(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx_double_previous(iterator, unwrap(primary)); }
// The wrapper's second template argument is 8 here, as in printqf, and not the 16 used with
// 128-bit integers. It is part of the parameter type, so it must match the declaration in the
// class.
int32_t interface::db_idx_long_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const legacy_ptr<const float128_t, 8>& secondary) const { return context.db_idx_long_double_store(scope, table, payer, id, unwrap(secondary)); }
void interface::db_idx_long_double_update(int32_t iterator, uint64_t payer, const legacy_ptr<const float128_t, 8>& secondary) const { context.db_idx_long_double_update(iterator, payer, unwrap(secondary)); }
void interface::db_idx_long_double_remove(int32_t iterator) const { context.db_idx_long_double_remove(iterator); }
int32_t interface::db_idx_long_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<const float128_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx_long_double_find_secondary(code, scope, table, unwrap(secondary), unwrap(primary)); }
// Same direction as the other find_primary members: the 64-bit primary key is the input, and the
// 128-bit floating-point key is the one that can be written back.
int32_t interface::db_idx_long_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<float128_t, 8>& secondary, uint64_t primary) const { return context.db_idx_long_double_find_primary(code, scope, table, unwrap(secondary), primary); }
int32_t interface::db_idx_long_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<float128_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx_long_double_lowerbound(code, scope, table, unwrap(secondary), unwrap(primary)); }
int32_t interface::db_idx_long_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<float128_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx_long_double_upperbound(code, scope, table, unwrap(secondary), unwrap(primary)); }
int32_t interface::db_idx_long_double_end(uint64_t code, uint64_t scope, uint64_t table) const { return context.db_idx_long_double_end(code, scope, table); }
int32_t interface::db_idx_long_double_next(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx_long_double_next(iterator, unwrap(primary)); }
int32_t interface::db_idx_long_double_previous(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const { return context.db_idx_long_double_previous(iterator, unwrap(primary)); }

// Privileged settings

void interface::preactivate_feature(const legacy_ptr<const jx::sha256, 8>& feature_digest) const { context.preactivate_feature(unwrap(feature_digest)); }
// The three limits are all int64_t and must stay in the order RAM, network, CPU; a swap would
// compile. They are signed and go on unchanged, negative values included.
void interface::set_resource_limits(name account, int64_t ram_bytes, int64_t net_weight, int64_t cpu_weight) const { context.set_resource_limits(account, ram_bytes, net_weight, cpu_weight); }
// Returns void because there are three answers, one for each writable pointer, in the same order
// as set_resource_limits takes them.
void interface::get_resource_limits(name account, const legacy_ptr<int64_t, 8>& ram_bytes, const legacy_ptr<int64_t, 8>& net_weight, const legacy_ptr<int64_t, 8>& cpu_weight) const { context.get_resource_limits(account, unwrap(ram_bytes), unwrap(net_weight), unwrap(cpu_weight)); }
// The first span is the request and is const; the second receives the reply. The uint32_t is
// returned as the context gives it.
uint32_t interface::get_parameters_packed(std::span<const char> packed_parameter_ids, std::span<char> packed_parameters) const { return context.get_parameters_packed(packed_parameter_ids, packed_parameters); }
void interface::set_parameters_packed(std::span<const char> packed_parameters) const { context.set_parameters_packed(packed_parameters); }
// max_version comes after the buffer here, while get_code_hash takes its version before it; keep
// each order when adding a call.
uint32_t interface::get_wasm_parameters_packed(std::span<char> packed_parameters, uint32_t max_version) const { return context.get_wasm_parameters_packed(packed_parameters, max_version); }
void interface::set_wasm_parameters_packed(std::span<const char> packed_parameters) const { context.set_wasm_parameters_packed(packed_parameters); }
int64_t interface::set_proposed_producers(const legacy_span<const char>& packed_producer_schedule) const { return context.set_proposed_producers(unwrap(packed_producer_schedule)); }
// Adds a format number in front of the schedule. set_proposed_producers does not come through here
// with a default format; it has its own context member, so a change to one path does not reach the
// other.
int64_t interface::set_proposed_producers_ex(uint64_t packed_producer_format, const legacy_span<const char>& packed_producer_schedule) const { return context.set_proposed_producers_ex(packed_producer_format, unwrap(packed_producer_schedule)); }
// Uses a legacy_span, which must be unwrapped, where get_parameters_packed takes plain spans. It
// also has no list of ids, so the caller cannot ask for a selection.
uint32_t interface::get_blockchain_parameters_packed(const legacy_span<char>& packed_blockchain_parameters) const { return context.get_blockchain_parameters_packed(unwrap(packed_blockchain_parameters)); }
void interface::set_blockchain_parameters_packed(const legacy_span<const char>& packed_blockchain_parameters) const { context.set_blockchain_parameters_packed(unwrap(packed_blockchain_parameters)); }
bool interface::is_privileged(name account) const { return context.is_privileged(account); }
// The setter takes the new state as a bool, so one member both grants and withdraws the privilege.
void interface::set_privileged(name account, bool is_priv) const { context.set_privileged(account, is_priv); }
// The format number comes first, as in set_proposed_producers_ex, but nothing is returned, so a
// contract gets no value to test afterwards.
void interface::set_finalizers(uint64_t packed_finalizer_format, std::span<const char> packed_finalizer_policy) const { context.set_finalizers(packed_finalizer_format, packed_finalizer_policy); }

// Producers

int32_t interface::get_active_producers(const legacy_span<name, 8>& producers) const { return context.get_active_producers(unwrap(producers)); }

} // namespace korvo::chain::webassembly
