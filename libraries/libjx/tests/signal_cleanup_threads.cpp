// A termination signal's removal of what is registered while other threads of the process go on.

#include <jx/io/signal_cleanup.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>


#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

bool is_sleep_call(uint64_t nr) { return nr == SYS_nanosleep || nr == SYS_clock_nanosleep; }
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
   const pid_t tracer = ::getpid();
   const pid_t pid = ::fork();
   if (pid == 0) {
      // The child ends with its tracer, never by a clock.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != tracer) ::_exit(121);
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(120);
      ::raise(SIGSTOP);
      jx::cleanup_on_signal::install_handlers();
      fs::create_directories(state);
      static jx::cleanup_on_signal registered(state, jx::cleanup_on_signal::kind::directory);
      std::thread([state] {
         for (;;) {
            std::error_code ec;
            fs::create_directories(state / "blocks", ec);
         }
      }).detach();
      for (;;) ::pause();
   }
   int ws = 0;
   if (::waitpid(pid, &ws, 0) != pid || WIFEXITED(ws)) return r;
   r.traced = true;
   ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
   ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
   enum { before, handler_runs, handler_held, done } phase = before;
   pid_t maker = 0;
   bool maker_sleeps = false;
   bool signal_sent = false;
   for (;;) {
      const pid_t who = ::waitpid(-1, &ws, __WALL);
      if (who == -1) break;
      if (WIFEXITED(ws) || WIFSIGNALED(ws)) {
         if (who != pid) continue;
         r.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
         while (::waitpid(-1, &ws, __WALL | WNOHANG) > 0) {
         }
         break;
      }
      if (!WIFSTOPPED(ws)) continue;
      const int sig = WSTOPSIG(ws);
      long deliver = 0;
      bool resume = true;
      if (sig == (SIGTRAP | 0x80)) {
         __ptrace_syscall_info info{};
         const bool got = ::ptrace(PTRACE_GET_SYSCALL_INFO, who, sizeof(info), &info) > 0;
         const bool entry = got && info.op == PTRACE_SYSCALL_INFO_ENTRY;
         const bool exit = got && info.op == PTRACE_SYSCALL_INFO_EXIT;
         const uint64_t nr = entry ? info.entry.nr : 0;
         // The other thread is the one that makes the folder inside (a sanitizer's own thread may
         // come first).
         if (who != pid && maker == 0 && entry && is_mkdir_call(nr)) maker = who;
         if (who == maker && !signal_sent && exit) {
            // The other thread is at its work: the signal comes now.
            signal_sent = true;
            ::syscall(SYS_tgkill, pid, pid, SIGTERM);
         }
         if (who == maker && phase != before && entry && is_sleep_call(nr)) maker_sleeps = true;
         if (who == maker && phase == handler_held && entry && is_mkdir_call(nr)) r.made_again = true;
         if (phase == handler_runs && who == pid && entry && nr == SYS_rt_sigaction) {
            // Past the removal: held while the other thread goes on.
            if (maker_sleeps) {
               phase = done;
            } else {
               phase = handler_held;
               resume = false;
            }
         } else if (phase == handler_held && who == maker && (maker_sleeps || (exit && r.made_again))) {
            phase = done;
            ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
         }
      } else if ((ws >> 16) == 0 && sig != SIGTRAP && sig != SIGSTOP) {
         deliver = sig;
         if (sig == SIGTERM && who == pid && phase == before) phase = handler_runs;
      }
      if (resume) ::ptrace(PTRACE_SYSCALL, who, nullptr, reinterpret_cast<void*>(deliver));
   }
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
