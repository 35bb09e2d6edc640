/*
 * Serves page-rounded blocks for generated code out of large mmap segments, choosing the best fit
 * and merging neighbours on release. Blocks are listed both by size and by address, and the two
 * lists must change together under the mutex. end_code<true> copies finished code from the arena
 * into such a block and makes it executable; the arena's destructor later returns it through the
 * hook installed here.
 */
#include <korvo/vm/allocator.hpp>
#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/jit/jit_allocator.hpp>

#include <cstring>
#include <exception>
#include <new>

#include <sys/mman.h>

namespace korvo::vm {

namespace {
std::size_t round_up_to_page(std::size_t n) {
   std::size_t p = system_page_size();
   // Rejects sizes whose rounding would wrap round to a small number.
   if (n > SIZE_MAX - (p - 1))
      throw wasm_bad_alloc("failed to allocate jit segment");
   return (n + p - 1) / p * p;
}

// The size can be ignored because free looks it up by address.
void release_code_block(void* code_base, std::size_t) { jit_allocator::instance().free(code_base); }
} // namespace

// Never deleted, so arenas destroyed during process exit can still return their blocks.
jit_allocator& jit_allocator::instance() {
   static jit_allocator* const the = new jit_allocator;
   return *the;
}

jit_allocator::~jit_allocator() {
   free_by_size.clear();
   allocated_by_size.clear();
   free_by_address.clear();
   allocated_by_address.clear();
   for (const segment& s : segments)
      munmap(s.base, s.size);
}

// Takes no lock itself: the caller must hold the mutex.
void jit_allocator::add_free(uintptr_t address, std::size_t size) {
   free_by_size.insert({size, address});
   free_by_address.emplace(address, size);
}

void jit_allocator::remove_free(uintptr_t address, std::size_t size) {
   free_by_size.erase({size, address});
   free_by_address.erase(address);
}

void* jit_allocator::alloc(std::size_t n) {
   n = round_up_to_page(n == 0 ? 1 : n);
   std::lock_guard<std::mutex> lock(mutex);
   // Finds the smallest free block that fits, at the lowest address among equals. With 4096-byte
   // pages, a request for 5000 becomes 8192; taken from a 12288-byte block, it leaves 4096 free.
   auto it = free_by_size.lower_bound({n, 0});
   uintptr_t address;
   std::size_t size;
   if (it == free_by_size.end()) {
      // A request above segment_size gets a segment of exactly its own size.
      std::size_t bytes = std::max(n, segment_size);
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED)
         throw wasm_bad_alloc("failed to allocate jit segment");
      segments.push_back({p, bytes});
      address = reinterpret_cast<uintptr_t>(p);
      size = bytes;
   } else {
      size = it->first;
      address = it->second;
      remove_free(address, size);
   }
   if (size > n)
      add_free(address + n, size - n);
   allocated_by_size.insert({n, address});
   allocated_by_address.emplace(address, n);
   return reinterpret_cast<void*>(address);
}

void jit_allocator::free(void* p) {
   std::lock_guard<std::mutex> lock(mutex);
   uintptr_t address = reinterpret_cast<uintptr_t>(p);
   auto a = allocated_by_address.find(address);
   if (a == allocated_by_address.end())
      return; // not a block of ours: nothing to give back
   std::size_t size = a->second;
   allocated_by_size.erase({size, address});
   allocated_by_address.erase(a);
   // Free blocks do not overlap, so only the one just before this address can end at it. Freeing
   // 4096 bytes at 0x2000 between free pages at 0x1000 and 0x3000 leaves one block of 12288 at
   // 0x1000.
   auto next = free_by_address.lower_bound(address);
   if (next != free_by_address.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == address) {
         // Copied out first, since remove_free erases the entry prev points to.
         uintptr_t prev_address = prev->first;
         std::size_t prev_size = prev->second;
         remove_free(prev_address, prev_size);
         address = prev_address;
         size += prev_size;
      }
   }
   next = free_by_address.find(address + size);
   if (next != free_by_address.end()) {
      std::size_t next_size = next->second;
      remove_free(next->first, next_size);
      size += next_size;
   }
   add_free(address, size);
}

std::size_t jit_allocator::segment_count() {
   std::lock_guard<std::mutex> lock(mutex);
   return segments.size();
}

// Returns a snapshot ordered by size, then address; it may be outdated once the lock is released.
std::vector<std::pair<std::size_t, uintptr_t>> jit_allocator::free_blocks() {
   std::lock_guard<std::mutex> lock(mutex);
   return {free_by_size.begin(), free_by_size.end()};
}

template <>
void growable_allocator::end_code<true>(void* code_start) {
   // Never move code while an exception unwinds: the parse failed and nothing will run it.
   if (std::uncaught_exceptions() > 0)
      return;
   std::size_t start = static_cast<std::size_t>(static_cast<char*>(code_start) - _base);
   std::size_t end = round_up_to_page(_offset);
   std::size_t size = end - start;
   _code_base = code_start;
   _code_size = size;
   if (size == 0) {
      // Null leaves the destructor no block to release.
      _code_base = nullptr;
      return;
   }
   jit_allocator& ja = jit_allocator::instance();
   void* block = ja.alloc(size);
   // A reused block may still be execute-only from its previous code, so it must be made writable
   // before the copy.
   if (mprotect(block, size, PROT_READ | PROT_WRITE) != 0) {
      ja.free(block);
      throw wasm_bad_alloc("mprotect failed");
   }
   // The end may lie past what the arena ever handed out but inside its mapping.
   std::size_t copy = std::min(size, _capacity - start);
   std::memcpy(block, code_start, copy);
   // Write access ends as execution is allowed, so the block never has both.
   if (mprotect(block, size, PROT_EXEC) != 0) {
      ja.free(block);
      throw wasm_bad_alloc("mprotect failed");
   }
   set_code_release_hook(&release_code_block);
   _code_base = block;
   // The code now lives in the block, so its arena space can be handed out again; this must follow
   // the copy.
   _offset = start;
   _is_jit = true;
}

} // namespace korvo::vm
