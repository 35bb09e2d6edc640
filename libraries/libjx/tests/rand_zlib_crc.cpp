// Random bytes, zlib streams and CRC-32C.
#define OPENSSL_SUPPRESS_DEPRECATED // the failing generator below uses the legacy method hook
#include <jx/crypto/crc.hpp>
#include <jx/crypto/rand.hpp>
#include <jx/crypto/zlib.hpp>

#include <jx/exception/exception.hpp>
#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- random bytes ----------------------------------------------------------------------------

TEST(rand_bytes, fills_the_whole_buffer_and_nothing_else) {
   // Both generators pass through identical checks; the braced list compiles only while the two
   // functions share one signature.
   for (auto fill : {&jx::rand_bytes, &jx::rand_pseudo_bytes}) {
      // Two 64-byte draws: equal draws or a byte left untouched would show.
      std::vector<char> a(66, '\x00'), b(66, '\x00');
      // Drawing starts at offset 1 of 66 bytes, which leaves bytes 0 and 65 as guards on either
      // side of the 64 requested. The front and back checks below would catch a write that begins
      // early or runs over.
      fill(a.data() + 1, 64);
      fill(b.data() + 1, 64);
      EXPECT_NE(std::memcmp(a.data() + 1, b.data() + 1, 64), 0);
      EXPECT_EQ(a.front(), 0);
      EXPECT_EQ(a.back(), 0);
      // Every byte is written: across four draws into a zeroed buffer each position turns
      // non-zero at least once (a position staying zero by chance: 64 * 2^-32).
      std::vector<unsigned char> seen(64, 0);
      for (int attempt = 0; attempt < 4; ++attempt) {
         std::vector<char> draw(64, '\0');
         fill(draw.data(), 64);
         // OR-ing the draws together means a position ends at zero only if all four draws gave
         // zero there, so one legitimate zero byte does not fail the test.
         for (size_t i = 0; i < 64; ++i)
            seen[i] |= static_cast<unsigned char>(draw[i]);
      }
      for (size_t i = 0; i < 64; ++i)
         EXPECT_NE(seen[i], 0) << "byte " << i;

      // A request for zero bytes must succeed and leave the byte at the given address alone.
      char untouched = 'k';
      EXPECT_NO_THROW(fill(&untouched, 0));
      EXPECT_EQ(untouched, 'k');
   }
}

// A RAND_METHOD callback reports success with 1, so returning 0 without touching the buffer
// simulates a generator that has failed.
int failing_bytes(unsigned char*, int) { return 0; }
int failing_status() { return 0; }

TEST(rand_bytes, a_failing_generator_is_reported) {
   // Value initialisation leaves the hooks not set below null.
   RAND_METHOD failing{};
   failing.bytes = failing_bytes;
   failing.pseudorand = failing_bytes;
   failing.status = failing_status;
   const RAND_METHOD* previous = RAND_get_rand_method();
   ASSERT_EQ(RAND_set_rand_method(&failing), 1);
   char buf[32];
   for (auto fill : {&jx::rand_bytes, &jx::rand_pseudo_bytes}) {
      try {
         fill(buf, 32);
         ADD_FAILURE() << "failure not reported";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), 0);
         ASSERT_EQ(e.get_log().size(), 1u);
         const jx::log_message& m = e.get_log().front();
         EXPECT_EQ(m.get_format(), "Error calling OpenSSL's RAND_bytes(): ${code}");
         EXPECT_TRUE(m.get_data()["code"].is_uint64() || m.get_data()["code"].is_int64());
         // The same expectations run for both functions, so a failed rand_pseudo_bytes must also
         // be reported under the name rand_bytes.
         EXPECT_EQ(m.get_context().get_method(), "rand_bytes");
         // This pins the source line the message is raised from. Adding or removing lines above
         // that place means updating the number here.
         EXPECT_EQ(m.get_context().get_line_number(), 13u);
         EXPECT_EQ(m.get_context().get_log_level(), jx::log_level::error);
      }
   }
   // OpenSSL keeps the pointer it is given, and `failing` is a local of this test, so the earlier
   // table goes back in. The draw that follows shows that the normal generator answers again.
   RAND_set_rand_method(previous);
   EXPECT_NO_THROW(jx::rand_bytes(buf, 32));
}

