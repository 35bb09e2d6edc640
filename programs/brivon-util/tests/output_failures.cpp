// Every command that writes a file, with its output on a full file system: the failure names
// the file written and the system's reason in words, never blames an input, ends the command
// with a failure, and leaves the inputs as they were and nothing behind.

#include "generated_logs.hpp"
#include "program_run.hpp"

#include <tovarix/tovarix.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;
using program_run::read_file;

namespace {

void write_text(const fs::path& p, const std::string& text) {
   std::ofstream out(p, std::ios::binary | std::ios::trunc);
   out << text;
}

/// A mount namespace of this test process alone (entered through a user namespace when it is
/// not root): tmpfs mounts made in it are seen by the commands it starts and vanish with it.
bool private_mounts() {
   static const bool entered = [] {
      if (::unshare(CLONE_NEWNS) != 0) {
         const uid_t uid = ::getuid();
         const gid_t gid = ::getgid();
         if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
         write_text("/proc/self/setgroups", "deny");
         write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
         write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
      }
      return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
   }();
   return entered;
}

/// Fills the file system of `filler` to its last byte with that file, then gives back `spare`
/// bytes.
void fill(const fs::path& filler, off_t spare) {
   const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   ASSERT_NE(fd, -1);
   const std::string block(4096, 'f');
   for (;;) {
      const ssize_t w = ::write(fd, block.data(), block.size());
      if (w <= 0) break;
   }
   char one = 'f';
   while (::write(fd, &one, 1) == 1) {
   }
   if (spare > 0) {
      const off_t end = ::lseek(fd, 0, SEEK_END);
      ASSERT_EQ(::ftruncate(fd, end > spare ? end - spare : 0), 0);
   }
   ::close(fd);
}

/// The lines of a command's standard error that are not its progress report (which names the
/// files it reads): what it says of its failure.
std::string failure_lines(const std::string& err) {
   std::string kept;
   size_t at = 0;
   while (at < err.size()) {
      size_t end = err.find('\n', at);
      if (end == std::string::npos) end = err.size();
      const std::string line = err.substr(at, end - at);
      if (line.rfind("info ", 0) != 0 && line.rfind("debug ", 0) != 0) kept += line + "\n";
      at = end + 1;
   }
   return kept;
}

/// The names of every file under `dir` with the size and a hash of its bytes. A blocks
/// folder's lock file, which holds nothing, may be made by a command and stay.
std::map<std::string, std::string> contents(const fs::path& dir) {
   std::map<std::string, std::string> files;
   std::error_code ec;
   for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      const std::string name = fs::relative(e.path(), dir).generic_string();
      if (name.ends_with("blocks.lock")) continue;
      if (!e.is_regular_file()) {
         files[name] = "<not a regular file>";
         continue;
      }
      const std::string bytes = read_file(e.path());
      files[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
   }
   return files;
}

/// Whether `text` names the file `path` as a whole: not as a part of a longer name, such as a
/// temporary file beside it (".blocks.index.tmp-…") or a file in a folder of that name.
bool names_whole(const std::string& text, const std::string& path) {
   const auto delimits = [](char c) { return c == ' ' || c == '\'' || c == '"' || c == '\n' || c == ':' || c == ',' || c == ';' || c == '(' || c == ')'; };
   for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
      const size_t end = at + path.size();
      if ((at == 0 || delimits(text[at - 1])) && (end == text.size() || delimits(text[end]))) return true;
   }
   return false;
}

