// The lock of a blocks directory as an operator meets it: every writing block-log command is
// refused, with nothing changed, on a directory that a node's block log holds open; readers
// still work there; and once the block log is closed the same command succeeds.

#include "call_tracer.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"

#include <jx/io/directory_lock.hpp>
#include <korvo/chain/block_log.hpp>
#include <korvo/chain/blocks_dir_lock.hpp>

#include "generated_logs.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

/// The logs here are of small blocks.
void write_log(const fs::path& dir, uint32_t first, uint32_t last, std::optional<kc::prune_blocklog_config> prune = {}) {
   generated_logs::write_log(dir, first, last, prune, 200);
}

/// A log of blocks 1 to 200 in `r`/blocks.
void a_log(const fs::path& r) { write_log(r / "blocks", 1, 200); }

/// That log, and its blocks 1-100 and 101-200 as two parts in `r`/parts.
void two_parts(const fs::path& r) {
   a_log(r);
   kc::block_log::extract_block_range(r / "blocks", r / "parts", 1, 100);
   kc::block_log::extract_block_range(r / "blocks", r / "parts", 101, 200);
}

/// Every entry under `root` with its content (directories and others marked).
std::map<std::string, std::string> files_under(const fs::path& root) {
   std::map<std::string, std::string> m;
   for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = e.path().lexically_relative(root).generic_string();
      if (rel.rfind(".std", 0) == 0) continue;  // the captured output of the runs
      const auto st = e.symlink_status();
      m[rel] = fs::is_regular_file(st) ? program_run::read_file(e.path()) : fs::is_directory(st) ? "<dir>" : "<other>";
   }
   return m;
}

/// files_under(root) less the lock files, which stay once made, however a run ends: each must be
/// empty, and no wider than its folder lets in.
std::map<std::string, std::string> files_under_but_lock_files(const fs::path& root) {
   auto m = files_under(root);
   for (auto it = m.begin(); it != m.end();) {
      if (fs::path(it->first).filename() != kc::blocks_dir_lock::file_name) {
         ++it;
         continue;
      }
      EXPECT_EQ(it->second, "") << it->first;
      struct stat lock {}, folder {};
      EXPECT_EQ(::lstat((root / it->first).c_str(), &lock), 0) << it->first;
      EXPECT_EQ(::stat((root / it->first).parent_path().c_str(), &folder), 0) << it->first;
      EXPECT_EQ(lock.st_mode & 07777, (folder.st_mode & 0666) | 0600) << it->first;
      it = m.erase(it);
   }
   return m;
}

const kc::prune_blocklog_config keep_everything{UINT32_MAX, 0x400000, std::nullopt};

struct held_case {
   std::string name;
   std::function<void(const fs::path& root)> prepare;
   std::string held;                 ///< directory (under root) a node's block log holds open
   kc::block_log_config config;      ///< how that block log opens it
   std::vector<std::string> command;
};

class blocks_dir_lock_command : public ::testing::Test {
 protected:
   void SetUp() override {
      const auto tree = jx_test::make_tree_for_others("brivon-lock", 0700);
      if (!tree.refused.empty()) GTEST_SKIP() << tree.refused;
      base = tree.path;
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(base, ec);
   }
   program_run::run_result run(const std::vector<std::string>& args, const fs::path& cwd) {
      return program_run::run_brivon_util(args, cwd, {.cwd = cwd, .tmpdir = std::nullopt});
   }
   /// While another process holds the lock of the folder `command` writes, `command` is refused;
   /// once `let_go` ends that hold, it runs.
   void refused_while_held_then_runs(const std::vector<std::string>& command, const std::function<void()>& let_go) {
      const auto next = run(command, base);
      EXPECT_EQ(next.status, 255) << "a command ran beside the holder: " << next.err;
      EXPECT_NE(next.err.find("in use by another process"), std::string::npos) << next.err;
      let_go();
      const auto after = run(command, base);
      EXPECT_EQ(after.status, 0) << after.err;
   }
   fs::path base;
};

