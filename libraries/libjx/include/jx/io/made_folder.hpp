#pragma once
// Folders a command makes to work in, reached from then on only through their descriptors.
//
// A folder made where another user may rename names (a TMPDIR of the node's user's, the node's
// blocks folder) may have its name exchanged at any instant for that user's link or another of
// that user's folders. So it is opened as it is made and judged by what was opened, everything
// below it is made, opened and removed through that descriptor, and its removal empties what
// the descriptor holds and takes its name away only where that name still stands for it: never
// what was exchanged in at the name, nor anything it leads to.

#include <cerrno>
#include <filesystem>

#include <signal.h>
#include <sys/types.h>

namespace jx {

/// The calling thread making one file or folder as the account it will be given to (a root
/// run's work folder, temporary or part in another account's folder): its file-system user and
/// group are that account's meanwhile, so that what it makes is theirs from its first instant,
/// and a run stopped before it gives the rest (mode, ACL) leaves nothing that account cannot
/// remove or finish. Taken only by a run as root for another account (`uid` neither -1 nor this
/// process's), on this thread alone, with every signal held on it: a handler that removes
/// temporaries never runs with those rights. Given back as the object ends.
class made_as_owner {
 public:
   made_as_owner(uid_t uid, gid_t gid) noexcept;
   ~made_as_owner();
   made_as_owner(const made_as_owner&) = delete;
   made_as_owner& operator=(const made_as_owner&) = delete;
   /// Whether this thread makes as that account now.
   bool taken() const noexcept { return _taken; }
   /// This process's own rights back (before the object ends).
   void give_back() noexcept;

 private:
   bool _taken = false;
   bool _held = false;
   uid_t _uid = 0;
   gid_t _gid = 0;
   sigset_t _signals{};
};

/// `make()` (a call that makes a file or folder: -1 with errno set when it fails) as `uid` and
/// `gid` (made_as_owner), and by this process's own rights where that account may not make it
/// there (EACCES, EPERM: a folder it may not write), which the giving of its owner then follows
/// as before. Any other failure is `make()`'s own.
template <typename Make>
int make_as_owner(uid_t uid, gid_t gid, Make&& make) {
   {
      made_as_owner as(uid, gid);
      if (as.taken()) {
         const int r = make();
         if (r != -1 || (errno != EACCES && errno != EPERM)) return r;
      }
   }
   return make();
}

/// mkdirat of `name` in the folder open as `parent_fd` with `mode` exactly (its permission and
/// sticky bits), whatever the umask, made as `uid` and `gid` where a run as root makes it for
/// another account (make_as_owner): on a thread of its own whose umask is 0, so that it has the
/// bits it serves with before anyone can reach it by its name. Where no such thread can be had,
/// made with `mode` less the umask. 0, or -1 with errno set.
int make_folder_unmasked(uid_t uid, gid_t gid, int parent_fd, const char* name, mode_t mode);

/// The folder `name` that this process made a moment ago (mkdirat) in the folder open as
/// `parent_fd`, opened for listing (O_RDONLY | O_DIRECTORY, never through a link) and judged by
/// what was opened: an empty folder of this user's, or of `made_as` where it was made as that
/// account (make_as_owner). The descriptor, or -1 with errno set: ELOOP or ENOTDIR where a link
/// or a file stands at the name now, EEXIST where another folder does (another user's, or one
/// that holds something): what was made was moved away meanwhile.
int open_made_folder(int parent_fd, const char* name, uid_t made_as = static_cast<uid_t>(-1)) noexcept;
/// Whether open_made_folder failed with `err` because the folder made no longer stands at its
/// name (moved away, or removed by a cleaner of another process; what stands there now, if
/// anything, is not the maker's), not for want of a resource (a descriptor, memory), where the
/// folder made still stands at its name.
inline bool made_folder_lost(int err) noexcept {
   return err == ELOOP || err == ENOTDIR || err == EEXIST || err == ENOENT;
}

/// Removes the folder open as `folder_fd` that this process made as `name` in the folder open
/// as `parent_fd`: everything in it, through its descriptor (a link is removed, never
/// followed), then the folder itself where it stands: at `name` while that name stands for it,
/// else where it was moved to (found by its own descriptor, and proved the same folder there),
/// never what stands at `name` instead. 0, or the errno of what could not be removed (ENOTEMPTY
/// for a folder filled as fast as it was emptied). Async-signal-safe.
int remove_made_folder(int parent_fd, const char* name, int folder_fd) noexcept;

/// The folder `p`, walked by descriptors (as walk_to_folder) and made where missing, each
/// missing folder made with `mode` (less the umask) in the one reached before it, through that
/// one's descriptor: an O_PATH descriptor of the folder, or -1 with errno set (the error of the
/// folder that could be neither reached nor made). Throws as walk_to_folder.
int make_walked_folders(const std::filesystem::path& p, mode_t mode = 0777);
/// As std::filesystem::create_directories(p), made as make_walked_folders makes them: throws
/// its std::filesystem::filesystem_error ("cannot create directories", `p`, the reason) when
/// the folder can be neither reached nor made, and look_failure as walk_to_folder.
void make_folders(const std::filesystem::path& p);

namespace detail {
/// The record getdents64 fills in, for the listings by descriptor that allocate nothing (a
/// signal handler's).
struct linux_dirent64 {
   ino64_t d_ino;
   off64_t d_off;
   unsigned short d_reclen;
   unsigned char d_type;
   char d_name[1];
};
/// Removes `name` under the folder open as `parent`: a file, or a folder with everything in it,
/// entered through a descriptor opened never through a link. True when something was removed.
/// Async-signal-safe.
bool remove_in_folder(int parent, const char* name, int depth = 0) noexcept;
/// Empties the folder open (for listing) as `fd`, as remove_in_folder empties a folder.
void empty_folder(int fd, int depth = 0) noexcept;
}  // namespace detail

}  // namespace jx
