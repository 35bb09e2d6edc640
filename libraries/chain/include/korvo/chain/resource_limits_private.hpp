#pragma once
// Fixed-point arithmetic of resource accounting: the rate multiplier, the checked narrowing of
// 128-bit figures and the moving average that holds every usage figure. Every result is part
// of consensus, so nothing is clamped or wrapped silently: leaving a range throws, and a call
// that throws leaves its operands unchanged.

#include <jx/reflect/reflect.hpp>

#include <cstdint>
#include <limits>
#include <type_traits>

namespace korvo::chain::resource_limits::impl {

/// A rational multiplier over unsigned 64-bit values.
template <typename T>
struct ratio {
   static_assert(std::is_integral_v<T>, "ratios must have integral types");
   T numerator = 0;
   T denominator = 0;

   friend bool operator==(const ratio&, const ratio&) = default;
};

namespace detail {
[[noreturn]] void throw_product_exceeds_precision();
[[noreturn]] void throw_zero_denominator();
[[noreturn]] void throw_zero_window();
[[noreturn]] void throw_tracked_usage_overflow();
[[noreturn]] void throw_accumulated_value_overflow();
[[noreturn]] void throw_ordinal_backwards();
[[noreturn]] void throw_downgrade_cast(unsigned __int128 v);
}  // namespace detail

/// value × numerator ÷ denominator, truncated; throws when the product leaves 64 bits. A zero
/// denominator (only reachable from state that was never validated) throws instead of dividing.
inline uint64_t operator*(uint64_t value, const ratio<uint64_t>& r) {
   if (r.numerator != 0 && std::numeric_limits<uint64_t>::max() / r.numerator < value)
      detail::throw_product_exceeds_precision();
   if (r.denominator == 0) detail::throw_zero_denominator();
   return value * r.numerator / r.denominator;
}

/// Narrows an unsigned 128-bit figure to signed 64 bits; throws above INT64_MAX.
inline int64_t downgrade_cast(unsigned __int128 v) {
   if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) detail::throw_downgrade_cast(v);
   return static_cast<int64_t>(v);
}

/// Division rounded up: the truncated quotient plus one when a remainder is left.
template <typename T>
constexpr T integer_divide_ceil(T num, T den) {
   return num / den + (num % den != 0 ? 1 : 0);
}

/// A moving average over a window of caller-supplied ordinals. `value_ex` is the average
/// scaled by Precision; `consumed` is the usage counted since the last ordinal change. Decay
/// is linear over the whole gap since the last ordinal, applied once per call.
template <uint64_t Precision>
struct exponential_moving_average_accumulator {
   static_assert(Precision > 0, "precision must be positive");
   static constexpr uint64_t max_raw_value = std::numeric_limits<uint64_t>::max() / Precision;

   uint32_t last_ordinal = 0;
   uint64_t value_ex = 0;
   uint64_t consumed = 0;

   uint64_t average() const { return integer_divide_ceil(value_ex, Precision); }

   void add(uint64_t units, uint32_t ordinal, uint32_t window_size) {
      // Every check precedes every store, so a throw leaves the accumulator as it was.
      if (units > max_raw_value) detail::throw_product_exceeds_precision();
      if (std::numeric_limits<uint64_t>::max() - consumed < units) detail::throw_tracked_usage_overflow();
      if (window_size == 0) detail::throw_zero_window();

      const auto contribution_wide = integer_divide_ceil(
          static_cast<unsigned __int128>(units) * Precision, static_cast<unsigned __int128>(window_size));
      const auto contribution = static_cast<uint64_t>(contribution_wide);  // fits: units <= max_raw_value
      if (std::numeric_limits<uint64_t>::max() - value_ex < contribution)
         detail::throw_accumulated_value_overflow();

      uint64_t next_value = value_ex;
      uint64_t next_consumed = consumed;
      if (last_ordinal != ordinal) {
         if (ordinal < last_ordinal) detail::throw_ordinal_backwards();
         if (static_cast<uint64_t>(last_ordinal) + window_size > ordinal) {
            const uint32_t delta = ordinal - last_ordinal;  // 0 < delta < window_size
            next_value = value_ex * ratio<uint64_t>{window_size - delta, window_size};
         } else {
            next_value = 0;
         }
         next_consumed = integer_divide_ceil(next_value, Precision);
      }
      // The overflow test above uses the undecayed value, which bounds the decayed one.
      last_ordinal = ordinal;
      consumed = next_consumed + units;
      value_ex = next_value + contribution;
   }

   friend bool operator==(const exponential_moving_average_accumulator&,
                          const exponential_moving_average_accumulator&) = default;
};

}  // namespace korvo::chain::resource_limits::impl

namespace korvo::chain::resource_limits {

using usage_accumulator = impl::exponential_moving_average_accumulator<1000000>;
using ratio = impl::ratio<uint64_t>;

}  // namespace korvo::chain::resource_limits

// Packed forms: fields in order, fixed-width little-endian, nothing between them (16 and 20 bytes).
JX_REFLECT(korvo::chain::resource_limits::ratio, (numerator)(denominator))
JX_REFLECT(korvo::chain::resource_limits::usage_accumulator, (last_ordinal)(value_ex)(consumed))
