#include <korvo/chain/blocks_dir_lock.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/io/file_look.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/folder_access.hpp>
#include <jx/io/owner_rights.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/string.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <time.h>
#include <unistd.h>

namespace korvo::chain {

namespace {

// Nothing in a blocks folder is offered for removal while another process holds its lock.
[[maybe_unused]] const bool lock_file_noted = (jx::note_folder_lock_file(blocks_dir_lock::file_name), true);
// A blocks folder's lock file lets no one open it who may not read the log.
[[maybe_unused]] const bool guarded_noted =
    (jx::directory_lock::note_guarded_file(blocks_dir_lock::file_name, "blocks.log"), true);

/// Whether a lock refused at its lock file for `err` is one that this user may not write (a
/// read-only mount, another user's file or folder), where a reader still reads.
bool may_not_write(const jx::directory_lock::failure& e) {
   const int err = e.code().value();
   return e.where() == jx::directory_lock::failure::step::open_lock_file &&
          (err == EACCES || err == EPERM || err == EROFS);
}

/// Whether this process is a member of the group `gid` (its own or a supplementary one).
bool member_of(gid_t gid) {
   if (::getegid() == gid) return true;
   const int n = ::getgroups(0, nullptr);
   if (n <= 0) return false;
   std::vector<gid_t> groups(static_cast<size_t>(n));
   const int got = ::getgroups(n, groups.data());
   return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

/// Whether this run's account owns the folder `dir` itself (`name` empty) or the regular file
/// `name` in it, looked at by its own name there, a link not followed (a look that fails: not
/// known to).
bool owns(const std::filesystem::path& dir, const char* name = "") {
   int fd = -1;
   try {
      fd = jx::open_walked_folder(dir, O_PATH | O_DIRECTORY);
   } catch (const std::exception&) {
      return false;
   }
   struct stat st {};
   const bool looked = fd != -1 && (*name == '\0' ? ::fstat(fd, &st) == 0
                                                  : ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                                        S_ISREG(st.st_mode));
   if (fd != -1) ::close(fd);
   return looked && st.st_uid == ::geteuid();
}

std::string group_text(gid_t gid) {
   struct group gr {};
   struct group* found = nullptr;
   std::vector<char> buf(16384);
   const std::string number = "gid " + std::to_string(gid);
   if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr || found->gr_name == nullptr)
      return number;
   return std::string(found->gr_name) + " (" + number + ")";
}

/// The shared lock of `dir` for a reader: taken where no one holds it whole; where another
/// reader holds it whole only to settle the folder before it shares it, waited for, saying so at
/// once, until the clock `now` has moved blocks_dir_lock::most_waited_for_a_reader since the first
/// look (however long each look and each pause took), and taken then. Empty where a writer holds
/// it (or that reader never shares it: `settling` then says so). Throws `failure` as
/// try_lock_shared does (ENOENT at the lock file: it is gone).
std::optional<jx::directory_lock> share_beside_readers(const std::filesystem::path& dir, const std::string& file_name,
                                                       bool& settling, const blocks_dir_lock::clock& now) {
   // 1 ms, growing to 50 ms between tries.
   long step_ns = 1000 * 1000;
   std::optional<std::chrono::steady_clock::time_point> since;
   bool told = false;
   settling = false;
   while (true) {
      if (auto lock = jx::directory_lock::try_lock_shared(dir, file_name)) return lock;
      using holder = jx::directory_lock::whole_holder;
      const holder whole = jx::directory_lock::look_at_whole_holder(dir, file_name);
      settling = whole == holder::settling_reader;
      // No one holds it whole any more: the reader that refused the try has shared it, or let it
      // go, since. Tried again, as beside a reader that still settles.
      if (!settling && whole != holder::none) return std::nullopt;
      const auto at = now();
      if (!since) since = at;
      else if (at - *since >= blocks_dir_lock::most_waited_for_a_reader) return std::nullopt;
      if (settling && !told) {
         told = true;
         JX_WLOG("Waiting for another reader of the blocks directory ${dir} (a block-log command that only reads it), "
                 "which holds its lock file ${file} whole while it settles a run stopped there, to let other readers "
                 "in beside it; waiting 20 minutes at most",
                 ("dir", dir.generic_string())("file", (dir / file_name).generic_string()));
      }
      const timespec pause{0, step_ns};
      ::nanosleep(&pause, nullptr);
      step_ns = std::min(step_ns * 2, 50L * 1000 * 1000);
   }
}

/// Whether `e` says the lock file was not there to open (removed by hand, or by an earlier build).
bool lock_file_gone(const jx::directory_lock::failure& e) {
   return e.code().value() == ENOENT && e.where() == jx::directory_lock::failure::step::open_lock_file;
}

[[noreturn]] void refuse_in_use(const std::filesystem::path& dir, bool settling) {
   if (settling)
      JX_THROW_EXCEPTION(block_log_exception,
                         "The blocks directory ${dir} is held by another reader (a block-log command that only reads "
                         "it) that settles a run stopped there and has not let other readers in for 20 minutes; let "
                         "it finish, or stop it, then run this command again. Nothing was changed",
                         ("dir", dir.generic_string()));
   JX_THROW_EXCEPTION(block_log_exception,
                      "The blocks directory ${dir} is in use by another process (a running node or another block-log "
                      "command that changes it); stop that process first. Nothing was changed",
                      ("dir", dir.generic_string()));
}

/// Whether this user may list the folder `dir` (a look that fails otherwise throws, as the walk).
bool listable(const std::filesystem::path& dir) {
   const int fd = jx::open_walked_folder(dir, O_RDONLY | O_DIRECTORY);
   if (fd != -1) {
      ::close(fd);
      return true;
   }
   if (errno == EACCES) return false;
   JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                      ("dir", dir.generic_string())("why", std::string(std::strerror(errno))));
}

/// Whether a lock file a reader makes in `dir`, where none stands, serves `owner`, the account
/// whose log it reads there (worked_for_kept_out_of): in a folder that is not that account's
/// (a team's), made with the folder's group, its ACL's entries and the read and write the folder
/// gives each, or read and write for everyone where everyone writes there
/// (jx::directory_lock's lock_file_owner), it serves every account the folder lets write, by
/// its group or its ACL's entries, that account among them. In that account's own
/// folder its commands judge another's name there, and the reader makes none.
bool made_lock_file_serves(const std::filesystem::path& dir, uid_t owner) {
   const int fd = jx::open_walked_folder(dir, O_PATH | O_DIRECTORY);
   if (fd == -1)
      JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                         ("dir", dir.generic_string())("why", std::string(std::strerror(errno))));
   struct stat st {};
   std::optional<jx::folder_access> folder;
   try {
      folder = jx::folder_access::of(fd);
   } catch (const std::system_error& e) {
      ::close(fd);
      JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                         ("dir", dir.generic_string())("why", std::string(e.what())));
   }
   const bool looked = ::fstat(fd, &st) == 0;
   const int err = errno;
   ::close(fd);
   if (!looked)
      JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                         ("dir", dir.generic_string())("why", std::string(std::strerror(err))));
   if (folder->owner == owner) return false;
   const auto account = jx::worked_for_in(st);
   const jx::owner_rights rights = jx::owner_rights::of(owner, account ? account->second : static_cast<gid_t>(-1));
   if (folder->everyone_writes()) return true;
   // A lock file made here gives read and write to each class the folder lets write, that
   // account's among them: by a named entry of the folder's ACL (which any maker carries), or
   // by the folder's group (given only by one of it; the account gets it as one of it).
   if (!folder->lets_write(rights)) return false;
   constexpr mode_t write_search = 03;
   const auto named_user = std::find_if(folder->users.begin(), folder->users.end(),
                                        [&](const jx::folder_access::entry& e) { return e.id == owner; });
   if (named_user != folder->users.end()) return true;
   if (std::any_of(folder->groups.begin(), folder->groups.end(), [&](const jx::folder_access::entry& e) {
          return (e.perm & write_search) == write_search && jx::is_member(rights, e.id);
       }))
      return true;
   return member_of(folder->group) && jx::is_member(rights, folder->group);
}

