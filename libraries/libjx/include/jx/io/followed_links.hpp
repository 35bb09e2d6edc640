#pragma once
// Which symbolic links this program follows on the way to a file it reads or writes.
//
// A link gives no one more than its owner already had: it is followed only when its owner is
// the running user or root, or owns what it leads to (for a name not there yet, the folder it
// would be made in). A link that another user planted in a folder of theirs, leading to a file
// of root's or of a third user, would otherwise steer a run as root (or as any other user) to
// read or write that file. An operator's own links (a log on another disk, an output folder
// elsewhere) are theirs or lead to what is theirs, and are followed.

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>

namespace jx {

/// A symbolic link on the way to a file that this program refuses to follow. what() names the
/// link, its owner and what it leads to.
class link_refusal : public std::runtime_error {
 public:
   link_refusal(std::filesystem::path link, uid_t owner, std::filesystem::path target);
   const std::filesystem::path& link() const noexcept { return _link; }
   uid_t owner() const noexcept { return _owner; }
   const std::filesystem::path& target() const noexcept { return _target; }

 private:
   std::filesystem::path _link;
   uid_t _owner;
   std::filesystem::path _target;
};

// The walk that applies this rule, by descriptors, is in walked_path.hpp.

}  // namespace jx
