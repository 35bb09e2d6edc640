/*
 * Checks the hex and Base64 converters against the RFC 4648 examples, hand-made edge cases and a
 * plain hex writer built on `snprintf`. The hex tests go from encoding to decoding, with its limit
 * on output room, its treatment of an odd digit and its exception. The Base64 tests take both
 * alphabets through encoding and decoding, pin down which irregular texts are accepted and which
 * throw, and end with the lookup tables. Random data comes from fixed seeds, so a failure can be
 * repeated.
 */
#include <jx/crypto/base64.hpp>
#include <jx/crypto/hex.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Gives the expected text the type the Base64 decoders return. A literal passed here ends at its
// first zero byte, while a `std::string` keeps its zeros.
std::vector<char> bytes(std::string_view s) { return std::vector<char>(s.begin(), s.end()); }

// ---- hex -------------------------------------------------------------------------------------

TEST(hex, rfc4648_base16_vectors) {
   const std::vector<std::pair<std::string, std::string>> vectors = {
       {"", ""}, {"f", "66"}, {"fo", "666f"}, {"foo", "666f6f"},
       {"foob", "666f6f62"}, {"fooba", "666f6f6261"}, {"foobar", "666f6f626172"},
   };
   for (const auto& [plain, hex] : vectors) {
      SCOPED_TRACE(plain);
      EXPECT_EQ(jx::to_hex(plain.data(), uint32_t(plain.size())), hex);
      char out[16] = {};
      EXPECT_EQ(jx::from_hex(hex, out, sizeof(out)), plain.size());
      EXPECT_EQ(std::string(out, plain.size()), plain);
      // Upper-case digits read the same.
      std::string upper = hex;
      // The cast matters because `toupper` is undefined for negative values other than EOF.
      for (auto& c : upper)
         c = char(std::toupper(static_cast<unsigned char>(c)));
      char out2[16] = {};
      EXPECT_EQ(jx::from_hex(upper, out2, sizeof(out2)), plain.size());
      EXPECT_EQ(std::string(out2, plain.size()), plain);
   }
}

TEST(hex, to_hex_of_all_byte_values) {
   std::vector<char> all;
   for (int i = 0; i < 256; ++i)
      all.push_back(char(i));
   const std::string h = jx::to_hex(all);
   ASSERT_EQ(h.size(), 512u);
   // Byte k takes the digits 2k and 2k + 1, so offset 254 starts at byte 127 (7f) and offset 506
   // at byte 253 (fd).
   EXPECT_EQ(h.substr(0, 6), "000102");
   EXPECT_EQ(h.substr(254, 6), "7f8081");
   EXPECT_EQ(h.substr(506), "fdfeff");
   // The `s` suffix keeps the leading zero byte, at which a plain literal would end when turned
   // into a string.
   EXPECT_EQ(jx::to_hex("\x00\xab\xff"s.data(), 3), "00abff");
   EXPECT_EQ(jx::to_hex(nullptr, 0), "");
}

/// Each byte as printf writes it: the text every writer of hex must give.
std::string printf_hex(const unsigned char* p, size_t n) {
   std::string s;
   // Two digits and the terminator. The bytes are unsigned, so 0xff prints as ff; a negative
   // `char` would be widened to eight digits and cut.
   char two[3];
   for (size_t i = 0; i < n; ++i) {
      std::snprintf(two, sizeof two, "%02x", p[i]);
      s += two;
   }
   return s;
}

// The shared writer runs sixteen bytes at a time and byte pairs for the rest: every length
// around those steps, from every offset of a buffer, writes exactly printf's digits and not a
// byte outside its room.
TEST(hex, write_hex_of_every_length_and_offset_writes_printfs_digits_in_its_room_alone) {
   std::mt19937 rng(104);
   std::vector<unsigned char> source(96 + 16);
   for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(rng());
   // Every byte value, in every lane of a sixteen-byte step.
   std::vector<unsigned char> all(256 + 15);
   for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i * 17 + (i >> 4));
   // Inside this loop `bytes` is the buffer pointer and hides the helper function of that name.
   for (const auto* bytes : {&source, &all}) {
      for (size_t offset = 0; offset < 16; ++offset) {
         // Lengths run up to the end of the buffer, so the longest reads stop exactly at its last
         // byte.
         for (size_t n = 0; offset + n <= bytes->size(); ++n) {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", " + std::to_string(n) + " bytes");
            const unsigned char* p = bytes->data() + offset;
            const std::string want = printf_hex(p, n);
            // One guard character stands before the digits and 33 after them. For n = 3 the room
            // is 40: index 0 is a guard, 1 to 6 take the digits, and 7 to 39 must still be '#'.
            std::string room(2 * n + 2 + 32, '#');
            const char* end = jx::write_hex(room.data() + 1, p, n);
            EXPECT_EQ(end, room.data() + 1 + 2 * n);
            EXPECT_EQ(room.substr(1, 2 * n), want);
            EXPECT_EQ(room[0], '#');
            EXPECT_EQ(room.substr(1 + 2 * n), std::string(room.size() - 1 - 2 * n, '#'));
            EXPECT_EQ(jx::to_hex(reinterpret_cast<const char*>(p), uint32_t(n)), want);
            std::string appended = "0x";
            // Appending must keep the text that is already there.
            jx::append_hex(appended, p, n);
            EXPECT_EQ(appended, "0x" + want);
         }
      }
   }
   for (int b = 0; b < 256; ++b) {
      const auto c = static_cast<unsigned char>(b);
      // The length is given, so the pair needs no terminator.
      EXPECT_EQ(std::string(jx::hex_pair(c), 2), printf_hex(&c, 1));
   }
}

