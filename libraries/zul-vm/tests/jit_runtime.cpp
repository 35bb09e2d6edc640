// The JIT's runtime helpers and traps, run through whole modules: memory growth and
// shrinking, globals, trap texts, host calls and their failures, deep recursion.

#include "jit_helpers.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

using namespace korvo::vm;
using namespace zul_test;

namespace {

const bytes void_void = functype({}, {});
const bytes i32_i32 = functype({0x7f}, {0x7f});
const bytes void_i32 = functype({}, {0x7f});

/// "grow" (delta) -> old or -1 and "size" () -> pages, over a memory of 3 pages and the
/// given maximum (none when 0).
bytes memory_module(uint32_t maximum) {
   module_builder b;
   uint32_t grow_t = b.type(i32_i32);
   uint32_t size_t_ = b.type(void_i32);
   b.export_function("grow", b.add(grow_t, {0x20, 0, 0x40, 0, 0x0b}));
   b.export_function("size", b.add(size_t_, {0x3f, 0, 0x0b}));
   // "peek" (address) -> the byte there; "poke" (address) stores 0xAB there
   b.export_function("peek", b.add(grow_t, {0x20, 0, 0x2d, 0, 0, 0x0b}));
   b.export_function("poke", b.add(grow_t, {0x20, 0, 0x41, 0xAB, 0x01, 0x3a, 0, 0, 0x41, 0, 0x0b}));
   if (maximum)
      b.memory = cat({{1, 1, 3}, uleb(maximum)});
   else
      b.memory = {1, 0, 3};
   return b.build();
}

TEST(zul_vm_jit_runtime, memory_grow_and_shrink_follow_the_signed_delta_rule) {
   struct step {
      int32_t delta;
      int32_t result;
      int32_t pages_after;
   };
   struct scenario {
      const char* name;
      uint32_t maximum;
      std::vector<step> steps;
   };
   for (const scenario& s : std::vector<scenario>{
            {"grow by zero", 0, {{0, 3, 3}}},
            {"shrink by two", 0, {{-2, 3, 1}}},
            {"shrink below zero", 0, {{-4, -1, 3}}},
            {"past the declared maximum", 4, {{2, -1, 3}, {1, 3, 4}}},
            {"without a maximum the page limit decides", 0, {{2, 3, 5}}},
        }) {
      SCOPED_TRACE(s.name);
      jit_instance inst(memory_module(s.maximum));
      for (const step& st : s.steps) {
         auto r = inst.call("grow", {i32(static_cast<uint32_t>(st.delta))});
         ASSERT_TRUE(r);
         EXPECT_EQ(static_cast<int32_t>(r->as_u32()), st.result);
         EXPECT_EQ(r->value >> 32, 0u);
         EXPECT_EQ(inst.call("size")->as_u32(), static_cast<uint32_t>(st.pages_after));
      }
   }
}

TEST(zul_vm_jit_runtime, shrunk_pages_are_inaccessible_and_come_back_zeroed) {
   jit_instance inst(memory_module(0));
   const uint32_t in_third_page = 2 * 65536 + 5;
   inst.call("poke", {i32(in_third_page)});
   EXPECT_EQ(inst.call("peek", {i32(in_third_page)})->as_u32(), 0xABu);
   inst.call("grow", {i32(static_cast<uint32_t>(-2))});
   EXPECT_EQ(error_of([&] { inst.call("peek", {i32(in_third_page)}); }), "wasm memory out-of-bounds");
   inst.call("grow", {i32(2)});
   EXPECT_EQ(inst.call("peek", {i32(in_third_page)})->as_u32(), 0u);
}

TEST(zul_vm_jit_runtime, globals_keep_their_bits) {
   // a mutable f32 global and a mutable i64 global; "roundtrip" sets both from the
   // arguments and returns the f32 one.
   module_builder b;
   uint32_t t = b.type(functype({0x7d, 0x7e}, {0x7d}));
   b.export_function("roundtrip", b.add(t, {0x20, 0, 0x24, 0, 0x20, 1, 0x24, 1, 0x23, 0, 0x0b}));
   b.globals = cat({{2}, {0x7d, 1, 0x43, 0, 0, 0, 0, 0x0b}, {0x7e, 1, 0x42, 0, 0x0b}});
   jit_instance inst(b.build());
   for (uint32_t bits : {0x7FA00001u, 0xFF800001u, 0x3F800000u, 0x80000000u}) {
      SCOPED_TRACE(bits);
      auto r = inst.call("roundtrip", {f32(bits), i64(0xFFFFFFFF00000001ull)});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->kind, f32_kind);
      EXPECT_EQ(r->value, bits) << "same bits, upper half zero";
      EXPECT_EQ(inst.ctx->get_global(1).value, 0xFFFFFFFF00000001ull);
   }
}

