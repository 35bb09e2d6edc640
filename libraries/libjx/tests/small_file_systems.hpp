#pragma once
// Small file systems that a test fills to make writes fail: a mount namespace of the test process
// alone for their mounts, a tmpfs of a given size, a real btrfs or ext4 on a loop device over an
// image file, a FUSE file system served by a daemon that dies with the test, and the filling.
// Every mount of a test is made here, in that namespace, so that nothing mounted outlives the
// test however it is stopped. Nothing here uses the test framework's checks, so that a forked
// child may call it too; each answers whether it could.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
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

/// "/proc/<pid>/<file>" in `out`.
inline void proc_path(char (&out)[64], pid_t pid, const char* file) {
   char digits[16];
   int n = 0;
   do digits[n++] = static_cast<char>('0' + pid % 10);
   while ((pid /= 10) > 0 && n < 15);
   size_t at = 0;
   for (const char* p = "/proc/"; *p != '\0'; ++p) out[at++] = *p;
   while (n > 0) out[at++] = digits[--n];
   out[at++] = '/';
   for (const char* p = file; *p != '\0' && at + 1 < sizeof out; ++p) out[at++] = *p;
   out[at] = '\0';
}

/// What `map_file` (this process's uid_map or gid_map: lines "first outside count") maps,
/// each id to itself, in `out`, as the map of a namespace below this one: every id this
/// process's namespace has (all of them outside a container; a container's own range in one).
/// Its length; 0 when the map cannot be read.
inline size_t identity_of_own_map(const char* map_file, char (&out)[4096]) {
   char in[4096];
   const int fd = ::open(map_file, O_RDONLY | O_CLOEXEC);
   if (fd == -1) return 0;
   const ssize_t n = ::read(fd, in, sizeof in - 1);
   ::close(fd);
   if (n <= 0) return 0;
   size_t at = 0;
   ssize_t i = 0;
   const auto field = [&](const char*& start, size_t& len) {
      while (i < n && (in[i] == ' ' || in[i] == '\t')) ++i;
      start = in + i;
      len = 0;
      while (i < n && in[i] >= '0' && in[i] <= '9') ++i, ++len;
      return len > 0;
   };
   while (i < n) {
      const char *first = nullptr, *outside = nullptr, *count = nullptr;
      size_t first_len = 0, outside_len = 0, count_len = 0;
      if (!field(first, first_len) || !field(outside, outside_len) || !field(count, count_len)) return 0;
      while (i < n && in[i] != '\n') ++i;
      ++i;
      if (at + 2 * first_len + count_len + 3 > sizeof out) return 0;
      for (const auto& [text, len, end] : {std::tuple{first, first_len, ' '}, std::tuple{first, first_len, ' '},
                                           std::tuple{count, count_len, '\n'}}) {
         for (size_t k = 0; k < len; ++k) out[at++] = text[k];
         out[at++] = end;
      }
   }
   return at;
}

/// Enters a new user namespace and a mount namespace in it, every user and group of this
/// namespace mapped to itself there by a child left outside, as a container's runtime writes
/// them (a map of more ids than one's own needs CAP_SETUID and CAP_SETGID outside), setgroups
/// left allowed: root there is still root of every file it meets and may give them to any user.
/// Empty when entered, otherwise what the system refused (errno set where a call said why).
/// Async-signal-safe; the caller must be single-threaded.
inline const char* enter_namespaces_of_every_id() {
   static char uid_map[4096], gid_map[4096];
   const size_t uid_len = identity_of_own_map("/proc/self/uid_map", uid_map);
   const size_t gid_len = identity_of_own_map("/proc/self/gid_map", gid_map);
   if (uid_len == 0 || gid_len == 0) return "this process's user and group maps cannot be read";
   int ready[2];
   if (::pipe2(ready, O_CLOEXEC) != 0) return "no pipe to the writer of a new user namespace's maps";
   const pid_t inside = ::getpid();
   const pid_t writer = ::fork();
   if (writer < 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return "the writer of a new user namespace's maps could not be started";
   }
   if (writer == 0) {
      ::close(ready[1]);
      char c = 0;
      if (::read(ready[0], &c, 1) != 1 || c != 'y') ::_exit(1);
      char path[64];
      proc_path(path, inside, "uid_map");
      if (!write_whole_file(path, uid_map, uid_len)) ::_exit(2);
      proc_path(path, inside, "gid_map");
      if (!write_whole_file(path, gid_map, gid_len)) ::_exit(3);
      ::_exit(0);
   }
   ::close(ready[0]);
   const bool entered = ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
   const int unshare_errno = errno;
   // Told even when nothing was entered: the writer then ends.
   const char c = entered ? 'y' : 'n';
   const bool told = ::write(ready[1], &c, 1) == 1;
   ::close(ready[1]);
   int ws = 0;
   while (::waitpid(writer, &ws, 0) == -1 && errno == EINTR) {
   }
   if (!entered) {
      errno = unshare_errno;
      return "this system refuses a mount namespace, and a user namespace to make one in (unshare)";
   }
   if (!told || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
      return "this system refuses the maps of every user and group in a new user namespace";
   return "";
}

}  // namespace mounts_detail

