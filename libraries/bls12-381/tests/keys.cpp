// HMAC, HKDF, key generation and key derivation.
#include "test_util.hpp"

using namespace bls_test;

namespace {

std::vector<uint8_t> rep(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }
std::vector<uint8_t> str(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// The range is half-open, and the counter is an int so that an end of 0x100 works: range(0xb0,
// 0x100) stops after the byte 0xff, while range(0xf0, 0xfa) gives ten bytes.
std::vector<uint8_t> range(int from, int to) {
   std::vector<uint8_t> v;
   for (int i = from; i < to; ++i) v.push_back(static_cast<uint8_t>(i));
   return v;
}

// Limbs run from least to most significant, so the last 16 hex digits of a full-length string land
// in element 0. Only four limbs are kept, enough for a 256-bit scalar.
std::array<uint64_t, 4> scalar_hex(const std::string& h) {
   const auto l = limbs_from_hex(h);
   return {l[0], l[1], l[2], l[3]};
}

const std::array<uint64_t, 4> R = fp::Q;
// Taking 1 from the lowest limb alone is enough because r is odd, so that limb is not zero and
// nothing is borrowed from the next one. R has to be defined first, since the two are initialized
// in the order they are written.
const std::array<uint64_t, 4> R_MINUS_1 = {R[0] - 1, R[1], R[2], R[3]};

} // namespace

TEST(hmac_sha256, rfc4231_test_cases) {
   struct row {
      std::vector<uint8_t> key;
      std::vector<uint8_t> data;
      std::string mac; // may be a truncated prefix
   };
   const row rows[] = {
      {rep(0x0b, 20), str("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {str("Jefe"), str("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {rep(0xaa, 20), rep(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {range(1, 26), rep(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {rep(0x0c, 20), str("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {rep(0xaa, 131), str("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {rep(0xaa, 131),
       str("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
           "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
   };
   for (const auto& r : rows) {
      std::array<uint8_t, 32> out{};
      ASSERT_EQ(0, hkdf256_hmac(out.data(), r.data.data(), r.data.size(), r.key.data(), r.key.size()));
      // The full MAC is 64 hex digits and is cut to the length of the expected string. The
      // truncation row lists 32 digits, so only its first 16 bytes are compared.
      EXPECT_EQ(r.mac, hex_of(out).substr(0, r.mac.size()));
   }
}

TEST(hmac_sha256, key_over_one_block_equals_its_digest) {
   // 65 bytes is one more than the 64-byte block of SHA-256, the shortest key that HMAC replaces
   // with its digest. The 32-byte digest passed as a key is short enough to be used directly, so
   // both calls work with the same padded key.
   const auto key = range(0, 65);
   sha256 h;
   h.update(key.data(), key.size());
   const auto kd = h.digest();
   const auto m = str("message");
   std::array<uint8_t, 32> a{}, b{};
   ASSERT_EQ(0, hkdf256_hmac(a.data(), m.data(), m.size(), key.data(), key.size()));
   ASSERT_EQ(0, hkdf256_hmac(b.data(), m.data(), m.size(), kd.data(), kd.size()));
   EXPECT_EQ(a, b);
   // A 64-byte key is used as it is, not hashed.
   std::array<uint8_t, 32> c{};
   ASSERT_EQ(0, hkdf256_hmac(c.data(), m.data(), m.size(), key.data(), 64));
   EXPECT_NE(a, c);
}

TEST(hmac_sha256, a_buffer_that_cannot_be_allocated_is_an_error) {
   std::array<uint8_t, 32> out{};
   const uint8_t key[1] = {1};
   // The length is far larger than the one byte behind the pointer, so the call has to fail before
   // it reads any data. Adding a 64-byte block to this length would wrap around to 53.
   EXPECT_EQ(-1, hkdf256_hmac(out.data(), key, std::numeric_limits<size_t>::max() - 10, key, 1));
}

TEST(hkdf_sha256, rfc5869_test_cases) {
   struct row {
      std::vector<uint8_t> ikm, salt, info;
      // Output length in bytes. Expand works in 32-byte blocks, so 42 takes one whole block and 10
      // bytes of a second, and 82 takes two whole blocks and 18 bytes of a third.
      size_t L;
      std::string prk, okm;
   };
   const row rows[] = {
      {rep(0x0b, 22), range(0, 13), range(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c"
       "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {rep(0x0b, 22), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
   };
   for (const auto& r : rows) {
      std::array<uint8_t, 32> prk{};
      // The salt acts as the HMAC key and the input key material as the message. The last row has
      // an empty salt, which HMAC pads to a block of zeros.
      ASSERT_EQ(0, hkdf256_extract(prk.data(), r.salt.data(), r.salt.size(), r.ikm.data(), r.ikm.size()));
      EXPECT_EQ(r.prk, hex_of(prk));
      std::vector<uint8_t> okm(r.L);
      ASSERT_EQ(0, hkdf256_expand(okm.data(), r.L, prk.data(), r.info.data(), r.info.size()));
      EXPECT_EQ(r.okm, hex_of(okm));
      std::vector<uint8_t> okm2(r.L);
      // The one-call form takes the key material before the salt, the reverse of hkdf256_extract.
      // Swapping the two pairs would still compile, and the comparison of okm with okm2 would
      // catch it.
      ASSERT_EQ(0, hkdf256_extract_expand(okm2.data(), r.L, r.ikm.data(), r.ikm.size(), r.salt.data(),
                                          r.salt.size(), r.info.data(), r.info.size()));
      EXPECT_EQ(okm, okm2);
   }
}

TEST(hkdf_sha256, expand_length_limits) {
   std::array<uint8_t, 32> prk{};
   // HKDF numbers its blocks with a single byte starting at 1, so the limit is 255 * 32 = 8160
   // bytes. The buffer has one byte more, which keeps its 0x5a filler unless the call writes too
   // far.
   std::vector<uint8_t> okm(8161, 0x5a);
   EXPECT_EQ(0, hkdf256_expand(okm.data(), 8160, prk.data(), nullptr, 0));
   EXPECT_EQ(0x5a, okm[8160]) << "nothing past L is written";
   // The two refusals have different codes: -1 for a length over the limit and -3 for a length of
   // zero.
   EXPECT_EQ(-1, hkdf256_expand(okm.data(), 8161, prk.data(), nullptr, 0));
   EXPECT_EQ(-3, hkdf256_expand(okm.data(), 0, prk.data(), nullptr, 0));
   // A prefix of a longer output is the shorter output.
   std::vector<uint8_t> shorter(33);
   ASSERT_EQ(0, hkdf256_expand(shorter.data(), 33, prk.data(), nullptr, 0));
   // okm still holds the 8160-byte output of the first call, so this also needs the two refused
   // calls to have left its start alone. 33 bytes reach just into the second block.
   EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), okm.begin()));
}

TEST(secret_key, key_generation_with_the_unhashed_salt_first) {
   // Expected scalars computed independently from the key generation steps.
   struct row {
      std::vector<uint8_t> ikm;
      std::string sk;
   };
   const row rows[] = {
      {range(0, 32), "4a18022aa9097511134fcf6c024da289058c76d14de712ba264e50e306b6d6e3"},
      {rep(0xff, 32), "4ecb8197b8a2af28bfadf88f8084662c078bed1fa6970fd89b95ed541e35b3be"},
      {range(0, 40), "65be74acfd74ad71b01aecfd79b3115cba3da7086f8a4b30d7e90c424a0da1cd"},
   };
   for (const auto& r : rows) {
      const auto sk = secret_key(r.ikm);
      EXPECT_EQ(scalar_hex(r.sk), sk);
      EXPECT_EQ(sk, secret_key(r.ikm)) << "deterministic";
   }
}

TEST(secret_key, short_key_material_is_refused) {
   // 31 bytes is the longest input refused and 32 the shortest accepted. The size_t braces give
   // the list a single element type, which the loop needs.
   for (size_t n : {size_t{0}, size_t{1}, size_t{31}}) {
      EXPECT_THROW(secret_key(rep(7, n)), std::invalid_argument) << n << " bytes";
   }
   const auto sk = secret_key(rep(7, 32));
   EXPECT_NE((std::array<uint64_t, 4>{}), sk);
   EXPECT_EQ(0, dv_cmp(sk.data(), sk.data(), 4));
   // The result -1 means that the first operand is smaller. With the check against zero above,
   // this places the key between 1 and r - 1.
   EXPECT_EQ(-1, dv_cmp(sk.data(), fp::Q.data(), 4)) << "below r";
}

TEST(secret_key, byte_forms_of_scalars) {
   struct row {
      std::array<uint64_t, 4> value;
      bool reduce;
      // Without reduction, a value of r or more comes back as zero and not as an error. With
      // reduction it is taken modulo r, so R gives zero either way, while R_MINUS_1 is the largest
      // value that passes unchanged.
      std::array<uint64_t, 4> expected;
   };
   const std::array<uint64_t, 4> all_ones = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
   // (2^256 - 1) mod r
   const auto all_ones_mod_r = scalar_hex("1824b159acc5056f998c4fefecbc4ff55884b7fa0003480200000001fffffffd");
   const row rows[] = {
      {R, false, {}},
      {R, true, {}},
      {R_MINUS_1, false, R_MINUS_1},
      {R_MINUS_1, true, R_MINUS_1},
      {all_ones, false, {}},
      {all_ones, true, all_ones_mod_r},
      {{1, 0, 0, 0}, false, {1, 0, 0, 0}},
   };
   for (const auto& r : rows) {
      const auto bytes = sk_to_bytes(r.value);
      EXPECT_EQ(r.expected, sk_from_bytes(bytes, r.reduce));
   }
   // The byte form is big-endian although the limbs are little-endian, so the scalar 1 ends up in
   // the last byte.
   const auto b = sk_to_bytes({1, 0, 0, 0});
   EXPECT_EQ(1, b[31]);
   EXPECT_EQ(0, b[0]);
   rng g(5);
   for (int i = 0; i < 20; ++i) {
      // Four random limbs can exceed r, and sk_from_bytes without reduction would turn such a
      // value into zero. Reducing first makes the round trip hold for each sample.
      const auto s = reduce_mod_r<4>(std::array<uint64_t, 4>{g.next(), g.next(), g.next(), g.next()});
      EXPECT_EQ(sk_to_bytes(sk_from_bytes(sk_to_bytes(s), false)), sk_to_bytes(s));
   }
}

TEST(secret_key, public_key_is_the_affine_multiple_of_the_generator) {
   const auto sk = secret_key(range(0, 32));
   const g1 pk = public_key(sk);
   EXPECT_TRUE(pk.isAffine());
   EXPECT_TRUE(pk.equal(g1::one().scale<4>(sk)));
   // The zero scalar gives the point at infinity, whose affine form is written as 96 zero bytes.
   EXPECT_TRUE(public_key({}).isZero());
   EXPECT_EQ((std::array<uint8_t, 96>{}), public_key({}).toAffineBytesLE(from_mont::yes));
}

TEST(derivation, hardened_children_through_lamport_keys) {
   // Expected children computed independently from the derivation steps.
   const auto parent = secret_key(range(0, 32));
   struct row {
      uint32_t index;
      std::string child;
   };
   // The indices include both ends of the 32-bit range. Hardened derivation is chosen by the
   // function called, not by a high bit of the index, so 0 is as valid here as 0xffffffff.
   const row rows[] = {
      {0, "483939ffb71fa4d745a28924d6ac5a6035a80f93f67da2a449dafd10da715048"},
      {1, "1a453fdec01a4c5194c0b41f8f84a345e96012fa7a42dc957ebc09f52f6a402b"},
      {0xffffffffu, "486b9a43a8efd309df02ad33eab08d2eb0f2a52a632719826085c8f40e9b252b"},
   };
   for (const auto& r : rows) EXPECT_EQ(scalar_hex(r.child), derive_child_sk(parent, r.index)) << r.index;
}

TEST(derivation, lamport_pieces) {
   const auto ikm = range(0, 32);
   // This is the child index 5 as four big-endian bytes, the form in which an index serves as the
   // HKDF salt.
   const uint8_t salt[4] = {0, 0, 0, 5};
   std::vector<uint8_t> a(lamport_sk_size), b(lamport_sk_size);
   ikm_to_lamport_sk(a.data(), ikm.data(), ikm.size(), salt, 4);
   // The Lamport key is HKDF-Expand of HMAC(salt, ikm) with empty info.
   std::array<uint8_t, 32> prk{};
   ASSERT_EQ(0, hkdf256_extract(prk.data(), salt, 4, ikm.data(), ikm.size()));
   ASSERT_EQ(0, hkdf256_expand(b.data(), lamport_sk_size, prk.data(), nullptr, 0));
   EXPECT_EQ(a, b);
   std::array<uint8_t, 32> pk0{}, pk1{};
   const auto sk = secret_key(ikm);
   parent_sk_to_lamport_pk(pk0.data(), sk, 0);
   parent_sk_to_lamport_pk(pk1.data(), sk, 1);
   EXPECT_NE(pk0, pk1);
   // The child is the ordinary key generation applied to the 32-byte Lamport public key, which is
   // just long enough to be accepted as key material.
   EXPECT_EQ(derive_child_sk(sk, 0), secret_key(pk0));
}

TEST(derivation, unhardened_children_agree_across_scalars_and_points) {
   const auto sk = secret_key(range(3, 35));
   const g1 pk = public_key(sk);
   for (uint32_t index : {0u, 1u, 77u, 0xffffffffu}) {
      const auto child = derive_child_sk_unhardened(sk, index);
      // Adding a tweak t to the scalar matches adding t times the generator to the point, so the
      // child public key can be derived from pk without the secret key.
      EXPECT_TRUE(derive_child_g1_unhardened(pk, index).equal(public_key(child))) << index;
      // A G2 key is tweaked by the digest of its own 96-byte compressed form and the index.
      const g2 pk2 = g2::one().scale<4>(sk);
      sha256 h;
      const auto compressed = pk2.toCompressedBytesBE();
      h.update(compressed.data(), compressed.size());
      // The index is hashed in big-endian order whatever the host's byte order: 77 becomes 0, 0,
      // 0, 77.
      const uint8_t idx[4] = {static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
                              static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
      h.update(idx, 4);
      // A digest can be r or more, so it is reduced. Passing false would turn such a digest into a
      // zero tweak, and the child would equal its parent.
      const std::array<uint64_t, 4> parts[] = {sk, sk_from_bytes(h.digest(), true)};
      EXPECT_TRUE(derive_child_g2_unhardened(pk2, index).equal(g2::one().scale<4>(aggregate_secret_keys(parts))))
         << index;
   }
   EXPECT_NE(derive_child_sk_unhardened(sk, 0), derive_child_sk_unhardened(sk, 1));
}

TEST(aggregate_secret_keys, sums_modulo_r) {
   EXPECT_EQ((std::array<uint64_t, 4>{}), aggregate_secret_keys({}));
   // (r - 1) + 1 is exactly r and must wrap to zero. In the next case (r - 1) + (r - 1) + 5 = 2r +
   // 3, which leaves 3.
   const std::array<uint64_t, 4> wrap[] = {R_MINUS_1, {1, 0, 0, 0}};
   EXPECT_EQ((std::array<uint64_t, 4>{}), aggregate_secret_keys(wrap));
   const std::array<uint64_t, 4> three[] = {R_MINUS_1, R_MINUS_1, {5, 0, 0, 0}};
   EXPECT_EQ((std::array<uint64_t, 4>{3, 0, 0, 0}), aggregate_secret_keys(three));
   const auto a = secret_key(range(0, 32));
   const auto b = secret_key(range(1, 33));
   const std::array<uint64_t, 4> ab[] = {a, b};
   EXPECT_TRUE(public_key(aggregate_secret_keys(ab)).equal(public_key(a).add(public_key(b))));
   const std::array<uint64_t, 4> all_ones = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
   // Each value is 2^256 - 1, above r, and their sum no longer fits in four limbs. Such input ends
   // in an exception and not in a reduced sum.
   const std::array<uint64_t, 4> overflow[] = {all_ones, all_ones};
   EXPECT_THROW(aggregate_secret_keys(overflow), std::invalid_argument);
}

TEST(secure_wipe, clears_every_byte) {
   // 37 is not a multiple of 4 or 8, so a wipe that worked in whole words and skipped the tail
   // would leave 0xee bytes behind.
   std::array<uint8_t, 37> buf;
   buf.fill(0xee);
   secure_wipe(buf.data(), buf.size());
   EXPECT_EQ((std::array<uint8_t, 37>{}), buf);
}
