// Offline block log tools: end and front trimming, the smoke test, range extraction and
// splitting. They copy entries as raw bytes and rewrite only their 8-byte start positions.

#include "block_log_mend_words.hpp"
#include "block_log_tools_detail.hpp"

#include <jx/io/folder_access.hpp>
#include <jx/io/made_folder.hpp>
#include <jx/io/no_replace_rename.hpp>
#include <jx/io/kept_names.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/string.hpp>
#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/block_log_tools.hpp>

#include <jx/io/carried_acl.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/owner_rights.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ios>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace korvo::chain {

namespace tools_detail {

namespace {
constexpr size_t copy_chunk = 4 * 1024 * 1024;
/// Large entries copied through this process pass through a buffer this big: it stays in the
/// core's cache between the read, the digest and the write, and adds little to the program's
/// memory.
constexpr size_t buffered_copy_chunk = 256 * 1024;
/// Runs of small entries pass through a buffer this big: it stays in the core's cache
/// between the read that fills it and the write that empties it.
constexpr size_t run_chunk = 512 * 1024;
constexpr size_t write_buffer_limit = 1 << 20;
/// Written bytes are handed to the disk in steps of this size (see new_file::write_behind).
constexpr uint64_t write_behind_step = 16 * 1024 * 1024;
constexpr size_t slot_batch = 1 << 16;

uint64_t le64(const char* p) {
   const auto* b = reinterpret_cast<const unsigned char*>(p);
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
   return v;
}

void put_le64(char* p, uint64_t v) {
   for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

[[noreturn]] void fail_errno(const std::string& what, const std::string& file, int err) {
   throw std::ios_base::failure("cfile: " + file + " " + what + ", error: " + std::to_string(err) + " (" +
                                std::strerror(err) + ")");
}

[[noreturn]] void fail_errno(const std::string& what, const fs::path& p, int err) { fail_errno(what, path_text(p), err); }

/// A new file of a tool as the operator knows it: the file it becomes, then the temporary name
/// it is written under in the work folder (".<name>.tmp-<8 letters or digits>"), so that a
/// failure names the output, not only a file that the next run removes.
std::string as_output(const fs::path& temp) {
   const std::string name = temp.filename().string();
   constexpr size_t suffix = 13;  // ".tmp-" and 8 letters or digits
   const size_t tag = name.size() >= suffix + 2 ? name.size() - suffix : std::string::npos;
   if (tag == std::string::npos || name[0] != '.' || name.compare(tag, 5, ".tmp-") != 0) return path_text(temp);
   const fs::path folder = temp.parent_path();
   const fs::path dir = folder.filename() == work_folder_name ? folder.parent_path() : folder;
   return path_text(dir / name.substr(1, tag - 1)) + " (written as " + path_text(temp) + ")";
}

[[noreturn]] void position_error(uint64_t pos, uint64_t begin, uint64_t last, const fs::path& file) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "Block log file formatting is incorrect, it contains a block position value: ${pos}, which is not in the range of (${begin_pos},${last_pos})",
                      ("pos", pos)("begin_pos", begin)("last_pos", last)("file", file.generic_string()));
}

}  // namespace

// ---- new_file ----

mode_t mode_of(int fd, const fs::path& p) {
   struct stat st {};
   if (::fstat(fd, &st) != 0) fail_errno("unable to examine", p, errno);
   return st.st_mode & 0777;
}

void give_made_folder_its_owner(int parent_fd, int fd, const fs::path& dir) {
   struct stat st {};
   // The folder it was made in, as it is open: never a folder found at its name since.
   if (::fstatat(parent_fd, "", &st, AT_EMPTY_PATH) != 0) {
      const fs::path parent = dir.parent_path().empty() ? fs::absolute(dir).parent_path() : dir.parent_path();
      fail_errno("unable to examine the folder " + path_text(parent) + " that holds it", dir, errno);
   }
   // Whose what serves the folder is (jx::file_owner::of_serving), its bits as made.
   jx::file_owner owner = jx::file_owner::of_serving(st, true);
   owner.mode.reset();
   if (const int err = owner.give(fd)) fail_errno("unable to set the owner of the folder it made", dir, err);
}

/// Who the folder open at `parent_fd`, that holds `dir`, lets in, read once from its descriptor
/// (jx::folder_access). A look that fails stops the command with its reason.
jx::folder_access access_of_parent_folder(int parent_fd, const fs::path& dir) {
   const fs::path parent = dir.parent_path().empty() ? fs::absolute(dir).parent_path() : dir.parent_path();
   try {
      return jx::folder_access::of(parent_fd);
   } catch (const std::system_error& e) {
      fail_errno("unable to examine (to give " + path_text(dir) + " its access) the folder", parent, e.code().value());
   }
}

