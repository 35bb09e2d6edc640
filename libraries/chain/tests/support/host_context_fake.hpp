/*
 * Stands in for a chain behind the host_context interface, so that code calling the host can be
 * run and observed without any state. A test sets the public fields, passes the object to the code
 * under test, then reads back the console text, the deadline counter and the list of operation
 * names. Queries about the environment answer from the fields, while state operations ignore their
 * arguments, append to one shared list and return a zero value. No operation affects the result of
 * another, so a test that needs a stored row or a filled buffer has to override the method
 * concerned.
 */
#pragma once
// A host context for tests: the facts and switches are plain fields, console text is collected,
// the deadline check counts its calls and can be set to throw, and every state operation records
// its name and returns zero. Tests override the operations whose arguments they look at.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_context.hpp>

#include <string>
#include <vector>

namespace host_test {

using namespace korvo::chain;
using namespace korvo::chain::webassembly;

// Counters, console text and the call list only grow; nothing here clears them, so a test that
// reuses one object has to reset them itself or compare against earlier values. Access is not
// synchronised.
class fake_host_context : public host_context {
 public:
   // Handed out by value from facts(), so a change made here is seen at the next facts() call and
   // not in a copy taken earlier.
   action_facts action{false, true, name("alice")};
   bool speculative = false;
   uint32_t signature_limit = 0;
   bool mitigations_disabled = false;
   uint32_t key_types = 2;
   bool console = true;
   std::string console_text;
   int checktime_calls = 0;
   // The comparison is "at or after", so the throwing goes on once the number is reached. With 3,
   // calls one and two return, and the third and each later call throw. With 0 the first call
   // already throws, just as with 1.
   int deadline_after = -1; ///< throws on the call with this number (counted from 1); -1 never
   // Names stand in call order with repeats kept, so a test can check sequence as well as
   // presence. The environment queries, checktime() and append_console() leave no entry here.
   std::vector<std::string> calls;

   action_facts facts() const override { return action; }
   void checktime() override {
      // Counted before the test below, so the call that throws is included: after a first throw
      // with deadline_after at 3, checktime_calls is 3.
      ++checktime_calls;
      if (deadline_after >= 0 && checktime_calls >= deadline_after)
         JX_THROW_EXCEPTION(deadline_exception, "deadline exceeded", );
   }
   bool is_speculative_block() const override { return speculative; }
   uint32_t subjective_signature_length_limit() const override { return signature_limit; }
   bool all_subjective_mitigations_disabled() const override { return mitigations_disabled; }
   uint32_t num_supported_key_types() const override { return key_types; }
   // This switch is only reported, not enforced: append_console() collects text whatever its
   // value. A test can therefore turn it off and check that the caller itself held the text back.
   bool console_enabled() const override { return console; }
   // Pieces are joined with no separator, so "ab" followed by "c" reads "abc" and the boundaries
   // between calls are lost. The text is copied, so the caller's buffer may go away afterwards.
   void append_console(std::string_view text) override { console_text += text; }

