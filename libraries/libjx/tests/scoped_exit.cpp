/*
 * Checks when owners of an action or a resource act: guards run their action at scope end unless
 * cancelled, a group passes to the object it is moved into, and an empty delegate can still be
 * called. The guard tests that count runs capture a local counter by reference and read it once
 * the guard's scope has closed.
 */
#include <jx/crypto/ec_group.hpp>
#include <jx/optional_delegate.hpp>
#include <jx/scoped_exit.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <openssl/obj_mac.h>

namespace {

using guard = jx::scoped_exit<std::function<void()>>;

TEST(scoped_exit, runs_once_unless_cancelled) {
   int runs = 0;
   { guard g([&] { ++runs; }); }
   EXPECT_EQ(runs, 1);
   {
      guard g([&] { ++runs; });
      g.cancel();
   }
   EXPECT_EQ(runs, 1);
   {
      auto g = jx::make_scoped_exit([&] { ++runs; });
      // Both guards end with this block, yet runs may only go from 1 to 2: the moved-from one must
      // no longer act.
      auto moved(std::move(g));
   }
   EXPECT_EQ(runs, 2);
}

TEST(scoped_exit, failing_actions_are_dropped) {
   EXPECT_NO_THROW({ guard g([] { throw std::runtime_error("boom"); }); });
   EXPECT_NO_THROW({ guard g([] { throw 42; }); });
   // Calling an empty std::function would throw std::bad_function_call, and that must not get out
   // either.
   EXPECT_NO_THROW({ guard g{std::function<void()>{}}; });
}

TEST(scoped_exit, action_runs_during_unwinding_without_terminating) {
   int runs = 0;
   try {
      guard a([&] { ++runs; });
      // Declared after a, so destroyed first: it counts 1 and throws, then a counts 2. An
      // exception leaving a destructor during unwinding would call std::terminate.
      guard b([&] {
         ++runs;
         throw std::logic_error("inner");
      });
      throw std::runtime_error("outer");
   } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "outer");
   }
   EXPECT_EQ(runs, 2);
}

TEST(scoped_exit, cleanup_only_on_failure) {
   // The guard is cancelled once the work succeeds.
   auto work = [](bool fail, int& rollbacks) {
      guard undo([&] { ++rollbacks; });
      if (fail)
         throw std::runtime_error("failed");
      undo.cancel();
   };
   int rollbacks = 0;
   work(false, rollbacks);
   EXPECT_EQ(rollbacks, 0);
   // The throw skips the cancel, so undo acts while the exception leaves work.
   EXPECT_THROW(work(true, rollbacks), std::runtime_error);
   EXPECT_EQ(rollbacks, 1);
}

TEST(ec_group, owns_its_group) {
   { jx::ec_group empty; EXPECT_FALSE(empty); }
   jx::ec_group g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
   ASSERT_TRUE(g);
   jx::ec_group moved(std::move(g));
   EXPECT_FALSE(g);
   ASSERT_TRUE(moved);
   EXPECT_EQ(EC_GROUP_get_curve_name(moved.get()), NID_X9_62_prime256v1);
   // The sanitizer build's leak check sees the group freed exactly once.
}

TEST(optional_delegate, empty_or_holding) {
   jx::optional_delegate<void(size_t)> yield;
   EXPECT_FALSE(yield);
   EXPECT_NO_THROW(yield(5));

   size_t seen = 0;
   yield       = [&](size_t n) { seen += n; };
   ASSERT_TRUE(yield);
   // The copy's function refers to the same seen, so 2 and 3 add up to 5.
   auto copy = yield;
   yield(2);
   copy(3);
   EXPECT_EQ(seen, 5u);

   // Whatever the held function throws reaches the caller.
   jx::optional_delegate<void()> stop([] { throw std::length_error("too long"); });
   EXPECT_THROW(stop(), std::length_error);

   jx::optional_delegate<int(int)> twice;
   // With nothing held, a call that must return a value gives 0 instead of throwing.
   EXPECT_EQ(twice(4), 0);
   twice = [](int x) { return 2 * x; };
   EXPECT_EQ(twice(4), 8);
   twice.reset();
   EXPECT_FALSE(twice);
}

} // namespace