/// Enters a mount namespace of the calling process alone, every mount in it private, so that
/// what it mounts is seen by it and the programs it starts and vanishes with it. Where the system
/// refuses it one (a process without CAP_SYS_ADMIN: not root, or root in a container) it enters
/// it through a new user namespace: root's maps every user and group of this namespace to
/// itself (enter_namespaces_of_every_id), since root's tests give files to other users; another
/// user's maps its own user and group to themselves. Without such maps every file made there
/// fails (EOVERFLOW), its owner having no id. Empty when entered; otherwise what the system
/// refused, for a test to skip with. Async-signal-safe (a forked child of a threaded test may
/// call it), and the caller must be single-threaded.
inline const char* enter_private_mounts() {
   if (::unshare(CLONE_NEWNS) != 0) {
      if (::geteuid() == 0) {
         if (const char* refused = mounts_detail::enter_namespaces_of_every_id(); *refused != '\0') return refused;
      } else {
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

namespace mounts_detail {

/// What a probe's child met: the errno of the step that failed (0: none) and its words.
struct probe_answer {
   int error = 0;
   char words[200] = {};
};

/// Runs `probe` (which fills a probe_answer and returns true when the system allowed it all) in
/// a child of its own, single-threaded whatever the test process runs, so that only the system
/// decides; empty when allowed, else the words with their errno. `probe` must be
/// async-signal-safe.
template <typename Probe>
std::string in_probe_child(Probe probe) {
   int out[2];
   if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe to try a mount through";
   const pid_t pid = ::fork();
   if (pid == 0) {
      ::close(out[0]);
      probe_answer a;
      const bool allowed = probe(a);
      if (allowed) a.words[0] = '\0';
      ::_exit(::write(out[1], &a, sizeof a) == static_cast<ssize_t>(sizeof a) ? 0 : 1);
   }
   ::close(out[1]);
   probe_answer a;
   const bool read = pid > 0 && ::read(out[0], &a, sizeof a) == static_cast<ssize_t>(sizeof a);
   ::close(out[0]);
   int ws = 0;
   while (pid > 0 && ::waitpid(pid, &ws, 0) == -1 && errno == EINTR) {
   }
   if (!read) return "the child that tries a mount did not answer";
   a.words[sizeof a.words - 1] = '\0';
   if (a.words[0] == '\0') return "";
   return std::string(a.words) + (a.error != 0 ? std::string(": ") + std::strerror(a.error) : std::string());
}

/// `words` and `error` in `a`; false. Async-signal-safe.
inline bool refused_with(probe_answer& a, const char* words, int error) {
   size_t n = 0;
   while (words[n] != '\0' && n + 1 < sizeof a.words) {
      a.words[n] = words[n];
      ++n;
   }
   a.words[n] = '\0';
   a.error = error;
   return false;
}

/// A folder of its own for a probe to mount at, removed with it.
struct probe_folder {
   probe_folder() {
      std::string t = (std::filesystem::temp_directory_path() / "jx-mount-probe-XXXXXX").string();
      if (::mkdtemp(t.data()) != nullptr) path = t;
   }
   ~probe_folder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
   }
   probe_folder(const probe_folder&) = delete;
   probe_folder& operator=(const probe_folder&) = delete;
   std::string path;
};

}  // namespace mounts_detail

/// Why this system refuses a test a mount namespace of its own with a tmpfs mounted in it (as a
/// container without CAP_SYS_ADMIN and without user namespaces does), tried once in a child;
/// empty when it allows them, where a test's own private_mounts() and mount_tmpfs() must then
/// work. For the test process (it forks), not for a forked child of a threaded one.
inline const std::string& mounts_refused() {
   static const std::string why = [] {
      const mounts_detail::probe_folder at;
      if (at.path.empty()) return std::string("no folder to try a mount in");
      return mounts_detail::in_probe_child([&](mounts_detail::probe_answer& a) {
         if (const char* refused = enter_private_mounts(); *refused != '\0')
            return mounts_detail::refused_with(a, refused, errno);
         if (::mount("none", at.path.c_str(), "tmpfs", 0, "size=1m") != 0)
            return mounts_detail::refused_with(a, "this system refuses a tmpfs in a new mount namespace", errno);
         return true;
      });
   }();
   return why;
}

/// Why this system refuses a test the mount of a file system of `type` ("btrfs", "ext4") from an
/// image file through a loop device in a mount namespace of its own (mount_image), tried once
/// for each type in a child: no such namespace, no loop device to be had, no such file system in
/// the kernel, or a mount the kernel refuses (a block device's file system needs CAP_SYS_ADMIN
/// outside any user namespace); empty when it allows it, where mount_image must then work. The
/// kernel asks for the right to mount before it reads the device, so an empty image tells.
inline std::string image_mounts_refused(const std::string& type) {
   static std::map<std::string, std::string> answers;
   if (const auto known = answers.find(type); known != answers.end()) return known->second;
   const mounts_detail::probe_folder at;
   if (at.path.empty()) return "no folder to try a mount in";
   const std::string image = at.path + "/image", mounted = at.path + "/at";
   const int made = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
   const bool sized = made != -1 && ::ftruncate(made, 1 << 20) == 0;
   if (made != -1) ::close(made);
   if (!sized || ::mkdir(mounted.c_str(), 0755) != 0) return "no image to try a mount of";
   const std::string why = mounts_detail::in_probe_child([&](mounts_detail::probe_answer& a) {
      using mounts_detail::refused_with;
      if (const char* refused = enter_private_mounts(); *refused != '\0') return refused_with(a, refused, errno);
      const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
      if (control < 0) return refused_with(a, "this system gives no loop device (/dev/loop-control)", errno);
      const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
      if (backing < 0) return refused_with(a, "the probe's image cannot be opened", errno);
      char device[32] = "/dev/loop";
      int dev = -1;
      // Another process may take the free device first: ask again, as mount_image does.
      for (int attempt = 0; attempt < 16 && dev == -1; ++attempt) {
         const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
         if (number < 0) return refused_with(a, "this system gives no free loop device (LOOP_CTL_GET_FREE)", errno);
         char digits[16];
         int n = 0, v = number;
         do digits[n++] = static_cast<char>('0' + v % 10);
         while ((v /= 10) > 0);
         size_t end = 9;
         while (n > 0) device[end++] = digits[--n];
         device[end] = '\0';
         if (::access(device, F_OK) != 0) ::mknod(device, S_IFBLK | 0660, ::makedev(7, number));
         dev = ::open(device, O_RDWR | O_CLOEXEC);
         if (dev < 0) return refused_with(a, "this system gives no loop device to open", errno);
         struct loop_config config {};
         config.fd = static_cast<uint32_t>(backing);
         config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
         if (::ioctl(dev, LOOP_CONFIGURE, &config) != 0) {
            const int err = errno;
            ::close(dev);
            dev = -1;
            if (err != EBUSY)
               return refused_with(a, "this system refuses to set up a loop device (LOOP_CONFIGURE)", err);
         }
      }
      ::close(backing);
      if (dev == -1) return refused_with(a, "every free loop device was taken first (LOOP_CONFIGURE)", EBUSY);
      // The empty image holds no file system: any answer but a refusal says the mount was allowed.
      const bool done = ::mount(device, mounted.c_str(), type.c_str(), MS_RDONLY, nullptr) == 0;
      const int err = errno;
      if (done) ::umount2(mounted.c_str(), MNT_DETACH);
      ::ioctl(dev, LOOP_CLR_FD, 0);
      ::close(dev);
      if (!done && (err == EPERM || err == EACCES))
         return refused_with(a, "this system refuses to mount a file system from a loop device", err);
      if (!done && err == ENODEV) return refused_with(a, "this kernel has no such file system", err);
      return true;
   });
   answers[type] = why;
   return why;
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

/// The mount points in the mount namespace of process `pid` (0: this one), from its mountinfo,
/// each with its file system type, unescaped ("\040" a space); empty when it cannot be read.
inline std::vector<std::pair<std::filesystem::path, std::string>> mount_points(pid_t pid = 0) {
   std::ifstream in(pid == 0 ? std::string("/proc/self/mountinfo") : "/proc/" + std::to_string(pid) + "/mountinfo");
   std::vector<std::pair<std::filesystem::path, std::string>> found;
   const auto unescaped = [](const std::string& field) {
      std::string out;
      for (size_t i = 0; i < field.size(); ++i) {
         if (field[i] == '\\' && field.size() - i > 3) {
            const std::string octal = field.substr(i + 1, 3);
            if (octal.find_first_not_of("01234567") == std::string::npos) {
               out += static_cast<char>(std::stoi(octal, nullptr, 8));
               i += 3;
               continue;
            }
         }
         out += field[i];
      }
      return out;
   };
   for (std::string line; std::getline(in, line);) {
      // "id parent major:minor root mount-point options [optional fields] - type source options"
      std::istringstream fields(line);
      std::string id, parent, device, root, point, word;
      if (!(fields >> id >> parent >> device >> root >> point)) continue;
      std::string type;
      while (fields >> word)
         if (word == "-") {
            fields >> type;
            break;
         }
      found.emplace_back(unescaped(point), type);
   }
   return found;
}

/// Whether `at` (absolute, its links resolved) is a mount point in this process's namespace.
inline bool mounted_at(const std::filesystem::path& at) {
   for (const auto& [point, type] : mount_points())
      if (point == at) return true;
   return false;
}

/// A FUSE file system a daemon serves at a folder, mounted in this test process's private mount
/// namespace (private_mounts) by the daemon run in the foreground as a child of this process, in
/// its process group, with a parent-death signal: however the test ends (its own end, Ctrl-C of
/// its group, SIGKILL, CTest's timeout, a crash) the daemon ends with it, and the mount goes with
/// the namespace. A daemon that put itself in the background would leave the test's group and
/// its mount would stand in the namespace the test was started in. Made and ended by the thread
/// that runs the test (the parent-death signal follows the thread that started the daemon).
class fuse_mount {
 public:
   enum class outcome {
      mounted,  ///< the file system stands at the folder
      refused,  ///< the system refused it (said() tells what)
      stuck,    ///< the daemon ran but its mount never stood (said() tells): a fault, not a refusal
   };

   fuse_mount() = default;
   fuse_mount(const fuse_mount&) = delete;
   fuse_mount& operator=(const fuse_mount&) = delete;
   ~fuse_mount() { stop(); }

   /// Runs `program` (a name looked up in the system's program folders) with `args`, which must
   /// keep it in the foreground ("-f") and end with the mount point `at`, an existing folder.
   outcome start(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& at) {
      std::error_code ec;
      at_ = std::filesystem::canonical(at, ec);
      if (ec) return refuse("the mount point " + at.string() + " cannot be resolved: " + ec.message());
      if (const std::string& why = mounts_refused(); !why.empty()) return refuse(why);
      if (!private_mounts()) return refuse("this test process could not enter a mount namespace of its own");
      const std::string path = system_program(program);
      if (path.empty()) return refuse(program + " is not installed");
      const int said_fd = ::memfd_create("fuse-daemon-said", MFD_CLOEXEC);
      if (said_fd < 0) return refuse("no memory file for the FUSE daemon's words");
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(path.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      const pid_t parent = ::getpid();
      const pid_t pid = ::fork();
      if (pid == 0) {
         ::prctl(PR_SET_PDEATHSIG, SIGKILL);
         // The parent may have ended before the signal was asked for.
         if (::getppid() != parent) ::_exit(1);
         const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
         if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(said_fd, 1) < 0 || ::dup2(said_fd, 2) < 0) ::_exit(1);
         ::execv(path.c_str(), argv.data());
         ::_exit(127);
      }
      if (pid < 0) {
         ::close(said_fd);
         return refuse("the FUSE daemon could not be started (fork)");
      }
      daemon_ = pid;
      // The daemon tells nothing when its mount stands: it is looked for, and the daemon's end
      // is watched. The bound is far above any load; it only ends a wait that would not end.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      for (;;) {
         int ws = 0;
         if (::waitpid(daemon_, &ws, WNOHANG) == daemon_) {
            daemon_ = -1;
            std::string words = read_said(said_fd);
            ::close(said_fd);
            return refuse(program + " could not mount (" + words + ")");
         }
         if (mounted_at(at_)) {
            ::close(said_fd);
            return outcome::mounted;
         }
         if (std::chrono::steady_clock::now() > deadline) {
            stop();
            said_ = program + " ran for two minutes and its mount at " + at_.string() + " never stood (" +
                    read_said(said_fd) + ")";
            ::close(said_fd);
            return outcome::stuck;
         }
         ::usleep(2000);
      }
   }

   /// What the system refused, or why the mount never stood.
   const std::string& said() const { return said_; }

   /// Unmounts and ends the daemon; nothing when none runs.
   void stop() {
      if (daemon_ <= 0) return;
      ::umount2(at_.c_str(), MNT_DETACH);
      ::kill(daemon_, SIGKILL);
      while (::waitpid(daemon_, nullptr, 0) < 0 && errno == EINTR) {
      }
      daemon_ = -1;
   }

 private:
   outcome refuse(std::string why) {
      said_ = std::move(why);
      return outcome::refused;
   }
   static std::string read_said(int fd) {
      std::string words;
      char buf[512];
      ssize_t n = 0;
      for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0 && words.size() < 4096; at += n)
         words.append(buf, static_cast<size_t>(n));
      while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
      return words;
   }

   pid_t daemon_ = -1;
   std::filesystem::path at_;
   std::string said_;
};

}  // namespace jx_test
