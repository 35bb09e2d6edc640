#pragma once
// jx::crypto::private_key: the secret of a K1 or R1 key. Writes K1 keys in the
// wallet-import form and R1 keys as "PVT_R1_" + Base58; reads both and the tagged K1
// form. The secret never appears in an error or a log; it is wiped when released.
#include <jx/crypto/common.hpp>
#include <jx/crypto/elliptic.hpp>
#include <jx/crypto/elliptic_r1.hpp>
#include <jx/crypto/public_key.hpp>
#include <jx/crypto/signature.hpp>

#include <string>
#include <variant>

namespace jx::crypto {

class private_key {
 public:
   using storage_type = std::variant<ecc::private_key_shim, r1::private_key_shim>;

   private_key() = default;
   private_key(const private_key&) = default;
   private_key(private_key&&) = default;
   private_key& operator=(const private_key&) = default;
   private_key& operator=(private_key&&) = default;
   explicit private_key(storage_type&& other_storage) : _storage(std::move(other_storage)) {}
   /// Reads the wallet-import or the tagged form; failures carry no part of the text.
   explicit private_key(const std::string& base58str);

   template <typename KeyType = ecc::private_key_shim>
   static private_key regenerate(const typename KeyType::data_type& data) {
      return private_key(storage_type(KeyType(data)));
   }
   template <typename KeyType = ecc::private_key_shim>
   static private_key generate();

   size_t which() const { return _storage.index(); }
   public_key get_public_key() const;
   signature sign(const jx::sha256& digest, bool require_canonical = true) const;
   /// The other key must be of this key's kind (std::bad_variant_access otherwise).
   jx::sha512 generate_shared_secret(const public_key& pub) const;
   std::string to_string(const jx::optional_delegate<void()>& yield = jx::optional_delegate<void()>()) const;

   friend bool operator==(const private_key& a, const private_key& b) { return a._storage == b._storage; }
   friend bool operator!=(const private_key& a, const private_key& b) { return !(a == b); }
   friend bool operator<(const private_key& a, const private_key& b) { return a._storage < b._storage; }

   storage_type _storage;
};

template <>
private_key private_key::generate<ecc::private_key_shim>();
template <>
private_key private_key::generate<r1::private_key_shim>();

/// The parser behind the text constructor and the dynamic-value reader.
private_key::storage_type priv_parse_base58(const std::string& base58str);

}  // namespace jx::crypto

namespace jx {
void to_variant(const crypto::private_key& var, variant& vo,
                const jx::optional_delegate<void()>& yield = jx::optional_delegate<void()>());
void from_variant(const variant& var, crypto::private_key& vo);
}  // namespace jx
