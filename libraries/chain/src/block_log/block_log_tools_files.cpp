// File-level helpers of the offline block log tools: the read-only log view, the
// log-and-index bundle, durable renames and the completion of interrupted rewrites.

#include "block_log_tools_detail.hpp"
#include "block_log_mend_words.hpp"
#include <korvo/chain/block_log_detail.hpp>

#include <jx/io/kept_names.hpp>
#include <jx/io/made_folder.hpp>
#include <jx/io/no_replace_rename.hpp>
#include <jx/io/folder_access.hpp>
#include <jx/io/owner_rights.hpp>
#include <jx/string.hpp>
#include <korvo/chain/block_log_tools.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ios>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::chain {

namespace {
std::atomic<rewrite_step_hook> the_step_hook{nullptr};
}

void set_rewrite_step_hook(rewrite_step_hook hook) noexcept { the_step_hook.store(hook); }

namespace tools_detail {

void step(const char* name) {
   if (auto h = the_step_hook.load()) h(name);
}

std::string path_text(const fs::path& p) { return jx::message_path(p.generic_string()); }

namespace {

/// A failed file call, in the form of every file failure: "cfile: <file> <what>, error: <n> (<reason>)".
[[noreturn]] void fail_errno(const std::string& what, const fs::path& p, int err) {
   throw std::ios_base::failure("cfile: " + path_text(p) + " " + what + ", error: " + std::to_string(err) + " (" +
                                std::strerror(err) + ")");
}

uint64_t le64(const unsigned char* b) {
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
   return v;
}

}  // namespace

// ---- log_view ----

void log_view::open(const fs::path& path) {
   // Opened without waiting: a named pipe would block a plain open.
   auto in = jx::regular_input::open(path);
   adopt(std::move(in), path);
}

void log_view::adopt(jx::regular_input in, const fs::path& path) {
   _file.close();
   if (const auto& reason = in.refusal())
      JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}",
                         ("file", path_text(path))("reason", *reason));
   _file.set_path(path);
   _file.adopt(in.release(), "rb", in.open_error());
   _preamble = block_log_preamble{};
   _proved_end.reset();
   _searches.clear();
   _preamble.read_from(_file, path);
   _first_entry_pos = _file.tellp();
   _file.seek_end(0);
   _file_size = _file.tellp();
}

uint64_t log_view::log_end() const noexcept {
   if (!pruned()) return _file_size;
   return _file_size < 4 ? 0 : _file_size - 4;
}

bool log_view::empty() {
   if (pruned() && (_file_size < _first_entry_pos || _file_size - _first_entry_pos < 4))
      JX_THROW_EXCEPTION(block_log_exception, "Pruned block log ${file} is too short to hold its block count",
                         ("file", path_text(path())));
   const uint64_t end = log_end();
   if (end == _first_entry_pos) return true;
   if (end - _first_entry_pos < min_entry_size)
      JX_THROW_EXCEPTION(block_log_exception,
                         "Block log ${file} holds ${n} bytes after its preamble, too few for one block",
                         ("file", path_text(path()))("n", end - _first_entry_pos));
   return false;
}

uint64_t log_view::read_u64_at(uint64_t pos) {
   if (pos > _file_size || _file_size - pos < 8)
      JX_THROW_EXCEPTION(block_log_exception, "Read outside of file: position ${position}, blknum_offset ${o}, file size ${s}",
                         ("position", pos)("o", 0)("s", _file_size)("file", path_text(path())));
   _file.seek(static_cast<long>(pos));
   unsigned char b[8];
   _file.read(reinterpret_cast<char*>(b), 8);
   return le64(b);
}

