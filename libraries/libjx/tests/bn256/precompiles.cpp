// Published alt_bn128 precompile vectors: addition, scalar multiplication and the
// pairing check, each entry's output compared with the expected bytes.
#include <jx/crypto/bn256/alt_bn128.hpp>

#include "bn256_test_util.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Runs JSON vectors through the byte-level addition, scalar multiplication and pairing calls and
// compares the results as hex text. load turns a file into entries and reports a missing file
// through why_empty, which makes the test skip, whereas malformed content is recorded as a
// failure. The first two tests cut each input into fixed-size pieces with padded; the pairing test
// passes it whole.
struct vector_entry {
   std::string name;
   std::vector<uint8_t> input;
   std::string expected;
};

// Loads a list of {Input, Expected, Name}; empty when the file is absent.
std::vector<vector_entry> load(const std::string& file, std::string& why_empty) {
   const std::filesystem::path path = std::filesystem::path(BRIVON_TESTDATA_DIR) / "precompiles" / file;
   std::ifstream in(path);
   if (!in) {
      // Set for a missing file alone. After a parse failure it stays empty, so the caller does not
      // skip and its loop simply runs over nothing.
      why_empty = "test vectors not found: " + path.string();
      return {};
   }
   std::stringstream text;
   text << in.rdbuf();
   rapidjson::Document doc;
   doc.Parse(text.str().c_str());
   if (doc.HasParseError() || !doc.IsArray()) {
      ADD_FAILURE() << "unreadable JSON in " << path;
      return {};
   }
   std::vector<vector_entry> out;
   for (const auto& v : doc.GetArray()) {
      if (!v.IsObject() || !v.HasMember("Input") || !v.HasMember("Expected") || !v.HasMember("Name")) {
         ADD_FAILURE() << "entry without Input/Expected/Name in " << path;
         continue;
      }
      out.push_back({v["Name"].GetString(), bn256_test::from_hex(v["Input"].GetString()), v["Expected"].GetString()});
   }
   if (out.empty())
      ADD_FAILURE() << "no entries in " << path;
   return out;
}

// The precompiles read a fixed-size input, zero-padded or truncated.
template <size_t N>
std::array<uint8_t, N> padded(const std::vector<uint8_t>& in, size_t offset) {
   std::array<uint8_t, N> out{};
   // The guard keeps the size subtraction from wrapping. With 100 input bytes, offset 64 and N =
   // 64, 36 bytes are copied and 28 stay zero.
   if (offset < in.size())
      std::copy_n(in.begin() + std::ptrdiff_t(offset), std::min(N, in.size() - offset), out.begin());
   return out;
}

TEST(PrecompileVectors, Add) {
   std::string why;
   auto entries = load("bn256Add.json", why);
   if (entries.empty() && !why.empty())
      GTEST_SKIP() << why;
   for (const auto& e : entries) {
      auto a = padded<64>(e.input, 0);
      auto b = padded<64>(e.input, 64);
      std::array<uint8_t, 64> out{};
      // A non-zero return ends the test, as out would hold no result to compare.
      ASSERT_EQ(bn256::g1_add(a, b, out), 0) << e.name;
      EXPECT_EQ(bn256_test::to_hex(out), e.expected) << e.name;
   }
}

TEST(PrecompileVectors, ScalarMul) {
   std::string why;
   auto entries = load("bn256ScalarMul.json", why);
   if (entries.empty() && !why.empty())
      GTEST_SKIP() << why;
   for (const auto& e : entries) {
      auto point = padded<64>(e.input, 0);
      auto scalar = padded<32>(e.input, 64);
      std::array<uint8_t, 64> out{};
      ASSERT_EQ(bn256::g1_scalar_mul(point, scalar, out), 0) << e.name;
      EXPECT_EQ(bn256_test::to_hex(out), e.expected) << e.name;
   }
}

TEST(PrecompileVectors, Pairing) {
   std::string why;
   auto entries = load("bn256Pairing.json", why);
   if (entries.empty() && !why.empty())
      GTEST_SKIP() << why;
   for (const auto& e : entries) {
      int yields = 0;
      int32_t rc = bn256::pairing_check(e.input, [&] { ++yields; });
      ASSERT_GE(rc, 0) << e.name;
      // The expected value is a 32-byte word, 64 hex digits: rc = 1 becomes 63 zeros and a 1.
      std::string got = std::string(63, '0') + char('0' + rc);
      EXPECT_EQ(got, e.expected) << e.name;
      // Each pair takes 192 bytes, so 384 bytes allow at most two yields and an empty input none.
      EXPECT_LE(size_t(yields), e.input.size() / 192) << e.name;
   }
}

} // namespace
