// Every block-log command that writes a file, failing where the system refuses it (a file-size
// limit, a log cut while it is read) fails as a command: it is never ended by a signal of the
// system, it exits non-zero naming the file and the system's reason in words, and it leaves its
// inputs as they were and nothing behind. to-json's state folder, full or under a limit, has its
// own table (snapshot_to_json.cpp).

#include "call_tracer.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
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
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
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
constexpr std::array read_calls = {long(SYS_pread64), long(SYS_preadv), long(SYS_preadv2), long(SYS_mmap)};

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

/// Reads both pipes to their ends: a command under a file-size limit must still be heard.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
   pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
   std::string* sinks[2] = {&out, &err};
   int open_pipes = 2;
   char buf[65536];
   while (open_pipes > 0) {
      if (::poll(fds, 2, -1) < 0) {
         if (errno == EINTR) continue;
         break;
      }
      for (int i = 0; i < 2; ++i) {
         if (fds[i].fd < 0 || fds[i].revents == 0) continue;
         const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
         if (n > 0) {
            sinks[i]->append(buf, static_cast<size_t>(n));
         } else if (n == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open_pipes;
         }
      }
   }
}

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

   run_result run(const std::vector<std::string>& args, const run_setup& setup) {
      const bool traced = setup.cut_file.has_value();
      const fs::path out_file = dir / ".stdout";
      const fs::path err_file = dir / ".stderr";
      int out_pipe[2] = {-1, -1};
      int err_pipe[2] = {-1, -1};
      // A limited command writes to pipes, which no file-size limit cuts; a traced one to files,
      // so that a full pipe never stops it where the tracer does not look.
      if (!traced) {
         EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
         EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
      }
      program_run::command_line line(args);
      const std::string tmpdir = setup.tmpdir.string();
      const pid_t pid = ::fork();
      if (pid == 0) {
         int o = out_pipe[1];
         int e = err_pipe[1];
         if (traced) {
            o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         }
         if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(202);
         if (::chdir(dir.c_str()) != 0) ::_exit(204);
         ::setenv("TMPDIR", tmpdir.c_str(), 1);
         // The program starts with the default action of SIGXFSZ, whatever this test has.
         ::signal(SIGXFSZ, SIG_DFL);
         if (setup.file_size_limit) {
            const rlimit lim{*setup.file_size_limit, *setup.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(205);
         }
         if (traced) {
            if (!call_tracer::become_traced()) ::_exit(206);
            if (!filter.install()) ::_exit(207);
         }
         ::execv(BRIVON_UTIL_BINARY, line.argv());
         ::_exit(203);
      }
      run_result r;
      int status = 0;
      if (traced) {
         status = trace(pid, *setup.cut_file, setup.at_hold, r);
         r.out = read_file(out_file);
         r.err = read_file(err_file);
      } else {
         ::close(out_pipe[1]);
         ::close(err_pipe[1]);
         drain(out_pipe[0], err_pipe[0], r.out, r.err);
         EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      }
      r.exited = WIFEXITED(status);
      r.status = r.exited ? WEXITSTATUS(status) : -1;
      r.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return r;
   }

   /// Runs the traced program to its end; returns its wait status.
   int trace(pid_t pid, const fs::path& cut_file, const std::function<void()>& at_hold, run_result& r) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);  // stopped before its exec
      EXPECT_TRUE(call_tracer::go_on_traced(pid));
      while (true) {
         const pid_t who = ::waitpid(-1, &status, __WALL);
         if (who == -1) break;
         if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (who != pid) continue;
            while (::waitpid(-1, &status, __WALL | WNOHANG) > 0) {
            }
            break;
         }
         if (!WIFSTOPPED(status)) continue;
         const long deliver = call_tracer::signal_to_deliver(status);
         if (call_tracer::seccomp_stop(status)) {
            __ptrace_syscall_info info{};
            if (!r.held && ::ptrace(PTRACE_GET_SYSCALL_INFO, who, sizeof(info), &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
               // The descriptor is the first argument of a read, the fifth of a mapping.
               const uint64_t fd = info.seccomp.nr == SYS_mmap ? info.seccomp.args[4] : info.seccomp.args[0];
               if (is_file(who, fd, cut_file)) {
                  r.held = true;
                  at_hold();  // the program waits here, before the call
               }
            }
         }
         ::ptrace(PTRACE_CONT, who, nullptr, reinterpret_cast<void*>(deliver));
      }
      // The status of the program itself, which the loop above may have overwritten.
      return status;
   }

   fs::path dir;
   std::vector<fs::path> mounts;
   call_tracer::trace_filter<read_calls.size()> filter{read_calls};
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
         std::cout << "[ SKIPPED  ] " << r.name << ": this system does not let a process trace and filter its child\n";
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
