/*
 * Streaming SHA-256 together with hex conversion helpers. update gathers bytes in a 64-byte buffer
 * and runs transform on each full block; digest pads the rest, runs the last block or two and
 * writes out the state. The object carries the chaining state, the partial block and a bit count
 * between calls, so bytes must arrive in message order and before digest.
 */
#include <bls12-381/sha256.hpp>

#include <jx/crypto/hex_pairs.hpp>

#include <cstring>

namespace bls12_381 {

const std::array<uint32_t, 64> sha256::K = {
   0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
   0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
   0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
   0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
   0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
   0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
   0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
   0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

sha256::sha256() : buffer{}, bufferLength(0), bitLength(0) {
   static constexpr uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
   std::memcpy(state, init, sizeof(state));
}

sha256::~sha256() {
   // Writing through volatile pointers keeps the compiler from dropping these stores to an object
   // that is about to die.
   volatile uint8_t* b = buffer;
   for (size_t i = 0; i < sizeof(buffer); ++i) b[i] = 0;
   volatile uint32_t* st = state;
   for (size_t i = 0; i < 8; ++i) st[i] = 0;
}

void sha256::update(const unsigned char* data, size_t len) {
   for (size_t i = 0; i < len; ++i) {
      buffer[bufferLength++] = data[i];
      if (bufferLength == 64) {
         transform();
         // Only whole blocks are counted here; pad adds the bits of the partial block. Between
         // calls bufferLength stays below 64.
         bitLength += 512;
         bufferLength = 0;
      }
   }
}

void sha256::update(const std::string& s) { update(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

void sha256::transform() {
   uint32_t m[64];
   for (int i = 0; i < 16; ++i) {
      // Message words are big-endian, so they are assembled byte by byte regardless of the host's
      // byte order.
      m[i] = (uint32_t{buffer[4 * i]} << 24) | (uint32_t{buffer[4 * i + 1]} << 16) |
             (uint32_t{buffer[4 * i + 2]} << 8) | uint32_t{buffer[4 * i + 3]};
   }
   for (int i = 16; i < 64; ++i) m[i] = sig1(m[i - 2]) + m[i - 7] + sig0(m[i - 15]) + m[i - 16];
   uint32_t s[8];
   std::memcpy(s, state, sizeof(s));
   for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = s[7] + (rotr(s[4], 6) ^ rotr(s[4], 11) ^ rotr(s[4], 25)) + choose(s[4], s[5], s[6]) +
                          K[static_cast<size_t>(i)] + m[i];
      const uint32_t t2 = (rotr(s[0], 2) ^ rotr(s[0], 13) ^ rotr(s[0], 22)) + majority(s[0], s[1], s[2]);
      // The registers shift from the end so that each is copied before it is overwritten. All sums
      // wrap modulo 2^32, as the algorithm requires.
      s[7] = s[6];
      s[6] = s[5];
      s[5] = s[4];
      s[4] = s[3] + t1;
      s[3] = s[2];
      s[2] = s[1];
      s[1] = s[0];
      s[0] = t1 + t2;
   }
   for (int i = 0; i < 8; ++i) state[i] += s[i];
}

void sha256::pad() {
   uint32_t i = bufferLength;
   buffer[i++] = 0x80;
   // The 0x80 marker and the 8-byte length must both fit. With 55 bytes buffered the marker takes
   // index 55 and one block is enough; with 56 the length moves to a second block, zeroed up to
   // index 56.
   if (bufferLength < 56) {
      while (i < 56) buffer[i++] = 0;
   } else {
      while (i < 64) buffer[i++] = 0;
      transform();
      std::memset(buffer, 0, 56);
   }
   bitLength += uint64_t{8} * bufferLength;
   // The length is stored big-endian in the last eight bytes. For the message "abc" it is 24, so
   // buffer[63] is 24 and the other seven are 0.
   for (int k = 0; k < 8; ++k) buffer[63 - k] = static_cast<uint8_t>(bitLength >> (8 * k));
   transform();
}

// Call this once per object: padding changes the state and nothing resets it, so a second call
// hashes another padded block and gives a different result. out needs room for 32 bytes.
void sha256::digest(unsigned char* out) {
   pad();
   for (int i = 0; i < 8; ++i)
      for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<unsigned char>(state[i] >> (24 - 8 * k));
}

std::array<unsigned char, 32> sha256::digest() {
   std::array<unsigned char, 32> out{};
   digest(out.data());
   return out;
}

// Writes the current state without padding, so it equals the message digest only after digest has
// run.
void sha256::revert(std::array<unsigned char, 32>& out) const {
   for (int i = 0; i < 8; ++i)
      for (int k = 0; k < 4; ++k) out[static_cast<size_t>(4 * i + k)] = static_cast<unsigned char>(state[i] >> (24 - 8 * k));
}

std::string sha256::toString(const std::array<unsigned char, 32>& digest) {
   std::string out;
   jx::append_hex(out, digest.data(), digest.size());
   return out;
}

std::string bytesToHex(std::span<const unsigned char> bytes) {
   std::string out = "0x";
   jx::append_hex(out, bytes.data(), bytes.size());
   return out;
}

namespace {
// ((c mod 32) + 9) mod 25 on c as a signed 8-bit number, remainders toward zero.
int hex_value(char ch) {
   // The cast gives the same result whether plain char is signed or unsigned on the platform.
   const int c = static_cast<int8_t>(ch);
   // '0' is 48: 16 + 9 = 25, giving 0. 'a' (97) and 'A' (65) both leave 1, giving 10. Other
   // characters are not rejected: 'g' gives 16.
   return ((c % 32) + 9) % 25;
}
} // namespace

std::vector<uint8_t> hexToBytes(std::string_view text) {
   size_t pos = 0;
   if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') pos = 2;
   // An odd length yields an empty vector, the same result as empty input or a bare "0x". The
   // two-character prefix does not affect parity, so testing the full size is enough.
   if (text.size() % 2 != 0) return {};
   std::vector<uint8_t> out;
   out.reserve((text.size() - pos) / 2);
   for (; pos + 1 < text.size(); pos += 2) {
      const int v = 16 * hex_value(text[pos]) + hex_value(text[pos + 1]);
      // Characters outside the hex digits can push v beyond a byte, so only the low eight bits are
      // kept: "gg" gives 272, stored as 16.
      out.push_back(static_cast<uint8_t>(v & 0xff));
   }
   return out;
}

} // namespace bls12_381
