#pragma once
// The pieces of a test that traces the program's system calls (ptrace, with a seccomp filter
// choosing the calls it stops at): the filter, whether this system allows tracing at all, and
// the descriptor links the tracer judges a call by.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace call_tracer {

/// A seccomp filter that hands `N` system calls to the tracer (SECCOMP_RET_TRACE) and lets every
/// other call run without a stop. Built before fork: the child may not allocate.
template <size_t N>
struct trace_filter {
   /// The calls are the entries of `lists`, arrays of system call numbers, `N` in all.
   template <typename... Lists>
   explicit trace_filter(const Lists&... lists) {
      size_t i = 0;
      code[i++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
      code[i++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
      code[i++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
      code[i++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
      const auto trace_call = [&](long c) {
         code[i++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(c), 0, 1);
         code[i++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE);
      };
      (..., [&] {
         for (const auto c : lists) trace_call(static_cast<long>(c));
      }());
      code[i++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
      program.len = static_cast<unsigned short>(i);
      program.filter = code.data();
   }
   /// In the child, before exec: false when this system has no seccomp filters.
   bool install() const {
      return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
             ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
   }
   std::array<sock_filter, 5 + 2 * N> code{};
   sock_fprog program{};
};

/// Whether a child may ask to be traced here (a container may forbid ptrace), after `in_child`
/// (run in the child once it asked, such as installing a filter) returned true.
template <typename InChild>
bool tracing_allowed(InChild in_child) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(1);
      if (!in_child()) ::_exit(1);
      ::raise(SIGSTOP);
      ::_exit(0);
   }
   int status = 0;
   if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status)) return false;
   ::kill(pid, SIGKILL);
   ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
   ::waitpid(pid, &status, 0);
   return true;
}

inline bool tracing_allowed() {
   return tracing_allowed([] { return true; });
}

/// Lets the traced child `pid`, stopped before its exec, go on: it is killed with this process,
/// its threads are traced too, and it stops at the calls its seccomp filter hands over. False
/// when those options cannot be set.
inline bool go_on_traced(pid_t pid) {
   const bool set = ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                             PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP) == 0;
   ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
   return set;
}

/// Whether the thread stopped with wait status `status` stands at a call that its seccomp filter
/// handed over.
inline bool seccomp_stop(int status) {
   return WSTOPSIG(status) == SIGTRAP && (status >> 16) == PTRACE_EVENT_SECCOMP;
}

/// The signal to hand on when the thread stopped with wait status `status` goes on: that of a
/// real signal; none at a system-call stop, a ptrace event or a new thread's first stop.
inline long signal_to_deliver(int status) {
   const int sig = WSTOPSIG(status);
   if ((status >> 16) != 0 || sig == SIGTRAP || sig == (SIGTRAP | 0x80) || sig == SIGSTOP) return 0;
   return sig;
}

/// In the child, before exec: a sanitizer's leak checker suspends threads through ptrace at
/// exit, which a traced process cannot allow; it is turned off.
inline void no_leak_checker() {
   std::string asan = ::getenv("ASAN_OPTIONS") ? ::getenv("ASAN_OPTIONS") : "";
   ::setenv("ASAN_OPTIONS", (asan.empty() ? asan : asan + ":").append("detect_leaks=0").c_str(), 1);
}

/// In the child, before exec: asks to be traced by its parent and stops until the parent takes
/// it. The leak checker is turned off first: its helper, made at exit, is not traced, so under
/// a filter that hands calls to a tracer its calls fail and the program waits for it for ever.
inline bool become_traced() {
   no_leak_checker();
   if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return false;
   ::raise(SIGSTOP);
   return true;
}

/// The link in /proc that tells what descriptor `fd` of process `pid` is open as.
inline std::string descriptor_link(pid_t pid, uint64_t fd) {
   return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
}

} // namespace call_tracer
