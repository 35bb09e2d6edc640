// Judging files that a writer may have left behind by the lock their writer holds.

#include <jx/io/leftover_file.hpp>

#include <jx/io/directory_lock.hpp>
#include <jx/io/leftover_test_hooks.hpp>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jx {

void (*test_hooks::before_leftover_open)(const std::filesystem::path& path) = nullptr;
void (*test_hooks::after_leftover_judged)(const std::filesystem::path& path) = nullptr;

leftover_file leftover_file::judge(const std::filesystem::path& path) { return judge_in(AT_FDCWD, path, path); }

leftover_file leftover_file::judge(int dir_fd, const std::filesystem::path& path) {
   // Held as long as the verdict, so the removal acts in the folder judged in.
   const int held = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
   if (held == -1) return leftover_file(path, verdict::unjudged, errno);
   leftover_file judged = judge_in(held, path.filename(), path);
   judged._dir_fd = held;
   return judged;
}

leftover_file leftover_file::judge_in(int at, const std::filesystem::path& name, const std::filesystem::path& path) {
   if (test_hooks::before_leftover_open) test_hooks::before_leftover_open(path);
   constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
   // For reading when the mode allows it, else for writing: the lock taken is the one of the
   // descriptor's mode.
   bool for_writing = false;
   int fd = ::openat(at, name.c_str(), O_RDONLY | flags);
   if (fd == -1 && errno == EACCES) {
      for_writing = true;
      fd = ::openat(at, name.c_str(), O_WRONLY | flags);
   }
   if (fd == -1) {
      const int err = errno;
      if (err == ENOENT) return leftover_file(path, verdict::missing, err);
      // A link (O_NOFOLLOW), a directory, a pipe with no reader opened for writing.
      if (err == ELOOP || err == EISDIR || err == ENXIO) return leftover_file(path, verdict::not_regular, err);
      return leftover_file(path, verdict::unjudged, err);
   }
   leftover_file judged(path, verdict::unjudged, 0);
   judged._fd = fd;
   // Judged by what was opened: a pipe or a device moved in after the caller's look is left.
   struct stat opened {};
   if (::fstat(fd, &opened) != 0) {
      judged._err = errno;
      return judged;
   }
   if (!S_ISREG(opened.st_mode)) {
      judged._verdict = verdict::not_regular;
      return judged;
   }
   judged._dev = opened.st_dev;
   judged._ino = opened.st_ino;
   const int locked = for_writing ? directory_lock::lock_open_file(fd) : directory_lock::lock_open_file_shared(fd);
   if (locked == 0) {
      judged._verdict = verdict::abandoned;
      if (test_hooks::after_leftover_judged) test_hooks::after_leftover_judged(path);
   } else {
      judged._err = errno;
      judged._verdict = judged._err == EAGAIN || judged._err == EACCES ? verdict::in_use : verdict::unjudged;
   }
   return judged;
}

bool leftover_file::remove() noexcept {
   if (_verdict != verdict::abandoned) return false;
   const int at = _dir_fd == -1 ? AT_FDCWD : _dir_fd;
   const std::filesystem::path name = _dir_fd == -1 ? _path : _path.filename();
   struct stat named {};
   if (::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != _dev || named.st_ino != _ino)
      return false;
   if (::unlinkat(at, name.c_str(), 0) != 0) {
      _err = errno;
      return false;
   }
   _verdict = verdict::missing;
   return true;
}

leftover_file::leftover_file(leftover_file&& other) noexcept
    : _path(std::move(other._path)),
      _verdict(other._verdict),
      _err(other._err),
      _fd(std::exchange(other._fd, -1)),
      _dir_fd(std::exchange(other._dir_fd, -1)),
      _dev(other._dev),
      _ino(other._ino) {}

leftover_file& leftover_file::operator=(leftover_file&& other) noexcept {
   if (this != &other) {
      if (_fd != -1) ::close(_fd);
      if (_dir_fd != -1) ::close(_dir_fd);
      _path = std::move(other._path);
      _verdict = other._verdict;
      _err = other._err;
      _fd = std::exchange(other._fd, -1);
      _dir_fd = std::exchange(other._dir_fd, -1);
      _dev = other._dev;
      _ino = other._ino;
   }
   return *this;
}

leftover_file::~leftover_file() {
   // Closing the descriptor drops the lock.
   if (_fd != -1) ::close(_fd);
   if (_dir_fd != -1) ::close(_dir_fd);
}

}  // namespace jx
