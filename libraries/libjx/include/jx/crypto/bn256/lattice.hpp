#pragma once
// Signed 512-bit integers and the GLV lattice that splits a G1 scalar into two
// halves of about 128 bits.

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace bn256 {

/// Two's complement 512-bit integer, eight limbs least significant first;
/// arithmetic wraps modulo 2^512.
struct int512_t {
   std::array<uint64_t, 8> limbs{};

   constexpr int512_t() = default;
   constexpr int512_t(const std::array<uint64_t, 4>& v) : limbs{v[0], v[1], v[2], v[3], 0, 0, 0, 0} {}
   constexpr explicit int512_t(const std::array<uint64_t, 8>& v) : limbs(v) {}

   constexpr bool is_negative() const { return (limbs[7] >> 63) != 0; }
   constexpr bool is_zero() const {
      uint64_t acc = 0;
      for (uint64_t l : limbs)
         acc |= l;
      return acc == 0;
   }
   /// Bit i (0..511); bits beyond 511 read as clear.
   constexpr bool bit(unsigned i) const { return i < 512 && ((limbs[i / 64] >> (i % 64)) & 1) != 0; }
   /// Index of the highest set bit plus one; 0 for zero.
   unsigned bit_length() const;

   friend bool operator==(const int512_t&, const int512_t&) = default;
};

int512_t operator-(const int512_t& a);
int512_t operator+(const int512_t& a, const int512_t& b);
int512_t operator-(const int512_t& a, const int512_t& b);
int512_t operator*(const int512_t& a, const int512_t& b);
bool operator<(const int512_t& a, const int512_t& b);
inline bool operator>(const int512_t& a, const int512_t& b) { return b < a; }

/// Truncated division (quotient rounded toward zero); the remainder takes the
/// dividend's sign. The divisor must not be zero.
std::pair<int512_t, int512_t> divmod(int512_t a, const int512_t& b);

template <std::size_t N>
struct lattice;

template <>
struct lattice<2> {
   int512_t vectors[2][2];
   int512_t inverse[2];
   int512_t det;

   /// (k1, k2) with k1 + k2·λ ≡ k (mod r), both positive and below 2^129.
   std::pair<int512_t, int512_t> decompose(std::span<const uint64_t, 4> k) const;
};

extern const lattice<2> curve_lattice;

} // namespace bn256
