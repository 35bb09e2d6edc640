// The basic block log: one "blocks.log" and "blocks.index" pair, opened, checked, appended
// to, reset and read by block number.

#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/block_log_tools.hpp>

#include "block_log_tools_detail.hpp"

#include <jx/io/made_folder.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/log/logger.hpp>
#include <jx/string.hpp>
#include <jx/variant_object.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <ios>
#include <system_error>

namespace korvo::chain::detail {

uint32_t block_log_impl::default_initial_version = block_log::max_supported_version;

void block_log_impl::update_head(const signed_block_ptr& b, const std::optional<block_id_type>& id) {
   if (!b) {
      head.reset();
      return;
   }
   head = head_t{b, id ? *id : b->calculate_id()};
}

namespace {

long to_offset(uint64_t pos, const std::filesystem::path& p) {
   if (pos > static_cast<uint64_t>(LONG_MAX))
      throw std::ios_base::failure("cfile: " + p.generic_string() + " unable to SEEK_SET to: " + std::to_string(pos));
   return static_cast<long>(pos);
}

uint64_t read_u64(jx::datastream<jx::cfile>& f) {
   uint64_t v = 0;
   jx::raw::unpack(f, v);
   return v;
}

uint64_t file_size_of(jx::cfile& f) {
   f.seek_end(0);
   return f.tellp();
}

/// An open for update that failed: the stream's own failure, with the system's reason in words.
[[noreturn]] void open_failed(const std::filesystem::path& p, int err) {
   throw std::ios_base::failure("cfile unable to open: " + p.generic_string() + " in mode: rb+",
                                std::error_code(err != 0 ? err : EIO, std::generic_category()));
}

/// The command that makes the index of the blocks folder `dir` again from its log, which is how
/// an index the node's crash tore is mended.
std::string index_mend(const std::filesystem::path& dir) {
   return "brivon-util block-log --blocks-dir " + jx::shell_quoted(dir.string()) + " make-index";
}

/// Makes the empty index `index` where none stood beside the log open as `log`, and opens it for
/// update in the folder it was made in: it serves whoever uses that log, so it takes the log's
/// group, access and ACL, not this user's group and umask.
jx::regular_input make_index_beside(jx::cfile& log, const std::filesystem::path& index) {
   struct stat st {};
   if (::fstat(log.descriptor(), &st) != 0)
      JX_THROW_EXCEPTION(block_log_exception, "cannot examine ${file}: ${why}",
                         ("file", log.path().generic_string())("why", std::strerror(errno)));
   const jx::file_owner log_access = tools_detail::access_of(log.descriptor(), log.path());
   // Made in the folder the walk reached, never by the path again; empty, as the open made it
   // before, so there is nothing to sync.
   const jx::walked_path at = jx::walk_to_name(index, false);
   if (!at.reached()) throw jx::look_failure(at.unreached(), at.error());
   {
      tools_detail::new_file made(at.dir_fd(), index, jx::file_owner::serving_file(st, log_access));
      made.keep();
   }
   return jx::regular_input::open_for_update_in(at.dir_fd(), index);
}

}  // namespace

}  // namespace korvo::chain::detail

namespace korvo::chain {

void throw_invalid_index(const std::filesystem::path& index, const std::filesystem::path& dir,
                         const std::string& detail) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "${index_file} file is invalid, please use brivon-util to reconstruct the index. ${detail}To make "
                      "it again from the log, run: ${mend}",
                      ("index_file", index.generic_string())("detail", detail.empty() ? detail : detail + ". ")(
                          "mend", detail::index_mend(dir)));
}

void check_index_end(const std::filesystem::path& log, uint64_t block_pos, const std::filesystem::path& index,
                     uint64_t index_pos, const std::filesystem::path& dir) {
   if (block_pos != index_pos)
      JX_THROW_EXCEPTION(block_log_exception,
                         "The last block position from ${block_file} is at ${block_pos} which does not match "
                         "the last block postion ${index_pos} from ${index_file}, please use brivon-util to "
                         "fix the inconsistency. To make the index again from the log, run: ${mend}",
                         ("block_file", log.generic_string())("block_pos", block_pos)("index_pos", index_pos)(
                             "index_file", index.generic_string())("mend", detail::index_mend(dir)));
}

}  // namespace korvo::chain

namespace korvo::chain::detail {

namespace {

/// `f` takes the file `in` opened for update at its path.
void adopt_for_update(jx::cfile& f, jx::regular_input in) {
   if (const auto& reason = in.refusal())
      JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}",
                         ("file", f.path().generic_string())("reason", *reason));
   // A file that could not be opened keeps the stream's own failure ("cfile unable to open"),
   // with the system's reason in words.
   if (!in.is_open()) open_failed(f.path(), in.open_error());
   f.adopt(in.release(), "rb+");
}

}  // namespace

