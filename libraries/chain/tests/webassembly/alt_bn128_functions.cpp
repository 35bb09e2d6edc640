// The BN254 host functions against the published precompile vectors, and their size refusals.

#include <korvo/chain/webassembly/alt_bn128_functions.hpp>

#include <jx/crypto/hex.hpp>

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace korvo::chain::webassembly;

// The input is decoded to bytes for the calls, while the expected value stays hex text, as results
// are compared through jx::to_hex.
struct vector_case {
   std::string name;
   std::vector<char> input;
   std::string expected;
};

std::vector<char> bytes_of_hex(const std::string& h) {
   std::vector<char> out(h.size() / 2);
   jx::from_hex(h, out.data(), out.size());
   return out;
}

// Returns false only if the file cannot be opened, which callers turn into a skipped test. A file
// that opens but does not parse as an array throws, so damaged data cannot pass as absent data.
bool load(const char* file_name, std::vector<vector_case>& out) {
   std::ifstream in(std::filesystem::path(BRIVON_TESTDATA_DIR) / "precompiles" / file_name);
   if (!in)
      return false;
   std::stringstream text;
   text << in.rdbuf();
   rapidjson::Document doc;
   doc.Parse(text.str().c_str());
   if (doc.HasParseError() || !doc.IsArray())
      throw std::runtime_error(std::string("malformed ") + file_name);
   // Entries without an "Expected" member are passed over, so the list can stay empty although
   // true is returned. Callers therefore check that it is not empty.
   for (const auto& e : doc.GetArray())
      if (e.HasMember("Expected"))
         out.push_back({e["Name"].GetString(), bytes_of_hex(e["Input"].GetString()), e["Expected"].GetString()});
   return true;
}

// The precompiles pad short input with zeros and ignore the excess; the host functions take
// exact fields.
std::vector<char> padded(std::vector<char> v, std::size_t n) {
   // resize does both jobs: 3 bytes padded to 128 gain 125 zeros, and 130 bytes lose their last 2.
   v.resize(n, 0);
   return v;
}

TEST(alt_bn128_functions, add_and_mul_match_the_precompile_vectors) {
   std::vector<vector_case> adds, muls;
   if (!load("bn256Add.json", adds) || !load("bn256ScalarMul.json", muls))
      GTEST_SKIP() << "precompile vectors absent";
   ASSERT_FALSE(adds.empty());
   for (const auto& c : adds) {
      // Two points of 64 bytes, each a pair of 32-byte coordinates. The multiplication below takes
      // one point and a 32-byte scalar, 96 bytes in all.
      auto in = padded(c.input, 128);
      std::vector<char> out(64);
      ASSERT_EQ(alt_bn128_add({in.data(), 64}, {in.data() + 64, 64}, out), 0) << c.name;
      EXPECT_EQ(jx::to_hex(out), c.expected) << c.name;
   }
   ASSERT_FALSE(muls.empty());
   for (const auto& c : muls) {
      auto in = padded(c.input, 96);
      std::vector<char> out(64);
      ASSERT_EQ(alt_bn128_mul({in.data(), 64}, {in.data() + 64, 32}, out), 0) << c.name;
      EXPECT_EQ(jx::to_hex(out), c.expected) << c.name;
   }
}

TEST(alt_bn128_functions, pairing_matches_the_precompile_vectors) {
   std::vector<vector_case> pairs;
   if (!load("bn256Pairing.json", pairs))
      GTEST_SKIP() << "precompile vectors absent";
   ASSERT_FALSE(pairs.empty());
   for (const auto& c : pairs) {
      int yields = 0;
      // The input goes in without padding, because its length decides how many pairs there are.
      int32_t r = alt_bn128_pair(c.input, [&] { ++yields; });
      // The precompile's answer is a number whose last hex digit is 1 when the product of pairings
      // is one. The host function reports that case as 0 and the other as 1, so the values are
      // swapped.
      bool one = c.expected.back() == '1';
      EXPECT_EQ(r, one ? 0 : 1) << c.name;
   }
   EXPECT_EQ(alt_bn128_pair({}, {}), 0) << "an empty input is one";
}

TEST(alt_bn128_functions, refusals_leave_the_result_untouched) {
   std::vector<char> zero(64, 0), p65(65, 0), scalar31(31, 0), scalar32(32, 0);
   // The filler is not zero, so even a write of zeros by a refused call would show. At 100 bytes
   // the buffer is longer than needed, and the refusals below come from the operands' sizes,
   // except where it is cut to 63.
   std::vector<char> result(100, '\x5a');
   EXPECT_EQ(alt_bn128_add(p65, zero, result), -1);
   EXPECT_EQ(alt_bn128_add(zero, zero, std::span<char>(result).first(63)), -1);
   EXPECT_EQ(alt_bn128_mul(zero, scalar31, result), -1);
   EXPECT_EQ(result, std::vector<char>(100, '\x5a'));
   // A coordinate equal to p is refused.
   auto p = bytes_of_hex("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
   // Only the first coordinate becomes p and the second stays zero. Field elements must be below
   // p, so p is not accepted as another way to write zero.
   std::vector<char> bad(64, 0);
   std::copy(p.begin(), p.end(), bad.begin());
   EXPECT_EQ(alt_bn128_add(bad, zero, result), -1);
   EXPECT_EQ(result, std::vector<char>(100, '\x5a'));
   // Infinity plus infinity writes 64 zero bytes and leaves the rest of a longer result.
   EXPECT_EQ(alt_bn128_add(zero, zero, result), 0);
   EXPECT_EQ(std::vector<char>(result.begin(), result.begin() + 64), zero);
   // The byte just after the 64-byte result still holds the filler.
   EXPECT_EQ(result[64], '\x5a');
   EXPECT_EQ(alt_bn128_mul(zero, scalar32, result), 0);
   // One pair takes 192 bytes, 64 for the first point and 128 for the second, so 191 is no whole
   // number of pairs.
   EXPECT_EQ(alt_bn128_pair(std::vector<char>(191, 0), {}), -1);
}

} // namespace
