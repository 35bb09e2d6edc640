// Signing, verification, proofs of possession and aggregation.
#include "test_util.hpp"

using namespace bls_test;

namespace {

// Copies the characters without a terminating zero, so an empty string gives an empty message.
std::vector<uint8_t> msg(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The key depends on the seed alone, so key(1) names the same signer throughout these tests.
std::array<uint64_t, 4> key(uint8_t seed) {
   std::vector<uint8_t> ikm(32, seed);
   return secret_key(ikm);
}

// x = 0, y = 2 lies on y^2 = x^3 + 4 but has order 3, outside G1.
g1 g1_outside_subgroup() { return g1({fp::zero(), fp_int(2), fp::one()}); }

// x = u lies on the twist but outside G2.
g2 g2_outside_subgroup() {
   const fp2 x({fp::zero(), fp::one()});
   fp2 y;
   // Solving y^2 = x^3 + B for y puts the point on the twist, so a rejection can only come from
   // the subgroup check. The expectation also reports a failed root, in which case y would be no
   // use.
   EXPECT_TRUE(x.square().multiply(x).add(fp2::B).sqrt(y));
   return g2({x, y, fp2::one()});
}

} // namespace

TEST(signatures, tags_are_the_basic_and_proof_of_possession_suites) {
   // The tag is hashed together with the message, so changing one character would invalidate each
   // signature made before.
   EXPECT_EQ("BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_", CIPHERSUITE_ID);
   EXPECT_EQ("BLS_POP_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_", POP_CIPHERSUITE_ID);
   EXPECT_EQ(43u, CIPHERSUITE_ID.size());
   EXPECT_EQ(43u, POP_CIPHERSUITE_ID.size());
}

TEST(signatures, sign_is_the_scaled_hash_under_the_message_tag) {
   const auto sk = key(1);
   const auto m = msg("vote");
   EXPECT_TRUE(sign(sk, m).equal(fromMessage(m, CIPHERSUITE_ID).scale<4>(sk)));
   // Signing takes no random input, so the same key and message give the same point.
   EXPECT_TRUE(sign(sk, m).equal(sign(sk, m)));
}

TEST(signatures, verify_accepts_the_matching_triple_only) {
   const auto sk1 = key(1);
   const auto sk2 = key(2);
   const g1 pk1 = public_key(sk1);
   const g1 pk2 = public_key(sk2);
   const auto m = msg("block 42");
   const g2 sig = sign(sk1, m);
   EXPECT_TRUE(verify(pk1, m, sig));
   // The affine form is the same point with other coordinates, so it must verify as well.
   EXPECT_TRUE(verify(pk1, m, sig.affine()));
   EXPECT_FALSE(verify(pk1, msg("block 43"), sig));
   EXPECT_FALSE(verify(pk2, m, sig));
   EXPECT_FALSE(verify(pk1, m, sign(sk2, m)));
   // An empty message is valid input and can be signed like any other.
   EXPECT_TRUE(verify(pk1, std::vector<uint8_t>{}, sign(sk1, std::vector<uint8_t>{})));
}

TEST(signatures, verify_rejects_identity_and_points_outside_the_groups) {
   const auto sk = key(3);
   const g1 pk = public_key(sk);
   const auto m = msg("m");
   const g2 sig = sign(sk, m);
   struct row {
      const char* what;
      g1 pk;
      g2 sig;
   };
   // The first row matters most: with both points at the identity, both sides of the pairing
   // equation are one for any message, so only an explicit check refuses it. The later rows spoil
   // one argument and keep the other valid, which ties each rejection to one cause.
   const row rows[] = {
      {"identity key, identity signature", g1(), g2()},
      {"identity key (0,1,0), valid signature", g1::zero(), sig},
      {"valid key, identity signature", pk, g2::zero()},
      {"key outside G1", g1_outside_subgroup(), sig},
      {"signature outside G2", pk, g2_outside_subgroup()},
      {"key off the curve", g1({fp_int(1), fp_int(1), fp::one()}), sig},
      {"signature off the curve", pk, g2({fp2::one(), fp2::one(), fp2::one()})},
   };
   for (const auto& r : rows) EXPECT_FALSE(verify(r.pk, m, r.sig)) << r.what;
}

TEST(signatures, proof_of_possession_hashes_the_affine_little_endian_key) {
   const auto sk = key(4);
   const g1 pk = public_key(sk);
   const g2 proof = pop_prove(sk);
   const auto bytes = pk.toAffineBytesLE(from_mont::yes);
   // The signed bytes are the public key itself, hashed under the proof tag, so a proof holds for
   // one key only.
   EXPECT_TRUE(proof.equal(fromMessage(bytes, POP_CIPHERSUITE_ID).scale<4>(sk)));
   EXPECT_TRUE(pop_verify(pk, proof));
   // 2pk - pk has a different Z from pk. The proof still holds because the key is made affine
   // before its bytes are hashed.
   EXPECT_TRUE(pop_verify(pk.dbl().subtract(pk), proof)); // same key, not affine
   EXPECT_FALSE(pop_verify(public_key(key(5)), proof));
   EXPECT_FALSE(pop_verify(pk, pop_prove(key(5))));
   // A message signature over the same bytes is not a proof: the tags differ.
   EXPECT_FALSE(pop_verify(pk, sign(sk, bytes)));
   // The tags also separate the other direction: a proof does not pass as a message signature over
   // the key's bytes.
   EXPECT_FALSE(verify(pk, bytes, proof));
   EXPECT_FALSE(pop_verify(g1(), proof));
   EXPECT_FALSE(pop_verify(g1(), g2()));
   EXPECT_FALSE(pop_verify(g1_outside_subgroup(), proof));
   EXPECT_FALSE(pop_verify(pk, g2_outside_subgroup()));
}

TEST(signatures, aggregation_sums_from_the_identity) {
   // An empty list sums to the identity and raises no error, so refusing it is left to the
   // verifying functions.
   EXPECT_TRUE(aggregate_public_keys({}).isZero());
   EXPECT_TRUE(aggregate_signatures({}).isZero());
   const g1 pks[] = {public_key(key(1)), public_key(key(2)), public_key(key(3))};
   EXPECT_TRUE(aggregate_public_keys(pks).equal(pks[0].add(pks[1]).add(pks[2])));
   const g2 sigs[] = {sign(key(1), msg("a")), sign(key(2), msg("b"))};
   EXPECT_TRUE(aggregate_signatures(sigs).equal(sigs[0].add(sigs[1])));
}

TEST(signatures, fast_aggregate_verify_over_one_message) {
   const auto m = msg("finality digest");
   std::vector<g1> pks;
   std::vector<g2> sigs;
   for (uint8_t i = 1; i <= 4; ++i) {
      pks.push_back(public_key(key(i)));
      sigs.push_back(sign(key(i), m));
   }
   const g2 agg = aggregate_signatures(sigs);
   EXPECT_TRUE(pop_fast_aggregate_verify(pks, m, agg));
   EXPECT_FALSE(pop_fast_aggregate_verify(pks, msg("other"), agg));
   // The signature sums four signers, so a list with one key left out must fail even though each
   // listed key did sign.
   EXPECT_FALSE(pop_fast_aggregate_verify(std::span<const g1>(pks).first(3), m, agg));
   EXPECT_FALSE(pop_fast_aggregate_verify({}, m, agg));
   // No signers with an identity signature would satisfy the bare equation. This function refuses
   // an empty key list, whereas aggregate_verify accepts the same case below.
   EXPECT_FALSE(pop_fast_aggregate_verify({}, m, g2()));
   EXPECT_EQ(verify(pks[0], m, sigs[0]), pop_fast_aggregate_verify(std::span<const g1>(pks).first(1), m, sigs[0]));
   EXPECT_TRUE(pop_fast_aggregate_verify(std::span<const g1>(pks).first(1), m, sigs[0]));
}

TEST(signatures, aggregate_verify_distinct_messages) {
   std::vector<g1> pks;
   std::vector<std::vector<uint8_t>> msgs;
   std::vector<g2> sigs;
   for (uint8_t i = 1; i <= 3; ++i) {
      pks.push_back(public_key(key(i)));
      msgs.push_back(msg("message " + std::to_string(i)));
      sigs.push_back(sign(key(i), msgs.back()));
   }
   const g2 agg = aggregate_signatures(sigs);
   EXPECT_TRUE(aggregate_verify(pks, msgs, agg, false));
   EXPECT_TRUE(aggregate_verify(pks, msgs, agg, true));
   auto swapped = msgs;
   std::swap(swapped[0], swapped[1]);
   // Keys and messages are matched by position, so exchanging two messages breaks the check
   // although the set is the same.
   EXPECT_FALSE(aggregate_verify(pks, swapped, agg, false));
   // Count mismatch.
   EXPECT_FALSE(aggregate_verify(pks, std::span<const std::vector<uint8_t>>(msgs).first(2), agg, false));
   EXPECT_FALSE(aggregate_verify(std::span<const g1>(pks).first(2), msgs, agg, false));
   // Invalid keys and signatures.
   auto bad_keys = pks;
   bad_keys[1] = g1();
   EXPECT_FALSE(aggregate_verify(bad_keys, msgs, agg, false));
   // Reusing slot 1 replaces the identity key, so each call sees a single bad key among valid
   // ones.
   bad_keys[1] = g1_outside_subgroup();
   EXPECT_FALSE(aggregate_verify(bad_keys, msgs, agg, false));
   EXPECT_FALSE(aggregate_verify(pks, msgs, g2_outside_subgroup(), false));
   EXPECT_FALSE(aggregate_verify(pks, msgs, g2({fp2::one(), fp2::one(), fp2::one()}), false));
}

TEST(signatures, aggregate_verify_equal_messages_depend_on_the_duplicate_check) {
   const auto m = msg("same");
   const g1 pks[] = {public_key(key(1)), public_key(key(2))};
   const std::vector<uint8_t> msgs[] = {m, m};
   const g2 agg = sign(key(1), m).add(sign(key(2), m));
   // The signature is correct here. The last argument alone decides: true refuses equal messages,
   // false lets the pairing equation settle it.
   EXPECT_FALSE(aggregate_verify(pks, msgs, agg, true));
   EXPECT_TRUE(aggregate_verify(pks, msgs, agg, false));
   const std::vector<uint8_t> one_msg[] = {m};
   // One shared message does not stand for two keys. The counts must match, and a shorter list is
   // refused.
   EXPECT_FALSE(aggregate_verify(pks, one_msg, agg, false));
}

TEST(signatures, aggregate_verify_of_nothing) {
   // With no keys the equation reduces to the signature being the identity, so both forms of it
   // pass with either flag and a real signature fails.
   EXPECT_TRUE(aggregate_verify({}, {}, g2(), false));
   EXPECT_TRUE(aggregate_verify({}, {}, g2::zero(), true));
   EXPECT_FALSE(aggregate_verify({}, {}, sign(key(1), msg("x")), false));
}
