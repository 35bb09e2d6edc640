// An input that a named pipe replaces at the instant the program opens it: the program runs
// under ptrace, and right before its first open of the input (any look at the path came
// before) the pipe is renamed over it. The command refuses the pipe by name; it never waits
// on it (a reader that opens it finds it empty and ended at once, so a command that waited on
// it fails by what it does, not by a clock). A command that checks its
// input and then reads it is also run with the pipe renamed in right after that first open
// returns, so before any later open of the path: it reads the file it opened and succeeds.

#include "support/block_generator.hpp"
#include "call_tracer.hpp"
#include "pipe_closer.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/snapshot/snapshot_info.hpp>
#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace kc = korvo::chain;

struct traced_run {
   bool ended = false;   ///< false: still running at the bound that ends a hung run, then killed
   bool swapped = false; ///< the pipe was moved in
   int status = -1;
   std::string out;
   std::string err;
};

using program_run::read_file;

/// When the pipe is moved in: right before the first open(at) of the input, or right after
/// that open has returned a descriptor (so right before any later open of the path).
enum class swap_at { first_open, after_first_open };

/// Runs the program in `cwd` under ptrace; at `when` of the first open(at) of a path in
/// `names`, renames `pipe` over `target`.
traced_run run_swapping(const std::vector<std::string>& args, const fs::path& cwd, const std::vector<std::string>& names,
                        const fs::path& pipe, const fs::path& target, swap_at when = swap_at::first_open) {
   const fs::path err_file = cwd / "stderr.txt";
   const fs::path out_file = cwd / "stdout.txt";
   program_run::command_line line(args);
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(201);
      if (!program_run::redirect_output(out_file, err_file)) ::_exit(202);
      if (!call_tracer::become_traced()) ::_exit(203);
      ::execv(program_run::program().path.c_str(), line.argv());
      ::_exit(204);
   }
   traced_run r;
   pipe_closer::closer closer(pipe);
   if (!closer.ok()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ADD_FAILURE() << "cannot open " << pipe;
      return r;
   }
   const auto swap_in = [&] {
      r.swapped = ::rename(pipe.c_str(), target.c_str()) == 0;
      if (r.swapped) closer.start();
   };
   int status = 0;
   pid_t opening = 0;  ///< the thread inside the first open of the input, for after_first_open
   ::waitpid(pid, &status, 0);  // stopped before its exec
   ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
            PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC);
   ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
   // The loop waits for each stop without polling: a sanitizer build makes thousands of system
   // calls before main, each two stops. A watchdog ends a run that hangs: its bound lies
   // beyond any run's time, however loaded the machine (a run that waited on the pipe does
   // not hang: the pipe is closed under it).
   std::mutex m;
   std::condition_variable cv;
   bool finished = false;
   std::atomic<bool> timed_out{false};
   std::thread watchdog([&] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, std::chrono::minutes(10), [&] { return finished; })) {
         timed_out = true;
         ::kill(pid, SIGKILL);
      }
   });
   while (true) {
      const pid_t who = ::waitpid(-1, &status, __WALL);
      if (who == -1) {
         if (errno == EINTR) continue;
         break;
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
         if (who != pid) continue;
         r.ended = !timed_out;
         r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
         break;
      }
      if (!WIFSTOPPED(status)) continue;
      const int sig = WSTOPSIG(status);
      const long deliver = call_tracer::signal_to_deliver(status);
      if (sig == (SIGTRAP | 0x80)) {
         __ptrace_syscall_info info{};
         const long got = ::ptrace(PTRACE_GET_SYSCALL_INFO, who, sizeof(info), &info);
         if (!r.swapped && opening == 0 && got > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY &&
             (info.entry.nr == SYS_openat || info.entry.nr == SYS_open)) {
            const auto at = info.entry.nr == SYS_openat ? info.entry.args[1] : info.entry.args[0];
            std::string path = call_tracer::text_at(who, at);
            // A name in a folder the program opened: told as the path under `cwd` it is there.
            const int dir_fd = static_cast<int>(info.entry.args[0]);
            if (info.entry.nr == SYS_openat && dir_fd != AT_FDCWD && !path.empty() && path[0] != '/') {
               std::error_code ec;
               const fs::path folder = fs::read_symlink("/proc/" + std::to_string(who) + "/fd/" + std::to_string(dir_fd), ec);
               if (!ec) path = (folder / path).lexically_relative(fs::canonical(cwd, ec)).string();
            }
            for (const auto& n : names)
               if (path == n) {
                  if (when == swap_at::first_open)
                     swap_in();
                  else
                     opening = who;
                  break;
               }
         } else if (!r.swapped && who == opening && got > 0 && info.op == PTRACE_SYSCALL_INFO_EXIT) {
            opening = 0;
            // Only an open that gave a descriptor: one that failed left nothing to read from.
            if (info.exit.rval >= 0) swap_in();
         }
      }
      // Once the pipe is in place there is nothing more to watch: each thread is let go at its
      // next stop, so the rest of the run (timer signals by the thousand) goes at full speed.
      ::ptrace(r.swapped ? PTRACE_DETACH : PTRACE_SYSCALL, who, nullptr, reinterpret_cast<void*>(deliver));
   }
   {
      std::lock_guard lock(m);
      finished = true;
   }
   cv.notify_one();
   watchdog.join();
   // The threads of a run that was ended are reaped with it.
   while (::waitpid(-1, &status, __WALL) > 0) {
   }
   r.out = read_file(out_file);
   r.err = read_file(err_file);
   return r;
}

