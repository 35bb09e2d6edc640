// A snapshot whose read fails (EIO from a failing disk) at the very read a reader's test seam
// names: both commands run in a child of this process, where a system call filter fails every
// later read of that descriptor. The failure is told as a read error of the snapshot with the
// system's reason, never as a file cut short.

#include "actions/brivon_cli.hpp"
#include "actions/snapshot.hpp"
#include "program_run.hpp"

#include "../../../libraries/libjx/tests/failing_calls.hpp"

#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>

#include <jx/io/descriptor_stream.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

/// From its install on, every positional read of descriptor `fd`, by any thread, fails with EIO.
bool fail_reads_of(int fd) {
   sock_filter code[] = {
       BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
       BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
       BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
       BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pread64, 3, 0),
       BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_preadv, 2, 0),
       BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_preadv2, 1, 0),
       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
       BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
       BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 0, 1),
       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
   };
   sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
   return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
          ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

/// The seam's call (counted from 1) at which the reads start failing.
int fail_at = 1;
int calls = 0;
bool installed = false;
void step(int fd) {
   if (installed || ++calls != fail_at) return;
   installed = true;
   if (!fail_reads_of(fd)) ::_exit(77);
}

/// In a child: the snapshot command `words` run in-process, its standard error on `err_file`.
/// The child's status: 0 when the command failed, 1 when it succeeded, 2 when the seam was never
/// reached, 77 when no filter could be installed.
int run_in_child(const std::vector<std::string>& words, const fs::path& err_file, void (*install)()) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e < 0 || ::dup2(e, 2) != 2) ::_exit(3);
      install();
      CLI::BrivonApp app{"Brivon Command Line Utility", ""};
      app.require_subcommand();
      auto group = std::make_shared<snapshot_actions>();
      group->setup(app);
      std::vector<const char*> argv{"brivon-util"};
      for (const auto& w : words) argv.push_back(w.c_str());
      bool failed = false;
      try {
         app.parse(static_cast<int>(argv.size()), argv.data());
      } catch (const CLI::RuntimeError& x) {
         failed = x.get_exit_code() != 0;
      }
      std::fflush(stderr);
      ::_exit(!installed ? 2 : failed ? 0 : 1);
   }
   int status = 0;
   EXPECT_EQ(::waitpid(pid, &status, 0), pid);
   return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// A folder with the snapshots of golden/full_snapshots.py and a TMPDIR of its own, removed at the end.
class snapshot_read_errors : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-read-errors-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      fs::create_directories(dir / "tmp");
      if (!program_run::golden_writer_output("full_snapshots.py", dir)) GTEST_SKIP() << "python3 cannot write the snapshot";
      ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
   }
   void TearDown() override {
      ::unsetenv("TMPDIR");
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
   }
   fs::path dir;
};

