#pragma once
// The validation data of a block in the newer consensus mode: the incremental merkle tree
// over one leaf per block since the first block of the mode, and the tree's root as it
// stood after each block from the block's last final block up to the block itself.
//
// Packed: mask (8 bytes), trees (count, digests), validation_mroots (count, digests); in a
// block state behind a presence byte. A record is taken as stored; the tree checks its
// shape when it is used.

#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/incremental_merkle.hpp>

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <cstdint>
#include <vector>

namespace korvo::chain {

struct valid_t {
   /// The leaf of one block in the validation tree; its digest is the SHA-256 of its 84
   /// packed bytes (five 4-byte values, then the two digests).
   struct finality_leaf_node_t {
      uint32_t major_version = 1;
      uint32_t minor_version = 0;
      uint32_t block_num = 0;
      block_timestamp_type timestamp;
      block_timestamp_type previous_timestamp;
      jx::sha256 finality_digest;
      jx::sha256 action_mroot;

      jx::sha256 digest() const;
   };

   incremental_merkle_tree validation_tree;
   std::vector<jx::sha256> validation_mroots;

   friend bool operator==(const valid_t&, const valid_t&) = default;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::valid_t::finality_leaf_node_t,
           (major_version)(minor_version)(block_num)(timestamp)(previous_timestamp)(finality_digest)(action_mroot))
JX_REFLECT(korvo::chain::valid_t, (validation_tree)(validation_mroots))