uint32_t log_view::read_u32_at(uint64_t pos) {
   if (pos > _file_size || _file_size - pos < 4)
      JX_THROW_EXCEPTION(block_log_exception, "Read outside of file: position ${position}, blknum_offset ${o}, file size ${s}",
                         ("position", pos)("o", 0)("s", _file_size)("file", path_text(path())));
   _file.seek(static_cast<long>(pos));
   unsigned char b[4];
   _file.read(reinterpret_cast<char*>(b), 4);
   return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint32_t log_view::block_num_at(uint64_t position) {
   if (position > _file_size || _file_size - position < 18)
      JX_THROW_EXCEPTION(block_log_exception, "Read outside of file: position ${position}, blknum_offset ${o}, file size ${s}",
                         ("position", position)("o", 14)("s", _file_size)("file", path_text(path())));
   _file.seek(static_cast<long>(position + 14));
   unsigned char b[4];
   _file.read(reinterpret_cast<char*>(b), 4);
   const uint32_t prev = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
   return prev + 1;
}

bool log_view::end_proves() {
   require_blocks();
   if (_proved_end) return true;
   const uint64_t end = log_end();
   const uint64_t pos = read_u64_at(end - 8);
   // The end is whole only when it proves itself: a number that merely lies inside the file
   // is what a log cut inside its last entry (a crash while the node appended) often holds.
   auto num = proved_last_entry(_file.descriptor(), path(), pos, _first_entry_pos, end, first_block_num(), pruned(),
                                &_searches);
   if (num && pruned()) {
      // A pruned log's count of the blocks it still holds must fit them.
      const uint32_t count = read_u32_at(_file_size - 4);
      if (count == 0 || count - 1 > *num - first_block_num()) num.reset();
   }
   if (!num) return false;
   _proved_end.emplace(pos, *num);
   return true;
}

uint64_t log_view::last_entry_offset() {
   if (!end_proves()) {
      const uint64_t end = log_end();
      // What the cut is, and the mend that keeps the whole blocks, costs a search of the log:
      // only a caller that tells it asks for it.
      throw_unproved_end(_file.descriptor(), path(), read_u64_at(end - 8), _first_entry_pos, end, _file_size,
                         first_block_num(), pruned(), &_searches);
   }
   return _proved_end->first;
}

uint32_t log_view::last_block_num() {
   last_entry_offset();
   return _proved_end->second;
}

uint64_t log_view::span_count() {
   if (empty()) return 0;
   const uint32_t last = last_block_num();
   const uint32_t first = first_block_num();
   if (last < first)
      JX_THROW_EXCEPTION(block_log_exception, "Block log ${file} ends with block ${last}, before its first block ${first}",
                         ("file", path_text(path()))("last", last)("first", first));
   return uint64_t(last - first) + 1;
}

uint64_t log_view::entry_count() {
   if (empty()) return 0;
   if (!pruned()) return span_count();
   // Trusted only once the end proved itself, which checks that it fits the blocks.
   last_entry_offset();
   return read_u32_at(_file_size - 4);
}

void log_view::require_blocks() {
   if (empty())
      JX_THROW_EXCEPTION(block_log_exception, "Block log ${file} holds no blocks, only its preamble",
                         ("file", path_text(path())));
}

// ---- log_bundle ----

namespace {

/// The command that makes a blocks directory's index again from its log.
std::string index_mend(const fs::path& index_file) {
   return "brivon-util block-log --blocks-dir " + jx::shell_quoted(index_file.parent_path().string()) + " make-index";
}

/// Refuses a read whose index beside the log this run may read is another account's that it may
/// not read (an earlier build made it private to its maker), naming who mends it: its owner, where
/// that account may read the log and replace the index in its folder, and root. Their make-index
/// gives it the log's group and access, which let this run in.
void refuse_unreadable_index(const jx::walked_path& folder, const fs::path& index_file, const fs::path& log_file) {
   struct stat index_st {}, log_st {};
   if (::fstatat(folder.dir_fd(), index_file.filename().c_str(), &index_st, AT_SYMLINK_NOFOLLOW) != 0 ||
       ::fstatat(folder.dir_fd(), log_file.filename().c_str(), &log_st, AT_SYMLINK_NOFOLLOW) != 0 ||
       !S_ISREG(index_st.st_mode) || index_st.st_uid == ::geteuid())
      return;
   // The log's owner holds its log's group (a team's, given it as one of the team).
   const jx::owner_rights owner = jx::owner_rights::of(
       index_st.st_uid, log_st.st_uid == index_st.st_uid ? log_st.st_gid : static_cast<gid_t>(-1));
   const bool owner_mends = jx::could_read(owner, {log_st.st_uid, log_st.st_gid, log_st.st_mode}) &&
                            jx::folder_access::of(folder.dir_fd()).may_touch(owner, index_st.st_uid);
   // Offered to its owner or root: by a path they walk, not through this run's links.
   std::error_code ec;
   const fs::path whole = jx::path_another_walks(index_file, false).value_or(fs::absolute(index_file, ec));
   const std::string who = owner_mends ? jx::user_name(index_st.st_uid) + " or root" : std::string("root");
   JX_THROW_EXCEPTION(block_log_exception,
                      "cannot read ${index}: it is ${owner}'s, which this run of ${user} may not read, though it may "
                      "read ${log} beside it. Nothing was changed; to give the index its log's group and access, "
                      "run it as ${who}: ${mend}",
                      ("index", path_text(index_file))("owner", jx::user_name(index_st.st_uid))(
                          "user", jx::user_name(::geteuid()))("log", path_text(log_file))("who", who)(
                          "mend", index_mend(ec ? index_file : whole)));
}

}  // namespace

log_bundle::log_bundle(const fs::path& block_dir, bool validate)
    : block_file_name(block_dir / "blocks.log"), index_file_name(block_dir / "blocks.index") {
   // One walk of the folder, both files opened in it: a folder swapped in between cannot pair
   // one folder's log with another's index.
   const jx::walked_path folder = walk_blocks_folder(block_dir, path_text(block_file_name));
   log.adopt(jx::regular_input::open_in(folder, block_file_name), block_file_name);
   jx::regular_input index_input = jx::regular_input::open_in(folder, index_file_name);
   if (!index_input.refusal() && index_input.open_error() == EACCES && log.is_open())
      refuse_unreadable_index(folder, index_file_name, block_file_name);
   // Gone beside its log (removed by hand, as the words about another user's index there say):
   // made again from the log, the step that comes next, named.
   if (!index_input.refusal() && index_input.open_error() == ENOENT)
      JX_THROW_EXCEPTION(block_log_exception,
                         "${index} is missing beside ${log}. To make it again from the log, run: ${mend}",
                         ("index", path_text(index_file_name))("log", path_text(block_file_name))(
                             "mend", index_mend(index_file_name)));
   try {
      index.adopt(std::move(index_input), index_file_name);
   } catch (const block_log_exception& e) {
      // Opened, but cut inside a slot: a crash while the node wrote it.
      if (!index.is_open()) throw;
      JX_THROW_EXCEPTION(block_log_exception,
                         "${what}: it ends inside a slot, as a crash while the node wrote it leaves it. To make it "
                         "again from ${log}, run: ${mend}",
                         ("what", e.top_message())("log", path_text(block_file_name))("mend", index_mend(index_file_name)));
   }
   if (log.pruned()) {
      // An index that no longer fits the pruned log (its mend stopped before make-index) is what
      // the vacuum this refusal asks for would refuse first: told first, where no node writes
      // the log, by its count of slots and its last one, as the node's open tells it.
      std::string misfit;
      try {
         // A torn end is told by the vacuum's own open; what the cut is is not searched for here.
         if (!log.empty() && log.end_proves()) {
            const uint64_t span = log.span_count();
            if (index.entry_count() != span)
               misfit = "It holds " + std::to_string(index.entry_count()) + " slots where the blocks " +
                        std::to_string(log.first_block_num()) + " to " + std::to_string(log.last_block_num()) +
                        " of " + path_text(block_file_name) + " need " + std::to_string(span);
            else if (const uint64_t last = index.read_entry(span - 1); last != log.last_entry_offset())
               misfit = "Its last slot gives block " + std::to_string(log.last_block_num()) + " the start " +
                        std::to_string(last) + ", where its entry in " + path_text(block_file_name) + " starts at " +
                        std::to_string(log.last_entry_offset());
         }
      } catch (const std::exception&) {
         misfit.clear();  // a log whose end does not prove itself is told by the vacuum's own open
      }
      if (!misfit.empty() &&
          being_written_by(log.file().descriptor(), block_file_name, log.file_size()).is == log_writer::state::none)
         throw_invalid_index(index_file_name, block_dir, misfit);
      JX_THROW_EXCEPTION(block_log_unsupported_version,
                         "Block log is currently in pruned format, it must be vacuumed before doing this operation", );
   }
   if (validate) validate_index();
}

void log_bundle::validate_index() {
   const uint64_t log_blocks = log.entry_count();
   const uint64_t index_blocks = index.entry_count();
   if (log_blocks != index_blocks)
      JX_THROW_EXCEPTION(block_log_exception,
                         "${block_file_name} says it has ${log_num_blocks} blocks which disagrees with ${index_num_blocks} indicated by ${index_file_name}. "
                         "To make the index again from the log, run: ${mend}",
                         ("block_file_name", block_file_name.string())("log_num_blocks", uint32_t(log_blocks))(
                             "index_num_blocks", uint32_t(index_blocks))("index_file_name", index_file_name.string())(
                             "mend", index_mend(index_file_name)));
   // The node's open compares the last slot with the log's last entry: every tool that reads the
   // pair refuses what it refuses, as the index's damage.
   if (index_blocks != 0)
      check_index_end(block_file_name, log.last_entry_offset(), index_file_name, index.read_entry(index_blocks - 1),
                      block_file_name.parent_path());
}

uint64_t log_bundle::index_slot(uint64_t n) {
   if (n >= index.entry_count())
      JX_THROW_EXCEPTION(block_log_exception, "Index slot ${n} lies beyond the ${count} slots of ${file}",
                         ("n", n)("count", index.entry_count())("file", path_text(index_file_name)));
   return index.read_entry(n);
}

// ---- durable file steps ----

void fsync_file(const fs::path& p) {
   // Never waits: a pipe or a device moved in over the name is refused, not waited on, and
   // a terminal does not become the controlling terminal of the process.
   auto file = jx::regular_input::open(p);
   if (const auto& reason = file.refusal())
      JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}", ("file", path_text(p))("reason", *reason));
   if (!file.is_open()) fail_errno("unable to open for sync", p, file.open_error());
   fsync_descriptor(file.fd(), p);
}

