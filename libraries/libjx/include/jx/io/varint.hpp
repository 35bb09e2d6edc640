#pragma once
// 32-bit integers whose packed form is variable length: jx::unsigned_int as unsigned
// LEB128 and jx::signed_int zigzag-mapped, then as unsigned LEB128. Every length, count
// and tagged-union index of the packed form is a jx::unsigned_int.

#include <compare>
#include <cstdint>
#include <type_traits>

namespace jx {

struct unsigned_int {
   constexpr unsigned_int(uint32_t v = 0) noexcept : value(v) {}

   /// Keeps the low 32 bits of wider or signed integers, as every narrowing of the system does.
   template <typename T>
      requires(std::is_integral_v<T> && !std::is_same_v<T, uint32_t>)
   constexpr unsigned_int(T v) noexcept : value(static_cast<uint32_t>(v)) {}

   constexpr operator uint32_t() const noexcept { return value; }

   constexpr unsigned_int& operator=(uint32_t v) noexcept {
      value = v;
      return *this;
   }

   friend constexpr bool operator==(const unsigned_int& a, const unsigned_int& b) noexcept {
      return a.value == b.value;
   }
   friend constexpr auto operator<=>(const unsigned_int& a, const unsigned_int& b) noexcept {
      return a.value <=> b.value;
   }

   uint32_t value;
};

struct signed_int {
   constexpr signed_int(int32_t v = 0) noexcept : value(v) {}

   constexpr operator int32_t() const noexcept { return value; }

   constexpr signed_int& operator=(int32_t v) noexcept {
      value = v;
      return *this;
   }

   friend constexpr bool operator==(const signed_int& a, const signed_int& b) noexcept {
      return a.value == b.value;
   }
   friend constexpr auto operator<=>(const signed_int& a, const signed_int& b) noexcept {
      return a.value <=> b.value;
   }

   int32_t value;
};

namespace detail {

/// Zigzag: 0, -1, 1, -2 become 0, 1, 2, 3. Computed in unsigned arithmetic, so no value overflows.
constexpr uint32_t zigzag_encode(int32_t v) noexcept {
   const uint32_t u = static_cast<uint32_t>(v);
   return (u << 1) ^ (0u - (u >> 31));
}
constexpr int32_t zigzag_decode(uint32_t u) noexcept {
   return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1u)));
}

/// Number of LEB128 bytes of a 32-bit value: 1 to 5.
constexpr uint32_t varuint32_size(uint32_t v) noexcept {
   uint32_t n = 1;
   while (v >= 0x80) {
      v >>= 7;
      ++n;
   }
   return n;
}

}  // namespace detail
}  // namespace jx
