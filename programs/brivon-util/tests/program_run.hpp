#pragma once
// Running the built program and the Python writers of golden files from a test: the program's
// standard output and error go to files in a folder of the test, and its exit is reported.

#include <gtest/gtest.h>

#include "../../../libraries/libjx/tests/default_signals.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace program_run {

inline std::string read_file(const std::filesystem::path& p) {
   std::ifstream in(p, std::ios::binary);
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
   std::ofstream out(p, std::ios::binary | std::ios::trunc);
   out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// The argument vector of brivon-util run with `args` ("brivon-util" first), and its
/// environment (this process's, with `changes` set), for execve. Built before fork: the child
/// only hands them to execve, without allocating (a forked child of a threaded test may not).
class command_line {
 public:
   explicit command_line(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& changes = {})
       : words(args) {
      words.insert(words.begin(), "brivon-util");
      for (auto& w : words) pointers.push_back(w.data());
      pointers.push_back(nullptr);
      for (char** e = environ; *e != nullptr; ++e) {
         const std::string entry = *e;
         bool changed = false;
         for (const auto& [name, value] : changes) changed = changed || entry.rfind(name + "=", 0) == 0;
         if (!changed) environment.push_back(entry);
      }
      for (const auto& [name, value] : changes) environment.push_back(name + "=" + value);
      for (auto& e : environment) environment_pointers.push_back(e.data());
      environment_pointers.push_back(nullptr);
   }
   command_line(const command_line&) = delete;
   command_line& operator=(const command_line&) = delete;
   char* const* argv() { return pointers.data(); }
   char* const* envp() { return environment_pointers.data(); }
   /// In the child: starts the program (returns only when it cannot), with the termination
   /// signals as an operator's shell starts it, whatever this test was started with.
   void exec() {
      jx_test::default_termination_signals();
      ::execve(BRIVON_UTIL_BINARY, argv(), envp());
   }

 private:
   std::vector<std::string> words;
   std::vector<char*> pointers;
   std::vector<std::string> environment;
   std::vector<char*> environment_pointers;
};

/// In a child: its standard output and error opened on `out_file` and `err_file`; false when
/// either cannot be.
inline bool redirect_output(const std::filesystem::path& out_file, const std::filesystem::path& err_file) {
   const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   return o >= 0 && e >= 0 && ::dup2(o, 1) >= 0 && ::dup2(e, 2) >= 0;
}

struct run_result {
   int status = -1;      ///< exit status, or -1 when the program did not exit normally
   bool exited = false;
   int term_signal = 0;  ///< the signal that ended it, when one did
   std::string out;
   std::string err;
};

struct run_options {
   std::optional<std::filesystem::path> cwd{};     ///< working directory of the program
   std::optional<std::filesystem::path> tmpdir{};  ///< TMPDIR of the program
   std::optional<std::filesystem::path> stdout_to{};  ///< standard output opened on this file (such as /dev/full)
   bool close_stdout = false;                       ///< standard output closed when the program starts
   /// Environment entries set for the program (name, value), beside TMPDIR.
   std::vector<std::pair<std::string, std::string>> environment{};
   /// Run in the child just before the program is started (a limit, a filter of system calls);
   /// only async-signal-safe work. False ends the child with status 205.
   bool (*before_start)(const void* context) = nullptr;
   const void* context = nullptr;
   /// Run in this process once the child is started, before its output is read (run_with_piped_output
   /// only): such as taking over a listener that before_start handed on.
   std::function<void(pid_t child)> after_start = {};
};

/// Starts brivon-util with `args` in a child process and returns its id; its standard output
/// and error go to files ".stdout" and ".stderr" in `capture_dir`.
inline pid_t start_brivon_util(const std::vector<std::string>& args, const std::filesystem::path& capture_dir,
                               const run_options& options = {}) {
   const std::filesystem::path out_file = capture_dir / ".stdout";
   const std::filesystem::path err_file = capture_dir / ".stderr";
   std::vector<std::pair<std::string, std::string>> changes = options.environment;
   if (options.tmpdir) changes.emplace_back("TMPDIR", options.tmpdir->string());
   command_line line(args, changes);
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (!redirect_output(out_file, err_file)) ::_exit(202);
      if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(204);
      if (options.stdout_to) {
         const int s = ::open(options.stdout_to->c_str(), O_WRONLY);
         if (s < 0 || ::dup2(s, 1) < 0) ::_exit(206);
         ::close(s);
      }
      if (options.close_stdout) ::close(1);
      if (options.before_start && !options.before_start(options.context)) ::_exit(205);
      line.exec();
      ::_exit(203);
   }
   return pid;
}

