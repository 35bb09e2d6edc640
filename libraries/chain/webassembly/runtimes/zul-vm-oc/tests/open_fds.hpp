#pragma once
// Test helper: the descriptors a process holds open, read from /proc/<pid>/fd.

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace zulvmoc_test {

inline std::set<int> open_fds(pid_t pid = 0) {
   const std::filesystem::path dir =
       pid == 0 ? std::filesystem::path("/proc/self/fd") : std::filesystem::path("/proc") / std::to_string(pid) / "fd";
   std::set<int> out;
   std::error_code ec;
   for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(std::stoi(e.path().filename().string()));
   // The directory listing itself held one descriptor while it ran.
   std::set<int> still;
   for (int fd : out)
      if (fcntl(fd, F_GETFD) != -1 || pid != 0) still.insert(fd);
   return still;
}

/// What each descriptor of process `pid` names ("socket:[inode]", "anon_inode:[eventfd]", a
/// file's path): a descriptor closed and another opened at its number name different things.
inline std::map<int, std::string> open_files(pid_t pid) {
   std::map<int, std::string> out;
   std::error_code ec;
   for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "fd", ec)) {
      std::error_code link_ec;
      const auto named = std::filesystem::read_symlink(e.path(), link_ec);
      if (!link_ec) out.emplace(std::stoi(e.path().filename().string()), named.string());
   }
   return out;
}

/// The descriptors of `now` that `before` did not hold, as they are: those opened since. One of
/// `before` that has been closed since is no part of it.
inline std::map<int, std::string> opened_since(const std::map<int, std::string>& now,
                                               const std::map<int, std::string>& before) {
   std::map<int, std::string> opened;
   for (const auto& [fd, named] : now)
      if (const auto b = before.find(fd); b == before.end() || b->second != named) opened.emplace(fd, named);
   return opened;
}

}  // namespace zulvmoc_test
