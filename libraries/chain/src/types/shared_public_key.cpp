/*
 * Turns a stored key back into a plain one and compares the two forms. Both rely on the two
 * variants listing the key kinds in the same order: 0 and 1 are shims held directly, 2 is a
 * WebAuthn key, kept here as a packed string that has to be unpacked before use.
 */
#include <korvo/chain/shared_public_key.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

namespace korvo::chain {

namespace {

jx::crypto::webauthn::public_key read_webauthn(const tovarix::shared_cow_string& packed) {
   jx::crypto::webauthn::public_key key;
   // The stream reads the string's own bytes, so the string must stay unchanged until unpacking
   // ends.
   jx::datastream<const char*> ds(packed.data(), packed.size());
   jx::raw::unpack(ds, key);
   return key;
}

}  // namespace

jx::crypto::public_key shared_public_key::to_public_key() const {
   using storage = jx::crypto::public_key::storage_type;
   return std::visit(
       [](const auto& stored) -> jx::crypto::public_key {
          using T = std::decay_t<decltype(stored)>;
          // The string type marks the WebAuthn case; a shim selects its alternative by its type.
          if constexpr (std::is_same_v<T, tovarix::shared_cow_string>)
             return jx::crypto::public_key(storage(std::in_place_index<2>, read_webauthn(stored)));
          else
             return jx::crypto::public_key(storage(stored));
       },
       pubkey);
}

bool operator==(const shared_public_key& stored, const jx::crypto::public_key& key) {
   // The kind decides first: nothing is read back unless both are WebAuthn keys.
   if (stored.pubkey.index() != key.which())
      return false;
   switch (stored.pubkey.index()) {
      case 0:
         return std::get<0>(stored.pubkey) == key.get<jx::ecc::public_key_shim>();
      case 1:
         return std::get<1>(stored.pubkey) == key.get<jx::crypto::r1::public_key_shim>();
      default:
         return read_webauthn(std::get<2>(stored.pubkey)) == key.get<jx::crypto::webauthn::public_key>();
   }
}

}  // namespace korvo::chain