TEST_F(blocks_dir_lock_command, writing_commands_refuse_a_directory_that_an_open_block_log_holds) {
   const std::vector<held_case> cases = {
      {"trim at the end", a_log, "blocks", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"}},
      {"trim at the front", a_log, "blocks", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"}},
      {"trim at both ends", a_log, "blocks", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "150"}},
      {"make-index", a_log, "blocks", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"extract-blocks from it", a_log, "blocks", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "out"}},
      {"extract-blocks into it",
       [](const fs::path& r) {
          write_log(r / "blocks", 1, 200);
          write_log(r / "out", 1, 10);
       },
       "out", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "out"}},
      {"split-blocks", a_log, "blocks", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"}},
      {"merge-blocks into it",
       [](const fs::path& r) {
          write_log(r / "blocks", 1, 200);
          kc::block_log::extract_block_range(r / "blocks", r / "parts", 1, 100);
          kc::block_log::extract_block_range(r / "blocks", r / "parts", 101, 200);
          write_log(r / "merged", 1, 10);
       },
       "merged", kc::basic_blocklog_config{},
       {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "merged"}},
      {"vacuum", [](const fs::path& r) { write_log(r / "blocks", 1, 200, kc::prune_blocklog_config{120, 4096, {}}); },
       "blocks", keep_everything, {"block-log", "--blocks-dir", "blocks", "vacuum"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path root = base / "root";
      fs::remove_all(root);
      fs::create_directories(root);
      c.prepare(root);
      {
         // The node: its block log holds the directory while it is open.
         kc::block_log node(root / c.held, c.config);
         const auto before = files_under(root);
         const auto r = run(c.command, root);
         EXPECT_EQ(r.status, 255) << r.out << r.err;
         EXPECT_NE(r.err.find((root / c.held).generic_string()), std::string::npos) << r.err;
         EXPECT_NE(r.err.find("in use by another process"), std::string::npos) << r.err;
         EXPECT_EQ(files_under(root), before) << "the refused command changed files";

         // Readers take no lock.
         const auto genesis = run({"block-log", "--blocks-dir", c.held, "genesis"}, root);
         EXPECT_EQ(genesis.status, 0) << genesis.err;
         if (std::holds_alternative<kc::basic_blocklog_config>(c.config)) {
            const auto smoke = run({"block-log", "--blocks-dir", c.held, "smoke-test"}, root);
            EXPECT_EQ(smoke.status, 0) << smoke.err;
         }
         EXPECT_EQ(files_under(root), before);
      }
      // Closed: the lock is gone with it, and the same command does its work.
      const auto after = run(c.command, root);
      EXPECT_EQ(after.status, 0) << after.out << after.err;
   }
}

TEST_F(blocks_dir_lock_command, readers_beside_a_running_writer_say_that_another_process_works_there) {
   const fs::path root = base / "root";
   write_log(root / "blocks", 1, 200);
   const std::vector<std::vector<std::string>> readers = {
      {"block-log", "--blocks-dir", "blocks", "smoke-test"},
      {"block-log", "--blocks-dir", "blocks", "genesis"},
   };
   {
      // A writer at work: it holds the lock and its staged log is in the directory.
      kc::block_log node(root / "blocks", kc::basic_blocklog_config{});
      program_run::write_file(root / "blocks" / "blocks.log.rewrite", "");
      const auto before = files_under(root);
      for (const auto& command : readers) {
         SCOPED_TRACE(command[3]);
         const auto r = run(command, root);
         EXPECT_EQ(r.status, 255) << r.out << r.err;
         EXPECT_NE(r.err.find("blocks is being changed by another process"), std::string::npos) << r.err;
         EXPECT_EQ(r.err.find("stopped before its end"), std::string::npos) << r.err;
         EXPECT_EQ(r.err.find("to finish it"), std::string::npos) << r.err;
         EXPECT_EQ(files_under(root), before);
      }
   }
   // That writer gone, what it left is a stopped operation.
   for (const auto& command : readers) {
      SCOPED_TRACE(command[3]);
      const auto r = run(command, root);
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_NE(r.err.find("stopped before its end"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("another process"), std::string::npos) << r.err;
   }
}

}  // namespace

namespace {

// A writing command refused before it changes anything leaves every folder it locked as it was,
// whether it said so by an exception or by its result alone, but for the lock files it made
// there, which stay, each serving its folder.
TEST_F(blocks_dir_lock_command, a_command_refused_before_it_changes_anything_leaves_its_folders_as_they_were) {
   const struct {
      std::string name;
      std::vector<std::string> command;
   } rows[] = {
      {"extract-blocks of a single block",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "20", "--output-dir", "out"}},
      {"trim at the end past the last block",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "500"}},
      {"trim with --first above --last",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "150", "--last", "100"}},
      {"vacuum of a log that is not pruned", {"block-log", "--blocks-dir", "blocks", "vacuum"}},
      {"make-index -o naming the log", {"block-log", "--blocks-dir", "blocks", "make-index", "-o", "blocks/blocks.log"}},
      {"merge-blocks over a merged part that stands",
       {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      for (const char* d : {"blocks", "parts", "out"}) fs::remove_all(base / d);
      write_log(base / "blocks", 1, 200);
      const auto split =
          run({"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "parts"}, base);
      ASSERT_EQ(split.status, 0) << split.err;
      ASSERT_TRUE(fs::create_directory(base / "out"));
      program_run::write_file(base / "out" / "blocks-1-200.log", "a part that stands");
      for (const char* d : {"blocks", "parts"}) fs::remove(base / d / "blocks.lock");
      const auto before = files_under_but_lock_files(base);
      const auto refused = run(r.command, base);
      EXPECT_NE(refused.status, 0) << refused.out;
      EXPECT_TRUE(files_under_but_lock_files(base) == before) << refused.err;
   }
}

}  // namespace

namespace {

/// The calls by which a lock file is made and given its owner, mode and ACL, and put at its name.
const std::vector<long> lock_making_calls = {SYS_open,       SYS_openat,   SYS_fchown,       SYS_fchownat,
                                             SYS_fchmod,     SYS_fchmodat, SYS_fsetxattr,    SYS_fremovexattr,
                                             SYS_linkat,     SYS_link,     SYS_renameat2,    SYS_renameat};

/// For program_run::run_options::before_start, with the filter as context: the program is
/// traced, stopped at the calls the filter hands over. Async-signal-safe.
bool traced_at(const void* filter) {
   return call_tracer::become_traced() && static_cast<const call_tracer::seccomp_filter*>(filter)->install();
}

/// Whether the call `c` makes a file in `dir` (by its name, or unnamed in the folder).
bool makes_a_file_in(const call_tracer::call& c, const fs::path& dir) {
   const bool at = c.nr == SYS_openat;
   if (!at && c.nr != SYS_open) return false;
   const uint64_t flags = at ? c.args[2] : c.args[1];
   if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return false;
   const fs::path p = at ? call_tracer::path_argument(c.thread, c.args[1], static_cast<int>(c.args[0]))
                         : call_tracer::path_argument(c.thread, c.args[0]);
   return p == dir || p.parent_path() == dir;
}

/// Whether the call `c` opens a file of `dir` unnamed (O_TMPFILE) in it.
bool makes_an_unnamed_file_in(const call_tracer::call& c, const fs::path& dir);

// A root run stopped (SIGKILL before a call, SIGTERM or SIGINT at it) at every call from the
// making of the folder's lock file to its hand-over to the folder's owner leaves no lock file
// that owner cannot take: the owner's own command runs next. So too where no unnamed file can be
// made (O_TMPFILE refused, as on NFS), and the lock file is made by its name.
TEST_F(blocks_dir_lock_command, a_root_run_stopped_while_it_makes_the_lock_file_never_locks_the_folders_owner_out) {
   if (::geteuid() != 0) GTEST_SKIP() << "needs root: the stopped run is root's, the next its folder owner's";
   if (const std::string& why = program_run::program().unreachable; !why.empty()) GTEST_SKIP() << why;
   const call_tracer::seccomp_filter filter(lock_making_calls);
   if (!call_tracer::tracing_allowed([&] { return filter.install(); }))
      GTEST_SKIP() << "this system does not let a process trace and filter its child";
   // The lock file's making is found by the names the run's calls give, read in /proc.
   if (const std::string why = call_tracer::undumpable_descriptors_refused(); !why.empty()) GTEST_SKIP() << why;
   const struct {
      std::string name;
      std::vector<std::string> command;
      bool pruned = false;
   } rows[] = {
      {"make-index", {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"trim at the end", {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"}},
      {"vacuum", {"block-log", "--blocks-dir", "blocks", "vacuum"}, true},
      {"trim at the front",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"}},
   };
   ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
   const fs::path blocks = base / "blocks";
   const fs::path lock = blocks / "blocks.lock";
   const uid_t node = run_as_user::node_uid;
   for (const bool unnamed_refused : {false, true})
   for (const auto& r : rows)
      for (const int sig : {SIGKILL, SIGTERM, SIGINT}) {
         int stops = 0;
         for (int k = 1;; ++k) {
            SCOPED_TRACE(std::string(unnamed_refused ? "no unnamed files, " : "") + r.name + ", " + ::strsignal(sig) +
                         " at call " + std::to_string(k) + " of the lock's making");
            fs::remove_all(blocks);
            if (r.pruned) write_log(blocks, 1, 200, kc::prune_blocklog_config{120, 4096, {}});
            else write_log(blocks, 1, 200);
            fs::remove(lock);
            run_as_user::give_to_node(blocks);
            program_run::run_options how{.cwd = base, .before_start = traced_at, .context = &filter};
            how.environment.push_back(call_tracer::without_leak_checker());
            const pid_t pid = program_run::start_brivon_util(r.command, base, how);
            int counted = 0;
            bool stopped = false;
            call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
               if (unnamed_refused && makes_an_unnamed_file_in(c, blocks)) return call_tracer::decision::fail(EOPNOTSUPP);
               if (stopped) return call_tracer::decision::run();
               if (counted == 0 && !makes_a_file_in(c, blocks)) return call_tracer::decision::run();
               // Handed over: the folder's owner has its lock file, and the window is passed.
               struct stat st {};
               if (::lstat(lock.c_str(), &st) == 0 && st.st_uid == node) return call_tracer::decision::run();
               if (++counted == k) {
                  ::kill(pid, sig);
                  stopped = true;
               }
               return call_tracer::decision::run();
            });
            if (!stopped) break;
            ++stops;
            const auto owner_s = program_run::run_brivon_util(
                r.command, base, {.cwd = base, .before_start = run_as_user::become, .context = &node});
            EXPECT_EQ(owner_s.status, 0) << owner_s.out << owner_s.err;
            struct stat st {};
            ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, node);
         }
         EXPECT_GT(stops, 0) << r.name << ": the lock file's making was never seen";
      }
}

// What such a stopped run left where no lock file could be made whole before its name (an
// earlier build, a file system without unnamed files): root's empty 0600 lock file in a folder of
// the node's user. Root's next run gives it to the folder's owner, who then runs again. Any other
// file of root's at that name (with bytes, or a second name of a file of root's elsewhere) is no
// such leftover: it stays root's, as it was.
TEST_F(blocks_dir_lock_command, a_root_run_gives_the_folders_owner_the_lock_file_a_stopped_root_run_left_its_own) {
   if (::geteuid() != 0) GTEST_SKIP() << "needs root: the runs are root's and the folder owner's";
   if (const std::string& why = program_run::program().unreachable; !why.empty()) GTEST_SKIP() << why;
   ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
   const fs::path blocks = base / "blocks";
   const fs::path lock = blocks / "blocks.lock";
   const fs::path elsewhere = base / "root-s";
   const uid_t node = run_as_user::node_uid;
   const std::vector<std::string> make_index = {"block-log", "--blocks-dir", "blocks", "make-index"};
   const struct {
      std::string name;
      std::string bytes;  ///< what root's file at the lock's name holds
      bool linked;        ///< a hard link to root's file elsewhere
      bool given;
   } rows[] = {
      {"root's empty lock file", "", false, true},
      {"root's file with bytes", "root's bytes\n", false, false},
      {"a hard link to an empty file of root's", "", true, false},
      {"a hard link to a file of root's with bytes", "root's bytes\n", true, false},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      fs::remove_all(blocks);
      fs::remove(elsewhere);
      write_log(blocks, 1, 200);
      fs::remove(lock);
      run_as_user::give_to_node(blocks);
      const fs::path made = r.linked ? elsewhere : lock;
      program_run::write_file(made, r.bytes);
      ASSERT_EQ(::chmod(made.c_str(), 0600), 0);
      if (r.linked) { ASSERT_EQ(::link(elsewhere.c_str(), lock.c_str()), 0); }
      const auto refused = program_run::run_brivon_util(
          make_index, base, {.cwd = base, .before_start = run_as_user::become, .context = &node});
      ASSERT_EQ(refused.status, 255) << "the owner took root's lock file: " << refused.err;
      const auto root_s = run(make_index, base);
      EXPECT_EQ(root_s.status, 0) << root_s.err;
      struct stat st {};
      ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
      EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(lock), r.bytes));
      if (!r.given) {
         EXPECT_EQ(st.st_uid, 0u) << "root's file was given to the folder's owner";
         EXPECT_EQ(st.st_gid, 0u);
         EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << st.st_mode;
         continue;
      }
      EXPECT_EQ(st.st_uid, node);
      EXPECT_EQ(st.st_gid, run_as_user::node_gid);
      EXPECT_EQ(st.st_mode & 0600, 0600u);
      const auto owner_s = program_run::run_brivon_util(
          make_index, base, {.cwd = base, .before_start = run_as_user::become, .context = &node});
      EXPECT_EQ(owner_s.status, 0) << owner_s.err;
   }
   fs::remove(elsewhere);
}

/// For program_run::run_options::before_start, with a byte count as context: the program may
/// write no file larger (its writes beyond fail with EFBIG, not by a signal). Async-signal-safe.
bool files_no_larger_than(const void* bytes) {
   const rlim_t n = *static_cast<const rlim_t*>(bytes);
   const rlimit lim{n, n};
   ::signal(SIGXFSZ, SIG_IGN);
   return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

// A writing command that fails once it is under way (its output cannot be written, and the
// temporary it made is removed again, its journal undone), having changed nothing, leaves every
// folder as it was, the one it writes and the one it reads, but for their lock files, which stay;
// an output folder it made goes whole.
TEST_F(blocks_dir_lock_command, a_command_failing_later_having_changed_nothing_leaves_its_folders_as_they_were) {
   const auto pruned = [](const fs::path& r) { write_log(r / "blocks", 1, 200, kc::prune_blocklog_config{120, 4096, {}}); };
   const struct {
      std::string name;
      std::function<void(const fs::path&)> prepare;
      std::vector<std::string> command;
      rlim_t limit = 1024;  ///< every output is larger (its journal is not)
   } rows[] = {
      {"make-index", a_log, {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"make-index -o", a_log, {"block-log", "--blocks-dir", "blocks", "make-index", "-o", "out/blocks.index"}},
      // It only cuts: its journal is what it fails to write.
      {"trim at the end", a_log, {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"},
       64},
      {"trim at the front", a_log,
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"}},
      {"trim at both ends", a_log,
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "150"}},
      {"vacuum", pruned, {"block-log", "--blocks-dir", "blocks", "vacuum"}},
      {"extract-blocks", a_log,
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"}},
      {"extract-blocks into a folder it makes", a_log,
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "out/new"}},
      {"extract-blocks into its source's folder", a_log,
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "blocks/part"}},
      {"split-blocks", a_log, {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"}},
      {"merge-blocks", two_parts, {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      for (const char* d : {"blocks", "parts", "out"}) fs::remove_all(base / d);
      r.prepare(base);
      ASSERT_TRUE(fs::create_directory(base / "out"));
      for (const char* d : {"blocks", "parts"}) fs::remove(base / d / "blocks.lock");
      const auto before = files_under_but_lock_files(base);
      const auto failed = program_run::run_brivon_util(
          r.command, base, {.cwd = base, .before_start = files_no_larger_than, .context = &r.limit});
      EXPECT_EQ(failed.status, 255) << failed.out << failed.err;
      EXPECT_TRUE(files_under_but_lock_files(base) == before) << failed.err;
   }
}

// A command that settles what a stopped run left (here the temporary of an index being written)
// has changed its folder, even when it then fails and undoes its own work: the lock file it made
// there stays beside that change.
TEST_F(blocks_dir_lock_command, a_command_failing_after_it_settled_a_stopped_run_keeps_its_lock_file) {
   const fs::path blocks = base / "blocks";
   write_log(blocks, 1, 200);
   fs::remove(blocks / "blocks.lock");
   const fs::path left = blocks / ".blocks.index.tmp-abcd1234";
   program_run::write_file(left, "half an index");
   const auto log_before = program_run::read_file(blocks / "blocks.log");
   const rlim_t limit = 1024;
   const auto failed = program_run::run_brivon_util({"block-log", "--blocks-dir", "blocks", "make-index"}, base,
                                                    {.cwd = base, .before_start = files_no_larger_than, .context = &limit});
   EXPECT_EQ(failed.status, 255) << failed.out << failed.err;
   EXPECT_FALSE(fs::exists(left)) << failed.err;
   EXPECT_TRUE(fs::exists(blocks / "blocks.lock")) << failed.err;
   EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(blocks / "blocks.log"), log_before));
}

// A writing command whose commit fails once it has begun to put its result in place (the first
// move of a finished file out of its work folder) leaves that to its journal, and keeps the lock
// file of the folder it changed beside it; the folder it only read is as it was, but for the lock
// file it made there, which stays.
TEST_F(blocks_dir_lock_command, a_command_failing_after_it_changed_a_folder_keeps_its_lock_files) {
   const call_tracer::seccomp_filter filter({SYS_renameat, SYS_renameat2});
   if (!call_tracer::tracing_allowed([&] { return filter.install(); }))
      GTEST_SKIP() << "this system does not let a process trace and filter its child";
   const struct {
      std::string name;
      std::function<void(const fs::path&)> prepare;
      std::vector<std::string> command;
      std::string changed;  ///< the folder it writes
      std::string read;     ///< the folder it only reads, if any
   } rows[] = {
      {"trim at the front", a_log,
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"}, "blocks", ""},
      {"extract-blocks", a_log,
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"},
       "out", "blocks"},
      {"split-blocks", a_log,
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"}, "out", "blocks"},
      {"merge-blocks", two_parts, {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"}, "out",
       "parts"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      for (const char* d : {"blocks", "parts", "out"}) fs::remove_all(base / d);
      r.prepare(base);
      ASSERT_TRUE(fs::create_directory(base / "out"));
      for (const char* d : {"blocks", "parts"}) fs::remove(base / d / "blocks.lock");
      const auto read_before =
          r.read.empty() ? std::map<std::string, std::string>() : files_under_but_lock_files(base / r.read);
      program_run::run_options how{.cwd = base, .before_start = traced_at, .context = &filter};
      how.environment.push_back(call_tracer::without_leak_checker());
      const pid_t pid = program_run::start_brivon_util(r.command, base, how);
      int failed_moves = 0;
      const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
         // renameat and renameat2 name their source and target alike.
         const fs::path from = call_tracer::path_argument(c.thread, c.args[1], static_cast<int>(c.args[0]));
         const fs::path to = call_tracer::path_argument(c.thread, c.args[3], static_cast<int>(c.args[2]));
         if (failed_moves > 0 || from.parent_path().filename() != "blocks.work" ||
             to.parent_path() != fs::weakly_canonical(base / r.changed))
            return call_tracer::decision::run();
         ++failed_moves;
         return call_tracer::decision::fail(EIO);
      });
      const std::string err = program_run::read_file(base / ".stderr");
      ASSERT_EQ(failed_moves, 1) << "no move into " << r.changed << " was seen: " << err;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status << ": " << err;
      EXPECT_TRUE(fs::exists(base / r.changed / "blocks.journal")) << err;
      EXPECT_TRUE(fs::exists(base / r.changed / "blocks.lock")) << err;
      if (!r.read.empty()) {
         EXPECT_TRUE(fs::exists(base / r.read / "blocks.lock")) << err;
         EXPECT_TRUE(files_under_but_lock_files(base / r.read) == read_before) << err;
      }
   }
}

}  // namespace

namespace {

/// The device and inode of what `p` names (no link followed); zeros when nothing stands there.
std::pair<dev_t, ino_t> identity_of(const fs::path& p) {
   struct stat st {};
   if (::lstat(p.c_str(), &st) != 0) return {0, 0};
   return {st.st_dev, st.st_ino};
}

/// Whether the descriptor that the call `c` names first is open as the file at `p` (a file made
/// unnamed keeps its first name in /proc, so it is told by its identity).
bool open_as(const call_tracer::call& c, const fs::path& p) {
   struct stat st {};
   const auto at_name = identity_of(p);
   return at_name.second != 0 && ::stat(call_tracer::descriptor_link(c.thread, c.args[0]).c_str(), &st) == 0 &&
          std::make_pair(st.st_dev, st.st_ino) == at_name;
}

/// Whether the call `c` opens a file of `dir` unnamed (O_TMPFILE) in it.
bool makes_an_unnamed_file_in(const call_tracer::call& c, const fs::path& dir) {
   if (c.nr != SYS_openat || (c.args[2] & O_TMPFILE) != O_TMPFILE) return false;
   const fs::path p = call_tracer::path_argument(c.thread, c.args[1], static_cast<int>(c.args[0]));
   return p == dir || p == dir / "";  // "." in it reads as the folder with a trailing slash
}

// Where no unnamed file can be made (O_TMPFILE refused, as on NFS) and the run cannot take the
// owner's file rights to make it (an id its namespace does not map: setfsuid refused), a root run
// makes the lock file by its name and then gives it to the folder's owner. When that hand-over
// fails (the owner's quota), the run fails and the file stays: a process that opened and locked it
// in between (the node) keeps it, and a command started after is refused; and where no one came,
// the next root run gives it to the folder's owner. Never two holders at once.
TEST_F(blocks_dir_lock_command, a_lock_file_made_by_its_name_that_cannot_be_given_stays_for_the_next_run) {
   if (::geteuid() != 0) GTEST_SKIP() << "needs root: the run gives its lock file to the folder's owner";
   const call_tracer::seccomp_filter filter({SYS_openat, SYS_fchown, SYS_setfsuid});
   if (!call_tracer::tracing_allowed([&] { return filter.install(); }))
      GTEST_SKIP() << "this system does not let a process trace and filter its child";
   // The lock file's hand-over is found by the name of the descriptor it gives, read in /proc.
   if (const std::string why = call_tracer::undumpable_descriptors_refused(); !why.empty()) GTEST_SKIP() << why;
   ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
   const fs::path blocks = base / "blocks";
   const fs::path lock = blocks / kc::blocks_dir_lock::file_name;
   const fs::path window = base / "window";  // where the commands run in the window leave their output
   const std::vector<std::string> make_index = {"block-log", "--blocks-dir", "blocks", "make-index"};
   for (const bool node_comes_in : {false, true}) {
      SCOPED_TRACE(node_comes_in ? "the node opens the folder meanwhile" : "no one comes meanwhile");
      fs::remove_all(blocks);
      fs::remove_all(window);
      fs::create_directories(window);
      write_log(blocks, 1, 200);
      fs::remove(lock);
      run_as_user::give_to_node(blocks);
      program_run::run_options how{.cwd = base, .before_start = traced_at, .context = &filter};
      how.environment.push_back(call_tracer::without_leak_checker());
      const pid_t pid = program_run::start_brivon_util(make_index, base, how);
      std::optional<kc::block_log> node;
      std::pair<dev_t, ino_t> held{0, 0};
      int hand_overs = 0;
      std::optional<program_run::run_result> in_window;
      const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
         if (makes_an_unnamed_file_in(c, blocks)) return call_tracer::decision::fail(EOPNOTSUPP);
         // The switch is refused: the call after it still answers the run's own id.
         if (c.nr == SYS_setfsuid && c.args[0] != static_cast<uint32_t>(-1)) return call_tracer::decision::fail(EPERM);
         if (c.nr != SYS_fchown || hand_overs > 0 || !open_as(c, lock)) return call_tracer::decision::run();
         ++hand_overs;
         // The run stands between making the lock file by its name and giving it away.
         if (node_comes_in) {
            node.emplace(blocks, kc::basic_blocklog_config{});
            held = identity_of(lock);
            in_window = program_run::run_brivon_util(make_index, window, {.cwd = base});
         }
         return call_tracer::decision::fail(EDQUOT);
      });
      const std::string err = program_run::read_file(base / ".stderr");
      ASSERT_EQ(hand_overs, 1) << "the lock file was never given away: " << err;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status << ": " << err;
      EXPECT_NE(err.find(std::strerror(EDQUOT)), std::string::npos) << err;
      if (!node_comes_in) {
         // The file it made stands, root's, and the next run gives it to the folder's owner.
         struct stat made {}, folder {};
         ASSERT_EQ(::lstat(lock.c_str(), &made), 0) << err;
         ASSERT_EQ(::stat(blocks.c_str(), &folder), 0);
         const auto again = program_run::run_brivon_util(make_index, window, {.cwd = base});
         EXPECT_EQ(again.status, 0) << again.err;
         struct stat given {};
         ASSERT_EQ(::lstat(lock.c_str(), &given), 0) << again.err;
         EXPECT_EQ(given.st_ino, made.st_ino) << "the lock file was replaced";
         EXPECT_EQ(given.st_uid, folder.st_uid);
         EXPECT_EQ(given.st_gid, folder.st_gid);
         continue;
      }
      ASSERT_TRUE(in_window.has_value());
      EXPECT_EQ(in_window->status, 255) << in_window->err;
      // The node's lock file still stands at its name: whoever comes next meets the node.
      EXPECT_EQ(identity_of(lock), held) << "the failed run removed the lock file the node holds: " << err;
      refused_while_held_then_runs(make_index, [&] { node.reset(); });
   }
}

// A command whose lock call on the output folder it made fails (EIO) removes that folder and its
// lock file again only while it holds that lock: a process that locks it first (as the folder's
// removal is tried, or just before the lock file's) keeps the file at its name, and a command
// started after is refused. Never two holders at once.
TEST_F(blocks_dir_lock_command, a_made_output_folders_lock_file_is_removed_only_while_its_lock_is_held) {
   const call_tracer::seccomp_filter filter({SYS_fcntl, SYS_unlinkat});
   if (!call_tracer::tracing_allowed([&] { return filter.install(); }))
      GTEST_SKIP() << "this system does not let a process trace and filter its child";
   const fs::path made = base / "out" / "new";
   const fs::path lock = made / kc::blocks_dir_lock::file_name;
   const struct {
      std::string name;
      fs::path removed;  ///< the removal at which another process comes
   } rows[] = {
      {"another process comes as the folder is removed", made},
      {"another process comes as its lock file is removed", lock},
   };
   const std::vector<std::string> extract = {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20",
                                             "--last", "120", "--output-dir", "out/new"};
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      for (const char* d : {"blocks", "out"}) fs::remove_all(base / d);
      a_log(base);
      fs::remove(base / "blocks" / "blocks.lock");
      ASSERT_TRUE(fs::create_directory(base / "out"));
      program_run::run_options how{.cwd = base, .before_start = traced_at, .context = &filter};
      how.environment.push_back(call_tracer::without_leak_checker());
      const pid_t pid = program_run::start_brivon_util(extract, base, how);
      int failed_locks = 0, comes = 0;
      std::optional<jx::directory_lock> other;
      std::pair<dev_t, ino_t> held{0, 0};
      const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
         if (c.nr == SYS_fcntl && c.args[1] == F_OFD_SETLK && failed_locks == 0 && open_as(c, lock)) {
            ++failed_locks;
            return call_tracer::decision::fail(EIO);
         }
         if (c.nr == SYS_unlinkat && failed_locks > 0 && comes == 0 &&
             call_tracer::path_argument(c.thread, c.args[1], static_cast<int>(c.args[0])) == r.removed) {
            ++comes;
            // The run stands at that removal: another process takes the folder's lock, if it may.
            other = jx::directory_lock::try_lock(made, kc::blocks_dir_lock::file_name);
            if (other) held = identity_of(lock);
         }
         return call_tracer::decision::run();
      });
      const std::string err = program_run::read_file(base / ".stderr");
      ASSERT_EQ(failed_locks, 1) << "the made folder was never locked: " << err;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status << ": " << err;
      ASSERT_EQ(comes, 1) << "that removal was never tried: " << err;
      if (other) {
         // That process holds the lock: the file stays at its name, and the next command meets it.
         EXPECT_EQ(identity_of(lock), held) << "the failed run removed a lock file another process holds: " << err;
         refused_while_held_then_runs(extract, [&] { other.reset(); });
      } else {
         // The run held it as it removed it, and left no folder of its own; the next one runs.
         EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << err;
         const auto after = run(extract, base);
         EXPECT_EQ(after.status, 0) << after.err;
      }
   }
}

// Commands that only read a blocks folder share its lock once they have settled it: another
// reader runs beside one, while every writer and the node are still kept out.
TEST_F(blocks_dir_lock_command, readers_of_one_folder_run_side_by_side_and_keep_writers_out) {
   const call_tracer::seccomp_filter filter({SYS_open, SYS_openat});
   if (!call_tracer::tracing_allowed([&] { return filter.install(); }))
      GTEST_SKIP() << "this system does not let a process trace and filter its child";
   const std::vector<std::string> index_elsewhere = {"block-log", "--blocks-dir", "blocks", "make-index", "-o",
                                                     "out1/blocks.index"};
   const std::vector<std::string> extract = {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20",
                                             "--last", "120", "--output-dir", "out2"};
   const std::vector<std::string> split = {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64",
                                           "--output-dir", "out3"};
   const struct {
      std::string name;
      std::vector<std::string> first;
      std::string first_out;
      std::vector<std::string> second;
      bool output_locked;  ///< the first locks its output folder (its lock file is made there first)
   } rows[] = {
      {"make-index -o, then extract-blocks", index_elsewhere, "out1", extract, false},
      {"extract-blocks, then split-blocks", extract, "out2", split, true},
      {"split-blocks, then make-index -o", split, "out3", index_elsewhere, true},
   };
   const std::vector<std::string> trim = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0",
                                          "--last", "150"};
   const fs::path window = base / "window";
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      for (const char* d : {"blocks", "out1", "out2", "out3", "window"}) fs::remove_all(base / d);
      a_log(base);
      for (const char* d : {"out1", "out2", "out3", "window"}) ASSERT_TRUE(fs::create_directory(base / d));
      const auto log_before = program_run::read_file(base / "blocks" / "blocks.log");
      program_run::run_options how{.cwd = base, .before_start = traced_at, .context = &filter};
      how.environment.push_back(call_tracer::without_leak_checker());
      const pid_t pid = program_run::start_brivon_util(r.first, base, how);
      std::optional<program_run::run_result> second, writer;
      std::string node_refused;
      bool stalled = false;
      const fs::path first_out = fs::weakly_canonical(base / r.first_out);
      const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
         // The first reader holds its source's lock (and its output's) and makes its first file
         // of its output.
         if (stalled || !makes_a_file_in(c, first_out) ||
             (r.output_locked && !fs::exists(first_out / kc::blocks_dir_lock::file_name)))
            return call_tracer::decision::run();
         stalled = true;
         second = program_run::run_brivon_util(r.second, window, {.cwd = base});
         writer = program_run::run_brivon_util(trim, window, {.cwd = base});
         try {
            kc::block_log node(base / "blocks", kc::basic_blocklog_config{});
         } catch (const kc::block_log_exception& e) {
            node_refused = e.to_detail_string();
         }
         return call_tracer::decision::run();
      });
      const std::string err = program_run::read_file(base / ".stderr");
      ASSERT_TRUE(stalled) << "the first reader made no output: " << err;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << err;
      EXPECT_EQ(second->status, 0) << "a reader refused another: " << second->err;
      EXPECT_EQ(writer->status, 255) << "a writer ran beside a reader: " << writer->out << writer->err;
      EXPECT_NE(writer->err.find("in use by another process"), std::string::npos) << writer->err;
      EXPECT_NE(node_refused.find("in use by another process"), std::string::npos) << "the node opened the folder beside a reader: " << node_refused;
      EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(base / "blocks" / "blocks.log"), log_before));
   }
}

}  // namespace

