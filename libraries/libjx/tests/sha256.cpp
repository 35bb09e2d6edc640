/*
 * Tests jx::sha256 first as a streaming hash and then as a 32-byte value. The hash tests compare
 * one-call digests with published ones, then feed the same bytes to an encoder in other slices and
 * expect the same result. The value tests treat byte 0 as the most significant, so text form,
 * ordering, shifts, leading zeros and logarithm codes have to agree on one big-endian number.
 * Expected values are mostly sparse digests built byte by byte, or come from a big integer that
 * does the same shift.
 */
#include <jx/crypto/sha256.hpp>

#include <jx/crypto/bigint.hpp>
#include <jx/crypto/hex.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

// Two digits make one byte, so "3ebf" becomes 0x3e 0xbf and the 110 digits of the len55 message
// become 55 bytes.
std::string unhex(const std::string& h) {
   std::string out(h.size() / 2, '\0');
   jx::from_hex(h, out.data(), out.size());
   return out;
}

// Bytes not listed stay as the default constructor leaves them, which the tests take to be zero.
// Index 0 is the most significant byte: {{31, 2}} is the number 2 and {{30, 1}} is 256. An index
// must be below 32, as nothing checks it here.
jx::sha256 digest_of_bytes(std::initializer_list<std::pair<size_t, unsigned char>> set) {
   jx::sha256 d;
   for (auto [i, v] : set)
      d.data()[i] = char(v);
   return d;
}

// ---- the hash --------------------------------------------------------------------------------

struct hash_case {
   const char* name;
   std::string message;
   const char* digest;
};

