// The module arena, the frame block, linear memory and the bounded containers.

#include <korvo/vm/allocator.hpp>
#include <korvo/vm/types.hpp>
#include <korvo/vm/vector.hpp>

#include "module_bytes.hpp"

#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <new>

#include <sys/resource.h>

using namespace korvo::vm;
using zul_test::error_of;

namespace {

// A count of zero needs no mapping and gives null, while even one byte fails as long as nothing is
// mapped.
TEST(zul_vm_growable_allocator, empty_allocation_without_mapping_is_null) {
   growable_allocator a;
   EXPECT_EQ(a.alloc<func_type>(0), nullptr);
   EXPECT_EQ(a.alloc<uint8_t>(0), nullptr);
   EXPECT_EQ(error_of([&] { a.alloc<uint8_t>(1); }), "Allocated too much memory");
}

TEST(zul_vm_growable_allocator, alignment_and_exact_fill) {
   growable_allocator a;
   a.use_fixed_memory(4096);
   a.alloc<uint8_t>(3);
   auto* ft = a.alloc<func_type>(1);
   // Three bytes are in use, so the next object moves up to offset 8.
   EXPECT_EQ(reinterpret_cast<char*>(ft) - a.base(), 8);
   // The rest is counted in 4-byte units to fill the arena to its last byte. The failed request
   // that follows must not move the high-water mark.
   std::size_t rest = (4096 - a.offset()) / sizeof(uint32_t);
   a.alloc<uint32_t>(rest);
   EXPECT_EQ(a.offset(), 4096u);
   EXPECT_EQ(error_of([&] { a.alloc<uint32_t>(1); }), "Allocated too much memory");
   EXPECT_EQ(a.largest_offset(), 4096u);
}

// Multiplying such counts by the element size, or adding them to the offset, would wrap around to
// a small number that seems to fit.
TEST(zul_vm_growable_allocator, huge_counts_fail_without_overflow) {
   growable_allocator a;
   a.use_fixed_memory(4096);
   EXPECT_EQ(error_of([&] { a.alloc<func_type>(SIZE_MAX / 2); }), "Allocated too much memory");
   EXPECT_EQ(error_of([&] { a.alloc<uint8_t>(SIZE_MAX); }), "Allocated too much memory");
}

TEST(zul_vm_growable_allocator, reclaim_is_last_in_first_out) {
   growable_allocator a;
   a.use_fixed_memory(4096);
   auto* first = a.alloc<uint32_t>(4);
   auto* second = a.alloc<uint32_t>(4);
   // Both blocks take 16 bytes, so the first ends at 16 while the offset is 32, and it can't be
   // freed yet. A count of 100 means 400 bytes, more than are in use, and gets a different error.
   EXPECT_EQ(error_of([&] { a.reclaim(first, 4); }), "reclaiming memory must be strictly LIFO");
   EXPECT_EQ(error_of([&] { a.reclaim(first, 100); }), "reclaimed too much memory");
   // A count of zero is accepted for a pointer that isn't at the top.
   EXPECT_NO_THROW(a.reclaim(first + 1, 0));
   a.reclaim(second, 4);
   EXPECT_EQ(a.offset(), 16u);
   EXPECT_EQ(a.largest_offset(), 32u) << "the high-water mark is not lowered";
}

TEST(zul_vm_growable_allocator, mapping_rules) {
   growable_allocator a;
   a.use_default_memory();
   EXPECT_EQ(a.capacity(), growable_allocator::default_size);
   EXPECT_EQ(error_of([&] { a.use_default_memory(); }), "default memory already allocated");
   EXPECT_EQ(error_of([&] { a.use_fixed_memory(4096); }), "Fixed memory already allocated");
   growable_allocator b;
   EXPECT_EQ(error_of([&] { b.use_fixed_memory(0); }), "Too large or 0 fixed memory size");
   // The limit of 1 GiB is inclusive: one byte more fails, the exact size works.
   EXPECT_EQ(error_of([&] { b.use_fixed_memory((std::size_t(1) << 30) + 1); }), "Too large or 0 fixed memory size");
   EXPECT_NO_THROW(b.use_fixed_memory(std::size_t(1) << 30));
}

TEST(zul_vm_growable_allocator, finalize_trims_to_whole_pages) {
   growable_allocator a;
   a.use_default_memory();
   // With 4096-byte pages this is 5000 bytes, which rounds up to 2 pages or 8192. The offset then
   // equals the capacity, so nothing more can be allocated.
   a.alloc<uint8_t>(system_page_size() + 904);
   a.finalize();
   EXPECT_EQ(a.capacity(), 2 * system_page_size());
   EXPECT_EQ(a.offset(), a.capacity());
   EXPECT_EQ(error_of([&] { a.alloc<uint8_t>(1); }), "Allocated too much memory");
   growable_allocator empty;
   empty.use_default_memory();
   // An arena in which nothing was allocated keeps no page at all.
   empty.finalize();
   EXPECT_EQ(empty.base(), nullptr);
   EXPECT_EQ(empty.capacity(), 0u);
}

TEST(zul_vm_bounded_allocator, serves_exactly_its_capacity) {
   // A frame takes 16 bytes and 251 * 16 = 4016, so request 252 is the first to fail.
   bounded_allocator a(4016);
   struct frame {
      void* pc;
      uint64_t base;
   };
   for (int i = 0; i < 251; ++i)
      a.alloc<frame>(1);
   EXPECT_EQ(error_of([&] { a.alloc<frame>(1); }), "wasm failed to allocate native");
}

// A signal handler gets no argument of the test's own, so the jump target has to be a global.
sigjmp_buf fault_jump;
void on_fault(int) { siglongjmp(fault_jump, 1); }

/// Whether reading the byte faults.
bool faults(volatile const char* p) {
   struct sigaction sa {}, old_segv{}, old_bus{};
   sa.sa_handler = on_fault;
   sa.sa_flags = SA_NODEFER;
   sigaction(SIGSEGV, &sa, &old_segv);
   sigaction(SIGBUS, &sa, &old_bus);
   bool result = false;
   // The 1 saves the signal mask, and siglongjmp restores it. The volatile pointer keeps the
   // otherwise unused read from being optimized away.
   if (sigsetjmp(fault_jump, 1) == 0)
      (void)*p;
   else
      result = true;
   // The earlier handlers come back on both paths, so later faults are reported as usual.
   sigaction(SIGSEGV, &old_segv, nullptr);
   sigaction(SIGBUS, &old_bus, nullptr);
   return result;
}

TEST(zul_vm_wasm_allocator, pages_grow_shrink_and_reset) {
   wasm_allocator m;
   EXPECT_EQ(m.get_current_page(), 0);
   EXPECT_FALSE(faults(m.get_base() - 1)) << "the header page is readable";
   // With zero pages the byte before the base is readable, but the first byte of memory is not.
   EXPECT_TRUE(faults(m.get_base()));
   m.alloc<char>(10);
   // Marks a byte in page 5 of 10. The reset to 3 pages takes that page away, and growing by 3
   // brings it back, where the old 42 must not show.
   m.get_base()[5 * 65536] = 42;
   m.reset(3);
   EXPECT_EQ(m.get_current_page(), 3);
   EXPECT_FALSE(faults(m.get_base() + 3 * 65536 - 1));
   EXPECT_TRUE(faults(m.get_base() + 3 * 65536));
   m.alloc<char>(3);
   EXPECT_EQ(m.get_base()[5 * 65536], 0) << "pages given back and taken again are zero";
   m.free<char>(6);
   EXPECT_EQ(m.get_current_page(), 0);
   EXPECT_EQ(error_of([&] { m.free<char>(1); }), "freed too many pages");
   // Without an argument, reset leaves the allocator with no memory, reported as page -1, which
   // differs from a memory of 0 pages. Doing it twice changes nothing, and even the page before
   // the base is closed.
   m.reset();
   m.reset();
   EXPECT_EQ(m.get_current_page(), -1);
   EXPECT_TRUE(faults(m.get_base() - 1));
   EXPECT_EQ(error_of([&] { m.alloc<char>(1); }), "require memory to allocate");
   EXPECT_EQ(error_of([&] { m.free<char>(1); }), "require memory to deallocate");
   // A page count brings the allocator back into use after that state.
   m.reset(1);
   EXPECT_EQ(m.get_current_page(), 1);
   EXPECT_FALSE(faults(m.get_base() - 1));
}

TEST(zul_vm_wasm_allocator, at_most_65536_pages) {
   wasm_allocator m;
   // 65536 pages of 64 KiB are 4 GiB, so the byte at offset 4 GiB is the first one outside.
   m.alloc<char>(65536);
   EXPECT_EQ(m.get_current_page(), 65536);
   EXPECT_EQ(error_of([&] { m.alloc<char>(1); }), "exceeded max number of pages");
   EXPECT_TRUE(faults(m.get_base() + (std::size_t(4) << 30)));
}

TEST(zul_vm_wasm_allocator, a_reservation_the_system_refuses_is_a_node_failure) {
#if defined(__SANITIZE_ADDRESS__)
   GTEST_SKIP() << "the address-space limit would starve the sanitizer's own mappings";
#else
   // Not an engine error that a contract could be blamed for: the standard allocation failure.
   auto reserve_under_a_small_limit = [] {
      // Runs in the child process of EXPECT_EXIT, so the 4 GiB limit doesn't touch the other
      // tests. Exit code 3 stands for bad_alloc, 4 for another exception and 5 for a reservation
      // that succeeded.
      rlimit lim{};
      lim.rlim_cur = lim.rlim_max = std::size_t(1) << 32;
      setrlimit(RLIMIT_AS, &lim);
      try {
         wasm_allocator m;
      } catch (const std::bad_alloc&) {
         std::_Exit(3);
      } catch (...) {
         std::_Exit(4);
      }
      std::_Exit(5);
   };
   EXPECT_EXIT(reserve_under_a_small_limit(),
       ::testing::ExitedWithCode(3), "");
#endif
}

TEST(zul_vm_vector, bounds_and_resize) {
   growable_allocator a;
   a.use_fixed_memory(4096);
   arena_vector<uint32_t> v(a, 4);
   EXPECT_NO_THROW(v.at(3));
   EXPECT_EQ(error_of([&] { v.at(4); }), "vector read out of bounds");
   // Two elements of 4 bytes remain, so the offset falls from 16 to 8. Growing to 6 then takes 24
   // new bytes after those 8, which gives 32.
   v.resize(2);
   EXPECT_EQ(a.offset(), 8u) << "shrinking gives the tail back";
   v.resize(6);
   EXPECT_EQ(v.size(), 6u);
   EXPECT_EQ(a.offset(), 32u) << "growing takes fresh storage";
}

TEST(zul_vm_stack, doubles_and_keeps_contents) {
   stack<uint64_t, 8, std::nullptr_t> s;
   // The ninth push exceeds the 8 initial elements and doubles the capacity to 16.
   for (uint64_t i = 0; i < 9; ++i)
      s.push(i);
   EXPECT_EQ(s.get_capacity(), 16u);
   for (uint64_t i = 0; i < 9; ++i)
      EXPECT_EQ(s.get(i), i);
   // Goes back to the initial capacity; element 7 is the last one that still fits.
   s.trim();
   EXPECT_EQ(s.get_capacity(), 8u);
   EXPECT_EQ(s.get(7), 7u);
}

TEST(zul_vm_stack, capped_growth_is_a_trap) {
   stack<uint64_t, 8, std::nullptr_t> s;
   // One element above the maximum is enough to be refused.
   EXPECT_EQ(error_of([&] { s.reserve(stack<uint64_t, 8, std::nullptr_t>::max_elements + 1); }),
             "operand stack exhausted");
}

} // namespace