TEST(hex, from_hex_table) {
   struct c {
      std::string text;
      size_t room;
      size_t written;
      std::vector<unsigned char> out;
   };
   // An odd last digit fills the high half of its byte, so "abc" gives ab c0. The room counts
   // output bytes: with room 2, "abcdef" stops after ab cd.
   const std::vector<c> cases = {
       {"0aBc", 8, 2, {0x0a, 0xbc}},
       {"abc", 8, 2, {0xab, 0xc0}},
       {"abcdef", 2, 2, {0xab, 0xcd}},
       {"ab", 0, 0, {}},
       {"", 4, 0, {}},
       {"a", 4, 1, {0xa0}},
       // Text past the room is never examined, bad characters included.
       {"00zz", 1, 1, {0x00}},
   };
   for (const auto& x : cases) {
      SCOPED_TRACE(x.text);
      // The filler 0x55 is none of the expected values, so a stray write shows. The buffer has
      // eight bytes, and no row may claim more room than that.
      std::vector<char> out(8, char(0x55));
      EXPECT_EQ(jx::from_hex(x.text, out.data(), x.room), x.written);
      for (size_t i = 0; i < x.out.size(); ++i)
         EXPECT_EQ(static_cast<unsigned char>(out[i]), x.out[i]) << i;
      // Nothing beyond the written bytes is touched.
      for (size_t i = x.written; i < out.size(); ++i)
         EXPECT_EQ(out[i], char(0x55)) << i;
   }
}

TEST(hex, bad_character_throws_after_writing_what_came_before) {
   char out[4] = {'x', 'x', 'x', 'x'};
   try {
      jx::from_hex("0g", out, sizeof(out));
      FAIL() << "accepted";
   } catch (const jx::exception& e) {
      EXPECT_EQ(e.code(), 0);
      EXPECT_STREQ(e.name(), "exception");
      ASSERT_EQ(e.get_log().size(), 1u);
      const auto& m = e.get_log()[0];
      EXPECT_EQ(m.get_format(), "Invalid hex character '${c}'");
      EXPECT_EQ(m.get_data()["c"].as_string(), "g");
      EXPECT_EQ(m.get_context().get_method(), "from_hex");
      EXPECT_EQ(m.get_message(), "Invalid hex character 'g'");
   }
   // The first digit is stored before the second is read, so the 'x' has already become 0 when 'g'
   // throws.
   EXPECT_EQ(out[0], 0x00);
   // Most of these are the direct neighbours of the valid ranges: '/' and ':' around the digits,
   // '@' and 'G' around A to F, '`' and 'g' around a to f. The last is negative where `char` is
   // signed.
   for (char bad : {'g', 'G', ' ', '/', ':', '@', '`', '\0', char(0xff)})
      EXPECT_THROW(jx::from_hex(bad), jx::exception) << int(bad);
   EXPECT_EQ(jx::from_hex('F'), 15);
   EXPECT_EQ(jx::from_hex('9'), 9);
}

// ---- Base64 ----------------------------------------------------------------------------------

