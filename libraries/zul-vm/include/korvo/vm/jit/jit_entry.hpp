#pragma once
// The assembly entry into generated code and the separate stack a deep run gets.

#include <cstddef>
#include <cstdint>

namespace korvo::vm::jit {

struct jit_entry_args {
   void* ctx;
   char* memory;
   const uint64_t* args;
   uint64_t nargs;
   const void* fn;
   uint64_t budget;
   void* stack_top;     ///< null: run on the current stack
   void** bottom_frame; ///< where the entry's frame pointer goes for the profiler, or null
};
static_assert(sizeof(jit_entry_args) == 64);

/// A stack mapped for runs too deep for the thread's own, with an inaccessible guard page
/// below it. A mapping the system refuses throws std::bad_alloc (a node failure).
class jit_stack {
 public:
   jit_stack() = default;
   jit_stack(const jit_stack&) = delete;
   jit_stack& operator=(const jit_stack&) = delete;
   ~jit_stack();
   /// The top of a stack of at least `bytes`, reusing the mapping when it is large enough.
   void* top_for(std::size_t bytes);

 private:
   char* base = nullptr;
   std::size_t size = 0;
};

/// Bytes a run needs on the native stack: every frame with its return address and saved
/// frame pointer, for each level of the call budget, plus the entry's own and the arguments.
inline std::size_t native_stack_bytes(uint64_t max_frame_slots, uint32_t budget, std::size_t args) {
   unsigned __int128 n = (static_cast<unsigned __int128>(max_frame_slots) + 2) * (uint64_t(budget) + 1) * 8 + 32 +
                         static_cast<unsigned __int128>(args) * 8;
   return n > (unsigned __int128)SIZE_MAX / 2 ? SIZE_MAX / 2 : static_cast<std::size_t>(n);
}

inline constexpr std::size_t own_stack_limit = std::size_t(4) << 20;

} // namespace korvo::vm::jit

extern "C" uint64_t korvo_vm_jit_enter(const korvo::vm::jit::jit_entry_args* a);