void basic_block_log::open_for_update(jx::cfile& f, bool create) {
   adopt_for_update(f, jx::regular_input::open_for_update(f.path(), create));
}

basic_block_log::basic_block_log(const std::filesystem::path& log_dir, defer_open_t) : _log_dir(log_dir) {}

basic_block_log::basic_block_log(const std::filesystem::path& log_dir) : _log_dir(log_dir) { open(log_dir); }

basic_block_log::~basic_block_log() {
   try {
      if (block_file.is_open()) block_file.close();
      if (index_file.is_open()) index_file.close();
   } catch (const std::exception& e) {
      JX_ELOG("Closing the block log in ${dir} failed: ${e}", ("dir", _log_dir.generic_string())("e", e.what()));
   }
}

void basic_block_log::lock_directory(const std::filesystem::path& log_dir) {
   if (_dir_lock && _dir_lock->locked()) return;
   if (!jx::is_directory_at(log_dir)) jx::make_folders(log_dir);
   _dir_lock.emplace(log_dir);
}

void basic_block_log::open(const std::filesystem::path& log_dir) {
   _log_dir = log_dir;
   // No other process changes the directory while this log has it open.
   lock_directory(log_dir);
   // A tool stopped between its two renames leaves the new pair staged: settle it before
   // the pair is checked, or the half-renamed pair would be refused.
   finish_interrupted_rewrite(log_dir);
   block_file.set_path(log_dir / "blocks.log");
   index_file.set_path(log_dir / "blocks.index");
   // Both files are opened once, the log made when missing, and judged by what was opened; their
   // sizes and the cut of a stale index come from the same descriptors.
   if (block_file.is_open()) block_file.close();
   if (index_file.is_open()) index_file.close();
   open_for_update(block_file, true);
   // A missing index is made empty as the log's (its group, access and ACL: it serves whoever
   // uses that log), not by this user's group and umask; beside a log of blocks the check below
   // then names the make-index that fills it, which keeps that access.
   {
      auto in = jx::regular_input::open_for_update(index_file.path());
      if (!in.refusal() && !in.is_open() && in.open_error() == ENOENT) in = make_index_beside(block_file, index_file.path());
      adopt_for_update(index_file, std::move(in));
   }
   const uint64_t log_size = file_size_of(block_file);
   const uint64_t index_size = file_size_of(index_file);
   if (log_size != 0) {
      {
         block_log_data view(block_file.path());
         preamble.version = view.preamble.version;
         preamble.first_block_num = view.preamble.first_block_num;
         preamble.chain_context = view.preamble.chain_id();
         first_entry_pos = view.first_entry_pos;
         genesis_written = true;

         const uint64_t end = view.log_end();
         const uint32_t n = proved_span(view);
         JX_ILOG("Log has ${n} blocks", ("n", n));

         if (index_size != 0) {
            if (index_size % 8 != 0) throw_invalid_index(index_file.path(), log_dir);
            log_index<block_log_exception> idx(index_file.path());
            const uint64_t block_pos = view.read_u64_at(end - 8);
            check_index_end(block_file.path(), block_pos, index_file.path(), idx.read_entry(idx.entry_count() - 1),
                            log_dir);
         } else if (n != 0) {
            JX_THROW_EXCEPTION(block_log_exception,
                               "${index_file} file is empty, please use brivon-util to fix the problem. To make "
                               "it again from the log, run: ${mend}",
                               ("index_file", index_file.path().generic_string())("mend", index_mend(log_dir)));
         }
      }
   }
   if (log_size != 0) {
      transform_block_log();
   } else if (index_size != 0) {
      JX_ILOG("Log file is empty while the index file is nonempty, discard the index file");
      // An index another name shows too (a hard-link copy's) is replaced by an empty one of this
      // folder's own: a cut in place would empty it under every name.
      if (jx::other_names_of(index_file.descriptor(), index_file.path()) > 0) {
         index_file.close();
         replace_file(index_file.path(), [](jx::cfile&) {});
      } else {
         tools_detail::truncate_descriptor(index_file.descriptor(), 0, index_file.path());
      }
   }

   try {
      if (!block_file.is_open()) open_for_update(block_file);
      if (!index_file.is_open()) open_for_update(index_file);

      if (log_size != 0 && !head) update_head(read_last_block_from_file());
   } catch (const std::exception& e) {
      if (vacuumed) vacuum_done_but(e, "opening them for use failed");
      throw;
   }
}

