// Modules compiled by the optimizing tier and run directly: operators, control structures,
// calls, globals, memory and the traps, each checked against the WebAssembly result.

#include "oc_harness.hpp"
#include "tier_environment.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using oc_test::instance;
using oc_test::outcome;
namespace oc = korvo::chain::zulvmoc;

std::atomic<int> host_memcpy_calls{0};

// Stand-in for the host's memcpy entry: checks the overlap, copies through the GS base.
int32_t host_memcpy(int32_t dest, int32_t src, int32_t length) {
   ++host_memcpy_calls;
   zul_vm_oc_check_memcpy_params(dest, src, length);
   auto* gs = static_cast<char*>(zul_vm_oc_getgs());
   std::memmove(gs + uint32_t(dest), gs + uint32_t(src), uint32_t(length));
   return dest;
}

/// Replaces the host's memcpy entry wrapper, registered before the first test, with the
/// stand-in; done before every module is built (the memory copies the table).
void use_host_memcpy_stand_in() {
   static const oc::intrinsic registration("env.memcpy",
                                           IR::FunctionType::get(IR::ResultType::i32, {IR::ValueType::i32,
                                                                                       IR::ValueType::i32,
                                                                                       IR::ValueType::i32}),
                                           reinterpret_cast<void*>(&host_memcpy), 177);
}

std::optional<instance> build(const std::string& wat, uint64_t shared_pages = 10) {
   use_host_memcpy_stand_in();
   auto wasm = oc_test::assemble(wat);
   if (!wasm) return std::nullopt;
   return std::optional<instance>(std::in_place, *wasm, shared_pages);
}

#define BUILD_OR_SKIP(var, ...)                                  \
   auto var = build(__VA_ARGS__);                                 \
   if (!var) GTEST_SKIP() << "wat2wasm (wabt) is not installed";

struct value_case {
   const char*           name;
   const char*           body;   ///< a function exported as "f"
   std::vector<uint64_t> args;
   uint64_t              expected;
};

class operators : public ::testing::TestWithParam<value_case> {};

