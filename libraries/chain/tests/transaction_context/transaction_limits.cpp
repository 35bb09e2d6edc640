// The resource side of a transaction context: the deadline check and the exception naming
// the limit hit, NET and CPU checks, what the billed accounts can pay (hand-computed from
// small resource figures), the billing pause, the billed CPU time and RAM accounting.

#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/transaction_cpu_estimate.hpp>

#include "transaction_context/billing_controller.hpp"
#include "support/exception_reading.hpp"
#include "support/held_clock.hpp"

#include <korvo/chain/resource_limits/resource_limits_objects.hpp>

#include <jx/mock_time.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

using namespace korvo::chain;
using state_t = platform_timer::state_t;

namespace {

// Builds an unsigned transaction with one action authorised by alice@active. The tests need its
// id, because the context takes one and the deadline message carries it as an argument.
packed_transaction sample_packed_transaction() {
   transaction t;
   t.expiration = jx::time_point_sec(1000);
   t.actions.emplace_back(std::vector<permission_level>{{name("alice"), name("active")}}, name("korvo"), name("act"),
                          std::vector<char>{});
   return packed_transaction(std::move(t), {}, {}, packed_transaction::compression_type::none);
}

// Test bodies set the context's public fields directly and then call one method, so each limit can
// be tried without running a transaction. Contexts live in locals of the test body and are gone
// before the fixture members they were built from.
class TransactionLimits : public ::testing::Test {
 protected:
   // The context gets the fixture's one timer, one control block and the sample transaction. None
   // of the fields that a check reads are prepared here, so a test sets those its case depends on,
   // or calls init() where it wants the deadline computed.
   std::unique_ptr<transaction_context> make(transaction_metadata::trx_type type = transaction_metadata::trx_type::input,
                                             jx::time_point start = jx::time_point::now()) {
      return std::make_unique<transaction_context>(control, ptrx, trx_id, transaction_checktime_timer(timer),
                                                   action_digests_t::store_which_t::legacy, start, type);
   }

   /// Code and first format of what `f` throws; code 0 when it returns.
   static std::pair<int64_t, std::string> outcome(const std::function<void()>& f) {
      // Returns the unfilled format, so placeholders such as ${limit} stay in the text and a table
      // can compare it without knowing the numbers. An exception that is not a jx::exception
      // passes through and fails the test.
      try {
         f();
      } catch (const jx::exception& e) {
         return {e.code(), e.get_log().empty() ? std::string() : e.get_log().front().get_format()};
      }
      return {0, ""};
   }

