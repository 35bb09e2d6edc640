// Names other users made in public folders.

#include <jx/io/public_folders.hpp>
#include <jx/io/kept_names.hpp>

#include <jx/io/carried_acl.hpp>
#include <jx/io/directory_lock.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/folder_access.hpp>
#include <jx/io/owner_rights.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/string.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <unistd.h>

namespace jx {

namespace fs = std::filesystem;

namespace {

struct closed {
   int fd;
   ~closed() {
      if (fd != -1) ::close(fd);
   }
};

/// The account a command works for and the folder it works in (note_worked_for).
struct worked_for_note {
   std::atomic<bool> noted{false};
   uid_t uid = 0;
   gid_t gid = 0;
   dev_t ground_dev = 0;
   ino_t ground_ino = 0;
   /// The accounts and groups the ground folder's ACL names with write and search.
   std::vector<uid_t> named_users;
   std::vector<gid_t> named_groups;
} worked;

/// Whether the account with `who`'s rights is named by an entry of the folder's ACL (its own,
/// or a named group it is one of) that lets it make names there. Such a folder is shared with it
/// as a team's folder is, whatever else its mode opens (an ACL-shared node folder later left
/// 0777): its runs take their turns there, and the names they make are a member's, not a
/// stranger's. An account only the others' bits let in gets no such turn.
bool named_writer_of(const std::vector<uid_t>& users, const std::vector<gid_t>& groups, const owner_rights& who) {
   if (std::find(users.begin(), users.end(), who.uid) != users.end()) return true;
   for (const gid_t g : groups)
      if (is_member(who, g)) return true;
   return false;
}

void named_writers(const folder_access& folder, std::vector<uid_t>& users, std::vector<gid_t>& groups) {
   // None in a sticky folder: there one member's run could not rename over another's files.
   if (folder.sticky()) return;
   constexpr mode_t writes = 03;
   for (const auto& e : folder.users)
      if ((e.perm & writes) == writes) users.push_back(e.id);
   for (const auto& e : folder.groups)
      if ((e.perm & writes) == writes) groups.push_back(e.id);
}

/// The folder and account of a stopped run being settled (settling_stopped_run).
struct settled_note {
   std::atomic<bool> noted{false};
   uid_t uid = 0;
   dev_t dev = 0;
   ino_t ino = 0;
} settled;

/// The folder where root's run, working for the account whose stopped run it settled there,
/// finishes that run (note_finishing_for), and the group that account's run gets there.
struct finishing_note {
   std::atomic<bool> noted{false};
   gid_t gid = 0;
   dev_t dev = 0;
   ino_t ino = 0;
} finishing;

}  // namespace

settling_stopped_run::settling_stopped_run(const struct stat& folder, uid_t uid) noexcept {
   settled.uid = uid;
   settled.dev = folder.st_dev;
   settled.ino = folder.st_ino;
   settled.noted.store(true, std::memory_order_release);
}

void note_finishing_for(const struct stat& folder, uid_t uid) {
   if (::geteuid() != 0 || !is_worked_for(uid)) return;
   // Made as that account's own run makes it there, or its rerun could neither replace nor read
   // it: the folder's group where it is set-group-ID, else the account's own.
   finishing.gid = folder_access::of(folder).set_group_id() ? folder.st_gid : owner_rights::of(uid, worked.gid).gid;
   finishing.dev = folder.st_dev;
   finishing.ino = folder.st_ino;
   finishing.noted.store(true, std::memory_order_release);
}

settling_stopped_run::~settling_stopped_run() { settled.noted.store(false, std::memory_order_release); }

bool is_public_folder(const struct stat& folder) noexcept {
   if (!S_ISDIR(folder.st_mode)) return false;
   // The group's bits are an ACL's mask where the folder has one: a named entry that may write
   // shows there.
   return (folder.st_mode & S_IWOTH) != 0 || ((folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWGRP) != 0);
}

bool made_by_another_in_public(const struct stat& folder, const struct stat& name) noexcept {
   if (!is_public_folder(folder) || name.st_uid == ::geteuid() || name.st_uid == folder.st_uid) return false;
   if (settled.noted.load(std::memory_order_acquire) && name.st_uid == settled.uid && folder.st_dev == settled.dev &&
       folder.st_ino == settled.ino)
      return false;
   if (worked.noted.load(std::memory_order_acquire) && folder.st_dev == worked.ground_dev &&
       folder.st_ino == worked.ground_ino &&
       (!worked.named_users.empty() || !worked.named_groups.empty())) {
      try {
         if (named_writer_of(worked.named_users, worked.named_groups, owner_rights::of(name.st_uid, name.st_gid)))
            return false;
      } catch (const std::exception&) {
         // A look at the name's owner that fails leaves it a stranger.
      }
   }
   // The log's owner's own names are no stranger's to a command that works for it: in the folder
   // it works in, and wherever that account's own links and folders lead (its log in another
   // folder of its own in a team's folder). What is made there is made from its own files.
   return !is_worked_for(name.st_uid);
}

foreign_name foreign_name_in(const fs::path& name, const struct stat& at, const struct stat& folder,
                             const fs::path& folder_name) {
   return foreign_name{name,          at.st_uid,     folder_name, folder.st_mode, at.st_dev,
                       at.st_ino,     folder.st_uid, at.st_mode,  worked_for_in(folder).has_value(),
                       folder.st_dev, folder.st_ino};
}

namespace {

std::mutex& lock_files_mutex() {
   static std::mutex m;
   return m;
}

std::vector<std::string>& folder_lock_files() {
   static std::vector<std::string> names;
   return names;
}

/// Whether a process other than this one holds a lock file of the folder `f` stands in, which
/// removing `f` would take from under it (a run holds that lock while it works there, on its
/// journal, work folder, old/ and index too); `held` is then that file. Asked as a command asks
/// before it locks. The folder is walked again and must be the one looked at; a look that fails
/// is no answer.
directory_lock::holder_look live_holder_of(const foreign_name& f, fs::path& held) {
   using answer = directory_lock::holder_look::answer;
   const auto cannot_tell = [](int err, const std::string& what) {
      return directory_lock::holder_look{answer::unknown, err, what};
   };
   std::vector<std::string> lock_files;
   {
      std::lock_guard<std::mutex> lock(lock_files_mutex());
      lock_files = folder_lock_files();
   }
   const std::string opening = "unable to open the folder " + f.folder.generic_string();
   closed folder{-1};
   try {
      folder.fd = open_walked_folder(f.folder, O_PATH | O_DIRECTORY);
   } catch (const std::system_error& e) {
      return cannot_tell(e.code().value(), opening);
   }
   if (folder.fd == -1) return cannot_tell(errno, opening);
   struct stat st {};
   if (::fstat(folder.fd, &st) != 0) return cannot_tell(errno, opening);
   if (st.st_dev != f.folder_dev || st.st_ino != f.folder_ino) return cannot_tell(ESTALE, opening + " looked at before");
   for (const auto& file : lock_files) {
      auto look = directory_lock::look_for_holder_at(folder.fd, f.folder, file);
      if (look.held() || !look.known()) {
         held = f.folder / file;
         return look;
      }
   }
   return {};
}

}  // namespace

void note_folder_lock_file(const std::string& file_name) {
   std::lock_guard<std::mutex> lock(lock_files_mutex());
   auto& names = folder_lock_files();
   if (std::find(names.begin(), names.end(), file_name) == names.end()) names.push_back(file_name);
}

namespace {

/// Whether `f` stands at a name this program's runs make only to work and leave where they stop:
/// a lock file, or, in the folder the command works in, its journal, work folder, old/, a
/// stopped rewrite's staged files or the index. Anything else there (an output name, a member's
/// notes) is its owner's own data, which no words of this program remove.
bool left_by_a_run(const foreign_name& f) {
   const std::string name = f.name.filename().string();
   if (name == "blocks.lock") return true;
   const bool in_worked_folder = worked.noted.load(std::memory_order_acquire) && f.folder_dev == worked.ground_dev &&
                                 f.folder_ino == worked.ground_ino;
   return in_worked_folder && (name == "blocks.journal" || name == "blocks.work" || name == "old" ||
                               name == "blocks.index" || name == "blocks.log.rewrite" ||
                               name == "blocks.index.rewrite");
}

}  // namespace

std::string foreign_name_text(const foreign_name& f, const std::string& instead) {
   const bool anyone = (f.folder_mode & S_IWOTH) != 0, sticky = (f.folder_mode & S_ISVTX) != 0;
   const char* who = anyone && sticky ? ", which anyone may write (sticky, as /tmp)"
                     : anyone         ? ", which anyone may write"
                                      : ", which accounts other than its owner may write (its group or an ACL entry, "
                                        "sticky)";
   std::string text = f.name.generic_string() + " belongs to " + user_text(f.owner) + " and stands in " +
                      f.folder.generic_string() + who +
                      ": a name another user made there is never replaced, written or made into by this run";
   // Another account's own file or folder at a name the command was given: its data, never
   // offered for removal.
   if (!left_by_a_run(f))
      return text + ". It is that user's own, not a name this program's runs leave behind: " + instead;
   // Left there by another account's run (an earlier build's) in a folder of the user's own, or
   // in the team's folder the command works in: removed, the command then runs.
   if (f.folder_owner == static_cast<uid_t>(-1)) return text;
   const bool users_own = f.folder_owner != 0 && (f.folder_owner == ::geteuid() || is_worked_for(f.folder_owner));
   if (!users_own && !f.in_worked_folder) return text;
   // Never from under a live process: what it holds is its work in progress, not a stopped run's
   // leftover.
   fs::path held;
   const auto holder = live_holder_of(f, held);
   if (holder.held())
      return text + ". " + f.folder.generic_string() + " is in use by another process, which holds a lock on " +
             held.generic_string() + " (a running node, or a command that still works there); stop that " +
             "process first, then run the command again";
   if (!holder.known())
      return text + ". Whether another process still works in " + f.folder.generic_string() + " cannot be told (" +
             holder.reason() + "), so nothing there is offered for removal" +
             (::geteuid() == 0 ? std::string() : "; run the command as root, who may open it to ask");
   // The folder's owner removes any name in a folder it may write, sticky or not; but `rm -r`
   // of another's folder must empty it first, which only who may write in it can.
   const std::string owner = user_name(f.folder_owner);
   const bool owner_writes = (f.folder_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
   // Offered to the folder's owner or root: by a path they walk, not through this run's links.
   const fs::path named = path_another_walks(f.name, false).value_or(f.name);
   const std::string remove = "rm -r -- " + shell_quoted(named.string()) + ", then run the command again";
   text += ". " + f.folder.generic_string() + " is " + owner + "'s";
   if (f.folder_owner == 0) text += ", who may remove it: as root, " + remove;
   else if (!owner_writes) text += ", who may not write it: as root, " + remove;
   else if (S_ISDIR(f.mode)) text += ", who may not empty another account's folder: as root, " + remove;
   else text += ", who may remove it: as " + owner + " or root, " + remove;
   return text;
}

namespace {

/// A folder a walk reached through another user's name in a public folder, held open so that
/// no other folder takes its inode while the process lives.
struct reached_folder_note {
   int fd;
   dev_t dev;
   ino_t ino;
   foreign_name via;
};

std::mutex notes_mutex;
std::vector<reached_folder_note> reached_notes;
std::vector<std::pair<dev_t, ino_t>> source_grounds;

}  // namespace

void note_reached_through(int fd, const struct stat& st, const foreign_name& via) {
   std::lock_guard<std::mutex> lock(notes_mutex);
   for (const auto& n : reached_notes)
      if (n.dev == st.st_dev && n.ino == st.st_ino) return;
   const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
   // Without a descriptor to hold it the note stands all the same: an inode taken again by
   // another folder is refused too, never let through.
   reached_notes.push_back({kept, st.st_dev, st.st_ino, via});
}

std::optional<foreign_name> reached_through(const struct stat& folder) {
   std::lock_guard<std::mutex> lock(notes_mutex);
   for (const auto& n : reached_notes)
      if (n.dev == folder.st_dev && n.ino == folder.st_ino) return n.via;
   return std::nullopt;
}

void note_source_ground(const foreign_name& via) {
   std::lock_guard<std::mutex> lock(notes_mutex);
   source_grounds.emplace_back(via.dev, via.ino);
}

bool is_source_ground(const foreign_name& via) {
   std::lock_guard<std::mutex> lock(notes_mutex);
   for (const auto& [dev, ino] : source_grounds)
      if (dev == via.dev && ino == via.ino) return true;
   return false;
}

namespace {

/// `dir_fd`, or for AT_FDCWD the working folder as the kernel holds it, opened into `working`.
int folder_of(int dir_fd, closed& working, const fs::path& shown) {
   if (dir_fd != AT_FDCWD) return dir_fd;
   working.fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
   if (working.fd == -1) throw look_failure(shown, errno);
   return working.fd;
}

/// Where the folder open as `fd` stands now, as the system names it, or `fallback`.
fs::path named_as(int fd, const fs::path& fallback) {
   char text[4096];
   const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), text, sizeof text);
   if (n <= 0 || static_cast<size_t>(n) == sizeof text || text[0] != '/') return fallback;
   return fs::path(std::string(text, static_cast<size_t>(n)));
}

}  // namespace