namespace {

/// Holds a started program before its exec until every program started through it may go: the
/// context of program_run::run_options::before_start (async-signal-safe in the child).
struct start_gate {
   int read_end = -1, write_end = -1;
   start_gate() {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) == 0) {
         read_end = ends[0];
         write_end = ends[1];
      }
   }
   ~start_gate() {
      if (read_end >= 0) ::close(read_end);
      open();
   }
   start_gate(const start_gate&) = delete;
   start_gate& operator=(const start_gate&) = delete;
   /// Lets every program held at the gate start, all at once (the pipe's end reaches each).
   void open() {
      if (write_end >= 0) ::close(write_end);
      write_end = -1;
   }
   /// In the child: waits until the gate opens.
   static bool wait(const void* context) {
      const auto* g = static_cast<const start_gate*>(context);
      ::close(g->write_end);
      char c;
      while (::read(g->read_end, &c, 1) < 0 && errno == EINTR) {
      }
      ::close(g->read_end);
      return true;
   }
};

/// The end of the started program `pid`, waited for at most `minutes`: empty when it did not end
/// by then (it is killed, and the caller names what it awaited).
std::optional<int> ended_within(pid_t pid, int minutes) {
   const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
   if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      int ready;
      while ((ready = ::poll(&p, 1, minutes * 60 * 1000)) < 0 && errno == EINTR) {
      }
      ::close(fd);
      if (ready == 0) ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (ready == 0) return std::nullopt;
      return status;
   }
   int status = 0;  // no pidfd here: its own end
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   return status;
}

