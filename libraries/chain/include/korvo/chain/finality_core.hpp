#pragma once
// The finality core of a block in the newer consensus mode: the QC claim of every block
// from the oldest kept link up to this block (`links`), the references to the blocks from
// the last final block up to this block's parent (`refs`), and the timestamp of the first
// block of the mode (`genesis_timestamp`, read only while `refs` is empty).
//
// Packed (generic record form): links (count, then 9 bytes each: source, target, strength
// byte), refs (count, then 76 bytes each: id, slot, finality digest, two generations),
// genesis slot (4 bytes). Readers take the lists as stored; the lookups below check every
// block number against the lists before they index them.

#include <korvo/chain/block_header.hpp>
#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/qc.hpp>

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace korvo::chain {

/// The QC claim one block makes: the claimed block and whether its QC is strong.
struct qc_link {
   uint32_t source_block_num = 0;
   uint32_t target_block_num = 0;
   bool is_link_strong = false;

   friend bool operator==(const qc_link&, const qc_link&) = default;
};

/// What the core keeps of one ancestor block. The block number is the first four bytes of
/// the id, big-endian; it is not stored.
struct block_ref {
   block_id_type block_id;
   block_timestamp_type timestamp;
   jx::sha256 finality_digest;
   uint32_t active_policy_generation = 0;
   uint32_t pending_policy_generation = 0;

   uint32_t block_num() const { return block_header::num_from_id(block_id); }

   friend bool operator==(const block_ref&, const block_ref&) = default;
};

/// The record hashed for one reversible block in the root of the reversible blocks
/// (44 packed bytes); never stored.
struct block_ref_digest_data {
   uint32_t block_num = 0;
   block_timestamp_type timestamp;
   jx::sha256 finality_digest;
   block_timestamp_type parent_timestamp;
};

struct finality_core {
   std::vector<qc_link> links;
   std::vector<block_ref> refs;
   block_timestamp_type genesis_timestamp;

   /// The core of the first block of the mode: one link claiming itself, no references.
   static finality_core create_core_for_genesis_block(const block_id_type& id, block_timestamp_type timestamp);

   // Every query below refuses a core without links (block_validate_exception) instead of
   // reading past an empty list: a stored core is taken as read.
   uint32_t current_block_num() const;
   uint32_t last_final_block_num() const;
   block_timestamp_type last_final_block_timestamp() const;
   qc_claim_t latest_qc_claim() const;
   block_timestamp_type latest_qc_block_timestamp() const;
   bool extends(const block_id_type& id) const;
   bool is_genesis_block_num(uint32_t block_num) const;

   /// The reference of block n, for last final <= n < current; any other n (or a list too
   /// short for n) is refused with invalid_qc before anything is indexed.
   const block_ref& get_block_reference(uint32_t block_num) const;
   /// The link of block n, for first link's source <= n <= current; otherwise invalid_qc.
   const qc_link& get_qc_link_from(uint32_t block_num) const;

   // Advancing the core. The claim must lie between the latest QC claim's block and the
   // current block (a claim outside is refused with invalid_qc_claim), and `current_block`
   // must be the reference of the current block (refused with block_validate_exception).

   /// The last final block number a child making this claim would have, and the claimed block.
   std::pair<uint32_t, uint32_t> next_metadata(const qc_claim_t& most_recent_ancestor_with_qc) const;
   /// The core of the child that makes this claim. A strong claim on block C makes final
   /// the block C claimed; a weak claim keeps the last final block.
   finality_core next(const block_ref& current_block, const qc_claim_t& most_recent_ancestor_with_qc) const;
   /// Merkle root over the reversible blocks after the last final one (zero with fewer than
   /// two references).
   jx::sha256 get_reversible_blocks_mroot() const;

   friend bool operator==(const finality_core&, const finality_core&) = default;
};

/// For a child of `core` making `claim`: the source of the first link the child's core keeps,
/// and the child's last final block number.
std::pair<uint32_t, uint32_t> get_new_block_numbers(const finality_core& core, const qc_claim_t& claim);

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::qc_link, (source_block_num)(target_block_num)(is_link_strong))
JX_REFLECT(korvo::chain::block_ref,
           (block_id)(timestamp)(finality_digest)(active_policy_generation)(pending_policy_generation))
JX_REFLECT(korvo::chain::block_ref_digest_data, (block_num)(timestamp)(finality_digest)(parent_timestamp))
JX_REFLECT(korvo::chain::finality_core, (links)(refs)(genesis_timestamp))
