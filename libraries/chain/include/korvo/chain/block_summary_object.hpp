#pragma once
// The block summary ring: 65536 rows, row s holding the id of the latest block whose
// number has s as its low 16 bits, so that a transaction can name a recent block by its
// number and four bytes of its id (TAPOS) and a transaction of another fork is refused.

#include <korvo/chain/block_header.hpp>
#include <korvo/chain/object_types.hpp>

#include <tovarix/tovarix.hpp>

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/reflect/reflect.hpp>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>

namespace korvo::chain {

struct transaction_header;

class block_summary_object : public tovarix::object<block_summary_object_type, block_summary_object> {
 public:
   id_type id;
   block_id_type block_id;
};

using block_summary_multi_index = boost::multi_index_container<
    block_summary_object,
    boost::multi_index::indexed_by<boost::multi_index::ordered_unique<
        boost::multi_index::tag<tovarix::by_id>,
        boost::multi_index::member<block_summary_object, block_summary_object::id_type, &block_summary_object::id>>>>;

/// Number of slots of the ring.
inline constexpr uint32_t block_summary_ring_size = 65536;

/// The slot of a block: the low 16 bits of the number in its id.
inline uint32_t block_summary_slot(const block_id_type& id) { return block_header::num_from_id(id) & 0xffff; }

/// Creates the 65536 rows of a new chain (all zero) and records the genesis block's id in
/// slot 1. The table must be empty.
void initialize_block_summaries(tovarix::database& db, const block_id_type& genesis_id);

/// Records an assembled block's id in its slot (a backup is taken in an open undo level).
/// A missing slot throws std::out_of_range "unknown key (unsigned int): <slot>".
void record_block_summary(tovarix::database& db, const block_id_type& id);

/// The reference-block check of a transaction header against the ring: throws
/// invalid_ref_block_exception when the slot's block does not match the header.
void validate_tapos(const tovarix::database& db, const transaction_header& header);

}  // namespace korvo::chain

TOVARIX_SET_INDEX_TYPE(korvo::chain::block_summary_object, korvo::chain::block_summary_multi_index)

JX_REFLECT(korvo::chain::block_summary_object, (block_id))
