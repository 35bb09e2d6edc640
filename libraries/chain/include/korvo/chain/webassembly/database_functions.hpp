/*
 * Forwards a contract's table calls to one apply_context. The class keeps a reference to that
 * context and no state of its own, so rows and iterators live behind the reference. Rows are named
 * by int32_t iterators, which the update, remove, next and previous calls take in place of a table
 * and key. The secondary-key families repeat the same ten operations for uint64_t, 128-bit,
 * 256-bit, float64_t and float128_t keys. Names and parameter lists match the table operations of
 * host_context, so a signature change has to be made in both places.
 */
#pragma once
// The table host functions of a contract run: the primary-key functions and the five
// secondary-key families, each handed to the running action context's operations once the
// call layer has checked its arguments. The only check of their own is the length of a
// 256-bit key. `apply_context_host` serves them through this class.

#include <korvo/chain/apply_context.hpp>

#include <softfloat/types.hpp>

#include <cstdint>
#include <span>

namespace korvo::chain::webassembly {

// An object must not outlive the context it was built from. The reference member also rules out
// assignment, so another action context needs a new object.
class database_functions {
 public:
   // The parameter hides the member of the same name: in context(context) the outer name is the
   // member and the inner one the parameter.
   explicit database_functions(apply_context& context) : context(context) {}

   // Unlike the find and bound calls, a store has no code parameter, so a contract cannot name
   // another contract's table as the one to write.
   int32_t db_store_i64(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, std::span<const char> buffer);
   // The iterator alone picks the row. Neither table nor id is passed again, so an update has no
   // way to ask for a different primary key.
   void db_update_i64(int32_t itr, uint64_t payer, std::span<const char> buffer);
   void db_remove_i64(int32_t itr);
   // The size of buffer is the limit for what may be written into the contract's memory.
   int32_t db_get_i64(int32_t itr, std::span<char> buffer);
   // Moving yields two results: the iterator as the return value, and the primary key of the row
   // reached through the pointer.
   int32_t db_next_i64(int32_t itr, uint64_t* primary);
   int32_t db_previous_i64(int32_t itr, uint64_t* primary);
   int32_t db_find_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id);
   int32_t db_lowerbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id);
   int32_t db_upperbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id);
   int32_t db_end_i64(uint64_t code, uint64_t scope, uint64_t table);
   int32_t db_idx64_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const uint64_t* secondary);
   void db_idx64_update(int32_t iterator, uint64_t payer, const uint64_t* secondary);
   void db_idx64_remove(int32_t iterator);
   // Here the secondary key is the input, hence const, and the primary key of the match is the
   // output.
   int32_t db_idx64_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const uint64_t* secondary, uint64_t* primary);
   // The roles are swapped against find_secondary: primary comes in by value and the secondary key
   // goes out through the pointer.
   int32_t db_idx64_find_primary(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t primary);
   // The secondary pointer works both ways. It is the only parameter that can carry the key to
   // search from, and it is not const because the key of the row found can replace it.
   int32_t db_idx64_lowerbound(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t* primary);
   int32_t db_idx64_upperbound(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t* primary);
   int32_t db_idx64_end(uint64_t code, uint64_t scope, uint64_t table);
   int32_t db_idx64_next(int32_t iterator, uint64_t* primary);
   int32_t db_idx64_previous(int32_t iterator, uint64_t* primary);
   int32_t db_idx128_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const unsigned __int128* secondary);
   void db_idx128_update(int32_t iterator, uint64_t payer, const unsigned __int128* secondary);
   void db_idx128_remove(int32_t iterator);
   int32_t db_idx128_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const unsigned __int128* secondary, uint64_t* primary);
   int32_t db_idx128_find_primary(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t primary);
   int32_t db_idx128_lowerbound(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t* primary);
   int32_t db_idx128_upperbound(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t* primary);
   int32_t db_idx128_end(uint64_t code, uint64_t scope, uint64_t table);
   int32_t db_idx128_next(int32_t iterator, uint64_t* primary);
   int32_t db_idx128_previous(int32_t iterator, uint64_t* primary);
   // A 256-bit key is a span of 128-bit words, so its length is a run-time value given by the
   // contract. The right length is 256 / 128 = 2 elements, which is why this family has a length
   // to check and the pointer families have none.
   int32_t db_idx256_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, std::span<const unsigned __int128> secondary);
   void db_idx256_update(int32_t iterator, uint64_t payer, std::span<const unsigned __int128> secondary);
   void db_idx256_remove(int32_t iterator);
   int32_t db_idx256_find_secondary(uint64_t code, uint64_t scope, uint64_t table, std::span<const unsigned __int128> secondary, uint64_t* primary);
   int32_t db_idx256_find_primary(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t primary);
   int32_t db_idx256_lowerbound(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t* primary);
   int32_t db_idx256_upperbound(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t* primary);
   int32_t db_idx256_end(uint64_t code, uint64_t scope, uint64_t table);
   int32_t db_idx256_next(int32_t iterator, uint64_t* primary);
   int32_t db_idx256_previous(int32_t iterator, uint64_t* primary);
   // The key is the softfloat type, which holds the raw bits, so passing it on involves no host
   // floating-point arithmetic. A NaN has no place in an ordered index; the call layer tests for
   // it when the member is registered with is_nan_check.
   int32_t db_idx_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const float64_t* secondary);
   void db_idx_double_update(int32_t iterator, uint64_t payer, const float64_t* secondary);
   void db_idx_double_remove(int32_t iterator);
   int32_t db_idx_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const float64_t* secondary, uint64_t* primary);
   int32_t db_idx_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t primary);
   int32_t db_idx_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t* primary);
   int32_t db_idx_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t* primary);
   int32_t db_idx_double_end(uint64_t code, uint64_t scope, uint64_t table);
   int32_t db_idx_double_next(int32_t iterator, uint64_t* primary);
   int32_t db_idx_double_previous(int32_t iterator, uint64_t* primary);
   int32_t db_idx_long_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const float128_t* secondary);
   void db_idx_long_double_update(int32_t iterator, uint64_t payer, const float128_t* secondary);
   void db_idx_long_double_remove(int32_t iterator);
   int32_t db_idx_long_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const float128_t* secondary, uint64_t* primary);
   int32_t db_idx_long_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t primary);
   int32_t db_idx_long_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t* primary);
   int32_t db_idx_long_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t* primary);
   int32_t db_idx_long_double_end(uint64_t code, uint64_t scope, uint64_t table);
   int32_t db_idx_long_double_next(int32_t iterator, uint64_t* primary);
   int32_t db_idx_long_double_previous(int32_t iterator, uint64_t* primary);

   // Borrowed, not owned: the creator of this object keeps the context alive.
   apply_context& context;
};

}  // namespace korvo::chain::webassembly