   // Shared by the contexts that make() builds, so the tests that start it also stop it before
   // they end. A timer left running would carry its state into the next use.
   platform_timer timer;
   brivon_test::billing_controller control;
   packed_transaction ptrx = sample_packed_transaction();
   // Initialised from ptrx, so it must stay declared after it: members are initialised in order of
   // declaration.
   transaction_id_type trx_id = ptrx.id();
};

// One context serves all rows, so the loop rewrites every input for each of them. The rows also
// fix precedence: an interrupt wins over explicit billing and a greylisted account, and explicit
// billing reports 3080006 even though the stored deadline code is 3080004.
TEST_F(TransactionLimits, checktime_names_the_limit_hit) {
   auto ctx = make();
   enum class timer_setup { running, interrupted, timed_out, stopped };
   struct row {
      const char* what;
      timer_setup setup;
      bool explicit_billing;
      int64_t code;
      bool greylisted;
      int64_t subjective;
      tx_cpu_usage_exceeded_reason reason;
      int64_t expected_code;
      const char* expected_format;
      // Separates the two sources of the limit: 700 is the objective limit set in the loop and 900
      // the subjective maximum time. A message that took the wrong one would show the other
      // number.
      int64_t expected_limit;  ///< the `limit` argument, or -1 when there is none
   };
   using r = tx_cpu_usage_exceeded_reason;
   // The rows with a stopped timer still expect an exception, so checktime must treat a stopped
   // timer like an expired one. Only a running timer lets it return here. A code that it does not
   // know, 0 in the last row, gives 3040000 rather than silence.
   const row rows[] = {
       {"running", timer_setup::running, true, 0, false, 0, r::account_cpu_limit, 0, "", -1},
       {"interrupted beats everything", timer_setup::interrupted, true, 3080004, true, 0, r::account_cpu_limit, 3080011,
        "interrupt signaled, ran ${bt}us, start ${s}", -1},
       {"explicit billing", timer_setup::timed_out, true, 3080004, false, 0, r::account_cpu_limit, 3080006,
        "deadline exceeded ${billing_timer}us", -1},
       {"deadline code", timer_setup::timed_out, false, 3080006, false, 0, r::account_cpu_limit, 3080006,
        "deadline exceeded ${billing_timer}us", -1},
       {"block cpu", timer_setup::timed_out, false, 3080005, false, 0, r::account_cpu_limit, 3080005,
        "not enough time left in block to complete executing transaction ${billing_timer}us", -1},
       {"trx cpu", timer_setup::timed_out, false, 3080004, false, 0, r::trx_max_cpu_usage_ms, 3080004,
        "transaction ${id} was executing for too long ${billing_timer}us reached trx specified max_cpu_usage_ms "
        "${limit}us",
        700},
       {"greylisted trx cpu", timer_setup::timed_out, false, 3080004, true, 0, r::trx_max_cpu_usage_ms, 3080008,
        "greylisted transaction ${id} was executing for too long ${billing_timer}us reached trx specified "
        "max_cpu_usage_ms ${limit}us",
        700},
       {"subjective node time", timer_setup::stopped, false, 3080004, false, 50, r::node_max_transaction_time, 3080004,
        "transaction ${id} was executing for too long ${billing_timer}us with a subjective cpu of (${subjective} us) "
        "reached node configured max-transaction-time ${limit}us",
        900},
       {"leeway", timer_setup::stopped, false, 3081001, false, 0, r::account_cpu_limit, 3081001,
        "the transaction was unable to complete by deadline, but it is possible it could have succeeded if it were "
        "allowed to run to completion ${billing_timer}",
        -1},
       {"unknown code", timer_setup::timed_out, false, 0, false, 0, r::account_cpu_limit, 3040000,
        "unexpected deadline exception code ${code}", -1},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      // Clears what the previous row left behind, such as the interrupted or timed out state,
      // before the timer is started again.
      ctx->deadline_timer.stop();
      switch (row.setup) {
         case timer_setup::running: ctx->deadline_timer.start(jx::time_point::maximum()); break;
         case timer_setup::interrupted:
            ctx->deadline_timer.start(jx::time_point::maximum());
            // The interrupt comes after a start with no deadline to reach, so the state can only
            // stem from the interrupt and not from time running out.
            ctx->deadline_timer.timer.interrupt_timer();
            break;
         // A default time point is the epoch, which has long passed, so the timer counts as timed
         // out at once and the test need not wait.
         case timer_setup::timed_out: ctx->deadline_timer.start(jx::time_point()); break;
         case timer_setup::stopped: break;
      }
      ctx->explicit_billing = row.explicit_billing;
      ctx->deadline_exception_code = row.code;
      ctx->cpu_limit_due_to_greylist = row.greylisted;
      ctx->subjective_cpu_us = row.subjective;
      ctx->tx_cpu_usage_reason = row.reason;
      ctx->objective_cpu_limit = jx::microseconds(700);
      ctx->subjective_max_time = jx::microseconds(900);
      ctx->deadline = ctx->start + jx::seconds(1);  // as after initialisation: a real time
      try {
         ctx->checktime();
         // Reached only when checktime returns. For a row that expects an exception this
         // comparison fails, so a missing throw does not go unnoticed.
         EXPECT_EQ(row.expected_code, 0);
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), row.expected_code);
         // ASSERT rather than EXPECT, because front() on an empty log would be undefined
         // behaviour.
         ASSERT_FALSE(e.get_log().empty());
         EXPECT_EQ(e.get_log().front().get_format(), row.expected_format);
         if (row.expected_limit >= 0) {
            EXPECT_EQ(chain_test::arg(e, 0, "limit"), std::to_string(row.expected_limit));
            EXPECT_EQ(chain_test::arg(e, 0, "id"), trx_id.str());
         }
      }
   }
   ctx->deadline_timer.stop();
}

