#include <jx/io/directory_lock.hpp>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jx {

namespace {

/// The locks this process holds: one descriptor per directory (by device and inode) and the
/// number of holders. A second flock on another descriptor of the same directory would be
/// refused even within this process, so the descriptor is shared.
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

[[noreturn]] void fail(int err, const std::string& what, const std::filesystem::path& dir) {
   throw std::system_error(err, std::generic_category(), what + " " + dir.generic_string());
}

}  // namespace

std::optional<directory_lock> directory_lock::try_lock(const std::filesystem::path& dir) {
   const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd == -1) fail(errno, "unable to open the directory", dir);
   struct stat st {};
   if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      fail(err, "unable to read the status of the directory", dir);
   }
   const key_type key{st.st_dev, st.st_ino};

   std::lock_guard<std::mutex> guard(registry_mutex());
   auto& held = registry();
   if (auto it = held.find(key); it != held.end()) {
      ::close(fd);
      ++it->second.holders;
      return directory_lock(key);
   }
   while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::nullopt;
      fail(err, "unable to lock the directory", dir);
   }
   held.emplace(key, held_lock{fd, 1});
   return directory_lock(key);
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
      // Closing the only descriptor of this open file releases the lock.
      ::close(it->second.fd);
      held.erase(it);
   }
}

}  // namespace jx
