// The contract-facing table functions: each passes its checked arguments to the primary-key
// operations or to the secondary index of its key kind. The only check of their own is the
// length of a 256-bit key.

#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/webassembly/apply_context_host.hpp>
#include <korvo/chain/webassembly/database_functions.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <cstdint>
#include <span>

namespace korvo::chain::webassembly {

namespace {

// Turns raw 64-bit arguments, pointers and spans into calls on the action context. Plain rows go
// to the context's db_*_i64 methods with code, scope, table and payer wrapped as name; secondary
// keys go to one index member per key kind, where only payer is wrapped. apply_context_host offers
// the same operations by building a database_functions over its context for each call, so both
// entry points share one path and one key-length check. Iterators are plain int32_t values passed
// through unchanged, so a caller must give them back to the family they came from.
constexpr const char* database_source = "libraries/chain/webassembly/database";

/// A 256-bit key is exactly two 128-bit words.
void check_key256_size(std::span<const unsigned __int128> key, uint64_t line, const char* method) {
   // Two 16-byte words make 32 bytes: a span of two words passes, while one word (16), three words
   // (48) or an empty span (0) throws. size_bytes counts bytes and not elements, so both sides use
   // the same unit.
   constexpr uint64_t expected = 2 * sizeof(unsigned __int128);
   const uint64_t given = key.size_bytes();
   // Longer spans are refused as well as shorter ones. line and method come from the caller, so
   // the log entry names the database function and not this helper.
   if (given != expected)
      throw db_api_exception(
         jx::log_message(jx::log_context(jx::log_level::error, database_source, line, method),
                         "invalid size of secondary key array for idx256: given ${given} bytes but expected ${expected} bytes",
                         jx::mutable_variant_object()("given", given)("expected", expected)));
}

}  // namespace

// Primary-key rows

int32_t database_functions::db_store_i64(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id,
                                    std::span<const char> buffer) {
   // There is no code parameter, unlike in the lookups below, so a caller cannot name whose table
   // the row goes into. The span is split because the context method takes pointer and length
   // apart.
   return context.db_store_i64(name(scope), name(table), name(payer), id, buffer.data(), buffer.size());
}
void database_functions::db_update_i64(int32_t itr, uint64_t payer, std::span<const char> buffer) {
   // The iterator alone names the row, so scope, table and id are not asked for again; payer is
   // passed on with each update.
   context.db_update_i64(itr, name(payer), buffer.data(), buffer.size());
}
int32_t database_functions::db_get_i64(int32_t itr, std::span<char> buffer) {
   // The size travels with the pointer, as it is the only statement of how much room the caller
   // has. The int32_t result is returned untouched.
   return context.db_get_i64(itr, buffer.data(), buffer.size());
}
void database_functions::db_remove_i64(int32_t itr) { context.db_remove_i64(itr); }
// primary is dereferenced before the context method runs, so it must point to a valid uint64_t
// even when there is no following row or the caller has no use for the key. The same holds
// wherever primary is a pointer below.
int32_t database_functions::db_next_i64(int32_t itr, uint64_t* primary) { return context.db_next_i64(itr, *primary); }
int32_t database_functions::db_previous_i64(int32_t itr, uint64_t* primary) { return context.db_previous_i64(itr, *primary); }
int32_t database_functions::db_find_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) {
   // Lookups take code as an argument, so a table under another code can be named here, a choice
   // that db_store_i64 does not offer.
   return context.db_find_i64(name(code), name(scope), name(table), id);
}
int32_t database_functions::db_lowerbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) {
   // By the usual meaning of the terms, this differs from the upper bound only when a row with
   // exactly this id exists: with ids 10 and 20, the lower bound of 10 is 10 and the upper bound
   // of 10 is 20.
   return context.db_lowerbound_i64(name(code), name(scope), name(table), id);
}
int32_t database_functions::db_upperbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) {
   return context.db_upperbound_i64(name(code), name(scope), name(table), id);
}
int32_t database_functions::db_end_i64(uint64_t code, uint64_t scope, uint64_t table) {
   // Needs no id, since the end belongs to the table as a whole and not to a row.
   return context.db_end_i64(name(code), name(scope), name(table));
}

// Secondary indices whose key is one value: the key pointer is the key.

