/*
 * Declares the calls a running contract can make into the chain, together with the argument types
 * that carry its pointers and buffers. A contract's call goes through the thunk made for its row
 * in the host function table; the thunk runs the row's preconditions before the host function. A
 * row has at most one result, of at most 64 bits, so wider or additional results are written to
 * linear memory through a non-const pointer or span, while const ones are input. The row order,
 * not the member order here, fixes function indexes, and a changed parameter type here has to keep
 * matching the letters of its row.
 */
#pragma once
// The host functions contracts import: one member per function. The object is made for one run
// of a contract and refers to that run's action through `host_context`; the run's linear memory
// allocator lets the call layer check pointers and spans against the current memory size.
// Members that need no chain state are computed here; the others are handed to the context.

#include <korvo/chain/name.hpp>
#include <korvo/chain/wasm_exit.hpp>
#include <korvo/chain/webassembly/host_context.hpp>
#include <korvo/chain/webassembly/memory_arguments.hpp>

#include <korvo/vm/allocator.hpp>
#include <korvo/vm/argument_proxy.hpp>

#include <jx/crypto/ripemd160.hpp>
#include <jx/crypto/sha1.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/crypto/sha512.hpp>

#include <softfloat/types.hpp>

#include <cstdint>
#include <span>

namespace korvo::chain {
namespace webassembly {

// Pointer argument to one T in linear memory. Align has no default, so each use states it, and two
// alignments of one T are different types. A const T marks input; a non-const T lets the host
// write to the contract's memory.
template <typename T, std::size_t Align>
using legacy_ptr = korvo::vm::argument_proxy<T*, Align>;
// Buffer argument whose length is chosen by the contract at run time. The default alignment of 1
// suits the char buffers; spans of wider elements name their own, such as 16 for the 256-bit
// secondary keys and 8 for the producer list.
template <typename T, std::size_t Align = 1>
using legacy_span = korvo::vm::argument_proxy<std::span<T>, Align>;

// Because the alias is transparent, T and Align are deduced from the proxy itself, constness
// included: a legacy_ptr<const uint64_t, 8> yields a const uint64_t*, so an input argument cannot
// become writable by unwrapping it.
template <typename T, std::size_t Align>
T* unwrap(const legacy_ptr<T, Align>& p) {
   return p.get();
}
// Does not compete with the pointer overload: a std::span<T> is not a pointer type, so a given
// proxy matches just one of the two and callers can write unwrap(x) for either kind.
template <typename T, std::size_t Align>
std::span<T> unwrap(const legacy_span<T, Align>& s) {
   return s.get();
}

// Both fields are borrowed, so the context and the allocator must outlive the object. The
// reference field also rules out assigning one interface to another. Const members can still
// change chain state, because const covers the reference and not the context it refers to.
class interface {
 public:
   // The memory argument may be left out; members still work on the context, but memory_view then
   // has no size to report. In the initializers the outer name is the field and the inner one the
   // parameter.
   explicit interface(host_context& context, const korvo::vm::wasm_allocator* memory = nullptr)
      : context(context), memory(memory) {}

   /// The linear memory of the run as the call layer checks it.
   korvo::vm::linear_memory_view memory_view(char* base) const {
      // The negative test has to come before the cast below: a page count of -1 turned into
      // uint64_t would become a huge size and let nearly every address pass a bounds check. A null
      // allocator and a negative count both give size 0 with the last field false.
      if (memory == nullptr || memory->get_current_page() < 0)
         return {base, 0, false};
      // The count is widened before multiplying, since 65536 pages of 65536 bytes make 4294967296,
      // one more than 32 bits can hold. Zero pages give {base, 0, true}, which the last field
      // tells apart from the case above. The size is read at the time of the call, so a view taken
      // before the memory grows keeps the old limit.
      return {base, uint64_t(memory->get_current_page()) * korvo::vm::wasm_allocator::page_bytes, true};
   }

   // Non-const on purpose of use: the const members reach state-changing calls of the context
   // through it.
   host_context& context;
   // May be null. The parameter of read_action_data has the same name and hides this field inside
   // that member, where the allocator needs this->memory.
   const korvo::vm::wasm_allocator* memory;

   // Action data and return value
   int32_t read_action_data(const legacy_span<char>& memory) const;
   int32_t action_data_size() const;
   name current_receiver() const;
   // The plain std::span parameters in this class all hold char, so they need no alignment and are
   // not wrapped in a proxy. The core_precondition flag, which forbids overlapping spans within
   // one call, is about span arguments.
   void set_action_return_value(std::span<const char> packed_blob) const;

