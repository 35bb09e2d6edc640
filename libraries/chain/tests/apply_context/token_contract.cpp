// A small token contract run end to end with the chain's own host functions, on the
// interpreter and the JIT: balances in contract tables, RAM billed to the token account by
// hand-computed figures, notifications, refusals that leave the state as it was.

#include "support/chain_fixture.hpp"
#include "support/contract_words.hpp"
#include "support/exception_reading.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace chain_test;

namespace {

const name token = n("token");
const name alice = n("alice");
const name bob = n("bob");
const name active = n("active");
const name accounts = n("accounts");

// Each test runs once per engine, and SetUp builds a new chain for every run.
class TokenContract : public ::testing::TestWithParam<wasm_interface::vm_type> {
 protected:
   void SetUp() override {
      chain = std::make_unique<test_chain>(GetParam());
      chain->activate_all_features();
      for (name a : {token, alice, bob})
         chain->create_account(a);
      chain->set_code(token, read_contract("token.wasm"));
   }

   /// The balance row of `owner`, or -1 when there is none.
   int64_t balance(name owner) const {
      // The owner is the scope, so every holder has a table of their own and a first credit pays
      // for a table as well as a row.
      const auto* table =
          chain->state->find<table_id_object, by_code_scope_table>(std::make_tuple(token, owner, accounts));
      // -1 keeps a missing row apart from a stored balance of 0.
      if (table == nullptr)
         return -1;
      const auto* row = chain->state->find<key_value_object, by_scope_primary>(std::make_tuple(table->id, uint64_t(0)));
      if (row == nullptr)
         return -1;
      uint64_t value = 0;
      // The amount is the first 8 bytes of the row's value, which must be at least that long.
      // Copying avoids any demand on its alignment.
      std::memcpy(&value, row->value.data(), 8);
      return static_cast<int64_t>(value);
   }

   std::unique_ptr<test_chain> chain;
};

TEST_P(TokenContract, issue_and_transfer_bill_the_token_account) {
   const int64_t ram_start = chain->ram_usage(token);
   chain->push_action(token, n("issue"), {{token, active}}, chain_test::contract_words({alice.to_uint64_t(), 1000}));
   EXPECT_EQ(balance(alice), 1000);
   // A new table (112) and its row of 8 bytes (8 + 112).
   EXPECT_EQ(chain->ram_usage(token) - ram_start, 112 + 120);

   // alice authorizes the transfer, yet the new storage is charged to the token account.
   const auto trace = chain->push_action(token, n("transfer"), {{alice, active}},
                                         chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 300}));
   EXPECT_EQ(balance(alice), 700);
   EXPECT_EQ(balance(bob), 300);
   // bob's table and row add another 232 bytes, 464 in all. alice's row keeps its 8 bytes, so
   // rewriting her balance costs nothing.
   EXPECT_EQ(chain->ram_usage(token) - ram_start, 2 * (112 + 120));
   // The contract's own run comes first, then one notification for each side. ASSERT guards the
   // indexing below.
   ASSERT_EQ(trace->action_traces.size(), 3u);
   EXPECT_EQ(trace->action_traces[1].receiver, alice);
   EXPECT_EQ(trace->action_traces[2].receiver, bob);
   const auto& deltas = trace->action_traces[0].account_ram_deltas;
   ASSERT_EQ(deltas.size(), 1u);
   EXPECT_EQ(deltas.begin()->account, token);
   // The trace holds this action's change alone: 232 for bob's entry, not the 464 since the start.
   EXPECT_EQ(deltas.begin()->delta, 232);
}

TEST_P(TokenContract, refusals_leave_the_balances) {
   chain->push_action(token, n("issue"), {{token, active}}, chain_test::contract_words({alice.to_uint64_t(), 10}));
   // Taken after the issue, so any byte left by the refused transfers would show.
   const int64_t ram = chain->ram_usage(token);
   try {
      // One unit more than the 10 issued.
      chain->push_action(token, n("transfer"), {{alice, active}}, chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 11}));
      FAIL() << "expected the overdraft refusal";
   } catch (const korvo_assert_message_exception& e) {
      EXPECT_NE(std::string(e.to_detail_string()).find("overdrawn balance"), std::string::npos);
   }
   // bob signs for a transfer out of alice's balance, so the refusal concerns authority and not
   // the amount.
   EXPECT_THROW(chain->push_action(token, n("transfer"), {{bob, active}},
                                   chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 1})),
                missing_auth_exception);
   EXPECT_EQ(balance(alice), 10);
   // -1 and not 0: no row was left behind for bob.
   EXPECT_EQ(balance(bob), -1);
   EXPECT_EQ(chain->ram_usage(token), ram);
}

// The generator puts the engine's name into the test name, so a failure tells which engine it came
// from.
INSTANTIATE_TEST_SUITE_P(engines, TokenContract,
                         ::testing::Values(wasm_interface::vm_type::zul_vm, wasm_interface::vm_type::zul_vm_jit),
                         [](const auto& info) { return vm_type_name(info.param); });

}  // namespace
