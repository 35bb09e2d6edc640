#pragma once
// Small file systems that a test fills to make a command's writes fail: a mount namespace of the
// test process alone for their tmpfs mounts, the filling, and what a test compares before and
// after the failing run (the files of a folder, the failure lines of standard error).

#include "program_run.hpp"

#include "../../../libraries/libjx/tests/small_file_systems.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>

#include <sys/mount.h>
#include <sys/types.h>

namespace small_file_systems {

/// A mount namespace of this test process alone (entered through a user namespace when it is
/// not root): tmpfs mounts made in it are seen by the commands it starts and vanish with it.
using jx_test::private_mounts;
/// Why this system refuses such a namespace with a tmpfs in it (tried in a child), for a test
/// to skip with; empty when it allows them, where private_mounts() must then hold.
using jx_test::mounts_refused;

/// One tmpfs at a time in this test process's own mounts, mounted at a folder (made if absent)
/// with `options` beside its size, and detached by unmount(), by the next mount or at the end.
class one_tmpfs {
 public:
   one_tmpfs() = default;
   one_tmpfs(const one_tmpfs&) = delete;
   one_tmpfs& operator=(const one_tmpfs&) = delete;
   ~one_tmpfs() { unmount(); }

   bool mount(const std::filesystem::path& at, const std::string& options) {
      unmount();
      if (!private_mounts()) return false;
      std::filesystem::create_directories(at);
      if (::mount("none", at.c_str(), "tmpfs", 0, ("size=64m," + options).c_str()) != 0) return false;
      mounted = at;
      return true;
   }
   void unmount() {
      if (mounted.empty()) return;
      ::umount2(mounted.c_str(), MNT_DETACH);
      mounted.clear();
   }

 private:
   std::filesystem::path mounted;
};

/// Fills the file system of `filler` to its last byte with that file, then gives back `spare`
/// bytes.
inline void fill(const std::filesystem::path& filler, off_t spare = 0) { ASSERT_TRUE(jx_test::fill_to(filler, spare)); }

/// The lines of a command's standard error that are not its progress report (which names the
/// files it reads): what it says of its failure.
inline std::string failure_lines(const std::string& err) {
   std::string kept;
   size_t at = 0;
   while (at < err.size()) {
      size_t end = err.find('\n', at);
      if (end == std::string::npos) end = err.size();
      const std::string line = err.substr(at, end - at);
      if (line.rfind("info ", 0) != 0 && line.rfind("debug ", 0) != 0) kept += line + "\n";
      at = end + 1;
   }
   return kept;
}

/// The names of every file under `dir` with its size and a hash of its bytes (of a small one). A blocks
/// folder's lock file, which holds nothing, may be made by a command and stay.
inline std::map<std::string, std::string> contents(const std::filesystem::path& dir) {
   std::map<std::string, std::string> files;
   std::error_code ec;
   for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
      const std::string name = std::filesystem::relative(e.path(), dir).generic_string();
      if (name.ends_with("blocks.lock")) continue;
      if (e.is_directory()) {
         files[name] = "<directory>";
         continue;
      }
      if (!e.is_regular_file()) {
         files[name] = "<not a regular file>";
         continue;
      }
      // A large file (a state file left behind) is told by its size alone.
      const uint64_t size = e.file_size(ec);
      if (ec || size > (uint64_t(16) << 20)) {
         files[name] = std::to_string(size) + " bytes, not read";
         continue;
      }
      const std::string bytes = program_run::read_file(e.path());
      files[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
   }
   return files;
}

} // namespace small_file_systems
