#pragma once
// Small conversions shared by the bn256 tests.

#include <jx/crypto/bn256/gfp.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bn256_test {

inline int hex_digit(char c) {
   if (c >= '0' && c <= '9')
      return c - '0';
   if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
   if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
   throw std::invalid_argument("bad hex digit");
}

inline std::vector<uint8_t> from_hex(std::string_view hex) {
   if (hex.starts_with("0x"))
      hex.remove_prefix(2);
   if (hex.size() % 2 != 0)
      throw std::invalid_argument("odd hex length");
   std::vector<uint8_t> out;
   out.reserve(hex.size() / 2);
   for (size_t i = 0; i < hex.size(); i += 2)
      out.push_back(uint8_t(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1])));
   return out;
}

inline std::string to_hex(const uint8_t* data, size_t size) {
   static constexpr char digits[] = "0123456789abcdef";
   std::string out;
   for (size_t i = 0; i < size; ++i) {
      out.push_back(digits[data[i] >> 4]);
      out.push_back(digits[data[i] & 15]);
   }
   return out;
}
template <class Bytes>
std::string to_hex(const Bytes& b) {
   return to_hex(b.data(), b.size());
}

/// A 256-bit value from up to 64 hex digits (most significant first), limbs least significant first.
inline bn256::limbs4 limbs(std::string_view hex) {
   if (hex.starts_with("0x"))
      hex.remove_prefix(2);
   bn256::limbs4 out{};
   int bit = 0;
   for (size_t i = hex.size(); i-- > 0; bit += 4)
      out[size_t(bit / 64)] |= uint64_t(hex_digit(hex[i])) << (bit % 64);
   return out;
}

/// The Montgomery form of a plain hex value.
inline bn256::gfp mont(std::string_view hex) { return bn256::to_montgomery(limbs(hex)); }

} // namespace bn256_test