void give_made_folder_its_access(int parent_fd, int fd, const fs::path& dir) {
   const jx::folder_access folder = access_of_parent_folder(parent_fd, dir);
   jx::file_owner owner = folder.to_serve(true);
   if (folder.everyone_writes()) {
      // Where everyone may write (/tmp, /dev/shm, 0777), what the user asked for is the user's,
      // as mkdir makes it: no one else writes there, whatever the folder gives everyone.
      owner.mode.reset();
      owner.access_acl.reset();
      owner.acl_owner.reset();
   } else if (!folder.has_acl) {
      // What the folder shares with its group, whatever the umask, sticky included; a default
      // ACL of that folder gave it its access as it was made, the umask aside: kept.
      owner.access_acl.reset();
      const ssize_t acl = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
      if (acl < 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
         fail_errno("unable to read the access ACL of the folder it made", dir, errno);
      if (acl >= 0) owner.mode.reset();
   }
   // Under an ACL: its entries, each no more than the folder gives it.
   if (const int err = owner.give(fd)) fail_errno("unable to set the owner and mode of the folder it made", dir, err);
}

int make_folder_as_its_owner(int parent_fd, const char* name, mode_t mode, uid_t& made_as, bool exact) {
   made_as = static_cast<uid_t>(-1);
   gid_t group = static_cast<gid_t>(-1);
   struct stat st {};
   // Whose it will be, asked of the folder it is made in; a look that fails makes it as this
   // process, and the giving of its owner tells that failure.
   if (::geteuid() == 0 && ::fstatat(parent_fd, "", &st, AT_EMPTY_PATH) == 0) {
      const jx::file_owner owner = jx::file_owner::of_serving(st, true);
      made_as = owner.uid;
      group = owner.gid;
   }
   if (exact) return jx::make_folder_unmasked(made_as, group, parent_fd, name, mode);
   return jx::make_as_owner(made_as, group, [&] { return ::mkdirat(parent_fd, name, mode); });
}

namespace {

/// Whether `n` is a hidden temporary name ".<name>.tmp-<8 letters or digits>" of a folder made
/// as `name`.
bool temporary_of(const std::string& n, const std::string& name) {
   constexpr size_t suffix = 13;  // ".tmp-" and 8 letters or digits
   if (n.size() != name.size() + 1 + suffix || n[0] != '.' || n.compare(1, name.size(), name) != 0 ||
       n.compare(1 + name.size(), 5, ".tmp-") != 0)
      return false;
   return std::all_of(n.end() - 8, n.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

/// Removes what a stopped run left while it made the folder `name` in the folder open at
/// `parent_fd`: its hidden temporaries, each an empty folder (a removal of a folder removes only
/// an empty one, so one that holds anything is no leftover of a make and stays). Another's name
/// in a folder everyone may write is left to its maker.
void remove_folder_temporaries(int parent_fd, const fs::path& dir) {
   const std::string name = dir.filename().string();
   const fs::path parent = dir.parent_path();
   struct stat folder {};
   if (::fstat(parent_fd, &folder) != 0) return;  // the make that follows tells what fails
   const bool public_folder = jx::is_public_folder(folder);
   bool removed = false;
   for (const auto& n : names_in(parent_fd, parent)) {
      if (!temporary_of(n, name)) continue;
      struct stat st {};
      if (::fstatat(parent_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (public_folder && jx::made_by_another_in_public(folder, st)) continue;
      if (::unlinkat(parent_fd, n.c_str(), AT_REMOVEDIR) == 0) removed = true;
   }
   if (removed) fsync_dir(parent_fd, parent);
}

}  // namespace

int make_given_folder(int parent_fd, const fs::path& dir, mode_t mode, bool exact,
                      const std::function<void(int parent_fd, int fd, const fs::path& dir)>& give, bool* lost) {
   const std::string name = dir.filename().string();
   struct stat there {};
   if (::fstatat(parent_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
   }
   remove_folder_temporaries(parent_fd, dir);
   // Its temporary may go as it is given (another run's removal of what it takes for a stopped
   // run's): made again.
   for (int attempt = 0;; ++attempt) {
      const fs::path temp = temp_name(parent_fd, dir.parent_path(), name);
      uid_t made_as = static_cast<uid_t>(-1);
      if (make_folder_as_its_owner(parent_fd, temp.filename().c_str(), mode, made_as, exact) != 0) {
         if (errno == EEXIST && attempt < 8) continue;
         return -1;
      }
      // The folder just made there, never a link or another folder put in its place since.
      const int fd = jx::open_made_folder(parent_fd, temp.filename().c_str(), made_as);
      if (fd == -1) {
         const int err = errno;
         if (jx::made_folder_lost(err)) {
            if (lost != nullptr) *lost = true;
         } else {
            // Not opened for want of a descriptor: the empty folder made a moment ago goes again.
            (void)::unlinkat(parent_fd, temp.filename().c_str(), AT_REMOVEDIR);
         }
         errno = err;
         return -1;
      }
      int err = 0;
      try {
         // A failure told from here on takes the temporary away again; a stop leaves it for the
         // next make to clear.
         step("folder made under a temporary name");
         give(parent_fd, fd, dir);
         if (jx::rename_without_replacing(parent_fd, temp.filename().c_str(), parent_fd, name.c_str()) == 0) return fd;
         err = errno;
      } catch (...) {
         (void)jx::remove_made_folder(parent_fd, temp.filename().c_str(), fd);
         ::close(fd);
         throw;
      }
      (void)jx::remove_made_folder(parent_fd, temp.filename().c_str(), fd);
      ::close(fd);
      if (err == ENOENT && attempt < 8) continue;
      errno = err;
      return -1;
   }
}

int make_folder_at(int parent_fd, const fs::path& dir, mode_t mode, bool* lost) {
   // Made with the bits it serves the folder with, whatever the umask, and given the rest before
   // it takes its name: a run stopped at any instant leaves either no folder there or one that
   // whoever the folder lets in may enter and clear.
   mode_t bits = mode;
   bool exact = false;
   try {
      const jx::folder_access folder = jx::folder_access::of(parent_fd);
      const jx::file_owner serving = folder.to_serve(true);
      // Under an ACL no class gets more than its own entry until the ACL is given.
      bits = serving.access_acl->empty() ? *serving.mode : jx::mode_within_acl(*serving.mode, *serving.access_acl);
      exact = true;
   } catch (const std::system_error&) {
      // Not looked at: made as before, and the giving that follows tells the failure.
   }
   return make_given_folder(parent_fd, dir, bits, exact,
                            [](int parent, int fd, const fs::path& d) { give_work_folder_its_access(parent, fd, d); }, lost);
}

void give_work_folder_its_access(const fs::path& dir) {
   const fs::path parent = dir.parent_path().empty() ? fs::absolute(dir).parent_path() : dir.parent_path();
   const int parent_fd = jx::open_walked_folder(parent, O_RDONLY | O_DIRECTORY);
   if (parent_fd == -1) fail_errno("unable to examine the folder " + path_text(parent) + " that holds it", dir, errno);
   const int fd = ::openat(parent_fd, dir.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd == -1) {
      const int err = errno;
      ::close(parent_fd);
      fail_errno("unable to open the folder it made", dir, err);
   }
   try {
      give_work_folder_its_access(parent_fd, fd, dir);
   } catch (...) {
      ::close(fd);
      ::close(parent_fd);
      throw;
   }
   ::close(fd);
   ::close(parent_fd);
}

void give_work_folder_its_access(int parent_fd, int fd, const fs::path& dir) {
   // What the folder shares with its group or its ACL entries, whatever the umask, its set-group-ID
   // and sticky bits included: no member may replace another's backup in old/ where the folder
   // keeps them so; under an ACL its entries, and its group's own entry, not the mask.
   const jx::folder_access folder = access_of_parent_folder(parent_fd, dir);
   jx::file_owner owner = folder.to_serve(true);
   // A folder shared by its bits alone: the access ACL of the log it serves, where it has one:
   // every account that ACL lets in reaches what a run left here (another's backup to clear, a
   // stopped run to finish).
   if (!folder.has_acl) {
      owner.access_acl.reset();
      if (jx::file_owner served = served_access(parent_fd, dir.parent_path(), dir, jx::acl_fit::work_folder);
          !served.access_acl->empty()) {
         owner.access_acl = std::move(served.access_acl);
         owner.acl_owner = served.acl_owner;
      }
   }
   if (const int err = owner.give(fd)) fail_errno("unable to set the owner and mode of the folder it made", dir, err);
}

jx::file_owner served_access(int dir_fd, const fs::path& dir, const fs::path& made, jx::acl_fit fit) {
   struct stat st {};
   // The log looked at once, its link followed as the log's readers follow it, and its ACL read
   // by the name looked at, in the folder's descriptor; without a log there to look at, the
   // folder's own. A look that failed otherwise is no answer.
   std::string name = "/proc/self/fd/" + std::to_string(dir_fd);
   fs::path shown = dir;
   struct stat folder {};
   if (::fstat(dir_fd, &folder) != 0)
      fail_errno("unable to examine (to give " + path_text(made) + " its access)", dir, errno);
   if (::fstatat(dir_fd, "blocks.log", &st, 0) == 0) {
      name += "/blocks.log";
      shown = dir / "blocks.log";
   } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != EACCES) {
      fail_errno("unable to examine (to give " + path_text(made) + " its access)", dir / "blocks.log", errno);
   } else {
      st = folder;
   }
   // The folder's group, its user's under root (jx::file_owner::of_serving); whatever the
   // umask, its owner may always read and write it.
   jx::file_owner served = jx::file_owner::of_serving(folder, false);
   served.mode = (st.st_mode & 0666) | 0600;
   served.access_acl.emplace();
   if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return served;
   if (const int err = served.carry_access_acl_by_name(name, st))
      fail_errno("unable to read the access ACL (to give " + path_text(made) + " its access) of", shown, err);
   served.access_acl = jx::fitted_acl(served.access_acl.value_or(std::string()), fit);
   return served;
}

jx::file_owner access_of(int fd, const fs::path& p) {
   jx::file_owner read;
   if (const int err = read.carry_access_acl_of(fd)) fail_errno("unable to read the access ACL of", p, err);
   if (!read.access_acl) read.access_acl.emplace();
   return read;
}

access_made_from access_of_parts(std::vector<std::pair<mode_t, jx::file_owner>> parts) {
   access_made_from a;
   for (auto& [mode, part] : parts) {
      const std::string acl = part.access_acl.value_or(std::string());
      a.mode &= acl.empty() ? mode : jx::mode_within_acl(mode, acl);
      if (part.acl_owner) a.looks.push_back({part.acl_owner->first, part.acl_owner->second, mode});
      // An ACL is one and the same only with the same owner and group: its entries for them
      // are theirs.
      if (!a.acl) {
         a.acl = std::move(part);
      } else if (a.acl->access_acl.value_or(std::string()) != acl || a.acl->acl_owner != part.acl_owner) {
         a.acl->access_acl = std::string();
         a.acl->acl_owner.reset();
      }
   }
   return a;
}

namespace {

/// What a new file at `target` in the folder open at `dir_fd` takes from the regular file it
/// replaces there; none where no regular file stands (a link there, which the new file replaces,
/// lends it nothing of what it leads to).
std::optional<jx::file_owner> owner_of_replaced(int dir_fd, const fs::path& target) {
   refuse_another_s_name(dir_fd, target);
   struct stat st {};
   const std::string name = target.filename().string();
   if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) return std::nullopt;
      jx::file_owner owner = jx::file_owner::of_replaced(st);
      if (const int err = owner.carry_access_acl_in(dir_fd, name, st)) fail_errno("unable to read the access ACL of", target, err);
      return owner;
   }
   if (errno != ENOENT) fail_errno("unable to examine", target, errno);
   return std::nullopt;
}

/// What every one of `sources` (files without an ACL) gave the user `uid` (a named user where
/// `user`) or the group `gid`: the owner's, the group's or the others' bits, the least of them.
mode_t given_by_all(const std::vector<jx::source_look>& sources, bool user, uint32_t id) {
   mode_t given = 7;
   for (const auto& s : sources) {
      mode_t bits = s.mode & 07;
      if (user && id == s.uid) bits = (s.mode >> 6) & 07;
      else if (user ? jx::is_member(jx::owner_rights::of(id, static_cast<gid_t>(-1)), s.gid) : id == s.gid)
         bits = (s.mode >> 3) & 07;
      given &= bits;
   }
   return given;
}

/// The access ACL the default ACL of the folder open as `dir_fd` gives a file made there from
/// `sources` (files without an ACL), as a team shares its folder by `setfacl -d`: each entry no
/// wider than the kernel gives a file made with `made`'s bits, nor than what every source gave
/// that user or group. None where the folder's default names no user or group, or where no one
/// it names is left anything: the file then keeps no ACL.
std::optional<std::string> shared_by_default_acl(int dir_fd, const fs::path& target, const struct stat& folder,
                                                 const jx::file_owner& made,
                                                 const std::vector<jx::source_look>& sources) {
   std::string defaults;
   try {
      defaults = jx::folder_access::of(dir_fd).default_acl;
   } catch (const std::system_error& e) {
      fail_errno("unable to read the default ACL of the folder " + path_text(target.parent_path()) + " that holds it",
                 target, e.code().value());
   }
   // The stored form: a u32 version (2), then entries of a u16 tag, a u16 permission set and a u32 id.
   constexpr uint16_t user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask_tag = 0x10, other = 0x20;
   auto u16 = [&](size_t at) { return uint16_t(uint8_t(defaults[at]) | uint8_t(defaults[at + 1]) << 8); };
   auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
   if (defaults.size() < 4 || (defaults.size() - 4) % 8 != 0 || u32(0) != 2) return std::nullopt;
   const mode_t bits = made.mode.value_or(made.create_mode);
   mode_t owner_perm = 0, group_perm = 0, other_perm = 0, mask = 07;
   std::map<uint32_t, mode_t> users, groups;
   for (size_t at = 4; at < defaults.size(); at += 8) {
      const mode_t perm = u16(at + 2) & 07;
      switch (u16(at)) {
         case user_obj: owner_perm = perm; break;
         case user: users[u32(at + 4)] = perm; break;
         case group_obj: group_perm = perm; break;
         case group: groups[u32(at + 4)] = perm; break;
         case mask_tag: mask = perm; break;
         case other: other_perm = perm; break;
         default: return std::nullopt;
      }
   }
   if (users.empty() && groups.empty()) return std::nullopt;
   // The kernel's making under a default ACL: the owner's, the mask's and the others' entries
   // within the bits the file is made with.
   const mode_t file_group = (bits >> 3) & 07;
   owner_perm &= (bits >> 6) & 07;
   mask &= file_group;
   other_perm &= bits & 07;
   for (const auto& s : sources) other_perm &= s.mode & 07;
   // Its group: given it, else the folder's where the folder is set-group-ID, else this run's.
   const gid_t gid = made.gid != static_cast<gid_t>(-1) ? made.gid
                     : (folder.st_mode & S_ISGID) != 0  ? folder.st_gid
                                                        : ::getegid();
   group_perm &= mask & given_by_all(sources, false, gid);
   bool named_gets = false;
   for (auto& [id, perm] : users) {
      perm &= mask & given_by_all(sources, true, id);
      named_gets = named_gets || perm != 0;
   }
   for (auto& [id, perm] : groups) {
      perm &= mask & given_by_all(sources, false, id);
      named_gets = named_gets || perm != 0;
   }
   if (!named_gets) return std::nullopt;
   mode_t used = group_perm;
   for (const auto& [id, perm] : users) used |= perm;
   for (const auto& [id, perm] : groups) used |= perm;
   return jx::stored_acl(owner_perm, users, group_perm, groups, used, other_perm);
}

}  // namespace

jx::file_owner owner_for(int dir_fd, const fs::path& target, mode_t like_mode, const std::optional<jx::file_owner>& made_from,
                         std::vector<jx::source_look> sources) {
   if (auto replaced = owner_of_replaced(dir_fd, target)) return std::move(*replaced);
   return owner_for_new(dir_fd, target, like_mode, made_from, std::move(sources));
}

jx::file_owner owner_for_index(int dir_fd, const fs::path& index, int log_fd, const fs::path& log) {
   // Replaced or new, it serves whoever uses its log: the log's group, access and ACL, as the
   // log stands or as the new one was just given them (an index an earlier build made private
   // to its maker gets them back). Another's name there is refused first, as for any file.
   refuse_another_s_name(dir_fd, index);
   struct stat st {};
   if (::fstat(log_fd, &st) != 0) fail_errno("unable to examine", log, errno);
   return jx::file_owner::serving_file(st, access_of(log_fd, log));
}

jx::file_owner owner_for_new(int dir_fd, const fs::path& target, mode_t like_mode,
                             const std::optional<jx::file_owner>& made_from, std::vector<jx::source_look> sources) {
   struct stat st {};
   if (::fstat(dir_fd, &st) != 0)
      fail_errno("unable to examine the folder " + path_text(target.parent_path()) + " that holds it", target, errno);
   // Made from that file (its owner is the ACL's): never given to an account that could not read it.
   if (sources.empty() && made_from && made_from->acl_owner) sources.push_back({made_from->acl_owner->first, made_from->acl_owner->second, like_mode});
   jx::file_owner owner = jx::file_owner::of_new(st, 0666, like_mode, std::nullopt, std::nullopt, sources);
   // Kept from the folder's default ACL (made from what its owner may not read).
   const bool kept_from_default = owner.access_acl.has_value();
   // Made from what that ACL guards: whom it keeps out, the new file keeps out too.
   if (made_from) {
      owner.access_acl = made_from->access_acl.value_or(std::string());
      owner.acl_owner = made_from->acl_owner;
      // Made from a file without an ACL, it takes the entries the folder's default ACL gives
      // what is made there, no one more than that file gave: a team's folder shared by
      // `setfacl -d` lets the team read what it could read of the log.
      if (!kept_from_default && owner.access_acl->empty())
         if (auto shared = shared_by_default_acl(dir_fd, target, st, owner, sources)) {
            owner.access_acl = std::move(*shared);
            owner.acl_owner.reset();
         }
   }
   return owner;
}

new_file::new_file(fs::path p, const jx::file_owner& owner) : _path(std::move(p)) { create(owner); }

new_file::new_file(int dir_fd, fs::path p, const jx::file_owner& owner) : _path(std::move(p)), _dir_fd(dir_fd) {
   create(owner);
}

void new_file::create(const jx::file_owner& owner) {
   const fs::path name = _dir_fd == AT_FDCWD ? _path : _path.filename();
   // Made as the account it is given to: a stop before the giving leaves that account's file.
   _fd = jx::make_as_owner(owner.uid, owner.gid, [&] {
      return ::openat(_dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, owner.create_mode);
   });
   if (_fd == -1) fail_errno("unable to create", as_output(_path), errno);
   // Given before a byte is written: the new file is never readable by more than it will be.
   if (const int err = owner.give(_fd)) {
      const int fd = std::exchange(_fd, -1);
      ::close(fd);
      remove_quietly_here();
      fail_errno("unable to set the owner and mode of", as_output(_path), err);
   }
}

void new_file::remove_quietly_here() noexcept {
   std::error_code ec;
   if (_dir_fd == AT_FDCWD) fs::remove(_path, ec);
   else (void)::unlinkat(_dir_fd, _path.filename().c_str(), 0);
}

new_file::~new_file() {
   if (_fd != -1) ::close(_fd);
   if (!_kept) remove_quietly_here();
}

namespace {
void write_all(int fd, const char* d, size_t n, const std::string& path) {
   size_t done = 0;
   while (done < n) {
      const ssize_t w = ::write(fd, d + done, n - done);
      if (w < 0) {
         if (errno == EINTR) continue;
         fail_errno("unable to write " + std::to_string(n - done) + " bytes", path, errno);
      }
      done += static_cast<size_t>(w);
   }
}
}  // namespace

void new_file::hash(const char* d, size_t n) {
   if (_hash) _hash->write(d, n);
}

std::string new_file::written_digest() const { return _hash ? _hash->result() : std::string(); }

void new_file::flush_buffer() {
   write_all(_fd, _buf.data(), _buf.size(), as_output(_path));
   hash(_buf.data(), _buf.size());
   _buf.clear();
}

void new_file::write(const char* d, size_t n) {
   if (_fd == -1) fail_errno("is already closed", as_output(_path), EBADF);
   if (n >= write_buffer_limit) {
      flush_buffer();
      write_all(_fd, d, n, as_output(_path));
      hash(d, n);
   } else {
      _buf.insert(_buf.end(), d, d + n);
      if (_buf.size() >= write_buffer_limit) flush_buffer();
   }
   _size += n;
}

void new_file::write_through(const char* d, size_t n) {
   if (_fd == -1) fail_errno("is already closed", as_output(_path), EBADF);
   flush_buffer();
   write_all(_fd, d, n, as_output(_path));
   hash(d, n);
   _size += n;
}

void new_file::write_behind() {
   if (_fd == -1 || !_write_behind || _size - _handed_to_disk < write_behind_step) return;
   flush_buffer();
   const uint64_t from = _handed_to_disk;
   const uint64_t len = _size - from;
   // Start writing this step without waiting for it: the disk gets work early, and the
   // kernel's own limits on unwritten data still pace the copy.
   if (::sync_file_range(_fd, static_cast<off64_t>(from), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE) != 0) {
      const int err = errno;
      // A file kind the call does not serve: the final sync does all the work.
      if (err == EINVAL || err == ESPIPE || err == ENOSYS || err == EOPNOTSUPP) {
         _write_behind = false;
         return;
      }
      fail_errno("unable to write out " + std::to_string(len) + " bytes", as_output(_path), err);
   }
   _handed_to_disk = _size;
}

void new_file::write_u32(uint32_t v) {
   char b[4];
   for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
   write(b, 4);
}

void new_file::write_u64(uint64_t v) {
   char b[8];
   put_le64(b, v);
   write(b, 8);
}

namespace {
std::atomic<bool> kernel_copy_allowed{true};
}

void allow_kernel_copy(bool allowed) noexcept { kernel_copy_allowed = allowed; }

namespace {
/// Rewrites the bytes of the 8-byte fields that fall inside `d`, which holds the bytes from
/// `at` of a span; each field (its offset in the span, its value) may straddle d's ends.
void put_fields(char* d, size_t n, uint64_t at, const std::vector<std::pair<uint64_t, uint64_t>>& fields) {
   for (const auto& [offset, value] : fields) {
      if (offset >= at + n || offset + 8 <= at) continue;
      for (uint64_t b = 0; b < 8; ++b)
         if (offset + b >= at && offset + b < at + n)
            d[offset + b - at] = static_cast<char>((value >> (8 * b)) & 0xff);
   }
}
}  // namespace

void new_file::copy_from(int from_fd, uint64_t pos, uint64_t n, const fs::path& from_path,
                         const std::vector<std::pair<uint64_t, uint64_t>>& fields) {
   if (_fd == -1) fail_errno("is already closed", as_output(_path), EBADF);
   flush_buffer();
   // While the digest is whole, the bytes pass through here: read once and digested in a buffer
   // the core's cache keeps, where a kernel copy would leave the whole file to be read again
   // (or its source read twice) for the digest.
   bool kernel = !_hash && kernel_copy_allowed.load(std::memory_order_relaxed);
   std::vector<char> chunk;
   uint64_t done = 0;
   uint64_t kernel_copied = 0;  // the first bytes, copied by the kernel with their old fields
   while (done < n) {
      if (kernel) {
         loff_t from = static_cast<loff_t>(pos + done);
         const ssize_t c = ::copy_file_range(from_fd, &from, _fd, nullptr, static_cast<size_t>(n - done), 0);
         if (c > 0) {
            done += static_cast<uint64_t>(c);
            kernel_copied = done;
            continue;
         }
         if (c < 0 && errno == EINTR) continue;
         // Another file system, an old kernel or a file kind the kernel will not copy: copy here.
         if (c < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF)) {
            kernel = false;
            continue;
         }
         if (c < 0) fail_errno("unable to copy " + std::to_string(n - done) + " bytes into it", as_output(_path), errno);
         // 0: the source ended early; the plain read below names it.
         kernel = false;
      }
      if (chunk.empty()) chunk.resize(static_cast<size_t>(std::min<uint64_t>(buffered_copy_chunk, n - done)));
      const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk.size(), n - done));
      pread_exact(from_fd, chunk.data(), len, pos + done, from_path);
      put_fields(chunk.data(), len, done, fields);
      write_all(_fd, chunk.data(), len, as_output(_path));
      hash(chunk.data(), len);
      done += len;
   }
   // What the kernel copied holds the old fields: each rewritten where it landed.
   for (const auto& [offset, value] : fields) {
      if (offset >= kernel_copied) continue;
      char b[8];
      put_le64(b, value);
      for (size_t w = 0; w < sizeof b;) {
         const ssize_t r = ::pwrite(_fd, b + w, sizeof b - w, static_cast<off_t>(_size + offset + w));
         if (r < 0) {
            if (errno == EINTR) continue;
            fail_errno("unable to write 8 bytes at " + std::to_string(_size + offset), as_output(_path), errno);
         }
         w += static_cast<size_t>(r);
      }
   }
   _size += n;
}