/// The lock file `file_name` of the folder `dir` (`lock_file`) as words offered to another account name it,
/// shell-quoted: by a path that account walks (jx::path_another_walks), else by this user's own,
/// with `note` telling that it must be reached another way.
std::string offered_lock_file(const std::filesystem::path& dir, const std::string& file_name,
                              const std::string& lock_file, std::string& note) {
   if (const auto walked = jx::path_another_walks(dir / file_name, false)) {
      note.clear();
      return jx::shell_quoted(walked->generic_string());
   }
   note = " (" + lock_file + " is named by the path this command was given, which no path the system gives could "
          "stand for and which another account may be unable to walk: reach the file another way)";
   return jx::shell_quoted(lock_file);
}

/// The folder `dir` walked to by descriptors (O_PATH) and looked at into `st`; throws
/// jx::look_failure naming it where either fails.
int looked_folder(const std::filesystem::path& dir, struct stat& st) {
   const int fd = jx::open_walked_folder(dir, O_PATH | O_DIRECTORY);
   if (fd == -1) throw jx::look_failure(dir, errno);
   if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      throw jx::look_failure(dir, err);
   }
   return fd;
}

/// Whether `dir` is an output folder (not the one the command works in, jx::worked_for_in) in
/// which this run may make no names. Throws jx::look_failure naming the folder where it could not
/// be looked at: the words that follow would otherwise offer what may not serve.
bool output_folder_keeps_out(const std::filesystem::path& dir) {
   struct stat st {};
   const int fd = looked_folder(dir, st);
   if (jx::worked_for_in(st)) {
      ::close(fd);
      return false;
   }
   try {
      const bool kept_out = !jx::folder_access::of(fd).lets_write(jx::own_rights());
      ::close(fd);
      return kept_out;
   } catch (const std::system_error& e) {
      ::close(fd);
      throw jx::look_failure(dir, e);
   }
}

