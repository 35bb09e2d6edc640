// The line written for each block that becomes the chain head (produced or received), the
// metrics handed to the host with it, and when nothing is written at all.

#include "controller/controller_fixture.hpp"
#include "support/fork_db_fixtures.hpp"
#include "support/log_capture.hpp"

#include <korvo/chain/controller/block_metrics.hpp>

#include <jx/mock_time.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace korvo::chain;
using namespace controller_test;

namespace {

// The 8 leading hex digits carry the block number; the line shows the next 16.
const char* const id_hex = "00bc5f38a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c";
// Characters 8 to 23 of id_hex, counted from zero. The two strings must be changed together, or
// every expected line start stops matching.
const char* const id_shown = "a1b2c3d4e5f60718";

/// The slot of a time point.
uint32_t slot_of(jx::time_point t) { return block_timestamp_type(t).slot; }

// The inputs a test chooses for its chain head. The defaults are the values the produced-block
// test expects in its line, so changing one means changing that text too. Tests that depend on age
// replace the slot, because slot 100 lies decades behind the fixture's clock.
struct head_spec {
   uint32_t num = 12'345'000;
   uint32_t slot = 100;  // 2000-01-01T00:00:50.000
   uint32_t lib = 12'344'990;
   uint16_t confirmed = 12;
   bool proper_tolvane = false;
   size_t receipts = 3;
};

/// A legacy chain head with the given number, time, LIB, confirmations and receipts, produced
/// by "alice".
block_state_legacy_ptr head_state(const head_spec& h) {
   // make_legacy gets the number, parent id, slot and LIB. What the log line needs beyond that is
   // overwritten below.
   auto s = fork_db_test::make_legacy(
       fork_db_test::node_spec(h.num, "head", fork_db_test::make_id(h.num - 1, "parent"), h.slot, h.lib));
   // Every head gets the same fixed id whatever its number, so one id_shown serves all the tests.
   s->id = block_id_type(std::string(id_hex));
   s->header.producer = name("alice");
   s->header.confirmed = h.confirmed;
   // The schedule version is what marks the header as a proper tolvane one. For such a block the
   // line leaves out the "confirmed: 12" part.
   if (h.proper_tolvane) s->header.schedule_version = block_header::proper_tolvane_schedule_version;
   // The block is built from the header as it stands here, so the producer, confirmations and
   // schedule version have to be set before this point to be in both.
   auto b = std::make_shared<signed_block>(s->header);
   // Default-constructed receipts are enough, since the tests look at their count alone: three of
   // them give "trxs: 3".
   for (size_t i = 0; i < h.receipts; ++i) b->transactions.emplace_back();
   s->block = b;
   return s;
}

// Calls log_applied directly on a controller whose chain head and pending block are put in place
// by hand, so no block has to be produced or applied. Construct it before reading the time: the
// constructor sets the clock, and a time point taken earlier would not fit the ages and durations
// computed from it.
struct log_fixture {
   controller_fixture f;
   block_state_legacy_ptr parent = fork_db_test::make_legacy(
       fork_db_test::node_spec(9, "p", fork_db_test::make_id(8, "q"), 10, 0));

