// The BLS private key: generation, the public key, signing, the proof of possession, equality
// and the wiping of the scalar.
#include "bls_test_support.hpp"

#include <algorithm>
#include <memory>
#include <new>

using namespace blstest;
namespace blslib = jx::crypto::blslib;

namespace {

// Limbs are least significant first, so the walk starts at s[3] and the first limb that differs
// from r decides. The decrement inside the condition makes the unsigned index visit 3, 2, 1, 0
// without a wrapped value reaching the array. A scalar equal to r falls through to false, because
// r itself is out of range.
bool below_r(const scalar& s) {
   for (size_t i = 4; i-- > 0;)
      if (s[i] != r_order[i]) return s[i] < r_order[i];
   return false;
}

// The points compute in Montgomery form, while the key classes keep plain little-endian bytes.
// Leaving out the conversion would make equal points compare as different bytes.
std::array<uint8_t, 192> affine(const bls12_381::g2& p) { return p.toAffineBytesLE(bls12_381::from_mont::yes); }

}  // namespace

TEST(bls_private_key, generated_keys_are_distinct_and_in_range) {
   std::vector<scalar> seen;
   for (int i = 0; i < 4; ++i) {
      const bls_private_key k = bls_private_key::generate();
      const scalar s = scalar_of(k);
      // Zero needs its own check, since below_r accepts it.
      EXPECT_NE(s, (scalar{0, 0, 0, 0}));
      EXPECT_TRUE(below_r(s));
      EXPECT_EQ(std::count(seen.begin(), seen.end(), s), 0);
      // Stored after the count, so a scalar is compared with the earlier ones and not with itself.
      seen.push_back(s);
      // Its text is read back by the parser's own range test.
      EXPECT_TRUE(bls_private_key(k.to_string()) == k);
   }
   EXPECT_FALSE(bls_private_key::generate() == bls_private_key::generate());
}

TEST(bls_private_key, signatures_are_the_scalar_times_the_hashed_message) {
   const std::string messages[] = {"", "vote", std::string(36, '\x01')};
   for (const auto& m : messages) {
      SCOPED_TRACE(m.size());
      const bls12_381::g2 h = bls12_381::fromMessage(bytes_of(m), bls12_381::CIPHERSUITE_ID);
      // Scalar 1 must give back the hashed point unchanged and scalar 2 its doubling, so both
      // expected values come without a scalar multiplication.
      const bls_signature one = key_of({1, 0, 0, 0}).sign(bytes_of(m));
      EXPECT_EQ(one._affine_non_montgomery_le, affine(h));
      const bls_signature two = key_of({2, 0, 0, 0}).sign(bytes_of(m));
      EXPECT_EQ(two._affine_non_montgomery_le, affine(h.dbl()));
      EXPECT_TRUE(two._jacobian_montgomery_le.isAffine() || two._jacobian_montgomery_le.isZero());
   }
}

TEST(bls_private_key, signing_is_deterministic_and_verifies) {
   const bls_private_key k = bls_private_key::generate();
   const bls_public_key pub = k.get_public_key();
   const std::string digest(32, '\x5a');
   const bls_signature s1 = k.sign(bytes_of(digest));
   const bls_signature s2 = k.sign(bytes_of(digest));
   EXPECT_EQ(s1, s2);
   EXPECT_TRUE(blslib::verify(pub, bytes_of(digest), s1));
   // An empty message is a legitimate input: it hashes to a point of its own and verifies like
   // another message.
   const bls_signature empty = k.sign({});
   EXPECT_NE(empty, s1);
   EXPECT_TRUE(blslib::verify(pub, {}, empty));
   EXPECT_FALSE(blslib::verify(pub, bytes_of(digest), empty));
}

