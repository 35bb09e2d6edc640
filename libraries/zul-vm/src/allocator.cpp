/*
 * Two memory managers sit on mmap here. growable_allocator maps one region, tracks its use with
 * _offset, and can trim or drop the mapping once parsing is done; code that was moved out of the
 * region goes back through a process-wide hook. wasm_allocator reserves a large inaccessible range
 * once and then only changes page protection, so linear memory grows and shrinks without moving.
 */
#include <korvo/vm/allocator.hpp>

#include <atomic>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace korvo::vm {

std::size_t system_page_size() {
   static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
   return size;
}

namespace {
// Null until a hook is installed, in which case the destructor skips the call.
std::atomic<growable_allocator::code_release_hook> release_hook{nullptr};

// With 4096-byte pages, 1 becomes 4096, 4096 stays as it is and 0 stays 0.
std::size_t round_to_page(std::size_t n) {
   std::size_t p = system_page_size();
   return (n + p - 1) / p * p;
}
} // namespace

void growable_allocator::set_code_release_hook(code_release_hook hook) { release_hook.store(hook); }

growable_allocator::~growable_allocator() {
   if (_base)
      munmap(_base, _capacity);
   // Without _is_jit, _code_base points into the arena and went with the munmap above; only a
   // separate block needs the hook.
   if (_is_jit && _code_base) {
      if (auto hook = release_hook.load())
         hook(_code_base, _code_size);
   }
}

