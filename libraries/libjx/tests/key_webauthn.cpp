// WebAuthn keys: recovery from hand-built assertions through every refusal step, the
// relying-party id taken from the origin, presence levels, and the packed WA key.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "key_test_support.hpp"

#include <jx/crypto/base64.hpp>
#include <jx/crypto/elliptic_webauthn.hpp>

#include <openssl/bn.h>

using namespace keytest;
namespace wa = jx::crypto::webauthn;
using jx::crypto::r1::private_key;

namespace {

// The n from which high_s_and_trailing_bytes subtracts s to get the second s of the same
// signature.
const std::string n_hex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// What make builds an assertion from. The defaults give one that recovery accepts, so a test sets
// only the fields it wants to differ. An empty challenge, json or rpid_hash_of means "derive it",
// so an assertion without a challenge has to be written out through json.
struct assertion {
   std::string rpid = "example.test";
   std::string origin = "https://example.test";
   std::string type = "webauthn.get";
   std::string challenge;  // empty: the digest's base64url
   std::string json;       // empty: built from the fields above
   uint8_t flags = 0x01;
   // 32 bytes of rpid hash, one flags byte and 4 bytes of filling. One byte less is refused, as
   // the row with 36 shows.
   size_t auth_len = 37;
   std::string rpid_hash_of;  // empty: rpid
   // Added to the first signature byte after signing, so it changes the header but not what was
   // signed.
   int header_shift = 0;
};

const private_key& signer() {
   // Derived from a fixed text, so every run signs with the same key; it is made once, on the
   // first call.
   static const private_key k = private_key::regenerate(jx::sha256::hash(std::string("webauthn signer")));
   return k;
}

// Both the source of the default challenge and the digest that the tests hand to recovery, so the
// two match unless a test sets another challenge.
jx::sha256 the_digest() { return jx::sha256::hash(std::string("transaction digest")); }

// Encodes the 32 raw bytes of the digest, not its hex text.
std::string b64url(const jx::sha256& d) { return jx::base64url_encode(std::string_view(d.data(), 32)); }

// Builds the client JSON and the authenticator data first, then signs sha256(auth_data +
// sha256(client_json)). Since the changes a test asks for go in before the signing, the signature
// still fits the altered data, and a refusal comes from the check under test and not from a broken
// signature. The header shift is the exception and is applied last.
wa::signature make(const assertion& a) {
   wa::signature sig;
   // A json that is set wins over type, challenge and origin, which are then ignored.
   const std::string json = !a.json.empty() ? a.json
                                           : "{\"type\":\"" + a.type + "\",\"challenge\":\"" +
                                                 (a.challenge.empty() ? b64url(the_digest()) : a.challenge) +
                                                 "\",\"origin\":\"" + a.origin + "\",\"crossOrigin\":false}";
   sig.client_json = json;
   // rpid_hash_of lets the hashed host differ from the one in the origin, which the relying-party
   // check must notice.
   const jx::sha256 rp = jx::sha256::hash(a.rpid_hash_of.empty() ? a.rpid : a.rpid_hash_of);
   sig.auth_data.assign(reinterpret_cast<const uint8_t*>(rp.data()), reinterpret_cast<const uint8_t*>(rp.data()) + 32);
   sig.auth_data.push_back(a.flags);
   // After the hash and the flags 33 bytes are in place; a length of 37 adds four bytes of 0x07,
   // and 36 adds three.
   sig.auth_data.resize(a.auth_len, 0x07);
   jx::sha256::encoder e;
   e.write(reinterpret_cast<const char*>(sig.auth_data.data()), static_cast<uint32_t>(sig.auth_data.size()));
   const auto ch = jx::sha256::hash(sig.client_json);
   // The raw 32 bytes of the JSON's hash follow the authenticator data; hex text or the other
   // order would give a different signed digest, and recovery would yield another key.
   e.write(ch.data(), 32);
   sig.compact_signature = signer().sign_compact(e.result());
   sig.compact_signature.data[0] = static_cast<unsigned char>(sig.compact_signature.data[0] + a.header_shift);
   return sig;
}

std::string expected_key() { return hex(signer().get_public_key().serialize()); }

}  // namespace

