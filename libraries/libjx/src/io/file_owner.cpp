// The owner, group and mode of the files this program writes.

#include <jx/io/file_owner.hpp>

#include <jx/io/folder_access.hpp>
#include <jx/io/owner_rights.hpp>
#include <jx/io/public_folders.hpp>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace jx {

namespace {

constexpr mode_t group_and_others = 0077;
/// The permission bits this program gives: never set-user-ID, set-group-ID or sticky, whatever
/// the file it replaces or the mode it is asked for carried.
constexpr mode_t permission_bits = 0777;

/// `wanted` with its group and other bits no wider than those of `bound`.
mode_t bounded(mode_t wanted, mode_t bound) { return (wanted & ~group_and_others) | (wanted & bound & group_and_others); }

bool running_as_root() { return ::geteuid() == 0; }

/// An owner this process may not give there: not root, an id that the user namespace does not
/// map, a file system that keeps no owners (FAT, some FUSE ones).
bool may_not_give(int err) { return err == EPERM || err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP; }

constexpr const char* access_acl_name = "system.posix_acl_access";

/// A file system that keeps no ACLs (or none of the kind given: an entry for an id the user
/// namespace does not map).
bool keeps_no_acl(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL; }

/// Reads the whole attribute through `get` (the size first, then the bytes; again when it grew
/// in between): 0 with `acl` set (empty when there is none), or the errno.
template <typename Get>
int read_acl(Get get, std::string& acl) {
   acl.clear();
   for (int attempt = 0; attempt < 8; ++attempt) {
      const ssize_t size = get(nullptr, 0);
      if (size < 0) return errno == ENODATA || keeps_no_acl(errno) ? 0 : errno;
      acl.resize(static_cast<size_t>(size));
      const ssize_t got = get(acl.data(), acl.size());
      if (got >= 0) {
         acl.resize(static_cast<size_t>(got));
         return 0;
      }
      if (errno == ENODATA || keeps_no_acl(errno)) {
         acl.clear();
         return 0;
      }
      if (errno != ERANGE) return errno;
   }
   return ERANGE;
}

}  // namespace

mode_t mode_within_acl(mode_t mode, const std::string& acl) {
   // The stored form: a little-endian u32 version (2), then entries of a u16 tag, a u16
   // permission set and a u32 id.
   constexpr uint16_t user = 0x02, group_obj = 0x04, group = 0x08, mask_tag = 0x10;
   auto u16 = [&](size_t at) { return uint16_t(uint8_t(acl[at]) | uint8_t(acl[at + 1]) << 8); };
   auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
   const mode_t owner_and_special = mode & ~static_cast<mode_t>(0077);
   if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || u32(0) != 2) return owner_and_special;
   mode_t mask = 7;
   for (size_t at = 4; at < acl.size(); at += 8)
      if (u16(at) == mask_tag) mask = u16(at + 2) & 7;
   mode_t g = (mode >> 3) & 7;
   mode_t o = mode & 7;
   for (size_t at = 4; at < acl.size(); at += 8) {
      const uint16_t tag = u16(at);
      const mode_t allowed = u16(at + 2) & mask;
      if (tag == group_obj) g &= allowed;
      // Without the ACL a named user falls among the group's members or the others, and a
      // named group's member among the others.
      if (tag == user) {
         g &= allowed;
         o &= allowed;
      }
      if (tag == group) o &= allowed;
   }
   return owner_and_special | g << 3 | o;
}

int file_owner::carry_access_acl_of(int fd) {
   std::string acl;
   struct stat st {};
   if (::fstat(fd, &st) != 0) return errno;
   if (const int err = read_acl([&](char* d, size_t n) { return ::fgetxattr(fd, access_acl_name, d, n); }, acl))
      return err;
   access_acl = std::move(acl);
   acl_owner.emplace(st.st_uid, st.st_gid);
   return 0;
}

int file_owner::carry_access_acl_in(int dir_fd, const std::string& name, const struct stat& replaced) {
   const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
   if (fd == -1) {
      if (errno != EACCES && errno != EPERM) return errno;
      // Not readable by this user: its ACL is read by name in the folder's descriptor.
      return carry_access_acl_at("/proc/self/fd/" + std::to_string(dir_fd) + "/" + name, replaced, false);
   }
   struct stat opened {};
   int err = ::fstat(fd, &opened) == 0 ? 0 : errno;
   if (err == 0) err = opened.st_dev == replaced.st_dev && opened.st_ino == replaced.st_ino ? carry_access_acl_of(fd) : ESTALE;
   ::close(fd);
   return err;
}

