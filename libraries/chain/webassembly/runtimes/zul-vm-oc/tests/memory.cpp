// The linear memory's reservation, its slices and the shared prologue.

#include "address_probe.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/intrinsic.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/memory.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

namespace oc = korvo::chain::zulvmoc;
using oc_probe::readable;

TEST(memory, reservation_has_one_slice_more_than_shared_pages) {
   for (uint64_t pages : {0ull, 3ull, 10ull}) {
      oc::memory m(pages);
      EXPECT_EQ(m.reservation_size(), (pages + 1) * oc::memory_slice_stride) << pages;
      EXPECT_EQ(m.shared_pages(), pages);
      EXPECT_EQ(m.zero_page_memory_base(), m.mapbase() + oc::memory_prologue_size);
      EXPECT_EQ(m.full_page_memory_base(), m.mapbase() + pages * oc::memory_slice_stride + oc::memory_prologue_size);
   }
   oc::memory empty(0);
   EXPECT_EQ(empty.zero_page_memory_base(), empty.full_page_memory_base());
}

TEST(memory, slice_k_shows_exactly_k_pages) {
   oc::memory m(4);
   for (uint64_t k = 0; k <= 4; ++k) {
      char* base = m.slice_memory_base(k);
      EXPECT_TRUE(readable(base - oc::memory_prologue_size)) << "prologue of slice " << k;
      if (k > 0) {
         EXPECT_TRUE(readable(base)) << k;
         EXPECT_TRUE(readable(base + k * oc::wasm_page_size - 1)) << k;
      }
      EXPECT_FALSE(readable(base + k * oc::wasm_page_size)) << "page " << k << " of slice " << k;
      EXPECT_FALSE(readable(base + oc::memory_slice_stride - oc::memory_prologue_size - 1)) << "end of slice " << k;
   }
}

TEST(memory, pages_and_prologue_are_shared_by_every_slice) {
   oc::memory m(3);
   m.slice_memory_base(3)[2 * oc::wasm_page_size + 5] = 42;
   EXPECT_EQ(m.full_page_memory_base()[2 * oc::wasm_page_size + 5], 42);
   m.slice_memory_base(1)[7] = 9;
   for (uint64_t k = 1; k <= 3; ++k) EXPECT_EQ(m.slice_memory_base(k)[7], 9) << k;
   m.slice_memory_base(2)[-100] = 77;
   for (uint64_t k = 0; k <= 3; ++k) EXPECT_EQ(m.slice_memory_base(k)[-100], 77) << k;
   oc::control_block_at(m.slice_memory_base(3))->run_flag = 1234;
   EXPECT_EQ(m.control_block()->run_flag, 1234) << "the control block is one block in every slice";
}

TEST(memory, intrinsic_table_holds_every_registration) {
   oc::memory m(0);
   std::set<uint64_t> registered;
   for (const auto& [name, entry] : oc::get_intrinsic_map()) {
      void* slot;
      std::memcpy(&slot, m.zero_page_memory_base() + oc::intrinsic_slot_distance(entry.ordinal), 8);
      EXPECT_EQ(slot, entry.entry_point) << name;
      registered.insert(entry.ordinal);
   }
   for (uint64_t ordinal = 0; ordinal < oc::intrinsic_slot_count; ++ordinal) {
      if (registered.count(ordinal)) continue;
      void* slot;
      std::memcpy(&slot, m.zero_page_memory_base() + oc::intrinsic_slot_distance(ordinal), 8);
      EXPECT_EQ(slot, nullptr) << "slot " << ordinal << " has no registration";
   }
   // The last slot is the first byte of the slice.
   EXPECT_EQ(m.zero_page_memory_base() + oc::intrinsic_slot_distance(703), m.mapbase());
}

TEST(memory, an_impossible_size_is_a_mapping_failure) {
   EXPECT_THROW(oc::memory(uint64_t(1) << 40), std::bad_alloc);
}

} // namespace