// Skipping checks turns off the NET and CPU validations tested below, but not the deadline. The
// code 3080006 is what checktime reports for a timed out timer with or without explicit billing,
// so the result does not hang on that flag.
TEST_F(TransactionLimits, checktime_throws_even_when_checks_are_skipped) {
   control.skip_checks = true;
   auto ctx = make();
   ctx->deadline_timer.stop();
   ctx->deadline_timer.start(jx::time_point());
   ctx->deadline_exception_code = 3080006;
   ctx->deadline = ctx->start + jx::seconds(1);
   EXPECT_EQ(outcome([&] { ctx->checktime(); }).first, 3080006);
   ctx->deadline_timer.stop();
}

TEST_F(TransactionLimits, check_net_usage) {
   auto ctx = make();
   struct row {
      uint64_t usage, limit;
      bool due_block, due_greylist, skip;
      int64_t code;
      const char* format;
   };
   // Usage equal to the limit passes and one more throws: 100 of 100 is accepted, 101 is not. When
   // both flags are set the block is named before the greylist, as the second row shows. With
   // checks skipped, even 1'000'000 against 100 passes.
   const row rows[] = {
       {100, 100, true, true, false, 0, ""},
       {101, 100, true, true, false, 3080003, "not enough space left in block: ${net_usage} > ${net_limit}"},
       {101, 100, false, true, false, 3080007, "greylisted transaction net usage is too high: ${net_usage} > ${net_limit}"},
       {101, 100, false, false, false, 3080002, "transaction net usage is too high: ${net_usage} > ${net_limit}"},
       {1'000'000, 100, false, false, true, 0, ""},
   };
   for (const auto& r : rows) {
      // Written straight into the trace, since check_net_usage compares the recorded usage with
      // checked_net_limit and nothing has to be added up first.
      ctx->trace->net_usage = r.usage;
      ctx->checked_net_limit = r.limit;
      ctx->net_limit_due_to_block = r.due_block;
      ctx->net_limit_due_to_greylist = r.due_greylist;
      control.skip_checks = r.skip;
      const auto [code, format] = outcome([&] { ctx->check_net_usage(); });
      EXPECT_EQ(code, r.code) << r.usage << " " << r.due_block << r.due_greylist << r.skip;
      EXPECT_EQ(format, r.format);
   }
}

// Adds three accounts to the fixture: alice and bob with weights 1 and 3, and carol, whose -1
// stands for no limit.
class BilledAccounts : public TransactionLimits {
 protected:
   void SetUp() override {
      control.add_account(name("alice"), -1, 1, 1);
      control.add_account(name("bob"), -1, 3, 3);
      control.add_account(name("carol"), -1, -1, -1);
      // Small resource figures so that every limit can be worked out by hand:
      // limit = window × capacity × weight / total weight, where capacity is the virtual limit,
      // or greylist multiplier × block maximum when that is smaller (then greylisted).
      auto& db = *control.database;
      db.modify(db.get<resource_limits::resource_limits_config_object>(), [](auto& c) {
         c.cpu_limit_parameters.max = 1000;
         c.net_limit_parameters.max = 2000;
         c.account_cpu_usage_average_window = 10;
         c.account_net_usage_average_window = 20;
      });
      db.modify(db.get<resource_limits::resource_limits_state_object>(), [](auto& s) {
         s.virtual_cpu_limit = 5000;
         s.virtual_net_limit = 8000;
         // Equals the weights of alice and bob, 1 + 3. Carol is unlimited and has no share. The
         // expected values below rest on these quarters, so a changed weight in SetUp needs a
         // changed total here and new numbers in the table.
         s.total_cpu_weight = 4;
         s.total_net_weight = 4;
      });
   }
};

