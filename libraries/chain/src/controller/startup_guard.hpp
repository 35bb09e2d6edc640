#pragma once
// A startup that runs out of memory never leaves a controller that looks started: the host's
// shutdown callback is called and the error goes on to the caller.

#include <functional>
#include <new>

namespace korvo::chain::detail {

/// Runs `body`; on std::bad_alloc calls `shutdown` (when callable) and rethrows the error.
template <typename Body>
void run_startup_guarded(const std::function<void()>& shutdown, Body&& body) {
   try {
      body();
   } catch (const std::bad_alloc&) {
      if (shutdown) shutdown();
      throw;
   }
}

}  // namespace korvo::chain::detail