std::optional<foreign_name> foreign_name_at(int dir_fd, const std::string& name, const fs::path& shown) {
   closed working{-1};
   dir_fd = folder_of(dir_fd, working, shown);
   // The name is looked at only where it may be another's: in a public folder.
   struct stat folder {};
   if (::fstat(dir_fd, &folder) != 0) throw look_failure(shown, errno);
   const bool in_public = is_public_folder(folder);
   if (in_public && !name.empty() && name != ".") {
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return foreign_name_at(dir_fd, name, shown, &st);
      if (errno != ENOENT) throw look_failure(shown, errno);
   }
   return foreign_name_at(dir_fd, name, shown, nullptr);
}

std::optional<foreign_name> foreign_name_at(int dir_fd, const std::string& name, const fs::path& shown,
                                            const struct stat* looked) {
   closed working{-1};
   dir_fd = folder_of(dir_fd, working, shown);
   struct stat at {};
   if (::fstat(dir_fd, &at) != 0) throw look_failure(shown, errno);
   const bool of_folder = name.empty() || name == ".";
   fs::path folder_shown = of_folder ? shown : shown.parent_path();
   if (!of_folder && looked != nullptr && made_by_another_in_public(at, *looked))
      return foreign_name_in(shown, *looked, at, named_as(dir_fd, folder_shown));
   // The name the walk that reached the folder came through, from its own record.
   if (auto via = reached_through(at); via && !is_source_ground(*via) && !is_worked_for(via->owner)) return via;
   // And up from the folder by "..": what the folder lies in now, for a folder no walk reached
   // (one made since, the working folder's own).
   closed cur{::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)};
   if (cur.fd == -1) throw look_failure(shown, errno);
   for (int depth = 0; depth < 4096; ++depth) {
      closed up{::openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)};
      // A folder this user may not enter above (not root): nothing more is known there, and
      // nothing there is this user's to write either.
      if (up.fd == -1) {
         if (errno == EACCES) return std::nullopt;
         throw look_failure(shown, errno);
      }
      struct stat up_st {};
      if (::fstat(up.fd, &up_st) != 0) throw look_failure(shown, errno);
      if (up_st.st_dev == at.st_dev && up_st.st_ino == at.st_ino) return std::nullopt;  // the root
      const fs::path up_shown = folder_shown.parent_path();
      if (made_by_another_in_public(up_st, at)) {
         foreign_name found = foreign_name_in(named_as(cur.fd, folder_shown), at, up_st, named_as(up.fd, up_shown));
         if (!is_source_ground(found)) return found;
      }
      std::swap(cur.fd, up.fd);
      at = up_st;
      folder_shown = up_shown;
   }
   return std::nullopt;
}

