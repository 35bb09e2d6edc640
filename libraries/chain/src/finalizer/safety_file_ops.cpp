#include <korvo/chain/finalizer/safety_file_ops.hpp>

#include <jx/io/file_look.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace korvo::chain {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, int err) {
   throw std::system_error(err, std::generic_category(), what + " " + p.generic_string());
}

class system_ops final : public safety_file_ops {
 public:
   std::filesystem::path resolve(const std::filesystem::path& target) override {
      // A look that fails stops here: a file that is there is never resolved as a new one.
      const bool exists = std::filesystem::exists(jx::status_of(target));
      std::error_code ec;
      const auto resolved = exists ? std::filesystem::canonical(target, ec) : std::filesystem::weakly_canonical(target, ec);
      if (ec) fail("unable to resolve the path", target, ec.value());
      return resolved;
   }
   int create_new(const std::filesystem::path& p, const std::filesystem::path& replaced) override {
      // The replaced file's mode is kept; only its absence gives the default. A look that
      // failed is no answer: the replacement would get a mode the operator never chose.
      struct stat st;
      const bool keep_mode = ::stat(replaced.c_str(), &st) == 0;
      if (!keep_mode && errno != ENOENT) fail("unable to examine", replaced, errno);
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep_mode ? 0600 : 0666);
      if (fd < 0) fail("unable to create", p, errno);
      if (keep_mode && ::fchmod(fd, st.st_mode & 07777) != 0) {
         const int err = errno;
         ::close(fd);
         ::unlink(p.c_str());
         fail("unable to set the mode of", p, err);
      }
      return fd;
   }
   void write(int fd, const char* data, size_t n) override {
      while (n > 0) {
         const ssize_t w = ::write(fd, data, n);
         if (w < 0) {
            if (errno == EINTR) continue;
            fail("unable to write to descriptor", std::to_string(fd), errno);
         }
         data += w;
         n -= static_cast<size_t>(w);
      }
   }
   void sync_data(int fd) override {
      while (::fdatasync(fd) != 0) {
         if (errno != EINTR) fail("unable to sync descriptor", std::to_string(fd), errno);
      }
   }
   void close(int fd) override {
      if (::close(fd) != 0 && errno != EINTR)
         fail("unable to close descriptor", std::to_string(fd), errno);
   }
   void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
      if (::rename(from.c_str(), to.c_str()) != 0) fail("unable to rename " + from.generic_string() + " to", to, errno);
   }
   void sync_directory(const std::filesystem::path& dir) override {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) fail("unable to open the directory", dir, errno);
      const int r = ::fsync(fd);
      const int err = errno;
      ::close(fd);
      if (r != 0) fail("unable to sync the directory", dir, err);
   }
   void remove(const std::filesystem::path& p) noexcept override { ::unlink(p.c_str()); }
};

/// ".<name>.tmp-" and 8 letters or digits: the name the project's other durable writers use
/// for their abandoned files, so that one clean-up finds them all.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
   static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
   std::random_device rd;
   std::string suffix;
   for (int i = 0; i < 8; ++i) suffix += letters[rd() % (sizeof(letters) - 1)];
   return target.parent_path() / ("." + target.filename().string() + ".tmp-" + suffix);
}

}  // namespace

std::shared_ptr<safety_file_ops> safety_file_ops::system() {
   static const auto ops = std::make_shared<system_ops>();
   return ops;
}

void replace_file_durably(safety_file_ops& ops, const std::filesystem::path& named_target, std::string_view image) {
   const std::filesystem::path target = ops.resolve(named_target);
   const std::filesystem::path temp = temporary_beside(target);
   const int fd = ops.create_new(temp, target);
   bool open = true;
   try {
      ops.write(fd, image.data(), image.size());
      ops.sync_data(fd);
      open = false;
      ops.close(fd);
      ops.rename(temp, target);
   } catch (...) {
      if (open) {
         try {
            ops.close(fd);
         } catch (...) {
         }
      }
      ops.remove(temp);
      try {
         throw;
      } catch (const std::system_error& e) {
         // Steps on a descriptor cannot name the file themselves.
         throw std::system_error(e.code(), std::string(e.what()) + " (new file " + temp.generic_string() +
                                               " for " + target.generic_string() + ")");
      }
   }
   // The new file is in place; the directory sync makes the rename itself survive a power
   // loss. A failure here still fails the save: the vote must not leave before.
   const std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
   ops.sync_directory(dir);
}

}  // namespace korvo::chain