// The result is the smallest limit among the billed accounts, taken for NET and CPU separately.
// With full limits alice can pay 12500 us of CPU and bob 37500, so 12500 is returned. With bob
// greylisted he drops to 7500 and becomes the smaller one.
TEST_F(BilledAccounts, max_bandwidth_billed_accounts_can_pay) {
   constexpr int64_t none = transaction_context::no_account_limit;
   // Pins the value reported when no billed account has a limit. It is 2^62 - 1, half of the int64
   // maximum, so a caller can still add to it without overflow at once.
   ASSERT_EQ(none, 4'611'686'018'427'387'903);
   struct row {
      const char* what;
      std::vector<const char*> billed;
      bool full, speculative;
      uint32_t greylist_limit;
      std::vector<const char*> greylisted;
      int64_t net, cpu;
      bool grey_net, grey_cpu;
   };
   // A greylist limit of 1000 has no effect, since 1000 × 1000 is far above the virtual CPU limit
   // of 5000. A limit of 3 gives 3000, which is below it and therefore counts as greylisted. Both
   // the node limit and the account greylist apply only when speculative and not asked for full
   // limits.
   const row rows[] = {
       {"nobody, speculative", {}, false, true, 3, {"alice"}, none, none, false, false},
       {"nobody, full", {}, true, false, 1000, {}, none, none, false, false},
       // alice: cpu 10×5000×1/4, net 20×8000×1/4; bob three times that.
       {"full limits", {"alice", "bob"}, false, true, 1000, {}, 40000, 12500, false, false},
       // bob greylisted (multiplier 1): cpu 10×1×1000×3/4, net 20×1×2000×3/4.
       {"bob greylisted", {"alice", "bob"}, false, true, 1000, {"bob"}, 30000, 7500, true, true},
       {"not speculative: full multiplier", {"alice", "bob"}, false, false, 3, {"bob"}, 40000, 12500, false, false},
       {"full elastic while speculative", {"alice", "bob"}, true, true, 3, {"alice"}, 40000, 12500, false, false},
       // greylist limit 3: alice cpu 10×3×1000/4, net 20×3×2000/4.
       {"node greylist limit", {"alice"}, false, true, 3, {}, 30000, 7500, true, true},
       {"unlimited account is skipped", {"alice", "carol"}, false, true, 1000, {}, 40000, 12500, false, false},
       {"only unlimited", {"carol"}, false, true, 1000, {}, none, none, false, false},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      // A new context for each row, because billed_accounts is only ever inserted into here and
      // the accounts of an earlier row would still lower the minimum.
      auto ctx = make();
      for (const char* a : r.billed) ctx->billed_accounts.insert(name(a));
      control.speculative = r.speculative;
      control.greylist_limit = r.greylist_limit;
      // The control outlives the row, unlike the context, so its greylist has to be emptied by
      // hand.
      control.greylisted.clear();
      for (const char* a : r.greylisted) control.greylisted.insert(name(a));
      const auto [net, cpu, grey_net, grey_cpu] = ctx->max_bandwidth_billed_accounts_can_pay(r.full);
      EXPECT_EQ(net, r.net);
      EXPECT_EQ(cpu, r.cpu);
      EXPECT_EQ(grey_net, r.grey_net);
      EXPECT_EQ(grey_cpu, r.grey_cpu);
   }
}

