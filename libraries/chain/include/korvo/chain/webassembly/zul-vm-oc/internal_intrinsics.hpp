#pragma once
// The compiler's internal functions that compiled code reaches through the intrinsic table:
// the traps, the exit call and the memcpy overlap test. None of the traps returns: each
// parks its error in the running execution's exception slot and jumps to its jump buffer.

#include <cstdint>
#include <exception>

namespace korvo::chain::zulvmoc {

/// Jump codes with which control comes back to the executor's jump buffer.
namespace jump_code {
inline constexpr int exit = 1;
inline constexpr int deadline = 2;
inline constexpr int memory_fault = 3;
inline constexpr int exception = 4;
} // namespace jump_code

/// Parks `e` in the running execution's exception slot and jumps with jump_code::exception.
[[noreturn]] void throw_internal_exception(std::exception_ptr e);

template <typename E>
[[noreturn]] void throw_internal_exception(const E& e) {
   throw_internal_exception(std::make_exception_ptr(e));
}

} // namespace korvo::chain::zulvmoc

extern "C" {
[[noreturn]] void zulvmoc_depth_assert();
[[noreturn]] void zulvmoc_div0_or_overflow();
[[noreturn]] void zulvmoc_indirect_call_mismatch();
[[noreturn]] void zulvmoc_indirect_call_oob();
[[noreturn]] void zulvmoc_unreachable();
/// The contract's exit call: jumps with jump_code::exit; the code is not used.
[[noreturn]] void zulvmoc_korvo_exit(int32_t code);
/// Returns when [dest, dest+length) and [src, src+length) do not overlap; otherwise fails
/// with overlapping_memory_error "memcpy can only accept non-aliasing pointers".
void zul_vm_oc_check_memcpy_params(int32_t dest, int32_t src, int32_t length);
}
