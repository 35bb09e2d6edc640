/*
 * Converts a 128-bit unsigned integer, held as two 64-bit halves, to and from text, bigint and
 * variant, and supplies its compound arithmetic. Multiplication and /= go through the compiler's
 * native 128-bit type, while divide() shifts and subtracts with the class's own operators and
 * serves both %= and decimal printing. Text is the exchange form: to_variant writes decimal, and
 * from_variant and the bigint constructor both feed the parsing constructor.
 */
#include <jx/uint128.hpp>

#include <jx/crypto/bigint.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <bit>
#include <stdexcept>

namespace jx {

namespace {

using u128 = unsigned __int128;

constexpr u128 to_native(const uint128& v) noexcept { return (u128(v.hi) << 64) | v.lo; }
constexpr uint128 from_native(u128 v) noexcept { return uint128(uint64_t(v >> 64), uint64_t(v)); }

// Value of a digit character: '0'-'9' are 0-9, letters of either case are 10-35.
constexpr unsigned digit_value(char c) noexcept {
   if (c >= '0' && c <= '9')
      return unsigned(c - '0');
   if (c >= 'a' && c <= 'z')
      return unsigned(c - 'a' + 10);
   if (c >= 'A' && c <= 'Z')
      return unsigned(c - 'A' + 10);
   // Above each radix the parsing constructor uses, so its d >= radix test stops on such a
   // character too.
   return 99;
}

} // namespace

// Takes the leading run of digits and ignores what follows: "12z" gives 12, "017" gives 15, "0x1F"
// gives 31 and an empty string gives 0. A minus sign negates modulo 2^128, so "-1" becomes 2^128 -
// 1.
uint128::uint128(const std::string& text) {
   size_t i = 0;
   const size_t n = text.size();
   bool negative = false;
   if (i < n && text[i] == '-') {
      negative = true;
      ++i;
   }
   unsigned radix = 10;
   if (i < n && text[i] == '0') {
      if (n - i > 1 && text[i + 1] == 'x') {
         radix = 16;
         i += 2;
      } else {
         radix = 8;
         ++i;
      }
   }
   u128 value = 0;
   for (; i < n; ++i) {
      const unsigned d = digit_value(text[i]);
      if (d >= radix)
         break;
      value = value * radix + d; // unsigned: wraps modulo 2^128
   }
   if (negative)
      value = u128(0) - value;
   *this = from_native(value);
}

uint128::uint128(const bigint& value) : uint128(std::string(value)) {}

uint128::operator std::string() const {
   if (hi == 0 && lo == 0)
      return "0";
   static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
   // The largest value, 2^128 - 1, has 39 decimal digits. They come out lowest first, so the
   // buffer fills from its end.
   char buffer[40];
   char* p = buffer + sizeof(buffer);
   uint128 value = *this;
   const uint128 ten(10u);
   while (value.hi != 0 || value.lo != 0) {
      uint128 remainder;
      // value is numerator and quotient at once, which works because divide() copies its inputs
      // and writes its outputs last.
      divide(value, ten, value, remainder);
      *--p = digits[remainder.to_integer()];
   }
   return std::string(p, buffer + sizeof(buffer));
}

uint128::operator bigint() const {
   char bytes[16];
   for (int i = 0; i < 8; ++i) {
      // Big-endian: the top byte of hi lands in bytes[0], the low byte of lo in bytes[15].
      bytes[i] = static_cast<char>(hi >> (56 - 8 * i));
      bytes[8 + i] = static_cast<char>(lo >> (56 - 8 * i));
   }
   return bigint(bytes, sizeof(bytes));
}

uint32_t uint128::to_integer() const {
   JX_ASSERT(hi == 0);
   const uint32_t lo32 = static_cast<uint32_t>(lo);
   JX_ASSERT(lo == lo32);
   return lo32;
}

uint128& uint128::operator*=(const uint128& u) noexcept {
   *this = from_native(to_native(*this) * to_native(u));
   return *this;
}

uint128& uint128::operator/=(const uint128& u) {
   if (u.hi == 0 && u.lo == 0)
      throw std::overflow_error("Division by zero.");
   *this = from_native(to_native(*this) / to_native(u));
   return *this;
}

// A zero divisor raises divide()'s std::domain_error and leaves *this unchanged, whereas /= throws
// std::overflow_error.
uint128& uint128::operator%=(const uint128& u) {
   uint128 quotient;
   divide(*this, u, quotient, *this);
   return *this;
}

uint128& uint128::operator<<=(const uint128& count) noexcept {
   if (count.hi != 0 || count.lo > 127) {
      hi = lo = 0;
      return *this;
   }
   unsigned n = static_cast<unsigned>(count.lo);
   // Counts from 64 up first move a whole half: a shift by 68 sets hi = lo and lo = 0, then shifts
   // by the remaining 4.
   if (n >= 64) {
      hi = lo;
      lo = 0;
      n -= 64;
   }
   // With n at 0, lo >> (64 - n) would shift by the full width, which C++ leaves undefined.
   if (n != 0) {
      hi = (hi << n) | (lo >> (64 - n));
      lo <<= n;
   }
   return *this;
}

uint128& uint128::operator>>=(const uint128& count) noexcept {
   if (count.hi != 0 || count.lo > 127) {
      hi = lo = 0;
      return *this;
   }
   unsigned n = static_cast<unsigned>(count.lo);
   if (n >= 64) {
      lo = hi;
      hi = 0;
      n -= 64;
   }
   if (n != 0) {
      lo = (lo >> n) | (hi << (64 - n));
      hi >>= n;
   }
   return *this;
}

void uint128::full_product(const uint128& a, const uint128& b, uint128& result_hi, uint128& result_lo) {
   // Four 64x64 -> 128 partial products added at their positions with carries.
   const u128 ll = u128(a.lo) * b.lo;
   const u128 hl = u128(a.hi) * b.lo;
   const u128 lh = u128(a.lo) * b.hi;
   const u128 hh = u128(a.hi) * b.hi;

   const u128 mid = (ll >> 64) + uint64_t(hl) + uint64_t(lh); // at most 3 * (2^64 - 1)
   const uint64_t low_lo = uint64_t(ll);
   const uint64_t low_hi = uint64_t(mid);
   // The upper half of mid is the carry out of the low 128 bits.
   const u128 high = hh + (hl >> 64) + (lh >> 64) + (mid >> 64);

   result_lo = uint128(low_hi, low_lo);
   result_hi = from_native(high);
}

uint32_t uint128::popcount() const noexcept {
   return static_cast<uint32_t>(std::popcount(hi) + std::popcount(lo));
}

void divide(const uint128& numerator, const uint128& denominator, uint128& quotient, uint128& remainder) {
   if (denominator.hi == 0 && denominator.lo == 0)
      throw std::domain_error("divide by zero");
   uint128 n = numerator;
   uint128 d = denominator;
   uint128 bit(1u);
   uint128 answer;
   const uint64_t top = uint64_t(1) << 63;
   // Doubles d and bit together until d exceeds n; the top-bit test stops before a shift would
   // lose d's highest bit. For 7 / 2, d reaches 8 and bit 4; the loop below then subtracts 4 and
   // 2, leaving quotient 3 and remainder 1.
   while (n >= d && (d.hi & top) == 0) {
      d <<= 1u;
      bit <<= 1u;
   }
   while (bit) {
      if (n >= d) {
         n -= d;
         answer |= bit;
      }
      bit >>= 1u;
      d >>= 1u;
   }
   quotient = answer;
   remainder = n;
}

void to_variant(const uint128& value, variant& v) {
   v = std::string(value);
}

void from_variant(const variant& v, uint128& value) {
   value = uint128(v.as_string());
}

} // namespace jx
