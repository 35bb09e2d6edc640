#include <korvo/chain/webassembly/zul-vm-oc/gs_seg_helpers.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/intrinsic.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/memory.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif

namespace korvo::chain::zulvmoc {

namespace {

struct fd_closer {
   int fd;
   ~fd_closer() {
      if (fd >= 0) ::close(fd);
   }
};

// The reservations of live memories, read lock-free by the fault handler. A slot is free
// while its base is 0; the size is written before the base is published.
constexpr std::size_t max_live_memories = 4096;
struct live_reservation {
   std::atomic<uintptr_t> base{0};
   std::atomic<uint64_t>  size{0};
};
live_reservation live_reservations[max_live_memories];

void publish_reservation(char* base, uint64_t size) {
   for (live_reservation& slot : live_reservations) {
      uintptr_t expected = 0;
      if (slot.base.load(std::memory_order_relaxed) != 0) continue;
      slot.size.store(size, std::memory_order_relaxed);
      if (slot.base.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(base), std::memory_order_release))
         return;
   }
   // Memories are per thread; this many at once is a node out of resources.
   throw std::bad_alloc();
}

void withdraw_reservation(char* base) {
   for (live_reservation& slot : live_reservations)
      if (slot.base.load(std::memory_order_acquire) == reinterpret_cast<uintptr_t>(base)) {
         slot.base.store(0, std::memory_order_release);
         return;
      }
}

} // namespace

bool is_live_slice_base(const void* address) {
   const auto a = reinterpret_cast<uintptr_t>(address);
   for (const live_reservation& slot : live_reservations) {
      const uintptr_t base = slot.base.load(std::memory_order_acquire);
      if (base == 0 || a < base + memory_prologue_size) continue;
      const uint64_t size = slot.size.load(std::memory_order_relaxed);
      if (a >= base + size) continue;
      if ((a - base - memory_prologue_size) % memory_slice_stride == 0) return true;
   }
   return false;
}

memory::memory(uint64_t pages) {
   // A page count whose reservation cannot even be expressed is a mapping that cannot exist.
   if (pages >= (UINT64_MAX / memory_slice_stride) - 1) throw std::bad_alloc();

   int fd = memfd_create("zulvmoc_mem", MFD_CLOEXEC | MFD_NOEXEC_SEAL);
   if (fd < 0 && errno == EINVAL) fd = memfd_create("zulvmoc_mem", MFD_CLOEXEC);
   fd_closer closer{fd};
   JX_ASSERT(fd >= 0, "Failed to create memory memfd");
   JX_ASSERT(!ftruncate(fd, static_cast<off_t>(pages * wasm_page_size + memory_prologue_size)),
             "Failed to grow memory memfd");

   reservation_size_ = (pages + 1) * memory_slice_stride;
   void* base = mmap(nullptr, reservation_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
   if (base == MAP_FAILED) {
      reservation_size_ = 0;
      throw std::bad_alloc();
   }
   mapbase_ = static_cast<char*>(base);

   char* last = nullptr;
   for (uint64_t k = 0; k <= pages; ++k) {
      last = static_cast<char*>(mmap(mapbase_ + k * memory_slice_stride, memory_prologue_size + k * wasm_page_size,
                                     PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0));
      if (last == MAP_FAILED) {
         munmap(mapbase_, reservation_size_);
         mapbase_ = nullptr;
         reservation_size_ = 0;
         throw std::bad_alloc();
      }
   }
   full_slice_base_ = last + memory_prologue_size;
   slice0_base_ = mapbase_ + memory_prologue_size;

   try {
      publish_reservation(mapbase_, reservation_size_);
   } catch (...) {
      munmap(mapbase_, reservation_size_);
      mapbase_ = nullptr;
      reservation_size_ = 0;
      throw;
   }

   for (const auto& [name, entry] : get_intrinsic_map()) {
      // Ordinals outside the table have no slot; the registry never hands them out.
      if (entry.ordinal >= intrinsic_slot_count) continue;
      std::memcpy(slice0_base_ + intrinsic_slot_distance(entry.ordinal), &entry.entry_point, sizeof(void*));
   }
}

memory::~memory() {
   if (mapbase_ == nullptr) return;
   // A GS base left inside the reservation would let a later fault be taken for ours.
   char* gs = static_cast<char*>(zul_vm_oc_getgs());
   if (gs >= mapbase_ && gs < mapbase_ + reservation_size_) zul_vm_oc_setgs(nullptr);
   withdraw_reservation(mapbase_);
   munmap(mapbase_, reservation_size_);
}

} // namespace korvo::chain::zulvmoc