   // Authorization
   void require_auth(name account) const;
   void require_auth2(name account, name permission) const;
   bool has_auth(name account) const;
   void require_recipient(name recipient) const;
   bool is_account(name account) const;
   uint32_t get_code_hash(name account, uint32_t struct_version, std::span<char> packed_result) const;

   // Assertions and exit
   void abort() const;
   void korvo_assert(bool condition, null_terminated_ptr msg) const;
   // The message comes with its length, so it needs no terminating zero byte and may contain one,
   // whereas korvo_assert takes a null-terminated string.
   void korvo_assert_message(bool condition, const legacy_span<const char>& msg) const;
   void korvo_assert_code(bool condition, uint64_t error_code) const;
   // The one name that host_function_row::has_intrinsic singles out: registration creates no
   // intrinsic for it, and the optimizing compiler uses its own entry at korvo_exit_ordinal, 146.
   // Renaming it means changing that test too.
   void korvo_exit(int32_t code) const;

   // Time, features, sender and block
   uint64_t current_time() const;
   uint64_t publication_time() const;
   // Identifies a feature by its digest, as preactivate_feature does; is_feature_active and
   // activate_feature take an int64_t instead, so the two kinds of identifier are not
   // interchangeable.
   bool is_feature_activated(const legacy_ptr<const jx::sha256, 8>& feature_digest) const;
   name get_sender() const;
   uint32_t get_block_num() const;

   // Transaction data
   int32_t read_transaction(const legacy_span<char>& data) const;
   int32_t transaction_size() const;
   int32_t expiration() const;
   int32_t tapos_block_num() const;
   // A WebAssembly i32 has no sign of its own, so the signed return type changes only how C++
   // reads the bits: 0x80000000 is -2147483648 here, yet the contract receives the same 32 bits.
   int32_t tapos_block_prefix() const;
   int32_t get_action(uint32_t type, uint32_t index, const legacy_span<char>& buffer) const;

   // Context-free data
   int32_t get_context_free_data(uint32_t index, const legacy_span<char>& buffer) const;

   // Inline and deferred sending
   void send_inline(const legacy_span<const char>& data) const;
   void send_context_free_inline(const legacy_span<const char>& data) const;
   // The 128-bit sender_id is too wide for a WebAssembly value and so arrives by pointer.
   // cancel_deferred takes an id of the same form. replace_existing is a full 32-bit integer, not
   // a bool, so values other than 0 and 1 can arrive.
   void send_deferred(const legacy_ptr<const unsigned __int128, 16>& sender_id, name payer, const legacy_span<const char>& data, uint32_t replace_existing) const;
   bool cancel_deferred(const legacy_ptr<const unsigned __int128, 16>& sender_id) const;

   // Permissions
   bool check_transaction_authorization(const legacy_span<const char>& trx_data, const legacy_span<const char>& pubkeys_data, const legacy_span<const char>& perms_data) const;
   bool check_permission_authorization(name account, name permission, const legacy_span<const char>& pubkeys_data, const legacy_span<const char>& perms_data, uint64_t delay_us) const;
   int64_t get_permission_last_used(name account, name permission) const;
   int64_t get_account_creation_time(name account) const;

   // Memory
   void* memcpy(memcpy_params args) const;
   // Takes the same memcpy_params as memcpy, so the argument type does not show which of the two
   // is running; in C, overlapping ranges are allowed for memmove alone. Inside this class the
   // unqualified names memcpy, memmove, memcmp, memset and abort find these members first, so a
   // body that wants the C library must qualify the call.
   void* memmove(memcpy_params args) const;
   // The contract sees this number. C fixes only the sign of a memcmp result, so handing on a
   // library's raw value could give different numbers on different nodes.
   int32_t memcmp(memcmp_params args) const;
   void* memset(memset_params args) const;

