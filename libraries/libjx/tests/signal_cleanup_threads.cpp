// A termination signal's removal of what is registered while other threads of the process go on.

#include <jx/io/signal_cleanup.hpp>

#include "traced_signal_child.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

bool is_mkdir_call(uint64_t nr) { return nr == SYS_mkdir || nr == SYS_mkdirat; }

struct window_end {
   bool traced = false;  ///< false when this system does not let a process trace its child
   bool met = false;     ///< the handler was held after its removal with the other thread let go
   bool made_again = false;  ///< the other thread made a folder while the handler was held
   int signal = 0;
};

/// Forks a child whose second thread keeps making a folder inside the registered `state` (as a
/// create_directories of a folder in a state folder does), and sends its main thread SIGTERM. The
/// tracer holds the handler once it has removed what is registered (at its next sigaction) and
/// lets the other thread go on until it makes a folder or sleeps; then the handler ends the
/// process.
window_end trace_remaking_window(const fs::path& state) {
   window_end r;
   enum { before, handler_runs, handler_held, done } phase = before;
   pid_t maker = 0;
   bool maker_sleeps = false;
   bool signal_sent = false;
   const jx_test::traced_end end = jx_test::trace_signal_child(
       [&] {
          fs::create_directories(state);
          static jx::cleanup_on_signal registered(state, jx::cleanup_on_signal::kind::directory);
          std::thread([state] {
             for (;;) {
                std::error_code ec;
                fs::create_directories(state / "blocks", ec);
             }
          }).detach();
       },
       [&](const jx_test::syscall_stop& s) {
          // The other thread is the one that makes the folder inside (a sanitizer's own thread may
          // come first).
          if (s.who != s.child && maker == 0 && s.entry && is_mkdir_call(s.nr)) maker = s.who;
          if (s.who == maker && !signal_sent && s.exit) {
             // The other thread is at its work: the signal comes now.
             signal_sent = true;
             ::syscall(SYS_tgkill, s.child, s.child, SIGTERM);
          }
          if (s.who == maker && phase != before && s.entry && jx_test::is_sleep_call(s.nr)) maker_sleeps = true;
          if (s.who == maker && phase == handler_held && s.entry && is_mkdir_call(s.nr)) r.made_again = true;
          if (phase == handler_runs && s.who == s.child && s.entry && s.nr == SYS_rt_sigaction) {
             // Past the removal: held while the other thread goes on.
             if (maker_sleeps) {
                phase = done;
                return true;
             }
             phase = handler_held;
             return false;
          }
          if (phase == handler_held && s.who == maker && (maker_sleeps || (s.exit && r.made_again))) {
             phase = done;
             jx_test::let_go(s.child);
          }
          return true;
       },
       [&](pid_t child, pid_t who, int sig) {
          if (sig == SIGTERM && who == child && phase == before) phase = handler_runs;
       });
   r.traced = end.traced;
   r.signal = end.signal;
   r.met = phase == done;
   return r;
}

TEST(cleanup_on_signal_threads, a_thread_that_would_make_the_registered_folder_again_is_held_before_the_removal) {
   std::string tmpl = (fs::temp_directory_path() / "signal-cleanup-threads-XXXXXX").string();
   ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
   const fs::path base = tmpl;
   const fs::path state = base / "jx-to-json-1-abcdef";
   const window_end r = trace_remaking_window(state);
   if (!r.traced) {
      fs::remove_all(base);
      GTEST_SKIP() << "this system does not let a process trace its child (ptrace)";
   }
   EXPECT_TRUE(r.met) << "the handler never got past its removal";
   EXPECT_EQ(r.signal, SIGTERM);
   EXPECT_FALSE(r.made_again) << "the other thread made a folder after the removal";
   EXPECT_FALSE(fs::exists(fs::symlink_status(state))) << "the registered folder was made again and left";
   fs::remove_all(base);
}

}  // namespace