// Recovery is never given the signer's key. It works the key out from the signature and the signed
// bytes, so a match with expected_key shows that it hashed the same bytes in the same order as
// make.
TEST(webauthn_recover, good_assertion_gives_the_authenticator_key) {
   const wa::public_key k(make(assertion{}), the_digest(), true);
   EXPECT_EQ(hex(k.key_data), expected_key());
   EXPECT_EQ(k.rpid, "example.test");
   EXPECT_TRUE(k.presence == wa::public_key::present);
   // The last argument differs here, yet the two keys compare equal.
   EXPECT_TRUE(k == wa::public_key(make(assertion{}), the_digest(), false));
}

// Each row names the first message expected from its assertion, which also fixes the order of the
// checks. The "no type" row lacks an origin as well, yet expects f2, so the type must be checked
// before the origin.
TEST(webauthn_recover, each_refusal_in_order) {
   struct row {
      const char* what;
      assertion a;
      std::string first_format;
   };
   // The formats are compared whole. In f1, f2 and f6 the checked expression stands before the
   // message, so rewording either one breaks the rows that use it.
   const std::string f1 = "reader.Parse<detail::rapidjson::kParseIterativeFlag>(ss, handler): Failed to parse client data JSON";
   const std::string f2 = "handler.found_type == \"webauthn.get\": webauthn signature type not an assertion";
   const std::string f6 = "handler.found_origin.compare(0, https_len, required_origin_scheme) == 0: webauthn origin must begin with https://";
   const std::string f9 = "unable to reconstruct public key from signature";
   // Applies one change to a default assertion, so a row shows only what sets it apart.
   auto with = [](auto f) {
      assertion a;
      f(a);
      return a;
   };
   // For rows that write their own JSON: "no origin" has to get past the challenge check before it
   // can reach f6.
   const std::string ok_challenge = b64url(the_digest());
   // The challenge rows of 31 and 33 bytes sit on both sides of the 32 that a sha256 holds.
   // "https:/" has 7 characters, one fewer than the required scheme.
   const row rows[] = {
       {"not json", with([](assertion& a) { a.json = "{\"type\":"; }), f1},
       {"array at top", with([](assertion& a) { a.json = "[1]"; }), f1},
       {"type is an object", with([](assertion& a) { a.json = "{\"type\":{}}"; }), f1},
       {"text after the object", with([](assertion& a) { a.json = "{\"type\":\"webauthn.get\"} x"; }), f1},
       {"wrong type", with([](assertion& a) { a.type = "webauthn.create"; }), f2},
       {"type in other case", with([](assertion& a) { a.type = "WEBAUTHN.GET"; }), f2},
       {"no type", with([&](assertion& a) { a.json = "{\"challenge\":\"" + ok_challenge + "\"}"; }), f2},
       {"challenge with +", with([](assertion& a) { a.challenge = "ab+d"; }), "false: encountered non-base64 character"},
       {"challenge of 31 bytes", with([](assertion& a) { a.challenge = jx::base64url_encode(std::string(31, 'x')); }),
        "sha256: size mismatch"},
       {"challenge of 33 bytes", with([](assertion& a) { a.challenge = jx::base64url_encode(std::string(33, 'x')); }),
        "sha256: size mismatch"},
       {"challenge only nested",
        with([](assertion& a) { a.json = "{\"type\":\"webauthn.get\",\"x\":{\"challenge\":\"abc\"}}"; }),
        "sha256: size mismatch"},
       {"other digest", with([](assertion& a) { a.challenge = b64url(jx::sha256::hash(std::string("other"))); }),
        "jx::sha256(challenge_bytes.data(), challenge_bytes.size()) == digest: Wrong webauthn challenge"},
       {"http origin", with([](assertion& a) { a.origin = "http://example.test"; }), f6},
       {"scheme in capitals", with([](assertion& a) { a.origin = "HTTPS://example.test"; }), f6},
       {"origin of 7 bytes", with([](assertion& a) { a.origin = "https:/"; }), f6},
       {"no origin",
        with([&](assertion& a) { a.json = "{\"type\":\"webauthn.get\",\"challenge\":\"" + ok_challenge + "\"}"; }), f6},
       {"auth_data of 36 bytes", with([](assertion& a) { a.auth_len = 36; }),
        "c.auth_data.size() >= min_auth_data_size: auth_data not as large as required"},
       {"rpid hash of another host", with([](assertion& a) { a.rpid_hash_of = "evil.test"; }),
        "memcmp(c.auth_data.data(), jx::sha256::hash(rpid).data(), sizeof(jx::sha256)) == 0: webauthn rpid hash "
        "doesn't match origin"},
       {"header 27", with([](assertion& a) { a.header_shift = -4; }), f9},
       {"header 35", with([](assertion& a) { a.header_shift = 35; }), f9},
   };
   for (const auto& r : rows) {
      wa::signature sig = make(r.a);
      // The shift alone gives the signed header plus 35, for example 66 from 31, and the signed
      // header depends on the signature. Setting the byte makes it exactly 35. The row is found by
      // its text, so the label here and in the table must stay the same.
      if (std::string(r.what) == "header 35") sig.compact_signature.data[0] = 35;
      EXPECT_EQ(first_format([&] { wa::public_key(sig, the_digest(), true); }), r.first_format) << r.what;
   }
   // A signature whose r is zero is no signature at all.
   wa::signature zero = make(assertion{});
   // The compact form is one header byte, 32 bytes of r, then 32 bytes of s, so this clears r
   // alone.
   std::memset(zero.compact_signature.data + 1, 0, 32);
   EXPECT_EQ(first_format([&] { wa::public_key(zero, the_digest(), true); }), f9);
}

