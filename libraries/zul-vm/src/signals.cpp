/*
 * Turns faults and exceptions inside a guarded call into a siglongjmp back to that call. The jump
 * target, the address ranges and the timeout flag are kept per thread, so the handler judges a
 * fault by the state of the thread that caused it. Faults that don't belong to a guarded call go
 * on to the handler that was installed before.
 */
#include <korvo/vm/signals.hpp>

#include <cstdlib>
#include <mutex>

namespace korvo::vm {

KORVO_VM_TLS std::atomic<sigjmp_buf*> signal_dest{nullptr};
KORVO_VM_TLS byte_span memory_range;
KORVO_VM_TLS byte_span code_memory_range;
KORVO_VM_TLS std::atomic<bool> timed_run_has_timed_out{false};
thread_local std::exception_ptr saved_exception;

namespace {
struct sigaction prev_segv {};
struct sigaction prev_fpe {};
const struct sigaction prev_bus {};

[[noreturn]] void jump(sigjmp_buf* dest, int value) { siglongjmp(*dest, value); }

// For a default action, the old setting is put back and the signal raised again, so the process
// ends as if this handler had never been there.
void forward(int sig, siginfo_t* info, void* ucontext) {
   const struct sigaction* prev = nullptr;
   switch (sig) {
      case SIGSEGV: prev = &prev_segv; break;
      case SIGFPE: prev = &prev_fpe; break;
      case SIGBUS: prev = &prev_bus; break;
      default: abort();
   }
   if (prev->sa_flags & SA_SIGINFO) {
      prev->sa_sigaction(sig, info, ucontext);
   } else if (prev->sa_handler == SIG_DFL) {
      sigaction(sig, prev, nullptr);
      raise(sig);
   } else if (prev->sa_handler == SIG_IGN) {
      return;
   } else {
      prev->sa_handler(sig);
   }
}
} // namespace

const struct sigaction& prev_signal_handler(int sig) {
   switch (sig) {
      case SIGSEGV: return prev_segv;
      case SIGFPE: return prev_fpe;
      default: return prev_bus;
   }
}

// Without a jump target the fault is forwarded. With one, it jumps if the address lies in linear
// memory, or in code memory after a SIGFPE or a timeout.
void signal_handler(int sig, siginfo_t* info, void* ucontext) {
   sigjmp_buf* dest = signal_dest.load(std::memory_order_relaxed);
   if (dest) {
      const char* addr = static_cast<const char*>(info->si_addr);
      // With both ranges empty there is nothing to compare the address with, so any fault in the
      // guarded call jumps.
      if (memory_range.length == 0 && code_memory_range.length == 0)
         jump(dest, sig);
      if (memory_range.contains(addr))
         jump(dest, sig);
      if (code_memory_range.contains(addr)) {
         if (sig == SIGFPE || timed_run_has_timed_out.load(std::memory_order_relaxed))
            jump(dest, sig);
         return; // the watchdog has not fired: the instruction runs again
      }
   }
   forward(sig, info, ucontext);
}

void setup_signal_handler() {
   static const bool installed = [] {
      struct sigaction sa {};
      sa.sa_sigaction = &signal_handler;
      sigemptyset(&sa.sa_mask);
      // Keeps the profiler's signal from interrupting fault handling.
      sigaddset(&sa.sa_mask, SIGPROF);
      // SA_NODEFER leaves the signal unblocked during the handler, which may be left by a jump and
      // never return.
      sa.sa_flags = SA_NODEFER | SA_SIGINFO;
      sigaction(SIGSEGV, &sa, &prev_segv);
      sigaction(SIGFPE, &sa, &prev_fpe);
      return true;
   }();
   (void)installed;
}

namespace detail {
// old receives the previous mask, which restore_signal_mask puts back.
void unblock_fault_signals(sigset_t* old) {
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGSEGV);
   sigaddset(&set, SIGBUS);
   sigaddset(&set, SIGFPE);
   sigaddset(&set, SIGPROF);
   pthread_sigmask(SIG_UNBLOCK, &set, old);
}
void restore_signal_mask(const sigset_t* old) { pthread_sigmask(SIG_SETMASK, old, nullptr); }
void block_sigprof() {
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGPROF);
   pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
} // namespace detail

// The exception is parked in a thread-local because siglongjmp carries only an int. Signal numbers
// are positive, so -1 tells the receiver to look there. The jump runs no destructors of the frames
// it skips.
void jump_with_exception(std::exception_ptr ex) {
   saved_exception = std::move(ex);
   detail::block_sigprof();
   sigjmp_buf* dest = signal_dest.load(std::memory_order_relaxed);
   if (!dest)
      std::terminate(); // no guarded call to return to: a defect of the caller
   siglongjmp(*dest, -1);
}

} // namespace korvo::vm