TEST(zul_vm_jit_runtime, traps_end_the_run_with_their_texts) {
   module_builder b;
   uint32_t v = b.type(void_void);
   uint32_t ii = b.type(i32_i32);
   uint32_t other = b.type(functype({0x7e}, {}));
   uint32_t f_unreachable = b.add(v, {0x00, 0x0b});
   uint32_t f_target = b.add(ii, {0x20, 0, 0x0b});
   uint32_t f_other = b.add(other, {0x0b});
   // call_indirect of type (i32)->i32 with argument 7 on element "sel"
   b.export_function("indirect", b.add(ii, bytes{0x41, 7, 0x20, 0, 0x11, static_cast<uint8_t>(ii), 0, 0x0b}));
   b.export_function("unreachable", f_unreachable);
   uint32_t f_rec = static_cast<uint32_t>(b.functions.size());
   b.export_function("recurse", b.add(v, bytes{0x10, static_cast<uint8_t>(f_rec), 0x0b}));
   b.export_function("div", b.add(ii, {0x41, 1, 0x20, 0, 0x6d, 0x0b}));
   b.export_function("trunc", b.add(b.type(functype({0x7c}, {0x7e})), {0x20, 0, 0xb1, 0x0b}));
   // table of 3 elements: f_target, f_other, nothing
   b.table = {1, 0x70, 0, 3};
   b.elements = cat({{1}, {0, 0x41, 0, 0x0b}, {2}, uleb(f_target), uleb(f_other)});
   jit_instance inst(b.build());

   EXPECT_EQ(inst.call("indirect", {i32(0)})->as_u32(), 7u);
   struct trap_case {
      const char* name;
      std::string export_name;
      std::vector<operand_stack_elem> args;
      std::string expected;
   };
   const uint64_t minus_one = 0xBFF0000000000000ull, nan = 0x7FF8000000000000ull, minus_half = 0xBFE0000000000000ull;
   for (const trap_case& c : std::vector<trap_case>{
            {"unreachable", "unreachable", {}, "wasm interpreter exception: unreachable"},
            {"index past the table", "indirect", {i32(3)}, "wasm interpreter exception: call_indirect out of range"},
            {"negative index", "indirect", {i32(0xFFFFFFFFu)}, "wasm interpreter exception: call_indirect out of range"},
            {"empty element", "indirect", {i32(2)}, "wasm interpreter exception: call_indirect out of range"},
            {"other signature", "indirect", {i32(1)},
             "wasm interpreter exception: call_indirect incorrect function type"},
            {"endless recursion", "recurse", {}, "wasm interpreter exception: stack overflow"},
            {"division by zero", "div", {i32(0)}, "wasm memory exception: wasm memory out-of-bounds"},
            {"truncation of -1", "trunc", {f64(minus_one)},
             "wasm interpreter exception: Error, f64.convert_u/i64 overflow"},
            {"truncation of NaN", "trunc", {f64(nan)},
             "wasm interpreter exception: Error, f64.convert_u/i64 unrepresentable"},
        }) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(full_error_of([&] { inst.call(c.export_name, c.args); }), c.expected);
   }
   EXPECT_EQ(inst.call("trunc", {f64(minus_half)})->value, 0u);
   // the context stays usable after every trap
   EXPECT_EQ(inst.call("indirect", {i32(0)})->as_u32(), 7u);
}