TEST(webauthn_recover, rpid_is_cut_from_the_origin) {
   struct row {
      std::string origin, rpid;
   };
   // The expected ids are what remains once the 8 characters of the scheme are dropped and the
   // rest is cut at its last colon. "[::1]:8080" loses only the port, "[::1]" becomes "[:", and a
   // path without a colon stays in the id.
   const row rows[] = {
       {"https://host.example:8443", "host.example"},
       {"https://host.example", "host.example"},
       {"https://host.example/path", "host.example/path"},
       {"https://[::1]:8080", "[::1]"},
       {"https://[::1]", "[:"},
       {"https://", ""},
   };
   for (const auto& r : rows) {
      assertion a;
      a.origin = r.origin;
      // make hashes this id into the authenticator data, so an origin cut in any other way would
      // already be refused by the hash check.
      a.rpid = r.rpid;
      const wa::public_key k(make(a), the_digest(), true);
      EXPECT_EQ(k.rpid, r.rpid) << r.origin;
      EXPECT_EQ(hex(k.key_data), expected_key()) << r.origin;
   }
}

TEST(webauthn_recover, presence_from_flags) {
   struct row {
      uint8_t flags;
      wa::public_key::presence_level level;
   };
   // 0x04 gives verified with or without 0x01. 0xfa has many bits set but neither of these two, so
   // it counts as none.
   const row rows[] = {{0x00, wa::public_key::none},
                       {0x01, wa::public_key::present},
                       {0x04, wa::public_key::verified},
                       {0x05, wa::public_key::verified},
                       {0xfa, wa::public_key::none}};
   for (const auto& r : rows) {
      assertion a;
      a.flags = r.flags;
      // The cast prints the flags as a number; a uint8_t would be streamed as a character.
      EXPECT_TRUE(wa::public_key(make(a), the_digest(), true).presence == r.level) << int(r.flags);
   }
}