   log_fixture() {
      // The node's clock stands where the test sets it: ages, latencies and times are exact,
      // however long a loaded machine takes to run the test.
      jx::mock_time_traits::set_now(jx::time_point::from_iso_string("2026-01-01T00:00:00.250"));
      // The controller has to be made first; the impl() call that follows works on it.
      f.make().add_indices();
      // set_report writes through pending, so a pending block must exist before it is called. Its
      // parent is block 9, unrelated to the chain head each test installs, and the number, id and
      // LIB expected in the line are the head's.
      f.impl().pending.emplace(maybe_session(), *parent, parent->header.timestamp.next(), uint16_t(0),
                               std::vector<digest_type>{});
   }
   controller_impl& impl() { return f.impl(); }
   // Fills the pending block's report. The producing or applying time is not passed in: it comes
   // out as the clock minus start, so a start two seconds back reads as 2000000 us.
   void set_report(uint64_t net, uint64_t cpu, int64_t elapsed_us, jx::time_point start) {
      auto& r = impl().pending->_block_report;
      r.total_net_usage = net;
      r.total_cpu_usage_us = cpu;
      r.total_elapsed_time = jx::microseconds(elapsed_us);
      r.start_time = start;
   }
   /// The info lines of one call.
   std::vector<std::string> lines_of(controller::block_status s) {
      // The capture must be alive before log_applied runs, and its info level is what lets the
      // line through.
      brivon_test::log_capture logs(jx::log_level::info);
      impl().log_applied(s);
      std::vector<std::string> out;
      // Keeps messages that begin with either prefix, so other info output cannot disturb the line
      // counts. An empty result therefore means no block line, not that nothing was logged.
      for (const auto& m : logs.messages())
         if (m.rfind("Produced block ", 0) == 0 || m.rfind("Received block ", 0) == 0) out.push_back(m);
      return out;
   }
};

// Reads the integer right after the first occurrence of the label. Parsing stops at the first
// character that is not a digit and accepts a minus sign, so "latency: -9750 ms]" gives -9750. A
// missing label records a test failure and returns 0 instead of aborting the test.
int64_t number_after(const std::string& line, const std::string& label) {
   const auto pos = line.find(label);
   EXPECT_NE(pos, std::string::npos) << label << " in " << line;
   if (pos == std::string::npos) return 0;
   return std::stoll(line.substr(pos + label.size()));
}

}  // namespace

// The status incomplete selects the "Produced block" wording. Both rows expect the same line apart
// from the confirmations.
TEST(applied_block_log, produced_block_line_with_confirmations_and_without) {
   struct row {
      const char* what;
      bool proper_tolvane;
      std::string lib_part;
   };
   // Each lib_part ends at "net: ", and the expected text continues with the 1234 given to
   // set_report.
   for (const row& r : {row{"legacy block", false, "lib: 12344990, confirmed: 12, net: "},
                        row{"proper tolvane block", true, "lib: 12344990, net: "}}) {
      SCOPED_TRACE(r.what);
      log_fixture t;
      head_spec h;
      h.proper_tolvane = r.proper_tolvane;
      t.impl().chain_head = block_handle(head_state(h));
      const jx::time_point before = jx::time_point::now();
      t.set_report(1234, 567, 890, before - jx::microseconds(2'000'000));
      const auto lines = t.lines_of(controller::block_status::incomplete);
      const jx::time_point after = jx::time_point::now();
      ASSERT_EQ(lines.size(), 1u);
      const std::string expected_start = std::string("Produced block ") + id_shown +
                                         "... #12345000 @ 2000-01-01T00:00:50.000 signed by alice [trxs: 3, " +
                                         r.lib_part + "1234, cpu: 567 us, elapsed: 890 us, producing time: ";
      EXPECT_EQ(lines[0].substr(0, expected_start.size()), expected_start) << lines[0];
      const int64_t producing = number_after(lines[0], "producing time: ");
      // Shows that the clock stood still across the call, which is what allows an exact producing
      // time below instead of a range.
      EXPECT_EQ(after, before);
      EXPECT_EQ(producing, 2'000'000);
      EXPECT_EQ(lines[0].substr(lines[0].size() - 4), " us]");
   }
}

