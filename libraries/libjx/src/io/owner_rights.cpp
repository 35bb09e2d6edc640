// A walk with another user's rights, on a thread of its own.

#include <jx/io/owner_rights.hpp>

#include <cerrno>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

namespace jx {

owner_rights owner_rights::of(uid_t uid, gid_t gid) {
   owner_rights r;
   r.uid = uid;
   r.gid = gid;
   struct passwd pw {};
   struct passwd* found = nullptr;
   std::vector<char> buf(16384);
   if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || found->pw_name == nullptr)
      return r;
   r.gid = found->pw_gid;
   int n = 16;
   for (int attempt = 0; attempt < 8; ++attempt) {
      r.groups.assign(static_cast<size_t>(n), 0);
      const int asked = n;
      if (::getgrouplist(found->pw_name, found->pw_gid, r.groups.data(), &n) != -1) {
         r.groups.resize(static_cast<size_t>(n));
         return r;
      }
      // Too small: `n` now says how many there are.
      if (n <= asked) n = asked * 2;
   }
   // Groups that will not be listed: the primary group alone, which gives no more.
   r.groups.assign(1, found->pw_gid);
   return r;
}

namespace {

/// The group the kernel shows for one it cannot name, which no file of a user's is given.
gid_t overflow_group() {
   std::ifstream in("/proc/sys/kernel/overflowgid");
   long gid = 65534;
   if (!(in >> gid) || gid < 0) gid = 65534;
   return static_cast<gid_t>(gid);
}

/// The calling thread's capability sets, or false when they cannot be read.
bool thread_capabilities(__user_cap_data_struct (&caps)[2]) {
   __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
   return ::syscall(SYS_capget, &head, caps) == 0;
}

bool holds(const __user_cap_data_struct (&caps)[2], int cap) {
   return (caps[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace

owner_rights owner_rights::of_link(const struct stat& link, const struct stat& folder) {
   owner_rights r = of(link.st_uid, link.st_gid);
   if (r.groups.empty() && (folder.st_mode & S_ISGID) != 0 && link.st_gid == folder.st_gid) r.gid = overflow_group();
   return r;
}

bool holds_no_rights_beyond_its_own() {
   if (::geteuid() == 0) return false;
   __user_cap_data_struct caps[2] = {};
   // Capabilities that cannot be read are not known to be none.
   if (!thread_capabilities(caps)) return false;
   // Those that let this run's own walk reach where the link's owner could not: past file
   // permissions, or through another process's links in /proc (its working folder, its root, a
   // folder it holds open), which CAP_SYS_PTRACE opens whoever's process it is. The others that
   // touch /proc (CAP_SYS_ADMIN, CAP_CHECKPOINT_RESTORE for map_files) need that access too.
   for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_SYS_PTRACE})
      if (holds(caps, cap)) return false;
   return true;
}

namespace {

/// How the owner's walk opens a name: by openat2, which follows no magic link, or where openat2
/// is refused (a kernel before 5.6, a seccomp filter that answers ENOSYS or EPERM) a name at a
/// time, each opened without following (open_by_steps). Set on the walking thread alone.
thread_local bool by_steps = false;

/// openat2 of `name` from `at`, O_PATH, following no magic link; tried again on EINTR and EAGAIN
/// (a rename elsewhere meanwhile), at most `owner_walk_tries` times in all: a failure that lasts
/// is answered with its errno.
int open_by_openat2(int at, const char* name, int flags) {
   open_how how{};
   how.flags = static_cast<unsigned long long>(flags | O_PATH | O_CLOEXEC);
   how.resolve = RESOLVE_NO_MAGICLINKS;
   long fd = -1;
   for (int tries = 0; tries < owner_walk_tries; ++tries) {
      fd = ::syscall(SYS_openat2, at, name, &how, sizeof how);
      if (fd != -1 || (errno != EINTR && errno != EAGAIN)) break;
   }
   return static_cast<int>(fd);
}

int open_at(int at, const char* name, int flags) {
   int fd = -1;
   for (int tries = 0; tries < owner_walk_tries; ++tries) {
      fd = ::openat(at, name, flags | O_CLOEXEC);
      if (fd != -1 || errno != EINTR) break;
   }
   return fd;
}

/// Whether `text`, the text of a link of /proc, is a path the kernel walks ("self" is the
/// number of the process that reads it, "mounts" is "self/mounts"), not the words of where a
/// link that jumps without a walk leads: an absolute path (the working folder of a process, its
/// root, a file it holds open) or a name such as "pipe:[4096]".
bool walked_proc_text(const std::string& text) {
   return !text.empty() && text.front() != '/' && text.find(':') == std::string::npos;
}

/// `name` opened from `at` as the kernel walks it, following no magic link, where openat2 is
/// refused: each name opened O_PATH | O_NOFOLLOW from the folder before it (the kernel judges
/// each step with these rights), each link's text read and walked in its place (from "/" when
/// absolute), at most 40 links. A link of /proc whose text is no path the kernel walks is one
/// that jumps to a file without a walk: the walk stops there with ELOOP, as openat2 stops.
/// O_NOFOLLOW in `flags` leaves a last link unfollowed, O_DIRECTORY asks a folder at the end.
int open_by_steps(int at, const std::string& name, int flags) {
   if (name.empty()) {
      errno = ENOENT;
      return -1;
   }
   std::deque<std::string> todo;
   const auto push = [&todo](const std::string& text) {
      std::deque<std::string> parts;
      size_t from = 0;
      while (from <= text.size()) {
         size_t to = text.find('/', from);
         if (to == std::string::npos) to = text.size();
         if (to > from) parts.push_back(text.substr(from, to - from));
         from = to + 1;
      }
      // A name that ends in "/" names a folder: its last link is followed, and a file is refused.
      if (text.size() > 1 && text.back() == '/') parts.push_back(".");
      todo.insert(todo.begin(), parts.begin(), parts.end());
   };
   int cur = name.front() == '/' ? open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY) : ::fcntl(at, F_DUPFD_CLOEXEC, 0);
   if (cur == -1) return -1;
   const auto fail = [&cur](int err) {
      ::close(cur);
      errno = err;
      return -1;
   };
   push(name);
   int links = 0;
   while (!todo.empty()) {
      const std::string part = std::move(todo.front());
      todo.pop_front();
      const bool last = todo.empty();
      const int next = open_at(cur, part.c_str(), O_PATH | O_NOFOLLOW);
      if (next == -1) return fail(errno);
      struct stat st {};
      if (::fstat(next, &st) != 0) {
         const int err = errno;
         ::close(next);
         return fail(err);
      }
      if (S_ISLNK(st.st_mode) && (!last || (flags & O_NOFOLLOW) == 0)) {
         std::string text(4096, '\0');
         const ssize_t n = ::readlinkat(next, "", text.data(), text.size());
         const int read_err = errno;
         struct statfs fs {};
         const bool of_proc = ::fstatfs(next, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
         ::close(next);
         if (++links > 40) return fail(ELOOP);
         // A process's link these rights may not look into (another user's process) fails as
         // openat2 fails it, before it asks whether the link jumps: "may not enter", not "magic".
         if (n < 0) return fail(read_err);
         if (n == 0 || static_cast<size_t>(n) == text.size()) return fail(ENAMETOOLONG);
         text.resize(static_cast<size_t>(n));
         if (of_proc && !walked_proc_text(text)) return fail(ELOOP);
         if (text.front() == '/') {
            const int root = open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
            if (root == -1) return fail(errno);
            ::close(cur);
            cur = root;
         }
         push(text);
         continue;
      }
      if (!last && !S_ISDIR(st.st_mode)) {
         ::close(next);
         return fail(ENOTDIR);
      }
      ::close(cur);
      cur = next;
   }
   struct stat st {};
   if ((flags & O_DIRECTORY) != 0 && (::fstat(cur, &st) != 0 || !S_ISDIR(st.st_mode))) return fail(ENOTDIR);
   return cur;
}

/// `name` from `at`, O_PATH, following no magic link, by the route this thread's walk takes.
int open_path(int at, const char* name, int flags) {
   return by_steps ? open_by_steps(at, name, flags) : open_by_openat2(at, name, flags);
}

/// Takes `r` for file access on the calling thread alone, and gives up every capability the
/// thread held; false when this process may not.
bool take(const owner_rights& r) {
   if (::syscall(SYS_setgroups, r.groups.size(), r.groups.data()) != 0) return false;
   // Each answers the id it replaced; an id not valid (-1) changes nothing and tells the one held.
   ::syscall(SYS_setfsgid, r.gid);
   if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != r.gid) return false;
   ::syscall(SYS_setfsuid, r.uid);
   if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != r.uid) return false;
   // Root's other powers (CAP_SYS_PTRACE looks into any process's folders under /proc) stay with
   // the process, never with this walk: the effective set emptied, the permitted one left.
   __user_cap_data_struct caps[2] = {};
   if (!thread_capabilities(caps)) return false;
   for (auto& d : caps) d.effective = 0;
   __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
   if (::syscall(SYS_capset, &head, caps) != 0) return false;
   __user_cap_data_struct now[2] = {};
   return thread_capabilities(now) && now[0].effective == 0 && now[1].effective == 0;
}

/// Whether openat2 is there; where it is refused (ENOSYS; EPERM from a seccomp filter) the walk
/// goes a name at a time.
bool has_openat2() {
   const int fd = open_by_openat2(AT_FDCWD, "/", O_DIRECTORY);
   if (fd == -1) return errno != ENOSYS && errno != EPERM;
   ::close(fd);
   return true;
}

/// The folder part of `text`: what comes before its last name ("." when there is none).
std::string folder_part(std::string text) {
   while (text.size() > 1 && text.back() == '/') text.pop_back();
   const size_t slash = text.rfind('/');
   if (slash == std::string::npos) return ".";
   if (slash == 0) return "/";
   return text.substr(0, slash);
}

/// `text` walked a name at a time with these rights from `dir_fd`: the last prefix that opened
/// ("/" or "." before any), and the first that did not with its errno (empty when all open).
struct prefix_walk {
   std::string reached;
   std::string failed;
   int error = 0;
};

prefix_walk walk_prefixes(int dir_fd, const std::string& text) {
   prefix_walk w;
   w.reached = text.rfind('/', 0) == 0 ? "/" : ".";
   std::string prefix = text.rfind('/', 0) == 0 ? "/" : "";
   size_t at = 0;
   while (at < text.size()) {
      const size_t start = text.find_first_not_of('/', at);
      if (start == std::string::npos) break;
      size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      const std::string next = prefix + text.substr(start, end - start);
      const int fd = open_path(dir_fd, next.c_str(), 0);
      if (fd == -1) {
         w.error = errno;
         w.failed = next;
         return w;
      }
      ::close(fd);
      w.reached = next;
      prefix = next + "/";
      at = end;
   }
   return w;
}

/// As much of `text` as these rights open, up to the folder in which the next name could not be
/// looked up (EACCES): that folder. Empty when every part opens now.
std::string barrier_of(int dir_fd, const std::string& text) {
   const prefix_walk w = walk_prefixes(dir_fd, text);
   return !w.failed.empty() && w.error == EACCES ? w.reached : std::string();
}

/// As much of `text` as leads to a link of /proc that this walk does not follow (the first
/// part that fails with ELOOP, and is a link on /proc itself); empty when none.
std::string magic_link_of(int dir_fd, const std::string& text) {
   const prefix_walk w = walk_prefixes(dir_fd, text);
   if (w.failed.empty() || w.error != ELOOP) return {};
   const int link = open_path(dir_fd, w.failed.c_str(), O_NOFOLLOW);
   if (link == -1) return {};
   struct stat st {};
   struct statfs fs {};
   const bool magic = ::fstat(link, &st) == 0 && S_ISLNK(st.st_mode) && ::fstatfs(link, &fs) == 0 &&
                      fs.f_type == PROC_SUPER_MAGIC;
   ::close(link);
   return magic ? w.failed : std::string();
}

owner_reach refused(int err, int dir_fd, const std::string& text) {
   owner_reach r;
   r.kind = owner_reach::answer::refused;
   r.error = err;
   if (err == EACCES) r.barrier = barrier_of(dir_fd, text);
   if (err == ELOOP) r.magic_link = magic_link_of(dir_fd, text);
   return r;
}

/// The walk itself, on a thread that is about to end: the rights taken die with it.
owner_reach walk_as(const owner_rights& rights, int dir_fd, const std::string& text) {
   by_steps = !has_openat2();
   if (!take(rights)) return {};
   owner_reach r;
   r.kind = owner_reach::answer::reached;
   std::string folder = text;  // what these rights must enter when it is a folder
   r.fd = open_path(dir_fd, text.c_str(), 0);
   if (r.fd == -1) {
      if (errno != ENOENT) return refused(errno, dir_fd, text);
      // A name to be made: its folder is what is reached.
      folder = folder_part(text);
      r.fd = open_path(dir_fd, folder.c_str(), O_DIRECTORY);
      if (r.fd == -1) return refused(errno, dir_fd, folder);
      r.folder_of_missing_name = true;
   }
   struct stat st {};
   if (::fstat(r.fd, &st) != 0) {
      const int err = errno;
      ::close(std::exchange(r.fd, -1));
      return refused(err, dir_fd, text);
   }
   if (S_ISDIR(st.st_mode)) {
      // O_PATH asked nothing of the folder itself: "." in it is found only by who may enter it.
      const int entered = open_path(r.fd, ".", O_DIRECTORY);
      if (entered == -1) {
         const int err = errno;
         ::close(std::exchange(r.fd, -1));
         owner_reach no = refused(err, dir_fd, folder);
         if (err == EACCES) no.barrier = folder;
         return no;
      }
      ::close(entered);
   }
   return r;
}

}  // namespace

owner_reach reach_with(const owner_rights& rights, int dir_fd, const std::string& text) {
   owner_reach out;
   std::thread walker([&] { out = walk_as(rights, dir_fd, text); });
   walker.join();
   return out;
}

}  // namespace jx
