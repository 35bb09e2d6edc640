// Every command that writes a file, with its output on a full file system: the failure names
// the file written and the system's reason in words, never blames an input, ends the command
// with a failure, and leaves the inputs as they were and nothing behind.

#include "call_tracer.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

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

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using program_run::read_file;
using small_file_systems::contents;
using small_file_systems::failure_lines;
using small_file_systems::fill;
using small_file_systems::private_mounts;

namespace {

/// Whether `text` names the file `path` as a whole: not as a part of a longer name, such as a
/// temporary file beside it (".blocks.index.tmp-…") or a file in a folder of that name.
bool names_whole(const std::string& text, const std::string& path) {
   const auto delimits = [](char c) {
      return c == ' ' || c == '\'' || c == '"' || c == '\n' || c == ':' || c == ',' || c == ';' || c == '(' || c == ')' ||
             c == '[' || c == ']';
   };
   for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
      const size_t end = at + path.size();
      if ((at == 0 || delimits(text[at - 1])) && (end == text.size() || delimits(text[end]))) return true;
   }
   return false;
}

/// Faults put into the calls a command makes on its output, as a failing disk or another
/// process would make them: the child stops at each such call (a seccomp filter that hands it to
/// this process), and this process fails it or lets it run on, judged by the file it touches.
class output_faults {
 public:
   enum class kind {
      write_error,     ///< EIO at a write of the output (or its temporary file)
      sync_error,      ///< EIO at a sync of it
      rename_error,    ///< EIO at the rename that puts it in place
      folder_removed,  ///< its folder removed just before that rename, which then runs
      /// EIO at the look at its temporary file that comes after the temporary's sync (the
      /// writer's check of the name it renames next), once
      look_error,
      /// EIO at every sync of its folder once it is in place (its rename has run)
      folder_sync_error,
      /// EIO at the first look at the output itself once it is in place: the writer's check that
      /// what stands there is its own file
      look_after_rename_error,
   };