TEST(bls_private_key, proof_of_possession_hashes_the_96_byte_affine_key) {
   // The limbs go both into the key and straight into scale<4>, so the two must agree on limb
   // order. The top limb 0x1000 is far below that of r, and the text parser therefore takes the
   // scalar.
   const scalar sk = {0xdeadbeefULL, 0x12345ULL, 0, 0x1000};
   const bls_private_key k = key_of(sk);
   const bls_public_key pub = k.get_public_key();
   const bls_signature pop = k.proof_of_possession();

   // The proof is rebuilt here from its definition: hash the 96 affine bytes under the proof tag,
   // then multiply by the scalar.
   const bls12_381::g2 over_affine =
       bls12_381::fromMessage(pub._affine_non_montgomery_le, bls12_381::POP_CIPHERSUITE_ID).scale<4>(sk);
   EXPECT_EQ(pop._affine_non_montgomery_le, affine(over_affine));
   // The 48-byte encoding names the same point but hashes to another one. This pins down which
   // encoding the proof covers.
   const std::array<uint8_t, 48> compressed = pub._jacobian_montgomery_le.toCompressedBytesBE();
   const bls12_381::g2 over_compressed =
       bls12_381::fromMessage(compressed, bls12_381::POP_CIPHERSUITE_ID).scale<4>(sk);
   EXPECT_NE(pop._affine_non_montgomery_le, affine(over_compressed));

   EXPECT_TRUE(blslib::pop_verify(pub, pop));
   // Not a signature of the same bytes (the tags differ), and not a proof for another key.
   EXPECT_FALSE(blslib::verify(pub, pub._affine_non_montgomery_le, pop));
   EXPECT_FALSE(blslib::pop_verify(key_of({3, 0, 0, 0}).get_public_key(), pop));
   // An ordinary signature of the key's bytes is no proof.
   EXPECT_FALSE(blslib::pop_verify(pub, k.sign(pub._affine_non_montgomery_le)));
   // Deterministic, so the utility's two commands print the same proof for one key.
   EXPECT_EQ(key_of(sk).proof_of_possession(), pop);
}

TEST(bls_private_key, equality_is_over_the_scalar) {
   const scalar sk = {1, 2, 3, 4};
   const std::string text = private_text(sk);
   EXPECT_TRUE(bls_private_key(text) == bls_private_key(text + "=="));
   EXPECT_TRUE(bls_private_key(text) == key_of(sk));
   scalar flipped = sk;
   // The top limb goes from 4 to 0x10000000004, still below 0x73eda753299d7d48, so key_of accepts
   // the changed scalar. With the change to limb 0 further down, both ends of the scalar are shown
   // to take part in the comparison.
   flipped[3] ^= 1ULL << 40;
   EXPECT_FALSE(key_of(sk) == key_of(flipped));
   scalar low = sk;
   low[0] ^= 1;
   EXPECT_FALSE(key_of(sk) == key_of(low));
   bls_private_key copy = key_of(sk);
   const bls_private_key moved = std::move(copy);
   EXPECT_TRUE(moved == key_of(sk));
}

TEST(bls_private_key, zero_key_gives_points_at_infinity_that_never_verify) {
   // Default construction is the way to a zero scalar here, as the last check shows that the text
   // form refuses it.
   const bls_private_key zero;
   const bls_public_key pub = zero.get_public_key();
   EXPECT_EQ(pub._affine_non_montgomery_le, (std::array<uint8_t, 96>{}));
   EXPECT_TRUE(pub._jacobian_montgomery_le.isZero());
   const bls_signature sig = zero.sign(bytes_of("m"));
   EXPECT_EQ(sig._affine_non_montgomery_le, (std::array<uint8_t, 192>{}));
   const bls_signature pop = zero.proof_of_possession();
   EXPECT_EQ(pop._affine_non_montgomery_le, (std::array<uint8_t, 192>{}));
   // verify(infinity, m, infinity) and pop_verify(infinity, infinity) would otherwise hold
   // trivially (both pairs drop out of the product).
   EXPECT_FALSE(blslib::verify(pub, bytes_of("m"), sig));
   EXPECT_FALSE(blslib::pop_verify(pub, pop));
   // And the zero key cannot be read from text.
   EXPECT_THROW(bls_private_key{private_text({0, 0, 0, 0})}, jx::assert_exception);
}

TEST(bls_private_key, scalar_is_wiped_when_the_key_goes) {
   // The key is built in a buffer the test owns, so the bytes can still be looked at once the
   // destructor has run. Placement new needs the buffer to have the key's alignment.
   alignas(bls_private_key) unsigned char storage[sizeof(bls_private_key)];
   auto* k = new (storage) bls_private_key(key_of({~0ULL >> 2, ~0ULL, ~0ULL, 0x0fffffffffffffffULL}));
   // Without this check the one after the destructor could pass on a key that had never put a
   // nonzero byte in the buffer.
   EXPECT_TRUE(std::any_of(std::begin(storage), std::end(storage), [](unsigned char c) { return c != 0; }));
   k->~bls_private_key();
   // The whole object is examined, not just the scalar, so a new member that keeps a nonzero byte
   // after destruction fails here.
   EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage), [](unsigned char c) { return c == 0; }));
}
