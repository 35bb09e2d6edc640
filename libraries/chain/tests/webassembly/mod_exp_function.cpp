// Modular exponentiation for contracts: the published precompile vectors, the refusals and
// the limits applied while a block is being produced.

#include <korvo/chain/webassembly/mod_exp_function.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/crypto/hex.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using korvo::chain::webassembly::mod_exp;

// Modular exponentiation is run over JSON vectors read from disk, over hand-made refusals and over
// a table of operand sizes. For a vector, the hex input is decoded, the three sizes are read from
// its head, the operands are cut out behind them, and the result is compared as hex. The same
// operands then go through the overload taking a callback, which must give equal bytes. The
// boolean argument turns on the production limits, which show up as an exception, while a plain
// refusal is the return value -1.
std::vector<char> bytes_of_hex(const std::string& h) {
   std::vector<char> out(h.size() / 2);
   jx::from_hex(h, out.data(), out.size());
   return out;
}

// The precompile layout: three 32-byte big-endian sizes, then base, exponent and modulus,
// zero-padded when the input is short.
std::size_t size_at(const std::vector<char>& in, std::size_t at) {
   // Of a 32-byte size just the low eight bytes are read, and bytes past the end count as zero.
   // With at = 64 and 95 bytes of input, a 1 at index 94 gives 256, because the missing index 95
   // still shifts the value.
   std::size_t v = 0;
   for (std::size_t i = at + 24; i < at + 32; ++i)
      v = (v << 8) | uint8_t(i < in.size() ? in[i] : 0);
   return v;
}

std::vector<char> field(const std::vector<char>& in, std::size_t from, std::size_t n) {
   // With from = 96, n = 4 and 98 bytes of input, two bytes are copied and the last two stay zero,
   // so a cut-off operand is padded on its low end.
   std::vector<char> out(n, 0);
   for (std::size_t i = 0; i < n && from + i < in.size(); ++i)
      out[i] = in[from + i];
   return out;
}

TEST(mod_exp_function, matches_the_precompile_vectors) {
   std::ifstream in(std::filesystem::path(BRIVON_TESTDATA_DIR) / "precompiles" / "modexp.json");
   if (!in)
      GTEST_SKIP() << "precompile vectors absent";
   std::stringstream text;
   text << in.rdbuf();
   rapidjson::Document doc;
   doc.Parse(text.str().c_str());
   ASSERT_FALSE(doc.HasParseError());
   int run = 0;
   for (const auto& e : doc.GetArray()) {
      if (!e.HasMember("Expected"))
         continue;
      auto input = bytes_of_hex(e["Input"].GetString());
      std::size_t b = size_at(input, 0), x = size_at(input, 32), m = size_at(input, 64);
      // The sizes are bounded before field allocates buffers from them.
      if (m == 0 || b > 4096 || x > 4096 || m > 4096)
         continue; // an empty modulus is refused here, unlike the precompile
      auto base = field(input, 96, b), exponent = field(input, 96 + b, x), modulus = field(input, 96 + b + x, m);
      std::vector<char> result(m, '\x33');
      ASSERT_EQ(mod_exp(base, exponent, modulus, result, false), 0) << e["Name"].GetString();
      EXPECT_EQ(jx::to_hex(result), e["Expected"].GetString()) << e["Name"].GetString();
      // The same value when the work is done in steps with deadline checks between them.
      std::vector<char> stepped(m, '\x33');
      int checks = 0;
      ASSERT_EQ(mod_exp(base, exponent, modulus, stepped, false, [&] { ++checks; }), 0) << e["Name"].GetString();
      EXPECT_EQ(stepped, result) << e["Name"].GetString();
      // The callback has to run at least once when exponent and modulus both hold a non-zero byte,
      // and not at all when either is zero.
      const bool exponent_nonzero = std::any_of(exponent.begin(), exponent.end(), [](char c) { return c != 0; });
      const bool modulus_nonzero = std::any_of(modulus.begin(), modulus.end(), [](char c) { return c != 0; });
      EXPECT_EQ(checks > 0, exponent_nonzero && modulus_nonzero) << e["Name"].GetString();
      ++run;
   }
   // Skipped vectors must not let the test pass without a single comparison.
   EXPECT_GT(run, 0);
}

TEST(mod_exp_function, refusals) {
   std::vector<char> three{3}, two{2}, five{5}, result(4, '\x11');
   EXPECT_EQ(mod_exp(three, two, {}, result, false), -1) << "empty modulus";
   std::vector<char> wide_modulus(5, 1);
   EXPECT_EQ(mod_exp(three, two, wide_modulus, result, false), -1) << "result shorter than the modulus";
   // Both refusals must leave the buffer alone. This has to be checked before the next call, which
   // succeeds and overwrites result[0].
   EXPECT_EQ(result, std::vector<char>(4, '\x11'));
   EXPECT_EQ(mod_exp(three, two, five, result, false), 0);
   EXPECT_EQ(result[0], 4) << "3^2 mod 5";
   EXPECT_EQ(result[1], '\x11') << "bytes past the modulus size stay";
   // A modulus of zero bytes is not an empty one: the call succeeds and fills the result with
   // zeros.
   std::vector<char> zero_modulus(2, 0), out(2, '\x11');
   EXPECT_EQ(mod_exp(three, two, zero_modulus, out, false), 0);
   EXPECT_EQ(out, std::vector<char>(2, 0));
}

TEST(mod_exp_function, limits_while_producing) {
   // Sizes are in bytes. The rows sit on both sides of a limit: with 512-byte operands an exponent
   // of 64 passes and 65 fails, with 2048-byte operands 8 passes and 9 fails.
   struct case_t {
      std::size_t base, exponent, modulus;
      const char* refusal; // empty: allowed
   } cases[] = {
      {256, 256, 256, ""},
      {512, 64, 512, ""},
      {512, 65, 512, "bit size too large for input arguments"},
      {2048, 8, 2048, ""},
      {2048, 9, 2048, "bit size too large for input arguments"},
      {4, 5, 2, "exponent bit size cannot exceed bit size of either base or modulus"},
   };
   for (const auto& c : cases) {
      std::vector<char> base(c.base, 1), exponent(c.exponent, 1), modulus(c.modulus, '\x7f'), result(c.modulus);
      // Stays empty when nothing is thrown, which is what the allowed rows expect.
      std::string refusal;
      try {
         EXPECT_EQ(mod_exp(base, exponent, modulus, result, true), 0);
      } catch (const korvo::chain::subjective_block_production_exception& e) {
         refusal = e.top_message();
      }
      if (*c.refusal == 0)
         EXPECT_EQ(refusal, "") << c.base << "/" << c.exponent;
      else
         EXPECT_EQ(refusal, std::string("mod_exp restriction: ") + c.refusal) << c.base << "/" << c.exponent;
      // Blocks received from the network are not limited.
      EXPECT_EQ(mod_exp(base, exponent, modulus, result, false), 0);
   }
}

} // namespace
