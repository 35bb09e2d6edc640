#pragma once
// Acts at a chosen system call of this process, by the exact name it concerns: fails it (EIO at
// one look among several at nearby names) or makes a change first (another user's swap of a name
// just before the call runs), every other call running as it would. Built on the failing-calls
// seam: meant for a child process, which the filter binds to its end.

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "failing_calls.hpp"

namespace jx_test {

/// What to do at the chosen call: `before` runs while the call waits (a rename, a swap), then the
/// call fails with `err` (0: it runs).
struct call_act {
   std::function<void()> before;
   int err = 0;
};

/// Calls of each kind a test names.
inline std::vector<long> calls_of(call_kind kind) {
   switch (kind) {
      case call_kind::lstat: return {__NR_lstat, __NR_newfstatat, __NR_statx};
      case call_kind::look: return {__NR_stat, __NR_lstat, __NR_newfstatat, __NR_statx};
      case call_kind::open: return {__NR_open, __NR_openat};
      case call_kind::rename: return {__NR_rename, __NR_renameat, __NR_renameat2};
      case call_kind::descriptor_look: return {__NR_fstat, __NR_newfstatat, __NR_statx};
      default: return {};
   }
}

/// Calls acted on so far in this process (counted before each goes on; one that a signal made
/// the kernel withdraw and make again counts again).
inline std::atomic<int>& acted_calls() {
   static std::atomic<int> n{0};
   return n;
}

/// From now on, in this process: of the calls of `kind` whose name is exactly `name`, or ends in
/// "/" and `name` (a name in a folder's descriptor is told with that folder's path), the first
/// `skip` run and the one after them gets `act`. False when this
/// system does not let a process answer its own calls.
inline bool act_at_call(call_kind kind, const std::string& name, call_act act, int skip = 0) {
   const seccomp_filter filter(calls_of(kind), SECCOMP_RET_USER_NOTIF);
   std::promise<int> listener_of;
   auto listener_there = listener_of.get_future();
   std::thread([=, listener_there = std::move(listener_there)]() mutable {
      const int listener = listener_there.get();
      if (listener < 0) return;
      int to_skip = skip;
      bool done = false;
      const auto answer = [&](const seccomp_notif& call, seccomp_notif_resp& response) {
         const std::string called = failing_calls_detail::name_of_call(kind, call.data);
         const bool named = called == name || (called.size() > name.size() && called.compare(called.size() - name.size(), name.size(), name) == 0 &&
                                               called[called.size() - name.size() - 1] == '/');
         if (done || !named) return false;
         if (to_skip == 0) {
            // Counted before the call goes on: what it then does may ask at once.
            ++acted_calls();
            if (act.before) act.before();
            if (act.err != 0) {
               response.flags = 0;
               response.error = -act.err;
            }
         }
         return true;
      };
      const auto taken = [&] {
         if (to_skip > 0) {
            --to_skip;
         } else {
            done = true;
         }
      };
      answer_calls(listener, answer, taken);
   }).detach();
   const int listener = filter.install_with(SECCOMP_FILTER_FLAG_NEW_LISTENER);
   listener_of.set_value(listener);
   return listener >= 0;
}

}  // namespace jx_test
