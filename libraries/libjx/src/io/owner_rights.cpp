// A walk with another user's rights, on a thread of its own.

#include <jx/io/owner_rights.hpp>

#include <cerrno>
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
   return !holds(caps, CAP_DAC_OVERRIDE) && !holds(caps, CAP_DAC_READ_SEARCH) && !holds(caps, CAP_FOWNER);
}

namespace {

/// openat2 of `name` from `at`, O_PATH, following no magic link; retried on EINTR and EAGAIN
/// (a rename elsewhere meanwhile).
int open_path(int at, const char* name, int flags) {
   open_how how{};
   how.flags = static_cast<unsigned long long>(flags | O_PATH | O_CLOEXEC);
   how.resolve = RESOLVE_NO_MAGICLINKS;
   long fd;
   do fd = ::syscall(SYS_openat2, at, name, &how, sizeof how);
   while (fd == -1 && (errno == EINTR || errno == EAGAIN));
   return static_cast<int>(fd);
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

/// Whether openat2 (and with it a walk that follows no magic link) is there.
bool walks_without_magic_links() {
   const int fd = open_path(AT_FDCWD, "/", O_DIRECTORY);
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
   if (!walks_without_magic_links() || !take(rights)) return {};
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
