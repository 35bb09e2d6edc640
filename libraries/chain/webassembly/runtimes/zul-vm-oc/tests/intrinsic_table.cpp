// The registry of intrinsics: the internal registrations and their GS slots.

#include <korvo/chain/webassembly/zul-vm-oc/control_block.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/gs_seg_helpers.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/internal_intrinsics.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/intrinsic.hpp>

#include <gtest/gtest.h>

namespace {

namespace oc = korvo::chain::zulvmoc;
using IR::FunctionType;
using IR::ResultType;
using IR::ValueType;

TEST(intrinsic_table, internal_functions_are_registered) {
   struct expected {
      const char*         name;
      uint64_t            ordinal;
      const FunctionType* type;
      void*               entry;
   };
   const FunctionType* none = FunctionType::get();
   for (const expected& e : std::vector<expected>{
            {"zulvmoc_internal.unreachable", 0, none, (void*)&zulvmoc_unreachable},
            {"zulvmoc_internal.grow_memory", 1, FunctionType::get(ResultType::i32, {ValueType::i32, ValueType::i32}),
             (void*)&zul_vm_oc_grow_memory},
            {"zulvmoc_internal.div0_or_overflow", 2, none, (void*)&zulvmoc_div0_or_overflow},
            {"zulvmoc_internal.indirect_call_mismatch", 3, none, (void*)&zulvmoc_indirect_call_mismatch},
            {"zulvmoc_internal.indirect_call_oob", 4, none, (void*)&zulvmoc_indirect_call_oob},
            {"zulvmoc_internal.depth_assert", 5, none, (void*)&zulvmoc_depth_assert},
            {"env.korvo_exit", 146, FunctionType::get(ResultType::none, {ValueType::i32}), (void*)&zulvmoc_korvo_exit},
            {"zulvmoc_internal.check_memcpy_params", 264,
             FunctionType::get(ResultType::none, {ValueType::i32, ValueType::i32, ValueType::i32}),
             (void*)&zul_vm_oc_check_memcpy_params}}) {
      const oc::intrinsic_entry& entry = oc::get_intrinsic_map().at(e.name);
      EXPECT_EQ(entry.ordinal, e.ordinal) << e.name;
      EXPECT_EQ(entry.type, e.type) << e.name;
      EXPECT_EQ(entry.entry_point, e.entry) << e.name;
   }
   EXPECT_THROW((void)oc::get_intrinsic_map().at("env.no_such_function"), std::out_of_range);
}

TEST(intrinsic_table, slots_lie_at_fixed_gs_distances) {
   EXPECT_EQ(oc::intrinsic_slot_distance(0), -18952);
   EXPECT_EQ(oc::intrinsic_slot_distance(5), -18992);
   EXPECT_EQ(oc::intrinsic_slot_distance(146), -20120);
   EXPECT_EQ(oc::intrinsic_slot_distance(264), -21064);
   EXPECT_EQ(oc::intrinsic_slot_distance(703), -24576);
}

void first_entry() {}
void second_entry() {}

TEST(intrinsic_table, a_second_registration_replaces_the_first) {
   oc::intrinsic first("test.twice", FunctionType::get(), (void*)&first_entry, 600);
   oc::intrinsic second("test.twice", FunctionType::get(ResultType::i64), (void*)&second_entry, 601);
   EXPECT_EQ(oc::get_intrinsic_map().count("test.twice"), 1u);
   const oc::intrinsic_entry& entry = oc::get_intrinsic_map().at("test.twice");
   EXPECT_EQ(entry.ordinal, 601u);
   EXPECT_EQ(entry.entry_point, (void*)&second_entry);
   EXPECT_EQ(entry.type, FunctionType::get(ResultType::i64));
}

} // namespace
