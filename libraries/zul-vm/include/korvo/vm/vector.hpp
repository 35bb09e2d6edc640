#pragma once
// Bounds-checked vectors over the engine's allocators, and the operand stack's
// growable heap store.

#include <korvo/vm/allocator.hpp>
#include <korvo/vm/exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace korvo::vm {

namespace detail {

template <typename T, typename Alloc>
class vector {
 public:
   vector() = default;
   vector(Alloc& a, std::size_t n) : _size(n), _allocator(&a), _data(a.template alloc<T>(n)) {}

   T& at(std::size_t i) {
      if (i >= _size)
         throw wasm_vector_oob_exception("vector read out of bounds");
      return _data[i];
   }
   const T& at(std::size_t i) const {
      if (i >= _size)
         throw wasm_vector_oob_exception("vector read out of bounds");
      return _data[i];
   }
   T& operator[](std::size_t i) { return _data[i]; }
   const T& operator[](std::size_t i) const { return _data[i]; }
   std::size_t size() const { return _size; }
   bool empty() const { return _size == 0; }
   T* data() { return _data; }
   const T* data() const { return _data; }
   T* begin() { return _data; }
   T* end() { return _data + _size; }
   const T* begin() const { return _data; }
   const T* end() const { return _data + _size; }

   /// Fresh storage when growing (contents not carried over); a LIFO give-back when shrinking.
   void resize(std::size_t n) {
      if (n > _size) {
         _data = _allocator->template alloc<T>(n);
      } else if (n < _size) {
         _allocator->template reclaim<T>(_data + n, _size - n);
      }
      _size = n;
   }

 private:
   std::size_t _size = 0;
   Alloc* _allocator = nullptr;
   T* _data = nullptr;
};

} // namespace detail

template <typename T, typename Alloc>
using managed_vector = detail::vector<T, Alloc>;

/// The operand stack's store: elements on the heap, doubling when full, up to a cap.
template <typename T, std::size_t N, typename Unused>
class stack {
 public:
   /// The store never grows past this many elements; a contract that needs more traps
   /// deterministically instead of exhausting the node's memory.
   static constexpr std::size_t max_elements = (std::size_t(1) << 30) / sizeof(T);

   stack() : store(std::make_unique<T[]>(N)), capacity(N) {}

   void push(const T& e) {
      if (index == capacity)
         grow(index + 1);
      store[index++] = e;
   }
   /// Makes room for at least n elements in total.
   void reserve(std::size_t n) {
      if (n > capacity)
         grow(n);
   }
   /// Back to N elements when it grew (the count in use is left alone).
   void trim() {
      if (capacity > N) {
         auto fresh = std::make_unique<T[]>(N);
         std::memcpy(static_cast<void*>(fresh.get()), store.get(), N * sizeof(T));
         store = std::move(fresh);
         capacity = N;
      }
   }
   T* data() { return store.get(); }
   std::size_t size() const { return index; }
   std::size_t get_capacity() const { return capacity; }
   void set_size(std::size_t n) { index = n; }
   T& top() { return store[index - 1]; }
   T pop() { return store[--index]; }
   T& get(std::size_t i) { return store[i]; }

 private:
   void grow(std::size_t needed) {
      if (needed > max_elements)
         throw wasm_interpreter_exception("operand stack exhausted");
      std::size_t n = capacity;
      while (n < needed)
         n *= 2;
      if (n > max_elements)
         n = max_elements;
      auto fresh = std::make_unique<T[]>(n);
      std::memcpy(static_cast<void*>(fresh.get()), store.get(), index * sizeof(T));
      store = std::move(fresh);
      capacity = n;
   }

   std::unique_ptr<T[]> store;
   std::size_t capacity;
   std::size_t index = 0;
};

} // namespace korvo::vm
