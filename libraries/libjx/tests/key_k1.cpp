// K1 keys: deterministic signing against an independent RFC 6979 computation, recovery
// (also against published vectors), the canonical rule, shared secrets and derivation.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "key_test_support.hpp"

#include <jx/crypto/elliptic.hpp>
#include <jx/crypto/sha3.hpp>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <rapidjson/document.h>

#include <memory>

using namespace keytest;
using jx::ecc::compact_signature;
using jx::ecc::private_key;
using jx::ecc::public_key;

namespace {

// ---- an independent secp256k1 ECDSA signer: RFC 6979 nonces over OpenSSL ----

struct bn_del {
   // Lets the BIGNUMs below be freed on scope exit; groups, points and contexts have no such
   // wrapper and are freed by hand.
   void operator()(BIGNUM* b) const { BN_free(b); }
};
using bn = std::unique_ptr<BIGNUM, bn_del>;

std::vector<unsigned char> hmac(const std::vector<unsigned char>& key, const std::vector<unsigned char>& msg) {
   unsigned char out[32];
   unsigned int len = 32;
   HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), out, &len);
   // The two pointers select the iterator-range constructor, so this copies the 32 bytes of the
   // digest.
   return {out, out + 32};
}

/// The HMAC-DRBG of RFC 6979 3.2 seeded with key || (msg mod n); output i (from 0).
std::vector<unsigned char> rfc6979_output(const unsigned char* key32, const unsigned char* msg32, const BIGNUM* n,
                                          unsigned index) {
   // The digest is taken as a big-endian number and reduced modulo n before it seeds the
   // generator. As n is just below 2^256, most digests pass through unchanged.
   bn m(BN_bin2bn(msg32, 32, nullptr));
   BN_CTX* ctx = BN_CTX_new();
   BN_nnmod(m.get(), m.get(), n, ctx);
   BN_CTX_free(ctx);
   unsigned char mm[32];
   // Pads with leading zeros to exactly 32 bytes; a shorter encoding would shift the seed input
   // and change each nonce.
   BN_bn2binpad(m.get(), mm, 32);
   // The starting values fixed by RFC 6979: V is all 0x01 and K all zero.
   std::vector<unsigned char> V(32, 0x01), K(32, 0x00);
   // One seeding step: K becomes the HMAC of V, separator, key and reduced digest, and V is then
   // recomputed under the new K. It runs twice, with separators 0x00 and 0x01, and the order of
   // the two updates matters.
   auto seed = [&](unsigned char sep) {
      std::vector<unsigned char> in = V;
      in.push_back(sep);
      in.insert(in.end(), key32, key32 + 32);
      in.insert(in.end(), mm, mm + 32);
      K = hmac(K, in);
      V = hmac(K, V);
   };
   seed(0x00);
   seed(0x01);
   for (unsigned i = 0;; ++i) {
      // Before each further output K and V are refreshed, as the RFC demands after a rejected
      // candidate. Output 1 is therefore the nonce that follows one rejection, not simply the next
      // HMAC block.
      if (i > 0) {
         std::vector<unsigned char> in = V;
         in.push_back(0x00);
         K = hmac(K, in);
         V = hmac(K, V);
      }
      // One HMAC block suffices, as both the block and n are 256 bits long.
      V = hmac(K, V);
      if (i == index) return V;
   }
}