class output_failures : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-output-failures-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      full = dir / "full";
      fs::create_directories(full);
      fs::create_directories(dir / "tmp");
   }
   void TearDown() override {
      if (mounted) ::umount2(full.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(dir, ec);
   }

   /// A new small tmpfs at `full`.
   bool mount_small_file_system() {
      if (mounted) ::umount2(full.c_str(), MNT_DETACH);
      mounted = ::mount("none", full.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
      return mounted;
   }

   fs::path dir;
   fs::path full;
   bool mounted = false;
};

TEST_F(output_failures, a_full_file_system_under_any_output_is_told_as_that_output_s) {
   if (!private_mounts()) GTEST_SKIP() << "no private mount namespace can be made here";
   ASSERT_TRUE(mount_small_file_system()) << "a tmpfs cannot be mounted here";
   ::umount2(full.c_str(), MNT_DETACH);
   mounted = false;

   // Inputs on the ordinary file system: a block log, the same log split in parts, a pruned
   // log and a snapshot.
   const fs::path blocks = dir / "blocks";
   generated_logs::write_log(blocks, 1, 30);
   generated_logs::write_log(dir / "pruned" / "blocks", 1, 200, korvo::chain::prune_blocklog_config{120, 4096, {}}, 200);
   const fs::path parts = dir / "parts";
   {
      const auto r = program_run::run_brivon_util(
         {"block-log", "split-blocks", "--blocks-dir", blocks.string(), "--output-dir", parts.string(), "--stride", "10"},
         dir);
      ASSERT_EQ(r.status, 0) << r.err;
   }
   const std::optional<std::string> snapshots = program_run::golden_writer_output("full_snapshots.py", dir);
   const fs::path snapshot = dir / "v8.bin";

   struct row {
      std::string name;
      std::vector<std::string> args;  ///< "@" is replaced by the tmpfs's path
      std::string output;             ///< the file written, under the tmpfs
      std::vector<fs::path> inputs;   ///< none of them may be named or changed
      std::string in_place;           ///< a folder of inputs copied onto the tmpfs, written there
      bool needs_snapshot = false;
      off_t spare = 0;                ///< bytes left free: the block-log tools' journal fits
   };
   constexpr off_t journal_room = 8192;
   const std::string b = blocks.string();
   const std::vector<row> rows = {
      {"print-log -o", {"block-log", "print-log", "--blocks-dir", b, "-o", "@/out.json"}, "out.json",
       {blocks / "blocks.log", blocks / "blocks.index"}, "", false, 0},
      {"make-index -o", {"block-log", "make-index", "--blocks-dir", b, "-o", "@/blocks.index"}, "blocks.index",
       {blocks / "blocks.log", blocks / "blocks.index"}, "", false, 0},
      {"make-index in place", {"block-log", "make-index", "--blocks-dir", "@/blocks"}, "blocks/blocks.index",
       {}, "blocks", false, 0},
      {"genesis -o", {"block-log", "genesis", "--blocks-dir", b, "-o", "@/genesis.json"}, "genesis.json",
       {blocks / "blocks.log", blocks / "blocks.index"}, "", false, 0},
      {"chain-state build-info -o", {"chain-state", "build-info", "-o", "@/build.json"}, "build.json", {}, "", false, 0},
      {"snapshot to-json", {"snapshot", "to-json", "-i", snapshot.string(), "-o", "@/out.json"}, "out.json",
       {snapshot}, "", true, 0},
      {"bls create key -f", {"bls", "create", "key", "-f", "@/key.txt"}, "key.txt", {}, "", false, 0},
      {"extract-blocks", {"block-log", "extract-blocks", "--blocks-dir", b, "--first", "3", "--last", "20",
                          "--output-dir", "@/out"}, "out/blocks-3-20.log", {blocks / "blocks.log", blocks / "blocks.index"}, "", false, journal_room},
      {"split-blocks", {"block-log", "split-blocks", "--blocks-dir", b, "--output-dir", "@/out", "--stride", "10"},
       "out/blocks-1-10.log", {blocks / "blocks.log", blocks / "blocks.index"}, "", false, journal_room},
      {"merge-blocks", {"block-log", "merge-blocks", "--blocks-dir", parts.string(), "--output-dir", "@/out"},
       "out/blocks.log", {parts / "blocks-1-10.log", parts / "blocks-11-20.log", parts / "blocks-21-30.log"}, "", false, journal_room},
      {"trim-blocklog", {"block-log", "trim-blocklog", "--blocks-dir", "@/blocks", "--first", "3", "--last", "20"},
       "blocks/blocks.log", {}, "blocks", false, journal_room},
      {"trim-blocklog, its journal", {"block-log", "trim-blocklog", "--blocks-dir", "@/blocks", "--first", "3", "--last",
                                      "20"}, "blocks/blocks.journal", {}, "blocks", false, 0},
      {"vacuum", {"block-log", "vacuum", "--blocks-dir", "@/blocks"}, "blocks/blocks.log", {}, "pruned/blocks", false, journal_room},
   };

   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      if (r.needs_snapshot && !snapshots) {
         std::cout << "[ SKIPPED  ] " << r.name << ": python3 cannot write the snapshot\n";
         continue;
      }
      ASSERT_TRUE(mount_small_file_system());
      if (!r.in_place.empty()) {
         fs::create_directories(full / "blocks");
         fs::copy(dir / r.in_place, full / "blocks", fs::copy_options::recursive);
      }
      if (r.output.rfind("out/", 0) == 0) fs::create_directories(full / "out");
      fill(full / ".filler", r.spare);
      const auto inputs_before = contents(dir / "blocks");
      const auto parts_before = contents(parts);
      const auto snapshot_before = fs::exists(snapshot) ? read_file(snapshot) : std::string();
      const auto full_before = contents(full);

      std::vector<std::string> args = r.args;
      for (auto& a : args)
         if (a.rfind("@", 0) == 0) a = full.string() + a.substr(1);
      const auto run = program_run::run_brivon_util(args, dir, {.cwd = dir, .tmpdir = dir / "tmp"});
      const std::string output = (full / r.output).generic_string();

      EXPECT_TRUE(run.exited);
      EXPECT_NE(run.status, 0) << run.err;
      const std::string failure = failure_lines(run.err);
      EXPECT_TRUE(names_whole(failure, output)) << output << " is not named:\n" << run.err;
      EXPECT_NE(run.err.find(std::strerror(ENOSPC)), std::string::npos) << "no reason in words:\n" << run.err;
      for (const auto& in : r.inputs)
         EXPECT_EQ(failure.find(in.generic_string()), std::string::npos) << in << " is named:\n" << run.err;
      for (const char* blame : {"cannot read", "damaged", "ends before", "corrupt"})
         EXPECT_EQ(failure.find(blame), std::string::npos) << "an input is blamed:\n" << run.err;
      EXPECT_EQ(contents(dir / "blocks"), inputs_before);
      EXPECT_EQ(contents(parts), parts_before);
      if (fs::exists(snapshot)) {
         EXPECT_EQ(read_file(snapshot), snapshot_before);
      }
      // Nothing left behind on the full file system, and the inputs copied there unchanged.
      EXPECT_EQ(contents(full), full_before);
      EXPECT_TRUE(fs::is_empty(dir / "tmp"));
   }
}

