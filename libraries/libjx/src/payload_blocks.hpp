#pragma once
// The heap blocks that dynamic values point to: a string, an array, an object handle or a blob,
// none larger than block_size bytes. Trees of values make and release these by the hundred
// thousand; the general allocator spends more time on them than reading the JSON they come
// from takes. So they come from slabs, kept apart from the text and lists they hold, and a
// released block goes onto its thread's own list, from which that thread takes first.
//
// A block may be released on any thread. A thread's list goes to a shared one when the thread
// ends (and blocks released after that go there directly); a thread whose list runs dry takes
// the shared list, or else a new slab. Slabs live as long as the process: the blocks of the
// largest tree once held stay ready for the next one.
//
// Under AddressSanitizer every block is its own allocation, so a use after release is still
// reported.

#include <cstddef>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define JX_PAYLOAD_SLABS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JX_PAYLOAD_SLABS 0
#endif
#endif
#ifndef JX_PAYLOAD_SLABS
#define JX_PAYLOAD_SLABS 1
#endif

namespace jx::payload_blocks {

inline constexpr size_t block_size = 32;

#if JX_PAYLOAD_SLABS
/// A released block holds the link to the next one.
struct free_block {
   free_block* next;
};

/// A thread's released blocks. Trivially destructible, so that values released while the
/// thread's own destructors run still find it.
struct thread_list {
   free_block* head   = nullptr;
   bool        joined = false; // the handover at thread exit is arranged
   bool        ended  = false; // handed over: this thread now uses the shared list
};

// Initial-exec: the fast paths reach the list without a call; the library is linked, not loaded later.
extern constinit thread_local thread_list local [[gnu::tls_model("initial-exec")]];

/// Refills the thread's list (from the shared list or a new slab) and returns one block.
void* take_slow();
/// Releases a block when the thread's list is not in use (first release, or thread ended).
void give_slow(void* p) noexcept;

inline void* take() {
   thread_list& l = local;
   if (free_block* b = l.head) [[likely]] {
      l.head = b->next;
      return b;
   }
   return take_slow();
}

inline void give(void* p) noexcept {
   thread_list& l = local;
   if (l.joined && !l.ended) [[likely]] {
      auto* b = static_cast<free_block*>(p);
      b->next = l.head;
      l.head  = b;
      return;
   }
   give_slow(p);
}
#else
inline void* take() { return ::operator new(block_size); }
inline void  give(void* p) noexcept { ::operator delete(p, block_size); }
#endif

/// Makes a T in a new block.
template <typename T, typename... Args>
T* make(Args&&... args) {
   static_assert(sizeof(T) <= block_size && alignof(T) <= alignof(std::max_align_t));
   void* p = take();
   try {
      return ::new (p) T(std::forward<Args>(args)...);
   } catch (...) {
      give(p);
      throw;
   }
}

/// Ends a T that make() made and releases its block.
template <typename T>
void destroy(T* p) noexcept {
   p->~T();
   give(p);
}

} // namespace jx::payload_blocks