uint32_t basic_block_log::proved_span(block_log_data& view) { return view.span_count(); }

uint32_t basic_block_log::first_block_num() { return preamble.first_block_num; }

uint32_t basic_block_log::version() const { return preamble.version_number(); }

uint32_t basic_block_log::head_num() const { return block_header::num_from_id(head->id); }

void basic_block_log::append(const signed_block_ptr& b, const block_id_type& id,
                             const std::vector<char>& packed_block) {
   try {
      if (!genesis_written)
         JX_THROW_EXCEPTION(block_log_append_fail, "Cannot append to block log until the genesis is first written");
      if (!b) JX_THROW_EXCEPTION(block_log_append_fail, "Cannot append a null block to the block log");
      block_file.seek_end(0);
      index_file.seek_end(0);
      if (preamble.is_pruned() && head) block_file.skip(-4);
      const uint64_t pos = block_file.tellp();
      const uint64_t index_pos = index_file.tellp();
      const uint32_t n = b->block_num();
      const uint64_t expected = uint64_t(n - preamble.first_block_num) * 8;
      if (index_pos != expected)
         JX_THROW_EXCEPTION(block_log_append_fail, "Append to index file occurring at wrong position.",
                            ("position", index_pos)("expected", expected));
      block_file.write(packed_block.data(), packed_block.size());
      jx::raw::pack(block_file, pos);
      jx::raw::pack(index_file, pos);
      index_file.flush();
      update_head(b, id);
      post_append(pos);
      block_file.flush();
   }
   JX_LOG_AND_RETHROW()
}

void basic_block_log::write_new_preamble(uint32_t ver, uint32_t first, chain_context_type ctx, bool with_trailer) {
   block_log_preamble p;
   p.version = ver | (preamble.version & pruned_version_flag);
   p.first_block_num = first;
   p.chain_context = std::move(ctx);
   std::vector<char> bytes = p.to_bytes();
   const uint64_t preamble_size = bytes.size();
   if (with_trailer) bytes.insert(bytes.end(), 4, '\0');

   if (block_file.is_open()) block_file.close();
   if (index_file.is_open()) index_file.close();
   // The empty index goes first: a crash between the two replacements leaves the old log
   // beside an empty index, which open() refuses and make-index repairs; no block is lost
   // before the new log is in place.
   replace_file(index_file.path(), [](jx::cfile&) {});
   replace_file(block_file.path(), [&](jx::cfile& f) { f.write(bytes.data(), bytes.size()); });
   open_for_update(block_file);
   open_for_update(index_file);

   preamble = std::move(p);
   preamble.chain_context = preamble.chain_id();
   first_entry_pos = preamble_size;
   genesis_written = true;
}

void basic_block_log::reset(const genesis_state& gs, const signed_block_ptr& first_block) {
   // Refused before any file is touched: the new log could only hold this block.
   if (!first_block || first_block->block_num() != 1)
      JX_THROW_EXCEPTION(block_log_exception,
                         "A block log started from a genesis state must start with block 1, not block ${n}",
                         ("n", first_block ? first_block->block_num() : 0u));
   write_new_preamble(default_initial_version, 1, gs, false);
   // The old head belongs to the old files; keeping it would make the append of a pruned
   // log step back over the end of the new preamble.
   update_head(nullptr);
   append(first_block, first_block->calculate_id(), first_block->packed_bytes);
}

void basic_block_log::reset(const chain_id_type& chain_id, uint32_t first_block_num) {
   if (first_block_num <= 1)
      JX_THROW_EXCEPTION(block_log_exception,
                         "Block log version ${ver} needs to be created with a genesis state if starting from block "
                         "number 1.",
                         ("ver", block_log::max_supported_version));
   write_new_preamble(block_log::max_supported_version, first_block_num, chain_id, preamble.is_pruned());
   update_head(nullptr);
}

void basic_block_log::flush() {
   block_file.flush();
   index_file.flush();
}

uint32_t basic_block_log::working_block_file_first_block_num() { return preamble.first_block_num; }

void basic_block_log::post_append(uint64_t) {}

signed_block_ptr basic_block_log::retry_read_block_by_num(uint32_t) { return {}; }

std::vector<char> basic_block_log::retry_read_serialized_block_by_num(uint32_t) { return {}; }

std::optional<signed_block_header> basic_block_log::retry_read_block_header_by_num(uint32_t) { return {}; }

// ---------------------------------------------------------------- reads

uint64_t basic_block_log::get_block_pos(uint32_t block_num) {
   if (!head || block_num > head_num() || block_num < working_block_file_first_block_num()) return npos;
   index_file.seek(to_offset(uint64_t(block_num - preamble.first_block_num) * 8, index_file.path()));
   return read_u64(index_file);
}

