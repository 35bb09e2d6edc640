/*
 * Rebuilds the chain state from a snapshot, and finds the chain id of a snapshot or of a state
 * directory. read_from_snapshot reads the header and the block-state row first, because the
 * version picks the row formats and the head is checked against the block log before the bulk
 * load. The remaining sections are posted as tasks to one event loop and share the database, the
 * reader and an atomic row counter. Checks that need loaded rows, on table references and the
 * chain id, follow once the tasks are done.
 */
#include <korvo/chain/controller/state_snapshot.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/code_object.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/genesis_state.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/secondary_index.hpp>
#include <korvo/chain/snapshot/block_state_rows.hpp>
#include <korvo/chain/snapshot/contract_table_snapshot.hpp>
#include <korvo/chain/snapshot/global_property_snapshot.hpp>
#include <korvo/chain/sync_threaded_work.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/io/varint.hpp>
#include <jx/log/logger.hpp>

#include <boost/asio/post.hpp>

#include <chrono>
#include <vector>

namespace korvo::chain {

namespace {

/// Names the loading threads.
struct snapload {};

// Sections are looked up by this text, so a changed name no longer matches the snapshots already
// written.
constexpr const char* header_section = "korvo::chain::chain_snapshot_header";
constexpr const char* block_state_section = "korvo::chain::block_state";
constexpr const char* contract_tables_section = "contract_tables";
constexpr uint16_t finality_extension_id = 2;

[[noreturn]] void throw_cut_group(const std::string& section, int64_t table) {
   JX_THROW_EXCEPTION(snapshot_exception,
                      "Snapshot section ${s} ends inside the rows of table ${t}: it holds fewer rows than its "
                      "groups announce",
                      ("s", section)("t", table));
}

/// Creates one row per section row, read in place.
template <typename Object>
void load_table(tovarix::database& db, snapshot_reader& reader, std::atomic_size_t& rows_read) {
   load_section_rows<Object>(reader, db, rows_read);
}

/// The global properties of versions 2 to 6: exactly one row in the form of its generation.
void load_legacy_global_properties(tovarix::database& db, snapshot_reader& reader, uint32_t version) {
   // Filled for version 2 alone, from the genesis section, since that version's property row
   // brings no chain id; the later rows carry their own.
   chain_id_type genesis_chain_id;
   if (version == 2) {
      genesis_state genesis;
      reader.read_section("korvo::chain::genesis_state",
                          [&](snapshot_reader::section_reader& section) { section.read_row(genesis, db); });
      genesis_chain_id = genesis.compute_chain_id();
   }
   reader.read_section<global_property_object>([&](snapshot_reader::section_reader& section) {
      // Generic over the row type, so the row forms share one path; the if constexpr below passes
      // the genesis id only for the version 2 form.
      auto create_from = [&](auto& row) {
         section.read_row(row, db);
         db.create<global_property_object>([&](global_property_object& gpo) {
            if constexpr (std::is_same_v<std::decay_t<decltype(row)>, legacy::snapshot_global_property_object_v2>)
               apply_legacy_row(row, genesis_chain_id, gpo);
            else
               apply_legacy_row(row, gpo);
         });
      };
      if (version == 2) {
         legacy::snapshot_global_property_object_v2 row;
         create_from(row);
      } else if (version == 3) {
         legacy::snapshot_global_property_object_v3 row;
         create_from(row);
      } else if (version == 4) {
         legacy::snapshot_global_property_object_v4 row;
         create_from(row);
      } else {
         legacy::snapshot_global_property_object_v5 row;
         create_from(row);
      }
   });
}

/// Reads one contract row of `Object` into a new object of table `t_id`.
template <typename Object>
bool create_contract_row(tovarix::database& db, snapshot_reader::section_reader& section,
                         tovarix::oid<table_id_object> t_id) {
   // The row is decoded inside the creating callback, straight into the new object. The result
   // says whether the section holds another row, which callers use to tell a finished section from
   // a cut one.
   bool more = false;
   db.create<Object>([&](Object& row) {
      row.t_id = t_id;
      more = section.read_row(row, db);
   });
   return more;
}

/// The six kinds in the order every contract section lists them.
using contract_kinds = std::tuple<key_value_object, index64_object, index128_object, index256_object,
                                  index_double_object, index_long_double_object>;

// Loads one contract kind from a section made of groups: a table reference, a count, then that
// many rows. For reference 3 with count 2, four rows are read and both new objects get table id 3.
// A group with count 0 is accepted and creates nothing.
template <typename Object>
void load_contract_row_section(tovarix::database& db, snapshot_reader& reader, std::atomic_size_t& rows_read,
                               const std::string& name) {
   reader.read_section(name, [&](snapshot_reader::section_reader& section) {
      if (section.empty()) return;
      bool more = true;
      while (more) {
         tovarix::oid<table_id_object> reference;
         jx::unsigned_int count(0);
         if (!section.read_row(reference, db)) throw_cut_group(name, reference._id);
         more = section.read_row(count, db);
         rows_read += 2;
         for (uint32_t i = 0; i < count.value; ++i) {
            if (!more) throw_cut_group(name, reference._id);
            more = create_contract_row<Object>(db, section, reference);
            ++rows_read;
         }
      }
   });
}

// Looks only at the two ends of the index, so ByTable must sort by table id first. Table ids are
// taken to run from 0 without gaps: with 5 tables, ids 0 to 4 pass and a highest id of 5 throws.
template <typename Index, typename ByTable>
void check_table_references(const tovarix::database& db, const char* section, int64_t tables) {
   const auto& rows = db.get_index<Index, ByTable>();
   if (rows.begin() == rows.end()) return;
   auto last = rows.end();
   --last;
   const int64_t lowest = rows.begin()->t_id._id;
   const int64_t highest = last->t_id._id;
   if (lowest < 0 || highest >= tables)
      JX_THROW_EXCEPTION(snapshot_exception,
                         "Snapshot section ${s} holds rows of table ${t}, but the snapshot has only ${n} tables",
                         ("s", section)("t", lowest < 0 ? lowest : highest)("n", tables));
}

/// Contract rows of a table that does not exist would be loaded but never written again:
/// refuse them instead of losing them silently.
void check_contract_table_references(const tovarix::database& db) {
   const auto tables = static_cast<int64_t>(db.get_index<table_id_multi_index>().size());
   check_table_references<key_value_index, by_scope_primary>(db, contract_row_section_names[0], tables);
   check_table_references<index64_index, by_primary>(db, contract_row_section_names[1], tables);
   check_table_references<index128_index, by_primary>(db, contract_row_section_names[2], tables);
   check_table_references<index256_index, by_primary>(db, contract_row_section_names[3], tables);
   check_table_references<index_double_index, by_primary>(db, contract_row_section_names[4], tables);
   check_table_references<index_long_double_index, by_primary>(db, contract_row_section_names[5], tables);
}

/// Runs `make`, turning a refusal of the head's content into a snapshot error.
template <typename Make>
auto head_from_row(Make&& make) {
   try {
      return make();
   } catch (const snapshot_exception&) {
      // Already the right type, so it keeps its own message instead of being wrapped by the next
      // handler.
      throw;
   } catch (const jx::exception& e) {
      JX_THROW_EXCEPTION(snapshot_exception, "Snapshot block-state row is invalid: ${details}",
                         ("details", e.top_message()));
   }
}

// Builds a legacy block state from header data alone: the base-class part is moved in, and the
// other members stay as make_shared constructed them.
block_state_legacy_ptr legacy_head(block_header_state_legacy&& header_state) {
   auto head = std::make_shared<block_state_legacy>();
   static_cast<block_header_state_legacy&>(*head) = std::move(header_state);
   return head;
}

}  // namespace

// Reads the layout in which each table is followed by its own rows: the table row, then for each
// of the six kinds a count and that many rows. `more` reflects the latest read, so it must be true
// before each further read within a table. A table without contract rows still takes 7 rows,
// itself and six counts of 0.
void read_contract_tables_from_preV7_snapshot(tovarix::database& db, snapshot_reader::section_reader& section,
                                              std::atomic_size_t& rows_read) {
   if (section.empty()) return;
   bool more = true;
   while (more) {
      tovarix::oid<table_id_object> t_id;
      db.create<table_id_object>([&](table_id_object& table) {
         more = section.read_row(table, db);
         t_id = table.id;
      });
      ++rows_read;
      auto load_kind = [&](auto* kind) {
         using object = std::remove_pointer_t<decltype(kind)>;
         if (!more) throw_cut_group(contract_tables_section, t_id._id);
         jx::unsigned_int count(0);
         more = section.read_row(count, db);
         ++rows_read;
         for (uint32_t i = 0; i < count.value; ++i) {
            if (!more) throw_cut_group(contract_tables_section, t_id._id);
            more = create_contract_row<object>(db, section, t_id);
            ++rows_read;
         }
      };
      // The tuple's objects only carry their types. The comma fold calls load_kind from left to
      // right, which must match the order in which the counts stand in the section.
      std::apply([&](auto... kinds) { (load_kind(&kinds), ...); }, contract_kinds{});
   }
}

// Posts one task per contract kind and returns without waiting for them. db, snapshot and
// rows_read are captured by reference, so they must live until the event loop has run the tasks.
void read_contract_rows_from_V7plus_snapshot(tovarix::database& db, const snapshot_reader_ptr& snapshot,
                                             std::atomic_size_t& rows_read, boost::asio::io_context& ctx) {
   size_t k = 0;
   auto post_kind = [&](auto* kind) {
      using object = std::remove_pointer_t<decltype(kind)>;
      // Picked while posting and copied into the task, because k belongs to this call. The fold
      // runs left to right, so entry 0 goes with key_value_object and entry 5 with
      // index_long_double_object.
      const std::string name = contract_row_section_names[k++];
      boost::asio::post(ctx, [&db, &snapshot, &rows_read, name] {
         load_contract_row_section<object>(db, *snapshot, rows_read, name);
      });
   };
   std::apply([&](auto... kinds) { (post_kind(&kinds), ...); }, contract_kinds{});
}

// Rounds down, so 1 of 3 rows gives 33. A total of 0 gives 0 instead of a division by zero, and
// the result is not capped at 100: 3 rows read of 2 announced give 150.
uint32_t snapshot_load_percent(uint64_t rows_read, uint64_t total_rows) {
   if (total_rows == 0) return 0;
   const double pct = static_cast<double>(rows_read) / static_cast<double>(total_rows) * 100.0;
   // More rows than announced must not make the conversion undefined.
   if (pct >= 4294967295.0) return UINT32_MAX;
   return static_cast<uint32_t>(pct);
}

// Fills `state` and returns the legacy and the tolvane head; on success exactly one of the two is
// set, and it is also the chain head. Nothing here undoes changes made before a throw, so after a
// failure `state` may be partly filled.
std::pair<block_state_legacy_ptr, block_state_ptr> read_from_snapshot(snapshot_state& state,
                                                                        const snapshot_reader_ptr& snapshot,
                                                                        uint32_t block_log_first_num,
                                                                        uint32_t block_log_last_num) {
   tovarix::database& db = state.db;
   snapshot_reader& reader = *snapshot;
   const uint64_t total = reader.total_row_count();
   std::atomic_size_t rows_read{0};

   chain_snapshot_header header;
   reader.read_section(header_section, [&](snapshot_reader::section_reader& section) {
      section.read_row(header, db);
      header.validate();
   });

   std::pair<block_state_legacy_ptr, block_state_ptr> result;
   // Refused before the block-state row is read, so from here on a version above 6 means 8 or
   // later.
   if (header.version == 7)
      JX_THROW_EXCEPTION(snapshot_exception, "v7 snapshots are not supported anymore in Brivon 1.0.1 and above");

   reader.read_section(block_state_section, [&](snapshot_reader::section_reader& section) {
      if (header.version == 2) {
         snapshot_detail::snapshot_block_header_state_legacy_v2 row;
         section.read_row(row, db);
         result.first = head_from_row([&] { return legacy_head(snapshot_detail::to_header_state(std::move(row))); });
         state.chain_head = block_handle(result.first);
      } else if (header.version <= 6) {
         snapshot_detail::snapshot_block_header_state_legacy_v3 row;
         section.read_row(row, db);
         result.first = head_from_row([&] { return legacy_head(snapshot_detail::to_header_state(std::move(row))); });
         state.chain_head = block_handle(result.first);
      } else {
         snapshot_detail::snapshot_block_state_data_v8 row;
         section.read_row(row, db);
         row.check_loadable();
         if (row.bs_l) {
            result.first =
               head_from_row([&] { return legacy_head(snapshot_detail::to_header_state(std::move(*row.bs_l))); });
            state.chain_head = block_handle(result.first);
            if (row.bs) {
               // Written only for a legacy head in the switch, as that head's newer-mode twin:
               // anything else would be dropped when the state is written again.
               if (!result.first->header.contains_header_extension(finality_extension_id))
                  JX_THROW_EXCEPTION(snapshot_exception,
                                     "Snapshot block-state row holds a block state beside legacy head ${id}, whose "
                                     "header carries no finality extension",
                                     ("id", result.first->id));
               // The legacy data was moved out of the row above, so the id is compared through
               // result.first.
               if (row.bs->block_id != result.first->id)
                  JX_THROW_EXCEPTION(snapshot_exception,
                                     "Snapshot block-state row holds legacy head ${l} and the block state of another "
                                     "block, ${b}",
                                     ("l", result.first->id)("b", row.bs->block_id));
               // Kept in `state` rather than returned, so the chain head stays the legacy block
               // and result.second stays null.
               state.transition_block_state =
                  head_from_row([&] { return std::make_shared<block_state>(std::move(*row.bs)); });
            }
         } else {
            result.second = head_from_row([&] { return std::make_shared<block_state>(std::move(*row.bs)); });
            state.chain_head = block_handle(result.second);
         }
      }
   });

   state.snapshot_head_block = state.chain_head.block_num();
   // No block follows the largest number: such a head cannot be a chain's.
   if (state.snapshot_head_block == UINT32_MAX)
      JX_THROW_EXCEPTION(snapshot_exception, "Snapshot head block number ${n} is not a valid block number",
                         ("n", state.snapshot_head_block));
   // Excluding UINT32_MAX above keeps the + 1 from wrapping to 0. For head 100, a log of blocks 50
   // to 200 passes, and so does one of 101 to 200, which continues right after the head. A log
   // starting at 102 or ending at 99 throws.
   if (state.snapshot_head_block + 1 < block_log_first_num || state.snapshot_head_block > block_log_last_num)
      JX_THROW_EXCEPTION(block_log_exception,
                         "Block log is provided with snapshot but does not contain the head block from the snapshot "
                         "nor a block right after it",
                         ("snapshot_head_block", state.snapshot_head_block)("block_log_first_num", block_log_first_num)(
                            "block_log_last_num", block_log_last_num));

   sync_threaded_work<snapload> work;
   boost::asio::io_context& ctx = work.event_loop();
   const uint32_t version = header.version;
   // The event loop gets a copy of each load, but the loads capture locals by reference, so run
   // below has to finish before this function returns. The tasks posted here fill different object
   // types, so no two of them insert into the same table; a new task must keep to that.
   auto post = [&](auto load) { boost::asio::post(ctx, load); };
   post([&] { load_table<account_object>(db, reader, rows_read); });
   post([&] { load_table<account_metadata_object>(db, reader, rows_read); });
   post([&] { load_table<account_ram_correction_object>(db, reader, rows_read); });
   post([&] {
      if (version <= 6)
         load_legacy_global_properties(db, reader, version);
      else
         load_table<global_property_object>(db, reader, rows_read);
   });
   post([&] { load_table<protocol_state_object>(db, reader, rows_read); });
   post([&] { load_table<dynamic_global_property_object>(db, reader, rows_read); });
   post([&] { load_table<block_summary_object>(db, reader, rows_read); });
   post([&] { load_table<transaction_object>(db, reader, rows_read); });
   post([&] { load_table<generated_transaction_object>(db, reader, rows_read); });
   post([&] {
      // Older snapshots carry their tables inside "contract_tables".
      if (version > 6) load_table<table_id_object>(db, reader, rows_read);
   });
   post([&] { load_table<code_object>(db, reader, rows_read); });
   post([] {});  // the database header is never read from a snapshot
   if (version > 6) {
      read_contract_rows_from_V7plus_snapshot(db, snapshot, rows_read, ctx);
   } else {
      // One task for all kinds, because the older section interleaves tables with their rows and
      // has to be read from front to back.
      post([&] {
         reader.read_section(contract_tables_section, [&](snapshot_reader::section_reader& section) {
            read_contract_tables_from_preV7_snapshot(db, section, rows_read);
         });
      });
   }
   state.authorization.read_from_snapshot(snapshot, rows_read, ctx);
   state.resource_limits.read_from_snapshot(snapshot, rows_read, ctx);

   // A reader without threading support gets a single loading thread, so its sections are read one
   // after another.
   const unsigned threads = reader.supports_threading() ? 4 : 1;
   const progress_wait wait = state.load_progress_wait ? state.load_progress_wait : progress_every(std::chrono::seconds(5));
   work.run(threads, wait, [&] {
      if (jx::logger::default_logger().is_enabled(jx::log_level::info))
         JX_ILOG("Snapshot initialization ${pct}% complete", ("pct", snapshot_load_percent(rows_read.load(), total)));
   });

   // Has to wait for the load: in newer snapshots tables and rows come from separate tasks, so a
   // row may be created before the table it names.
   check_contract_table_references(db);

   // Ties the database revision to the head block: for head 100 the revision becomes 100.
   // extract_chain_id_from_db takes a revision below 1 to mean that there is no chain id.
   db.set_revision(state.snapshot_head_block);
   db.create<database_header_object>([](database_header_object& h) {
      h.version = database_header_object::current_version;
   });

   const auto& gpo = db.get<global_property_object>();
   if (gpo.chain_id != state.chain_id)
      JX_THROW_EXCEPTION(chain_id_type_exception,
                         "chain ID in snapshot (${snapshot_chain_id}) does not match the chain ID that controller was "
                         "constructed with (${controller_chain_id})",
                         ("snapshot_chain_id", gpo.chain_id)("controller_chain_id", state.chain_id));
   return result;
}

// Finds the chain id without a database, reading the header and then either the genesis state
// (version 2) or the global properties. The version split must stay in step with
// load_legacy_global_properties, since each row form fits only its own versions.
chain_id_type extract_chain_id(snapshot_reader& snapshot) {
   chain_snapshot_header header;
   // Reads just the first row of a section, then clears the section so that the next one can be
   // selected on the same reader.
   auto read_first = [&](const char* section_name, auto& row) {
      snapshot.set_section(section_name);
      detail::snapshot_row_reader<std::decay_t<decltype(row)>> adapter(row);
      snapshot.read_row(adapter);
      snapshot.clear_section();
   };
   read_first(header_section, header);
   header.validate();
   if (header.version == 2) {
      genesis_state genesis;
      read_first("korvo::chain::genesis_state", genesis);
      return genesis.compute_chain_id();
   }
   const char* gpo_section = "korvo::chain::global_property_object";
   if (header.version == 3) {
      legacy::snapshot_global_property_object_v3 row;
      read_first(gpo_section, row);
      return row.chain_id;
   }
   if (header.version == 4) {
      legacy::snapshot_global_property_object_v4 row;
      read_first(gpo_section, row);
      return row.chain_id;
   }
   if (header.version <= 6) {
      legacy::snapshot_global_property_object_v5 row;
      read_first(gpo_section, row);
      return row.chain_id;
   }
   snapshot_global_property_object row;
   read_first(gpo_section, row);
   return row.chain_id;
}

std::optional<chain_id_type> extract_chain_id_from_db(const std::filesystem::path& state_dir) {
   try {
      tovarix::database db(state_dir, tovarix::database::read_only, 0, false, tovarix::pinnable_mapped_file::mapped);
      db.add_index<database_header_multi_index>();
      db.add_index<global_property_multi_index>();
      validate_db_version(db);
      if (db.revision() < 1) return std::nullopt;
      const auto* gpo = db.find<global_property_object>();
      if (gpo == nullptr) return std::nullopt;
      // Copied into the result, so the id outlives the database, which is closed on return.
      return gpo->chain_id;
   } catch (const std::system_error& e) {
      // Only this code value counts as having no chain id; other system errors, and exceptions of
      // other types, reach the caller.
      if (e.code().value() == 4) return std::nullopt;
      throw;
   }
}

}  // namespace korvo::chain