TEST(zul_vm_jit_runtime, host_failures_reach_the_caller_unchanged) {
   module_builder b;
   uint32_t v = b.type(void_void);
   uint32_t ii = b.type(i32_i32);
   b.import_function("env", "fail", v);
   b.import_function("env", "twice", ii);
   b.export_function("fail", b.add(v, {0x10, 0, 0x0b}));
   b.export_function("twice", b.add(ii, {0x20, 0, 0x10, 1, 0x41, 1, 0x6a, 0x0b}));
   b.export_function("direct", 1);
   jit_instance inst(b.build());
   EXPECT_EQ(inst.call("twice", {i32(20)})->as_u32(), 41u);
   EXPECT_EQ(inst.call("direct", {i32(21)})->as_u32(), 42u) << "an exported import is called without generated code";
   try {
      inst.call("fail");
      ADD_FAILURE() << "no exception";
   } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "host failure");
   }
   EXPECT_EQ(inst.call("twice", {i32(1)})->as_u32(), 3u);
}

TEST(zul_vm_jit_runtime, host_arguments_arrive_in_order_and_results_are_narrowed) {
   static std::vector<uint64_t> seen;
   static const bool registered = [] {
      auto& m = test_rhf::mappings::get();
      m.register_mapping("env", "mix",
                         [](test_host*, test_converter& tc) {
                            seen.clear();
                            for (int i = 0; i < 3; ++i)
                               seen.push_back(tc.ei.pop().value);
                            tc.ei.push(operand_stack_elem{i32_kind, 0xFFFFFFFF00000005ull});
                         },
                         {{0x7f, 0x7e, 0x7c}, {0x7f}});
      return true;
   }();
   (void)registered;
   module_builder b;
   uint32_t mix = b.type(functype({0x7f, 0x7e, 0x7c}, {0x7f}));
   uint32_t out = b.type(functype({}, {0x7e}));
   b.import_function("env", "mix", mix);
   // i32 1, i64 2, f64 bits 3; extend the i32 result unsigned so the upper half shows
   b.export_function("f", b.add(out, cat({{0x41, 1, 0x42, 2, 0x44}, {3, 0, 0, 0, 0, 0, 0, 0}, {0x10, 0, 0xad, 0x0b}})));
   jit_instance inst(b.build());
   EXPECT_EQ(inst.call("f")->value, 5u) << "the i32 result comes back with its upper half cleared";
   EXPECT_EQ(seen, (std::vector<uint64_t>{3, 2, 1})) << "popped last argument first";
}

TEST(zul_vm_jit_runtime, deep_recursion_runs_on_a_stack_of_its_own) {
   // f(n) = n == 0 ? 0 : f(n - 1) + 1, with a large call budget
   module_builder b;
   uint32_t ii = b.type(i32_i32);
   b.export_function("f", b.add(ii, {0x20, 0, 0x04, 0x7f, 0x20, 0, 0x41, 1, 0x6b, 0x10, 0, 0x41, 1, 0x6a, 0x05, 0x41,
                                      0, 0x0b, 0x0b}));
   const uint32_t depth = 200000;
   jit_instance inst(b.build(), depth);
   EXPECT_EQ(inst.call("f", {i32(depth - 1)})->as_u32(), depth - 1);
   EXPECT_EQ(error_of([&] { inst.call("f", {i32(depth)}); }), "stack overflow");
   EXPECT_EQ(inst.call("f", {i32(10)})->as_u32(), 10u);
}

