#pragma once
// What the root runs of a command beside a user who swaps names share: the command
// run in a child of the test (the swap seam acting on its calls), and a record of a folder's
// tree by which a test tells what a run made, changed or left there.

#include "actions/blocklog.hpp"
#include "actions/brivon_cli.hpp"
#include "program_run.hpp"

#include "../../../libraries/libjx/tests/failing_calls.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace swapped_runs {

namespace fs = std::filesystem;
using program_run::read_file;

/// What the child's seam did, seen by the test after the run.
struct swap_record {
   int reached = 0;  ///< the Nth call came
   int how = 0;      ///< 1: the names were exchanged, 2: the link was moved in where nothing was
};

/// Runs the command `words` of the group `Group` (named `group` on the command line) as root
/// in a child of this process (cwd `cwd`, its output in `capture`); with `plan` given, the seam
/// acts on its calls. The command's exit status; 77 when no process here may answer its own
/// calls.
template <typename Group>
int run_group_in_child(const char* group, const std::vector<std::string>& words, const fs::path& cwd,
                       const fs::path& capture, const jx_test::call_plan* plan) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(201);
      if (!program_run::redirect_output(capture / "stdout", capture / "stderr")) ::_exit(202);
      if (plan != nullptr && !jx_test::act_on_calls(*plan)) ::_exit(77);
      int code = 0;
      {
         CLI::BrivonApp app{"Brivon Command Line Utility", ""};
         app.require_subcommand();
         auto actions = std::make_shared<Group>();
         actions->setup(app);
         std::vector<const char*> argv{"brivon-util", group};
         for (const auto& w : words) argv.push_back(w.c_str());
         try {
            app.parse(static_cast<int>(argv.size()), argv.data());
         } catch (const CLI::ParseError& x) {
            code = x.get_exit_code() == 0 ? 0 : 100 + (x.get_exit_code() & 0x7f);
         } catch (...) {
            code = 199;
         }
      }
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(code == 77 ? 78 : code);
   }
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Runs the block-log command `words` as root in a child of this process, as
/// run_group_in_child does.
inline int run_in_child(const std::vector<std::string>& words, const fs::path& cwd, const fs::path& capture,
                        const jx_test::call_plan* plan) {
   return run_group_in_child<blocklog_actions>("block-log", words, cwd, capture, plan);
}

/// Everything under `top` (itself too), by lstat: kind, owner, mode, link count, and a file's
/// bytes or a link's text, by name; with `with_times`, each entry's modification time too.
inline std::map<std::string, std::string> snapshot(const fs::path& top, bool with_times = false) {
   std::map<std::string, std::string> out;
   const auto one = [&](const fs::path& p) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return;
      std::ostringstream s;
      s << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " n" << st.st_nlink;
      if (S_ISREG(st.st_mode)) {
         const std::string bytes = read_file(p);
         s << " " << bytes.size() << " bytes, hash " << std::hash<std::string>{}(bytes);
      }
      if (S_ISLNK(st.st_mode)) s << " -> " << fs::read_symlink(p).string();
      if (with_times) s << " modified " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
      out[p.lexically_relative(top).generic_string()] = s.str();
   };
   one(top);
   std::error_code ec;
   for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) one(it->path());
   return out;
}

/// The names whose entries differ between two snapshots, each with what it was and is.
inline std::string changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
   std::string told;
   for (const auto& [name, was] : before) {
      const auto now = after.find(name);
      if (now == after.end()) told += "  " + name + ": gone (was " + was + ")\n";
      else if (now->second != was) told += "  " + name + ": " + was + " -> " + now->second + "\n";
   }
   for (const auto& [name, is] : after)
      if (!before.contains(name)) told += "  " + name + ": made (" + is + ")\n";
   return told;
}

}  // namespace swapped_runs