using call_tracer::tracing_allowed;

void write_log(const fs::path& blocks_dir, uint32_t count) {
   generated_logs::write_log(blocks_dir, 1, count, {}, 0);
}

TEST(input_swap, a_pipe_moved_over_an_input_as_it_is_opened_is_refused_by_name) {
   if (!tracing_allowed()) GTEST_SKIP() << "this system does not let a process trace its child (ptrace)";
   std::string tmpl = (fs::temp_directory_path() / "brivon-swap-XXXXXX").string();
   ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
   const fs::path dir = tmpl;
   const std::string pipe_text = "it is a named pipe (FIFO), not a regular file";

   struct swap_case {
      const char* name;
      std::vector<std::string> args;
      std::string input;  ///< relative to the case's folder
      std::string says;   ///< the standard error holds it, "<abs>" standing for the input's absolute path
      bool names_kind = true;  ///< the message also says what the pipe is
   };
   const std::string journal_refused = "The journal <abs> cannot be read (not a regular file)";
   const std::vector<swap_case> cases{
      {"smoke-test, the index", {"block-log", "--blocks-dir", "blocks", "smoke-test"}, "blocks/blocks.index",
       "<abs>"},
      {"vacuum, the log", {"block-log", "--blocks-dir", "blocks", "vacuum"}, "blocks/blocks.log", "<abs>"},
      {"bls create pop, the key file", {"bls", "create", "pop", "-f", "key"}, "key",
       "ERROR: failed to open file key: " + pipe_text},
      {"last-shutdown-state, the database", {"chain-state", "--state-dir", "state", "last-shutdown-state"},
       "state/shared_memory.bin", "Failed to open <abs>: " + pipe_text},
      // The journal of a stopped operation: looked for by the read-only commands, settled by the
      // recovery of every writing one.
      {"smoke-test, the journal", {"block-log", "--blocks-dir", "blocks", "smoke-test"}, "blocks/blocks.journal",
       journal_refused, false},
      {"genesis, the journal", {"block-log", "--blocks-dir", "blocks", "genesis"}, "blocks/blocks.journal",
       journal_refused, false},
      {"vacuum, the journal", {"block-log", "--blocks-dir", "blocks", "vacuum"}, "blocks/blocks.journal",
       journal_refused, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path root = dir / std::to_string(&c - cases.data());
      write_log(root / "blocks", 5);
      fs::create_directories(root / "state");
      std::ofstream(root / "state" / "shared_memory.bin") << std::string(1024, '\0');
      std::ofstream(root / "key") << "not a key";
      const fs::path target = root / c.input;
      if (!fs::exists(target)) std::ofstream(target) << "a regular file until the pipe takes its name";
      const fs::path pipe = root / "staged.pipe";
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

      const auto r = run_swapping(c.args, root, {c.input, target.string()}, pipe, target);
      EXPECT_TRUE(r.swapped) << "the program never opened " << c.input;
      EXPECT_TRUE(r.ended) << "hung, ended by the bound";
      if (!r.ended) continue;
      EXPECT_EQ(r.status, 255) << r.err;
      std::string says = c.says;
      if (const auto at = says.find("<abs>"); at != std::string::npos) says.replace(at, 5, target.generic_string());
      EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
      if (c.names_kind) {
         EXPECT_NE(r.err.find(pipe_text), std::string::npos) << r.err;
      }
   }
   std::error_code ec;
   fs::remove_all(dir, ec);
}

/// A new folder with the golden writer's full snapshots, and the chain id of its v8.bin; none
/// when python3 could not write them.
struct full_snapshots {
   fs::path    dir;
   std::string chain_id;

   static std::optional<full_snapshots> write() {
      std::string tmpl = (fs::temp_directory_path() / "brivon-swap-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
      full_snapshots made{tmpl, {}};
      if (!program_run::golden_writer_output("full_snapshots.py", made.dir)) {
         std::error_code ec;
         fs::remove_all(made.dir, ec);
         return std::nullopt;
      }
      kc::threaded_snapshot_reader reader(made.dir / "v8.bin");
      made.chain_id = kc::snapshot_info(reader).get_object()["chain_id"].as_string();
      return made;
   }
};

TEST(input_swap, a_pipe_moved_over_a_snapshot_once_it_is_opened_does_not_reach_the_command) {
   if (!tracing_allowed()) GTEST_SKIP() << "this system does not let a process trace its child (ptrace)";
   const auto snapshots = full_snapshots::write();
   if (!snapshots) GTEST_SKIP() << "python3 could not run golden/full_snapshots.py";
   const fs::path& dir = snapshots->dir;
   const fs::path snapshot = dir / "v8.bin";
   const std::string& chain_id = snapshots->chain_id;
   ASSERT_EQ(chain_id.size(), 64u);

   struct swap_case {
      const char* name;
      std::vector<std::string> args;
      std::string output;  ///< the file the command writes, relative to the case's folder; empty: standard output
      std::string says;    ///< the output holds it
   };
   const std::vector<swap_case> cases{
      {"snapshot info", {"snapshot", "info", "snap.bin"}, "", "\"chain_id\": \"" + chain_id + "\""},
      // Without a chain id the snapshot is read for it before it is loaded.
      {"snapshot to-json",
       {"snapshot", "to-json", "-i", "snap.bin", "-o", "out.json", "--db-size", "64"},
       "out.json",
       chain_id},
      {"snapshot to-json --chain-id",
       {"snapshot", "to-json", "-i", "snap.bin", "-o", "out.json", "--db-size", "64", "--chain-id", chain_id},
       "out.json",
       chain_id},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path root = dir / std::to_string(&c - cases.data());
      fs::create_directories(root);
      const fs::path target = root / "snap.bin";
      fs::copy_file(snapshot, target);
      const fs::path pipe = root / "staged.pipe";
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

      const auto r =
          run_swapping(c.args, root, {"snap.bin", target.string()}, pipe, target, swap_at::after_first_open);
      EXPECT_TRUE(r.swapped) << "the program never opened snap.bin";
      EXPECT_TRUE(r.ended) << "hung, ended by the bound";
      if (!r.ended) continue;
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string output = c.output.empty() ? r.out : read_file(root / c.output);
      EXPECT_NE(output.find(c.says), std::string::npos) << output.substr(0, 2000);
   }
   std::error_code ec;
   fs::remove_all(dir, ec);
}

TEST(input_swap, a_pipe_moved_over_a_protocol_feature_file_as_it_is_opened_is_passed_over) {
   if (!tracing_allowed()) GTEST_SKIP() << "this system does not let a process trace its child (ptrace)";
   const auto snapshots = full_snapshots::write();
   if (!snapshots) GTEST_SKIP() << "python3 could not run golden/full_snapshots.py";
   const fs::path& dir = snapshots->dir;
   const std::string& chain_id = snapshots->chain_id;
   const fs::path root = dir / "features";
   fs::create_directories(root / "protocol_features");
   fs::copy_file(dir / "v8.bin", root / "snap.bin");
   // The pipe takes the name of a feature file that the command would read, so it is passed
   // over as any entry that is not a regular file: the builtins come from their defaults.
   const std::string feature = "protocol_features/BUILTIN-GET_SENDER.json";
   const fs::path target = root / feature;
   std::ofstream(target) << "{}";
   const fs::path pipe = root / "staged.pipe";
   ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

   const auto r = run_swapping({"snapshot", "to-json", "-i", "snap.bin", "-o", "out.json", "--db-size", "64"}, root,
                               {feature, target.string()}, pipe, target);
   EXPECT_TRUE(r.swapped) << "the program never opened " << feature;
   EXPECT_TRUE(r.ended) << "hung, ended by the bound";
   if (r.ended) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(read_file(root / "out.json").find(chain_id), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("problem encountered while reading"), std::string::npos) << r.err;
   }
   EXPECT_TRUE(fs::is_fifo(target));
   std::error_code ec;
   fs::remove_all(dir, ec);
}

}  // namespace
