#include <jx/io/directory_lock.hpp>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jx {

namespace {

/// The locks this process holds: one descriptor of the lock file per directory (by device
/// and inode) and the number of holders. A lock through another open of the same file would
/// be refused even within this process, so the descriptor is shared.
struct held_lock {
   int fd = -1;
   size_t holders = 0;
};

std::mutex& registry_mutex() {
   static std::mutex m;
   return m;
}

std::map<std::pair<dev_t, ino_t>, held_lock>& registry() {
   static std::map<std::pair<dev_t, ino_t>, held_lock> r;
   return r;
}

std::atomic<directory_lock::lock_call>& current_lock_call() {
   static std::atomic<directory_lock::lock_call> call{&directory_lock::kernel_lock_call};
   return call;
}

[[noreturn]] void fail(int err, const std::string& what, const std::filesystem::path& p) {
   throw std::system_error(err, std::generic_category(), what + " " + p.generic_string());
}

/// A descriptor closed when it goes out of scope, unless released.
struct fd_guard {
   int fd = -1;
   ~fd_guard() {
      if (fd != -1) ::close(fd);
   }
   int release() { return std::exchange(fd, -1); }
};

/// Opens `dir` and returns its descriptor with its device and inode.
std::pair<int, std::pair<dev_t, ino_t>> open_directory(const std::filesystem::path& dir) {
   const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd == -1) fail(errno, "unable to open the directory", dir);
   struct stat st {};
   if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      fail(err, "unable to read the status of the directory", dir);
   }
   return {fd, {st.st_dev, st.st_ino}};
}

}  // namespace

int directory_lock::kernel_lock_call(int fd) {
   struct flock fl {};
   fl.l_type = F_WRLCK;
   fl.l_whence = SEEK_SET;
   fl.l_start = 0;
   fl.l_len = 0;  // the whole file, however long it grows
   return ::fcntl(fd, F_OFD_SETLK, &fl);
}

directory_lock::lock_call directory_lock::set_lock_call(lock_call call) noexcept {
   return current_lock_call().exchange(call != nullptr ? call : &directory_lock::kernel_lock_call);
}

bool directory_lock::no_lock_support(int err) noexcept {
   // ENOLCK: no lock service (an NFS client without its lock manager); EOPNOTSUPP/ENOTSUP,
   // ENOSYS: a file system without locks; EINVAL: a kernel without open-file-description locks.
   return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL;
}

std::optional<directory_lock> directory_lock::try_lock(const std::filesystem::path& dir, const std::string& file_name) {
   auto [dir_fd, key] = open_directory(dir);
   fd_guard dir_guard{dir_fd};

   std::lock_guard<std::mutex> guard(registry_mutex());
   auto& held = registry();
   if (auto it = held.find(key); it != held.end()) {
      ++it->second.holders;
      return directory_lock(key);
   }
   const std::filesystem::path file = dir / file_name;
   // Opened for writing, as a byte-range lock may require; never through a link.
   fd_guard lock_fd{::openat(dir_fd, file_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644)};
   if (lock_fd.fd == -1) {
      const int err = errno;
      if (err == ELOOP) throw std::runtime_error("the lock file " + file.generic_string() + " is a symbolic link");
      if (err == EISDIR) throw std::runtime_error("the lock file " + file.generic_string() + " is not a regular file");
      fail(err, "unable to open for writing the lock file", file);
   }
   struct stat st {};
   if (::fstat(lock_fd.fd, &st) != 0) fail(errno, "unable to read the status of the lock file", file);
   if (!S_ISREG(st.st_mode))
      throw std::runtime_error("the lock file " + file.generic_string() + " is not a regular file");
   const lock_call call = current_lock_call().load();
   while (call(lock_fd.fd) != 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EACCES) return std::nullopt;
      fail(err, "unable to lock the lock file", file);
   }
   held.emplace(key, held_lock{lock_fd.release(), 1});
   return directory_lock(key);
}

bool directory_lock::held_by_another_process(const std::filesystem::path& dir, const std::string& file_name) {
   int dir_fd = -1;
   std::pair<dev_t, ino_t> key;
   try {
      std::tie(dir_fd, key) = open_directory(dir);
   } catch (const std::system_error&) {
      return false;
   }
   fd_guard dir_guard{dir_fd};
   {
      std::lock_guard<std::mutex> guard(registry_mutex());
      if (registry().count(key) != 0) return false;  // this process holds it
   }
   // Read-only, created never: a reader changes nothing, and with no lock file no one holds it.
   fd_guard fd{::openat(dir_fd, file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
   if (fd.fd == -1) return false;
   struct stat st {};
   if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
   struct flock fl {};
   fl.l_type = F_WRLCK;
   fl.l_whence = SEEK_SET;
   fl.l_start = 0;
   fl.l_len = 0;
   if (::fcntl(fd.fd, F_OFD_GETLK, &fl) != 0) return false;
   return fl.l_type != F_UNLCK;
}

directory_lock& directory_lock::operator=(directory_lock&& other) noexcept {
   if (this != &other) {
      release();
      _key = other._key;
      _held = std::exchange(other._held, false);
   }
   return *this;
}

directory_lock::~directory_lock() { release(); }

void directory_lock::release() noexcept {
   if (!_held) return;
   _held = false;
   std::lock_guard<std::mutex> guard(registry_mutex());
   auto& held = registry();
   const auto it = held.find(_key);
   if (it == held.end()) return;
   if (--it->second.holders == 0) {
      // Closing the only descriptor of this open file releases the lock; the file stays.
      ::close(it->second.fd);
      held.erase(it);
   }
}

}  // namespace jx
