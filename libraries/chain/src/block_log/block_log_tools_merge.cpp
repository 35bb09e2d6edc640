// Merging retained block log parts into as few parts as their ranges allow.

#include "block_log_tools_detail.hpp"

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_tools.hpp>
#include <korvo/chain/controller/block_merkle_roots.hpp>
#include <korvo/chain/log_catalog.hpp>

#include <jx/exception/failure_to_judge.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvo::chain {

namespace fs = std::filesystem;
using namespace tools_detail;

namespace {

struct run_t {
   uint32_t first = 0;
   uint32_t last = 0;
   std::vector<log_catalog::collection_t::const_iterator> parts;
};

fs::path with_ext(fs::path base, const char* ext) {
   base += ext;
   return base;
}

/// The header of block `num`, whose entry begins at `pos` of the part `view`. One that does not
/// decode stops the merge naming it: whether the part continues the one before is never guessed.
signed_block_header header_at(block_log_data& view, uint64_t pos, uint32_t num) {
   try {
      view.log_stream.seek(pos);
      return read_block_header(view.log_stream, num);
   } catch (const jx::exception& e) {
      jx::rethrow_failure_to_judge("cannot read the header of block " + std::to_string(num) + " of " +
                                   path_text(view.path()));
      JX_THROW_EXCEPTION(block_log_exception, "The header of block ${num} in ${file} cannot be decoded: ${why}",
                         ("num", num)("file", path_text(view.path()))("why", e.top_message()));
   }
}

/// Stops the merge where block `num`, whose entry begins a part, is not whole: it decodes to
/// exactly its entry, its receipts give the transaction root its header holds, it names its
/// producer, and the block after it, where the part holds one, names its id. Its header alone, whose previous id the seam checks, does not vouch for the bytes
/// after it, and a part joined on its header would break the merged chain inside.
void check_first_block(block_log_data& view, uint32_t num) {
   const uint64_t start = view.first_entry_pos;
   // A header that does not decode is told as the seam tells it.
   header_at(view, start, num);
   std::string why;
   try {
      view.log_stream.seek(start);
      signed_block b;
      jx::raw::unpack(view.log_stream, b);
      const uint64_t end = view.log_stream.tellp();
      if (b.block_num() != num)
         why = "its entry holds block " + std::to_string(b.block_num());
      else if (view.file_size - end < 8 || view.read_u64_at(end) != start)
         why = "the 8 bytes after its block, at byte " + std::to_string(end) + ", do not give its entry's start " +
               std::to_string(start);
      else if (!receipts_give_transaction_root(b))
         why = "its receipts do not give the transaction root its header holds";
      else if (!names_its_producer(b))
         why = "it names no producer";
      else if (end + 8 < view.log_end()) {
         // The block after it in the part names its id: its header is the one the chain holds.
         view.log_stream.seek(end + 8);
         const signed_block_header next = read_block_header(view.log_stream, num + 1);
         if (next.previous != b.calculate_id())
            why = "its id " + b.calculate_id().str() + " is not the previous id " + next.previous.str() +
                  " that block " + std::to_string(num + 1) + " after it names";
      }
   } catch (const jx::exception& e) {
      jx::rethrow_failure_to_judge("cannot tell whether block " + std::to_string(num) + " of " +
                                   path_text(view.path()) + " is whole");
      why = "it cannot be decoded: " + e.top_message();
   } catch (const std::exception& e) {
      jx::rethrow_failure_to_judge("cannot tell whether block " + std::to_string(num) + " of " +
                                   path_text(view.path()) + " is whole");
      why = std::string("it cannot be decoded: ") + e.what();
   }
   if (!why.empty())
      JX_THROW_EXCEPTION(block_log_exception,
                         "Block ${num}, the first of ${file}, is damaged: ${why}. Merging never joins a part whose "
                         "first block is not whole; nothing was written",
                         ("num", num)("file", path_text(view.path()))("why", why));
}

}  // namespace

