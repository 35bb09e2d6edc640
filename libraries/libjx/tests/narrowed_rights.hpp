#pragma once
// Runs with less than root's whole power, as operators meet them: root in a container's user
// namespace whose setgroups is denied, root without a capability (a bounding set that lacks
// CAP_SETGID), a service account given a capability to pass file permissions. Each acts on the
// calling process, a child of a test run as root, before it starts a program or walks; each is
// async-signal-safe (it allocates nothing), so it may run between fork and exec.

#include <cstddef>
#include <initializer_list>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace jx_test {

namespace narrowed_detail {

inline bool write_whole(const char* path, const char* text) {
   const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
   if (fd == -1) return false;
   size_t n = 0;
   while (text[n] != '\0') ++n;
   const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
   return ::close(fd) == 0 && ok;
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

inline bool capabilities(__user_cap_data_struct (&caps)[2]) {
   __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
   return ::syscall(SYS_capget, &head, caps) == 0;
}

inline bool set_capabilities(__user_cap_data_struct (&caps)[2]) {
   __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
   return ::syscall(SYS_capset, &head, caps) == 0;
}

}  // namespace narrowed_detail

/// Enters a new user namespace that maps every user and group to itself, with setgroups denied
/// in it: the caller is uid 0 there with every capability of that namespace, yet may not set its
/// groups. The maps are written by a child left outside, as a container's runtime does.
inline bool enter_namespace_without_setgroups() {
   int ready[2];
   if (::pipe2(ready, O_CLOEXEC) != 0) return false;
   const pid_t inside = ::getpid();
   const pid_t writer = ::fork();
   if (writer < 0) return false;
   if (writer == 0) {
      ::close(ready[1]);
      char c = 0;
      if (::read(ready[0], &c, 1) != 1) ::_exit(1);
      char path[64];
      narrowed_detail::proc_path(path, inside, "setgroups");
      if (!narrowed_detail::write_whole(path, "deny")) ::_exit(2);
      narrowed_detail::proc_path(path, inside, "uid_map");
      if (!narrowed_detail::write_whole(path, "0 0 4294967295\n")) ::_exit(3);
      narrowed_detail::proc_path(path, inside, "gid_map");
      if (!narrowed_detail::write_whole(path, "0 0 4294967295\n")) ::_exit(4);
      ::_exit(0);
   }
   ::close(ready[0]);
   const bool entered = ::unshare(CLONE_NEWUSER) == 0;
   // Told even when nothing was entered: the writer then fails and ends.
   const char c = 'x';
   const bool told = ::write(ready[1], &c, 1) == 1;
   ::close(ready[1]);
   int ws = 0;
   while (::waitpid(writer, &ws, 0) == -1) {
   }
   return entered && told && WIFEXITED(ws) && WEXITSTATUS(ws) == 0 && ::getuid() == 0;
}

/// Drops `caps` from every capability set of this process, its bounding set too, so that no
/// program it starts gets them back.
inline bool drop_capabilities(std::initializer_list<int> caps) {
   __user_cap_data_struct now[2] = {};
   if (!narrowed_detail::capabilities(now)) return false;
   for (const int cap : caps) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
      const unsigned bit = 1u << (cap % 32);
      auto& d = now[cap / 32];
      d.effective &= ~bit;
      d.permitted &= ~bit;
      d.inheritable &= ~bit;
   }
   return narrowed_detail::set_capabilities(now);
}

/// Becomes `uid` (its group the same number, no other) holding `caps` alone, in its effective,
/// permitted, inheritable and ambient sets, so that a program it starts holds them too: a
/// service account given such capabilities.
inline bool become_holding(uid_t uid, std::initializer_list<int> caps) {
   const gid_t gid = static_cast<gid_t>(uid);
   if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
       ::setresuid(uid, uid, uid) != 0)
      return false;
   __user_cap_data_struct kept[2] = {};
   for (const int cap : caps) {
      const unsigned bit = 1u << (cap % 32);
      kept[cap / 32].effective |= bit;
      kept[cap / 32].permitted |= bit;
      kept[cap / 32].inheritable |= bit;
   }
   if (!narrowed_detail::set_capabilities(kept)) return false;
   for (const int cap : caps)
      if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return false;
   return true;
}

}  // namespace jx_test
