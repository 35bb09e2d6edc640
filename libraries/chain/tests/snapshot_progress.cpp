// Progress lines of long snapshot writes: how often they appear and what they say.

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

/// The formatted messages logged through the default logger while alive.
class log_capture {
 public:
   // Reads the old level before setting the new one, because the destructor has to put it back.
   // The logger is shared by the whole process, so a level left behind would reach later tests.
   explicit log_capture(jx::log_level level = jx::log_level::debug) {
      auto& l = jx::logger::default_logger();
      saved_level_ = l.get_log_level();
      l.set_log_level(level);
      sink_ = std::make_shared<sink>();
      l.add_appender(sink_);
   }
   // Nothing here takes the sink off the logger's appender list, so clearing the flag is what
   // stops it from recording lines logged later.
   ~log_capture() {
      sink_->active = false;
      jx::logger::default_logger().set_log_level(saved_level_);
   }
   std::vector<std::string> messages() const {
      std::lock_guard<std::mutex> g(sink_->m);
      return sink_->messages;
   }

 private:
   struct sink : jx::appender {
      void initialize() override {}
      // The parameter hides the mutex of the same name, hence this->m for the lock.
      void log(const jx::log_message& m) override {
         if (!active) return;
         std::lock_guard<std::mutex> g(this->m);
         messages.push_back(m.get_message());
      }
      bool active = true;
      std::mutex m;
      std::vector<std::string> messages;
   };
   std::shared_ptr<sink> sink_;
   jx::log_level saved_level_;
};

const jx::time_point start = jx::time_point::from_iso_string("2026-01-01T00:00:00");

// Counts from the fixed start, not from the last call: at(10) followed by at(13) moves the clock
// by three seconds.
void at(int seconds) { jx::mock_time_traits::set_now(start + jx::seconds(seconds)); }

void rows(snapshot_written_row_counter& c, uint64_t n) {
   for (uint64_t i = 0; i < n; ++i) c.progress();
}

TEST(snapshot_written_row_counter, reports_every_fifty_thousand_rows_at_most_every_five_seconds) {
   log_capture logs;
   at(0);
   snapshot_written_row_counter c(200'000, "snapshot");
   at(10);
   // Ten seconds have passed, so only the row count holds the line back. The next row is the
   // 50,000th of 200,000, which gives 25%.
   rows(c, 49'999);
   EXPECT_TRUE(logs.messages().empty());
   rows(c, 1);
   EXPECT_EQ(logs.messages(), std::vector<std::string>{"snapshot creation 25% complete"});
   at(13);  // three seconds later: too soon
   rows(c, 50'000);
   EXPECT_EQ(logs.messages().size(), 1u);
   // The clock counts microseconds and the counter keeps whole seconds. The value still stands at
   // 10 s, so a skipped report does not restart the wait.
   EXPECT_EQ(c.last_report_time, (start + jx::seconds(10)).time_since_epoch().count() / 1000000);
   at(20);
   // Row 150,000 comes ten seconds after the last line. The line skipped at row 100,000 is
   // dropped, not made up for, so 75% follows 25%.
   rows(c, 50'000);
   EXPECT_EQ(logs.messages().back(), "snapshot creation 75% complete");
   at(40);
   // Row 200,000 gives 100%. Row 250,000 arrives with the clock still at 40 s, too soon for
   // another line.
   rows(c, 100'000);  // beyond the total
   EXPECT_EQ(logs.messages().back(), "snapshot creation 100% complete");
}

TEST(snapshot_written_row_counter, truncates_and_still_moves_on_when_not_logging) {
   {
      log_capture logs;
      at(0);
      snapshot_written_row_counter c(150'000, "JSON snapshot");
      at(100);
      // 50,000 of 150,000 is 33.3% and 100,000 is 66.7%; rounding to nearest would print 67 for
      // the second.
      rows(c, 50'000);
      at(200);
      rows(c, 50'000);
      EXPECT_EQ(logs.messages(), (std::vector<std::string>{"JSON snapshot creation 33% complete",
                                                           "JSON snapshot creation 66% complete"}));
   }
   log_capture quiet(jx::log_level::warn);
   at(0);
   // With a total of zero there is no share to work out, and at warn level no line may appear. The
   // report time must move to 100 s all the same.
   snapshot_written_row_counter c(0, "integrity hash");
   at(100);
   rows(c, 50'000);
   EXPECT_TRUE(quiet.messages().empty());
   EXPECT_EQ(c.last_report_time, (start + jx::seconds(100)).time_since_epoch().count() / 1000000);
}

}  // namespace
