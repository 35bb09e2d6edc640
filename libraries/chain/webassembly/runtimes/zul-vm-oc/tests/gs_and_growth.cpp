// The GS base accessors, their one-time choice and memory growth between slices.

#include "address_probe.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/gs_seg_helpers.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/internal_intrinsics.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/memory.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/page_protection.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/auxv.h>
#include <sys/mman.h>

namespace {

namespace oc = korvo::chain::zulvmoc;
using oc_probe::readable;

// Checks the choice as a pure function of an environment block and a capability word, so each case
// is independent of the machine running it.
TEST(gs_choice, environment_and_capability_decide) {
   char  disabled_zero[] = "BRIVON_DISABLE_FSGSBASE=0";
   char  disabled_empty[] = "BRIVON_DISABLE_FSGSBASE";
   // A longer name that begins with the variable's name also counts as setting it, whereas the
   // next one, with a letter in front, does not.
   char  prefixed[] = "BRIVON_DISABLE_FSGSBASEXYZ=1";
   char  other[] = "XBRIVON_DISABLE_FSGSBASE=1";
   char  path[] = "PATH=/bin";
   const unsigned long fsgsbase = 2;
   struct choice_case {
      std::vector<char*> env;
      unsigned long      hwcap2;
      bool               instructions;
   };
   // The first case puts the variable second, so the search has to go past the first entry. The
   // last one sets another capability bit as well, which must not matter.
   for (choice_case& c : std::vector<choice_case>{{{path, disabled_zero}, fsgsbase, false},
                                                  {{disabled_empty}, fsgsbase, false},
                                                  {{prefixed}, fsgsbase, false},
                                                  {{other, path}, fsgsbase, true},
                                                  {{path}, 0, false},
                                                  {{}, fsgsbase | 1, true}}) {
      // The block ends with a null pointer, as environ does; the empty case consists of that
      // alone.
      c.env.push_back(nullptr);
      oc::gs_accessors a = oc::choose_gs_accessors(c.env.data(), c.hwcap2);
      EXPECT_EQ(a.get == &zul_vm_oc_getgs_fsgsbase, c.instructions) << (c.env[0] ? c.env[0] : "(empty)");
      EXPECT_EQ(a.set == &zul_vm_oc_setgs_fsgsbase, c.instructions);
   }
   EXPECT_EQ(oc::choose_gs_accessors(nullptr, 0).get, &zul_vm_oc_getgs_syscall);
}

TEST(gs_choice, this_process_follows_its_environment) {
   const oc::gs_accessors chosen = oc::current_gs_accessors();
   if (std::getenv("BRIVON_DISABLE_FSGSBASE") != nullptr) {
      EXPECT_EQ(chosen.get, &zul_vm_oc_getgs_syscall) << "the variable, whatever its value, forces the system call";
      EXPECT_EQ(chosen.set, &zul_vm_oc_setgs_syscall);
   } else {
      const bool instructions = getauxval(AT_HWCAP2) & 2;
      EXPECT_EQ(chosen.get == &zul_vm_oc_getgs_fsgsbase, instructions);
   }
}

TEST(gs_choice, both_forms_read_back_what_they_set) {
   char place[16];
   zul_vm_oc_setgs_syscall(place);
   EXPECT_EQ(zul_vm_oc_getgs_syscall(), place);
   EXPECT_EQ(zul_vm_oc_getgs(), place);
   // The instruction forms may run only where the kernel reports the capability; elsewhere they
   // would raise an illegal instruction.
   if (getauxval(AT_HWCAP2) & 2) {
      // An address other than place shows that this write took effect and not the earlier one.
      zul_vm_oc_setgs_fsgsbase(place + 8);
      EXPECT_EQ(zul_vm_oc_getgs_fsgsbase(), place + 8);
      EXPECT_EQ(zul_vm_oc_getgs_syscall(), place + 8);
   }
   zul_vm_oc_setgs(nullptr);
   EXPECT_EQ(zul_vm_oc_getgs(), nullptr);
}

/// A memory of 10 shared pages with its GS base on the slice of `pages` pages, as a run
/// would have prepared it.
struct growth : ::testing::Test {
   oc::memory m{10};
   // Pages above 10 lie outside the shared ones and must be opened first: 12 pages open 2 * 65536
   // bytes and use the full slice. Up to 10, the base is that of the slice for the page count. A
   // test may call this again to set up another run on the same memory.
   void start(int64_t pages, uint64_t max_pages = 528) {
      oc::zul_vm_oc_control_block* cb = m.control_block();
      cb->memory_mapping = m.mapbase();
      cb->memory_mapping_size = m.reservation_size();
      cb->full_memory_base = m.full_page_memory_base();
      cb->memory_pages = pages;
      cb->memory_size_bytes = pages * int64_t(oc::wasm_page_size);
      cb->max_memory_pages = max_pages;
      if (pages > 10)
         mprotect(m.full_page_memory_base() + 10 * oc::wasm_page_size, (pages - 10) * oc::wasm_page_size,
                  PROT_READ | PROT_WRITE);
      zul_vm_oc_setgs(pages > 10 ? m.full_page_memory_base() : m.slice_memory_base(uint64_t(pages)));
   }
   char* gs() { return static_cast<char*>(zul_vm_oc_getgs()); }
   int64_t pages() { return m.control_block()->memory_pages; }
   // Runs before the member m is destroyed, so no GS base into the memory outlives a test.
   void TearDown() override { zul_vm_oc_setgs(nullptr); }
};

TEST_F(growth, within_the_shared_pages_moves_between_slices) {
   start(3);
   // The result is the page count before the change: 3 pages grow to 7 and 3 is returned. A module
   // maximum of -1 sets no limit here.
   EXPECT_EQ(zul_vm_oc_grow_memory(4, -1), 3);
   EXPECT_EQ(gs(), m.slice_memory_base(7));
   EXPECT_EQ(pages(), 7);
   EXPECT_EQ(m.control_block()->memory_size_bytes, 7 * 65536);
   EXPECT_EQ(zul_vm_oc_grow_memory(-2, -1), 7);
   EXPECT_EQ(gs(), m.slice_memory_base(5));
}

TEST_F(growth, beyond_the_shared_pages_opens_the_full_slice) {
   start(8);
   EXPECT_EQ(zul_vm_oc_grow_memory(4, -1), 8);
   EXPECT_EQ(gs(), m.full_page_memory_base());
   // 8 + 4 makes 12 pages, so page 11 is the last one open and page 12 stays closed.
   EXPECT_TRUE(readable(m.full_page_memory_base() + 11 * oc::wasm_page_size));
   EXPECT_FALSE(readable(m.full_page_memory_base() + 12 * oc::wasm_page_size));
}

TEST_F(growth, shrinking_from_the_full_slice_closes_pages) {
   start(12);
   // 11 pages are still more than the 10 shared ones, so the base stays on the full slice and page
   // 11 alone is closed.
   EXPECT_EQ(zul_vm_oc_grow_memory(-1, -1), 12);
   EXPECT_EQ(gs(), m.full_page_memory_base());
   EXPECT_FALSE(readable(m.full_page_memory_base() + 11 * oc::wasm_page_size));
   EXPECT_TRUE(readable(m.full_page_memory_base() + 10 * oc::wasm_page_size));
   start(12);
   // 12 - 5 = 7 fits within the shared pages, so the base moves to a slice and both extra pages
   // are closed.
   EXPECT_EQ(zul_vm_oc_grow_memory(-5, -1), 12);
   EXPECT_EQ(gs(), m.slice_memory_base(7));
   EXPECT_FALSE(readable(m.full_page_memory_base() + 10 * oc::wasm_page_size));
   EXPECT_EQ(pages(), 7);
}

TEST_F(growth, refusals_change_nothing) {
   start(3, 5);
   char* before = gs();
   // 3 + 3 = 6 exceeds the 5 allowed to the run; the next call asks for 5 pages where the module
   // allows 4.
   EXPECT_EQ(zul_vm_oc_grow_memory(3, -1), -1) << "beyond the run's maximum";
   EXPECT_EQ(zul_vm_oc_grow_memory(2, 4), -1) << "beyond the module's maximum";
   EXPECT_EQ(zul_vm_oc_grow_memory(-4, -1), -1) << "below zero pages";
   EXPECT_EQ(gs(), before);
   EXPECT_EQ(pages(), 3);
   EXPECT_EQ(m.control_block()->memory_size_bytes, 3 * 65536);
   EXPECT_EQ(zul_vm_oc_grow_memory(2, 5), 3) << "exactly the maximum";
   start(7, 5);
   EXPECT_EQ(zul_vm_oc_grow_memory(0, 1), 7) << "a zero delta reports the size even above the limit";
}

TEST_F(growth, added_pages_read_as_zero) {
   start(2);
   // Written through the full slice, because the third page lies beyond the two-page slice in use;
   // the bytes are shared, so the three-page slice would show them.
   m.full_page_memory_base()[2 * oc::wasm_page_size + 10] = 5; // left by an earlier run
   ASSERT_EQ(zul_vm_oc_grow_memory(1, -1), 2);
   EXPECT_EQ(gs()[2 * oc::wasm_page_size + 10], 0);
   // Closing pages of the full slice keeps their bytes; growing again must not show them.
   start(12);
   // The last byte of page 10, which shrinking to 9 pages closes and growing back to 12 opens
   // again.
   gs()[11 * oc::wasm_page_size - 1] = 6;
   ASSERT_EQ(zul_vm_oc_grow_memory(-3, -1), 12);
   ASSERT_EQ(zul_vm_oc_grow_memory(3, -1), 9);
   EXPECT_EQ(gs()[11 * oc::wasm_page_size - 1], 0);
}

int refuse_protection(void*, size_t, int) {
   errno = ENOMEM;
   return -1;
}

/// Grows with every protection change refused, as compiled code would call it: the growth
/// leaves by the run's jump buffer. The jump code, with the parked failure in `parked`.
int grow_with_protection_refused(oc::zul_vm_oc_control_block* cb, int32_t delta, std::exception_ptr& parked) {
   // The buffer lives in this frame, so the jump has to happen before this function returns.
   sigjmp_buf jump;
   cb->jump_buffer_ptr = &jump;
   cb->exception_slot = &parked;
   // Set before sigsetjmp and not changed afterwards, so its value is still defined after the
   // jump.
   const oc::protect_function previous = oc::replace_protect_function(&refuse_protection);
   int code = sigsetjmp(jump, 0);
   if (code == 0) {
      zul_vm_oc_grow_memory(delta, -1);
      code = -1; // returned: no failure seen
   }
   // Reached both by a normal return and by the jump, so the working function is put back either
   // way.
   oc::replace_protect_function(previous);
   return code;
}

TEST_F(growth, a_refused_protection_change_is_a_node_failure_and_changes_nothing) {
   struct refusal_case {
      int64_t pages;
      int32_t delta;
   };
   // In order: opening pages on leaving the shared ones, opening more within the full slice,
   // closing one while staying there, and closing all extra pages on the way back to a slice.
   for (const refusal_case& c : std::vector<refusal_case>{{8, 4}, {12, 2}, {12, -1}, {12, -5}}) {
      // start calls mprotect directly, and the refusal is in force only inside the helper, so the
      // setup itself succeeds.
      start(c.pages);
      char*              before = gs();
      std::exception_ptr parked;
      EXPECT_EQ(grow_with_protection_refused(m.control_block(), c.delta, parked), oc::jump_code::exception)
          << c.pages << " by " << c.delta;
      ASSERT_TRUE(parked) << c.pages << " by " << c.delta;
      EXPECT_THROW(std::rethrow_exception(parked), std::bad_alloc);
      EXPECT_EQ(gs(), before) << c.pages << " by " << c.delta;
      EXPECT_EQ(pages(), c.pages);
      EXPECT_EQ(m.control_block()->memory_size_bytes, c.pages * 65536);
   }
   // Moves between slices need no protection change, so nothing can fail there.
   start(3);
   std::exception_ptr parked;
   // -1 is the helper's own value for a growth that returned normally.
   EXPECT_EQ(grow_with_protection_refused(m.control_block(), 4, parked), -1);
   EXPECT_EQ(pages(), 7);
}

TEST(gs_clearing, destroying_a_memory_clears_a_gs_base_inside_it) {
   auto m = std::make_unique<oc::memory>(1);
   zul_vm_oc_setgs(m->slice_memory_base(1));
   // The base still points into the memory at this moment; left alone, it would refer to addresses
   // that are no longer mapped.
   m.reset();
   EXPECT_EQ(zul_vm_oc_getgs(), nullptr);
   char elsewhere[8];
   auto n = std::make_unique<oc::memory>(1);
   zul_vm_oc_setgs(elsewhere);
   n.reset();
   EXPECT_EQ(zul_vm_oc_getgs(), elsewhere) << "a GS base outside the memory is not its to clear";
   zul_vm_oc_setgs(nullptr);
}

} // namespace
