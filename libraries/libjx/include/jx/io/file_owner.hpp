#pragma once
// The owner, group and permission bits that a file this program writes takes.
//
// A file that replaces another keeps that file's owner, group and mode, as `sed -i` and
// `install -p` keep them: a run as root leaves a node's files its user's, and a private file
// stays private. A file made new in a folder takes, when run as root, the folder's owner and
// group, so that a run with sudo leaves nothing in a node's folder that its user cannot change;
// and its group's and others' bits are never wider than those of the file it stands beside (a
// new index beside its log). No file this program writes carries set-user-ID, set-group-ID or
// sticky bits. Everything is set on the file's own descriptor, never by path.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace jx {

struct file_owner {
   /// The owner and group to give; -1 leaves the kernel's choice.
   uid_t uid = static_cast<uid_t>(-1);
   gid_t gid = static_cast<gid_t>(-1);
   /// Permission bits set exactly once the owner is given (a replaced file's); unset, the file
   /// keeps the bits it was created with (the creation mode less the umask).
   std::optional<mode_t> mode;
   /// The mode to create the file with: 0600 when `mode` is set, so that the file is never
   /// wider than its final mode meanwhile.
   mode_t create_mode = 0666;

   /// What a file put in place of the file that `replaced` describes takes; `mode`, when given,
   /// in place of its mode (a key file's 0600).
   static file_owner of_replaced(const struct stat& replaced, std::optional<mode_t> mode = std::nullopt);
   /// What a file made new in the folder that `folder` describes takes: its owner and group when
   /// this process runs as root; the mode `wanted`, whose group and other bits are kept no wider
   /// than those of `beside` (the mode of a file it stands beside), when given. An exact
   /// `exact_mode` (a key file's 0600) is set as it is.
   static file_owner of_new(const struct stat& folder, mode_t wanted = 0666, std::optional<mode_t> beside = std::nullopt,
                            std::optional<mode_t> exact_mode = std::nullopt);
   /// What a folder made new in the folder that `parent` describes takes: its owner and group
   /// when this process runs as root; its mode stays the one it was made with.
   static file_owner of_new_folder(const struct stat& parent);

   /// Gives the file or folder open as `fd` this owner, group and mode. An owner that this user
   /// may not give (not root) is left to the kernel, and so is a group it is no member of; then
   /// the group's bits, which would apply to another group, are kept no wider than the others'.
   /// Set-ID and sticky bits are never given. 0, or the errno of the call that failed.
   int give(int fd) const;
};

/// The name of the user `uid`, or its number when it has none.
std::string user_name(uid_t uid);
/// The name of the user `uid` with its number ("node (uid 1000)"), or the number alone ("uid 1000").
std::string user_text(uid_t uid);

}  // namespace jx