int file_owner::carry_access_acl_at(const std::filesystem::path& path, const struct stat& replaced, bool follow) {
   const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
   if (fd != -1) {
      struct stat opened {};
      const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == replaced.st_dev && opened.st_ino == replaced.st_ino;
      const int err = same ? carry_access_acl_of(fd) : 0;
      ::close(fd);
      if (same) return err;
   } else if (errno != EACCES && errno != EPERM) {
      return errno;
   }
   std::string acl;
   const int err = read_acl(
       [&](char* d, size_t n) {
          return follow ? ::getxattr(path.c_str(), access_acl_name, d, n) : ::lgetxattr(path.c_str(), access_acl_name, d, n);
       },
       acl);
   if (err != 0) return err;
   access_acl = std::move(acl);
   acl_owner.emplace(replaced.st_uid, replaced.st_gid);
   return 0;
}

int file_owner::carry_access_acl_by_name(const std::filesystem::path& path, const struct stat& looked) {
   std::string acl;
   if (const int err = read_acl([&](char* d, size_t n) { return ::getxattr(path.c_str(), access_acl_name, d, n); }, acl))
      return err;
   access_acl = std::move(acl);
   acl_owner.emplace(looked.st_uid, looked.st_gid);
   return 0;
}

file_owner file_owner::of_replaced(const struct stat& replaced, std::optional<mode_t> mode) {
   file_owner o;
   o.uid = replaced.st_uid;
   o.gid = replaced.st_gid;
   o.mode = (mode ? *mode : replaced.st_mode) & permission_bits;
   o.create_mode = 0600;
   return o;
}

file_owner file_owner::serving_file(const struct stat& served, const file_owner& served_acl) {
   file_owner o = of_replaced(served, (served.st_mode & 0666) | 0600);
   // Not root: this user's, with that file's group where this user is one of it.
   if (!running_as_root()) o.uid = static_cast<uid_t>(-1);
   o.access_acl = served_acl.access_acl.value_or(std::string());
   o.acl_owner = served_acl.acl_owner;
   return o;
}

bool could_read(const owner_rights& reader, const source_look& source) {
   if (reader.uid == 0) return true;
   if (reader.uid == source.uid) return (source.mode & S_IRUSR) != 0;
   bool member = reader.gid == source.gid;
   for (const gid_t g : reader.groups) member = member || g == source.gid;
   return (source.mode & (member ? S_IRGRP : S_IROTH)) != 0;
}

file_owner file_owner::of_new(const struct stat& folder, mode_t wanted, std::optional<mode_t> beside,
                              std::optional<mode_t> exact_mode, std::optional<mode_t> made_from,
                              const std::vector<source_look>& sources) {
   file_owner o;
   // Given to the owner of a public folder, a new file would be that user's to read, whatever
   // it holds: it stays this process's own there, unless that owner is the account the command
   // works for, whose folder it is whatever its mode. In the public folder of another's that the
   // command works in for that account (its log in a team's folder) it is that account's. So it
   // does in a folder of an account that could not read what it is made from.
   const bool in_public = is_public_folder(folder);
   const bool of_a_stranger = in_public && !is_worked_for(folder.st_uid);
   // Where root finishes that account's stopped run, as that run would have made it: in a folder
   // of its own too, whose group its run takes only where the folder is set-group-ID.
   const auto worked_for = of_a_stranger || finishing_in(folder) ? worked_for_in(folder) : std::nullopt;
   const uid_t given_uid = worked_for ? worked_for->first : folder.st_uid;
   const gid_t given_gid = worked_for ? worked_for->second : folder.st_gid;
   bool kept_own = of_a_stranger && !worked_for;
   bool unreadable_source = false;
   if (running_as_root() && given_uid != ::geteuid() && !sources.empty()) {
      const owner_rights given_to = owner_rights::of(given_uid, given_gid);
      for (const source_look& s : sources) {
         if (could_read(given_to, s)) continue;
         kept_own = unreadable_source = true;
         mode_t bound = s.mode | 0600;
         made_from = made_from ? (*made_from & bound) : bound;
      }
   }
   if (running_as_root()) {
      // A set-group-ID public folder would give it its group: never there either.
      o.uid = kept_own ? ::geteuid() : given_uid;
      o.gid = kept_own ? ::getegid() : given_gid;
   }
   // Of another group than what it is made from (a part in a folder a team's group shares, the
   // group a set-group-ID folder gives another user's new file): that group gets no more than
   // the source gave those outside its own.
   const gid_t gets_gid = running_as_root()                      ? o.gid
                          : folder_access::of(folder).set_group_id() ? folder.st_gid
                                                                     : ::getegid();
   for (const source_look& s : sources) {
      if (s.gid == gets_gid) continue;
      const mode_t outside = s.mode & 0007;
      const mode_t bound = (s.mode & ~static_cast<mode_t>(0077)) | outside << 3 | outside;
      made_from = made_from ? (*made_from & bound) : bound;
      wanted = bounded(wanted, bound);
      if (exact_mode) exact_mode = bounded(*exact_mode, bound);
   }
   // Anyone may find it in a public folder, whoever's it is: no wider than what it is made from.
   if ((kept_own || in_public) && made_from) {
      wanted = bounded(wanted, *made_from);
      if (exact_mode) exact_mode = bounded(*exact_mode, *made_from);
   }
   if (exact_mode) {
      // The whole access: no ACL that the folder's default would add.
      o.access_acl.emplace();
      o.mode = *exact_mode & permission_bits;
      o.create_mode = 0600;
   } else {
      o.create_mode = (beside ? bounded(wanted, *beside) : wanted) & permission_bits;
      // Nor may the folder's default ACL let its owner read it.
      if (unreadable_source) o.access_acl.emplace();
   }
   return o;
}

