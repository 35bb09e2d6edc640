// The deadline timer: arming, expiry by its signal, stop, interrupt, generations, the expiry
// callback and its lock, foreign SIGRTMIN signals, destruction while a handler runs, and the
// start-up accuracy measurement.

#include <korvo/chain/platform_timer.hpp>
#include <korvo/chain/webassembly/zul_vm_deadline_timer.hpp>

#include <korvo/chain/exceptions.hpp>

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

using korvo::chain::platform_timer;
using korvo::chain::transaction_checktime_timer;
using state_t = platform_timer::state_t;
using namespace std::chrono_literals;

// Whether this process has built a timer yet: the start-up measurement runs only for the
// first one, so the tests about it make sense only in a fresh process.
bool timer_built = false;

std::unique_ptr<platform_timer> make_timer() {
   auto t = std::make_unique<platform_timer>();
   timer_built = true;
   return t;
}

jx::time_point in(jx::microseconds d) { return jx::time_point::now() + d; }

/// A deadline for a timer that must still be running at the checks: an hour, which no pause
/// of a test reaches (the suite's timeout ends a test long before).
const jx::microseconds far_ahead = jx::seconds(3600);

/// Waits until the timer has left `running`. The bound only ends a test whose signal never
/// comes; no loaded machine takes ten minutes to deliver one.
bool wait_not_running(const platform_timer& t, std::chrono::milliseconds bound = 10min) {
   const auto end = std::chrono::steady_clock::now() + bound;
   while (t.timer_state() == state_t::running)
      if (std::chrono::steady_clock::now() > end) return false;
   return true;
}

/// Holds the timer's signal back from this (the only) thread, so a timer that expires while the
/// test is descheduled changes nothing until `deliver`: the test sees its expiry as an event at
/// the place it chooses, never as a race against the deadline.
class held_expiry {
 public:
   held_expiry() {
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGRTMIN);
      pthread_sigmask(SIG_BLOCK, &block, &saved);
   }
   ~held_expiry() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
   static bool pending() {
      sigset_t set;
      sigemptyset(&set);
      return sigpending(&set) == 0 && sigismember(&set, SIGRTMIN) == 1;
   }
   /// Waits until the kernel has raised the signal (the bound only ends a test whose timer
   /// never fires), then lets it in: the handler has run when this returns.
   bool deliver() {
      const auto end = std::chrono::steady_clock::now() + 10min;
      while (!pending())
         if (std::chrono::steady_clock::now() > end) return false;
      pthread_sigmask(SIG_SETMASK, &saved, nullptr);
      return true;
   }

 private:
   sigset_t saved;
};

/// How many samples the start-up measurement logged that it took: all 6666, unless a sample
/// overran its bound (a signal that a loaded machine held back for half a second), which the
/// measurement logs with the count it stopped at.
uint16_t generation_after_measurement(const brivon_test::log_capture& log) {
   const std::string stopped = "accuracy measurement stopped after ";
   for (const auto& m : log.messages())
      if (const auto at = m.find(stopped); at != std::string::npos)
         return uint16_t(std::stoul(m.substr(at + stopped.size())) % 8);
   return uint16_t(6666 % 8);
}

struct counter {
   std::atomic<int> calls{0};
   static void hit(void* p) { static_cast<counter*>(p)->calls.fetch_add(1); }
};

TEST(platform_timer, first_timer_measures_accuracy_once_per_process) {
   if (timer_built) GTEST_SKIP() << "a timer was already built in this process";
   brivon_test::log_capture log(jx::log_level::info);
   auto first = make_timer();
   // 6666 samples, each a start: the generation has advanced 6666 mod 8 = 2 times.
   EXPECT_EQ(first->generation(), generation_after_measurement(log));
   EXPECT_EQ(first->timer_state(), state_t::stopped);
   auto second = make_timer();
   EXPECT_EQ(second->generation(), 0);
   int accuracy_lines = 0;
   for (const auto& m : log.messages())
      if (m.rfind("Checktime timer accuracy: min:", 0) == 0) ++accuracy_lines;
   EXPECT_EQ(accuracy_lines, 1);
}

