#pragma once
// A test of what a termination signal does starts its child with those signals at their
// defaults and unblocked, as an operator's shell starts a program, whatever the test itself was
// started with: a shell's background job ignores SIGINT and SIGQUIT, and the code under test
// keeps a signal ignored that its process was started ignoring. Async-signal-safe: for a child
// forked from a threaded test.

#include <signal.h>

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

}  // namespace jx_test