TEST(sha256, standard_examples_and_padding_boundaries) {
   const std::vector<hash_case> cases = {
       {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
       {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
       {"two_blocks_56", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
       {"two_blocks_112",
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
        "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
       // 55 bytes: the length still fits the first block.
       {"len55", unhex("3ebfb06db8c38d5ba037f1363e118550aad94606e26835a01af05078533cc25f2f39573c04b632f62f68c294ab31f2a3e2a1a0d8c2be51"),
        "6595a2ef537a69ba8583dfbf7f5bec0ab1f93ce4c8ee1916eff44a93af5749c4"},
       // 56 bytes: the padding needs a second block.
       {"len56", unhex("2d52447d1244d2ebc28650e7b05654bad35b3a68eedc7f8515306b496d75f3e73385dd1b002625024b81a02f2fd6dffb6e6d561cb7d0bd7a"),
        "cfb88d6faf2de3a69d36195acec2e255e2af2b7d933997f348e09f6ce5758360"},
       {"len63", unhex("e2f76e97606a872e317439f1a03fcd92e632e5bd4e7cbc4e97f1afc19a16fde92d77cbe546416b51640cddb92af996534dfd81edb17c4424cf1ac4d75aceeb"),
        "18041bd4665083001fba8c5411d2d748e8abbfdcdfd9218cb02b68a78e7d4c23"},
       // 64 bytes: exactly one block of message, padding fills a block of its own.
       {"len64", unhex("5a86b737eaea8ee976a0a24da63e7ed7eefad18a101c1211e2b3650c5187c2a8a650547208251f6d4237e661c7bf4c77f335390394c37fa1a9f9be836ac28509"),
        "42e61e174fbb3897d6dd6cef3dd2802fe67b331953b06114a65c772859dfc1aa"},
       {"million_a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(jx::sha256::hash(c.message).str(), c.digest);
      // The pointer overload takes a 32-bit length, hence the cast; the longest message here is
      // 1,000,000 bytes.
      EXPECT_EQ(jx::sha256::hash(c.message.data(), uint32_t(c.message.size())).str(), c.digest);

      // Any split of the message into writes gives the same digest.
      jx::sha256::encoder enc;
      const size_t n = c.message.size();
      // Three writes per message, some of them empty: for "abc" the cuts are 0, 1, 1, 3, giving
      // writes of 1, 0 and 2 bytes. For the 64-byte message they are 0, 21, 32, 64, so the block
      // fills up from three pieces.
      const size_t cuts[] = {0, n / 3, n / 2, n};
      for (size_t i = 0; i + 1 < std::size(cuts); ++i)
         enc.write(c.message.data() + cuts[i], uint32_t(cuts[i + 1] - cuts[i]));
      EXPECT_EQ(enc.result().str(), c.digest);
   }
}

TEST(sha256, byte_by_byte_writes_across_block_boundaries) {
   std::string msg;
   // Since 7 is odd, the products stay distinct modulo 256 for all 200 bytes, so a byte lost,
   // repeated or moved changes the message.
   for (int i = 0; i < 200; ++i)
      msg.push_back(char(i * 7));
   // Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 is exactly 64, while 56 spills
   // into another block. 119 and 120 are the same pair one block later.
   for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 200}) {
      SCOPED_TRACE(len);
      jx::sha256::encoder enc;
      for (size_t i = 0; i < len; ++i)
         enc.put(msg[i]);
      EXPECT_EQ(enc.result(), jx::sha256::hash(msg.data(), uint32_t(len)));
   }
}

TEST(sha256, encoder_reset_and_reuse) {
   jx::sha256::encoder enc;
   // If reset() kept these seven buffered bytes or their count, the digest below would be that of
   // "garbageabc" or carry a wrong length.
   enc.write("garbage", 7);
   enc.reset();
   enc.write("abc", 3);
   const auto first = enc.result();
   EXPECT_EQ(first, jx::sha256::hash(std::string("abc")));
   // After result() the encoder holds a fresh state.
   enc.write("abc", 3);
   EXPECT_EQ(enc.result(), first);
}

TEST(sha256, encoder_state_is_wiped_on_destruction) {
   // The encoder is built in an array owned by the test, so its bytes can still be read once the
   // destructor has run. The alignment is needed for placement new.
   alignas(jx::sha256::encoder) unsigned char storage[sizeof(jx::sha256::encoder)];
   auto* enc = new (storage) jx::sha256::encoder;
   // 40 bytes are fewer than a 64-byte block, so nothing is compressed yet and the text lies
   // unchanged in the buffer. That makes the search below a control: it shows the secret was
   // really there to be wiped.
   const std::string secret(40, '\x5a'); // stays in the partial block
   enc->write(secret.data(), uint32_t(secret.size()));
   // The partial block holds the secret bytes while hashing.
   EXPECT_NE(std::string(reinterpret_cast<char*>(storage), sizeof(storage)).find(secret.substr(0, 16)),
             std::string::npos);
   // Called by hand because placement new has no matching delete here. The loop then checks the
   // whole object, chaining state and counters as well as the buffer.
   enc->~encoder();
   for (unsigned char b : storage)
      ASSERT_EQ(b, 0) << "encoder state left behind";
}

TEST(sha256, nist_byte_vectors_when_installed) {
   const std::filesystem::path dir = "/usr/lib/python3/dist-packages/cryptography_vectors/hashes/SHA2";
   size_t checked = 0;
   for (const char* file : {"SHA256ShortMsg.rsp", "SHA256LongMsg.rsp"}) {
      std::ifstream in(dir / file);
      if (!in)
         continue;
      std::string line, len_bits, msg;
      while (std::getline(in, line)) {
         if (!line.empty() && line.back() == '\r')
            line.pop_back();
         // rfind with position 0 acts as a "starts with" test. Len and Msg lines are only
         // remembered; the MD line that follows them triggers the check.
         if (line.rfind("Len = ", 0) == 0)
            len_bits = line.substr(6);
         else if (line.rfind("Msg = ", 0) == 0)
            msg = line.substr(6);
         else if (line.rfind("MD = ", 0) == 0) {
            // Len counts bits, so 24 means 3 bytes. The cut to that length matters for a
            // zero-length entry whose Msg field still holds a placeholder byte.
            const size_t len = std::stoul(len_bits) / 8;
            const std::string bytes = unhex(msg).substr(0, len);
            EXPECT_EQ(jx::sha256::hash(bytes).str(), line.substr(5)) << file << " Len = " << len_bits;
            ++checked;
         }
      }
   }
   if (checked == 0)
      GTEST_SKIP() << "NIST SHA-256 vectors not installed (python3-cryptography-vectors) under " << dir;
   // Absent files skip the test, but having read from 1 to 128 entries fails it, so a parser that
   // loses entries can't pass unnoticed.
   EXPECT_GE(checked, 129u);
}

TEST(sha256, hash_of_a_digest_and_hash64) {
   const auto abc = jx::sha256::hash(std::string("abc"));
   // Hashing a digest takes its 32 raw bytes as the message, not its 64 hex characters.
   EXPECT_EQ(jx::sha256::hash(abc), jx::sha256::hash(abc.data(), 32));
   EXPECT_EQ(jx::hash64(nullptr, 0), 0x141cfc9842c4b0e3ull);
   // The 64-bit result is the first eight digest bytes with byte 0 lowest: the digest of "abc"
   // starts with ba, which therefore appears in the low byte.
   EXPECT_EQ(jx::hash64("abc", 3) & 0xff, 0xbau);
}

// ---- the digest value ------------------------------------------------------------------------

TEST(sha256, text_constructor) {
   EXPECT_EQ(jx::sha256(std::string("")), jx::sha256());
   // Text fills the digest from byte 0, and a lone last digit becomes the high half of its byte:
   // "abc" gives 0xab, 0xc0, then zeros.
   EXPECT_EQ(jx::sha256(std::string("abc")), digest_of_bytes({{0, 0xab}, {1, 0xc0}}));
   const std::string h64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
   EXPECT_EQ(jx::sha256(h64 + "123456").str(), h64);
   EXPECT_EQ(jx::sha256(h64 + "zz").str(), h64); // never looked at
   EXPECT_EQ(std::string(jx::sha256(h64)), h64);
   // Caught by hand, not with EXPECT_THROW, to look into the log entry: the format text keeps its
   // placeholder and the offending character is stored apart as data.
   try {
      jx::sha256(std::string("zz"));
      FAIL();
   } catch (const jx::exception& e) {
      EXPECT_EQ(e.get_log().at(0).get_format(), "Invalid hex character '${c}'");
      EXPECT_EQ(e.get_log().at(0).get_data()["c"].as_string(), "z");
   }
}

TEST(sha256, byte_constructor_needs_32_bytes) {
   // One byte longer than a digest, so that the size 33 tried below still describes real memory.
   const std::string bytes(33, '\x11');
   EXPECT_EQ(jx::sha256(bytes.data(), 32).str(), std::string(64, '1'));
   for (size_t size : {0, 31, 33}) {
      try {
         jx::sha256(bytes.data(), size);
         ADD_FAILURE() << size;
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), 0);
         EXPECT_EQ(e.get_log().at(0).get_format(), "sha256: size mismatch");
         EXPECT_EQ(e.get_log().at(0).get_context().get_method(), "sha256");
      }
   }
}

TEST(sha256, ordering_is_by_unsigned_bytes_from_byte_0) {
   const auto lo = digest_of_bytes({{0, 0x7f}});
   const auto hi = digest_of_bytes({{0, 0x80}});
   // With signed char, 0x80 would be -128 and sort below 0x7f; this pair catches such a
   // comparison.
   EXPECT_LT(lo, hi);
   EXPECT_GT(hi, lo);
   EXPECT_LT(digest_of_bytes({{31, 1}}), digest_of_bytes({{31, 2}}));
   // 255 against 256: the higher byte decides even though the lower one is larger.
   EXPECT_LT(digest_of_bytes({{31, 0xff}}), digest_of_bytes({{30, 1}}));
   EXPECT_EQ(digest_of_bytes({{5, 9}}), digest_of_bytes({{5, 9}}));
   EXPECT_NE(digest_of_bytes({{5, 9}}), digest_of_bytes({{6, 9}}));
   EXPECT_EQ(digest_of_bytes({{0, 0xf0}, {31, 0x0f}}) ^ digest_of_bytes({{0, 0xff}}),
             digest_of_bytes({{0, 0x0f}, {31, 0x0f}}));
}

// The 32 bytes as a big-endian number, shifted through a big integer.
jx::sha256 reference_shift(const jx::sha256& d, uint32_t bits, bool left) {
   jx::bigint b(d.data(), 32);
   if (left)
      b <<= bits;
   else
      b >>= bits;
   std::vector<char> bytes = std::vector<char>(b);
   jx::sha256 out;
   // The big integer's byte string may be longer or shorter than 32. Copying its last bytes to the
   // end of the digest drops what a left shift pushed past bit 255 and leaves zeros in front of a
   // short result. A 33-byte number loses its first byte; a 5-byte one lands in bytes 27 to 31.
   const size_t take = std::min<size_t>(bytes.size(), 32);
   if (take != 0)
      std::memcpy(out.data() + (32 - take), bytes.data() + (bytes.size() - take), take);
   return out;
}

TEST(sha256, shifts_match_big_integer_shifts) {
   const auto d = jx::sha256::hash(std::string("shift me"));
   // Amounts lie on both sides of byte and 64-bit word edges, and from 256 up no bit of the digest
   // is left.
   for (uint32_t bits : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 63u, 64u, 100u, 200u, 248u, 255u, 256u, 257u, 1000u,
                         0xffffffffu}) {
      SCOPED_TRACE(bits);
      EXPECT_EQ(d << bits, reference_shift(d, bits, true));
      EXPECT_EQ(d >> bits, reference_shift(d, bits, false));
   }
   EXPECT_EQ(digest_of_bytes({{0, 0x80}}) << 1, jx::sha256());
   EXPECT_EQ(digest_of_bytes({{0, 0x12}, {1, 0x34}}) << 8, digest_of_bytes({{0, 0x34}}));
   EXPECT_EQ(digest_of_bytes({{30, 0x12}, {31, 0x34}}) >> 8, digest_of_bytes({{31, 0x12}}));
}