file_owner file_owner::of_serving(const struct stat& folder, bool made_folder) {
   // The bits alone, as the look shows them: the caller carries the ACL it read (or asks
   // folder_access::of for the whole).
   file_owner o = folder_access::of(folder).to_serve(made_folder);
   o.access_acl.reset();
   o.acl_owner.reset();
   return o;
}

int file_owner::give(int fd) const {
   bool owner_kept = true;
   bool group_kept = true;
   if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
      struct stat now {};
      if (::fstat(fd, &now) != 0) return errno;
      const bool owner_differs = uid != static_cast<uid_t>(-1) && now.st_uid != uid;
      const bool group_differs = gid != static_cast<gid_t>(-1) && now.st_gid != gid;
      if ((owner_differs || group_differs) && ::fchown(fd, uid, gid) != 0) {
         if (!may_not_give(errno)) return errno;
         // Not root: the group alone, where this user is one of it.
         owner_kept = !owner_differs;
         if (group_differs && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
            if (!may_not_give(errno)) return errno;
            group_kept = false;
         }
      }
   }
   // An ACL the folder's default gave the new file goes before any bit is widened, so that its
   // entries never apply under a mask wider than the replaced file's.
   if (access_acl && ::fremovexattr(fd, access_acl_name) != 0 && errno != ENODATA && !keeps_no_acl(errno))
      return errno;
   const bool with_acl = access_acl && !access_acl->empty();
   // Bits made as the file was created stand, unless an ACL is to be carried over them.
   if (!mode && !with_acl) return 0;
   // A file gets permission bits alone. A folder made to work in may keep its parent's
   // set-group-ID and sticky bits, which only say whose group its files take and who may remove
   // them; never set-user-ID.
   struct stat kind {};
   if (::fstat(fd, &kind) != 0) return errno;
   const mode_t allowed = S_ISDIR(kind.st_mode) ? (permission_bits | S_ISGID | S_ISVTX) : permission_bits;
   mode_t m = (mode ? *mode : kind.st_mode) & allowed;
   if (!group_kept) {
      m &= ~static_cast<mode_t>(S_ISGID);
      m = (m & ~static_cast<mode_t>(0070)) | (m & 0070 & ((m & 0007) << 3));
   }
   // Never wider than the ACL allowed, until it is set (and where it cannot be).
   if (with_acl) m = mode_within_acl(m, *access_acl);
   if (::fchmod(fd, m) != 0) return errno;
   if (!with_acl) return 0;
   std::string acl = *access_acl;
   if (acl_owner) {
      // Its owner's and owning group's entries, where those are another user and group now,
      // are carried as theirs.
      struct stat made {};
      if (::fstat(fd, &made) != 0) return errno;
      if (made.st_uid != acl_owner->first || made.st_gid != acl_owner->second)
         acl = acl_for_owner(acl, acl_owner->first, acl_owner->second, made.st_uid, made.st_gid);
   } else if (!owner_kept || !group_kept) {
      // Whose they are is not known: they would apply to another user or group. Not carried.
      return 0;
   }
   if (acl.empty()) return 0;
   if (::fsetxattr(fd, access_acl_name, acl.data(), acl.size(), 0) != 0 && !keeps_no_acl(errno)) return errno;
   return 0;
}

namespace {

std::optional<std::string> name_of(uid_t uid) {
   struct passwd pw {};
   struct passwd* found = nullptr;
   std::vector<char> buf(16384);
   if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || found->pw_name == nullptr)
      return std::nullopt;
   return std::string(found->pw_name);
}

}  // namespace

std::string user_name(uid_t uid) {
   const auto name = name_of(uid);
   return name ? *name : std::to_string(uid);
}

std::string user_text(uid_t uid) {
   const std::string number = "uid " + std::to_string(uid);
   const auto name = name_of(uid);
   return name ? *name + " (" + number + ")" : number;
}

}  // namespace jx
