// What a process ended by a signal leaves behind, and what the next run may remove of a
// process killed outright.

#include <jx/filesystem.hpp>
#include <jx/io/signal_cleanup.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

void make_file(const fs::path& p) { std::ofstream(p) << "content"; }

struct child_end {
   bool signaled = false;
   int signal = 0;
   int status = -1;
};

/// Runs `body` in a child process and reports how the child ended.
template <typename Body>
child_end in_child(Body body) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      body();
      ::_exit(0);
   }
   int ws = 0;
   child_end e;
   if (::waitpid(pid, &ws, 0) != pid) return e;
   e.signaled = WIFSIGNALED(ws);
   e.signal = e.signaled ? WTERMSIG(ws) : 0;
   e.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
   return e;
}

/// A folder for one test, made without jx::temp_directory: a forked child inherits the
/// registrations of its parent, and the folder must survive the child's signal.
class plain_folder {
 public:
   plain_folder() {
      std::string tmpl = (fs::temp_directory_path() / "signal-cleanup-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
   }
   ~plain_folder() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
   }
   fs::path dir;
};

TEST(cleanup_on_signal, a_termination_signal_removes_what_is_registered_and_nothing_else) {
   for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(sig);
      plain_folder base;
      ASSERT_FALSE(base.dir.empty());
      const fs::path& b = base.dir;
      // A state directory several levels deep, with a link to a folder that must survive.
      fs::create_directories(b / "state" / "a" / "b" / "c");
      for (const auto& f : {b / "state" / "top", b / "state" / "a" / "mid", b / "state" / "a" / "b" / "c" / "deep"})
         make_file(f);
      fs::create_directories(b / "keep");
      make_file(b / "keep" / "precious");
      fs::create_directory_symlink(b / "keep", b / "state" / "a" / "link-to-keep");
      make_file(b / "out.tmp");
      make_file(b / "done.tmp");
      make_file(b / "other");

      const child_end e = in_child([&] {
         jx::cleanup_on_signal state(b / "state", jx::cleanup_on_signal::kind::directory);
         jx::cleanup_on_signal out(b / "out.tmp", jx::cleanup_on_signal::kind::file);
         jx::cleanup_on_signal done(b / "done.tmp", jx::cleanup_on_signal::kind::file);
         done.release();  // put in place meanwhile: no longer a temporary
         jx::cleanup_on_signal::install_handlers();
         ::raise(sig);
         ::_exit(3);  // not reached: the signal ends the process
      });
      EXPECT_TRUE(e.signaled);
      EXPECT_EQ(e.signal, sig);
      EXPECT_FALSE(fs::exists(fs::symlink_status(b / "state")));
      EXPECT_FALSE(fs::exists(b / "out.tmp"));
      EXPECT_TRUE(fs::exists(b / "done.tmp"));
      EXPECT_TRUE(fs::exists(b / "other"));
      EXPECT_TRUE(fs::exists(b / "keep" / "precious"));
   }
}

TEST(cleanup_on_signal, an_ignored_signal_stays_ignored) {
   jx::temp_directory base;
   make_file(base.path() / "out.tmp");
   const child_end e = in_child([&] {
      ::signal(SIGHUP, SIG_IGN);  // as nohup starts a program
      jx::cleanup_on_signal out(base.path() / "out.tmp", jx::cleanup_on_signal::kind::file);
      jx::cleanup_on_signal::install_handlers();
      ::raise(SIGHUP);
      ::_exit(7);
   });
   EXPECT_FALSE(e.signaled);
   EXPECT_EQ(e.status, 7);
   EXPECT_TRUE(fs::exists(base.path() / "out.tmp"));
}

TEST(temp_directory, abandoned_ones_are_removed_only_when_their_process_is_gone) {
   jx::temp_directory base;
   const fs::path& b = base.path();
   const pid_t dead = [] {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      ::waitpid(child, nullptr, 0);
      return child;
   }();
   const std::string gone = std::to_string(dead);
   fs::create_directories(b / ("jx-work-" + gone + "-abc123") / "inside");  // left by a dead run
   jx::temp_directory mine(b, "work");                                       // this process's own
   fs::create_directories(b / ("jx-other-" + gone + "-abc123"));             // another tag
   make_file(b / ("jx-work-" + gone + "-xyz789"));                           // not a directory

   const auto removed = jx::temp_directory::remove_abandoned(b, "work");
   ASSERT_EQ(removed.size(), 1u);
   EXPECT_EQ(removed.front(), b / ("jx-work-" + gone + "-abc123"));
   EXPECT_FALSE(fs::exists(b / ("jx-work-" + gone + "-abc123")));
   EXPECT_TRUE(fs::is_directory(mine.path()));
   EXPECT_EQ(mine.path().filename().string().rfind("jx-work-" + std::to_string(::getpid()) + "-", 0), 0u);
   EXPECT_TRUE(fs::exists(b / ("jx-other-" + gone + "-abc123")));
   EXPECT_TRUE(fs::exists(b / ("jx-work-" + gone + "-xyz789")));

   // Seen from another process, this one's directory belongs to a process that runs.
   const child_end e = in_child([&] { ::_exit(jx::temp_directory::remove_abandoned(b, "work").empty() ? 0 : 1); });
   EXPECT_EQ(e.status, 0);
   EXPECT_TRUE(fs::is_directory(mine.path()));
}

}  // namespace