void fsync_descriptor(int fd, const fs::path& p) {
   if (::fsync(fd) != 0) fail_errno("unable to sync", p, errno);
}

void refuse_change_in_place_of_shared(const std::vector<std::pair<int, fs::path>>& files, const std::string& act,
                                      const std::string& rerun) {
   struct shared_file {
      int fd;
      fs::path shown, named;
      uint64_t others;
   };
   std::vector<shared_file> shared;
   for (const auto& [fd, p] : files) {
      uint64_t others = 0;
      try {
         others = jx::other_names_of(fd, p);
      } catch (const jx::look_failure& e) {
         fail_errno("unable to examine", p, e.code().value());
      }
      if (others == 0) continue;
      // Named absolutely, so that the words reach the file from wherever they are pasted.
      std::error_code ec;
      const fs::path whole = fs::absolute(p, ec);
      shared.push_back({fd, p, ec ? p : whole, others});
   }
   if (shared.empty()) return;
   const auto others_text = [](uint64_t others) {
      return others == 1 ? std::string("another name") : std::to_string(others) + " other names";
   };
   // Every shared file the act would change is given a file of its own by one paste: a rerun
   // after the words for one alone would be refused again for the next.
   std::string which = path_text(shared.front().shown) + " has " + others_text(shared.front().others);
   std::string words;
   for (size_t i = 0; i < shared.size(); ++i) {
      if (i > 0)
         which += (i + 1 == shared.size() ? " and " : ", ") + path_text(shared[i].shown) + " has " +
                  others_text(shared[i].others);
      words += own_file_words(shared[i].named, shared[i].fd, !rerun.empty() || i + 1 < shared.size());
   }
   words += rerun;
   // Whose run of the copies keeps every file's owner: the first of them it would not keep says so.
   std::string run = "run: " + words;
   for (const auto& f : shared)
      if (std::string judged = run_words(f.named, f.fd, words); judged != run) {
         run = std::move(judged);
         break;
      }
   const bool one = shared.size() == 1;
   const std::string own = std::string(one ? "a copy of it" : "for each, a copy of it") +
                           " with its owner, group, mode, times and ACL, synced and renamed over it; the other names "
                           "keep the bytes they show";
   const std::string folder_own = one ? "a file of its own" : "files of its own";
   const std::string mend =
       rerun.empty() ? "give this folder " + folder_own + " (" + own + "), then run the command again. To give it " +
                       (one ? "one, " : "them, ") + run
                     : "to give this folder " + folder_own + " (" + own + ") and run the command again, " + run;
   JX_THROW_EXCEPTION(block_log_exception,
                      "${which} (a hard-link copy's, as cp -al or rsync --link-dest make): ${act} would change " +
                          std::string(one ? "it" : "them") +
                          " in place under every name, and a file another name shows is never changed in place. "
                          "Nothing was changed; ${mend}",
                      ("which", which)("file", path_text(shared.front().shown))("act", act)("mend", mend));
}

