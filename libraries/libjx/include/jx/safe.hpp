/*
 * Checks operands against the limits of int64_t before computing, and reports a result that would
 * not fit through out-of-line functions that throw. The compound assignments reuse the checked
 * operators, while comparisons work directly on the stored value.
 */
#pragma once
// An integer whose addition and multiplication fail instead of wrapping around.
#include <cstdint>
#include <limits>
#include <type_traits>

namespace jx {

namespace detail {
// Throw jx::overflow_exception / jx::underflow_exception with the operands as the
// arguments "a" and "b" (kept out of line so this header needs no exception header).
[[noreturn]] void throw_safe_overflow(int64_t a, int64_t b);
[[noreturn]] void throw_safe_underflow(int64_t a, int64_t b);
} // namespace detail

template<typename T>
struct safe {
   static_assert(std::is_same_v<T, int64_t>, "jx::safe is provided for signed 64-bit values");

   T value = 0;

   constexpr safe() = default;
   // Implicit on purpose of use: a plain int64_t can stand as either operand of the friend
   // operators.
   constexpr safe(T v) : value(v) {}

   static constexpr safe min() { return std::numeric_limits<T>::min(); }
   static constexpr safe max() { return std::numeric_limits<T>::max(); }

   friend safe operator+(const safe& a, const safe& b) {
      constexpr T hi = std::numeric_limits<T>::max();
      constexpr T lo = std::numeric_limits<T>::min();
      // The test runs before the addition because signed overflow is undefined behaviour. With b
      // positive, hi - b cannot overflow itself: for a = hi - 1 and b = 2, a exceeds hi - 2 and
      // the call throws.
      if (b.value > 0 && a.value > hi - b.value)
         detail::throw_safe_overflow(a.value, b.value);
      if (b.value < 0 && a.value < lo - b.value)
         detail::throw_safe_underflow(a.value, b.value);
      return safe(a.value + b.value);
   }

   friend safe operator*(const safe& a, const safe& b) {
      constexpr T hi = std::numeric_limits<T>::max();
      constexpr T lo = std::numeric_limits<T>::min();
      // Split by sign so that no division below can be lo / -1, which would overflow.
      if (a.value > 0) {
         if (b.value > 0) {
            if (a.value > hi / b.value)
               detail::throw_safe_overflow(a.value, b.value);
         } else if (b.value < lo / a.value) {
            // With a = 2 the bound is -4611686018427387904; b equal to it passes and gives exactly
            // lo.
            detail::throw_safe_underflow(a.value, b.value);
         }
      } else {
         if (b.value > 0) {
            if (a.value < lo / b.value)
               detail::throw_safe_underflow(a.value, b.value);
         } else if (a.value != 0 && b.value < hi / a.value) {
            // The zero test guards the division. For a = -1 the bound is -hi, so b = lo is
            // rejected.
            detail::throw_safe_overflow(a.value, b.value);
         }
      }
      return safe(a.value * b.value);
   }

   // A throw happens before the assignment, leaving the left operand unchanged.
   safe& operator+=(const safe& b) { return *this = *this + b; }
   safe& operator*=(const safe& b) { return *this = *this * b; }

   friend bool operator==(const safe& a, const safe& b) = default;
   friend auto operator<=>(const safe& a, const safe& b) = default;
};

} // namespace jx
