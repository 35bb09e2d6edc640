#pragma once
// Test helper for contract tables: the test chain with three plain accounts and a way to run
// a piece of code as the native handler of one action, for its receiver and for the accounts
// it notifies, reading the table rows and RAM usage afterwards.

#include "support/chain_fixture.hpp"
#include "support/exception_reading.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace table_test {

using namespace chain_test;

inline const name alice = n("alice");
inline const name bob = n("bob");
inline const name carol = n("carol");
inline const name active = n("active");
inline const name run_action = n("run");

using body = std::function<void(apply_context&)>;

/// `Host` is the host of contract runs (see chain_fixture.hpp); native handlers need none.
template <typename Host = webassembly::apply_context_host>
class basic_table_chain : public basic_test_chain<Host> {
 public:
   using push_options = typename basic_test_chain<Host>::push_options;

   explicit basic_table_chain(wasm_interface::vm_type vm = wasm_interface::vm_type::zul_vm)
       : basic_test_chain<Host>(vm) {
      this->create_account(alice);
      this->create_account(bob);
      this->create_account(carol);
   }

   /// Runs `receiver_body` as the handler of `receiver`'s action "run", authorized by `actors`;
   /// `notified` gives handlers for the accounts the receiver notifies.
   transaction_trace_ptr run(name receiver, const std::vector<name>& actors, body receiver_body,
                             const std::vector<std::pair<name, body>>& notified = {}, push_options opts = {}) {
      this->handlers.clear();
      this->set_apply_handler(receiver, receiver, run_action, std::move(receiver_body));
      for (const auto& [account, b] : notified) this->set_apply_handler(account, receiver, run_action, b);
      std::vector<permission_level> authorization;
      for (const auto& a : actors) authorization.push_back({a, active});
      // A fresh payload per run keeps the transaction ids apart.
      ++runs;
      std::vector<char> data(reinterpret_cast<const char*>(&runs), reinterpret_cast<const char*>(&runs) + sizeof(runs));
      return this->push_action(receiver, run_action, authorization, data, std::move(opts));
   }

   const table_id_object* table(name code, name scope, name tbl) const {
      return this->state->template find<table_id_object, by_code_scope_table>(boost::make_tuple(code, scope, tbl));
   }

   const key_value_object* row(const table_id_object& t, uint64_t primary) const {
      return this->state->template find<key_value_object, by_scope_primary>(boost::make_tuple(t.id, primary));
   }

   uint64_t runs = 0;
};

using table_chain = basic_table_chain<>;

/// Calls `f` and checks that it throws E whose first message has `format`.
template <typename E, typename F>
void expect_error(F&& f, const std::string& format) {
   try {
      f();
      ADD_FAILURE() << "no exception; expected: " << format;
   } catch (const E& e) {
      const auto all = chain_test::formats(e);
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all.front(), format) << e.to_detail_string();
   }
}

/// The RAM delta of `account` recorded in a receiver run's trace, if it has an entry.
inline std::optional<int64_t> ram_delta(const action_trace& t, name account) {
   for (const auto& d : t.account_ram_deltas)
      if (d.account == account) return d.delta;
   return std::nullopt;
}

/// The RAM delta of `account` recorded so far in the running receiver run.
inline std::optional<int64_t> ram_delta_of(const apply_context& c, name account) {
   for (const auto& d : c.account_ram_deltas)
      if (d.account == account) return d.delta;
   return std::nullopt;
}

}  // namespace table_test