void refuse_change_in_place_of_shared(int fd, const fs::path& p, const std::string& act, const std::string& rerun) {
   refuse_change_in_place_of_shared({{fd, p}}, act, rerun);
}

void truncate_descriptor(int fd, uint64_t size, const fs::path& p) {
   refuse_change_in_place_of_shared(fd, p, "its cut to " + std::to_string(size) + " bytes");
   int r;
   do r = ::ftruncate(fd, static_cast<off_t>(size));
   while (r != 0 && errno == EINTR);
   if (r != 0) fail_errno("unable to truncate to " + std::to_string(size) + " bytes", p, errno);
}

void fsync_dir(const fs::path& dir) {
   const fs::path d = dir.empty() ? fs::path(".") : dir;
   const int fd = jx::open_walked_folder(d, O_RDONLY | O_DIRECTORY);
   if (fd == -1) fail_errno("unable to open directory for sync", d, errno);
   const int r = ::fsync(fd);
   const int err = errno;
   ::close(fd);
   if (r != 0) fail_errno("unable to sync directory", d, err);
}

void fsync_dir(int dir_fd, const fs::path& dir) {
   if (::fsync(dir_fd) != 0) fail_errno("unable to sync directory", dir, errno);
}

folder_fd::~folder_fd() {
   if (_fd != -1) ::close(_fd);
}

folder_fd& folder_fd::operator=(folder_fd&& o) noexcept {
   if (this != &o) {
      if (_fd != -1) ::close(_fd);
      _fd = std::exchange(o._fd, -1);
   }
   return *this;
}

folder_fd open_folder_in(int dir_fd, const fs::path& rel, const fs::path& shown) {
   folder_fd at(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
   if (at.get() == -1) fail_errno("unable to open the folder", shown, errno);
   for (const auto& part : rel) {
      if (part.empty() || part == ".") continue;
      if (part == "..") fail_errno("unable to open the folder", shown, EINVAL);
      folder_fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() == -1) fail_errno("unable to open the folder", shown, errno);
      at = std::move(next);
   }
   return at;
}

folder_fd open_folder(const fs::path& dir) {
   folder_fd fd(jx::open_walked_folder(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY));
   if (fd.get() == -1) fail_errno("unable to open the folder", dir, errno);
   return fd;
}

namespace {

[[noreturn]] void never_replaced(const fs::path& to) {
   JX_THROW_EXCEPTION(block_log_exception, "${file} already exists and is never replaced", ("file", path_text(to)));
}

}  // namespace

void rename_no_replace(const fs::path& from, const fs::path& to) {
   if (jx::rename_without_replacing(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) == 0) return;
   if (errno == EEXIST) never_replaced(to);
   fail_errno("unable to rename to " + path_text(to), from, errno);
}

void refuse_another_s_name(int dir_fd, const fs::path& p) {
   std::optional<jx::foreign_name> found;
   try {
      found = jx::foreign_name_at(dir_fd, p.filename().string(), p);
   } catch (const jx::look_failure& e) {
      fail_errno("unable to examine", p, e.code().value());
   }
   if (found)
      JX_THROW_EXCEPTION(block_log_exception, "refusing to write ${file}: ${why}",
                         ("file", path_text(p))("why", jx::foreign_name_text(*found)));
}

