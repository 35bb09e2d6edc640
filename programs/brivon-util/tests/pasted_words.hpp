#pragma once
// Words a refusal tells the operator to run, pasted into a shell as printed (`bash -c`), as the
// account they name.

#include "program_run.hpp"
#include "run_as_user.hpp"

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pasted_words {

/// What a `bash -c` of words an operator pasted did.
struct pasted_run {
   int status = -1;
   std::string said;
};

/// Runs `words` through `bash -c` in `cwd`, as an operator pastes them there: as `who`, or as
/// this process's own account where `who` is null; the program first on the PATH. What it says
/// goes through a file in `capture`.
inline pasted_run paste(const std::string& words, const std::filesystem::path& cwd,
                        const std::filesystem::path& capture, const run_as_user::account* who) {
   std::string line = words;
   std::string path = "PATH=" + std::filesystem::path(program_run::program().path).parent_path().string() +
                      ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
   std::string home = "HOME=/", locale = "LC_ALL=C";
   const std::string dir = cwd.string(), out = (capture / ".pasted").string();
   char bash[] = "bash", dash_c[] = "-c";
   char* const argv[] = {bash, dash_c, line.data(), nullptr};
   char* const envp[] = {path.data(), home.data(), locale.data(), nullptr};
   const pid_t pid = ::fork();
   if (pid == 0) {
      const int said = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (said < 0 || none < 0 || ::dup2(none, 0) < 0 || ::dup2(said, 1) < 0 || ::dup2(said, 2) < 0) ::_exit(120);
      if (who != nullptr && !run_as_user::become_account(who)) ::_exit(121);
      if (::chdir(dir.c_str()) != 0) ::_exit(122);
      ::execve("/bin/bash", argv, envp);
      ::_exit(123);
   }
   pasted_run r;
   int ws = 0;
   if (pid > 0 && ::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
   r.said = program_run::read_file(out);
   std::error_code ec;
   std::filesystem::remove(out, ec);
   return r;
}

/// The words after the first "run: " in `err`, up to the line's end; empty where none are given.
inline std::string printed_words(const std::string& err) {
   const size_t at = err.find("run: ");
   if (at == std::string::npos) return {};
   return err.substr(at + 5, err.find('\n', at) - (at + 5));
}

}  // namespace pasted_words
