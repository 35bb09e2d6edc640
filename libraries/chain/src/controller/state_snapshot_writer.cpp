/*
 * Streams the chain state row by row through a snapshot_writer, so that one routine serves both a
 * stored snapshot and the integrity hash. write_snapshot and calculate_integrity_hash each hand
 * their writer to add_to_snapshot, which purges expired transactions, sizes the progress counter
 * and then emits the sections in a fixed order. Both results depend on that sequence, so adding,
 * dropping or moving a section affects the snapshot layout and the hash together. The head block
 * goes out in legacy form, tolvane form or both, and contract rows are grouped by their table.
 */
#include <korvo/chain/controller/state_snapshot.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/code_object.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/secondary_index.hpp>
#include <korvo/chain/snapshot/block_state_rows.hpp>
#include <korvo/chain/snapshot/contract_table_snapshot.hpp>
#include <korvo/chain/snapshot/global_property_snapshot.hpp>
#include <korvo/chain/snapshot/integrity_hash_snapshot_writer.hpp>
#include <korvo/chain/snapshot/snapshot_written_row_counter.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/io/varint.hpp>
#include <jx/log/logger.hpp>

#include <boost/interprocess/exceptions.hpp>
#include <boost/tuple/tuple.hpp>

#include <variant>

namespace korvo::chain {

// Registers the index types that the counting and writing functions below look up with get_index,
// so it has to run on a database before they do.
void add_state_indices(tovarix::database& db) {
   db.add_index<account_index>();
   db.add_index<account_metadata_index>();
   db.add_index<account_ram_correction_index>();
   db.add_index<global_property_multi_index>();
   db.add_index<protocol_state_multi_index>();
   db.add_index<dynamic_global_property_multi_index>();
   db.add_index<block_summary_multi_index>();
   db.add_index<transaction_multi_index>();
   db.add_index<generated_transaction_multi_index>();
   db.add_index<table_id_multi_index>();
   db.add_index<code_index>();
   db.add_index<database_header_multi_index>();
   db.add_index<key_value_index>();
   db.add_index<index64_index>();
   db.add_index<index128_index>();
   db.add_index<index256_index>();
   db.add_index<index_double_index>();
   db.add_index<index_long_double_index>();
}

namespace {

// A legacy head whose header has this extension is written together with a tolvane state; see
// get_block_state_to_snapshot.
constexpr uint16_t finality_extension_id = 2;

template <typename Index>
uint64_t rows_of(const tovarix::database& db) {
   return db.get_index<Index>().size();
}

// Sums the index sizes for the progress counter in add_to_snapshot. The list is kept by hand, so
// an index added to add_state_indices is not counted until it is added here too. Authorization and
// resource limit rows are left out because those managers report their own expected counts.
uint64_t controller_table_rows(const tovarix::database& db) {
   return rows_of<account_index>(db) + rows_of<account_metadata_index>(db) + rows_of<account_ram_correction_index>(db) +
          rows_of<global_property_multi_index>(db) + rows_of<protocol_state_multi_index>(db) +
          rows_of<dynamic_global_property_multi_index>(db) + rows_of<block_summary_multi_index>(db) +
          rows_of<transaction_multi_index>(db) + rows_of<generated_transaction_multi_index>(db) +
          rows_of<table_id_multi_index>(db) + rows_of<code_index>(db) + rows_of<database_header_multi_index>(db) +
          rows_of<key_value_index>(db) + rows_of<index64_index>(db) + rows_of<index128_index>(db) +
          rows_of<index256_index>(db) + rows_of<index_double_index>(db) + rows_of<index_long_double_index>(db);
}

/// One kind's section of table groups: for every table, in id order, its position and row
/// count followed by its rows; tables without rows of the kind write nothing but still take
/// a position, which is the id they get when loaded into an empty database.
template <typename Index, typename ByTable>
void write_contract_rows(snapshot_writer& writer, const tovarix::database& db,
                         snapshot_written_row_counter& counter, const char* section_name) {
   writer.write_section(section_name, [&](snapshot_writer::section_writer& section) {
      const auto& rows = db.get_index<Index, ByTable>();
      int64_t position = 0;
      for (const auto& table : db.get_index<table_id_multi_index, tovarix::by_id>()) {
         // The one-element tuple compares the table id alone, so the two bounds enclose all rows
         // of this table whatever the rest of their key.
         const auto first = rows.lower_bound(boost::make_tuple(table.id));
         const auto last = rows.upper_bound(boost::make_tuple(table.id));
         uint64_t n = 0;
         // The count is written ahead of the rows, so the range is walked once to count and again
         // to write.
         for (auto it = first; it != last; ++it) ++n;
         if (n != 0) {
            // Keeps the narrowing cast below exact: 4294967296 rows would otherwise be announced
            // as 0.
            if (n > UINT32_MAX)
               JX_THROW_EXCEPTION(snapshot_exception, "table ${t} holds more rows than a snapshot group can count",
                                  ("t", table.id._id));
            const tovarix::oid<table_id_object> reference(position);
            section.add_row(reference, db);
            const jx::unsigned_int count(static_cast<uint32_t>(n));
            section.add_row(count, db);
            for (auto it = first; it != last; ++it) {
               section.add_row(*it, db);
               // Progress advances per contract row and not for the reference and count entries,
               // since the expected total is made up of index sizes.
               counter.progress();
            }
         }
         // Sits outside the row test so that empty tables use up a number. With table ids 0, 3 and
         // 7, where 3 has no rows of this kind, the groups carry references 0 and 2.
         ++position;
      }
   });
}

template <typename Index>
void write_table(snapshot_writer& writer, const tovarix::database& db, snapshot_written_row_counter& counter) {
   write_section_rows<Index>(writer, db, counter);
}

}  // namespace

// Returns the head as a (legacy, tolvane) pair. A legacy head without the finality extension fills
// only the first, a tolvane head only the second, and a legacy head with the extension fills both.
// Throws when there is no valid head, or when the tolvane half has to be built and no
// build_transition_block callback is set.
std::pair<block_state_legacy_ptr, block_state_ptr> get_block_state_to_snapshot(const snapshot_state& state) {
   if (!state.chain_head.is_valid())
      JX_THROW_EXCEPTION(snapshot_exception, "cannot write a snapshot without a chain head");
   // The lambda spells out its return type because its braced returns give the compiler nothing to
   // deduce a pair from.
   return std::visit(
      [&](const auto& head) -> std::pair<block_state_legacy_ptr, block_state_ptr> {
         using head_type = std::decay_t<decltype(head)>;
         if constexpr (std::is_same_v<head_type, block_state_legacy_ptr>) {
            if (!head->header.contains_header_extension(finality_extension_id)) return {head, nullptr};
            // A head loaded from a snapshot taken mid-switch comes with its newer-mode twin;
            // rebuilding it from the fork database would make the head a new genesis.
            if (state.transition_block_state && state.transition_block_state->id() == head->id)
               return {head, state.transition_block_state};
            if (!state.build_transition_block)
               JX_THROW_EXCEPTION(fork_database_exception, "legacy fork datbabase root not set");
            return {head, state.build_transition_block(head)};
         } else {
            return {nullptr, head};
         }
      },
      state.chain_head.internal());
}

// Removes transactions that expired before `now`, oldest first, until none is left or the wall
// clock reaches `deadline`. `now` is compared with expirations only, so callers can pass a block
// time.
void clear_expired_input_transactions(tovarix::database& db, jx::time_point now, jx::time_point deadline) {
   auto& transactions = db.get_mutable_index<transaction_multi_index>();
   const auto& by_expiry = transactions.get<by_expiration>();
   const uint64_t total = by_expiry.size();
   uint32_t removed = 0;
   while (!by_expiry.empty()) {
      // Fetched anew on each turn, since the removal below ends the life of the entry referred to.
      const auto& oldest = *by_expiry.begin();
      // Entries are ordered by expiration, so the first live one ends the search. An expiration
      // equal to `now` counts as live: with `now` at 100 s and entries at 98, 99 and 100 s, two
      // are removed.
      if (jx::time_point(oldest.expiration) >= now) break;
      db.remove(oldest);
      ++removed;
      // Checked after the removal, so even a deadline already past lets one expired entry go.
      if (deadline <= jx::time_point::now()) break;
   }
   if (total != 0)
      JX_DLOG("removed ${n} expired transactions of the ${t} input dedup list, pending block time ${pt}",
              ("n", removed)("t", total)("pt", now));
}

// Writes the whole state to `writer` and is the common path of snapshot and hash. It modifies the
// database by purging expired transactions, hence the non-const state.
void add_to_snapshot(snapshot_state& state, const snapshot_writer_ptr& writer) {
   tovarix::database& db = state.db;
   // A supplied callback takes precedence. Otherwise the head's block time decides what has
   // expired, with no time limit, so the rows written do not depend on how far an earlier purge
   // got. Without a valid head nothing is purged here, and the block state section throws.
   if (state.clear_expired_input_transactions)
      state.clear_expired_input_transactions();
   else if (state.chain_head.is_valid())
      clear_expired_input_transactions(db, state.chain_head.block_time(), jx::time_point::maximum());

   // Built after the purge so that removed transactions are not part of the expected total.
   snapshot_written_row_counter counter(controller_table_rows(db) + state.authorization.expected_snapshot_row_count() +
                                           state.resource_limits.expected_snapshot_row_count(),
                                        writer->name());

   writer->write_section<chain_snapshot_header>([&](snapshot_writer::section_writer& section) {
      section.add_row(chain_snapshot_header{chain_snapshot_header::current_version}, db);
   });

   // A single row holds both optional forms of the head; during the switch to tolvane both are
   // filled.
   writer->write_section("korvo::chain::block_state", [&](snapshot_writer::section_writer& section) {
      const auto [legacy, tolvane] = get_block_state_to_snapshot(state);
      snapshot_detail::snapshot_block_state_data_v8 row;
      if (legacy) row.bs_l.emplace(*legacy);
      if (tolvane) row.bs.emplace(*tolvane);
      section.add_row(row, db);
   });

   write_table<account_index>(*writer, db, counter);
   write_table<account_metadata_index>(*writer, db, counter);
   write_table<account_ram_correction_index>(*writer, db, counter);
   write_table<global_property_multi_index>(*writer, db, counter);
   write_table<protocol_state_multi_index>(*writer, db, counter);
   write_table<dynamic_global_property_multi_index>(*writer, db, counter);
   write_table<block_summary_multi_index>(*writer, db, counter);
   write_table<transaction_multi_index>(*writer, db, counter);
   write_table<generated_transaction_multi_index>(*writer, db, counter);
   // The tables precede the contract groups below, which name their table only by its position.
   write_table<table_id_multi_index>(*writer, db, counter);
   write_table<code_index>(*writer, db, counter);

   // Each index is paired by hand with its entry in contract_row_section_names, so the order of
   // that array and of these calls must change together.
   write_contract_rows<key_value_index, by_scope_primary>(*writer, db, counter, contract_row_section_names[0]);
   write_contract_rows<index64_index, by_primary>(*writer, db, counter, contract_row_section_names[1]);
   write_contract_rows<index128_index, by_primary>(*writer, db, counter, contract_row_section_names[2]);
   write_contract_rows<index256_index, by_primary>(*writer, db, counter, contract_row_section_names[3]);
   write_contract_rows<index_double_index, by_primary>(*writer, db, counter, contract_row_section_names[4]);
   write_contract_rows<index_long_double_index, by_primary>(*writer, db, counter, contract_row_section_names[5]);

   state.authorization.add_to_snapshot(writer, counter);
   state.resource_limits.add_to_snapshot(writer, counter);
}

// Refuses to run while a block is pending, because its partial changes would end up in the
// snapshot. Without a has_pending_block callback the check is skipped.
void write_snapshot(snapshot_state& state, const snapshot_writer_ptr& writer) {
   if (state.has_pending_block && state.has_pending_block())
      JX_THROW_EXCEPTION(block_validate_exception, "cannot take a consistent snapshot with a pending block");
   state.writing_snapshot = true;
   // The destructor resets the flag on every exit, so an exception from add_to_snapshot does not
   // leave writing_snapshot set.
   struct clear_flag {
      std::atomic<bool>& flag;
      ~clear_flag() { flag = false; }
   } clear{state.writing_snapshot};
   add_to_snapshot(state, writer);
}

// Runs the same writing path as a snapshot with a hashing writer, so it also purges expired
// transactions from the database.
jx::sha256 calculate_integrity_hash(snapshot_state& state) {
   try {
      jx::sha256::encoder enc;
      auto hash_writer = std::make_shared<integrity_hash_snapshot_writer>(enc);
      add_to_snapshot(state, hash_writer);
      // Has to come before enc.result(), which closes the digest.
      hash_writer->finalize();
      return enc.result();
   }
   JX_LOG_AND_RETHROW()
}

}  // namespace korvo::chain
