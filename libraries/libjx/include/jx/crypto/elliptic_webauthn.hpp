#pragma once
// WA keys and signatures: a P-256 key held by a WebAuthn authenticator, the presence level
// it reported and the relying-party id; recovery of that key from an assertion (the
// authenticator data and client-data JSON over which the authenticator signed).
#include <jx/crypto/elliptic_r1.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace jx::crypto::webauthn {

class signature;

class public_key {
 public:
   enum class user_presence_t : uint8_t { USER_PRESENCE_NONE = 0, USER_PRESENCE_PRESENT = 1, USER_PRESENCE_VERIFIED = 2 };
   using presence_level = user_presence_t;
   static constexpr presence_level none = user_presence_t::USER_PRESENCE_NONE;
   static constexpr presence_level present = user_presence_t::USER_PRESENCE_PRESENT;
   static constexpr presence_level verified = user_presence_t::USER_PRESENCE_VERIFIED;

   using public_key_data_type = jx::array<char, 33>;

   public_key() = default;
   public_key(const public_key_data_type& key_data, presence_level presence, std::string rpid)
       : key_data(key_data), presence(presence), rpid(std::move(rpid)) {}
   /// Recovers the authenticator's key from an assertion over `digest`.
   public_key(const signature& c, const jx::sha256& digest, bool check_canonical = true);

   /// A key read from its packed form must name its relying party.
   void post_init();
   void reflector_init() { post_init(); }

   bool valid() const { return !rpid.empty(); }

   friend bool operator==(const public_key& a, const public_key& b) {
      return a.key_data == b.key_data && a.presence == b.presence && a.rpid == b.rpid;
   }
   friend bool operator!=(const public_key& a, const public_key& b) { return !(a == b); }
   friend bool operator<(const public_key& a, const public_key& b);

   public_key_data_type key_data;
   presence_level presence = none;
   std::string rpid;
};

class signature {
 public:
   signature() = default;
   signature(const jx::array<unsigned char, 65>& c, std::vector<uint8_t> auth, std::string json)
       : compact_signature(c), auth_data(std::move(auth)), client_json(std::move(json)) {}

   size_t variable_size() const { return auth_data.size() + client_json.size(); }

   friend bool operator==(const signature& a, const signature& b) {
      return a.compact_signature == b.compact_signature && a.auth_data == b.auth_data && a.client_json == b.client_json;
   }
   friend bool operator!=(const signature& a, const signature& b) { return !(a == b); }
   friend bool operator<(const signature& a, const signature& b);

   jx::array<unsigned char, 65> compact_signature;
   std::vector<uint8_t> auth_data;
   std::string client_json;
};

namespace detail {

enum class parse_stat_t : int {
   expect_root = 0,
   expect_key = 1,
   skip_value = 2,
   expect_challenge = 3,
   expect_origin = 4,
   expect_type = 5,
   skip_nested = 6,
};

/// Event handler of the client-data reader: captures the top-level "challenge", "origin"
/// and "type" strings and skips everything else.
struct webauthn_json_handler {
   std::string found_challenge;
   std::string found_origin;
   std::string found_type;
   parse_stat_t current_state = parse_stat_t::expect_root;
   int skip_depth = 0;

   bool StartObject();
   bool Key(const char* str, unsigned length, bool copy);
   bool String(const char* str, unsigned length, bool copy);
   bool EndObject(unsigned member_count);
   bool StartArray();
   bool EndArray(unsigned element_count);
   bool Null() { return scalar(); }
   bool Bool(bool) { return scalar(); }
   bool Int(int) { return scalar(); }
   bool Uint(unsigned) { return scalar(); }
   bool Int64(int64_t) { return scalar(); }
   bool Uint64(uint64_t) { return scalar(); }
   bool Double(double) { return scalar(); }
   bool RawNumber(const char*, unsigned, bool) { return scalar(); }

 private:
   bool scalar();
};

}  // namespace detail
}  // namespace jx::crypto::webauthn

namespace jx {
template <>
struct get_typename<jx::crypto::webauthn::public_key> {
   static constexpr const char* name() { return "jx::crypto::webauthn::public_key"; }
};

namespace raw {
/// key_data (33 bytes), presence (1 byte, unchecked), rpid as a string; then post_init.
template <>
struct codec<jx::crypto::webauthn::public_key> {
   template <typename Stream>
   static void pack(Stream& s, const jx::crypto::webauthn::public_key& k) {
      raw::pack(s, k.key_data);
      const uint8_t p = static_cast<uint8_t>(k.presence);
      raw::pack(s, p);
      raw::pack(s, k.rpid);
   }
   template <typename Stream>
   static void unpack(Stream& s, jx::crypto::webauthn::public_key& k) {
      try {
         raw::unpack(s, k.key_data);
         uint8_t p = 0;
         raw::unpack(s, p);
         k.presence = static_cast<jx::crypto::webauthn::public_key::presence_level>(p);
         raw::unpack(s, k.rpid);
         k.post_init();
      } catch (...) {
         detail::rethrow_unpack_error("jx::crypto::webauthn::public_key", __LINE__);
      }
   }
};
}  // namespace raw
}  // namespace jx

JX_REFLECT(jx::crypto::webauthn::signature, (compact_signature)(auth_data)(client_json))
