#pragma once
// The judgement of a file that a writer may have left behind: a temporary file beside a
// target, the lock file of a temporary folder.
//
// A writer holds a lock on such a file while it lives and the kernel drops it with the
// writer, so a file on which a lock can be taken is abandoned. The file is opened never
// through a link, without waiting (a pipe moved in does not hold the check), never as a
// controlling terminal, and judged by what was opened. It is opened for reading with a read
// lock, or, when its mode refuses reading, for writing with a write lock: each conflicts with
// the writer's write lock, and each is the lock that its descriptor's mode allows on every
// file system that locks (a write lock on a descriptor open only for reading gives EBADF, on
// a local file system as on NFS). A file that this user may neither read nor write (mode
// 0000, unless the user is root) cannot be locked: it is left, never judged abandoned. So is
// one on a file system that has no locks, where a writer cannot hold one either.

#include <sys/types.h>

#include <filesystem>

namespace jx {

class leftover_file {
 public:
   enum class verdict {
      abandoned,    ///< a regular file that no one holds a lock on; this object now holds one
      in_use,       ///< another open of the file holds a lock on it: its writer lives
      not_regular,  ///< what stands there is not a regular file (a link, a pipe, a device)
      missing,      ///< nothing stands at the path
      unjudged,     ///< it cannot be opened in a mode its permissions allow, or not locked
   };

   /// Opens and judges the file at `path`. An abandoned file stays locked by this object
   /// until it ends, so a remove while it lives removes the file that was judged.
   static leftover_file judge(const std::filesystem::path& path);
   /// The same for the entry named `path.filename()` in the folder open as `dir_fd`: it is
   /// opened, and removed, in that folder, however its path resolves now. `path` names it.
   static leftover_file judge(int dir_fd, const std::filesystem::path& path);

   verdict state() const noexcept { return _verdict; }
   bool abandoned() const noexcept { return _verdict == verdict::abandoned; }
   /// The errno of the open or lock that failed (unjudged, missing), else 0.
   int error() const noexcept { return _err; }

   /// Removes the abandoned file, when its name still names the file that was judged. True
   /// when it was removed.
   bool remove() noexcept;

   leftover_file(leftover_file&& other) noexcept;
   leftover_file& operator=(leftover_file&& other) noexcept;
   leftover_file(const leftover_file&) = delete;
   leftover_file& operator=(const leftover_file&) = delete;
   ~leftover_file();

 private:
   leftover_file(const std::filesystem::path& path, verdict v, int err) : _path(path), _verdict(v), _err(err) {}
   /// Judges `name` in the folder `at` (AT_FDCWD: `name` is the path).
   static leftover_file judge_in(int at, const std::filesystem::path& name, const std::filesystem::path& path);

   std::filesystem::path _path;
   verdict _verdict = verdict::unjudged;
   int _err = 0;
   int _fd = -1;
   int _dir_fd = -1;  ///< the folder it was judged in, when judged in one (else by path)
   dev_t _dev = 0;
   ino_t _ino = 0;
};

}  // namespace jx
