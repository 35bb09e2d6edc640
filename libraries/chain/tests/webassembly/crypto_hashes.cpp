// The hashing host functions against published digests and the BLAKE2b precompile vectors.

#include <korvo/chain/webassembly/crypto_hashes.hpp>

#include <korvo/chain/exceptions.hpp>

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

// The span borrows the string's storage, so the string has to outlive the call; the callers here
// pass named strings.
std::span<const char> text(const std::string& s) { return {s.data(), s.size()}; }

template <typename Digest>
std::string hex_of(const Digest& d) {
   return jx::to_hex(d.data(), d.data_size());
}

// Two digits make one byte: the 426 digits of a precompile input become 213 bytes.
std::vector<char> bytes_of_hex(const std::string& h) {
   std::vector<char> out(h.size() / 2);
   jx::from_hex(h, out.data(), out.size());
   return out;
}

TEST(crypto_hashes, digests_of_abc) {
   const std::string abc = "abc";
   jx::sha1 d1;
   jx::sha256 d256;
   jx::sha512 d512;
   jx::ripemd160 d160;
   // The empty last argument means no deadline callback; three bytes never reach a point where one
   // would be called.
   sha1(text(abc), d1, {});
   sha256(text(abc), d256, {});
   sha512(text(abc), d512, {});
   ripemd160(text(abc), d160, {});
   EXPECT_EQ(hex_of(d1), "a9993e364706816aba3e25717850c26c9cd0d89d");
   EXPECT_EQ(hex_of(d256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
   EXPECT_EQ(hex_of(d512), "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                           "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
   EXPECT_EQ(hex_of(d160), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

TEST(crypto_hashes, assertions_throw_hash_mismatch_only_on_a_difference) {
   const std::string abc = "abc";
   jx::sha256 good;
   sha256(text(abc), good, {});
   EXPECT_NO_THROW(assert_sha256(text(abc), good, {}));
   // Flipping one bit of the last byte shows that the comparison covers the digest to its end.
   good.data()[31] ^= 1;
   try {
      assert_sha256(text(abc), good, {});
      ADD_FAILURE() << "no exception";
   } catch (const korvo::chain::crypto_api_exception& e) {
      EXPECT_NE(e.to_detail_string().find("hash mismatch"), std::string::npos);
   }
   jx::sha1 s1;
   EXPECT_THROW(assert_sha1(text(abc), s1, {}), korvo::chain::crypto_api_exception);
   jx::sha512 s512;
   EXPECT_THROW(assert_sha512(text(abc), s512, {}), korvo::chain::crypto_api_exception);
   jx::ripemd160 r;
   ripemd160(text(abc), r, {});
   EXPECT_NO_THROW(assert_ripemd160(text(abc), r, {}));
}

TEST(crypto_hashes, deadline_is_checked_between_full_blocks_only) {
   struct case_t {
      std::size_t size;
      // The expected count is the number of 10240-byte blocks, rounded up, minus one, and zero for
      // empty input: a check needs a full block behind it and data still to come. So 20480 bytes
      // give one check, while 30721 bytes make four blocks and give three.
      int checks;
   } cases[] = {{0, 0}, {10240, 0}, {10241, 1}, {20480, 1}, {30720, 2}, {30721, 3}};
   for (const auto& c : cases) {
      std::string data(c.size, 'x');
      int checks = 0;
      jx::sha256 d;
      sha256(text(data), d, [&] { ++checks; });
      EXPECT_EQ(checks, c.checks) << c.size;
      // Block boundaries do not change the digest.
      jx::sha256 whole = jx::sha256::hash(data.data(), data.size());
      EXPECT_EQ(d, whole) << c.size;
   }
   std::string big(30720, 'y');
   std::vector<char> out(32);
   int checks = 0;
   // Three full blocks have two boundaries between them, the same rule as for SHA-256.
   sha3(text(big), out, 0, [&] { ++checks; });
   EXPECT_EQ(checks, 2);
   // An expired deadline stops the hashing.
   jx::sha1 d1;
   EXPECT_THROW(sha1(text(big), d1, [] { throw std::runtime_error("deadline"); }), std::runtime_error);
}

TEST(crypto_hashes, sha3_and_keccak_of_the_empty_string) {
   std::vector<char> out(32);
   sha3({}, out, 0, {});
   EXPECT_EQ(jx::to_hex(out.data(), out.size()), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
   // Keccak and SHA3 differ only in the padding added to the message, so even empty input tells
   // them apart.
   sha3({}, out, 1, {});
   EXPECT_EQ(jx::to_hex(out.data(), out.size()), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
   sha3({}, out, 2, {}); // any flag but 1 is SHA3
   EXPECT_EQ(jx::to_hex(out.data(), out.size()), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
   std::vector<char> shorter(4, 0), longer(40, '\x55');
   // The output size limits what is written: four bytes get the first four of the digest, and 40
   // bytes get all 32 with the last eight untouched.
   sha3({}, shorter, 1, {});
   EXPECT_EQ(jx::to_hex(shorter.data(), shorter.size()), "c5d24601");
   sha3({}, longer, 1, {});
   EXPECT_EQ(jx::to_hex(longer.data(), 32), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
   EXPECT_EQ(longer[32], '\x55') << "bytes past the digest stay";
}

// The precompile layout: rounds (4, big-endian) | h (64) | m (128) | t0 (8) | t1 (8) | f (1).
TEST(crypto_hashes, blake2_f_against_the_precompile_vectors) {
   const auto file = std::filesystem::path(BRIVON_TESTDATA_DIR) / "precompiles" / "blake2F.json";
   std::ifstream in(file);
   if (!in)
      GTEST_SKIP() << "test vectors " << file << " absent";
   std::stringstream all;
   all << in.rdbuf();
   rapidjson::Document doc;
   doc.Parse(all.str().c_str());
   ASSERT_FALSE(doc.HasParseError());
   int run = 0;
   for (const auto& e : doc.GetArray()) {
      auto input = bytes_of_hex(e["Input"].GetString());
      // 213 is 4 + 64 + 128 + 8 + 8 + 1. The size must be settled here, since subspan and
      // input[212] below do not check their ranges.
      ASSERT_EQ(input.size(), 213u) << e["Name"].GetString();
      // Going through uint8_t stops sign extension: a char of 0xff becomes 255, not 0xffffffff.
      // Bytes 00 00 00 0c then give 12 rounds.
      auto u = [&](std::size_t i) { return uint32_t(uint8_t(input[i])); };
      uint32_t rounds = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
      std::span<const char> all_in(input);
      std::vector<char> dest(64);
      // Each offset is the previous one plus the previous length: 4 + 64 = 68, 68 + 128 = 196, 196
      // + 8 = 204, 204 + 8 = 212.
      int32_t rc = blake2_f(rounds, all_in.subspan(4, 64), all_in.subspan(68, 128), all_in.subspan(196, 8),
                            all_in.subspan(204, 8), input[212], dest, {});
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(jx::to_hex(dest.data(), dest.size()), e["Expected"].GetString()) << e["Name"].GetString();
      ++run;
   }
   // An empty vector file would otherwise pass without testing anything.
   EXPECT_GT(run, 0);
}

TEST(crypto_hashes, blake2_f_refusals_write_nothing) {
   std::vector<char> h(64, 1), m(128, 2), t(8, 0);
   std::vector<char> dest(64, '\x77');
   // One byte short of the 64 the result needs; the 0x77 fill would reveal a partial write.
   std::vector<char> small(63, '\x77');
   EXPECT_EQ(blake2_f(12, h, m, t, t, 1, small, {}), -1);
   EXPECT_EQ(small, std::vector<char>(63, '\x77'));
   // Each of these three calls shortens one input by a single byte. They share dest, so the one
   // comparison after them covers all three.
   EXPECT_EQ(blake2_f(12, std::span<const char>(h).first(63), m, t, t, 1, dest, {}), -1);
   EXPECT_EQ(blake2_f(12, h, std::span<const char>(m).first(127), t, t, 1, dest, {}), -1);
   EXPECT_EQ(blake2_f(12, h, m, std::span<const char>(t).first(7), t, 1, dest, {}), -1);
   EXPECT_EQ(dest, std::vector<char>(64, '\x77'));
   // Only exactly 1 sets the final flag.
   std::vector<char> with2(64), with0(64), with1(64);
   EXPECT_EQ(blake2_f(12, h, m, t, t, 2, with2, {}), 0);
   EXPECT_EQ(blake2_f(12, h, m, t, t, 0, with0, {}), 0);
   EXPECT_EQ(blake2_f(12, h, m, t, t, 1, with1, {}), 0);
   EXPECT_EQ(with2, with0);
   EXPECT_NE(with1, with0);
}

} // namespace