TEST(platform_timer, a_timer_that_never_fires_ends_the_measurement_after_one_sample) {
   if (timer_built) GTEST_SKIP() << "a timer was already built in this process";
   sigset_t block, saved;
   sigemptyset(&block);
   sigaddset(&block, SIGRTMIN);
   ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
   // With info off only the warnings reach the log.
   brivon_test::log_capture log(jx::log_level::warn);
   auto t = make_timer();
   pthread_sigmask(SIG_SETMASK, &saved, nullptr);
   // The measurement gave up after its first sample: the count says so, whatever the time it took.
   EXPECT_TRUE(log.contains("accuracy measurement stopped after 1 samples"));
   EXPECT_TRUE(log.contains("Checktime timer accuracy on this platform and hardware combination is poor"));
   EXPECT_FALSE(log.contains("Checktime timer accuracy: min:"));
   EXPECT_EQ(t->timer_state(), state_t::stopped);
}

TEST(platform_timer, timers_built_on_several_threads_measure_once) {
   if (timer_built) GTEST_SKIP() << "a timer was already built in this process";
   brivon_test::log_capture log(jx::log_level::info);
   std::vector<std::thread> threads;
   std::vector<uint16_t> generations(4);
   for (size_t i = 0; i < generations.size(); ++i)
      threads.emplace_back([&, i] {
         platform_timer t;
         generations[i] = t.generation();
      });
   for (auto& th : threads) th.join();
   timer_built = true;
   int accuracy_lines = 0;
   for (const auto& m : log.messages())
      if (m.rfind("Checktime timer accuracy: min:", 0) == 0) ++accuracy_lines;
   EXPECT_EQ(accuracy_lines, 1);
   // Exactly one of them ran the 6666 samples.
   const uint16_t measured = generation_after_measurement(log);
   EXPECT_EQ(std::count(generations.begin(), generations.end(), measured), measured == 0 ? 4 : 1);
   if (measured != 0) {
      EXPECT_EQ(std::count(generations.begin(), generations.end(), uint16_t(0)), 3);
   }
}

TEST(platform_timer, measurement_with_a_blocked_signal_is_bounded) {
   auto t = make_timer();
   sigset_t block, saved;
   sigemptyset(&block);
   sigaddset(&block, SIGRTMIN);
   ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
   const auto r = korvo::chain::measure_timer_accuracy(*t, 20ms);
   pthread_sigmask(SIG_SETMASK, &saved, nullptr);
   EXPECT_TRUE(r.overran);
   EXPECT_EQ(r.samples, 1u);
   EXPECT_GE(r.max, 20000);
   EXPECT_EQ(r.min, r.max);
   EXPECT_EQ(t->timer_state(), state_t::stopped);
}

TEST(platform_timer, measurement_figures_are_consistent) {
   auto t = make_timer();
   // A bound that only a signal that never comes reaches: no sample of a loaded machine overruns it.
   const auto r = korvo::chain::measure_timer_accuracy(*t, 120s);
   EXPECT_FALSE(r.overran);
   EXPECT_EQ(r.samples, 6666u);
   EXPECT_LE(r.min, r.max);
   // Eight intervals of weight 1 each.
   EXPECT_NEAR(r.weight_sum, 8.0f, 0.01f);
   EXPECT_GE(r.mean(), double(r.min) - 1);
   EXPECT_LE(r.mean(), double(r.max) + 1);
   EXPECT_GE(r.variance, 0.0f);
}

TEST(platform_timer, start_by_deadline) {
   auto t = make_timer();
   struct row {
      const char* what;
      jx::time_point deadline;
      state_t state;
      int64_t min_left_us, max_left_us;
   };
   const auto now = jx::time_point::now();
   const row rows[] = {
       {"in the past", now - jx::seconds(1), state_t::timed_out, 0, 0},
       {"long past", jx::time_point(), state_t::timed_out, 0, 0},
       {"never", jx::time_point::maximum(), state_t::running, 0, 0},
       // An hour: no pause of the test reaches the deadline before the checks.
       {"an hour ahead", jx::time_point::now() + jx::seconds(3600), state_t::running, 3'000'000'000, 3'600'000'000},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      const uint16_t before = t->generation();
      t->start(r.deadline);
      EXPECT_EQ(t->generation(), (before + 1) % 8);
      EXPECT_EQ(t->timer_state(), r.state);
      const auto left = t->armed_time_left().count();
      EXPECT_GE(left, r.min_left_us);
      EXPECT_LE(left, r.max_left_us);
      t->stop();
      EXPECT_EQ(t->timer_state(), state_t::stopped);
      EXPECT_EQ(t->armed_time_left().count(), 0);
   }
}