std::optional<foreign_name> foreign_name_of(const fs::path& p, bool follow_last) {
   const walked_path at = walk_to_name(p, follow_last);
   if (!at.reached()) return std::nullopt;
   if (const auto& via = at.reached_through(); via && !is_source_ground(*via) && !is_worked_for(via->owner)) return via;
   return foreign_name_at(at.dir_fd(), at.name(), p);
}

namespace {

/// The first name (in byte order) in the folder open as `fd` for which `also_own` says yes, or
/// empty; a listing that fails throws look_failure naming `p`.
std::string first_own_name(int fd, const fs::path& p, bool (*also_own)(const std::string&)) {
   const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (listed == -1) {
      // A folder this user may enter but not list: nothing more to ask there.
      if (errno == EACCES) return {};
      throw look_failure(p, errno);
   }
   DIR* d = ::fdopendir(listed);
   if (d == nullptr) {
      const int err = errno;
      ::close(listed);
      throw look_failure(p, err);
   }
   std::string first;
   errno = 0;
   while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (also_own(name) && (first.empty() || name < first)) first = name;
      errno = 0;
   }
   const int err = errno;
   ::closedir(d);
   if (err != 0) throw look_failure(p, err);
   return first;
}

}  // namespace

void note_worked_for(const fs::path& p, const std::string& own_file, bool (*also_own)(const std::string&)) {
   const walked_path at = walk_to_folder(p);
   if (!at.reached()) return;
   struct stat folder {}, file {};
   if (::fstat(at.dir_fd(), &folder) != 0) throw look_failure(p, errno);
   bool file_stands = ::fstatat(at.dir_fd(), own_file.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0;
   if (!file_stands && errno != ENOENT) throw look_failure(p / own_file, errno);
   // A folder of parts holds no log of that name: its parts are what the command works on.
   if (!file_stands && also_own != nullptr) {
      if (const std::string part = first_own_name(at.dir_fd(), p, also_own); !part.empty()) {
         file_stands = ::fstatat(at.dir_fd(), part.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0;
         if (!file_stands && errno != ENOENT) throw look_failure(p / part, errno);
      }
   }
   const struct stat& whose = file_stands ? file : folder;
   // Noted once, before the command's threads start: read without a lock, by calls that may not
   // throw (made_by_another_in_public).
   worked.uid = whose.st_uid;
   worked.gid = whose.st_gid;
   worked.ground_dev = folder.st_dev;
   worked.ground_ino = folder.st_ino;
   worked.named_users.clear();
   worked.named_groups.clear();
   try {
      named_writers(folder_access::of(at.dir_fd()), worked.named_users, worked.named_groups);
   } catch (const std::system_error& e) {
      throw look_failure(p, e);
   }
   worked.noted.store(true, std::memory_order_release);
}

bool is_worked_for(uid_t uid) noexcept { return worked.noted.load(std::memory_order_acquire) && worked.uid == uid; }

std::optional<std::pair<uid_t, gid_t>> worked_for_in(const struct stat& folder) noexcept {
   if (!worked.noted.load(std::memory_order_acquire)) return std::nullopt;
   if (finishing.noted.load(std::memory_order_acquire) && folder.st_dev == finishing.dev &&
       folder.st_ino == finishing.ino)
      return std::make_pair(worked.uid, finishing.gid);
   if (folder.st_dev != worked.ground_dev || folder.st_ino != worked.ground_ino) return std::nullopt;
   return std::make_pair(worked.uid, worked.gid);
}

bool finishing_in(const struct stat& folder) noexcept {
   return finishing.noted.load(std::memory_order_acquire) && folder.st_dev == finishing.dev &&
          folder.st_ino == finishing.ino;
}

std::optional<uid_t> worked_for_kept_out_of(const fs::path& p) {
   // Root gives what it makes to that account, as file_owner does only for root; and a run of
   // that account, or of a command working for none, walks nothing more than before.
   if (::geteuid() == 0 || !worked.noted.load(std::memory_order_acquire) || worked.uid == ::geteuid())
      return std::nullopt;
   const walked_path at = walk_to_folder(p);
   if (!at.reached()) return std::nullopt;
   struct stat folder {};
   if (::fstat(at.dir_fd(), &folder) != 0) throw look_failure(p, errno);
   // That account's own public folder too (1770 with its group, 1777, 0777): what this run made
   // there would be another user's name in it, which that account's commands refuse, and a
   // writer could not rename over that account's files (sticky).
   const auto account = worked_for_in(folder);
   if (!account || !is_public_folder(folder)) return std::nullopt;
   // Not where its ACL shares it with this run's account and with that account (each its owner
   // or named by a writing entry): such a folder is a team's, not public by its mode alone, and
   // what either makes there carries the ACL that lets the other in.
   try {
      std::vector<uid_t> users;
      std::vector<gid_t> groups;
      named_writers(folder_access::of(at.dir_fd()), users, groups);
      const auto member = [&](const owner_rights& who) {
         return who.uid == folder.st_uid || named_writer_of(users, groups, who);
      };
      if ((!users.empty() || !groups.empty()) && member(own_rights()) &&
          member(owner_rights::of(account->first, account->second)))
         return std::nullopt;
   } catch (const std::system_error& e) {
      throw look_failure(p, e);
   }
   return account->first;
}

std::string kept_out_text(const fs::path& p, uid_t owner) {
   // Only for words: a look that fails tells the general case.
   bool owners_folder = false;
   try {
      const walked_path at = walk_to_folder(p);
      struct stat folder {};
      owners_folder = at.reached() && ::fstat(at.dir_fd(), &folder) == 0 && folder.st_uid == owner;
   } catch (const std::exception&) {
   }
   if (owners_folder)
      return p.generic_string() + " holds the block log of " + user_text(owner) +
             ", in a folder of that user's that others may write: a run of " + user_text(::geteuid()) +
             " cannot leave the files it makes there (its lock, its journal, its work folders, its outputs) " +
             user_name(owner) + "'s, whose commands would then refuse them as another user's names there, nor " +
             "replace that user's files. Nothing was changed; run the command as " + user_name(owner) + " or as root";
   return p.generic_string() + " holds the block log of " + user_text(owner) +
          ", in a folder that is not that user's and that others may write: a run of " + user_text(::geteuid()) +
          " cannot leave the files it makes there (its lock, its journal, its work folders, its outputs) " +
          user_name(owner) + "'s, who could then neither read nor remove them. Nothing was changed; run the command as " +
          user_name(owner) + " or as root";
}

void refuse_where_worked_for_kept_out(const fs::path& p) {
   if (const auto owner = worked_for_kept_out_of(p))
      throw std::runtime_error("Refusing to change " + p.generic_string() + ": " + kept_out_text(p, *owner));
}

namespace {

/// An account's own folder that its mode alone opens to this run (a careless `chmod 777` or
/// 1777 of a node's folder): not shared with it by the folder's group or ACL entries, nor a
/// team's folder of root's. What this run would leave there (its lock, its journal, its work
/// folder) would stand among that account's files, for that account's next run to ask root to
/// remove, so such a run writes nothing there.
bool opened_by_mode_alone(const folder_access& folder, const owner_rights& mine) {
   constexpr mode_t writes = 02;
   return folder.owner != 0 && !folder.has_acl && (folder.other_perm & writes) != 0 &&
          !(is_member(mine, folder.group) && (folder.group_perm & writes) != 0);
}

}  // namespace

std::optional<uid_t> others_public_folder(const fs::path& p, bool makes_only_its_folder) {
   // Root gives what it makes in a folder to that folder's owner (file_owner.hpp).
   if (::geteuid() == 0) return std::nullopt;
   const walked_path at = walk_to_folder(p);
   if (!at.reached()) return std::nullopt;
   struct stat folder {};
   if (::fstat(at.dir_fd(), &folder) != 0) throw look_failure(p, errno);
   if (!is_public_folder(folder) || folder.st_uid == ::geteuid()) return std::nullopt;
   // What this run makes there takes the folder's sharing (folder_access::to_serve) and serves
   // whoever it lets in, its owner among them: refused only where a made name cannot carry it.
   try {
      const folder_access access = folder_access::of(at.dir_fd());
      // A new folder of this run's own is no file among that owner's: its lock, journal and parts
      // stand in it, as in a folder it made in /tmp.
      if (opened_by_mode_alone(access, own_rights()))
         return makes_only_its_folder ? std::nullopt : std::optional<uid_t>(folder.st_uid);
      if (made_names_carry_sharing(access, own_rights())) return std::nullopt;
   } catch (const std::system_error& e) {
      throw look_failure(p, e);
   }
   return folder.st_uid;
}

std::string others_public_folder_text(const fs::path& p, uid_t owner) {
   // Root's run writes there only where the folder is no stranger's name to it: not where that
   // owner's folder stands in another's public folder (a member's in a team's). Only for words:
   // a look that fails names no one.
   bool root_may = is_worked_for(owner);
   try {
      const walked_path at = walk_to_name(p);
      struct stat up {};
      root_may = root_may || (at.reached() && ::fstat(at.dir_fd(), &up) == 0 &&
                              (!is_public_folder(up) || up.st_uid == owner));
   } catch (const std::exception&) {
   }
   try {
      const walked_path at = walk_to_folder(p);
      if (at.reached() && opened_by_mode_alone(folder_access::of(at.dir_fd()), own_rights()))
         return p.generic_string() + " is a folder of " + user_text(owner) +
                " that only its mode opens to everyone: a run of " + user_text(::geteuid()) +
                " would leave there files of its own (its lock, its journal, its work folder, its parts) among " +
                user_name(owner) + "'s, which " + user_name(owner) +
                "'s next run would have to ask root to remove. Nothing was changed; give the command an output "
                "folder of its own";
   } catch (const std::exception&) {
   }
   return p.generic_string() + " is a folder of " + user_text(owner) + " that others may write, and that " +
          user_name(owner) + " reaches only by its own bits: a run of " + user_text(::geteuid()) +
          " would leave there files of its own (its lock, its parts, its output folder) of a group " +
          user_name(owner) + " is no member of, which " + user_name(owner) + " could not use. Nothing was " +
          "changed; give the command an output folder of its own" +
          (root_may ? ", or run it as root, whose files there are " + user_name(owner) + "'s" : std::string());
}

owner_rights own_rights() {
   owner_rights mine{::geteuid(), ::getegid(), {}};
   // A failed look is no answer: the groups decide what a folder lets this run do.
   const int n = ::getgroups(0, nullptr);
   if (n < 0) throw std::system_error(errno, std::generic_category(), "unable to read the groups of this process");
   mine.groups.resize(static_cast<size_t>(n));
   const int got = n == 0 ? 0 : ::getgroups(n, mine.groups.data());
   if (got < 0) throw std::system_error(errno, std::generic_category(), "unable to read the groups of this process");
   mine.groups.resize(static_cast<size_t>(got));
   return mine;
}

namespace {

bool known_user(uid_t uid) {
   struct passwd pw {};
   struct passwd* found = nullptr;
   std::vector<char> buf(16384);
   return ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

}  // namespace

bool may_be_let_touch(const folder_access& folder, uid_t who, gid_t who_group, uid_t name_owner) {
   if (who == 0) return true;
   if (folder.sticky() && who != name_owner && who != folder.owner) return false;
   return !known_user(who) || folder.lets_write(owner_rights::of(who, who_group));
}

bool made_names_carry_sharing(const folder_access& folder, const owner_rights& maker) {
   // Root gives what it makes to the folder's owner; an ACL carries the owner's and the group's
   // entries as named ones, whoever owns the name; and a maker that may write the folder gives
   // the folder's group (it is one of it) or everyone (it writes as one of them) what they get.
   if (maker.uid == 0 || folder.has_acl || folder.owner == maker.uid || !known_user(folder.owner)) return true;
   // But the folder's owner is served by the name's group or other bits alone: where it is no
   // member of the name's group (the folder's, or the maker's own) and others may not write there.
   const gid_t name_group = is_member(maker, folder.group) ? folder.group : maker.gid;
   const bool owner_in_group = is_member(owner_rights::of(folder.owner, static_cast<gid_t>(-1)), name_group);
   constexpr mode_t writes = 03;
   return ((owner_in_group ? folder.group_perm : folder.other_perm) & writes) == writes;
}

namespace {

/// who_may_touch, the name's owner left out where it may not run the command there at all.
std::string who_may_run_to_touch(const folder_access& folder, uid_t name_owner, gid_t name_group, bool owner_may_run) {
   const bool root_may = name_owner == 0 || name_owner == folder.owner || is_worked_for(name_owner);
   const bool owner_may =
       owner_may_run && name_owner != 0 && may_be_let_touch(folder, name_owner, name_group, name_owner);
   if (owner_may) return user_name(name_owner) + (root_may ? " or root" : "");
   return root_may ? "root" : "";
}

}  // namespace

std::string who_may_touch(const folder_access& folder, uid_t name_owner, gid_t name_group) {
   return who_may_run_to_touch(folder, name_owner, name_group, true);
}

std::optional<std::string> kept_name_refusal(const folder_access& folder, const owner_rights& mine,
                                             const struct stat& looked, const fs::path& name, const fs::path& dir,
                                             const std::string& instead, const std::string& command,
                                             bool owner_may_run) {
   if (!folder.lets_write(mine) || folder.may_touch(mine, looked.st_uid)) return std::nullopt;
   const std::string who = who_may_run_to_touch(folder, looked.st_uid, looked.st_gid, owner_may_run);
   return "refusing to replace " + message_path(name.generic_string()) + ": it belongs to " +
          user_text(looked.st_uid) + " and stands in " + message_path(dir.generic_string()) +
          ", which is sticky: a name there is replaced or removed only by its owner, the folder's owner or root, and "
          "this run of " + user_text(mine.uid) + " is none of them. Nothing was changed" +
          (instead.empty() ? std::string() : "; " + instead) +
          (who.empty() || command.empty()
               ? std::string()
               : std::string(instead.empty() ? "; " : ", or ") + "run the command as " + who + ": " + command);
}

namespace {

/// The look at the regular file `p` (by its last name) in the folder open as `dir_fd`, through
/// an open for reading, or, where this run may not read it, by its name there (a link not
/// followed): a file this run may neither read nor write is judged as much as any other. Empty
/// where no regular file stands there.
std::optional<struct stat> look_at_regular(int dir_fd, const fs::path& p) {
   struct stat st {};
   const auto looked = regular_input::open_in(dir_fd, p);
   if (looked.is_open()) {
      if (::fstat(looked.fd(), &st) != 0) throw look_failure(p, errno, "who may write it");
      return st;
   }
   if (looked.refusal() || (looked.open_error() != EACCES && looked.open_error() != EPERM)) return std::nullopt;
   if (::fstatat(dir_fd, p.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      throw look_failure(p, errno, "who may write it");
   }
   if (!S_ISREG(st.st_mode)) return std::nullopt;
   return st;
}

/// Who the regular file `p`, looked at as `st`, lets in, its access ACL read by its name where
/// this run may not open it.
folder_access access_of_file(int dir_fd, const fs::path& p, const struct stat& st) {
   file_owner acl;
   if (const int err = acl.carry_access_acl_in(dir_fd, p.filename().string(), st))
      throw look_failure(p, err, "who may write it");
   try {
      return folder_access::of(st, acl.access_acl.value_or(std::string()));
   } catch (const std::system_error& e) {
      throw look_failure(p, e.code().value(), "who may write it");
   }
}

/// The access ACL (as stored; empty: none) of the regular file `p`, looked at as `st`.
std::string access_acl_of_file(int dir_fd, const fs::path& p, const struct stat& st) {
   file_owner acl;
   if (const int err = acl.carry_access_acl_in(dir_fd, p.filename().string(), st))
      throw look_failure(p, err, "who may write it");
   return acl.access_acl.value_or(std::string());
}

std::string group_text(gid_t gid) {
   struct group gr {};
   struct group* found = nullptr;
   std::vector<char> buf(16384);
   if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->gr_name != nullptr)
      return found->gr_name;
   return std::to_string(gid);
}

/// Whether the owner of the file `served` describes (with the access ACL `served_acl`, empty for
/// none) could write a file this run makes new to serve it (file_owner::serving_file: this run's
/// own, of that file's group where this run is one of it, with its bits and its ACL carried as
/// acl_for_owner gives it, the owner's entry a named one; of another group, whose bits are then
/// held to the others'). Judged on the access the new file will have, as the kernel will. Throws
/// look_failure naming `served_name` where its ACL cannot be read so.
bool served_owner_writes_made(const struct stat& served, const std::string& served_acl, const fs::path& served_name) {
   const uid_t owner = served.st_uid;
   if (owner == 0 || owner == ::geteuid()) return true;
   const bool in_group = is_member(own_rights(), served.st_gid);
   if (!served_acl.empty()) {
      struct stat made = served;
      made.st_uid = ::geteuid();
      made.st_gid = in_group ? served.st_gid : ::getegid();
      made.st_mode = S_IFREG | (served.st_mode & 0666) | 0600;
      const std::string carried = acl_for_owner(served_acl, served.st_uid, served.st_gid, made.st_uid, made.st_gid);
      if (carried.empty()) throw look_failure(served_name, EINVAL, "who may write it");
      try {
         return folder_access::of(made, carried).allows(owner_rights::of(owner, served.st_gid), 2);
      } catch (const std::system_error& e) {
         throw look_failure(served_name, e.code().value(), "who may write it");
      }
   }
   if (in_group && is_member(owner_rights::of(owner, served.st_gid), served.st_gid))
      return (served.st_mode & S_IWGRP) != 0;
   return (served.st_mode & S_IWOTH) != 0;
}

/// The words that give this run's account, whose folder (open as `dir_fd`) holds them, every
/// one of `node_files` and `names` there that is another's (a `chown` as root), its node then
/// running again as that account; empty where they may not be given. Root runs them, so they
/// change only the files they name: `chown -h` never reaches through a name swapped into a link
/// since; a file with another name (a backup's `cp -al`) is first given a file of its own by
/// `own_file` (so that the other names stay as they are), or, with none given, not offered; and
/// a node file that is a link is never given through it, the words saying so instead.
std::string given_to_folder_owner(int dir_fd, const std::vector<fs::path>& names,
                                  const std::vector<fs::path>& node_files, const own_file_words_maker& own_file) {
   std::string give;
   struct stat folder {};
   if (!node_files.empty() && ::fstat(dir_fd, &folder) == 0 && folder.st_uid == ::geteuid() &&
       ::geteuid() != 0) {
      std::vector<fs::path> given;
      bool reads_all = true;
      // Root's file it may not read is given too where only it and root put names in its
      // folder (no group, entry or others may write there) and the file has no other name:
      // it stands among the node's files as root put it there for the node (a `sudo cp`
      // under umask 077), or as the user moved it from a folder of its own; giving it is
      // what that copy meant. A file of root's with another name is root's elsewhere too,
      // and a file of another user's is that user's data: neither is offered.
      bool only_its_names = false;
      try {
         only_its_names = !folder_access::of(dir_fd).shared();
      } catch (const std::system_error&) {
         // Only for words: a look that fails gives nothing it may not read.
      }
      std::vector<fs::path> all = node_files;
      for (const auto& q : names)
         if (std::find(all.begin(), all.end(), q) == all.end()) all.push_back(q);
      const auto whole_name = [](const fs::path& q) {
         std::error_code ec;
         const fs::path whole = fs::absolute(q, ec);
         return (ec ? q : whole).lexically_normal();
      };
      std::string linked, own_first, not_own;
      for (const auto& q : all) {
         const auto other = look_at_regular(dir_fd, q);
         if (!other || other->st_uid == ::geteuid()) continue;
         struct stat named {};
         if (::fstatat(dir_fd, q.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return {};
         if (S_ISLNK(named.st_mode)) {
            // A link in this account's folder to another's file: what it names is that file's
            // owner's, wherever it is, not the node's to be given.
            linked += (linked.empty() ? "" : ", ") + whole_name(q).generic_string();
            continue;
         }
         const auto in = regular_input::open_in(dir_fd, q);
         reads_all = reads_all && (in.is_open() || (only_its_names && other->st_uid == 0 && other->st_nlink == 1));
         if (other->st_nlink > 1) {
            const std::string words = own_file && in.is_open() ? own_file(whole_name(q), in.fd()) : std::string();
            if (words.empty()) not_own += (not_own.empty() ? "" : ", ") + whole_name(q).generic_string();
            own_first += words;
         }
         given.push_back(q);
      }
      if (!linked.empty())
         return "; " + linked + (linked.find(", ") == std::string::npos ? " is a symbolic link" : " are symbolic links") +
                " to another's file elsewhere: no words for root give a file through a link, so none are offered; "
                "put a file of " + user_name(::geteuid()) + "'s own at that name, or run the command as the owner of "
                "what the link names or as root";
      if (!not_own.empty()) return {};
      if (reads_all && !given.empty()) {
         give = "; to give " + user_text(::geteuid()) + ", whose folder holds them, its node's files (then run "
                "the command again as " + user_name(::geteuid()) +
                (own_first.empty() ? std::string()
                                   : "; a file with another name, a backup's, is first given a file of its own with "
                                     "its owner, group, mode and ACL, so that its other names keep what they are") +
                "), run as root: " + own_first + "chown -h " +
                shell_quoted(user_name(::geteuid()) + ":" + group_text(folder.st_gid));
         for (const auto& q : given) give += " " + shell_quoted(whole_name(q).generic_string());
      }
   }
   return give;
}

}  // namespace

std::optional<std::string> unwritable_file_refusal(int dir_fd, const std::vector<fs::path>& names, bool in_place,
                                                   const std::string& instead, const std::string& command,
                                                   bool owner_may_run, const std::vector<fs::path>& node_files,
                                                   const own_file_words_maker& own_file) {
   const auto offer = [&](const std::string& who) {
      return who.empty() || command.empty()
                 ? std::string()
                 : std::string(instead.empty() ? "; " : ", or ") + "run the command as " + who + ": " + command;
   };
   const std::string and_instead = instead.empty() ? std::string() : "; " + instead;
   for (const auto& p : names) {
      const auto for_update = regular_input::open_for_update_in(dir_fd, p);
      if (for_update.is_open() || for_update.refusal()) continue;
      const int err = for_update.open_error();
      if (err == ENOENT && !in_place && !node_files.empty() && ::geteuid() != 0) {
         // Made new, it is this run's own: where the node's user (the owner of the file it serves,
         // its log) could not write it, that user's node could not open it for update.
         const fs::path& served_name = node_files.front();
         if (served_name == p) continue;
         const auto served = look_at_regular(dir_fd, served_name);
         if (!served || served_owner_writes_made(*served, access_acl_of_file(dir_fd, served_name, *served), served_name)) continue;
         const uid_t owner = served->st_uid;
         return "refusing to make " + message_path(p.generic_string()) + ": this run of " + user_text(::geteuid()) +
                " would make it its own, with the group and access of " + message_path(served_name.generic_string()) +
                ", which would not let " + user_text(owner) + ", whose file that is, write it, as its node must. " +
                "Nothing was changed" + and_instead + offer(owner_may_run ? user_text(owner) + " or as root" : "root");
      }
      // Any other failure is told by the run's own open, as it is for a run that may.
      if (err != EACCES && err != EPERM && (err != EROFS || !in_place)) continue;
      const auto st = look_at_regular(dir_fd, p);
      if (!st) continue;
      std::string who;
      std::string give;
      if (err != EROFS) {
         const owner_rights owner = owner_rights::of(st->st_uid, st->st_gid);
         bool owner_may = owner_may_run && st->st_uid != 0;
         for (const auto& q : names) {
            if (!owner_may) break;
            const auto other = look_at_regular(dir_fd, q);
            owner_may = other && access_of_file(dir_fd, q, *other).allows(owner, 2);
         }
         who = owner_may ? user_text(st->st_uid) + " or as root" : std::string("root");
         // Another account's file in this run's own folder: its node needs the files its own,
         // which only root may give it. A replacing run keeps the owner of the file it replaces
         // (root's run too: a file restored with `sudo cp` may be meant so), so running the
         // command as that account or root would leave the file as it is; the words give the
         // folder's owner every file of its node there that is another's, where it reads them
         // all (so that nothing it may not read reaches it), or where they are root's, put there
         // for it (given_to_folder_owner).
         if (st->st_uid != ::geteuid()) give = given_to_folder_owner(dir_fd, names, node_files, own_file);
      }
      return std::string(in_place ? "refusing to cut " : "refusing to replace ") + message_path(p.generic_string()) +
             (in_place ? " where it stands" : "") + ": it belongs to " +
             user_text(st->st_uid) + ", and this run of " + user_text(::geteuid()) + " may not write it (" +
             std::strerror(err) + "). Nothing was changed" + and_instead + (give.empty() ? offer(who) : give);
   }
   return std::nullopt;
}

std::optional<std::string> unreadable_node_file_refusal(const fs::path& dir, const std::vector<fs::path>& node_files,
                                                        const own_file_words_maker& own_file) {
   if (::geteuid() == 0 || node_files.empty()) return std::nullopt;
   const walked_path at = walk_to_folder(dir.empty() ? fs::path(".") : dir);
   if (!at.reached()) return std::nullopt;
   for (const auto& p : node_files) {
      const auto in = regular_input::open_in(at.dir_fd(), p);
      if (in.is_open() || in.refusal() || (in.open_error() != EACCES && in.open_error() != EPERM)) continue;
      const auto st = look_at_regular(at.dir_fd(), p);
      if (!st || st->st_uid == ::geteuid()) continue;
      // Only where its words give the files: any other unreadable file is told by the read.
      const std::string give = given_to_folder_owner(at.dir_fd(), node_files, node_files, own_file);
      if (give.empty()) return std::nullopt;
      return "refusing to read " + message_path(p.generic_string()) + ": it belongs to " + user_text(st->st_uid) +
             ", and this run of " + user_text(::geteuid()) + " may not read it (" + std::strerror(in.open_error()) +
             "). Nothing was changed" + give;
   }
   return std::nullopt;
}

void note_source_folder(const fs::path& p) {
   const walked_path at = walk_to_folder(p);
   if (!at.reached()) return;
   if (const auto& via = at.reached_through()) note_source_ground(*via);
}

}  // namespace jx
