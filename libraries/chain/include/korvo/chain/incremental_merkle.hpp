#pragma once
// The incremental merkle accumulator of the newer consensus mode: it takes one digest at a
// time and keeps one subtree root per set bit of `mask`, the number of digests taken so far
// (the root of the highest subtree first, the lowest last).
//
// Packed: mask (8 bytes LE), the digest count (LEB128) and the digests. Dynamic form:
// {"mask": n, "trees": [hex, ...]}. Readers take the values as they come; append and
// get_root check that `trees` holds one root per set bit of `mask` before they index it.
// Unlike the legacy accumulator, no bit of a digest is changed before hashing.

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <cstdint>
#include <vector>

namespace korvo::chain {

struct incremental_merkle_tree {
   uint64_t mask = 0;
   std::vector<jx::sha256> trees;

   /// Takes one more digest, combining it with the subtrees it completes
   /// (SHA-256 of the earlier root's 32 bytes followed by the later one's).
   void append(const jx::sha256& digest);
   uint64_t num_digests_appended() const { return mask; }
   /// The root over every digest appended: the zero digest for none, else
   /// H(t0, H(t1, ... H(t(n-2), t(n-1)))) -- the same root as calculate_merkle of the digests.
   jx::sha256 get_root() const;

   friend bool operator==(const incremental_merkle_tree&, const incremental_merkle_tree&) = default;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::incremental_merkle_tree, (mask)(trees))
