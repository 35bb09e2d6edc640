// A program that does not install the entry hook (as brivon-util) has no compile monitor.

#include <korvo/chain/webassembly/zul-vm-oc/compile_monitor.hpp>

#include <codec_trail.hpp>
#include <open_fds.hpp>

#include <gtest/gtest.h>

#include <fstream>

using namespace korvo::chain::zulvmoc;

TEST(without_entry_hook, no_monitor_runs_and_connecting_fails) {
   EXPECT_EQ(compile_monitor_pid(), -1);
   // No child process was made.
   std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
   std::string   line;
   std::getline(children, line);
   EXPECT_EQ(line, "");

   const auto before = zulvmoc_test::open_fds();
   const auto e = brivon_test::expect_throw<jx::assert_exception>([] { (void)get_connection_to_compile_monitor(0); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().at(0).get_format(),
             "the_compile_monitor_trampoline.compile_manager_pid >= 0: ZUL VM oop connection doesn't look active");
   EXPECT_EQ(zulvmoc_test::open_fds(), before);
}