/// The files under `dir` but its lock file, with their bytes.
std::map<std::string, std::string> outputs_in(const fs::path& dir) {
   auto m = files_under(dir);
   m.erase(kc::blocks_dir_lock::file_name);
   return m;
}

/// One reader of a log beside another: its command, the folder it writes into (under base) and
/// what it must leave there.
struct paired_reader {
   std::vector<std::string> command;
   std::string out;
   std::map<std::string, std::string> made;
};

/// Whether the traced thread `who` is a thread of the process `pid`.
bool thread_of(pid_t who, pid_t pid) { return fs::exists("/proc/" + std::to_string(pid) + "/task/" + std::to_string(who)); }

/// Lets the traced program `pid` (stopped before its exec, having asked to be traced, its seccomp
/// filter handing over its opens) run while another traced program stays held at a call of its
/// own: at the first call of `pid` that `at` picks, `pid` stays held while `held` runs, and then
/// goes on to its end, whose wait status is returned. Other threads stopped meanwhile (the held
/// program's) go on as they were. `reached` tells whether `at` was met.
template <typename At, typename Held>
int run_to_a_call_then_end(pid_t pid, At&& at, Held&& held, bool& reached) {
   int status = 0;
   if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return status;  // stopped before its exec
   call_tracer::go_on_traced(pid);
   reached = false;
   while (true) {
      const pid_t who = ::waitpid(-1, &status, __WALL);
      if (who == -1) {
         if (errno == EINTR) continue;
         return -1;
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
         if (who == pid) return status;
         continue;
      }
      if (!WIFSTOPPED(status)) continue;
      if (!reached && call_tracer::seccomp_stop(status) && thread_of(who, pid)) {
         __ptrace_syscall_info info{};
         if (::ptrace(PTRACE_GET_SYSCALL_INFO, who, sizeof(info), &info) > 0 && info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
            call_tracer::call c{who, info.seccomp.nr, {}};
            std::memcpy(c.args, info.seccomp.args, sizeof(c.args));
            if (at(c)) {
               reached = true;
               held();
            }
         }
      }
      ::ptrace(PTRACE_CONT, who, nullptr, reinterpret_cast<void*>(call_tracer::signal_to_deliver(status)));
   }
}

