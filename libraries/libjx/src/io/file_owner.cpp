// The owner, group and mode of the files this program writes.

#include <jx/io/file_owner.hpp>

#include <cerrno>
#include <vector>

#include <pwd.h>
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

}  // namespace

file_owner file_owner::of_replaced(const struct stat& replaced, std::optional<mode_t> mode) {
   file_owner o;
   o.uid = replaced.st_uid;
   o.gid = replaced.st_gid;
   o.mode = (mode ? *mode : replaced.st_mode) & permission_bits;
   o.create_mode = 0600;
   return o;
}

file_owner file_owner::of_new(const struct stat& folder, mode_t wanted, std::optional<mode_t> beside,
                              std::optional<mode_t> exact_mode) {
   file_owner o;
   if (running_as_root()) {
      o.uid = folder.st_uid;
      o.gid = folder.st_gid;
   }
   if (exact_mode) {
      o.mode = *exact_mode & permission_bits;
      o.create_mode = 0600;
   } else {
      o.create_mode = (beside ? bounded(wanted, *beside) : wanted) & permission_bits;
   }
   return o;
}

file_owner file_owner::of_new_folder(const struct stat& parent) { return of_new(parent, 0777); }

int file_owner::give(int fd) const {
   bool group_kept = true;
   if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
      struct stat now {};
      if (::fstat(fd, &now) != 0) return errno;
      const bool owner_differs = uid != static_cast<uid_t>(-1) && now.st_uid != uid;
      const bool group_differs = gid != static_cast<gid_t>(-1) && now.st_gid != gid;
      if ((owner_differs || group_differs) && ::fchown(fd, uid, gid) != 0) {
         if (!may_not_give(errno)) return errno;
         // Not root: the group alone, where this user is one of it.
         if (group_differs && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
            if (!may_not_give(errno)) return errno;
            group_kept = false;
         }
      }
   }
   if (!mode) return 0;
   mode_t m = *mode & permission_bits;
   if (!group_kept) m = (m & ~static_cast<mode_t>(0070)) | (m & 0070 & ((m & 0007) << 3));
   if (::fchmod(fd, m) != 0) return errno;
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
