// A startup that runs out of memory calls the host's shutdown callback and fails.

#include "../../src/controller/startup_guard.hpp"

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

using korvo::chain::detail::run_startup_guarded;

// Runs the guard with bodies that succeed or throw, and checks how often the callback is called
// and which exception comes out. Only memory exhaustion may trigger the callback; other errors
// pass through without it.
TEST(controller_startup_guard, out_of_memory_calls_shutdown_once_and_is_rethrown) {
   struct case_t {
      const char* what;
      std::function<void()> body;
      int shutdowns;
      bool throws_bad_alloc;
      bool throws_other;
   };
   // std::bad_array_new_length derives from std::bad_alloc, so the third case must behave like the
   // second.
   const std::vector<case_t> cases = {
       {"success", [] {}, 0, false, false},
       {"out of memory", [] { throw std::bad_alloc(); }, 1, true, false},
       {"array too long", [] { throw std::bad_array_new_length(); }, 1, true, false},
       {"any other failure", [] { throw std::runtime_error("damaged state"); }, 0, false, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      int shutdowns = 0;
      bool bad_alloc = false, other = false;
      try {
         run_startup_guarded([&shutdowns] { ++shutdowns; }, c.body);
      } catch (const std::bad_alloc&) {
         bad_alloc = true;
      } catch (const std::exception&) {
         other = true;
      }
      EXPECT_EQ(shutdowns, c.shutdowns);
      EXPECT_EQ(bad_alloc, c.throws_bad_alloc);
      EXPECT_EQ(other, c.throws_other);
   }
}

TEST(controller_startup_guard, without_a_callback_the_error_still_leaves) {
   // An empty callback must not be invoked, or std::bad_function_call could replace the bad_alloc.
   EXPECT_THROW(run_startup_guarded({}, [] { throw std::bad_alloc(); }), std::bad_alloc);
}
