#pragma once
// A test records itself, as it runs, in a list that a later stage of CI runs again under the
// conditions it is about (child_answer.hpp: the tests that run a call in a child, slowed). The
// list is the file a variable names (scripts/test.sh names it for the default stage's tests
// alone), so that a stage runs what the tests asked for, never a hand-kept list that could miss
// one.

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace jx_test {

/// Appends the running test to the file `variable` names (nothing where it is unset): a line of
/// its full name, as --gtest_filter takes it (a typed or parameterized test's prefix, suite and
/// index included), a space and the program (/proc/self/exe). Outside a test (a suite's set-up)
/// it records the suite's tests, and outside a suite the whole program. A line goes once per
/// file and test of a process, in one write to a file opened O_APPEND, so the lines of test
/// processes that record at once never mix; a program run again appends its lines again, and
/// the stage reads each once. A line that cannot be written fails the test: a test missing from
/// the list would never run there, and nothing would say so. Only the test process records: in
/// a forked child (async-signal-safe there) it does nothing.
/// The test program's own process: a forked child that asks (a helper called there) records nothing.
inline const pid_t test_process = ::getpid();

inline void record_running_test(const char* variable) {
   if (::getpid() != test_process) return;
   const char* file = std::getenv(variable);
   if (file == nullptr) return;
   if (*file == '\0') {
      ADD_FAILURE() << variable << " is set but names no file";
      return;
   }
   const auto* unit = ::testing::UnitTest::GetInstance();
   std::string name = "*";
   if (const auto* test = unit->current_test_info()) name = std::string(test->test_suite_name()) + "." + test->name();
   else if (const auto* suite = unit->current_test_suite()) name = std::string(suite->name()) + ".*";
   char program[PATH_MAX];
   const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program);
   if (length <= 0 || static_cast<std::size_t>(length) >= sizeof program) {
      ADD_FAILURE() << "cannot record " << name << " in " << file << ": /proc/self/exe: "
                    << (length < 0 ? std::strerror(errno) : "no path of the program");
      return;
   }
   const std::string path(program, static_cast<std::size_t>(length));
   if (path.find('\n') != std::string::npos) {
      ADD_FAILURE() << "cannot record " << name << " in " << file << ": the program's path holds a line break";
      return;
   }
   const std::string line = name + " " + path + "\n";
   static std::mutex guard;
   static std::set<std::string> recorded;
   const std::lock_guard<std::mutex> held(guard);
   if (recorded.contains(file + std::string("\n") + line)) return;
   const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
   if (fd < 0) {
      ADD_FAILURE() << "cannot record " << name << " in " << file << ": " << std::strerror(errno);
      return;
   }
   ssize_t written;
   while ((written = ::write(fd, line.data(), line.size())) < 0 && errno == EINTR) {}
   const int write_error = errno;
   const bool closed = ::close(fd) == 0;
   if (written != static_cast<ssize_t>(line.size()) || !closed) {
      ADD_FAILURE() << "cannot record " << name << " in " << file << ": "
                    << (written < 0 ? std::strerror(write_error) : !closed ? std::strerror(errno) : "a short write");
      return;
   }
   recorded.insert(file + std::string("\n") + line);
}

}  // namespace jx_test
