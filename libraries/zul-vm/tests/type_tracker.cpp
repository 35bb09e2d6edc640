// The operand stack type tracker and the lookup of local types, on their own.

#include <korvo/vm/type_tracker.hpp>

#include "parse_helpers.hpp"

#include <gtest/gtest.h>

using namespace korvo::vm;
using zul_test::error_of;
using zul_test::limits_config;

namespace {

TEST(zul_vm_type_tracker, pops_and_scopes) {
   setcode_options o;
   operand_stack_type_tracker<setcode_options> t({}, o);
   EXPECT_EQ(error_of([&] { t.pop(types::i64); }), "wrong type") << "at the function's scope tag";
   // A refused pop leaves the scope tag where it is: the untyped pop meets it too, and only asking
   // for pseudo takes it.
   EXPECT_EQ(error_of([&] { t.pop(); }), "unexpected pop");
   EXPECT_NO_THROW(t.pop(types::pseudo));
   t.push(types::i32);
   EXPECT_EQ(error_of([&] { t.pop(types::i64); }), "wrong type");
   t.push_scope();
   t.push(types::i32);
   t.push(types::i32);
   EXPECT_EQ(error_of([&] { t.pop_scope(types::i32); }), "unexpected end") << "two values where one is expected";
   // Three i32 values were pushed across the two scopes; the scope tag between them adds nothing
   // to the depth.
   EXPECT_EQ(t.get_max_depth(), 3u);
}

TEST(zul_vm_type_tracker, unreachable_code_is_polymorphic) {
   setcode_options o;
   operand_stack_type_tracker<setcode_options> t({}, o);
   t.push(types::f64);
   t.start_unreachable();
   EXPECT_EQ(t.get_depth(), 0u) << "the block's values are discarded";
   EXPECT_EQ(t.pop(), unknown_type);
   EXPECT_EQ(t.pop(), unknown_type) << "nothing is consumed";
   t.pop(types::i32);
   t.push(types::i32);
   t.pop(types::i32);
   // No i64 was pushed, yet the scope closes, since unreachable code supplies whatever type is
   // asked for.
   EXPECT_NO_THROW(t.pop_scope(types::i64));
   EXPECT_EQ(t.get_depth(), 1u) << "the block's result stands for it";
   EXPECT_EQ(t.pop(), types::i64);
}

TEST(zul_vm_type_tracker, byte_budget) {
   limits_config cfg;
   cfg.max_func_local_bytes = 16;
   max_func_local_bytes_stack_checker<limits_config> checker;
   checker.frame_bytes = 8;
   operand_stack_type_tracker<limits_config> t(checker, cfg);
   t.push(types::i64);
   // The i64 brought the frame to 8 + 8 = 16 bytes, exactly the limit and still allowed; four more
   // make 20.
   EXPECT_EQ(error_of([&] { t.push(types::i32); }), "local variable limit exceeded");
   EXPECT_EQ(t.get_checker().frame_bytes, 20u);
   limits_config wrap;
   wrap.max_func_local_bytes = 0xFFFFFFFFu;
   max_func_local_bytes_stack_checker<limits_config> full;
   // Adding 8 gives 0x100000004, which is 4 in 32 bits and would pass a plain comparison with the
   // limit.
   full.frame_bytes = 0xFFFFFFFCu;
   operand_stack_type_tracker<limits_config> w(full, wrap);
   EXPECT_EQ(error_of([&] { w.push(types::i64); }), "local variable limit exceeded") << "a wrapping sum";
}

TEST(zul_vm_local_types, lookup_skips_empty_entries) {
   growable_allocator a;
   a.use_fixed_memory(4096);
   func_type ft;
   ft.param_types = arena_vector<uint8_t>(a, 1);
   ft.param_types[0] = types::f32;
   arena_vector<local_entry> locals(a, 3);
   locals[0] = {2, types::i64};
   locals[1] = {0, types::i32};
   locals[2] = {1, types::f64};
   // The last argument holds running end indexes: 1 parameter, then 1 + 2 = 3, 3 + 0 = 3 and 3 + 1
   // = 4. A local belongs to the first entry whose end is above its index, so index 3 passes both
   // 3s and lands on the f64.
   local_types_t lt(ft, locals, {1, 3, 3, 4});
   EXPECT_EQ(lt[0], types::f32);
   EXPECT_EQ(lt[1], types::i64);
   EXPECT_EQ(lt[2], types::i64);
   EXPECT_EQ(lt[3], types::f64);
   // Index 4 equals the last end, so it is one past the final local.
   EXPECT_EQ(error_of([&] { (void)lt[4]; }), "undefined local");
}

} // namespace
