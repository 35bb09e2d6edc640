// BLAKE2b compression F and modular exponentiation, against the published precompile vectors.
#include <jx/crypto/blake2.hpp>
#include <jx/crypto/hex.hpp>
#include <jx/crypto/modular_arithmetic.hpp>

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Two digits give one byte and leading zeros stay: "0005" becomes 00 05. The modexp cases depend
// on this, because there the length of an operand matters as well as its value.
std::vector<char> bytes_of_hex(const std::string& h) {
   std::vector<char> out(h.size() / 2);
   jx::from_hex(h, out.data(), out.size());
   return out;
}

std::string hex_of(const std::vector<char>& v) {
   return jx::to_hex(v);
}

struct precompile_vector {
   std::string name;
   std::vector<char> input;
   std::string expected;       // hex, empty for failure vectors
   std::string expected_error; // empty for success vectors
};

// Returns false (and the reason) when the file is absent; the caller skips.
bool load_vectors(const char* file_name, std::vector<precompile_vector>& out, std::string& why) {
   const std::filesystem::path file = std::filesystem::path(BRIVON_TESTDATA_DIR) / "precompiles" / file_name;
   std::ifstream in(file);
   if (!in) {
      why = "test vectors " + file.string() + " absent";
      return false;
   }
   std::stringstream text;
   text << in.rdbuf();
   rapidjson::Document doc;
   doc.Parse(text.str().c_str());
   // An absent file only skips the test, but a file that is present and malformed throws, so
   // broken data shows up as a failure.
   if (doc.HasParseError() || !doc.IsArray())
      throw std::runtime_error("malformed vector file " + file.string());
   for (const auto& e : doc.GetArray()) {
      precompile_vector v;
      v.name = e["Name"].GetString();
      v.input = bytes_of_hex(e["Input"].GetString());
      // A vector carries one of the two optional keys. The check must come first, because
      // rapidjson's operator[] asserts when the member does not exist.
      if (e.HasMember("Expected"))
         v.expected = e["Expected"].GetString();
      if (e.HasMember("ExpectedError"))
         v.expected_error = e["ExpectedError"].GetString();
      out.push_back(std::move(v));
   }
   return true;
}

// ---- BLAKE2b F -------------------------------------------------------------------------------

std::vector<char> slice(const std::vector<char>& in, size_t from, size_t to) {
   // Both ends are clamped, first from to the input size, then to into the range from there to the
   // end, so the iterators never cross. For 10 bytes, slice(in, 4, 68) gives bytes 4 to 9 and
   // slice(in, 20, 30) gives nothing.
   from = std::min(from, in.size());
   to = std::min(std::max(to, from), in.size());
   return std::vector<char>(in.begin() + static_cast<ptrdiff_t>(from), in.begin() + static_cast<ptrdiff_t>(to));
}

// The precompile's layout: rounds (4, big-endian) | h (64) | m (128) | t0 (8) | t1 (8) | f (1).
// Like the host function, the flag byte is checked here (it must be 0 or 1); all sizes are
// left to jx::blake2b, so an input of the wrong length reaches it as a message block of the
// wrong size (or, when too short even for that, as short fields).
struct f_call {
   std::string error; // "invalid input length" or "invalid final flag" or empty
   std::vector<char> output;
};

// Turns one flat input into a call of jx::blake2b and its outcome into text or bytes. The flag is
// tested before any size, so a 214-byte input ending in 2 reports the flag and not the length.
f_call call_f(const std::vector<char>& in, const jx::optional_delegate<void()>& yield = {}) {
   f_call r;
   // Big-endian: 00 00 00 0c gives 12 rounds. The cast to unsigned char stops a byte of 0x80 or
   // more from being sign-extended over the bits already collected.
   uint32_t rounds = 0;
   for (size_t i = 0; i < 4 && i < in.size(); ++i)
      rounds = (rounds << 8) | static_cast<unsigned char>(in[i]);
   const size_t tail = 8 + 8 + 1;
   std::vector<char> h, m, t0, t1;
   bool flag = false;
   // 4 + 64 + 17 = 85 bytes is the shortest input whose tail does not overlap h. The message takes
   // whatever lies between: 128 bytes for an input of 213, 127 for one of 212.
   if (in.size() >= 4 + 64 + tail) {
      h = slice(in, 4, 68);
      m = slice(in, 68, in.size() - tail);
      t0 = slice(in, in.size() - tail, in.size() - tail + 8);
      t1 = slice(in, in.size() - tail + 8, in.size() - 1);
      const auto f = static_cast<unsigned char>(in.back());
      if (f > 1) {
         r.error = "invalid final flag";
         return r;
      }
      flag = f == 1;
   } else {
      // Below 85 bytes m, t0 and t1 stay empty, so the call is refused for its sizes, and the last
      // byte is never looked at as a flag.
      h = slice(in, 4, 68);
   }
   auto result = jx::blake2b(rounds, h, m, t0, t1, flag, yield);
   if (std::holds_alternative<jx::blake2b_error>(result)) {
      EXPECT_EQ(std::get<jx::blake2b_error>(result), jx::blake2b_error::invalid_input_size);
      r.error = "invalid input length";
   } else {
      r.output = std::get<std::vector<char>>(result);
   }
   return r;
}