// Fixes the boundary of each validation. An actual time may equal the limit, so 500 of 500 passes
// and 501 throws. An estimate must stay below it, so 500 of 500 already throws, and so does 0
// against a limit of 0.
TEST_F(TransactionLimits, cpu_validations) {
   auto ctx = make();
   enum kind { actual, estimate, to_bill, to_bill_minimum };
   struct row {
      const char* what;
      kind k;
      int64_t billed, account_limit, subjective;
      bool greylisted;
      int64_t billing_code;
      bool skip;
      int64_t code;
      const char* format;
   };
   const char* over = "billed CPU time (${billed} us) is greater than the maximum billable CPU time for the transaction "
                      "(${billable} us) reached account cpu limit ${limit}us";
   const char* est_over = "estimated CPU time (${billed} us) is not less than the maximum billable CPU time for the "
                          "transaction (${billable} us) reached account cpu limit ${limit}us";
   // The limit that binds is the smaller of the account limit and the objective 1000. In the rows
   // with an account limit of 2000 the objective one binds: 1000 passes, 1001 throws. The billing
   // code then chooses between the block's error and the transaction's, and the greylist flag
   // changes nothing, because the account is not what ran out.
   const row rows[] = {
       {"billed 0 always passes", actual, 0, 0, 0, false, 3080004, false, 0, ""},
       {"estimate 0 against limit 0", estimate, 0, 0, 0, false, 3080004, false, 3080004, est_over},
       {"estimate below 0 passes", estimate, -1, 0, 0, false, 3080004, false, 0, ""},
       {"equal to the limit", actual, 500, 500, 0, false, 3080004, false, 0, ""},
       {"estimate equal to the limit", estimate, 500, 500, 0, false, 3080004, false, 3080004, est_over},
       {"one over", actual, 501, 500, 0, false, 3080004, false, 3080004, over},
       {"greylisted one over", actual, 501, 500, 0, true, 3080004, false, 3080008,
        "billed CPU time (${billed} us) is greater than the maximum greylisted billable CPU time for the "
        "transaction (${billable} us) reached account cpu limit ${limit}us"},
       {"subjective", actual, 501, 500, 7, false, 3080004, false, 3080004,
        "billed CPU time (${billed} us) is greater than the maximum billable CPU time for the transaction "
        "(${billable} us) with a subjective cpu of (${subjective} us) reached account cpu limit ${limit}us"},
       {"block left, within", actual, 1000, 2000, 0, true, 3080005, false, 0, ""},
       {"block left, over", actual, 1001, 2000, 0, true, 3080005, false, 3080005,
        "billed CPU time (${billed} us) is greater than the billable CPU time left in the block (${billable} us)"},
       {"estimate block left", estimate, 1000, 2000, 0, false, 3080005, false, 3080005,
        "estimated CPU time (${billed} us) is not less than the billable CPU time left in the block (${billable} "
        "us)"},
       {"objective limit, never greylisted", actual, 1001, 2000, 0, true, 3080004, false, 3080004, over},
       {"checks skipped", actual, 1'000'000, 1, 0, false, 3080004, true, 0, ""},
       {"to bill below minimum", to_bill_minimum, 99, 500, 0, false, 3080004, false, 3040000,
        "cannot bill CPU time less than the minimum of ${min_billable} us"},
       {"to bill at minimum", to_bill_minimum, 100, 500, 0, false, 3080004, false, 0, ""},
       {"to bill without minimum", to_bill, 99, 500, 0, false, 3080004, false, 0, ""},
       {"to bill over limit", to_bill, 501, 500, 0, false, 3080004, false, 3080004, over},
       {"to bill skipped", to_bill_minimum, 1, 0, 0, false, 3080004, true, 0, ""},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      // Set to 1000 so that the rows with an account limit of 500 are bound by the account and
      // those with 2000 by this value.
      ctx->objective_cpu_limit = jx::microseconds(1000);
      ctx->cpu_limit_due_to_greylist = r.greylisted;
      ctx->billing_timer_exception_code = r.billing_code;
      ctx->tx_cpu_usage_reason = tx_cpu_usage_exceeded_reason::account_cpu_limit;
      control.skip_checks = r.skip;
      const auto [code, format] = outcome([&] {
         switch (r.k) {
            case actual: ctx->validate_account_cpu_usage(r.billed, r.account_limit, r.subjective); break;
            case estimate: ctx->validate_account_cpu_usage_estimate(r.billed, r.account_limit, r.subjective); break;
            // The third argument switches on the check against the configured minimum of 100 us.
            // Without it 99 passes; with it 99 is refused, while the upper limit is checked in
            // both cases.
            case to_bill: ctx->validate_cpu_usage_to_bill(r.billed, r.account_limit, false, r.subjective); break;
            case to_bill_minimum: ctx->validate_cpu_usage_to_bill(r.billed, r.account_limit, true, r.subjective); break;
         }
      });
      EXPECT_EQ(code, r.code);
      EXPECT_EQ(format, r.format);
   }
}

// Checks the numbers behind the placeholders, which the format comparison in cpu_validations
// cannot see.
TEST_F(TransactionLimits, validation_arguments) {
   auto ctx = make();
   ctx->objective_cpu_limit = jx::microseconds(1000);
   try {
      ctx->validate_account_cpu_usage_estimate(600, 500, 3);
      // Fails the test if the call returns. Without it a missing exception would skip the catch
      // block and pass.
      FAIL() << "no exception";
   } catch (const tx_cpu_usage_exceeded& e) {
      EXPECT_EQ(chain_test::arg(e, 0, "billed"), "600");
      EXPECT_EQ(chain_test::arg(e, 0, "billable"), "500");
      EXPECT_EQ(chain_test::arg(e, 0, "subjective"), "3");
      // For an estimate the limit is the account's 500, the same number as billable. The actual
      // check below reports 1000 for the same account limit.
      EXPECT_EQ(chain_test::arg(e, 0, "limit"), "500");
   }
   try {
      ctx->validate_account_cpu_usage(600, 500, 0);
      FAIL() << "no exception";
   } catch (const tx_cpu_usage_exceeded& e) {
      // The reason's limit: the objective limit for an account CPU limit.
      EXPECT_EQ(chain_test::arg(e, 0, "limit"), "1000");
      EXPECT_EQ(e.top_message(),
                "billed CPU time (600 us) is greater than the maximum billable CPU time for the transaction (500 us) "
                "reached account cpu limit 1000us");
   }
}