/// Signature with the nonce of `attempt`, s made low as the signer always does.
compact_signature reference_sign(const jx::sha256& secret, const jx::sha256& digest, unsigned attempt) {
   EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp256k1);
   BN_CTX* ctx = BN_CTX_new();
   // The order belongs to the group, so it is not freed here and must not be used after
   // EC_GROUP_free.
   const BIGNUM* n = EC_GROUP_get0_order(g);
   const auto* key = reinterpret_cast<const unsigned char*>(secret.data());
   const auto* msg = reinterpret_cast<const unsigned char*>(digest.data());
   const std::vector<unsigned char> kb = rfc6979_output(key, msg, n, attempt);
   bn k(BN_bin2bn(kb.data(), 32, nullptr)), d(BN_bin2bn(key, 32, nullptr)), z(BN_bin2bn(msg, 32, nullptr));
   EC_POINT* R = EC_POINT_new(g);
   // The third argument is the scalar for the generator, so this computes R = k * G; no second
   // point takes part.
   EC_POINT_mul(g, R, k.get(), nullptr, nullptr, ctx);
   bn x(BN_new()), y(BN_new()), r(BN_new()), s(BN_new()), kinv(BN_new()), t(BN_new());
   EC_POINT_get_affine_coordinates(g, R, x.get(), y.get(), ctx);
   BN_nnmod(r.get(), x.get(), n, ctx);
   // Bit 0 of the recovery id is the parity of R's y. Bit 1 is set when x was at least n, since
   // the reduction to r would otherwise lose that fact.
   int recid = BN_is_odd(y.get()) ? 1 : 0;
   if (BN_cmp(x.get(), n) >= 0) recid |= 2;
   // The next four calls compute s = (z + r * d) / k modulo n, with t holding the sum in between.
   BN_mod_mul(t.get(), r.get(), d.get(), n, ctx);
   BN_mod_add(t.get(), t.get(), z.get(), n, ctx);
   BN_mod_inverse(kinv.get(), k.get(), n, ctx);
   BN_mod_mul(s.get(), kinv.get(), t.get(), n, ctx);
   bn half(BN_dup(n));
   // n is odd, so the shift gives (n - 1) / 2, the largest s that counts as low.
   BN_rshift1(half.get(), half.get());
   if (BN_cmp(s.get(), half.get()) > 0) {
      BN_sub(s.get(), n, s.get());
      // Replacing s by n - s corresponds to using -R, whose y has the other parity. Without this
      // flip, recovery would return a different key.
      recid ^= 1;
   }
   compact_signature c;
   // The header is 31 to 34 for recovery ids 0 to 3. It is followed by r and s, 32 bytes each with
   // leading zeros, 65 bytes in all.
   c.data[0] = static_cast<unsigned char>(31 + recid);
   BN_bn2binpad(r.get(), c.data + 1, 32);
   BN_bn2binpad(s.get(), c.data + 33, 32);
   EC_POINT_free(R);
   BN_CTX_free(ctx);
   EC_GROUP_free(g);
   return c;
}

// Secrets and digests are hashed from different texts, so they are repeatable and a secret does
// not equal the digest of the same index.
jx::sha256 secret_of(int i) { return jx::sha256::hash("k1 test secret " + std::to_string(i)); }
jx::sha256 digest_n(int i) { return jx::sha256::hash("k1 test digest " + std::to_string(i)); }

}  // namespace

TEST(k1_sign, matches_independent_rfc6979_from_attempt_one) {
   int retried = 0;
   for (int i = 0; i < 40; ++i) {
      const auto secret = secret_of(i);
      const auto digest = digest_n(i);
      // Both signers start from the same secret. The plain signature must match output 1 of the
      // generator, the second one, not output 0.
      const auto key = private_key::regenerate(secret);

      // Without the canonical requirement the nonce of attempt 1 is taken as it is.
      EXPECT_EQ(hex(key.sign_compact(digest, false)), hex(reference_sign(secret, digest, 1))) << i;

      // Repeats the search expected of the signer: start at attempt 1 and move to the next
      // generator output until the signature is canonical. If attempts 1 and 2 fail, the nonce of
      // attempt 3 is expected.
      unsigned attempt = 1;
      compact_signature expected = reference_sign(secret, digest, attempt);
      while (!public_key::is_canonical(expected)) expected = reference_sign(secret, digest, ++attempt);
      if (attempt > 1) ++retried;
      const auto sig = key.sign_compact(digest, true);
      EXPECT_EQ(hex(sig), hex(expected)) << i;
      EXPECT_TRUE(public_key::is_canonical(sig));
      EXPECT_EQ(hex(key.sign_compact(digest, true)), hex(sig)) << "signing is deterministic";
   }
   // About half of all signatures need a retry; the table must exercise that path.
   EXPECT_GT(retried, 5);
}

TEST(k1_sign, empty_key_refuses_to_sign_and_derive) {
   const private_key empty;
   // The expected texts are the failed condition followed by a colon and a space. Renaming a
   // member inside such a check changes the text and breaks these tests.
   EXPECT_EQ(first_format([&] { empty.sign_compact(digest_n(0)); }), "my->_key != empty_priv: ");
   EXPECT_EQ(first_format([&] { empty.get_public_key(); }), "my->_key != empty_priv: ");
}

