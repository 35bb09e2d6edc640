// An output that is the file of the program's standard output, however it is named: the plain
// "/dev/stdout", "/proc/<the program's pid>/fd/1", or a symbolic link to either. It is written
// through that descriptor: a file the shell opened with `>` gets the output, one opened with
// `>>` keeps what it held and gets the output after it, and neither is renamed over nor
// replaced. A closed standard output fails with its reason; the output is never taken by a
// /dev/null opened anew.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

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
enum class standard_output { truncated, appended, piped, closed };

struct ended {
   bool exited = false;
   int status = -1;
   std::string err;
   std::string piped;  ///< what came through the pipe, for standard_output::piped
};

/// Runs the program with `args`, in which "{pid}" stands for its own process id, with its
/// standard output on `out` as `how` says (opened as the shell's `>` or `>>` do, a pipe as
/// `| cat` gives, or closed), and its standard error closed when `close_standard_error`.
ended run_on(std::vector<std::string> args, const fs::path& work, standard_output how, const fs::path& out,
             bool close_standard_error = false) {
   const fs::path err_file = work / ".stderr";
   fs::remove(err_file);
   int pipe_ends[2] = {-1, -1};
   if (how == standard_output::piped && ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return {};
   }
   const char* program = program_run::program().path.c_str();
   const pid_t pid = ::fork();
   if (pid == 0) {
      const std::string own = std::to_string(::getpid());
      for (auto& a : args)
         for (auto at = a.find("{pid}"); at != std::string::npos; at = a.find("{pid}")) a.replace(at, 5, own);
      if (close_standard_error) {
         ::close(2);
      } else {
         const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         if (e < 0 || ::dup2(e, 2) < 0) ::_exit(202);
      }
      if (how == standard_output::closed) {
         ::close(1);
      } else if (how == standard_output::piped) {
         if (::dup2(pipe_ends[1], 1) != 1) ::_exit(206);
      } else {
         const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | (how == standard_output::appended ? O_APPEND : O_TRUNC), 0600);
         if (o < 0 || ::dup2(o, 1) < 0) ::_exit(206);
         if (o != 1) ::close(o);
      }
      if (::chdir(work.c_str()) != 0) ::_exit(204);
      ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
      program_run::command_line line(args);
      ::execv(program, line.argv());
      ::_exit(203);
   }
   ended r;
   if (how == standard_output::piped) {
      ::close(pipe_ends[1]);
      char buf[4096];
      for (ssize_t n; (n = ::read(pipe_ends[0], buf, sizeof buf)) != 0;) {
         if (n < 0 && errno == EINTR) continue;
         if (n < 0) break;
         r.piped.append(buf, static_cast<size_t>(n));
      }
      ::close(pipe_ends[0]);
   }
   int wstatus = 0;
   EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
   r.exited = WIFEXITED(wstatus);
   r.status = r.exited ? WEXITSTATUS(wstatus) : -1;
   if (fs::exists(err_file)) r.err = read_file(err_file);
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
   fs::create_symlink("/proc/thread-self/fd/1", dir / "to-thread-self");

   struct command {
      std::string name;
      std::vector<std::string> args;  ///< followed by "-o" and the output's name
      bool needs_snapshot = false;
   };
   const std::vector<command> commands = {
      {"print-log", {"block-log", "print-log", "--blocks-dir", blocks.string()}},
      {"to-json", {"snapshot", "to-json", "-i", snapshot}, true},
      // Their note of where the output went is no part of it: it goes elsewhere.
      {"genesis", {"block-log", "genesis", "--blocks-dir", blocks.string()}},
      {"build-info", {"chain-state", "build-info"}},
   };
   const std::vector<std::string> names = {
      "/dev/stdout",
      "/dev/fd/1",
      "/proc/self/fd/1",
      "/proc/{pid}/fd/1",
      (dir / "to-dev-stdout").string(),
      (dir / "to-proc-self").string(),
      // A thread's names of the descriptor, whose link text ("pipe:[N]") is no path.
      "/proc/thread-self/fd/1",
      "/proc/{pid}/task/{pid}/fd/1",
      (dir / "to-thread-self").string(),
   };
   const std::string earlier = "what the shell wrote before\n";

   for (const auto& c : commands) {
      if (c.needs_snapshot && !snapshots) {
         jx_test::row_not_run(c.name, "python3 cannot write the snapshot");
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
         for (const auto how : {standard_output::truncated, standard_output::appended, standard_output::piped,
                                standard_output::closed}) {
            SCOPED_TRACE(c.name + " -o " + name +
                         (how == standard_output::truncated  ? " >file"
                          : how == standard_output::appended ? " >>file"
                          : how == standard_output::piped    ? " | cat"
                                                             : " with standard output closed"));
            const fs::path out = dir / "stdout.txt";
            fs::remove(out);
            const bool to_file = how == standard_output::truncated || how == standard_output::appended;
            if (to_file) program_run::write_file(out, how == standard_output::appended ? earlier : "");
            const ino_t before = to_file ? inode_of(out) : 0;
            const auto r = run_on(args, dir, how, out);
            EXPECT_TRUE(r.exited) << r.err;
            if (how == standard_output::closed) {
               EXPECT_EQ(r.status, 255) << r.err;
               EXPECT_NE(r.err.find(std::strerror(EBADF)), std::string::npos) << "no reason in words:\n" << r.err;
               EXPECT_FALSE(fs::exists(out));
            } else if (how == standard_output::piped) {
               EXPECT_EQ(r.status, 0) << r.err;
               EXPECT_EQ(r.piped, expected);
               EXPECT_FALSE(fs::exists(out));
            } else {
               EXPECT_EQ(r.status, 0) << r.err;
               // The very file the shell opened, not one renamed over its name.
               EXPECT_EQ(inode_of(out), before);
               EXPECT_TRUE(jx_test::same_bytes(read_file(out),
                   (how == standard_output::appended ? earlier : "") + expected));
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

// make-index's output is a regular file replaced whole, or, like every other output, a device or
// a descriptor written in place: `-o /dev/null` discards the index, `-o /dev/stdout` gives it to
// whatever standard output is.
TEST_F(output_descriptors, an_index_to_a_device_or_standard_output_is_written_in_place) {
   const fs::path blocks = dir / "blocks";
   generated_logs::write_log(blocks, 1, 40);
   const auto plain = program_run::run_brivon_util(
       {"block-log", "make-index", "--blocks-dir", blocks.string(), "-o", (dir / "expected.index").string()}, dir,
       {.cwd = dir, .tmpdir = dir / "tmp"});
   ASSERT_EQ(plain.status, 0) << plain.err;
   const std::string expected = read_file(dir / "expected.index");
   ASSERT_EQ(expected.size(), 40u * 8);
   fs::remove(dir / "expected.index");
   const std::string index_before = read_file(blocks / "blocks.index");
   const std::set<std::string> there = names_in(dir);
   for (const std::string name : {"/dev/null", "/dev/stdout", "/dev/fd/1", "/proc/thread-self/fd/1"}) {
      for (const auto how : {standard_output::truncated, standard_output::appended, standard_output::piped}) {
         SCOPED_TRACE("make-index -o " + name +
                      (how == standard_output::truncated  ? " >file"
                       : how == standard_output::appended ? " >>file"
                                                          : " | cat"));
         const fs::path out = dir / "stdout.txt";
         fs::remove(out);
         if (how != standard_output::piped) program_run::write_file(out, how == standard_output::appended ? "kept\n" : "");
         const auto r = run_on({"block-log", "make-index", "--blocks-dir", blocks.string(), "-o", name}, dir, how, out);
         EXPECT_TRUE(r.exited) << r.err;
         EXPECT_EQ(r.status, 0) << r.err;
         const std::string got = how == standard_output::piped ? r.piped : read_file(out);
         const std::string kept = how == standard_output::appended ? "kept\n" : "";
         EXPECT_EQ(got, name == "/dev/null" ? kept : kept + expected);
         EXPECT_TRUE(jx_test::same_bytes(read_file(blocks / "blocks.index"), index_before));
         std::set<std::string> made = names_in(dir);
         for (const auto& n : there) made.erase(n);
         made.erase("stdout.txt");
         EXPECT_TRUE(made.empty()) << *made.begin() << " was made";
         EXPECT_TRUE(fs::is_empty(dir / "tmp"));
      }
   }
}

// A standard descriptor closed when the program started stands for no file: an output named
// by it fails, and one named otherwise (/dev/null) is written where it is named, whatever
// descriptor 1 and 2 are.
TEST_F(output_descriptors, a_closed_standard_descriptor_takes_no_output_and_hides_no_other) {
   const fs::path blocks = dir / "blocks";
   generated_logs::write_log(blocks, 1, 5);
   const std::optional<std::string> snapshots = program_run::golden_writer_output("full_snapshots.py", dir);
   const struct {
      std::string name;
      std::vector<std::string> args;  ///< followed by "-o" and the output's name
      bool needs_snapshot = false;
   } commands[] = {
      {"print-log", {"block-log", "print-log", "--blocks-dir", blocks.string()}},
      {"to-json", {"snapshot", "to-json", "-i", (dir / "v8.bin").string()}, true},
      {"genesis", {"block-log", "genesis", "--blocks-dir", blocks.string()}},
      {"build-info", {"chain-state", "build-info"}},
   };
   const struct {
      const char* output;
      bool standard_output_closed;  ///< else standard error is closed
      bool written;                 ///< the output goes where it is named; else the command fails
   } rows[] = {
      {"/dev/null", true, true},
      {"/dev/null", false, true},
      {"/dev/stderr", false, false},
      {"/dev/fd/2", false, false},
      {"/proc/self/fd/2", false, false},
      {"/dev/stdout", true, false},
   };
   for (const auto& c : commands) {
      if (c.needs_snapshot && !snapshots) {
         jx_test::row_not_run(c.name, "python3 cannot write the snapshot");
         continue;
      }
      for (const auto& row : rows) {
         SCOPED_TRACE(c.name + " -o " + row.output +
                      (row.standard_output_closed ? " with standard output closed" : " with standard error closed"));
         std::vector<std::string> args = c.args;
         args.insert(args.end(), {"-o", row.output});
         const fs::path out = dir / "stdout.txt";
         fs::remove(out);
         const auto r = run_on(args, dir, row.standard_output_closed ? standard_output::closed : standard_output::truncated,
                               out, !row.standard_output_closed);
         EXPECT_TRUE(r.exited) << r.err;
         if (row.written) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
         } else {
            // Its words have nowhere to go when standard error is closed: the status tells.
            EXPECT_EQ(r.status, 255) << r.err;
            if (row.standard_output_closed) {
               EXPECT_NE(r.err.find(std::strerror(EBADF)), std::string::npos) << "no reason in words:\n" << r.err;
            }
         }
         // Standard output holds no output that was meant for another descriptor.
         if (!row.standard_output_closed) {
            EXPECT_TRUE(read_file(out).empty() || row.written) << read_file(out);
         }
         EXPECT_TRUE(fs::is_empty(dir / "tmp"));
      }
   }
}

}  // namespace