TEST(sha256, leading_zero_count) {
   EXPECT_EQ(jx::sha256().clz(), 256);
   EXPECT_EQ(digest_of_bytes({{0, 0x01}}).clz(), 7);
   EXPECT_EQ(digest_of_bytes({{0, 0x80}}).clz(), 0);
   EXPECT_EQ(digest_of_bytes({{31, 0x01}}).clz(), 255);
   // Two zero bytes count 16, and 0x10 has three zero bits before its first one, so 19; the 0xff
   // after it plays no part.
   EXPECT_EQ(digest_of_bytes({{2, 0x10}, {3, 0xff}}).clz(), 19);
}

TEST(sha256, approximate_logarithm) {
   struct c {
      jx::sha256 x;
      uint32_t code;
   };
   // The top 8 bits of a code are the position of the highest set bit, the low 24 bits are the
   // bits just below it. 3 is binary 11: position 1, then a one as the first fraction bit, so
   // 0x01800000. 0 and 1 share code 0.
   const std::vector<c> cases = {
       {jx::sha256(), 0},
       {digest_of_bytes({{31, 1}}), 0},
       {digest_of_bytes({{31, 2}}), 0x1000000},
       {digest_of_bytes({{31, 3}}), 0x1800000},
       {digest_of_bytes({{28, 1}}), 0x18000000}, // 2^24
       {digest_of_bytes({{0, 0x80}}), 0xff000000},
       {jx::sha256(std::string(64, 'f')), 0xffffffff},
   };
   for (const auto& x : cases) {
      SCOPED_TRACE(x.x.str());
      EXPECT_EQ(x.x.approx_log_32(), x.code);
   }
}

