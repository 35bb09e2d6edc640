#pragma once
// Runs with less than root's whole power, as operators meet them: root in a container's user
// namespace whose setgroups is denied, root without a capability (a bounding set that lacks
// CAP_SETGID), a service account given a capability to pass file permissions. Each acts on the
// calling process, a child of a test run as root, before it starts a program or walks; each is
// async-signal-safe (it allocates nothing), so it may run between fork and exec.

#include "small_file_systems.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <tuple>
#include <initializer_list>
#include <iterator>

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

// A path in another process's /proc folder, and the identity of this namespace's maps (in
// small_file_systems.hpp, whose mount namespace of every id writes the same maps).
using mounts_detail::identity_of_own_map;
using mounts_detail::proc_path;

inline bool capabilities(__user_cap_data_struct (&caps)[2]) {
   __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
   return ::syscall(SYS_capget, &head, caps) == 0;
}

inline bool set_capabilities(__user_cap_data_struct (&caps)[2]) {
   __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
   return ::syscall(SYS_capset, &head, caps) == 0;
}

/// How far enter_namespace_without_setgroups got: 0 entered, else the step that failed.
enum namespace_step : int {
   namespace_entered = 0,
   own_map_unread = 1,
   writer_not_started = 2,
   namespace_refused = 3,  ///< unshare(CLONE_NEWUSER) failed; errno tells why
   setgroups_refused = 4,
   uid_map_refused = 5,
   gid_map_refused = 6,
   not_root_inside = 7,
};

/// Enters the namespace of enter_namespace_without_setgroups; the step that failed, with errno
/// of the unshare where it is namespace_refused.
inline int enter_namespace_without_setgroups_step(int& unshare_errno) {
   // Every id of this namespace, each to itself: written by a process of this namespace, a map
   // may name no id that this namespace lacks.
   static char uid_map[4096], gid_map[4096];
   const size_t uid_len = identity_of_own_map("/proc/self/uid_map", uid_map);
   const size_t gid_len = identity_of_own_map("/proc/self/gid_map", gid_map);
   if (uid_len == 0 || gid_len == 0) return own_map_unread;
   int ready[2];
   if (::pipe2(ready, O_CLOEXEC) != 0) return writer_not_started;
   const pid_t inside = ::getpid();
   const pid_t writer = ::fork();
   if (writer < 0) return writer_not_started;
   if (writer == 0) {
      ::close(ready[1]);
      char c = 0;
      if (::read(ready[0], &c, 1) != 1) ::_exit(namespace_refused);
      char path[64];
      proc_path(path, inside, "setgroups");
      if (!write_whole_file(path, "deny", 4)) ::_exit(setgroups_refused);
      proc_path(path, inside, "uid_map");
      if (!write_whole_file(path, uid_map, uid_len)) ::_exit(uid_map_refused);
      proc_path(path, inside, "gid_map");
      if (!write_whole_file(path, gid_map, gid_len)) ::_exit(gid_map_refused);
      ::_exit(namespace_entered);
   }
   ::close(ready[0]);
   const bool entered = ::unshare(CLONE_NEWUSER) == 0;
   unshare_errno = entered ? 0 : errno;
   // Told even when nothing was entered: the writer then fails and ends.
   const char c = 'x';
   const bool told = ::write(ready[1], &c, 1) == 1;
   ::close(ready[1]);
   int ws = 0;
   while (::waitpid(writer, &ws, 0) == -1) {
   }
   if (!entered) return namespace_refused;
   if (!told || !WIFEXITED(ws)) return writer_not_started;
   if (WEXITSTATUS(ws) != namespace_entered) return WEXITSTATUS(ws);
   return ::getuid() == 0 ? namespace_entered : not_root_inside;
}

}  // namespace narrowed_detail

