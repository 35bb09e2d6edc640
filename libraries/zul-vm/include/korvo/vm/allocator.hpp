#pragma once
// The engine's three allocators: the module arena (a bump allocator over one mapping),
// the fixed block of call frames, and the linear memory of a running contract inside a
// reservation whose untouched rest stays inaccessible.
//
// Failures of the node itself (a mapping or protection change the system refuses)
// throw std::bad_alloc: they must never be mistaken for a fault of the contract.
// Limits that a module or a contract reaches deterministically throw wasm_bad_alloc.

#include <korvo/vm/exceptions.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace korvo::vm {

std::size_t system_page_size();

class growable_allocator {
 public:
   static constexpr std::size_t default_size = std::size_t(1) << 30;
   static constexpr std::size_t max_fixed_size = std::size_t(1) << 30;

   /// Returns executable code to whoever owns it; installed by the JIT when it exists.
   using code_release_hook = void (*)(void* code_base, std::size_t code_size);
   static void set_code_release_hook(code_release_hook hook);

   growable_allocator() = default;
   growable_allocator(const growable_allocator&) = delete;
   growable_allocator& operator=(const growable_allocator&) = delete;
   ~growable_allocator();

   void use_default_memory();
   void use_fixed_memory(std::size_t n);

   template <typename T>
   T* alloc(std::size_t n) {
      constexpr std::size_t A = alignof(T);
      constexpr std::size_t S = sizeof(T);
      if (n == 0 && _base == nullptr)
         return nullptr;
      if constexpr (A > 1) {
         if (_capacity % A != 0)
            throw wasm_bad_alloc("alignment must divide _capacity.");
         _offset = (_offset + (A - 1)) & ~(A - 1);
      }
      if (_offset > _capacity || (_capacity - _offset) / S < n)
         throw wasm_bad_alloc("Allocated too much memory");
      std::size_t top = _offset + n * S;
      if (top > _capacity)
         throw wasm_bad_alloc("Allocated too much memory after aligned");
      T* result = reinterpret_cast<T*>(_base + _offset);
      _offset = top;
      _largest_offset = std::max(_largest_offset, top);
      return result;
   }

   template <typename T>
   void reclaim(const T* p, std::size_t n) {
      std::size_t bytes = n * sizeof(T);
      if (_offset < bytes)
         throw wasm_bad_alloc("reclaimed too much memory");
      if (n == 0)
         return;
      if (reinterpret_cast<const char*>(p) + bytes != _base + _offset)
         throw wasm_bad_alloc("reclaiming memory must be strictly LIFO");
      _offset = static_cast<std::size_t>(reinterpret_cast<const char*>(p) - _base);
   }

   /// Unmaps the whole arena (the JIT's code has its own block by then).
   void release_base_memory();

   /// Gives the unused tail of the mapping back to the system.
   void finalize();

   /// The interpreter's end of code: the cells from code_start up to the page-rounded top.
   void end_code(void* code_start);
   /// The JIT's end of code: moves the code from code_start to the top into an executable
   /// block of its own and gives the arena space back.
   template <bool Jit>
   void end_code(void* code_start);

   char* base() const { return _base; }
   std::size_t offset() const { return _offset; }
   std::size_t largest_offset() const { return _largest_offset; }
   std::size_t capacity() const { return _capacity; }
   void* code_base() const { return _code_base; }
   std::size_t code_size() const { return _code_size; }
   bool is_jit() const { return _is_jit; }
   /// Raises the top to the next system page boundary.
   void align_to_page();

   std::size_t _offset = 0;
   std::size_t _largest_offset = 0;
   std::size_t _capacity = 0;
   char* _base = nullptr;
   void* _code_base = nullptr;
   std::size_t _code_size = 0;
   bool _is_jit = false;
};

class bounded_allocator {
 public:
   explicit bounded_allocator(std::size_t size)
       : size(size), raw(std::make_unique_for_overwrite<char[]>(size)) {}
   template <typename T>
   T* alloc(std::size_t n) {
      if (n > (size - index) / sizeof(T))
         throw wasm_bad_alloc("wasm failed to allocate native");
      T* result = reinterpret_cast<T*>(raw.get() + index);
      index += n * sizeof(T);
      return result;
   }
   std::size_t capacity() const { return size; }

 private:
   std::size_t size;
   std::unique_ptr<char[]> raw;
   std::size_t index = 0;
};

class wasm_allocator {
 public:
   static constexpr std::size_t page_bytes = 65536;
   static constexpr uint32_t max_pages = 65536;
   static std::size_t reservation_size();

   wasm_allocator();
   wasm_allocator(const wasm_allocator&) = delete;
   wasm_allocator& operator=(const wasm_allocator&) = delete;
   ~wasm_allocator();

   template <typename T>
   void alloc(std::size_t n);
   template <typename T>
   void free(std::size_t n);
   void reset();
   void reset(uint32_t n);

   char* get_base() const { return raw; }
   int32_t get_current_page() const { return page; }

 private:
   char* raw = nullptr;
   int32_t page = 0;
   char* reservation = nullptr;
   std::size_t touched_pages = 0;
};

template <>
void wasm_allocator::alloc<char>(std::size_t n);
template <>
void wasm_allocator::free<char>(std::size_t n);

template <>
void growable_allocator::end_code<true>(void* code_start);

} // namespace korvo::vm
