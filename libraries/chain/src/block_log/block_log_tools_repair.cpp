// Repair of a damaged block log and the full validation walk behind it. The log is
// validated in place before anything is moved; the old pair is kept in a backup directory
// (as a second name of the same files) and the new pair replaces it by rename, so
// "blocks.log" is never missing from the blocks directory.

#include "block_log_tools_detail.hpp"

#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/block_log_tools.hpp>
#include <korvo/chain/controller/block_merkle_roots.hpp>

#include <jx/exception/failure_to_judge.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/logger.hpp>
#include <jx/time.hpp>
#include <jx/variant_object.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <ios>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::chain {

namespace fs = std::filesystem;
using namespace tools_detail;

namespace {

/// Carries the failure that stopped the unpacking of a block: after it the unreadable tail
/// is saved.
struct bad_block_exception {
   std::exception_ptr inner;
};

[[noreturn]] void fail_errno(const std::string& what, const fs::path& p, int err) {
   throw std::ios_base::failure("cfile: " + path_text(p) + " " + what + ", error: " + std::to_string(err) + " (" +
                                std::strerror(err) + ")");
}

/// A folder the repair opened, closed with it; one that failed to open stops the repair, naming `p`.
struct held_fd {
   int fd;
   held_fd(int opened, const char* what, const fs::path& p) : fd(opened) {
      if (fd == -1) fail_errno(what, p, errno);
   }
   ~held_fd() { ::close(fd); }
   held_fd(const held_fd&) = delete;
   held_fd& operator=(const held_fd&) = delete;
};

std::string describe(std::exception_ptr e) {
   try {
      std::rethrow_exception(e);
   } catch (const std::exception& ex) {
      return ex.what();
   } catch (...) {
      return "unrecognized exception";
   }
}

}  // namespace

void detail::basic_block_log::write_incomplete_block_data(const fs::path& blocks_dir, jx::time_point now,
                                                          uint32_t block_num, jx::cfile& file) {
   const fs::path tail_path = blocks_dir / ("blocks-bad-tail-" + now.to_iso_string() + ".log");
   jx::cfile tail;
   tail.set_path(tail_path);
   tail.open("ab+");
   copy_file_content(file, tail, ~uint64_t(0));
   tail.sync();
   tail.close();
   JX_ILOG("Data at tail end of block log which should contain the (incomplete) serialization of block ${num} has been written out to '${tail_path}'.",
           ("num", block_num + 1)("tail_path", tail_path.string()));
}

std::tuple<uint64_t, uint32_t, std::string> block_log_data::full_validate_blocks(uint32_t stop_block_num,
                                                                                  const fs::path& blocks_dir,
                                                                                  jx::time_point now) {
   uint64_t pos = first_entry_pos;
   uint32_t num = preamble.first_block_num - 1;
   block_id_type previous;
   uint32_t previous_slot = 0;
   const block_id_type empty_id;
   if (preamble.is_pruned()) JX_THROW_EXCEPTION(block_log_exception, "pruned block log cannot be repaired", );
   std::string error;
   try {
      try {
         log_stream.seek(static_cast<long>(first_entry_pos));
         while (true) {
            if (num >= stop_block_num || log_stream.tellp() == file_size) break;
            const uint64_t start = log_stream.tellp();
            signed_block b;
            try {
               jx::raw::unpack(log_stream, b);
            } catch (...) {
               // A read the system refused, or memory it would not give, is no bad block: the
               // repair stops before it cuts anything.
               jx::rethrow_failure_to_judge("cannot read the block at byte " + std::to_string(start) + " of " +
                                            path_text(log_stream.path()) + " to repair the log");
               throw bad_block_exception{std::current_exception()};
            }
            const block_id_type id = b.calculate_id();
            const uint32_t n = block_header::num_from_id(id);
            // A gap or a broken link ends the walk: what follows cannot be trusted as this chain.
            if (n != num + 1) {
               JX_ELOG("Block ${num} (${id}) skips blocks. Previous block in block log is block ${prev_num} (${previous})",
                       ("num", n)("id", id.str())("prev_num", num)("previous", previous.str()));
               error = "Block " + std::to_string(n) + " skips blocks after block " + std::to_string(num);
               break;
            }
            if (previous != empty_id && previous != b.previous) {
               JX_ELOG("Block ${num} (${id}) does not link back to previous block. Expected previous: ${expected}. Actual previous: ${actual}.",
                       ("num", n)("id", id.str())("expected", previous.str())("actual", b.previous.str()));
               error = "Block " + std::to_string(n) + " does not link back to block " + std::to_string(num);
               break;
            }
            // Zeros a crash left in place of its bytes decode: only its receipts giving its root,
            // its time after the block before's and a producer named prove it whole.
            if (!receipts_give_transaction_root(b) || !names_its_producer(b) ||
                (previous != empty_id && b.timestamp.slot <= previous_slot)) {
               JX_ELOG("Block ${num} (${id}) is damaged: it is no whole block", ("num", n)("id", id.str()));
               error = "Block " + std::to_string(n) + " is damaged: its receipts do not give its transaction root, "
                       "its time is not after the block before's, or it names no producer";
               break;
            }
            const uint64_t here = log_stream.tellp();
            uint64_t stored = npos;
            if (file_size - here >= 8) jx::raw::unpack(log_stream, stored);
            if (stored != start)
               JX_THROW_EXCEPTION(block_log_exception,
                                  "the block position for block ${num} at the end of a block entry is incorrect",
                                  ("num", n));
            if (n % 1000 == 0) JX_ILOG("Verified block ${num}", ("num", n));
            previous = id;
            previous_slot = b.timestamp.slot;
            pos = log_stream.tellp();
            num = n;
         }
      } catch (const bad_block_exception& bad) {
         log_stream.seek(static_cast<long>(pos));
         detail::basic_block_log::write_incomplete_block_data(blocks_dir, now, num, log_stream);
         error = describe(bad.inner);
      }
   } catch (const std::exception& e) {
      // The walk ends at a damaged entry; a failure of this process or the system is no damage.
      jx::rethrow_failure_to_judge("cannot validate " + path_text(log_stream.path()) + " to repair it");
      error = e.what();
   } catch (...) {
      error = "unrecognized exception";
   }
   return {pos, num, error};
}