void new_file::sync_and_close() {
   flush_buffer();
   if (::fsync(_fd) != 0) fail_errno("unable to sync", as_output(_path), errno);
   const int fd = _fd;
   _fd = -1;
   if (::close(fd) != 0) fail_errno("unable to close", as_output(_path), errno);
   step("file synced");
}

// ---- reading by descriptor ----

void pread_exact(int fd, char* d, size_t n, uint64_t pos, const fs::path& path) {
   size_t done = 0;
   while (done < n) {
      const ssize_t r = ::pread(fd, d + done, n - done, static_cast<off_t>(pos + done));
      if (r < 0) {
         if (errno == EINTR) continue;
         fail_errno("unable to read " + std::to_string(n) + " bytes at " + std::to_string(pos), path, errno);
      }
      // A file that ends before what its size promised was cut while it was read.
      if (r == 0)
         throw std::ios_base::failure("unexpected end of file " + path_text(path) + ": unable to read " +
                                      std::to_string(n) + " bytes at " + std::to_string(pos) + "; only read " +
                                      std::to_string(done));
      done += static_cast<size_t>(r);
   }
}

uint64_t slot_reader::get(uint64_t n) {
   if (n >= _count)
      JX_THROW_EXCEPTION(block_log_exception, "Index slot ${n} lies beyond the ${count} slots of ${file}",
                         ("n", n)("count", _count)("file", path_text(_path)));
   if (n < _first || n - _first >= _cache.size()) {
      const uint64_t len = std::min<uint64_t>(slot_batch, _count - n);
      std::vector<char> raw(static_cast<size_t>(len * 8));
      pread_exact(_fd, raw.data(), raw.size(), n * 8, _path);
      _cache.resize(static_cast<size_t>(len));
      for (size_t i = 0; i < _cache.size(); ++i) _cache[i] = le64(raw.data() + 8 * i);
      _first = n;
   }
   return _cache[static_cast<size_t>(n - _first)];
}

namespace {

/// Entries at least this big move through copy_from; smaller ones are gathered into runs
/// that are read and written whole, so a log of small blocks costs no call per block.
constexpr uint64_t large_entry = 32 * 1024;
/// Large entries copied by one call at most.
constexpr uint64_t large_span = 64 * 1024 * 1024;

uint32_t block_num_from(const char* p) {
   const auto* nb = reinterpret_cast<const unsigned char*>(p);
   return (uint32_t(nb[0]) << 24 | uint32_t(nb[1]) << 16 | uint32_t(nb[2]) << 8 | uint32_t(nb[3])) + 1;
}

void check_block_num(uint32_t found, uint32_t expected, uint64_t pos) {
   if (found != expected)
      JX_THROW_EXCEPTION(block_log_exception, "At position ${pos} expected to find block number ${exp_bnum} but found ${act_bnum}",
                         ("pos", pos)("exp_bnum", expected)("act_bnum", found));
}

}  // namespace

