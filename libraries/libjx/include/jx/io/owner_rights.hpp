#pragma once
// What another user could reach with its own rights, as the kernel judges it.
//
// A thread of this process takes that user's rights for file access: its supplementary groups,
// its file-system group and its file-system user, each set by the raw system call, which acts
// on the calling thread alone (glibc's setgroups and setresuid wrappers change every thread of
// the process, and are never used here). A file-system user other than 0 drops the thread's
// capabilities to override file permissions, so what the thread opens, the kernel let that user
// reach. The thread opens a name from a folder's descriptor and hands the descriptor back; its
// rights end with it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace jx {

/// The rights a user walks with: its uid, its primary group and its supplementary groups.
struct owner_rights {
   uid_t uid = 0;
   gid_t gid = 0;
   std::vector<gid_t> groups;

   /// The rights of `uid` from the user database when it knows that user; else `gid` (the
   /// group of the file it owns) and no other.
   static owner_rights of(uid_t uid, gid_t gid);
};

/// What a walk with another user's rights reached.
struct owner_reach {
   enum class answer {
      /// `fd` is what the walk reached.
      reached,
      /// The walk failed: `error` is why, `barrier` the folder it could not enter (EACCES).
      refused,
      /// This process may not take another user's rights (neither root nor CAP_SETUID and
      /// CAP_SETGID, or the user is not mapped in its namespace): nothing was judged.
      not_judged,
   };
   answer kind = answer::not_judged;
   /// An O_PATH descriptor of what was reached, the caller's to close; -1 otherwise.
   int fd = -1;
   /// The last name was not there, and `fd` is the folder it would be made in.
   bool folder_of_missing_name = false;
   int error = 0;
   /// As much of the text as leads to the folder that these rights may not enter ("." for the
   /// folder the walk started in); empty when no folder refused them.
   std::string barrier;
};

/// Opens `text` (a symbolic link's text) from the folder open as `dir_fd` with `rights`,
/// O_PATH, following links as the kernel does. A last name that is not there is no failure:
/// its folder is opened instead. A folder reached, or the folder of a name not there, must be
/// one these rights may enter. Throws std::system_error when no thread can be started.
owner_reach reach_with(const owner_rights& rights, int dir_fd, const std::string& text);

}  // namespace jx