std::pair<uint64_t, uint64_t> basic_block_log::get_block_position_and_size(uint32_t block_num) {
   const uint64_t pos = get_block_pos(block_num);
   if (pos == npos) return {npos, 0};
   uint64_t fs = file_size_of(block_file);
   if (preamble.is_pruned()) fs = fs < 4 ? 0 : fs - 4;
   uint64_t next = fs;
   if (block_num < head_num()) {
      next = get_block_pos(block_num + 1);
      // Compared without forming pos + 8, and the next entry must lie inside the file so
      // that a damaged index never makes a read allocate more than the file holds.
      if (!(next > pos && next - pos > 8 && next <= fs))
         JX_THROW_EXCEPTION(block_log_exception,
                            "next block position ${np} should be greater than current block position ${p} plus block "
                            "position field size ${bps}",
                            ("np", next)("p", pos)("bps", 8));
   } else if (!(fs > pos && fs - pos > 8)) {
      JX_THROW_EXCEPTION(block_log_exception,
                         "block log file size ${fs} should be greater than current block position ${p} plus block "
                         "position field size ${bps}",
                         ("fs", fs)("p", pos)("bps", 8));
   }
   // The span is trusted only once the entry's own last 8 bytes give back its start: a damaged
   // slot would have a read take (and allocate) bytes of other entries as one block.
   if (const auto wrong = unproved_span(block_file.descriptor(), block_file.path(), block_num, pos, next)) {
      // Where the index and the entries around it agree and the block there is whole, only the
      // 8 bytes that end its entry were damaged: the block is read, and the log's damage told.
      if (block_num < head_num()) {
         span_neighbours around;
         if (const uint64_t before = block_num > working_block_file_first_block_num() ? get_block_pos(block_num - 1) : npos;
             before != npos)
            around.before = before;
         around.after_end = block_num + 1 < head_num() ? get_block_pos(block_num + 2) : fs;
         if (const auto damaged = damaged_trailer_in(block_file.descriptor(), block_file.path(), block_num, pos, next, around)) {
            JX_WLOG("${text}", ("text", damaged_trailer_text(block_file.path(), *damaged, block_file.descriptor())));
            return {pos, next - pos - 8};
         }
      }
      throw_invalid_index(index_file.path(), _log_dir, *wrong);
   }
   return {pos, next - pos - 8};
}

signed_block_ptr basic_block_log::read_block_by_num(uint32_t block_num) {
   try {
      const auto [pos, size] = get_block_position_and_size(block_num);
      if (pos == npos) return retry_read_block_by_num(block_num);
      block_file.seek(to_offset(pos, block_file.path()));
      jx::datastream_mirror<jx::datastream<jx::cfile>> mirror(block_file);
      mirror.buffer().reserve(size);
      return read_block(mirror, block_num);
   }
   JX_LOG_AND_RETHROW()
}

std::vector<char> basic_block_log::read_serialized_block_by_num(uint32_t block_num) {
   try {
      const auto [pos, size] = get_block_position_and_size(block_num);
      if (pos == npos) return retry_read_serialized_block_by_num(block_num);
      block_file.seek(to_offset(pos, block_file.path()));
      std::vector<char> bytes(size);
      block_file.read(bytes.data(), bytes.size());
      return bytes;
   }
   JX_LOG_AND_RETHROW()
}

std::optional<signed_block_header> basic_block_log::read_block_header_by_num(uint32_t block_num) {
   try {
      const uint64_t pos = get_block_pos(block_num);
      if (pos == npos) return retry_read_block_header_by_num(block_num);
      block_file.seek(to_offset(pos, block_file.path()));
      return read_block_header(block_file, block_num);
   }
   JX_LOG_AND_RETHROW()
}

signed_block_ptr basic_block_log::read_last_block_from_file() {
   const uint64_t size = file_size_of(block_file);
   if (size <= 8) return {};
   block_file.seek(0);
   uint32_t version_word = 0;
   jx::raw::unpack(block_file, version_word);
   const uint64_t back = (version_word & pruned_version_flag) ? 12 : 8;
   if (size < back) return {};
   block_file.seek(to_offset(size - back, block_file.path()));
   const uint64_t pos = read_u64(block_file);
   if (pos == npos) return {};
   block_file.seek(to_offset(pos, block_file.path()));
   return read_block(block_file, 0);
}

signed_block_ptr basic_block_log::read_head() { return read_last_block_from_file(); }

}  // namespace korvo::chain::detail