void copy_entries(log_view& src, slot_reader& slots, uint64_t slot_first, uint64_t count, uint32_t first_num,
                  new_file& log_out, new_file& index_out, bool prove, const unwhole_block_mend* mend) {
   if (count == 0) return;
   // A block proved from the bytes `in_memory` of its entry [entry_start, entry_stop) where the copy
   // read them, else read from the log, each byte the proof reads handed to `seen` where given.
   const auto prove_block = [&](uint64_t entry_start, uint64_t entry_stop, uint32_t num, const char* in_memory,
                                const std::function<void(const char*, size_t)>* seen = nullptr) {
      if (!prove) return;
      if (const auto why =
              not_whole_block(src.file().descriptor(), src.path(), entry_start, entry_stop, num, in_memory, seen))
         JX_THROW_EXCEPTION(block_log_exception,
                            "Cannot copy the blocks of ${file}: block ${block}, in its entry from byte ${pos}, is not "
                            "whole: ${why}; nothing was changed${mend}",
                            ("file", path_text(src.path()))("block", num)("pos", entry_start)("why", *why)(
                                "mend", mend ? (*mend)(num, entry_start, entry_stop) : std::string()));
   };
   const int fd = src.file().descriptor();
   const uint64_t begin = src.first_entry_pos();
   const uint64_t log_end = src.log_end();
   // A start the index gives that lies in no entry of the log (the zeros a crash leaves in slots
   // the node had not synced) is the index's damage, told with the make-index that mends it; a
   // part's index has no make-index of its own, and is told by the position alone.
   const auto slot_outside = [&](uint64_t slot, uint64_t pos, uint64_t from, uint64_t to) {
      if (slots.path().filename() == "blocks.index")
         throw_invalid_index(slots.path(), slots.path().parent_path(),
                             "Its slot " + std::to_string(slot) + " gives block " +
                                 std::to_string(first_num + static_cast<uint32_t>(slot - slot_first)) + " the start " +
                                 std::to_string(pos) + ", which lies in no entry of " + path_text(src.path()) +
                                 " (from byte " + std::to_string(begin) + " to byte " + std::to_string(log_end) + ")");
      position_error(pos, from, to, src.path());
   };
   const uint64_t start = slots.get(slot_first);
   const bool end_by_slot = slot_first + count < slots.count();
   const uint64_t end = end_by_slot ? slots.get(slot_first + count) : log_end;
   if (start < begin || start > log_end) slot_outside(slot_first, start, begin, log_end);
   if (end > log_end || end <= start) {
      if (end_by_slot) slot_outside(slot_first + count, end, start, log_end);
      slot_outside(slot_first, start, begin, log_end);
   }
   const uint64_t new_base = log_out.size();

   // Entry i spans [s, e); its last 8 bytes hold s, rewritten to where the entry lands.
   uint64_t i = 0;
   uint64_t s = start;
   auto entry_end = [&](uint64_t idx) -> uint64_t {
      return idx + 1 < count ? slots.get(slot_first + idx + 1) : end;
   };
   // The entry of slot `idx` ends where the next slot's begins (the last asked for, at `end`).
   auto check_entry = [&](uint64_t idx, uint64_t entry_start, uint64_t entry_stop) {
      if (entry_stop <= entry_start || entry_stop - entry_start < min_entry_size || entry_stop > end) {
         if (idx + 1 < count) slot_outside(slot_first + idx + 1, entry_stop, entry_start, end);
         position_error(entry_stop, entry_start, end, src.path());
      }
   };
   uint64_t e = entry_end(0);
   check_entry(0, s, e);
   auto next_entry = [&] {
      ++i;
      if (i < count) {
         s = e;
         e = entry_end(i);
         check_entry(i, s, e);
      }
   };
   auto moved = [&](uint64_t pos) { return (pos - start) + new_base; };
   // The entries are read front to back once: a larger read-ahead (a hint; nothing to check).
   (void)::posix_fadvise(fd, static_cast<off_t>(start), static_cast<off_t>(end - start), POSIX_FADV_SEQUENTIAL);

   // A proved large entry is written from the bytes its proof reads, as they are read: each is
   // read once. Where the proof fails the copy fails, and its file with it.
   const std::function<void(const char*, size_t)> write_proved = [&](const char* p, size_t n) { log_out.write(p, n); };
   std::vector<char> buf;
   while (i < count) {
      if (e - s >= large_entry) {
         // A span of large entries: each checked through the few bytes that matter, the span
         // copied by one call, then every position field rewritten where it landed; or, proved,
         // each written by its proof with its position field after it.
         const uint64_t span_start = s;
         std::vector<std::pair<uint64_t, uint64_t>> fields;  // (entry start, entry end)
         std::optional<uint32_t> read_ahead;                 // number of entry i, read with the field before it
         while (i < count && e - s >= large_entry && (fields.empty() || e - span_start <= large_span)) {
            uint32_t num;
            if (read_ahead) {
               num = *read_ahead;
            } else {
               char num_bytes[4];
               pread_exact(fd, num_bytes, 4, s + 14, src.path());
               num = block_num_from(num_bytes);
            }
            // The position field and, right after it, the next entry's block number.
            char tail[8 + 18];
            const size_t tail_len = i + 1 < count && e + 18 <= end ? sizeof tail : 8;
            pread_exact(fd, tail, tail_len, e - 8, src.path());
            const uint64_t stored = le64(tail);
            if (stored != s) position_error(stored, s, e, src.path());
            check_block_num(num, first_num + static_cast<uint32_t>(i), s);
            read_ahead.reset();
            if (tail_len == sizeof tail) read_ahead = block_num_from(tail + 22);
            if (prove) {
               prove_block(s, e, num, nullptr, &write_proved);
               log_out.write_u64(moved(s));
               log_out.write_behind();
            } else {
               fields.emplace_back(s, e);
            }
            index_out.write_u64(moved(s));
            next_entry();
         }
         if (fields.empty()) continue;
         const uint64_t span_end = fields.back().second;
         std::vector<std::pair<uint64_t, uint64_t>> rewritten;  // (offset in the span, new start)
         if (moved(span_start) != span_start)
            for (const auto& [entry_start, entry_end] : fields)
               rewritten.emplace_back(entry_end - 8 - span_start, moved(entry_start));
         log_out.copy_from(fd, span_start, span_end - span_start, src.path(), rewritten);
         log_out.write_behind();
         continue;
      }
      // A run of small entries, read whole; every entry in it is smaller than the buffer.
      const uint64_t run_start = s;
      uint64_t run_end = e;
      for (uint64_t j = i + 1; j < count; ++j) {
         const uint64_t next_end = entry_end(j);
         if (next_end <= run_end || next_end - run_end >= large_entry || next_end - run_start > run_chunk) break;
         run_end = next_end;
      }
      buf.resize(static_cast<size_t>(run_end - run_start));
      pread_exact(fd, buf.data(), buf.size(), run_start, src.path());
      while (i < count && e <= run_end) {
         char* field = buf.data() + (e - 8 - run_start);
         const uint64_t stored = le64(field);
         if (stored != s) position_error(stored, s, e, src.path());
         check_block_num(block_num_from(buf.data() + (s + 14 - run_start)), first_num + static_cast<uint32_t>(i), s);
         prove_block(s, e, first_num + static_cast<uint32_t>(i), buf.data() + (s - run_start));
         put_le64(field, moved(s));
         index_out.write_u64(moved(s));
         next_entry();
      }
      log_out.write_through(buf.data(), buf.size());
      log_out.write_behind();
   }
}

staged_pair write_range(log_bundle& b, uint32_t first_block_num, uint64_t num_blocks, int dir_fd, const fs::path& dir,
                        int target_dir_fd, const fs::path& log_target, const fs::path& index_target) {
   b.log.require_blocks();
   const uint32_t F = b.log.first_block_num();
   const uint32_t L = b.log.last_block_num();
   const uint32_t first = std::max(first_block_num, F);
   const uint64_t count = first > L ? 0 : std::min<uint64_t>(num_blocks, uint64_t(L - first) + 1);
   const uint64_t k = first - F;

   staged_pair out;
   const mode_t source_mode = mode_of(b.log.file().descriptor(), b.block_file_name);
   // Owned as the files they replace are, judged in the folder they go to, opened once.
   // A part of the log carries its access ACL.
   const jx::file_owner source_acl = access_of(b.log.file().descriptor(), b.block_file_name);
   out.log = std::make_unique<new_file>(dir_fd, temp_name(dir_fd, dir, log_target.filename().string()),
                                        owner_for(target_dir_fd, log_target, source_mode, source_acl));
   out.index = std::make_unique<new_file>(dir_fd, temp_name(dir_fd, dir, index_target.filename().string()),
                                          owner_for_index(target_dir_fd, index_target, out.log->descriptor(), log_target));
   out.blocks = count;
   if (k != 0) {
      out.log->write_u32(block_log::max_supported_version);
      out.log->write_u32(first);
      const chain_id_type id = b.log.preamble().chain_id();
      out.log->write(id.data(), id.data_size());
      out.log->write_u64(block_log_preamble::separator);
   } else {
      std::vector<char> pre(static_cast<size_t>(b.log.first_entry_pos()));
      pread_exact(b.log.file().descriptor(), pre.data(), pre.size(), 0, b.log.path());
      out.log->write(pre.data(), pre.size());
   }
   slot_reader slots(b.index.file().descriptor(), b.index.entry_count(), b.index_file_name);
   copy_entries(b.log, slots, k, count, first, *out.log, *out.index);
   out.index->sync_and_close();
   out.log->sync_and_close();
   return out;
}

