#pragma once
// A child with cleanup_on_signal's handlers whose every thread this process traces through each
// system call, for tests that hold the handler or another thread at a chosen call. The child
// ends with its tracer, never by a clock: a test that hangs is ended from outside, and this
// child with it.

#include <jx/io/signal_cleanup.hpp>

#include "default_signals.hpp"

#include <cstdint>
#include <type_traits>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace jx_test {

inline bool is_sleep_call(uint64_t nr) { return nr == SYS_nanosleep || nr == SYS_clock_nanosleep; }

/// A thread of the traced child stopped at a system call.
struct syscall_stop {
   pid_t child = 0;     ///< the child's process id, which is its main thread's
   pid_t who = 0;       ///< the stopped thread
   bool entry = false;  ///< at the call's entry (`nr` and `info.entry` say which call)
   bool exit = false;   ///< at its return
   uint64_t nr = 0;     ///< the call, at an entry; 0 otherwise
   __ptrace_syscall_info info{};
};

/// How the traced child ended.
struct traced_end {
   bool traced = false;  ///< false when this system does not let a process trace its child
   int signal = 0;       ///< the signal that ended it; 0 when it exited
};

/// Lets the traced thread `tid`, held at a system call, go on.
inline void let_go(pid_t tid) { ::ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr); }

/// Forks a child that installs cleanup_on_signal's handlers, runs `body` and then waits for
/// signals for ever, and traces it and every thread it starts until it ends. At each system-call
/// stop, `at_call(stop)` says whether the thread goes on now (false holds it until let_go); at
/// a signal's delivery to a thread, `at_signal(child, tid, sig)` is told before the signal is
/// handed on; where it returns a bool, false drops the signal, as if it had never been sent.
template <typename Body, typename AtCall, typename AtSignal>
traced_end trace_signal_child(Body body, AtCall at_call, AtSignal at_signal) {
   traced_end r;
   const pid_t tracer = ::getpid();
   const pid_t pid = ::fork();
   if (pid == 0) {
      // PTRACE_O_EXITKILL, once set, does the same.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != tracer) ::_exit(121);
      jx_test::default_termination_signals();
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(120);
      ::raise(SIGSTOP);
      jx::cleanup_on_signal::install_handlers();
      body();
      for (;;) ::pause();
   }
   int ws = 0;
   if (::waitpid(pid, &ws, 0) != pid || WIFEXITED(ws)) return r;
   r.traced = true;
   ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
   let_go(pid);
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
         syscall_stop s{.child = pid, .who = who};
         const bool got = ::ptrace(PTRACE_GET_SYSCALL_INFO, who, sizeof(s.info), &s.info) > 0;
         s.entry = got && s.info.op == PTRACE_SYSCALL_INFO_ENTRY;
         s.exit = got && s.info.op == PTRACE_SYSCALL_INFO_EXIT;
         s.nr = s.entry ? s.info.entry.nr : 0;
         resume = at_call(static_cast<const syscall_stop&>(s));
      } else if ((ws >> 16) == 0 && sig != SIGTRAP && sig != SIGSTOP) {
         deliver = sig;
         if constexpr (std::is_same_v<decltype(at_signal(pid, who, sig)), bool>) {
            if (!at_signal(pid, who, sig)) deliver = 0;
         } else {
            at_signal(pid, who, sig);
         }
      }
      if (resume) ::ptrace(PTRACE_SYSCALL, who, nullptr, reinterpret_cast<void*>(deliver));
   }
   return r;
}

}  // namespace jx_test
