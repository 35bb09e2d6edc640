/*
 * Computes CRC-32C in software, eight bytes at a time, from tables built at compile time. Both
 * public functions share crc_group, and the slicing one handles odd bytes at either end singly.
 * Neither inverts the CRC at the start or end, so callers who need the standard checksum do that
 * themselves.
 */
#include <jx/crypto/crc.hpp>

#include <array>
#include <bit>
#include <cstring>

namespace {

using crc_table = std::array<uint32_t, 256>;

// T0 is the byte table of the reflected polynomial; Tk advances T(k-1) by one more zero byte.
constexpr std::array<crc_table, 8> make_tables() {
   std::array<crc_table, 8> t{};
   for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int i = 0; i < 8; ++i)
         c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][b] = c;
   }
   for (size_t k = 1; k < 8; ++k)
      for (uint32_t b = 0; b < 256; ++b)
         t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
   return t;
}

// tables[0] .. tables[7] are the usual crc_tableil8_o32 .. crc_tableil8_o88.
constexpr auto tables = make_tables();

static_assert(std::endian::native == std::endian::little, "groups are loaded as little-endian words");

} // namespace

static_assert(tables[0][1] == 0xf26b8303u);

namespace {

inline uint32_t crc_byte(uint32_t crc, unsigned char b) noexcept {
   return tables[0][(crc ^ b) & 0xff] ^ (crc >> 8);
}

// One step over eight bytes; `p` points at them.
inline uint32_t crc_group(uint32_t crc, const unsigned char* p) noexcept {
   uint32_t low;
   std::memcpy(&low, p, 4);
   // The CRC affects only the first four bytes. The first byte has seven more after it, hence
   // tables[7]; the last has none and uses tables[0].
   crc ^= low;
   return tables[7][crc & 0xff] ^ tables[6][(crc >> 8) & 0xff] ^ tables[5][(crc >> 16) & 0xff] ^
          tables[4][crc >> 24] ^ tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
}

} // namespace

uint32_t crc32cSlicingBy8(uint32_t crc, const void* data, size_t len) {
   const auto* p = static_cast<const unsigned char*>(data);
   // Single bytes up to a 4-byte boundary; this affects speed, not the result.
   while (len > 0 && reinterpret_cast<uintptr_t>(p) % 4 != 0) {
      crc = crc_byte(crc, *p++);
      --len;
   }
   while (len >= 8) {
      crc = crc_group(crc, p);
      p += 8;
      len -= 8;
   }
   while (len > 0) {
      crc = crc_byte(crc, *p++);
      --len;
   }
   return crc;
}

uint64_t mm_crc32_u64(uint64_t crc, uint64_t v) {
   unsigned char bytes[8];
   for (int i = 0; i < 8; ++i)
      bytes[i] = static_cast<unsigned char>(v >> (8 * i));
   // Only the low 32 bits of crc count, and v is taken lowest byte first.
   return crc_group(static_cast<uint32_t>(crc), bytes);
}
