// R1 keys: compact signing with a low s, recovery (also of published P-256 signatures),
// the scalar range, shared secrets, point addition and the key objects' copies.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "key_test_support.hpp"

#include <jx/crypto/elliptic_r1.hpp>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <fstream>
#include <map>
#include <set>

using namespace keytest;
using jx::crypto::r1::compact_signature;
using jx::crypto::r1::private_key;
using jx::crypto::r1::public_key;

namespace {

// The order of the P-256 group, big-endian, as 64 hex digits. Secrets and the signature numbers r
// and s must lie in 1 to n - 1, and the tests below probe both edges of that range.
const std::string n_hex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Numbered texts give repeatable secrets, and the differing prefixes keep secrets and digests
// apart for the same number.
jx::sha256 secret_of(int i) { return jx::sha256::hash("r1 test secret " + std::to_string(i)); }
jx::sha256 digest_n(int i) { return jx::sha256::hash("r1 test digest " + std::to_string(i)); }

/// s of a compact signature as a number, compared with n / 2.
bool low_s(const compact_signature& c) {
   // A compact signature is 65 bytes: the header at 0, r at 1 to 32 and s at 33 to 64.
   BIGNUM* s = BN_bin2bn(c.data + 33, 32, nullptr);
   BIGNUM* n = nullptr;
   BN_hex2bn(&n, n_hex.c_str());
   // The shift rounds down, and since n is odd the result is (n - 1) / 2. Of s and n - s exactly
   // one lies at or below it, so each signature has one low form.
   BN_rshift1(n, n);
   const bool low = BN_cmp(s, n) <= 0;
   BN_free(s);
   BN_free(n);
   return low;
}

/// n - s in place.
void negate_s(compact_signature& c) {
   BIGNUM* s = BN_bin2bn(c.data + 33, 32, nullptr);
   BIGNUM* n = nullptr;
   BN_hex2bn(&n, n_hex.c_str());
   // Negating s also changes which nonce point parity is right, but the header isn't adjusted
   // here. A caller that still wants to recover the key has to find the header anew.
   BN_sub(s, n, s);
   // The padded form always writes 32 bytes, with leading zeros where the number is short. The
   // unpadded call would shift the digits of a small s and leave old bytes at the end.
   BN_bn2binpad(s, c.data + 33, 32);
   BN_free(s);
   BN_free(n);
}

/// Finds the recovery id under which (r, s) over `digest` gives back the published key.
bool recovers_published(const std::string& r_hex, const std::string& s_hex, const jx::sha256& digest,
                        const std::string& qx, const std::string& qy) {
   compact_signature c;
   std::memcpy(c.data + 1, unhex(r_hex).data(), 32);
   std::memcpy(c.data + 33, unhex(s_hex).data(), 32);
   if (!low_s(c)) negate_s(c);  // the recovery refuses a high s; n - s verifies as well
   // 04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes. Comparison goes through serialize(),
   // so the expected and the recovered key are both in the 33-byte form.
   const auto uncompressed = to_array<char, 65>("04" + qx + qy);
   const public_key expected(uncompressed);
   // Published signatures carry no recovery id, so the four possible ones are tried. Some ids name
   // no point and make the constructor throw; that rules out one candidate and isn't a failure of
   // the search.
   for (int id = 0; id < 4; ++id) {
      c.data[0] = static_cast<unsigned char>(31 + id);
      try {
         if (public_key(c, digest, false).serialize() == expected.serialize()) return true;
      } catch (const jx::exception&) {
      }
   }
   return false;
}

std::string lower(std::string s) {
   // The cast to unsigned char is needed because std::tolower is undefined for negative values
   // other than EOF.
   for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
   return s;
}

}  // namespace

