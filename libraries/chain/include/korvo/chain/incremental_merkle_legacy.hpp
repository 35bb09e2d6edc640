#pragma once
// The incremental merkle accumulator of the legacy consensus mode, as the legacy block
// header state keeps it (`blockroot_merkle`). Its packed and dynamic forms hold the list of
// active nodes first and the node count last, the opposite of the declaration order:
//
//   packed: digest count (LEB128), the digests, _node_count (8 bytes LE)
//   dynamic: {"_active_nodes": [hex, ...], "_node_count": n}
//
// append() adds one id, pairing H(l, r) = SHA-256(l with the top bit of its first byte
// cleared, r with it set), as the legacy merkle root does. It counts at most 2^63 - 1 ids (the
// depth of an append must fit in 64 bits): an append beyond that, and a stored larger count
// when it is read, are refused.

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <cstdint>
#include <vector>

namespace korvo::chain {

template <typename DigestType, template <typename...> class Container = std::vector, typename... Args>
class incremental_merkle_impl {
 public:
   incremental_merkle_impl() = default;

   uint64_t _node_count = 0;
   Container<DigestType, Args...> _active_nodes;

   /// Takes one more digest; returns the new root. A stored accumulator whose node list is
   /// shorter than its count needs is refused (block_validate_exception) before any read.
   const DigestType& append(const DigestType& digest);

   /// After a read (packed or dynamic form): refuses a node count of 2^63 or more
   /// (block_validate_exception).
   void reflector_init() const;

   friend bool operator==(const incremental_merkle_impl&, const incremental_merkle_impl&) = default;
};

using incremental_merkle_tree_legacy = incremental_merkle_impl<jx::sha256>;

template <>
const jx::sha256& incremental_merkle_impl<jx::sha256>::append(const jx::sha256& digest);
template <>
void incremental_merkle_impl<jx::sha256>::reflector_init() const;

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::incremental_merkle_tree_legacy, (_active_nodes)(_node_count))
