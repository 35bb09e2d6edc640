#pragma once
// The keys that may sign a producer's blocks and the weight their signatures must reach.
// Declared as a one-alternative std::variant so that every packed or dynamic form carries
// a form index (always 0 today).
//
// Packed: the form index (LEB128), then threshold (4 bytes) and the counted key weights.
// Dynamic: [0, {"threshold": n, "keys": [{"key": text, "weight": n}, ...]}].
// Neither form validates the authority: a zero threshold, an unreachable one, repeated
// keys and zero weights are all read as given.

#include <korvo/chain/authority.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/static_variant.hpp>
#include <jx/variant.hpp>

#include <cstdint>
#include <variant>
#include <vector>

namespace korvo::chain {

struct block_signing_authority_v0 {
   /// The name by which ABI-shaped forms identify this alternative.
   static constexpr const char* abi_type_name() { return "block_signing_authority_v0"; }

   uint32_t threshold = 0;
   std::vector<key_weight> keys;

   /// Same threshold and the same key weights in the same order.
   friend bool operator==(const block_signing_authority_v0& a, const block_signing_authority_v0& b) {
      return a.threshold == b.threshold && a.keys == b.keys;
   }
   friend bool operator!=(const block_signing_authority_v0& a, const block_signing_authority_v0& b) {
      return !(a == b);
   }
};

using block_signing_authority = std::variant<block_signing_authority_v0>;

/// Fills `auth` from its dynamic form. Fewer than two elements give the default authority;
/// otherwise element 0 must be the form index 0 (any other number, 2^32 included, throws
/// jx::assert_exception "Provided index out of range for variant." and leaves `auth` as it
/// was) and element 1 an object whose "threshold" and "keys" are read when present.
/// Elements after the second are ignored.
void from_variant(const jx::variant& v, block_signing_authority& auth);

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::block_signing_authority_v0, (threshold)(keys))

namespace jx {
using korvo::chain::from_variant;
}  // namespace jx
