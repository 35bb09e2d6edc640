#pragma once
// Where generated code is part way through setting up or leaving a frame. A sampler that
// interrupts code at such a step finds the caller's return address on the stack, where the
// frame-pointer chain does not (yet, or any longer) show it. The code writer records the
// steps as it emits them, because the code itself may not be readable: on CPUs with memory
// protection keys, memory mapped for execution only cannot be read at all.

#include <cstddef>
#include <cstdint>

namespace korvo::vm {

enum class frame_step : uint8_t {
   save_frame_pointer, ///< push rbp: the return address is the word at rsp
   link_frame,         ///< the move of rsp after that push: the return address is at rsp + 8
   leave,              ///< ret: the return address is the word at rsp
};

struct frame_marker {
   uint32_t code_offset; ///< bytes from the start of the code segment
   frame_step step;
};

/// The step at a code offset, by binary search over markers sorted by offset; null when the
/// instruction there is none of them. Async-signal-safe.
inline const frame_marker* find_frame_marker(const frame_marker* markers, std::size_t count, std::size_t offset) {
   std::size_t lo = 0, hi = count;
   while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      if (markers[mid].code_offset < offset)
         lo = mid + 1;
      else
         hi = mid;
   }
   return lo < count && markers[lo].code_offset == offset ? &markers[lo] : nullptr;
}

} // namespace korvo::vm
