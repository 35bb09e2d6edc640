// Temporary worker threads for one batch of work, and the future of a posted task that
// nobody waits for.

#include "support/log_capture.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/log_and_drop_future.hpp>
#include <korvo/chain/sync_threaded_work.hpp>
#include <korvo/chain/thread_utils.hpp>

#include <jx/log/log_message.hpp>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace korvo::chain;
using namespace std::chrono_literals;

namespace {
struct snapload {};
using work_t = sync_threaded_work<snapload>;
struct chainwork {};
}  // namespace

TEST(sync_threaded_work, runs_every_task_on_named_threads_and_reports_progress_only_while_waiting) {
   work_t work;
   std::mutex m;
   std::set<std::string> names;
   std::latch all_four(4);
   std::promise<void> release;
   const std::shared_future<void> released = release.get_future().share();
   std::atomic<int> done{0};
   for (int i = 0; i < 4; ++i)
      boost::asio::post(work.event_loop(), [&] {
         all_four.arrive_and_wait();  // four threads must share the batch
         released.wait();
         std::lock_guard g(m);
         names.insert(jx::get_thread_name());
         ++done;
      });
   // The first wait finds the tasks held and says a report is due; the next lets them go.
   int asked = 0;
   int done_at_report = -1;
   const progress_wait once_due = [&](std::future<void>& finished) {
      if (++asked == 1) return false;
      if (asked == 2) release.set_value();
      finished.wait();
      return true;
   };
   int progress = 0;
   work.run(4, once_due, [&] {
      ++progress;
      done_at_report = done.load();
   });
   EXPECT_EQ(done.load(), 4);
   EXPECT_EQ(names, (std::set<std::string>{"snapload-0", "snapload-1", "snapload-2", "snapload-3"}));
   EXPECT_EQ(progress, 1);
   EXPECT_EQ(done_at_report, 0) << "the report came while the tasks were held";

   // Nothing posted: the threads end before any period does, and nothing is reported. The
   // period lies beyond any run's time, however loaded the machine.
   work_t quick;
   int quick_progress = 0;
   quick.run(2, 10min, [&quick_progress] { ++quick_progress; });
   EXPECT_EQ(quick_progress, 0);
}

TEST(sync_threaded_work, a_fixed_period_reports_only_a_thread_not_yet_ended) {
   // A period's wait ends at once on an ended thread (no report however long the period), and
   // says a report is due on one still at work once the period has passed.
   std::promise<void> ended;
   ended.set_value();
   std::future<void> ended_future = ended.get_future();
   EXPECT_TRUE(progress_every(10min)(ended_future));
   std::promise<void> working;
   std::future<void> working_future = working.get_future();
   EXPECT_FALSE(progress_every(0ms)(working_future));
   working.set_value();
}

// A handed-in wait decides every report: one per "due" answer, each while a thread still works.
TEST(sync_threaded_work, the_wait_decides_when_progress_is_reported) {
   work_t work;
   std::promise<void> release;
   std::atomic<bool> finished{false};
   boost::asio::post(work.event_loop(), [&] {
      release.get_future().wait();
      finished = true;
   });
   int asked = 0;
   std::vector<bool> finished_at_report;
   const progress_wait three_reports = [&](std::future<void>& done) {
      if (++asked <= 3) return false;
      release.set_value();
      done.wait();
      return true;
   };
   work.run(1, three_reports, [&] { finished_at_report.push_back(finished.load()); });
   EXPECT_EQ(asked, 4);
   EXPECT_EQ(finished_at_report, (std::vector<bool>{false, false, false}));
   EXPECT_TRUE(finished.load());
}

TEST(sync_threaded_work, a_failing_task_leaves_run_unchanged_and_stops_the_queue) {
   work_t work;
   std::atomic<int> ran_after{0};
   boost::asio::post(work.event_loop(), [] { JX_THROW_EXCEPTION(snapshot_exception, "bad section", ); });
   for (int i = 0; i < 5; ++i) boost::asio::post(work.event_loop(), [&ran_after] { ++ran_after; });
   EXPECT_THROW(work.run(1, 1s, [] {}), snapshot_exception);
   EXPECT_EQ(ran_after.load(), 0);
}

