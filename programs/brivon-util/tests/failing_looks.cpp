// A look at a file that fails is no answer. Writing block-log commands are run with one look at
// one of their files failed by the system with EIO, as a failing disk or a hung network file
// system gives it: the first such look at that file, then the second, and so on until the
// command makes no more. A look is a stat of the path or of a descriptor (the stat family,
// access), an open of a file that is there (for reading or for update), a listing of a folder,
// or a read of a file. After each run:
//   - exit 0 only with exactly the files of an uninterrupted run;
//   - any other exit gives the system's reason in words and names the file looked at;
//   - a failure of a command whose rerun would find nothing left to do (a vacuum) that leaves
//     the whole result in place says that the work is done;
//   - else the same command run again, with nothing failing, ends with exactly those files.
// Only the system's "no such file" may tell that a file is absent.

#include "../../../libraries/libjx/tests/access_acls.hpp"
#include "call_tracer.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/block_log_tools.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using generated_logs::write_log;
using program_run::read_file;
using small_file_systems::failure_lines;

namespace {

/// The kinds of look that are failed.
enum class look {
   stat,     ///< the stat family and access, by path or by descriptor
   open,     ///< an open of a file that is there: no O_CREAT
   listing,  ///< a read of a folder's entries
   read,     ///< a read of a file
   link,     ///< a read of a symbolic link (readlink), as resolving a path makes
};

const char* look_name(look k) {
   switch (k) {
      case look::stat: return "stat";
      case look::open: return "open";
      case look::listing: return "listing";
      case look::read: return "read";
      case look::link: return "readlink";
   }
   return "?";
}

const std::vector<long> look_calls = {
    long(SYS_stat),   long(SYS_lstat),      long(SYS_newfstatat), long(SYS_statx),  long(SYS_access),
    long(SYS_faccessat), long(SYS_faccessat2), long(SYS_fstat),   long(SYS_open),   long(SYS_openat),
    long(SYS_getdents64), long(SYS_read),    long(SYS_pread64),    long(SYS_readv),  long(SYS_preadv),
    long(SYS_preadv2),    long(SYS_readlink), long(SYS_readlinkat)};

/// What kind of look the call `nr` with arguments `a` is; false for a call that is none (an
/// open that may create its file).
bool kind_of(uint64_t nr, const uint64_t (&a)[6], look& k) {
   switch (nr) {
      case SYS_stat:
      case SYS_lstat:
      case SYS_newfstatat:
      case SYS_statx:
      case SYS_access:
      case SYS_faccessat:
      case SYS_faccessat2:
      case SYS_fstat: k = look::stat; return true;
      case SYS_open: k = look::open; return (a[1] & O_CREAT) == 0;
      case SYS_openat: k = look::open; return (a[2] & O_CREAT) == 0;
      case SYS_getdents64: k = look::listing; return true;
      case SYS_readlink:
      case SYS_readlinkat: k = look::link; return true;
      default: k = look::read; return true;
   }
}

std::string link_of(const std::string& link) {
   char buf[4096];
   const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
   return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

/// The path a call of thread `tid` names: the string at `address` in its memory, made absolute
/// against the folder `dirfd` (or the working folder) when relative; an empty path names the
/// descriptor `dirfd` itself.
fs::path path_argument(pid_t tid, uint64_t address, int dirfd) {
   std::string text;
   const int mem = ::open(("/proc/" + std::to_string(tid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
   if (mem != -1) {
      char buf[4096] = {};
      const ssize_t n = ::pread(mem, buf, sizeof(buf) - 1, static_cast<off_t>(address));
      ::close(mem);
      if (n > 0) text.assign(buf, ::strnlen(buf, static_cast<size_t>(n)));
   }
   if (text.empty()) return dirfd == AT_FDCWD ? fs::path() : fs::path(link_of(call_tracer::descriptor_link(tid, dirfd)));
   const fs::path p(text);
   if (p.is_absolute()) return p;
   const std::string base = dirfd == AT_FDCWD ? "/proc/" + std::to_string(tid) + "/cwd"
                                              : call_tracer::descriptor_link(tid, static_cast<uint64_t>(dirfd));
   return fs::path(link_of(base)) / p;
}

/// small_file_systems::contents with each name's owner and permission bits: an output bounded
/// by what it was made from must have the owner and mode an uninterrupted run gives it.
std::map<std::string, std::string> contents(const fs::path& dir) {
   auto files = small_file_systems::contents(dir);
   for (auto& [name, what] : files) {
      struct stat st {};
      if (::lstat((dir / name).c_str(), &st) == 0)
         what += ", " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " mode " +
                 std::to_string(st.st_mode & 07777);
   }
   return files;
}

fs::path normal(const fs::path& p) {
   fs::path n = p.lexically_normal();
   if (n.has_parent_path() && n.filename().empty()) n = n.parent_path();
   return n;
}

/// The file the call `nr` of thread `tid` looks at; empty for the standard descriptors, which
/// are the test's capture files.
fs::path touched(pid_t tid, uint64_t nr, const uint64_t (&a)[6]) {
   switch (nr) {
      case SYS_stat:
      case SYS_lstat:
      case SYS_access:
      case SYS_readlink:
      case SYS_open: return path_argument(tid, a[0], AT_FDCWD);
      case SYS_newfstatat:
      case SYS_statx:
      case SYS_faccessat:
      case SYS_faccessat2:
      case SYS_readlinkat:
      case SYS_openat: return path_argument(tid, a[1], static_cast<int>(a[0]));
      default:
         if (a[0] <= 2 || a[0] > (1u << 20)) return {};
         return link_of(call_tracer::descriptor_link(tid, a[0]));
   }
}

struct traced_run {
   int status = -1;     ///< exit status; -1 when ended by a signal
   int term_signal = 0;
   int seen = 0;        ///< looks of the kind at the file
   std::string err;
};

const call_tracer::seccomp_filter filter{look_calls};

#if defined(__SANITIZE_ADDRESS__)
// Each run is several times slower there: past the first two reads (the kind a command makes
// most of), every third one is failed.
constexpr int look_step = 3;
#else
constexpr int look_step = 1;
#endif

/// Runs the program with `args` in `cwd`, traced, failing the `nth` look of kind `k` at a file
/// that `target` matches (a shell pattern: a folder of a random name is matched by '*') with
/// `err` (EIO unless given). Its output goes to files in `capture`; `tmpdir`, when given, is its TMPDIR.
traced_run run_failing(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& capture, look k,
                       const fs::path& target, int nth, const fs::path& tmpdir, int err = EIO) {
   const fs::path out_file = capture / "stdout";
   const fs::path err_file = capture / "stderr";
   // The leak checker cannot work under a tracer: it is turned off, as in every traced run.
   std::vector<std::pair<std::string, std::string>> changes = {call_tracer::without_leak_checker()};
   if (!tmpdir.empty()) changes.emplace_back("TMPDIR", tmpdir.string());
   program_run::command_line line(args, changes);
   const pid_t pid = call_tracer::start_program(line, cwd, out_file, err_file, true, &filter);
   traced_run r;
   const std::string wanted = normal(target).string();
   const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
      look kind{};
      if (kind_of(c.nr, c.args, kind) && kind == k &&
          ::fnmatch(wanted.c_str(), normal(touched(c.thread, c.nr, c.args)).c_str(), FNM_PATHNAME) == 0 &&
          ++r.seen == nth)
         return call_tracer::decision::fail(err);  // the call does not run; it returns err
      return call_tracer::decision::run();
   });
   r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   r.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
   r.err = read_file(err_file);
   return r;
}

/// One command on its fixture, and the files whose looks are failed.
struct row {
   std::string name;
   std::function<void(const fs::path&)> make;          ///< writes the fixture under the folder given
   std::vector<std::string> args;                      ///< run in that folder
   std::vector<std::pair<look, std::string>> targets;  ///< kinds of look and files, under the folder
   /// Words a failure must say when it leaves the whole result in place (the work is done), for
   /// a command whose rerun then has nothing to do; empty: the rerun finishes the job.
   std::string done_words = {};
   /// The program's TMPDIR, a folder under the row's folder; empty: the test's own.
   std::string tmpdir = {};
   /// What a failure must name, when not the file looked at: the folder it lies in.
   std::string named = {};
};

class failing_looks : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-failing-looks-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = fs::canonical(tmpl);
      if (!call_tracer::tracing_allowed([] { return filter.install(); }))
         GTEST_SKIP() << "this system does not let a process trace and filter its child (ptrace, seccomp)";
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(base, ec);
   }

   fs::path fresh(const fs::path& from, const std::string& name) {
      const fs::path to = base / name;
      std::error_code ec;
      fs::remove_all(to, ec);
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      // Each folder as its fixture made it (a copy's folders take the umask): a public folder
      // stays public.
      for (const auto& e : fs::recursive_directory_iterator(from)) {
         struct stat st {};
         if (!e.is_directory(ec) || ::lstat(e.path().c_str(), &st) != 0) continue;
         const fs::path copy = to / e.path().lexically_relative(from);
         EXPECT_EQ(::chmod(copy.c_str(), st.st_mode & 07777), 0) << copy;
      }
      return to;
   }

   /// A new folder "pristine" with the fixture that `make` writes in it.
   fs::path pristine_of(const std::function<void(const fs::path&)>& make) {
      const fs::path pristine = base / "pristine";
      std::error_code ec;
      fs::remove_all(pristine, ec);
      fs::create_directories(pristine);
      make(pristine);
      return pristine;
   }

   void run_row(const row& r) {
      SCOPED_TRACE(r.name);
      fs::path pristine;
      ASSERT_NO_FATAL_FAILURE(pristine = pristine_of(r.make));
      if (::testing::Test::IsSkipped()) return;
      // What an uninterrupted run leaves.
      const fs::path clean = fresh(pristine, "clean");
      const auto tmpdir_in = [&](const fs::path& root) {
         return r.tmpdir.empty() ? std::optional<fs::path>() : std::optional<fs::path>(root / r.tmpdir);
      };
      const auto plain = program_run::run_brivon_util(r.args, base, {.cwd = clean, .tmpdir = tmpdir_in(clean)});
      ASSERT_EQ(plain.status, 0) << plain.err;
      const auto expected = contents(clean);
      const std::string reason = std::strerror(EIO);
      int done_runs = 0;  // failures that left the whole result in place
      for (const auto& [k, target] : r.targets) {
         int failed_runs = 0;
         for (int nth = 1;; nth += k == look::read && nth >= 2 ? look_step : 1) {
            SCOPED_TRACE(std::string(look_name(k)) + " " + std::to_string(nth) + " of " + target);
            const fs::path work = fresh(pristine, "work");
            const auto run = run_failing(r.args, work, base, k, work / target, nth, tmpdir_in(work).value_or(fs::path()));
            ASSERT_NE(run.status, -1) << "ended by signal " << run.term_signal << "\n" << run.err;
            ASSERT_FALSE(run.status >= 201 && run.status <= 205) << "the traced command could not be started\n" << run.err;
            if (run.seen < nth) {
               // Fewer looks than nth: the command ran as an uninterrupted one.
               EXPECT_EQ(run.status, 0) << run.err;
               EXPECT_EQ(contents(work), expected);
               break;
            }
            ++failed_runs;
            if (run.status == 0) {
               EXPECT_EQ(contents(work), expected) << "exit 0 with other files than an uninterrupted run's\n" << run.err;
               continue;
            }
            const std::string said = failure_lines(run.err);
            EXPECT_NE(said.find(reason), std::string::npos) << "the system's reason is not given:\n" << run.err;
            // A pattern's file is named by what precedes its first '*'.
            EXPECT_NE(said.find(r.named.empty() ? target.substr(0, target.find('*')) : r.named), std::string::npos)
                << "the file looked at is not named:\n" << run.err;
            if (!r.done_words.empty() && contents(work) == expected) {
               ++done_runs;
               EXPECT_NE(said.find(r.done_words), std::string::npos)
                   << "the whole result is in place, and the failure does not say so:\n" << run.err;
            } else {
               const auto again = program_run::run_brivon_util(r.args, base, {.cwd = work, .tmpdir = tmpdir_in(work)});
               EXPECT_EQ(again.status, 0) << "the rerun does not settle the failed run:\n"
                                          << run.err << "\nrerun:\n" << again.err;
               EXPECT_EQ(contents(work), expected) << "the rerun leaves other files than an uninterrupted run:\n"
                                                   << run.err << "\nrerun:\n" << again.err;
            }
            if (::testing::Test::HasFailure()) return;
         }
         EXPECT_GT(failed_runs, 0) << "the command never made a " << look_name(k) << " of " << target;
      }
      if (!r.done_words.empty()) {
         EXPECT_GT(done_runs, 0) << "no failure came once the whole result was in place";
      }
   }

   fs::path base;
};

std::vector<std::string> command(std::vector<std::string> rest) {
   std::vector<std::string> args = {"block-log", "--blocks-dir", "blocks"};
   args.insert(args.end(), rest.begin(), rest.end());
   return args;
}

void parts_of(const fs::path& root) {
   write_log(root / "blocks", 1, 30, {}, 200);
   for (auto [a, b] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 10}, {11, 20}, {21, 30}})
      kc::block_log::extract_block_range(root / "blocks", root / "parts", a, b);
   fs::remove_all(root / "blocks");
}

