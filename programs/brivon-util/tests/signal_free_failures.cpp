// Every block-log command that writes a file, failing where the system refuses it (a file-size
// limit, a log cut while it is read) fails as a command: it is never ended by a signal of the
// system, it exits non-zero naming the file and the system's reason in words, and it leaves its
// inputs as they were and nothing behind. to-json's state folder, full or under a limit, has its
// own table (snapshot_to_json.cpp).

#include "call_tracer.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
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
#include <sys/resource.h>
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

/// Whether `fd` of process `pid` is the file `p`.
bool is_file(pid_t pid, uint64_t fd, const fs::path& p) {
   if (fd > 1u << 20) return false;  // -1 of an anonymous mapping, or no descriptor
   std::error_code ec;
   const auto target = fs::read_symlink(call_tracer::descriptor_link(pid, fd), ec);
   return !ec && target == p;
}

/// The program's positional reads and its mappings, handed to the tracer.
const std::vector<long> read_calls = {SYS_pread64, SYS_preadv, SYS_preadv2, SYS_mmap};

struct run_result {
   bool exited = false;
   int status = -1;
   int term_signal = 0;
   bool held = false;  ///< the traced read of the log was reached and held
   std::string out;
   std::string err;
};

/// How a command is run.
struct run_setup {
   std::optional<rlim_t> file_size_limit;  ///< RLIMIT_FSIZE of the command
   fs::path tmpdir;
   /// Traced: at the first read or mapping of `cut_file` (which comes after its size was
   /// taken), the program is held while `at_hold` runs, then let go on.
   std::optional<fs::path> cut_file;
   std::function<void()> at_hold;
};

class signal_free_failures : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-signal-free-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
   }
   void TearDown() override {
      for (const auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(dir, ec);
   }

   /// Whether a child may be traced and filtered here (a container may forbid either).
   bool tracing_allowed() {
      return call_tracer::tracing_allowed([this] { return filter.install(); });
   }

   /// What the child sets up before the program starts: the default action of SIGXFSZ (the
   /// program starts with it, whatever this test has), the file-size limit, and the tracing.
   struct child_setup {
      std::optional<rlim_t> file_size_limit;
      bool traced = false;
      const call_tracer::seccomp_filter* filter = nullptr;
   };
   static bool set_up_child(const void* context) {
      const auto* c = static_cast<const child_setup*>(context);
      ::signal(SIGXFSZ, SIG_DFL);
      if (c->file_size_limit) {
         const rlimit lim{*c->file_size_limit, *c->file_size_limit};
         if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
      }
      return !c->traced || (call_tracer::become_traced() && c->filter->install());
   }

   run_result run(const std::vector<std::string>& args, const run_setup& setup) {
      const bool traced = setup.cut_file.has_value();
      const child_setup child{setup.file_size_limit, traced, &filter};
      program_run::run_options how{.cwd = dir, .tmpdir = setup.tmpdir, .before_start = set_up_child, .context = &child};
      run_result r;
      if (!traced) {
         // A limited command writes to pipes, which no file-size limit cuts.
         const auto piped = program_run::run_with_piped_output(args, how);
         r.exited = piped.exited;
         r.status = piped.status;
         r.term_signal = piped.term_signal;
         r.out = piped.out;
         r.err = piped.err;
         return r;
      }
      // A traced one writes to files, so that a full pipe never stops it where the tracer does not look.
      how.environment.push_back(call_tracer::without_leak_checker());
      const pid_t pid = program_run::start_brivon_util(args, dir, how);
      const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
         // The descriptor is the first argument of a read, the fifth of a mapping.
         const uint64_t fd = c.nr == SYS_mmap ? c.args[4] : c.args[0];
         if (!r.held && is_file(c.thread, fd, *setup.cut_file)) {
            r.held = true;
            setup.at_hold();  // the program waits here, before the call
         }
         return call_tracer::decision::run();
      });
      r.out = read_file(dir / ".stdout");
      r.err = read_file(dir / ".stderr");
      r.exited = WIFEXITED(status);
      r.status = r.exited ? WEXITSTATUS(status) : -1;
      r.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return r;
   }

   fs::path dir;
   std::vector<fs::path> mounts;
   call_tracer::seccomp_filter filter{read_calls};
};

