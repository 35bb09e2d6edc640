#pragma once
// jx::crypto::public_key: a K1, R1 or WA public key; its order, text form (the legacy
// "ZUL" form for K1, "PUB_" + kind tag for the others), dynamic value, validity and
// recovery from a signature.
#include <jx/crypto/common.hpp>
#include <jx/crypto/elliptic.hpp>
#include <jx/crypto/elliptic_r1.hpp>
#include <jx/crypto/elliptic_webauthn.hpp>
#include <jx/crypto/signature.hpp>

#include <boost/container/flat_set.hpp>

#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace jx::crypto {

class public_key {
 public:
   using storage_type = std::variant<ecc::public_key_shim, r1::public_key_shim, webauthn::public_key>;

   public_key() = default;
   public_key(const public_key&) = default;
   public_key(public_key&&) = default;
   public_key& operator=(const public_key&) = default;
   public_key& operator=(public_key&&) = default;
   public_key(storage_type&& other_storage) : _storage(std::move(other_storage)) {}
   public_key(const storage_type& other_storage) : _storage(other_storage) {}
   /// Reads any text form; a malformed text throws and makes no key.
   explicit public_key(const std::string& base58str);
   /// The key that made `c` over `digest`; the flag matters only for K1 signatures.
   public_key(const signature& c, const jx::sha256& digest, bool check_canonical = true);

   size_t which() const { return _storage.index(); }
   bool valid() const;
   std::string to_string(const jx::optional_delegate<void()>& yield = jx::optional_delegate<void()>()) const;

   template <typename T>
   bool contains() const {
      return std::holds_alternative<T>(_storage);
   }
   template <typename T>
   const T& get() const {
      return std::get<T>(_storage);
   }

   friend bool operator==(const public_key& a, const public_key& b) { return a._storage == b._storage; }
   friend bool operator!=(const public_key& a, const public_key& b) { return !(a == b); }
   friend bool operator<(const public_key& a, const public_key& b) { return a._storage < b._storage; }
   friend std::ostream& operator<<(std::ostream& s, const public_key& k);

   storage_type _storage;
};

/// Reads the legacy and the tagged text forms.
public_key::storage_type parse_base58(const std::string& base58str);

}  // namespace jx::crypto

namespace jx {
void to_variant(const crypto::public_key& var, variant& vo,
                const jx::optional_delegate<void()>& yield = jx::optional_delegate<void()>());
void from_variant(const variant& var, crypto::public_key& vo);
/// Null empties the optional; anything else is read as a key.
void from_variant(const variant& var, std::optional<crypto::public_key>& vo);

}  // namespace jx

JX_REFLECT(jx::crypto::public_key, (_storage))

namespace jx {
template <>
struct get_typename<boost::container::flat_set<jx::crypto::public_key>> {
   static const char* name() {
      return detail::composed_typename<boost::container::flat_set<jx::crypto::public_key>>(
          [] { return std::string("flat_set<") + get_typename<jx::crypto::public_key>::name() + ">"; });
   }
};
}  // namespace jx
