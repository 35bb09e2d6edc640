// The child-answer helper of the tests: what it brings back from a child that answers, however
// slowly, and that it ends a child that waits on a pipe which nothing serves, by what the child
// waits for and never by the time it took.

#include "child_answer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

/// Computes for `ms` milliseconds of the calling thread's own time.
void compute_for(long ms) {
   timespec used{};
   do {
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
   } while (used.tv_sec * 1000 + used.tv_nsec / 1'000'000 < ms);
}

TEST(answer_in_child, brings_back_what_the_child_said_and_ends_one_that_waits_on_a_pipe) {
   const fs::path dir = fs::temp_directory_path() / ("child-answer-" + std::to_string(::getpid()));
   fs::create_directories(dir);
   const fs::path fifo = dir / "pipe";
   ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
   struct answer_case {
      const char* what;
      std::function<std::string()> call;
      std::string said;
   };
   const answer_case cases[] = {
      {"an answer", [] { return std::string("the answer"); }, "the answer"},
      {"an answer after a long computation",
       [] {
          compute_for(300);
          return std::string("late");
       },
       "late"},
      {"an exception, worded by the caller", []() -> std::string { throw std::runtime_error("refused"); },
       "worded: refused"},
      {"a crash", []() -> std::string { std::abort(); }, "never answered"},
      {"an open of a named pipe for reading, which waits for a writer",
       [&] { return std::string(::open(fifo.c_str(), O_RDONLY) >= 0 ? "opened" : "not opened"); }, "never answered"},
      {"a read of a named pipe opened for reading and writing",
       [&] {
          const int fd = ::open(fifo.c_str(), O_RDWR);
          char byte = 0;
          return std::string(fd >= 0 && ::read(fd, &byte, 1) == 1 ? "read" : "not read");
       },
       "never answered"},
      {"a read of a pipe whose writer the child holds itself",
       [] {
          int p[2];
          char byte = 0;
          return std::string(::pipe(p) == 0 && ::read(p[0], &byte, 1) == 1 ? "read" : "not read");
       },
       "never answered"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(jx_test::answer_in_child(c.call, [](const std::exception& e) { return std::string("worded: ") + e.what(); }),
                c.said);
   }
   std::error_code ec;
   fs::remove_all(dir, ec);
}

}  // namespace
