#pragma once
// The linear memory compiled code runs in: one reservation of n + 1 slices that all map the
// same memory file from its start, so slice k shows the shared prologue (intrinsic table,
// control block, module prologue) and exactly k accessible pages. Growing within the first
// n pages only moves the GS base from slice to slice.

#include <korvo/chain/webassembly/zul-vm-oc/control_block.hpp>

#include <cstdint>

namespace korvo::chain::zulvmoc {

class memory {
 public:
   /// Page counts the runtime uses: its main memory and the memory of each extra thread.
   static constexpr uint64_t runtime_pages = 528;
   static constexpr uint64_t thread_pages = 10;

   /// Builds the memory with `pages` shared pages and fills the intrinsic table from the
   /// intrinsic registry. A mapping that fails is std::bad_alloc; a memory file that cannot
   /// be made is jx::assert_exception.
   explicit memory(uint64_t pages);
   ~memory();
   memory(const memory&) = delete;
   memory& operator=(const memory&) = delete;

   char*    mapbase() const { return mapbase_; }
   uint64_t reservation_size() const { return reservation_size_; }
   /// Memory base of slice 0 (no accessible page).
   char* zero_page_memory_base() const { return slice0_base_; }
   /// Memory base of the last slice, where pages beyond the shared ones live.
   char* full_page_memory_base() const { return full_slice_base_; }
   /// The shared page count n.
   uint64_t shared_pages() const { return reservation_size_ / memory_slice_stride - 1; }
   /// Memory base of slice k (k <= shared_pages()).
   char* slice_memory_base(uint64_t k) const { return slice0_base_ + k * memory_slice_stride; }
   zul_vm_oc_control_block* control_block() const { return control_block_at(slice0_base_); }

 private:
   char*    mapbase_ = nullptr;
   uint64_t reservation_size_ = 0;
   char*    slice0_base_ = nullptr;
   char*    full_slice_base_ = nullptr;
};

/// Whether `address` is the memory base of a slice of a memory that is alive now. Safe in a
/// signal handler: the fault handler trusts a GS base only after this test.
bool is_live_slice_base(const void* address);

} // namespace korvo::chain::zulvmoc