namespace {

constexpr uint32_t no_end_trim = ~uint32_t(0);

/// The room of the file system that holds `folder`, or the nearest folder above it that stands.
struct folder_room {
   fs::path folder;  ///< the folder looked at
   dev_t device = 0;
   uint64_t unit = 1;
   uint64_t free = 0;
};

folder_room room_of(const fs::path& dir) {
   fs::path at = dir.empty() ? fs::path(".") : dir;
   for (;;) {
      struct stat st {};
      if (jx::look_walked(at, st, true) == 0) break;
      const int err = errno;
      const fs::path up = at.parent_path();
      if (err != ENOENT || up.empty() || up == at) fail_errno("unable to examine", at, err);
      at = up;
   }
   const folder_fd folder = open_folder(at);
   struct stat st {};
   if (::fstat(folder.get(), &st) != 0) fail_errno("unable to examine", at, errno);
   struct statvfs vs {};
   if (::fstatvfs(folder.get(), &vs) != 0) fail_errno("unable to examine the room of", at, errno);
   folder_room r;
   r.folder = at;
   r.device = st.st_dev;
   r.unit = vs.f_frsize != 0 ? vs.f_frsize : vs.f_bsize != 0 ? vs.f_bsize : 1;
   // Root may use what the file system keeps back from others.
   const uint64_t free_units = ::geteuid() == 0 ? vs.f_bfree : vs.f_bavail;
   r.free = free_units > UINT64_MAX / r.unit ? UINT64_MAX : free_units * r.unit;
   return r;
}

/// The preamble write_range gives a copy that starts after the log's first block: version, first
/// block number, chain id and separator.
constexpr uint64_t range_preamble_bytes = 4 + 4 + 32 + 8;

/// The blocks a copy of [start, end] of the bundle's log holds (write_range stops at its last),
/// and their count.
uint64_t range_count(log_bundle& b, uint32_t start, uint32_t end) {
   const uint32_t last = std::min(end, b.log.last_block_num());
   return start > last ? 0 : uint64_t(last - start) + 1;
}

/// The files write_range makes of blocks [start, start + count) of the bundle's log.
std::vector<uint64_t> range_files(log_bundle& b, uint32_t start, uint64_t count) {
   const uint64_t k = start - b.log.first_block_num();
   return {kept_log_bytes(b, k, count, range_preamble_bytes), count * 8};
}

std::string trim_operation(uint32_t first, uint32_t last) {
   return "trim-blocklog --first " + std::to_string(first) + " --last " + std::to_string(last);
}

}  // namespace

namespace {

/// Refuses, before anything is written, an output name the rename that would put the new part
/// there cannot replace: a directory, or a name the folder does not let this run touch (another
/// account's in a sticky folder). That rename would fail and leave a journal only its removal
/// lets settle. `command` is the refused command, as the words offer it to who may run it.
void refuse_outputs_not_to_replace(const fs::path& dir, const std::vector<fs::path>& outputs,
                                   const std::string& command) {
   try {
      for (const auto& p : outputs) {
         if (fs::is_directory(jx::link_status_of(p)))
            JX_THROW_EXCEPTION(block_log_exception,
                               "${file} is a directory; an output part is never written over one. Nothing was "
                               "changed; move it away and run the command again",
                               ("file", path_text(p)));
      }
      refuse_names_not_to_touch(dir, outputs, "give the command another output name", command);
   } catch (const std::exception& e) {
      // Told after the settle of a stopped run in `dir`, which may have changed it.
      rethrow_told_after_settle(dir, e);
   }
}

}  // namespace

std::string claim_removal(int parent_fd, const fs::path& claim, const struct stat& st) {
   const std::string words = "rmdir " + jx::shell_quoted(fs::absolute(claim).lexically_normal().string());
   jx::folder_access folder;
   try {
      folder = jx::folder_access::of(parent_fd);
   } catch (const std::system_error& e) {
      fail_errno("unable to examine", claim.parent_path().empty() ? fs::path(".") : claim.parent_path(),
                 e.code().value());
   }
   if (folder.may_touch(jx::own_rights(), st.st_uid)) return "remove it (" + words + ")";
   // Another's name in a sticky folder: its owner, the folder's and root may remove it.
   std::vector<std::string> who;
   if (st.st_uid != 0 && jx::may_be_let_touch(folder, st.st_uid, st.st_gid, st.st_uid))
      who.push_back(jx::user_text(st.st_uid));
   if (folder.owner != 0 && folder.owner != st.st_uid) who.push_back(jx::user_text(folder.owner));
   who.push_back("root");
   std::string named;
   for (size_t i = 0; i < who.size(); ++i)
      named += (i == 0 ? "" : i + 1 == who.size() ? " or " : ", ") + who[i];
   return "this run of " + jx::user_text(::geteuid()) + " may not remove it from " +
          path_text(claim.parent_path().empty() ? fs::path(".") : claim.parent_path()) +
          (folder.sticky() ? ", which is sticky" : "") + "; " + named + " may remove it (" + words +
          "), and the command then runs on";
}

/// Refuses the folder `dir` (as `st` tells of it) where it is what a run killed as it named that
/// folder leaves where a rename takes no flags: empty, and no one may enter it, whoever's run
/// made it. Its own lock is inside it and no lock is held over its name, so nothing tells such a
/// claim from the one of a run naming its folder there this instant: it is not taken, and the
/// operator is told the words that remove it, which remove only an empty folder (a live run's
/// rename then finds its name free, and ends as it would), and who may run them.
void refuse_a_claim_left(const fs::path& dir, const struct stat& st) {
   if (!jx::looks_like_a_leftover_claim(st)) return;
   // Where this run may list it (as root), only an empty one.
   const int fd = jx::open_walked_folder(dir, O_RDONLY | O_DIRECTORY);
   if (fd != -1) {
      const folder_fd listed(fd);
      if (!names_in(listed.get(), dir).empty()) return;
   } else if (errno != EACCES) {
      fail_errno("unable to open the folder", dir, errno);
   }
   fs::path parent = dir;
   while (parent.has_relative_path() && (parent.filename().empty() || parent.filename() == "."))
      parent = parent.parent_path();
   parent = parent.parent_path().empty() ? fs::path(".") : parent.parent_path();
   const int parent_fd = jx::open_walked_folder(parent, O_PATH | O_DIRECTORY);
   if (parent_fd == -1) fail_errno("unable to open the folder", parent, errno);
   const folder_fd at(parent_fd);
   JX_THROW_EXCEPTION(block_log_exception,
                      "${dir} is a folder that no one may enter, as a run killed as it named that folder leaves it "
                      "empty; nothing was changed: where it is empty, ${words} and run the command again",
                      ("dir", path_text(dir))("words", claim_removal(at.get(), dir, st)));
}

bool settle_and_match(const fs::path& dir, const std::string& operation, const std::vector<fs::path>& source_files,
                      const std::string& legacy_command) {
   struct stat st {};
   if (jx::look_walked(dir, st, true) != 0) {
      if (errno == ENOENT) return false;
      fail_errno("unable to examine", dir, errno);
   }
   if (!S_ISDIR(st.st_mode)) return false;
   refuse_a_claim_left(dir, st);
   // The folder walked once: every look and open of the settlement reaches its files through
   // what this walk reached, whatever is put at its name meanwhile. A hold that fails (the
   // folder gone or swapped for a file since the look, a failing disk) stops it here.
   const jx::held_folder held(dir, true);
   // Held through the whole settlement, so that no lock taken once something is settled can
   // fail: a lock refused here has changed nothing.
   const blocks_dir_lock lock(dir);
   forget_settled(dir);
   // The journal first (it settles or stops the command with its reason, and removes the
   // temporaries of stopped runs), then an older rewrite's staged pair, which never stands
   // beside a journal.
   const folder_fd at = open_folder(dir);
   remove_own_claims_left(at.get(), dir);
   // Another user's journal is read only where it is this run's to settle.
   judge_another_s_journal(at.get(), dir);
   const auto before = read_journal(at.get(), dir);
   // The source as the journal's build took it (a stopped run of an older build is matched
   // too), looked at before anything is settled: a failed look changes nothing.
   const std::string source =
       before && before->committing && before->legacy_command.empty() ? source_identity(source_files, before->digests)
                                                                      : std::string();
   std::optional<finished_operation> settled;
   if (before) settled = finish_interrupted_operation(dir);
   if (!settled) {
      finish_interrupted_rewrite(dir);
   } else try {
      settle_staged_rewrite(dir);
   } catch (const std::exception& e) {
      const auto* jx_e = dynamic_cast<const jx::exception*>(&e);
      JX_THROW_EXCEPTION(block_log_exception,
                         "The interrupted ${op} in ${dir} ${done}, but an older rewrite staged beside it could not be "
                         "settled: ${e}; any writing block-log command on this directory settles it",
                         ("op", settled->operation)("dir", path_text(dir))(
                             "done", settled->completed ? "has put its result in place" : "is undone")(
                             "e", jx_e ? jx_e->top_message() : std::string(e.what())));
   }
   if (!before || !before->committing || before->operation != operation) return false;
   if (!before->legacy_command.empty()) return same_legacy_source(*before, legacy_command);
   return before->source == source;
}

void refuse_pair_linked_to_another_disk(const fs::path& dir, const std::string& operation) {
   struct stat folder {};
   if (jx::look_walked(dir, folder, true) != 0) fail_errno("unable to examine", dir, errno);
   for (const char* name : {"blocks.log", "blocks.index"}) {
      const fs::path link = dir / name;
      struct stat entry {};
      if (jx::look_walked(link, entry, false) != 0) {
         if (errno == ENOENT) continue;
         fail_errno("unable to examine", link, errno);
      }
      if (!S_ISLNK(entry.st_mode)) continue;
      struct stat target {};
      if (jx::look_walked(link, target, true) != 0) {
         if (errno == ENOENT) continue;  // a dangling link: the bundle's open names it
         fail_errno("unable to examine the file that it leads to", link, errno);
      }
      if (target.st_dev == folder.st_dev) continue;
      const fs::path led_to = jx::walk_to_name(link).resolved();
      JX_THROW_EXCEPTION(block_log_exception,
                         "${link} is a symbolic link to ${target}, on another file system than ${dir}: the ${op} "
                         "writes its new blocks.log and blocks.index in ${dir}, so it would put a file on the disk "
                         "of ${dir} in place of the link, and copy the whole old log into its old/ folder there, "
                         "while ${target} stays as it is on its own disk. Nothing was changed; to run the ${op} "
                         "where the log lies, gather blocks.log and blocks.index in one folder on the log's disk "
                         "under those names (moving each file in place of its link), run the command with "
                         "--blocks-dir set to that folder, and link ${dir}/blocks.log and ${dir}/blocks.index to "
                         "the files there again",
                         ("link", path_text(link))("target", path_text(led_to))("dir", path_text(dir))(
                             "op", operation));
   }
}

/// Puts the staged pair at the folder's names by the journal, the bundle's own files closed first.
void put_staged_pair_by_journal(journalled_operation& op, staged_pair& staged, log_bundle& b, const fs::path& dir) {
   b.log.close();
   b.index.close();
   // The journal owns the staged files from here: a failed commit leaves them to it.
   staged.log->keep();
   staged.index->keep();
   op.written(*staged.index);
   op.written(*staged.log);
   op.commit({{staged.index->path(), dir / "blocks.index"}, {staged.log->path(), dir / "blocks.log"}});
}