TEST(blake2b, published_compression_vectors) {
   std::vector<precompile_vector> vectors;
   std::string why;
   if (!load_vectors("blake2F.json", vectors, why))
      GTEST_SKIP() << why;
   // Without a minimum count, an empty array would let the loop pass with nothing checked.
   ASSERT_GE(vectors.size(), 5u);
   for (const auto& v : vectors) {
      SCOPED_TRACE(v.name);
      const f_call r = call_f(v.input);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(hex_of(r.output), v.expected);
   }
}

TEST(blake2b, published_failure_vectors) {
   std::vector<precompile_vector> vectors;
   std::string why;
   if (!load_vectors("fail-blake2f.json", vectors, why))
      GTEST_SKIP() << why;
   ASSERT_GE(vectors.size(), 4u);
   for (const auto& v : vectors) {
      SCOPED_TRACE(v.name);
      const f_call r = call_f(v.input);
      // The text is compared word for word with the vector file, so the strings set in call_f are
      // part of the test.
      EXPECT_EQ(r.error, v.expected_error);
      EXPECT_TRUE(r.output.empty());
   }
}

// Operands of the right sizes, shared by the tests below. The zero-round test repeats the fill of
// h64 as words of 0x0101010101010101, so the two must change together.
const std::vector<char> h64(64, 1), m128(128, 2), t8(8, 3);

