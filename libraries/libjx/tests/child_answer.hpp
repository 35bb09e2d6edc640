#pragma once
// Runs an opener in a child process and brings back what it said. An opener that waits on a
// named pipe would hold the test forever; in a child, a generous watchdog ends it and the test
// reads "it never answered". The verdict is what the child said, never how long it took.

#include <cerrno>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace jx_test {

/// How a caller words what a call threw (such as "refused: " and its text).
using thrown_text = std::function<std::string(const std::exception&)>;

/// What `call` returned in a child, or "never answered" when the child did not end normally
/// (killed by the two-minute watchdog while it waited, or crashed). What it threw is worded by
/// `thrown` (without one, or for an exception of no standard class: "an unexpected exception").
/// The child's output pipe is read to its end before the child is reaped, so nothing of the
/// answer is lost.
inline std::string answer_in_child(const std::function<std::string()>& call, const thrown_text& thrown = {}) {
   int out[2];
   if (::pipe(out) != 0) return "no pipe";
   const pid_t pid = ::fork();
   if (pid < 0) {
      ::close(out[0]);
      ::close(out[1]);
      return "no child";
   }
   if (pid == 0) {
      ::close(out[0]);
      // Only an open that waits on a pipe for ever reaches this: a refusal comes at once, and
      // no loaded machine takes two minutes for one.
      ::alarm(120);
      std::string said;
      try {
         said = call();
      } catch (const std::exception& e) {
         try {
            said = thrown ? thrown(e) : "an unexpected exception";
         } catch (...) {
            said = "an unexpected exception";
         }
      } catch (...) {
         said = "an unexpected exception";
      }
      for (std::size_t at = 0; at < said.size();) {
         const ssize_t n = ::write(out[1], said.data() + at, said.size() - at);
         if (n <= 0) break;
         at += static_cast<std::size_t>(n);
      }
      ::_exit(0);
   }
   ::close(out[1]);
   std::string said;
   char buf[512];
   for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (n > 0) said.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
   }
   ::close(out[0]);
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "never answered";
   return said;
}

}  // namespace jx_test
