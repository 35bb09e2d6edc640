#pragma once
// Runs an opener in a child process and brings back what it said. An opener that waits on a
// named pipe would hold the test forever; in a child, the parent sees that wait (a thread of the
// child waiting in the kernel for the pipe's other end, which nothing in these tests opens), ends
// the child and reads "it never answered". The verdict is what the child did, never how long it
// took: a loaded machine only makes the answer come later.
//
// A test that runs a call in a child records itself where BRIVON_CHILD_WAITING_TESTS names a
// file (scripts/test.sh names one for the default stage's tests): the stalled stage runs
// exactly the tests so recorded, slowed, so that what a slow child does is seen too.

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "recorded_tests.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace jx_test {

/// How a caller words what a call threw (such as "refused: " and its text).
using thrown_text = std::function<std::string(const std::exception&)>;

/// Whether a thread of process `pid` waits in the kernel on a pipe that nothing will serve: in
/// the open of a named pipe for its other end ("wait_for_partner"), or in a read of a pipe that
/// holds nothing ("pipe_read", "anon_pipe_read"; no call these tests make reads a pipe that
/// something writes to).
/// Where the kernel does not name a thread's wait, never: a child that waits then holds the
/// test until the test's own timeout ends it.
inline bool waits_on_a_pipe(pid_t pid) {
   std::error_code ec;
   const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
   for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "wchan");
      std::string where;
      if (!std::getline(in, where)) continue;
      // The kernel names a read's wait by its function, which its versions name apart.
      if (where == "wait_for_partner" || where.ends_with("pipe_read") || where.starts_with("pipe_wait")) return true;
   }
   return false;
}

/// The variable that names the file the running tests record themselves in.
inline constexpr const char* child_waiting_tests_variable = "BRIVON_CHILD_WAITING_TESTS";

/// Appends the running test to the file BRIVON_CHILD_WAITING_TESTS names (record_running_test).
inline void record_child_waiting_test() { record_running_test(child_waiting_tests_variable); }

/// What `call` returned in a child, or "never answered" when the child did not end normally
/// (ended because it waited on a pipe, or crashed). What it threw is worded by
/// `thrown` (without one, or for an exception of no standard class: "an unexpected exception").
/// The child's output pipe is read to its end before the child is reaped, so nothing of the
/// answer is lost.
inline std::string answer_in_child(const std::function<std::string()>& call, const thrown_text& thrown = {}) {
   record_child_waiting_test();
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
      // A child of a test that is ended never outlives it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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
   bool ended = false;
   for (;;) {
      // The period only says how often the child's waits are looked at; it decides nothing.
      pollfd p{out[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready == 0) {
         if (!ended && waits_on_a_pipe(pid)) {
            ::kill(pid, SIGKILL);
            ended = true;
         }
         continue;
      }
      if (ready < 0) {
         if (errno == EINTR) continue;
         break;
      }
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) said.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
   }
   ::close(out[0]);
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
   if (ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "never answered";
   return said;
}

}  // namespace jx_test