TEST_F(signal_free_failures, no_writer_dies_of_a_signal_where_the_system_refuses_it) {
   // Pristine inputs, copied for every row into the folder the row runs in: a block log, the
   // same log split in parts and a pruned log.
   const fs::path inputs = dir / "inputs";
   // 200 blocks, so that even the index (8 bytes a block) passes the smaller limit.
   generated_logs::write_log(inputs / "blocks", 1, 200, {}, 200);
   generated_logs::write_log(inputs / "pruned", 1, 200, korvo::chain::prune_blocklog_config{120, 4096, {}}, 200);
   {
      const auto r = program_run::run_brivon_util({"block-log", "split-blocks", "--blocks-dir", (inputs / "blocks").string(),
                                                   "--output-dir", (inputs / "parts").string(), "--stride", "100"},
                                                  dir);
      ASSERT_EQ(r.status, 0) << r.err;
   }

   const fs::path work = dir / "work";  // the row's copy of the inputs, and its "out" folder
   const fs::path tmp = dir / "tmp";
   const bool tracing = tracing_allowed();

   enum class cause { size_limit, cut_log };
   struct row {
      std::string name;
      std::vector<std::string> args;  ///< "@" stands for the row's work folder
      cause what;
      rlim_t limit = 0;               ///< bytes of the file-size limit
      std::string named;              ///< the file (or folder) the failure names, under the work folder
      std::string reason;             ///< the system's reason in words
      std::function<void()> prepare = {};  ///< run on the work folder before the command
   };
   constexpr rlim_t kib = 1024;
   const std::string too_large = std::strerror(EFBIG);
   const std::string cut = "unexpected end of file";
   std::vector<row> rows;
   // Every writing command under a 1 KiB limit: each output is larger.
   const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> writers = {
      {"print-log -o", {"block-log", "print-log", "--blocks-dir", "@/blocks", "-o", "@/out/out.json"}, "out/out.json"},
      {"make-index", {"block-log", "make-index", "--blocks-dir", "@/blocks", "-o", "@/out/blocks.index"}, "out/blocks.index"},
      {"extract-blocks", {"block-log", "extract-blocks", "--blocks-dir", "@/blocks", "--first", "3", "--last", "150",
                          "--output-dir", "@/out"}, "out/"},
      {"split-blocks", {"block-log", "split-blocks", "--blocks-dir", "@/blocks", "--output-dir", "@/out", "--stride", "100"},
       "out/"},
      {"merge-blocks", {"block-log", "merge-blocks", "--blocks-dir", "@/parts", "--output-dir", "@/out"}, "out/"},
      {"trim-blocklog front", {"block-log", "trim-blocklog", "--blocks-dir", "@/blocks", "--first", "3", "--last", "200"},
       "blocks/"},
      {"trim-blocklog both", {"block-log", "trim-blocklog", "--blocks-dir", "@/blocks", "--first", "3", "--last", "150"},
       "blocks/"},
      {"vacuum", {"block-log", "vacuum", "--blocks-dir", "@/pruned"}, "pruned/"},
   };
   for (const auto& [name, args, named] : writers)
      rows.push_back({name + ", 1 KiB file-size limit", args, cause::size_limit, kib, named, too_large});
   // The log cut, as by a node trimming it, after the command took its size and before it
   // reads the blocks; "named" is the log cut.
   rows.push_back({"make-index, the log cut while it is read",
                   {"block-log", "make-index", "--blocks-dir", "@/blocks", "-o", "@/out/blocks.index"},
                   cause::cut_log, 0, "blocks/blocks.log", cut});
   rows.push_back({"merge-blocks, a part's log cut while its stale index is rebuilt",
                   {"block-log", "merge-blocks", "--blocks-dir", "@/parts", "--output-dir", "@/out"}, cause::cut_log, 0,
                   "parts/blocks-101-200.log", cut, [&] {
                      // One slot short: the part's index no longer matches its log.
                      const fs::path index = work / "parts" / "blocks-101-200.index";
                      fs::resize_file(index, fs::file_size(index) - 8);
                   }});

   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      if (r.what == cause::cut_log && !tracing) {
         jx_test::row_not_run(r.name, "this system does not let a process trace and filter its child");
         continue;
      }
      for (const auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
      mounts.clear();
      fs::remove_all(work);
      fs::remove_all(tmp);
      fs::copy(inputs, work, fs::copy_options::recursive);
      fs::create_directories(work / "out");
      fs::create_directories(tmp);
      if (r.prepare) r.prepare();

      std::vector<std::string> args = r.args;
      for (auto& a : args)
         if (a.rfind("@", 0) == 0) a = work.string() + a.substr(1);
      run_setup setup;
      setup.tmpdir = tmp;
      if (r.what == cause::size_limit) setup.file_size_limit = r.limit;
      auto before = contents(work);
      const auto tmp_before = contents(tmp);
      const fs::path log = work / r.named;
      if (r.what == cause::cut_log) {
         setup.cut_file = log;
         setup.at_hold = [&] {
            fs::resize_file(log, fs::file_size(log) / 3);
            before[r.named] = contents(log.parent_path())[log.filename().string()];
         };
      }
      const auto run = this->run(args, setup);
      if (r.what == cause::cut_log) {
         EXPECT_TRUE(run.held) << "the log was never read after its size was taken";
      }

      const std::string named = (work / r.named).generic_string();
      EXPECT_TRUE(run.exited) << "ended by signal " << run.term_signal << " (" << ::strsignal(run.term_signal)
                              << "):\n" << run.err;
      EXPECT_NE(run.status, 0) << run.err;
      const std::string failure = failure_lines(run.err);
      EXPECT_NE(failure.find(named), std::string::npos) << named << " is not named:\n" << run.err;
      EXPECT_NE(failure.find(r.reason), std::string::npos) << "no reason in words:\n" << run.err;
      // Inputs as they were, no output and no temporary in the work folder or in TMPDIR.
      EXPECT_EQ(contents(work), before);
      EXPECT_EQ(contents(tmp), tmp_before);
   }
}

}  // namespace
