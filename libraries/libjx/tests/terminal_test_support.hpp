#pragma once
// A terminal met under a file's name: a process that opens a terminal without O_NOCTTY while
// it leads a session with no controlling terminal takes that terminal as its own. The check
// runs in a child that makes itself such a session leader, meets the terminal through `call`,
// then asks /dev/tty, which names the controlling terminal and has none to name (ENXIO) when
// the call took none.

#include "small_file_systems.hpp"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

namespace jx::test {

/// A pseudo-terminal pair: the parent keeps the master, `slave` names the terminal.
struct pseudo_terminal {
   int master = -1;
   std::string slave;
   pseudo_terminal() {
      master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master == -1 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
      if (const char* name = ::ptsname(master)) slave = name;
   }
   ~pseudo_terminal() {
      if (master != -1) ::close(master);
   }
   pseudo_terminal(const pseudo_terminal&) = delete;
   pseudo_terminal& operator=(const pseudo_terminal&) = delete;
   bool ok() const { return !slave.empty(); }
};

enum class terminal_outcome { kept_out, taken, call_failed, no_namespace, no_session };

/// How the terminal is put under the name.
enum class terminal_placement {
   symbolic_link,  ///< a link at `name` to the terminal (for opens that follow links)
   bind_mount,     ///< the terminal mounted over the regular file `name`, in a private mount
                   ///< namespace of the child (for opens that refuse links)
};

/// Runs `call` in a session-leading child with the terminal `terminal` at `name`; `call`
/// returns whether it answered as expected. What became of the child's controlling terminal.
inline terminal_outcome call_as_session_leader(const std::string& terminal, const std::filesystem::path& name,
                                               terminal_placement placement, const std::function<bool()>& call) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (placement == terminal_placement::bind_mount) {
         // A mount namespace of its own, so the mount ends with the child.
         if (*jx_test::enter_private_mounts() != '\0') ::_exit(3);
         if (::mount(terminal.c_str(), name.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(3);
      }
      if (::setsid() == -1) ::_exit(4);
      bool answered = false;
      try {
         answered = call();
      } catch (...) {
      }
      if (!answered) ::_exit(2);
      const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      ::_exit(tty == -1 && errno == ENXIO ? 0 : 1);
   }
   int ws = 0;
   if (pid == -1 || ::waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws)) return terminal_outcome::call_failed;
   switch (WEXITSTATUS(ws)) {
      case 0: return terminal_outcome::kept_out;
      case 1: return terminal_outcome::taken;
      case 3: return terminal_outcome::no_namespace;
      case 4: return terminal_outcome::no_session;
      default: return terminal_outcome::call_failed;
   }
}

}  // namespace jx::test
