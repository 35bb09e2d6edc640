#pragma once
// Test helper: the descriptors a process holds open, read from /proc/<pid>/fd.

#include <filesystem>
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

}  // namespace zulvmoc_test
