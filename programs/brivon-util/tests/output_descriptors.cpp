// An output that is the file of the program's standard output, however it is named: the plain
// "/dev/stdout", "/proc/<the program's pid>/fd/1", or a symbolic link to either. It is written
// through that descriptor: a file the shell opened with `>` gets the output, one opened with
// `>>` keeps what it held and gets the output after it, and neither is renamed over nor
// replaced. A closed standard output fails with its reason; the output is never taken by a
// /dev/null opened anew.

#include "generated_logs.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using program_run::read_file;

namespace {

/// How the program's standard output is given to it.
enum class standard_output { truncated, appended, closed };

struct ended {
   bool exited = false;
   int status = -1;
   std::string err;
};

/// Runs the program with `args`, in which "{pid}" stands for its own process id, with its
/// standard output on `out` as `how` says (opened as the shell's `>` or `>>` do, or closed).
ended run_on(std::vector<std::string> args, const fs::path& work, standard_output how, const fs::path& out) {
   const fs::path err_file = work / ".stderr";
   const pid_t pid = ::fork();
   if (pid == 0) {
      const std::string own = std::to_string(::getpid());
      for (auto& a : args)
         if (const auto at = a.find("{pid}"); at != std::string::npos) a.replace(at, 5, own);
      const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e < 0 || ::dup2(e, 2) < 0) ::_exit(202);
      if (how == standard_output::closed) {
         ::close(1);
      } else {
         const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | (how == standard_output::appended ? O_APPEND : O_TRUNC), 0600);
         if (o < 0 || ::dup2(o, 1) < 0) ::_exit(206);
         if (o != 1) ::close(o);
      }
      if (::chdir(work.c_str()) != 0) ::_exit(204);
      ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
      program_run::command_line line(args);
      ::execv(BRIVON_UTIL_BINARY, line.argv());
      ::_exit(203);
   }
   ended r;
   int wstatus = 0;
   EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
   r.exited = WIFEXITED(wstatus);
   r.status = r.exited ? WEXITSTATUS(wstatus) : -1;
   r.err = read_file(err_file);
   return r;
}

ino_t inode_of(const fs::path& p) {
   struct stat st {};
   return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

/// The names in `d` (not below it).
std::set<std::string> names_in(const fs::path& d) {
   std::set<std::string> names;
   for (const auto& e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
   return names;
}

class output_descriptors : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-output-descriptors-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      fs::create_directories(dir / "tmp");
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir, ec);
   }
   fs::path dir;
};

TEST_F(output_descriptors, an_output_that_is_standard_output_by_any_name_is_written_through_it) {
   const fs::path blocks = dir / "blocks";
   generated_logs::write_log(blocks, 1, 5);
   const std::optional<std::string> snapshots = program_run::golden_writer_output("full_snapshots.py", dir);
   const std::string snapshot = (dir / "v8.bin").string();
   fs::create_symlink("/dev/stdout", dir / "to-dev-stdout");
   fs::create_symlink("/proc/self/fd/1", dir / "to-proc-self");

   struct command {
      std::string name;
      std::vector<std::string> args;  ///< followed by "-o" and the output's name
      bool needs_snapshot = false;
   };
   const std::vector<command> commands = {
      {"print-log", {"block-log", "print-log", "--blocks-dir", blocks.string()}},
      {"to-json", {"snapshot", "to-json", "-i", snapshot}, true},
   };
   const std::vector<std::string> names = {
      "/dev/stdout",
      "/proc/{pid}/fd/1",
      (dir / "to-dev-stdout").string(),
      (dir / "to-proc-self").string(),
   };
   const std::string earlier = "what the shell wrote before\n";

   for (const auto& c : commands) {
      if (c.needs_snapshot && !snapshots) {
         std::cout << "[ SKIPPED  ] " << c.name << ": python3 cannot write the snapshot\n";
         continue;
      }
      // What the command writes to a file of its own.
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-o", (dir / "expected.json").string()});
      const auto plain = program_run::run_brivon_util(args, dir, {.cwd = dir, .tmpdir = dir / "tmp"});
      ASSERT_EQ(plain.status, 0) << plain.err;
      const std::string expected = read_file(dir / "expected.json");
      ASSERT_FALSE(expected.empty());
      fs::remove(dir / "expected.json");
      const std::set<std::string> there = names_in(dir);

      for (const auto& name : names) {
         args = c.args;
         args.insert(args.end(), {"-o", name});
         for (const auto how : {standard_output::truncated, standard_output::appended, standard_output::closed}) {
            SCOPED_TRACE(c.name + " -o " + name +
                         (how == standard_output::truncated  ? " >file"
                          : how == standard_output::appended ? " >>file"
                                                             : " with standard output closed"));
            const fs::path out = dir / "stdout.txt";
            fs::remove(out);
            if (how != standard_output::closed) program_run::write_file(out, how == standard_output::appended ? earlier : "");
            const ino_t before = how == standard_output::closed ? 0 : inode_of(out);
            const auto r = run_on(args, dir, how, out);
            EXPECT_TRUE(r.exited) << r.err;
            if (how == standard_output::closed) {
               EXPECT_EQ(r.status, 255) << r.err;
               EXPECT_NE(r.err.find(std::strerror(EBADF)), std::string::npos) << "no reason in words:\n" << r.err;
               EXPECT_FALSE(fs::exists(out));
            } else {
               EXPECT_EQ(r.status, 0) << r.err;
               // The very file the shell opened, not one renamed over its name.
               EXPECT_EQ(inode_of(out), before);
               EXPECT_EQ(read_file(out), (how == standard_output::appended ? earlier : "") + expected);
            }
            // The links are left as they were, and nothing is made beside them.
            EXPECT_TRUE(fs::is_symlink(dir / "to-dev-stdout"));
            EXPECT_TRUE(fs::is_symlink(dir / "to-proc-self"));
            EXPECT_EQ(fs::read_symlink(dir / "to-dev-stdout"), "/dev/stdout");
            std::set<std::string> made = names_in(dir);
            for (const auto& n : there) made.erase(n);
            made.erase("stdout.txt");
            EXPECT_TRUE(made.empty()) << *made.begin() << " was made";
            EXPECT_TRUE(fs::is_empty(dir / "tmp"));
         }
      }
   }
}

}  // namespace
