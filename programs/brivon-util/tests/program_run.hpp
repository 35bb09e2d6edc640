#pragma once
// Running the built program and the Python writers of golden files from a test: the program's
// standard output and error go to files in a folder of the test, and its exit is reported.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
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

/// The argument vector of brivon-util run with `args` ("brivon-util" first), for execv.
class command_line {
 public:
   explicit command_line(const std::vector<std::string>& args) : words(args) {
      words.insert(words.begin(), "brivon-util");
      for (auto& w : words) pointers.push_back(w.data());
      pointers.push_back(nullptr);
   }
   command_line(const command_line&) = delete;
   command_line& operator=(const command_line&) = delete;
   char* const* argv() { return pointers.data(); }

 private:
   std::vector<std::string> words;
   std::vector<char*> pointers;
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
   std::string out;
   std::string err;
};

struct run_options {
   std::optional<std::filesystem::path> cwd{};     ///< working directory of the program
   std::optional<std::filesystem::path> tmpdir{};  ///< TMPDIR of the program
   std::optional<std::filesystem::path> stdout_to{};  ///< standard output opened on this file (such as /dev/full)
   bool close_stdout = false;                       ///< standard output closed when the program starts
   /// Run in the child just before the program is started (a limit, a filter of system calls);
   /// only async-signal-safe work. False ends the child with status 205.
   bool (*before_start)(const void* context) = nullptr;
   const void* context = nullptr;
};

/// Starts brivon-util with `args` in a child process and returns its id; its standard output
/// and error go to files ".stdout" and ".stderr" in `capture_dir`.
inline pid_t start_brivon_util(const std::vector<std::string>& args, const std::filesystem::path& capture_dir,
                               const run_options& options = {}) {
   const std::filesystem::path out_file = capture_dir / ".stdout";
   const std::filesystem::path err_file = capture_dir / ".stderr";
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (!redirect_output(out_file, err_file)) ::_exit(202);
      if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(204);
      if (options.tmpdir) ::setenv("TMPDIR", options.tmpdir->c_str(), 1);
      if (options.stdout_to) {
         const int s = ::open(options.stdout_to->c_str(), O_WRONLY);
         if (s < 0 || ::dup2(s, 1) < 0) ::_exit(206);
         ::close(s);
      }
      if (options.close_stdout) ::close(1);
      command_line line(args);
      if (options.before_start && !options.before_start(options.context)) ::_exit(205);
      ::execv(BRIVON_UTIL_BINARY, line.argv());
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
   r.out = read_file(out_file);
   r.err = read_file(err_file);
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
