#pragma once
// Runs the program as another user, as an operator's `sudo -u node` does: for a test run as root
// that checks what a run as root leaves for the node's own user, and what that user is told.

#include "program_run.hpp"

#include "../../../libraries/libjx/tests/folder_others_reach.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace run_as_user {

/// The node's user of these tests: an unprivileged user and group that exist on every system.
inline constexpr uid_t node_uid = 65534;
inline constexpr gid_t node_gid = 65534;
/// Another account beside it, a member of the node's group where a test adds it to that group.
inline constexpr uid_t member_uid = 65533;

/// Who runs a command, as sudo or a login gives it: a user, its own group (the same number as
/// its user in these tests), the group beside it (none: (gid_t)-1), umask 022.
struct account {
   uid_t uid;
   gid_t gid;
   gid_t extra_group = static_cast<gid_t>(-1);
};

/// Whether this process already is `a`: its user and group, real and effective, and no group
/// beside them asked for. Such a run keeps its own groups: setting them is root's right, and a
/// run of an ordinary account as itself needs none.
inline bool is_this_account(const account& a) {
   return a.uid == ::getuid() && a.uid == ::geteuid() && a.gid == ::getgid() && a.gid == ::getegid() &&
          a.extra_group == static_cast<gid_t>(-1);
}

/// For program_run::run_options::before_start, with a pointer to a uid_t (its group the same
/// number) as context: gives up root for that user, its group and no other. Async-signal-safe.
inline bool become(const void* context) {
   const uid_t uid = *static_cast<const uid_t*>(context);
   const gid_t gid = static_cast<gid_t>(uid);
   if (::geteuid() != 0 && is_this_account({uid, gid})) return true;
   return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

/// For program_run::run_options::before_start, with an account as context: gives up root for
/// that account (root itself keeps it; an account that is this process's already stays as it
/// is). Async-signal-safe.
inline bool become_account(const void* context) {
   const account& a = *static_cast<const account*>(context);
   ::umask(022);
   if (a.uid == 0 || is_this_account(a)) return true;
   const gid_t groups[1] = {a.extra_group};
   const size_t n = a.extra_group == static_cast<gid_t>(-1) ? 0 : 1;
   return ::setgroups(n, groups) == 0 && ::setresgid(a.gid, a.gid, a.gid) == 0 && ::setresuid(a.uid, a.uid, a.uid) == 0;
}

/// The exit status of as_account's child that could not become the account.
inline constexpr int could_not_become = 2;

/// Whether `who` does `act` (a call that says true when it succeeds), in a child that became it.
/// A child that cannot become it (a run without the right to switch users) fails the test: a
/// "no" that only says the switch failed would pass every check that someone is kept out. A
/// test that switches users skips first where may_switch_users() says no.
template <typename Act>
bool as_account(const account& who, Act act) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (!become_account(&who)) ::_exit(could_not_become);
      ::_exit(act() ? 0 : 1);
   }
   int ws = 0;
   ::waitpid(pid, &ws, 0);
   if (WIFEXITED(ws) && WEXITSTATUS(ws) == could_not_become)
      ADD_FAILURE() << "unable to act as uid " << who.uid << " (this run may not switch users): the test asks what "
                    << "that user may do, and must skip where may_switch_users() is false";
   return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