// ---- zlib ------------------------------------------------------------------------------------

std::string inflate_all(const std::string& z) {
   // Zeroed fields matter to inflateInit: null allocator hooks select zlib's own allocation, and
   // no input is pending yet.
   z_stream s{};
   EXPECT_EQ(inflateInit(&s), Z_OK);
   std::string out;
   s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
   s.avail_in = static_cast<uInt>(z.size());
   char buf[16384];
   int rc;
   // Each pass offers a fresh 16 KiB window and appends only the part that was filled. Z_OK means
   // progress was made; a truncated stream ends in Z_BUF_ERROR rather than looping for ever, and
   // the check after the loop then reports it.
   do {
      s.next_out = reinterpret_cast<Bytef*>(buf);
      s.avail_out = sizeof(buf);
      rc = inflate(&s, Z_NO_FLUSH);
      out.append(buf, sizeof(buf) - s.avail_out);
   } while (rc == Z_OK);
   EXPECT_EQ(rc, Z_STREAM_END) << "the stream must be complete";
   EXPECT_EQ(s.avail_in, 0u) << "nothing may follow the stream";
   inflateEnd(&s);
   return out;
}

TEST(zlib_compress, empty_input_is_a_complete_stream) {
   // The length 8 is passed explicitly because the literal contains zero bytes; read as a C string
   // it would stop after three.
   EXPECT_EQ(jx::zlib_compress(""), std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
}

TEST(zlib_compress, round_trips_through_a_standard_inflater) {
   // A fixed seed gives the same megabyte of noise on every run, so a failure can be reproduced.
   std::mt19937_64 rng(7);
   std::string noise(1 << 20, '\0');
   for (auto& c : noise)
      c = static_cast<char>(rng());
   std::string binary;
   for (int i = 0; i < 5000; ++i)
      binary += std::string("\0\x01\xff\x7f", 4) + std::to_string(i);
   const std::vector<std::pair<const char*, std::string>> cases = {
       {"one byte", "x"},
       {"text", "{\"version\":\"1.1\",\"host\":\"node\",\"short_message\":\"hello\"}"},
       {"embedded NUL and high bytes", binary},
       {"compressible, larger than the buffer", std::string(10 << 20, 'z')},
       {"incompressible", noise},
   };
   for (const auto& [name, input] : cases) {
      SCOPED_TRACE(name);
      const std::string z = jx::zlib_compress(input);
      // Fatal on purpose, since the next two checks index the first two bytes.
      ASSERT_GE(z.size(), 2u);
      EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
      EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x9c);
      EXPECT_EQ(inflate_all(z), input);
   }
   // Deflate shrinks data by at most about 1032 to 1, so 10 MiB takes at least some 10 KB. The 64
   // KiB bound leaves room for tuning but fails if the data is merely stored.
   EXPECT_LT(jx::zlib_compress(std::string(10 << 20, 'z')).size(), size_t(64 << 10));
}

// ---- CRC-32C ---------------------------------------------------------------------------------

// Bit at a time, straight from the polynomial.
uint32_t crc_reference(uint32_t crc, const unsigned char* p, size_t n) {
   // Takes and returns the raw register, with no inversion at either end, so results compare
   // directly with crc32cSlicingBy8. For register 0 and the byte 1, the first step finds the low
   // bit set and yields 0x82F63B78, the second only shifts to 0x417B1DBC, and after eight steps
   // the register is 0xf26b8303.
   for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int k = 0; k < 8; ++k)
         crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
   }
   return crc;
}

// The published checksum starts from an all-ones register and inverts the result. crc32cSlicingBy8
// does neither, so both are added here.
uint32_t standard_crc32c(const std::vector<unsigned char>& data) {
   return crc32cSlicingBy8(0xffffffffu, data.data(), data.size()) ^ 0xffffffffu;
}

