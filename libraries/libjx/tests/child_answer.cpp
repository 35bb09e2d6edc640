// The child-answer helper of the tests: what it brings back from a child that answers, however
// slowly, and that it ends a child that waits on a pipe which nothing serves, by what the child
// waits for and never by the time it took; and that a test which runs a call in a child records
// its full name and program for the stalled stage.

#include "child_answer.hpp"
#include "verdict_marks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// The tests below run a call in a child, each of a kind of GoogleTest name; the last one runs
// them in a process of their own and reads what they recorded.
std::string answered() {
   return jx_test::answer_in_child([] { return std::string("answered"); });
}

TEST(recorded_plain, calls_twice) {
   EXPECT_EQ(answered(), "answered");
   EXPECT_EQ(answered(), "answered");
}

TEST(recorded_plain, runs_no_call_in_a_child) {
   EXPECT_EQ(std::string("answered"), "answered");
}

template <class T>
struct recorded_typed : ::testing::Test {};
using recorded_types = ::testing::Types<int, char>;
TYPED_TEST_SUITE(recorded_typed, recorded_types);
TYPED_TEST(recorded_typed, each) {
   EXPECT_EQ(answered(), "answered");
}

template <class T>
struct recorded_typed_p : ::testing::Test {};
TYPED_TEST_SUITE_P(recorded_typed_p);
TYPED_TEST_P(recorded_typed_p, each) {
   EXPECT_EQ(answered(), "answered");
}
REGISTER_TYPED_TEST_SUITE_P(recorded_typed_p, each);
INSTANTIATE_TYPED_TEST_SUITE_P(rows, recorded_typed_p, recorded_types);

struct recorded_param : ::testing::TestWithParam<int> {};
TEST_P(recorded_param, each) {
   EXPECT_EQ(answered(), "answered");
}
INSTANTIATE_TEST_SUITE_P(rows, recorded_param, ::testing::Values(1, 2));

// A call in a suite's set-up runs before any of its tests: the whole suite waits on it.
struct recorded_suite_set_up : ::testing::Test {
   static void SetUpTestSuite() { answer = answered(); }
   static inline std::string answer;
};
TEST_F(recorded_suite_set_up, reads_what_its_set_up_brought_back) {
   EXPECT_EQ(answer, "answered");
}

constexpr const char* recorded_tests = "recorded_*:rows/recorded_*";
// The variable scripts/test.sh sets for the default stage's tests.
constexpr const char* list_variable = "BRIVON_CHILD_WAITING_TESTS";

/// This program's path, as the kernel names it.
std::string this_program() {
   char path[PATH_MAX];
   const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
   return n > 0 && static_cast<std::size_t>(n) < sizeof path ? std::string(path, static_cast<std::size_t>(n)) : "";
}

/// Runs this program's recorded_* tests with BRIVON_CHILD_WAITING_TESTS set to `list` (or
/// unset: nullopt), its output in `output`; its exit status, or -1.
int run_recorded_tests(const std::optional<std::string>& list, const fs::path& output) {
   const std::string program = this_program();
   const std::string filter = std::string("--gtest_filter=") + recorded_tests;
   const pid_t pid = ::fork();
   if (pid < 0) return -1;
   if (pid == 0) {
      // This run's own report, shards and repeats are not the inner run's.
      for (const char* own : {"GTEST_OUTPUT", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "GTEST_REPEAT"})
         ::unsetenv(own);
      if (list) ::setenv(list_variable, list->c_str(), 1);
      else ::unsetenv(list_variable);
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
      ::execl(program.c_str(), program.c_str(), filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
   }
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
   std::ifstream in(path);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

TEST(child_waiting_tests, each_test_that_runs_a_call_in_a_child_records_its_full_name_and_program_once) {
   const fs::path dir = fs::temp_directory_path() / ("child-waiting-" + std::to_string(::getpid()));
   fs::remove_all(dir);
   fs::create_directories(dir);
   const std::string program = this_program();
   ASSERT_FALSE(program.empty());
   const fs::path list = dir / "list";
   // Run twice, as a program is run once for each of its tests: each run appends its own lines.
   for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(run_recorded_tests(list.string(), dir / "output"), 0) << jx_test::quoted_run(read_file(dir / "output"));
   }
   std::map<std::string, int> lines;
   std::istringstream text(read_file(list));
   for (std::string line; std::getline(text, line);) ++lines[line];
   std::map<std::string, int> expected;
   for (const char* name : {"recorded_plain.calls_twice", "recorded_typed/0.each", "recorded_typed/1.each",
                            "rows/recorded_typed_p/0.each", "rows/recorded_typed_p/1.each", "rows/recorded_param.each/0",
                            "rows/recorded_param.each/1", "recorded_suite_set_up.*"}) {
      expected[name + (" " + program)] = 2;
   }
   EXPECT_EQ(lines, expected) << read_file(list);
   EXPECT_TRUE(read_file(list).ends_with('\n')) << "the last line is cut short";

   // Unset, nothing is recorded; set but empty, or naming a file that cannot be made, the tests fail.
   fs::remove(list);
   EXPECT_EQ(run_recorded_tests(std::nullopt, dir / "output"), 0) << jx_test::quoted_run(read_file(dir / "output"));
   EXPECT_FALSE(fs::exists(list));
   EXPECT_NE(run_recorded_tests(std::string(), dir / "output"), 0);
   EXPECT_NE(read_file(dir / "output").find("BRIVON_CHILD_WAITING_TESTS is set but names no file"), std::string::npos)
       << jx_test::quoted_run(read_file(dir / "output"));
   const fs::path unmade = dir / "no-such-folder" / "list";
   EXPECT_NE(run_recorded_tests(unmade.string(), dir / "output"), 0);
   EXPECT_NE(read_file(dir / "output").find("cannot record recorded_plain.calls_twice in " + unmade.string() + ": " +
                                            std::strerror(ENOENT)),
             std::string::npos)
       << jx_test::quoted_run(read_file(dir / "output"));
   std::error_code ec;
   fs::remove_all(dir, ec);
}

}  // namespace
