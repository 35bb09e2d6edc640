// Executable code blocks: page rounding, best fit, segment reuse, merging on release, and
// the move of a module's code out of its arena into an execute-only block.

#include <korvo/vm/allocator.hpp>
#include <korvo/vm/jit/jit_allocator.hpp>

#include <gtest/gtest.h>

#include <cstring>

using namespace korvo::vm;

namespace {

const std::size_t page = system_page_size();

uintptr_t addr(void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(zul_vm_jit_allocator, blocks_are_page_multiples_cut_from_one_segment) {
   jit_allocator a;
   void* first = a.alloc(page + 1);
   EXPECT_EQ(a.segment_count(), 1u);
   void* second = a.alloc(10);
   EXPECT_EQ(a.segment_count(), 1u) << "a second block comes from the rest of the segment";
   EXPECT_EQ(addr(second), addr(first) + 2 * page) << "the first block took two pages";
   auto free_blocks = a.free_blocks();
   ASSERT_EQ(free_blocks.size(), 1u);
   EXPECT_EQ(free_blocks[0].first, jit_allocator::segment_size - 3 * page);
}

TEST(zul_vm_jit_allocator, a_request_above_the_segment_size_maps_exactly_its_pages) {
   jit_allocator a;
   std::size_t n = jit_allocator::segment_size + 1;
   void* big = a.alloc(n);
   ASSERT_NE(big, nullptr);
   EXPECT_EQ(a.segment_count(), 1u);
   EXPECT_TRUE(a.free_blocks().empty()) << "the segment is exactly the rounded request";
}

TEST(zul_vm_jit_allocator, released_neighbours_merge_in_either_order) {
   for (bool forward : {true, false}) {
      SCOPED_TRACE(forward);
      jit_allocator a;
      void* x = a.alloc(page);
      void* y = a.alloc(page);
      void* z = a.alloc(page); // keeps the released pair away from the segment's free tail
      a.free(forward ? x : y);
      a.free(forward ? y : x);
      auto blocks = a.free_blocks();
      ASSERT_EQ(blocks.size(), 2u);
      EXPECT_EQ(blocks[0], (std::pair<std::size_t, uintptr_t>{2 * page, addr(x)}));
      EXPECT_EQ(a.alloc(2 * page), x) << "the merged block serves the combined size";
      EXPECT_EQ(a.segment_count(), 1u);
      a.free(z);
      EXPECT_EQ(a.free_blocks().size(), 1u) << "z merges with the free tail";
   }
}

TEST(zul_vm_jit_allocator, equal_free_blocks_give_the_lower_address_first) {
   jit_allocator a;
   void* p[4];
   for (auto& b : p)
      b = a.alloc(page);
   a.free(p[2]);
   a.free(p[0]);
   EXPECT_EQ(a.alloc(page), p[0]);
   EXPECT_EQ(a.alloc(page), p[2]);
}

TEST(zul_vm_jit_allocator, end_code_moves_the_code_into_an_executable_block) {
   growable_allocator arena;
   arena.use_default_memory();
   arena.alloc<char>(100); // something before the code
   arena.align_to_page();
   std::size_t code_offset = arena.offset();
   // mov eax, 42; ret, followed by enough bytes to need a second page
   uint8_t* code = arena.alloc<uint8_t>(page + 1);
   const uint8_t body[] = {0xB8, 42, 0, 0, 0, 0xC3};
   std::memcpy(code, body, sizeof body);
   arena.end_code<true>(code);
   EXPECT_TRUE(arena.is_jit());
   EXPECT_NE(arena.code_base(), code);
   EXPECT_EQ(arena.code_size(), 2 * page);
   EXPECT_EQ(arena.offset(), code_offset) << "the code's room in the arena is free again";
   auto fn = reinterpret_cast<int (*)()>(arena.code_base());
   EXPECT_EQ(fn(), 42);
}

} // namespace