jx::folder_access access_of_open_folder(int dir_fd, const fs::path& dir) {
   try {
      return jx::folder_access::of(dir_fd);
   } catch (const std::system_error& e) {
      fail_errno("unable to examine the access of", dir, e.code().value());
   }
}

void refuse_names_not_to_touch(const fs::path& dir, const std::vector<fs::path>& names, const std::string& instead,
                               const std::string& command) {
   const folder_fd at(jx::open_walked_folder(dir.empty() ? fs::path(".") : dir, O_PATH | O_DIRECTORY));
   if (at.get() == -1) {
      if (errno == ENOENT) return;
      fail_errno("unable to open the folder", dir, errno);
   }
   const jx::folder_access folder = access_of_open_folder(at.get(), dir);
   const jx::owner_rights mine = jx::own_rights();
   // A folder this run may not write at all is told by what it writes first (its lock): its
   // names are not even looked at.
   if (!folder.lets_write(mine)) return;
   for (const auto& p : names) {
      struct stat st {};
      if (::fstatat(at.get(), p.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
         if (errno == ENOENT) continue;
         fail_errno("unable to examine", p, errno);
      }
      // The command is offered only where it reads the part's owner's own log: run as that owner
      // or as root, another's command would replace the very part it was kept from with the data
      // of a log not that owner's.
      const bool owners_own = jx::is_worked_for(st.st_uid);
      if (const auto refusal =
              jx::kept_name_refusal(folder, mine, st, p, dir, instead, owners_own ? command : std::string(), true))
         JX_THROW_EXCEPTION(block_log_exception, "${why}", ("why", *refusal));
      // And only a file this run may write itself is replaced: no one is offered the command, as
      // its run would put another's data in that file.
      std::optional<std::string> unwritable;
      try {
         if (S_ISREG(st.st_mode)) unwritable = jx::unwritable_file_refusal(at.get(), {p}, false, instead, "", false);
      } catch (const jx::look_failure& e) {
         fail_errno("unable to read who may write", e.file(), e.code().value());
      }
      if (unwritable) JX_THROW_EXCEPTION(block_log_exception, "${why}", ("why", *unwritable));
   }
}

void rename_no_replace(int from_dir_fd, const fs::path& from, int to_dir_fd, const fs::path& to) {
   refuse_another_s_name(to_dir_fd, to);
   const fs::path from_name = from.filename(), to_name = to.filename();
   if (jx::rename_without_replacing(from_dir_fd, from_name.c_str(), to_dir_fd, to_name.c_str()) == 0) return;
   if (errno == EEXIST) never_replaced(to);
   fail_errno("unable to rename to " + path_text(to), from, errno);
}

void rename_over(int from_dir_fd, const fs::path& from, int to_dir_fd, const fs::path& to) {
   refuse_another_s_name(to_dir_fd, to);
   if (::renameat(from_dir_fd, from.filename().c_str(), to_dir_fd, to.filename().c_str()) != 0)
      fail_errno("unable to rename to " + path_text(to), from, errno);
}

void remove_file_at(int dir_fd, const fs::path& p) {
   if (::unlinkat(dir_fd, p.filename().c_str(), 0) == 0 || errno == ENOENT) return;
   JX_THROW_EXCEPTION(block_log_exception, "Unable to remove ${file}: ${why}", ("file", path_text(p))("why", std::strerror(errno)));
}

void remove_folder_at(int parent_fd, const fs::path& dir, int held_fd) {
   const fs::path name = dir.filename();
   folder_fd opened;
   if (held_fd == -1) {
      opened = folder_fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (opened.get() == -1) {
         if (errno == ENOENT) return;
         // A link or a file put at its name is removed itself, never followed.
         if ((errno == ELOOP || errno == ENOTDIR) && (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT))
            return;
         JX_THROW_EXCEPTION(block_log_exception, "Unable to remove the work folder ${dir}: ${why}",
                            ("dir", path_text(dir))("why", std::strerror(errno)));
      }
   }
   // Emptied through its descriptor, and its name removed only while that name stands for it: a
   // folder or link exchanged in at the name since it was opened is never entered nor removed.
   if (const int err = jx::remove_made_folder(parent_fd, name.c_str(), held_fd == -1 ? opened.get() : held_fd))
      JX_THROW_EXCEPTION(block_log_exception, "Unable to remove the work folder ${dir}: ${why}",
                         ("dir", path_text(dir))("why", std::strerror(err)));
}

std::vector<std::string> names_in(int dir_fd, const fs::path& dir) {
   // Listed through a descriptor of its own: the listing's offset is never the caller's.
   const int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
   if (fd == -1) fail_errno("unable to list", dir, errno);
   DIR* listing = ::fdopendir(fd);
   if (listing == nullptr) {
      const int err = errno;
      ::close(fd);
      fail_errno("unable to list", dir, err);
   }
   std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, &::closedir);
   // A duplicate shares the offset of the descriptor it was made from: read from the start.
   ::rewinddir(listing);
   std::vector<std::string> names;
   for (;;) {
      errno = 0;
      const dirent* e = ::readdir(listing);
      if (e == nullptr) {
         if (errno != 0) fail_errno("unable to list", dir, errno);
         break;
      }
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
   }
   return names;
}

