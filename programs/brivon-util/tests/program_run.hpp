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
#include <cstring>
#include <stdexcept>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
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

/// Where the program every run starts lies, and why another account cannot run it there.
struct program_place {
   std::string path;
   std::string unreachable;  ///< empty when every account may run `path`
};

namespace place_detail {

/// Whether the user and group 65534 (an account with no rights of its own) may run `path`:
/// asked in a child that became that account. Only root can ask; anyone else is asked of
/// itself, which is who its runs are.
inline bool another_account_may_run(const std::filesystem::path& path) {
   if (::geteuid() != 0) return ::access(path.c_str(), X_OK) == 0;
   const pid_t pid = ::fork();
   if (pid == 0) {
      const uid_t other = 65534;
      ::_exit(::setgroups(0, nullptr) == 0 && ::setresgid(other, other, other) == 0 &&
                      ::setresuid(other, other, other) == 0 && ::access(path.c_str(), X_OK) == 0
                  ? 0
                  : 1);
   }
   int ws = 0;
   while (pid > 0 && ::waitpid(pid, &ws, 0) == -1 && errno == EINTR) {
   }
   return pid > 0 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

/// A copy of the built program in a folder of this test process that every account may
/// traverse, removed when the process that made it ends (not with a forked child that exits).
class program_copy {
 public:
   program_copy() {
      std::error_code ec;
      // The system's own temporary folders, never TMPDIR: a test points TMPDIR at folders of its
      // own, which it removes while the copy is still run.
      for (const char* f : {"/tmp", "/var/tmp", "/dev/shm"}) {
         std::string made = std::string(f) + "/brivon-util-program-XXXXXX";
         if (::mkdtemp(made.data()) == nullptr) continue;
         const std::filesystem::path copy = std::filesystem::path(made) / "brivon-util";
         std::filesystem::copy_file(BRIVON_UTIL_BINARY, copy, ec);
         if (!ec && ::chmod(made.c_str(), 0755) == 0 && ::chmod(copy.c_str(), 0755) == 0 &&
             another_account_may_run(copy)) {
            folder = made;
            path = copy.string();
            return;
         }
         std::filesystem::remove_all(made, ec);
      }
   }
   ~program_copy() {
      std::error_code ec;
      if (!folder.empty() && ::getpid() == maker) std::filesystem::remove_all(folder, ec);
   }
   program_copy(const program_copy&) = delete;
   program_copy& operator=(const program_copy&) = delete;
   std::string path;  ///< empty when no copy could be made where another account may run it

 private:
   std::filesystem::path folder;
   pid_t maker = ::getpid();
};

}  // namespace place_detail

/// The program every run starts: the built one where every account may run it; otherwise
/// (root's run of a checkout in root's 0700 folder, whose build another account cannot reach)
/// a copy of it in a folder of this run's that every account may traverse. Made once, before
/// any run forks.
inline const program_place& program() {
   static const program_place place = []() -> program_place {
      if (::geteuid() != 0 || place_detail::another_account_may_run(BRIVON_UTIL_BINARY)) return {BRIVON_UTIL_BINARY, ""};
      static place_detail::program_copy copy;
      if (!copy.path.empty()) return {copy.path, ""};
      return {BRIVON_UTIL_BINARY, std::string("another account cannot run ") + BRIVON_UTIL_BINARY +
                                      " (a folder above it keeps it out), and no copy of it could be made where it can"};
   }();
   return place;
}

/// The status of a child whose exec of the program failed; it says why on its standard error,
/// after exec_failure_mark.
inline constexpr int exec_failed = 203;
/// The status of a child whose test ended before the program was started.
inline constexpr int ended_with_parent = 207;
inline constexpr char exec_failure_mark[] = "\ntest setup: the program could not be started, errno ";

/// In a child whose exec failed: says so on its standard error, with errno and its user,
/// without allocating. Read back by setup_failure.
inline void tell_exec_failure(int err) {
   char text[160];
   size_t at = 0;
   for (const char* p = exec_failure_mark; *p != '\0'; ++p) text[at++] = *p;
   const auto number = [&](unsigned long v) {
      char digits[24];
      size_t n = 0;
      do digits[n++] = static_cast<char>('0' + v % 10);
      while ((v /= 10) > 0);
      while (n > 0) text[at++] = digits[--n];
   };
   number(static_cast<unsigned long>(err));
   for (const char* p = ", uid "; *p != '\0'; ++p) text[at++] = *p;
   number(::geteuid());
   text[at++] = '\n';
   [[maybe_unused]] const ssize_t w = ::write(2, text, at);
}

/// The words of a run whose program could not be started at all, from what it said on its
/// standard error (empty when it was started): a fault of the test's setup, never the
/// program's.
inline std::string setup_failure(int status, const std::string& err) {
   const size_t at = err.rfind(exec_failure_mark);
   if (status != exec_failed || at == std::string::npos) return {};
   // "<errno>, uid <uid>"
   const std::string told = err.substr(at + sizeof exec_failure_mark - 1);
   const std::string uid = told.substr(told.find(", uid ") + 6);
   return "test setup: " + program().path + " could not be started as uid " + uid.substr(0, uid.find('\n')) + " (" +
          std::strerror(std::atoi(told.c_str())) + ")" +
          (program().unreachable.empty() ? "" : ": " + program().unreachable);
}

/// Ends the test where its run could not start the program: what it would say next would blame
/// the program for the setup's fault.
inline void throw_setup_failure(int status, const std::string& err) {
   if (const std::string why = setup_failure(status, err); !why.empty()) throw std::runtime_error(why);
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
      ::execve(path, argv(), envp());
      tell_exec_failure(errno);
   }

 private:
   const char* path = program().path.c_str();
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
   const pid_t parent = ::getpid();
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
      if (!jx_test::end_with_parent(parent)) ::_exit(ended_with_parent);
      line.exec();
      ::_exit(exec_failed);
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
   throw_setup_failure(r.status, r.err);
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
   const pid_t parent = ::getpid();
   const pid_t pid = ::fork();
   if (pid == 0) {
      int o = out_pipe[1];
      if (options.stdout_to) o = ::open(options.stdout_to->c_str(), O_WRONLY);
      if (o < 0 || ::dup2(o, 1) < 0 || ::dup2(err_pipe[1], 2) < 0) ::_exit(202);
      if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(204);
      if (options.close_stdout) ::close(1);
      if (options.before_start && !options.before_start(options.context)) ::_exit(205);
      if (!jx_test::end_with_parent(parent)) ::_exit(ended_with_parent);
      line.exec();
      ::_exit(exec_failed);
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
   throw_setup_failure(r.status, r.err);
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