TEST(platform_timer, deadline_now_times_out_without_callback) {
   auto t = make_timer();
   counter c;
   t->set_expiration_callback(&counter::hit, &c);
   t->start(jx::time_point::now());
   EXPECT_EQ(t->timer_state(), state_t::timed_out);
   std::this_thread::sleep_for(5ms);
   EXPECT_EQ(c.calls.load(), 0);
   t->stop();
   t->set_expiration_callback(nullptr, nullptr);
}

TEST(platform_timer, generation_wraps_after_seven) {
   auto t = make_timer();
   for (int i = 0; i < 20; ++i) {
      const uint16_t before = t->generation();
      t->start(jx::time_point::maximum());
      EXPECT_EQ(t->generation(), before == 7 ? 0 : before + 1);
      t->stop();
   }
}

TEST(platform_timer, expiry_runs_the_callback_once_and_stop_leaves_it_stopped) {
   auto t = make_timer();
   counter c;
   t->set_expiration_callback(&counter::hit, &c);
   held_expiry held;
   t->start(in(jx::milliseconds(20)));
   // The signal is held back: however long the test was descheduled, the timer still runs.
   EXPECT_EQ(t->timer_state(), state_t::running);
   EXPECT_EQ(c.calls.load(), 0);
   ASSERT_TRUE(held.deliver()) << "the timer's signal never came";
   ASSERT_TRUE(wait_not_running(*t));
   EXPECT_EQ(t->timer_state(), state_t::timed_out);
   EXPECT_EQ(c.calls.load(), 1);
   t->stop();
   EXPECT_EQ(t->timer_state(), state_t::stopped);
   t->stop();
   EXPECT_EQ(t->timer_state(), state_t::stopped);
   EXPECT_EQ(c.calls.load(), 1);
   t->set_expiration_callback(nullptr, nullptr);
}

TEST(platform_timer, stop_before_expiry_disarms) {
   auto t = make_timer();
   counter c;
   t->set_expiration_callback(&counter::hit, &c);
   held_expiry held;
   // A deadline no pause of the test reaches: the stop comes before the expiry for certain.
   t->start(in(jx::seconds(3600)));
   EXPECT_GT(t->armed_time_left().count(), 0);
   t->stop();
   // The kernel's timer is disarmed, so no signal can come of it.
   EXPECT_EQ(t->armed_time_left().count(), 0);
   EXPECT_FALSE(held_expiry::pending());
   EXPECT_EQ(t->timer_state(), state_t::stopped);
   EXPECT_EQ(c.calls.load(), 0);
   t->set_expiration_callback(nullptr, nullptr);
}

TEST(platform_timer, interrupt_only_ends_a_running_timer) {
   auto t = make_timer();
   counter c;
   t->set_expiration_callback(&counter::hit, &c);

   t->interrupt_timer();  // stopped
   EXPECT_EQ(t->timer_state(), state_t::stopped);

   t->start(jx::time_point::now() - jx::seconds(1));  // timed out
   t->interrupt_timer();
   EXPECT_EQ(t->timer_state(), state_t::timed_out);
   t->stop();
   EXPECT_EQ(c.calls.load(), 0);

   t->start(in(far_ahead));
   std::thread other([&] { t->interrupt_timer(); });
   other.join();
   EXPECT_EQ(t->timer_state(), state_t::interrupted);
   EXPECT_EQ(c.calls.load(), 1);
   t->interrupt_timer();  // already interrupted
   EXPECT_EQ(t->timer_state(), state_t::interrupted);
   EXPECT_EQ(c.calls.load(), 1);
   t->stop();
   EXPECT_EQ(t->timer_state(), state_t::stopped);
   EXPECT_EQ(t->armed_time_left().count(), 0);
   t->set_expiration_callback(nullptr, nullptr);
}