void block_log::merge_blocklogs(const fs::path& blocks_dir, const fs::path& output_dir) {
   if (jx::same_file_at(blocks_dir, output_dir))
      JX_THROW_EXCEPTION(block_log_exception,
                         "The output directory ${dir} is the source directory; merging never writes into its source",
                         ("dir", blocks_dir.string()));
   const std::string operation = "merge-blocks";
   const blocks_dir_lock source_lock = lock_source(blocks_dir);
   log_catalog catalog;
   catalog.open({}, blocks_dir, {}, "blocks", R"(-\d+-\d+\.log)", false);
   // A stopped merge of these parts into this output directory is settled first; when that
   // finished this very merge, its parts are in place and there is nothing left to do.
   std::vector<fs::path> part_logs;
   for (const auto& e : catalog.entries) part_logs.push_back(with_ext(e.second.base_path, ".log"));
   const std::string source = source_identity(part_logs);
   if (settle_and_match(output_dir, operation, part_logs, operation_command(blocks_dir, operation, output_dir))) {
      // Finished by that settle: what an earlier run as root left root's there is given all the same.
      give_back_left_output_folder(output_dir, catalog);
      return;
   }
   if (catalog.entries.size() < 2) {
      JX_WLOG("There's no more than one blocklog files in ${blocks_dir}, skip merge.", ("blocks_dir", blocks_dir.string()));
      return;
   }

   // Plan every run and check every part and output name before anything is written. A part
   // continues a run only where its first block is the one after the run's last: its number,
   // and its previous id that block's id (parts of two runs of a chain from one genesis
   // number their blocks alike).
   std::vector<run_t> runs;
   block_id_type run_end_id;  // the id of the last block of runs.back()
   for (auto it = catalog.entries.cbegin(); it != catalog.entries.cend(); ++it) {
      block_log_data view(with_ext(it->second.base_path, ".log"));
      if (view.is_pruned())
         JX_THROW_EXCEPTION(block_log_exception, "${file} is a pruned block log; only complete parts can be merged",
                            ("file", view.path().string()));
      check_first_block(view, it->first);
      bool follows = !runs.empty() && runs.back().last != ~uint32_t(0) && it->first == runs.back().last + 1;
      if (follows) {
         const block_id_type previous = header_at(view, view.first_entry_pos, it->first).previous;
         if (previous != run_end_id) {
            JX_WLOG("Block ${num} of ${file}.log names ${previous} as its previous block, not ${id}, the id of block "
                    "${last} of ${before}.log: the two are not one chain",
                    ("num", it->first)("file", it->second.base_path.string())("previous", previous.str())(
                       "id", run_end_id.str())("last", runs.back().last)(
                       "before", runs.back().parts.back()->second.base_path.string()));
            follows = false;
         }
      }
      if (follows) {
         runs.back().last = it->second.last_block_num;
         runs.back().parts.push_back(it);
      } else {
         if (!runs.empty())
            JX_WLOG("${file}.log cannot be merged with previous block log file because of the discontinuity of blocks, skip merging.",
                    ("file", it->second.base_path.string()));
         runs.push_back(run_t{it->first, it->second.last_block_num, {it}});
      }
      // Asked only where the next part's numbers follow on.
      const auto next = std::next(it);
      if (next != catalog.entries.cend() && it->second.last_block_num != ~uint32_t(0) &&
          next->first == it->second.last_block_num + 1)
         run_end_id = header_at(view, view.last_entry_offset(), it->second.last_block_num).calculate_id();
   }
   give_back_left_output_folder(output_dir, catalog);
   for (const auto& r : runs) {
      const auto [log_path, index_path] = blocklog_files(output_dir, r.first, r.last - r.first + 1);
      for (const auto& p : {log_path, index_path})
         if (jx::stands_at(p))
            JX_THROW_EXCEPTION(block_log_exception, "${file} already exists; merging never replaces an output file",
                               ("file", p.string()));
   }

   made_folders output_folder(output_dir);
   // Held from here on: every file made in it is reached through the folder just made, and one
   // that cannot be held stops the command before anything is written there.
   const jx::held_folder held_output(output_dir, true);
   {
      // Every merged part is written whole before any is put in place, and a part whose own
      // index is stale has a new one made beside them while it is read.
      room_use parts{output_dir, {}};
      uint64_t blocks = 0, rebuilt = 0;
      for (const auto& r : runs) {
         uint64_t log_bytes = 0;
         for (const auto& it : r.parts) {
            block_log_data view(with_ext(it->second.base_path, ".log"));
            if (log_bytes == 0) log_bytes = view.first_entry_pos;
            if (view.log_end() > view.first_entry_pos) log_bytes += view.log_end() - view.first_entry_pos;
            if (!it->second.index_matches) rebuilt = std::max<uint64_t>(rebuilt, uint64_t(view.entry_count()) * 8);
         }
         const uint64_t n = uint64_t(r.last - r.first) + 1;
         blocks += n;
         parts.files.push_back(log_bytes);
         parts.files.push_back(n * 8);
      }
      if (rebuilt != 0) parts.files.push_back(rebuilt);
      refuse_writes_without_room(operation,
                                 "the " + std::to_string(blocks) + " blocks of its parts as " + std::to_string(runs.size()) +
                                     (runs.size() == 1 ? " merged part" : " merged parts") + ", a log and an index each",
                                 {parts}, operation_command(blocks_dir, operation, output_dir));
   }
   journalled_operation op(output_dir, operation, source, blocks_dir);
   op.begin();
   // Every merged part is made complete in the work folder; all of them move into place together.
   std::vector<std::unique_ptr<new_file>> made;
   std::vector<std::pair<fs::path, fs::path>> moves;
   for (const auto& r : runs) {
      // Written under the names of the part they become, so that a failure names that part.
      const auto [log_path, index_path] = blocklog_files(output_dir, r.first, r.last - r.first + 1);
      std::unique_ptr<new_file> log_out;
      std::unique_ptr<new_file> index_out;
      // Its blocks come from every part of the run: no wider a mode than any of them, and their
      // access ACL where they all have one and the same; where they differ, no ACL, and bits
      // that let no one in whom any of them kept out.
      std::vector<std::pair<mode_t, jx::file_owner>> part_access;
      for (const auto& it : r.parts) {
         const fs::path part_log = with_ext(it->second.base_path, ".log");
         log_view view(part_log);
         part_access.emplace_back(mode_of(view.file().descriptor(), part_log), access_of(view.file().descriptor(), part_log));
      }
      const auto [run_mode, run_acl, run_parts] = access_of_parts(std::move(part_access));
      bool first_part = true;
      for (const auto& it : r.parts) {
         const fs::path part_log = with_ext(it->second.base_path, ".log");
         fs::path part_index = with_ext(it->second.base_path, ".index");
         log_view view(part_log);
         if (first_part) {
            log_out = std::make_unique<new_file>(op.work_fd(), temp_name(op.work_fd(), op.work(), log_path.filename().string()),
                                                 owner_for(op.dir_fd(), log_path, run_mode, run_acl, run_parts));
            index_out = std::make_unique<new_file>(op.work_fd(), temp_name(op.work_fd(), op.work(), index_path.filename().string()),
                                                   owner_for_index(op.dir_fd(), index_path, log_out->descriptor(), log_path));
            std::vector<char> pre(static_cast<size_t>(view.first_entry_pos()));
            pread_exact(view.file().descriptor(), pre.data(), pre.size(), 0, part_log);
            log_out->write(pre.data(), pre.size());
            first_part = false;
         }
         if (!it->second.index_matches) {
            // The part's own index is stale: build a correct one in the work folder.
            const fs::path rebuilt = op.work() / "part.index";
            block_log::construct_index(part_log, rebuilt);
            part_index = rebuilt;
         }
         log_index<block_log_exception> idx(part_index);
         slot_reader slots(idx.file().descriptor(), idx.entry_count(), part_index);
         const uint64_t count = view.entry_count();
         copy_entries(view, slots, 0, count, view.first_block_num(), *log_out, *index_out);
      }
      index_out->sync_and_close();
      log_out->sync_and_close();
      moves.emplace_back(index_out->path(), index_path);
      moves.emplace_back(log_out->path(), log_path);
      made.push_back(std::move(log_out));
      made.push_back(std::move(index_out));
      step("part merged");
   }
   // Complete: from here on the journal names them, and only its settlement removes them.
   for (auto& f : made) {
      f->keep();
      op.written(*f);
   }
   // Merging never replaces an output file, one put there meanwhile neither.
   op.commit(moves, false);
   // Only now is the folder the command's work: a failure before leaves no folder it made.
   output_folder.keep();
}

}  // namespace korvo::chain