// Every command that prints, with its standard output on a full device and closed: the command
// fails with 255 and says why in the system's words, once. A closed standard output is taken by
// /dev/null opened read-only, so its writes fail as a closed descriptor's do; an output named
// "/dev/stdout" is that descriptor, never /dev/null opened anew for writing.
TEST_F(output_failures, a_failed_write_to_standard_output_is_told_with_its_reason) {
   const fs::path blocks = dir / "blocks";
   generated_logs::write_log(blocks, 1, 5);
   {
      fs::create_directories(dir / "state");
      tovarix::database db(dir / "state", tovarix::database::read_write, 8 * 1024 * 1024);
   }
   const auto key = program_run::run_brivon_util({"bls", "create", "key", "--to-console"}, dir);
   ASSERT_EQ(key.status, 0) << key.err;
   const std::string private_key = key.out.substr(13, key.out.find('\n') - 13);
   ASSERT_EQ(private_key.rfind("PVT_BLS_", 0), 0u) << key.out;
   const std::optional<std::string> snapshots = program_run::golden_writer_output("full_snapshots.py", dir);
   const std::string snapshot = (dir / "v8.bin").string();
   const std::string b = blocks.string();

   struct row {
      std::vector<std::string> args;
      bool needs_snapshot = false;
   };
   const std::vector<row> rows = {
      {{"version", "client"}},
      {{"version", "full"}},
      {{"--help"}},
      {{"block-log", "--blocks-dir", b, "genesis"}},
      {{"block-log", "--blocks-dir", b, "smoke-test"}},
      {{"block-log", "--blocks-dir", b, "print-log"}},
      {{"block-log", "--blocks-dir", b, "print-log", "-o", "/dev/stdout"}},
      {{"chain-state", "build-info", "-p"}},
      {{"chain-state", "last-shutdown-state", "--state-dir", (dir / "state").string()}},
      {{"bls", "create", "pop", "--private-key", private_key}},
      {{"bls", "create", "key", "--to-console"}},
      {{"snapshot", "info", snapshot}, true},
      {{"snapshot", "to-json", "-i", snapshot, "-o", "/dev/stdout"}, true},
   };
   struct kind {
      std::string name;
      program_run::run_options how;
      int reason;
   };
   const std::vector<kind> kinds = {
      {"on /dev/full", {.cwd = dir, .tmpdir = dir / "tmp", .stdout_to = "/dev/full"}, ENOSPC},
      {"closed", {.cwd = dir, .tmpdir = dir / "tmp", .close_stdout = true}, EBADF},
   };
   for (const auto& r : rows) {
      std::string line;
      for (const auto& a : r.args) line += a + " ";
      if (r.needs_snapshot && !snapshots) {
         std::cout << "[ SKIPPED  ] " << line << ": python3 cannot write the snapshot\n";
         continue;
      }
      for (const auto& k : kinds) {
         SCOPED_TRACE(line + "with standard output " + k.name);
         const auto run = program_run::run_brivon_util(r.args, dir, k.how);
         EXPECT_TRUE(run.exited);
         EXPECT_EQ(run.status, 255) << run.err;
         const std::string failure = failure_lines(run.err);
         EXPECT_NE(failure.find(std::string(": ") + std::strerror(k.reason)), std::string::npos)
             << "no reason in words:\n" << run.err;
         EXPECT_EQ(failure.find("write error"), std::string::npos) << run.err;
         EXPECT_TRUE(fs::is_empty(dir / "tmp"));
      }
   }
   EXPECT_FALSE(fs::exists(dir / "v8.bin.json"));
}

}  // namespace
