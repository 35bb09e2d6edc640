/*
 * Routes the table calls a test contract makes to the chain's own implementation, while the rest
 * of the host behaviour stays with the inherited forwarding host. Each override builds a
 * short-lived database_functions over the host's context, passes its arguments on in the same
 * order and returns the result unchanged. No state is added here, so whatever must last from one
 * call to the next, such as what an iterator number refers to, can't live in that short-lived
 * object. The functions fall into a primary table group and five secondary index groups, which
 * differ mainly in the type of the secondary key.
 */
#pragma once
// The host of the table-script test contract: the test chain's forwarding host with the
// table functions served by the chain's own table host functions.

#include "chain_fixture.hpp"

#include <korvo/chain/webassembly/database_functions.hpp>

namespace table_script {

// Adds no data members and reuses the base constructors, so it is created exactly as the base host
// is. The override keyword on each function makes a signature that drifts from the base a compile
// error. Deleting a function is different: that call goes back to whatever the base class does,
// while its neighbours still reach the chain's tables.
class table_host : public chain_test::forwarding_test_host {
 public:
   using forwarding_test_host::forwarding_test_host;

   // Storing takes no code argument, unlike the lookups below, so a caller can't name another
   // owner for the row here. Mind the order of the integers, since the compiler can't tell them
   // apart: 5, 6, 7, 8 means scope 5, table 6, payer 7, id 8 here, but code 5, scope 6, table 7,
   // id 8 in db_find_i64.
   int32_t db_store_i64(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, std::span<const char> buffer) override { return tables().db_store_i64(scope, table, payer, id, buffer); }
   void db_update_i64(int32_t itr, uint64_t payer, std::span<const char> buffer) override { tables().db_update_i64(itr, payer, buffer); }
   // There is no return value to report a failure with, and nothing is caught here, so an
   // exception from the chain's function reaches the caller as it was thrown.
   void db_remove_i64(int32_t itr) override { tables().db_remove_i64(itr); }
   // The writable span carries the caller's capacity along with the address. The integer result is
   // handed back as it is, with no check against that capacity in this layer.
   int32_t db_get_i64(int32_t itr, std::span<char> buffer) override { return tables().db_get_i64(itr, buffer); }
   // The iterator usually comes from an earlier call, served by a different temporary object. That
   // works only because both temporaries are built over the same context.
   int32_t db_next_i64(int32_t itr, uint64_t* primary) override { return tables().db_next_i64(itr, primary); }
   int32_t db_previous_i64(int32_t itr, uint64_t* primary) override { return tables().db_previous_i64(itr, primary); }
   int32_t db_find_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) override { return tables().db_find_i64(code, scope, table, id); }
   int32_t db_lowerbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) override { return tables().db_lowerbound_i64(code, scope, table, id); }
   int32_t db_upperbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) override { return tables().db_upperbound_i64(code, scope, table, id); }
   int32_t db_end_i64(uint64_t code, uint64_t scope, uint64_t table) override { return tables().db_end_i64(code, scope, table); }
   // The secondary key travels by address, not by value, in this whole group. The pointer is
   // passed on without being read here.
   int32_t db_idx64_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const uint64_t* secondary) override { return tables().db_idx64_store(scope, table, payer, id, secondary); }
   void db_idx64_update(int32_t iterator, uint64_t payer, const uint64_t* secondary) override { tables().db_idx64_update(iterator, payer, secondary); }
   void db_idx64_remove(int32_t iterator) override { tables().db_idx64_remove(iterator); }
   // The key to look for is the const secondary, and primary is the output. db_idx64_find_primary
   // keeps the same argument order but swaps the roles: primary comes in by value and secondary is
   // written through its pointer.
   int32_t db_idx64_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const uint64_t* secondary, uint64_t* primary) override { return tables().db_idx64_find_secondary(code, scope, table, secondary, primary); }
   int32_t db_idx64_find_primary(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t primary) override { return tables().db_idx64_find_primary(code, scope, table, secondary, primary); }
   // Neither pointer is const, so unlike in the find calls both keys can be written back. A caller
   // should not expect its secondary value to be unchanged afterwards.
   int32_t db_idx64_lowerbound(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t* primary) override { return tables().db_idx64_lowerbound(code, scope, table, secondary, primary); }
   int32_t db_idx64_upperbound(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t* primary) override { return tables().db_idx64_upperbound(code, scope, table, secondary, primary); }
   int32_t db_idx64_end(uint64_t code, uint64_t scope, uint64_t table) override { return tables().db_idx64_end(code, scope, table); }
   int32_t db_idx64_next(int32_t iterator, uint64_t* primary) override { return tables().db_idx64_next(iterator, primary); }
   int32_t db_idx64_previous(int32_t iterator, uint64_t* primary) override { return tables().db_idx64_previous(iterator, primary); }
   // Same shape as the 64-bit group with a 16-byte key. Iterators are plain int32_t in every
   // group, so the compiler won't object if one obtained from another index is passed here.
   int32_t db_idx128_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const unsigned __int128* secondary) override { return tables().db_idx128_store(scope, table, payer, id, secondary); }
   void db_idx128_update(int32_t iterator, uint64_t payer, const unsigned __int128* secondary) override { tables().db_idx128_update(iterator, payer, secondary); }
   void db_idx128_remove(int32_t iterator) override { tables().db_idx128_remove(iterator); }
   int32_t db_idx128_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const unsigned __int128* secondary, uint64_t* primary) override { return tables().db_idx128_find_secondary(code, scope, table, secondary, primary); }
   int32_t db_idx128_find_primary(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t primary) override { return tables().db_idx128_find_primary(code, scope, table, secondary, primary); }
   int32_t db_idx128_lowerbound(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t* primary) override { return tables().db_idx128_lowerbound(code, scope, table, secondary, primary); }
   int32_t db_idx128_upperbound(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t* primary) override { return tables().db_idx128_upperbound(code, scope, table, secondary, primary); }
   int32_t db_idx128_end(uint64_t code, uint64_t scope, uint64_t table) override { return tables().db_idx128_end(code, scope, table); }
   int32_t db_idx128_next(int32_t iterator, uint64_t* primary) override { return tables().db_idx128_next(iterator, primary); }
   int32_t db_idx128_previous(int32_t iterator, uint64_t* primary) override { return tables().db_idx128_previous(iterator, primary); }
   // This group takes the key as a span of 128-bit words, so its length travels with it; a 256-bit
   // key is two words, 2 x 16 = 32 bytes. The length is passed on as received.
   int32_t db_idx256_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, std::span<const unsigned __int128> secondary) override { return tables().db_idx256_store(scope, table, payer, id, secondary); }
   void db_idx256_update(int32_t iterator, uint64_t payer, std::span<const unsigned __int128> secondary) override { tables().db_idx256_update(iterator, payer, secondary); }
   void db_idx256_remove(int32_t iterator) override { tables().db_idx256_remove(iterator); }
   int32_t db_idx256_find_secondary(uint64_t code, uint64_t scope, uint64_t table, std::span<const unsigned __int128> secondary, uint64_t* primary) override { return tables().db_idx256_find_secondary(code, scope, table, secondary, primary); }
   int32_t db_idx256_find_primary(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t primary) override { return tables().db_idx256_find_primary(code, scope, table, secondary, primary); }
   int32_t db_idx256_lowerbound(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t* primary) override { return tables().db_idx256_lowerbound(code, scope, table, secondary, primary); }
   int32_t db_idx256_upperbound(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t* primary) override { return tables().db_idx256_upperbound(code, scope, table, secondary, primary); }
   int32_t db_idx256_end(uint64_t code, uint64_t scope, uint64_t table) override { return tables().db_idx256_end(code, scope, table); }
   int32_t db_idx256_next(int32_t iterator, uint64_t* primary) override { return tables().db_idx256_next(iterator, primary); }
   int32_t db_idx256_previous(int32_t iterator, uint64_t* primary) override { return tables().db_idx256_previous(iterator, primary); }
   // No arithmetic or comparison touches the key in this layer, so the bit pattern of a NaN or a
   // negative zero arrives intact.
   int32_t db_idx_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const float64_t* secondary) override { return tables().db_idx_double_store(scope, table, payer, id, secondary); }
   void db_idx_double_update(int32_t iterator, uint64_t payer, const float64_t* secondary) override { tables().db_idx_double_update(iterator, payer, secondary); }
   void db_idx_double_remove(int32_t iterator) override { tables().db_idx_double_remove(iterator); }
   int32_t db_idx_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const float64_t* secondary, uint64_t* primary) override { return tables().db_idx_double_find_secondary(code, scope, table, secondary, primary); }
   int32_t db_idx_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t primary) override { return tables().db_idx_double_find_primary(code, scope, table, secondary, primary); }
   int32_t db_idx_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t* primary) override { return tables().db_idx_double_lowerbound(code, scope, table, secondary, primary); }
   int32_t db_idx_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t* primary) override { return tables().db_idx_double_upperbound(code, scope, table, secondary, primary); }
   int32_t db_idx_double_end(uint64_t code, uint64_t scope, uint64_t table) override { return tables().db_idx_double_end(code, scope, table); }
   int32_t db_idx_double_next(int32_t iterator, uint64_t* primary) override { return tables().db_idx_double_next(iterator, primary); }
   int32_t db_idx_double_previous(int32_t iterator, uint64_t* primary) override { return tables().db_idx_double_previous(iterator, primary); }
   // Despite the name, the key type is float128_t and not the compiler's long double, whose format
   // varies between platforms.
   int32_t db_idx_long_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const float128_t* secondary) override { return tables().db_idx_long_double_store(scope, table, payer, id, secondary); }
   void db_idx_long_double_update(int32_t iterator, uint64_t payer, const float128_t* secondary) override { tables().db_idx_long_double_update(iterator, payer, secondary); }
   void db_idx_long_double_remove(int32_t iterator) override { tables().db_idx_long_double_remove(iterator); }
   int32_t db_idx_long_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const float128_t* secondary, uint64_t* primary) override { return tables().db_idx_long_double_find_secondary(code, scope, table, secondary, primary); }
   int32_t db_idx_long_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t primary) override { return tables().db_idx_long_double_find_primary(code, scope, table, secondary, primary); }
   int32_t db_idx_long_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t* primary) override { return tables().db_idx_long_double_lowerbound(code, scope, table, secondary, primary); }
   int32_t db_idx_long_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t* primary) override { return tables().db_idx_long_double_upperbound(code, scope, table, secondary, primary); }
   int32_t db_idx_long_double_end(uint64_t code, uint64_t scope, uint64_t table) override { return tables().db_idx_long_double_end(code, scope, table); }
   int32_t db_idx_long_double_next(int32_t iterator, uint64_t* primary) override { return tables().db_idx_long_double_next(iterator, primary); }
   int32_t db_idx_long_double_previous(int32_t iterator, uint64_t* primary) override { return tables().db_idx_long_double_previous(iterator, primary); }

 private:
   // Returns a new object by value on each call. The temporary lives until the end of the full
   // expression, long enough for the forwarded call to finish, and the results are plain integers
   // that don't refer back to it. Keeping one as a member instead would add state to a class that
   // has none.
   korvo::chain::webassembly::database_functions tables() { return korvo::chain::webassembly::database_functions(context); }
};

}  // namespace table_script