TEST(r1_sign, compact_signatures_recover_the_signer) {
   for (int i = 0; i < 12; ++i) {
      const auto key = private_key::regenerate(secret_of(i));
      const auto digest = digest_n(i);
      const auto sig = key.sign_compact(digest);
      EXPECT_GE(sig.data[0], 31);
      EXPECT_LE(sig.data[0], 34);
      EXPECT_TRUE(low_s(sig));
      EXPECT_EQ(hex(public_key(sig, digest, true).serialize()), hex(key.get_public_key().serialize()));
      // Headers 27..30 name the same recovery ids; the canonical flag changes nothing.
      auto low = sig;
      // Headers 31 to 34 become 27 to 30, for example 32 becomes 28, with the recovery id
      // unchanged.
      low.data[0] = static_cast<unsigned char>(low.data[0] - 4);
      EXPECT_EQ(hex(public_key(low, digest, false).serialize()), hex(key.get_public_key().serialize()));
   }
}

TEST(r1_sign, recovery_id_is_the_one_that_gives_back_the_signer) {
   // The header is read off the nonce point; every other header must recover another key (or
   // none), so a wrong parity or a missed high-s flip would show here.
   std::set<int> headers;
   for (int i = 0; i < 200; ++i) {
      // The offset of 100 keeps these secrets apart from the low numbers used in the other tests.
      const auto secret = secret_of(100 + i);
      const auto key = private_key::regenerate(secret);
      const auto digest = digest_n(i);
      const std::string signer = hex(key.get_public_key().serialize());
      // Signing exists as a member of a key object and as a static function taking the bare
      // secret. Both go through the same checks, so the two paths can't drift apart unnoticed.
      for (const auto& sig : {key.sign_compact(digest), private_key::sign_compact(secret, digest)}) {
         ASSERT_TRUE(low_s(sig)) << i;
         headers.insert(sig.data[0]);
         EXPECT_EQ(hex(public_key(sig, digest, true).serialize()), signer) << i;
         for (int other = 31; other <= 34; ++other) {
            if (other == sig.data[0]) continue;
            auto c = sig;
            c.data[0] = static_cast<unsigned char>(other);
            // A wrong header may name no valid point, in which case the constructor throws; that
            // is as good as recovering another key. What must not happen is that it gives back the
            // signer.
            try {
               EXPECT_NE(hex(public_key(c, digest, true).serialize()), signer) << i << " header " << other;
            } catch (const jx::exception&) {
            }
         }
      }
   }
   // Headers 33 and 34 belong to nonce points whose x coordinate is at least n, which is so rare
   // on this curve that 200 rounds can't be expected to show one.
   EXPECT_TRUE(headers.count(31) && headers.count(32)) << "both parities occur";
}

TEST(r1_sign, secret_outside_the_scalar_range_signs_nothing) {
   // Zero, n itself and the largest 256-bit number: the lower edge, the first value past the upper
   // edge, and the far end.
   for (const std::string& s : {std::string(64, '0'), n_hex, std::string(64, 'f')}) {
      const auto e = expect_throw<jx::exception>([&] { private_key::sign_compact(digest_of(s), digest_n(0)); });
      // The log has the failure and one context, which names the digest being signed and not the
      // secret.
      const auto f = formats(e);
      ASSERT_EQ(f.size(), 2u) << s;
      EXPECT_EQ(f[0], "Unable to sign");
      EXPECT_EQ(f[1], "failed to sign ${digest}");
   }
}

