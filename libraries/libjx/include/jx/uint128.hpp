#pragma once
// An unsigned 128-bit integer of two 64-bit halves; all arithmetic is modulo 2^128.

#include <compare>
#include <concepts>
#include <type_traits>
#include <cstdint>
#include <string>

namespace jx {

class bigint;
class variant;

class uint128 {
public:
   uint64_t hi = 0;
   uint64_t lo = 0;

   constexpr uint128() noexcept = default;
   /// Any built-in integer; negative values wrap to their two's complement.
   template <std::integral T>
   constexpr uint128(T v) noexcept : lo(static_cast<uint64_t>(v)) {
      if constexpr (std::is_signed_v<T>)
         hi = v < 0 ? ~uint64_t(0) : 0;
   }
   constexpr uint128(uint64_t h, uint64_t l) noexcept : hi(h), lo(l) {}
   constexpr uint128(unsigned __int128 v) noexcept : hi(static_cast<uint64_t>(v >> 64)), lo(static_cast<uint64_t>(v)) {}

   /// Parses decimal, "0x" hexadecimal or leading-"0" octal text with an optional '-';
   /// stops at the first character that is no digit of the radix; never throws.
   uint128(const std::string& text);
   uint128(const char* text) : uint128(std::string(text)) {}
   /// The big integer's decimal text, parsed as above (negative values wrap).
   uint128(const bigint& value);

   explicit operator std::string() const;
   explicit operator bigint() const;
   constexpr explicit operator bool() const noexcept { return hi != 0 || lo != 0; }
   constexpr explicit operator unsigned __int128() const noexcept {
      return (static_cast<unsigned __int128>(hi) << 64) | lo;
   }

   /// The value as a 32-bit number; asserts that it fits.
   uint32_t to_integer() const;
   constexpr uint64_t low_bits() const noexcept { return lo; }
   constexpr uint64_t high_bits() const noexcept { return hi; }

   constexpr bool operator!() const noexcept { return hi == 0 && lo == 0; }
   constexpr uint128 operator~() const noexcept { return uint128(~hi, ~lo); }
   constexpr uint128 operator-() const noexcept { return ++(~*this); }
   constexpr uint128 operator+() const noexcept { return *this; }

   constexpr uint128& operator++() noexcept {
      hi += (++lo == 0);
      return *this;
   }
   constexpr uint128& operator--() noexcept {
      hi -= (lo-- == 0);
      return *this;
   }
   constexpr uint128 operator++(int) noexcept { auto t = *this; ++*this; return t; }
   constexpr uint128 operator--(int) noexcept { auto t = *this; --*this; return t; }

   constexpr uint128& operator|=(const uint128& u) noexcept { hi |= u.hi; lo |= u.lo; return *this; }
   constexpr uint128& operator&=(const uint128& u) noexcept { hi &= u.hi; lo &= u.lo; return *this; }
   constexpr uint128& operator^=(const uint128& u) noexcept { hi ^= u.hi; lo ^= u.lo; return *this; }

   constexpr uint128& operator+=(const uint128& u) noexcept {
      const uint64_t old = lo;
      lo += u.lo;
      hi += u.hi + (lo < old);
      return *this;
   }
   constexpr uint128& operator-=(const uint128& u) noexcept {
      const uint64_t old = lo;
      lo -= u.lo;
      hi -= u.hi + (lo > old);
      return *this;
   }
   uint128& operator*=(const uint128& u) noexcept;
   /// Throws std::overflow_error "Division by zero." for a zero divisor (value unchanged).
   uint128& operator/=(const uint128& u);
   /// Throws std::domain_error "divide by zero" for a zero divisor.
   uint128& operator%=(const uint128& u);
   /// Counts of 128 and more give zero.
   uint128& operator<<=(const uint128& count) noexcept;
   uint128& operator>>=(const uint128& count) noexcept;

   friend constexpr bool operator==(const uint128& a, const uint128& b) noexcept = default;
   friend constexpr std::strong_ordering operator<=>(const uint128& a, const uint128& b) noexcept {
      if (auto c = a.hi <=> b.hi; c != 0)
         return c;
      return a.lo <=> b.lo;
   }

   friend uint128 operator+(uint128 a, const uint128& b) noexcept { return a += b; }
   friend uint128 operator-(uint128 a, const uint128& b) noexcept { return a -= b; }
   friend uint128 operator*(uint128 a, const uint128& b) noexcept { return a *= b; }
   friend uint128 operator/(uint128 a, const uint128& b) { return a /= b; }
   friend uint128 operator%(uint128 a, const uint128& b) { return a %= b; }
   friend uint128 operator|(uint128 a, const uint128& b) noexcept { return a |= b; }
   friend uint128 operator&(uint128 a, const uint128& b) noexcept { return a &= b; }
   friend uint128 operator^(uint128 a, const uint128& b) noexcept { return a ^= b; }
   friend uint128 operator<<(uint128 a, const uint128& b) noexcept { return a <<= b; }
   friend uint128 operator>>(uint128 a, const uint128& b) noexcept { return a >>= b; }

   /// The exact 256-bit product a * b: high 128 bits into result_hi, low into result_lo.
   static void full_product(const uint128& a, const uint128& b, uint128& result_hi, uint128& result_lo);

   /// Number of one bits, 0 to 128.
   uint32_t popcount() const noexcept;
};

/// Long division; quotient and remainder may alias the numerator. Throws std::domain_error
/// "divide by zero" for a zero denominator.
void divide(const uint128& numerator, const uint128& denominator, uint128& quotient, uint128& remainder);

/// The decimal text as a string variant.
void to_variant(const uint128& value, variant& v);
/// The variant's as_string text, parsed as by the text constructor.
void from_variant(const variant& v, uint128& value);

} // namespace jx
