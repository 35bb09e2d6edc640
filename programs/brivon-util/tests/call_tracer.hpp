#pragma once
// The pieces of a test that traces the program's system calls (ptrace, with a seccomp filter
// choosing the calls it stops at): the filter, whether this system allows tracing at all, the
// loop that follows a traced program to its end and fails the calls a test chooses, and the
// descriptor links and path arguments the tracer judges a call by.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../../libraries/libjx/tests/seccomp_filter.hpp"
#include "program_run.hpp"

namespace call_tracer {

using jx_test::seccomp_filter;

/// The calls of several lists of system call numbers, as one.
template <typename... Lists>
std::vector<long> calls_of(const Lists&... lists) {
   std::vector<long> all;
   (..., all.insert(all.end(), std::begin(lists), std::end(lists)));
   return all;
}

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

/// The environment entry a traced program starts with, set in its environment before fork: a
/// sanitizer's leak checker suspends threads through ptrace at exit, which a traced process
/// cannot allow, and its helper, made at exit, is not traced, so under a filter that hands calls
/// to a tracer its calls fail and the program waits for it for ever. It is turned off.
inline std::pair<std::string, std::string> without_leak_checker() {
   const char* asan = ::getenv("ASAN_OPTIONS");
   std::string value = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
   return {"ASAN_OPTIONS", value + "detect_leaks=0"};
}

/// In the child, before exec (which must pass the environment entry of without_leak_checker):
/// asks to be traced by its parent and stops until the parent takes it. Async-signal-safe.
inline bool become_traced() {
   if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return false;
   ::raise(SIGSTOP);
   return true;
}

/// Runs `line` in a child started in `cwd`, its output in `out` and `err`: traced when `traced`,
/// its calls then chosen by `filter` where one is given; `before_exec(context)`, where given,
/// runs in the child once its output is open (a change of user, async-signal-safe). The child's
/// pid; the child exits 201 to 206 when it could not get so far.
inline pid_t start_program(program_run::command_line& line, const std::filesystem::path& cwd,
                           const std::filesystem::path& out, const std::filesystem::path& err, bool traced,
                           const seccomp_filter* filter, bool (*before_exec)(const void*) = nullptr,
                           const void* context = nullptr) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(201);
      if (!program_run::redirect_output(out, err)) ::_exit(202);
      if (before_exec != nullptr && !before_exec(context)) ::_exit(206);
      if (traced) {
         if (!become_traced()) ::_exit(203);
         if (filter != nullptr && !filter->install()) ::_exit(205);
      }
      line.exec();
      ::_exit(204);
   }
   return pid;
}

/// Lets the traced child `pid`, stopped before its exec, go on: it is killed with this process,
/// its threads are traced too, and it stops at the calls its seccomp filter hands over (or, with
/// `every_call`, at the entry and exit of every call). False when those options cannot be set.
inline bool go_on_traced(pid_t pid, bool every_call = false) {
   const bool set = ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                             PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                                 (every_call ? 0 : PTRACE_O_TRACESECCOMP)) == 0;
   ::ptrace(every_call ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr, nullptr);
   return set;
}

/// The link in /proc that tells what descriptor `fd` of process `pid` is open as.
inline std::string descriptor_link(pid_t pid, uint64_t fd) {
   return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
}

/// Why this process may not read the descriptor links in /proc of a child that is not dumpable,
/// as a run is once it took another account's file-system ids (tried on such a child), for a
/// test that names a traced run's files by those links to skip with; empty when it may. Only
/// CAP_SYS_PTRACE opens them, which a container's default capabilities lack.
inline std::string undumpable_descriptors_refused() {
   int ready[2];
   if (::pipe2(ready, O_CLOEXEC) != 0) return std::string("no pipe to a child to try it on: ") + std::strerror(errno);
   const pid_t pid = ::fork();
   if (pid == 0) {
      ::close(ready[0]);
      const char c = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
   }
   ::close(ready[1]);
   char c = 0;
   const bool told = pid > 0 && ::read(ready[0], &c, 1) == 1;
   ::close(ready[0]);
   std::string why;
   if (!told || c != 'y') {
      why = "a child could not be made not dumpable to try it on";
   } else {
      char buf[4096];
      const std::string link = "/proc/" + std::to_string(pid) + "/fd/0";
      if (::readlink(link.c_str(), buf, sizeof buf) < 0)
         why = "this system refuses this process the descriptor links of a run that is not dumpable (readlink " + link +
               ": " + std::strerror(errno) + "), as it refuses a process without CAP_SYS_PTRACE";
   }
   if (pid > 0) {
      ::kill(pid, SIGKILL);
      int ws = 0;
      while (::waitpid(pid, &ws, 0) == -1 && errno == EINTR) {
      }
   }
   return why;
}

