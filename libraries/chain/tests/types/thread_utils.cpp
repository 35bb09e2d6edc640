/*
 * Exercises named_thread_pool and the function that turns a tag type into the base of its thread
 * names. The pool tests learn which threads exist by posting blocking tasks to the event loop and
 * reading the names those threads report, expecting the tag's name, a dash and an index from 0.
 * Work can be posted whether or not the pool is running, but it runs only between start and stop,
 * and a running pool must be stopped before it is started again.
 */
#include <korvo/chain/thread_utils.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using korvo::chain::named_thread_pool;
using korvo::chain::thread_name_base_from_typeinfo;

namespace korvo::chain::testing {
struct chain {};
template <typename T>
struct wrapper {};
}  // namespace korvo::chain::testing

namespace {
struct hidden {};
struct snapload {};

// Runs `count` tasks that each wait until all have arrived, so they occupy `count` threads,
// and returns the names of those threads, sorted.
template <typename Pool>
std::vector<std::string> names_of_busy_threads(Pool& pool, int count) {
   // The tasks capture these locals by reference, so the function must not return before the last
   // task has finished with them.
   std::mutex m;
   std::condition_variable cv;
   int arrived = 0;
   std::vector<std::string> names;
   std::vector<std::future<void>> done;
   for (int i = 0; i < count; ++i) {
      std::packaged_task<void()> task([&] {
         std::unique_lock lk(m);
         names.push_back(jx::get_thread_name());
         ++arrived;
         cv.notify_all();
         // Waiting releases lk, which lets the next task take the mutex and record its name. With
         // fewer free threads than count, the wait runs out after ten minutes instead of blocking
         // forever, and a reused thread then shows up as a repeated name.
         cv.wait_for(lk, std::chrono::minutes(10), [&] { return arrived == count; });
      });
      done.push_back(task.get_future());
      boost::asio::post(pool.event_loop(), std::move(task));
   }
   for (auto& f : done) f.get();
   std::sort(names.begin(), names.end());
   return names;
}

named_thread_pool<korvo::chain::testing::chain>::on_except_t ignore_exceptions() {
   return [](const jx::exception&) {};
}

}  // namespace

TEST(thread_name_base, takes_the_unqualified_tag_name) {
   struct name_case {
      // type_info can't be copied, so the table holds references; typeid results live until the
      // program ends.
      const std::type_info& type;
      std::string expected;
   };
   const name_case cases[] = {
       {typeid(named_thread_pool<korvo::chain::testing::chain>*), "chain"},
       {typeid(named_thread_pool<hidden>*), "hidden"},
       {typeid(named_thread_pool<korvo::chain::testing::wrapper<snapload>>*), "snapload"},
       {typeid(int), "int"},
   };
   for (const auto& c : cases) EXPECT_EQ(thread_name_base_from_typeinfo(c.type), c.expected) << c.type.name();
}

TEST(named_thread_pool, start_zero_threads_leaves_it_stopped) {
   named_thread_pool<korvo::chain::testing::chain> pool;
   pool.start(0, ignore_exceptions());
   // Had the call with zero threads counted as a start, this one would throw as in
   // start_twice_is_refused.
   pool.start(2, ignore_exceptions());  // no "already started"
   EXPECT_EQ(names_of_busy_threads(pool, 2), (std::vector<std::string>{"chain-0", "chain-1"}));
}

TEST(named_thread_pool, start_twice_is_refused) {
   named_thread_pool<korvo::chain::testing::chain> pool;
   pool.start(1, ignore_exceptions());
   try {
      pool.start(1, ignore_exceptions());
      FAIL() << "second start accepted";
   } catch (const jx::assert_exception& e) {
      ASSERT_FALSE(e.get_log().empty());
      EXPECT_EQ(e.get_log().front().get_message(), "!_ioc_work: Thread pool already started");
   }
   // The pool still works after the refusal.
   EXPECT_EQ(names_of_busy_threads(pool, 1), (std::vector<std::string>{"chain-0"}));
}

TEST(named_thread_pool, restart_after_stop_reuses_the_names) {
   named_thread_pool<korvo::chain::testing::chain> pool;
   pool.start(2, ignore_exceptions());
   EXPECT_EQ(names_of_busy_threads(pool, 2), (std::vector<std::string>{"chain-0", "chain-1"}));
   pool.stop();
   pool.stop();  // no threads: nothing to do
   pool.start(3, ignore_exceptions());
   EXPECT_EQ(names_of_busy_threads(pool, 3), (std::vector<std::string>{"chain-0", "chain-1", "chain-2"}));
}

TEST(named_thread_pool, failing_init_is_rethrown_after_every_thread_set_up) {
   named_thread_pool<korvo::chain::testing::chain> pool;
   std::atomic<int> inits{0};
   EXPECT_THROW(pool.start(2, ignore_exceptions(),
                           [&](size_t i) {
                              ++inits;
                              if (i == 1) throw std::runtime_error("no init for thread 1");
                           }),
                jx::std_exception_wrapper);
   // Both inits were tried although one of them threw, so start reports the failure only after the
   // last thread had its turn.
   EXPECT_EQ(inits.load(), 2);
   // Thread 0 serves the queue until stop.
   EXPECT_EQ(names_of_busy_threads(pool, 1), (std::vector<std::string>{"chain-0"}));
   pool.stop();
}

TEST(named_thread_pool, escaped_task_exception_reaches_the_handler_and_ends_that_thread) {
   named_thread_pool<korvo::chain::testing::chain> pool;
   // A promise takes one value, so this handler may run once; a second escaped exception would
   // make set_value throw.
   std::promise<std::pair<std::string, std::string>> seen;
   pool.start(2, [&](const jx::exception& e) {
      const auto& log = e.get_log();
      seen.set_value({e.name(), log.empty() ? std::string() : log.front().get_format()});
   });
   boost::asio::post(pool.event_loop(), [] { throw std::runtime_error("task broke"); });
   auto [name, format] = seen.get_future().get();
   EXPECT_EQ(format, "${what}: ");
   EXPECT_NE(name, "");
   // The other thread keeps serving.
   std::promise<std::string> other;
   boost::asio::post(pool.event_loop(), [&] { other.set_value(jx::get_thread_name()); });
   // Which index survives depends on which thread took the failing task, so just the six
   // characters of the prefix are compared.
   EXPECT_EQ(other.get_future().get().substr(0, 6), "chain-");
}

TEST(named_thread_pool, queued_work_stays_queued_over_stop) {
   named_thread_pool<korvo::chain::testing::chain> pool;
   pool.start(1, ignore_exceptions());
   pool.stop();
   std::promise<void> ran;
   auto f = ran.get_future();
   boost::asio::post(pool.event_loop(), [&] { ran.set_value(); });
   // A timeout here means that the posted task is still waiting in the event loop, since no thread
   // serves it.
   EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
   pool.start(1, ignore_exceptions());
   EXPECT_EQ(f.wait_for(std::chrono::minutes(10)), std::future_status::ready);
}