/// A rewrite stopped between its two renames: the new pair staged beside the old one.
void staged_rewrite(const fs::path& root) {
   write_log(root / "blocks", 1, 40, {}, 200);
   write_log(root / "new", 1, 30, {}, 300);
   fs::rename(root / "new" / "blocks.log", root / "blocks" / "blocks.log.rewrite");
   fs::rename(root / "new" / "blocks.index", root / "blocks" / "blocks.index.rewrite");
   fs::remove_all(root / "new");
}

void pruned_log(const fs::path& root) {
   write_log(root / "blocks", 1, 60, kc::prune_blocklog_config{30, 4096, std::nullopt}, 200);
}

/// An extraction into out/ killed at the `nth` step `stop`.
std::string extraction_stop;
int extraction_stop_nth = 0;
void stopped_extraction_at(const fs::path& root, const std::string& stop, int nth) {
   write_log(root / "blocks", 1, 30, {}, 200);
   extraction_stop = stop;
   extraction_stop_nth = nth;
   const pid_t pid = ::fork();
   if (pid == 0) {
      kc::set_rewrite_step_hook([](const char* step) {
         static int seen = 0;
         if (step == extraction_stop && ++seen == extraction_stop_nth) ::_exit(0);
      });
      try {
         kc::block_log::extract_block_range(root / "blocks", root / "out", 5, 20);
      } catch (...) {
      }
      ::_exit(1);
   }
   int status = 0;
   ASSERT_EQ(::waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the extraction did not stop at " << stop;
   ASSERT_TRUE(fs::exists(root / "out" / "blocks.journal"));
}

/// An extraction into out/ killed once its journal says that its new part is complete, before
/// its moves (the journal is written when the work begins and again then).
void stopped_extraction(const fs::path& root) { stopped_extraction_at(root, "journal written", 2); }

/// An extraction into out/ killed while it prepares: its rerun undoes it before it begins anew.
void preparing_extraction(const fs::path& root) { stopped_extraction_at(root, "work folder made", 1); }

/// A snapshot, and an empty folder for to-json's TMPDIR.
void snapshot_of(const fs::path& root) {
   fs::create_directories(root / "golden");
   if (!program_run::golden_writer_output("full_snapshots.py", root / "golden"))
      GTEST_SKIP() << "the snapshot writer (python3) cannot run here";
   fs::rename(root / "golden" / "v8.bin", root / "v8.bin");
   fs::remove_all(root / "golden");
   fs::create_directories(root / "tmp");
}

/// A log and a snapshot only their owner may read, and a public folder (1777) for the outputs:
/// an output made from them there gives no one more than they did.
void private_inputs(const fs::path& root) {
   write_log(root / "blocks", 1, 10, {}, 200);
   snapshot_of(root);
   for (const fs::path& p : {root / "blocks" / "blocks.log", root / "blocks" / "blocks.index", root / "v8.bin"})
      ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
   fs::create_directories(root / "pub");
   ASSERT_EQ(::chmod((root / "pub").c_str(), 01777), 0);
}

}  // namespace

