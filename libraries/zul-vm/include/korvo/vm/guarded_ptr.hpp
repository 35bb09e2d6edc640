/*
 * Walks a buffer with a checked cursor: reading or stepping past the current end throws
 * guarded_ptr_exception. The two scoped methods pull the end in to a nested structure and return a
 * guard that puts the old end back when it goes out of scope. Guards must be destroyed in reverse
 * order of creation, as nested local variables are, and must not outlive the cursor they point to.
 */
#pragma once
// A read cursor over module bytes that knows where the readable bytes end. Nested
// structures narrow the end while they are read and restore it afterwards.

#include <korvo/vm/exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>

namespace korvo::vm {

template <typename T>
class guarded_ptr {
 public:
   guarded_ptr(T* p, std::size_t n) : current(p), origin(p), end(p + n) {}

   std::size_t offset() const { return static_cast<std::size_t>(current - origin); }
   std::size_t bounds() const { return static_cast<std::size_t>(end - origin); }
   std::size_t remaining() const { return static_cast<std::size_t>(end - current); }
   T* raw() const { return current; }
   T* get_origin() const { return origin; }
   T* get_end() const { return end; }

   guarded_ptr& operator++() {
      if (current >= end)
         throw guarded_ptr_exception("overbounding pointer");
      ++current;
      return *this;
   }
   guarded_ptr& operator+=(std::size_t k) {
      // Compares the step with the space left, so no pointer beyond the end is formed. A step
      // exactly to the end is allowed.
      if (static_cast<std::size_t>(end - current) < k)
         throw guarded_ptr_exception("overbounding pointer");
      current += k;
      return *this;
   }
   T operator*() const {
      if (current < end)
         return *current;
      throw guarded_ptr_exception("accessing out of bounds");
   }
   /// Reads the element under the cursor and steps over it.
   T read_and_advance() {
      T* at = current;
      // The bounds check sits in the increment, so at the end this throws before the element is
      // read.
      ++*this;
      return *at;
   }

   class shrink_guard {
    public:
      shrink_guard(guarded_ptr& p, T* saved) : ptr(&p), saved_end(saved) {}
      shrink_guard(const shrink_guard&) = delete;
      shrink_guard& operator=(const shrink_guard&) = delete;
      ~shrink_guard() { ptr->end = saved_end; }

    private:
      guarded_ptr* ptr;
      T* saved_end;
   };

   class consume_guard {
    public:
      // Remembers how many exceptions are in flight, so the destructor can tell normal scope exit
      // from unwinding. Throwing during unwinding would terminate the program.
      consume_guard(guarded_ptr& p, T* saved)
          : ptr(&p), saved_end(saved), exceptions_in_flight(std::uncaught_exceptions()) {}
      consume_guard(const consume_guard&) = delete;
      consume_guard& operator=(const consume_guard&) = delete;
      // Destructors are noexcept by default; without noexcept(false) the throw below would
      // terminate instead of reporting unread bytes.
      ~consume_guard() noexcept(false) {
         if (std::uncaught_exceptions() == exceptions_in_flight && ptr->current != ptr->end)
            throw guarded_ptr_exception("guarded_ptr not advanced");
         ptr->end = saved_end;
      }

    private:
      guarded_ptr* ptr;
      T* saved_end;
      int exceptions_in_flight;
   };

   [[nodiscard]] shrink_guard scoped_shrink_bounds(std::size_t k) {
      if (static_cast<std::size_t>(end - current) < k)
         throw guarded_ptr_exception("guarded ptr out of bounds");
      T* saved = end;
      // With the cursor at offset 4, the end at 20 and k = 6, reads stop at offset 10 until the
      // guard restores 20.
      end = current + k;
      return shrink_guard(*this, saved);
   }
   [[nodiscard]] consume_guard scoped_consume_items(std::size_t k) {
      if (static_cast<std::size_t>(end - current) < k)
         throw guarded_ptr_exception("guarded ptr out of bounds");
      T* saved = end;
      end = current + k;
      return consume_guard(*this, saved);
   }

 private:
   T* current;
   T* origin;
   T* end;
};

} // namespace korvo::vm