TEST_F(snapshot_read_errors, a_failed_read_is_told_as_a_read_error_of_the_snapshot) {
   const std::string file = (dir / "v8.bin").generic_string();
   const std::string out = (dir / "out.json").string();

   struct run_case {
      const char* name;
      std::vector<std::string> words;
      int at;
      void (*install)();
   };
   const auto at_descriptor_read = [] { jx::test_hooks::before_descriptor_read = [](int fd, off_t) { step(fd); }; };
   const auto at_walk = [] {
      kc::test_hooks::before_snapshot_read = [](kc::snapshot_read_point where, int fd) {
         if (where == kc::snapshot_read_point::walk) step(fd);
      };
   };
   const auto at_rows = [] {
      kc::test_hooks::before_snapshot_read = [](kc::snapshot_read_point where, int fd) {
         if (where == kc::snapshot_read_point::rows) step(fd);
      };
   };
   const std::vector<run_case> cases = {
       // The first read of the first stream: the container's header, which the check before the
       // conversion reads (told as "the file ends before the snapshot does" when a failed read
       // was taken for the end).
       {"to-json, the check", {"snapshot", "to-json", "-i", file, "-o", out, "--db-size", "64"}, 1, at_descriptor_read},
       // The stream the controller loads the rows from: the check is behind.
       {"to-json, while loading", {"snapshot", "to-json", "-i", file, "-o", out, "--db-size", "64"}, 2, at_descriptor_read},
       {"info, at a section's lookup", {"snapshot", "info", file}, 2, at_walk},
       {"info, at the rows", {"snapshot", "info", file}, 1, at_rows},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fail_at = c.at;
      const fs::path err_file = dir / "err.txt";
      const int status = run_in_child(c.words, err_file, c.install);
      if (status == 77) GTEST_SKIP() << "no system call filter can be installed here";
      ASSERT_EQ(status, 0) << "2: the seam was not reached; 1: the command succeeded";
      const std::string err = program_run::read_file(err_file);
      EXPECT_NE(err.find("cannot read snapshot '" + file + "': Input/output error (reading at byte "), std::string::npos)
          << err;
      for (const char* cut : {"ends before", "end marker", "reaches past", "cut while", "the file ends at byte"})
         EXPECT_EQ(err.find(cut), std::string::npos) << cut << "\n" << err;
      EXPECT_FALSE(fs::exists(out));
      EXPECT_TRUE(fs::is_empty(dir / "tmp"));
   }
}

// A read of the snapshot that fails once, at the very first read of the file (the look at its
// chain of sections before the conversion), is tried again: the command goes on, and what fails
// later is told as itself, never as that read error. A read that keeps failing is told as the
// read error it is.
TEST_F(snapshot_read_errors, only_a_read_error_that_stands_is_told) {
   const std::string out = (dir / "out.json").string();

   static std::string failing_file;
   struct run_case {
      const char* name;
      const char* input;
      const char* db_size_mib;
      void (*install)();
      bool stands;       ///< whether the read error stays
      bool converts;
      std::string told;  ///< in the failure's words
   };
   const auto fail_once = [] {
      installed = true;
      if (!jx_test::fail_calls(jx_test::call_kind::read, failing_file, EIO, 1)) ::_exit(77);
   };
   const auto fail_always = [] {
      installed = true;
      if (!jx_test::fail_calls(jx_test::call_kind::read, failing_file, EIO, 1 << 30)) ::_exit(77);
   };
   const std::string io_error = std::string(std::strerror(EIO)) + " (reading at byte ";
   const std::vector<run_case> cases = {
       {"failed once, then a whole conversion", "v8.bin", "64", fail_once, false, true, ""},
       {"failed once, then a state database too small", "hostile-big.bin", "1", fail_once, false, false,
        "db storage not configured to have enough storage"},
       {"failing at every read", "v8.bin", "64", fail_always, true, false, "': " + io_error + "0)"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string file = (dir / c.input).generic_string();
      failing_file = "/" + std::string(c.input);
      const fs::path err_file = dir / "err.txt";
      const int status = run_in_child({"snapshot", "to-json", "-i", file, "-o", out, "--db-size", c.db_size_mib}, err_file,
                                      c.install);
      if (status == 77) GTEST_SKIP() << "this system does not let a process answer its own calls";
      const std::string err = program_run::read_file(err_file);
      ASSERT_EQ(status, c.converts ? 1 : 0) << err;
      if (c.converts) {
         EXPECT_TRUE(fs::exists(out)) << err;
      } else {
         const std::string told = c.stands ? "cannot read snapshot '" + file + c.told : c.told;
         EXPECT_NE(err.find(told), std::string::npos) << err;
         EXPECT_FALSE(fs::exists(out));
      }
      // Told only when it stands.
      if (!c.stands) {
         EXPECT_EQ(err.find(io_error), std::string::npos) << err;
      }
      EXPECT_TRUE(fs::is_empty(dir / "tmp"));
      fs::remove(out);
   }
}

}  // namespace
