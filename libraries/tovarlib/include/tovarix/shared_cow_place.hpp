#pragma once
// Where the buffer of a copy-on-write string or vector lives: in the segment of the open
// database that holds the object itself, or on the process heap when no segment holds it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/throw_exception.hpp>

#include <tovarix/pinnable_mapped_file.hpp>

namespace tovarix::detail {

/// The memory area of an object: a segment manager, or null for the heap.
class cow_place {
 public:
   static cow_place of(const void* object) {
      auto alloc = pinnable_mapped_file::get_allocator<char>(const_cast<void*>(object));
      return cow_place(alloc ? alloc->get_segment_manager() : nullptr);
   }

   void* allocate(std::size_t bytes) const {
      if (_segment != nullptr) return _segment->allocate(bytes);
      return ::operator new(bytes);
   }
   // Unsized on purpose: a vector whose construction failed part-way keeps a buffer whose
   // count is below the size it was allocated with.
   void deallocate(void* p) const noexcept {
      if (_segment != nullptr) {
         _segment->deallocate(p);
      } else {
         ::operator delete(p);
      }
   }

   friend bool operator==(const cow_place& a, const cow_place& b) noexcept { return a._segment == b._segment; }

 private:
   explicit cow_place(pinnable_mapped_file::segment_manager* s) noexcept : _segment(s) {}
   pinnable_mapped_file::segment_manager* _segment;
};

/// Lengths and counts are stored in 32 bits; anything larger is refused before allocating.
inline uint32_t checked_u32(std::size_t n, const char* what) {
   if (n > std::numeric_limits<uint32_t>::max()) {
      boost::throw_exception(std::length_error(std::string(what) + " does not fit in 32 bits: " + std::to_string(n)));
   }
   return static_cast<uint32_t>(n);
}

}  // namespace tovarix::detail