TEST_F(failing_looks, merge_blocks_never_leaves_out_a_part_it_cannot_look_at) {
   run_row({"merge-blocks",
            parts_of,
            {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "merged"},
            {{look::stat, "parts/blocks-1-10.log"},
             {look::stat, "parts/blocks-11-20.log"},
             {look::stat, "parts/blocks-1-10.index"},
             {look::stat, "parts"},
             {look::open, "parts/blocks-11-20.log"},
             {look::read, "parts/blocks-11-20.log"}}});
}

TEST_F(failing_looks, a_staged_rewrite_is_settled_or_the_command_stops) {
   const std::vector<std::pair<look, std::string>> staged = {{look::stat, "blocks"},
                                                             {look::stat, "blocks/blocks.log.rewrite"},
                                                             {look::stat, "blocks/blocks.index.rewrite"}};
   run_row({"make-index", staged_rewrite, command({"make-index"}), staged});
   run_row({"trim-blocklog at the end", staged_rewrite, command({"trim-blocklog", "--first", "0", "--last", "20"}),
            staged});
}

TEST_F(failing_looks, a_vacuum_that_fails_once_its_pair_is_in_place_says_it_is_done) {
   run_row({"vacuum",
            pruned_log,
            command({"vacuum"}),
            {{look::open, "blocks/blocks.log"},
             {look::open, "blocks/blocks.index"},
             {look::stat, "blocks/blocks.log"},
             {look::read, "blocks/blocks.log"}},
            "is done"});
}