void preserve_copy(const fs::path& from, const fs::path& to) {
   auto in = jx::regular_input::open(from);
   if (const auto& reason = in.refusal())
      JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}", ("file", path_text(from))("reason", *reason));
   // What the link would have said of a missing file.
   if (!in.is_open()) fail_errno("unable to link to " + path_text(to), from, in.open_error());
   preserve_copy(in.fd(), from, to);
}

namespace {

/// The copy of preserve_copy, where no second name was made: into the folder open as
/// `to_dir_fd`, or, with AT_FDCWD, into the folder `to` names.
void copy_preserved(int from_fd, const struct stat& held, const fs::path& from, int to_dir_fd, const fs::path& to);

}  // namespace

void preserve_copy(int from_fd, const fs::path& from, const fs::path& to) {
   struct stat held {};
   if (::fstat(from_fd, &held) != 0) fail_errno("unable to stat", from, errno);
   if (::link(from.c_str(), to.c_str()) == 0) {
      // The name may have been given to another file since `from_fd` was judged: the link
      // stands only when it is that file, else its bytes are copied from the descriptor.
      // A look that fails tells nothing of what stands there: nothing is removed on it.
      struct stat linked {};
      const int looked = jx::look_walked(to, linked, false) == 0 ? 0 : errno;
      if (looked == 0 && linked.st_dev == held.st_dev && linked.st_ino == held.st_ino) return;
      if (looked != 0 && looked != ENOENT) fail_errno("unable to stat", to, looked);
      if (looked == 0 && ::unlink(to.c_str()) != 0) fail_errno("unable to remove", to, errno);
   } else {
      const int err = errno;
      if (err == EEXIST) never_replaced(to);
      if (err != EXDEV && err != EPERM && err != ENOTSUP) fail_errno("unable to link to " + path_text(to), from, err);
   }
   copy_preserved(from_fd, held, from, AT_FDCWD, to);
}

void preserve_copy(int from_fd, int from_dir_fd, const fs::path& from, int to_dir_fd, const fs::path& to) {
   refuse_another_s_name(to_dir_fd, to);
   struct stat held {};
   if (::fstat(from_fd, &held) != 0) fail_errno("unable to stat", from, errno);
   const fs::path from_name = from_dir_fd == AT_FDCWD ? from : from.filename(), to_name = to.filename();
   if (::linkat(from_dir_fd, from_name.c_str(), to_dir_fd, to_name.c_str(), 0) == 0) {
      // As above: the second name stands only when it is the file judged.
      struct stat linked {};
      const int looked = ::fstatat(to_dir_fd, to_name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
      if (looked == 0 && linked.st_dev == held.st_dev && linked.st_ino == held.st_ino) return;
      if (looked != 0 && looked != ENOENT) fail_errno("unable to stat", to, looked);
      if (looked == 0 && ::unlinkat(to_dir_fd, to_name.c_str(), 0) != 0) fail_errno("unable to remove", to, errno);
   } else {
      const int err = errno;
      if (err == EEXIST) never_replaced(to);
      if (err != EXDEV && err != EPERM && err != ENOTSUP) fail_errno("unable to link to " + path_text(to), from, err);
   }
   copy_preserved(from_fd, held, from, to_dir_fd, to);
}

namespace {

void copy_preserved(int from_fd, const struct stat& held, const fs::path& from, int to_dir_fd, const fs::path& to) {
   // Another file system (or another file under the name): a complete, synced copy of the
   // judged file, put at the name only where nothing stands. Its temporary is locked while
   // written and removed at a termination signal, so the copy of a whole log that a kill cuts
   // short is judged abandoned and removed by the next trim.
   jx::durable_file_options options;
   options.follow_links = false;
   options.replace_existing = false;
   // A second name keeps the owner, group and mode of the file it names; so does the copy.
   options.owner = jx::file_owner::of_replaced(held, held.st_mode & 0777);
   if (const int err = options.owner->carry_access_acl_of(from_fd)) fail_errno("unable to read the access ACL of", from, err);
   // Made through the folder the second name was tried in: a folder swapped for a link since
   // gets nothing of the copy.
   jx::durable_file_writer out = to_dir_fd == AT_FDCWD ? jx::durable_file_writer(to, options)
                                                       : jx::durable_file_writer(to_dir_fd, to.filename().string(), to, options);
   const uint64_t size = static_cast<uint64_t>(held.st_size);
   std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(size, 4 * 1024 * 1024)));
   for (uint64_t done = 0; done < size;) {
      const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
      pread_exact(from_fd, chunk.data(), len, done, from);
      out.write(chunk.data(), len);
      done += len;
   }
   out.commit();
   step("file synced");
}

}  // namespace