/// The first file another account owns in the output folder `dir` (not the one the command works
/// in) that a run there would replace, its journal or a part, and that this user may not write:
/// the run is refused over it whatever the lock file lets, so no change of the lock file serves.
/// Throws jx::look_failure naming the folder or the file that could not be looked at: a look that
/// fails is no leave to write.
std::optional<std::string> output_folder_holds_kept_file(const std::filesystem::path& dir,
                                                         const std::string& lock_name) {
   struct stat folder_st {};
   const int path_fd = looked_folder(dir, folder_st);
   if (jx::worked_for_in(folder_st)) {
      ::close(path_fd);
      return std::nullopt;
   }
   const int fd = ::openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   const int open_err = errno;
   ::close(path_fd);
   // A folder this run may pass but not list holds nothing it could be told of; any other failure
   // is the look's own.
   if (fd == -1 && (open_err == EACCES || open_err == EPERM)) return std::nullopt;
   if (fd == -1) throw jx::look_failure(dir, open_err);
   DIR* listing = ::fdopendir(fd);
   if (!listing) {
      const int err = errno;
      ::close(fd);
      throw jx::look_failure(dir, err);
   }
   const auto written_by_a_run = [](const std::string& n) {
      const auto ends = [&](const std::string& tail) {
         return n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
      };
      return n == "blocks.journal" || (n.rfind("blocks-", 0) == 0 && (ends(".log") || ends(".index")));
   };
   std::optional<std::string> kept;
   while (const dirent* d = ::readdir(listing)) {
      const std::string n = d->d_name;
      if (n == lock_name || !written_by_a_run(n)) continue;
      const std::filesystem::path file = dir / n;
      const auto failed = [&](const auto& why) {
         ::closedir(listing);
         throw jx::look_failure(file, why);
      };
      struct stat st {};
      if (::fstatat(::dirfd(listing), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
         // Gone since the listing: nothing there to keep the run out.
         if (errno == ENOENT) continue;
         failed(errno);
      }
      if (!S_ISREG(st.st_mode) || st.st_uid == ::geteuid()) continue;
      // Judged from the file's own owner, bits and ACL, as every access of a stopped run's names is:
      // faccessat may answer by the mode bits alone, or be refused by a container's filter.
      const int file_fd = ::openat(::dirfd(listing), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (file_fd == -1) {
         if (errno == ENOENT) continue;
         failed(errno);
      }
      bool may_write = false;
      try {
         may_write = jx::folder_access::of(file_fd).allows(jx::own_rights(), 02);
      } catch (const std::system_error& e) {
         ::close(file_fd);
         failed(e);
      }
      ::close(file_fd);
      if (!may_write) {
         kept = n;
         break;
      }
   }
   ::closedir(listing);
   return kept;
}

std::string octal(mode_t mode) {
   char b[16];
   std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(mode));
   return b;
}

/// Refuses a reader kept out of the lock file `file_name` of `dir` (named `lock_file`), another
/// account's that lets the folder's group, this reader's, neither read nor write it (the node
/// made it under a umask of 077, or an earlier build made it its maker's alone). Named with the
/// command that gives it what a lock file made there gets, the folder's group and its read and
/// write, as its owner (where that account is one of the group) or root runs it; only where such
/// a lock file would let this reader in (the folder's group writes the folder, no ACL entry
/// judges it) and gives the group no more than the log it guards (the group reads the log).
void refuse_lock_file_kept_from_group(const std::filesystem::path& dir, const std::string& file_name,
                                      const std::string& lock_file) {
   const int fd = jx::open_walked_folder(dir, O_PATH | O_DIRECTORY);
   if (fd == -1) return;
   struct stat folder_st {}, log_st {}, lock_st {};
   std::optional<jx::folder_access> folder;
   try {
      folder = jx::folder_access::of(fd);
   } catch (const std::system_error&) {
   }
   const bool looked = ::fstat(fd, &folder_st) == 0 &&
                       ::fstatat(fd, "blocks.log", &log_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       ::fstatat(fd, file_name.c_str(), &lock_st, AT_SYMLINK_NOFOLLOW) == 0;
   ::close(fd);
   constexpr mode_t group_rw = S_IRGRP | S_IWGRP;
   constexpr mode_t group_write_search = S_IWGRP | S_IXGRP;
   if (!looked || !S_ISREG(lock_st.st_mode) || lock_st.st_uid == ::geteuid() || lock_st.st_uid == 0 ||
       (lock_st.st_gid == folder_st.st_gid && (lock_st.st_mode & group_rw) == group_rw) || !folder ||
       !folder->users.empty() || !folder->groups.empty() ||
       (folder_st.st_mode & group_write_search) != group_write_search || !member_of(folder_st.st_gid) ||
       log_st.st_gid != folder_st.st_gid || (log_st.st_mode & S_IRGRP) == 0)
      return;
   std::string reach;
   const std::string quoted_file = offered_lock_file(dir, file_name, lock_file, reach);
   std::string words = "chmod g+rw " + quoted_file;
   if (lock_st.st_gid != folder_st.st_gid)
      words = "chgrp " + jx::shell_quoted(std::to_string(folder_st.st_gid)) + " " + quoted_file + " && " + words;
   // Its owner may give it the folder's group only as one of that group.
   const bool owner_may = lock_st.st_gid == folder_st.st_gid ||
                          jx::is_member(jx::owner_rights::of(lock_st.st_uid, lock_st.st_gid), folder_st.st_gid);
   JX_THROW_EXCEPTION(block_log_exception,
                      "Unable to lock the blocks directory ${dir} for reading: its lock file ${file} belongs to "
                      "${owner} and its group ${group}, and its mode ${mode} lets the folder's group ${folder_group} "
                      "neither read nor write it, so ${user}, who runs this command as one of that group, may not "
                      "share it (a node under a umask of 077, or an earlier build, made it so). Nothing was changed; "
                      "to give it the group and access a lock file made there gets, run as ${who}: ${words}${reach}",
                      ("dir", dir.generic_string())("file", lock_file)("owner", jx::user_text(lock_st.st_uid))(
                          "group", group_text(lock_st.st_gid))("mode", octal(lock_st.st_mode & 07777))(
                          "folder_group", group_text(folder_st.st_gid))("user", jx::user_text(::geteuid()))(
                          "who", owner_may ? jx::user_name(lock_st.st_uid) + " or root" : std::string("root"))(
                          "words", words)("reach", reach));
}

}  // namespace

blocks_dir_lock::blocks_dir_lock(const std::filesystem::path& dir, purpose p, const clock& now) { take(dir, p, now); }

void blocks_dir_lock::take(const std::filesystem::path& dir, purpose p, const clock& now) {
   // No directory, nothing to protect; a look that fails says nothing, and stops the command.
   // (Whatever the command settled before this lock stays so: nothing is claimed of it.)
   bool is_directory = false;
   try {
      is_directory = jx::is_directory_at(dir);
   } catch (const jx::look_failure& e) {
      JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                         ("dir", dir.generic_string())("why", std::string(e.what())));
   }
   if (!is_directory) return;
   const std::string lock_file = (dir / file_name).generic_string();
   // The log's owner's folder among others' files, where this run's own would lock that owner
   // out: a command that changes it is refused before anything is made, and a reader makes no
   // lock file there (it shares one that stands, as where it may not write).
   std::optional<uid_t> kept_out;
   try {
      kept_out = jx::worked_for_kept_out_of(dir);
   } catch (const jx::look_failure& e) {
      JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                         ("dir", dir.generic_string())("why", std::string(e.what())));
   }
   if (kept_out && p == purpose::changing)
      JX_THROW_EXCEPTION(block_log_exception, "Refusing to change the blocks directory ${dir}: ${why}",
                         ("dir", dir.generic_string())("why", jx::kept_out_text(dir, *kept_out)));
   try {
      // A reader shares the lock this process holds already, of either kind.
      if (p == purpose::reading) {
         _lock = jx::directory_lock::held_here(dir, file_name);
         if (_lock) {
            _shared = _lock->shared();
            return;
         }
      }
      if (kept_out) {
         // Only a lock file that stands is shared: one this run made would lock the log's owner
         // out, and reading with none would let a writer of that owner's begin beside it.
         bool settling = false;
         try {
            _lock = share_beside_readers(dir, file_name, settling, now);
         } catch (const jx::directory_lock::failure& none) {
            if (!lock_file_gone(none)) throw;
            // A folder this user may write but not list (0333): no lock file is made there by
            // anyone's reader, and no writer that cannot list it works there; it is read by its
            // files' names, as any reader reads there.
            if (!listable(dir)) return;
            // Where the lock file a reader makes serves that account too, it is made, as any
            // reader makes it, and shared at once: this run settles nothing of that account's
            // there (a stopped run is told, never settled).
            if (made_lock_file_serves(dir, *kept_out)) {
               _lock = jx::directory_lock::try_lock_to_read(dir, file_name);
               if (_lock) {
                  _shared = _lock->share();
                  if (!_shared)
                     JX_THROW_EXCEPTION(block_log_exception,
                                        "Unable to lock the blocks directory ${dir} for reading: its new lock file "
                                        "${file} could not be shared with other readers",
                                        ("dir", dir.generic_string())("file", lock_file));
                  return;
               }
               // Another process took it meanwhile: shared beside it, as where it stood.
               _lock = share_beside_readers(dir, file_name, settling, now);
               if (!_lock) refuse_in_use(dir, settling);
               _shared = true;
               return;
            }
            JX_THROW_EXCEPTION(block_log_exception,
                               "Refusing to read the blocks directory ${dir}: no lock file ${file} stands there to "
                               "share, and ${why}",
                               ("dir", dir.generic_string())("file", lock_file)(
                                   "why", jx::kept_out_text(dir, *kept_out)));
         }
         if (!_lock) refuse_in_use(dir, settling);
         _shared = true;
      } else {
         bool settling = false;
         // A lock file gone under a reader's shared try (removed by hand, or by an earlier
         // build's failed command) is made and tried again, as a writer's open does: a reader
         // never reads without a lock.
         for (int attempt = 0;; ++attempt) {
            // A lock file made here serves the folder: its group's and every account's that may
            // write there, its user's under root.
            _lock = p == purpose::reading ? jx::directory_lock::try_lock_to_read(dir, file_name)
                                          : jx::directory_lock::try_lock(dir, file_name);
            if (_lock || p != purpose::reading) break;
            // Another reader may hold it shared, or whole while it settles the folder: a reader
            // shares it.
            try {
               _lock = share_beside_readers(dir, file_name, settling, now);
            } catch (const jx::directory_lock::failure& gone) {
               if (lock_file_gone(gone) && attempt < 100) continue;
               throw;
            }
            _shared = _lock.has_value();
            break;
         }
         if (!_lock && p == purpose::reading) refuse_in_use(dir, settling);
      }
   } catch (const jx::directory_lock::failure& e) {
      const int err = e.code().value();
      // Gone meanwhile: nothing left to protect. (Not a reader's lock file gone each time it
      // was tried: that reader would read with none.)
      if (err == ENOENT && !(p == purpose::reading && lock_file_gone(e))) return;
      // A folder this user may enter but not list (0333, 0730 for a group): its lock file is
      // not made (a holder of the whole lock lists the folder, and would fail there after making
      // it), yet a reader reads its files by their names, as where it may not write.
      const bool unlisted = e.where() == jx::directory_lock::failure::step::open_directory && err == EACCES;
      if (p == purpose::reading && (may_not_write(e) || unlisted)) {
         bool shared_refused_at_folder = false;
         bool settling = false;
         try {
            _lock = share_beside_readers(dir, file_name, settling, now);
            _shared = true;
         } catch (const jx::directory_lock::failure& shared) {
            // No lock file, and this user cannot make one: nor can a writer on a read-only
            // mount, and no writer holds a lock on a file that is not there.
            if (shared.code().value() == ENOENT &&
                shared.where() == jx::directory_lock::failure::step::open_lock_file)
               return;
            // Not to be entered either: told as the folder below.
            shared_refused_at_folder = shared.where() == jx::directory_lock::failure::step::open_directory;
            if (unlisted && !shared_refused_at_folder)
               JX_THROW_EXCEPTION(block_log_exception,
                                  "Unable to lock the blocks directory ${dir} for reading: it cannot be listed "
                                  "(${why_list}), so no lock file is made there, and its lock file ${file} cannot be "
                                  "locked for reading (${why}). Nothing was changed",
                                  ("dir", dir.generic_string())("file", lock_file)("why_list", std::strerror(err))(
                                      "why", std::string(shared.what())));
            if (!shared_refused_at_folder) refuse_lock_file_kept_from_group(dir, file_name, lock_file);
            if (!shared_refused_at_folder)
               JX_THROW_EXCEPTION(block_log_exception,
                                  "Unable to lock the blocks directory ${dir} for reading: its lock file ${file} cannot "
                                  "be written (${why_write}) nor locked for reading (${why}). Nothing was changed",
                                  ("dir", dir.generic_string())("file", lock_file)("why_write", std::strerror(err))(
                                      "why", std::string(shared.what())));
         } catch (const std::runtime_error& shared) {
            JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                               ("dir", dir.generic_string())("why", std::string(shared.what())));
         }
         if (!shared_refused_at_folder) {
            if (!_lock) refuse_in_use(dir, settling);
            return;
         }
      }
      if (e.where() == jx::directory_lock::failure::step::open_directory)
         JX_THROW_EXCEPTION(block_log_exception,
                            "Unable to lock the blocks directory ${dir}: the directory cannot be opened for reading "
                            "(${why}); a command that changes the directory needs read and write access to it. "
                            "Nothing was changed",
                            ("dir", dir.generic_string())("why", std::strerror(err)));
      if (jx::directory_lock::no_lock_support(err))
         JX_THROW_EXCEPTION(block_log_exception,
                            "Unable to lock the blocks directory ${dir}: its file system supports no file locks "
                            "(${file}: ${why}), so other processes could not be kept out of it while it is changed. "
                            "Nothing was changed; keep the blocks directory on a file system with locks (on NFS, "
                            "with the lock service running)",
                            ("dir", dir.generic_string())("file", lock_file)("why", std::strerror(err)));
      // But where an output folder itself lets this user make no name (its journal, its parts),
      // no change of the lock file would let the run go on: only another folder serves.
      // A look these choices need that could not be made stops the command, naming what it could not
      // look at: a guess either way would offer words that may not serve.
      const auto looked = [&](const auto& look) {
         try {
            return look();
         } catch (const jx::look_failure& failed) {
            JX_THROW_EXCEPTION(block_log_exception,
                               "Unable to lock the blocks directory ${dir}: its lock file ${file} cannot be opened for "
                               "writing (${why}), and ${failure}. Nothing was changed",
                               ("dir", dir.generic_string())("file", lock_file)("why", std::strerror(err))(
                                   "failure", std::string(failed.what())));
         }
      };
      if (may_not_write(e) && e.owner() && *e.owner() != ::geteuid() &&
          looked([&] { return output_folder_keeps_out(dir); }))
         JX_THROW_EXCEPTION(block_log_exception,
                            "Unable to lock the blocks directory ${dir}: its lock file ${file} cannot be opened for "
                            "writing (${why}): it belongs to ${owner}, and the folder itself lets ${user}, who runs "
                            "this command, make no names in it, where the command makes its journal and its files: "
                            "no change of the lock file would let it go on there. Nothing was changed; give the "
                            "command an output folder of its own",
                            ("dir", dir.generic_string())("file", lock_file)("why", std::strerror(err))(
                                "owner", jx::user_text(*e.owner()))("user", jx::user_text(::geteuid())));
      // Nor where the output folder holds a file of another's the run would replace and this
      // user may not write: the rerun would be refused over that file once the lock file let it in.
      if (may_not_write(e) && e.owner() && *e.owner() != ::geteuid())
         if (const auto kept = looked([&] { return output_folder_holds_kept_file(dir, file_name); }))
            JX_THROW_EXCEPTION(block_log_exception,
                               "Unable to lock the blocks directory ${dir}: its lock file ${file} cannot be opened "
                               "for writing (${why}): it belongs to ${owner}, and the folder holds ${kept}, which "
                               "the command would replace and which ${user}, who runs this command, may not write: "
                               "no change of the lock file would let it go on there. Nothing was changed; give the "
                               "command an output folder of its own",
                               ("dir", dir.generic_string())("file", lock_file)("why", std::strerror(err))(
                                   "owner", jx::user_text(*e.owner()))("kept", (dir / *kept).generic_string())(
                                   "user", jx::user_text(::geteuid())));
      std::string reach;
      const std::string offered_file = offered_lock_file(dir, file_name, lock_file, reach);
      // Root's lock file in another's folder (a team's) that guards this user's log is this
      // user's to have, as a lock file root makes there now is: no bit given to the folder's
      // group, which may not read the log, serves it.
      const bool root_s_for_this_log =
          may_not_write(e) && e.owner() && *e.owner() == 0 && !owns(dir) && owns(dir, "blocks.log");
      // Another member of the group that shares the folder made it without the group's write
      // bit (an earlier build did so under a umask of 022): the group's bit is what is missing,
      // not the owner. (A lock file the group may write is opened and never refused.)
      if (!root_s_for_this_log && may_not_write(e) && e.owner() && *e.owner() != ::geteuid() && e.group_and_mode() &&
          (e.group_and_mode()->second & S_IWGRP) == 0 && member_of(e.group_and_mode()->first))
         JX_THROW_EXCEPTION(block_log_exception,
                            "Unable to lock the blocks directory ${dir}: its lock file ${file} cannot be opened for "
                            "writing (${why}): it belongs to ${owner} and its group ${group}, of which ${user}, who "
                            "runs this command, is a member, but its mode ${mode} lets the group ${lets} (an "
                            "earlier build made it so). Nothing was changed; let the group ${let_it} (as ${owner_name} "
                            "or root: chmod ${bits} ${quoted_file}), or run the command as ${owner_name}${reach}",
                            ("dir", dir.generic_string())("file", lock_file)("why", std::strerror(err))(
                                "owner", jx::user_text(*e.owner()))("group", group_text(e.group_and_mode()->first))(
                                "user", jx::user_text(::geteuid()))("mode", octal(e.group_and_mode()->second))(
                                "owner_name", jx::user_name(*e.owner()))("quoted_file", offered_file)("reach", reach)(
                                // A lock file its maker alone may open (made under a umask of 077)
                                // lets the group read nothing either: both bits are given back.
                                "lets", (e.group_and_mode()->second & S_IRGRP) ? "only read it" : "neither read nor write it")(
                                "let_it", (e.group_and_mode()->second & S_IRGRP) ? "write it" : "read and write it")(
                                "bits", (e.group_and_mode()->second & S_IRGRP) ? "g+w" : "g+rw"));
      // Only root's lock file (an earlier build's run as root) is offered to this user, and only
      // in this user's own folder or where it guards this user's log: another account's is that
      // account's, which its next run and its node need, and root's given to this user in
      // another's folder over another's log would lock that one out.
      if (may_not_write(e) && e.owner() && *e.owner() != ::geteuid() &&
          (*e.owner() != 0 || (!owns(dir) && !root_s_for_this_log)))
         JX_THROW_EXCEPTION(block_log_exception,
                            "Unable to lock the blocks directory ${dir}: its lock file ${file} cannot be opened for "
                            "writing (${why}): it belongs to ${owner}, not to ${user}, who runs this command. Nothing "
                            "was changed; run the command as ${owner_name}",
                            ("dir", dir.generic_string())("file", lock_file)("why", std::strerror(err))(
                                "owner", jx::user_text(*e.owner()))("user", jx::user_text(::geteuid()))(
                                "owner_name", jx::user_name(*e.owner())));
      if (may_not_write(e) && e.owner() && *e.owner() != ::geteuid())
         JX_THROW_EXCEPTION(block_log_exception,
                            "Unable to lock the blocks directory ${dir}: its lock file ${file} cannot be opened for "
                            "writing (${why}): it belongs to ${owner}, not to ${user}, who runs this command (a command "
                            "run as that user made it, or it was given to that user). Nothing was changed; give it to "
                            "this user (as root: chown -h ${user_name} ${quoted_file}), or run the command as ${owner_name}"
                            "${reach}",
                            ("dir", dir.generic_string())("file", lock_file)("why", std::strerror(err))(
                                "owner", jx::user_text(*e.owner()))("user", jx::user_text(::geteuid()))(
                                "owner_name", jx::user_name(*e.owner()))(
                                "user_name", jx::shell_quoted(jx::user_name(::geteuid())))(
                                "quoted_file", offered_file)("reach", reach));
      if (may_not_write(e))
         JX_THROW_EXCEPTION(block_log_exception,
                            "Unable to lock the blocks directory ${dir}: its lock file ${file} cannot be opened for "
                            "writing (${why}); a command that changes the directory needs write access to it. "
                            "Nothing was changed",
                            ("dir", dir.generic_string())("file", lock_file)("why", std::strerror(err)));
      JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                         ("dir", dir.generic_string())("why", std::string(e.what())));
   } catch (const std::runtime_error& e) {
      JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                         ("dir", dir.generic_string())("why", std::string(e.what())));
   }
   if (!_lock)
      JX_THROW_EXCEPTION(block_log_exception,
                         "The blocks directory ${dir} is in use by another process (a running node or another "
                         "block-log command that changes it); stop that process first. Nothing was changed",
                         ("dir", dir.generic_string()));
}

void blocks_dir_lock::release_failed() noexcept { _lock.reset(); }

void blocks_dir_lock::share() noexcept {
   if (_lock && !_shared) _shared = _lock->share();
}

jx::directory_lock::holder_look blocks_dir_lock::held_by_another_process(const std::filesystem::path& dir) {
   return jx::directory_lock::look_for_holder(dir, file_name);
}

jx::directory_lock::holder_look blocks_dir_lock::changed_by_another_process(const std::filesystem::path& dir) {
   return jx::directory_lock::look_for_whole_holder(dir, file_name);
}

}  // namespace korvo::chain
