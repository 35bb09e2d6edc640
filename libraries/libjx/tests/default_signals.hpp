#pragma once
// A test of what a termination signal does starts its child with those signals at their
// defaults and unblocked, as an operator's shell starts a program, whatever the test itself was
// started with: a shell's background job ignores SIGINT and SIGQUIT, and the code under test
// keeps a signal ignored that its process was started ignoring. Async-signal-safe: for a child
// forked from a threaded test.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace jx_test {

inline void default_termination_signals() {
   sigset_t termination;
   ::sigemptyset(&termination);
   for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      ::signal(sig, SIG_DFL);
      ::sigaddset(&termination, sig);
   }
   ::sigprocmask(SIG_UNBLOCK, &termination, nullptr);
}

/// In a forked child, after any change of its user (which clears it): the child is killed when
/// the thread that forked it ends, so that nothing a test starts outlives the test, however the
/// test is stopped. `parent` is the forking process's id, read before the fork. False where the
/// parent ended first (the child must then end itself). Async-signal-safe.
inline bool end_with_parent(pid_t parent) {
   ::prctl(PR_SET_PDEATHSIG, SIGKILL);
   return ::getppid() == parent;
}

}  // namespace jx_test