   // Contract tables
   int32_t db_store_i64(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const legacy_span<const char>& buffer) const;
   // The iterator alone selects the row; scope, table and id are not given again. It is the
   // int32_t handle that the store and lookup calls return, so one of those has to come first. The
   // same holds for remove, get, next and previous.
   void db_update_i64(int32_t itr, uint64_t payer, const legacy_span<const char>& buffer) const;
   void db_remove_i64(int32_t itr) const;
   int32_t db_get_i64(int32_t itr, const legacy_span<char>& buffer) const;
   // Returns the neighbouring iterator and has a writable primary for that row's key, so walking a
   // table needs no separate read to learn the keys.
   int32_t db_next_i64(int32_t itr, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_previous_i64(int32_t itr, const legacy_ptr<uint64_t, 8>& primary) const;
   // Lookups take code, the account that owns the table, but db_store_i64 has no such parameter,
   // so a contract can name another account's table for reading and not for storing. In the host
   // table's letters these parameters are IIII with result i.
   int32_t db_find_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) const;
   // By the usual bound convention, with ids 10, 20 and 30 the lower bound of 20 is 20 and the
   // upper bound is 30; for 15 both are 20.
   int32_t db_lowerbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) const;
   int32_t db_upperbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) const;
   int32_t db_end_i64(uint64_t code, uint64_t scope, uint64_t table) const;
   // The secondary key is passed by pointer even though 64 bits would fit in a value, which gives
   // this index the same call shape as the wider ones below. The id parameter is the primary key
   // that the new entry leads to.
   int32_t db_idx64_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const legacy_ptr<const uint64_t, 8>& secondary) const;
   void db_idx64_update(int32_t iterator, uint64_t payer, const legacy_ptr<const uint64_t, 8>& secondary) const;
   void db_idx64_remove(int32_t iterator) const;
   // The constness shows the direction: the secondary key is input and the matching primary key is
   // output. db_idx64_find_primary is the reverse, with primary by value and secondary writable.
   int32_t db_idx64_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<const uint64_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx64_find_primary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<uint64_t, 8>& secondary, uint64_t primary) const;
   // Here secondary is both input and output: it holds the key to search from and is writable, so
   // a contract that needs its search key afterwards has to keep a copy.
   int32_t db_idx64_lowerbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<uint64_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx64_upperbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<uint64_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx64_end(uint64_t code, uint64_t scope, uint64_t table) const;
   // Only the primary key has an output here. To get the secondary key of the row stepped to, pass
   // that primary key to db_idx64_find_primary.
   int32_t db_idx64_next(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx64_previous(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx128_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const legacy_ptr<const unsigned __int128, 16>& secondary) const;
   void db_idx128_update(int32_t iterator, uint64_t payer, const legacy_ptr<const unsigned __int128, 16>& secondary) const;
   void db_idx128_remove(int32_t iterator) const;
   int32_t db_idx128_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<const unsigned __int128, 16>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx128_find_primary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<unsigned __int128, 16>& secondary, uint64_t primary) const;
   int32_t db_idx128_lowerbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<unsigned __int128, 16>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx128_upperbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<unsigned __int128, 16>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx128_end(uint64_t code, uint64_t scope, uint64_t table) const;
   int32_t db_idx128_next(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx128_previous(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const;
   // A 256-bit key is a span of 128-bit words, two words or 32 bytes. Unlike the other indexes,
   // whose key size is fixed by the pointed-to type, the number of words comes from the contract.
   int32_t db_idx256_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const legacy_span<const unsigned __int128, 16>& secondary) const;
   void db_idx256_update(int32_t iterator, uint64_t payer, const legacy_span<const unsigned __int128, 16>& secondary) const;
   void db_idx256_remove(int32_t iterator) const;
   int32_t db_idx256_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const legacy_span<const unsigned __int128, 16>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx256_find_primary(uint64_t code, uint64_t scope, uint64_t table, const legacy_span<unsigned __int128, 16>& secondary, uint64_t primary) const;
   int32_t db_idx256_lowerbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_span<unsigned __int128, 16>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx256_upperbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_span<unsigned __int128, 16>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx256_end(uint64_t code, uint64_t scope, uint64_t table) const;
   int32_t db_idx256_next(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx256_previous(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const;
   // A NaN compares as neither less than, equal to nor greater than any number, so it would have
   // no place in an ordered index and could not be found again. The is_nan_check flag exists for
   // such floating-point secondary keys.
   int32_t db_idx_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const legacy_ptr<const float64_t, 8>& secondary) const;
   void db_idx_double_update(int32_t iterator, uint64_t payer, const legacy_ptr<const float64_t, 8>& secondary) const;
   void db_idx_double_remove(int32_t iterator) const;
   int32_t db_idx_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<const float64_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<float64_t, 8>& secondary, uint64_t primary) const;
   int32_t db_idx_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<float64_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<float64_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx_double_end(uint64_t code, uint64_t scope, uint64_t table) const;
   int32_t db_idx_double_next(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx_double_previous(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const;
   // Alignment is 8 here, against 16 for the 128-bit integer index, although both keys take 16
   // bytes. A key at address 24 fits the first and not the second, so the two cannot share one
   // pointer type.
   int32_t db_idx_long_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const legacy_ptr<const float128_t, 8>& secondary) const;
   void db_idx_long_double_update(int32_t iterator, uint64_t payer, const legacy_ptr<const float128_t, 8>& secondary) const;
   void db_idx_long_double_remove(int32_t iterator) const;
   int32_t db_idx_long_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<const float128_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx_long_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<float128_t, 8>& secondary, uint64_t primary) const;
   int32_t db_idx_long_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<float128_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx_long_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, const legacy_ptr<float128_t, 8>& secondary, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx_long_double_end(uint64_t code, uint64_t scope, uint64_t table) const;
   int32_t db_idx_long_double_next(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const;
   int32_t db_idx_long_double_previous(int32_t iterator, const legacy_ptr<uint64_t, 8>& primary) const;

   // Console
   void prints(null_terminated_ptr str) const;
   void prints_l(const legacy_span<const char>& str) const;
   void printi(int64_t val) const;
   // Separate from printi because an i64 carries no sign: the same 64 one-bits are -1 there and
   // 18446744073709551615 here.
   void printui(uint64_t val) const;
   void printi128(const legacy_ptr<const __int128, 16>& val) const;
   void printui128(const legacy_ptr<const unsigned __int128, 16>& val) const;
   // Takes the softfloat type where the arithmetic members below take native float and double, so
   // the value reaches the printing code as a bit pattern without passing through host
   // floating-point registers as a number.
   void printsf(float32_t val) const;
   void printdf(float64_t val) const;
   void printqf(const legacy_ptr<const float128_t, 8>& val) const;
   void printn(name value) const;
   void printhex(const legacy_span<const char>& data) const;

   // Hashes, keys, curves and big numbers
   void assert_recover_key(const legacy_ptr<const jx::sha256, 8>& digest, const legacy_span<const char>& sig, const legacy_span<const char>& pub) const;
   // Returns a value and writes the key to a writable pub. The assert form has a const pub and no
   // result, so a mismatch there can be reported only by throwing.
   int32_t recover_key(const legacy_ptr<const jx::sha256, 8>& digest, const legacy_span<const char>& sig, const legacy_span<char>& pub) const;
   void assert_sha256(const legacy_span<const char>& data, const legacy_ptr<const jx::sha256, 8>& hash_val) const;
   // The 20-byte digests, SHA-1 and RIPEMD-160, use alignment 4 and the 32- and 64-byte ones use
   // 8. Twenty is not a multiple of 8, so an 8-aligned type would be padded to 24 bytes and cover
   // memory past the digest.
   void assert_sha1(const legacy_span<const char>& data, const legacy_ptr<const jx::sha1, 4>& hash_val) const;
   void assert_sha512(const legacy_span<const char>& data, const legacy_ptr<const jx::sha512, 8>& hash_val) const;
   void assert_ripemd160(const legacy_span<const char>& data, const legacy_ptr<const jx::ripemd160, 4>& hash_val) const;
   void sha256(const legacy_span<const char>& data, const legacy_ptr<jx::sha256, 8>& hash_val) const;
   void sha1(const legacy_span<const char>& data, const legacy_ptr<jx::sha1, 4>& hash_val) const;
   void sha512(const legacy_span<const char>& data, const legacy_ptr<jx::sha512, 8>& hash_val) const;
   void ripemd160(const legacy_span<const char>& data, const legacy_ptr<jx::ripemd160, 4>& hash_val) const;
   // Not const, unlike the other host functions here, so it cannot be called through a const
   // interface, and its member pointer type differs, which matters to code that builds thunks from
   // member pointers.
   int32_t verify_rsa_sha256_sig(const legacy_span<const char>& message, const legacy_span<const char>& signature, const legacy_span<const char>& exponent, const legacy_span<const char>& modulus);
   int32_t alt_bn128_add(std::span<const char> op1, std::span<const char> op2, std::span<char> result) const;
   int32_t alt_bn128_mul(std::span<const char> g1_point, std::span<const char> scalar, std::span<char> result) const;
   // Has no result span, unlike alt_bn128_add and bls_pairing, so the int32_t is the only channel
   // for both the outcome of the pairing and an error; it should not be read as a plain bool.
   int32_t alt_bn128_pair(std::span<const char> g1_g2_pairs) const;
   int32_t mod_exp(std::span<const char> base, std::span<const char> exp, std::span<const char> modulus, std::span<char> out) const;
   // The state is const and the new state goes to a separate out buffer, so a contract that chains
   // rounds has to pass the previous output as the next input. The final flag is a 32-bit integer.
   int32_t blake2_f(uint32_t rounds, std::span<const char> state, std::span<const char> msg, std::span<const char> t0_offset, std::span<const char> t1_offset, int32_t final, std::span<char> out) const;
   // The keccak argument matters because original Keccak and standard SHA-3 pad the message
   // differently, so the same input gives different digests under the two.
   void sha3(std::span<const char> input, std::span<char> output, int32_t keccak) const;
   // The digest is a span, so its length is up to the contract; in recover_key the jx::sha256 type
   // fixes it at 32 bytes.
   int32_t k1_recover(std::span<const char> signature, std::span<const char> digest, std::span<char> pub) const;
   int32_t bls_g1_add(std::span<const char> op1, std::span<const char> op2, std::span<char> result) const;
   int32_t bls_g2_add(std::span<const char> op1, std::span<const char> op2, std::span<char> result) const;
   int32_t bls_g1_weighted_sum(std::span<const char> points, std::span<const char> scalars, uint32_t n, std::span<char> result) const;
   int32_t bls_g2_weighted_sum(std::span<const char> points, std::span<const char> scalars, uint32_t n, std::span<char> result) const;
   int32_t bls_pairing(std::span<const char> g1_points, std::span<const char> g2_points, uint32_t n, std::span<char> result) const;
   int32_t bls_g1_map(std::span<const char> e, std::span<char> result) const;
   int32_t bls_g2_map(std::span<const char> e, std::span<char> result) const;
   int32_t bls_fp_mod(std::span<const char> s, std::span<char> result) const;
   int32_t bls_fp_mul(std::span<const char> op1, std::span<const char> op2, std::span<char> result) const;
   int32_t bls_fp_exp(std::span<const char> base, std::span<const char> exp, std::span<char> result) const;

   // Privileged settings
   int32_t is_feature_active(int64_t feature_name) const;
   void activate_feature(int64_t feature_name) const;
   void preactivate_feature(const legacy_ptr<const jx::sha256, 8>& feature_digest) const;
   void set_resource_limits(name account, int64_t ram_bytes, int64_t net_weight, int64_t cpu_weight) const;
   void get_resource_limits(name account, const legacy_ptr<int64_t, 8>& ram_bytes, const legacy_ptr<int64_t, 8>& net_weight, const legacy_ptr<int64_t, 8>& cpu_weight) const;
   uint32_t get_parameters_packed(std::span<const char> packed_parameter_ids, std::span<char> packed_parameters) const;
   void set_parameters_packed(std::span<const char> packed_parameters) const;
   uint32_t get_wasm_parameters_packed(std::span<char> packed_parameters, uint32_t max_version) const;
   void set_wasm_parameters_packed(std::span<const char> packed_parameters) const;
   int64_t set_proposed_producers(const legacy_span<const char>& packed_producer_schedule) const;
   // The format number tells how the packed schedule is laid out. set_proposed_producers has no
   // such argument, so its callers cannot announce another layout. set_finalizers also puts a
   // format number before its bytes.
   int64_t set_proposed_producers_ex(uint64_t packed_producer_format, const legacy_span<const char>& packed_producer_schedule) const;
   uint32_t get_blockchain_parameters_packed(const legacy_span<char>& packed_blockchain_parameters) const;
   void set_blockchain_parameters_packed(const legacy_span<const char>& packed_blockchain_parameters) const;
   bool is_privileged(name account) const;
   void set_privileged(name account, bool is_priv) const;
   void set_finalizers(uint64_t packed_finalizer_format, std::span<const char> packed_finalizer_policy) const;

   // Producers
   int32_t get_active_producers(const legacy_span<name, 8>& producers) const;

   // Software floating point
   float _korvo_f32_add(float a, float b) const;
   float _korvo_f32_sub(float a, float b) const;
   float _korvo_f32_div(float a, float b) const;
   float _korvo_f32_mul(float a, float b) const;
   // In WebAssembly, min and max return NaN if either operand is NaN and treat -0 as smaller than
   // +0. C's fmin and fmax return the number instead of the NaN, so they are not drop-in
   // replacements.
   float _korvo_f32_min(float a, float b) const;
   float _korvo_f32_max(float a, float b) const;
   float _korvo_f32_copysign(float a, float b) const;
   float _korvo_f32_abs(float a) const;
   float _korvo_f32_neg(float a) const;
   float _korvo_f32_sqrt(float a) const;
   float _korvo_f32_ceil(float a) const;
   float _korvo_f32_floor(float a) const;
   float _korvo_f32_trunc(float a) const;
   // WebAssembly's nearest sends a tie to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4,
   // while C's round gives 3 and 4.
   float _korvo_f32_nearest(float a) const;
   bool _korvo_f32_eq(float a, float b) const;
   bool _korvo_f32_ne(float a, float b) const;
   // With a NaN operand, IEEE 754 makes lt, le, gt, ge and eq false and only ne true. So gt cannot
   // be written as the negation of le.
   bool _korvo_f32_lt(float a, float b) const;
   bool _korvo_f32_le(float a, float b) const;
   bool _korvo_f32_gt(float a, float b) const;
   bool _korvo_f32_ge(float a, float b) const;
   double _korvo_f64_add(double a, double b) const;
   double _korvo_f64_sub(double a, double b) const;
   double _korvo_f64_div(double a, double b) const;
   double _korvo_f64_mul(double a, double b) const;
   double _korvo_f64_min(double a, double b) const;
   double _korvo_f64_max(double a, double b) const;
   double _korvo_f64_copysign(double a, double b) const;
   double _korvo_f64_abs(double a) const;
   double _korvo_f64_neg(double a) const;
   double _korvo_f64_sqrt(double a) const;
   double _korvo_f64_ceil(double a) const;
   double _korvo_f64_floor(double a) const;
   double _korvo_f64_trunc(double a) const;
   double _korvo_f64_nearest(double a) const;
   bool _korvo_f64_eq(double a, double b) const;
   bool _korvo_f64_ne(double a, double b) const;
   bool _korvo_f64_lt(double a, double b) const;
   bool _korvo_f64_le(double a, double b) const;
   bool _korvo_f64_gt(double a, double b) const;
   bool _korvo_f64_ge(double a, double b) const;
   double _korvo_f32_promote(float a) const;
   float _korvo_f64_demote(double a) const;
   // The signed and unsigned forms accept different ranges: 3000000000.0 fits uint32_t but not
   // int32_t. WebAssembly's own truncations trap on NaN and on values outside the target range,
   // where a plain C++ cast would be undefined behaviour.
   int32_t _korvo_f32_trunc_i32s(float a) const;
   int32_t _korvo_f64_trunc_i32s(double a) const;
   uint32_t _korvo_f32_trunc_i32u(float a) const;
   uint32_t _korvo_f64_trunc_i32u(double a) const;
   int64_t _korvo_f32_trunc_i64s(float a) const;
   int64_t _korvo_f64_trunc_i64s(double a) const;
   uint64_t _korvo_f32_trunc_i64u(float a) const;
   uint64_t _korvo_f64_trunc_i64u(double a) const;
   // A float has 24 significant bits, so large integers are rounded: 16777217 becomes 16777216. A
   // double holds every 32-bit integer exactly and starts rounding 64-bit ones above 2^53.
   float _korvo_i32_to_f32(int32_t a) const;
   float _korvo_i64_to_f32(int64_t a) const;
   float _korvo_ui32_to_f32(uint32_t a) const;
   float _korvo_ui64_to_f32(uint64_t a) const;
   double _korvo_i32_to_f64(int32_t a) const;
   double _korvo_i64_to_f64(int64_t a) const;
   double _korvo_ui32_to_f64(uint32_t a) const;
   double _korvo_ui64_to_f64(uint64_t a) const;

   // Compiler builtins
   void __ashlti3(const legacy_ptr<__int128, 16>& ret, uint64_t low, uint64_t high, uint32_t shift) const;
   // The 128-bit operand comes as two halves, low first. An arithmetic right shift copies the sign
   // bit in from the top while __lshrti3 brings in zeros: with both halves all ones, a shift by 64
   // leaves -1 here and 2^64 - 1 there.
   void __ashrti3(const legacy_ptr<__int128, 16>& ret, uint64_t low, uint64_t high, uint32_t shift) const;
   void __lshlti3(const legacy_ptr<__int128, 16>& ret, uint64_t low, uint64_t high, uint32_t shift) const;
   void __lshrti3(const legacy_ptr<__int128, 16>& ret, uint64_t low, uint64_t high, uint32_t shift) const;
   // Signed and unsigned division need separate members because the halves carry no sign: -7
   // arrives as a low half of 2^64 - 7 and a high half of all ones, which read as unsigned is
   // close to 2^128.
   void __divti3(const legacy_ptr<__int128, 16>& ret, uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   void __udivti3(const legacy_ptr<unsigned __int128, 16>& ret, uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   // One member serves signed and unsigned operands, since the low 128 bits of the product are the
   // same for both.
   void __multi3(const legacy_ptr<unsigned __int128, 16>& ret, uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   void __modti3(const legacy_ptr<__int128, 16>& ret, uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   void __umodti3(const legacy_ptr<unsigned __int128, 16>& ret, uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   void __addtf3(const legacy_ptr<float128_t, 8>& ret, uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   void __subtf3(const legacy_ptr<float128_t, 8>& ret, uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   void __multf3(const legacy_ptr<float128_t, 8>& ret, uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   void __divtf3(const legacy_ptr<float128_t, 8>& ret, uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   // The high half of a 128-bit float holds the sign and exponent, so swapping the halves gives an
   // unrelated number. 1.0 is a high half of 0x3fff000000000000 with a low half of 0, and -1.0 has
   // 0xbfff000000000000.
   void __negtf2(const legacy_ptr<float128_t, 8>& ret, uint64_t la, uint64_t ha) const;
   void __extendsftf2(const legacy_ptr<float128_t, 8>& ret, float f) const;
   void __extenddftf2(const legacy_ptr<float128_t, 8>& ret, double d) const;
   double __trunctfdf2(uint64_t l, uint64_t h) const;
   float __trunctfsf2(uint64_t l, uint64_t h) const;
   int32_t __fixtfsi(uint64_t l, uint64_t h) const;
   int64_t __fixtfdi(uint64_t l, uint64_t h) const;
   void __fixtfti(const legacy_ptr<__int128, 16>& ret, uint64_t l, uint64_t h) const;
   uint32_t __fixunstfsi(uint64_t l, uint64_t h) const;
   uint64_t __fixunstfdi(uint64_t l, uint64_t h) const;
   void __fixunstfti(const legacy_ptr<unsigned __int128, 16>& ret, uint64_t l, uint64_t h) const;
   void __fixsfti(const legacy_ptr<__int128, 16>& ret, float a) const;
   void __fixdfti(const legacy_ptr<__int128, 16>& ret, double a) const;
   void __fixunssfti(const legacy_ptr<unsigned __int128, 16>& ret, float a) const;
   void __fixunsdfti(const legacy_ptr<unsigned __int128, 16>& ret, double a) const;
   double __floatsidf(int32_t i) const;
   void __floatsitf(const legacy_ptr<float128_t, 8>& ret, int32_t i) const;
   void __floatditf(const legacy_ptr<float128_t, 8>& ret, int64_t a) const;
   void __floatunsitf(const legacy_ptr<float128_t, 8>& ret, uint32_t i) const;
   void __floatunditf(const legacy_ptr<float128_t, 8>& ret, uint64_t a) const;
   // Differs from __floatuntidf in how the top bit of the high half is read: two halves of all
   // ones are -1.0 here and about 3.4e38 there.
   double __floattidf(uint64_t l, uint64_t h) const;
   double __floatuntidf(uint64_t l, uint64_t h) const;
   int32_t __cmptf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   int32_t __eqtf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   int32_t __netf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   // Compiled code tests these results against zero, and by the libgcc convention a NaN must fail
   // the test. Greater-or-equal checks for >= 0, so NaN needs a negative result here, while
   // __letf2 checks for <= 0 and needs a positive one. The two therefore cannot share one
   // comparison result for NaN.
   int32_t __getf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   int32_t __gttf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   int32_t __letf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   int32_t __lttf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
   // Nonzero means that at least one operand is NaN, the case the ordered comparisons above cannot
   // report on their own.
   int32_t __unordtf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const;
};

} // namespace webassembly
} // namespace korvo::chain
