#pragma once
// Seams for tests only, null everywhere else: they let a test see the order in which a
// termination signal's cleanup holds the other threads and removes what is registered.

namespace jx::test_hooks {

/// Called by a thread that took the hold signal of a cleanup, in that signal's handler, before it
/// counts itself held: the cleaning handler waits for it meanwhile. Async-signal-safe only.
extern void (*before_held)();

/// How many times a cleaning handler of this process has slept waiting for a thread it sent the
/// hold signal to, to stand still. Async-signal-safe.
int hold_waits() noexcept;

}  // namespace jx::test_hooks
