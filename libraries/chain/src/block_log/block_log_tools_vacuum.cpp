// Vacuum: turns a pruned block log back into a plain one holding its retained blocks. The
// new pair is written complete beside the old one and renamed into place, so a vacuum that
// stops at any moment leaves the pruned pair or the plain pair, never a half-moved log.

#include "block_log_tools_detail.hpp"

#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/block_log_tools.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/raw.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <exception>
#include <string>

namespace korvo::chain {

namespace tools_detail {

/// The preamble a vacuumed log starts with: version 3, `new_first` as first block, the
/// genesis state when that is block 1 (the old log must then have started at 1), else the
/// chain id.
std::vector<char> vacuumed_preamble(const block_log_preamble& old, uint32_t new_first) {
   if (!old.is_pruned())
      JX_THROW_EXCEPTION(block_log_exception, "Trying to vacuumed a non-pruned block log", );
   block_log_preamble p;
   p.version = block_log::max_supported_version;
   p.first_block_num = new_first;
   if (new_first == 1) {
      if (old.first_block_num != 1 || !std::holds_alternative<genesis_state>(old.chain_context))
         JX_THROW_EXCEPTION(block_log_exception, "expected an old first blocknum of 1", );
      p.chain_context = std::get<genesis_state>(old.chain_context);
   } else {
      p.chain_context = old.chain_id();
   }
   return p.to_bytes();
}

/// Writes the plain log of blocks keep_from.. of the pruned pair in `dir` and puts it in
/// place. Returns the new preamble's size.
uint64_t vacuum_pair(const fs::path& dir, uint32_t keep_from, uint32_t index_first) {
   finish_interrupted_rewrite(dir);
   try {
      refuse_pair_linked_to_another_disk(dir, "vacuum");
   } catch (const std::exception& e) {
      rethrow_told_after_settle(dir, e);
   }
   log_view view(dir / "blocks.log");
   const std::vector<char> pre = vacuumed_preamble(view.preamble(), keep_from);
   uint32_t last = 0;
   if (!view.empty()) {
      last = view.last_block_num();
      if (keep_from < index_first || keep_from > last)
         JX_THROW_EXCEPTION(block_log_exception,
                            "Cannot keep blocks from ${keep} of ${file}: it holds blocks up to ${last}, indexed from ${first}",
                            ("keep", keep_from)("file", path_text(view.path()))("last", last)("first", index_first));
      // Only blocks read whole, each the previous of the next, become the plain log.
      if (view.pruned())
         check_retained_chain(view.file().descriptor(), view.path(), view.first_entry_pos(), view.log_end(),
                              view.last_entry_offset(), last - keep_from + 1);
   }
   const std::string operation = "vacuum";
   {
      // The new plain log holds the kept entries only, not the released bytes before them.
      uint64_t entries = 0, kept = 0;
      if (!view.empty()) {
         log_index<block_log_exception> index(dir / "blocks.index");
         slot_reader slots(index.file().descriptor(), index.entry_count(), dir / "blocks.index");
         const uint64_t from = slots.get(keep_from - index_first);
         entries = view.log_end() > from ? view.log_end() - from : 0;
         kept = uint64_t(last - keep_from) + 1;
      }
      refuse_writes_without_room(operation,
                                 "the " + std::to_string(kept) + " blocks it keeps as a new plain blocks.log and blocks.index",
                                 {{dir, {pre.size() + entries, kept * 8}}}, operation_command(dir, operation, {}));
   }
   journalled_operation op(dir, operation);
   op.begin();
   // The vacuumed pair keeps the owner, group and mode of the pair it replaces.
   const mode_t log_mode = mode_of(view.file().descriptor(), view.path());
   new_file log_out(op.work_fd(), temp_name(op.work_fd(), op.work(), "blocks.log"),
                    owner_for(op.dir_fd(), dir / "blocks.log", log_mode));
   new_file index_out(op.work_fd(), temp_name(op.work_fd(), op.work(), "blocks.index"),
                      owner_for_index(op.dir_fd(), dir / "blocks.index", log_out.descriptor(), dir / "blocks.log"));
   log_out.write(pre.data(), pre.size());
   if (!view.empty()) {
      log_index<block_log_exception> index(dir / "blocks.index");
      slot_reader slots(index.file().descriptor(), index.entry_count(), dir / "blocks.index");
      // Every block the plain log gets is proved by its bytes as it is copied, as a reader of it
      // proves it: none a reader would refuse is written, and nothing is replaced where one is found.
      // One that is not is told with the mend that keeps every whole block, as a reader's damage words
      // give it: after it, the vacuum goes on.
      const unwhole_block_mend mend = [&](uint32_t n, uint64_t n_start, uint64_t n_end) {
         if (!view.pruned()) return std::string();
         return unwhole_kept_block_mend(view.file().descriptor(), view.path(), view.first_entry_pos(), view.log_end(),
                                        view.last_entry_offset(), keep_from, slots.get(keep_from - index_first), n,
                                        n_start, n_end);
      };
      copy_entries(view, slots, keep_from - index_first, uint64_t(last - keep_from) + 1, keep_from, log_out,
                   index_out, true, &mend);
   }
   index_out.sync_and_close();
   log_out.sync_and_close();
   view.close();
   // The journal owns the new files from here: a failed commit leaves them to it.
   log_out.keep();
   index_out.keep();
   op.written(log_out);
   op.written(index_out);
   op.commit({{index_out.path(), dir / "blocks.index"}, {log_out.path(), dir / "blocks.log"}});
   return pre.size();
}

}  // namespace tools_detail

namespace detail {

void basic_block_log::vacuum(uint64_t keep_from_num, uint64_t index_first_num) {
   if (keep_from_num > ~uint32_t(0) || index_first_num > ~uint32_t(0))
      JX_THROW_EXCEPTION(block_log_exception, "Block numbers ${a} and ${b} lie beyond any block log",
                         ("a", keep_from_num)("b", index_first_num));
   const bool reopen = block_file.is_open();
   if (block_file.is_open()) block_file.close();
   if (index_file.is_open()) index_file.close();
   const uint64_t new_first_entry =
       tools_detail::vacuum_pair(_log_dir, static_cast<uint32_t>(keep_from_num), static_cast<uint32_t>(index_first_num));
   vacuumed = true;
   preamble.version = block_log::max_supported_version;
   preamble.first_block_num = static_cast<uint32_t>(keep_from_num);
   first_entry_pos = new_first_entry;
   if (reopen) {
      try {
         open_for_update(block_file);
         open_for_update(index_file);
      } catch (const std::exception& e) {
         vacuum_done_but(e, "reopening them for update failed");
      }
   }
}

void basic_block_log::vacuum_done_but(const std::exception& e, const char* what) const {
   // The vacuum's result is in place and durable: its rerun would find a plain log and say
   // there is nothing to vacuum, so the failure after it says that it is done.
   const std::string why = [&] {
      if (const auto* jx_e = dynamic_cast<const jx::exception*>(&e)) return jx_e->top_message();
      return std::string(e.what());
   }();
   JX_THROW_EXCEPTION(block_log_exception,
                      "The vacuum of ${dir} is done: blocks.log and blocks.index hold its blocks from ${first} on "
                      "as a plain log, in place and synced; but ${what}: ${why}",
                      ("dir", _log_dir.generic_string())("first", preamble.first_block_num)("what", std::string(what))(
                          "why", why));
}

void basic_block_log::transform_block_log() {
   if (!preamble.is_pruned()) return;
   tools_detail::log_view view(_log_dir / "blocks.log");
   uint32_t keep_from = view.first_block_num();
   if (!view.empty()) {
      const uint32_t trailer = view.read_u32_at(view.file_size() - 4);
      const uint32_t last = view.last_block_num();
      if (trailer == 0 || uint64_t(trailer) > uint64_t(last - view.first_block_num()) + 1)
         JX_THROW_EXCEPTION(block_log_exception, "Pruned block log ${file} claims ${n} retained blocks up to block ${last}",
                            ("file", tools_detail::path_text(view.path()))("n", trailer)("last", last));
      keep_from = last - trailer + 1;
   }
   view.close();
   JX_ILOG("Vacuuming pruned block log ${dir}", ("dir", _log_dir.generic_string()));
   vacuum(keep_from, preamble.first_block_num);
}

}  // namespace detail
}  // namespace korvo::chain