TEST(sha256, inverse_approximate_logarithm) {
   // Starting from all ones shows that the setter replaces old bits and doesn't merge into them.
   jx::sha256 d = jx::sha256(std::string(64, 'f'));
   d.set_to_inverse_approx_log_32(0x00ffffff);
   EXPECT_EQ(d, jx::sha256());
   d.set_to_inverse_approx_log_32(0x01000000);
   EXPECT_EQ(d, digest_of_bytes({{31, 2}}));
   d.set_to_inverse_approx_log_32(0xffffffff);
   // Position 255 with 24 fraction bits set gives 25 leading ones: three bytes of 0xff and the top
   // bit of the fourth.
   EXPECT_EQ(d, digest_of_bytes({{0, 0xff}, {1, 0xff}, {2, 0xff}, {3, 0x80}}));
   EXPECT_EQ(jx::sha256::inverse_approx_log_32_double(0x18000000), 16777216.0);
   EXPECT_EQ(jx::sha256::inverse_approx_log_32_double(0x00ffffff), 0.0);

   // Round trip keeps the 25 highest bits; codes are monotonic.
   std::mt19937_64 rng(3);
   uint32_t last_code = 0;
   jx::sha256 last;
   for (int i = 0; i < 300; ++i) {
      // The growing shift spreads the values over many magnitudes, from the full 256 bits down to
      // a handful.
      jx::sha256 x = jx::sha256::hash(std::to_string(i)) >> (i % 250);
      const uint32_t code = x.approx_log_32();
      jx::sha256 back;
      back.set_to_inverse_approx_log_32(code);
      const int keep_from = 256 - x.clz() - 25; // bits below the 25 highest are cleared
      // For a value of 100 significant bits, clz is 156 and keep_from is 75, so shifting right and
      // back left clears the low 75 bits. With 25 bits or fewer nothing is lost and x itself is
      // expected.
      jx::sha256 expected = keep_from > 0 ? ((x >> uint32_t(keep_from)) << uint32_t(keep_from)) : x;
      EXPECT_EQ(back, expected) << x.str();
      // The comparison isn't strict because values that differ only below their 25 highest bits
      // share a code.
      if (last < x)
         EXPECT_LE(last_code, code);
      else
         EXPECT_GE(last_code, code);
      last = x;
      last_code = code;
   }
}