// Two readers of one log started at the same instant, whichever of them settles the folder while
// the other arrives, both read it: of a hundred pairs of each kind none is refused, and each
// leaves what it leaves alone, the blocks of the log. A writer that comes while both hold the
// folder is still refused, and the log stays as it was.
TEST_F(blocks_dir_lock_command, pairs_of_readers_started_together_never_refuse_each_other_and_keep_a_writer_out) {
   const fs::path blocks = base / "blocks", expected = base / "expected", window = base / "window";
   write_log(blocks, 1, 600);
   const auto log_before = files_under(blocks);
   // What each reader leaves, made here from the log alone: its parts, and its index.
   const auto made_by = [&](const std::function<void(const fs::path&)>& make) {
      fs::remove_all(expected);
      fs::create_directory(expected);
      make(expected);
      return outputs_in(expected);
   };
   const auto extract_20_120 = made_by([&](const fs::path& d) { kc::block_log::extract_block_range(blocks, d, 20, 120); });
   const auto extract_101_600 = made_by([&](const fs::path& d) { kc::block_log::extract_block_range(blocks, d, 101, 600); });
   const auto split_64 = made_by([&](const fs::path& d) { kc::block_log::split_blocklog(blocks, d, 64); });
   const std::map<std::string, std::string> index = {{"blocks.index", program_run::read_file(blocks / "blocks.index")}};
   ASSERT_EQ(extract_20_120.size(), 2u);
   ASSERT_GT(split_64.size(), 2u);
   const auto extract = [](const char* first, const char* last, const std::string& out) {
      return std::vector<std::string>{"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", first,
                                      "--last", last, "--output-dir", out};
   };
   const struct {
      std::string name;
      paired_reader first, second;
   } kinds[] = {
      {"extract-blocks and extract-blocks",
       {extract("20", "120", "a"), "a", extract_20_120}, {extract("101", "600", "b"), "b", extract_101_600}},
      {"extract-blocks and split-blocks",
       {extract("20", "120", "a"), "a", extract_20_120},
       {{"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "b"}, "b", split_64}},
      {"make-index -o and extract-blocks",
       {{"block-log", "--blocks-dir", "blocks", "make-index", "-o", "a/blocks.index"}, "a", index},
       {extract("20", "120", "b"), "b", extract_20_120}},
   };
   const int pairs = 100;
   for (const auto& k : kinds) {
      SCOPED_TRACE(k.name);
      int refused = 0, wrong = 0;
      std::string first_refusal, first_wrong;
      for (int i = 0; i < pairs; ++i) {
         for (const auto* r : {&k.first, &k.second}) {
            fs::remove_all(base / r->out);
            ASSERT_TRUE(fs::create_directory(base / r->out));
         }
         // Both are started, then both let go at once.
         start_gate gate;
         ASSERT_GE(gate.read_end, 0) << std::strerror(errno);
         program_run::run_options how{.cwd = base, .before_start = start_gate::wait, .context = &gate};
         const pid_t one = program_run::start_brivon_util(k.first.command, base / k.first.out, how);
         const pid_t two = program_run::start_brivon_util(k.second.command, base / k.second.out, how);
         gate.open();
         const std::pair<pid_t, const paired_reader*> runs[] = {{one, &k.first}, {two, &k.second}};
         const std::optional<int> ends[] = {ended_within(one, 3), ended_within(two, 3)};
         for (int j = 0; j < 2; ++j) {
            const paired_reader* r = runs[j].second;
            const std::string err = program_run::read_file(base / r->out / ".stderr");
            ASSERT_TRUE(ends[j].has_value()) << "pair " << i << ": `" << r->command[3] << "` did not end within 3 minutes";
            const int code = WIFEXITED(*ends[j]) ? WEXITSTATUS(*ends[j]) : -1;
            program_run::throw_setup_failure(code, err);
            if (code != 0) {
               if (refused++ == 0) first_refusal = "pair " + std::to_string(i) + ": `" + r->command[3] + "` exited " + std::to_string(code) + ": " + err;
            } else if (outputs_in(base / r->out) != r->made) {
               if (wrong++ == 0) first_wrong = "pair " + std::to_string(i) + ": `" + r->command[3] + "` in " + r->out;
            }
         }
      }
      EXPECT_EQ(refused, 0) << "of " << 2 * pairs << " readers started in pairs; the first: " << first_refusal;
      EXPECT_EQ(wrong, 0) << "readers left other files than the log's blocks; the first: " << first_wrong;
      EXPECT_EQ(files_under(blocks), log_before) << "the readers changed the log";
   }

   // One pair of each kind again, both held while they hold the folder (each at the first file it
   // makes in its output, once its output's lock stands), and a trim comes.
   const call_tracer::seccomp_filter filter({SYS_open, SYS_openat});
   if (!call_tracer::tracing_allowed([&] { return filter.install(); }))
      GTEST_SKIP() << "this system does not let a process trace and filter its child";
   const std::vector<std::string> trim = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0",
                                          "--last", "150"};
   for (const auto& k : kinds) {
      SCOPED_TRACE(k.name + ", a trim beside them");
      for (const auto* r : {&k.first, &k.second}) {
         fs::remove_all(base / r->out);
         ASSERT_TRUE(fs::create_directory(base / r->out));
      }
      fs::remove_all(window);
      ASSERT_TRUE(fs::create_directory(window));
      program_run::run_options how{.cwd = base, .before_start = traced_at, .context = &filter};
      how.environment.push_back(call_tracer::without_leak_checker());
      const auto holds = [&](const paired_reader& r) {
         const fs::path out = fs::weakly_canonical(base / r.out);
         const bool output_locked = r.command[3] != "make-index";
         return [out, output_locked](const call_tracer::call& c) {
            return makes_a_file_in(c, out) && (!output_locked || fs::exists(out / kc::blocks_dir_lock::file_name));
         };
      };
      const pid_t one = program_run::start_brivon_util(k.first.command, base / k.first.out, how);
      const auto first_holds = holds(k.first);
      std::optional<program_run::run_result> writer;
      std::optional<int> second_status;
      bool first_held = false, second_held = false;
      const int first_status = call_tracer::follow(one, true, [&](const call_tracer::call& c) {
         if (first_held || !first_holds(c)) return call_tracer::decision::run();
         first_held = true;
         const pid_t two = program_run::start_brivon_util(k.second.command, base / k.second.out, how);
         second_status = run_to_a_call_then_end(two, holds(k.second), [&] {
            writer = program_run::run_brivon_util(trim, window, {.cwd = base});
         }, second_held);
         return call_tracer::decision::run();
      });
      ASSERT_TRUE(first_held) << "the first reader made no output: " << program_run::read_file(base / k.first.out / ".stderr");
      ASSERT_TRUE(second_held) << "the second reader made no output: " << program_run::read_file(base / k.second.out / ".stderr");
      EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0)
          << first_status << ": " << program_run::read_file(base / k.first.out / ".stderr");
      EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0)
          << *second_status << ": " << program_run::read_file(base / k.second.out / ".stderr");
      EXPECT_EQ(outputs_in(base / k.first.out), k.first.made);
      EXPECT_EQ(outputs_in(base / k.second.out), k.second.made);
      ASSERT_TRUE(writer.has_value());
      EXPECT_EQ(writer->status, 255) << "a trim ran beside two readers: " << writer->out << writer->err;
      EXPECT_NE(writer->err.find("is in use by another process"), std::string::npos) << writer->err;
      EXPECT_EQ(files_under(blocks), log_before) << "the log was changed";
   }
}

}  // namespace

