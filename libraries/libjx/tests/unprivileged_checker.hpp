#pragma once
// A check run as a user whose file modes hold. Root opens any file for writing whatever its
// mode, so a test of what a check does with a read-only file runs the check, as root, in a
// child that has become the user nobody (65534), in a folder given to that user.

#include "folder_others_reach.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include <grp.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace jx::test {

constexpr uid_t nobody = 65534;

/// Gives `p` to the user of the checks (nobody, as root; anyone else owns it already).
inline bool give_to_checker(const std::filesystem::path& p) {
   return ::geteuid() != 0 || ::chown(p.c_str(), nobody, nobody) == 0;
}

/// Runs `body` in a child process as the user of the checks; its exit status (what `body`
/// returns), or -1 when the child could not become that user or did not end normally.
template <typename Body>
int as_checker(Body body) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
         ::_exit(255);
      ::_exit(body());
   }
   int ws = 0;
   if (::waitpid(pid, &ws, 0) != pid) return -1;
   if (!WIFEXITED(ws) || WEXITSTATUS(ws) == 255) return -1;
   return WEXITSTATUS(ws);
}

/// A folder under the temporary directory that belongs to the user of the checks; removed
/// with what it holds. As root it stands in a folder of root's (0755) made for it where that
/// user reaches it (make_tree_for_others: TMPDIR may lie below a folder only root enters): a
/// folder of another user's right in a public temporary folder (/tmp, 1777) is one that no run
/// as root writes in.
class checker_folder {
 public:
   checker_folder() {
      if (::geteuid() == 0) {
         const auto tree = jx_test::make_tree_for_others("jx-checker");
         if (!tree.refused.empty()) {
            unreachable = tree.refused;
            return;
         }
         top = tree.path;
         dir = top / "checks";
         std::error_code ec;
         if (!std::filesystem::create_directory(dir, ec)) {
            std::filesystem::remove_all(top, ec);
            dir.clear();
            return;
         }
      } else {
         std::string tmpl = (std::filesystem::temp_directory_path() / "jx-checker-XXXXXX").string();
         if (::mkdtemp(tmpl.data()) == nullptr) return;
         top = tmpl;
         dir = top;
      }
      if (!give_to_checker(dir)) {
         std::error_code ec;
         std::filesystem::remove_all(top, ec);
         dir.clear();
         return;
      }
      // As root the user of the checks must also reach the folder: a system that keeps it out
      // all the same (a security module) leaves the checks unable to run.
      if (::geteuid() == 0 && as_checker([&] { return ::access(dir.c_str(), R_OK | W_OK | X_OK) == 0 ? 0 : 1; }) != 0)
         unreachable = "the user nobody (" + std::to_string(nobody) + "), who runs the checks as root, cannot reach " +
                       dir.string();
   }
   ~checker_folder() {
      std::error_code ec;
      if (!top.empty()) std::filesystem::remove_all(top, ec);
   }
   checker_folder(const checker_folder&) = delete;
   checker_folder& operator=(const checker_folder&) = delete;

   std::filesystem::path dir;  ///< empty when it could not be made
   std::filesystem::path top;  ///< what is removed with it: `dir`, or the folder of root's it stands in
   /// Why the user of the checks cannot reach `dir` (a test skips with it); empty when it can.
   std::string unreachable;
};

}  // namespace jx::test
