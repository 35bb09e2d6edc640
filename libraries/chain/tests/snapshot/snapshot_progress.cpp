// Progress lines of long snapshot writes: how often they appear and what they say.

#include "support/log_capture.hpp"

#include <korvo/chain/snapshot/snapshot_written_row_counter.hpp>

#include <jx/log/appender.hpp>
#include <jx/log/logger.hpp>
#include <jx/mock_time.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using korvo::chain::snapshot_written_row_counter;

using brivon_test::log_capture;

const jx::time_point start = jx::time_point::from_iso_string("2026-01-01T00:00:00");

// The mocked clock stands still between calls, so all rows counted after one call share the same
// instant.
void at(int seconds) { jx::mock_time_traits::set_now(start + jx::seconds(seconds)); }

void rows(snapshot_written_row_counter& c, uint64_t n) {
   for (uint64_t i = 0; i < n; ++i) c.progress();
}

// Row 50,000 of 200,000 gives 25%. At 13 seconds only 3 have passed since that line, so row
// 100,000 is silent, and row 150,000 gives 75%.
TEST(snapshot_written_row_counter, reports_every_fifty_thousand_rows_at_most_every_five_seconds) {
   log_capture logs;
   at(0);
   snapshot_written_row_counter c(200'000, "snapshot");
   at(10);
   rows(c, 49'999);
   EXPECT_TRUE(logs.messages().empty());
   rows(c, 1);
   EXPECT_EQ(logs.messages(), std::vector<std::string>{"snapshot creation 25% complete"});
   at(13);  // three seconds later: too soon
   rows(c, 50'000);
   EXPECT_EQ(logs.messages().size(), 1u);
   // A skipped report must not move this time, or the five seconds would start again. It is kept
   // in whole seconds, hence the division of microseconds.
   EXPECT_EQ(c.last_report_time, (start + jx::seconds(10)).time_since_epoch().count() / 1000000);
   at(20);
   rows(c, 50'000);
   EXPECT_EQ(logs.messages().back(), "snapshot creation 75% complete");
   at(40);
   // Row 200,000 gives the 100% line; row 250,000 comes zero seconds later and is silent.
   rows(c, 100'000);  // beyond the total
   EXPECT_EQ(logs.messages().back(), "snapshot creation 100% complete");
}

TEST(snapshot_written_row_counter, truncates_and_still_moves_on_when_not_logging) {
   {
      log_capture logs;
      at(0);
      snapshot_written_row_counter c(150'000, "JSON snapshot");
      at(100);
      rows(c, 50'000);
      at(200);
      rows(c, 50'000);
      // 50,000 of 150,000 is 33.3% and 100,000 is 66.7%; both are cut down, not rounded.
      EXPECT_EQ(logs.messages(), (std::vector<std::string>{"JSON snapshot creation 33% complete",
                                                           "JSON snapshot creation 66% complete"}));
   }
   // Captures from warn up, so no progress line appears, yet the report time must still advance to
   // 100 seconds.
   log_capture quiet(jx::log_level::warn);
   at(0);
   snapshot_written_row_counter c(0, "integrity hash");
   at(100);
   rows(c, 50'000);
   EXPECT_TRUE(quiet.messages().empty());
   EXPECT_EQ(c.last_report_time, (start + jx::seconds(100)).time_since_epoch().count() / 1000000);
}

}  // namespace