/// Writes blocks [first, first + count) of the bundle's log as the directory's new pair,
/// keeping the replaced pair as old.log and old.index in `temp_dir`.
void replace_pair_with_range(log_bundle& b, const fs::path& dir, const fs::path& temp_dir, uint32_t first,
                             uint64_t count, const std::string& operation) {
   const fs::path old_log = temp_dir / "old.log";
   const fs::path old_index = temp_dir / "old.index";
   // A refusal here follows the settle of a stopped run, which may have changed the directory.
   try {
      refuse_pair_linked_to_another_disk(dir, operation);
      // The backup is the trim's own file, which its journal removes when the trim is undone: it
      // lies inside the blocks directory, reached through no link, as every name of a journal.
      const fs::path inside = temp_dir.lexically_normal().lexically_relative(dir.lexically_normal());
      if (inside.empty() || inside == "." || *inside.begin() == "..")
         JX_THROW_EXCEPTION(block_log_exception,
                            "The folder ${temp} for the replaced pair lies outside ${dir}; it must be a folder inside "
                            "the blocks directory. Nothing was changed",
                            ("temp", path_text(temp_dir))("dir", path_text(dir)));
      {
         fs::path at = dir;
         for (const auto& part : inside) {
            at /= part;
            struct stat st {};
            if (jx::look_walked(at, st, false) != 0) {
               if (errno == ENOENT) break;
               fail_errno("unable to examine", at, errno);
            }
            if (S_ISLNK(st.st_mode))
               JX_THROW_EXCEPTION(block_log_exception,
                                  "${link} is a symbolic link; the replaced pair is kept only in a folder inside ${dir} "
                                  "reached through no link. Nothing was changed; to keep it on another disk, mount that "
                                  "disk at ${link} in place of the link (a mount point is no link), or keep ${link} a "
                                  "folder and move its files away after each trim",
                                  ("link", path_text(at))("dir", path_text(dir)));
         }
      }
      // A copy into old/ on another file system that a kill cut short (a signal removes its own):
      // judged by its writer's lock, so another trim's copy still being written is left.
      if (jx::is_directory_at(temp_dir))
         for (const auto& p : {old_log, old_index})
            if (!fs::is_symlink(jx::link_status_of(p))) jx::remove_abandoned_temporaries(p);
      for (const auto& p : {old_log, old_index})
         if (jx::stands_at(p))
            JX_THROW_EXCEPTION(block_log_exception,
                               "The backup ${file} of an earlier trim already exists; move it away before trimming again",
                               ("file", p.string()));
   } catch (const std::exception& e) {
      rethrow_told_after_settle(dir, e);
   }
   try {
      // The kept blocks are a new pair in the blocks folder; the replaced pair is linked into the
      // backup folder, or copied where that folder is another file system (a disk mounted there).
      std::vector<room_use> uses = {{dir, range_files(b, first, count)}};
      std::string what = "the " + std::to_string(count) + " blocks it keeps as a new blocks.log and blocks.index";
      if (room_of(temp_dir).device != room_of(dir).device) {
         struct stat index_st {};
         if (::fstat(b.index.file().descriptor(), &index_st) != 0) fail_errno("unable to examine", b.index_file_name, errno);
         uses.push_back({temp_dir, {b.log.file_size(), static_cast<uint64_t>(index_st.st_size)}});
         what += ", and a copy of the pair it replaces as " + path_text(old_log) + " and " + path_text(old_index) +
                 ", on another file system";
      }
      refuse_writes_without_room(operation, what, uses, operation_command(dir, operation, {}));
   } catch (const std::exception& e) {
      rethrow_told_after_settle(dir, e);
   }
   // The folder for the backup is made by the journal, which records it: an undo (this run's on
   // a failure before the commit, or any later command's after a stop) removes it again while
   // it is empty. A folder that stood before, or that holds anything, is not removed.
   std::optional<journalled_operation> op;
   std::optional<staged_pair> staged;
   try {
      op.emplace(dir, operation);
      op->begin({{old_log, b.log.file().descriptor(), b.block_file_name},
                 {old_index, b.index.file().descriptor(), b.index_file_name}},
                temp_dir);
      staged.emplace(write_range(b, first, count, op->work_fd(), op->work(), op->dir_fd(), dir / "blocks.log",
                                 dir / "blocks.index"));
      // The replaced pair stays reachable as old.log and old.index: the files judged and read,
      // through their descriptors, whatever has taken their names since.
      step("pair staged");
      preserve_copy(b.log.file().descriptor(), op->dir_fd(), b.block_file_name, op->owned_folder_fd(), old_log);
      preserve_copy(b.index.file().descriptor(), op->dir_fd(), b.index_file_name, op->owned_folder_fd(), old_index);
      fsync_dir(op->owned_folder_fd(), temp_dir);
      step("backup made");
      put_staged_pair_by_journal(*op, *staged, b, dir);
   } catch (...) {
      // Its files first: they are made in the journal's work folder, open while it lives.
      staged.reset();
      op.reset();
      throw;
   }
}

/// A cut in place writes each file where it stands, and a replace puts another file at its name
/// that its owner must be able to write, so the file's own access decides, not the folder's:
/// asked of every file of `pair` before the journal is written (the rule every replace
/// and rewrite follows, jx::unwritable_file_refusal), so that a run that may not write one
/// (another account's, a read-only mount) is refused with nothing left behind, naming who may run
/// `operation` in `dir`: the file's owner where it may write the whole pair, and root. An index
/// made new where none stands is refused as much where the log's owner could not write it.
void refuse_not_let(const std::vector<fs::path>& pair, const fs::path& dir, const std::string& operation,
                    bool in_place) {
   // Each file is opened in the folder walked to once: what an open reaches is what is judged.
   const folder_fd at(jx::open_walked_folder(dir.empty() ? fs::path(".") : dir, O_PATH | O_DIRECTORY));
   // A folder not there to be reached: the lock, which is taken next, tells it.
   if (at.get() == -1) return;
   std::optional<std::string> refusal;
   try {
      // The node's files there: an index made new serves its log, and the words over another
      // account's file in this run's own folder give them all to this run's account.
      refusal = jx::unwritable_file_refusal(at.get(), pair, in_place, "",
                                            offered_operation_command(dir, operation, {}), true,
                                            {dir / "blocks.log", dir / "blocks.index"}, korvo::chain::own_file_words_of);
   } catch (const jx::look_failure& e) {
      fail_errno("unable to read who may write", e.file(), e.code().value());
   }
   if (refusal) JX_THROW_EXCEPTION(block_log_exception, "${why}", ("why", *refusal));
}

uint64_t room_needed(const std::vector<uint64_t>& files, uint64_t unit) {
   if (unit == 0) unit = 1;
   uint64_t need = 0;
   for (const uint64_t n : files) {
      const uint64_t units = n / unit + (n % unit != 0);
      const uint64_t bytes = units > UINT64_MAX / unit ? UINT64_MAX : units * unit;
      need = UINT64_MAX - need < bytes ? UINT64_MAX : need + bytes;
   }
   return need;
}

uint64_t kept_log_bytes(log_bundle& b, uint64_t k, uint64_t count, uint64_t new_preamble) {
   const uint64_t end = k + count < b.log.entry_count() ? b.index_slot(k + count) : b.log.log_end();
   const uint64_t start = b.index_slot(k);
   const uint64_t entries = end > start ? end - start : 0;
   return (k == 0 ? b.log.first_entry_pos() : new_preamble) + entries;
}

namespace {

/// What each file system of `uses` needs for what is written there, and has; the first of them
/// the one of the first use.
std::vector<std::pair<folder_room, uint64_t>> rooms_of(const std::vector<room_use>& uses) {
   std::vector<std::pair<folder_room, std::vector<uint64_t>>> systems;
   for (const auto& u : uses) {
      folder_room r = room_of(u.folder);
      r.folder = u.folder;
      auto same = std::find_if(systems.begin(), systems.end(),
                               [&](const auto& s) { return s.first.device == r.device; });
      if (same == systems.end()) systems.emplace_back(r, u.files);
      else same->second.insert(same->second.end(), u.files.begin(), u.files.end());
   }
   std::vector<std::pair<folder_room, uint64_t>> rooms;
   for (const auto& [r, files] : systems) rooms.emplace_back(r, room_needed(files, r.unit));
   return rooms;
}

/// The first file system of `uses` without the room for what is written there, with what it needs.
std::optional<std::pair<folder_room, uint64_t>> short_of_room(const std::vector<room_use>& uses) {
   for (const auto& r : rooms_of(uses))
      if (r.first.free < r.second) return r;
   return std::nullopt;
}

}  // namespace

void refuse_writes_without_room(const std::string& operation, const std::string& what,
                                const std::vector<room_use>& uses, const std::string& command) {
   const auto short_of = short_of_room(uses);
   if (!short_of) return;
   JX_THROW_EXCEPTION(block_log_exception,
                      "The ${op} writes ${what}, which need ${need} bytes of room in ${dir}, where ${free} are free. "
                      "Nothing was changed; make that room there, then run the command again: ${command}",
                      ("op", operation)("what", what)("need", short_of->second)("dir", path_text(short_of->first.folder))(
                          "free", short_of->first.free)("command", command));
}

/// Refuses, before anything is written, a copy of the first `count` blocks of the bundle's log as
/// a new pair in `dir` where its file system has not the room for it: told as what the run must
/// write and how much room that needs, not as a temporary's failed write half way.
void refuse_copy_without_room(log_bundle& b, const fs::path& dir, uint64_t count, const std::string& operation) {
   const auto rooms = rooms_of({{dir, {kept_log_bytes(b, 0, count, 0), count * 8}}});
   const uint64_t need = rooms.front().second, free = rooms.front().first.free;
   JX_ILOG("${dir} shares blocks.log or blocks.index with another name (a hard-link copy's): the ${n} blocks kept "
           "are written as a new pair of its own, which needs ${need} bytes of room there (${free} are free)",
           ("dir", path_text(dir))("n", count)("need", need)("free", free));
   if (free >= need) return;
   JX_THROW_EXCEPTION(block_log_exception,
                      "${dir} shares blocks.log or blocks.index with another name (a hard-link copy's, as cp -al or "
                      "rsync --link-dest make), so the ${op} writes the ${n} blocks it keeps as a new blocks.log and "
                      "blocks.index of its own, which need ${need} bytes of room in ${dir}, where ${free} are free; "
                      "the other names keep the old files. Nothing was changed; make that room there, then run the "
                      "command again",
                      ("dir", path_text(dir))("op", operation)("n", count)("need", need)("free", free));
}

/// Writes the first `count` blocks of the bundle's log as a new pair, put in place of the pair in
/// `dir` by the journal, for a cut of a pair that other names show: they keep the old files whole.
/// The cost is a copy of every block kept, where a cut in place writes nothing; no backup is kept
/// in old/, as a cut keeps none either.
void replace_pair_with_kept(log_bundle& b, const fs::path& dir, uint64_t count, const std::string& operation) {
   try {
      refuse_pair_linked_to_another_disk(dir, operation);
      // The renames put names where a cut kept them: a name the folder keeps from this run
      // (another account's in a sticky folder) is refused before anything is written.
      refuse_names_not_to_touch(dir, {dir / "blocks.index", dir / "blocks.log"}, "", operation_command(dir, operation, {}));
   } catch (const std::exception& e) {
      rethrow_told_after_settle(dir, e);
   }
   refuse_copy_without_room(b, dir, count, operation);
   std::optional<journalled_operation> op;
   std::optional<staged_pair> staged;
   try {
      op.emplace(dir, operation);
      op->begin();
      staged.emplace(write_range(b, b.log.first_block_num(), count, op->work_fd(), op->work(), op->dir_fd(),
                                 dir / "blocks.log", dir / "blocks.index"));
      step("pair staged");
      put_staged_pair_by_journal(*op, *staged, b, dir);
   } catch (...) {
      // Its files first: they are made in the journal's work folder, open while it lives.
      staged.reset();
      op.reset();
      throw;
   }
}

