#pragma once
// The process-wide allocator of executable code blocks. Blocks are page multiples cut
// best-fit from segments of at least 1 GiB, merged with free neighbours on release, and
// the segments stay mapped for the life of the process.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace korvo::vm {

class jit_allocator {
 public:
   static constexpr std::size_t segment_size = std::size_t(1) << 30;

   /// The one instance; built on first use and deliberately never destroyed, so modules
   /// released by other static destructors at exit still find it.
   static jit_allocator& instance();

   /// A block of at least n bytes (rounded up to the page size), readable and writable.
   void* alloc(std::size_t n);
   /// Returns the block at p to the free space.
   void free(void* p);

   /// For tests: the number of segments mapped so far and the free block sizes.
   std::size_t segment_count();
   std::vector<std::pair<std::size_t, uintptr_t>> free_blocks();

   jit_allocator() = default;
   jit_allocator(const jit_allocator&) = delete;
   jit_allocator& operator=(const jit_allocator&) = delete;
   ~jit_allocator();

 private:
   struct segment {
      void* base;
      std::size_t size;
   };
   using block = std::pair<std::size_t, uintptr_t>; // (size, address), ordered by size then address

   void add_free(uintptr_t address, std::size_t size);
   void remove_free(uintptr_t address, std::size_t size);

   std::vector<segment> segments;
   std::set<block> free_by_size;
   std::set<block> allocated_by_size;
   std::map<uintptr_t, std::size_t> free_by_address;
   std::map<uintptr_t, std::size_t> allocated_by_address;
   std::mutex mutex;
};

} // namespace korvo::vm