/// Why this process may not act as another account, "" where it may (root may; an ordinary
/// account may not): the call of the switch the system refused, and its error.
inline std::string switch_refused() {
   // An account other than this process's: becoming itself is no switch.
   const account other = ::geteuid() == node_uid ? account{member_uid, member_uid} : account{node_uid, node_gid};
   int answer[2];
   if (::pipe2(answer, O_CLOEXEC) != 0)
      return std::string("no pipe to ask a child whether this run may switch users: ") + std::strerror(errno);
   const pid_t pid = ::fork();
   const int fork_errno = errno;
   if (pid == 0) {
      ::close(answer[0]);
      // Which call failed (1: setgroups, 2: setresgid, 3: setresuid; 0: none) and its errno.
      int failed[2] = {0, 0};
      if (::setgroups(0, nullptr) != 0) failed[0] = 1;
      else if (::setresgid(other.gid, other.gid, other.gid) != 0) failed[0] = 2;
      else if (::setresuid(other.uid, other.uid, other.uid) != 0) failed[0] = 3;
      failed[1] = failed[0] == 0 ? 0 : errno;
      ::_exit(::write(answer[1], failed, sizeof failed) == static_cast<ssize_t>(sizeof failed) ? 0 : 1);
   }
   ::close(answer[1]);
   if (pid == -1) {
      ::close(answer[0]);
      return std::string("no child to ask whether this run may switch users: ") + std::strerror(fork_errno);
   }
   int failed[2] = {-1, 0};
   const ssize_t got = ::read(answer[0], failed, sizeof failed);
   ::close(answer[0]);
   int ws = 0;
   ::waitpid(pid, &ws, 0);
   if (got != static_cast<ssize_t>(sizeof failed) || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
      return "the child that asked whether this run may switch users gave no answer";
   static const char* const calls[] = {"", "setgroups", "setresgid", "setresuid"};
   if (failed[0] == 0) return "";
   return std::string("this run may not switch users (") + calls[failed[0]] + " refused: " + std::strerror(failed[1]) + ")";
}

/// Whether this process may act as another account (root may; an ordinary account may not).
inline bool may_switch_users() { return switch_refused().empty(); }

/// What a test that runs the program as other accounts needs of this run.
struct needs {
   /// What the runs need root for, as the skip tells it ("needs root: " before it).
   std::string root_for;
   /// Every account may run the program where it lies.
   bool program_for_others = true;
   /// This run may act as another account.
   bool switching = true;
};

/// Why this run cannot give a test what `n` asks, "" where it can: the first need it lacks.
inline std::string accounts_refused(const needs& n) {
   if (::geteuid() != 0) return "needs root: " + n.root_for;
   if (n.program_for_others)
      if (const std::string& why = program_run::program().unreachable; !why.empty()) return why;
   if (n.switching) return switch_refused();
   return "";
}

/// A fixture whose runs act as other accounts in `base`, its own tree that every account reaches,
/// removed with all it holds when the test ends.
class accounts_test : public ::testing::Test {
 protected:
   /// Makes `base` (`prefix`-XXXXXX at `mode`) where this run has what `n` asks; otherwise makes
   /// nothing and says why, for SetUp to skip with.
   std::string make_base(const std::string& prefix, const needs& n, mode_t mode = 0755) {
      if (std::string why = accounts_refused(n); !why.empty()) return why;
      const auto tree = jx_test::make_tree_for_others(prefix, mode);
      if (!tree.refused.empty()) return tree.refused;
      base = tree.path;
      return "";
   }
   void TearDown() override {
      std::error_code ec;
      if (!base.empty()) std::filesystem::remove_all(base, ec);
   }
   std::filesystem::path base;
};

/// Whether `who` may open `p` with `flags` (O_RDONLY: read it).
inline bool may_open(const account& who, const std::filesystem::path& p, int flags = O_RDONLY) {
   return as_account(who, [&] {
      const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOCTTY);
      return fd != -1 && ::close(fd) == 0;
   });
}

/// Whether `who` may remove the file `p`.
inline bool removes(const account& who, const std::filesystem::path& p) {
   return as_account(who, [&] { return ::unlink(p.c_str()) == 0; });
}

/// The owner, group and permission bits of `p` (a link is not followed).
struct owner_of {
   uid_t uid = 0;
   gid_t gid = 0;
   mode_t mode = 0;
   explicit owner_of(const std::filesystem::path& p) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0) {
         uid = st.st_uid;
         gid = st.st_gid;
         mode = st.st_mode & 07777;
      }
   }
};

/// Gives `p` and everything under it to the node's user.
inline void give_to_node(const std::filesystem::path& p) {
   if (::lchown(p.c_str(), node_uid, node_gid) != 0) return;
   if (!std::filesystem::is_directory(std::filesystem::symlink_status(p))) return;
   for (const auto& e : std::filesystem::recursive_directory_iterator(p))
      if (::lchown(e.path().c_str(), node_uid, node_gid) != 0) return;
}

}  // namespace run_as_user
