// What a test program of this suite leaves when it is stopped, and how its rows run as an
// ordinary account: each is a run of the test program that mounts a FUSE file system per
// command and kills runs at chosen calls, watched from here.

#include "program_run.hpp"
#include "run_as_user.hpp"

#include "../../../libraries/libjx/tests/default_signals.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/seccomp_filter.hpp"
#include "../../../libraries/libjx/tests/small_file_systems.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string mounting_tests = std::string(BRIVON_TEST_BINARY_DIR) + "/brivon_util_flagless_renames";

/// The processes whose parent is this one, each with its command line.
std::vector<std::pair<pid_t, std::string>> own_children() {
   std::vector<std::pair<pid_t, std::string>> found;
   std::error_code ec;
   for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat_file(e.path() / "stat");
      std::string stat;
      if (!std::getline(stat_file, stat)) continue;
      // "pid (name) state ppid ...": the name may hold spaces and parentheses.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      if (!(rest >> state >> ppid) || ppid != ::getpid()) continue;
      std::ifstream cmd_file(e.path() / "cmdline");
      std::string cmd((std::istreambuf_iterator<char>(cmd_file)), std::istreambuf_iterator<char>());
      for (char& c : cmd)
         if (c == '\0') c = ' ';
      found.emplace_back(static_cast<pid_t>(std::stol(name)), cmd);
   }
   return found;
}

/// The FUSE mounts under `folder` in the mount namespace of `pid` (0: this process's).
std::vector<fs::path> fuse_mounts_under(const fs::path& folder, pid_t pid = 0) {
   std::vector<fs::path> found;
   const std::string prefix = folder.string() + "/";
   for (const auto& [point, type] : jx_test::mount_points(pid))
      if (type.rfind("fuse", 0) == 0 && point.string().rfind(prefix, 0) == 0) found.push_back(point);
   return found;
}

std::string file_text(const fs::path& p) {
   std::ifstream in(p, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// The test program started with `filter`, in a process group of its own (as a shell's job),
/// TMPDIR `tmp`, its output in `out`; before it runs, `become` (may be null) with `context`.
pid_t start_tests(const std::string& filter, const fs::path& tmp, const fs::path& out,
                  bool (*become)(const void*) = nullptr, const void* context = nullptr) {
   const std::string filter_arg = "--gtest_filter=" + filter;
   const std::string tmpdir = "TMPDIR=" + tmp.string();
   std::vector<std::string> env_text;
   for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
   env_text.push_back(tmpdir);
   std::vector<char*> env;
   for (auto& e : env_text) env.push_back(e.data());
   env.push_back(nullptr);
   char* argv[] = {const_cast<char*>(mounting_tests.c_str()), const_cast<char*>(filter_arg.c_str()), nullptr};
   const pid_t parent = ::getpid();
   const pid_t pid = ::fork();
   if (pid == 0) {
      ::setpgid(0, 0);
      if (!program_run::redirect_output(out, out.string() + ".err")) ::_exit(202);
      ::dup2(1, 2);
      jx_test::default_termination_signals();
      if (become != nullptr && !become(context)) ::_exit(205);
      if (!jx_test::end_with_parent(parent)) ::_exit(207);
      ::execve(argv[0], argv, env.data());
      ::_exit(203);
   }
   if (pid > 0) ::setpgid(pid, pid);
   return pid;
}

struct stop_case {
   std::string name;
   int sig;
   bool group;  ///< sent to the program's process group (as Ctrl-C is), else to it alone
};

// The test program that mounts a bindfs per command, stopped while one of its mounts stands,
// leaves no mount and no process of its own: not by SIGKILL (as CTest's timeout or a crash
// ends it), not by a Ctrl-C of its process group.
TEST(guarded_test_runs, a_test_stopped_while_its_mount_stands_leaves_nothing_mounted_or_running) {
#if !defined(__x86_64__)
   GTEST_SKIP() << "the test program stopped here filters calls by their x86-64 numbers";
#endif
   // What the stopped program leaves behind becomes this process's to see and to end.
   ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
   const stop_case cases[] = {
       {"SIGKILL of the test program", SIGKILL, false},
       {"SIGINT of its process group", SIGINT, true},
   };
   jx_test::refused_rows refused;
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A folder every account passes, so that the program makes its tree here.
      const auto tree = jx_test::make_tree_for_others("guarded-runs", 0755);
      if (!tree.refused.empty()) GTEST_SKIP() << tree.refused;
      const fs::path tmp = fs::canonical(tree.path);
      const fs::path out = tmp.string() + ".out";
      const pid_t pid =
          start_tests("flagless_renames.every_command_ends_as_where_renames_take_their_flags", tmp, out);
      ASSERT_GT(pid, 0);
      // A wait with no end of its own: the bound is far above any load.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      bool ended = false, standing = false;
      while (!ended && !standing) {
         int ws = 0;
         if (::waitpid(pid, &ws, WNOHANG) == pid) ended = true;
         else if (!fuse_mounts_under(tmp, pid).empty()) standing = true;
         else if (std::chrono::steady_clock::now() > deadline) break;
         else ::usleep(2000);
      }
      if (ended) {
         const std::string said = file_text(out);
         const size_t at = said.find(", a bindfs mount: ");
         if (at != std::string::npos) {
            const size_t end = said.find('\n', at);
            refused.add(c.name, said.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2));
         } else {
            ADD_FAILURE() << "the test program ended before a mount of it stood:\n" << jx_test::quoted_run(said);
         }
      } else {
         EXPECT_TRUE(standing) << "no mount of the test program stood in five minutes";
         EXPECT_EQ(::kill(c.group ? -pid : pid, standing ? c.sig : SIGKILL), 0) << std::strerror(errno);
         int ws = 0;
         while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
         }
         EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == c.sig) << "the test program ended by status " << ws;
      }
      // Every process it started ends with it; what the kill leaves dying comes here to be reaped.
      const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      std::vector<std::pair<pid_t, std::string>> left = own_children();
      while (!left.empty() && std::chrono::steady_clock::now() < bound) {
         while (::waitpid(-1, nullptr, WNOHANG) > 0) {
         }
         ::usleep(5000);
         left = own_children();
      }
      for (const auto& [child, cmd] : left) {
         ADD_FAILURE() << "process " << child << " (" << cmd << ") outlived the stopped test program";
         ::kill(child, SIGKILL);
         ::waitpid(child, nullptr, 0);
      }
      for (const auto& m : fuse_mounts_under(tmp)) {
         ADD_FAILURE() << m << " is still mounted after the test program was stopped";
         ::umount2(m.c_str(), MNT_DETACH);
      }
      std::error_code ec;
      fs::remove_all(tmp, ec);
      EXPECT_FALSE(ec) << "the stopped test program's folder cannot be removed: " << ec.message();
      fs::remove(out, ec);
      fs::remove(out.string() + ".err", ec);
   }
   if (refused.count() == std::size(cases)) GTEST_SKIP() << refused.said();
}

