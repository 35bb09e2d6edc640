// The code unit: section placement in one buffer, symbol names, stack-size records and the
// compile limits that end the compile process.

#include "code_unit_layout.hpp"
#include "oc_harness.hpp"
#include "tier_environment.hpp"

#include <gtest/gtest.h>

namespace {

namespace oc = korvo::chain::zulvmoc;
using oc::LLVMJIT::code_unit_buffer;

TEST(code_unit_buffer, places_sections_in_order_at_their_alignment) {
   code_unit_buffer b;
   b.reserve(64);
   uint8_t* code = b.allocate_code(5, 16);
   uint8_t* data = b.allocate_data(8, 8, ".rodata", true);
   uint8_t* cst = b.allocate_data(4, 16, ".rodata.cst16", true);
   EXPECT_EQ(code, b.unit().data());
   EXPECT_EQ(data, b.unit().data() + 8);
   EXPECT_EQ(cst, b.unit().data() + 16);
   b.finalize();
   EXPECT_EQ(b.unit().size(), 20u) << "trailing reserved bytes are dropped";
}

TEST(code_unit_buffer, side_tables_never_reach_the_unit) {
   code_unit_buffer b;
   b.reserve(32);
   uint8_t* eh = b.allocate_data(24, 8, ".eh_frame", true);
   uint8_t* sizes = b.allocate_data(9, 1, ".stack_sizes", false);
   EXPECT_EQ(eh, b.eh_frame().data());
   ASSERT_EQ(b.stack_size_sections().size(), 1u);
   EXPECT_EQ(sizes, b.stack_size_sections()[0].data());
   b.finalize();
   EXPECT_TRUE(b.unit().empty());
}

TEST(code_unit_buffer, refuses_what_the_unit_cannot_hold) {
   struct refusal {
      const char*                         name;
      std::function<void(code_unit_buffer&)> allocate;
      const char*                         message;
   };
   for (const refusal& r : std::vector<refusal>{
            {"alignment 32", [](code_unit_buffer& b) { b.allocate_code(4, 32); },
             "dozi assert: alignment <= alignof(std::max_align_t)"},
            {"writable data", [](code_unit_buffer& b) { b.allocate_data(4, 4, ".data", false); },
             "dozi assert: isReadOnly"},
            {"past the reservation", [](code_unit_buffer& b) { b.allocate_code(17, 1); },
             "dozi assert: start + size <= unit.size()"},
            {"alignment pushes past the end", [](code_unit_buffer& b) {
                b.allocate_code(1, 1);
                b.allocate_data(16, 16, ".rodata", true);
             },
             "dozi assert: start + size <= unit.size()"}}) {
      code_unit_buffer b;
      b.reserve(16);
      b.allocate_code(code_unit_buffer::reserve_slack, 1); // only the announced 16 bytes remain
      try {
         r.allocate(b);
         ADD_FAILURE() << r.name << " was accepted";
      } catch (const std::runtime_error& e) {
         EXPECT_STREQ(e.what(), r.message) << r.name;
      }
   }
}

TEST(symbol_names, function_indices_come_from_the_name) {
   struct name_case {
      const char* name;
      bool        parsed;
      uint64_t    index;
   };
   for (const name_case& c : std::vector<name_case>{{"wasmFunc17", true, 17},
                                                    {"wasmFunc", true, 0},
                                                    {"wasmFunc3x", true, 3},
                                                    {"wasmTable", false, 99},
                                                    {"wasmfunc3", false, 99},
                                                    {"", false, 99}}) {
      uint64_t index = 99;
      EXPECT_EQ(oc::LLVMJIT::getFunctionIndexFromExternalName(c.name, index), c.parsed) << c.name;
      EXPECT_EQ(index, c.index) << c.name;
   }
   EXPECT_STREQ(oc::LLVMJIT::getTableSymbolName(), "wasmTable");
}

TEST(stack_sizes, records_are_read_while_eight_bytes_remain) {
   const std::vector<uint8_t> records = {0, 0, 0, 0, 0, 0, 0, 0, 0x10,         // 16
                                         1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x01,   // 128
                                         2, 0, 0, 0, 0, 0, 0, 0, 0x00,         // 0
                                         0, 0, 0};                            // fewer than 8: ignored
   EXPECT_EQ(oc::LLVMJIT::parseStackSizes(records), (std::vector<uint64_t>{16, 128, 0}));
   const std::vector<uint8_t> no_size = {0, 0, 0, 0, 0, 0, 0, 0};
   try {
      oc::LLVMJIT::parseStackSizes(no_size);
      ADD_FAILURE() << "a record without its size was accepted";
   } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "dozi assert: offset_before_read != offset");
   }
}

IR::Module decode(const std::vector<uint8_t>& wasm) {
   auto module = oc::decode_for_compile(wasm);
   if (!module) throw std::runtime_error("module does not decode");
   return std::move(*module);
}

constexpr uint64_t none = ~uint64_t(0);

TEST(instantiate, offsets_cover_every_defined_function_and_no_import) {
   auto wasm = oc_test::assemble(R"((module
      (import "env" "korvo_exit" (func (param i32)))
      (import "korvo_injection" "_korvo_f32_add" (func (param f32 f32) (result f32)))
      (func $a) (func $b (result i32) i32.const 1) (func $c (param i64) (result i64) local.get 0)))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   oc_test::register_soft_float_intrinsics();
   IR::Module                      module = decode(*wasm);
   oc::LLVMJIT::compiled_code_unit unit = oc::LLVMJIT::instantiateModule(module, none, none);
   ASSERT_EQ(unit.function_offsets.size(), 3u);
   for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(unit.function_offsets.count(i)) << i;
      EXPECT_LT(unit.function_offsets[i], unit.code.size());
   }
   EXPECT_EQ(unit.table_offset, 0u) << "no table";
}