/// What a link in /proc points at; empty when it cannot be read.
inline std::string link_target(const std::string& link) {
   char buf[4096];
   const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
   return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

/// The text at `address` in the memory of thread `tid` (a path argument), up to its NUL.
inline std::string text_at(pid_t tid, uint64_t address) {
   char buf[4096];
   iovec local{buf, sizeof buf};
   iovec remote{reinterpret_cast<void*>(address), sizeof buf};
   ssize_t n = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
   if (n <= 0) {
      // The page after the text may not be mapped: read up to the end of its page.
      remote.iov_len = 4096 - (address % 4096);
      local.iov_len = remote.iov_len;
      n = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
   }
   if (n <= 0) return {};
   return std::string(buf, ::strnlen(buf, static_cast<size_t>(n)));
}

/// The path a call of thread `tid` names by the text at `address`, made absolute against the
/// folder open as `dirfd` (or the working folder) and normalized; an empty text names that
/// folder itself (AT_EMPTY_PATH).
inline std::filesystem::path path_argument(pid_t tid, uint64_t address, int dirfd = AT_FDCWD) {
   const std::filesystem::path p(address == 0 ? std::string() : text_at(tid, address));
   if (p.is_absolute()) return p.lexically_normal();
   const std::string at = "/proc/" + std::to_string(tid) + (dirfd == AT_FDCWD ? "/cwd" : "/fd/" + std::to_string(dirfd));
   const std::filesystem::path folder = link_target(at);
   return (p.empty() ? folder : folder / p).lexically_normal();
}

/// A call handed to the tracer, at its entry.
struct call {
   pid_t thread;
   uint64_t nr;
   uint64_t args[6];
};

/// What the tracer does with a call.
struct decision {
   int error = 0;               ///< 0: the call runs as it is; else it returns -error
   bool after_running = false;  ///< the call runs first, and only its result is replaced (a close)
   static decision run() { return {}; }
   static decision fail(int e) { return {e, false}; }
   static decision fail_after_running(int e) { return {e, true}; }
};

/// Follows the traced program `pid` (stopped before its exec, having asked to be traced) to its
/// end and returns its wait status. `on_call(const call&)` decides each call handed over: with
/// `filtered` those its seccomp filter hands over, else every call (at its entry). It may hold
/// the program (it waits for `on_call` to return) or send it a signal. A call that fails without
/// running is skipped (its number set to -1) and given its result; one that runs first gets its
/// result at its exit stop.
template <typename OnCall>
int follow(pid_t pid, bool filtered, OnCall&& on_call) {
   int status = 0;
   if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return status;  // stopped before its exec
   go_on_traced(pid, !filtered);
   // Threads whose call gets its result at its exit stop, and that result.
   std::map<pid_t, long> result_at_exit;
   const auto set_result = [](pid_t who, long result, bool skip) {
      user_regs_struct regs{};
      if (::ptrace(PTRACE_GETREGS, who, nullptr, &regs) != 0) return;
      if (skip) regs.orig_rax = static_cast<unsigned long long>(-1LL);
      regs.rax = static_cast<unsigned long long>(result);
      ::ptrace(PTRACE_SETREGS, who, nullptr, &regs);
   };
   int program_status = 0;
   while (true) {
      const pid_t who = ::waitpid(-1, &status, __WALL);
      if (who == -1) {
         if (errno == EINTR) continue;
         break;
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
         result_at_exit.erase(who);
         if (who != pid) continue;
         program_status = status;
         while (::waitpid(-1, &status, __WALL | WNOHANG) > 0) {
         }
         break;
      }
      if (!WIFSTOPPED(status)) continue;
      const long deliver = signal_to_deliver(status);
      __ptrace_request resume = filtered ? PTRACE_CONT : PTRACE_SYSCALL;
      const bool at_seccomp = seccomp_stop(status);
      if (WSTOPSIG(status) == (SIGTRAP | 0x80) || at_seccomp) {
         __ptrace_syscall_info info{};
         const long got = ::ptrace(PTRACE_GET_SYSCALL_INFO, who, sizeof(info), &info);
         const auto waiting = result_at_exit.find(who);
         if (got > 0 && info.op == PTRACE_SYSCALL_INFO_EXIT) {
            if (waiting != result_at_exit.end()) {
               set_result(who, waiting->second, false);
               result_at_exit.erase(waiting);
            }
         } else if (got > 0 && (info.op == PTRACE_SYSCALL_INFO_ENTRY || info.op == PTRACE_SYSCALL_INFO_SECCOMP)) {
            // The entry and seccomp views of the call's number and arguments share their layout.
            call c{who, info.entry.nr, {}};
            std::memcpy(c.args, info.entry.args, sizeof(c.args));
            const decision d = on_call(c);
            if (d.error != 0) {
               const long result = -static_cast<long>(d.error);
               if (at_seccomp && !d.after_running) {
                  set_result(who, result, true);  // skipped: its result stands at once
               } else {
                  // Its result is set at its exit stop (skipped at an entry stop it still has one).
                  if (!d.after_running) set_result(who, result, true);
                  result_at_exit[who] = result;
                  resume = PTRACE_SYSCALL;
               }
            }
         }
      }
      ::ptrace(resume, who, nullptr, reinterpret_cast<void*>(deliver));
   }
   return program_status;
}

} // namespace call_tracer
