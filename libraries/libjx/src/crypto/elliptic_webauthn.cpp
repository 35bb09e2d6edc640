// WebAuthn keys: recovery of the authenticator's P-256 key from an assertion, with every
// check of the client data and the authenticator data, in the order the checks are made.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "key_checks.hpp"

#include <jx/crypto/base64.hpp>
#include <jx/crypto/elliptic_webauthn.hpp>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace jx::crypto::webauthn {

namespace {
// Checked as a prefix of the whole origin, so a plain http origin is refused before any host is
// taken from it.
constexpr const char* required_origin_scheme = "https://";
// Length of required_origin_scheme, 8 characters, and also the index where the host starts; the
// two constants must change together.
constexpr size_t https_len = 8;
// The fixed front of the authenticator data in the WebAuthn standard: 32 bytes of rpid hash, 1
// byte of flags and a 4-byte counter, 32 + 1 + 4 = 37.
constexpr size_t min_auth_data_size = 37;
constexpr uint8_t user_presence_flag = 0x01;
constexpr uint8_t user_verified_flag = 0x04;
}  // namespace

// Orders by key bytes, then by the numeric value of presence, then by rpid. The rpid bytes are
// compared unsigned, so the order does not depend on whether the platform's char is signed: 0xC3
// sorts after 'a' (0x61), where a signed comparison would see -61 and put it first.
bool operator<(const public_key& a, const public_key& b) {
   if (a.key_data != b.key_data) return a.key_data < b.key_data;
   if (a.presence != b.presence) return static_cast<uint8_t>(a.presence) < static_cast<uint8_t>(b.presence);
   return std::lexicographical_compare(a.rpid.begin(), a.rpid.end(), b.rpid.begin(), b.rpid.end(),
                                       [](char x, char y) { return uint8_t(x) < uint8_t(y); });
}

// Same scheme as for keys: the first differing field decides, and the client JSON is compared as
// unsigned bytes.
bool operator<(const signature& a, const signature& b) {
   if (a.compact_signature != b.compact_signature) return a.compact_signature < b.compact_signature;
   if (a.auth_data != b.auth_data) return a.auth_data < b.auth_data;
   return std::lexicographical_compare(a.client_json.begin(), a.client_json.end(), b.client_json.begin(),
                                       b.client_json.end(), [](char x, char y) { return uint8_t(x) < uint8_t(y); });
}

void public_key::post_init() {
   JX_KEY_ASSERT(rpid.length(), "rpid.length()", "webauthn pubkey must have non empty rpid");
}

