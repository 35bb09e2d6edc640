#pragma once
// Small file systems that a test fills to make writes fail: a mount namespace of the test process
// alone for their mounts, a tmpfs of a given size, a real btrfs or ext4 on a loop device over an
// image file, and the filling. Nothing here uses the test framework's checks, so that a forked
// child may call it too; each answers whether it could.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace jx_test {

/// Writes the `n` bytes of `text` to the existing file `path` in one write (a file of /proc,
/// such as a namespace's map, takes it whole or not at all). Async-signal-safe.
inline bool write_whole_file(const char* path, const char* text, size_t n) {
   const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
   if (fd == -1) return false;
   const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
   return ::close(fd) == 0 && ok;
}

namespace mounts_detail {

/// "<id> <id> 1\n" in `out`; its length.
inline size_t self_map(char (&out)[32], unsigned long id) {
   char digits[24];
   size_t n = 0;
   do digits[n++] = static_cast<char>('0' + id % 10);
   while ((id /= 10) > 0);
   size_t at = 0;
   for (size_t i = n; i > 0; --i) out[at++] = digits[i - 1];
   out[at++] = ' ';
   for (size_t i = n; i > 0; --i) out[at++] = digits[i - 1];
   out[at++] = ' ';
   out[at++] = '1';
   out[at++] = '\n';
   return at;
}

}  // namespace mounts_detail

/// Enters a mount namespace of the calling process alone, every mount in it private, so that
/// what it mounts is seen by it and the programs it starts and vanishes with it. Where it is not
/// root it enters it through a user namespace that maps its own user and group to themselves:
/// without those maps every file made there fails (EOVERFLOW), its owner having no id. Empty
/// when entered; otherwise what the system refused, for a test to skip with. Async-signal-safe
/// (a forked child of a threaded test may call it), and the caller must be single-threaded.
inline const char* enter_private_mounts() {
   if (::unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
         return "this system refuses a mount namespace, and a user namespace to make one in (unshare)";
      char map[32];
      // An unprivileged process may map its group only once setgroups is denied.
      if (!write_whole_file("/proc/self/setgroups", "deny", 4) ||
          !write_whole_file("/proc/self/uid_map", map, mounts_detail::self_map(map, uid)) ||
          !write_whole_file("/proc/self/gid_map", map, mounts_detail::self_map(map, gid)))
         return "this system refuses the user and group map of a new user namespace";
   }
   if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "this system refuses to make the mounts of a new mount namespace private";
   return "";
}

/// A mount namespace of this process alone (entered through a user namespace with its own
/// user's maps when it is not root): mounts made in it are seen by the programs it starts and
/// vanish with it.
inline bool private_mounts() {
   static const bool entered = *enter_private_mounts() == '\0';
   return entered;
}

/// Mounts a tmpfs of `size` ("512k", "64m") at `at`, in the private mount namespace.
inline bool mount_tmpfs(const std::filesystem::path& at, const std::string& size) {
   return private_mounts() && ::mount("none", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
}

/// Fills the file system of `filler` to its last byte with that file, then gives back `spare`
/// bytes, committed, so that the file system counts them free.
inline bool fill_to(const std::filesystem::path& filler, off_t spare = 0) {
   const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (fd < 0) return false;
   const std::string block(65536, 'f');
   while (::write(fd, block.data(), block.size()) > 0) {
   }
   while (::write(fd, block.data(), 4096) > 0) {
   }
   char one = 'f';
   while (::write(fd, &one, 1) == 1) {
   }
   bool ok = true;
   if (spare > 0) {
      const off_t end = ::lseek(fd, 0, SEEK_END);
      ok = ::ftruncate(fd, end > spare ? end - spare : 0) == 0;
   }
   // A copy-on-write file system counts freed room only once its transaction is committed.
   ::fsync(fd);
   ::syncfs(fd);
   ::close(fd);
   return ok;
}

/// The first of `names` found in the usual program folders, or empty.
inline std::string system_program(const std::string& name) {
   for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
      if (::access((std::string(folder) + name).c_str(), X_OK) == 0) return std::string(folder) + name;
   return {};
}

/// Runs `program` with `args`, its output discarded; true when it exited 0.
inline bool run_quietly(const std::string& program, const std::vector<std::string>& args) {
   std::vector<char*> argv;
   argv.push_back(const_cast<char*>(program.c_str()));
   for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
   pid_t pid = -1;
   const int r = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   if (r != 0) return false;
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// Makes a new image file `image` of `size` bytes (sparse) holding an empty file system of
/// `type` ("btrfs", "ext4" or "xfs", which needs 300 MiB), made with the maker's `options` too
/// (such as "-M" for a btrfs whose data and metadata share their groups); false when its maker is
/// not installed or fails.
inline bool make_file_system_image(const std::string& type, const std::filesystem::path& image, uint64_t size,
                                   const std::vector<std::string>& options = {}) {
   const std::string maker = system_program("mkfs." + type);
   if (maker.empty()) return false;
   std::error_code ec;
   std::filesystem::remove(image, ec);
   {
      std::ofstream(image.string(), std::ios::binary);
   }
   std::filesystem::resize_file(image, size, ec);
   if (ec) return false;
   std::vector<std::string> args = {"-q", type == "ext4" ? "-F" : "-f"};
   args.insert(args.end(), options.begin(), options.end());
   args.push_back(image.string());
   return run_quietly(maker, args);
}

/// Mounts the file system of `image` (of `type`) at `at` through a free loop device, in the
/// private mount namespace. The device lets go of the image when the mount goes (with the
/// namespace, at the latest). Needs root and the loop driver.
inline bool mount_image(const std::filesystem::path& image, const std::string& type, const std::filesystem::path& at) {
   if (!private_mounts()) return false;
   const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
   if (control < 0) return false;
   const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
   if (backing < 0) {
      ::close(control);
      return false;
   }
   bool mounted = false;
   // Another process may take the free device first: ask again.
   for (int attempt = 0; attempt < 16 && !mounted; ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) break;
      const std::string device = "/dev/loop" + std::to_string(number);
      if (::access(device.c_str(), F_OK) != 0) ::mknod(device.c_str(), S_IFBLK | 0660, ::makedev(7, number));
      const int dev = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (dev < 0) continue;
      struct loop_config config {};
      config.fd = static_cast<uint32_t>(backing);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(dev, LOOP_CONFIGURE, &config) == 0) {
         mounted = ::mount(device.c_str(), at.c_str(), type.c_str(), 0, nullptr) == 0;
         if (!mounted) ::ioctl(dev, LOOP_CLR_FD, 0);
         ::close(dev);
         if (!mounted) break;
      } else {
         ::close(dev);
         if (errno != EBUSY) break;
      }
   }
   ::close(backing);
   ::close(control);
   return mounted;
}

/// Mounts an overlay at `at` of the folders `lower` (read-only), `upper` and `work` (on one file
/// system), in the private mount namespace.
inline bool mount_overlay(const std::filesystem::path& lower, const std::filesystem::path& upper,
                          const std::filesystem::path& work, const std::filesystem::path& at) {
   const std::string options =
      "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
   return private_mounts() && ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0;
}

}  // namespace jx_test