TEST(crc32c, rfc3720_examples) {
   std::vector<unsigned char> inc(32), dec(32);
   for (int i = 0; i < 32; ++i) {
      inc[i] = static_cast<unsigned char>(i);
      dec[i] = static_cast<unsigned char>(31 - i);
   }
   const std::vector<unsigned char> read_pdu = {
       0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18,
       0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
   const std::vector<std::pair<const char*, std::pair<std::vector<unsigned char>, uint32_t>>> cases = {
       {"32 zeros", {std::vector<unsigned char>(32, 0x00), 0x8a9136aau}},
       {"32 ones", {std::vector<unsigned char>(32, 0xff), 0x62a8ab43u}},
       {"incrementing", {inc, 0x46dd794eu}},
       {"decrementing", {dec, 0x113fdb5cu}},
       {"iSCSI read command", {read_pdu, 0xd9963a56u}},
       {"check string", {std::vector<unsigned char>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xe3069283u}},
   };
   for (const auto& [name, c] : cases) {
      SCOPED_TRACE(name);
      EXPECT_EQ(standard_crc32c(c.first), c.second);
   }
}

TEST(crc32c, register_is_used_without_inversion) {
   // With a zero register one byte is a plain table lookup.
   const unsigned char one = 1;
   EXPECT_EQ(crc32cSlicingBy8(0, &one, 1), 0xf26b8303u);
   EXPECT_EQ(crc32cSlicingBy8(0, nullptr, 0), 0u);
   // With length 0 the register comes back unchanged and the null pointer is never read.
   EXPECT_EQ(crc32cSlicingBy8(0x12345678u, nullptr, 0), 0x12345678u);
   // Zero bytes leave a zero register at zero, which is why the standard form starts from all
   // ones: otherwise leading zeros would not affect the checksum.
   const unsigned char zeros[16] = {};
   EXPECT_EQ(crc32cSlicingBy8(0, zeros, sizeof(zeros)), 0u);
}

TEST(crc32c, any_alignment_and_any_split_give_the_same_register) {
   std::mt19937 rng(3);
   std::vector<unsigned char> buf(600);
   for (auto& b : buf)
      b = static_cast<unsigned char>(rng());
   // Eight consecutive offsets cover every alignment modulo 8, wherever the vector's storage
   // begins. The furthest read ends at 7 + 512 = 519, inside the 600 bytes.
   for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t len : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 255u, 512u}) {
         SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(len));
         const unsigned char* p = buf.data() + offset;
         const uint32_t expected = crc_reference(0xdeadbeefu, p, len);
         EXPECT_EQ(crc32cSlicingBy8(0xdeadbeefu, p, len), expected);
         // The cuts include an empty first part and an empty second part; for length 9 they are 0,
         // 3, 4 and 9. Feeding the first result into the second call works because the register is
         // never inverted between calls.
         for (size_t cut : {size_t(0), len / 3, len / 2, len}) {
            const uint32_t first = crc32cSlicingBy8(0xdeadbeefu, p, cut);
            EXPECT_EQ(crc32cSlicingBy8(first, p + cut, len - cut), expected) << "cut " << cut;
         }
      }
   }
}

TEST(crc32c, sixty_four_bit_step_matches_eight_bytes) {
   std::mt19937_64 rng(11);
   for (int i = 0; i < 200; ++i) {
      const uint64_t c = rng() & 0xffffffffu;
      const uint64_t v = rng();
      unsigned char bytes[8];
      // The low byte of the word goes first, so the byte-wise functions see the value in the order
      // the 64-bit step consumes it.
      for (int k = 0; k < 8; ++k)
         bytes[k] = static_cast<unsigned char>(v >> (8 * k));
      const uint64_t r = mm_crc32_u64(c, v);
      EXPECT_EQ(r, crc32cSlicingBy8(static_cast<uint32_t>(c), bytes, 8));
      EXPECT_EQ(r, crc_reference(static_cast<uint32_t>(c), bytes, 8));
      EXPECT_EQ(r >> 32, 0u);
      // The high half of the register argument is ignored.
      EXPECT_EQ(mm_crc32_u64(c | (rng() << 32), v), r);
   }
}

} // namespace