fs::path temp_name(int dir_fd, const fs::path& dir, const std::string& stem) {
   static thread_local std::mt19937_64 gen(std::random_device{}());
   static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
   for (int attempt = 0; attempt < 100; ++attempt) {
      std::string s = "." + stem + ".tmp-";
      for (int i = 0; i < 8; ++i) s += digits[gen() % 36];
      // Looked for in the folder it is made in; the make (O_EXCL) is what holds the name.
      struct stat st {};
      if (::fstatat(dir_fd, s.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (errno != ENOENT) fail_errno("unable to examine", dir / s, errno);
      return dir / s;
   }
   JX_THROW_EXCEPTION(block_log_exception, "No free temporary name in ${dir}", ("dir", path_text(dir)));
}

void remove_quietly(const fs::path& p) noexcept {
   std::error_code ec;
   fs::remove(p, ec);
}

void copy_range(jx::cfile& in, uint64_t from, jx::cfile& out, uint64_t n) {
   in.seek_end(0);
   const uint64_t size = in.tellp();
   if (from > size || size - from < n)
      JX_THROW_EXCEPTION(block_log_exception, "Read outside of file: position ${position}, blknum_offset ${o}, file size ${s}",
                         ("position", from)("o", n)("s", size)("file", path_text(in.path())));
   in.seek(static_cast<long>(from));
   copy_file_content(in, out, n);
}

void commit_staged_pair(const fs::path& dir, const fs::path& new_log, const fs::path& new_index) {
   const folder_fd at = open_folder(dir);
   commit_staged_pair(at.get(), dir, new_log, new_index);
}

void commit_staged_pair(int dir_fd, const fs::path& dir, const fs::path& new_log, const fs::path& new_index) {
   const fs::path staged_log = dir / staged_log_name;
   const fs::path staged_index = dir / staged_index_name;
   // The new files lie in `dir`: each step acts in the folder opened here, once.
   step("pair to stage");
   rename_over(dir_fd, new_index, dir_fd, staged_index);
   fsync_dir(dir_fd, dir);
   step("staged index");
   // The staged log is the mark of a complete new pair: from here on it is rolled forward.
   rename_over(dir_fd, new_log, dir_fd, staged_log);
   fsync_dir(dir_fd, dir);
   step("staged log");
   rename_over(dir_fd, staged_index, dir_fd, dir / "blocks.index");
   step("index in place");
   rename_over(dir_fd, staged_log, dir_fd, dir / "blocks.log");
   step("log in place");
   fsync_dir(dir_fd, dir);
}

}  // namespace tools_detail

using namespace tools_detail;

void copy_file_content(jx::cfile& in, jx::cfile& out, uint64_t size) {
   const uint64_t p = in.tellp();
   in.seek_end(0);
   const uint64_t e = in.tellp();
   in.seek(static_cast<long>(p));
   uint64_t n = e > p ? std::min(size, e - p) : 0;
   constexpr uint64_t chunk_size = 4 * 1024 * 1024;
   std::vector<char> buf(static_cast<size_t>(std::min(n, chunk_size)));
   while (n != 0) {
      const size_t chunk = static_cast<size_t>(std::min(n, chunk_size));
      in.read(buf.data(), chunk);
      out.write(buf.data(), chunk);
      n -= chunk;
   }
}

namespace tools_detail {

void folder_lost_as_made(const fs::path& dir) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "Unable to create the folder ${dir}: something else was put at its name as it was made; "
                      "nothing was changed",
                      ("dir", path_text(dir)));
}

made_folders::made_folders(const fs::path& dir) {
   std::vector<fs::path> missing;
   for (fs::path p = dir; !p.empty() && !jx::stands_at(p); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
   }
   if (missing.empty()) return;
   try {
      // The nearest folder that stands, judged and opened once (a relative start: the working
      // folder, which no swap moves); each missing one is made in the one made before it.
      const fs::path start = missing.back().parent_path();
      int parent = AT_FDCWD;
      if (!start.empty()) {
         parent = jx::open_walked_folder(start, O_RDONLY | O_DIRECTORY);
         if (parent == -1) fail_errno("unable to open the folder", start, errno);
         _fds.push_back(parent);
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
         const fs::path name = it->filename();
         if (name.empty() || name == ".") continue;  // "out/", "out/.": the folder before it
         // Nothing made in a folder another user made in a public one, nor in one made there since.
         refuse_another_s_name(parent, *it);
         // Given its owner and access before it takes its name: a run stopped at any instant
         // leaves no folder there that the folder's other accounts cannot use.
         bool lost = false;
         int fd = make_given_folder(parent, *it, 0777, false, &give_made_folder_its_access, &lost);
         const bool made_here = fd != -1;
         if (!made_here && lost) folder_lost_as_made(*it);
         if (!made_here && errno != EEXIST) fail_errno("unable to create the folder", *it, errno);
         if (!made_here) {
            refuse_another_s_name(parent, *it);
            // The folder at that name, never a link put there since.
            fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd == -1) fail_errno("unable to open the folder", *it, errno);
         }
         _fds.push_back(fd);
         if (made_here) {
            _made.insert(_made.begin(), made{*it, parent, fd});
            step("folder made");
         }
         parent = fd;
      }
   } catch (...) {
      remove_made();
      throw;
   }
}

made_folders::~made_folders() { remove_made(); }

void made_folders::keep() noexcept {
   _made.clear();
   close_all();
}

void made_folders::close_all() noexcept {
   for (const int fd : _fds) ::close(fd);
   _fds.clear();
}

