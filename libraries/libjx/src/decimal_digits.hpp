#pragma once
// Decimal digits of unsigned integers written straight into a buffer, two at a time from a
// table: the number writers of the JSON writer and of the fixed-notation double share them.

#include <cstdint>
#include <cstring>

namespace jx::decimal {

inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/// Writes v (below 100) as exactly 2 digits.
[[gnu::always_inline]] inline void write_2(char* out, uint32_t v) { std::memcpy(out, digit_pairs + 2 * v, 2); }

/// Writes v (below 10^8) as exactly 8 digits, with leading zeros.
[[gnu::always_inline]] inline void write_8(char* out, uint32_t v) {
   const uint32_t hi = v / 10000, lo = v % 10000;
   write_2(out, hi / 100);
   write_2(out + 2, hi % 100);
   write_2(out + 4, lo / 100);
   write_2(out + 6, lo % 100);
}

/// Writes v (below 10^8) without leading zeros; returns the end.
[[gnu::always_inline]] inline char* write_short(char* out, uint32_t v) {
   const int n = v < 10000 ? (v < 100 ? (v < 10 ? 1 : 2) : (v < 1000 ? 3 : 4))
                           : (v < 1000000 ? (v < 100000 ? 5 : 6) : (v < 10000000 ? 7 : 8));
   char* const end = out + n;
   char*       q   = end;
   while (v >= 100) {
      q -= 2;
      write_2(q, v % 100);
      v /= 100;
   }
   if (v >= 10)
      write_2(q - 2, v);
   else
      q[-1] = static_cast<char>('0' + v);
   return end;
}

/// Writes v in decimal without leading zeros (at most 20 bytes); returns the end.
[[gnu::always_inline]] inline char* write_u64(char* out, uint64_t v) {
   constexpr uint64_t ten_to_8  = 100000000ull;
   constexpr uint64_t ten_to_16 = 10000000000000000ull;
   if (v < ten_to_8)
      return write_short(out, static_cast<uint32_t>(v));
   if (v < ten_to_16) {
      out = write_short(out, static_cast<uint32_t>(v / ten_to_8));
      write_8(out, static_cast<uint32_t>(v % ten_to_8));
      return out + 8;
   }
   out               = write_short(out, static_cast<uint32_t>(v / ten_to_16));
   const uint64_t lo = v % ten_to_16;
   write_8(out, static_cast<uint32_t>(lo / ten_to_8));
   write_8(out + 8, static_cast<uint32_t>(lo % ten_to_8));
   return out + 16;
}

/// Writes v in decimal with a leading '-' when negative (at most 20 bytes); returns the end.
[[gnu::always_inline]] inline char* write_i64(char* out, int64_t v) {
   *out = '-';
   // The magnitude in unsigned arithmetic, so INT64_MIN needs no special case.
   const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
   return write_u64(out + (v < 0), magnitude);
}

} // namespace jx::decimal