void growable_allocator::use_default_memory() {
   if (_base)
      throw wasm_bad_alloc("default memory already allocated");
   void* p = mmap(nullptr, default_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
   if (p == MAP_FAILED)
      throw std::bad_alloc();
   _base = static_cast<char*>(p);
   _capacity = default_size;
}

void growable_allocator::use_fixed_memory(std::size_t n) {
   if (n == 0 || n > max_fixed_size)
      throw wasm_bad_alloc("Too large or 0 fixed memory size");
   if (_base)
      throw wasm_bad_alloc("Fixed memory already allocated");
   void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   if (p == MAP_FAILED)
      throw std::bad_alloc();
   _base = static_cast<char*>(p);
   _capacity = n;
}

// Unmaps the whole pages above the used part. With 4096-byte pages and _offset 5000, the first
// 8192 bytes stay and the arena counts as full. An unused arena is unmapped entirely, and _base
// becomes null so that the destructor does not unmap it again.
void growable_allocator::finalize() {
   if (_offset == _capacity)
      return;
   std::size_t t = round_to_page(_offset);
   if (t >= _capacity)
      return;
   if (munmap(_base + t, _capacity - t) != 0)
      throw std::bad_alloc();
   _offset = t;
   _capacity = t;
   if (t == 0)
      _base = nullptr;
}

// Code fields are left alone: a block made by end_code<true> lies elsewhere and survives, while
// code recorded by the plain end_code lies in this mapping and goes with it.
void growable_allocator::release_base_memory() {
   if (!_base)
      return;
   if (munmap(_base, _capacity) != 0)
      throw wasm_bad_alloc("failed to release base memory");
   _base = nullptr;
   _capacity = 0;
   _offset = 0;
   _largest_offset = 0;
}

void growable_allocator::align_to_page() {
   std::size_t t = round_to_page(_offset);
   if (t > _capacity)
      throw wasm_bad_alloc("Allocated too much memory");
   _offset = t;
   _largest_offset = std::max(_largest_offset, t);
}

// Padding must come first, because the size is measured from the moved _offset. Code starting at
// 4096 with _offset 4196 ends at 8192, giving 4096 bytes.
void growable_allocator::end_code(void* code_start) {
   align_to_page();
   _code_base = code_start;
   _code_size = _offset - static_cast<std::size_t>(static_cast<char*>(code_start) - _base);
}

// One page sits below raw, leaving 8 GiB plus a page from raw upward: enough for the sum of two
// 32-bit numbers and an 8-byte access there.
std::size_t wasm_allocator::reservation_size() { return 2 * ((std::size_t(4) << 30) + system_page_size()); }

wasm_allocator::wasm_allocator() {
   void* p = mmap(nullptr, reservation_size(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
   if (p == MAP_FAILED)
      throw std::bad_alloc();
   reservation = static_cast<char*>(p);
   if (mprotect(reservation, system_page_size(), PROT_READ) != 0) {
      munmap(reservation, reservation_size());
      throw std::bad_alloc();
   }
   raw = reservation + system_page_size();
   // Zero means enabled with no linear memory yet; a negative count means disabled.
   page = 0;
}

wasm_allocator::~wasm_allocator() {
   if (reservation)
      munmap(reservation, reservation_size());
}

template <>
void wasm_allocator::alloc<char>(std::size_t n) {
   if (n == 0)
      return;
   if (page < 0)
      throw wasm_bad_alloc("require memory to allocate");
   if (n > max_pages - static_cast<std::size_t>(page))
      throw wasm_bad_alloc("exceeded max number of pages");
   char* start = raw + static_cast<std::size_t>(page) * page_bytes;
   if (mprotect(start, n * page_bytes, PROT_READ | PROT_WRITE) != 0)
      throw std::bad_alloc();
   // Pages above the highest ever made accessible were never written: still zero.
   std::size_t end_page = static_cast<std::size_t>(page) + n;
   // Only pages used before need clearing. With page 2, touched_pages 5 and n 4, pages 2 to 4 are
   // cleared and page 5 is still zero from the kernel.
   std::size_t dirty_end = std::min<std::size_t>(end_page, touched_pages);
   if (dirty_end > static_cast<std::size_t>(page))
      std::memset(start, 0, (dirty_end - static_cast<std::size_t>(page)) * page_bytes);
   touched_pages = std::max<std::size_t>(touched_pages, end_page);
   page += static_cast<int32_t>(n);
}

template <>
void wasm_allocator::free<char>(std::size_t n) {
   if (n == 0)
      return;
   if (page < 0)
      throw wasm_bad_alloc("require memory to deallocate");
   if (static_cast<std::size_t>(page) < n)
      throw wasm_bad_alloc("freed too many pages");
   // Lowered first, so that it indexes the first page to close. The contents stay behind, and
   // touched_pages is not lowered, so a later alloc clears them.
   page -= static_cast<int32_t>(n);
   if (mprotect(raw + static_cast<std::size_t>(page) * page_bytes, n * page_bytes, PROT_NONE) != 0)
      throw std::bad_alloc();
}

void wasm_allocator::reset() {
   if (page >= 0) {
      // Clearing has to precede the mprotect, after which a write would fault.
      std::memset(raw, 0, static_cast<std::size_t>(page) * page_bytes);
      if (mprotect(raw - system_page_size(), system_page_size() + static_cast<std::size_t>(page) * page_bytes,
                   PROT_NONE) != 0)
         throw std::bad_alloc();
   }
   page = -1;
}

// Ends with n zeroed pages from either state. From 3 pages, n = 5 clears three and opens two,
// while n = 1 clears three and closes two.
void wasm_allocator::reset(uint32_t n) {
   if (page < 0) {
      if (mprotect(raw - system_page_size(), system_page_size(), PROT_READ) != 0)
         throw std::bad_alloc();
      // alloc rejects a negative count, so this must be set before the call.
      page = 0;
      if (n > 0)
         alloc<char>(n);
      return;
   }
   std::memset(raw, 0, static_cast<std::size_t>(page) * page_bytes);
   if (n > static_cast<uint32_t>(page))
      alloc<char>(n - static_cast<uint32_t>(page));
   else if (n < static_cast<uint32_t>(page))
      free<char>(static_cast<uint32_t>(page) - n);
}

} // namespace korvo::vm
