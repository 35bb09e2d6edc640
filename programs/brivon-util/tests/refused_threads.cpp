// A thread the system will not give (a container's pids limit, a service account at its
// RLIMIT_NPROC) is no verdict on a log. Each command below runs on a whole log of large tolvane
// blocks, whose transaction roots are trees the merkle pool would split, with every thread it
// asks for refused (EAGAIN, as the kernel refuses it there): it either does its work as with
// threads, or it fails naming that cause; it never tells the whole log as a crash's cut, and
// prints no mend.

#include "call_tracer.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"
#include "support/large_tolvane_blocks.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using program_run::read_file;
using small_file_systems::contents;
using small_file_systems::failure_lines;

namespace {

const call_tracer::seccomp_filter thread_calls{std::vector<long>{long(SYS_clone), long(SYS_clone3)}};

struct traced_run {
   int status = -1;  ///< exit status; -1 when ended by a signal
   int refused = 0;  ///< threads refused
   std::string out, err;
};

/// Runs the program with `args` in `cwd`, traced, refusing every new thread with EAGAIN (clone3,
/// which new threads are made by, always; clone where it makes a thread).
traced_run run_without_threads(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& capture) {
   program_run::command_line line(args, {call_tracer::without_leak_checker()});
   const pid_t pid =
       call_tracer::start_program(line, cwd, capture / "stdout", capture / "stderr", true, &thread_calls);
   traced_run r;
   const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
      if (c.nr == SYS_clone3 || (c.nr == SYS_clone && (c.args[0] & CLONE_THREAD) != 0)) {
         ++r.refused;
         return call_tracer::decision::fail(EAGAIN);
      }
      return call_tracer::decision::run();
   });
   r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   r.out = read_file(capture / "stdout");
   r.err = read_file(capture / "stderr");
   return r;
}

size_t count_of(const std::string& text, const std::string& word) {
   size_t n = 0;
   for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
   return n;
}

class refused_threads : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-refused-threads-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = fs::canonical(tmpl);
      if (!call_tracer::tracing_allowed([] { return thread_calls.install(); }))
         GTEST_SKIP() << "this system does not let a process trace and filter its child (ptrace, seccomp)";
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(base, ec);
   }
   fs::path base;
};

TEST_F(refused_threads, a_whole_log_of_large_tolvane_blocks_is_read_whole_or_the_refused_thread_is_named) {
   constexpr uint32_t blocks = 6;
   const fs::path work = base / "work";
   // 300 receipts a block: each root a tree of more leaves than the pool's threshold.
   kc::test_support::write_blocks(work / "blocks", kc::test_support::large_tolvane_blocks(blocks, 300));
   const auto before = contents(work);
   struct row {
      const char* name;
      std::vector<std::string> args;
      bool prints_blocks;
   };
   for (const row& r : {row{"print-log", {"block-log", "--blocks-dir", "blocks", "print-log"}, true},
                        row{"print-log of a range", {"block-log", "--blocks-dir", "blocks", "print-log", "--first", "2",
                                                     "--last", "3"}, false},
                        row{"smoke-test", {"block-log", "--blocks-dir", "blocks", "smoke-test"}, false}}) {
      SCOPED_TRACE(r.name);
      const auto run = run_without_threads(r.args, work, base);
      ASSERT_NE(run.status, -1) << run.err;
      ASSERT_FALSE(run.status >= 201 && run.status <= 205) << "the traced command could not be started\n" << run.err;
      const std::string said = run.out + failure_lines(run.err);
      EXPECT_EQ(said.find("truncate"), std::string::npos) << "a mend is printed for a whole log:\n" << said;
      EXPECT_EQ(said.find("whole entr"), std::string::npos) << "a whole log is told as a cut one:\n" << said;
      EXPECT_EQ(said.find("ormatting is incorrect"), std::string::npos) << "a whole log is told as damaged:\n" << said;
      if (run.status == 0) {
         if (r.prints_blocks) { EXPECT_EQ(count_of(run.out, "\"ref_block_prefix\""), blocks) << run.out; }
      } else {
         EXPECT_NE(said.find(std::strerror(EAGAIN)), std::string::npos) << "the refused thread is not named:\n" << said;
      }
      EXPECT_EQ(contents(work), before) << "a reading command changed the folder";
   }
}

}  // namespace
