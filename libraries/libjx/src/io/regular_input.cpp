#include <jx/io/regular_input.hpp>

#include <jx/io/public_folders.hpp>
#include <jx/io/walked_path.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jx {

namespace {

const char* kind_of(mode_t mode) {
   switch (mode & S_IFMT) {
      case S_IFREG: return nullptr;
      case S_IFIFO: return "a named pipe (FIFO)";
      case S_IFDIR: return "a directory";
      case S_IFCHR: return "a character device";
      case S_IFBLK: return "a block device";
      case S_IFSOCK: return "a socket";
      case S_IFLNK: return "a symbolic link";
      default: return "an unknown kind of file";
   }
}

std::string not_regular(const char* kind) { return std::string("it is ") + kind + ", not a regular file"; }

}  // namespace

std::optional<std::string> non_regular_kind(const std::filesystem::path& path) {
   // Only words are chosen on it: the caller's own open tells the failure.
   const auto st = look_for_words(path);
   if (!st) return std::nullopt;
   if (const char* kind = kind_of(st->st_mode)) return std::string(kind);
   return std::nullopt;
}

regular_input regular_input::open(const std::filesystem::path& path) { return open_with(AT_FDCWD, path, O_RDONLY); }

regular_input regular_input::open_for_update(const std::filesystem::path& path, bool create) {
   return open_with(AT_FDCWD, path, create ? (O_RDWR | O_CREAT) : O_RDWR);
}

regular_input regular_input::open_in(int dir_fd, const std::filesystem::path& path) {
   return open_with(dir_fd, path, O_RDONLY);
}

regular_input regular_input::open_for_update_in(int dir_fd, const std::filesystem::path& path) {
   return open_with(dir_fd, path, O_RDWR);
}

regular_input regular_input::open_in(const walked_path& folder, const std::filesystem::path& path) {
   if (folder.reached()) return open_with(folder.dir_fd(), path, O_RDONLY);
   // As open_with tells a folder on the way not reached: absent, or a look that failed.
   regular_input in;
   const int err = folder.error() != 0 ? folder.error() : EBADF;
   if (err == ENOENT || err == ENOTDIR)
      in._open_error = err;
   else
      in._refusal = std::string("it cannot be examined: ") + std::strerror(err);
   return in;
}

regular_input regular_input::open_with(int dir_fd, const std::filesystem::path& path, int access) {
   regular_input in;
   // Walked by descriptors to the folder of the name, a link that another user planted on the
   // way refused as the file's kind is: nothing is opened through it, nor by the path again.
   walked_path at;
   try {
      // In a folder given open, only a link at the name: the folder itself was walked when opened.
      at = dir_fd == AT_FDCWD ? walk_to_name(path) : walk_in(dir_fd, path);
      // Nothing is written into a name another user made in a public folder (as /tmp).
      if ((access & O_ACCMODE) != O_RDONLY && at.reached())
         if (const auto another_s = foreign_name_at(at.dir_fd(), at.name(), path)) {
            in._refusal = "refusing to write it: " + foreign_name_text(*another_s);
            return in;
         }
   } catch (const link_refusal& e) {
      in._refusal = e.what();
      return in;
   }
   // A terminal is opened only to be judged: O_NOCTTY keeps a session leader from taking it
   // as its controlling terminal.
   const int fd = at.open(access | O_NONBLOCK | O_NOCTTY, 0666);
   if (fd == -1) {
      const int err = errno;
      // Nothing was opened, so looking at the name now cannot wait: a socket (which no open
      // accepts) or an unreadable pipe is still named by its kind.
      struct stat st {};
      if (at.look(st) == 0) {
         if (const char* kind = kind_of(st.st_mode)) {
            in._refusal = not_regular(kind);
            in._not_regular = true;
            return in;
         }
      } else if (errno != ENOENT && errno != ENOTDIR) {
         in._refusal = std::string("it cannot be examined: ") + std::strerror(errno);
         return in;
      }
      in._open_error = err;
      return in;
   }
   struct stat st {};
   if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      in._refusal = std::string("it cannot be examined: ") + std::strerror(err);
      return in;
   }
   if (const char* kind = kind_of(st.st_mode)) {
      ::close(fd);
      in._refusal = not_regular(kind);
      in._not_regular = true;
      return in;
   }
   // Reads of the regular file block as those of any other open.
   const int flags = ::fcntl(fd, F_GETFL);
   if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
      const int err = errno;
      ::close(fd);
      in._refusal = std::string("it cannot be examined: ") + std::strerror(err);
      return in;
   }
   in._fd = fd;
   return in;
}

regular_input::regular_input(regular_input&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _refusal(std::move(other._refusal)), _open_error(other._open_error),
      _not_regular(other._not_regular) {}

regular_input& regular_input::operator=(regular_input&& other) noexcept {
   if (this != &other) {
      if (_fd != -1) ::close(_fd);
      _fd = std::exchange(other._fd, -1);
      _refusal = std::move(other._refusal);
      _open_error = other._open_error;
      _not_regular = other._not_regular;
   }
   return *this;
}

regular_input::~regular_input() {
   if (_fd != -1) ::close(_fd);
}

int regular_input::release() noexcept { return std::exchange(_fd, -1); }

}  // namespace jx
