// A walk with another user's rights, on a thread of its own.

#include <jx/io/owner_rights.hpp>

#include <cerrno>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

int open_path(int at, const char* name, int flags) {
   int fd;
   do fd = ::openat(at, name, flags | O_PATH | O_CLOEXEC);
   while (fd == -1 && errno == EINTR);
   return fd;
}

/// Takes `r` for file access on the calling thread alone; false when this process may not.
bool take(const owner_rights& r) {
   if (::syscall(SYS_setgroups, r.groups.size(), r.groups.data()) != 0) return false;
   // Each answers the id it replaced; an id not valid (-1) changes nothing and tells the one held.
   ::syscall(SYS_setfsgid, r.gid);
   if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != r.gid) return false;
   ::syscall(SYS_setfsuid, r.uid);
   return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == r.uid;
}

/// The folder part of `text`: what comes before its last name ("." when there is none).
std::string folder_part(std::string text) {
   while (text.size() > 1 && text.back() == '/') text.pop_back();
   const size_t slash = text.rfind('/');
   if (slash == std::string::npos) return ".";
   if (slash == 0) return "/";
   return text.substr(0, slash);
}

/// As much of `text` as these rights open, up to the folder in which the next name could not be
/// looked up (EACCES): that folder. Empty when every part opens now.
std::string barrier_of(int dir_fd, const std::string& text) {
   std::string reached = text.rfind('/', 0) == 0 ? "/" : ".";
   std::string prefix = text.rfind('/', 0) == 0 ? "/" : "";
   size_t at = 0;
   while (at < text.size()) {
      const size_t start = text.find_first_not_of('/', at);
      if (start == std::string::npos) break;
      size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      const std::string next = prefix + text.substr(start, end - start);
      const int fd = open_path(dir_fd, next.c_str(), 0);
      if (fd == -1) return errno == EACCES ? reached : std::string();
      ::close(fd);
      reached = next;
      prefix = next + "/";
      at = end;
   }
   return {};
}

owner_reach refused(int err, int dir_fd, const std::string& text) {
   owner_reach r;
   r.kind = owner_reach::answer::refused;
   r.error = err;
   if (err == EACCES) r.barrier = barrier_of(dir_fd, text);
   return r;
}

/// The walk itself, on a thread that is about to end: the rights taken die with it.
owner_reach walk_as(const owner_rights& rights, int dir_fd, const std::string& text) {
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
