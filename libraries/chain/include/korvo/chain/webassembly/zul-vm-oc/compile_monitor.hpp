#pragma once
// The compile monitor: a process forked before the program's entry, which owns one session
// per node-side code cache, hands compile requests to the compile trampoline and places
// compiled code in the code cache file. The node reaches it through the main socket pair
// made at start; each code cache opens its own session with
// get_connection_to_compile_monitor.

#include <korvo/chain/webassembly/zul-vm-oc/wrapped_fd.hpp>

#include <sys/types.h>

namespace korvo::chain::zulvmoc {

/// Called by the entry hook before the program's own entry, while the process has one
/// thread: makes the main socket pair and forks the monitor. Without a monitor (the pair
/// or the fork failed) the program runs on, and connecting fails later.
void start_compile_monitor();

/// The monitor's process id, or -1 when none was started in this process.
pid_t compile_monitor_pid();

/// Turns the calling, freshly forked process into the compile monitor serving `node_fd`;
/// never returns.
[[noreturn]] void launch_compile_monitor(int node_fd);

/// Opens a session for the code cache file `cache_fd` (which the caller keeps; the monitor
/// gets a duplicate) and returns the node's end of the session's socket pair. Throws when
/// no monitor runs or the monitor refuses.
wrapped_fd get_connection_to_compile_monitor(int cache_fd);

namespace test_hooks {
/// A seam for tests only: opens a session as get_connection_to_compile_monitor does, on a
/// socket end the caller chose (and keeps), so that a test can give the monitor one socket
/// for two sessions, as a node that misbehaves could.
void open_compile_monitor_session_on(int monitor_end, int cache_fd);
}  // namespace test_hooks

}  // namespace korvo::chain::zulvmoc
