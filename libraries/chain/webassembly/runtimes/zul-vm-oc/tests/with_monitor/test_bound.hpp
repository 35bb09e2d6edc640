#pragma once
// Bounds on the waits of the compile monitor's tests that have no end of their own (a
// session's answer, a compile's result): far above what any load makes of a wait that ends,
// so that a hang fails naming what it awaited instead of running into CTest's timeout.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zulvmoc_test {

/// How long a test waits for one such event before it fails naming it.
inline constexpr auto wait_bound = std::chrono::minutes(5);

/// Holds one wait that cannot be given a bound of its own (a call that blocks inside the
/// code under test): past `bound` the program ends, naming what it waited for, since the
/// waiting thread cannot be freed.
class bounded_wait {
 public:
   explicit bounded_wait(std::string what, std::chrono::minutes bound = wait_bound)
       : what_(std::move(what)), bound_(bound), guard_([this] {
            std::unique_lock lock(mutex_);
            if (!done_cv_.wait_for(lock, bound_, [this] { return done_; })) {
               std::fprintf(stderr, "FAILED: waited %d minutes for %s, and it did not come\n",
                            static_cast<int>(bound_.count()), what_.c_str());
               std::fflush(stderr);
               std::_Exit(1);
            }
         }) {}
   ~bounded_wait() {
      {
         std::lock_guard lock(mutex_);
         done_ = true;
      }
      done_cv_.notify_one();
      guard_.join();
   }
   bounded_wait(const bounded_wait&) = delete;
   bounded_wait& operator=(const bounded_wait&) = delete;

 private:
   std::string             what_;
   std::chrono::minutes    bound_;
   std::mutex              mutex_;
   std::condition_variable done_cv_;
   bool                    done_ = false;
   std::thread             guard_;
};

/// Every test of these programs ends within twice the bound, whatever it waits for inside
/// the code under test (a code cache's session, a waiting lookup's compile): past it the
/// program ends naming the test.
class each_test_bounded : public ::testing::EmptyTestEventListener {
   void OnTestStart(const ::testing::TestInfo& t) override {
      held_ = std::make_unique<bounded_wait>(
          std::string("the test ") + t.test_suite_name() + "." + t.name() +
              " to end (a session's answer or a compile's result it waits for never came)",
          2 * wait_bound);
   }
   void OnTestEnd(const ::testing::TestInfo&) override { held_.reset(); }

   std::unique_ptr<bounded_wait> held_;
};

inline const bool each_test_is_bounded = [] {
   ::testing::UnitTest::GetInstance()->listeners().Append(new each_test_bounded);
   return true;
}();

}  // namespace zulvmoc_test