TEST_P(operators, compute_the_webassembly_result) {
   const value_case& c = GetParam();
   BUILD_OR_SKIP(inst, std::string("(module (memory 1) ") + c.body + ")");
   outcome out = inst->call("f", c.args);
   ASSERT_EQ(out.ended, outcome::how::returned) << out.error;
   EXPECT_EQ(out.bits, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    table, operators,
    ::testing::Values(
        value_case{"i32_add", "(func (export \"f\") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add)",
                   {0xffffffff, 2}, 1},
        value_case{"i32_shl_masks_count", "(func (export \"f\") (param i32 i32) (result i32) local.get 0 local.get 1 i32.shl)",
                   {1, 33}, 2},
        value_case{"i64_shr_s_masks_count",
                   "(func (export \"f\") (param i64 i64) (result i64) local.get 0 local.get 1 i64.shr_s)",
                   {0x8000000000000000ull, 65}, 0xc000000000000000ull},
        value_case{"i64_rotl_by_64_is_identity",
                   "(func (export \"f\") (param i64 i64) (result i64) local.get 0 local.get 1 i64.rotl)",
                   {0x0123456789abcdefull, 64}, 0x0123456789abcdefull},
        value_case{"i32_rotr", "(func (export \"f\") (param i32 i32) (result i32) local.get 0 local.get 1 i32.rotr)",
                   {0x00000001, 1}, 0x80000000},
        value_case{"i32_clz_of_zero", "(func (export \"f\") (param i32) (result i32) local.get 0 i32.clz)", {0}, 32},
        value_case{"i64_ctz_of_zero", "(func (export \"f\") (param i64) (result i64) local.get 0 i64.ctz)", {0}, 64},
        value_case{"i64_popcnt", "(func (export \"f\") (param i64) (result i64) local.get 0 i64.popcnt)",
                   {0xf0f0000000000001ull}, 9},
        value_case{"i32_rem_s_min_by_minus_one_is_zero",
                   "(func (export \"f\") (param i32 i32) (result i32) local.get 0 local.get 1 i32.rem_s)",
                   {0x80000000, 0xffffffff}, 0},
        value_case{"i32_rem_s_sign_follows_dividend",
                   "(func (export \"f\") (param i32 i32) (result i32) local.get 0 local.get 1 i32.rem_s)",
                   {uint32_t(-7), 2}, uint32_t(-1)},
        value_case{"i64_div_u_large", "(func (export \"f\") (param i64 i64) (result i64) local.get 0 local.get 1 i64.div_u)",
                   {0xffffffffffffffffull, 2}, 0x7fffffffffffffffull},
        value_case{"i32_lt_u", "(func (export \"f\") (param i32 i32) (result i32) local.get 0 local.get 1 i32.lt_u)",
                   {1, 0xffffffff}, 1},
        value_case{"i32_lt_s", "(func (export \"f\") (param i32 i32) (result i32) local.get 0 local.get 1 i32.lt_s)",
                   {1, 0xffffffff}, 0},
        value_case{"i64_extend_s", "(func (export \"f\") (param i32) (result i64) local.get 0 i64.extend_i32_s)",
                   {0x80000000}, 0xffffffff80000000ull},
        value_case{"i32_wrap", "(func (export \"f\") (param i64) (result i32) local.get 0 i32.wrap_i64)",
                   {0x1234567887654321ull}, 0x87654321},
        value_case{"f32_ne_nan_nan_is_one",
                   "(func (export \"f\") (param f32 f32) (result i32) local.get 0 local.get 1 f32.ne)",
                   {0x7fc00000, 0x7fc00000}, 1},
        value_case{"f32_eq_nan_is_zero",
                   "(func (export \"f\") (param f32 f32) (result i32) local.get 0 local.get 1 f32.eq)",
                   {0x7fc00000, 0x7fc00000}, 0},
        value_case{"f64_lt_nan_is_zero",
                   "(func (export \"f\") (param f64 f64) (result i32) local.get 0 local.get 1 f64.lt)",
                   {0x7ff8000000000000ull, 0x3ff0000000000000ull}, 0},
        value_case{"f64_add_through_soft_float",
                   "(func (export \"f\") (param f64 f64) (result f64) local.get 0 local.get 1 f64.add)",
                   {0x3ff0000000000000ull, 0x4000000000000000ull}, 0x4008000000000000ull},
        value_case{"f32_mul_through_soft_float",
                   "(func (export \"f\") (param f32 f32) (result f32) local.get 0 local.get 1 f32.mul)",
                   {0x40000000, 0x40400000}, 0x40c00000},
        value_case{"f32_convert_u_i32", "(func (export \"f\") (param i32) (result f32) local.get 0 f32.convert_i32_u)",
                   {0xffffffff}, 0x4f800000},
        value_case{"f64_reinterpret", "(func (export \"f\") (param i64) (result f64) local.get 0 f64.reinterpret_i64)",
                   {0x7ff4000000000001ull}, 0x7ff4000000000001ull},
        value_case{"f32_const_keeps_nan_payload", "(func (export \"f\") (result i32) f32.const nan:0x200001 i32.reinterpret_f32)",
                   {}, 0x7fa00001},
        value_case{"select_takes_first_on_nonzero",
                   "(func (export \"f\") (param i32) (result i64) i64.const 7 i64.const 9 local.get 0 select)", {5}, 7},
        value_case{"select_takes_second_on_zero",
                   "(func (export \"f\") (param i32) (result i64) i64.const 7 i64.const 9 local.get 0 select)", {0}, 9},
        value_case{"load_sign_extends",
                   "(func (export \"f\") (result i64) i32.const 8 i32.const 0x80 i32.store8 i32.const 8 i64.load8_s)", {},
                   0xffffffffffffff80ull},
        value_case{"load_zero_extends",
                   "(func (export \"f\") (result i32) i32.const 9 i32.const 0xfffe i32.store16 i32.const 9 i32.load16_u)",
                   {}, 0xfffe},
        value_case{"unaligned_i64_round_trip",
                   "(func (export \"f\") (result i64) i32.const 3 i64.const 0x1122334455667788 i64.store offset=2 "
                   "i32.const 5 i64.load)",
                   {}, 0x1122334455667788ull},
        value_case{"store_truncates",
                   "(func (export \"f\") (result i32) i32.const 0 i32.const -1 i32.store i32.const 0 i64.const 0x1234 "
                   "i64.store8 i32.const 0 i32.load)",
                   {}, 0xffffff34},
        value_case{"last_byte_of_memory", "(func (export \"f\") (result i32) i32.const 65535 i32.load8_u)", {}, 0},
        value_case{"tee_local_keeps_value",
                   "(func (export \"f\") (result i32) (local i32) i32.const 5 local.tee 0 local.get 0 i32.add)", {}, 10},
        value_case{"locals_start_at_zero", "(func (export \"f\") (result i64) (local i64) local.get 0)", {}, 0},
        value_case{"current_memory", "(func (export \"f\") (result i32) memory.size)", {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct trap_case {
   const char*           name;
   const char*           body;
   std::vector<uint64_t> args;
   const char*           message;
};

class traps : public ::testing::TestWithParam<trap_case> {};

TEST_P(traps, end_the_call_with_the_error) {
   const trap_case& c = GetParam();
   BUILD_OR_SKIP(inst, std::string("(module (memory 1) (type $ii (func (param i32) (result i32))) "
                                   "(type $v (func)) (table 2 funcref) (elem (i32.const 0) $id) "
                                   "(func $id (type $ii) local.get 0) ") +
                           c.body + ")");
   outcome out = inst->call("f", c.args);
   ASSERT_EQ(out.ended, outcome::how::trapped);
   EXPECT_EQ(out.error, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    table, traps,
    ::testing::Values(
        trap_case{"i32_div_s_overflow",
                  "(func (export \"f\") (param i32 i32) (result i32) local.get 0 local.get 1 i32.div_s)",
                  {0x80000000, 0xffffffff}, "Division by 0 or integer overflow trapped"},
        trap_case{"i64_div_s_by_zero",
                  "(func (export \"f\") (param i64 i64) (result i64) local.get 0 local.get 1 i64.div_s)", {1, 0},
                  "Division by 0 or integer overflow trapped"},
        trap_case{"i32_div_u_by_zero",
                  "(func (export \"f\") (param i32 i32) (result i32) local.get 0 local.get 1 i32.div_u)", {1, 0},
                  "Division by 0 or integer overflow trapped"},
        trap_case{"i32_rem_s_by_zero",
                  "(func (export \"f\") (param i32 i32) (result i32) local.get 0 local.get 1 i32.rem_s)", {1, 0},
                  "Division by 0 or integer overflow trapped"},
        trap_case{"i64_rem_u_by_zero",
                  "(func (export \"f\") (param i64 i64) (result i64) local.get 0 local.get 1 i64.rem_u)", {1, 0},
                  "Division by 0 or integer overflow trapped"},
        trap_case{"unreachable", "(func (export \"f\") unreachable)", {}, "Unreachable reached"},
        trap_case{"load_past_memory", "(func (export \"f\") (result i32) i32.const 65533 i32.load)", {},
                  "access violation"},
        trap_case{"address_and_offset_do_not_wrap",
                  "(func (export \"f\") (param i32) (result i32) local.get 0 i32.load offset=0xffffffff)",
                  {0xffffffff}, "access violation"},
        trap_case{"store_past_memory", "(func (export \"f\") i32.const 65536 i32.const 1 i32.store8)", {},
                  "access violation"},
        trap_case{"indirect_index_equal_to_table_size",
                  "(func (export \"f\") (result i32) i32.const 1 i32.const 2 call_indirect (type $ii))", {},
                  "Indirect call index out of bounds"},
        trap_case{"indirect_empty_slot",
                  "(func (export \"f\") (result i32) i32.const 1 i32.const 1 call_indirect (type $ii))", {},
                  "Indirect call function type mismatch"},
        trap_case{"indirect_other_signature", "(func (export \"f\") i32.const 0 call_indirect (type $v))", {},
                  "Indirect call function type mismatch"},
        trap_case{"soft_float_truncation_of_nan",
                  "(func (export \"f\") (result i32) f32.const nan i32.trunc_f32_s)", {},
                  "Error, f32.convert_s/i32 unrepresentable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(control, structures_carry_their_values) {
   BUILD_OR_SKIP(inst, R"((module
      (func (export "block_br") (param i32) (result i32)
         (block (result i32) i32.const 1 local.get 0 br_if 0 drop i32.const 2))
      (func (export "if_no_else") (param i32) (result i32) (local i32)
         i32.const 5 local.set 1
         local.get 0 (if (then i32.const 7 local.set 1))
         local.get 1)
      (func (export "if_else") (param i32) (result i64)
         local.get 0 (if (result i64) (then i64.const 10) (else i64.const 20)))
      (func (export "loop_sum") (param i32) (result i32) (local i32)
         (loop $l
            local.get 1 local.get 0 i32.add local.set 1
            local.get 0 i32.const 1 i32.sub local.tee 0
            br_if $l)
         local.get 1)
      (func (export "br_table") (param i32) (result i32)
         (block (block (block (local.get 0) (br_table 0 1 2)) (return (i32.const 100)))
            (return (i32.const 101)))
         i32.const 102)
      (func (export "br_table_value") (param i32) (result i32)
         (block $a (result i32) (block $b (result i32) i32.const 42 local.get 0 br_table $a $b) i32.const 1 i32.add))
      (func (export "br_table_empty") (param i32) (result i32)
         (block (result i32) i32.const 9 local.get 0 br_table 0))
      (func (export "skip_after_br") (result i32)
         (block (result i32) i32.const 3 br 0 (block (loop i32.const 0 (if (then unreachable) (else unreachable)))) i32.const 4))
      (func (export "return_from_nested") (result i32)
         (block (loop (block (return (i32.const 11))))) i32.const 12)
   ))");
   struct call_case {
      const char* name;
      uint64_t    arg;
      uint64_t    expected;
   };
   for (const call_case& c : std::vector<call_case>{{"block_br", 1, 1},
                                                     {"block_br", 0, 2},
                                                     {"if_no_else", 0, 5},
                                                     {"if_no_else", 3, 7},
                                                     {"if_else", 1, 10},
                                                     {"if_else", 0, 20},
                                                     {"loop_sum", 10, 55},
                                                     {"br_table", 0, 100},
                                                     {"br_table", 1, 101},
                                                     {"br_table", 2, 102},
                                                     {"br_table", 77, 102},
                                                     {"br_table_value", 0, 42},
                                                     {"br_table_value", 5, 43},
                                                     {"br_table_empty", 3, 9},
                                                     {"skip_after_br", 0, 3},
                                                     {"return_from_nested", 0, 11}}) {
      const IR::FunctionType* type = inst->export_type(c.name);
      ASSERT_NE(type, nullptr) << c.name;
      outcome out = inst->call(c.name, type->parameters.empty() ? std::vector<uint64_t>{} : std::vector<uint64_t>{c.arg});
      ASSERT_EQ(out.ended, outcome::how::returned) << c.name << ": " << out.error;
      EXPECT_EQ(out.bits, c.expected) << c.name << "(" << c.arg << ")";
   }
}

TEST(calls, call_depth_is_counted_per_frame) {
   BUILD_OR_SKIP(inst, R"((module
      (func $down (export "down") (param i32) (result i32)
         local.get 0 i32.eqz (if (result i32) (then i32.const 0)
            (else local.get 0 i32.const 1 i32.sub call $down i32.const 1 i32.add)))))");
   // The counter starts at the maximum plus one: 251 frames run, the 252nd traps.
   outcome deepest = inst->call("down", {250});
   ASSERT_EQ(deepest.ended, outcome::how::returned) << deepest.error;
   EXPECT_EQ(deepest.bits, 250u);
   outcome over = inst->call("down", {251});
   ASSERT_EQ(over.ended, outcome::how::trapped);
   EXPECT_EQ(over.error, "Exceeded call depth maximum");
   // Every normal return gave its level back: the next run starts from the full depth again.
   EXPECT_EQ(inst->call("down", {250}).ended, outcome::how::returned);
}

TEST(calls, indirect_calls_reach_defined_functions_and_intrinsics) {
   BUILD_OR_SKIP(inst, R"((module
      (type $ff (func (param f32 f32) (result f32)))
      (type $i (func (param i32) (result i32)))
      (import "korvo_injection" "_korvo_f32_add" (func $add (type $ff)))
      (table 3 funcref)
      (elem (i32.const 0) $add $double)
      (func $double (type $i) local.get 0 i32.const 2 i32.mul)
      (func (export "via_intrinsic") (result f32) f32.const 1.5 f32.const 2.25 i32.const 0 call_indirect (type $ff))
      (func (export "via_offset") (param i32) (result i32) local.get 0 i32.const 1 call_indirect (type $i))))");
   outcome sum = inst->call("via_intrinsic");
   ASSERT_EQ(sum.ended, outcome::how::returned) << sum.error;
   EXPECT_EQ(sum.bits, oc_test::bits(3.75f));
   outcome twice = inst->call("via_offset", {21});
   ASSERT_EQ(twice.ended, outcome::how::returned) << twice.error;
   EXPECT_EQ(twice.bits, 42u);
}

TEST(calls, exit_ends_the_run_from_any_depth) {
   BUILD_OR_SKIP(inst, R"((module
      (import "env" "korvo_exit" (func $exit (param i32)))
      (memory 1)
      (func $inner i32.const 0 call $exit i32.const 0 i32.const 1 i32.store)
      (func (export "f") (block (loop call $inner)) i32.const 4 i32.const 1 i32.store)
      (func (export "mark") (result i32) i32.const 0 i32.load i32.const 4 i32.load i32.add)))");
   EXPECT_EQ(inst->call("f").ended, outcome::how::exited);
   outcome mark = inst->call("mark");
   ASSERT_EQ(mark.ended, outcome::how::returned);
   EXPECT_EQ(mark.bits, 0u) << "code after the exit call ran";
}

TEST(calls, small_constant_memcpy_is_inlined_and_checked) {
   BUILD_OR_SKIP(inst, R"((module
      (import "env" "memcpy" (func $memcpy (param i32 i32 i32) (result i32)))
      (memory 1)
      (data (i32.const 1000) "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef!")
      (func (export "copy128") (result i32) i32.const 2000 i32.const 1000 i32.const 128 call $memcpy)
      (func (export "copy129") (result i32) i32.const 3000 i32.const 1000 i32.const 129 call $memcpy)
      (func (export "copy0") (result i32) i32.const 3000 i32.const 1000 i32.const 0 call $memcpy)
      (func (export "copyn") (param i32) (result i32) i32.const 4000 i32.const 1000 local.get 0 call $memcpy)
      (func (export "overlap") (result i32) i32.const 1003 i32.const 1000 i32.const 4 call $memcpy)))");
   host_memcpy_calls = 0;
   outcome inlined = inst->call("copy128");
   ASSERT_EQ(inlined.ended, outcome::how::returned) << inlined.error;
   EXPECT_EQ(inlined.bits, 2000u);
   EXPECT_EQ(host_memcpy_calls, 0);
   EXPECT_EQ(std::memcmp(inst->linear(2000), inst->linear(1000), 128), 0);
   EXPECT_EQ(*inst->linear(2128), 0) << "copied past the length";

   for (const char* host : {"copy129", "copy0"}) {
      const int before = host_memcpy_calls;
      ASSERT_EQ(inst->call(host).ended, outcome::how::returned) << host;
      EXPECT_EQ(host_memcpy_calls, before + 1) << host << " must be a host call";
   }
   const int before = host_memcpy_calls;
   ASSERT_EQ(inst->call("copyn", {16}).ended, outcome::how::returned);
   EXPECT_EQ(host_memcpy_calls, before + 1) << "a length that is not a constant must be a host call";

   outcome overlap = inst->call("overlap");
   ASSERT_EQ(overlap.ended, outcome::how::trapped);
   EXPECT_EQ(overlap.error_type, "overlapping_memory_error");
   EXPECT_EQ(overlap.error, "memcpy can only accept non-aliasing pointers");
}

TEST(globals, slots_and_the_area_beyond_them) {
   // 2305 mutable globals: the first 2304 sit in GS slots, the last one beyond them.
   std::string wat = "(module ";
   for (int i = 0; i < 2304; ++i) wat += "(global (mut i32) (i32.const " + std::to_string(i) + ")) ";
   wat += "(global $far (mut i64) (i64.const 0x1122334455667788)) (global $k f64 (f64.const 2.5)) ";
   wat += R"((func (export "first") (result i32) global.get 0)
      (func (export "last_slot") (result i32) global.get 2303)
      (func (export "far") (result i64) global.get $far)
      (func (export "set_far") (param i64) local.get 0 global.set $far)
      (func (export "set_first") (param i32) local.get 0 global.set 0)
      (func (export "constant") (result f64) global.get $k)))";
   BUILD_OR_SKIP(inst, wat);
   EXPECT_EQ(inst->compiled().initdata_prologue_size, 2305u * 8);
   EXPECT_EQ(inst->call("first").bits, 0u);
   EXPECT_EQ(inst->call("last_slot").bits, 2303u);
   EXPECT_EQ(inst->call("far").bits, 0x1122334455667788ull);
   ASSERT_EQ(inst->call("set_far", {42}).ended, outcome::how::returned);
   EXPECT_EQ(inst->call("far").bits, 42u);
   ASSERT_EQ(inst->call("set_first", {7}).ended, outcome::how::returned);
   EXPECT_EQ(inst->call("first").bits, 7u);
   // The first mutable global is the slot right below byte 0 of linear memory.
   int32_t slot;
   std::memcpy(&slot, inst->gs() - 8, 4);
   EXPECT_EQ(slot, 7);
   EXPECT_EQ(inst->call("constant").bits, oc_test::bits(2.5));
}

TEST(memory, grows_within_and_beyond_the_shared_pages) {
   BUILD_OR_SKIP(inst, R"((module (memory 1 6)
      (func (export "grow") (param i32) (result i32) local.get 0 memory.grow)
      (func (export "size") (result i32) memory.size)
      (func (export "load") (param i32) (result i32) local.get 0 i32.load)
      (func (export "store") (param i32 i32) local.get 0 local.get 1 i32.store)))",
                 2);
   EXPECT_EQ(inst->call("grow", {1}).bits, 1u);
   EXPECT_EQ(inst->call("size").bits, 2u);
   ASSERT_EQ(inst->call("store", {2 * 65536 - 4, 0xabcd}).ended, outcome::how::returned);
   // Beyond the two shared pages: the full slice.
   EXPECT_EQ(inst->call("grow", {2}).bits, 2u);
   EXPECT_EQ(inst->call("load", {2 * 65536 - 4}).bits, 0xabcdu) << "contents lost when moving to the full slice";
   ASSERT_EQ(inst->call("store", {4 * 65536 - 4, 5}).ended, outcome::how::returned);
   EXPECT_EQ(inst->call("load", {4 * 65536 - 4}).bits, 5u);
   EXPECT_EQ(inst->call("load", {4 * 65536}).ended, outcome::how::trapped);
   // The module's maximum (6) refuses more; nothing changes.
   EXPECT_EQ(inst->call("grow", {3}).bits, 0xffffffffu);
   EXPECT_EQ(inst->call("size").bits, 4u);
   EXPECT_EQ(inst->call("grow", {0}).bits, 4u);
}

