// Slabs and the shared list of the dynamic values' payload blocks (see payload_blocks.hpp).
#include "payload_blocks.hpp"

#if JX_PAYLOAD_SLABS

#include <mutex>
#include <vector>

namespace jx::payload_blocks {

namespace {

constexpr size_t slab_size = size_t(64) << 10;

/// Never destroyed: values that static objects hold are released after every destructor of
/// this library could have run. The slab list keeps the slabs reachable for leak checkers.
struct shared_state {
   std::mutex         lock;
   free_block*        head = nullptr;
   std::vector<void*> slabs;
};

shared_state& shared() {
   static shared_state* const state = new shared_state;
   return *state;
}

/// A new slab threaded into a list of free blocks; returns its head. The caller holds the lock.
free_block* new_slab(shared_state& s) {
   s.slabs.reserve(s.slabs.size() + 1);
   auto* const slab  = static_cast<char*>(::operator new(slab_size));
   s.slabs.push_back(slab);
   free_block* head = nullptr;
   for (size_t offset = slab_size; offset >= block_size; offset -= block_size) {
      auto* b = reinterpret_cast<free_block*>(slab + offset - block_size);
      b->next = head;
      head    = b;
   }
   return head;
}

/// Hands the thread's list to the shared one when the thread ends.
struct handover {
   ~handover() {
      thread_list& l = local;
      l.ended        = true;
      if (l.head == nullptr)
         return;
      free_block* tail = l.head;
      while (tail->next != nullptr)
         tail = tail->next;
      shared_state&         s = shared();
      const std::lock_guard guard(s.lock);
      tail->next = s.head;
      s.head     = l.head;
      l.head     = nullptr;
   }
};

void join() {
   thread_local handover at_exit;
   (void)at_exit;
   local.joined = true;
}

} // namespace

constinit thread_local thread_list local [[gnu::tls_model("initial-exec")]];

void* take_slow() {
   thread_list&  l = local;
   shared_state& s = shared();
   free_block*   b;
   {
      const std::lock_guard guard(s.lock);
      if (l.ended) {
         // The thread is ending: one block at a time from the shared list.
         if (s.head == nullptr)
            s.head = new_slab(s);
         b      = s.head;
         s.head = b->next;
         return b;
      }
      if (s.head != nullptr) {
         b      = s.head;
         s.head = nullptr;
      } else {
         b = new_slab(s);
      }
   }
   if (!l.joined)
      join();
   l.head = b->next;
   return b;
}

void give_slow(void* p) noexcept {
   thread_list& l = local;
   auto*        b = static_cast<free_block*>(p);
   if (!l.ended) {
      if (!l.joined)
         join();
      if (!l.ended) {
         b->next = l.head;
         l.head  = b;
         return;
      }
   }
   shared_state&         s = shared();
   const std::lock_guard guard(s.lock);
   b->next = s.head;
   s.head  = b;
}

} // namespace jx::payload_blocks

#endif
