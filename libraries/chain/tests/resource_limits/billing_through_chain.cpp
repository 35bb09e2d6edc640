// Billing and delayed transactions through the test chain, as the controller runs them:
// the delayed transaction stored with its RAM billed (hand-computed sizes), and explicitly
// billed CPU checked against the minimum and against an account's CPU limit worked out from
// small resource figures.

#include "support/chain_fixture.hpp"
#include "support/exception_reading.hpp"

#include <korvo/chain/resource_limits/resource_limits_objects.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace chain_test;

namespace {

const name alice = n("alice");
const name bob = n("bob");

class BillingThroughChain : public ::testing::Test {
 protected:
   void SetUp() override {
      chain.activate_all_features();
      // Delayed transactions are still accepted.
      chain.active_features.erase(builtin_protocol_feature_t::disable_deferred_trxs_stage_1);
      chain.active_features.erase(builtin_protocol_feature_t::disable_deferred_trxs_stage_2);
      chain.create_account(alice);
      chain.create_account(bob);
   }

   /// One action "noop" of alice authorized by alice@active. Packed: header 13, context-free
   /// actions 1, action count 1, the action 8 + 8 + 1 + 16 + 1 = 34, extensions 1: 50 bytes.
   transaction noop(uint32_t delay_sec) {
      transaction t = chain.make_transaction({action({{alice, n("active")}}, alice, n("noop"), {})});
      t.delay_sec = delay_sec;
      return t;
   }

   size_t deferred_rows() const { return chain.state->get_index<generated_transaction_multi_index>().size(); }

   basic_test_chain<> chain;
};

TEST_F(BillingThroughChain, delayed_transaction_is_stored_and_its_ram_billed) {
   const int64_t ram_before = chain.ram_usage(alice);
   transaction_trace_ptr trace;
   try {
      trace = chain.push_transaction(noop(10));
   } catch (const jx::exception& e) {
      FAIL() << e.to_detail_string();
   }
   const transaction_id_type id = chain.packed->id();
   ASSERT_EQ(jx::raw::pack_size(chain.packed->get_transaction()), 50u);

   const auto* row = chain.state->find<generated_transaction_object, by_trx_id>(id);
   ASSERT_NE(row, nullptr);
   EXPECT_EQ(row->sender, name());
   EXPECT_EQ(row->sender_id, transaction_id_to_sender_id(id));
   EXPECT_EQ(row->payer, alice);
   EXPECT_EQ(row->published, chain.block_time);
   EXPECT_EQ(row->delay_until, chain.block_time + jx::seconds(10));
   EXPECT_EQ(row->expiration, chain.block_time + jx::seconds(610));
   EXPECT_EQ(row->packed_trx.size(), 50u);

   // 272 + 50 bytes.
   EXPECT_EQ(chain.ram_usage(alice) - ram_before, 322);
   ASSERT_TRUE(trace->account_ram_delta.has_value());
   EXPECT_EQ(trace->account_ram_delta->account, alice);
   EXPECT_EQ(trace->account_ram_delta->delta, 322);
   // The actions wait for their time: none ran.
   EXPECT_TRUE(trace->action_traces.empty());

   // The row can be found again under the empty sender and the sender id of the id.
   EXPECT_NE((chain.state->find<generated_transaction_object, by_sender_id>(
                 boost::make_tuple(name(), transaction_id_to_sender_id(id)))),
             nullptr);
}

TEST_F(BillingThroughChain, failed_transaction_leaves_no_delayed_row) {
   const int64_t ram_before = chain.ram_usage(alice);
   basic_test_chain<>::push_options opts;
   opts.billed_cpu_time_us = 99;  // below the minimum of 100: refused at finalisation
   try {
      chain.push_transaction(noop(10), opts);
      FAIL() << "no exception";
   } catch (const transaction_exception& e) {
      EXPECT_EQ(e.top_message(), "cannot bill CPU time less than the minimum of 100 us");
   }
   EXPECT_EQ(deferred_rows(), 0u);
   EXPECT_EQ(chain.ram_usage(alice), ram_before);
}

class LimitedCpu : public BillingThroughChain {
 protected:
   void SetUp() override {
      BillingThroughChain::SetUp();
      chain.resources->set_account_limits(alice, -1, -1, 1, false);
      chain.resources->set_account_limits(bob, -1, -1, 3, false);
      chain.resources->process_account_limit_updates();
      // Account CPU limit = window × virtual limit × weight / total weight = 10 × 5000 × 1 / 4.
      auto& db = *chain.state;
      db.modify(db.get<resource_limits::resource_limits_config_object>(), [](auto& c) {
         c.account_cpu_usage_average_window = 10;
      });
      db.modify(db.get<resource_limits::resource_limits_state_object>(), [](auto& s) {
         s.virtual_cpu_limit = 5000;
         s.total_cpu_weight = 4;
      });
   }
};

TEST_F(LimitedCpu, explicitly_billed_cpu_is_checked_against_the_minimum_and_the_account_limit) {
   struct row {
      int64_t billed;
      int64_t code;
      std::string message;
   };
   // In order: each billed transaction uses up alice's window (no decay within one block).
   const row rows[] = {
       {99, 3040000, "cannot bill CPU time less than the minimum of 100 us"},
       {12501, 3080004,
        "billed CPU time (12501 us) is greater than the maximum billable CPU time for the transaction (12500 us) "
        "reached account cpu limit 12500us"},
       {12500, 0, ""},
       {100, 3080004,
        "billed CPU time (100 us) is greater than the maximum billable CPU time for the transaction (0 us) "
        "reached account cpu limit 0us"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.billed);
      basic_test_chain<>::push_options opts;
      opts.billed_cpu_time_us = r.billed;
      transaction t = noop(0);
      t.max_net_usage_words = uint32_t(r.billed);  // a distinct id per row
      try {
         chain.push_transaction(std::move(t), opts);
         EXPECT_EQ(r.code, 0);
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), r.code);
         EXPECT_EQ(e.top_message(), r.message);
      }
   }
}

}  // namespace
