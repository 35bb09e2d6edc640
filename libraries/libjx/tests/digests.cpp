// SHA-1, SHA-512 and RIPEMD-160: published vectors and the shared digest value behaviour.
#include <jx/crypto/hmac.hpp>
#include <jx/crypto/ripemd160.hpp>
#include <jx/crypto/sha1.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/crypto/sha512.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>

#include "hash_vectors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

namespace {

using test_vectors::unhex;

// HMAC pads its key to the block size of the hash, in bytes. A wrong size would still compile and
// run but give different codes, so it is fixed at compile time.
static_assert(jx::hmac<jx::sha512>::internal_block_size() == 128);
static_assert(jx::hmac<jx::sha256>::internal_block_size() == 64);

// Everything the digest must do, fed in three different slicings.
template <typename Digest>
std::vector<std::string> digests_of(const std::string& msg) {
   // One result per way of feeding the message: as a string, as pointer and length, and through an
   // encoder in three pieces.
   std::vector<std::string> out;
   out.push_back(Digest::hash(msg).str());
   out.push_back(Digest::hash(msg.data(), msg.size()).str());
   typename Digest::encoder split;
   const size_t n = msg.size();
   // For 10 bytes the cuts are 0, 3, 4, 10, so the pieces are 3, 1 and 6 bytes. Up to 2 bytes the
   // extra 1 is left out: for an empty message the last piece would be 0 - 1, which wraps around
   // in size_t.
   const size_t cuts[] = {0, n / 3, n / 3 + (n > 2 ? 1 : 0), n};
   for (size_t i = 0; i + 1 < std::size(cuts); ++i)
      split.write(msg.data() + cuts[i], cuts[i + 1] - cuts[i]);
   out.push_back(split.result().str());
   return out;
}

template <typename Digest>
void expect_digest(const std::string& msg, const std::string& expected) {
   for (const auto& d : digests_of<Digest>(msg))
      EXPECT_EQ(d, expected);
}

struct known_case {
   const char* name;
   std::string message;
   const char* sha1;
   const char* sha512;
   const char* ripemd160;
};

// 56 bytes: with the padding byte and the 8-byte length this makes 65, so SHA-1 and RIPEMD-160
// need a second 64-byte block.
const std::string abc_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(digests, standard_examples) {
   const std::vector<known_case> cases = {
       {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
        "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
        "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
       {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
        "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
       {"448_bits", abc_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
        "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445",
        "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
       {"million_a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
        "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b",
        "52783243c1697bdbe16d37f97f68f08325dc1528"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      expect_digest<jx::sha1>(c.message, c.sha1);
      expect_digest<jx::sha512>(c.message, c.sha512);
      expect_digest<jx::ripemd160>(c.message, c.ripemd160);
   }
}

// ---- published vector files ------------------------------------------------------------------

template <typename Digest>
void check_vector_file(const std::filesystem::path& file, size_t at_least) {
   // The vector files come from a system package, so a machine without them skips the test instead
   // of failing it.
   if (!std::filesystem::exists(file))
      GTEST_SKIP() << "vector file " << file << " absent (package python3-cryptography-vectors)";
   const auto vectors = test_vectors::read_len_msg_md(file);
   // Keeps a file that parses to few or no vectors from passing without checking anything.
   ASSERT_GE(vectors.size(), at_least) << file;
   for (const auto& v : vectors) {
      SCOPED_TRACE(file.filename().string() + " Len = " + std::to_string(v.bits));
      // Two hex digits per byte. A digest of another length means the file belongs to another
      // hash, so the run stops here.
      ASSERT_EQ(v.digest.size(), 2 * Digest::data_size());
      expect_digest<Digest>(v.message, v.digest);
   }
}

// The last argument in these tests is the least number of vectors the file must yield.
TEST(digests, nist_sha1_short_messages) {
   check_vector_file<jx::sha1>(test_vectors::hash_vector_dir() / "SHA1" / "SHA1ShortMsg.rsp", 65);
}
TEST(digests, nist_sha1_long_messages) {
   check_vector_file<jx::sha1>(test_vectors::hash_vector_dir() / "SHA1" / "SHA1LongMsg.rsp", 64);
}
TEST(digests, nist_sha512_short_messages) {
   check_vector_file<jx::sha512>(test_vectors::hash_vector_dir() / "SHA2" / "SHA512ShortMsg.rsp", 129);
}
TEST(digests, nist_sha512_long_messages) {
   check_vector_file<jx::sha512>(test_vectors::hash_vector_dir() / "SHA2" / "SHA512LongMsg.rsp", 128);
}
TEST(digests, ripemd160_reference_vectors) {
   check_vector_file<jx::ripemd160>(test_vectors::hash_vector_dir() / "ripemd160" / "ripevectors.txt", 8);
}

// ---- RIPEMD-160 of other digests -------------------------------------------------------------

TEST(digests, ripemd160_of_a_digest_hashes_its_raw_bytes) {
   const jx::sha256 s256 = jx::sha256::hash(std::string("abc"));
   const jx::sha512 s512 = jx::sha512::hash(std::string("abc"));
   // The overload that takes a digest must hash its 32 raw bytes, not the 64 characters of its hex
   // text. The SHA-512 lines below check the same with 64 bytes and 128 characters.
   EXPECT_EQ(jx::ripemd160::hash(s256), jx::ripemd160::hash(s256.data(), 32));
   EXPECT_NE(jx::ripemd160::hash(s256), jx::ripemd160::hash(s256.str()));
   EXPECT_EQ(jx::ripemd160::hash(s512), jx::ripemd160::hash(s512.data(), 64));
   EXPECT_NE(jx::ripemd160::hash(s512), jx::ripemd160::hash(s512.str()));
}

// ---- encoders --------------------------------------------------------------------------------

template <typename Digest>
class digest_pattern : public ::testing::Test {};
using digest_types = ::testing::Types<jx::sha1, jx::sha512, jx::ripemd160>;
// Each TYPED_TEST below runs once for each of these three types; SHA-256 is not among them.
TYPED_TEST_SUITE(digest_pattern, digest_types);

TYPED_TEST(digest_pattern, encoder_copies_are_independent_values) {
   using D = TypeParam;
   typename D::encoder first;
   first.write("prefix-", 7);
   // The copy takes over the seven bytes already written; after that neither encoder may see what
   // goes into the other.
   typename D::encoder second = first; // copy in the middle of a message
   first.write("one", 3);
   second.write("two", 3);
   EXPECT_EQ(first.result(), D::hash(std::string("prefix-one")));
   EXPECT_EQ(second.result(), D::hash(std::string("prefix-two")));
}

TYPED_TEST(digest_pattern, reset_starts_a_new_message) {
   using D = TypeParam;
   typename D::encoder e;
   e.write("garbage", 7);
   // Drops the unfinished message, so only "abc" counts. The second run below does the same after
   // a finished result, this time feeding single bytes.
   e.reset();
   e.write("abc", 3);
   EXPECT_EQ(e.result(), D::hash(std::string("abc")));
   // After a result the next run starts fresh once reset.
   e.reset();
   for (char c : std::string("abc"))
      e.put(c);
   EXPECT_EQ(e.result(), D::hash(std::string("abc")));
}

TYPED_TEST(digest_pattern, byte_by_byte_matches_one_shot_across_block_sizes) {
   using D = TypeParam;
   std::string msg;
   // 7 is odd, so the pattern repeats only after 256 bytes, and a byte put in the wrong place
   // within a block changes the digest.
   for (int i = 0; i < 300; ++i)
      msg.push_back(static_cast<char>(i * 7 + 3));
   // Lengths on both sides of the padding edges. In 64-byte blocks 55 + 1 + 8 = 64 just fits and
   // 56 spills over; in the 128-byte blocks of SHA-512 111 + 1 + 16 = 128 fits and 112 spills
   // over.
   for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 111u, 112u, 127u, 128u, 129u, 255u, 300u}) {
      SCOPED_TRACE(len);
      typename D::encoder e;
      for (size_t i = 0; i < len; ++i)
         e.put(msg[i]);
      EXPECT_EQ(e.result(), D::hash(msg.data(), len));
   }
}

TYPED_TEST(digest_pattern, released_encoder_leaves_no_state_behind) {
   using E = typename TypeParam::encoder;
   // The encoder is built inside a local buffer, so its bytes can still be examined after it is
   // destroyed.
   alignas(E) unsigned char storage[sizeof(E)];
   auto* e = new (storage) E;
   const std::string secret(77, '\x5c');
   e->write(secret.data(), secret.size());
   // Shows that the live encoder left something nonzero there; otherwise the check for zeros below
   // would prove nothing.
   bool any_set = false;
   for (unsigned char b : storage)
      any_set |= b != 0;
   ASSERT_TRUE(any_set);
   // Called by hand because the object came from placement new; the buffer itself stays in scope.
   e->~E();
   for (size_t i = 0; i < sizeof(storage); ++i)
      EXPECT_EQ(storage[i], 0) << "byte " << i;
}

// ---- the digest value ------------------------------------------------------------------------

template <typename D>
D digest_with(std::initializer_list<std::pair<size_t, unsigned char>> set) {
   // All bytes are zero except those listed as index and value: {{0, 0x80}} gives the text 80
   // followed by zeros. It goes through the hex constructor, so that must work first.
   std::string bytes(D::data_size(), '\0');
   for (auto [i, v] : set)
      bytes[i] = static_cast<char>(v);
   return D(jx::to_hex(bytes.data(), uint32_t(bytes.size())));
}

TYPED_TEST(digest_pattern, zero_by_default_and_text_round_trip) {
   using D = TypeParam;
   const size_t n = D::data_size();
   EXPECT_EQ(D().str(), std::string(2 * n, '0'));
   EXPECT_EQ(std::string(D()), std::string(2 * n, '0'));

   std::string upper;
   // Upper-case digits are accepted, but the text form is lower case.
   for (size_t i = 0; i < n; ++i)
      upper += "A9";
   EXPECT_EQ(D(upper).str(), test_vectors::lower(upper));

   struct text_case {
      const char* name;
      std::string text;
      std::string expected;
   };
   // An odd last digit fills the high half of its byte: "abc" gives the bytes 0xab and 0xc0, and
   // the rest are zero.
   const std::vector<text_case> cases = {
       {"empty gives zero", "", std::string(2 * n, '0')},
       {"short fills leading bytes", "abc", "abc0" + std::string(2 * n - 4, '0')},
       {"longer text is cut", std::string(2 * n, '1') + "ffff", std::string(2 * n, '1')},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(D(c.text).str(), c.expected);
   }
   EXPECT_THROW(D("zz"), jx::exception);
   // Digits past the decoded limit are never looked at.
   EXPECT_NO_THROW(D(std::string(2 * n, '0') + "zz"));
}

TYPED_TEST(digest_pattern, left_shift_treats_bytes_as_one_big_endian_number) {
   using D = TypeParam;
   const size_t n = D::data_size();
   const D x = D::hash(std::string("shift me"));
   EXPECT_EQ(x << 0, x);

   // A shift by 8 moves each byte one place towards the front and brings in a zero at the end.
   const D by8 = x << 8;
   for (size_t i = 0; i + 1 < n; ++i)
      EXPECT_EQ(by8.data()[i], x.data()[i + 1]) << i;
   EXPECT_EQ(by8.data()[n - 1], 0);

   // Shifting by the full width or more gives zero, up to the largest 32-bit count; the count does
   // not wrap around.
   EXPECT_EQ(x << uint32_t(8 * n), D());
   EXPECT_EQ(x << uint32_t(8 * n + 5), D());
   EXPECT_EQ(x << 0xffffffffu, D());
   // The top bit falls off the front.
   EXPECT_EQ(digest_with<D>({{0, 0x80}}) << 1, D());
   // A shift of whole bytes and bits together: 1 << 9 is 0x200, which is 0x02 in the byte before
   // the last.
   EXPECT_EQ(digest_with<D>({{n - 1, 0x01}}) << 9, digest_with<D>({{n - 2, 0x02}}));
   // 0x81 << 1 is 0x102, so a carry must reach the byte in front.
   EXPECT_EQ(digest_with<D>({{1, 0x81}}) << 1, digest_with<D>({{0, 0x01}, {1, 0x02}}));
}

TYPED_TEST(digest_pattern, xor_and_ordering_by_unsigned_bytes) {
   using D = TypeParam;
   const size_t n = D::data_size();
   const D a = D::hash(std::string("a")), b = D::hash(std::string("b"));
   const D ab = a ^ b;
   // The xor of two chars is an int, so it is cast back before it is compared with a char.
   for (size_t i = 0; i < n; ++i)
      EXPECT_EQ(static_cast<char>(a.data()[i] ^ b.data()[i]), ab.data()[i]);
   EXPECT_EQ(ab ^ b, a);

   // 0x7f and 0x80 are where signed and unsigned order part: as a signed char 0x80 is -128 and
   // would sort below 0x7f.
   const D lo = digest_with<D>({{0, 0x7f}});
   const D hi = digest_with<D>({{0, 0x80}});
   EXPECT_TRUE(hi > lo);
   EXPECT_TRUE(lo < hi);
   EXPECT_FALSE(hi < lo);
   EXPECT_TRUE(hi >= lo);
   EXPECT_FALSE(lo >= hi);
   EXPECT_TRUE(lo != hi);
   EXPECT_FALSE(lo == hi);

   // The last byte decides when all others agree; the first byte outweighs it.
   const D last_small = digest_with<D>({{n - 1, 0x01}});
   const D last_big = digest_with<D>({{n - 1, 0xff}});
   EXPECT_TRUE(last_small < last_big);
   EXPECT_TRUE(last_big < digest_with<D>({{0, 0x01}}));
   EXPECT_TRUE(last_big >= last_big);
   EXPECT_FALSE(last_big < last_big);
}

TYPED_TEST(digest_pattern, dynamic_value_form) {
   using D = TypeParam;
   const size_t n = D::data_size();
   const D d = D::hash(std::string("value"));
   jx::variant v;
   // The unqualified call is found through the digest's own namespace.
   to_variant(d, v);
   ASSERT_TRUE(v.is_string());
   EXPECT_EQ(v.get_string(), d.str());
   D back;
   from_variant(v, back);
   EXPECT_EQ(back, d);

   // A short value overwrites the leading bytes only; a long one is cut.
   D partial = D::hash(std::string("keep"));
   const D before = partial;
   from_variant(jx::variant(std::string("0102")), partial);
   EXPECT_EQ(partial.data()[0], 1);
   EXPECT_EQ(partial.data()[1], 2);
   for (size_t i = 2; i < n; ++i)
      EXPECT_EQ(partial.data()[i], before.data()[i]) << i;

   D cut;
   from_variant(jx::variant(std::string(2 * n + 2, 'f')), cut);
   EXPECT_EQ(cut.str(), std::string(2 * n, 'f'));

   // An empty string clears the whole digest. It does not follow the rule for short values, which
   // would have left all bytes as they were.
   D cleared = d;
   from_variant(jx::variant(std::string()), cleared);
   EXPECT_EQ(cleared, D());

   // Failures leave the digest as it was.
   for (const jx::variant& bad : {jx::variant(int64_t(5)), jx::variant(std::string("abc")),
                                  jx::variant(std::string("zz"))}) {
      // The cases are a number, an odd count of digits and characters that are not hex. The
      // constructor takes "abc" and pads it, but this conversion refuses it.
      D untouched = d;
      EXPECT_THROW(from_variant(bad, untouched), jx::exception);
      EXPECT_EQ(untouched, d);
   }
}

TEST(digests, sha512_value_of_forty_digits_sets_twenty_bytes) {
   jx::sha512 d(std::string(128, 'e'));
   // 40 digits are 20 bytes, the size of a RIPEMD-160 digest. The other 44 bytes keep their old
   // value, which is the 88 digits of e expected below.
   from_variant(jx::variant(std::string(40, '1')), d);
   EXPECT_EQ(d.str(), std::string(40, '1') + std::string(88, 'e'));
}

} // namespace
