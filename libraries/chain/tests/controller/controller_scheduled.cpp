// The controller retires deferred transactions: refusals that leave the row, expiry, execution,
// the sender's onerror handler, hard failures and failures only this node sees.

#include "controller/controller_trx_node.hpp"
#include "support/exception_reading.hpp"
#include "controller/expect_refusal.hpp"

#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/controller/scheduled_transaction.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

using namespace korvo::chain;
using namespace controller_test;

namespace {

using chain_test::expect_refusal;

// Each case builds its own node, so a block left open by one refusal cannot disturb the next. All
// three refusals are thrown to the caller, unlike the failures further down, which come back in
// trace->except.
TEST(ControllerScheduled, RefusalsLeaveTheRow) {
   {
      deferred_node n;
      n.open_block(controller::block_status::validated, 4);
      // The false says that the zero is not an explicit bill. A validated block needs one, so the
      // call is refused even though the row is due.
      expect_refusal<transaction_exception>([&] { n.retire(0, false); }, "validating requires explicit billing");
      EXPECT_NE(n.row(), nullptr);
   }
   {
      deferred_node n;
      n.open_block(controller::block_status::incomplete, 4);
      // The hash of a plain word is the id of no stored row, so the lookup by id fails and the row
      // that does exist is untouched.
      expect_refusal<unknown_transaction_exception>(
          [&] { n.ctl->push_scheduled_transaction(jx::sha256::hash(std::string("none")), 0, false); },
          "unknown transaction");
      EXPECT_NE(n.row(), nullptr);
   }
   {
      deferred_node n;
      // Read before the block opens, so the comparison below shows a refund that outlived the
      // refusal.
      const int64_t ram = n.ram(name("alice"));
      n.open_block(controller::block_status::incomplete, 1);  // half a second: the delay is one
      expect_refusal<transaction_exception>([&] { n.retire(); }, "this transaction isn't ready");
      EXPECT_NE(n.row(), nullptr) << "the undo session brought the row back";
      EXPECT_EQ(n.ram(name("alice")), ram) << "and took the refund back";
      EXPECT_TRUE(n.building().pending_trx_receipts().empty());
   }
}

TEST(ControllerScheduled, ExecutedWhenDue) {
   deferred_node n;
   // The size has to be read now: retiring removes the row, and n.row() is null afterwards.
   const std::size_t packed_size = n.row()->packed_trx.size();
   const int64_t ram = n.ram(name("alice"));
   building_block& bb = n.open_block(controller::block_status::incomplete, 4);
   // Counted after the block is opened, so only signals raised by the retirement itself make the
   // difference of one below.
   const auto signals = n.applied.size();

   auto trace = n.retire();
   // The streamed text is evaluated only when the check fails, which is when except is set, so a
   // null except is never dereferenced.
   ASSERT_FALSE(trace->except) << trace->except->to_detail_string();
   EXPECT_TRUE(trace->scheduled);
   ASSERT_TRUE(trace->receipt);
   EXPECT_EQ(trace->receipt->status, transaction_receipt_header::executed);
   ASSERT_EQ(bb.pending_trx_receipts().size(), 1u);
   // The receipt of a deferred transaction carries its id, not the packed transaction. std::get
   // would throw if the variant held the other kind.
   EXPECT_EQ(std::get<transaction_id_type>(bb.pending_trx_receipts().back().trx), n.id);
   ASSERT_TRUE(trace->account_ram_delta);
   EXPECT_EQ(trace->account_ram_delta->account, name("alice"));
   // The refund is 272 plus the packed bytes: a 100-byte transaction gives a delta of -372. The
   // sum is unsigned, so it is cast before the minus sign; negating it first would wrap around.
   EXPECT_EQ(trace->account_ram_delta->delta, -int64_t(272 + packed_size));
   EXPECT_EQ(n.ram(name("alice")), ram - int64_t(272 + packed_size));
   EXPECT_EQ(n.row(), nullptr);
   EXPECT_EQ(n.applied.size(), signals + 1);
   EXPECT_FALSE(n.impl().trx_requires_checks) << "restored after the run";
   EXPECT_EQ(trace->action_traces.at(0).console, "hello xxxx");
}

TEST(ControllerScheduled, ExpiredAfterTheExpirationWindow) {
   deferred_node n;
   // Slots are half seconds, so 2 * (window + 1) slots reach the expiration and 3 more go 1.5
   // seconds past it. With a window of 10 that is 25 slots, or 12.5 seconds, against an expiration
   // at 11.
   const auto window = n.ctl->get_global_properties().configuration.deferred_trx_expiration_window;
   // The row expires `window` seconds after it is due (one second after the first block).
   building_block& bb = n.open_block(controller::block_status::incomplete, 2 * (window + 1) + 3);
   // Nothing runs, yet the 7 us handed in are still billed: they come back in the receipt and in
   // the block's CPU total.
   auto trace = n.retire(7);
   ASSERT_TRUE(trace->receipt);
   EXPECT_EQ(trace->receipt->status, transaction_receipt_header::expired);
   EXPECT_EQ(trace->receipt->cpu_usage_us, 7u);
   EXPECT_EQ(trace->receipt->net_usage_words.value, 0u);
   EXPECT_TRUE(trace->action_traces.empty()) << "an expired transaction does not run";
   EXPECT_EQ(bb.pending_trx_receipts().size(), 1u);
   EXPECT_EQ(n.row(), nullptr);
   EXPECT_EQ(n.impl().pending->_block_report.total_cpu_usage_us, 7u);
}

TEST(ControllerScheduled, OnceDeferredTransactionsAreDisabledEveryRetirementIsAnExpiry) {
   using bpf = builtin_protocol_feature_t;
   // The node is built with the feature known but not active, so the row is stored while deferred
   // transactions still work.
   deferred_node n(false, {}, {bpf::disable_deferred_trxs_stage_1});
   const std::size_t packed_size = n.row()->packed_trx.size();
   const int64_t ram = n.ram(name("alice"));
   // Activation is written straight into the feature manager for the next block's number, which
   // puts it in force in the block opened below.
   n.impl().feature_manager.activate_feature(n.digests.at(bpf::disable_deferred_trxs_stage_1),
                                             n.ctl->head_block_num() + 1);
   building_block& bb = n.open_block(controller::block_status::incomplete, 1);  // not even due yet
   auto trace = n.retire(5);
   ASSERT_FALSE(trace->except) << trace->except->to_detail_string();
   ASSERT_TRUE(trace->receipt);
   EXPECT_EQ(trace->receipt->status, transaction_receipt_header::expired);
   EXPECT_EQ(trace->receipt->cpu_usage_us, 5u);
   EXPECT_EQ(trace->receipt->net_usage_words.value, 0u);
   EXPECT_TRUE(trace->action_traces.empty());
   EXPECT_EQ(bb.pending_trx_receipts().size(), 1u);
   EXPECT_EQ(n.row(), nullptr);
   // The sender's RAM is refunded exactly as after an execution, although the transaction never
   // ran.
   EXPECT_EQ(n.ram(name("alice")), ram - int64_t(272 + packed_size));
}

// The expiry test is strict: a row expires only when its expiration is earlier than the block
// time. Equal times still execute, and a single microsecond less turns the receipt into expired.
TEST(ControllerScheduled, ExpirationEqualToTheBlockTimeStillRuns) {
   for (int64_t early_us : {0, 1}) {
      deferred_node n;
      n.open_block(controller::block_status::incomplete, 4);
      // The block time is known only once the block is open, so the row is rewritten afterwards to
      // sit exactly on the boundary.
      const jx::time_point t = n.ctl->pending_block_time();
      n.ctl->mutable_db().modify(*n.row(), [&](generated_transaction_object& g) {
         g.expiration = t - jx::microseconds(early_us);
      });
      auto trace = n.retire();
      ASSERT_TRUE(trace->receipt);
      EXPECT_EQ(trace->receipt->status,
                early_us == 0 ? transaction_receipt_header::executed : transaction_receipt_header::expired);
   }
}

// With no sender there is nobody to send onerror to, so the failure goes directly to hard_fail.
// The trace then holds both the exception and a receipt, because the failure itself is recorded in
// the block.
TEST(ControllerScheduled, ObjectiveFailureWithoutSenderIsAHardFailure) {
   deferred_node n(true);
   building_block& bb = n.open_block(controller::block_status::incomplete, 4);
   auto trace = n.retire();
   ASSERT_TRUE(trace->except);
   ASSERT_TRUE(trace->receipt);
   EXPECT_EQ(trace->receipt->status, transaction_receipt_header::hard_fail);
   EXPECT_EQ(trace->receipt->net_usage_words.value, 0u);
   ASSERT_EQ(bb.pending_trx_receipts().size(), 1u);
   EXPECT_EQ(bb.pending_trx_receipts().back().status, transaction_receipt_header::hard_fail);
   EXPECT_EQ(n.row(), nullptr) << "a hard failure retires the transaction";
}

TEST(ControllerScheduled, SubjectiveFailureLeavesTheRowForALaterBlock) {
   deferred_node n;
   // The blacklist is this node's own setting and other nodes may not share it. The failure
   // therefore must not enter the block: there is an exception but no receipt, and the row is kept
   // for another try.
   n.ctl->set_actor_blacklist({name("alice")});
   building_block& bb = n.open_block(controller::block_status::incomplete, 4);
   const auto signals = n.applied.size();
   auto trace = n.retire();
   ASSERT_TRUE(trace->except);
   EXPECT_EQ(trace->except->code(), actor_blacklist_exception::code_value);
   EXPECT_FALSE(trace->receipt);
   EXPECT_TRUE(bb.pending_trx_receipts().empty());
   EXPECT_EQ(n.applied.size(), signals + 1) << "still announced";
   EXPECT_NE(n.row(), nullptr);
}

TEST(ControllerScheduled, SenderHandlesTheFailureWithOnerror) {
   trx_node n;
   n.open_block();
   n.create_echo_account(name("alice"));
   n.create_echo_account(name("bob"));
   const transaction_id_type id = seed_failing_row(n, name("bob"));
   // The accounts and the row were created inside a block. Dropping that block while keeping its
   // database changes lets the next one start with the row already stored.
   n.keep_state_and_drop_block();
   building_block& bb = n.open_block(controller::block_status::incomplete, 2);

   auto trace = n.ctl->push_scheduled_transaction(id, fixed_billed_cpu_us, true);
   EXPECT_FALSE(trace->except) << trace->except->to_detail_string();
   ASSERT_TRUE(trace->receipt);
   // The outer trace describes the onerror run, which succeeded, so its except is empty. The
   // original failure is kept in failed_dtrx_trace, and soft_fail tells the two apart from a plain
   // execution.
   EXPECT_EQ(trace->receipt->status, transaction_receipt_header::soft_fail);
   ASSERT_TRUE(trace->failed_dtrx_trace);
   EXPECT_TRUE(trace->failed_dtrx_trace->except);
   ASSERT_EQ(trace->action_traces.size(), 1u);
   EXPECT_EQ(trace->action_traces[0].receiver, name("bob"));
   EXPECT_EQ(trace->action_traces[0].act.name, name("onerror"));
   // The payload: the sender's id, then the failed transaction's packed bytes.
   const auto& data = trace->action_traces[0].act.data;
   // 16 bytes of sender id and at least one length byte make 17. The id is little-endian, so a
   // small id such as 42 shows up entirely in the first byte.
   ASSERT_GE(data.size(), 17u);
   EXPECT_EQ(static_cast<uint8_t>(data[0]), 42u);
   ASSERT_EQ(bb.pending_trx_receipts().size(), 1u);
   EXPECT_EQ(std::get<transaction_id_type>(bb.pending_trx_receipts().back().trx), id);
   // The extra parentheses keep the comma between the template arguments from splitting the
   // macro's arguments.
   EXPECT_EQ((n.ctl->db().find<generated_transaction_object, by_trx_id>(id)), nullptr);
}

TEST(ControllerScheduled, FailedOnerrorMakesAHardFailure) {
   trx_node n;
   n.open_block();
   n.create_echo_account(name("alice"));
   const transaction_id_type id = seed_failing_row(n, name("ghost"));  // no such account
   n.keep_state_and_drop_block();
   building_block& bb = n.open_block(controller::block_status::incomplete, 2);

   auto trace = n.ctl->push_scheduled_transaction(id, fixed_billed_cpu_us, true);
   ASSERT_TRUE(trace->except);
   ASSERT_TRUE(trace->receipt);
   EXPECT_EQ(trace->receipt->status, transaction_receipt_header::hard_fail);
   // The first failure stays attached even when onerror fails as well, so both errors can be read
   // from one trace.
   EXPECT_TRUE(trace->failed_dtrx_trace);
   ASSERT_EQ(bb.pending_trx_receipts().size(), 1u);
   EXPECT_EQ(bb.pending_trx_receipts().back().status, transaction_receipt_header::hard_fail);
   EXPECT_EQ((n.ctl->db().find<generated_transaction_object, by_trx_id>(id)), nullptr);
}

/// A deferred transaction billed by measurement is billed what the controller's clock says it
/// ran, success or hard failure, and a clock moved past its bound refuses it as too long, which
/// a producer takes as its own failure: the row stays for a later block.
TEST(ControllerScheduled, MeasuredBillingAndDeadlineReadTheControllersClock) {
   struct row {
      const char* what;
      bool fails;            ///< the action fails after it ran
      int64_t runs_for_us;   ///< how far the clock moves while it runs
      std::optional<transaction_receipt_header::status_enum> status;  ///< none: refused, the row stays
      int64_t billed_us;
   };
   using status = transaction_receipt_header::status_enum;
   // The minimum only lifts small measurements: 0 us is billed as 100, while 7,000 us is billed as
   // measured. An hour is 3,600,000,000 us, far over the limit, so it has no status and no bill.
   const row rows[] = {
       {"no time passes: the minimum", false, 0, status::executed, 100},
       {"7 ms", false, 7'000, status::executed, 7'000},
       {"a hard failure after 3 ms", true, 3'000, status::hard_fail, 3'000},
       {"an hour", false, 3'600'000'000, std::nullopt, 0},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      deferred_node n(r.fails);
      // The first row's 100 depends on this configured minimum, so a changed default stops the
      // test here instead of failing obscurely later.
      ASSERT_EQ(n.ctl->get_global_properties().configuration.min_transaction_cpu_usage, 100u);
      // The clock moves only inside the action, which makes the billed time exact. checktime then
      // makes the context look at the moved clock, so the hour is noticed while the action is
      // still running.
      n.impl().set_apply_handler(name("alice"), name("alice"), name("hi"), [&n, &r](apply_context& c) {
         n.clock.advance(jx::microseconds(r.runs_for_us));
         c.trx_context.checktime();
      });
      building_block& bb = n.open_block(controller::block_status::incomplete, 4);
      // No explicit bill is given, so the CPU time is taken from the clock.
      auto trace = n.retire(0, false);
      if (!r.status) {
         ASSERT_TRUE(trace->except);
         EXPECT_EQ(trace->except->code(), tx_cpu_usage_exceeded::code_value) << trace->except->to_detail_string();
         ASSERT_FALSE(trace->except->get_log().empty());
         // The unformatted text is compared, placeholders included, to show which limit was
         // reported: the chain's maximum per transaction.
         EXPECT_EQ(trace->except->get_log().front().get_format(),
                   "transaction ${id} was executing for too long ${billing_timer}us reached on chain "
                   "max_transaction_cpu_usage ${limit}us");
         EXPECT_FALSE(trace->receipt);
         EXPECT_TRUE(bb.pending_trx_receipts().empty());
         EXPECT_NE(n.row(), nullptr);
         continue;
      }
      ASSERT_TRUE(trace->receipt);
      EXPECT_EQ(trace->receipt->status, *r.status);
      EXPECT_EQ(trace->receipt->cpu_usage_us, uint32_t(r.billed_us));
      ASSERT_EQ(bb.pending_trx_receipts().size(), 1u);
      EXPECT_EQ(bb.pending_trx_receipts().back().cpu_usage_us, uint32_t(r.billed_us));
      EXPECT_EQ(n.row(), nullptr);
   }
}

TEST(ControllerScheduled, OnerrorPayloadLayout) {
   const std::vector<char> sent{1, 2, 3};
   // C++ has no 128-bit literals, so the id is assembled from two halves. Every byte differs, so a
   // swapped half or a reversed order would show.
   const unsigned __int128 sender_id = (static_cast<unsigned __int128>(0x0102030405060708ULL) << 64) | 0x1112131415161718ULL;
   const auto data = pack_onerror_payload(sender_id, sent);
   // The layout is 16 bytes of id, one length byte and the three packed bytes, 20 in all. Bytes 0
   // to 7 hold the low half, from 0x18 up to 0x11, and bytes 8 to 15 the high half, from 0x08 up
   // to 0x01.
   ASSERT_EQ(data.size(), 16u + 1u + 3u);
   EXPECT_EQ(static_cast<uint8_t>(data[0]), 0x18u) << "little-endian, low half first";
   EXPECT_EQ(static_cast<uint8_t>(data[8]), 0x08u);
   EXPECT_EQ(static_cast<uint8_t>(data[15]), 0x01u);
   EXPECT_EQ(data[16], 3) << "the length of the packed transaction";
   EXPECT_EQ(data[19], 3);
}

}  // namespace
