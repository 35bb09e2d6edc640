// The standard streams as operands and as outputs: "-" is standard output for every writer and
// standard input for every reader, as POSIX and GNU tools take it, and never a file named "-";
// an output that is standard error's own file holds the data alone, without the program's log
// lines; and an output written in place whose whole content is first made in the temporary
// folder names that folder (TMPDIR) when it has no room.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;
using program_run::read_file;

namespace {

/// In the child: standard input put on the descriptor the context points at.
bool stdin_on(const void* context) {
   const int fd = *static_cast<const int*>(context);
   return ::dup2(fd, 0) == 0;
}

/// Runs the program with its standard input reading `input` through a pipe.
program_run::run_result run_with_input(const std::vector<std::string>& args, const fs::path& dir,
                                       const std::string& input) {
   int p[2];
   if (::pipe2(p, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return {};
   }
   EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
   ::close(p[1]);
   const int read_end = p[0];
   auto r = program_run::run_brivon_util(args, dir,
                                         {.cwd = dir, .tmpdir = dir / "tmp", .before_start = stdin_on, .context = &read_end});
   ::close(p[0]);
   return r;
}

/// In the child: standard input opened on the file the context names.
bool stdin_from_file(const void* context) {
   const int fd = ::open(static_cast<const char*>(context), O_RDONLY);
   return fd >= 0 && ::dup2(fd, 0) == 0;
}

class standard_streams : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-standard-streams-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      fs::create_directories(dir / "tmp");
      blocks = dir / "blocks";
      generated_logs::write_log(blocks, 1, 20);
      snapshots = program_run::golden_writer_output("full_snapshots.py", dir);
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir, ec);
   }

   program_run::run_result run(const std::vector<std::string>& args) {
      return program_run::run_brivon_util(args, dir, {.cwd = dir, .tmpdir = dir / "tmp"});
   }

   struct writer {
      std::string name;
      std::vector<std::string> args;  ///< followed by the output option and its value
      bool needs_snapshot = false;
   };
   std::vector<writer> writers() const {
      return {
         {"print-log", {"block-log", "print-log", "--blocks-dir", blocks.string(), "-o"}},
         {"make-index", {"block-log", "make-index", "--blocks-dir", blocks.string(), "-o"}},
         {"genesis", {"block-log", "genesis", "--blocks-dir", blocks.string(), "-o"}},
         {"build-info", {"chain-state", "build-info", "-o"}},
         {"to-json", {"snapshot", "to-json", "-i", (dir / "v8.bin").string(), "-o"}, true},
      };
   }

   fs::path dir, blocks;
   std::optional<std::string> snapshots;
};

TEST_F(standard_streams, a_dash_is_standard_output_for_every_writer) {
   for (const auto& w : writers()) {
      SCOPED_TRACE(w.name + " -o -");
      if (w.needs_snapshot && !snapshots) {
         jx_test::row_not_run(w.name, "python3 cannot write the snapshot");
         continue;
      }
      std::vector<std::string> args = w.args;
      args.push_back("/dev/stdout");
      const auto named = run(args);
      ASSERT_EQ(named.status, 0) << named.err;
      ASSERT_FALSE(named.out.empty());
      args.back() = "-";
      const auto dash = run(args);
      EXPECT_EQ(dash.status, 0) << dash.err;
      EXPECT_EQ(dash.out, named.out);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "-"))) << "a file named - was made";
      EXPECT_TRUE(fs::is_empty(dir / "tmp"));
   }
}

TEST_F(standard_streams, a_key_file_named_dash_is_standard_output) {
   const auto r = run({"bls", "create", "key", "-f", "-"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "-"))) << "the private key was put into a file named -";
   // The three lines alone, as --to-console prints them: no "saving keys to" before them.
   ASSERT_EQ(r.out.rfind("Private key: PVT_BLS_", 0), 0u) << r.out;
   const size_t second = r.out.find("\nPublic key: PUB_BLS_");
   ASSERT_NE(second, std::string::npos) << r.out;
   EXPECT_NE(r.out.find("\nProof of Possession: SIG_BLS_", second), std::string::npos) << r.out;
   EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
   // Both ways at once is still one too many.
   const auto both = run({"bls", "create", "key", "-f", "-", "--to-console"});
   EXPECT_EQ(both.status, 255);
   EXPECT_NE(both.err.find("Only one of"), std::string::npos) << both.err;
}

TEST_F(standard_streams, a_dash_is_standard_input_for_every_reader) {
   // A private key handed over through a pipe.
   const auto key = run({"bls", "create", "key", "--to-console"});
   ASSERT_EQ(key.status, 0) << key.err;
   const std::string first_line = key.out.substr(0, key.out.find('\n'));
   const std::string key_text = first_line.substr(std::string("Private key: ").size());
   const auto pop = run_with_input({"bls", "create", "pop", "-f", "-"}, dir, key_text);
   EXPECT_EQ(pop.status, 0) << pop.err;
   const size_t public_line = key.out.find("Public key: ");
   const size_t proof_line = key.out.find("Proof of Possession: ");
   EXPECT_EQ(pop.out, key.out.substr(proof_line) + key.out.substr(public_line, proof_line - public_line));
   EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "-")));
   // The key file's own rules hold for standard input too.
   const auto two_lines = run_with_input({"bls", "create", "pop", "-f", "-"}, dir, key_text + "\n");
   EXPECT_EQ(two_lines.status, 255);
   EXPECT_NE(two_lines.err.find("contains more than one line"), std::string::npos) << two_lines.err;

   if (!snapshots) {
      jx_test::row_not_run("snapshot readers", "python3 cannot write the snapshot");
      return;
   }
   // A snapshot redirected from its file.
   const std::string snapshot = (dir / "v8.bin").string();
   const auto by_name = run({"snapshot", "info", snapshot});
   ASSERT_EQ(by_name.status, 0) << by_name.err;
   const auto info = program_run::run_brivon_util({"snapshot", "info", "-"}, dir,
                                                  {.cwd = dir, .tmpdir = dir / "tmp", .before_start = stdin_from_file,
                                                   .context = snapshot.c_str()});
   EXPECT_EQ(info.status, 0) << info.err;
   EXPECT_EQ(info.out, by_name.out);
   const auto converted = run({"snapshot", "to-json", "-i", snapshot, "-o", "/dev/stdout"});
   ASSERT_EQ(converted.status, 0) << converted.err;
   // From standard input, with no output named, the JSON goes to standard output.
   const auto to_json = program_run::run_brivon_util({"snapshot", "to-json", "-i", "-"}, dir,
                                                     {.cwd = dir, .tmpdir = dir / "tmp", .before_start = stdin_from_file,
                                                      .context = snapshot.c_str()});
   EXPECT_EQ(to_json.status, 0) << to_json.err;
   EXPECT_EQ(to_json.out, converted.out);
   EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "-")));
   EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "-.json")));
}