namespace detail {

// The handler is a state machine driven by the JSON reader; returning false from a callback stops
// the parse with an error. Only the root object is read member by member. An object is otherwise
// accepted just as a value being skipped, so one given for challenge, origin or type ends the
// parse.
bool webauthn_json_handler::StartObject() {
   switch (current_state) {
      case parse_stat_t::expect_root: current_state = parse_stat_t::expect_key; return true;
      case parse_stat_t::skip_value: ++skip_depth; current_state = parse_stat_t::skip_nested; return true;
      case parse_stat_t::skip_nested: ++skip_depth; return true;
      default: return false;
   }
}

// Chooses the state that the member's value must meet. Keys inside a skipped value are ignored, so
// a nested "challenge" cannot replace the one at the root.
bool webauthn_json_handler::Key(const char* str, unsigned, bool) {
   switch (current_state) {
      case parse_stat_t::expect_key:
         // Compared as NUL-terminated text: an escaped NUL ends the key.
         if (std::strcmp(str, "challenge") == 0) current_state = parse_stat_t::expect_challenge;
         else if (std::strcmp(str, "origin") == 0) current_state = parse_stat_t::expect_origin;
         else if (std::strcmp(str, "type") == 0) current_state = parse_stat_t::expect_type;
         else current_state = parse_stat_t::skip_value;
         return true;
      case parse_stat_t::skip_nested: return true;
      default: return false;
   }
}

// Stores the value for the state set by Key, then waits for the next key. If a member appears
// twice, the later string replaces the earlier one.
bool webauthn_json_handler::String(const char* str, unsigned length, bool) {
   switch (current_state) {
      case parse_stat_t::skip_value: current_state = parse_stat_t::expect_key; return true;
      case parse_stat_t::expect_challenge:
         found_challenge.assign(str, length);
         current_state = parse_stat_t::expect_key;
         return true;
      case parse_stat_t::expect_origin:
         found_origin.assign(str, length);
         current_state = parse_stat_t::expect_key;
         return true;
      case parse_stat_t::expect_type:
         found_type.assign(str, length);
         current_state = parse_stat_t::expect_key;
         return true;
      case parse_stat_t::skip_nested: return true;
      default: return false;
   }
}

// Accepts a value only where it is being ignored. While challenge, origin or type is awaited it
// returns false, so those three can be filled only through String.
bool webauthn_json_handler::scalar() {
   switch (current_state) {
      case parse_stat_t::skip_value: current_state = parse_stat_t::expect_key; return true;
      case parse_stat_t::skip_nested: return true;
      default: return false;
   }
}

// Arrays are entered only while skipping, and share skip_depth with objects. For "x":{"a":[1]} the
// depth goes to 1 at the object, 2 at the array, then back to 1 and 0, where the next root key is
// expected.
bool webauthn_json_handler::StartArray() {
   switch (current_state) {
      case parse_stat_t::skip_value: ++skip_depth; current_state = parse_stat_t::skip_nested; return true;
      case parse_stat_t::skip_nested: ++skip_depth; return true;
      default: return false;
   }
}

bool webauthn_json_handler::EndObject(unsigned) {
   switch (current_state) {
      // The end of the root object, which may come before all three members were seen; the
      // constructor's later checks deal with their contents.
      case parse_stat_t::expect_key: return true;
      case parse_stat_t::skip_nested:
         if (--skip_depth == 0) current_state = parse_stat_t::expect_key;
         return true;
      default: return false;
   }
}

// No state check beyond skip_nested is needed, since StartArray never leaves the machine in
// another state.
bool webauthn_json_handler::EndArray(unsigned) {
   if (current_state != parse_stat_t::skip_nested) return false;
   if (--skip_depth == 0) current_state = parse_stat_t::expect_key;
   return true;
}

}  // namespace detail

