// Base58: published pairs, leading zeros, white space, the alphabet, the buffer form and
// the yield callback.
#include "key_test_support.hpp"

#include <jx/crypto/base58.hpp>

#include <rapidjson/document.h>

#include <random>

using namespace keytest;

namespace {
// Encodes with an empty yield callback, for tests that do not count calls.
std::string enc(const std::vector<char>& v) { return jx::to_base58(v, {}); }
}  // namespace

// Checks each pair both ways: hex bytes to text, and text back to the same hex.
TEST(base58, published_pairs) {
   std::string text;
   if (!read_file(testdata("base58/encode_decode.json"), text)) GTEST_SKIP() << "base58 vectors not available";
   rapidjson::Document doc;
   doc.Parse(text.c_str());
   ASSERT_TRUE(doc.IsArray());
   int n = 0;
   for (const auto& pair : doc.GetArray()) {
      const std::vector<char> bytes = unhex(pair[0].GetString());
      const std::string b58 = pair[1].GetString();
      EXPECT_EQ(enc(bytes), b58);
      EXPECT_EQ(hex(jx::from_base58(b58)), pair[0].GetString());
      ++n;
   }
   // Without this count an empty array would pass, as the loop would check nothing.
   EXPECT_GT(n, 5);
}

TEST(base58, leading_zeros_and_round_trips) {
   // A leading zero byte becomes '1', the digit for zero, and the value 1 becomes '2'.
   EXPECT_EQ(enc({0, 1}), "12");
   // Starting at 0 also covers empty input in both directions.
   for (size_t n = 0; n < 5; ++n) {
      EXPECT_EQ(enc(std::vector<char>(n, 0)), std::string(n, '1'));
      EXPECT_EQ(jx::from_base58(std::string(n, '1')), std::vector<char>(n, 0));
   }
   // The fixed seed makes each run try the same inputs, so a failure can be repeated.
   std::mt19937 rng(7);
   for (int i = 0; i < 300; ++i) {
      std::vector<char> v(rng() % 80);
      // Zeros are made far more frequent than chance, and the next line forces some to the front,
      // where they are encoded apart from the number's value.
      for (auto& c : v) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
      if (!v.empty() && rng() % 3 == 0) v[0] = 0;
      EXPECT_EQ(jx::from_base58(enc(v)), v);
   }
}

TEST(base58, white_space_and_invalid_text) {
   struct row {
      std::string text;
      bool ok;
      std::string hex;
   };
   // "2g" is digits 1 and 39, so 1 * 58 + 39 = 97, or 0x61. White space is accepted around the
   // digits but not between them.
   const row rows[] = {
       {"", true, ""},
       {" \t\n\v\f\r", true, ""},
       {"  2g", true, "61"},
       {"2g \n", true, "61"},
       {"2 g", false, ""},
       {"0", false, ""},
       {"O", false, ""},
       {"I", false, ""},
       {"l", false, ""},
       {"2g+", false, ""},
       {"2g/", false, ""},
       {"2g\x80", false, ""},
       {"2g_x", false, ""},
   };
   for (const auto& r : rows) {
      // Starts non-empty, so the checks show that success replaces old contents and failure clears
      // them.
      std::vector<unsigned char> out{1, 2};
      EXPECT_EQ(DecodeBase58(r.text.c_str(), out), r.ok) << r.text;
      if (r.ok) EXPECT_EQ(hex(reinterpret_cast<const char*>(out.data()), out.size()), r.hex) << r.text;
      else EXPECT_TRUE(out.empty()) << r.text;
   }
   // Text after an embedded NUL is ignored.
   EXPECT_EQ(hex(jx::from_base58(std::string("2g\0zzzz!", 8))), "61");
   const auto e = expect_throw<jx::parse_error_exception>([] { jx::from_base58("2g0"); });
   EXPECT_EQ(e.get_log().front().get_format(), "Unable to decode base58 string ${base58_str}");
   EXPECT_EQ(arg(e.get_log().front(), "base58_str"), "2g0");
   // The secret form names no text.
   const auto s = expect_throw<jx::parse_error_exception>([] { jx::detail::from_base58_secret("2g0"); });
   EXPECT_EQ(arg(s.get_log().front(), "base58_str"), "<absent>");
}

TEST(base58, buffer_form) {
   // The fourth byte is a marker: still 'x' afterwards, it shows that only the three decoded bytes
   // were written.
   char buf[4] = {'x', 'x', 'x', 'x'};
   EXPECT_EQ(jx::from_base58("a3gV", buf, 3), 3u);  // "bbb"
   EXPECT_EQ(std::string(buf, 4), "bbbx");
   char small[2] = {'y', 'y'};
   EXPECT_EQ(first_format([&] { jx::from_base58("a3gV", small, 2); }), "out.size() <= out_data_len: ");
   // The size is checked before anything is written, so the buffer that is too small keeps its
   // contents.
   EXPECT_EQ(std::string(small, 2), "yy");
   // The buffer has room here, so the exception comes from the '0', which is not in the alphabet.
   EXPECT_THROW(jx::from_base58("a3g0", buf, 4), jx::parse_error_exception);
}

TEST(base58, yield_calls) {
   int calls = 0;
   const jx::optional_delegate<void()> count = [&] { ++calls; };
   // Pointer form of no bytes: two before, two after, no digits.
   EXPECT_EQ(jx::to_base58(nullptr, 0, count), "");
   EXPECT_EQ(calls, 4);
   calls = 0;
   EXPECT_EQ(jx::to_base58(std::vector<char>(), count), "");
   // The vector form returns for empty input without reaching the callback, unlike the pointer
   // form above.
   EXPECT_EQ(calls, 0);
   calls = 0;
   const std::vector<char> v = unhex("00626262");  // "1a3gV": four digits of value
   EXPECT_EQ(jx::to_base58(v, count), "1a3gV");
   // Four calls around the conversion plus one for each digit of 0x626262; the leading '1' for the
   // zero byte adds none.
   EXPECT_EQ(calls, 4 + 4);
   // A callback that throws abandons the conversion with its own exception.
   int seen = 0;
   // Throws on the third of what would be eight calls, so the conversion is cut off partway.
   const jx::optional_delegate<void()> stop = [&] {
      if (++seen == 3) throw std::logic_error("budget spent");
   };
   EXPECT_THROW(jx::to_base58(v, stop), std::logic_error);
}