TEST(webauthn_recover, high_s_and_trailing_bytes) {
   // (r, n - s) with the other parity is the same signature; WA does not refuse it.
   wa::signature sig = make(assertion{});
   BIGNUM* s = BN_bin2bn(sig.compact_signature.data + 33, 32, nullptr);
   // BN_hex2bn allocates the number when it is handed a null pointer, so n has to be freed below
   // like s.
   BIGNUM* n = nullptr;
   BN_hex2bn(&n, n_hex.c_str());
   BN_sub(s, n, s);
   // Pads with leading zeros to 32 bytes. Without that a small value would be written short and
   // leave old bytes of s behind it.
   BN_bn2binpad(s, sig.compact_signature.data + 33, 32);
   BN_free(s);
   BN_free(n);
   // Negating s flips the parity that the header carries: less 31, the lowest bit is flipped, so
   // 31 and 32 change places, as do 33 and 34. With the old header recovery would give a different
   // key.
   sig.compact_signature.data[0] = static_cast<unsigned char>(((sig.compact_signature.data[0] - 31) ^ 1) + 31);
   EXPECT_EQ(hex(wa::public_key(sig, the_digest(), true).key_data), expected_key());

   // JSON is read up to a NUL; the bytes after it are still signed.
   assertion a;
   // The NUL is added as a std::string of length one, because a literal would end at it and the
   // junk would be lost.
   a.json = "{\"type\":\"webauthn.get\",\"challenge\":\"" + b64url(the_digest()) +
            "\",\"origin\":\"https://example.test\",\"type\":\"webauthn.get\"}" + std::string(1, '\0') + "junk";
   EXPECT_EQ(hex(wa::public_key(make(a), the_digest(), true).key_data), expected_key());
   // The last of two equal top-level keys wins.
   a.json = "{\"type\":\"webauthn.create\",\"challenge\":\"" + b64url(the_digest()) +
            "\",\"origin\":\"https://example.test\",\"type\":\"webauthn.get\",\"n\":[1,{\"a\":[null]}]}";
   // Had the first "type" won, webauthn.create would be refused. The nested array and object under
   // "n" must be passed over without upsetting the top-level keys.
   EXPECT_EQ(hex(wa::public_key(make(a), the_digest(), true).key_data), expected_key());
}

TEST(webauthn_key, order_and_packed_form) {
   const auto point = signer().get_public_key().serialize();
   // All keys in this test share the same point, so only presence and rpid can decide the
   // comparisons.
   const wa::public_key present(point, wa::public_key::present, "a.example");
   const wa::public_key verified(point, wa::public_key::verified, "a.example");
   EXPECT_FALSE(present == verified);
   EXPECT_TRUE(present < verified);
   EXPECT_FALSE(verified < present);
   const wa::public_key shorter(point, wa::public_key::present, "a");
   // Presence is equal here, so the rpid decides: "a" is a prefix of "a.example" and sorts before
   // it.
   EXPECT_TRUE(shorter < present);

   // Presence 7 is kept as it is; an empty rpid is refused.
   const wa::public_key odd(point, static_cast<wa::public_key::presence_level>(7), "a");
   const auto bytes = jx::raw::pack(odd);
   // 33 key bytes, one for presence, one for the length of the rpid and one for its single
   // character: 36 in all.
   ASSERT_EQ(bytes.size(), 33u + 1 + 1 + 1);
   const auto back = jx::raw::unpack<wa::public_key>(bytes);
   EXPECT_TRUE(back == odd);
   // Presence is compared before the rpid: 7 ranks above verified although "a" would sort before
   // "a.example".
   EXPECT_TRUE(verified < back);

   // An empty rpid can be constructed and packed; the refusal comes on unpacking.
   const auto empty_rpid = jx::raw::pack(wa::public_key(point, wa::public_key::present, ""));
   const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::unpack<wa::public_key>(empty_rpid); });
   EXPECT_EQ(formats(e), (std::vector<std::string>{"rpid.length(): webauthn pubkey must have non empty rpid",
                                                   "error unpacking ${type}"}));
   // Index 1 is the message added around the failed check, and its type argument names the record
   // that was being read.
   EXPECT_EQ(arg(e.get_log()[1], "type"), "jx::crypto::webauthn::public_key");
   // Short key bytes: the array context, then the record.
   const std::vector<char> shortk(bytes.begin(), bytes.begin() + 20);
   // 20 of the 36 bytes end inside the key bytes, so the read fails before presence or rpid is
   // reached, and each enclosing level adds its own message.
   const auto s = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack<wa::public_key>(shortk); });
   EXPECT_EQ(formats(s), (std::vector<std::string>{"${method} datastream of length ${len} over by ${over}",
                                                   "jx::array<${type},${length}>", "error unpacking ${type}"}));
}