#define KORVO_SINGLE_KEY_FUNCTIONS(INDEX, KEY)                                                                 \
   int32_t database_functions::db_##INDEX##_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, \
                                                  const KEY* secondary) {                                      \
      return context.INDEX.store(scope, table, name(payer), id, *secondary);                                   \
   }                                                                                                           \
   void database_functions::db_##INDEX##_update(int32_t iterator, uint64_t payer, const KEY* secondary) {      \
      context.INDEX.update(iterator, name(payer), *secondary);                                                 \
   }                                                                                                           \
   void database_functions::db_##INDEX##_remove(int32_t iterator) { context.INDEX.remove(iterator); }          \
   int32_t database_functions::db_##INDEX##_find_secondary(uint64_t code, uint64_t scope, uint64_t table,      \
                                                           const KEY* secondary, uint64_t* primary) {          \
      return context.INDEX.find_secondary(code, scope, table, *secondary, *primary);                           \
   }                                                                                                           \
   int32_t database_functions::db_##INDEX##_find_primary(uint64_t code, uint64_t scope, uint64_t table,        \
                                                         KEY* secondary, uint64_t primary) {                   \
      return context.INDEX.find_primary(code, scope, table, *secondary, primary);                              \
   }                                                                                                           \
   int32_t database_functions::db_##INDEX##_lowerbound(uint64_t code, uint64_t scope, uint64_t table,          \
                                                       KEY* secondary, uint64_t* primary) {                    \
      return context.INDEX.lowerbound_secondary(code, scope, table, *secondary, *primary);                     \
   }                                                                                                           \
   int32_t database_functions::db_##INDEX##_upperbound(uint64_t code, uint64_t scope, uint64_t table,          \
                                                       KEY* secondary, uint64_t* primary) {                    \
      return context.INDEX.upperbound_secondary(code, scope, table, *secondary, *primary);                     \
   }                                                                                                           \
   int32_t database_functions::db_##INDEX##_end(uint64_t code, uint64_t scope, uint64_t table) {               \
      return context.INDEX.end_secondary(code, scope, table);                                                  \
   }                                                                                                           \
   int32_t database_functions::db_##INDEX##_next(int32_t iterator, uint64_t* primary) {                        \
      return context.INDEX.next_secondary(iterator, *primary);                                                 \
   }                                                                                                           \
   int32_t database_functions::db_##INDEX##_previous(int32_t iterator, uint64_t* primary) {                    \
      return context.INDEX.previous_secondary(iterator, *primary);                                             \
   }

// INDEX serves twice, as part of the function name and as the context member that does the work:
// idx64 with uint64_t yields db_idx64_store, which calls context.idx64.store. Each use defines ten
// functions, so the four uses define forty, and the class declarations must match their names and
// key types. Keys are dereferenced before the index is called, so the key pointer must be valid.
// find_secondary takes a const key, while find_primary and the two bounds take a writable one.
KORVO_SINGLE_KEY_FUNCTIONS(idx64, uint64_t)
KORVO_SINGLE_KEY_FUNCTIONS(idx128, unsigned __int128)
KORVO_SINGLE_KEY_FUNCTIONS(idx_double, float64_t)
KORVO_SINGLE_KEY_FUNCTIONS(idx_long_double, float128_t)

#undef KORVO_SINGLE_KEY_FUNCTIONS

// 256-bit keys: two words, checked before anything else.

