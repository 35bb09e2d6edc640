#pragma once
// Runs the program as another user, as an operator's `sudo -u node` does: for a test run as root
// that checks what a run as root leaves for the node's own user, and what that user is told.

#include <filesystem>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace run_as_user {

/// The node's user of these tests: an unprivileged user and group that exist on every system.
inline constexpr uid_t node_uid = 65534;
inline constexpr gid_t node_gid = 65534;

/// For program_run::run_options::before_start, with a pointer to a uid_t (its group the same
/// number) as context: gives up root for that user, its group and no other. Async-signal-safe.
inline bool become(const void* context) {
   const uid_t uid = *static_cast<const uid_t*>(context);
   const gid_t gid = static_cast<gid_t>(uid);
   return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

/// The owner, group and permission bits of `p` (a link is not followed).
struct owner_of {
   uid_t uid = 0;
   gid_t gid = 0;
   mode_t mode = 0;
   explicit owner_of(const std::filesystem::path& p) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0) {
         uid = st.st_uid;
         gid = st.st_gid;
         mode = st.st_mode & 07777;
      }
   }
};

/// Gives `p` and everything under it to the node's user.
inline void give_to_node(const std::filesystem::path& p) {
   if (::lchown(p.c_str(), node_uid, node_gid) != 0) return;
   if (!std::filesystem::is_directory(std::filesystem::symlink_status(p))) return;
   for (const auto& e : std::filesystem::recursive_directory_iterator(p))
      if (::lchown(e.path().c_str(), node_uid, node_gid) != 0) return;
}

}  // namespace run_as_user