TEST(module, start_function_and_data_prepare_the_instance) {
   BUILD_OR_SKIP(inst, R"((module (memory 1)
      (global $g (mut i32) (i32.const 1))
      (data (i32.const 16) "\01\02\03\04")
      (data (i32.const 18) "\ff")
      (func $start global.get $g i32.const 10 i32.add global.set $g)
      (start $start)
      (func (export "g") (result i32) global.get $g)
      (func (export "word") (result i32) i32.const 16 i32.load)))");
   ASSERT_EQ(inst->start_outcome().ended, outcome::how::returned);
   EXPECT_EQ(inst->call("g").bits, 11u);
   EXPECT_EQ(inst->call("word").bits, 0x04ff0201u) << "later segments overwrite earlier ones";
}

TEST(module, data_beyond_the_initial_memory_is_laid_out_to_fail_at_every_run) {
   // Refused by every run, like on the other engines (the executor's tests show the run); the
   // image stays one byte larger than the initial memory wherever the segment points.
   for (const char* offset : {"65535", "-1"}) {
      auto wasm = oc_test::assemble(std::string(R"((module (memory 1) (data (i32.const )") + offset + R"() "ab")))");
      if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
      auto module = oc::decode_for_compile(*wasm);
      ASSERT_TRUE(module);
      auto laid = oc::lay_out_module(*module, oc::LLVMJIT::instantiateModule(*module, ~0ull, ~0ull));
      ASSERT_TRUE(laid) << offset;
      EXPECT_EQ(laid->initdata.size() - laid->initdata_prologue_size, 65537u) << offset;
   }
}

