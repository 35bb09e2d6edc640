#pragma once
// Whether a path goes with what is registered for removal at a termination signal
// (jx::cleanup_on_signal), for a handler that tells what it leaves before it removes it.
//
// Before a handler removes anything, it holds every other thread of the process still (each
// takes SIGRTMAX, which parks it until the process ends; a thread inside a creation, or in the
// kernel, is held once it comes out), so that none makes a registered folder again after its
// removal: a create_directories of a folder inside it would otherwise leave the folder behind.

namespace jx {

/// True when `path` (absolute and lexically normal, as registrations are held) is removed with
/// what is registered now: a made entry names it or a folder it lies in. Async-signal-safe.
bool removed_at_signal(const char* path) noexcept;

}  // namespace jx