int32_t database_functions::db_idx256_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id,
                                       std::span<const unsigned __int128> secondary) {
   // Has to come before the call: store receives a bare pointer, so after data() a key of one word
   // could no longer be told from one of two. __LINE__ is written here and not in the helper so
   // that the logged line belongs to this function.
   check_key256_size(secondary, __LINE__, "db_idx256_store");
   return context.idx256.store(scope, table, name(payer), id, secondary.data());
}
void database_functions::db_idx256_update(int32_t iterator, uint64_t payer, std::span<const unsigned __int128> secondary) {
   // A key of the wrong length throws before the index is called, so the row stays as it was.
   check_key256_size(secondary, __LINE__, "db_idx256_update");
   context.idx256.update(iterator, name(payer), secondary.data());
}
// No key is involved, so there is no length to check; the same goes for end, next and previous
// below.
void database_functions::db_idx256_remove(int32_t iterator) { context.idx256.remove(iterator); }
int32_t database_functions::db_idx256_find_secondary(uint64_t code, uint64_t scope, uint64_t table,
                                                std::span<const unsigned __int128> secondary, uint64_t* primary) {
   check_key256_size(secondary, __LINE__, "db_idx256_find_secondary");
   return context.idx256.find_secondary(code, scope, table, secondary.data(), *primary);
}
int32_t database_functions::db_idx256_find_primary(uint64_t code, uint64_t scope, uint64_t table,
                                              std::span<unsigned __int128> secondary, uint64_t primary) {
   // The span is the place for the result here, yet its length is checked all the same: the index
   // gets only a pointer and could not tell that a one-word buffer is too small.
   check_key256_size(secondary, __LINE__, "db_idx256_find_primary");
   return context.idx256.find_primary(code, scope, table, secondary.data(), primary);
}
int32_t database_functions::db_idx256_lowerbound(uint64_t code, uint64_t scope, uint64_t table,
                                            std::span<unsigned __int128> secondary, uint64_t* primary) {
   // The key span is writable, so the index is free to put another key where the search key was; a
   // caller that needs the search key afterwards should keep a copy.
   check_key256_size(secondary, __LINE__, "db_idx256_lowerbound");
   return context.idx256.lowerbound_secondary(code, scope, table, secondary.data(), *primary);
}
int32_t database_functions::db_idx256_upperbound(uint64_t code, uint64_t scope, uint64_t table,
                                            std::span<unsigned __int128> secondary, uint64_t* primary) {
   // The method name is typed out in each check, so a function copied from this one needs its
   // string changed too, or the log will name the wrong function.
   check_key256_size(secondary, __LINE__, "db_idx256_upperbound");
   return context.idx256.upperbound_secondary(code, scope, table, secondary.data(), *primary);
}
int32_t database_functions::db_idx256_end(uint64_t code, uint64_t scope, uint64_t table) {
   // Written out by hand like the rest of the 256-bit family: the macro's functions take a KEY
   // pointer and pass on the one value behind it, which does not fit a key of two words with a
   // length to check.
   return context.idx256.end_secondary(code, scope, table);
}
int32_t database_functions::db_idx256_next(int32_t iterator, uint64_t* primary) {
   // Only the primary key has a place to come back in. A caller that walks the index and also
   // needs the secondary key can ask db_idx256_find_primary for it.
   return context.idx256.next_secondary(iterator, *primary);
}
int32_t database_functions::db_idx256_previous(int32_t iterator, uint64_t* primary) {
   return context.idx256.previous_secondary(iterator, *primary);
}

// The chain's host object serves them through the same operations.

