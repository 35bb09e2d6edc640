#pragma once
// Tells AddressSanitizer when the thread enters and leaves the separate stack compiled code runs
// on (as it is told of fiber switches), so that it checks accesses there against the right stack
// and, after a long jump back out of compiled code, clears the right one. Without
// AddressSanitizer every call here is empty.
//
// The calls are async-signal-safe: the state is initial-exec thread-local data and the
// sanitizer's switch calls only record stack bounds.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KORVO_ZULVMOC_ASAN_STACK_SWITCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVO_ZULVMOC_ASAN_STACK_SWITCH 1
#endif
#endif
#ifndef KORVO_ZULVMOC_ASAN_STACK_SWITCH
#define KORVO_ZULVMOC_ASAN_STACK_SWITCH 0
#endif

#if KORVO_ZULVMOC_ASAN_STACK_SWITCH
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace korvo::chain::zulvmoc::sanitizer_stack_switch {

#if KORVO_ZULVMOC_ASAN_STACK_SWITCH
struct thread_state {
   void*       fake_stack    = nullptr; // the calling stack's fake frames, kept across the switch
   const void* caller_bottom = nullptr;
   size_t      caller_size   = 0;
   const char* switch_frame  = nullptr; // a frame address of the calling stack at the switch
   bool        switching     = false; // entering() was called and left() not yet
   bool        on_separate   = false; // running on the separate stack
};

inline thread_local thread_state state [[gnu::tls_model("initial-exec")]];

/// On the calling stack, just before switching to the stack [bottom, bottom + size).
[[gnu::noinline]] inline void entering(const void* bottom, size_t size) {
   state.switch_frame = static_cast<const char*>(__builtin_frame_address(0));
   state.switching    = true;
   __sanitizer_start_switch_fiber(&state.fake_stack, bottom, size);
}
/// First thing on the separate stack.
inline void entered() {
   __sanitizer_finish_switch_fiber(nullptr, &state.caller_bottom, &state.caller_size);
   state.on_separate = true;
}
/// On the separate stack, just before returning or jumping back to the calling stack.
inline void leaving() {
   if (!state.on_separate)
      return;
   state.on_separate = false;
   __sanitizer_start_switch_fiber(nullptr, state.caller_bottom, state.caller_size);
}
/// Back on the calling stack after the code returned (nothing when no switch was made).
inline void left() {
   if (!state.switching)
      return;
   state.switching = false;
   __sanitizer_finish_switch_fiber(state.fake_stack, nullptr, nullptr);
   state.fake_stack = nullptr;
}
/// Back on the calling stack after a long jump out of compiled code. The frames that were live
/// on the calling stack at the switch never returned, and the jump's own clean-up only cleared
/// the separate stack, so their red zones are cleared here, from the switch's frame up to this
/// one's.
[[gnu::noinline]] inline void left_by_long_jump() {
   if (!state.switching)
      return;
   // A jump made without leaving() first (a handler that does not know of the switch).
   leaving();
   left();
   constexpr size_t below_switch = 4096; // the sanitizer's switch call ran below the recorded frame
   const char*      high         = static_cast<const char*>(__builtin_frame_address(0));
   const char*      low          = state.switch_frame - below_switch;
   if (low < high)
      __asan_unpoison_memory_region(low, static_cast<size_t>(high - low));
}
#else
inline void entering(const void*, size_t) {}
inline void entered() {}
inline void leaving() {}
inline void left() {}
inline void left_by_long_jump() {}
#endif

} // namespace korvo::chain::zulvmoc::sanitizer_stack_switch