TEST(sha256, dynamic_value) {
   jx::variant v;
   jx::to_variant(jx::sha256(), v);
   EXPECT_EQ(v.as_string(), std::string(64, '0'));
   const auto abc = jx::sha256::hash(std::string("abc"));
   jx::to_variant(abc, v);
   EXPECT_EQ(v.as_string(), abc.str());

   jx::sha256 d;
   jx::from_variant(jx::variant(abc.str() + "0102"), d);
   EXPECT_EQ(d, abc);

   // Short text overwrites just the bytes it spells out and keeps the rest of the target, whereas
   // the text constructor starts from zeros. All ones make the kept bytes visible.
   d = jx::sha256(std::string(64, 'f'));
   jx::from_variant(jx::variant("00"), d);
   EXPECT_EQ(d.str(), "00" + std::string(62, 'f'));

   jx::from_variant(jx::variant(""), d);
   EXPECT_EQ(d, jx::sha256());

   // Neither a number nor "abc", which the constructor does accept, may be converted here, and
   // both failures have to leave the old value in place.
   d = abc;
   EXPECT_THROW(jx::from_variant(jx::variant(int64_t(5)), d), jx::bad_cast_exception);
   EXPECT_THROW(jx::from_variant(jx::variant("abc"), d), jx::exception);
   EXPECT_EQ(d, abc);
}

} // namespace