TEST(module, refusals_name_their_reason) {
   struct refusal_case {
      const char* module;
      std::string reason;
   };
   const std::vector<refusal_case> cases = {
       {R"((module (import "spectest" "table" (table 1 funcref))))",
        "module imports a table (spectest.table): compiled code accepts only function imports"},
       {R"((module (import "spectest" "memory" (memory 1))))",
        "module imports a memory (spectest.memory): compiled code accepts only function imports"},
       {R"((module (import "spectest" "global_i32" (global i32)) (func (result i32) global.get 0)))",
        "module imports a global (spectest.global_i32): compiled code accepts only function imports"},
       {R"((module (import "env" "no_such_host_function" (func))))",
        "module imports env.no_such_host_function, which is no host function"},
       {R"((module (import "env" "no_such_start" (func)) (start 0)))",
        "module imports env.no_such_start, which is no host function"},
   };
   for (const refusal_case& c : cases) {
      auto wasm = oc_test::assemble(c.module);
      if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
      auto module = oc::decode_for_compile(*wasm);
      ASSERT_TRUE(module) << c.module;
      EXPECT_EQ(oc::refusal_reason(*module).value_or("accepted"), c.reason);
      // The compile step refuses the same modules quietly, before code generation sees them.
      std::optional<oc::compiled_module> compiled;
      EXPECT_NO_THROW(compiled = oc::generate_code(*wasm, ~0ull, ~0ull)) << c.module;
      EXPECT_FALSE(compiled) << c.module;
   }
   auto accepted = oc_test::assemble(R"((module (import "env" "printui" (func (param i64))) (memory 1)))");
   auto module = oc::decode_for_compile(*accepted);
   ASSERT_TRUE(module);
   EXPECT_EQ(oc::refusal_reason(*module), std::nullopt);
}