/// Enters a new user namespace that maps every user and group of this one to itself, with
/// setgroups denied in it: the caller is uid 0 there with every capability of that namespace,
/// yet may not set its groups. The maps are written by a child left outside, as a container's
/// runtime does. Needs the right to make a user namespace, which a container's usual seccomp
/// filter refuses (see namespace_without_setgroups_refused).
inline bool enter_namespace_without_setgroups() {
   int unshare_errno = 0;
   return narrowed_detail::enter_namespace_without_setgroups_step(unshare_errno) == narrowed_detail::namespace_entered;
}

/// Why this system cannot make the run of enter_namespace_without_setgroups, tried in a child
/// (a test skips the rows that need it, with these words); empty when it can.
inline std::string namespace_without_setgroups_refused() {
   int pipe_ends[2];
   if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return "no pipe to try a user namespace through";
   const pid_t pid = ::fork();
   if (pid == 0) {
      ::close(pipe_ends[0]);
      int unshare_errno = 0;
      const int step[2] = {narrowed_detail::enter_namespace_without_setgroups_step(unshare_errno), unshare_errno};
      ::_exit(::write(pipe_ends[1], step, sizeof step) == static_cast<ssize_t>(sizeof step) ? 0 : 1);
   }
   ::close(pipe_ends[1]);
   int step[2] = {-1, 0};
   const bool read = pid > 0 && ::read(pipe_ends[0], step, sizeof step) == static_cast<ssize_t>(sizeof step);
   ::close(pipe_ends[0]);
   int ws = 0;
   while (pid > 0 && ::waitpid(pid, &ws, 0) == -1) {
   }
   if (!read) return "the child that tries a user namespace did not answer";
   switch (step[0]) {
      case narrowed_detail::namespace_entered: return "";
      case narrowed_detail::own_map_unread: return "this process's user and group maps cannot be read";
      case narrowed_detail::writer_not_started: return "the writer of a user namespace's maps could not be started";
      case narrowed_detail::namespace_refused:
         return std::string("this system refuses a new user namespace (unshare(CLONE_NEWUSER): ") +
                std::strerror(step[1]) + "), as a container's usual seccomp filter does";
      case narrowed_detail::setgroups_refused: return "this system refuses to deny setgroups in a new user namespace";
      case narrowed_detail::uid_map_refused: return "this system refuses the user map of a new user namespace";
      case narrowed_detail::gid_map_refused: return "this system refuses the group map of a new user namespace";
      default: return "a new user namespace does not make this process root in it";
   }
}

/// The name of capability `cap` ("CAP_SYS_PTRACE"), for a test's words.
inline std::string capability_name(int cap) {
   static const char* const names[] = {
      "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL", "CAP_SETGID",
      "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
      "CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_IPC_LOCK", "CAP_IPC_OWNER", "CAP_SYS_MODULE", "CAP_SYS_RAWIO",
      "CAP_SYS_CHROOT", "CAP_SYS_PTRACE", "CAP_SYS_PACCT", "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE",
      "CAP_SYS_RESOURCE", "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE", "CAP_AUDIT_WRITE",
      "CAP_AUDIT_CONTROL", "CAP_SETFCAP"};
   if (cap >= 0 && static_cast<size_t>(cap) < std::size(names)) return names[cap];
   return "capability " + std::to_string(cap);
}

/// Why this process cannot hand `caps` on (become_holding): the capabilities among them that
/// the kernel says it lacks in its permitted or its bounding set, as a container's default set
/// lacks CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH (a test skips the rows that need them, with
/// these words); empty when it holds them all.
inline std::string capabilities_not_held(std::initializer_list<int> caps) {
   __user_cap_data_struct now[2] = {};
   if (!narrowed_detail::capabilities(now))
      return std::string("this process's capabilities cannot be read (capget): ") + std::strerror(errno);
   std::string missing;
   for (const int cap : caps) {
      const bool permitted = (now[cap / 32].permitted & (1u << (cap % 32))) != 0;
      if (permitted && ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) continue;
      missing += (missing.empty() ? "" : ", ") + capability_name(cap);
   }
   if (missing.empty()) return "";
   return "this run does not hold " + missing + " in its permitted and bounding sets, as a container's default "
          "capabilities do not, so no account can be given it";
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
