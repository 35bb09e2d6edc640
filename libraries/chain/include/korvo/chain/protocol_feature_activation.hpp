#pragma once
// Which protocol features a block activates (header extension 0) and which are active as
// of a block (the set every block state shares through a std::shared_ptr).
//
// Packed: a count, then that many 32-byte digests. A shared pointer to a set adds a
// presence byte (0 no set, 1 a set follows). The activation record keeps its list order
// but refuses an empty list and repeats; the set is kept ascending and repeats or
// disorder in its input are absorbed without error, as stored data holds them.
//
// Dynamic form of a shared set: null, or {"protocol_features": [hex, ...]} ascending.

#include <korvo/chain/shared_ptr_codec.hpp>

#include <jx/container/flat.hpp>
#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <boost/container/flat_set.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace jx {
class variant;
}

namespace korvo::chain {

struct protocol_feature_activation {
   static constexpr uint16_t extension_id() { return 0; }
   static constexpr bool enforce_unique() { return true; }

   std::vector<jx::sha256> protocol_features;

   /// Refuses an empty list and the first digest that repeats
   /// (ill_formed_protocol_feature_activation); the order is left as it is.
   void reflector_init() const;
};

struct protocol_feature_activation_set {
   boost::container::flat_set<jx::sha256> protocol_features;

   protocol_feature_activation_set() = default;
   /// The previous set plus the digests a block activates. With `enforce_disjoint` a digest
   /// that is already in the previous set, or listed twice, fails with
   /// invalid_block_header_extension "duplication of protocol feature digests".
   protocol_feature_activation_set(const protocol_feature_activation_set& orig_pfa_set,
                                   std::vector<jx::sha256> additional_features, bool enforce_disjoint);
   protocol_feature_activation_set(const protocol_feature_activation_set&) = default;
   protocol_feature_activation_set(protocol_feature_activation_set&&) = default;
   protocol_feature_activation_set& operator=(const protocol_feature_activation_set&) = default;
   protocol_feature_activation_set& operator=(protocol_feature_activation_set&&) = default;
};

using protocol_feature_activation_set_ptr = std::shared_ptr<protocol_feature_activation_set>;

/// Null empties the pointer. Otherwise the value must be an object; when it has
/// "protocol_features" a fresh set is filled from it and replaces the pointer only once
/// complete, so a set that other holders share is never changed and a failure leaves the
/// pointer as it was. Without the key an existing set stays, an empty pointer gets an
/// empty set.
void from_variant(const jx::variant& v, protocol_feature_activation_set_ptr& p);

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::protocol_feature_activation, (protocol_features))
JX_REFLECT(korvo::chain::protocol_feature_activation_set, (protocol_features))

namespace jx {
using korvo::chain::from_variant;
}  // namespace jx

namespace jx::raw {

/// Decodes the data of header extension 0: one record from the start of the bytes (the
/// rest is ignored); a failure carries the type's message twice, once from the record
/// reader and once from this whole-buffer read.
template <>
korvo::chain::protocol_feature_activation unpack<korvo::chain::protocol_feature_activation>(
    const std::vector<char>& bytes);

/// The shared set behind a presence byte. A new set is read first and the pointer takes it
/// only after the read succeeded: the set the pointer held (shared by other block states)
/// is never touched, and a failed read leaves the pointer as it was.
template <>
struct codec<korvo::chain::protocol_feature_activation_set_ptr>
    : korvo::chain::fresh_shared_codec<korvo::chain::protocol_feature_activation_set> {};

}  // namespace jx::raw
