#pragma once
// The compile trampoline, a small process forked by the compile monitor that forks one
// compile process per request, and the compile process itself. Code generation is reached
// through the compile function installed in the process before the monitor starts.

#include <korvo/chain/webassembly/zul-vm-oc/ipc_protocol.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/wrapped_fd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvo::chain::zulvmoc {

namespace test_hooks {
/// A seam for tests only, null everywhere else: called first in every compile process, with
/// its result socket and the WebAssembly memfd, before the process watches its result socket
/// for the end of its session. A test sets it before the monitor starts (during static
/// initialisation) to hold a compile's start there.
extern void (*compile_process_start)(int result_socket, int wasm_memfd);
}  // namespace test_hooks

/// What code generation makes of one module: the machine code, the initial data image
/// (prologue, then memory image) and the entry facts the executor needs.
struct compiled_module {
   std::vector<uint8_t> code;
   std::vector<uint8_t> initdata;
   start_offset         start;
   uint32_t             apply_offset = 0;
   int32_t              starting_memory_pages = -1;
   uint32_t             initdata_prologue_size = 0;
};

/// Turns a module's WebAssembly into compiled code under the two limits that code
/// generation checks (all bits set means none). Nothing returned means no answer: the
/// compile failed. It runs in a compile process of its own and may end that process.
using compile_function = std::function<std::optional<compiled_module>(
    const std::vector<uint8_t>& wasm, uint64_t max_stack_frame, uint64_t max_code_size)>;

/// Installs the code generation used by compile processes. Call it before the monitor is
/// started (during static initialisation); without one every compile fails.
void set_compile_function(compile_function f);

/// Whether a code generation was installed.
bool has_compile_function();

/// The trampoline's loop on `fd`, its socket to the monitor; never returns.
[[noreturn]] void run_compile_trampoline(int fd);

/// One compile in the current process, answered on `result_socket`; any exception inside
/// ends the process.
void run_compile(wrapped_fd&& result_socket, wrapped_fd&& wasm_memfd, uint64_t max_stack_frame, size_t max_code_size,
                 jx::log_level log_level, korvo::chain::name receiver, jx::time_point queued_time) noexcept;

/// Tells the compile monitor why the compile running in this process gives no code (the
/// import it names, the limit it exceeds): sent on the compile's result socket, once per
/// compile, in place of an answer. The monitor logs it once per code hash; a compile process
/// logs nothing and keeps no record across compiles. A reason too long for one message is
/// cut, the cut marked with "…". Code generation calls it before it gives up; outside
/// run_compile it does nothing.
void report_compile_refusal(const std::string& reason);

/// Makes the calling process die with its parent: sets the parent-death signal and ends at
/// once when the parent (whose pid the caller saved before forking) is already gone.
void die_with_parent(pid_t parent_before_fork);

}  // namespace korvo::chain::zulvmoc
