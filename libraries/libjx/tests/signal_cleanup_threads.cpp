// A termination signal's removal of what is registered while other threads of the process go on.

#include <jx/io/signal_cleanup.hpp>
#include <jx/io/signal_cleanup_test_hooks.hpp>

#include "default_signals.hpp"
#include "traced_signal_child.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

/// A new folder of a test's own in the temporary folder; empty when none can be made.
fs::path new_base() {
   std::string tmpl = (fs::temp_directory_path() / "signal-cleanup-threads-XXXXXX").string();
   return ::mkdtemp(tmpl.data()) != nullptr ? fs::path(tmpl) : fs::path();
}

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
   const fs::path base = new_base();
   ASSERT_FALSE(base.empty());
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

TEST(cleanup_on_signal_threads, a_thread_whose_hold_signal_never_reaches_its_handler_is_sent_it_again) {
   // The tracer drops the first hold signal the other thread takes, as a runtime that hands
   // signals to their handlers itself may lose one, and lets the thread go back to its pause.
   // From then on it makes no call: every look the handler takes finds it asleep, the signal
   // taken and the thread not held, whoever runs when. A handler that waits that many times
   // for it without sending the signal again never will: the tracer then ends the child.
   constexpr int waits_before_giving_up = 200;
   const fs::path base = new_base();
   ASSERT_FALSE(base.empty());
   const fs::path registered_file = base / ".out.json.tmp-lost";
   { std::ofstream(registered_file) << "partial"; }
   pid_t other = 0;
   bool signal_sent = false, back_asleep = false, sent_again = false, gave_up = false;
   int holds_taken = 0, waits_while_asleep = 0;
   const jx_test::traced_end end = jx_test::trace_signal_child(
       [&] {
          static jx::cleanup_on_signal registered(registered_file, jx::cleanup_on_signal::kind::file);
          std::thread([] {
             for (;;) ::pause();
          }).detach();
       },
       [&](const jx_test::syscall_stop& s) {
          // The other thread waits (a sanitizer's own threads sleep, they do not pause): the
          // signal comes.
          if (!signal_sent && s.who != s.child && s.entry && s.nr == SYS_pause) {
             other = s.who;
             signal_sent = true;
             ::syscall(SYS_tgkill, s.child, s.child, SIGTERM);
          }
          // Its pause made again, once the hold it took was dropped.
          if (holds_taken == 1 && s.who == other && s.entry && (s.nr == SYS_pause || s.nr == SYS_restart_syscall))
             back_asleep = true;
          if (holds_taken == 1 && s.who == s.child && s.entry && s.nr == SYS_tgkill &&
              static_cast<pid_t>(s.info.entry.args[1]) == other && static_cast<int>(s.info.entry.args[2]) == SIGRTMAX)
             sent_again = true;
          if (back_asleep && !sent_again && !gave_up && s.who == s.child && s.entry && jx_test::is_sleep_call(s.nr) &&
              ++waits_while_asleep > waits_before_giving_up) {
             gave_up = true;
             ::kill(s.child, SIGKILL);
          }
          return true;
       },
       [&](pid_t, pid_t who, int sig) {
          if (who != other || sig != SIGRTMAX) return true;
          return ++holds_taken != 1;
       });
   if (!end.traced) {
      fs::remove_all(base);
      GTEST_SKIP() << "this system does not let a process trace its child (ptrace)";
   }
   EXPECT_FALSE(gave_up) << "the handler waited for the thread whose hold was lost without sending it again";
   EXPECT_TRUE(sent_again) << "the handler never sent the hold signal again after it was lost";
   EXPECT_GE(holds_taken, 2);
   EXPECT_EQ(end.signal, SIGTERM);
   EXPECT_FALSE(fs::exists(fs::symlink_status(registered_file))) << "the registered file was left";
   fs::remove_all(base);
}

