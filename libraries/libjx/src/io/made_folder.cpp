// Folders a command makes to work in: opened as they are made, removed through their descriptors.

#include <jx/io/made_folder.hpp>

#include <jx/io/walked_path.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace jx {

namespace {

constexpr int max_depth = 32;
/// Passes over one folder, and attempts to remove it, before a removal gives up on it: another
/// thread of the process may still be putting entries into it.
constexpr int max_passes = 1000;
constexpr int max_rmdir_attempts = 16;

using detail::linux_dirent64;

bool is_dot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// What removing the folder `self` at `name` in `parent` came to.
enum class at_name { removed, failed, not_it };

/// Removes the folder `self` (open as `folder_fd`, emptied) at `name` in `parent` when that name
/// stands for it; `err` holds the reason of a removal that failed.
at_name remove_at_name(int parent, const char* name, int folder_fd, const struct stat& self, int& err) {
   for (int attempt = 0; attempt < max_rmdir_attempts; ++attempt) {
      struct stat there {};
      int r;
      do r = ::fstatat(parent, name, &there, AT_SYMLINK_NOFOLLOW);
      while (r != 0 && errno == EINTR);
      if (r != 0 || !same_file(there, self)) return at_name::not_it;
      do r = ::unlinkat(parent, name, AT_REMOVEDIR);
      while (r != 0 && errno == EINTR);
      if (r == 0) return at_name::removed;
      err = errno;
      // Not empty: another thread made an entry in it meanwhile.
      if (err != ENOTEMPTY && err != EEXIST) return at_name::failed;
      detail::empty_folder(folder_fd, 0);
   }
   return at_name::failed;
}

/// "/proc/self/fd/<fd>" into `to`, without allocating.
void descriptor_link(char* to, int fd) {
   char digits[16];
   size_t n = 0;
   for (auto v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
   ::strcpy(to, "/proc/self/fd/");
   size_t at = ::strlen(to);
   while (n > 0) to[at++] = digits[--n];
   to[at] = '\0';
}

}  // namespace

namespace detail {

void empty_folder(int fd, int depth) noexcept {
   alignas(8) char buf[4096];
   // A pass reads the folder to its end: the kernel may fill a batch with as little as one entry
   // (it does so whenever a signal is pending), so only a read that returns nothing is the end.
   // Removing entries while reading may make a pass skip some: passes repeat until one removes
   // nothing.
   for (int pass = 0; pass < max_passes; ++pass) {
      if (::lseek(fd, 0, SEEK_SET) != 0) return;
      bool removed = false;
      for (;;) {
         const long n = ::syscall(SYS_getdents64, fd, buf, sizeof(buf));
         if (n == -1 && errno == EINTR) continue;
         if (n <= 0) break;  // the end, or an error that the removal of the folder reports
         for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const linux_dirent64*>(buf + off);
            off += d->d_reclen;
            if (is_dot(d->d_name)) continue;
            if (remove_in_folder(fd, d->d_name, depth + 1)) removed = true;
         }
      }
      if (!removed) return;
   }
}

bool remove_in_folder(int parent, const char* name, int depth) noexcept {
   int r;
   do r = ::unlinkat(parent, name, 0);
   while (r != 0 && errno == EINTR);
   if (r == 0) return true;
   if (errno == ENOENT || depth >= max_depth) return false;
   for (int attempt = 0; attempt < max_rmdir_attempts; ++attempt) {
      int fd;
      do fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      while (fd == -1 && errno == EINTR);
      if (fd == -1) return false;
      empty_folder(fd, depth);
      ::close(fd);
      do r = ::unlinkat(parent, name, AT_REMOVEDIR);
      while (r != 0 && errno == EINTR);
      if (r == 0) return true;
      if (errno != ENOTEMPTY && errno != EEXIST) return false;
   }
   return false;
}

}  // namespace detail

made_as_owner::made_as_owner(uid_t uid, gid_t gid) noexcept {
   if (uid == static_cast<uid_t>(-1) || ::geteuid() != 0 || uid == ::geteuid()) return;
   _uid = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
   _gid = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
   sigset_t all;
   ::sigfillset(&all);
   _held = ::pthread_sigmask(SIG_BLOCK, &all, &_signals) == 0;
   if (!_held) return;
   // Each answers the id it replaced; one the kernel refused (an id this namespace does not map)
   // leaves the old one, which a second call tells.
   if (gid != static_cast<gid_t>(-1)) {
      ::syscall(SYS_setfsgid, gid);
      if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != gid) {
         give_back();
         return;
      }
   }
   ::syscall(SYS_setfsuid, uid);
   _taken = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == uid;
   if (!_taken) give_back();
}

made_as_owner::~made_as_owner() { give_back(); }

void made_as_owner::give_back() noexcept {
   if (!_held) return;
   ::syscall(SYS_setfsuid, _uid);
   ::syscall(SYS_setfsgid, _gid);
   _taken = false;
   _held = false;
   ::pthread_sigmask(SIG_SETMASK, &_signals, nullptr);
}

