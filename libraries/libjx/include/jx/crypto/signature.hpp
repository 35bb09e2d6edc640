#pragma once
// jx::crypto::signature: one signature of the K1, R1 or WA kind, with its text form
// "SIG_" + kind tag + "_" + Base58, equality, order, hash and variable size.
#include <jx/crypto/common.hpp>
#include <jx/crypto/elliptic.hpp>
#include <jx/crypto/elliptic_r1.hpp>
#include <jx/crypto/elliptic_webauthn.hpp>

#include <boost/container/flat_set.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace jx {
class variant;
}

namespace jx::crypto {

class signature {
 public:
   using storage_type = std::variant<ecc::signature_shim, r1::signature_shim, webauthn::signature>;

   signature() = default;
   signature(const signature&) = default;
   signature(signature&&) = default;
   signature& operator=(const signature&) = default;
   signature& operator=(signature&&) = default;
   explicit signature(storage_type&& other_storage) : _storage(std::move(other_storage)) {}
   explicit signature(const storage_type& other_storage) : _storage(other_storage) {}
   /// Reads the text form; a malformed text throws and makes no signature.
   explicit signature(const std::string& base58str);

   size_t which() const { return _storage.index(); }
   /// auth_data plus client_json bytes of a WA signature; 0 for K1 and R1.
   size_t variable_size() const;
   std::string to_string(const jx::optional_delegate<void()>& yield = jx::optional_delegate<void()>()) const;

   template <typename T>
   bool contains() const {
      return std::holds_alternative<T>(_storage);
   }
   template <typename T>
   const T& get() const {
      return std::get<T>(_storage);
   }

   friend bool operator==(const signature& a, const signature& b) { return a._storage == b._storage; }
   friend bool operator!=(const signature& a, const signature& b) { return !(a == b); }
   friend bool operator<(const signature& a, const signature& b) { return a._storage < b._storage; }
   friend std::ostream& operator<<(std::ostream& s, const signature& k);

   storage_type _storage;
};

/// Sum of the little-endian 64-bit words at offsets 24 and 56 of the compact signature.
size_t hash_value(const signature& b);

/// The parser behind the text constructor and the dynamic-value reader.
signature::storage_type sig_parse_base58(const std::string& base58str);

}  // namespace jx::crypto

namespace jx {
void to_variant(const crypto::signature& var, variant& vo,
                const jx::optional_delegate<void()>& yield = jx::optional_delegate<void()>());
void from_variant(const variant& var, crypto::signature& vo);
/// Null empties the optional; anything else is read as a signature.
void from_variant(const variant& var, std::optional<crypto::signature>& vo);

}  // namespace jx

template <>
struct std::hash<jx::crypto::signature> {
   size_t operator()(const jx::crypto::signature& k) const { return jx::crypto::hash_value(k); }
};

JX_REFLECT(jx::crypto::signature, (_storage))
