#pragma once
// Acts at a chosen system call of this process, by the name it concerns: fails it (EIO at one
// look among several at nearby names) or makes a change first (another user's swap of a name
// just before the call runs), every other call running as it would. A plan of the failing-calls
// seam: meant for a child process, which the filter binds to its end.

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "failing_calls.hpp"

namespace jx_test {

/// What to do at the chosen call: `before` runs while the call waits (a rename, a swap), then the
/// call fails with `err` (0: it runs).
struct call_act {
   std::function<void()> before;
   int err = 0;
};

/// Calls acted on so far in this process (counted before each goes on; one that a signal made
/// the kernel withdraw and make again counts once).
inline std::atomic<int>& acted_calls() {
   static std::atomic<int> n{0};
   return n;
}

/// From now on, in this process: of the calls of `kind` whose name is `name` (a path), or ends in
/// "/" and `name` (a file's name: one in a folder's descriptor is told with that folder's path),
/// the first `skip` run and the one
/// after them gets `act`. False when this system does not let a process answer its own calls.
inline bool act_at_call(call_kind kind, const std::string& name, call_act act, int skip = 0) {
   call_plan plan;
   plan.kind = kind;
   plan.part = !name.empty() && name[0] == '/' ? name : "/" + name;
   plan.at_end = true;
   plan.err = act.err;
   plan.skip = skip;
   plan.before = [before = std::move(act.before)] {
      // Counted before the call goes on: what it then does may ask at once.
      ++acted_calls();
      if (before) before();
   };
   return act_on_calls(std::move(plan));
}

}  // namespace jx_test
