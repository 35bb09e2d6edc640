// What the controller reports about the transactions it runs: the deep-mind lines of applied,
// failed and retired transactions, onerror and RAM changes, and a signal handler's demand to
// stop the node.

#include "controller/controller_trx_node.hpp"
#include "support/exception_reading.hpp"

#include <korvo/chain/deep_mind.hpp>

#include <jx/log/dmlog_appender.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using namespace korvo::chain;
using namespace controller_test;

namespace {

/// A deep-mind handler writing through a logger of its own into a file.
struct dm_capture {
   // Every call of lines() opens this file afresh, so a test can count lines, run another
   // transaction and count again.
   std::filesystem::path path;
   // The controller is handed this member's address, so the capture has to stay in place while the
   // transactions under test run.
   deep_mind_handler handler;

   // The handler receives a name and not the logger, so the level and the appender are set on the
   // logger of that name before update_logger picks it up. The tests pass different names, which
   // keeps one test's lines out of another's file.
   dm_capture(const std::filesystem::path& dir, const std::string& logger_name) : path(dir / "dmlog.txt") {
      auto l = jx::logger::get(logger_name);
      l.set_log_level(jx::log_level::debug);
      l.add_appender(std::make_shared<jx::dmlog_appender>(jx::variant(jx::mutable_variant_object("file", path.string()))));
      handler.update_logger(logger_name);
   }
   // A file that cannot be opened gives an empty vector and no error, so a count of zero alone
   // does not prove that logging worked.
   std::vector<std::string> lines() const {
      std::ifstream in(path);
      std::vector<std::string> out;
      for (std::string line; std::getline(in, line);) out.push_back(line);
      return out;
   }
   // Counts lines that contain the text, not occurrences: a line holding it twice adds one. The
   // space that ends "APPLIED_TRANSACTION 2 " keeps a block number such as 20 from matching.
   std::size_t count(const std::string& text) const {
      const auto l = lines();
      return static_cast<std::size_t>(
          std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }));
   }
};

TEST(ControllerTransactionReports, AppliedTransactionLines) {
   trx_node n;
   dm_capture dm(n.dir.path(), "h29a-applied");
   n.ctl->enable_deep_mind(&dm.handler);
   n.open_block();
   n.create_echo_account(name("alice"));
   EXPECT_EQ(dm.count("APPLIED_TRANSACTION 2 "), 2u) << "newaccount and setcode, in block 2";

   n.push({trx_node::newaccount_action(name("bob"))}, transaction_metadata::trx_type::dry_run);
   EXPECT_EQ(dm.count("APPLIED_TRANSACTION 2 "), 2u) << "a dry run is not reported";

   auto failed = n.push({trx_node::echo_action(name("alice"), 300)});
   ASSERT_TRUE(failed->except);
   EXPECT_EQ(dm.count("APPLIED_TRANSACTION 2 "), 3u) << "a failed input transaction is reported";
   // The handler was enabled before open_block, so this zero covers the opening of the block as
   // well as the pushes.
   EXPECT_EQ(dm.count("TRX_OP CREATE onblock"), 0u);
}

TEST(ControllerTransactionReports, RetiredDeferredTransactionLines) {
   deferred_node n(true);
   dm_capture dm(n.dir.path(), "h29a-deferred");
   // Enabled after the fixture has built its state, so the single applied line expected below
   // belongs to the retirement.
   n.ctl->enable_deep_mind(&dm.handler);
   n.open_block(controller::block_status::incomplete, 4);
   auto trace = n.retire();
   ASSERT_TRUE(trace->receipt);
   EXPECT_EQ(trace->receipt->status, transaction_receipt_header::hard_fail);
   EXPECT_EQ(dm.count("deferred_trx remove deferred_trx_removed alice"), 1u) << "the refund's RAM line";
   EXPECT_EQ(dm.count("DTRX_OP FAILED"), 1u);
   EXPECT_EQ(dm.count("APPLIED_TRANSACTION 2 "), 1u);
}

// The failing row is seeded in one block, whose state is kept while the block is dropped, and is
// then run in a second block with logging on. The expected line is built from the id in the first
// action trace, not from the id of the seeded row.
TEST(ControllerTransactionReports, OnerrorLineCarriesTheTransactionRun) {
   trx_node n;
   n.open_block();
   n.create_echo_account(name("alice"));
   n.create_echo_account(name("bob"));
   const transaction_id_type id = seed_failing_row(n, name("bob"));
   n.keep_state_and_drop_block();
   dm_capture dm(n.dir.path(), "h29a-onerror");
   n.ctl->enable_deep_mind(&dm.handler);
   n.open_block(controller::block_status::incomplete, 2);
   auto trace = n.ctl->push_scheduled_transaction(id, fixed_billed_cpu_us, true);
   ASSERT_FALSE(trace->except) << trace->except->to_detail_string();
   EXPECT_EQ(dm.count("TRX_OP CREATE onerror " + trace->action_traces.at(0).trx_id.str()), 1u);
}

// No block is opened here: the correction is reported without one.
TEST(ControllerTransactionReports, RamCorrectionLine) {
   trx_node n;
   dm_capture dm(n.dir.path(), "h29a-ram");
   n.ctl->enable_deep_mind(&dm.handler);
   n.ctl->add_to_ram_correction(name("alice"), 64);
   EXPECT_EQ(dm.count("RAM_CORRECTION_OP"), 1u);
}

TEST(ControllerTransactionReports, SignalDemandingShutdownLeavesPushTransaction) {
   trx_node n;
   building_block& bb = n.open_block();
   // Connected after open_block, so the push below is what first triggers the throw. The exception
   // has to come out of push itself; finding it in the trace's except would fail the test.
   n.ctl->applied_transaction().connect([](std::tuple<const transaction_trace_ptr&, const packed_transaction_ptr&>) {
      JX_THROW_EXCEPTION(controller_emit_signal_exception, "stop the node", );
   });
   EXPECT_THROW(n.push({trx_node::newaccount_action(name("alice"))}), controller_emit_signal_exception);
   EXPECT_EQ(n.h.shutdowns, 1);
   EXPECT_TRUE(bb.pending_trx_receipts().empty()) << "the restore point took the receipt back";
   EXPECT_TRUE(bb.pending_trx_metas().empty());
}

}  // namespace