// The method returns the text and also replaces the limit passed to it. Reasons tied to the
// objective limit give 11, those tied to the subjective maximum time give 22.
TEST_F(TransactionLimits, reason_texts) {
   auto ctx = make();
   ctx->objective_cpu_limit = jx::microseconds(11);
   ctx->subjective_max_time = jx::microseconds(22);
   using r = tx_cpu_usage_exceeded_reason;
   const struct {
      r reason;
      const char* text;
      int64_t limit;
   } rows[] = {
       {r::account_cpu_limit, " reached account cpu limit ${limit}us", 11},
       {r::on_chain_max_transaction_cpu_usage, " reached on chain max_transaction_cpu_usage ${limit}us", 11},
       {r::trx_max_cpu_usage_ms, " reached trx specified max_cpu_usage_ms ${limit}us", 11},
       {r::node_max_transaction_time, " reached node configured max-transaction-time ${limit}us", 22},
       {r::speculative_adjusted_max_time, " reached speculative executed adjusted trx max time ${limit}us", 22},
       {r(7), "unknown tx_cpu_usage_exceeded", 33},
   };
   for (const auto& row : rows) {
      ctx->tx_cpu_usage_reason = row.reason;
      // Starts at a value that neither field holds, so an untouched limit is visible: the unknown
      // reason 7 must leave 33 in place.
      jx::microseconds limit(33);
      EXPECT_EQ(ctx->get_tx_cpu_usage_exceeded_reason_msg(limit), row.text);
      EXPECT_EQ(limit.count(), row.limit);
   }
}