/// Cuts the pair after block n (first <= n < last of the log): checked, then journalled.
void cut_pair_after(log_bundle& b, const fs::path& dir, uint32_t n, const std::string& operation) {
   const uint32_t first = b.log.first_block_num();
   const uint64_t kept_slots = uint64_t(n - first) + 1;
   const uint64_t index_size = kept_slots * 8;
   // The cut must fall exactly where block n + 1 begins and block n ends.
   const uint64_t cut = b.index_slot(kept_slots);
   const uint64_t last_kept = b.index_slot(kept_slots - 1);
   if (cut <= b.log.first_entry_pos() || cut >= b.log.file_size() || b.log.block_num_at(cut) != n + 1 ||
       b.log.read_u64_at(cut - 8) != last_kept || b.log.block_num_at(last_kept) != n)
      JX_THROW_EXCEPTION(block_log_exception,
                         "Slot ${slot} of ${index_file} holds ${pos}, which is not where block ${expected} begins; rebuild the index (make-index) before trimming",
                         ("slot", kept_slots)("index_file", b.index_file_name.string())("pos", cut)("expected", n + 1));
   // A pair another name shows too (a hard-link copy's: a backup made by cp -al or rsync
   // --link-dest, or the live folder such a backup was made of) is never cut in place, or the cut
   // reaches every name: the kept blocks become a pair of this folder's own, renamed over it.
   const bool shared = jx::other_names_of(b.log.file().descriptor(), b.block_file_name) > 0 ||
                       jx::other_names_of(b.index.file().descriptor(), b.index_file_name) > 0;
   refuse_not_let({b.index_file_name, b.block_file_name}, dir, operation, !shared);
   if (shared) {
      replace_pair_with_kept(b, dir, kept_slots, operation);
      return;
   }
   b.log.close();
   b.index.close();
   journalled_operation op(dir, operation);
   // Both end with the start of block n once cut: its index slot, and the log entry's own
   // trailing start position.
   op.truncate({{b.index_file_name, index_size}, {b.block_file_name, cut}},
               {{b.index_file_name, last_kept}, {b.block_file_name, last_kept}});
   JX_ILOG("blocks.index has been trimmed to ${index_file_size} bytes", ("index_file_size", index_size));
}

}  // namespace tools_detail

using namespace tools_detail;

void block_log::refuse_rewrite_not_let(const std::filesystem::path& block_dir, const std::vector<std::string>& names,
                                       const std::string& operation, bool in_place) {
   std::vector<fs::path> files;
   for (const auto& name : names) files.push_back(block_dir / name);
   refuse_not_let(files, block_dir, operation, in_place);
}

std::string block_log::trim_words(uint32_t first, uint32_t last) { return trim_operation(first, last); }

namespace {

/// Every entry the index of `b` names, but the last (proved with the log's end), proves itself by
/// the 8 bytes that end it, the block number it holds and its bytes (a whole block, as print-log
/// proves what it prints), read with its neighbours a window at a time: what print-log refuses
/// when it reads them (a page a crash lost below the end's proof, a slot that names no entry, a
/// rotted bit in a block's transactions) is refused here in its words, the log's damage with the
/// mend that keeps its whole blocks, else the index's with the make-index that mends it.
void check_every_entry(log_bundle& b, const fs::path& block_dir) {
   const uint64_t count = b.index.entry_count();
   if (count < 2) return;
   const int fd = b.log.file().descriptor();
   const fs::path& log = b.block_file_name;
   const uint64_t begin = b.log.first_entry_pos();
   const uint64_t end = b.log.log_end();
   const uint64_t last_start = b.log.last_entry_offset();
   const uint32_t first = b.log.first_block_num();
   const uint32_t last = b.log.last_block_num();
   slot_reader slots(b.index.file().descriptor(), count, b.index_file_name);
   const index_slot_reader slot_of = [&](uint32_t m) -> std::optional<uint64_t> {
      if (m < first || m > last || uint64_t(m - first) >= count) return std::nullopt;
      return slots.get(m - first);
   };
   constexpr uint64_t window_size = uint64_t(1) << 20;
   std::vector<char> window;
   uint64_t window_at = 0, window_held = 0;
   uint64_t next = slots.get(0);
   for (uint64_t i = 0; i + 1 < count; ++i) {
      const uint32_t n = first + static_cast<uint32_t>(i);
      const uint64_t pos = next;
      next = slots.get(i + 1);
      const bool inside = pos >= begin && next > pos && next - pos >= min_entry_size && next <= end;
      std::optional<std::string> wrong;
      std::optional<uint32_t> found;
      const char* entry = nullptr;  // its bytes, where the window holds them
      if (inside && next - pos <= window_size) {
         if (pos < window_at || next - window_at > window_held) {
            window_held = std::min<uint64_t>(window_size, end - pos);
            window.resize(static_cast<size_t>(window_held));
            pread_exact(fd, window.data(), window.size(), pos, log);
            window_at = pos;
         }
         entry = window.data() + (pos - window_at);
         wrong = unproved_span(log, n, pos, next, entry + (next - pos - 8));
         found = block_num_from(entry + 14);
      } else if (inside) {
         wrong = unproved_span(fd, log, n, pos, next);
         found = b.log.block_num_at(pos);
      }
      if (inside && wrong) {
         span_neighbours around;
         if (i > 0) around.before = slots.get(i - 1);
         around.after_end = i + 2 < count ? slots.get(i + 2) : end;
         // Only the 8 bytes that end it were damaged, the block whole: told with the words that
         // write them back, and read past, as print-log and the node's reads do.
         if (const auto damaged = damaged_trailer_in(fd, log, n, pos, next, around)) {
            JX_WLOG("${text}", ("text", damaged_trailer_text(log, *damaged, fd)));
            wrong.reset();
         }
      }
      if (!inside || wrong || found != n) {
         throw_damage_at_block(fd, log, begin, end, b.log.file_size(), first, false, n, last, last_start, slot_of);
         if (inside && !wrong)
            JX_THROW_EXCEPTION(block_log_exception,
                               "At position ${pos} expected to find block number ${exp_bnum} but found ${act_bnum}",
                               ("pos", pos)("exp_bnum", n)("act_bnum", *found));
         throw_invalid_index(b.index_file_name, block_dir,
                             wrong ? *wrong
                                   : "Its slots give block " + std::to_string(n) + " the entry from byte " +
                                         std::to_string(pos) + " to byte " + std::to_string(next) +
                                         ", which do not lie in the entries of " + log.generic_string() +
                                         " (from byte " + std::to_string(begin) + " to byte " + std::to_string(end) +
                                         ")");
      }
      // Every block below it was proved on the way here.
      if (const auto why = not_whole_block(fd, log, pos, next, n, entry))
         throw_unwhole_block(fd, log, begin, end, b.log.file_size(), first, b.log.pruned(), first, true, n, pos, next,
                             last, last_start, slot_of, *why);
   }
}

}  // namespace

int block_log::trim_blocklog_end(const std::filesystem::path& block_dir, uint32_t n) {
   const std::string operation = trim_operation(0, n);
   if (settle_and_match(block_dir, operation, {}, operation_command(block_dir, operation, {}))) return 0;
   log_bundle b(block_dir, true);
   JX_ILOG("In directory ${block_dir} will trim all blocks after block ${n} from ${block_file} and ${index_file}",
           ("block_dir", block_dir.string())("n", n)("block_file", b.block_file_name.string())(
               "index_file", b.index_file_name.string()));
   b.log.require_blocks();
   const uint32_t first = b.log.first_block_num();
   if (n < first) {
      JX_DLOG("All blocks are after block ${n} so do nothing (trim_end would delete entire blocks.log)", ("n", n));
      return 1;
   }
   const uint32_t last = b.log.last_block_num();
   if (last < n) {
      JX_DLOG("There are no blocks after block ${n} so do nothing", ("n", n));
      return 2;
   }
   if (last == n) return 0;
   cut_pair_after(b, block_dir, n, operation);
   return 0;
}

int block_log::trim_blocklog(const std::filesystem::path& block_dir, const std::filesystem::path& temp_dir,
                             uint32_t first, uint32_t last) {
   if (first == 0 && last == no_end_trim) return 0;
   if (first == 0) return trim_blocklog_end(block_dir, last);
   if (last == no_end_trim) return trim_blocklog_front(block_dir, temp_dir, first) ? 0 : 3;
   if (jx::same_file_at(block_dir, temp_dir))
      JX_THROW_EXCEPTION(block_log_exception, "block_dir and temp_dir need to be different directories", );
   const std::string operation = trim_operation(first, last);
   if (settle_and_match(block_dir, operation, {}, operation_command(block_dir, operation, {}))) return 0;
   JX_ILOG("In directory ${dir} will keep only blocks ${first} to ${last} of blocks.log and blocks.index.",
           ("dir", block_dir.string())("first", first)("last", last));
   log_bundle b(block_dir, true);
   b.log.require_blocks();
   const uint32_t log_first = b.log.first_block_num();
   const uint32_t log_last = b.log.last_block_num();
   // Both ends are checked before either is touched: one trim is one operation.
   if (last < log_first) return 1;
   if (log_last < last) return 2;
   if (first <= log_first || last < first) return 3;
   replace_pair_with_range(b, block_dir, temp_dir, first, uint64_t(last - first) + 1, operation);
   return 0;
}