TEST(applied_block_log, received_block_line_for_every_other_status) {
   for (auto s : {controller::block_status::irreversible, controller::block_status::validated,
                  controller::block_status::complete, controller::block_status::ephemeral}) {
      SCOPED_TRACE(static_cast<uint32_t>(s));
      log_fixture t;
      // One minute old and numbered off the 1000s: not throttled.
      const jx::time_point now = jx::time_point::now();
      head_spec h;
      h.num = 77;
      h.lib = 70;
      // Going through a slot drops the part of the time below half a second: 00:00:00.250 less a
      // minute becomes 23:59:00.000.
      h.slot = slot_of(now - jx::microseconds(60'000'000));
      h.receipts = 2;
      t.impl().chain_head = block_handle(head_state(h));
      t.set_report(10, 20, 30, now - jx::microseconds(1'000'000));
      const auto lines = t.lines_of(s);
      ASSERT_EQ(lines.size(), 1u);
      // Converted back from the slot rather than taken from now, because the line shows the slot's
      // start.
      const std::string block_time = block_timestamp_type(h.slot).to_time_point().to_iso_string();
      const std::string expected_start = std::string("Received block ") + id_shown + "... #77 @ " + block_time +
                                         " signed by alice [trxs: 2, lib: 70, net: 10, cpu: 20 us, elapsed: 30 us, "
                                         "applying time: ";
      EXPECT_EQ(lines[0].substr(0, expected_start.size()), expected_start) << lines[0];
      EXPECT_EQ(number_after(lines[0], "applying time: "), 1'000'000);
      // A minute and the quarter second of the clock's slot.
      EXPECT_EQ(number_after(lines[0], "latency: "), 60'250);
      EXPECT_EQ(lines[0].substr(lines[0].size() - 4), " ms]");
   }
}

// Latency is a signed figure: here it is 250 ms minus 10000 ms. No report is set, since nothing
// but the latency is checked.
TEST(applied_block_log, a_block_stamped_in_the_future_has_a_negative_latency) {
   log_fixture t;
   head_spec h;
   h.num = 78;
   h.slot = slot_of(jx::time_point::now()) + 20;  // ten seconds ahead
   t.impl().chain_head = block_handle(head_state(h));
   const auto lines = t.lines_of(controller::block_status::complete);
   ASSERT_EQ(lines.size(), 1u);
   // Ten seconds ahead of the slot's start, which is a quarter second before the clock.
   EXPECT_EQ(number_after(lines[0], "latency: "), -9'750);
}

// Age and number decide together. At ten minutes 12,345,000 passes as a multiple of 1000 and
// 12,345,001 does not, while at four minutes the latter passes as well. The rows place the age
// limit somewhere between those two ages without fixing it.
TEST(applied_block_log, far_behind_the_clock_only_every_thousandth_block_is_reported) {
   struct row {
      const char* what;
      uint32_t num;
      int64_t age_us;
      bool reported;
   };
   const std::vector<row> rows = {
       {"10 minutes behind, block 12,345,000", 12'345'000, 600'000'000, true},
       {"10 minutes behind, block 12,345,001", 12'345'001, 600'000'000, false},
       {"4 minutes behind, block 12,345,001", 12'345'001, 240'000'000, true},
   };
   for (const auto& r : rows) {
      for (auto s : {controller::block_status::incomplete, controller::block_status::complete}) {
         SCOPED_TRACE(std::string(r.what) + (s == controller::block_status::incomplete ? ", produced" : ", received"));
         log_fixture t;
         head_spec h;
         h.num = r.num;
         h.slot = slot_of(jx::time_point::now() - jx::microseconds(r.age_us));
         t.impl().chain_head = block_handle(head_state(h));
         int produced = 0, incoming = 0;
         t.f.ctl->register_update_produced_block_metrics([&](produced_block_metrics) { ++produced; });
         t.f.ctl->register_update_incoming_block_metrics([&](incoming_block_metrics) { ++incoming; });
         const auto lines = t.lines_of(s);
         EXPECT_EQ(lines.size(), r.reported ? 1u : 0u);
         // The metrics are held back along with the line. The sum shows that one callback ran, not
         // which; the metrics test below tells them apart.
         EXPECT_EQ(produced + incoming, r.reported ? 1 : 0);
      }
   }
}

// The head is current and its default number is a multiple of 1000, so neither age nor number can
// explain the silence; the replaying flag must.
TEST(applied_block_log, nothing_while_replaying) {
   log_fixture t;
   head_spec h;
   h.slot = slot_of(jx::time_point::now());
   t.impl().chain_head = block_handle(head_state(h));
   int calls = 0;
   t.f.ctl->register_update_produced_block_metrics([&](produced_block_metrics) { ++calls; });
   t.f.ctl->register_update_incoming_block_metrics([&](incoming_block_metrics) { ++calls; });
   t.impl().replaying = true;
   for (auto s : {controller::block_status::incomplete, controller::block_status::complete})
      EXPECT_TRUE(t.lines_of(s).empty());
   EXPECT_EQ(calls, 0);
}

TEST(applied_block_log, metrics_carry_the_figures_of_the_line) {
   log_fixture t;
   const jx::time_point now = jx::time_point::now();
   head_spec h;
   h.num = 501;
   h.lib = 499;
   h.slot = slot_of(now - jx::microseconds(3'000'000));
   h.receipts = 4;
   t.impl().chain_head = block_handle(head_state(h));
   t.set_report(111, 222, 333, now - jx::microseconds(500'000));

   // Optionals rather than counters, so that the test sees both which callback ran and what it was
   // given.
   std::optional<produced_block_metrics> produced;
   std::optional<incoming_block_metrics> incoming;
   t.f.ctl->register_update_produced_block_metrics([&](produced_block_metrics m) { produced = m; });
   t.f.ctl->register_update_incoming_block_metrics([&](incoming_block_metrics m) { incoming = m; });

   // Called for its effect on the callbacks; the returned lines are ignored.
   t.lines_of(controller::block_status::incomplete);
   ASSERT_TRUE(produced);
   EXPECT_FALSE(incoming);
   EXPECT_EQ(produced->host_counters, (std::array<uint64_t, 12>{}));
   EXPECT_EQ(produced->subjective_bill_accounts, 0u);
   EXPECT_EQ(produced->scheduled_trxs, 0u);
   EXPECT_EQ(produced->trxs, 4u);
   EXPECT_EQ(produced->cpu_usage_us, 222u);
   EXPECT_EQ(produced->total_elapsed_time_us, 333);
   EXPECT_EQ(produced->total_time_us, 500'000);
   EXPECT_EQ(produced->net_usage, 111u);
   EXPECT_EQ(produced->last_irreversible, 499u);
   EXPECT_EQ(produced->head_block_num, 501u);

   // Cleared so that the check after the second call proves the produced callback did not run
   // again.
   produced.reset();
   t.lines_of(controller::block_status::validated);
   ASSERT_TRUE(incoming);
   EXPECT_FALSE(produced);
   EXPECT_EQ(incoming->trxs, 4u);
   EXPECT_EQ(incoming->cpu_usage_us, 222u);
   EXPECT_EQ(incoming->total_elapsed_time_us, 333);
   EXPECT_EQ(incoming->total_time_us, 500'000);
   EXPECT_EQ(incoming->net_usage, 111u);
   // Microseconds here, whereas the line gives latency in milliseconds: three seconds of age plus
   // the 250 ms lost to the slot make 3,250,000.
   EXPECT_EQ(incoming->block_latency_us, 3'250'000);
   EXPECT_EQ(incoming->last_irreversible, 499u);
   EXPECT_EQ(incoming->head_block_num, 501u);
}

TEST(applied_block_log, no_line_when_info_is_off_but_metrics_still_go_out) {
   log_fixture t;
   head_spec h;
   h.slot = slot_of(jx::time_point::now());
   t.impl().chain_head = block_handle(head_state(h));
   int calls = 0;
   t.f.ctl->register_update_incoming_block_metrics([&](incoming_block_metrics) { ++calls; });
   // lines_of is not used because it opens its own capture at info level. The messages are also
   // checked unfiltered, so a warning would fail the test too.
   brivon_test::log_capture logs(jx::log_level::warn);
   t.impl().log_applied(controller::block_status::complete);
   EXPECT_TRUE(logs.messages().empty());
   EXPECT_EQ(calls, 1);
}