TEST(platform_timer, expiry_of_an_earlier_generation_changes_nothing) {
   auto t = make_timer();
   counter c;
   t->set_expiration_callback(&counter::hit, &c);
   t->start(in(far_ahead));
   const uint16_t old_generation = t->generation();
   t->stop();
   t->start(in(far_ahead));
   t->expire_now(old_generation);
   EXPECT_EQ(t->timer_state(), state_t::running);
   EXPECT_EQ(c.calls.load(), 0);
   t->expire_now(t->generation());
   EXPECT_EQ(t->timer_state(), state_t::timed_out);
   EXPECT_EQ(c.calls.load(), 1);
   t->stop();
   t->set_expiration_callback(nullptr, nullptr);
}

TEST(platform_timer, second_callback_is_refused_and_removal_always_succeeds) {
   auto t = make_timer();
   counter a, b;
   t->set_expiration_callback(nullptr, nullptr);
   t->set_expiration_callback(&counter::hit, &a);
   try {
      t->set_expiration_callback(&counter::hit, &b);
      FAIL() << "no exception";
   } catch (const korvo::chain::misc_exception& e) {
      EXPECT_EQ(e.top_message(), "Setting a platform_timer callback when one already exists");
   }
   // The first callback stays installed.
   t->start(in(far_ahead));
   t->interrupt_timer();
   EXPECT_EQ(a.calls.load(), 1);
   EXPECT_EQ(b.calls.load(), 0);
   t->stop();
   t->set_expiration_callback(nullptr, nullptr);
   t->set_expiration_callback(nullptr, nullptr);
   t->set_expiration_callback(&counter::hit, &b);
   t->set_expiration_callback(nullptr, nullptr);
}

struct slow_callback {
   std::atomic<bool> entered{false};
   std::atomic<bool> left{false};
   static void run(void* p) {
      auto* self = static_cast<slow_callback*>(p);
      self->entered = true;
      // Not async-signal-safe in general, but nanosleep is.
      struct timespec ts {0, 150'000'000};
      nanosleep(&ts, nullptr);
      self->left = true;
   }
};

TEST(platform_timer, removing_the_callback_waits_for_a_running_one) {
   auto t = make_timer();
   slow_callback cb;
   t->set_expiration_callback(&slow_callback::run, &cb);
   t->start(in(far_ahead));
   std::thread other([&] { t->interrupt_timer(); });
   while (!cb.entered) std::this_thread::yield();
   t->set_expiration_callback(nullptr, nullptr);
   EXPECT_TRUE(cb.left.load());
   other.join();
   t->stop();
}

TEST(platform_timer, stop_waits_for_a_running_callback) {
   auto t = make_timer();
   slow_callback cb;
   t->set_expiration_callback(&slow_callback::run, &cb);
   t->start(in(far_ahead));
   std::thread other([&] { t->interrupt_timer(); });
   while (!cb.entered) std::this_thread::yield();
   t->stop();
   EXPECT_TRUE(cb.left.load());
   EXPECT_EQ(t->timer_state(), state_t::stopped);
   other.join();
   t->set_expiration_callback(nullptr, nullptr);
}

/// Runs the SIGRTMIN handlers while the test thread blocks the signal.
class signal_thread {
 public:
   signal_thread() {
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGRTMIN);
      pthread_sigmask(SIG_BLOCK, &block, &saved);
      worker = std::thread([this] {
         sigset_t unblock;
         sigemptyset(&unblock);
         sigaddset(&unblock, SIGRTMIN);
         pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
         while (!done) std::this_thread::sleep_for(1ms);
      });
   }
   ~signal_thread() {
      done = true;
      worker.join();
      pthread_sigmask(SIG_SETMASK, &saved, nullptr);
   }

 private:
   sigset_t saved;
   std::atomic<bool> done{false};
   std::thread worker;
};

TEST(platform_timer, destruction_waits_for_a_handler_working_on_the_timer) {
   auto t = make_timer();
   signal_thread handlers;
   slow_callback cb;
   t->set_expiration_callback(&slow_callback::run, &cb);
   t->start(in(jx::milliseconds(5)));
   while (!cb.entered) std::this_thread::yield();
   // The handler still has to leave the timer's state behind it; the memory must stay.
   t.reset();
   EXPECT_TRUE(cb.left.load());
}

