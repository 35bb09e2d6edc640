#pragma once
// What another user could reach with its own rights, as the kernel judges it.
//
// A thread of this process takes that user's rights for file access: its supplementary groups,
// its file-system group and its file-system user, each set by the raw system call, which acts
// on the calling thread alone (glibc's setgroups and setresuid wrappers change every thread of
// the process, and are never used here), and then empties its effective capability set (capset
// acts on the calling thread alone too): what the thread opens, the kernel let that user reach,
// with no power of this process's in it. It walks by openat2 with RESOLVE_NO_MAGICLINKS: a link
// of /proc that jumps to a file without a walk (/proc/self/cwd, a process's root, exe, fd/N,
// map_files) is not followed, as it would lead where the process that follows it stands, not
// where the user could go. Where openat2 is refused (a kernel before 5.6, a seccomp filter that
// answers ENOSYS or EPERM) it walks a name at a time, each opened O_PATH | O_NOFOLLOW, each
// link's text read and walked, so that the kernel resolves no link at all, and stops at a link
// of /proc whose text is no path (as openat2 stops). The thread opens a name from a folder's
// descriptor and hands the descriptor back; its rights end with it.

#include <sys/stat.h>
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
   /// The rights of the owner of the link looked at as `link`, in the folder looked at as
   /// `folder`: as of(), except that a link in a set-group-ID folder took that folder's group,
   /// not one its owner was given, so a user the database does not know then walks with no
   /// group of its own (the kernel's overflow group, which names none).
   static owner_rights of_link(const struct stat& link, const struct stat& folder);
};

/// How many times the owner's walk tries a call that answers EINTR or EAGAIN (a rename
/// elsewhere meanwhile) before that answer is its result.
constexpr int owner_walk_tries = 100;

/// Whether this thread may pass no file permission beyond its own: no CAP_DAC_OVERRIDE,
/// CAP_DAC_READ_SEARCH or CAP_FOWNER in its effective set, no CAP_SYS_PTRACE (which follows
/// another process's links in /proc: its working folder, its root, its open folders), and not
/// uid 0 of its user namespace.
/// Only such a run may judge another user's link by the kernel's answer to its own walk when it
/// cannot take that user's rights.
bool holds_no_rights_beyond_its_own();

/// What a walk with another user's rights reached.
struct owner_reach {
   enum class answer {
      /// `fd` is what the walk reached.
      reached,
      /// The walk failed: `error` is why, `barrier` the folder it could not enter (EACCES).
      refused,
      /// This process may not take another user's rights (setgroups refused: no CAP_SETGID, a
      /// user namespace with setgroups denied; no CAP_SETUID; the user not mapped in its
      /// namespace): nothing was judged.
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
   /// As much of the text as leads to a link of /proc that jumps to a file without a walk, which
   /// these rights do not follow (ELOOP); empty when none stopped the walk.
   std::string magic_link;
};

/// Opens `text` (a symbolic link's text) from the folder open as `dir_fd` with `rights` alone,
/// O_PATH, following links as the kernel does but no magic link of /proc. A last name that is not there is no failure:
/// its folder is opened instead. A folder reached, or the folder of a name not there, must be
/// one these rights may enter. Throws std::system_error when no thread can be started (its
/// caller names the link).
owner_reach reach_with(const owner_rights& rights, int dir_fd, const std::string& text);

}  // namespace jx
