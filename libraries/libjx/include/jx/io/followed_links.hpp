#pragma once
// Which symbolic links this program follows on the way to a file it reads or writes.
//
// A link gives no one more than its owner already had: one that is neither root's nor the
// running user's is followed only where its owner could go itself, to what its owner owns (for
// a name not there yet, the folder it would be made in). Where it may go is the kernel's to
// judge, not a rule of ours: its text is walked from its folder with its owner's rights (its
// uid, its groups; owner_rights.hpp), and it is followed only to the very file (device and
// inode) that walk reached. A user who keeps a file behind a folder it may not enter (a copy
// that root made with `cp -a` into its own 0700 folder keeps the user as owner) thus cannot
// lead a run as root there through a link. That walk is the owner's alone: it holds no
// capability of this process's and follows no magic link of /proc (/proc/self/cwd leads to the
// folder of the process that follows it, not where the owner could go). A run that cannot take
// the owner's rights judges by the owner alone only when it has no rights beyond its own (no
// capability to pass file permissions, not uid 0): the kernel's answer to its own walk is then
// what the owner could have got too. Any other such run (root whose setgroups is refused, in a
// user namespace or without CAP_SETGID; a service account given CAP_DAC_OVERRIDE) refuses the
// link. A link that another user planted in a folder of theirs,
// leading to a file of root's or of a third user, would otherwise steer a run as root (or as
// any other user) to read or write that file. An operator's own links (a log on another disk,
// an output folder elsewhere) are theirs or lead to what is theirs, and are followed.
//
// In a folder that anyone may write and that is sticky (as /tmp), a link of a user who is
// neither the running user nor the folder's owner is never followed, for reading either, as
// the kernel's protected_symlinks has it, whatever the system's settings (public_folders.hpp).

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>

namespace jx {

/// A symbolic link on the way to a file that this program refuses to follow. what() names the
/// link, its owner, what it leads to and why: the folder its owner may not enter, or the public
/// folder it stands in.
class link_refusal : public std::runtime_error {
 public:
   enum class reason {
      /// Its owner may not enter folder() on the way.
      owner_may_not_enter,
      /// Walked with its owner's rights, it leads to another file or none (folder() is where).
      owner_reaches_another,
      /// Its owner does not own what it leads to (for a name not there yet, its folder()).
      not_the_owner_s,
      /// It stands in folder(), which anyone may write and which is sticky, and is neither the
      /// running user's nor that folder's owner's.
      in_a_public_folder,
      /// Walked with its owner's rights, its text passes folder(), a link of /proc that leads to
      /// a file without a walk (a process's cwd, root, exe, fd/N), which that walk does not follow.
      through_a_magic_link,
      /// This run could not take its owner's rights to walk its text, and has rights beyond its
      /// own (uid 0, or a capability to pass file permissions or to follow another process's
      /// links in /proc): it cannot tell where the owner could go.
      owner_s_rights_not_taken,
      /// The walk of its text with its owner's rights failed otherwise than where its owner may
      /// go would tell (error(): EIO, an EAGAIN that lasted): where the owner could go is not known.
      owner_s_walk_failed,
   };

   link_refusal(std::filesystem::path link, uid_t owner, std::filesystem::path target, reason why,
                std::filesystem::path folder, int error = 0);
   const std::filesystem::path& link() const noexcept { return _link; }
   uid_t owner() const noexcept { return _owner; }
   const std::filesystem::path& target() const noexcept { return _target; }
   reason why() const noexcept { return _why; }
   /// The folder the reason names.
   const std::filesystem::path& folder() const noexcept { return _folder; }
   /// The errno of the walk that failed, for owner_s_walk_failed; 0 otherwise.
   int error() const noexcept { return _error; }

 private:
   std::filesystem::path _link;
   uid_t _owner;
   std::filesystem::path _target;
   reason _why;
   std::filesystem::path _folder;
   int _error;
};

// The walk that applies this rule, by descriptors, is in walked_path.hpp.

}  // namespace jx