TEST_F(failing_looks, a_state_folder_whose_lock_cannot_be_looked_at_is_not_left_behind) {
   row r{"to-json",
         snapshot_of,
         {"snapshot", "to-json", "-i", "v8.bin", "-o", "v8.json", "--db-size", "64"},
         {{look::stat, "tmp/.jx-to-json-*/.lock"}}};
   r.tmpdir = "tmp";
   r.named = "tmp': Input/output error";
   run_row(r);
}

// A look at an input that bounds the output's access which fails is no answer: the command
// stops, naming the input, and makes no output wider than it; its rerun makes the output.
TEST_F(failing_looks, a_failed_look_at_the_input_an_output_is_bounded_by_stops_the_command) {
   run_row({"genesis -o", private_inputs, command({"genesis", "-o", "pub/g.json"}), {{look::stat, "blocks/blocks.log"}}});
   row r{"snapshot to-json",
         private_inputs,
         {"snapshot", "to-json", "-i", "v8.bin", "-o", "pub/v8.json", "--db-size", "64"},
         {{look::stat, "v8.bin"}}};
   r.tmpdir = "tmp";
   run_row(r);
}

// An output that is a link to another node's block log is refused by the name it leads to. A
// look on the way there that fails (a stat of the link, or the read of where it leads) stops the
// command: it never lets that file be replaced.
TEST_F(failing_looks, an_output_link_that_cannot_be_followed_never_replaces_chain_data) {
   const fs::path pristine = base / "pristine";
   write_log(pristine / "blocks", 1, 10, {}, 200);
   fs::create_directories(pristine / "other");
   const std::string theirs = "another node's block log";
   program_run::write_file(pristine / "other" / "blocks.log", theirs);
   fs::create_symlink("other/blocks.log", pristine / "out");
   const std::vector<std::string> args = command({"print-log", "-o", "out"});
   const fs::path clean = fresh(pristine, "clean");
   const auto plain = program_run::run_brivon_util(args, base, {.cwd = clean});
   ASSERT_NE(plain.status, 0) << "an output that leads to a block log was written";
   ASSERT_NE(plain.err.find("is a block log"), std::string::npos) << plain.err;
   for (const look k : {look::stat, look::link}) {
      int failed_runs = 0;
      for (int nth = 1;; ++nth) {
         SCOPED_TRACE(std::string(look_name(k)) + " " + std::to_string(nth) + " of out");
         const fs::path work = fresh(pristine, "work");
         const auto run = run_failing(args, work, base, k, work / "out", nth, {});
         ASSERT_NE(run.status, -1) << "ended by signal " << run.term_signal << "\n" << run.err;
         ASSERT_FALSE(run.status >= 201 && run.status <= 205) << "the traced command could not be started\n" << run.err;
         EXPECT_NE(run.status, 0) << "the output was written\n" << run.err;
         EXPECT_TRUE(jx_test::same_bytes(read_file(work / "other" / "blocks.log"), theirs)) << run.err;
         if (run.seen < nth) break;
         ++failed_runs;
         if (run.err.find("is a block log") == std::string::npos) {
            EXPECT_NE(failure_lines(run.err).find(std::strerror(EIO)), std::string::npos) << run.err;
         }
      }
      EXPECT_GT(failed_runs, 0) << "the command never made a " << look_name(k) << " of its output";
   }
}