TEST(module, apply_entry_is_the_export_named_apply_whatever_its_kind) {
   struct apply_case {
      const char* module;
      uint32_t    function; ///< the defined function whose offset is the entry
   };
   const std::vector<apply_case> cases = {
       {R"((module (func) (func (export "apply") (param i64 i64 i64))))", 1},
       {R"((module (func) (func) (global (export "apply") i32 (i32.const 0)) (global i32 (i32.const 1))))", 0},
       {R"((module (func) (func) (global i32 (i32.const 0)) (global (export "apply") i32 (i32.const 1))))", 1},
       {R"((module (func) (func) (memory (export "apply") 1)))", 0},
   };
   for (const apply_case& c : cases) {
      auto wasm = oc_test::assemble(c.module);
      if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
      auto module = oc::decode_for_compile(*wasm);
      ASSERT_TRUE(module) << c.module;
      oc::LLVMJIT::compiled_code_unit unit = oc::LLVMJIT::instantiateModule(*module, ~0ull, ~0ull);
      const uint64_t                  expected = unit.function_offsets.at(c.function);
      auto                            laid = oc::lay_out_module(*module, std::move(unit));
      ASSERT_TRUE(laid) << c.module;
      EXPECT_EQ(laid->apply_offset, expected) << c.module;
   }
}

