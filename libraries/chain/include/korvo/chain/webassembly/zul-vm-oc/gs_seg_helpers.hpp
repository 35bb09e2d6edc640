#pragma once
// The thread's GS segment base (byte 0 of the running linear memory), the per-run state
// host code reads through it, and the memory-growth intrinsic.

#include <csetjmp>
#include <cstdint>
#include <exception>
#include <list>
#include <vector>

extern "C" {
/// Reads / sets the calling thread's GS base through the implementation chosen once at
/// static initialisation (instructions where the CPU and kernel allow, else arch_prctl).
void* zul_vm_oc_getgs();
void  zul_vm_oc_setgs(void* base);

void* zul_vm_oc_getgs_syscall();
void  zul_vm_oc_setgs_syscall(void* base);
void* zul_vm_oc_getgs_fsgsbase();
void  zul_vm_oc_setgs_fsgsbase(void* base);

/// Per-run state of the control block under the current GS base.
sigjmp_buf*                          zul_vm_oc_get_jmp_buf();
std::exception_ptr*                  zul_vm_oc_get_exception_ptr();
std::list<std::vector<std::byte>>*   zul_vm_oc_get_bounce_buffer_list();

/// Intrinsic "zulvmoc_internal.grow_memory": the previous page count, or -1 when refused.
int32_t zul_vm_oc_grow_memory(int32_t delta, int32_t max_pages);
}

namespace korvo::chain::zulvmoc {

struct gs_accessors {
   void* (*get)();
   void (*set)(void*);
};

/// The choice rule: any environment entry starting with "BRIVON_DISABLE_FSGSBASE" forces
/// the system call; otherwise HWCAP2_FSGSBASE (bit 1) selects the instructions.
gs_accessors choose_gs_accessors(char* const* environment, unsigned long hwcap2);

/// The accessors in use in this process.
gs_accessors current_gs_accessors();

} // namespace korvo::chain::zulvmoc
