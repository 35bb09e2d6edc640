/*
 * Replaces a file so that a crash leaves its name leading to the old content or the complete new
 * one. The steps go through an interface, implemented here with POSIX calls: create a temporary,
 * write, sync, close, rename over the target, sync the directory. The order carries the guarantee,
 * as the data must be on disk before the rename exposes it. A failure up to the rename drops the
 * temporary and is rethrown.
 */
#include <korvo/chain/durable_file_operations.hpp>

#include <cerrno>
#include <cstring>
#include <ios>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::chain {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int err) {
   throw std::ios_base::failure(what + " " + path.generic_string() + ": " + std::strerror(err),
                                std::error_code(err, std::generic_category()));
}

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
   throw std::ios_base::failure("unable to create " + path.generic_string() + ": " + why,
                                std::error_code(EINVAL, std::generic_category()));
}

class system_operations final : public durable_file_operations {
 public:
   int create(const std::filesystem::path& path) override {
      // Without waiting: a pipe at the temporary's name fails at once instead of holding the
      // write until a reader comes, and what was opened is judged by its descriptor.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
      if (fd < 0 && errno == ENXIO) refuse(path, "it is a named pipe (FIFO), not a regular file");
      if (fd < 0) fail("unable to create", path, errno);
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
         const int err = errno;
         ::close(fd);
         fail("unable to create", path, err);
      }
      // A pipe that already has a reader opens without ENXIO, so the type is checked here too,
      // which also refuses devices.
      if (!S_ISREG(st.st_mode)) {
         ::close(fd);
         refuse(path, S_ISFIFO(st.st_mode) ? "it is a named pipe (FIFO), not a regular file" : "it is not a regular file");
      }
      return fd;
   }
   void write(int fd, std::string_view data) override {
      const char* p = data.data();
      size_t left = data.size();
      while (left > 0) {
         // A short write is continued: if 6 of 10 bytes go out, the next call starts at offset 6
         // with 4 left.
         const ssize_t n = ::write(fd, p, left);
         if (n < 0) {
            if (errno == EINTR) continue;
            fail("unable to write", fd_path(fd), errno);
         }
         // Zero bytes written is no progress, so it becomes an error rather than an endless loop.
         if (n == 0) fail("unable to write", fd_path(fd), EIO);
         p += n;
         left -= static_cast<size_t>(n);
      }
   }
   void sync(int fd) override {
      if (::fdatasync(fd) != 0) fail("unable to sync", fd_path(fd), errno);
   }
   void close(int fd) override {
      if (::close(fd) != 0) fail("unable to close", fd_path(fd), errno);
   }
   void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
      if (::rename(from.c_str(), to.c_str()) != 0) fail("unable to rename " + from.generic_string() + " to", to, errno);
   }
   void sync_directory(const std::filesystem::path& dir) override {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) fail("unable to open directory", dir, errno);
      const int r = ::fsync(fd);
      const int err = errno;
      ::close(fd);
      if (r != 0) fail("unable to sync directory", dir, err);
   }
   void remove(const std::filesystem::path& path) noexcept override { ::unlink(path.c_str()); }

 private:
   static std::filesystem::path fd_path(int fd) {
      // Only the descriptor is known here, so the name for the message comes from /proc; if that
      // lookup fails, the text reads like "descriptor 7".
      std::error_code ec;
      auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      return ec ? std::filesystem::path("descriptor " + std::to_string(fd)) : p;
   }
};

}  // namespace

durable_file_operations& system_file_operations() {
   static system_operations ops;
   return ops;
}

void replace_file_durably(durable_file_operations& ops, const std::filesystem::path& target, std::string_view image) {
   std::filesystem::path dir = target.parent_path();
   if (dir.empty()) dir = ".";
   // The temporary shares the target's directory because rename cannot cross file systems:
   // state/head.dat is staged as state/.head.dat.tmp.
   const std::filesystem::path temp = dir / ("." + target.filename().string() + ".tmp");
   int fd = -1;
   try {
      fd = ops.create(temp);
      ops.write(fd, image);
      ops.sync(fd);
      const int closing = fd;
      // Cleared before the close, so that a close that throws is not repeated by the handler on a
      // number that may belong to another file by then.
      fd = -1;
      ops.close(closing);
      ops.rename(temp, target);
   } catch (...) {
      // A failure of this second close is swallowed, so the rethrow below reports the first error.
      if (fd >= 0) {
         try {
            ops.close(fd);
         } catch (...) {
         }
      }
      ops.remove(temp);
      throw;
   }
   // The new file is in place; only its directory entry may still be volatile.
   ops.sync_directory(dir);
}

}  // namespace korvo::chain