TEST(module, element_segment_beyond_the_table_is_not_laid_out) {
   auto wasm = oc_test::assemble(R"((module (table 1 funcref) (elem (i32.const 1) $f) (func $f)))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   auto module = oc::decode_for_compile(*wasm);
   ASSERT_TRUE(module);
   EXPECT_FALSE(oc::lay_out_module(*module, oc::LLVMJIT::instantiateModule(*module, ~0ull, ~0ull)));
}

} // namespace

namespace {

TEST(calls, inline_memcpy_works_at_the_maximum_call_depth) {
   // The innermost of 251 frames copies without a host call, so no level is needed for it.
   BUILD_OR_SKIP(inst, R"((module
      (import "env" "memcpy" (func $memcpy (param i32 i32 i32) (result i32)))
      (memory 1)
      (data (i32.const 0) "0123456789abcdef")
      (func $down (export "down") (param i32) (result i32)
         local.get 0 i32.eqz
         (if (result i32) (then i32.const 100 i32.const 0 i32.const 16 call $memcpy)
            (else local.get 0 i32.const 1 i32.sub call $down)))))");
   outcome out = inst->call("down", {250});
   ASSERT_EQ(out.ended, outcome::how::returned) << out.error;
   EXPECT_EQ(out.bits, 100u);
   EXPECT_EQ(std::memcmp(inst->linear(100), "0123456789abcdef", 16), 0);
}

} // namespace
