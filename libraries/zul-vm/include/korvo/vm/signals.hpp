#pragma once
// Faults, traps and host errors during a contract call end as exceptions at the boundary
// of one guarded call. Linear-memory faults and a code region made inaccessible by the
// deadline watchdog arrive as signals; the handler jumps back to the guarded call, which
// raises the error there. Exceptions never unwind through a signal frame or generated code:
// they are parked per thread and rethrown by the guarded call.

#include <korvo/vm/allocator.hpp>
#include <korvo/vm/exceptions.hpp>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <exception>
#include <utility>

#include <pthread.h>

#define KORVO_VM_TLS __attribute__((tls_model("initial-exec"))) thread_local

namespace korvo::vm {

struct byte_span {
   char* start = nullptr;
   std::size_t length = 0;
   bool contains(const char* p) const { return p >= start && static_cast<std::size_t>(p - start) < length; }
};

extern KORVO_VM_TLS std::atomic<sigjmp_buf*> signal_dest;
extern KORVO_VM_TLS byte_span memory_range;
extern KORVO_VM_TLS byte_span code_memory_range;
extern KORVO_VM_TLS std::atomic<bool> timed_run_has_timed_out;
extern thread_local std::exception_ptr saved_exception;

/// The dispositions in force before the handler was installed (SIGBUS stays default).
const struct sigaction& prev_signal_handler(int sig);

void setup_signal_handler();
void signal_handler(int sig, siginfo_t* info, void* ucontext);

namespace detail {
void unblock_fault_signals(sigset_t* old);
void restore_signal_mask(const sigset_t* old);
void block_sigprof();
} // namespace detail

/// Runs f under a fresh jump point. e(signal) is called when a fault ends the call.
template <typename F, typename E>
void invoke_with_signal_handler(F&& f, E&& e, byte_span code, const wasm_allocator* mem) {
   setup_signal_handler();
   // A nested run (a host function calling into another module) restores the ranges of
   // the run it returns to.
   struct range_guard {
      byte_span code = code_memory_range;
      byte_span memory = memory_range;
      ~range_guard() {
         code_memory_range = code;
         memory_range = memory;
      }
   } ranges;
   code_memory_range = code;
   if (mem)
      memory_range = {mem->get_base() - system_page_size(), wasm_allocator::reservation_size()};
   else
      memory_range = {};
   sigjmp_buf dest;
   sigjmp_buf* volatile old_dest = nullptr;
   int sig = sigsetjmp(dest, 1);
   if (sig == 0) {
      old_dest = signal_dest.exchange(&dest);
      sigset_t old_mask;
      detail::unblock_fault_signals(&old_mask);
      try {
         f();
      } catch (...) {
         detail::restore_signal_mask(&old_mask);
         signal_dest.exchange(old_dest);
         throw;
      }
      detail::restore_signal_mask(&old_mask);
      signal_dest.exchange(old_dest);
      return;
   }
   signal_dest.exchange(old_dest);
   if (sig == -1) {
      std::exception_ptr ex = std::move(saved_exception);
      saved_exception = nullptr;
      std::rethrow_exception(ex);
   }
   e(sig);
}

template <typename F, typename E>
void invoke_with_signal_handler(F&& f, E&& e, const growable_allocator& code, const wasm_allocator* mem) {
   invoke_with_signal_handler(std::forward<F>(f), std::forward<E>(e),
                              byte_span{static_cast<char*>(code._code_base), code._code_size}, mem);
}

/// Jumps back to the innermost guarded call with the given exception parked.
[[noreturn]] void jump_with_exception(std::exception_ptr ex);

/// Returns f()'s result; if f throws, parks the exception and jumps back to the guarded call.
template <typename F>
auto longjmp_on_exception(F&& f) -> decltype(f()) {
   std::exception_ptr ex;
   try {
      return f();
   } catch (...) {
      ex = std::current_exception();
   }
   jump_with_exception(std::move(ex));
}

namespace detail {
/// The exception is built and its temporaries destroyed here, before any jump, so the jump
/// leaves nothing behind that a destructor would have released.
template <typename Exception>
[[gnu::noinline]] std::exception_ptr make_exception(const char* msg) {
   return std::make_exception_ptr(Exception(msg));
}
} // namespace detail

/// Raises an engine error from code that must not unwind.
template <typename Exception>
[[noreturn]] void throw_(const char* msg) {
   std::exception_ptr ex = detail::make_exception<Exception>(msg);
   jump_with_exception(std::move(ex));
}

} // namespace korvo::vm
