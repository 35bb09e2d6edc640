#pragma once
// Files read as input must be regular files. Opening a named pipe for reading waits for a
// writer that may never come, and a directory or a device cannot be read by position. The
// file is opened without waiting and its kind is read from the descriptor itself, so a pipe
// renamed over the path at any instant is either opened and refused or never seen.

#include <filesystem>
#include <optional>
#include <string>

namespace jx {

class walked_path;

/// The kind of file at `path` when it is not a regular file ("a named pipe (FIFO)", "a
/// directory", ...), or nothing for a regular file (through any symbolic link) or when nothing
/// can be found there.
std::optional<std::string> non_regular_kind(const std::filesystem::path& path);

/// A file opened for reading that is a regular file, or why it could not be.
class regular_input {
 public:
   /// Opens `path` (through any symbolic link) with O_RDONLY | O_NONBLOCK | O_CLOEXEC |
   /// O_NOCTTY, so a named pipe opens at once instead of waiting for a writer and a terminal
   /// never becomes the controlling terminal of the process, then looks at the opened
   /// descriptor. A regular file is kept, reading blocking again; anything else is closed
   /// and refused. Never throws for what is at the path.
   static regular_input open(const std::filesystem::path& path);
   /// As open(path), for reading and writing: a file changed in place (truncated, appended
   /// to) is judged by the descriptor it is changed through. With `create`, a missing file is
   /// made (mode 0666 less the umask). A pipe opened for reading and writing never waits.
   static regular_input open_for_update(const std::filesystem::path& path, bool create = false);
   /// As open(path), the file of that name in the folder open as `dir_fd`, whatever has taken
   /// the folder's path since it was opened. `path` (the folder's path and the name) is what
   /// messages name and what the links on the way are judged by.
   static regular_input open_in(int dir_fd, const std::filesystem::path& path);
   /// As open_for_update(path), the file of that name in the folder open as `dir_fd`, as
   /// open_in(dir_fd, path) opens it.
   static regular_input open_for_update_in(int dir_fd, const std::filesystem::path& path);
   /// As open_in(folder.dir_fd(), path), the folder as a walk left it: one it did not reach
   /// gives what an open by path through that folder would (no such file, or the look's failure),
   /// so several files of one folder are opened from that one walk.
   static regular_input open_in(const walked_path& folder, const std::filesystem::path& path);

   regular_input() = default;
   regular_input(const regular_input&) = delete;
   regular_input& operator=(const regular_input&) = delete;
   regular_input(regular_input&& other) noexcept;
   regular_input& operator=(regular_input&& other) noexcept;
   ~regular_input();

   /// The descriptor of the regular file, or -1.
   int fd() const noexcept { return _fd; }
   bool is_open() const noexcept { return _fd != -1; }
   /// Hands the descriptor (or -1) to the caller, who closes it from then on.
   int release() noexcept;

   /// Why the path cannot be read as an input file ("it is a named pipe (FIFO), not a regular
   /// file", "it cannot be examined: <reason>"), or nothing.
   const std::optional<std::string>& refusal() const noexcept { return _refusal; }
   /// Whether the refusal is that the file is of another kind than a regular file (not that
   /// it could not be examined).
   bool is_not_regular() const noexcept { return _not_regular; }
   /// The error number of an open that failed with nothing to refuse (no such file, no
   /// permission): the caller reports it in its own words. 0 when open or refused.
   int open_error() const noexcept { return _open_error; }

 private:
   static regular_input open_with(int dir_fd, const std::filesystem::path& path, int access);

   int _fd = -1;
   std::optional<std::string> _refusal;
   int _open_error = 0;
   bool _not_regular = false;
};

}  // namespace jx