TEST(k1_recover_key, round_trip_and_header_forms) {
   for (int i = 0; i < 8; ++i) {
      const auto key = private_key::regenerate(secret_of(i));
      const auto pub = key.get_public_key();
      const auto digest = digest_n(i);
      auto sig = key.sign_compact(digest, true);
      // The signer writes headers 31 to 34 only, although recovery accepts 27 to 30 as well;
      // subtracting 4 below moves between the two ranges.
      ASSERT_GE(sig.data[0], 31);
      ASSERT_LE(sig.data[0], 34);
      EXPECT_TRUE(public_key(sig, digest, true) == pub);
      sig.data[0] = static_cast<unsigned char>(sig.data[0] - 4);  // 27..30 name the same recovery id
      EXPECT_TRUE(public_key(sig, digest, true) == pub);
      // With another digest, recovery still succeeds but yields some other key. A recovered key
      // proves nothing until it is compared with the expected one.
      EXPECT_FALSE(public_key(sig, digest_n(i + 100), true) == pub);
   }
}

TEST(k1_recover_key, refusals) {
   const auto key = private_key::regenerate(secret_of(1));
   const auto digest = digest_n(1);
   const auto good = key.sign_compact(digest, true);
   // 26 and 35 lie just outside the accepted range of 27 to 34; 0 and 255 are the ends of the
   // byte.
   for (int header : {0, 26, 35, 255}) {
      auto c = good;
      c.data[0] = static_cast<unsigned char>(header);
      const auto e = expect_throw<jx::exception>([&] { public_key(c, digest, true); });
      EXPECT_EQ(e.code(), 0);
      EXPECT_EQ(e.get_log().front().get_format(), "unable to reconstruct public key from signature") << header;
   }
   // A non-canonical signature is refused only when asked for.
   compact_signature bad = good;
   // This sets the top bit of r, which alone makes the signature non-canonical; the header and s
   // stay good.
   bad.data[1] = 0x80;
   EXPECT_EQ(first_format([&] { public_key(bad, digest, true); }), "is_canonical( c ): signature is not canonical");
   // r not below n cannot be parsed.
   compact_signature over = good;
   // r becomes 2^256 - 1, above n. The canonical check is off, since it would refuse the leading
   // 0xff before the parser saw it. Only the start of the message is compared.
   std::memset(over.data + 1, 0xff, 32);
   EXPECT_EQ(first_format([&] { public_key(over, digest, false); }).rfind("secp256k1_ecdsa_recoverable_signature_parse_compact", 0), 0u);
}

TEST(k1_canonical, each_rule) {
   struct row {
      unsigned char b1, b2, b33, b34;
      bool canonical;
   };
   // The first two bytes of r and of s follow the same rule: the first must be below 0x80, and if
   // it is zero the second must be at least 0x80. So 00 80 passes, while 00 7f and 80 00 fail.
   const row rows[] = {
       {0x7f, 0x00, 0x7f, 0x00, true},  {0x80, 0x00, 0x10, 0x00, false}, {0x00, 0x80, 0x10, 0x00, true},
       {0x00, 0x7f, 0x10, 0x00, false}, {0x10, 0x00, 0x80, 0x00, false}, {0x10, 0x00, 0x00, 0x80, true},
       {0x10, 0x00, 0x00, 0x7f, false}, {0x00, 0x00, 0x00, 0x00, false},
   };
   for (const auto& r : rows) {
      compact_signature c;
      c.data[0] = 0xee;  // the header is not examined
      c.data[1] = r.b1;
      c.data[2] = r.b2;
      c.data[33] = r.b33;
      c.data[34] = r.b34;
      EXPECT_EQ(public_key::is_canonical(c), r.canonical) << int(r.b1) << " " << int(r.b2) << " " << int(r.b33) << " "
                                                          << int(r.b34);
   }
}

