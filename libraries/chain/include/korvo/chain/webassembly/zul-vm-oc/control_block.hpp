#pragma once
// The record below every linear memory that compiled code, the executor, memory growth and
// the entry wrappers share. All of them address it at fixed distances from the thread's GS
// base (byte 0 of linear memory), so its layout is binding on each of them.

#include <cstddef>
#include <cstdint>

namespace korvo::chain::zulvmoc {

inline constexpr uint64_t wasm_page_size = 65536;
/// Bytes of the memory file below the memory base: intrinsic table, control block, prologue.
inline constexpr uint64_t memory_prologue_size = 24576;
/// Distance between two consecutive slices of a memory reservation (8 GiB + 28 KiB).
inline constexpr uint64_t memory_slice_stride = 8589963264ull;
/// Bytes right below the memory base that hold the running module's prologue (globals).
inline constexpr uint64_t module_prologue_area = 18432;
inline constexpr int64_t  control_block_distance = -18944;
inline constexpr uint64_t intrinsic_slot_count = 704;

/// GS distance of the intrinsic slot of `ordinal`.
constexpr int64_t intrinsic_slot_distance(uint64_t ordinal) { return -18952 - 8 * static_cast<int64_t>(ordinal); }

/// "YESZULVM", first byte at the lowest address.
inline constexpr uint64_t control_block_magic = 0x4d56'4c55'5a53'4559ull;

struct zul_vm_oc_control_block {
   uint64_t magic;
   void*    code_mapping;
   uint64_t code_mapping_length;
   void*    memory_mapping;
   uint64_t memory_mapping_size;
   void*    apply_ctx;
   void*    exception_slot;        ///< std::exception_ptr*
   int32_t  remaining_call_depth;
   int32_t  reserved0;
   int64_t  memory_pages;
   char*    full_memory_base;
   void*    jump_buffer_ptr;       ///< sigjmp_buf*
   void*    bounce_list;
   char*    code_block_start;
   int64_t  memory_size_bytes;
   int32_t  run_flag;
   int32_t  reserved1;
   uint64_t max_memory_pages;
   char*    globals_anchor;
};

// Generated code embeds these distances; a layout change must fail the build.
static_assert(sizeof(zul_vm_oc_control_block) == 136);
static_assert(control_block_distance + int64_t(offsetof(zul_vm_oc_control_block, apply_ctx)) == -18904);
static_assert(control_block_distance + int64_t(offsetof(zul_vm_oc_control_block, exception_slot)) == -18896);
static_assert(control_block_distance + int64_t(offsetof(zul_vm_oc_control_block, remaining_call_depth)) == -18888);
static_assert(control_block_distance + int64_t(offsetof(zul_vm_oc_control_block, memory_pages)) == -18880);
static_assert(control_block_distance + int64_t(offsetof(zul_vm_oc_control_block, full_memory_base)) == -18872);
static_assert(control_block_distance + int64_t(offsetof(zul_vm_oc_control_block, jump_buffer_ptr)) == -18864);
static_assert(control_block_distance + int64_t(offsetof(zul_vm_oc_control_block, bounce_list)) == -18856);
static_assert(control_block_distance + int64_t(offsetof(zul_vm_oc_control_block, code_block_start)) == -18848);
static_assert(control_block_distance + int64_t(offsetof(zul_vm_oc_control_block, memory_size_bytes)) == -18840);
static_assert(control_block_distance + int64_t(offsetof(zul_vm_oc_control_block, run_flag)) == -18832);
static_assert(control_block_distance + int64_t(offsetof(zul_vm_oc_control_block, max_memory_pages)) == -18824);
static_assert(control_block_distance + int64_t(offsetof(zul_vm_oc_control_block, globals_anchor)) == -18816);

/// The control block below a memory base.
inline zul_vm_oc_control_block* control_block_at(char* memory_base) {
   return reinterpret_cast<zul_vm_oc_control_block*>(memory_base + control_block_distance);
}

} // namespace korvo::chain::zulvmoc