TEST(instantiate, table_lies_in_the_unit) {
   auto wasm = oc_test::assemble(R"((module (table 3 funcref) (func $f) (elem (i32.const 2) $f)))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   IR::Module                      module = decode(*wasm);
   oc::LLVMJIT::compiled_code_unit unit = oc::LLVMJIT::instantiateModule(module, none, none);
   EXPECT_NE(unit.table_offset, 0u);
   EXPECT_LE(unit.table_offset + 3 * 16, unit.code.size());
}

TEST(instantiate, unknown_imports_and_imported_globals_are_refused) {
   auto unknown = oc_test::assemble(R"((module (import "env" "no_such_host_function" (func))))");
   if (!unknown) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   EXPECT_THROW(oc::LLVMJIT::instantiateModule(decode(*unknown), none, none), std::out_of_range);
   auto global = oc_test::assemble(R"((module (import "env" "g" (global i32)) (func (result i32) global.get 0)))");
   try {
      oc::LLVMJIT::instantiateModule(decode(*global), none, none);
      ADD_FAILURE() << "an imported global was compiled";
   } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "dozi assert: module.globals.imports.empty()");
   }
}

const char* calling_module = R"((module (func $leaf (param i32) (result i32) local.get 0)
   (func (export "f") (param i32) (result i32) local.get 0 call $leaf i32.const 1 i32.add)))";

TEST(instantiate_limits, code_of_the_limit_size_ends_the_compile) {
   auto wasm = oc_test::assemble(calling_module);
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   const uint64_t size = oc::LLVMJIT::instantiateModule(decode(*wasm), none, none).code.size();
   EXPECT_EQ(oc::LLVMJIT::instantiateModule(decode(*wasm), none, size + 1).code.size(), size);
   EXPECT_EXIT(oc::LLVMJIT::instantiateModule(decode(*wasm), none, size), ::testing::ExitedWithCode(1), "");
}

TEST(instantiate_limits, a_frame_over_the_limit_ends_the_compile) {
   auto wasm = oc_test::assemble(calling_module);
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   // The caller's frame keeps the stack aligned around its call: at least 8 bytes.
   EXPECT_EXIT(oc::LLVMJIT::instantiateModule(decode(*wasm), 0, none), ::testing::ExitedWithCode(1), "");
   EXPECT_EQ(oc::LLVMJIT::instantiateModule(decode(*wasm), 64, none).function_offsets.size(), 2u);
}

TEST(instantiate_limits, a_huge_frame_is_refused_by_the_fixed_limit) {
   // 3000 loaded values live across a call cannot all stay in registers: a frame of ~24 KiB.
   std::string wat = "(module (memory 1) (func $g (result i64) i32.const 0 i64.load) (func (export \"f\") (result i64) (local";
   for (int i = 0; i < 3000; ++i) wat += " i64";
   wat += ")";
   for (int i = 0; i < 3000; ++i) wat += " i32.const " + std::to_string(8 * i) + " i64.load local.set " + std::to_string(i);
   // Each step needs the call's result, so none of the values can be combined before it.
   wat += " call $g";
   for (int i = 0; i < 3000; ++i) wat += " local.get " + std::to_string(i) + " i64.add i64.const 1 i64.rotl";
   wat += "))";
   auto wasm = oc_test::assemble(wat);
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   // The request asks for no limit; the tier's own 16 KiB still applies.
   EXPECT_EXIT(oc::generate_code(*wasm, none, none), ::testing::ExitedWithCode(1), "");
   EXPECT_EQ(oc::LLVMJIT::instantiateModule(decode(*wasm), 1 << 20, none).function_offsets.size(), 2u)
       << "the frame is under a larger limit";
}

TEST(code_unit, records_what_each_compiled_function_returns) {
   auto wasm = oc_test::assemble(R"((module (func) (func (result i32) i32.const 1) (func (result i64) i64.const 2)
      (func (result f32) f32.const 3) (func (result f64) f64.const 4)))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   const auto unit = oc::LLVMJIT::instantiateModule(decode(*wasm), none, none);
   using R = IR::ResultType;
   EXPECT_EQ(unit.function_results,
             (std::map<uint32_t, R>{{0, R::none}, {1, R::i32}, {2, R::i64}, {3, R::f32}, {4, R::f64}}));
}

} // namespace

namespace {

TEST(print_module, numbers_its_files_per_process) {
   auto wasm = oc_test::assemble("(module (func (export \"f\")))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   char dir[] = "/tmp/oc_print_XXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   const std::string base = std::string(dir) + "/m";
   IR::Module module = decode(*wasm);
   oc::LLVMJIT::printEmittedModule(module, base.c_str());
   oc::LLVMJIT::printEmittedModule(module, base.c_str());
   for (const char* name : {"/m0.ll", "/m1.ll"}) {
      std::ifstream in(std::string(dir) + name);
      std::string   text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("@wasmFunc0()"), std::string::npos) << name << ":\n" << text;
      std::remove((std::string(dir) + name).c_str());
   }
   rmdir(dir);
}

} // namespace