   // From here on each operation records a literal that equals its method name. The literal does
   // not follow a rename, and tests that compare names depend on it. Output buffers are not
   // written, so the span keeps what the caller put there, and the 0 returned is the same whatever
   // its size.
   int32_t get_context_free_data(uint32_t, std::span<char>) override { calls.emplace_back("get_context_free_data"); return int32_t{}; }
   void preactivate_feature(const jx::sha256*) override { calls.emplace_back("preactivate_feature"); }
   void set_resource_limits(name, int64_t, int64_t, int64_t) override { calls.emplace_back("set_resource_limits"); }
   // The three output pointers are left untouched. A caller that reads them afterwards sees its
   // own earlier values, so they need to be initialised or this method overridden.
   void get_resource_limits(name, int64_t*, int64_t*, int64_t*) override { calls.emplace_back("get_resource_limits"); }
   uint32_t get_parameters_packed(std::span<const char>, std::span<char>) override { calls.emplace_back("get_parameters_packed"); return uint32_t{}; }
   void set_parameters_packed(std::span<const char>) override { calls.emplace_back("set_parameters_packed"); }
   uint32_t get_wasm_parameters_packed(std::span<char>, uint32_t) override { calls.emplace_back("get_wasm_parameters_packed"); return uint32_t{}; }
   void set_wasm_parameters_packed(std::span<const char>) override { calls.emplace_back("set_wasm_parameters_packed"); }
   // The zero comes back for any input, and the schedule bytes are not parsed, so malformed data
   // is not noticed here.
   int64_t set_proposed_producers(std::span<const char>) override { calls.emplace_back("set_proposed_producers"); return int64_t{}; }
   int64_t set_proposed_producers_ex(uint64_t, std::span<const char>) override { calls.emplace_back("set_proposed_producers_ex"); return int64_t{}; }
   uint32_t get_blockchain_parameters_packed(std::span<char>) override { calls.emplace_back("get_blockchain_parameters_packed"); return uint32_t{}; }
   void set_blockchain_parameters_packed(std::span<const char>) override { calls.emplace_back("set_blockchain_parameters_packed"); }
   // Answers false even after set_privileged() was called with true, since that call is recorded
   // and its arguments dropped.
   bool is_privileged(name) override { calls.emplace_back("is_privileged"); return bool{}; }
   void set_privileged(name, bool) override { calls.emplace_back("set_privileged"); }
   void set_finalizers(uint64_t, std::span<const char>) override { calls.emplace_back("set_finalizers"); }
   int32_t get_active_producers(std::span<name>) override { calls.emplace_back("get_active_producers"); return int32_t{}; }
   // A refusal is given as false and not as an exception, and the packed arguments are not
   // decoded.
   bool check_transaction_authorization(std::span<const char>, std::span<const char>, std::span<const char>) override { calls.emplace_back("check_transaction_authorization"); return bool{}; }
   bool check_permission_authorization(name, name, std::span<const char>, std::span<const char>, uint64_t) override { calls.emplace_back("check_permission_authorization"); return bool{}; }
   int64_t get_permission_last_used(name, name) override { calls.emplace_back("get_permission_last_used"); return int64_t{}; }
   int64_t get_account_creation_time(name) override { calls.emplace_back("get_account_creation_time"); return int64_t{}; }
   // Returns normally for any account, so the code under test carries on as if the authority were
   // present, while has_auth() below answers false for the same account. To exercise a missing
   // authority here, override this method and throw.
   void require_auth(name) override { calls.emplace_back("require_auth"); }
   void require_auth2(name, name) override { calls.emplace_back("require_auth2"); }
   bool has_auth(name) override { calls.emplace_back("has_auth"); return bool{}; }
   void require_recipient(name) override { calls.emplace_back("require_recipient"); }
   // No account exists as far as this answer goes, including the one named in the action facts.
   bool is_account(name) override { calls.emplace_back("is_account"); return bool{}; }
   uint32_t get_code_hash(name, uint32_t, std::span<char>) override { calls.emplace_back("get_code_hash"); return uint32_t{}; }
   // Time stands at zero and does not advance between calls.
   uint64_t current_time() override { calls.emplace_back("current_time"); return uint64_t{}; }
   uint64_t publication_time() override { calls.emplace_back("publication_time"); return uint64_t{}; }
   bool is_feature_activated(const jx::sha256*) override { calls.emplace_back("is_feature_activated"); return bool{}; }
   // Returns a default-constructed name, whatever the action facts hold.
   name get_sender() override { calls.emplace_back("get_sender"); return name(); }
   int32_t read_action_data(std::span<char>) override { calls.emplace_back("read_action_data"); return int32_t{}; }
   // A size of 0 agrees with read_action_data() above, which also returns 0, so together they look
   // like an action with no data.
   int32_t action_data_size() override { calls.emplace_back("action_data_size"); return int32_t{}; }
   // Independent of the `action` field: changing the facts does not change the receiver reported
   // here.
   name current_receiver() override { calls.emplace_back("current_receiver"); return name(); }
   void set_action_return_value(std::span<const char>) override { calls.emplace_back("set_action_return_value"); }
   // Each store returns 0 and keeps no row, so two stores give the caller the same iterator. A
   // test that has to tell rows apart needs its own override.
   int32_t db_store_i64(uint64_t, uint64_t, uint64_t, uint64_t, std::span<const char>) override { calls.emplace_back("db_store_i64"); return int32_t{}; }
   void db_update_i64(int32_t, uint64_t, std::span<const char>) override { calls.emplace_back("db_update_i64"); }
   void db_remove_i64(int32_t) override { calls.emplace_back("db_remove_i64"); }
   // Reports a length of 0 and leaves the buffer as it was, even straight after a store.
   int32_t db_get_i64(int32_t, std::span<char>) override { calls.emplace_back("db_get_i64"); return int32_t{}; }
   // Returns 0 however often it is called and does not write the primary key. A loop that walks
   // until it gets a negative iterator would not end against this fake.
   int32_t db_next_i64(int32_t, uint64_t*) override { calls.emplace_back("db_next_i64"); return int32_t{}; }
   int32_t db_previous_i64(int32_t, uint64_t*) override { calls.emplace_back("db_previous_i64"); return int32_t{}; }
   // The 0 here is not a negative "not found" value, so code that tests the sign takes the search
   // as a hit, although nothing was stored.
   int32_t db_find_i64(uint64_t, uint64_t, uint64_t, uint64_t) override { calls.emplace_back("db_find_i64"); return int32_t{}; }
   int32_t db_lowerbound_i64(uint64_t, uint64_t, uint64_t, uint64_t) override { calls.emplace_back("db_lowerbound_i64"); return int32_t{}; }
   int32_t db_upperbound_i64(uint64_t, uint64_t, uint64_t, uint64_t) override { calls.emplace_back("db_upperbound_i64"); return int32_t{}; }
   // Gives 0 as well, so a found iterator and the end iterator compare equal here.
   int32_t db_end_i64(uint64_t, uint64_t, uint64_t) override { calls.emplace_back("db_end_i64"); return int32_t{}; }
   // The secondary index operations follow the same pattern for five key types. The key pointer is
   // not dereferenced, so what a test learns from the call list is which operation was reached,
   // not which key was passed.
   int32_t db_idx64_store(uint64_t, uint64_t, uint64_t, uint64_t, const uint64_t*) override { calls.emplace_back("db_idx64_store"); return int32_t{}; }
   void db_idx64_update(int32_t, uint64_t, const uint64_t*) override { calls.emplace_back("db_idx64_update"); }
   void db_idx64_remove(int32_t) override { calls.emplace_back("db_idx64_remove"); }
   int32_t db_idx64_find_secondary(uint64_t, uint64_t, uint64_t, const uint64_t*, uint64_t*) override { calls.emplace_back("db_idx64_find_secondary"); return int32_t{}; }
   // Here the secondary key is the output and the primary key the input, the reverse of
   // find_secondary above. The output is not written.
   int32_t db_idx64_find_primary(uint64_t, uint64_t, uint64_t, uint64_t*, uint64_t) override { calls.emplace_back("db_idx64_find_primary"); return int32_t{}; }
   // Both pointers can carry results in this signature, and both are left as they came.
   int32_t db_idx64_lowerbound(uint64_t, uint64_t, uint64_t, uint64_t*, uint64_t*) override { calls.emplace_back("db_idx64_lowerbound"); return int32_t{}; }
   int32_t db_idx64_upperbound(uint64_t, uint64_t, uint64_t, uint64_t*, uint64_t*) override { calls.emplace_back("db_idx64_upperbound"); return int32_t{}; }
   int32_t db_idx64_end(uint64_t, uint64_t, uint64_t) override { calls.emplace_back("db_idx64_end"); return int32_t{}; }
   int32_t db_idx64_next(int32_t, uint64_t*) override { calls.emplace_back("db_idx64_next"); return int32_t{}; }
   int32_t db_idx64_previous(int32_t, uint64_t*) override { calls.emplace_back("db_idx64_previous"); return int32_t{}; }
   // The recorded name carries the key width, so a call routed to the wrong index family shows up
   // as a different string in the list.
   int32_t db_idx128_store(uint64_t, uint64_t, uint64_t, uint64_t, const unsigned __int128*) override { calls.emplace_back("db_idx128_store"); return int32_t{}; }
   void db_idx128_update(int32_t, uint64_t, const unsigned __int128*) override { calls.emplace_back("db_idx128_update"); }
   void db_idx128_remove(int32_t) override { calls.emplace_back("db_idx128_remove"); }
   int32_t db_idx128_find_secondary(uint64_t, uint64_t, uint64_t, const unsigned __int128*, uint64_t*) override { calls.emplace_back("db_idx128_find_secondary"); return int32_t{}; }
   int32_t db_idx128_find_primary(uint64_t, uint64_t, uint64_t, unsigned __int128*, uint64_t) override { calls.emplace_back("db_idx128_find_primary"); return int32_t{}; }
   int32_t db_idx128_lowerbound(uint64_t, uint64_t, uint64_t, unsigned __int128*, uint64_t*) override { calls.emplace_back("db_idx128_lowerbound"); return int32_t{}; }
   int32_t db_idx128_upperbound(uint64_t, uint64_t, uint64_t, unsigned __int128*, uint64_t*) override { calls.emplace_back("db_idx128_upperbound"); return int32_t{}; }
   int32_t db_idx128_end(uint64_t, uint64_t, uint64_t) override { calls.emplace_back("db_idx128_end"); return int32_t{}; }
   int32_t db_idx128_next(int32_t, uint64_t*) override { calls.emplace_back("db_idx128_next"); return int32_t{}; }
   int32_t db_idx128_previous(int32_t, uint64_t*) override { calls.emplace_back("db_idx128_previous"); return int32_t{}; }
   // The 256-bit key arrives as a span of 128-bit words, not as a pointer to one value. The length
   // of the span is not checked here, so a wrong word count goes unnoticed unless a test overrides
   // the method.
   int32_t db_idx256_store(uint64_t, uint64_t, uint64_t, uint64_t, std::span<const unsigned __int128>) override { calls.emplace_back("db_idx256_store"); return int32_t{}; }
   void db_idx256_update(int32_t, uint64_t, std::span<const unsigned __int128>) override { calls.emplace_back("db_idx256_update"); }
   void db_idx256_remove(int32_t) override { calls.emplace_back("db_idx256_remove"); }
   int32_t db_idx256_find_secondary(uint64_t, uint64_t, uint64_t, std::span<const unsigned __int128>, uint64_t*) override { calls.emplace_back("db_idx256_find_secondary"); return int32_t{}; }
   // The span is writable because the key found would be returned through it; its words stay
   // unchanged here.
   int32_t db_idx256_find_primary(uint64_t, uint64_t, uint64_t, std::span<unsigned __int128>, uint64_t) override { calls.emplace_back("db_idx256_find_primary"); return int32_t{}; }
   int32_t db_idx256_lowerbound(uint64_t, uint64_t, uint64_t, std::span<unsigned __int128>, uint64_t*) override { calls.emplace_back("db_idx256_lowerbound"); return int32_t{}; }
   int32_t db_idx256_upperbound(uint64_t, uint64_t, uint64_t, std::span<unsigned __int128>, uint64_t*) override { calls.emplace_back("db_idx256_upperbound"); return int32_t{}; }
   int32_t db_idx256_end(uint64_t, uint64_t, uint64_t) override { calls.emplace_back("db_idx256_end"); return int32_t{}; }
   int32_t db_idx256_next(int32_t, uint64_t*) override { calls.emplace_back("db_idx256_next"); return int32_t{}; }
   int32_t db_idx256_previous(int32_t, uint64_t*) override { calls.emplace_back("db_idx256_previous"); return int32_t{}; }
   // Keys are passed as float64_t pointers and never read, so a NaN is accepted like any other
   // value. A test about rejecting one has to look in the caller or override this method.
   int32_t db_idx_double_store(uint64_t, uint64_t, uint64_t, uint64_t, const float64_t*) override { calls.emplace_back("db_idx_double_store"); return int32_t{}; }
   void db_idx_double_update(int32_t, uint64_t, const float64_t*) override { calls.emplace_back("db_idx_double_update"); }
   void db_idx_double_remove(int32_t) override { calls.emplace_back("db_idx_double_remove"); }
   int32_t db_idx_double_find_secondary(uint64_t, uint64_t, uint64_t, const float64_t*, uint64_t*) override { calls.emplace_back("db_idx_double_find_secondary"); return int32_t{}; }
   int32_t db_idx_double_find_primary(uint64_t, uint64_t, uint64_t, float64_t*, uint64_t) override { calls.emplace_back("db_idx_double_find_primary"); return int32_t{}; }
   int32_t db_idx_double_lowerbound(uint64_t, uint64_t, uint64_t, float64_t*, uint64_t*) override { calls.emplace_back("db_idx_double_lowerbound"); return int32_t{}; }
   int32_t db_idx_double_upperbound(uint64_t, uint64_t, uint64_t, float64_t*, uint64_t*) override { calls.emplace_back("db_idx_double_upperbound"); return int32_t{}; }
   int32_t db_idx_double_end(uint64_t, uint64_t, uint64_t) override { calls.emplace_back("db_idx_double_end"); return int32_t{}; }
   int32_t db_idx_double_next(int32_t, uint64_t*) override { calls.emplace_back("db_idx_double_next"); return int32_t{}; }
   int32_t db_idx_double_previous(int32_t, uint64_t*) override { calls.emplace_back("db_idx_double_previous"); return int32_t{}; }
   // The name says long double while the key type is float128_t; the recorded string follows the
   // method name.
   int32_t db_idx_long_double_store(uint64_t, uint64_t, uint64_t, uint64_t, const float128_t*) override { calls.emplace_back("db_idx_long_double_store"); return int32_t{}; }
   void db_idx_long_double_update(int32_t, uint64_t, const float128_t*) override { calls.emplace_back("db_idx_long_double_update"); }
   void db_idx_long_double_remove(int32_t) override { calls.emplace_back("db_idx_long_double_remove"); }
   int32_t db_idx_long_double_find_secondary(uint64_t, uint64_t, uint64_t, const float128_t*, uint64_t*) override { calls.emplace_back("db_idx_long_double_find_secondary"); return int32_t{}; }
   int32_t db_idx_long_double_find_primary(uint64_t, uint64_t, uint64_t, float128_t*, uint64_t) override { calls.emplace_back("db_idx_long_double_find_primary"); return int32_t{}; }
   int32_t db_idx_long_double_lowerbound(uint64_t, uint64_t, uint64_t, float128_t*, uint64_t*) override { calls.emplace_back("db_idx_long_double_lowerbound"); return int32_t{}; }
   int32_t db_idx_long_double_upperbound(uint64_t, uint64_t, uint64_t, float128_t*, uint64_t*) override { calls.emplace_back("db_idx_long_double_upperbound"); return int32_t{}; }
   int32_t db_idx_long_double_end(uint64_t, uint64_t, uint64_t) override { calls.emplace_back("db_idx_long_double_end"); return int32_t{}; }
   // As with the other index families, stepping returns 0 each time and leaves the primary key
   // unwritten.
   int32_t db_idx_long_double_next(int32_t, uint64_t*) override { calls.emplace_back("db_idx_long_double_next"); return int32_t{}; }
   int32_t db_idx_long_double_previous(int32_t, uint64_t*) override { calls.emplace_back("db_idx_long_double_previous"); return int32_t{}; }
   // The packed action is neither decoded nor run. Only the fact and the order of sending remain,
   // so a test of the payload has to override this method and copy the bytes during the call.
   void send_inline(std::span<const char>) override { calls.emplace_back("send_inline"); }
   void send_context_free_inline(std::span<const char>) override { calls.emplace_back("send_context_free_inline"); }
   // The id, the payer name, the packed bytes and the last argument are dropped, so two sends with
   // different ids leave identical entries.
   void send_deferred(const unsigned __int128*, name, std::span<const char>, uint32_t) override { calls.emplace_back("send_deferred"); }
   // Answers false even when a send_deferred() came before it, because no pending entry is kept.
   bool cancel_deferred(const unsigned __int128*) override { calls.emplace_back("cancel_deferred"); return bool{}; }
   int32_t read_transaction(std::span<char>) override { calls.emplace_back("read_transaction"); return int32_t{}; }
   // Agrees with read_transaction() above in reporting 0, which a caller sees as a transaction of
   // no bytes.
   int32_t transaction_size() override { calls.emplace_back("transaction_size"); return int32_t{}; }
   // Zero here is a plain default and is not tied to any transaction.
   int32_t expiration() override { calls.emplace_back("expiration"); return int32_t{}; }
   int32_t tapos_block_num() override { calls.emplace_back("tapos_block_num"); return int32_t{}; }
   int32_t tapos_block_prefix() override { calls.emplace_back("tapos_block_prefix"); return int32_t{}; }
   // Returns 0 for any type and index and fills nothing, so a caller that relies on a negative
   // result to stop at the last action would not see one.
   int32_t get_action(uint32_t, uint32_t, std::span<char>) override { calls.emplace_back("get_action"); return int32_t{}; }
   // The block number stays 0 for the life of the object; code that subtracts from it in uint32_t
   // arithmetic would wrap around.
   uint32_t get_block_num() override { calls.emplace_back("get_block_num"); return uint32_t{}; }
};

} // namespace host_test
