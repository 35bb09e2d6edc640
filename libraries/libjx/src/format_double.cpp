// Doubles in fixed notation with 17 fraction digits: the text that dynamic values and JSON
// give every double. Most doubles are written from one 128-bit product; the rest (values of
// 2^64 and more, NaN and infinities) go through the standard library's exact conversion.
#include <jx/string.hpp>

#include "decimal_digits.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace jx {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t ten_to_17 = 100000000000000000ull;

/// Writes v (below 10^17) as exactly 17 digits, with leading zeros.
void write_17_digits(char* out, uint64_t v) {
   constexpr uint64_t ten_to_16 = 10000000000000000ull;
   out[0] = static_cast<char>('0' + v / ten_to_16);
   const uint64_t rest = v % ten_to_16;
   decimal::write_8(out + 1, static_cast<uint32_t>(rest / 100000000));
   decimal::write_8(out + 9, static_cast<uint32_t>(rest % 100000000));
}

}  // namespace

char* write_fixed17(char* out, double value) {
   const uint64_t bits = std::bit_cast<uint64_t>(value);
   const bool negative = (bits >> 63) != 0;
   const int biased = static_cast<int>((bits >> 52) & 0x7ff);
   const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
   // value = m * 2^e exactly.
   const uint64_t m = biased == 0 ? fraction : fraction | (uint64_t(1) << 52);
   const int e = biased == 0 ? -1074 : biased - 1075;
   if (biased == 0x7ff || (e > 0 && std::bit_width(m) + e > 64))
      return std::to_chars(out, out + max_fixed17_length, value, std::chars_format::fixed, 17).ptr;

   uint64_t whole = 0, digits = 0;
   if (e >= 0) {
      whole = m << e;
   } else if (e > -128) {
      // The whole part is m >> -e; the fraction f / 2^-e gives the digits as
      // f * 10^17 / 2^-e (a product below 2^110) with the dropped bits rounded half to even,
      // which may carry into the whole part.
      const int shift = -e;
      whole = shift < 64 ? m >> shift : 0;
      const uint64_t f = shift < 64 ? m & ((uint64_t(1) << shift) - 1) : m;
      const u128 scaled = u128(f) * ten_to_17;
      u128 q = scaled >> shift;
      const u128 rest = scaled & ((u128(1) << shift) - 1);
      const u128 half = u128(1) << (shift - 1);
      if (rest > half || (rest == half && (q & 1) != 0)) ++q;
      digits = static_cast<uint64_t>(q);
      if (digits == ten_to_17) {
         ++whole;
         digits = 0;
      }
   }
   // Below, e <= -128: the value is under 2^-75, far below half of the last digit; it rounds to 0.
   if (negative) *out++ = '-';
   out = decimal::write_u64(out, whole);
   *out++ = '.';
   write_17_digits(out, digits);
   return out + 17;
}

}  // namespace jx
