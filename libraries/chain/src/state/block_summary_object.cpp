/*
 * Keeps a fixed ring of block ids in the database and checks the reference block of a transaction
 * against it. initialize_block_summaries() must run first, as the other functions expect the rows
 * to exist.
 */
#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/transaction.hpp>

namespace korvo::chain {

void initialize_block_summaries(tovarix::database& db, const block_id_type& genesis_id) {
   // Creating the whole ring up front means that recording a block only modifies a row. The row id
   // doubles as the slot number.
   for (uint32_t i = 0; i < block_summary_ring_size; ++i) db.create<block_summary_object>([](block_summary_object&) {});
   db.modify(db.get<block_summary_object>(block_summary_object::id_type(1)),
             [&](block_summary_object& row) { row.block_id = genesis_id; });
}

void record_block_summary(tovarix::database& db, const block_id_type& id) {
   const uint32_t slot = block_summary_slot(id);
   const auto& row = db.get<block_summary_object, tovarix::by_id>(slot);
   db.modify(row, [&](block_summary_object& r) { r.block_id = id; });
}

void validate_tapos(const tovarix::database& db, const transaction_header& header) {
   const block_summary_object* summary = nullptr;
   try {
      // The number serves as the row id directly, without block_summary_slot().
      summary = &db.get<block_summary_object>(block_summary_object::id_type(header.ref_block_num));
   }
   JX_CAPTURE_AND_RETHROW()
   if (!header.verify_reference_block(summary->block_id)) {
      JX_THROW_EXCEPTION(invalid_ref_block_exception,
                         "Transaction's reference block ${rb} did not match ${bs}. Is this transaction from a different fork?",
                         ("rb", header.ref_block_num)("bs", summary->block_id));
   }
}

}  // namespace korvo::chain