TEST(cleanup_on_signal_threads, a_thread_a_tracer_holds_at_a_call_is_waited_for_rather_than_taken_for_held) {
   // The other thread keeps making the registered folder, which stands (as a second
   // create_directory of it would). The tracer holds it at the entry of one mkdir, sends the
   // signal, and lets it go once the handler waits for it: let go, it makes that call and only
   // then takes the hold. A handler that took the stopped thread for one standing still would
   // remove the folder first; the tracer then lets the thread make it again before the
   // handler ends the process.
   const fs::path base = new_base();
   ASSERT_FALSE(base.empty());
   const fs::path state = base / "jx-to-json-1-abcdef";
   fs::create_directories(state);
   enum { before, maker_held, waited_for, removed_under_it, maker_done } phase = before;
   pid_t maker = 0;
   const jx_test::traced_end end = jx_test::trace_signal_child(
       [&] {
          static jx::cleanup_on_signal registered(state, jx::cleanup_on_signal::kind::directory);
          std::thread([state] {
             for (;;) {
                std::error_code ec;
                fs::create_directory(state, ec);
             }
          }).detach();
       },
       [&](const jx_test::syscall_stop& s) {
          if (phase == before && s.who != s.child && s.entry && is_mkdir_call(s.nr)) {
             phase = maker_held;
             maker = s.who;
             ::syscall(SYS_tgkill, s.child, s.child, SIGTERM);
             return false;
          }
          if (phase == maker_held && s.who == s.child && s.entry) {
             // The handler waits for the held thread, or is past its removal without it.
             if (jx_test::is_sleep_call(s.nr)) {
                phase = waited_for;
                jx_test::let_go(maker);
             } else if (s.nr == SYS_rt_sigaction) {
                phase = removed_under_it;
                jx_test::let_go(maker);
                return false;  // until the held call is made
             }
          }
          if (phase == removed_under_it && s.who == maker && s.exit) {
             phase = maker_done;
             jx_test::let_go(s.child);
          }
          return true;
       },
       [](pid_t, pid_t, int) {});
   if (!end.traced) {
      fs::remove_all(base);
      GTEST_SKIP() << "this system does not let a process trace its child (ptrace)";
   }
   EXPECT_EQ(phase, waited_for) << "the handler went past its removal while the other thread was held at a call";
   EXPECT_EQ(end.signal, SIGTERM);
   EXPECT_FALSE(fs::exists(fs::symlink_status(state))) << "the registered folder was made again and left";
   fs::remove_all(base);
}

/// In the child: removes what is registered, waits until the other thread has said what it saw
/// (in `seen`, 0 until then) and exits with it.
[[noreturn]] void remove_and_exit_with_what_was_seen(const std::atomic<int>& seen) {
   jx::cleanup_on_signal::remove_registered();
   while (seen.load() == 0) {
      const timespec pause{0, 100 * 1000};
      ::nanosleep(&pause, nullptr);
   }
   ::_exit(seen.load());
}

/// The exit status of the child `pid`: what its other thread saw; -1 when it did not exit.
int what_the_child_saw(pid_t pid) {
   int ws = 0;
   if (::waitpid(pid, &ws, 0) != pid) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
   }
   if (!WIFEXITED(ws)) {
      ADD_FAILURE() << "the child ended by signal " << (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
      return -1;
   }
   return WEXITSTATUS(ws);
}

/// What the other thread of the child saw while its runtime's handler held the hold signal back.
enum deferred_sight : int {
   not_yet = 0,
   waited_for = 12,     ///< the cleaning handler waited for it: it did not take the thread for held
   removed_first = 13,  ///< the registered folder was removed while the thread was not held
};
const char* deferred_folder = nullptr;
void (*hold_handler_of_the_process)(int) = nullptr;
std::atomic<int> deferred_seen{not_yet};
std::atomic<bool> hold_deferred{false};