TEST(r1_recover, refusals) {
   const auto key = private_key::regenerate(secret_of(1));
   const auto digest = digest_n(1);
   const auto sig = key.sign_compact(digest);
   // 26 and 35 sit directly outside the accepted range of 27 to 34; 0 and 200 lie well away from
   // it.
   for (int header : {0, 26, 35, 200}) {
      auto c = sig;
      c.data[0] = static_cast<unsigned char>(header);
      EXPECT_EQ(first_format([&] { public_key(c, digest, false); }), "unable to reconstruct public key from signature");
   }
   auto high = sig;
   negate_s(high);
   // A high s is refused with either setting, so the flag can't be used to let such signatures
   // through. The error also differs from the general one, which tells a caller that r and s were
   // otherwise in range.
   for (bool canonical : {true, false})
      EXPECT_EQ(first_format([&] { public_key(high, digest, canonical); }),
                "invalid high s-value encountered in r1 signature");
   // r or s outside [1, n-1] is no signature.
   auto zero_r = sig;
   std::memset(zero_r.data + 1, 0, 32);
   EXPECT_EQ(first_format([&] { public_key(zero_r, digest, false); }), "unable to reconstruct public key from signature");
   auto zero_s = sig;
   // Zero passes the low-s comparison, so it has to be stopped by the range check and gives the
   // general error.
   std::memset(zero_s.data + 33, 0, 32);
   EXPECT_EQ(first_format([&] { public_key(zero_s, digest, false); }), "unable to reconstruct public key from signature");
   auto big_r = sig;
   std::memcpy(big_r.data + 1, unhex(n_hex).data(), 32);
   EXPECT_EQ(first_format([&] { public_key(big_r, digest, false); }), "unable to reconstruct public key from signature");
}

TEST(r1_recover, rfc6979_p256_sha256_signatures) {
   // RFC 6979 A.2.5: the P-256 key and its SHA-256 signatures of "sample" and "test".
   const std::string ux = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
   const std::string uy = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
   // The s of this signature starts with f7 and lies above n / 2, so the helper negates it first.
   // The one for "test" starts with 01 and is used as it stands, so both branches are exercised.
   EXPECT_TRUE(recovers_published("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
                                  "f7ca513ab1a4d544d9e0960c6cc9289abf0b7ee1997ecee82f90231241b8f239",
                                  jx::sha256::hash(std::string("sample")), ux, uy));
   EXPECT_TRUE(recovers_published("f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
                                  "0199b582101bd0796e9ef3734e6f20f971f82c7c88cee91df10a57c6979d061f",
                                  jx::sha256::hash(std::string("test")), ux, uy));
   // The same key from its scalar.
   const auto key = private_key::regenerate(digest_of("c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990"));
   // Deriving the point from the scalar checks key generation on its own, without any signature
   // involved.
   EXPECT_EQ(hex(key.get_public_key().serialize()), hex(public_key(to_array<char, 65>("04" + ux + uy)).serialize()));
}

TEST(r1_recover, nist_p256_sha256_siggen_vectors) {
   const std::string path = "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/ECDSA/FIPS_186-3/SigGen.txt";
   std::ifstream f(path);
   if (!f) GTEST_SKIP() << "python3-cryptography-vectors not installed";
   std::string line;
   bool in_section = false;
   std::map<std::string, std::string> rec;
   int checked = 0;
   while (std::getline(f, line)) {
      // Files with CRLF line ends leave a '\r' behind getline, which would spoil the section
      // comparison and the hex values.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '[') {
         // The whole header line is compared, so entering any other curve or hash section switches
         // the reading off again.
         in_section = line == "[P-256,SHA-256]";
         continue;
      }
      if (!in_section) continue;
      const auto eq = line.find(" = ");
      if (eq == std::string::npos) continue;
      rec[line.substr(0, eq)] = lower(line.substr(eq + 3));
      // S closes a record: Msg, Qx, Qy and R must have been stored by the time it is read.
      // Clearing afterwards keeps a value from one record from being used in the next.
      if (line.rfind("S = ", 0) == 0) {
         const std::vector<char> msg = unhex(rec["Msg"]);
         const auto digest = jx::sha256::hash(msg.data(), static_cast<uint32_t>(msg.size()));
         EXPECT_TRUE(recovers_published(rec["R"], rec["S"], digest, rec["Qx"], rec["Qy"])) << rec["Msg"];
         ++checked;
         rec.clear();
      }
   }
   // Without a minimum, a file whose layout no longer matches the loop would check nothing and
   // still pass.
   EXPECT_GE(checked, 10);
}

