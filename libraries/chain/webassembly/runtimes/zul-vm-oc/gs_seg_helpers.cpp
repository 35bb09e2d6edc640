/*
 * Reads and sets the GS base and, through it, finds the control block of the code running on this
 * thread. The accessor pair, instructions or system calls, is chosen once during static
 * initialisation. Helpers called during a run take the jump buffer, exception slot and bounce list
 * from that block, and growing the memory moves the base or changes page protection. Apart from
 * the plain get and set, they need a base that execute has already set.
 */
#include <korvo/chain/webassembly/zul-vm-oc/control_block.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/gs_seg_helpers.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/internal_intrinsics.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/page_protection.hpp>

#include <asm/prctl.h>
#include <cstring>
#include <new>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" char** environ;

extern "C" {

void* zul_vm_oc_getgs_syscall() {
   void* base = nullptr;
   syscall(SYS_arch_prctl, ARCH_GET_GS, &base);
   return base;
}

void zul_vm_oc_setgs_syscall(void* base) { syscall(SYS_arch_prctl, ARCH_SET_GS, base); }

void* zul_vm_oc_getgs_fsgsbase() {
   void* base;
   asm volatile("rdgsbase %0" : "=r"(base));
   return base;
}

// The memory clobber keeps the compiler from moving memory accesses across the change of base.
void zul_vm_oc_setgs_fsgsbase(void* base) { asm volatile("wrgsbase %0" : : "r"(base) : "memory"); }

} // extern "C"

namespace korvo::chain::zulvmoc {

// The variable is matched by its beginning, so its mere presence selects the system calls,
// whatever its value. The instructions are used only if the kernel reports them, as they are
// illegal until it enables them.
gs_accessors choose_gs_accessors(char* const* environment, unsigned long hwcap2) {
   static constexpr char disable[] = "BRIVON_DISABLE_FSGSBASE";
   for (char* const* e = environment; e != nullptr && *e != nullptr; ++e)
      if (std::strncmp(*e, disable, sizeof(disable) - 1) == 0)
         return {zul_vm_oc_getgs_syscall, zul_vm_oc_setgs_syscall};
   constexpr unsigned long hwcap2_fsgsbase = 2;
   if (hwcap2 & hwcap2_fsgsbase) return {zul_vm_oc_getgs_fsgsbase, zul_vm_oc_setgs_fsgsbase};
   return {zul_vm_oc_getgs_syscall, zul_vm_oc_setgs_syscall};
}

namespace {
// Constant-initialised to the form that always works, so a call made before the choice
// below runs is still correct; the choice is made once and never changes afterwards.
void* (*chosen_getgs)() = zul_vm_oc_getgs_syscall;
void (*chosen_setgs)(void*) = zul_vm_oc_setgs_syscall;

[[maybe_unused]] const bool gs_choice_made = [] {
   gs_accessors a = choose_gs_accessors(environ, getauxval(AT_HWCAP2));
   chosen_getgs = a.get;
   chosen_setgs = a.set;
   return true;
}();
} // namespace

gs_accessors current_gs_accessors() { return {chosen_getgs, chosen_setgs}; }

} // namespace korvo::chain::zulvmoc

using namespace korvo::chain::zulvmoc;

namespace {
// Does not test the base: with a null one there is no block to find.
zul_vm_oc_control_block* running_block() {
   return control_block_at(static_cast<char*>(chosen_getgs()));
}
} // namespace

extern "C" {

void* zul_vm_oc_getgs() { return chosen_getgs(); }
void  zul_vm_oc_setgs(void* base) { chosen_setgs(base); }

sigjmp_buf* zul_vm_oc_get_jmp_buf() { return static_cast<sigjmp_buf*>(running_block()->jump_buffer_ptr); }

std::exception_ptr* zul_vm_oc_get_exception_ptr() {
   return static_cast<std::exception_ptr*>(running_block()->exception_slot);
}

std::list<std::vector<std::byte>>* zul_vm_oc_get_bounce_buffer_list() {
   return static_cast<std::list<std::vector<std::byte>>*>(running_block()->bounce_list);
}

// Returns the old page count, or -1 with nothing changed if the new size is out of range. A
// negative delta shrinks the memory.
int32_t zul_vm_oc_grow_memory(int32_t delta, int32_t max_pages) {
   char*                    gs = static_cast<char*>(chosen_getgs());
   zul_vm_oc_control_block* cb = control_block_at(gs);
   const int64_t            cur = cb->memory_pages;
   if (delta == 0) return static_cast<int32_t>(cur);

   // The mapping holds one slice for each size from 0 to n pages, so n is one less than the number
   // of slices.
   const uint64_t n = cb->memory_mapping_size / memory_slice_stride - 1;
   char*          full = cb->full_memory_base;
   // A negative max_pages becomes a huge value here, which leaves the block's own limit in force.
   uint64_t       limit = static_cast<uint64_t>(static_cast<int64_t>(max_pages));
   if (cb->max_memory_pages < limit) limit = cb->max_memory_pages;
   const int64_t next = cur + static_cast<int64_t>(delta);
   // The unsigned comparison also refuses a size below zero: 2 pages with delta -3 give -1, which
   // turns into a huge number.
   if (static_cast<uint64_t>(next) > limit) return -1;

   const auto ucur = static_cast<uint64_t>(cur);
   const auto unext = static_cast<uint64_t>(next);
   const int64_t stride = static_cast<int64_t>(memory_slice_stride);
   // Protections change before anything else does, so a refusal by the kernel leaves the
   // memory as it was. It is the node's failure: the contract did nothing wrong, so it must
   // not end as the "access violation" that zeroing inaccessible pages would give.
   auto protect = [](char* at, uint64_t bytes, int protection) {
      if (protect_pages(at, bytes, protection) != 0) throw_internal_exception(std::bad_alloc());
   };
   if (delta > 0 && unext > n) {
      if (ucur <= n) {
         // Growth across the shared limit does both: with n = 33, going from 30 to 35 opens pages
         // 33 and 34 and moves the base up 3 strides, to the full base.
         protect(full + n * wasm_page_size, (unext - n) * wasm_page_size, PROT_READ | PROT_WRITE);
         chosen_setgs(gs + static_cast<int64_t>(n - ucur) * stride);
      } else {
         protect(full + ucur * wasm_page_size, (unext - ucur) * wasm_page_size, PROT_READ | PROT_WRITE);
      }
   } else if (delta < 0 && ucur > n) {
      if (unext > n) {
         protect(full + unext * wasm_page_size, (ucur - unext) * wasm_page_size, PROT_NONE);
      } else {
         // The way back: from 35 to 30, pages 33 and 34 are closed and the base goes down 3
         // strides.
         protect(full + n * wasm_page_size, (ucur - n) * wasm_page_size, PROT_NONE);
         chosen_setgs(gs - static_cast<int64_t>(n - unext) * stride);
      }
   } else {
      // Both sizes are within the shared pages, so moving the base is enough: from 5 to 7 it goes
      // up two strides.
      chosen_setgs(gs + static_cast<int64_t>(delta) * stride);
   }

   // The cleanup in execute reads this count to know which pages to close.
   cb->memory_pages = next;
   cb->memory_size_bytes += static_cast<int64_t>(delta) * static_cast<int64_t>(wasm_page_size);
   // New pages must read as zero, yet they may hold bytes from before an earlier shrink. They are
   // writable only after the protection change above.
   if (delta > 0) std::memset(full + ucur * wasm_page_size, 0, static_cast<uint64_t>(delta) * wasm_page_size);
   return static_cast<int32_t>(cur);
}

} // extern "C"