TEST(sync_threaded_work, error_of_a_later_thread_surfaces_after_the_earlier_ones_end) {
   work_t work;
   std::latch both(2);
   std::promise<void> release;
   const std::shared_future<void> released = release.get_future().share();
   std::atomic<bool> long_task_finished{false};
   // Which thread takes which task is up to the event loop, so the task decides by its thread:
   // the first thread is held until a report was made and then works for a while, the second
   // fails at once.
   auto task = [&] {
      both.arrive_and_wait();
      if (jx::get_thread_name() == "snapload-0") {
         released.wait();
         std::this_thread::sleep_for(80ms);
         long_task_finished = true;
      } else {
         throw std::runtime_error("section failed");
      }
   };
   boost::asio::post(work.event_loop(), task);
   boost::asio::post(work.event_loop(), task);
   int asked = 0;
   const progress_wait once_due = [&](std::future<void>& finished) {
      if (++asked == 1) return false;
      if (asked == 2) release.set_value();
      finished.wait();
      return true;
   };
   int progress = 0;
   try {
      work.run(2, once_due, [&progress] { ++progress; });
      FAIL() << "no error";
   } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "section failed");
   }
   EXPECT_TRUE(long_task_finished.load());
   EXPECT_EQ(progress, 1);
}

TEST(sync_threaded_work, zero_threads_run_nothing) {
   work_t work;
   bool ran = false;
   boost::asio::post(work.event_loop(), [&ran] { ran = true; });
   work.run(0, 1s, [] {});
   EXPECT_FALSE(ran);
}

TEST(sync_threaded_work, a_throwing_progress_callback_leaves_after_the_threads_end) {
   work_t work;
   std::promise<void> release;
   std::shared_future<void> released = release.get_future().share();
   std::atomic<bool> finished{false};
   boost::asio::post(work.event_loop(), [&finished, released] {
      released.wait();
      std::this_thread::sleep_for(50ms);
      finished = true;
   });
   // The first wait says a report is due while the task is held; the report lets the task go
   // on and fails.
   const progress_wait due_first = [asked = 0](std::future<void>& done) mutable {
      if (++asked == 1) return false;
      done.wait();
      return true;
   };
   EXPECT_THROW(work.run(1, due_first,
                         [&] {
                            release.set_value();
                            throw std::logic_error("progress failed");
                         }),
                std::logic_error);
   EXPECT_TRUE(finished.load());
}

TEST(log_and_drop_future, dropping_waits_for_the_task_and_logs_its_failure_once) {
   named_thread_pool<chainwork> pool;
   pool.start(1, [](const jx::exception&) { ADD_FAILURE() << "a packaged task's failure reached the pool"; });

   struct case_t {
      const char* what;
      std::function<void()> task;
      const char* logged;  ///< null: nothing logged
   };
   const std::vector<case_t> cases = {
       {"success", [] { std::this_thread::sleep_for(30ms); }, nullptr},
       {"chain exception", [] { JX_THROW_EXCEPTION(misc_exception, "dropped failure", ); }, "misc_exception"},
       {"standard exception", [] { throw std::runtime_error("std failure"); }, "rethrow std failure: "},
       {"anything else", [] { throw 7; }, "rethrow"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      brivon_test::log_capture logs(jx::log_level::warn);
      std::atomic<bool> finished{false};
      {
         auto task = std::make_shared<std::packaged_task<void()>>([&] {
            std::this_thread::sleep_for(20ms);
            finished = true;
            c.task();
         });
         log_and_drop_future<void> dropped(task->get_future());
         boost::asio::post(pool.event_loop(), [task] { (*task)(); });
      }
      EXPECT_TRUE(finished.load());
      const auto lines = logs.messages();
      if (c.logged == nullptr) {
         EXPECT_TRUE(lines.empty());
      } else {
         ASSERT_EQ(lines.size(), 1u);
         EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
      }
   }
   pool.stop();
}

TEST(log_and_drop_future, taking_the_result_disarms_the_drop) {
   std::promise<int> p;
   log_and_drop_future<int> f(p.get_future());
   p.set_value(5);
   EXPECT_EQ(f.get(), 5);
   brivon_test::log_capture logs(jx::log_level::warn);
   log_and_drop_future<void> never_started;
   EXPECT_FALSE(never_started.valid());
   EXPECT_TRUE(logs.messages().empty());
}