/// In the child: standard input closed, as `<&-` starts a program.
bool stdin_closed(const void*) { return ::close(0) == 0; }

// A reader of standard input started with it closed (`<&-`, a service without one) is told that
// standard input is closed, however the input names it; never that it is a character device (the
// /dev/null that stands in for it) or that the file is empty. Standard input on /dev/null is that
// device, and is told so.
TEST_F(standard_streams, a_reader_of_a_closed_standard_input_is_told_it_is_closed) {
   const std::vector<std::vector<std::string>> readers{
      {"snapshot", "info", "-"},
      {"snapshot", "to-json", "-i", "-"},
      {"snapshot", "to-json", "-i", "/dev/stdin"},
      {"snapshot", "to-json", "-i", "-", "-o", "out.json"},
      {"bls", "create", "pop", "-f", "-"},
      {"bls", "create", "pop", "-f", "/dev/fd/0"},
   };
   for (const auto& args : readers) {
      std::string line;
      for (const auto& a : args) line += a + " ";
      SCOPED_TRACE(line);
      const auto closed = program_run::run_brivon_util(args, dir, {.cwd = dir, .tmpdir = dir / "tmp",
                                                                   .before_start = stdin_closed});
      EXPECT_EQ(closed.status, 255) << closed.err;
      EXPECT_NE(closed.err.find("standard input is closed"), std::string::npos) << closed.err;
      EXPECT_EQ(closed.err.find("character device"), std::string::npos) << closed.err;
      EXPECT_EQ(closed.err.find("is empty"), std::string::npos) << closed.err;
      EXPECT_EQ(closed.out, "");
      EXPECT_FALSE(fs::exists(dir / "out.json"));
      const auto on_null = program_run::run_brivon_util(args, dir, {.cwd = dir, .tmpdir = dir / "tmp",
                                                                    .before_start = stdin_from_file,
                                                                    .context = "/dev/null"});
      EXPECT_EQ(on_null.status, 255) << on_null.err;
      EXPECT_EQ(on_null.err.find("standard input is closed"), std::string::npos) << on_null.err;
   }
}

// `-o /dev/stderr`: standard error is the output, and what lands there is the data alone, the
// same bytes a file of its own gets; the log lines that tell the progress are not printed.
TEST_F(standard_streams, an_output_on_standard_error_holds_the_data_alone) {
   for (const auto& w : writers()) {
      SCOPED_TRACE(w.name + " -o /dev/stderr");
      if (w.needs_snapshot && !snapshots) {
         jx_test::row_not_run(w.name, "python3 cannot write the snapshot");
         continue;
      }
      std::vector<std::string> args = w.args;
      args.push_back((dir / "expected").string());
      const auto plain = run(args);
      ASSERT_EQ(plain.status, 0) << plain.err;
      const std::string expected = read_file(dir / "expected");
      ASSERT_FALSE(expected.empty());
      fs::remove(dir / "expected");
      args.back() = "/dev/stderr";
      const auto r = run(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, expected);
   }
}

// make-index writes an index in place (a device, standard output) only once it is whole: it is
// made in the temporary folder first, and a folder without room for it is named as that.
TEST_F(standard_streams, a_full_temporary_folder_under_an_index_written_in_place_is_named) {
   if (!small_file_systems::private_mounts()) GTEST_SKIP() << "no mount namespace of this test's own";
   const fs::path tmp = dir / "small-tmp";
   fs::create_directories(tmp);
   if (!jx_test::mount_tmpfs(tmp, "64k")) GTEST_SKIP() << "no tmpfs can be mounted here";
   small_file_systems::fill(tmp / "filler");
   for (const std::string output : {"/dev/null", "/dev/stdout"}) {
      SCOPED_TRACE("make-index -o " + output);
      const auto r = program_run::run_brivon_util({"block-log", "make-index", "--blocks-dir", blocks.string(), "-o", output},
                                                  dir, {.cwd = dir, .tmpdir = tmp});
      EXPECT_EQ(r.status, 255) << r.err;
      const std::string failure = small_file_systems::failure_lines(r.err);
      EXPECT_NE(failure.find(tmp.generic_string() + " (the temporary folder, TMPDIR)"), std::string::npos) << failure;
      EXPECT_NE(failure.find(std::strerror(ENOSPC)), std::string::npos) << failure;
      EXPECT_TRUE(r.out.empty());
   }
   ::umount2(tmp.c_str(), MNT_DETACH);
}

}  // namespace
