#pragma once
// A block-log tool run in a child that is killed at one of its durable steps: what a kill there
// leaves, without timing. For the library's tests and the program's alike.

#include <korvo/chain/block_log_tools.hpp>

#include <functional>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tools_test {

/// The step at which a tool run in a child is killed, and which occurrence of it.
namespace stop_hook {
inline std::string step;
inline int occurrence = 0;
inline int seen = 0;
inline void kill_at_step(const char* at) {
   if (step == at && ++seen == occurrence) ::raise(SIGKILL);
}
}  // namespace stop_hook

/// Runs `tool` in a child killed at the `occurrence`-th durable step `step`. False when the tool
/// ended before that step.
inline bool stopped_at(const std::string& step, int occurrence, const std::function<void()>& tool) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      stop_hook::step = step;
      stop_hook::occurrence = occurrence;
      stop_hook::seen = 0;
      korvo::chain::set_rewrite_step_hook(&stop_hook::kill_at_step);
      try {
         tool();
      } catch (...) {
      }
      ::_exit(0);
   }
   int status = 0;
   ::waitpid(pid, &status, 0);
   return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace tools_test