// Host functions run on the contract's stack, below its deepest frame: the separate stack
// must leave them room however deep the contract went.
TEST(zul_vm_jit_runtime, host_function_at_the_deepest_frame_has_stack_room) {
   static int deep_calls = 0;
   static const bool registered = [] {
      test_rhf::mappings::get().register_mapping(
         "env", "deep_stack",
         [](test_host*, test_converter&) {
            char buf[256 * 1024];
            std::memset(buf, 0x5a, sizeof buf);
            asm volatile("" : : "r"(buf) : "memory"); // keep every byte written
            ++deep_calls;
         },
         {{}, {}});
      return true;
   }();
   (void)registered;
   // f(n) = n == 0 ? (deep_stack(), 0) : 0 + ... + 0 + f(n - 1), with 1000 zeros waiting on the
   // operand stack across the call: every frame is as large as the stack estimate allows for.
   const int zeros = 1000;
   bytes body = {0x20, 0, 0x04, 0x7f};
   for (int i = 0; i < zeros; ++i)
      body.insert(body.end(), {0x41, 0});
   body.insert(body.end(), {0x20, 0, 0x41, 1, 0x6b, 0x10, 1});
   body.insert(body.end(), zeros, 0x6a);
   body.insert(body.end(), {0x05, 0x10, 0, 0x41, 0, 0x0b, 0x0b});
   module_builder b;
   b.import_function("env", "deep_stack", b.type(void_void));
   b.export_function("f", b.add(b.type(i32_i32), body));
   // The host call takes the last level of the budget: f(budget - 2) is the deepest run.
   for (uint32_t budget : {1000u, 251u}) { // the separate stack; the thread's own stack
      SCOPED_TRACE(budget);
      jit_instance inst(b.build(), budget);
      deep_calls = 0;
      EXPECT_EQ(inst.call("f", {i32(budget - 2)})->as_u32(), 0u);
      EXPECT_EQ(deep_calls, 1);
      EXPECT_EQ(error_of([&] { inst.call("f", {i32(budget - 1)}); }), "stack overflow");
      EXPECT_EQ(deep_calls, 1);
   }
}

TEST(zul_vm_jit_runtime, profiling_and_plain_contexts_agree) {
   module_builder b;
   uint32_t ii = b.type(i32_i32);
   b.import_function("env", "twice", ii);
   // twice(x) as f32, sqrt, back to i32 through a trapping truncation
   b.export_function("f", b.add(ii, {0x20, 0, 0x10, 0, 0xb2, 0x91, 0xa8, 0x0b}));
   bytes code = b.build();
   jit_instance plain(code);
   jit_instance_t<true> profiled(code);
   for (uint32_t x : {0u, 2u, 8u, 50u, 0x3FFFFFFFu}) {
      SCOPED_TRACE(x);
      EXPECT_EQ(plain.call("f", {i32(x)})->value, profiled.call("f", {i32(x)})->value);
   }
   // twice(0x7FFFFFFF) is negative: the square root is a NaN and the truncation traps
   std::string plain_trap = error_of([&] { plain.call("f", {i32(0x7FFFFFFFu)}); });
   EXPECT_EQ(plain_trap, "Error, f32.convert_s/i32 unrepresentable");
   EXPECT_EQ(error_of([&] { profiled.call("f", {i32(0x7FFFFFFFu)}); }), plain_trap);
   EXPECT_EQ(profiled.ctx->top_frame, nullptr);
   EXPECT_EQ(profiled.ctx->bottom_frame, nullptr);
}

TEST(zul_vm_jit_runtime, native_stack_need_decides_the_separate_stack) {
   struct need {
      uint64_t frame_slots;
      uint32_t budget;
      std::size_t args;
      std::size_t bytes;
   };
   for (const need& n : std::vector<need>{
            {0, 0, 0, 2 * 1 * 8 + 32},
            {1, 251, 3, 3 * 252 * 8 + 56},
            {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, 3, SIZE_MAX / 2}, // saturates instead of wrapping
        }) {
      EXPECT_EQ(jit::native_stack_bytes(n.frame_slots, n.budget, n.args), n.bytes);
   }
   // The largest need that still runs on the thread's own stack is exactly 4 MiB.
   EXPECT_EQ(jit::native_stack_bytes(0, 131071, 0) + 0, std::size_t(16) * 131072 + 32);
   EXPECT_LE(jit::native_stack_bytes(0, 262141, 0), jit::own_stack_limit);
   EXPECT_GT(jit::native_stack_bytes(0, 262142, 0), jit::own_stack_limit);
}

} // namespace