// "Nothing was changed" is said only of a disk that nothing changed. Each open of the output
// folder (its lock's and its listing's among them) fails in turn: before a stopped extraction
// is settled there, after it is settled (finished, or undone before the command begins anew),
// and in a fresh output folder that the command makes itself. A failure after a settle tells
// what the settle did, and temporaries are said to be left only when some are.
TEST_F(failing_looks, a_failure_that_says_nothing_was_changed_changed_nothing) {
   struct case_t {
      const char* name;
      std::function<void(const fs::path&)> make;
   };
   const std::vector<std::string> args = command({"extract-blocks", "--first", "5", "--last", "20", "--output-dir", "out"});
   for (const case_t& c : {case_t{"a stopped extraction in out/", stopped_extraction},
                           case_t{"an extraction stopped while it prepares in out/", preparing_extraction},
                           case_t{"a fresh out/", [](const fs::path& root) { write_log(root / "blocks", 1, 30, {}, 200); }}}) {
      SCOPED_TRACE(c.name);
      fs::path pristine;
      ASSERT_NO_FATAL_FAILURE(pristine = pristine_of(c.make));
      const auto before = contents(pristine);
      int unchanged_claims = 0;
      for (int nth = 1;; ++nth) {
         SCOPED_TRACE("open " + std::to_string(nth) + " of out");
         const fs::path work = fresh(pristine, "work");
         const auto run = run_failing(args, work, base, look::open, work / "out", nth, {});
         ASSERT_NE(run.status, -1) << "ended by signal " << run.term_signal << "\n" << run.err;
         ASSERT_FALSE(run.status >= 201 && run.status <= 205) << "the traced command could not be started\n" << run.err;
         if (run.seen < nth) break;
         if (run.status == 0) continue;
         const std::string said = failure_lines(run.err);
         if (said.find("could not be removed") != std::string::npos) {
            bool left = false;
            for (const auto& e : fs::directory_iterator(work / "out"))
               left = left || e.path().filename().string().find(".tmp-") != std::string::npos;
            EXPECT_TRUE(left) << "the failure says that temporaries are left, and none is:\n" << run.err;
         }
         // The lock the command takes for its own work, once the settle let its lock go.
         if (said.find("Unable to lock") != std::string::npos && fs::exists(pristine / "out" / "blocks.journal") &&
             !fs::exists(work / "out" / "blocks.journal")) {
            EXPECT_TRUE(said.find("was finished") != std::string::npos || said.find("was undone") != std::string::npos ||
                        said.find("is undone") != std::string::npos ||
                        said.find("has put its result in place") != std::string::npos)
                << "the stopped extraction was settled, and the failure does not say so:\n" << run.err;
         }
         if (said.find("othing was changed") == std::string::npos) continue;
         ++unchanged_claims;
         EXPECT_EQ(contents(work), before) << "the failure says that nothing was changed:\n" << run.err;
      }
      EXPECT_GT(unchanged_claims, 0) << "no failure said that nothing was changed";
   }
}