TEST(r1_keys, point_forms) {
   const public_key empty(jx::crypto::r1::public_key_data{});
   EXPECT_FALSE(empty.valid());
   EXPECT_EQ(hex(empty.serialize()), std::string(66, '0'));
   auto bad = to_array<char, 33>("05" + std::string(64, '1'));
   // The braces matter. With parentheses this statement would declare a new default-constructed
   // variable named bad, and nothing would be decoded.
   const auto e = expect_throw<jx::exception>([&] { public_key{bad}; });
   EXPECT_EQ(e.get_log().front().get_format(), "error decoding public key");
   EXPECT_NE(arg(e.get_log().front(), "s"), "<absent>");

   const auto pub = private_key::regenerate(secret_of(3)).get_public_key();
   EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
   EC_POINT* P = EC_POINT_new(g);
   const auto c = pub.serialize();
   // OpenSSL expands the 33 bytes to the full point on its own, so the 65-byte input below doesn't
   // come from the code under test.
   ASSERT_TRUE(EC_POINT_oct2point(g, P, reinterpret_cast<const unsigned char*>(c.data), 33, nullptr));
   jx::crypto::r1::public_key_point_data full;
   EC_POINT_point2oct(g, P, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(full.data), 65, nullptr);
   EC_POINT_free(P);
   EC_GROUP_free(g);
   EXPECT_EQ(hex(public_key(full).serialize()), hex(c));
}

TEST(r1_keys, scalar_range_is_enforced) {
   // 0, n and values above n leave the key without a scalar: it signs nothing.
   for (const std::string& s : {std::string(64, '0'), n_hex, std::string(64, 'f')}) {
      // Construction itself doesn't throw for a scalar out of range. The error comes at first use,
      // so signing, reading the secret and the shared secret are each tried.
      const auto key = private_key::regenerate(digest_of(s));
      const auto e = expect_throw<jx::exception>([&] { key.sign_compact(digest_n(0)); });
      const auto f = formats(e);
      ASSERT_EQ(f.size(), 2u) << s;
      EXPECT_EQ(f[0], "Unable to sign");
      EXPECT_EQ(f[1], "failed to sign ${digest}");
      EXPECT_EQ(first_format([&] { key.get_secret(); }), "get private key failed");
      EXPECT_THROW(key.get_shared_secret(private_key::regenerate(secret_of(1)).get_public_key()), jx::exception);
   }
   // n - 1 is the largest scalar.
   auto nm1 = unhex(n_hex);
   // The last byte of n is 0x51, so subtracting 1 gives 0x50 and needs no borrow from the bytes
   // before it.
   nm1[31] = static_cast<char>(nm1[31] - 1);
   const auto top = private_key::regenerate(jx::sha256(nm1.data(), 32));
   EXPECT_EQ(top.get_secret().str(), hex(nm1));
   const auto sig = top.sign_compact(digest_n(4));
   EXPECT_EQ(hex(public_key(sig, digest_n(4), true).serialize()), hex(top.get_public_key().serialize()));
}

