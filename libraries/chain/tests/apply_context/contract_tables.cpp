// Contract tables and RAM billing through the test chain: a table row lives exactly while it
// holds rows and is billed to the payer of its first row; charges to other accounts follow
// the authorization and notification rules; every change lands in the run's RAM deltas.

#include "support/table_test_chain.hpp"

#include <string>

using namespace table_test;

namespace {

const name scope = n("scope");
const name tbl = n("tbl");
// A table's first row costs 112 for the table, 112 for the row and the length of its value, so
// "abc" costs 227. Any later row costs 112 plus its length, whoever pays for it.
const int64_t table_size = 112;
const int64_t row_overhead = 112;

// Each test gets a chain of its own, so no tables or charges are carried over between tests.
class ContractTables : public ::testing::Test {
 protected:
   table_chain chain;
};

TEST_F(ContractTables, first_row_charges_the_table_and_the_row_to_the_payer) {
   const int64_t before = chain.ram_usage(alice);
   int32_t itr = 0, end = 0;
   // The body runs inside the action, so the iterators are written to locals through references
   // and checked after the run.
   const auto trace = chain.run(alice, {alice}, [&](apply_context& c) {
      // Looking a table up does not create it: the result is null until the first row is stored.
      EXPECT_EQ(c.find_table(alice, scope, tbl), nullptr);
      itr = c.db_store_i64(scope, tbl, alice, 7, "abc", 3);
      end = c.db_end_i64(alice, scope, tbl);
   });
   EXPECT_EQ(itr, 0);
   // The end iterator is negative and so cannot be confused with a row's iterator, which starts at
   // 0.
   EXPECT_EQ(end, -2);
   EXPECT_EQ(chain.ram_usage(alice) - before, table_size + row_overhead + 3);

   const auto& at = trace->action_traces.at(0);
   // The charges for the table and the row go to the same account and are added up in one entry of
   // 227, not listed as two.
   ASSERT_EQ(at.account_ram_deltas.size(), 1u);
   EXPECT_EQ(ram_delta(at, alice), table_size + row_overhead + 3);

   const auto* t = chain.table(alice, scope, tbl);
   ASSERT_NE(t, nullptr);
   EXPECT_EQ(t->count, 1u);
   EXPECT_EQ(t->payer, alice);
}

// alice stores the first row and pays 112 + 112 + 1 = 225. bob pays 112 + 2 = 114 for the second,
// without a share of the table. Removing both rows must return exactly these amounts.
TEST_F(ContractTables, the_table_stays_billed_to_its_first_payer_until_its_last_row_goes) {
   const int64_t alice_before = chain.ram_usage(alice);
   const int64_t bob_before = chain.ram_usage(bob);
   chain.run(alice, {alice}, [](apply_context& c) { c.db_store_i64(scope, tbl, alice, 1, "a", 1); });
   // bob has to be among the actors, because the receiver alice charges him for this row.
   chain.run(alice, {alice, bob}, [](apply_context& c) { c.db_store_i64(scope, tbl, bob, 2, "bb", 2); });
   EXPECT_EQ(chain.ram_usage(alice) - alice_before, table_size + row_overhead + 1);
   EXPECT_EQ(chain.ram_usage(bob) - bob_before, row_overhead + 2);
   EXPECT_EQ(chain.table(alice, scope, tbl)->payer, alice);
   EXPECT_EQ(chain.table(alice, scope, tbl)->count, 2u);

   // Removing bob's row first leaves the table; the last row takes the table with it and
   // alice gets the table's 112 bytes back, also without bob's authorization for his refund.
   const auto trace = chain.run(alice, {alice}, [](apply_context& c) {
      // The order matters for what is checked: with alice's row still there the table must survive
      // this removal, and after the next one it must be gone.
      c.db_remove_i64(c.db_find_i64(alice, scope, tbl, 2));
      ASSERT_NE(c.find_table(alice, scope, tbl), nullptr);
      c.db_remove_i64(c.db_find_i64(alice, scope, tbl, 1));
      EXPECT_EQ(c.find_table(alice, scope, tbl), nullptr);
   });
   EXPECT_EQ(chain.table(alice, scope, tbl), nullptr);
   EXPECT_EQ(chain.ram_usage(alice), alice_before);
   EXPECT_EQ(chain.ram_usage(bob), bob_before);
   const auto& at = trace->action_traces.at(0);
   // The trace shows the refunds as negative deltas of -225 and -114, each credited to the account
   // that paid at first.
   EXPECT_EQ(ram_delta(at, alice), -(table_size + row_overhead + 1));
   EXPECT_EQ(ram_delta(at, bob), -(row_overhead + 2));
}

// Who may be charged: a charge of 100 bytes and its refund, made by the receiver or by a
// notified account, with the authorizations, privilege and node settings of each case.
struct charge_case {
   // Also becomes the name of the generated test, so it may contain only letters, digits and
   // underscores and must differ from case to case.
   const char* description;
   bool in_notification;        ///< carol, notified by alice, makes the charge
   bool privileged_charger;     ///< the charging account is privileged
   name payer;
   std::vector<name> actors;
   bool ram_restrictions;
   bool billing_in_notify;
   // missing_auth means the payer did not authorize the charge. notify_refused means a notified
   // account may not charge others at all under the node's setting.
   enum { ok, missing_auth, notify_refused } outcome;
};

class ChargeRules : public ::testing::TestWithParam<charge_case> {};

TEST_P(ChargeRules, decide_whether_a_charge_is_made) {
   const auto& c = GetParam();
   table_chain chain;
   if (c.privileged_charger) {
      // The privilege must go to the account that makes the charge, which is carol in a
      // notification and alice otherwise.
      chain.state->modify(chain.metadata(c.in_notification ? carol : alice),
                          [](account_metadata_object& m) { m.set_privileged(true); });
   }
   if (c.ram_restrictions) chain.active_features.insert(builtin_protocol_feature_t::ram_restrictions);
   chain.ram_billing_in_notify = c.billing_in_notify;

   // Net zero, so that the end-of-run check under "RAM_RESTRICTIONS" has nothing to refuse.
   bool charged = false;
   // `charged` is set between the charge and the refund, so it stays false if the first call
   // throws. That separates a refused charge from a failure later in the run.
   const body charge = [&](apply_context& ctx) {
      ctx.update_db_usage(c.payer, 100);
      charged = true;
      ctx.update_db_usage(c.payer, -100);
   };
   // Wrapped in a lambda so that the refusing cases can hand the call to expect_error, while the
   // passing one keeps the trace it returns.
   auto run = [&] {
      if (c.in_notification)
         return chain.run(alice, c.actors, [](apply_context& ctx) { ctx.require_recipient(carol); }, {{carol, charge}});
      return chain.run(alice, c.actors, charge);
   };

   switch (c.outcome) {
      case charge_case::ok: {
         const auto trace = run();
         EXPECT_TRUE(charged);
         // A notified account has its own trace behind the receiver's, so carol's deltas are at
         // index 1 and alice's at index 0.
         const auto& at = trace->action_traces.at(c.in_notification ? 1 : 0);
         // Zero is not the same as no entry: +100 and -100 cancel out, but the account stays
         // listed.
         EXPECT_EQ(ram_delta(at, c.payer), 0);
         break;
      }
      case charge_case::missing_auth:
         expect_error<missing_auth_exception>(run, "missing authority of ${account}");
         EXPECT_FALSE(charged);
         break;
      case charge_case::notify_refused:
         expect_error<subjective_block_production_exception>(run, "Cannot charge RAM to other accounts during notify.");
         EXPECT_FALSE(charged);
         break;
   }
}

// The two booleans at the end of a case are `ram_restrictions` and `billing_in_notify`. With
// notify billing off, a notified account is refused even though bob authorized the charge, while
// charging itself still works. Privilege lifts both rules. The last case has neither bob's
// authorization nor notify billing and still passes, because the restriction feature moves the
// decision to the end of the run, where the net change is 0.
INSTANTIATE_TEST_SUITE_P(
   ContractTables, ChargeRules,
   ::testing::Values(
      charge_case{"receiver_charges_itself_without_its_authorization", false, false, alice, {bob}, false, true,
                  charge_case::ok},
      charge_case{"receiver_charges_another_account_that_did_not_authorize", false, false, bob, {alice}, false, true,
                  charge_case::missing_auth},
      charge_case{"receiver_charges_another_account_that_authorized", false, false, bob, {alice, bob}, false, true,
                  charge_case::ok},
      charge_case{"receiver_charges_another_account_even_when_notify_billing_is_off", false, false, bob,
                  {alice, bob}, false, false, charge_case::ok},
      charge_case{"notified_account_charges_another_with_notify_billing_off", true, false, bob, {alice, bob}, false,
                  false, charge_case::notify_refused},
      charge_case{"notified_account_charges_another_that_did_not_authorize", true, false, bob, {alice}, false, true,
                  charge_case::missing_auth},
      charge_case{"notified_account_charges_another_that_authorized", true, false, bob, {alice, bob}, false, true,
                  charge_case::ok},
      charge_case{"notified_account_charges_itself_with_notify_billing_off", true, false, carol, {alice}, false, false,
                  charge_case::ok},
      charge_case{"privileged_notified_account_charges_anyone", true, true, bob, {alice}, false, false,
                  charge_case::ok},
      charge_case{"privileged_receiver_charges_anyone", false, true, bob, {alice}, false, true, charge_case::ok},
      charge_case{"ram_restrictions_leave_the_decision_to_the_end_of_the_run", true, false, bob, {alice}, true, false,
                  charge_case::ok}),
   [](const auto& info) { return std::string(info.param.description); });

// Billing in notifications is off, so a charge to bob from carol's run would be refused. alice
// therefore charges him 100 in her own run, with his authorization, and carol's run just gives the
// 100 back.
TEST_F(ContractTables, refunds_in_a_notification_need_nothing) {
   chain.ram_billing_in_notify = false;
   const int64_t bob_before = chain.ram_usage(bob);
   const auto trace = chain.run(
      alice, {alice, bob},
      [](apply_context& c) {
         c.update_db_usage(bob, 100);
         c.require_recipient(carol);
      },
      {{carol, [](apply_context& c) { c.update_db_usage(bob, -100); }}});
   EXPECT_EQ(chain.ram_usage(bob), bob_before);
   EXPECT_EQ(ram_delta(trace->action_traces.at(0), bob), 100);
   EXPECT_EQ(ram_delta(trace->action_traces.at(1), bob), -100);
}

// The calls start with carol, but the entries come out in the order of the names. alice's 50 - 50
// and bob's plain 0 both remain as entries of 0, and carol's 30 and 12 add up to 42.
TEST_F(ContractTables, ram_deltas_keep_one_sorted_entry_per_account_zero_sums_included) {
   const auto trace = chain.run(alice, {alice, bob, carol}, [](apply_context& c) {
      c.update_db_usage(carol, 30);
      c.update_db_usage(alice, 50);
      c.update_db_usage(alice, -50);
      c.add_ram_usage(bob, 0);
      c.update_db_usage(carol, 12);
   });
   const auto& deltas = trace->action_traces.at(0).account_ram_deltas;
   ASSERT_EQ(deltas.size(), 3u);
   auto it = deltas.begin();
   EXPECT_EQ(it->account, alice);
   EXPECT_EQ(it->delta, 0);
   ++it;
   EXPECT_EQ(it->account, bob);
   EXPECT_EQ(it->delta, 0);
   ++it;
   EXPECT_EQ(it->account, carol);
   EXPECT_EQ(it->delta, 42);
}

// Both runs use the same scope, table name and key without a clash, because the table belongs to
// the account that is running. carol thus opens a second table and pays 112 + 112 for an empty
// value.
TEST_F(ContractTables, each_receiver_run_keeps_its_own_ram_deltas) {
   const auto trace = chain.run(
      alice, {alice},
      [](apply_context& c) {
         c.db_store_i64(scope, tbl, alice, 1, "x", 1);
         c.require_recipient(carol);
      },
      {{carol, [](apply_context& c) { c.db_store_i64(scope, tbl, carol, 1, "", 0); }}});
   const auto& receiver_run = trace->action_traces.at(0);
   const auto& notified_run = trace->action_traces.at(1);
   EXPECT_EQ(ram_delta(receiver_run, alice), table_size + row_overhead + 1);
   // An account that a run did not touch has no entry there, which std::nullopt tells apart from a
   // sum of 0.
   EXPECT_EQ(ram_delta(receiver_run, carol), std::nullopt);
   EXPECT_EQ(ram_delta(notified_run, carol), table_size + row_overhead);
   EXPECT_EQ(ram_delta(notified_run, alice), std::nullopt);
   EXPECT_NE(chain.table(carol, scope, tbl), nullptr);
}

// The exception is thrown after the writes have succeeded, so the checks at the end prove that
// they were undone and not merely left out.
TEST_F(ContractTables, a_failed_transaction_takes_back_tables_rows_and_ram) {
   const int64_t before = chain.ram_usage(alice);
   EXPECT_THROW(chain.run(alice, {alice},
                          [](apply_context& c) {
                             c.db_store_i64(scope, tbl, alice, 1, "abc", 3);
                             // Adds a secondary index entry beside the primary row, so that the
                             // rollback has to cover both kinds.
                             c.idx64.store(scope.to_uint64_t(), tbl.to_uint64_t(), alice, 1, 5);
                             JX_THROW_EXCEPTION(korvo_assert_message_exception, "stop", );
                          }),
                korvo_assert_message_exception);
   EXPECT_EQ(chain.table(alice, scope, tbl), nullptr);
   EXPECT_EQ(chain.ram_usage(alice), before);
}

// The second call names bob as payer but finds the table that alice opened. It returns the same
// object, keeps alice as payer and charges bob nothing.
TEST_F(ContractTables, find_or_create_ignores_the_payer_of_an_existing_table) {
   const int64_t bob_before = chain.ram_usage(bob);
   chain.run(alice, {alice, bob}, [](apply_context& c) {
      const auto& created = c.find_or_create_table(alice, scope, tbl, alice);
      const auto& again = c.find_or_create_table(alice, scope, tbl, bob);
      EXPECT_EQ(&created, &again);
      EXPECT_EQ(again.payer, alice);
      // Creating a table does not count as a row; the count rises when rows are stored.
      EXPECT_EQ(again.count, 0u);
      // An empty table is not left behind by the contract's own operations; remove it here.
      c.remove_table(again);
   });
   EXPECT_EQ(chain.ram_usage(bob), bob_before);
   EXPECT_EQ(chain.table(alice, scope, tbl), nullptr);
}

}  // namespace