/// A runtime's own handler of the hold signal, as a thread sanitizer's is: run with every signal
/// blocked, it notes the signal for the thread to hand on at its next call into the runtime, and
/// returns. It stays until the cleaning handler has waited for this thread while it is here or
/// the registered folder is gone, and says which came first.
extern "C" void defer_the_hold(int) {
   hold_deferred.store(true);
   const int waits_before = jx::test_hooks::hold_waits();
   for (;;) {
      if (::faccessat(AT_FDCWD, deferred_folder, F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
         deferred_seen.store(removed_first);
         return;
      }
      if (jx::test_hooks::hold_waits() > waits_before) {
         deferred_seen.store(waited_for);
         return;
      }
      const timespec pause{0, 100 * 1000};
      ::nanosleep(&pause, nullptr);
   }
}

TEST(cleanup_on_signal_threads, a_thread_whose_runtime_holds_the_hold_signal_back_is_waited_for) {
   // The other thread keeps making the registered folder, which stands. Its hold signal is taken
   // by a handler that blocks every signal and hands it on only once it has returned: while in
   // that handler the thread blocks the hold and has none waiting, and goes on making the folder
   // after it. A cleaning handler that took it for held would remove the folder under it.
   const fs::path base = new_base();
   ASSERT_FALSE(base.empty());
   const fs::path state = base / "jx-to-json-1-abcdef";
   fs::create_directories(state);
   const std::string watched = state.string();
   const pid_t pid = ::fork();
   if (pid == 0) {
      jx_test::default_termination_signals();
      deferred_folder = watched.c_str();
      const jx::cleanup_on_signal registered(state, jx::cleanup_on_signal::kind::directory);
      jx::cleanup_on_signal::install_handlers();
      struct sigaction hold {};
      if (::sigaction(SIGRTMAX, nullptr, &hold) != 0 || hold.sa_handler == SIG_DFL) ::_exit(3);
      hold_handler_of_the_process = hold.sa_handler;
      struct sigaction deferring {};
      deferring.sa_handler = defer_the_hold;
      ::sigfillset(&deferring.sa_mask);
      if (::sigaction(SIGRTMAX, &deferring, nullptr) != 0) ::_exit(4);
      int started[2];
      if (::pipe(started) != 0) ::_exit(5);
      // Started first: a thread being started blocks every signal.
      std::thread([state, up = started[1]] {
         char byte = 1;
         if (::write(up, &byte, 1) != 1) ::_exit(6);
         for (;;) {
            if (hold_deferred.exchange(false)) hold_handler_of_the_process(SIGRTMAX);
            std::error_code ec;
            fs::create_directory(state, ec);
         }
      }).detach();
      char byte = 0;
      if (::read(started[0], &byte, 1) != 1) ::_exit(7);
      remove_and_exit_with_what_was_seen(deferred_seen);
   }
   ASSERT_GT(pid, 0);
   const int seen = what_the_child_saw(pid);
   EXPECT_EQ(seen, waited_for)
       << (seen == removed_first ? "the folder was removed while the other thread was not held"
                                 : "the child failed before its cleanup");
   EXPECT_FALSE(fs::exists(fs::symlink_status(state))) << "the registered folder was made again and left";
   fs::remove_all(base);
}

/// What the other thread of the child saw at the moment it was held.
enum held_sight : int {
   unseen = 0,
   temporary_stood = 10,   ///< the registered temporary was still there: held before the removal
   temporary_gone = 11,    ///< it was removed while the thread was not held yet
};
const char* watched_temporary = nullptr;
std::atomic<int> sight_at_hold{unseen};

/// The other thread, in the hold signal's handler before it counts itself held: it stays there
/// until the cleaning handler has waited for it at least once or the temporary is gone, and says
/// which came first. A handler that waits for every thread to be held finds it not held yet and
/// waits; one that goes straight to the removal takes the temporary away under it.
void see_whether_the_temporary_stands() {
   for (;;) {
      if (::faccessat(AT_FDCWD, watched_temporary, F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
         sight_at_hold.store(temporary_gone);
         return;
      }
      if (jx::test_hooks::hold_waits() > 0) {
         sight_at_hold.store(temporary_stood);
         return;
      }
      const timespec pause{0, 100 * 1000};
      ::nanosleep(&pause, nullptr);
   }
}

TEST(cleanup_on_signal_threads, the_temporaries_are_removed_only_once_every_other_thread_is_held) {
#if defined(__SANITIZE_THREAD__)
   // The thread sanitizer's runtime hands a signal that finds a thread outside a blocking call
   // to its handler later, with every signal blocked: the other thread would then look held
   // before its handler says so. The other builds run it.
   GTEST_SKIP() << "the thread sanitizer runs a deferred signal's handler with every signal blocked";
#endif
   const fs::path base = new_base();
   ASSERT_FALSE(base.empty());
   const fs::path temporary = base / ".out.json.tmp-held";
   { std::ofstream(temporary) << "partial"; }
   const std::string watched = temporary.string();
   const pid_t pid = ::fork();
   if (pid == 0) {
      jx_test::default_termination_signals();
      watched_temporary = watched.c_str();
      jx::test_hooks::before_held = &see_whether_the_temporary_stands;
      const jx::cleanup_on_signal registered(temporary, jx::cleanup_on_signal::kind::file);
      int never[2], started[2];
      if (::pipe(never) != 0 || ::pipe(started) != 0) ::_exit(3);
      // A thread that is asleep in a read when the cleanup comes, as a writer waiting for input.
      // Started first: a thread being started blocks every signal, and takes the hold only once
      // it unblocks them.
      std::thread([fd = never[0], up = started[1]] {
         char byte = 1;
         if (::write(up, &byte, 1) != 1) ::_exit(4);
         while (::read(fd, &byte, 1) != 0) {
         }
      }).detach();
      char byte = 0;
      if (::read(started[0], &byte, 1) != 1) ::_exit(5);
      // The other thread tells what it saw once it is held; a handler that did not wait for it
      // may have got here first.
      remove_and_exit_with_what_was_seen(sight_at_hold);
   }
   ASSERT_GT(pid, 0);
   const int seen = what_the_child_saw(pid);
   EXPECT_EQ(seen, temporary_stood)
       << (seen == temporary_gone ? "the temporary was removed before the other thread was held"
                                  : "the child failed before its cleanup");
   EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << "the registered temporary was left";
   fs::remove_all(base);
}

}  // namespace