namespace {

// A reader that writes its output into its own source's folder takes the lock it shared whole
// again for that, and runs as before.
TEST_F(blocks_dir_lock_command, a_reader_writing_into_its_sources_folder_takes_its_lock_whole_again) {
   const struct {
      std::string name;
      std::vector<std::string> command;
      std::string made;
   } rows[] = {
      {"make-index -o", {"block-log", "--blocks-dir", "blocks", "make-index", "-o", "blocks/copy.index"}, "copy.index"},
      {"extract-blocks",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "blocks"},
       "blocks-20-120.log"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      fs::remove_all(base / "blocks");
      a_log(base);
      const auto ran = run(r.command, base);
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_TRUE(fs::is_regular_file(base / "blocks" / r.made)) << ran.err;
   }
}

}  // namespace

namespace {

/// The readers of a log: each with its own output in base.
const std::vector<std::pair<std::string, std::vector<std::string>>>& readers_of_a_log() {
   static const std::vector<std::pair<std::string, std::vector<std::string>>> all = {
      {"extract-blocks",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"}},
      {"split-blocks", {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"}},
      {"make-index -o", {"block-log", "--blocks-dir", "blocks", "make-index", "-o", "out/blocks.index"}},
   };
   return all;
}

const std::vector<std::string> trim_end_150 = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0",
                                               "--last", "150"};

/// Whether the call `c` opens the file `p` with `access` (O_RDONLY, O_RDWR), making nothing.
bool opens(const call_tracer::call& c, const fs::path& p, int access) {
   if (c.nr != SYS_openat || (c.args[2] & O_ACCMODE) != static_cast<uint64_t>(access) || (c.args[2] & O_CREAT) != 0)
      return false;
   return call_tracer::path_argument(c.thread, c.args[1], static_cast<int>(c.args[0])) == p;
}

// A reader that finds the folder's lock held whole by another reader, which settles the folder
// before it shares it, waits for that reader to share and then reads beside it: two readers of one
// log never refuse each other. A writer that comes meanwhile is refused at once, and a reader that
// finds a writer's whole lock is refused at once, naming a process that changes the folder.
TEST_F(blocks_dir_lock_command, a_reader_waits_for_another_reader_s_settle_and_reads_beside_it) {
   const call_tracer::seccomp_filter filter({SYS_openat, SYS_nanosleep, SYS_clock_nanosleep});
   if (!call_tracer::tracing_allowed([&] { return filter.install(); }))
      GTEST_SKIP() << "this system does not let a process trace and filter its child";
   const fs::path blocks = base / "blocks", window = base / "window";
   const fs::path lock = blocks / kc::blocks_dir_lock::file_name;
   for (const auto& [name, reader] : readers_of_a_log()) {
      for (const bool held_by_a_writer : {false, true}) {
         SCOPED_TRACE(name + (held_by_a_writer ? ", a writer holding the lock" : ", another reader settling"));
         for (const char* d : {"blocks", "out", "window"}) fs::remove_all(base / d);
         a_log(base);
         for (const char* d : {"out", "window"}) ASSERT_TRUE(fs::create_directory(base / d));
         const auto log_before = program_run::read_file(blocks / "blocks.log");
         // This process stands for the other: it holds the lock as a settling reader, or as a writer.
         std::optional<jx::directory_lock> other =
             held_by_a_writer ? jx::directory_lock::try_lock(blocks, kc::blocks_dir_lock::file_name)
                              : jx::directory_lock::try_lock_to_read(blocks, kc::blocks_dir_lock::file_name);
         ASSERT_TRUE(other.has_value());
         program_run::run_options how{.cwd = base, .before_start = traced_at, .context = &filter};
         how.environment.push_back(call_tracer::without_leak_checker());
         const pid_t pid = program_run::start_brivon_util(reader, base, how);
         std::optional<program_run::run_result> writer;
         int waits = 0;
         bool tried = false;
         std::string said_before_waiting;
         const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
            if (c.nr == SYS_openat) {
               if (opens(c, lock, O_RDWR) || opens(c, lock, O_RDONLY)) tried = true;
               return call_tracer::decision::run();
            }
            // Once it has tried the lock, the reader waits for the other to share, having said so
            // first: a writer comes, and then the other shares.
            if (tried && ++waits == 1) {
               said_before_waiting = program_run::read_file(base / ".stderr");
               writer = program_run::run_brivon_util(trim_end_150, window, {.cwd = base});
               EXPECT_TRUE(other->share());
            }
            return call_tracer::decision::run();
         });
         const std::string err = program_run::read_file(base / ".stderr");
         if (held_by_a_writer) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status << ": " << err;
            EXPECT_EQ(waits, 0) << "the reader waited for a writer";
            EXPECT_EQ(err.find("Waiting for another reader"), std::string::npos) << err;
            EXPECT_NE(err.find("is in use by another process (a running node or another block-log command that "
                               "changes it)"),
                      std::string::npos)
                << err;
         } else {
            ASSERT_GT(waits, 0) << "the reader never waited for the other reader: " << err;
            EXPECT_NE(said_before_waiting.find("Waiting for another reader of the blocks directory " +
                                               blocks.generic_string()),
                      std::string::npos)
                << "the reader waited without a word: " << said_before_waiting;
            EXPECT_NE(said_before_waiting.find("which holds its lock file " + lock.generic_string() + " whole"),
                      std::string::npos)
                << said_before_waiting;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << err;
            ASSERT_TRUE(writer.has_value());
            EXPECT_EQ(writer->status, 255) << "a writer ran beside a settling reader: " << writer->err;
            EXPECT_NE(writer->err.find("in use by another process"), std::string::npos) << writer->err;
         }
         EXPECT_TRUE(program_run::read_file(blocks / "blocks.log") == log_before) << "the log was changed";
         other.reset();
      }
   }
}