TEST(base64, rfc4648_vectors) {
   const std::vector<std::pair<std::string, std::string>> vectors = {
       {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},      {"foo", "Zm9v"},
       {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
   };
   // A text without '=' makes `find` return npos, and `substr` then keeps all of it, so "Zm9v"
   // serves as its own unpadded form.
   for (const auto& [plain, text] : vectors) {
      SCOPED_TRACE(plain);
      EXPECT_EQ(jx::base64_encode(plain), text);
      EXPECT_EQ(jx::base64_decode(text), bytes(plain));
      // URL-safe: same characters here, no padding.
      std::string unpadded = text.substr(0, text.find('='));
      EXPECT_EQ(jx::base64url_encode(plain), unpadded);
      EXPECT_EQ(jx::base64url_decode(unpadded), bytes(plain));
      EXPECT_EQ(jx::base64_decode(unpadded), bytes(plain)); // padding is optional
   }
}

TEST(base64, alphabets_differ_in_two_characters) {
   // The bits of fb ff split into 62, 63 and 60. The first two are the values on which the
   // alphabets differ, and 60 is '8' in both. The last argument picks the URL alphabet and also
   // drops the padding.
   const unsigned char data[] = {0xfb, 0xff};
   EXPECT_EQ(jx::base64_encode<std::string>(data, 2, false), "+/8=");
   EXPECT_EQ(jx::base64_encode<std::string>(data, 2, true), "-_8");
   EXPECT_EQ(jx::base64url_decode("-_8"), bytes("\xfb\xff"));
   EXPECT_THROW(jx::base64_decode("-_8"), jx::assert_exception);
   EXPECT_THROW(jx::base64url_decode("+/8="), jx::assert_exception);
}

TEST(base64, decode_leniencies) {
   struct c {
      std::string text;
      std::string plain;
   };
   // In "Zh==", 'h' is 33, binary 100001: its top two bits complete the 'f' and the low four are
   // dropped, so it decodes like "Zg==".
   const std::vector<c> cases = {
       {"Zm9vYg", "foob"},
       {"Zm9vYg==", "foob"},
       {"Zg==Zg==", "ff"},   // decoding goes on after a padded group
       {"=Zm9v", ""},        // '=' starting a group ends the text
       {"Zm9v=Zg==", "foo"},
       {"Zh==", "f"},        // bits that carry no data are ignored
       {"Zm9=", "fo"},
       {"Zm=v", "f"},        // the rest of a group after '=' is skipped
   };
   for (const auto& x : cases) {
      SCOPED_TRACE(x.text);
      EXPECT_EQ(jx::base64_decode(x.text), bytes(x.plain));
   }
}

TEST(base64, decode_errors) {
   // A last group of one character.
   EXPECT_THROW(jx::base64_decode("Zm9vY"), std::out_of_range);
   // One character carries six bits, too few for a byte, and the decoder looks for a second one
   // past the end. This is a different exception from the one for a bad character.
   EXPECT_THROW(jx::base64_decode("Z"), std::out_of_range);
   // '=' is refused as the second character of a group, where it cannot be padding. Blanks and
   // line ends are not skipped by default.
   for (const std::string bad : {"Q===", "Zm9v\nYmFy", "Zm9v YmFy", "Zm9v\rYmFy", "Zm*v", "Zm9v\x80xxx"}) {
      SCOPED_TRACE(bad);
      try {
         jx::base64_decode(bad);
         ADD_FAILURE() << "accepted";
      } catch (const jx::assert_exception& e) {
         ASSERT_EQ(e.get_log().size(), 1u);
         EXPECT_EQ(e.get_log()[0].get_format(), "false: encountered non-base64 character");
         EXPECT_EQ(e.get_log()[0].get_context().get_method(), "pos_of_char");
      }
   }
}

TEST(base64, line_feeds_removed_on_request) {
   using jx::detail::decode;
   // The second argument removes line feeds and the third picks the URL alphabet. The extra
   // parentheses keep the template's comma from splitting the macro argument.
   EXPECT_EQ((decode<std::vector<char>, std::string>("Zm9v\nYmFy\n", true, false)), bytes("foobar"));
   // Only '\n' is removed; a carriage return or a blank still throws.
   EXPECT_THROW((decode<std::vector<char>, std::string>("Zm9v\r\nYmFy", true, false)), jx::assert_exception);
   EXPECT_THROW((decode<std::vector<char>, std::string>("Zm9v YmFy", true, false)), jx::assert_exception);
   EXPECT_EQ((decode<std::vector<char>, std::string>("-_\n8", true, true)), bytes("\xfb\xff"));
}

TEST(base64, round_trip_of_every_length) {
   std::mt19937 rng(5);
   for (size_t len = 0; len < 70; ++len) {
      std::string data(len, '\0');
      for (auto& c : data)
         c = char(rng());
      const std::string text = jx::base64_encode(data);
      // Integer division rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters padded,
      // and 18 / 3 = 6 in the unpadded URL form below.
      EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
      EXPECT_EQ(jx::base64_decode(text), bytes(data));
      const std::string url = jx::base64url_encode(data);
      EXPECT_EQ(url.size(), (4 * len + 2) / 3);
      EXPECT_EQ(jx::base64url_decode(url), bytes(data));
   }
}

TEST(base64, tables_mark_characters_outside_each_alphabet) {
   using jx::detail::from_base64_chars;
   for (int row = 0; row < 2; ++row)
      for (int v = 0; v < 64; ++v)
         EXPECT_EQ(from_base64_chars[row][static_cast<unsigned char>(jx::detail::to_base64_chars[row][v])], v);
   // 0x40 is 64, one more than the largest six-bit value, so it cannot be mistaken for a decoded
   // character. The padding sign carries this mark in both rows.
   EXPECT_EQ(from_base64_chars[0]['='], 0x40);
   EXPECT_EQ(from_base64_chars[1]['='], 0x40);
   EXPECT_EQ(from_base64_chars[0]['-'], 0x40);
   EXPECT_EQ(from_base64_chars[1]['+'], 0x40);
   int valid = 0;
   for (int c = 0; c < 256; ++c)
      valid += from_base64_chars[0][c] != 0x40;
   // The loop above found 64 characters with distinct values in this row, so a count of 64 leaves
   // no further character accepted.
   EXPECT_EQ(valid, 64);
}

} // namespace