int32_t apply_context_host::db_store_i64(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, std::span<const char> buffer) {
   // A temporary database_functions is built over the host's context for this one call, as in each
   // forward below. The host keeps no such object between calls, so whatever an iterator refers to
   // must live in the context.
   return database_functions(context).db_store_i64(scope, table, payer, id, buffer);
}
void apply_context_host::db_update_i64(int32_t itr, uint64_t payer, std::span<const char> buffer) {
   // The buffer is passed on as a span; pointer and length are split in one place,
   // database_functions.
   database_functions(context).db_update_i64(itr, payer, buffer);
}
void apply_context_host::db_remove_i64(int32_t itr) { database_functions(context).db_remove_i64(itr); }
int32_t apply_context_host::db_get_i64(int32_t itr, std::span<char> buffer) {
   // The span refers to the caller's memory, so what is written through it lands there directly
   // and nothing has to be copied back.
   return database_functions(context).db_get_i64(itr, buffer);
}
int32_t apply_context_host::db_next_i64(int32_t itr, uint64_t* primary) {
   return database_functions(context).db_next_i64(itr, primary);
}
int32_t apply_context_host::db_previous_i64(int32_t itr, uint64_t* primary) {
   return database_functions(context).db_previous_i64(itr, primary);
}
int32_t apply_context_host::db_find_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) {
   // All four arguments are uint64_t, so the compiler will not notice two swapped ones; the order
   // code, scope, table, id has to be kept the same in both classes.
   return database_functions(context).db_find_i64(code, scope, table, id);
}
int32_t apply_context_host::db_lowerbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) {
   return database_functions(context).db_lowerbound_i64(code, scope, table, id);
}
int32_t apply_context_host::db_upperbound_i64(uint64_t code, uint64_t scope, uint64_t table, uint64_t id) {
   return database_functions(context).db_upperbound_i64(code, scope, table, id);
}
int32_t apply_context_host::db_end_i64(uint64_t code, uint64_t scope, uint64_t table) {
   return database_functions(context).db_end_i64(code, scope, table);
}
int32_t apply_context_host::db_idx64_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const uint64_t* secondary) {
   // This and the next nine functions reach code made by KORVO_SINGLE_KEY_FUNCTIONS. The macro is
   // already undefined here, so the forwards are written by hand: a new single-value key kind
   // needs a macro use above and ten forwards here.
   return database_functions(context).db_idx64_store(scope, table, payer, id, secondary);
}
void apply_context_host::db_idx64_update(int32_t iterator, uint64_t payer, const uint64_t* secondary) {
   // The iterator must come from an idx64 call. An int32_t shows no trace of its key kind, so one
   // from idx128 would compile just as well.
   database_functions(context).db_idx64_update(iterator, payer, secondary);
}
void apply_context_host::db_idx64_remove(int32_t iterator) { database_functions(context).db_idx64_remove(iterator); }
int32_t apply_context_host::db_idx64_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const uint64_t* secondary, uint64_t* primary) {
   // The two find functions run in opposite directions: here the key is given and primary is the
   // pointer for the result, while db_idx64_find_primary gets primary by value and a writable key.
   return database_functions(context).db_idx64_find_secondary(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx64_find_primary(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t primary) {
   return database_functions(context).db_idx64_find_primary(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx64_lowerbound(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t* primary) {
   // secondary is not const, here and in the upper bound: it carries the search key in and leaves
   // the index free to overwrite it.
   return database_functions(context).db_idx64_lowerbound(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx64_upperbound(uint64_t code, uint64_t scope, uint64_t table, uint64_t* secondary, uint64_t* primary) {
   return database_functions(context).db_idx64_upperbound(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx64_end(uint64_t code, uint64_t scope, uint64_t table) {
   // The function name, and not an argument, selects the key kind, so the ends of idx64 and idx128
   // for one table are asked for separately.
   return database_functions(context).db_idx64_end(code, scope, table);
}
int32_t apply_context_host::db_idx64_next(int32_t iterator, uint64_t* primary) {
   return database_functions(context).db_idx64_next(iterator, primary);
}
int32_t apply_context_host::db_idx64_previous(int32_t iterator, uint64_t* primary) {
   return database_functions(context).db_idx64_previous(iterator, primary);
}
int32_t apply_context_host::db_idx128_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const unsigned __int128* secondary) {
   // The key stays behind a pointer in this class and is read as one value in database_functions,
   // so the pointer must be aligned for unsigned __int128.
   return database_functions(context).db_idx128_store(scope, table, payer, id, secondary);
}
void apply_context_host::db_idx128_update(int32_t iterator, uint64_t payer, const unsigned __int128* secondary) {
   database_functions(context).db_idx128_update(iterator, payer, secondary);
}
void apply_context_host::db_idx128_remove(int32_t iterator) { database_functions(context).db_idx128_remove(iterator); }
int32_t apply_context_host::db_idx128_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const unsigned __int128* secondary, uint64_t* primary) {
   return database_functions(context).db_idx128_find_secondary(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx128_find_primary(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t primary) {
   return database_functions(context).db_idx128_find_primary(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx128_lowerbound(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t* primary) {
   return database_functions(context).db_idx128_lowerbound(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx128_upperbound(uint64_t code, uint64_t scope, uint64_t table, unsigned __int128* secondary, uint64_t* primary) {
   return database_functions(context).db_idx128_upperbound(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx128_end(uint64_t code, uint64_t scope, uint64_t table) {
   return database_functions(context).db_idx128_end(code, scope, table);
}
int32_t apply_context_host::db_idx128_next(int32_t iterator, uint64_t* primary) {
   return database_functions(context).db_idx128_next(iterator, primary);
}
int32_t apply_context_host::db_idx128_previous(int32_t iterator, uint64_t* primary) {
   return database_functions(context).db_idx128_previous(iterator, primary);
}
int32_t apply_context_host::db_idx256_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, std::span<const unsigned __int128> secondary) {
   // The host checks no length itself. The span keeps its length up to database_functions, where a
   // key of any size but 32 bytes throws before the index is called.
   return database_functions(context).db_idx256_store(scope, table, payer, id, secondary);
}
void apply_context_host::db_idx256_update(int32_t iterator, uint64_t payer, std::span<const unsigned __int128> secondary) {
   database_functions(context).db_idx256_update(iterator, payer, secondary);
}
void apply_context_host::db_idx256_remove(int32_t iterator) { database_functions(context).db_idx256_remove(iterator); }
int32_t apply_context_host::db_idx256_find_secondary(uint64_t code, uint64_t scope, uint64_t table, std::span<const unsigned __int128> secondary, uint64_t* primary) {
   return database_functions(context).db_idx256_find_secondary(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx256_find_primary(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t primary) {
   // The span is passed by value but its elements are writable: the two words can be filled in
   // place, while the caller's span keeps its own length.
   return database_functions(context).db_idx256_find_primary(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx256_lowerbound(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t* primary) {
   return database_functions(context).db_idx256_lowerbound(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx256_upperbound(uint64_t code, uint64_t scope, uint64_t table, std::span<unsigned __int128> secondary, uint64_t* primary) {
   return database_functions(context).db_idx256_upperbound(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx256_end(uint64_t code, uint64_t scope, uint64_t table) {
   return database_functions(context).db_idx256_end(code, scope, table);
}
int32_t apply_context_host::db_idx256_next(int32_t iterator, uint64_t* primary) {
   return database_functions(context).db_idx256_next(iterator, primary);
}
int32_t apply_context_host::db_idx256_previous(int32_t iterator, uint64_t* primary) {
   return database_functions(context).db_idx256_previous(iterator, primary);
}
int32_t apply_context_host::db_idx_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const float64_t* secondary) {
   // The key stays a float64_t all the way to context.idx_double; this path does no conversion to
   // a native double and no arithmetic on it.
   return database_functions(context).db_idx_double_store(scope, table, payer, id, secondary);
}
void apply_context_host::db_idx_double_update(int32_t iterator, uint64_t payer, const float64_t* secondary) {
   database_functions(context).db_idx_double_update(iterator, payer, secondary);
}
void apply_context_host::db_idx_double_remove(int32_t iterator) {
   database_functions(context).db_idx_double_remove(iterator);
}
int32_t apply_context_host::db_idx_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const float64_t* secondary, uint64_t* primary) {
   // The value is not inspected in either class, so how an unusual key such as NaN is treated is
   // left to the index.
   return database_functions(context).db_idx_double_find_secondary(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t primary) {
   return database_functions(context).db_idx_double_find_primary(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t* primary) {
   return database_functions(context).db_idx_double_lowerbound(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, float64_t* secondary, uint64_t* primary) {
   return database_functions(context).db_idx_double_upperbound(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx_double_end(uint64_t code, uint64_t scope, uint64_t table) {
   return database_functions(context).db_idx_double_end(code, scope, table);
}
int32_t apply_context_host::db_idx_double_next(int32_t iterator, uint64_t* primary) {
   return database_functions(context).db_idx_double_next(iterator, primary);
}
int32_t apply_context_host::db_idx_double_previous(int32_t iterator, uint64_t* primary) {
   return database_functions(context).db_idx_double_previous(iterator, primary);
}
int32_t apply_context_host::db_idx_long_double_store(uint64_t scope, uint64_t table, uint64_t payer, uint64_t id, const float128_t* secondary) {
   // A float128_t is as wide as the idx128 key but is a type of its own, so a key pointer meant
   // for one family does not compile for the other.
   return database_functions(context).db_idx_long_double_store(scope, table, payer, id, secondary);
}
void apply_context_host::db_idx_long_double_update(int32_t iterator, uint64_t payer, const float128_t* secondary) {
   database_functions(context).db_idx_long_double_update(iterator, payer, secondary);
}
void apply_context_host::db_idx_long_double_remove(int32_t iterator) {
   database_functions(context).db_idx_long_double_remove(iterator);
}
int32_t apply_context_host::db_idx_long_double_find_secondary(uint64_t code, uint64_t scope, uint64_t table, const float128_t* secondary, uint64_t* primary) {
   return database_functions(context).db_idx_long_double_find_secondary(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx_long_double_find_primary(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t primary) {
   return database_functions(context).db_idx_long_double_find_primary(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx_long_double_lowerbound(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t* primary) {
   return database_functions(context).db_idx_long_double_lowerbound(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx_long_double_upperbound(uint64_t code, uint64_t scope, uint64_t table, float128_t* secondary, uint64_t* primary) {
   return database_functions(context).db_idx_long_double_upperbound(code, scope, table, secondary, primary);
}
int32_t apply_context_host::db_idx_long_double_end(uint64_t code, uint64_t scope, uint64_t table) {
   return database_functions(context).db_idx_long_double_end(code, scope, table);
}
int32_t apply_context_host::db_idx_long_double_next(int32_t iterator, uint64_t* primary) {
   return database_functions(context).db_idx_long_double_next(iterator, primary);
}
int32_t apply_context_host::db_idx_long_double_previous(int32_t iterator, uint64_t* primary) {
   // Each secondary family has the same ten operations in both classes, so a changed signature has
   // to be carried through both, and through the macro where the key is a single value.
   return database_functions(context).db_idx_long_double_previous(iterator, primary);
}

}  // namespace korvo::chain::webassembly