TEST(k1_recover_bytes, error_values) {
   const auto key = private_key::regenerate(secret_of(2));
   const auto digest = digest_n(2);
   const auto sig = key.sign_compact(digest, true);
   std::vector<char> s(reinterpret_cast<const char*>(sig.data), reinterpret_cast<const char*>(sig.data) + 65);
   std::vector<char> d(digest.data(), digest.data() + 32);

   const auto ok = jx::k1_recover(s, d);
   ASSERT_TRUE(std::holds_alternative<std::vector<char>>(ok));
   const auto& point = std::get<std::vector<char>>(ok);
   ASSERT_EQ(point.size(), 65u);
   // 0x04 marks an uncompressed point: the prefix, then 32 bytes each of X and Y. It goes through
   // public_key below so that it can be compared with the signer's key.
   EXPECT_EQ(static_cast<unsigned char>(point[0]), 0x04);
   jx::ecc::public_key_point_data full;
   std::memcpy(full.data, point.data(), 65);
   EXPECT_TRUE(public_key(full) == key.get_public_key());

   // Flattens the result to a number: 0 when a key came back, otherwise the error's numeric value.
   // The checks below fix 1 for a wrong length and 2 for a bad header or r.
   auto err = [](const std::variant<jx::k1_recover_error, std::vector<char>>& v) {
      return std::holds_alternative<jx::k1_recover_error>(v) ? int(std::get<jx::k1_recover_error>(v)) : 0;
   };
   EXPECT_EQ(err(jx::k1_recover(std::vector<char>(s.begin(), s.end() - 1), d)), 1);
   EXPECT_EQ(err(jx::k1_recover(s, std::vector<char>(d.begin(), d.end() - 1))), 1);
   auto h = s;
   h[0] = 26;
   EXPECT_EQ(err(jx::k1_recover(h, d)), 2);
   h[0] = 35;
   EXPECT_EQ(err(jx::k1_recover(h, d)), 2);
   auto high_r = s;
   std::memset(high_r.data() + 1, 0xff, 32);
   EXPECT_EQ(err(jx::k1_recover(high_r, d)), 2);
   // Header 27 is recovery id 0 whatever the signer wrote; some key comes back.
   h = s;
   h[0] = 27;
   EXPECT_EQ(err(jx::k1_recover(h, d)), 0);
}

TEST(k1_recover_bytes, published_ecrecover_vectors) {
   std::string text;
   if (!read_file(testdata("precompiles/ecRecover.json"), text)) GTEST_SKIP() << "ecRecover.json not available";
   rapidjson::Document doc;
   doc.Parse(text.c_str());
   ASSERT_TRUE(doc.IsArray());
   int checked = 0;
   for (const auto& v : doc.GetArray()) {
      const std::vector<char> in = unhex(v["Input"].GetString());
      const std::string expected = v["Expected"].GetString();
      const std::string name = v["Name"].GetString();
      // Stays empty when the input is refused, and is compared with the expected text in that case
      // too.
      std::string got;
      // hash(32) || v(32) || r(32) || s(32); only v = 27 or 28 is a signature at all.
      std::vector<char> padded = in;
      // Brings the input to exactly 128 bytes: a short one is filled up with zeros on the right, a
      // longer one is cut.
      padded.resize(128, 0);
      bool v_ok = static_cast<unsigned char>(padded[63]) == 27 || static_cast<unsigned char>(padded[63]) == 28;
      // v is a 32-byte big-endian number, so bytes 32 to 62 must be zero; looking at the last byte
      // alone would accept huge values that end in 27.
      for (int i = 32; i < 63; ++i) v_ok = v_ok && padded[i] == 0;
      if (v_ok) {
         std::vector<char> sig(65);
         sig[0] = padded[63];
         std::memcpy(sig.data() + 1, padded.data() + 64, 64);
         const auto r = jx::k1_recover(sig, std::vector<char>(padded.begin(), padded.begin() + 32));
         if (std::holds_alternative<std::vector<char>>(r)) {
            const auto& p = std::get<std::vector<char>>(r);
            jx::sha3::encoder e;
            // An address is the last 20 bytes of the Keccak-256 hash of X and Y, so the 0x04
            // prefix is skipped before hashing.
            e.write(p.data() + 1, 64);
            const jx::sha3 k = e.result(false);
            // 24 zero digits stand for 12 padding bytes; with the 40 digits of the address they
            // form the 32-byte result word.
            got = std::string(24, '0') + hex(k.data() + 12, 20);
         }
      }
      EXPECT_EQ(got, expected) << name;
      ++checked;
   }
   // Keeps an empty or nearly empty vector file from passing unnoticed.
   EXPECT_GT(checked, 3);
}