// Fills rpid, presence and key_data in that order, throwing at the first check that fails. The
// canonical flag is ignored for this kind of key.
public_key::public_key(const signature& c, const jx::sha256& digest, bool /*check_canonical*/) {
   detail::webauthn_json_handler handler;
   {
      rapidjson::Reader reader;
      // Read as NUL-terminated text: the reader stops at a NUL byte.
      rapidjson::StringStream ss(c.client_json.c_str());
      // The iterative mode keeps the reader's nesting on its own stack instead of the call stack,
      // so deeply nested JSON does not recurse. A callback that returned false shows up here as an
      // error too.
      const bool parsed = !reader.Parse<rapidjson::kParseIterativeFlag>(ss, handler).IsError();
      JX_KEY_ASSERT(parsed, "reader.Parse<detail::rapidjson::kParseIterativeFlag>(ss, handler)",
                    "Failed to parse client data JSON");
   }
   JX_KEY_ASSERT(handler.found_type == "webauthn.get", "handler.found_type == \"webauthn.get\"",
                 "webauthn signature type not an assertion");

   // The challenge is what ties the assertion to the caller's digest; without this comparison, an
   // assertion made for another digest would yield a key as well.
   const std::vector<char> challenge_bytes = jx::detail::decode<std::vector<char>, std::string>(handler.found_challenge, false, true);
   JX_KEY_ASSERT(jx::sha256(challenge_bytes.data(), challenge_bytes.size()) == digest,
                 "jx::sha256(challenge_bytes.data(), challenge_bytes.size()) == digest", "Wrong webauthn challenge");

   JX_KEY_ASSERT(handler.found_origin.compare(0, https_len, required_origin_scheme) == 0,
                 "handler.found_origin.compare(0, https_len, required_origin_scheme) == 0",
                 "webauthn origin must begin with https://");
   // The host part: up to the last ':' unless that ':' is the scheme's own.
   const size_t colon = handler.found_origin.rfind(':');
   if (colon != std::string::npos && colon >= https_len)
      rpid = handler.found_origin.substr(https_len, colon - https_len);
   else
      rpid = handler.found_origin.substr(https_len);

   // Must come before the reads below, which take byte 32 and the first 32 bytes without a further
   // size check.
   JX_KEY_ASSERT(c.auth_data.size() >= min_auth_data_size, "c.auth_data.size() >= min_auth_data_size",
                 "auth_data not as large as required");
   const uint8_t flags = c.auth_data[32];
   // The order matters: verified is the stronger state and overwrites present. Flags 0x05 give
   // verified, 0x01 gives present, and with neither bit presence keeps its initial value.
   if (flags & user_presence_flag) presence = present;
   if (flags & user_verified_flag) presence = verified;

   JX_KEY_ASSERT(std::memcmp(c.auth_data.data(), jx::sha256::hash(rpid).data(), sizeof(jx::sha256)) == 0,
                 "memcmp(c.auth_data.data(), jx::sha256::hash(rpid).data(), sizeof(jx::sha256)) == 0",
                 "webauthn rpid hash doesn't match origin");

   // The authenticator signs SHA-256 over the authenticator data followed by the SHA-256 of the
   // client JSON, not the caller's digest. The JSON is hashed exactly as received, so it must not
   // be reformatted.
   jx::sha256::encoder e;
   e.write(reinterpret_cast<const char*>(c.auth_data.data()), static_cast<uint32_t>(c.auth_data.size()));
   const jx::sha256 client_data_hash = jx::sha256::hash(c.client_json);
   e.write(client_data_hash.data(), static_cast<uint32_t>(client_data_hash.data_size()));
   const jx::sha256 signed_digest = e.result();

   const int header = c.compact_signature.data[0];
   // Headers 31 to 34 stand for recovery ids 0 to 3 with a compressed key, so header 32 gives 1;
   // anything else is refused.
   const int recid = header - 31;
   if (recid < 0 || recid > 3) JX_THROW_EXCEPTION(jx::exception, "unable to reconstruct public key from signature");

   struct key_free {
      void operator()(EC_KEY* k) const { EC_KEY_free(k); }
   };
   std::unique_ptr<EC_KEY, key_free> key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
   jx::ecdsa_sig sig(ECDSA_SIG_new());
   // After the header byte come r in bytes 1 to 32 and s in bytes 33 to 64, both big-endian.
   BIGNUM* r = BN_bin2bn(c.compact_signature.data + 1, 32, nullptr);
   BIGNUM* s = BN_bin2bn(c.compact_signature.data + 33, 32, nullptr);
   // Until they are handed to sig, r and s belong to this function and must be freed here; BN_free
   // accepts null, so a partial failure needs no separate case.
   if (!key || !sig.get() || !r || !s) {
      BN_free(r);
      BN_free(s);
      JX_THROW_EXCEPTION(jx::exception, "unable to reconstruct public key from signature");
   }
   // Ownership of r and s passes to sig, so freeing them after this line would free them twice.
   ECDSA_SIG_set0(sig.get(), r, s);
   // r and s outside [1, n-1] are refused inside the recovery.
   if (r1::ECDSA_SIG_recover_key_GFp(key.get(), sig.get(), reinterpret_cast<const unsigned char*>(signed_digest.data()),
                                     32, recid, 0) != 1)
      JX_THROW_EXCEPTION(jx::exception, "unable to reconstruct public key from signature");
   const size_t len =
       EC_POINT_point2oct(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()), POINT_CONVERSION_COMPRESSED,
                          reinterpret_cast<unsigned char*>(key_data.data), key_data.size(), nullptr);
   // The encoder returns 0 on failure, so this one comparison catches both an error and an
   // unexpected length.
   if (len != key_data.size()) JX_THROW_EXCEPTION(jx::exception, "unable to reconstruct public key from signature");
}

}  // namespace jx::crypto::webauthn
