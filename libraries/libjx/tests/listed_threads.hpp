#pragma once
// The threads of this process as the kernel lists them (/proc/self/task). A thread that was
// joined may still be listed for a moment: the kernel wakes the joiner before it drops the
// thread from the list. So a test never counts the list just after a join. It asks the code
// that owns a thread whether the thread runs, takes the threads listed now that were not
// before (a thread is listed before the call that made it returns), and waits for a thread it
// saw to leave the list as for an event, however long a loaded machine takes.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <sys/types.h>

namespace jx_test {

/// The ids of the threads of this process that the kernel lists now.
inline std::set<pid_t> listed_threads() {
   std::set<pid_t> ids;
   for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ids.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
   return ids;
}

/// The threads listed now that were not in `before`: those made since. One that was in
/// `before` and has gone since (joined by an earlier test) is no part of it either way.
inline std::set<pid_t> threads_listed_since(const std::set<pid_t>& before) {
   std::set<pid_t> made;
   for (const pid_t id : listed_threads())
      if (!before.contains(id)) made.insert(id);
   return made;
}

/// Waits until the kernel no longer lists thread `id` of this process; false only when it is
/// still listed after ten minutes, far beyond any machine's delay.
inline bool leaves_the_list(pid_t id) {
   const std::filesystem::path task = "/proc/self/task/" + std::to_string(id);
   const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
   for (;;) {
      std::error_code ec;
      const bool listed = std::filesystem::exists(task, ec) || (ec && ec != std::errc::no_such_file_or_directory);
      if (!listed) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
}

}  // namespace jx_test