// A reader that finds the folder's lock held, then the lock file gone under its shared try (removed
// by hand, or by an earlier build's failed command), makes it and tries again, as a writer does: it
// holds a lock when it reads, and a trim started then is refused.
TEST_F(blocks_dir_lock_command, a_reader_whose_lock_file_goes_under_its_shared_try_locks_again) {
   const call_tracer::seccomp_filter filter({SYS_openat});
   if (!call_tracer::tracing_allowed([&] { return filter.install(); }))
      GTEST_SKIP() << "this system does not let a process trace and filter its child";
   const fs::path blocks = base / "blocks", window = base / "window";
   const fs::path lock = blocks / kc::blocks_dir_lock::file_name;
   for (const auto& [name, reader] : readers_of_a_log()) {
      SCOPED_TRACE(name);
      for (const char* d : {"blocks", "out", "window"}) fs::remove_all(base / d);
      a_log(base);
      fs::remove(lock);
      for (const char* d : {"out", "window"}) ASSERT_TRUE(fs::create_directory(base / d));
      const auto log_before = program_run::read_file(blocks / "blocks.log");
      // This process made the lock file and holds it, as a command about to fail.
      std::optional<jx::directory_lock> maker = jx::directory_lock::try_lock(blocks, kc::blocks_dir_lock::file_name);
      ASSERT_TRUE(maker.has_value());
      program_run::run_options how{.cwd = base, .before_start = traced_at, .context = &filter};
      how.environment.push_back(call_tracer::without_leak_checker());
      const pid_t pid = program_run::start_brivon_util(reader, base, how);
      bool tried_whole = false, gone = false, looked = false, held_as_it_reads = false;
      std::optional<program_run::run_result> trim;
      const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
         if (!gone && opens(c, lock, O_RDWR)) tried_whole = true;
         if (!gone && tried_whole && opens(c, lock, O_RDONLY)) {
            // Its shared try, after its whole one was refused: the file is removed by hand, and
            // its holder ends.
            gone = true;
            fs::remove(lock);
            maker.reset();
            EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
         } else if (gone && !looked && opens(c, blocks / "blocks.log", O_RDONLY)) {
            looked = true;
            held_as_it_reads = jx::directory_lock::held_by_another_process(blocks, kc::blocks_dir_lock::file_name);
            trim = program_run::run_brivon_util(trim_end_150, window, {.cwd = base});
         }
         return call_tracer::decision::run();
      });
      const std::string err = program_run::read_file(base / ".stderr");
      ASSERT_TRUE(gone) << "the reader's shared try was never seen: " << err;
      ASSERT_TRUE(looked) << "the reader never read its log after that: " << err;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << err;
      EXPECT_TRUE(held_as_it_reads) << "the reader read its log holding no lock: " << err;
      ASSERT_TRUE(trim.has_value());
      EXPECT_EQ(trim->status, 255) << "a trim ran while the reader read: " << trim->err;
      EXPECT_TRUE(program_run::read_file(blocks / "blocks.log") == log_before) << "the log was changed";
   }
}

}  // namespace
