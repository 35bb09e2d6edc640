// The internal functions compiled code calls: the memcpy overlap test, the traps and the
// exit call, each leaving through the run's jump buffer.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/gs_seg_helpers.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/internal_intrinsics.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/memory.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <list>

namespace {

namespace oc = korvo::chain::zulvmoc;

/// A prepared control block on a memory of no pages, and a way to run one call under it.
struct run_block : ::testing::Test {
   oc::memory         m{0};
   std::exception_ptr parked;
   sigjmp_buf         jump;

   void SetUp() override {
      oc::zul_vm_oc_control_block* cb = m.control_block();
      cb->exception_slot = &parked;
      cb->jump_buffer_ptr = &jump;
      zul_vm_oc_setgs(m.zero_page_memory_base());
   }
   void TearDown() override { zul_vm_oc_setgs(nullptr); }

   int run(void (*f)(), int32_t a = 0, int32_t b = 0, int32_t c = 0, void (*g)(int32_t, int32_t, int32_t) = nullptr) {
      volatile int code = sigsetjmp(jump, 0);
      if (code == 0) {
         if (g != nullptr)
            g(a, b, c);
         else
            f();
      }
      return code;
   }
};

TEST_F(run_block, memcpy_overlap_test) {
   struct overlap_case {
      int32_t dest, src, length;
      bool    overlaps;
   };
   for (const overlap_case& c : std::vector<overlap_case>{{0, 4, 4, false},
                                                          {0, 3, 4, true},
                                                          {3, 0, 4, true},
                                                          {5, 5, 0, false},
                                                          {5, 5, 1, true},
                                                          {-1, 0, 16, false}, // 0xffffffff is far from 0
                                                          {0, -16, 16, false}}) {
      parked = nullptr;
      const int code = run(nullptr, c.dest, c.src, c.length, &zul_vm_oc_check_memcpy_params);
      EXPECT_EQ(code, c.overlaps ? oc::jump_code::exception : 0) << c.dest << " " << c.src << " " << c.length;
      if (c.overlaps) {
         try {
            std::rethrow_exception(parked);
         } catch (const korvo::chain::overlapping_memory_error& e) {
            EXPECT_EQ(e.top_message(), "memcpy can only accept non-aliasing pointers");
         }
      }
   }
}

TEST_F(run_block, traps_park_their_error_and_jump) {
   struct trap_case {
      void (*f)();
      const char* message;
   };
   for (const trap_case& c : std::vector<trap_case>{
            {&zulvmoc_depth_assert, "Exceeded call depth maximum"},
            {&zulvmoc_div0_or_overflow, "Division by 0 or integer overflow trapped"},
            {&zulvmoc_indirect_call_mismatch, "Indirect call function type mismatch"},
            {&zulvmoc_indirect_call_oob, "Indirect call index out of bounds"},
            {&zulvmoc_unreachable, "Unreachable reached"}}) {
      parked = nullptr;
      ASSERT_EQ(run(c.f), oc::jump_code::exception) << c.message;
      try {
         std::rethrow_exception(parked);
      } catch (const korvo::chain::wasm_execution_error& e) {
         EXPECT_EQ(e.top_message(), c.message);
      }
   }
}

TEST_F(run_block, exit_jumps_with_its_own_code) {
   parked = nullptr;
   EXPECT_EQ(run(nullptr, 7, 0, 0, [](int32_t code, int32_t, int32_t) { zulvmoc_korvo_exit(code); }),
             oc::jump_code::exit);
   EXPECT_FALSE(parked);
}

} // namespace

namespace {

TEST(run_state, accessors_read_the_block_under_the_gs_base) {
   korvo::chain::zulvmoc::memory     m{2};
   std::exception_ptr                slot;
   sigjmp_buf                        jump;
   std::list<std::vector<std::byte>> bounce;
   // The block is one in every slice: fill it through slice 0, read it with GS on slice 2.
   auto* cb = m.control_block();
   cb->exception_slot = &slot;
   cb->jump_buffer_ptr = &jump;
   cb->bounce_list = &bounce;
   zul_vm_oc_setgs(m.slice_memory_base(2));
   EXPECT_EQ(zul_vm_oc_get_exception_ptr(), &slot);
   EXPECT_EQ(zul_vm_oc_get_jmp_buf(), &jump);
   EXPECT_EQ(zul_vm_oc_get_bounce_buffer_list(), &bounce);
   zul_vm_oc_setgs(nullptr);
}

} // namespace
