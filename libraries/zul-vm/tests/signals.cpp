// Guarded calls: faults in linear memory, parked exceptions, nesting and what is restored.

#include <korvo/vm/execution_context_base.hpp>
#include <korvo/vm/signals.hpp>

#include "module_bytes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace korvo::vm;
using zul_test::full_error_of;

namespace {

// With a null new set, pthread_sigmask changes nothing and just reports the calling thread's mask.
sigset_t current_mask() {
   sigset_t s;
   pthread_sigmask(SIG_SETMASK, nullptr, &s);
   return s;
}

TEST(zul_vm_signals, faults_in_linear_memory_become_memory_errors) {
   wasm_allocator mem;
   growable_allocator code;
   // Writes one byte inside a guarded call and returns the resulting error text, empty if the
   // write succeeded. The volatile access keeps the compiler from dropping the store.
   auto touch = [&](std::size_t offset) {
      return full_error_of([&] {
         invoke_with_signal_handler([&] { *reinterpret_cast<volatile char*>(mem.get_base() + offset) = 1; },
                                    &execution_context_base::handle_signal, code, &mem);
      });
   };
   EXPECT_EQ(touch(0), "wasm memory exception: wasm memory out-of-bounds") << "no page yet";
   // One page is 65536 bytes, so 65535 is the last valid offset and 65536 the first that must
   // fault.
   mem.alloc<char>(1);
   EXPECT_EQ(touch(65535), "");
   EXPECT_EQ(touch(65536), "wasm memory exception: wasm memory out-of-bounds");
   // This offset is 0xFFFFFFFF + 0xFFFFFFFF, just under 8 GiB. A fault that far from the base must
   // still be recognised as one in linear memory.
   EXPECT_EQ(touch(0x1FFFFFFFEull), "wasm memory exception: wasm memory out-of-bounds");
   EXPECT_EQ(signal_dest.load(), nullptr);
}

TEST(zul_vm_signals, parked_exception_is_rethrown_and_state_restored) {
   wasm_allocator mem;
   growable_allocator code;
   sigset_t before = current_mask();
   try {
      // The exception is parked inside the guarded call and thrown again outside it, and must
      // arrive with its own type and message.
      invoke_with_signal_handler(
          [&] { longjmp_on_exception([&]() -> int { throw std::runtime_error("host failure"); }); },
          &execution_context_base::handle_signal, code, &mem);
      ADD_FAILURE() << "nothing was thrown";
   } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "host failure");
   }
   EXPECT_EQ(signal_dest.load(), nullptr);
   sigset_t after = current_mask();
   // sigset_t has no standard comparison, so the masks are compared signal by signal.
   for (int sig : {SIGSEGV, SIGFPE, SIGBUS, SIGPROF})
      EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "signal " << sig;
   // A second guarded call after a failed one must work as well, this time with an error raised
   // through throw_.
   EXPECT_EQ(full_error_of([&] {
                invoke_with_signal_handler([] { throw_<wasm_interpreter_exception>("unreachable"); },
                                           &execution_context_base::handle_signal, code, &mem);
             }),
             "wasm interpreter exception: unreachable");
}

TEST(zul_vm_signals, nested_calls_restore_the_outer_jump_point) {
   wasm_allocator mem;
   growable_allocator code;
   std::string inner, outer;
   outer = full_error_of([&] {
      invoke_with_signal_handler(
          [&] {
             // Remembers the outer call's jump point, which the inner call replaces while it runs.
             sigjmp_buf* outer_dest = signal_dest.load();
             inner = full_error_of([&] {
                invoke_with_signal_handler([&] { *reinterpret_cast<volatile char*>(mem.get_base()) = 1; },
                                           &execution_context_base::handle_signal, code, &mem);
             });
             // If the inner jump point were still set, the next write would jump into a frame that
             // has already returned, which is undefined behaviour.
             EXPECT_EQ(signal_dest.load(), outer_dest);
             *reinterpret_cast<volatile char*>(mem.get_base()) = 1;
          },
          &execution_context_base::handle_signal, code, &mem);
   });
   EXPECT_EQ(inner, "wasm memory exception: wasm memory out-of-bounds");
   EXPECT_EQ(outer, "wasm memory exception: wasm memory out-of-bounds");
}

TEST(zul_vm_signals, faults_elsewhere_go_to_the_previous_handler) {
   // Address 16 lies outside the linear memory of mem, so the fault must not become a memory
   // error. It has to end the process, which is why the body runs in a death test's child.
   EXPECT_DEATH(
       {
          wasm_allocator mem;
          growable_allocator code;
          invoke_with_signal_handler(
              [] {
                 // The address comes through a volatile, so the compiler cannot see (and warn
                 // about) the deliberate write to an unmapped page.
                 volatile uintptr_t unmapped = 16;
                 *reinterpret_cast<volatile char*>(unmapped) = 1;
              },
              &execution_context_base::handle_signal, code, &mem);
       },
       "");
}

} // namespace