// The rows of the test program that kill runs at chosen calls need no right an ordinary account
// lacks: run as one, each installs its filters and runs, or skips naming what this system
// refused that account.
TEST(guarded_test_runs, the_rows_that_kill_runs_at_a_call_run_as_an_ordinary_account) {
#if !defined(__x86_64__)
   GTEST_SKIP() << "the test program run here filters calls by their x86-64 numbers";
#endif
   run_as_user::account who{::geteuid(), ::getegid()};
   if (::geteuid() == 0) {
      if (const std::string why = run_as_user::switch_refused(); !why.empty()) GTEST_SKIP() << why;
      if (!program_run::place_detail::another_account_may_run(mounting_tests))
         GTEST_SKIP() << "another account cannot run " << mounting_tests << " (a folder above it keeps it out)";
      if (const std::string& why = program_run::program().unreachable; !why.empty()) GTEST_SKIP() << why;
      who = {run_as_user::node_uid, run_as_user::node_gid};
   }
   {
      // Whether this system installs a filter for that account at all.
      const jx_test::seccomp_filter probe({SYS_renameat2}, SECCOMP_RET_ERRNO | ENOSYS);
      const pid_t p = ::fork();
      if (p == 0) ::_exit(run_as_user::become_account(&who) && probe.install() ? 0 : 1);
      int ws = 0;
      ASSERT_EQ(::waitpid(p, &ws, 0), p);
      if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
         GTEST_SKIP() << "this system installs no seccomp filter for uid " << who.uid;
   }
   const auto tree = jx_test::make_tree_for_others("guarded-rows", 0755);
   if (!tree.refused.empty()) GTEST_SKIP() << tree.refused;
   const fs::path tmp = fs::canonical(tree.path);
   ASSERT_EQ(::chown(tmp.c_str(), who.uid, who.gid), 0) << std::strerror(errno);
   const fs::path out = tmp.string() + ".out";
   const std::vector<std::string> rows = {
       "flagless_renames.a_claim_left_by_a_kill_stops_no_next_run",
       "flagless_renames.a_move_killed_between_its_link_and_its_unlink_is_finished_by_the_next_run",
   };
   std::string filter;
   for (const auto& r : rows) filter += (filter.empty() ? "" : ":") + r;
   const pid_t pid = start_tests(filter, tmp, out, &run_as_user::become_account, &who);
   ASSERT_GT(pid, 0);
   int ws = 0;
   while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
   }
   const std::string said = file_text(out);
   EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "status " << ws << ":\n" << jx_test::quoted_run(said);
   const auto ran = jx_test::child_tests(said);
   for (const auto& r : rows) {
      SCOPED_TRACE(r);
      const auto t = std::find_if(ran.begin(), ran.end(), [&](const jx_test::child_test& c) { return c.name == r; });
      ASSERT_NE(t, ran.end()) << "the row did not run:\n" << jx_test::quoted_run(said);
      // A skip here names what the account was refused; the filter, installed for it above, is
      // no such refusal.
      EXPECT_NE(t->verdict, "FAILED") << jx_test::quoted_run(t->said);
      if (t->verdict == "SKIPPED") {
         EXPECT_EQ(t->said.find("this system installs no seccomp filter"), std::string::npos)
             << "as uid " << who.uid << ", though a filter is installed for it:\n" << jx_test::quoted_run(t->said);
      }
   }
   std::error_code ec;
   fs::remove_all(tmp, ec);
   fs::remove(out, ec);
   fs::remove(out.string() + ".err", ec);
}

}  // namespace
