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

/// Judges every symbolic link met on the way to `p`, component by component, the links that a
/// link's own text leads through too; the last component's link only when `follow_last`.
/// Returns where `p` leads, every judged link resolved ("." and ".." too), as an absolute path;
/// its last part may stand for nothing yet. Throws link_refusal for the first link refused. A
/// name this user may not reach (a folder it may not search) ends the judging there: what cannot
/// be looked at cannot be opened either, and the open that follows tells its own failure. Any
/// other failed look (EIO), at `p` or a folder on its way, throws jx::look_failure naming `p`.
std::filesystem::path judged_path(const std::filesystem::path& p, bool follow_last = true);

/// judged_path for a name in a folder already opened (and judged) as `dir_fd`: only a link at
/// that name is judged, by the same rule, and the links its text leads through. `path` is the
/// folder's path and the name, which a refusal names. Throws link_refusal.
void judge_name_in(int dir_fd, const std::filesystem::path& path);

/// Opens the folder `dir`, an absolute path that judged_path gave, never through a link: a
/// link or a file put in place of one of its folders since it was judged fails the open
/// (ELOOP, ENOTDIR) instead of leading elsewhere. The descriptor (O_RDONLY, O_DIRECTORY), or
/// -1 with errno set.
int open_judged_folder(const std::filesystem::path& dir);

}  // namespace jx