fs::path block_log::repair_log(const fs::path& dir, uint32_t stop_block_num, const char* moved_subdir) {
   JX_ILOG("Recovering Block Log...", );
   // Only a log that is not there is "not found": a look that fails stops the repair. The log
   // is looked at, and later opened, in the folder this one walk reached.
   const jx::walked_path folder = jx::walk_to_folder(dir);
   const auto log_is_there = [&] {
      if (!folder.reached()) {
         if (folder.error() == ENOENT || folder.error() == ENOTDIR) return false;
         throw jx::look_failure(folder.unreached(), folder.error());
      }
      const fs::path log_path = dir / "blocks.log";
      const jx::walked_path log = jx::walk_in(folder.dir_fd(), log_path, true);
      struct stat st {};
      if (log.reached() && log.look(st) == 0) return S_ISREG(st.st_mode);
      const int err = log.reached() ? errno : log.error();
      if (err == ENOENT || err == ENOTDIR) return false;
      throw jx::look_failure(log_path, err);
   };
   if (!log_is_there())
      JX_THROW_EXCEPTION(block_log_not_found, "Block log not found in '${blocks_dir}'", ("blocks_dir", dir.string()));
   const uint32_t stop = stop_block_num == 0 ? ~uint32_t(0) : stop_block_num;
   const jx::time_point now = jx::time_point::now();
   // Where the walk of the folder led: the name its backup is made beside.
   const fs::path blocks_dir = [&dir] {
      const jx::walked_path reached = jx::walk_to_folder(dir);
      if (!reached.reached()) throw jx::look_failure(dir, reached.error());
      return reached.resolved();
   }();
   fs::path backup = blocks_dir.parent_path() / (blocks_dir.filename().string() + "-" + now.to_iso_string());
   if (jx::stands_at(backup))
      JX_THROW_EXCEPTION(block_log_backup_dir_exist,
                         "Cannot move existing blocks directory to already existing directory '${new_blocks_dir}'",
                         ("new_blocks_dir", backup.string()));
   finish_interrupted_rewrite(blocks_dir);

   // Everything that can be checked is checked before any file is moved.
   block_log_data old_log;
   old_log.adopt(jx::regular_input::open_in(folder, blocks_dir / "blocks.log"), blocks_dir / "blocks.log");
   auto [pos, num, error] = old_log.full_validate_blocks(stop, blocks_dir, now);

   // The blocks folder, opened once: the backup, the repaired log and its index are made, owned
   // and put in place through it, so that a folder swapped for a link meanwhile gets none of it.
   const fs::path parent = blocks_dir.parent_path();
   std::optional<held_fd> parent_fd;
   parent_fd.emplace(jx::open_walked_folder(parent, O_RDONLY | O_DIRECTORY), "unable to open the folder", parent);
   const held_fd blocks_fd(::openat(parent_fd->fd, blocks_dir.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                           "unable to open the folder", blocks_dir);
   {
      // Its parent and the backup folder, each opened once too.
      refuse_another_s_name(parent_fd->fd, backup);
      // Given its owner before it takes its name.
      const int made = make_given_folder(parent_fd->fd, backup, 0777, false, &give_made_folder_its_owner);
      if (made == -1) {
         if (errno == EEXIST)
            JX_THROW_EXCEPTION(block_log_backup_dir_exist,
                               "Cannot move existing blocks directory to already existing directory '${new_blocks_dir}'",
                               ("new_blocks_dir", backup.string()));
         fail_errno("unable to create the folder", backup, errno);
      }
      const held_fd backup_fd(made, "unable to open the folder it made", backup);
      step("folder made");
      // The backup is the log that was validated, through its descriptor.
      preserve_copy(old_log.log_stream.descriptor(), blocks_fd.fd, blocks_dir / "blocks.log", backup_fd.fd,
                         backup / "blocks.log");
      // The index of the folder opened, never of what has taken its path since. Never waits: a
      // pipe moved in over the name is refused, not waited on.
      auto index = jx::regular_input::open_in(blocks_fd.fd, blocks_dir / "blocks.index");
      if (const auto& reason = index.refusal())
         JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}",
                            ("file", path_text(blocks_dir / "blocks.index"))("reason", *reason));
      if (index.is_open())
         preserve_copy(index.fd(), blocks_fd.fd, blocks_dir / "blocks.index", backup_fd.fd, backup / "blocks.index");
      else if (index.open_error() != ENOENT)
         fail_errno("unable to link to " + path_text(backup / "blocks.index"), blocks_dir / "blocks.index", index.open_error());
      // Only a folder that is not there is not moved: a look that fails stops the repair.
      struct stat moved {};
      const bool move = moved_subdir && *moved_subdir && ::fstatat(blocks_fd.fd, moved_subdir, &moved, 0) == 0;
      if (!move && moved_subdir && *moved_subdir && errno != ENOENT)
         fail_errno("unable to examine", blocks_dir / moved_subdir, errno);
      if (move && S_ISDIR(moved.st_mode)) {
         if (::renameat(blocks_fd.fd, moved_subdir, backup_fd.fd, moved_subdir) != 0)
            fail_errno("unable to rename to " + path_text(backup / moved_subdir), blocks_dir / moved_subdir, errno);
         fsync_descriptor(blocks_fd.fd, blocks_dir);
      }
      fsync_descriptor(backup_fd.fd, backup);
      fsync_descriptor(parent_fd->fd, parent);
   }
   parent_fd.reset();
   step("backup made");
   JX_ILOG("Moved existing blocks directory to backup location: '${new_blocks_dir}'", ("new_blocks_dir", backup.string()));
   JX_ILOG("Reconstructing '${new_block_log}' from backed up block log",
           ("new_block_log", (blocks_dir / "blocks.log").generic_string()));

   // The repaired log keeps the owner, group and mode of the log it replaces.
   const mode_t log_mode = mode_of(old_log.log_stream.descriptor(), old_log.path());
   new_file log_out(blocks_fd.fd, temp_name(blocks_fd.fd, blocks_dir, "blocks.log"), owner_for(blocks_fd.fd, blocks_dir / "blocks.log", log_mode));
   const jx::file_owner index_owner = owner_for_index(blocks_fd.fd, blocks_dir / "blocks.index", log_out.descriptor(), blocks_dir / "blocks.log");
   std::vector<char> buf(4 * 1024 * 1024);
   const int fd = old_log.log_stream.descriptor();
   for (uint64_t done = 0; done < pos;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), pos - done));
      pread_exact(fd, buf.data(), n, done, old_log.path());
      log_out.write(buf.data(), n);
      done += n;
   }
   log_out.sync_and_close();
   // The index of the new log, read back through the folder's descriptor too; without blocks it
   // is empty.
   new_file index_out(blocks_fd.fd, temp_name(blocks_fd.fd, blocks_dir, "blocks.index"), index_owner);
   if (num + 1 != old_log.preamble.first_block_num) {
      block_log_data new_log;
      new_log.open_in(blocks_fd.fd, log_out.path());
      new_log.construct_index_into(index_out.descriptor(), index_out.path());
   }
   index_out.sync_and_close();
   commit_staged_pair(blocks_fd.fd, blocks_dir, log_out.path(), index_out.path());
   log_out.keep();
   index_out.keep();

   if (!error.empty()) {
      JX_ILOG("Recovered only up to block number ${num}. The block ${next_num} could not be deserialized from the block log due to error:\n${error_msg}",
              ("num", num)("next_num", num + 1)("error_msg", error));
   } else if (num == stop && pos < old_log.file_size) {
      JX_ILOG("Stopped recovery of block log early at specified block number: ${stop}.", ("stop", stop));
   } else {
      JX_ILOG("Existing block log was undamaged. Recovered all irreversible blocks up to block number ${num}.",
              ("num", num));
   }
   return backup;
}

}  // namespace korvo::chain