// A fresh --output-dir whose lock fails (a look at its new lock file refused with EIO) is
// removed again with that lock file: the failed command leaves no folder that it made.
TEST_F(failing_looks, a_fresh_output_folder_whose_lock_fails_is_removed_again) {
   const auto plain = [](const fs::path& root) { write_log(root / "blocks", 1, 30, {}, 200); };
   const std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
       {"extract-blocks", command({"extract-blocks", "--first", "5", "--last", "20", "--output-dir", "out"})},
       {"split-blocks", command({"split-blocks", "--stride", "10", "--output-dir", "out"})},
       {"merge-blocks", {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"}}};
   for (const auto& [name, args] : commands) {
      SCOPED_TRACE(name);
      fs::path pristine;
      ASSERT_NO_FATAL_FAILURE(pristine = pristine_of(std::string(name) == "merge-blocks" ? parts_of : plain));
      int lock_failures = 0;
      for (int nth = 1;; ++nth) {
         SCOPED_TRACE("stat " + std::to_string(nth) + " of out/blocks.lock");
         const fs::path work = fresh(pristine, "work");
         const auto run = run_failing(args, work, base, look::stat, work / "out" / "blocks.lock", nth, {});
         ASSERT_NE(run.status, -1) << "ended by signal " << run.term_signal << "\n" << run.err;
         ASSERT_FALSE(run.status >= 201 && run.status <= 205) << "the traced command could not be started\n" << run.err;
         if (run.seen < nth) break;
         if (failure_lines(run.err).find("Unable to lock the blocks directory") == std::string::npos) continue;
         ++lock_failures;
         EXPECT_FALSE(fs::exists(work / "out")) << "the folder the command made is left:\n" << run.err;
      }
      EXPECT_GT(lock_failures, 0) << "no look at the new lock file made the lock fail";
   }
}

// A durable write's temporary of the journal (".blocks.journal.tmp-…") left beside a stopped
// extraction is judged by its lock before it is removed: a failed open or look at it is no
// answer, and never ends in exit 0 with the stray left (the rerun finishes the stopped
// extraction and writes no journal of its own, whose write would sweep the stray).
TEST_F(failing_looks, a_stray_journal_temporary_that_cannot_be_judged_is_never_left_with_exit_0) {
   const std::string stray = "out/.blocks.journal.tmp-abcd1234";
   for (const auto& [name, stop] : std::vector<std::pair<const char*, void (*)(const fs::path&)>>{
            {"beside a committed extraction", stopped_extraction}, {"beside a preparing one", preparing_extraction}}) {
      run_row({name,
               [&, stop = stop](const fs::path& root) {
                  stop(root);
                  program_run::write_file(root / stray, "a journal being written");
               },
               command({"extract-blocks", "--first", "5", "--last", "20", "--output-dir", "out"}),
               {{look::open, stray}, {look::stat, stray}}});
   }
}

namespace {

const call_tracer::seccomp_filter copy_filter{std::vector<long>{long(SYS_fcntl)}};

/// Runs the program with `args` in `cwd`, traced, failing with EMFILE the `nth` copy of a
/// descriptor (fcntl F_DUPFD, F_DUPFD_CLOEXEC) of the folder `folder`.
traced_run run_failing_copy(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& capture,
                            const fs::path& folder, int nth) {
   program_run::command_line line(args, {call_tracer::without_leak_checker()});
   const pid_t pid = call_tracer::start_program(line, cwd, capture / "stdout", capture / "stderr", true, &copy_filter);
   traced_run r;
   const std::string wanted = normal(folder).string();
   const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
      if (c.nr == SYS_fcntl && (c.args[1] == F_DUPFD || c.args[1] == F_DUPFD_CLOEXEC) &&
          normal(link_of(call_tracer::descriptor_link(c.thread, c.args[0]))).string() == wanted && ++r.seen == nth)
         return call_tracer::decision::fail(EMFILE);
      return call_tracer::decision::run();
   });
   r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   r.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
   r.err = read_file(capture / "stderr");
   return r;
}

mode_t mode_of(const fs::path& p) {
   struct stat st {};
   return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(0);
}

}  // namespace

