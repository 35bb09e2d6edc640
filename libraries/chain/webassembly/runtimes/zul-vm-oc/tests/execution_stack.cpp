// The separate stack for deep call chains and the switch onto it.

#include "address_probe.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/page_protection.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/stack.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <new>

namespace {

namespace oc = korvo::chain::zulvmoc;
using oc_probe::readable;

TEST(execution_stack, grows_only_past_the_native_depth) {
   oc::execution_stack s;
   // 100 is within the initial capacity of 256, so reset returns before mapping anything.
   s.reset(100);
   EXPECT_EQ(s.stack_top(), nullptr);
   EXPECT_EQ(s.depth_capacity(), 256u);
   s.reset(300);
   ASSERT_NE(s.stack_top(), nullptr);
   // The 300 levels asked for plus 256 native ones make 556 levels of 16384 bytes, the guard level
   // included.
   EXPECT_EQ(s.stack_size(), 556u * 16384);
   EXPECT_EQ(s.depth_capacity(), 300u);
   void* top = s.stack_top();
   s.reset(280);
   EXPECT_EQ(s.stack_top(), top) << "an arrangement is never shrunk";
   char* bottom = static_cast<char*>(top) - s.stack_size();
   EXPECT_FALSE(readable(bottom)) << "guard level";
   // The last byte of the guard level; the next address is the first usable one.
   EXPECT_FALSE(readable(bottom + 16383));
   EXPECT_TRUE(readable(bottom + 16384));
   s.reset();
   EXPECT_EQ(s.stack_top(), nullptr);
   EXPECT_EQ(s.stack_size(), 0u);
   EXPECT_EQ(s.depth_capacity(), 256u);
}

TEST(execution_stack, a_stack_whose_guard_cannot_be_set_is_not_used) {
   oc::execution_stack s;
   // The captureless lambda converts to a plain function pointer and fails as mprotect does, with
   // -1 and errno set.
   const oc::protect_function previous = oc::replace_protect_function([](void*, size_t, int) {
      errno = ENOMEM;
      return -1;
   });
   EXPECT_THROW(s.reset(300), std::bad_alloc);
   // With no stack present, ensure_separate raises 10 to 256 and allocates, so it meets the same
   // refusal.
   EXPECT_THROW(s.ensure_separate(10), std::bad_alloc);
   oc::replace_protect_function(previous);
   // allocate sets the fields after the guard is in place, so a failure leaves the empty state
   // from reset.
   EXPECT_EQ(s.stack_top(), nullptr);
   EXPECT_EQ(s.stack_size(), 0u);
   EXPECT_EQ(s.depth_capacity(), 256u);
   s.reset(300);
   EXPECT_NE(s.stack_top(), nullptr) << "a later attempt with working protections succeeds";
}

TEST(execution_stack, runs_on_the_separate_stack_and_comes_back) {
   oc::execution_stack s;
   int   outside = 0;
   char* seen = nullptr;
   s.run([&] { seen = reinterpret_cast<char*>(&outside); });
   EXPECT_EQ(seen, reinterpret_cast<char*>(&outside));

   s.reset(1000);
   char* top = static_cast<char*>(s.stack_top());
   char* inner = nullptr;
   int   calls = 0;
   s.run([&] {
      // volatile keeps the variable in memory, so its address shows which stack the lambda ran on.
      volatile char local = 0;
      inner = const_cast<char*>(&local);
      ++calls;
   });
   EXPECT_EQ(calls, 1);
   EXPECT_LT(inner, top);
   EXPECT_GE(inner, top - s.stack_size());
   // Back on the caller's stack: its locals are intact.
   outside = 5;
   EXPECT_EQ(outside, 5);
}

} // namespace