TEST(platform_timer, sigrtmin_from_other_senders_is_ignored) {
   auto t = make_timer();
   counter c;
   t->set_expiration_callback(&counter::hit, &c);
   t->start(in(far_ahead));
   const auto own_value = reinterpret_cast<uintptr_t>(t.get()) | (uintptr_t(t->generation()) << 57);
   const uintptr_t values[] = {own_value, 0, 1, uintptr_t(0xdeadbeef) | (uintptr_t(3) << 57), ~uintptr_t(0)};
   for (const uintptr_t v : values) {
      sigval sv;
      sv.sival_ptr = reinterpret_cast<void*>(v);
      ASSERT_EQ(sigqueue(getpid(), SIGRTMIN, sv), 0);
   }
   ASSERT_EQ(kill(getpid(), SIGRTMIN), 0);
   std::this_thread::sleep_for(20ms);
   EXPECT_EQ(t->timer_state(), state_t::running);
   EXPECT_EQ(c.calls.load(), 0);
   t->stop();
   t->set_expiration_callback(nullptr, nullptr);
}

struct errno_changer {
   static void run(void*) { errno = EBADF; }
};

TEST(platform_timer, the_handler_keeps_errno) {
   auto t = make_timer();
   t->set_expiration_callback(&errno_changer::run, nullptr);
   t->start(in(jx::milliseconds(5)));
   errno = EDOM;
   while (t->timer_state() == state_t::running) {
   }
   EXPECT_EQ(errno, EDOM);
   t->stop();
   t->set_expiration_callback(nullptr, nullptr);
}

TEST(transaction_checktime_timer, destruction_stops_and_clears_the_callback) {
   auto t = make_timer();
   counter c;
   {
      transaction_checktime_timer outer(*t);
      outer.set_expiration_callback(&counter::hit, &c);
      outer.start(in(far_ahead));
      transaction_checktime_timer moved(std::move(outer));
      EXPECT_EQ(&moved.timer, t.get());
      EXPECT_EQ(moved.timer.timer_state(), state_t::running);
   }
   EXPECT_EQ(t->timer_state(), state_t::stopped);
   EXPECT_EQ(t->armed_time_left().count(), 0);
   // No callback is left: a new one may be installed, and the old one is not run.
   counter d;
   t->set_expiration_callback(&counter::hit, &d);
   t->start(in(far_ahead));
   t->interrupt_timer();
   EXPECT_EQ(c.calls.load(), 0);
   EXPECT_EQ(d.calls.load(), 1);
   t->stop();
   t->set_expiration_callback(nullptr, nullptr);
}

TEST(platform_deadline_timer, drives_the_runtime_watchdog) {
   using korvo::chain::webassembly::zul_vm_runtime::platform_deadline_timer;
   using korvo::chain::webassembly::zul_vm_runtime::detail::checktime_watchdog;
   auto t = make_timer();
   transaction_checktime_timer trx_timer(*t);
   platform_deadline_timer dt(trx_timer);

   struct row {
      const char* what;
      void (*prepare)(platform_timer&);
      bool expired_at_install;
   };
   const row rows[] = {
       {"stopped", [](platform_timer&) {}, false},
       {"running", [](platform_timer& p) { p.start(in(far_ahead)); }, false},
       {"timed out", [](platform_timer& p) { p.start(jx::time_point::now()); }, true},
       {"interrupted",
        [](platform_timer& p) {
           p.start(in(far_ahead));
           p.interrupt_timer();
        },
        true},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      r.prepare(*t);
      EXPECT_EQ(dt.expired(), r.expired_at_install);
      {
         checktime_watchdog w(&dt, nullptr, 0, 0);
         EXPECT_EQ(w.timed_out(), r.expired_at_install);
      }
      t->stop();
   }

   // An expiry during the run reaches the watchdog through the callback: the signal is held
   // until the watchdog is installed, so the expiry cannot come before it.
   {
      held_expiry held;
      t->start(in(jx::milliseconds(10)));
      checktime_watchdog w(&dt, nullptr, 0, 0);
      EXPECT_FALSE(w.timed_out());
      ASSERT_TRUE(held.deliver()) << "the timer's signal never came";
      ASSERT_TRUE(wait_not_running(*t));
      EXPECT_TRUE(w.timed_out());
   }
   t->stop();
   // The watchdog removed its callback.
   counter c;
   t->set_expiration_callback(&counter::hit, &c);
   t->set_expiration_callback(nullptr, nullptr);
}

}  // namespace