TEST(k1_shared_secret, symmetric_and_sha512_of_x) {
   const auto a = private_key::regenerate(secret_of(10));
   const auto b = private_key::regenerate(secret_of(11));
   const auto ab = a.get_shared_secret(b.get_public_key());
   // Both sides reach the same point, since a * (b * G) = b * (a * G).
   EXPECT_TRUE(ab == b.get_shared_secret(a.get_public_key()));
   EXPECT_FALSE(ab == a.get_shared_secret(a.get_public_key()));

   // Independent: X of a x B through OpenSSL.
   EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp256k1);
   BN_CTX* ctx = BN_CTX_new();
   const auto bpub = b.get_public_key().serialize();
   EC_POINT* B = EC_POINT_new(g);
   ASSERT_TRUE(EC_POINT_oct2point(g, B, reinterpret_cast<const unsigned char*>(bpub.data), 33, ctx));
   bn sa(BN_bin2bn(reinterpret_cast<const unsigned char*>(a.get_secret().data()), 32, nullptr));
   EC_POINT* P = EC_POINT_new(g);
   // The generator scalar is null here, so the result is just a times B.
   EC_POINT_mul(g, P, nullptr, B, sa.get(), ctx);
   unsigned char out[33];
   EC_POINT_point2oct(g, P, POINT_CONVERSION_COMPRESSED, out, 33, ctx);
   // The first byte of the compressed form carries only the parity of Y. Skipping it leaves the 32
   // bytes of X, and the secret is their SHA-512.
   EXPECT_TRUE(ab == jx::sha512::hash(reinterpret_cast<const char*>(out) + 1, 32));
   EC_POINT_free(B);
   EC_POINT_free(P);
   BN_CTX_free(ctx);
   EC_GROUP_free(g);

   EXPECT_EQ(first_format([&] { a.get_shared_secret(public_key()); }), "other.my->_key != empty_pub: ");
}

TEST(k1_keys, curve_values_and_seed_derivation) {
   const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
   EXPECT_EQ(jx::ecc::detail::get_curve_order().str(), n);
   EXPECT_EQ(jx::ecc::detail::get_half_curve_order().str(), "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");

   // seed + offset wraps modulo n.
   const auto seed = digest_of("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");  // n - 1
   const auto two = digest_of("0000000000000000000000000000000000000000000000000000000000000002");
   // (n - 1) + 2 = n + 1, which leaves 1 modulo n.
   EXPECT_EQ(private_key::generate_from_seed(seed, two).get_secret().str(),
             "0000000000000000000000000000000000000000000000000000000000000001");
   // seed + offset = n would be the zero key: refused.
   const auto one = digest_of("0000000000000000000000000000000000000000000000000000000000000001");
   const auto e = expect_throw<jx::assert_exception>([&] { private_key::generate_from_seed(seed, one); });
   EXPECT_EQ(e.get_log().front().get_format(), "!BN_is_zero(secexp): seed and offset give the zero key");

   const auto fresh = private_key::generate();
   EXPECT_TRUE(fresh.get_public_key().valid());
   EXPECT_FALSE(fresh.get_secret() == private_key::generate().get_secret());
}

TEST(k1_keys, public_key_forms) {
   EXPECT_FALSE(public_key().valid());
   EXPECT_EQ(first_format([] { public_key().serialize(); }), "my->_key != empty_pub: ");
   // Any 33 bytes that are not all zero are "valid"; nothing decodes them.
   auto junk = to_array<char, 33>("05" + std::string(64, 'a'));
   EXPECT_TRUE(public_key(junk).valid());

   const auto pub = private_key::regenerate(secret_of(5)).get_public_key();
   EXPECT_TRUE(public_key(jx::ecc::public_key_point_data()) == public_key());
   // The uncompressed encoding of the same point.
   EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp256k1);
   EC_POINT* P = EC_POINT_new(g);
   const auto c = pub.serialize();
   ASSERT_TRUE(EC_POINT_oct2point(g, P, reinterpret_cast<const unsigned char*>(c.data), 33, nullptr));
   jx::ecc::public_key_point_data full;
   EC_POINT_point2oct(g, P, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(full.data), 65, nullptr);
   EC_POINT_free(P);
   EC_GROUP_free(g);
   EXPECT_TRUE(public_key(full) == pub);
   // Changes the lowest bit of Y and leaves prefix and length intact, so only the curve equation
   // can reject the point.
   full.data[64] ^= 1;  // off the curve
   EXPECT_EQ(first_format([&] { public_key{full}; }), "key: ");
}