void made_folders::remove_made() noexcept {
   // rmdir removes only an empty folder: whatever came into one meanwhile keeps it. The one
   // exception is the lock file a failed lock of the deepest folder made there, removed only
   // while this process holds its lock: another process may have locked it since, and keeps it.
   for (const auto& m : _made) {
      const std::string name = m.path.filename().string();
      if (::unlinkat(m.parent_fd, name.c_str(), AT_REMOVEDIR) == 0) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) break;
      if (&m != &_made.front() || !only_a_lock_file(m.fd)) break;
      if (!jx::directory_lock::remove_unheld(m.fd, blocks_dir_lock::file_name) ||
          ::unlinkat(m.parent_fd, name.c_str(), AT_REMOVEDIR) != 0)
         break;
   }
   _made.clear();
   close_all();
}

bool made_folders::only_a_lock_file(int fd) noexcept {
   try {
      const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (listed == -1) return false;
      DIR* d = ::fdopendir(listed);
      if (d == nullptr) {
         ::close(listed);
         return false;
      }
      bool only_lock = false, other = false;
      errno = 0;
      while (const dirent* e = ::readdir(d)) {
         const std::string name = e->d_name;
         if (name == "." || name == "..") continue;
         if (name == blocks_dir_lock::file_name) only_lock = true;
         else other = true;
      }
      const bool listed_whole = errno == 0;
      ::closedir(d);
      if (!listed_whole || other || !only_lock) return false;
      // Whether another process holds it is told by the lock taken to remove it.
      return true;
   } catch (...) {
      return false;
   }
}

namespace {

/// The directory last settled by this thread, and what that changed there.
struct settled_record {
   fs::path dir;
   std::string what;
};
thread_local settled_record last_settled;

}  // namespace

void forget_settled(const fs::path& dir) { last_settled = settled_record{dir.lexically_normal(), {}}; }

void note_settled(const fs::path& dir, const std::string& what) {
   if (last_settled.dir != dir.lexically_normal()) forget_settled(dir);
   last_settled.what += (last_settled.what.empty() ? "" : "; ") + what;
}

std::string take_settled(const fs::path& dir) {
   if (last_settled.dir != dir.lexically_normal()) return {};
   return std::exchange(last_settled, settled_record{}).what;
}

bool settle_staged_rewrite(const fs::path& dir) {
   const fs::path staged_log = dir / staged_log_name;
   const fs::path staged_index = dir / staged_index_name;
   // Looked at and settled in the folder opened here, once.
   const folder_fd at = open_folder(dir);
   auto stands = [&](const fs::path& p) {
      struct stat st {};
      if (::fstatat(at.get(), p.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
      if (errno != ENOENT) fail_errno("unable to examine", p, errno);
      return false;
   };
   const bool log_staged = stands(staged_log), index_staged = stands(staged_index);
   bool done = false;
   if (log_staged || index_staged) step("staged pair looked at");
   if (log_staged) {
      if (index_staged) rename_over(at.get(), staged_index, at.get(), dir / "blocks.index");
      rename_over(at.get(), staged_log, at.get(), dir / "blocks.log");
      fsync_dir(at.get(), dir);
      step("staged pair settled");
      JX_ILOG("Completed the interrupted rewrite of ${dir}", ("dir", path_text(dir)));
      note_settled(dir, "the interrupted rewrite of " + path_text(dir) + " was completed: its new pair is in place");
      done = true;
   } else if (index_staged) {
      remove_file_at(at.get(), staged_index);
      fsync_dir(at.get(), dir);
      JX_ILOG("Discarded the incomplete rewrite of ${dir}; its block log is unchanged", ("dir", path_text(dir)));
      note_settled(dir, "the incomplete rewrite of " + path_text(dir) + " was discarded: its block log is unchanged");
      done = true;
   }
   return done;
}

}  // namespace tools_detail

blocks_dir_lock lock_source(const fs::path& dir) {
   blocks_dir_lock lock(dir, blocks_dir_lock::purpose::reading);
   settle_and_share_source(lock, dir);
   return lock;
}

void settle_and_share_source(blocks_dir_lock& lock, const fs::path& dir) {
   if (lock.exclusive() || !jx::is_directory_at(dir)) {
      finish_interrupted_rewrite(dir);
      // Settled: from here on it is only read, and other readers may read it beside this one.
      lock.share();
   } else {
      // Read where it may not be changed: a stopped run there is told, never settled or read past.
      refuse_unfinished_operation(dir);
   }
}

bool finish_interrupted_rewrite(const fs::path& dir) {
   // A look that fails is no answer: it stops here, before anything is settled or skipped.
   if (!jx::is_directory_at(dir)) return false;
   // Only what a process that is gone left behind is settled.
   const blocks_dir_lock lock(dir);
   // Opened before anything is settled: the temporaries are listed and removed in this folder.
   const folder_fd at = open_folder(dir);
   forget_settled(dir);
   bool done = settle_staged_rewrite(dir);
   if (finish_interrupted_operation(dir)) done = true;
   if (remove_temporaries(at.get(), dir)) done = true;
   return done;
}

}  // namespace korvo::chain
