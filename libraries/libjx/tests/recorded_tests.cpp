// The tests that ask the system for a privilege a container's root may lack, and those that hand
// their tree to other accounts, record themselves in the lists the container stage runs: by the
// asks themselves, so that no test that makes one is left out, and only in the test process.

#include "folder_others_reach.hpp"
#include "narrowed_rights.hpp"
#include "recorded_tests.hpp"
#include "small_file_systems.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Run only by the test below, in a run of this program of their own.
TEST(recorded_asks, a_mount_namespace) { (void)jx_test::mounts_refused(); }
TEST(recorded_asks, a_capability) { (void)jx_test::capabilities_not_held({CAP_SYS_PTRACE}); }
TEST(recorded_asks, a_user_namespace) { (void)jx_test::namespace_without_setgroups_refused(); }
TEST(recorded_asks, only_in_a_forked_child) {
   const pid_t pid = ::fork();
   if (pid == 0) ::_exit(jx_test::capabilities_not_held({CAP_SYS_PTRACE}).empty() ? 0 : 1);
   int ws = 0;
   ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
}
TEST(recorded_asks, nothing) {}
TEST(recorded_others, a_tree_for_other_accounts) { (void)jx_test::base_others_reach(); }

std::string this_program() {
   char path[PATH_MAX];
   const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
   return n > 0 && static_cast<std::size_t>(n) < sizeof path ? std::string(path, static_cast<std::size_t>(n)) : "";
}

std::set<std::string> lines_of(const fs::path& p) {
   std::ifstream in(p);
   std::set<std::string> lines;
   for (std::string line; std::getline(in, line);) lines.insert(line);
   return lines;
}

TEST(recorded_tests, each_ask_of_the_test_process_records_its_test_in_its_own_list) {
   const fs::path dir = fs::temp_directory_path() / ("recorded-asks-" + std::to_string(::getpid()));
   fs::remove_all(dir);
   fs::create_directories(dir);
   const std::string program = this_program();
   ASSERT_FALSE(program.empty());
   const fs::path privileged = dir / "privileged", others = dir / "others", output = dir / "output";
   const pid_t pid = ::fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      for (const char* own : {"GTEST_OUTPUT", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "GTEST_REPEAT"})
         ::unsetenv(own);
      ::setenv(jx_test::privileged_tests_variable, privileged.c_str(), 1);
      ::setenv(jx_test::other_account_tests_variable, others.c_str(), 1);
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
      ::execl(program.c_str(), program.c_str(), "--gtest_filter=recorded_asks.*:recorded_others.*",
              static_cast<char*>(nullptr));
      ::_exit(127);
   }
   int ws = 0;
   ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
   std::ifstream out(output);
   std::ostringstream said;
   said << out.rdbuf();
   ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << said.str();
   const std::set<std::string> asked = {"recorded_asks.a_mount_namespace " + program,
                                        "recorded_asks.a_capability " + program,
                                        "recorded_asks.a_user_namespace " + program};
   EXPECT_EQ(lines_of(privileged), asked);
   EXPECT_EQ(lines_of(others), std::set<std::string>{"recorded_others.a_tree_for_other_accounts " + program});
   std::error_code ec;
   fs::remove_all(dir, ec);
}

}  // namespace