TEST(blake2b, wrong_field_sizes_are_reported) {
   struct size_case {
      const char* name;
      std::vector<char> h, m, t0, t1;
   };
   const std::vector<size_case> cases = {
       {"h 63", std::vector<char>(63), m128, t8, t8},
       {"h 65", std::vector<char>(65), m128, t8, t8},
       {"m 127", h64, std::vector<char>(127), t8, t8},
       {"m 129", h64, std::vector<char>(129), t8, t8},
       {"t0 7", h64, m128, std::vector<char>(7), t8},
       {"t1 9", h64, m128, t8, std::vector<char>(9)},
       {"all empty", {}, {}, {}, {}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      int calls = 0;
      const auto r = jx::blake2b(12, c.h, c.m, c.t0, c.t1, true, [&] { ++calls; });
      ASSERT_TRUE(std::holds_alternative<jx::blake2b_error>(r));
      EXPECT_EQ(std::get<jx::blake2b_error>(r), jx::blake2b_error::invalid_input_size);
      // The sizes have to be checked before the first round: the callback must not run for input
      // that is refused.
      EXPECT_EQ(calls, 0);
   }
}

TEST(blake2b, full_hash_of_abc_through_the_compression_function) {
   // BLAKE2b-512("abc") of RFC 7693, Appendix A: one final block, parameter word 0x01010040.
   std::vector<char> h(64);
   const uint64_t iv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                           0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                           0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
   for (int i = 0; i < 8; ++i) {
      const uint64_t w = i == 0 ? iv[0] ^ 0x01010040ULL : iv[i];
      // Words are stored low byte first. The first one is 0x6a09e667f3bcc908 ^ 0x01010040 =
      // 0x6a09e667f2bdc948, so h starts with 48 c9 bd f2.
      for (int b = 0; b < 8; ++b)
         h[8 * i + b] = static_cast<char>(w >> (8 * b));
   }
   std::vector<char> m(128, 0);
   m[0] = 'a';
   m[1] = 'b';
   m[2] = 'c';
   std::vector<char> t0(8, 0), t1(8, 0);
   // The counter holds the message bytes hashed so far, which is 3 here and not the 128 of the
   // padded block.
   t0[0] = 3;
   const auto r = jx::blake2b(12, h, m, t0, t1, true, {});
   ASSERT_TRUE(std::holds_alternative<std::vector<char>>(r));
   EXPECT_EQ(hex_of(std::get<std::vector<char>>(r)),
             "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
             "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
   // The same block without the final flag is a different compression.
   const auto not_final = jx::blake2b(12, h, m, t0, t1, false, {});
   EXPECT_NE(std::get<std::vector<char>>(not_final), std::get<std::vector<char>>(r));
}

// With no rounds nothing mixes the working vector: its first half is still h and its second half
// the initial values, with the counters and the flag xored in. The final step xors both halves
// into h, so h cancels out and the output shows the second half directly. The message has no
// influence.
TEST(blake2b, zero_rounds_leave_the_initial_working_vector) {
   std::vector<char> t0(8), t1(8);
   // Distinct bytes expose a wrong byte order: 10, 11, up to 17 must be read as the word
   // 0x1716151413121110.
   for (int i = 0; i < 8; ++i) {
      t0[i] = static_cast<char>(0x10 + i);
      t1[i] = static_cast<char>(0x20 + i);
   }
   const auto r = jx::blake2b(0, h64, m128, t0, t1, true, {});
   const auto& out = std::get<std::vector<char>>(r);
   // Reads output word j as little-endian by starting from its highest byte.
   auto word = [&](int j) {
      uint64_t w = 0;
      for (int b = 7; b >= 0; --b)
         w = (w << 8) | static_cast<unsigned char>(out[8 * j + b]);
      return w;
   };
   const uint64_t t0w = 0x1716151413121110ULL, t1w = 0x2726252423222120ULL;
   EXPECT_EQ(word(0), 0x6a09e667f3bcc908ULL);
   EXPECT_EQ(word(3), 0xa54ff53a5f1d36f1ULL);
   EXPECT_EQ(word(4), t0w ^ 0x510e527fade682d1ULL);
   EXPECT_EQ(word(5), t1w ^ 0x9b05688c2b3e6c1fULL);
   EXPECT_EQ(word(6), ~uint64_t(0) ^ 0x1f83d9abfb41bd6bULL);
   EXPECT_EQ(word(7), 0x5be0cd19137e2179ULL);

   // The split entry points with no rounds between them do the same.
   jx::blake2b_state st{};
   for (int i = 0; i < 8; ++i)
      st.h[i] = 0x0101010101010101ULL;
   st.t[0] = t0w;
   st.t[1] = t1w;
   // In the raw state the final flag is a word of all ones, which matches passing true above.
   st.f[0] = ~uint64_t(0);
   std::vector<unsigned char> block(m128.begin(), m128.end());
   jx::blake2b_wrapper w;
   // init has to come before end: it sets up the working vector from the state and the block, and
   // end folds that vector back into st.h, which is then compared with the output above.
   w.blake2b_compress_init(&st, block.data(), 0);
   w.blake2b_compress_end(&st);
   for (int j = 0; j < 8; ++j)
      EXPECT_EQ(st.h[j], word(j)) << j;
}

// The callback runs between rounds, so not after the last one, and is left out after each round
// number divisible by 100. For 201 rounds there are 200 gaps, less those after rounds 100 and 200,
// which makes 198. For 101 rounds it is 100 - 1 = 99.
TEST(blake2b, yield_runs_after_rounds_not_divisible_by_100) {
   const std::vector<std::pair<uint32_t, int>> cases = {
       {0, 0}, {1, 0}, {2, 1}, {12, 11}, {100, 99}, {101, 99}, {102, 100}, {201, 198}};
   for (const auto& [rounds, expected] : cases) {
      SCOPED_TRACE(rounds);
      int calls = 0;
      const auto r = jx::blake2b(rounds, h64, m128, t8, t8, false, [&] { ++calls; });
      EXPECT_TRUE(std::holds_alternative<std::vector<char>>(r));
      EXPECT_EQ(calls, expected);
   }
   // An empty callback is simply skipped.
   EXPECT_TRUE(std::holds_alternative<std::vector<char>>(jx::blake2b(50, h64, m128, t8, t8, false, {})));
}

TEST(blake2b, an_exception_from_yield_ends_the_computation) {
   int calls = 0;
   const jx::optional_delegate<void()> deadline = [&] {
      if (++calls == 5)
         throw std::runtime_error("deadline exceeded");
   };
   // This many rounds would run for a very long time, so returning after the fifth call shows that
   // the exception really leaves the round loop.
   EXPECT_THROW(jx::blake2b(0xffffffffu, h64, m128, t8, t8, true, deadline), std::runtime_error);
   EXPECT_EQ(calls, 5);
}

// ---- modexp ----------------------------------------------------------------------------------

// Big-endian unsigned value of 32 bytes, saturated far beyond any real length.
size_t read_length(const std::vector<char>& in, size_t at) {
   size_t v = 0;
   for (size_t i = 0; i < 32; ++i) {
      const unsigned char b = at + i < in.size() ? static_cast<unsigned char>(in[at + i]) : 0;
      if (v > (size_t(1) << 40))
         return v;
      v = (v << 8) | b;
   }
   return v;
}

// Bytes [at, at + n) of the input, zero-filled where the input ends (the precompile's rule).
std::vector<char> field(const std::vector<char>& in, size_t at, size_t n) {
   std::vector<char> out(n, 0);
   // at < in.size() must be tested before the subtraction, which would wrap for an offset past the
   // end. With 100 bytes of input, at = 98 and n = 4, the result is two input bytes and two zeros.
   for (size_t i = 0; i < n && at < in.size() && in.size() - at > i; ++i)
      out[i] = in[at + i];
   return out;
}

TEST(modexp, published_vectors) {
   std::vector<precompile_vector> vectors;
   std::string why;
   if (!load_vectors("modexp.json", vectors, why))
      GTEST_SKIP() << why;
   ASSERT_GE(vectors.size(), 10u);
   for (const auto& v : vectors) {
      SCOPED_TRACE(v.name);
      const size_t bl = read_length(v.input, 0), el = read_length(v.input, 32), ml = read_length(v.input, 64);
      // Bounds the lengths before field allocates that many bytes. The three lengths take 32 bytes
      // each, so the operands start at offset 96.
      ASSERT_LT(bl + el + ml, size_t(1) << 20);
      const auto base = field(v.input, 96, bl);
      const auto exponent = field(v.input, 96 + bl, el);
      const auto modulus = field(v.input, 96 + bl + el, ml);
      const auto r = jx::modexp(base, exponent, modulus);
      ASSERT_TRUE(std::holds_alternative<std::vector<char>>(r));
      const auto& out = std::get<std::vector<char>>(r);
      EXPECT_EQ(out.size(), ml);
      EXPECT_EQ(hex_of(out), v.expected);
   }
}

TEST(modexp, small_cases_and_the_length_of_the_result) {
   struct case_t {
      const char* name;
      std::string base, exponent, modulus, expected;
   };
   // The result is as long as the modulus, leading zeros included. An exponent of zero gives 1,
   // except for modulus 1, where everything is 0. A modulus of zero bytes with a length is no
   // error and gives zeros. For the even modulus, 7^10 mod 256 is 241, or f1.
   const std::vector<case_t> cases = {
       {"2^3 mod 5, modulus with a leading zero", "02", "03", "0005", "0003"},
       {"empty base and exponent, modulus 1", "", "", "01", "00"},
       {"empty base and exponent, modulus 7", "", "", "0007", "0001"},
       {"exponent 0 gives 1", "1234", "", "000000000d", "0000000001"},
       {"exponent of zero bytes gives 1", "1234", "0000", "0d", "01"},
       {"zero modulus gives zeros", "05", "07", "000000", "000000"},
       {"zero modulus whatever the base", "ffffffffffff", "", "00", "00"},
       {"base larger than modulus", "ff", "01", "10", "0f"},
       {"base 0, exponent > 0", "00", "05", "0b", "00"},
       {"result padded to modulus length", "03", "02", "0000000000000100", "0000000000000009"},
       {"Fermat: 3^(p-1) mod p = 1", "03", "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2e",
        "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f",
        "0000000000000000000000000000000000000000000000000000000000000001"},
       {"even modulus", "07", "0a", "0100", "00f1"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto r = jx::modexp(bytes_of_hex(c.base), bytes_of_hex(c.exponent), bytes_of_hex(c.modulus));
      ASSERT_TRUE(std::holds_alternative<std::vector<char>>(r));
      EXPECT_EQ(hex_of(std::get<std::vector<char>>(r)), c.expected);
   }
}

TEST(modexp, empty_modulus_is_an_error) {
   // A modulus without any bytes is refused whatever the base, unlike "00", which has a length and
   // gives a result.
   for (const auto& base : {std::string(""), std::string("05")}) {
      const auto r = jx::modexp(bytes_of_hex(base), bytes_of_hex("03"), {});
      ASSERT_TRUE(std::holds_alternative<jx::modular_arithmetic_error>(r));
      EXPECT_EQ(std::get<jx::modular_arithmetic_error>(r), jx::modular_arithmetic_error::empty_modulus);
   }
}

} // namespace