// While paused, time is neither billed nor counted against the deadline. The pause lasts from 100
// to 400 us, so on resuming both the billing start and the deadline move by 300 us.
TEST_F(TransactionLimits, pause_and_resume_shift_billing_and_deadline) {
   const jx::time_point t0(jx::seconds(2'000'000'000));
   jx::mock_time_traits::set_now(t0);
   struct row {
      int64_t block_deadline_after;  ///< block deadline relative to t0
      int64_t deadline_after;        ///< expected deadline relative to t0
      int64_t code;                  ///< expected deadline exception code
   };
   // The moved deadline is 10'000'300 us after t0. A block deadline of 20 s leaves it and its code
   // alone. One at 10'000'200 is nearer, so it becomes the deadline and the code changes to
   // 3080006, naming the limit that would now be hit.
   const row rows[] = {
       {20'000'000, 10'000'300, 3080004},
       {10'000'200, 10'000'200, 3080006},
   };
   for (const auto& r : rows) {
      // The previous row left the mocked time at 400 us, so it is set back before the context is
      // built.
      jx::mock_time_traits::set_now(t0);
      auto ctx = make(transaction_metadata::trx_type::input, t0);
      ctx->billing_start = t0;
      ctx->deadline = t0 + jx::microseconds(10'000'000);
      ctx->block_deadline = t0 + jx::microseconds(r.block_deadline_after);
      ctx->deadline_exception_code = 3080004;
      ctx->deadline_timer.stop();
      ctx->deadline_timer.start(ctx->deadline);

      jx::mock_time_traits::set_now(t0 + jx::microseconds(100));
      ctx->pause_billing_timer();
      EXPECT_EQ(ctx->billed_at_pause.count(), 100);
      // The cleared start marks billing as paused. The 100 us already used are kept in
      // billed_at_pause, from which resuming rebuilds the start.
      EXPECT_EQ(ctx->billing_start, jx::time_point());
      EXPECT_EQ(ctx->paused_at, t0 + jx::microseconds(100));
      EXPECT_EQ(ctx->deadline_timer.timer.timer_state(), state_t::stopped);

      jx::mock_time_traits::set_now(t0 + jx::microseconds(400));
      ctx->resume_billing_timer();
      // The time now less the time already billed: 400 - 100 = 300. Billing then continues as
      // though the 100 us had only just been used.
      EXPECT_EQ(ctx->billing_start, t0 + jx::microseconds(300));
      EXPECT_EQ(ctx->deadline, t0 + jx::microseconds(r.deadline_after));
      EXPECT_EQ(ctx->deadline_exception_code, r.code);
      EXPECT_EQ(ctx->deadline_timer.timer.timer_state(), state_t::running);
      ctx->deadline_timer.stop();
   }
}

TEST_F(TransactionLimits, resume_with_a_given_pause_time_and_a_deadline_that_never_comes) {
   const jx::time_point t0(jx::seconds(2'000'000'000));
   jx::mock_time_traits::set_now(t0);
   auto ctx = make(transaction_metadata::trx_type::input, t0);
   ctx->billing_start = t0;
   // Adding a pause to the largest time point would overflow. The block deadline is at the maximum
   // too, so it cannot cap the result and hide that.
   ctx->deadline = jx::time_point::maximum();
   ctx->block_deadline = jx::time_point::maximum();
   ctx->deadline_timer.stop();
   ctx->pause_billing_timer();
   jx::mock_time_traits::set_now(t0 + jx::microseconds(1000));
   // Resuming from a given time: only the span since then is left out.
   ctx->resume_billing_timer(t0 + jx::microseconds(600));
   // Nothing had been billed when the pause began at t0, so the new start is simply the time of
   // resuming, 1000 us, less 0.
   EXPECT_EQ(ctx->billing_start, t0 + jx::microseconds(1000));
   // Not wrapped into the past: the timer runs with nothing armed.
   EXPECT_EQ(ctx->deadline, jx::time_point::maximum());
   EXPECT_EQ(ctx->deadline_timer.timer.timer_state(), state_t::running);
   ctx->deadline_timer.stop();
}

TEST_F(TransactionLimits, a_given_clock_decides_the_deadline_and_the_timer_counts_no_real_time) {
   // The sample transaction is authorised by alice. With no limits on her account, the chain's
   // bound of 150'000 us is what sets the deadline.
   control.add_account(name("alice"), -1, -1, -1);
   {
      // On the process's clock (the default) the timer is armed for the deadline itself; the
      // start lies an hour ahead so that no pause of the machine reaches it.
      auto real = make(transaction_metadata::trx_type::input, jx::time_point::now() + jx::seconds(3600));
      EXPECT_TRUE(is_process_clock(real->clock)) << "a context reads the process's clock unless given another";
      real->subjective_max_time = jx::microseconds::maximum();
      real->init(100);
      EXPECT_EQ(real->deadline_timer.timer.timer_state(), state_t::running);
      // The deadline is about 3600 s away. Asking for more than 3000 leaves some ten minutes for a
      // slow machine.
      EXPECT_GT(real->deadline_timer.timer.armed_time_left(), jx::seconds(3000));
      real->deadline_timer.stop();
   }
   brivon_test::held_clock clock;
   auto ctx = make(transaction_metadata::trx_type::input, clock.now());
   // Must come before init(), which computes the deadline and starts the timer according to the
   // clock it finds.
   ctx->clock = clock.reader();
   ctx->subjective_max_time = jx::microseconds::maximum();  // every caller sets it
   ctx->init(100);
   const jx::time_point start = clock.now();
   ASSERT_EQ(ctx->deadline, start + jx::microseconds(150'000)) << "the chain's bound of a transaction";
   // Real time spends nothing: the timer runs with nothing armed, so only the clock can end it.
   EXPECT_EQ(ctx->deadline_timer.timer.timer_state(), state_t::running);
   EXPECT_EQ(ctx->deadline_timer.timer.armed_time_left().count(), 0);

   // One microsecond short of the deadline, so checktime still has to return.
   clock.advance(jx::microseconds(149'999));
   EXPECT_EQ(outcome([&] { ctx->checktime(); }).first, 0);

   // A pause of the billing leaves out what the clock says it lasted, an hour here.
   ctx->pause_billing_timer();
   clock.advance(jx::seconds(3600));
   ctx->resume_billing_timer();
   // At the pause 149'999 us were billed. On resuming, the clock stands at start + 3600 s +
   // 149'999 us, and taking off the billed time leaves start + 3600 s.
   EXPECT_EQ(ctx->billing_start, start + jx::seconds(3600));
   EXPECT_EQ(ctx->deadline, start + jx::seconds(3600) + jx::microseconds(150'000));
   EXPECT_EQ(ctx->deadline_timer.timer.armed_time_left().count(), 0);
   EXPECT_EQ(outcome([&] { ctx->checktime(); }).first, 0);

   // Uses up the last microsecond, so the clock equals the deadline exactly. Reaching it is enough
   // for checktime to throw; it need not be passed.
   clock.advance(jx::microseconds(1));
   const auto [code, format] = outcome([&] { ctx->checktime(); });
   EXPECT_EQ(code, tx_cpu_usage_exceeded::code_value);
   EXPECT_EQ(format,
             "transaction ${id} was executing for too long ${billing_timer}us reached on chain "
             "max_transaction_cpu_usage ${limit}us");
   // The hour of pause is not billed: the clock less the shifted billing start gives exactly
   // 150'000 us.
   EXPECT_EQ(ctx->update_billed_cpu_time(clock.now()), 150'000u);
   ctx->deadline_timer.stop();
}

TEST_F(TransactionLimits, update_billed_cpu_time) {
   const jx::time_point t0(jx::seconds(2'000'000'000));
   auto ctx = make(transaction_metadata::trx_type::input, t0);
   ctx->billing_start = t0;
   EXPECT_EQ(ctx->update_billed_cpu_time(t0 + jx::microseconds(30)), 100u);  // the configured minimum
   EXPECT_EQ(ctx->billed_cpu_time_us, 100);
   // Computed afresh from billing_start on each call, so the 100 us stored by the call before are
   // replaced and not added to.
   EXPECT_EQ(ctx->update_billed_cpu_time(t0 + jx::microseconds(500)), 500u);
   ctx->explicit_billing = true;
   // With explicit billing the time was decided beforehand. The 500 us elapsed must neither be
   // returned nor overwrite it.
   ctx->billed_cpu_time_us = 12345;
   EXPECT_EQ(ctx->update_billed_cpu_time(t0 + jx::microseconds(500)), 12345u);
   EXPECT_EQ(ctx->billed_cpu_time_us, 12345);
}

TEST_F(TransactionLimits, add_ram_usage_checks_only_growth) {
   control.add_account(name("alice"), -1, -1, -1);
   control.add_account(name("bob"), -1, -1, -1);
   // Booked directly with the resource manager, not through the context, so bob has RAM to give
   // back without being noted as an account to check.
   control.rlm->add_pending_ram_usage(name("bob"), 500, false);
   auto ctx = make();
   ctx->add_ram_usage(name("alice"), 100);
   ctx->add_ram_usage(name("alice"), 20);
   ctx->add_ram_usage(name("bob"), -50);
   ctx->add_ram_usage(name("bob"), 0);
   // Only a positive change notes an account for the later RAM check. Bob's -50 and 0 leave him
   // out, though his usage does fall from 500 to 450. Alice grows twice but appears once, as this
   // is a set.
   EXPECT_EQ(ctx->ram_checked_accounts, (boost::container::flat_set<name>{name("alice")}));
   EXPECT_EQ(control.rlm->get_account_ram_usage(name("alice")), 120);
   EXPECT_EQ(control.rlm->get_account_ram_usage(name("bob")), 450);
}

// The expected values equal the limit less a tenth of it rounded down, so 15 gives 15 - 1 = 14 and
// limits below 10 stay whole. Zero and negative limits give 0. Multiplying by 9 first would
// overflow int64 for the last two rows.
TEST(cpu_estimate, ninety_percent_without_overflow) {
   constexpr int64_t no_limit = transaction_context::no_account_limit;
   constexpr int64_t max = std::numeric_limits<int64_t>::max();
   const struct {
      int64_t limit, estimate;
   } rows[] = {
       {0, 0},
       {-5, 0},
       {1, 1},
       {9, 9},
       {10, 9},
       {15, 14},
       {100, 90},
       {150'000, 135'000},
       {no_limit, 4'150'517'416'584'649'113},
       {max, 8'301'034'833'169'298'227},
   };
   for (const auto& r : rows) EXPECT_EQ(cpu_estimate_ninety_percent(r.limit), r.estimate) << r.limit;
}

}  // namespace