// print-log -o gives its output the access ACL of the log it prints, so that no one reads the
// blocks printed who could not read them in the log. Each open of the log (the look at its ACL
// among them) fails in turn with each error the system gives there, and so does each copy of
// the held blocks folder's descriptor: a run either ends with the output an uninterrupted run
// makes (its ACL and mode), or it fails naming the file and the system's reason and makes no
// output at all. A failed look is never taken for "the log has no ACL".
class failing_acl_looks : public failing_looks {
 protected:
   /// Runs print-log -o with each failure that `run_with` makes (given the work folder and the
   /// nth call to fail; it tells how many such calls were seen) and judges each run.
   void each_failure(const std::string& what, const std::string& reason, const std::string& file,
                     const std::function<traced_run(const fs::path& work, int nth)>& run_with) {
      using jx_test::acl_entry;
      const fs::path pristine = base / "pristine";
      write_log(pristine / "blocks", 1, 10, {}, 200);
      if (!jx_test::keeps_acls(pristine / "blocks")) GTEST_SKIP() << "this file system keeps no access ACLs";
      // A copy of the fixture whose log its owner and one named user may read, no one else (a
      // copy keeps no ACL: it is set on each).
      const auto fresh = [&](const std::string& name) {
         const fs::path to = this->fresh(pristine, name);
         EXPECT_TRUE(jx_test::set_access_acl(to / "blocks" / "blocks.log",
                                             {{acl_entry::user_obj, 6}, {acl_entry::user, 4, 65534},
                                              {acl_entry::group_obj, 0}, {acl_entry::mask, 4}, {acl_entry::other, 0}}));
         return to;
      };
      const fs::path clean = fresh("clean");
      const auto plain = program_run::run_brivon_util(args, base, {.cwd = clean});
      ASSERT_EQ(plain.status, 0) << plain.err;
      const std::string acl = jx_test::access_acl_of(clean / "out.json");
      const mode_t mode = mode_of(clean / "out.json");
      ASSERT_NE(acl, "") << "an uninterrupted run gives the output no ACL";
      ASSERT_EQ(mode & 007, 0) << "an uninterrupted run lets others read the output";
      int failed_runs = 0;
      for (int nth = 1;; ++nth) {
         SCOPED_TRACE(what + " " + std::to_string(nth) + ": " + reason);
         const fs::path work = fresh("work");
         const traced_run run = run_with(work, nth);
         ASSERT_NE(run.status, -1) << "ended by signal " << run.term_signal << "\n" << run.err;
         ASSERT_FALSE(run.status >= 201 && run.status <= 205) << "the traced command could not be started\n" << run.err;
         if (run.seen < nth) {
            EXPECT_EQ(run.status, 0) << run.err;
            break;
         }
         ++failed_runs;
         if (run.status == 0) {
            EXPECT_EQ(jx_test::access_acl_of(work / "out.json"), acl) << "exit 0 with another ACL\n" << run.err;
            EXPECT_EQ(mode_of(work / "out.json"), mode) << "exit 0 with another mode\n" << run.err;
         } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(work / "out.json"))) << "a failed run made its output\n" << run.err;
            const std::string said = failure_lines(run.err);
            EXPECT_NE(said.find(reason), std::string::npos) << "the system's reason is not given:\n" << run.err;
            EXPECT_NE(said.find(file), std::string::npos) << "the file is not named:\n" << run.err;
         }
         if (::testing::Test::HasFailure()) return;
      }
      EXPECT_GT(failed_runs, 0) << "the command never made a " << what;
   }

   const std::vector<std::string> args = command({"print-log", "-o", "out.json"});
};

TEST_F(failing_acl_looks, an_open_of_the_log_that_fails_makes_no_output_without_its_acl) {
   for (const int err : {EIO, EACCES, ENOMEM, EMFILE, ENFILE}) {
      each_failure("open of blocks/blocks.log", std::strerror(err), "blocks/blocks.log",
                   [&](const fs::path& work, int nth) {
                      return run_failing(args, work, base, look::open, work / "blocks" / "blocks.log", nth, {}, err);
                   });
      if (::testing::Test::HasFailure() || ::testing::Test::IsSkipped()) return;
   }
}

TEST_F(failing_acl_looks, a_copy_of_the_held_folders_descriptor_that_fails_makes_no_output_without_its_acl) {
   each_failure("copy of the descriptor of blocks/", std::strerror(EMFILE), "blocks",
                [&](const fs::path& work, int nth) { return run_failing_copy(args, work, base, work / "blocks", nth); });
}
