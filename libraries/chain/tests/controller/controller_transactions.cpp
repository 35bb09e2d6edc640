// The controller runs transactions in the block it builds: native actions and contracts,
// receipts, metadata and digests in the block, the applied-transaction signal, the block's
// totals, and what each kind of transaction leaves behind.

#include "controller/controller_trx_node.hpp"
#include "support/exception_reading.hpp"
#include "controller/expect_refusal.hpp"
#include "../../../libjx/tests/exception_text_bound.hpp"

#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/authorization/permission_objects.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <functional>
#include <string>

#include <gtest/gtest.h>

using namespace korvo::chain;
using namespace controller_test;

namespace {

// Three transactions build on one another in one block: the account must exist before code is set
// on it, and the code before the action can print. Receipts, metadata, receipt digests and applied
// signals must then each number three.
TEST(ControllerTransactions, NativeActionAndContractRunInTheBuildingBlock) {
   trx_node n;
   building_block& bb = n.open_block();

   auto created = n.push({trx_node::newaccount_action(name("alice"))});
   ASSERT_FALSE(created->except) << created->except->to_detail_string();
   ASSERT_TRUE(created->receipt);
   EXPECT_EQ(created->receipt->status, transaction_receipt_header::executed);
   EXPECT_NE((n.ctl->db().find<account_object, by_name>(name("alice"))), nullptr);

   auto code_set = n.push({trx_node::setcode_action(name("alice"), contract_code("echo.wasm"))});
   ASSERT_FALSE(code_set->except) << code_set->except->to_detail_string();

   // The action data is eight zero bytes followed by the text. The console shows "hello payload",
   // so those first eight bytes are not part of what the contract prints.
   std::vector<char> data(8, 0);
   for (char c : std::string("payload")) data.push_back(c);
   auto ran = n.push({action({{name("alice"), name("active")}}, name("alice"), name("hi"), data)});
   ASSERT_FALSE(ran->except) << ran->except->to_detail_string();
   ASSERT_EQ(ran->action_traces.size(), 1u);
   EXPECT_EQ(ran->action_traces[0].console, "hello payload");

   EXPECT_EQ(bb.pending_trx_receipts().size(), 3u);
   EXPECT_EQ(bb.pending_trx_metas().size(), 3u);
   // The member is a variant; std::get throws if it holds something other than the digest list,
   // which would fail the test here.
   const auto& receipt_digests = std::get<digest_deque>(bb.trx_mroot_or_receipt_digests());
   EXPECT_EQ(receipt_digests.size(), 3u);
   EXPECT_EQ(n.applied.size(), 3u);
   // The block's CPU total must equal the sum of the three receipts. Widening the first operand
   // makes the whole sum 64-bit, so it cannot wrap at 32 bits.
   EXPECT_EQ(n.impl().pending->_block_report.total_cpu_usage_us,
             uint64_t(created->receipt->cpu_usage_us) + code_set->receipt->cpu_usage_us + ran->receipt->cpu_usage_us);
}

}  // namespace

