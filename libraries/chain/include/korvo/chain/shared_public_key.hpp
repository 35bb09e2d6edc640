#pragma once
// The form of a public key kept in the object database. K1 and R1 keys hold their 33 bytes
// inline; a WebAuthn key, whose relying-party id varies in length, is held as its packed
// bytes (33 point bytes, the user-presence byte, the LEB128 length of the id and the id) in
// a copy-on-write shared string that lives where the key lives.

#include <jx/crypto/public_key.hpp>

#include <tovarix/shared_cow_string.hpp>

#include <variant>

namespace korvo::chain {

struct shared_public_key {
   /// Same kinds, same order as jx::crypto::public_key.
   using storage_type = std::variant<jx::ecc::public_key_shim, jx::crypto::r1::public_key_shim, tovarix::shared_cow_string>;

   storage_type pubkey;

   /// A K1 key of 33 zero bytes.
   shared_public_key() = default;
   explicit shared_public_key(storage_type&& stored) : pubkey(std::move(stored)) {}

   /// The ordinary key of the same kind. A stored WebAuthn key is read back from its bytes,
   /// which fails as the packed reader does (too short, or an empty relying-party id).
   jx::crypto::public_key to_public_key() const;

   /// The same key: the kinds must agree first, so only a WebAuthn key compared with a
   /// WebAuthn key is read back (and may throw as to_public_key does).
   friend bool operator==(const shared_public_key& stored, const jx::crypto::public_key& key);
};

}  // namespace korvo::chain