   /// Faults `k` into the calls on `output` (a path): the file itself, or its temporary files
   /// ".<name>.tmp-…" wherever they are written.
   output_faults(kind k, fs::path output) : k(k), output(std::move(output)), filter(calls_of(k), SECCOMP_RET_USER_NOTIF) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
         parent_end = pair[0];
         child_end = pair[1];
      }
   }
   ~output_faults() {
      stop();
      for (int fd : {parent_end, child_end, listener})
         if (fd != -1) ::close(fd);
   }
   output_faults(const output_faults&) = delete;
   output_faults& operator=(const output_faults&) = delete;

   /// For run_options::before_start: installs the filter in the child and hands its listener
   /// over; only async-signal-safe calls.
   static bool install(const void* context) {
      const auto* self = static_cast<const output_faults*>(context);
      return jx_test::hand_listener_over(self->filter, self->child_end);
   }

   /// Takes the child's listener and answers its calls until stop().
   bool start() {
      listener = jx_test::take_listener(parent_end);
      if (listener == -1) return false;
      supervisor = std::thread([this] { answer(); });
      return true;
   }
   void stop() {
      done = true;
      if (supervisor.joinable()) supervisor.join();
   }
   /// How many calls were failed (or, for a removed folder, preceded by the removal).
   int faults() const { return faulted.load(); }

 private:
   /// The calls a fault of kind `k` is put into (or, for some kinds, that tell when it comes).
   static std::vector<long> calls_of(kind k) {
      switch (k) {
         case kind::write_error:
            return {SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_pwritev2, SYS_copy_file_range, SYS_sendfile};
         case kind::sync_error: return {SYS_fsync, SYS_fdatasync, SYS_sync_file_range};
         case kind::rename_error:
         case kind::folder_removed: return {SYS_rename, SYS_renameat, SYS_renameat2, SYS_link, SYS_linkat};
         case kind::look_error: return {SYS_fsync, SYS_fdatasync, SYS_stat, SYS_lstat, SYS_newfstatat, SYS_statx};
         case kind::folder_sync_error:
            return {SYS_fsync, SYS_fdatasync, SYS_rename, SYS_renameat, SYS_renameat2, SYS_link, SYS_linkat};
         case kind::look_after_rename_error:
            return {SYS_stat,   SYS_lstat,    SYS_newfstatat, SYS_statx, SYS_rename,
                    SYS_renameat, SYS_renameat2, SYS_link,       SYS_linkat};
      }
      return {};
   }

   /// Whether `path` is the output or one of its temporary files.
   bool is_output(const fs::path& path) const {
      const std::string name = path.filename().string();
      const std::string own = output.filename().string();
      return path == output || name.rfind("." + own + ".tmp-", 0) == 0;
   }
   /// Whether `path` is one of the output's temporary files.
   bool is_temporary(const fs::path& path) const { return path != output && is_output(path); }

   static bool is_sync(long nr) { return nr == SYS_fsync || nr == SYS_fdatasync || nr == SYS_sync_file_range; }
   static bool is_look(long nr) { return nr == SYS_stat || nr == SYS_lstat || nr == SYS_newfstatat || nr == SYS_statx; }

   /// Whether the call is one to fail (or to remove the folder before). Called by the
   /// supervisor alone, one call at a time.
   bool hits(const seccomp_notif& req) {
      const pid_t pid = static_cast<pid_t>(req.pid);
      const auto* a = req.data.args;
      const long nr = req.data.nr;
      const auto file_of = [&](int fd) { return fs::path(call_tracer::link_target(call_tracer::descriptor_link(pid, static_cast<uint64_t>(fd)))); };
      if (k == kind::look_error) {
         if (is_sync(nr)) {
            const auto fd = static_cast<int>(a[0]);
            if (fd > 2 && is_temporary(file_of(fd))) armed = true;
            return false;
         }
         if (!armed || faulted.load() > 0) return false;
         // stat and lstat name their path first; newfstatat and statx after a folder.
         const bool first = nr == SYS_stat || nr == SYS_lstat;
         const fs::path looked = call_tracer::path_argument(pid, first ? a[0] : a[1], first ? AT_FDCWD : static_cast<int>(a[0]));
         return is_temporary(looked.lexically_normal());
      }
      if (k == kind::look_after_rename_error && is_look(nr)) {
         if (!placed || faulted.load() > 0) return false;
         // stat and lstat name their path first; newfstatat and statx after a folder (or a
         // descriptor with an empty name: the writer's own file, which now is the output).
         const bool first = nr == SYS_stat || nr == SYS_lstat;
         const fs::path looked = call_tracer::path_argument(pid, first ? a[0] : a[1], first ? AT_FDCWD : static_cast<int>(a[0]));
         return looked.lexically_normal() == output;
      }
      if (k == kind::folder_sync_error || k == kind::look_after_rename_error) {
         if (is_sync(nr)) return placed && file_of(static_cast<int>(a[0])) == output.parent_path();
         fs::path to;
         if (nr == SYS_rename || nr == SYS_link) to = call_tracer::path_argument(pid, a[1], AT_FDCWD);
         else to = call_tracer::path_argument(pid, a[3], static_cast<int>(a[2]));
         // The rename itself runs: only what follows it is failed.
         if (to.lexically_normal() == output) placed = true;
         return false;
      }
      if (k == kind::write_error || k == kind::sync_error) {
         const auto fd = static_cast<int>(nr == SYS_copy_file_range ? a[2] : a[0]);
         if (fd <= 2) return false;
         return is_output(call_tracer::link_target(call_tracer::descriptor_link(pid, static_cast<uint64_t>(fd))));
      }
      fs::path to;
      if (nr == SYS_rename || nr == SYS_link) to = call_tracer::path_argument(pid, a[1], AT_FDCWD);
      else to = call_tracer::path_argument(pid, a[3], static_cast<int>(a[2]));
      return is_output(to.lexically_normal());
   }

   void answer() {
      const auto answer_one = [this](const seccomp_notif& call, seccomp_notif_resp& response) {
         if (!hits(call)) return false;
         if (k == kind::folder_removed) {
            std::error_code ec;
            fs::remove_all(output.parent_path(), ec);
         } else {
            response.flags = 0;
            response.error = -EIO;
         }
         return true;
      };
      jx_test::answer_calls(listener, answer_one, [this] { ++faulted; }, &done);
   }

   kind k;
   fs::path output;
   int parent_end = -1;
   int child_end = -1;
   int listener = -1;
   call_tracer::seccomp_filter filter;
   std::thread supervisor;
   std::atomic<bool> done{false};
   std::atomic<int> faulted{0};
   bool armed = false;   ///< look_error: the temporary was synced, its check comes next
   bool placed = false;  ///< folder_sync_error, look_after_rename_error: the output's rename has run
};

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

   /// The inputs of the tables, on the ordinary file system.
   struct table_inputs {
      fs::path blocks;         ///< a block log
      fs::path parts;          ///< the same log split in parts
      fs::path snapshot;       ///< a snapshot, when `snapshots`
      bool snapshots = false;  ///< python3 wrote the snapshots
   };
   /// Writes them, and a pruned log beside them.
   void write_inputs(table_inputs& in) {
      in.blocks = dir / "blocks";
      generated_logs::write_log(in.blocks, 1, 30);
      generated_logs::write_log(dir / "pruned" / "blocks", 1, 200, korvo::chain::prune_blocklog_config{120, 4096, {}}, 200);
      in.parts = dir / "parts";
      const auto r = program_run::run_brivon_util({"block-log", "split-blocks", "--blocks-dir", in.blocks.string(),
                                                   "--output-dir", in.parts.string(), "--stride", "10"},
                                                  dir);
      ASSERT_EQ(r.status, 0) << r.err;
      in.snapshots = program_run::golden_writer_output("full_snapshots.py", dir).has_value();
      in.snapshot = dir / "v8.bin";
   }

   /// A command that writes one output, for the tables below.
   struct output_row {
      std::string name;
      std::vector<std::string> args;  ///< "@" is replaced by the tmpfs's path
      std::string output;             ///< the file written, under the tmpfs
      std::vector<fs::path> inputs{};  ///< none of them may be named or changed
      std::string in_place{};         ///< a folder of inputs copied onto the tmpfs, written there
      bool needs_snapshot = false;
      /// A block-log tool: a failed rename may leave its journal, which the next run settles.
      bool journalled = false;
      /// It locks the output's folder first: on a read-only file system it names that folder.
      bool locks_folder = journalled;
      /// Bytes left free on a full file system: a block-log tool's journal fits, its output not.
      off_t spare = 0;
      /// Its output differs from run to run (a new key): compared by its names alone.
      bool new_content_each_run = false;
      /// Not an output of its own but the journal a block-log tool writes before its output:
      /// only a full file system is tried on it, which its command meets there first.
      bool journal_of_a_row = false;
      /// It copies what it keeps: on a full file system it is refused before it writes, told as
      /// the room its output's folder lacks.
      bool copies = false;
   };
   /// Every command that writes one output file, each once.
   static std::vector<output_row> output_rows(const table_inputs& in) {
      constexpr off_t journal_room = 8192;
      const std::string b = in.blocks.string();
      const std::vector<fs::path> log_pair{in.blocks / "blocks.log", in.blocks / "blocks.index"};
      return {
         {.name = "print-log -o", .args = {"block-log", "print-log", "--blocks-dir", b, "-o", "@/out/out.json"},
          .output = "out/out.json", .inputs = log_pair},
         {.name = "make-index -o", .args = {"block-log", "make-index", "--blocks-dir", b, "-o", "@/out/blocks.index"},
          .output = "out/blocks.index", .inputs = log_pair, .copies = true},
         {.name = "make-index in place", .args = {"block-log", "make-index", "--blocks-dir", "@/blocks"},
          .output = "blocks/blocks.index", .in_place = "blocks", .locks_folder = true, .copies = true},
         {.name = "genesis -o", .args = {"block-log", "genesis", "--blocks-dir", b, "-o", "@/out/genesis.json"},
          .output = "out/genesis.json", .inputs = log_pair},
         {.name = "chain-state build-info -o", .args = {"chain-state", "build-info", "-o", "@/out/build.json"},
          .output = "out/build.json"},
         {.name = "snapshot to-json", .args = {"snapshot", "to-json", "-i", in.snapshot.string(), "-o", "@/out/out.json"},
          .output = "out/out.json", .inputs = {in.snapshot}, .needs_snapshot = true},
         {.name = "bls create key -f", .args = {"bls", "create", "key", "-f", "@/out/key.txt"}, .output = "out/key.txt",
          .new_content_each_run = true},
         {.name = "extract-blocks",
          .args = {"block-log", "extract-blocks", "--blocks-dir", b, "--first", "3", "--last", "20", "--output-dir", "@/out"},
          .output = "out/blocks-3-20.log", .inputs = log_pair, .journalled = true, .spare = journal_room, .copies = true},
         {.name = "split-blocks",
          .args = {"block-log", "split-blocks", "--blocks-dir", b, "--output-dir", "@/out", "--stride", "10"},
          .output = "out/blocks-1-10.log", .inputs = log_pair, .journalled = true, .spare = journal_room, .copies = true},
         {.name = "merge-blocks",
          .args = {"block-log", "merge-blocks", "--blocks-dir", in.parts.string(), "--output-dir", "@/out"},
          .output = "out/blocks-1-30.log",
          .inputs = {in.parts / "blocks-1-10.log", in.parts / "blocks-11-20.log", in.parts / "blocks-21-30.log"},
          .journalled = true, .spare = journal_room, .copies = true},
         {.name = "trim-blocklog",
          .args = {"block-log", "trim-blocklog", "--blocks-dir", "@/blocks", "--first", "3", "--last", "20"},
          .output = "blocks/blocks.log", .in_place = "blocks", .journalled = true, .spare = journal_room, .copies = true},
         {.name = "trim-blocklog, its journal",
          .args = {"block-log", "trim-blocklog", "--blocks-dir", "@/blocks", "--first", "3", "--last", "20"},
          .output = "blocks/blocks.journal", .in_place = "blocks", .journalled = true, .journal_of_a_row = true,
          .copies = true},
         {.name = "vacuum", .args = {"block-log", "vacuum", "--blocks-dir", "@/blocks"}, .output = "blocks/blocks.log",
          .in_place = "pruned/blocks", .journalled = true, .spare = journal_room, .copies = true},
      };
   }
   /// The arguments of `r` with "@" replaced by the tmpfs's path.
   std::vector<std::string> arguments_of(const output_row& r) const {
      std::vector<std::string> args = r.args;
      for (auto& a : args)
         if (a.rfind("@", 0) == 0) a = full.string() + a.substr(1);
      return args;
   }
   /// A new small tmpfs with the folders `r` writes in, and its inputs copied there.
   void prepare_for(const output_row& r) {
      ASSERT_TRUE(mount_small_file_system());
      if (!r.in_place.empty()) {
         fs::create_directories(full / "blocks");
         fs::copy(dir / r.in_place, full / "blocks", fs::copy_options::recursive);
      }
      fs::create_directories(full / "out");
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

   table_inputs inputs;
   ASSERT_NO_FATAL_FAILURE(write_inputs(inputs));
   const auto& [blocks, parts, snapshot, snapshots] = inputs;

   for (const auto& r : output_rows(inputs)) {
      SCOPED_TRACE(r.name);
      if (r.needs_snapshot && !snapshots) {
         jx_test::row_not_run(r.name, "python3 cannot write the snapshot");
         continue;
      }
      ASSERT_NO_FATAL_FAILURE(prepare_for(r));
      fill(full / ".filler", r.spare);
      const auto inputs_before = contents(dir / "blocks");
      const auto parts_before = contents(parts);
      const auto snapshot_before = fs::exists(snapshot) ? read_file(snapshot) : std::string();
      const auto full_before = contents(full);

      const auto run = program_run::run_brivon_util(arguments_of(r), dir, {.cwd = dir, .tmpdir = dir / "tmp"});
      const std::string output = (full / r.output).generic_string();

      EXPECT_TRUE(run.exited);
      EXPECT_NE(run.status, 0) << run.err;
      const std::string failure = failure_lines(run.err);
      if (r.copies) {
         const std::string folder = (full / r.output).parent_path().generic_string();
         EXPECT_NE(failure.find(" bytes of room in " + folder + ", where "), std::string::npos)
             << folder << " is not told short of room:\n" << run.err;
         EXPECT_NE(failure.find("Nothing was changed"), std::string::npos) << run.err;
      } else {
         EXPECT_TRUE(names_whole(failure, output)) << output << " is not named:\n" << run.err;
         EXPECT_NE(run.err.find(std::strerror(ENOSPC)), std::string::npos) << "no reason in words:\n" << run.err;
      }
      for (const auto& in : r.inputs)
         EXPECT_EQ(failure.find(in.generic_string()), std::string::npos) << in << " is named:\n" << run.err;
      for (const char* blame : {"cannot read", "damaged", "ends before", "corrupt"})
         EXPECT_EQ(failure.find(blame), std::string::npos) << "an input is blamed:\n" << run.err;
      EXPECT_EQ(contents(dir / "blocks"), inputs_before);
      EXPECT_EQ(contents(parts), parts_before);
      if (fs::exists(snapshot)) {
         EXPECT_TRUE(jx_test::same_bytes(read_file(snapshot), snapshot_before));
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
         jx_test::row_not_run(line, "python3 cannot write the snapshot");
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

// Every command that writes a file, with a failing call on its output: an I/O error at a write,
// at a sync or at the look at its temporary file before the rename, a failed rename, the
// output's folder removed before the rename, a file system mounted read-only, a file-size limit. The failure names the output whole with the system's reason, ends the
// command with a failure (never a signal), and leaves the inputs as they were and nothing
// behind.
TEST_F(output_failures, a_failing_call_on_any_output_is_told_as_that_output_s) {
   if (!private_mounts()) GTEST_SKIP() << "no private mount namespace can be made here";
   ASSERT_TRUE(mount_small_file_system()) << "a tmpfs cannot be mounted here";
   {
      output_faults probe(output_faults::kind::write_error, full / "x");
      program_run::run_options how{.before_start = output_faults::install, .context = &probe};
      const pid_t pid = program_run::start_brivon_util({"version", "client"}, dir, how);
      const bool started = probe.start();
      int status = 0;
      ::waitpid(pid, &status, 0);
      probe.stop();
      if (!started) {
         GTEST_SKIP() << "no seccomp listener can be made here";
      }
   }

   table_inputs inputs;
   ASSERT_NO_FATAL_FAILURE(write_inputs(inputs));
   const auto& [blocks, parts, snapshot, snapshots] = inputs;

   struct fault {
      std::string name;
      std::optional<output_faults::kind> call;  ///< none: the file system is made read-only, or its limit is set
      int reason;
      bool file_size_limit = false;             ///< a limit on the size of any file the command writes
   };
   const std::vector<fault> faults = {
      {"an I/O error at a write", output_faults::kind::write_error, EIO},
      {"an I/O error at a sync", output_faults::kind::sync_error, EIO},
      {"a failed rename", output_faults::kind::rename_error, EIO},
      {"the output's folder removed before the rename", output_faults::kind::folder_removed, ENOENT},
      {"a read-only file system", std::nullopt, EROFS},
      {"a file-size limit", std::nullopt, EFBIG, true},
      // The writer's check of its temporary's name before the rename: a look that fails is no
      // answer, and is told as itself, never as a file that took the temporary's place.
      {"an I/O error at the look before the rename", output_faults::kind::look_error, EIO},
   };

   const std::vector<output_row> rows = output_rows(inputs);
   for (const auto& f : faults)
      for (const auto& r : rows) {
         SCOPED_TRACE(r.name + ", " + f.name);
         if (r.needs_snapshot && !snapshots) continue;
         // Its state database in the temporary folder meets the limit before its output does.
         if (f.file_size_limit && r.needs_snapshot) continue;
         if (r.journal_of_a_row) continue;
         // A block-log tool stages its outputs in its work folder under other names, and its
         // journal moves them: no temporary beside the output is looked at.
         if (f.call == output_faults::kind::look_error && r.journalled) continue;
         ASSERT_NO_FATAL_FAILURE(prepare_for(r));
         if (!f.call && !f.file_size_limit) {
            ASSERT_EQ(::mount("none", full.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
         }
         const auto inputs_before = contents(dir / "blocks");
         const auto parts_before = contents(parts);
         const auto snapshot_before = fs::exists(snapshot) ? read_file(snapshot) : std::string();
         auto full_before = contents(full);

         const std::vector<std::string> args = arguments_of(r);
         const fs::path output = full / r.output;
         std::optional<output_faults> faulted;
         // The standard error goes to a pipe, which no limit on file sizes cuts short.
         program_run::run_options how{.cwd = dir, .tmpdir = dir / "tmp"};
         if (f.call) {
            faulted.emplace(*f.call, output);
            how.before_start = output_faults::install;
            how.context = &*faulted;
            how.after_start = [&](pid_t) { EXPECT_TRUE(faulted->start()) << "the child's listener never came"; };
         }
         // Below every output, above a block-log tool's journal, which is written first.
         const rlim_t limit = r.journalled ? rlim_t(4096) : rlim_t(64);
         if (f.file_size_limit) {
            how.before_start = [](const void* context) {
               const rlim_t size = *static_cast<const rlim_t*>(context);
               const rlimit lim{size, size};
               return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
            };
            how.context = &limit;
         }
         const auto run = program_run::run_with_piped_output(args, how);
         if (faulted) {
            faulted->stop();
            EXPECT_GT(faulted->faults(), 0) << "the fault was never met:\n" << run.err;
         }

         EXPECT_TRUE(run.exited) << "ended by signal " << run.term_signal;
         EXPECT_NE(run.status, 0) << run.err;
         const std::string failure = failure_lines(run.err);
         // On a read-only file system a command that locks the output's folder stops there,
         // before the output: it names that folder.
         EXPECT_TRUE(names_whole(failure, output.generic_string()) ||
                     (!f.call && !f.file_size_limit && r.locks_folder && names_whole(failure, output.parent_path().generic_string())))
             << output << " is not named:\n" << run.err;
         EXPECT_NE(failure.find(std::strerror(f.reason)), std::string::npos) << "no reason in words:\n" << run.err;
         for (const auto& in : r.inputs)
            EXPECT_EQ(failure.find(in.generic_string()), std::string::npos) << in << " is named:\n" << run.err;
         for (const char* blame : {"cannot read", "damaged", "ends before", "corrupt"})
            EXPECT_EQ(failure.find(blame), std::string::npos) << "an input is blamed:\n" << run.err;
         EXPECT_EQ(contents(dir / "blocks"), inputs_before);
         EXPECT_EQ(contents(parts), parts_before);
         if (fs::exists(snapshot)) {
            EXPECT_TRUE(jx_test::same_bytes(read_file(snapshot), snapshot_before));
         }
         if (f.call == output_faults::kind::folder_removed) {
            // The folder went with what it held; nothing else is left.
            const std::string gone = fs::relative(output.parent_path(), full).generic_string();
            std::erase_if(full_before, [&](const auto& e) { return e.first == gone || e.first.rfind(gone + "/", 0) == 0; });
         }
         if (f.call == output_faults::kind::rename_error && r.journalled) {
            // What the failed rename left, the next run settles: it runs to its end and leaves
            // nothing but its outputs.
            const auto again = program_run::run_brivon_util(args, dir, {.cwd = dir, .tmpdir = dir / "tmp"});
            EXPECT_EQ(again.status, 0) << "the next run does not settle it:\n" << again.err;
            EXPECT_TRUE(fs::exists(output));
            EXPECT_FALSE(fs::exists(output.parent_path() / "blocks.journal"));
            EXPECT_FALSE(fs::exists(output.parent_path() / "blocks.work"));
         } else {
            EXPECT_EQ(contents(full), full_before);
            // Nothing new stands there: no message may say that it does.
            EXPECT_EQ(failure.find(" is in place"), std::string::npos) << "a file not there is called in place:\n" << run.err;
         }
         EXPECT_TRUE(fs::is_empty(dir / "tmp"));
      }
}

// Every command that writes its one output through the durable writer, with a step after the
// rename failing: the sync of the output's folder, or the writer's look that checks that what
// now stands at the output is its own file. The whole new file is in place, byte for byte what
// an uninterrupted run leaves. The command says so, names the file, says what was not done and
// why, and ends with a failure; it never says that the file was not written.
TEST_F(output_failures, a_failure_after_the_rename_says_the_file_is_in_place) {
   if (!private_mounts()) GTEST_SKIP() << "no private mount namespace can be made here";
   ASSERT_TRUE(mount_small_file_system()) << "a tmpfs cannot be mounted here";
   {
      output_faults probe(output_faults::kind::folder_sync_error, full / "x");
      program_run::run_options how{.before_start = output_faults::install, .context = &probe};
      const pid_t pid = program_run::start_brivon_util({"version", "client"}, dir, how);
      const bool started = probe.start();
      int status = 0;
      ::waitpid(pid, &status, 0);
      probe.stop();
      if (!started) GTEST_SKIP() << "no seccomp listener can be made here";
   }
   table_inputs inputs;
   ASSERT_NO_FATAL_FAILURE(write_inputs(inputs));

   const struct {
      const char* name;
      output_faults::kind call;
      const char* said;  ///< what the failure says was not done
   } faults[] = {
      {"the sync of its folder", output_faults::kind::folder_sync_error, "sync the directory"},
      {"the look that checks it", output_faults::kind::look_after_rename_error, "check that it holds this writer's file failed"},
   };
   for (const auto& f : faults)
      for (const auto& r : output_rows(inputs)) {
         // A block-log tool's journal, not its words, settles what follows its moves.
         if (r.journalled) continue;
         if (r.needs_snapshot && !inputs.snapshots) continue;
         SCOPED_TRACE(r.name + ", " + f.name);
         ASSERT_NO_FATAL_FAILURE(prepare_for(r));
         const auto clean = program_run::run_brivon_util(arguments_of(r), dir, {.cwd = dir, .tmpdir = dir / "tmp"});
         ASSERT_EQ(clean.status, 0) << clean.err;
         const auto uninterrupted = contents(full);

         ASSERT_NO_FATAL_FAILURE(prepare_for(r));
         const fs::path output = full / r.output;
         output_faults faulted(f.call, output);
         program_run::run_options how{.cwd = dir, .tmpdir = dir / "tmp", .before_start = output_faults::install,
                                      .context = &faulted};
         const pid_t pid = program_run::start_brivon_util(arguments_of(r), dir, how);
         ASSERT_TRUE(faulted.start());
         int wstatus = 0;
         EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
         faulted.stop();
         const std::string err = read_file(dir / ".stderr");
         EXPECT_GT(faulted.faults(), 0) << "the step after the rename was never failed:\n" << err;

         EXPECT_TRUE(WIFEXITED(wstatus)) << err;
         EXPECT_EQ(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, 255) << err;
         const std::string failure = failure_lines(err);
         EXPECT_TRUE(names_whole(failure, output.generic_string())) << output << " is not named:\n" << err;
         EXPECT_NE(failure.find(output.generic_string() + " is in place"), std::string::npos) << err;
         EXPECT_NE(failure.find(f.said), std::string::npos) << "what failed is not said:\n" << err;
         EXPECT_NE(failure.find(std::strerror(EIO)), std::string::npos) << "no reason in words:\n" << err;
         for (const char* untrue : {"nothing was converted", "not saved", "Error occurred while writing", "unable to write"})
            EXPECT_EQ(failure.find(untrue), std::string::npos) << "the file in place is called unwritten:\n" << err;
         const auto left = contents(full);
         if (r.new_content_each_run) {
            ASSERT_EQ(left.size(), uninterrupted.size());
            for (auto a = left.begin(), b = uninterrupted.begin(); a != left.end(); ++a, ++b) EXPECT_EQ(a->first, b->first);
         } else {
            EXPECT_EQ(left, uninterrupted);
         }
         EXPECT_TRUE(fs::is_empty(dir / "tmp"));
      }
}

// A command whose lasting work is done when its status line cannot be written (standard output
// on a full device): it says that the work is done, then why the line is missing, and ends with
// a failure. The work is there.
TEST_F(output_failures, work_done_before_a_failed_status_line_is_told_as_done) {
   const fs::path blocks = dir / "blocks";
   generated_logs::write_log(blocks, 1, 5);
   const fs::path pruned = dir / "pruned";
   generated_logs::write_log(pruned, 1, 200, korvo::chain::prune_blocklog_config{120, 4096, {}}, 200);
   const fs::path key = dir / "key.txt";
   const fs::path genesis = dir / "genesis.json";
   const fs::path build = dir / "build.json";
   const std::string pruned_log = (pruned / "blocks.log").generic_string();
   const auto vacuum_again = [&] {
      const auto again = program_run::run_brivon_util({"block-log", "vacuum", "--blocks-dir", pruned.string()}, dir);
      return again.err.find("not a pruned log") != std::string::npos;
   };
   const struct {
      std::vector<std::string> args;
      std::string said;  ///< what the command says is done
      std::function<bool()> done;
   } rows[] = {
      {{"bls", "create", "key", "-f", key.string()}, "the keys were saved in " + key.string(),
       [&] { return program_run::read_file(key).find("PVT_BLS_") != std::string::npos; }},
      {{"block-log", "vacuum", "--blocks-dir", pruned.string()}, "the block log " + pruned_log + " was vacuumed", vacuum_again},
      {{"block-log", "genesis", "--blocks-dir", blocks.string(), "-o", genesis.string()},
       "the genesis JSON was saved to '" + genesis.generic_string() + "'", [&] { return fs::exists(genesis) && fs::file_size(genesis) > 0; }},
      {{"chain-state", "build-info", "-o", build.string()},
       "the build info JSON was saved to '" + build.generic_string() + "'", [&] { return fs::exists(build) && fs::file_size(build) > 0; }},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.args[0] + " " + r.args[1]);
      const auto run = program_run::run_brivon_util(r.args, dir, {.cwd = dir, .stdout_to = "/dev/full"});
      EXPECT_TRUE(run.exited);
      EXPECT_EQ(run.status, 255) << run.err;
      EXPECT_NE(failure_lines(run.err).find(r.said + ", but unable to write to standard output: " + std::strerror(ENOSPC)),
                std::string::npos)
          << run.err;
      EXPECT_TRUE(r.done()) << "the work is not done:\n" << run.err;
   }
}

}  // namespace