void block_log::smoke_test(const std::filesystem::path& block_dir, uint32_t interval) {
   refuse_unfinished_operation(block_dir);
   log_bundle b(block_dir, false);
   const uint32_t first = b.log.first_block_num();
   JX_ILOG("block log version= ${version}", ("version", b.log.preamble().version_number()));
   JX_ILOG("first block= ${first}", ("first", first));
   if (b.log.empty()) {
      JX_ILOG("last block= none: ${file} holds no blocks, only its preamble", ("file", b.block_file_name.string()));
      b.validate_index();
      JX_ILOG("blocks.log and blocks.index agree on number of blocks", );
      return;
   }
   if (jx::logger::default_logger().is_enabled(jx::log_level::info))
      JX_ILOG("last block= ${last}", ("last", b.log.last_block_num()));
   b.validate_index();
   JX_ILOG("blocks.log and blocks.index agree on number of blocks", );

   const uint64_t count = b.index.entry_count();
   if (interval == 0) {
      interval = static_cast<uint32_t>((static_cast<uint32_t>(count) + 7) / 8);
      if (interval == 0) interval = 1;
   }
   for (uint64_t i = 0; i < count; i += interval) {
      const uint64_t pos = b.index_slot(i);
      const uint32_t expected = first + static_cast<uint32_t>(i);
      // A slot that names no entry of the log (zeros a crash left) is the index's damage.
      if (pos < b.log.first_entry_pos() || pos >= b.log.log_end() || b.log.log_end() - pos < min_entry_size)
         throw_invalid_index(b.index_file_name, block_dir,
                             "Its slot " + std::to_string(i) + " gives block " + std::to_string(expected) +
                                 " the start " + std::to_string(pos) + ", which lies in no entry of " +
                                 path_text(b.block_file_name) + " (from byte " + std::to_string(b.log.first_entry_pos()) +
                                 " to byte " + std::to_string(b.log.log_end()) + ")");
      const uint32_t found = b.log.block_num_at(pos);
      if (found != expected)
         JX_THROW_EXCEPTION(block_log_exception,
                            "At position ${pos} expected to find block number ${exp_bnum} but found ${act_bnum}",
                            ("pos", pos)("exp_bnum", expected)("act_bnum", found));
      // The 8 bytes that end the entry give back its start. Where they alone were damaged (the
      // index and the entries around agree, the block there is whole) that is the log's damage;
      // a slot of the index that is not sampled is not judged here.
      if (i + 1 >= count) continue;
      const uint64_t next = b.index_slot(i + 1);
      if (next <= pos || next - pos < min_entry_size || next > b.log.log_end()) continue;
      const int fd = b.log.file().descriptor();
      if (const auto wrong = unproved_span(fd, b.block_file_name, expected, pos, next)) {
         span_neighbours around;
         if (i > 0) around.before = b.index_slot(i - 1);
         around.after_end = i + 2 < count ? b.index_slot(i + 2) : b.log.log_end();
         if (const auto damaged = damaged_trailer_in(fd, b.block_file_name, expected, pos, next, around))
            JX_THROW_EXCEPTION(block_log_exception, "${text}",
                               ("text", damaged_trailer_text(b.block_file_name, *damaged, fd))(
                                   "file", b.block_file_name.generic_string()));
      }
   }
   check_every_entry(b, block_dir);
}

void block_log::extract_block_range(const std::filesystem::path& block_dir, const std::filesystem::path& output_dir,
                                    uint32_t start, uint32_t end) {
   if (end < start)
      JX_THROW_EXCEPTION(block_log_exception, "The block range ${start} to ${end} is empty", ("start", start)("end", end));
   const blocks_dir_lock source_lock = lock_source(block_dir);
   const std::string operation = "extract-blocks --first " + std::to_string(start) + " --last " + std::to_string(end);
   // A stopped extraction of this range from this log into this output directory, once
   // settled, is done; whatever spelling names the directories.
   const std::string source = source_identity({block_dir / "blocks.log"});
   if (settle_and_match(output_dir, operation, {block_dir / "blocks.log"}, operation_command(block_dir, operation, output_dir))) {
      // Finished by that settle: what an earlier run as root left root's there is given all the same.
      give_back_left_output_folder(output_dir, block_dir);
      return;
   }
   log_bundle b(block_dir, true);
   b.log.require_blocks();
   const uint32_t first = b.log.first_block_num();
   if (start < first)
      JX_THROW_EXCEPTION(block_log_exception, "The first available block is block ${first_block}.", ("first_block", first));
   const uint32_t last = b.log.last_block_num();
   if (start > last)
      JX_THROW_EXCEPTION(block_log_exception, "The last available block is block ${last_block}.", ("last_block", last));
   give_back_left_output_folder(output_dir, b);
   made_folders output_folder(output_dir);
   // Held from here on: every file made in it is reached through the folder just made, and one
   // that cannot be held stops the command before anything is written there.
   const jx::held_folder held_output(output_dir, true);
   const auto [log_path, index_path] = blocklog_files(output_dir, start, end - start + 1);
   // The part is named after the range asked for, as parts always were; a catalog that trusts
   // the name would look in it for blocks it does not hold, so the operator is told.
   if (last < end)
      JX_WLOG("${file} ends at block ${last}, before the last block asked for, ${end}: the part ${part} holds "
              "blocks ${start} to ${last} only, though its name says ${start} to ${end}",
              ("file", b.block_file_name.generic_string())("last", last)("end", end)(
                  "part", log_path.generic_string())("start", start));
   refuse_outputs_not_to_replace(output_dir, {log_path, index_path},
                                 offered_operation_command(block_dir, operation, output_dir));
   {
      const uint64_t n = range_count(b, start, end);
      refuse_writes_without_room(operation, "the " + std::to_string(n) + " blocks asked for as a new part's log and index",
                                 {{output_dir, range_files(b, start, n)}},
                                 operation_command(block_dir, operation, output_dir));
   }
   journalled_operation op(output_dir, operation, source, block_dir);
   op.begin();
   auto staged = write_range(b, start, uint64_t(end - start) + 1, op.work_fd(), op.work(), op.dir_fd(), log_path, index_path);
   // Complete: from here on the journal names them, and only its settlement removes them.
   staged.log->keep();
   staged.index->keep();
   op.written(*staged.index);
   op.written(*staged.log);
   op.commit({{staged.index->path(), index_path}, {staged.log->path(), log_path}});
   // Only now is the folder the command's work: a failure before leaves no folder it made.
   output_folder.keep();
}

void block_log::split_blocklog(const std::filesystem::path& block_dir, const std::filesystem::path& output_dir,
                               uint32_t stride) {
   if (stride == 0)
      JX_THROW_EXCEPTION(block_log_exception, "The stride of a split must be at least 1 block", );
   const blocks_dir_lock source_lock = lock_source(block_dir);
   const std::string operation = "split-blocks --stride " + std::to_string(stride);
   const std::string source = source_identity({block_dir / "blocks.log"});
   if (settle_and_match(output_dir, operation, {block_dir / "blocks.log"}, operation_command(block_dir, operation, output_dir))) {
      give_back_left_output_folder(output_dir, block_dir);
      return;
   }
   log_bundle b(block_dir, true);
   b.log.require_blocks();
   const uint64_t F = b.log.first_block_num();
   const uint64_t L = b.log.last_block_num();
   give_back_left_output_folder(output_dir, b);
   made_folders output_folder(output_dir);
   // Held from here on: every file made in it is reached through the folder just made, and one
   // that cannot be held stops the command before anything is written there.
   const jx::held_folder held_output(output_dir, true);
   struct part_plan {
      uint64_t first;
      uint64_t n;
      fs::path log_path;
      fs::path index_path;
   };
   std::vector<part_plan> plan;
   const uint64_t first_chunk = F == 0 ? 0 : (F - 1) / stride;
   const uint64_t end_chunk = (L + stride - 1) / stride;
   const std::string offered = offered_operation_command(block_dir, operation, output_dir);
   for (uint64_t i = first_chunk; i < end_chunk; ++i) {
      const uint64_t part_first = std::max<uint64_t>(i * stride + 1, F);
      const uint64_t part_last = std::min<uint64_t>((i + 1) * stride, L);
      const uint64_t n = part_last - part_first + 1;
      const auto [log_path, index_path] =
          blocklog_files(output_dir, static_cast<uint32_t>(part_first), static_cast<uint32_t>(n));
      refuse_outputs_not_to_replace(output_dir, {log_path, index_path}, offered);
      plan.push_back({part_first, n, log_path, index_path});
   }
   {
      // Every piece is written whole before any is put in place.
      room_use pieces{output_dir, {}};
      for (const auto& p : plan)
         for (const uint64_t n : range_files(b, static_cast<uint32_t>(p.first), p.n)) pieces.files.push_back(n);
      refuse_writes_without_room(operation,
                                 "every piece of the " + std::to_string(L - F + 1) + " blocks, " +
                                     std::to_string(plan.size()) + " parts of a log and an index each",
                                 {pieces}, operation_command(block_dir, operation, output_dir));
   }
   journalled_operation op(output_dir, operation, source, block_dir);
   op.begin();
   // Every part is made complete in the work folder first; all of them move into place together.
   std::vector<staged_pair> parts;
   std::vector<std::pair<fs::path, fs::path>> moves;
   for (const auto& p : plan) {
      parts.push_back(write_range(b, static_cast<uint32_t>(p.first), p.n, op.work_fd(), op.work(), op.dir_fd(), p.log_path,
                                   p.index_path));
      moves.emplace_back(parts.back().index->path(), p.index_path);
      moves.emplace_back(parts.back().log->path(), p.log_path);
   }
   // Complete: from here on the journal names them, and only its settlement removes them.
   for (auto& p : parts) {
      p.log->keep();
      p.index->keep();
      op.written(*p.log);
      op.written(*p.index);
   }
   op.commit(moves);
   // Only now is the folder the command's work: a failure before leaves no folder it made.
   output_folder.keep();
}

bool block_log::trim_blocklog_front(const std::filesystem::path& block_dir, const std::filesystem::path& temp_dir,
                                    uint32_t truncate_at_block) {
   if (jx::same_file_at(block_dir, temp_dir))
      JX_THROW_EXCEPTION(block_log_exception, "block_dir and temp_dir need to be different directories", );
   JX_ILOG("In directory ${dir} will trim all blocks before block ${n} from blocks.log and blocks.index.",
           ("dir", block_dir.string())("n", truncate_at_block));
   const std::string operation = trim_operation(truncate_at_block, no_end_trim);
   if (settle_and_match(block_dir, operation, {}, operation_command(block_dir, operation, {}))) return true;
   log_bundle b(block_dir, true);
   b.log.require_blocks();
   const uint32_t first = b.log.first_block_num();
   if (truncate_at_block <= first) {
      JX_DLOG("There are no blocks before block ${n} so do nothing.", ("n", truncate_at_block));
      return false;
   }
   const uint32_t last = b.log.last_block_num();
   if (last < truncate_at_block) {
      JX_DLOG("All blocks are before block ${n} so do nothing (trim front would delete entire blocks.log).",
              ("n", truncate_at_block));
      return false;
   }
   replace_pair_with_range(b, block_dir, temp_dir, truncate_at_block, uint64_t(last - truncate_at_block) + 1,
                           operation);
   return true;
}

void refuse_a_claim_left(const std::filesystem::path& dir) {
   struct stat st {};
   if (jx::look_walked(dir, st, true) != 0) {
      if (errno == ENOENT) return;
      tools_detail::fail_errno("unable to examine", dir, errno);
   }
   tools_detail::refuse_a_claim_left(dir, st);
}

std::string own_file_words_of(const fs::path& file, int fd) { return own_file_words(file, fd); }

}  // namespace korvo::chain