TEST(r1_keys, shared_secret_add_and_copies) {
   const auto a = private_key::regenerate(secret_of(20));
   const auto b = private_key::regenerate(secret_of(21));
   const auto ab = a.get_shared_secret(b.get_public_key());
   EXPECT_TRUE(ab == b.get_shared_secret(a.get_public_key()));
   // A default-constructed public key holds no key object, and the call checks for that before
   // using it.
   EXPECT_EQ(first_format([&] { a.get_shared_secret(public_key()); }), "other.my->_key != nullptr: ");

   // add(d) is the point of (secret + d).
   const auto d = digest_n(7);
   BIGNUM* sum = BN_bin2bn(reinterpret_cast<const unsigned char*>(secret_of(20).data()), 32, nullptr);
   BIGNUM* dd = BN_bin2bn(reinterpret_cast<const unsigned char*>(d.data()), 32, nullptr);
   BIGNUM* n = nullptr;
   BN_hex2bn(&n, n_hex.c_str());
   BN_CTX* ctx = BN_CTX_new();
   // The sum of two 256-bit numbers can exceed n, so it is reduced to give a valid secret for
   // comparison.
   BN_mod_add(sum, sum, dd, n, ctx);
   jx::sha256 sum_bytes;
   BN_bn2binpad(sum, reinterpret_cast<unsigned char*>(sum_bytes.data()), 32);
   EXPECT_EQ(hex(a.get_public_key().add(d).serialize()), hex(private_key::regenerate(sum_bytes).get_public_key().serialize()));
   // d' with secret + d' = n gives the point at infinity.
   BIGNUM* neg = BN_bin2bn(reinterpret_cast<const unsigned char*>(secret_of(20).data()), 32, nullptr);
   // neg is n - secret. Adding its point to secret * G gives n * G, the point at infinity, which
   // can't be a public key, so add() throws.
   BN_sub(neg, n, neg);
   jx::sha256 neg_bytes;
   BN_bn2binpad(neg, reinterpret_cast<unsigned char*>(neg_bytes.data()), 32);
   EXPECT_EQ(first_format([&] { a.get_public_key().add(neg_bytes); }), "point at  infinity");
   BN_free(sum);
   BN_free(dd);
   BN_free(neg);
   BN_free(n);
   BN_CTX_free(ctx);
   // mult(d) is d x G + this point: the same point as add(d).
   EXPECT_EQ(hex(a.get_public_key().mult(d).serialize()), hex(a.get_public_key().add(d).serialize()));
   // The digest must lie below n.
   for (const std::string& s : {n_hex, std::string(64, 'f')}) {
      const auto e = expect_throw<jx::exception>([&] { a.get_public_key().add(digest_of(s)); });
      EXPECT_EQ(formats(e), (std::vector<std::string>{"digest > group order", "digest: ${digest}"}));
   }

   // Copies own their key object.
   auto* src = new private_key(a);
   const private_key copy = *src;
   delete src;
   EXPECT_TRUE(copy.get_shared_secret(b.get_public_key()) == ab);
   private_key self = b;
   // Self-assignment must not release the key before copying from it, or the secret checked next
   // would be gone.
   self = *&self;
   EXPECT_EQ(self.get_secret().str(), secret_of(21).str());
   private_key moved = std::move(self);
   EXPECT_EQ(moved.get_secret().str(), secret_of(21).str());
}

TEST(r1_keys, der_sign_and_verify) {
   const auto key = private_key::regenerate(secret_of(30));
   const auto sig = key.sign(digest_n(30));
   EXPECT_TRUE(key.verify(digest_n(30), sig));
   EXPECT_TRUE(key.get_public_key().verify(digest_n(30), sig));
   // A signature for another digest gives false and not an exception.
   EXPECT_FALSE(key.get_public_key().verify(digest_n(31), sig));
}

TEST(r1_keys, seed_derivation) {
   auto nm1 = unhex(n_hex);
   nm1[31] = static_cast<char>(nm1[31] - 1);
   const jx::sha256 seed(nm1.data(), 32);
   // The secret is the sum of seed and offset modulo n: (n - 1) + 2 = n + 1, which reduces to 1.
   EXPECT_EQ(private_key::generate_from_seed(seed, digest_of(std::string(63, '0') + "2")).get_secret().str(),
             std::string(63, '0') + "1");
   // (n - 1) + 1 = n is the zero scalar: refused.
   EXPECT_EQ(first_format([&] { private_key::generate_from_seed(seed, digest_of(std::string(63, '0') + "1")); }),
             "!BN_is_zero(secexp): seed and offset give the zero key");
   EXPECT_TRUE(private_key::generate().get_public_key().valid());
}