int make_folder_unmasked(uid_t uid, gid_t gid, int parent_fd, const char* name, mode_t mode) {
   const auto make = [&] { return make_as_owner(uid, gid, [&] { return ::mkdirat(parent_fd, name, mode); }); };
   int result = -1;
   int err = 0;
   bool unmasked = false;
   try {
      // Its own umask on its own thread: the process's is left as it is for every other thread.
      std::thread maker([&] {
         if (::unshare(CLONE_FS) != 0) return;
         ::umask(0);
         unmasked = true;
         result = make();
         err = errno;
      });
      maker.join();
   } catch (const std::system_error&) {
      unmasked = false;
   }
   if (!unmasked) return make();
   errno = err;
   return result;
}

int open_made_folder(int parent_fd, const char* name, uid_t made_as) noexcept {
   int fd;
   do fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   while (fd == -1 && errno == EINTR);
   if (fd == -1) return -1;
   struct stat st {};
   int err = 0;
   if (::fstat(fd, &st) != 0) {
      err = errno;
   } else if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && (made_as == static_cast<uid_t>(-1) || st.st_uid != made_as))) {
      err = EEXIST;
   } else {
      // Nothing in it but "." and "..": a folder of this user's that holds files is not the one
      // just made.
      alignas(8) char buf[4096];
      long n;
      do n = ::syscall(SYS_getdents64, fd, buf, sizeof(buf));
      while (n == -1 && errno == EINTR);
      if (n < 0) err = errno;
      for (long off = 0; err == 0 && n > 0 && off < n;) {
         const auto* d = reinterpret_cast<const linux_dirent64*>(buf + off);
         off += d->d_reclen;
         if (!is_dot(d->d_name)) err = EEXIST;
      }
      if (err == 0 && ::lseek(fd, 0, SEEK_SET) != 0) err = errno;
   }
   if (err == 0) return fd;
   ::close(fd);
   errno = err;
   return -1;
}

int remove_made_folder(int parent_fd, const char* name, int folder_fd) noexcept {
   struct stat self {};
   if (::fstat(folder_fd, &self) != 0) return errno;
   if (self.st_nlink == 0) return 0;  // removed already
   detail::empty_folder(folder_fd, 0);
   int err = 0;
   switch (remove_at_name(parent_fd, name, folder_fd, self, err)) {
      case at_name::removed: return 0;
      case at_name::failed: return err;
      case at_name::not_it: break;
   }
   // Its name stands for something else now (it was exchanged, or moved): the folder is
   // removed where it was moved to, in the folder that holds it now under the name the kernel
   // keeps for its descriptor, proved there by its device and inode.
   if (::fstat(folder_fd, &self) != 0) return errno;
   if (self.st_nlink == 0) return 0;
   char link[32];
   descriptor_link(link, folder_fd);
   char text[PATH_MAX];
   const ssize_t n = ::readlink(link, text, sizeof(text) - 1);
   if (n <= 0) return n == 0 ? EEXIST : errno;
   text[n] = '\0';
   const char* last = ::strrchr(text, '/');
   if (last == nullptr || last[1] == '\0' || ::strlen(last + 1) > NAME_MAX) return EEXIST;
   int holder;
   do holder = ::openat(folder_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
   while (holder == -1 && errno == EINTR);
   if (holder == -1) return errno;
   const at_name done = remove_at_name(holder, last + 1, folder_fd, self, err);
   ::close(holder);
   if (done == at_name::removed) return 0;
   return done == at_name::failed ? err : EEXIST;
}

int make_walked_folders(const std::filesystem::path& p, mode_t mode) {
   std::filesystem::path folder = p.lexically_normal();
   if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
   walked_path w = walk_to_name(folder);
   if (!w.reached()) {
      const std::filesystem::path parent = folder.parent_path();
      // A folder on the way not there: made first, in the folder before it, then walked again.
      if (w.error() != ENOENT || parent.empty() || parent == folder) {
         errno = w.error() != 0 ? w.error() : ENOENT;
         return -1;
      }
      const int made = make_walked_folders(parent, mode);
      if (made == -1) return -1;
      ::close(made);
      w = walk_to_name(folder);
      if (!w.reached()) {
         errno = w.error();
         return -1;
      }
   }
   if (w.name() != "." && ::mkdirat(w.dir_fd(), w.name().c_str(), mode) != 0 && errno != EEXIST) return -1;
   return w.open(O_PATH | O_DIRECTORY);
}

void make_folders(const std::filesystem::path& p) {
   const int fd = make_walked_folders(p);
   if (fd == -1)
      throw std::filesystem::filesystem_error("cannot create directories", p,
                                              std::error_code(errno, std::generic_category()));
   ::close(fd);
}

}  // namespace jx