/// Runs brivon-util with `args`; its standard output and error are captured through files
/// ".stdout" and ".stderr" in `capture_dir`.
inline run_result run_brivon_util(const std::vector<std::string>& args, const std::filesystem::path& capture_dir,
                                  const run_options& options = {}) {
   const std::filesystem::path out_file = capture_dir / ".stdout";
   const std::filesystem::path err_file = capture_dir / ".stderr";
   const pid_t pid = start_brivon_util(args, capture_dir, options);
   run_result r;
   int wstatus = 0;
   EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
   r.exited = WIFEXITED(wstatus);
   r.status = r.exited ? WEXITSTATUS(wstatus) : -1;
   r.term_signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
   r.out = read_file(out_file);
   r.err = read_file(err_file);
   return r;
}

/// Reads both pipes to their ends.
inline void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
   pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
   std::string* sinks[2] = {&out, &err};
   int open_pipes = 0;
   for (auto& f : fds) {
      if (f.fd >= 0) ++open_pipes;
   }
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

/// Runs brivon-util with `args` with its standard error on a pipe that this process reads to
/// its end, so that no file-size limit of the program cuts what it says; its standard output
/// too (or, with options.stdout_to, on that file). options.before_start runs in the child last
/// (a limit, a filter of system calls).
inline run_result run_with_piped_output(const std::vector<std::string>& args, const run_options& options = {}) {
   int out_pipe[2] = {-1, -1};
   int err_pipe[2] = {-1, -1};
   run_result r;
   if (::pipe2(err_pipe, O_CLOEXEC) != 0) return r;
   if (!options.stdout_to && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(err_pipe[0]);
      ::close(err_pipe[1]);
      return r;
   }
   std::vector<std::pair<std::string, std::string>> changes = options.environment;
   if (options.tmpdir) changes.emplace_back("TMPDIR", options.tmpdir->string());
   command_line line(args, changes);
   const pid_t pid = ::fork();
   if (pid == 0) {
      int o = out_pipe[1];
      if (options.stdout_to) o = ::open(options.stdout_to->c_str(), O_WRONLY);
      if (o < 0 || ::dup2(o, 1) < 0 || ::dup2(err_pipe[1], 2) < 0) ::_exit(202);
      if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(204);
      if (options.close_stdout) ::close(1);
      if (options.before_start && !options.before_start(options.context)) ::_exit(205);
      line.exec();
      ::_exit(203);
   }
   if (out_pipe[1] >= 0) ::close(out_pipe[1]);
   ::close(err_pipe[1]);
   if (options.after_start) options.after_start(pid);
   drain(out_pipe[0], err_pipe[0], r.out, r.err);
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   r.exited = WIFEXITED(status);
   r.status = r.exited ? WEXITSTATUS(status) : -1;
   r.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
   return r;
}

/// Runs the golden writer `script` (under the tests' golden/ folder) with `dir` as its argument
/// and returns what it printed; nothing when python3 or the script failed.
inline std::optional<std::string> golden_writer_output(const std::string& script, const std::filesystem::path& dir) {
   const std::string command =
       "python3 '" + std::string(BRIVON_TEST_SOURCE_DIR) + "/golden/" + script + "' '" + dir.string() + "' 2>/dev/null";
   std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
   if (!pipe) return std::nullopt;
   std::string text;
   char buf[4096];
   size_t n;
   while ((n = std::fread(buf, 1, sizeof(buf), pipe.get())) > 0) text.append(buf, n);
   if (::pclose(pipe.release()) != 0) return std::nullopt;
   return text;
}

} // namespace program_run