namespace {

using chain_test::expect_refusal;

TEST(ControllerTransactions, ZeroDeadlineRefusedBeforeAnything) {
   trx_node n;
   building_block& bb = n.open_block();
   auto meta = n.signed_metadata(n.make_transaction({trx_node::newaccount_action(name("alice"))}));
   // A default-constructed time_point is the zero deadline. The refusal is thrown to the caller
   // and not returned in a trace, and the checks below show that no receipt, signal or account
   // came of it.
   expect_refusal<transaction_exception>(
       [&] { n.ctl->push_transaction(meta, jx::time_point(), jx::microseconds::maximum(), 0, false, 0); },
       "deadline cannot be uninitialized");
   EXPECT_TRUE(bb.pending_trx_receipts().empty());
   EXPECT_TRUE(n.applied.empty());
   EXPECT_EQ((n.ctl->db().find<account_object, by_name>(name("alice"))), nullptr);
}

TEST(ControllerTransactions, FacadeRefusesImplicitScheduledAndMissingTransactions) {
   trx_node n;
   n.open_block();
   const auto refused = "Implicit/Scheduled transaction not allowed";
   // A null pointer gets the same exception and text as a forbidden type, so the entry point has
   // to test for null before it reads the type.
   expect_refusal<transaction_type_exception>([&] { n.push(transaction_metadata_ptr()); }, refused);
   for (auto type : {transaction_metadata::trx_type::implicit, transaction_metadata::trx_type::scheduled})
      expect_refusal<transaction_type_exception>([&] { n.push({trx_node::newaccount_action(name("bob"))}, type); },
                                                 refused);
   EXPECT_TRUE(n.applied.empty());
}

// Creating the account and setting its code leave receipts and signals of their own. The baselines
// are therefore taken after that setup, and the read-only run is judged by whether they change.
TEST(ControllerTransactions, ReadOnlyLeavesBlockSignalAndCountersAlone) {
   trx_node n;
   building_block& bb = n.open_block();
   n.create_account(name("alice"));
   ASSERT_FALSE(n.push({trx_node::setcode_action(name("alice"), contract_code("minimal.wasm"))})->except);
   const auto receipts = bb.pending_trx_receipts().size();
   const auto signals = n.applied.size();
   const auto report = n.impl().pending->_block_report;

   // Read-only actions carry no authorizations.
   auto meta = n.signed_metadata(n.make_transaction({action({}, name("alice"), name("get"), {})}),
                                 transaction_metadata::trx_type::read_only);
   // A marker value that the run has to overwrite. If it were still there at the end, the billed
   // time would not have been written to the metadata.
   meta->billed_cpu_time_us = 777'777;
   auto trace = n.push(meta);
   ASSERT_FALSE(trace->except) << trace->except->to_detail_string();
   ASSERT_TRUE(trace->receipt);
   // Compares the whole header with one that was given nothing but a status, so CPU and net usage
   // must both have their initial values even though time was billed to the metadata.
   EXPECT_EQ(*trace->receipt, transaction_receipt_header(transaction_receipt_header::executed));
   EXPECT_EQ(trace->receipt->cpu_usage_us, 0u);
   EXPECT_EQ(bb.pending_trx_receipts().size(), receipts);
   EXPECT_EQ(n.applied.size(), signals);
   EXPECT_EQ(n.impl().pending->_block_report.total_cpu_usage_us, report.total_cpu_usage_us);
   EXPECT_EQ(n.impl().pending->_block_report.total_net_usage, report.total_net_usage);
   EXPECT_NE(meta->billed_cpu_time_us, 777'777u) << "the metadata learns the billed time anyway";
}

// The trace comes back with an executed receipt, as for an ordinary input, while the block's
// lists, its CPU total, the signal and the database show nothing. The empty checks need no
// baseline because this is the first push in the block.
TEST(ControllerTransactions, DryRunIsTracedThenForgotten) {
   trx_node n;
   building_block& bb = n.open_block();
   auto trace = n.push({trx_node::newaccount_action(name("carol"))}, transaction_metadata::trx_type::dry_run);
   ASSERT_FALSE(trace->except) << trace->except->to_detail_string();
   ASSERT_TRUE(trace->receipt);
   EXPECT_EQ(trace->receipt->status, transaction_receipt_header::executed);
   EXPECT_TRUE(bb.pending_trx_receipts().empty()) << "the restore point took the receipt back";
   EXPECT_TRUE(bb.pending_trx_metas().empty());
   EXPECT_TRUE(std::get<digest_deque>(bb.trx_mroot_or_receipt_digests()).empty());
   // Action digests are kept apart from the transaction receipts, so they need a check of their
   // own to show that they were rolled back too.
   EXPECT_TRUE(bb.action_receipt_digests().legacy_digests->empty());
   EXPECT_TRUE(n.applied.empty());
   EXPECT_EQ(n.impl().pending->_block_report.total_cpu_usage_us, 0u);
   EXPECT_EQ((n.ctl->db().find<account_object, by_name>(name("carol"))), nullptr);
}

// The failure is returned in the trace, not thrown. The block gains no receipt, metadata or billed
// CPU, yet the signal still fires and the elapsed time still counts.
TEST(ControllerTransactions, FailedInputIsRecordedNotThrown) {
   trx_node n;
   building_block& bb = n.open_block();
   n.create_echo_account(name("alice"));
   const auto receipts = bb.pending_trx_receipts().size();
   const auto report = n.impl().pending->_block_report;
   // The action takes 250 us of the node's clock before the contract fails.
   n.impl().set_apply_handler(name("alice"), name("alice"), name("hi"),
                              [&n](apply_context&) { n.clock.advance(jx::microseconds(250)); });

   auto trace = n.push({trx_node::echo_action(name("alice"), 300)});
   ASSERT_TRUE(trace->except);
   EXPECT_TRUE(trace->error_code);
   EXPECT_TRUE(trace->raised_exception);
   EXPECT_FALSE(trace->receipt);
   EXPECT_EQ(bb.pending_trx_receipts().size(), receipts);
   // The metadata count is compared with the receipt count taken earlier; this works because
   // successful transactions add one entry to both lists.
   EXPECT_EQ(bb.pending_trx_metas().size(), receipts);
   // Guards the back() on the next line, which is undefined on an empty container.
   ASSERT_FALSE(n.applied.empty());
   EXPECT_EQ(n.applied.back(), trace) << "a failed input transaction is still announced";
   const auto& now = n.impl().pending->_block_report;
   EXPECT_EQ(now.total_cpu_usage_us, report.total_cpu_usage_us);
   EXPECT_EQ(trace->elapsed.count(), 250);
   // Elapsed time and billed CPU part ways here: the block's elapsed total grows by the 250 us the
   // handler moved the clock, while its CPU total stays as it was.
   EXPECT_EQ(now.total_elapsed_time.count(), report.total_elapsed_time.count() + 250);
}

// The receipt and the signal outlive the push but the account does not, so in this kind of block a
// later transaction could not build on an earlier one's state.
TEST(ControllerTransactions, EphemeralBlockKeepsTheReceiptButNotTheState) {
   trx_node n;
   building_block& bb = n.open_block(controller::block_status::ephemeral);
   auto trace = n.push({trx_node::newaccount_action(name("dave"))});
   ASSERT_FALSE(trace->except) << trace->except->to_detail_string();
   EXPECT_EQ(bb.pending_trx_receipts().size(), 1u);
   EXPECT_EQ(n.applied.size(), 1u);
   EXPECT_EQ((n.ctl->db().find<account_object, by_name>(name("dave"))), nullptr);
}

TEST(ControllerTransactions, SpeculativeReadModeKeepsEphemeralState) {
   // The read mode is the one difference from the preceding test; with it the same push into the
   // same kind of block leaves the account in the database.
   trx_node n([](controller::config& c) { c.read_mode = controller::db_read_mode::speculative; });
   n.open_block(controller::block_status::ephemeral);
   auto trace = n.push({trx_node::newaccount_action(name("dave"))});
   ASSERT_FALSE(trace->except) << trace->except->to_detail_string();
   EXPECT_NE((n.ctl->db().find<account_object, by_name>(name("dave"))), nullptr);
}

// The trailing 1 given to make_transaction is what makes this a delayed transaction. Its action
// does not run at once: the receipt says delayed, and a generated transaction row is stored under
// the trace's id for later.
TEST(ControllerTransactions, DelayedInputGetsDelayedReceiptAndARow) {
   trx_node n;
   building_block& bb = n.open_block();
   n.create_echo_account(name("alice"));
   auto trace = n.push(n.signed_metadata(n.make_transaction({trx_node::echo_action(name("alice"))}, 1)));
   ASSERT_FALSE(trace->except) << trace->except->to_detail_string();
   EXPECT_EQ(trace->receipt->status, transaction_receipt_header::delayed);
   EXPECT_EQ(bb.pending_trx_receipts().back().status, transaction_receipt_header::delayed);
   EXPECT_NE((n.ctl->db().find<generated_transaction_object, by_trx_id>(trace->id)), nullptr);
}

TEST(ControllerTransactions, LightValidationSkipsAuthorizationUnlessChecksAreRequired) {
   // A transaction signed by nobody: its authorization fails unless it is skipped.
   trx_node n([](controller::config& c) { c.validation_mode = controller::validation_mode::light; });
   // The status matters as much as the validation mode: the skip tested here is for light
   // validation of a complete block.
   n.open_block(controller::block_status::complete);
   auto unsigned_meta = transaction_metadata::create_no_recover_keys(
       std::make_shared<packed_transaction>(n.make_transaction({trx_node::newaccount_action(name("erin"))}),
                                            std::vector<jx::crypto::signature>(), std::vector<char>(),
                                            packed_transaction::compression_type::none),
       transaction_metadata::trx_type::input);
   auto trace = n.push(unsigned_meta);
   EXPECT_FALSE(trace->except) << "light validation of a complete block skips the authorization check";

   // Forces the checks back on in the same node and block, so the flag alone accounts for the
   // different result. The second push creates frank and not erin, since a repeated name could
   // fail for being taken and not for the missing signature.
   n.impl().trx_requires_checks = true;
   auto checked = n.push(transaction_metadata::create_no_recover_keys(
       std::make_shared<packed_transaction>(n.make_transaction({trx_node::newaccount_action(name("frank"))}),
                                            std::vector<jx::crypto::signature>(), std::vector<char>(),
                                            packed_transaction::compression_type::none),
       transaction_metadata::trx_type::input));
   n.impl().trx_requires_checks = false;
   ASSERT_TRUE(checked->except);
   // Checks the code as well as the failure, so an unrelated error cannot pass for the refused
   // authorization.
   EXPECT_EQ(checked->except->code(), unsatisfied_authorization::code_value);
}

// Net usage is passed in bytes and stored in words of eight. 12 leaves a remainder of 4 and is
// refused before anything is appended; 16 gives 2 words. The one digest at the end belongs to the
// second call.
TEST(ControllerTransactions, ReceiptNetUsageMustBeWholeWords) {
   trx_node n;
   building_block& bb = n.open_block();
   const transaction_id_type id = jx::sha256::hash(std::string("receipt"));
   expect_refusal<transaction_exception>(
       [&] { n.impl().push_receipt(id, transaction_receipt_header::executed, 5, 12); },
       "net_usage is not divisible by 8");
   EXPECT_TRUE(bb.pending_trx_receipts().empty());
   const auto& r = n.impl().push_receipt(id, transaction_receipt_header::expired, 5, 16);
   EXPECT_EQ(r.net_usage_words.value, 2u);
   EXPECT_EQ(r.cpu_usage_us, 5u);
   EXPECT_EQ(r.status, transaction_receipt_header::expired);
   EXPECT_EQ(std::get<digest_deque>(bb.trx_mroot_or_receipt_digests()).size(), 1u);
}

TEST(ControllerTransactions, ElapsedTimeOfMetadataNeverDecreases) {
   trx_node n;
   n.open_block();
   n.create_echo_account(name("alice"));
   auto meta = n.signed_metadata(n.make_transaction({trx_node::echo_action(name("alice"))}));
   // 4,000,000,000 us is over an hour, far more than the push can take, and still fits in 32 bits
   // (the limit is 4,294,967,295). A plain assignment of the new elapsed time would lower it;
   // keeping the larger value leaves it alone.
   meta->max_elapsed_time_us = 4'000'000'000u;
   n.push(meta);
   EXPECT_EQ(meta->max_elapsed_time_us, 4'000'000'000u);
}

/// The measured billing and every deadline of a transaction read the controller's clock: a
/// native action moves it as a contract's run would and then checks the time as a host call
/// does. The process's clock is never what decides, so the same transaction passes with a
/// held clock however long the machine pauses, and is refused when the clock moves past a
/// limit, with the text that limit gives.
TEST(ControllerTransactions, DeadlinesAndMeasuredBillingReadTheControllersClock) {
   const name korvo("korvo");
   const name runs("testruns");
   struct row {
      const char* what;
      int64_t runs_for_us;       ///< how far the clock moves while the action runs
      uint8_t max_cpu_usage_ms;  ///< the transaction's own bound; 0 for none
      int64_t node_max_us;       ///< the node's max transaction time; 0 for none
      int64_t block_left_us;     ///< the block deadline after the start; 0 for none
      int64_t billed_us;         ///< the billed CPU time when it passes
      int64_t code;              ///< the refusal's code; 0 when it passes
      const char* format;
   };
   // This node runs nothing. It supplies the chain's configured limits, so the rows below follow
   // the configuration and do not repeat its numbers.
   trx_node probe;
   const auto& cfg = probe.ctl->get_global_properties().configuration;
   const int64_t minimum = cfg.min_transaction_cpu_usage;
   const int64_t trx_bound = cfg.max_transaction_cpu_usage;
   // These are the unexpanded message formats, placeholders included, because the test compares
   // get_format() and not the final text. The rows keep c_str() pointers into the strings built
   // from it, so those strings must outlive the table.
   const char* too_long = "transaction ${id} was executing for too long ${billing_timer}us";
   const std::string on_chain = std::string(too_long) + " reached on chain max_transaction_cpu_usage ${limit}us";
   const std::string own = std::string(too_long) + " reached trx specified max_cpu_usage_ms ${limit}us";
   const std::string node_max = std::string(too_long) + " reached node configured max-transaction-time ${limit}us";
   // Limits are tested in pairs around the edge, and reaching one already counts as exceeding it.
   // With max_cpu_usage_ms at 10 the bound is 10,000 us: 9,999 passes and is billed as 9,999,
   // while 10,000 is refused. The block deadline behaves alike at 29,999 and 30,000, but with a
   // different exception.
   const row rows[] = {
       {"no time passes: the minimum", 0, 0, 0, 0, minimum, 0, ""},
       {"5 ms", 5'000, 0, 0, 0, 5'000, 0, ""},
       {"just inside the chain's bound", trx_bound - 1, 0, 0, 0, trx_bound - 1, 0, ""},
       {"the chain's bound", trx_bound, 0, 0, 0, 0, tx_cpu_usage_exceeded::code_value, on_chain.c_str()},
       {"an hour", 3'600'000'000, 0, 0, 0, 0, tx_cpu_usage_exceeded::code_value, on_chain.c_str()},
       {"inside its own bound", 9'999, 10, 0, 0, 9'999, 0, ""},
       {"its own bound", 10'000, 10, 0, 0, 0, tx_cpu_usage_exceeded::code_value, own.c_str()},
       {"the node's max transaction time", 20'000, 0, 20'000, 0, 0, tx_cpu_usage_exceeded::code_value,
        node_max.c_str()},
       {"inside the block's deadline", 29'999, 0, 0, 30'000, 29'999, 0, ""},
       {"the block's deadline", 30'000, 0, 0, 30'000, 0, deadline_exception::code_value,
        "deadline exceeded ${billing_timer}us"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      // A new node for each row: the clock has moved and the block holds a receipt after a run,
      // and the receipt checks below expect exactly one or none.
      trx_node n;
      n.open_block();
      // The clock has to move before checktime(), which is what compares it with the limits. The
      // lambda holds references to n and r, and both outlive the push.
      n.impl().set_apply_handler(korvo, korvo, runs, [&n, &r](apply_context& c) {
         n.clock.advance(jx::microseconds(r.runs_for_us));
         c.trx_context.checktime();
      });
      transaction trx = n.make_transaction({action({{korvo, name("active")}}, korvo, runs, std::vector<char>{})});
      trx.max_cpu_usage_ms = r.max_cpu_usage_ms;
      auto meta = n.signed_metadata(std::move(trx));
      // The block deadline is an absolute time, so it is built from the node's own clock. That
      // clock stands still until the handler moves it, so the transaction starts at this same
      // instant and block_left_us is exactly the time it has.
      const jx::time_point start = n.clock.now();
      auto trace = n.ctl->push_transaction(
          meta, r.block_left_us ? start + jx::microseconds(r.block_left_us) : jx::time_point::maximum(),
          r.node_max_us ? jx::microseconds(r.node_max_us) : jx::microseconds::maximum(), 0, false, 0);
      if (r.code == 0) {
         ASSERT_FALSE(trace->except) << trace->except->to_detail_string();
         ASSERT_TRUE(trace->receipt);
         EXPECT_EQ(trace->receipt->cpu_usage_us, uint32_t(r.billed_us));
         EXPECT_EQ(meta->billed_cpu_time_us, uint32_t(r.billed_us));
         // Elapsed and billed time differ in the first row: no time passes, so elapsed is 0, yet
         // the configured minimum is billed.
         EXPECT_EQ(trace->elapsed.count(), r.runs_for_us) << "the elapsed time is the same clock's";
         EXPECT_EQ(n.building().pending_trx_receipts().size(), 1u);
      } else {
         ASSERT_TRUE(trace->except) << "passed";
         EXPECT_EQ(trace->except->code(), r.code) << trace->except->to_detail_string();
         // The next line reads the first log message, so an empty log must stop the test here.
         ASSERT_FALSE(trace->except->get_log().empty());
         EXPECT_EQ(trace->except->get_log().front().get_format(), r.format);
         EXPECT_TRUE(n.building().pending_trx_receipts().empty());
      }
   }
}

// ---- entry points ----

TEST(ControllerEntryPoints, PreactivationOfAnUnknownFeatureIsRefusedByBlockKind) {
   // A digest made from arbitrary text, so that it matches no known feature.
   const digest_type unknown = jx::sha256::hash(std::string("no such feature"));
   {
      trx_node n;
      // Without a block under construction the call is refused for that reason, before the unknown
      // digest matters.
      expect_refusal<block_validate_exception>([&] { n.ctl->preactivate_feature(unknown, false); },
                                               "no pending block");
      n.open_block();
      try {
         // In a block opened with the default status the refusal is a subjective one.
         n.ctl->preactivate_feature(unknown, false);
         ADD_FAILURE() << "no throw";
      } catch (const subjective_block_production_exception& e) {
         EXPECT_EQ(e.to_string().find("is unrecognized") != std::string::npos, true) << e.to_detail_string();
      }
   }
   {
      trx_node n;
      // The same digest in a validated block gives a different exception type, one that blames the
      // block. A second node is used so that this block is the first one opened on it.
      n.open_block(controller::block_status::validated);
      try {
         n.ctl->preactivate_feature(unknown, false);
         ADD_FAILURE() << "no throw";
      } catch (const protocol_feature_bad_block_exception& e) {
         EXPECT_NE(e.to_detail_string().find(unknown.str()), std::string::npos);
      }
   }
}

TEST(ControllerEntryPoints, ExpirationAgainstThePendingBlockTime) {
   trx_node n;
   n.open_block();
   // Expirations have whole-second resolution while a block time may fall on a fraction. If it
   // does, the pending block is discarded and another opened at a different time; otherwise the
   // equality case below could not be expressed.
   if (n.ctl->pending_block_time().time_since_epoch().count() % 1'000'000 != 0) {
      n.impl().pending.reset();
      n.open_block(controller::block_status::incomplete, 2);  // a whole second, as expirations are
   }
   const jx::time_point t = n.ctl->pending_block_time();
   ASSERT_EQ(t.time_since_epoch().count() % 1'000'000, 0);
   const uint32_t lifetime = n.ctl->get_global_properties().configuration.max_transaction_lifetime;
   struct row {
      jx::time_point expiration;
      int outcome;  // 0 accepted, 1 expired, 2 too far
   };
   // Both ends of the range are inclusive: an expiration equal to the block time is accepted and
   // one second earlier is expired; block time plus the lifetime is accepted and one second more
   // is too far.
   for (const row& r : {row{t, 0}, row{t - jx::seconds(1), 1}, row{t + jx::seconds(lifetime), 0},
                        row{t + jx::seconds(lifetime + 1), 2}}) {
      transaction trx;
      trx.expiration = jx::time_point_sec(r.expiration);
      try {
         n.ctl->validate_expiration(trx);
         // Reached when nothing was thrown, so a row that expects a refusal fails here. Each
         // handler checks its own outcome, so the wrong kind of refusal fails as well.
         EXPECT_EQ(r.outcome, 0);
      } catch (const expired_tx_exception&) {
         EXPECT_EQ(r.outcome, 1);
      } catch (const tx_exp_too_far_exception&) {
         EXPECT_EQ(r.outcome, 2);
      }
   }
}

TEST(ControllerEntryPoints, ReferenceBlockMustMatchTheSummary) {
   trx_node n;
   transaction trx;
   trx.set_reference_block(n.ctl->head_block_id());
   EXPECT_NO_THROW(n.ctl->validate_tapos(trx));
   trx.set_reference_block(jx::sha256::hash(std::string("another fork")));
   // Points the number back at the head block, cut to its low 16 bits, while the rest of the
   // reference still comes from the other id. The lookup thus lands on the head's summary and the
   // mismatch in the id is what gets refused.
   trx.ref_block_num = static_cast<uint16_t>(n.ctl->head_block_num());
   EXPECT_THROW(n.ctl->validate_tapos(trx), invalid_ref_block_exception);
}

// The second call must add to the existing row: 100 + 23 = 123. The index size of 1 rules out a
// second row.
TEST(ControllerEntryPoints, RamCorrectionsAccumulateInOneRow) {
   trx_node n;
   n.ctl->add_to_ram_correction(name("alice"), 100);
   n.ctl->add_to_ram_correction(name("alice"), 23);
   const auto* row = n.ctl->db().find<account_ram_correction_object, by_name>(name("alice"));
   ASSERT_NE(row, nullptr);
   EXPECT_EQ(row->ram_correction, 123u);
   const auto& idx = n.ctl->db().get_index<account_ram_correction_index, tovarix::by_id>();
   EXPECT_EQ(idx.size(), 1u);
}

TEST(ControllerEntryPoints, ReplaceAccountKeysBillsTheDifference) {
   trx_node n;
   n.open_block();
   n.create_account(name("alice"));
   const auto before = n.ctl->get_resource_limits_manager().get_account_ram_usage(name("alice"));
   // An unknown permission name is passed over without an exception, and the RAM usage taken after
   // the account's creation must still hold.
   n.ctl->replace_account_keys(name("alice"), name("nosuch"), key_of(name("korvo")).get_public_key());
   EXPECT_EQ(n.ctl->get_resource_limits_manager().get_account_ram_usage(name("alice")), before)
       << "a missing permission changes nothing";

   const jx::crypto::public_key k = key_of(name("korvo")).get_public_key();
   n.ctl->replace_account_keys(name("alice"), name("active"), k);
   // Read after the replacement. The whole authority is compared, so a leftover key, account or
   // changed threshold would show.
   const auto& perm = n.ctl->get_authorization_manager().get_permission({name("alice"), name("active")});
   EXPECT_EQ(perm.auth.to_authority(), authority(k));
   EXPECT_EQ(n.ctl->get_resource_limits_manager().get_account_ram_usage(name("alice")), before)
       << "one key for one key of the same type: no RAM change";
}

TEST(ControllerEntryPoints, ReplaceProducerKeysGivesEveryProducerTheKey) {
   trx_node n;
   const jx::crypto::public_key k = key_of(name("alice")).get_public_key();
   n.ctl->replace_producer_keys(k);
   // The head is held in a variant, and std::get throws unless it is the legacy block state. This
   // looks at the head the controller uses, so it shows the replacement made just before.
   const auto& head = *std::get<block_state_legacy_ptr>(n.impl().chain_head.internal());
   // With an empty producer list the loop below would check nothing and the test would pass.
   ASSERT_FALSE(head.active_schedule.producers.empty());
   // The expected authority has threshold 1 and a single key of weight 1, so that key alone is
   // enough to sign.
   for (const auto& p : head.active_schedule.producers)
      EXPECT_EQ(std::get<block_signing_authority_v0>(p.authority), (block_signing_authority_v0{1, {{k, 1}}}));
   // A schedule still pending or proposed could bring other keys back later, so both must be gone
   // as well.
   EXPECT_TRUE(head.pending_schedule.schedule.producers.empty());
   EXPECT_FALSE(n.ctl->get_global_properties().proposed_schedule_block_num);
}

TEST(ControllerEntryPoints, InterruptActsOnTheMainTimerByWhatRuns) {
   trx_node n;
   // The timer belongs to the current thread, so the test has to start it on the same thread that
   // calls interrupt_transaction.
   platform_timer& timer = controller::get_thread_local_timer();
   struct row {
      bool replaying;
      bool applying;
      controller::interrupt_t what;
      bool interrupts;
   };
   using it = controller::interrupt_t;
   // During replay even any_transaction leaves the timer alone. While a block is applied, a
   // request aimed at speculative blocks is ignored; with neither flag set, one aimed at applying
   // blocks is. In both of those states any_transaction interrupts.
   for (const row& r : {row{true, false, it::any_transaction, false}, row{false, true, it::speculative_block, false},
                        row{false, true, it::applying_block, true}, row{false, true, it::any_transaction, true},
                        row{false, false, it::applying_block, false}, row{false, false, it::speculative_block, true},
                        row{false, false, it::any_transaction, true}}) {
      n.impl().replaying = r.replaying;
      n.impl().applying_block = r.applying;
      // Starting afresh clears the state left by the previous row. Sixty seconds is long enough
      // that the timer should not expire by itself before the check, so an interrupted state comes
      // from the call.
      timer.start(jx::time_point::now() + jx::seconds(60));
      n.ctl->interrupt_transaction(r.what);
      EXPECT_EQ(timer.timer_state() == platform_timer::state_t::interrupted, r.interrupts)
          << r.replaying << r.applying << static_cast<int>(r.what);
      timer.stop();
   }
   // The flags were set by hand, so they are put back before the node is destroyed.
   n.impl().replaying = false;
   n.impl().applying_block = false;
}

}  // namespace
