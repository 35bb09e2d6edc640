#pragma once
// The library's own SHA-256 and its hex helpers. A hash object is used once: digest() pads
// the state in place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bls12_381 {

class sha256 {
 public:
   sha256();
   // The block buffer and state may hold key-derived bytes (HMAC pads); they are wiped.
   ~sha256();
   sha256(const sha256&) = default;
   sha256& operator=(const sha256&) = default;

   void update(const unsigned char* data, size_t len);
   void update(const std::string& s);
   void digest(unsigned char* out);
   std::array<unsigned char, 32> digest();
   // The current state in digest byte order, without padding.
   void revert(std::array<unsigned char, 32>& out) const;
   static std::string toString(const std::array<unsigned char, 32>& digest);

   static uint32_t rotr(uint32_t x, uint32_t n) { return (x >> n) | (x << ((32 - n) & 31)); }
   static uint32_t choose(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
   static uint32_t majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
   static uint32_t sig0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
   static uint32_t sig1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

   static const std::array<uint32_t, 64> K;

 private:
   void transform();
   void pad();

   uint8_t buffer[64];
   uint32_t bufferLength;
   uint64_t bitLength;
   uint32_t state[8];
};

// "0x" followed by two lower-case hex digits per byte.
std::string bytesToHex(std::span<const unsigned char> bytes);
// Optional "0x" prefix, then pairs of hex digits; odd-length text gives an empty result.
std::vector<uint8_t> hexToBytes(std::string_view text);

} // namespace bls12_381
