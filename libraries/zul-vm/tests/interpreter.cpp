// The interpreter: code format, calls, branches, memory, traps and host calls.

#include "interp_helpers.hpp"

#include <korvo/vm/profile_instr_map.hpp>

#include <gtest/gtest.h>

using namespace korvo::vm;
using namespace zul_test;

namespace {

const bytes void_void = functype({}, {});
const bytes i32_i32 = functype({0x7f}, {0x7f});
const bytes i32i32_i32 = functype({0x7f, 0x7f}, {0x7f});

bytes one_export(bytes type, bytes code, std::vector<std::pair<uint32_t, uint8_t>> locals = {}, bool memory = false) {
   module_builder b;
   uint32_t t = b.type(type);
   b.export_function("f", b.add(t, code, locals));
   if (memory)
      b.memory = {1, 0, 1};
   return b.build();
}

std::string trap_of(instance& inst, const std::string& name, std::vector<operand_stack_elem> args = {}) {
   return full_error_of([&] { inst.call(name, args); });
}

TEST(zul_vm_interpreter, cells_of_if_else) {
   // i32.const 0, if, nop, else, nop, end, end
   instance inst(one_export(void_void, {0x41, 0, 0x04, 0x40, 0x01, 0x05, 0x01, 0x0b, 0x0b}));
   const function_body& fb = inst.backend->get_module().code[0];
   auto* cells = static_cast<opcode_cell*>(fb.entry);
   ASSERT_EQ(fb.size, 6u);
   EXPECT_EQ(cells[0].tag, opcodes::i32_const);
   EXPECT_EQ(cells[1].tag, opcodes::if_);
   EXPECT_EQ(cells[1].payload.br.target, 4u);
   EXPECT_EQ(cells[3].tag, opcodes::else_);
   EXPECT_EQ(cells[3].payload.br.target, 5u);
   EXPECT_EQ(cells[5].tag, opcodes::return_);
   EXPECT_FALSE(inst.call("f").has_value());
}

TEST(zul_vm_interpreter, br_table_data_lives_in_reserved_cells) {
   // block, i32.const 0, br_table (no labels) default 0, end, nop, end
   instance none(one_export(void_void, {0x02, 0x40, 0x41, 0, 0x0e, 0, 0, 0x0b, 0x01, 0x0b}));
   auto* cells = static_cast<opcode_cell*>(none.backend->get_module().code[0].entry);
   EXPECT_EQ(cells[1].tag, opcodes::br_table);
   EXPECT_EQ(cells[1].payload.br_table.reserved_cells, 2u);
   EXPECT_EQ(reinterpret_cast<char*>(cells[1].payload.br_table.entries), reinterpret_cast<char*>(&cells[2]));
   EXPECT_EQ(cells[1].payload.br_table.entries[0].target, 4u) << "the default entry sits in the first reserved cell";
   EXPECT_EQ(cells[4].tag, opcodes::nop) << "the next instruction follows the reserved cells";
   none.call("f");
   // three labels: 32 bytes of entries in three reserved cells
   instance three(one_export(void_void, {0x02, 0x40, 0x41, 0, 0x0e, 3, 0, 0, 0, 0, 0x0b, 0x01, 0x0b}));
   auto* c3 = static_cast<opcode_cell*>(three.backend->get_module().code[0].entry);
   EXPECT_EQ(c3[1].payload.br_table.reserved_cells, 3u);
   EXPECT_EQ(c3[5].tag, opcodes::nop);
   three.call("f");
}

TEST(zul_vm_interpreter, return_in_a_nested_block_drops_everything_above_the_frame) {
   // (i32) -> i32: local.get 0, block, i32.const 7, i32.const 9, return, end, drop, i32.const 0, end
   instance inst(one_export(i32_i32, {0x20, 0, 0x02, 0x40, 0x41, 7, 0x41, 9, 0x0f, 0x0b, 0x1a, 0x41, 0, 0x0b}));
   auto* cells = static_cast<opcode_cell*>(inst.backend->get_module().code[0].entry);
   EXPECT_EQ(cells[3].tag, opcodes::br);
   EXPECT_EQ(cells[3].payload.br.drop_keep, 0x80000003u) << "three operands above the frame, the top one carried";
   EXPECT_EQ(inst.call("f", {i32(1)})->as_u32(), 9u);
   EXPECT_EQ(inst.ctx->get_operand_stack().size(), 0u);
}

TEST(zul_vm_interpreter, code_region_is_page_aligned_and_functions_are_contiguous) {
   module_builder b;
   uint32_t t = b.type(void_void);
   b.add(t, {0x0b});
   b.export_function("g", b.add(t, {0x02, 0x40, 0x41, 1, 0x1a, 0x0b, 0x0b}));
   instance inst(b.build());
   module& m = inst.backend->get_module();
   auto* first = static_cast<opcode_cell*>(m.code[0].entry);
   EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % system_page_size(), 0u);
   EXPECT_EQ(m.code[0].size, 1u);
   EXPECT_EQ(m.code[1].entry, first + 1);
   EXPECT_EQ(m.code[1].size, 3u) << "block and both ends write no cell";
   EXPECT_EQ(m.allocator.code_base(), first);
   EXPECT_EQ(m.allocator.code_size() % system_page_size(), 0u);
}

TEST(zul_vm_interpreter, instruction_map_points_cells_back_at_module_bytes) {
   module_builder b;
   uint32_t t = b.type(void_void);
   b.add(t, {0x0b});
   b.add(t, {0x41, 1, 0x1a, 0x0b});
   bytes code = b.build();
   instance inst(code);
   const profile_instr_map& map = inst.backend->get_instr_map();
   const module& m = inst.backend->get_module();
   EXPECT_EQ(map.code_base, m.code[0].entry);
   EXPECT_EQ(map.code_size, 24u * (m.code[0].size + m.code[1].size));
   EXPECT_EQ(map.entries.size(), 2u + 1u + 3u) << "one per function and one per instruction";
   // The second function's i32.const cell maps to the i32.const byte of the module.
   auto* cells = static_cast<opcode_cell*>(m.code[1].entry);
   auto offset = map.translate(&cells[0]);
   ASSERT_TRUE(offset.has_value());
   EXPECT_EQ(code[*offset], 0x41);
   EXPECT_EQ(code[*map.translate(&cells[1])], 0x1a);
   EXPECT_FALSE(map.translate(reinterpret_cast<const char*>(map.code_base) + map.code_size).has_value());
}

TEST(zul_vm_interpreter, arithmetic_and_result_kind) {
   instance inst(one_export(i32i32_i32, {0x20, 0, 0x20, 1, 0x6a, 0x0b}));
   auto r = inst.call("f", {i32(40), i32(2)});
   ASSERT_TRUE(r);
   EXPECT_EQ(r->kind, i32_kind);
   EXPECT_EQ(r->as_u32(), 42u);
}

struct trap_case {
   const char* name;
   bytes code; ///< (i32, i32) -> i32 over locals 0 and 1, or i64 forms
   bytes type;
   std::vector<operand_stack_elem> args;
   std::string expected; ///< trap "<category>: <detail>", or "" and a result
   uint64_t result = 0;
};

TEST(zul_vm_interpreter, integer_division_rules) {
   const bytes i64i64_i64 = functype({0x7e, 0x7e}, {0x7e});
   auto bin = [](uint8_t op) { return bytes{0x20, 0, 0x20, 1, op, 0x0b}; };
   std::vector<trap_case> cases = {
       {"i32.div_s by 0", bin(0x6d), i32i32_i32, {i32(1), i32(0)}, "wasm interpreter exception: i32.div_s divide by zero"},
       {"i32.div_s overflow", bin(0x6d), i32i32_i32, {i32(0x80000000), i32(0xFFFFFFFF)},
        "wasm interpreter exception: i32.div_s traps when I32_MAX/-1"},
       {"i32.div_s 0/0 reports the divisor", bin(0x6d), i32i32_i32, {i32(0), i32(0)},
        "wasm interpreter exception: i32.div_s divide by zero"},
       {"i32.rem_s min by -1", bin(0x6f), i32i32_i32, {i32(0x80000000), i32(0xFFFFFFFF)}, "", 0},
       {"i32.rem_s sign of a", bin(0x6f), i32i32_i32, {i32(static_cast<uint32_t>(-7)), i32(2)}, "", 0xFFFFFFFF},
       {"i32.div_u by 0", bin(0x6e), i32i32_i32, {i32(1), i32(0)}, "wasm interpreter exception: i32.div_u divide by zero"},
       {"i32.rem_u by 0", bin(0x70), i32i32_i32, {i32(1), i32(0)}, "wasm interpreter exception: i32.rem_u divide by zero"},
       {"i32.shl by 33", bin(0x74), i32i32_i32, {i32(1), i32(33)}, "", 2},
       {"i32.rotr", bin(0x78), i32i32_i32, {i32(1), i32(1)}, "", 0x80000000},
       {"i64.div_s overflow", bin(0x7f), i64i64_i64, {i64(0x8000000000000000ull), i64(~0ull)},
        "wasm interpreter exception: i64.div_s traps when I64_MAX/-1"},
       {"i64.rem_s min by -1", bin(0x81), i64i64_i64, {i64(0x8000000000000000ull), i64(~0ull)}, "", 0},
       {"i64.rem_u by 0", bin(0x82), i64i64_i64, {i64(1), i64(0)}, "wasm interpreter exception: i64.rem_u divide by zero"},
       {"i64.div_u by 0", bin(0x80), i64i64_i64, {i64(1), i64(0)}, "wasm interpreter exception: i64.div_u divide by zero"},
       {"i64.rotr by 64", bin(0x8a), i64i64_i64, {i64(0x1234), i64(64)}, "", 0x1234},
   };
   for (const auto& c : cases) {
      instance inst(one_export(c.type, c.code));
      std::optional<operand_stack_elem> r;
      EXPECT_EQ(full_error_of([&] { r = inst.call("f", c.args); }), c.expected) << c.name;
      if (c.expected.empty()) {
         ASSERT_TRUE(r) << c.name;
         EXPECT_EQ(r->value, c.result) << c.name;
      }
      EXPECT_EQ(inst.ctx->get_operand_stack().size(), 0u) << c.name << ": the stack is restored";
      EXPECT_EQ(inst.ctx->get_call_depth(), 0u) << c.name;
   }
}

TEST(zul_vm_interpreter, br_table_clamps_to_default_and_carries_values) {
   // Three nested i32 blocks; br_table carries 10 to one of them, each adds its own number.
   bytes code = {0x02, 0x7f, 0x02, 0x7f, 0x02, 0x7f, 0x41, 10, 0x20, 0, 0x0e, 2, 0, 1, 2, 0x0b,
                 0x41, 1, 0x6a, 0x0f, 0x0b, 0x41, 2, 0x6a, 0x0f, 0x0b, 0x41, 3, 0x6a, 0x0b};
   instance inst(one_export(i32_i32, code));
   EXPECT_EQ(inst.call("f", {i32(0)})->as_u32(), 11u);
   EXPECT_EQ(inst.call("f", {i32(1)})->as_u32(), 12u);
   EXPECT_EQ(inst.call("f", {i32(2)})->as_u32(), 13u) << "index n takes the default";
   EXPECT_EQ(inst.call("f", {i32(0xFFFFFFFF)})->as_u32(), 13u);
}

TEST(zul_vm_interpreter, branch_drops_values_below_the_carried_one) {
   // block (result i32) i32.const 1, i32.const 2, i32.const 3, br 0 end, with i32.add after a block of
   // an outer value: the outer value survives.
   bytes code = {0x41, 50, 0x02, 0x7f, 0x41, 1, 0x41, 2, 0x41, 3, 0x0c, 0, 0x0b, 0x6a, 0x0b};
   instance inst(one_export(functype({}, {0x7f}), code));
   EXPECT_EQ(inst.call("f")->as_u32(), 53u);
}

TEST(zul_vm_interpreter, loops_and_locals) {
   // sum 1..n: loop with br_if
   bytes code = {0x03, 0x40, 0x20, 1, 0x20, 0, 0x6a, 0x21, 1, 0x20, 0, 0x41, 1, 0x6b, 0x22, 0,
                 0x0d, 0, 0x0b, 0x20, 1, 0x0b};
   instance inst(one_export(i32_i32, code, {{1, 0x7f}}));
   EXPECT_EQ(inst.call("f", {i32(100)})->as_u32(), 5050u);
}

TEST(zul_vm_interpreter, call_depth_limit) {
   // f(n): if n == 0 return 0 else return f(n - 1) + 1
   module_builder b;
   uint32_t t = b.type(i32_i32);
   b.export_function("f", b.add(t, {0x20, 0, 0x45, 0x04, 0x7f, 0x41, 0, 0x05, 0x20, 0, 0x41, 1, 0x6b, 0x10, 0, 0x41, 1,
                                    0x6a, 0x0b, 0x0b}));
   instance inst(b.build(), 10);
   EXPECT_EQ(inst.call("f", {i32(9)})->as_u32(), 9u) << "the entry frame and nine nested calls fit ten frames";
   EXPECT_EQ(trap_of(inst, "f", {i32(10)}), "wasm vector out of bounds: vector read out of bounds");
   EXPECT_EQ(inst.ctx->get_call_depth(), 0u);
   instance deep(b.build(), 100000);
   EXPECT_EQ(deep.call("f", {i32(99998)})->as_u32(), 99998u) << "frames grow in chunks up to the limit";
}

TEST(zul_vm_interpreter, linear_memory_bounds_fault_into_an_error) {
   bytes load = {0x20, 0, 0x28, 2, 0, 0x0b};
   instance inst(one_export(i32_i32, load, {}, true));
   EXPECT_EQ(inst.call("f", {i32(65532)})->as_u32(), 0u);
   EXPECT_EQ(trap_of(inst, "f", {i32(65533)}), "wasm memory exception: wasm memory out-of-bounds");
   EXPECT_EQ(trap_of(inst, "f", {i32(0xFFFFFFFF)}), "wasm memory exception: wasm memory out-of-bounds");
   bytes store = {0x20, 0, 0x41, 1, 0x36, 2, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x41, 0, 0x0b};
   instance far(one_export(i32_i32, store, {}, true));
   EXPECT_EQ(trap_of(far, "f", {i32(0xFFFFFFFF)}), "wasm memory exception: wasm memory out-of-bounds");
   EXPECT_EQ(signal_dest.load(), nullptr) << "the jump point is restored";
}

TEST(zul_vm_interpreter, memory_grow_rules) {
   bytes grow = {0x20, 0, 0x40, 0, 0x0b};
   instance inst(one_export(i32_i32, grow, {}, true));
   inst.ctx->set_max_pages(3);
   EXPECT_EQ(inst.call("f", {i32(0)})->as_u32(), 1u);
   EXPECT_EQ(inst.call("f", {i32(3)})->as_u32(), 0xFFFFFFFFu) << "past max_pages";
   EXPECT_EQ(inst.call("f", {i32(2)})->as_u32(), 1u);
   EXPECT_EQ(inst.memory->get_current_page(), 3);
   EXPECT_EQ(inst.call("f", {i32(static_cast<uint32_t>(-2))})->as_u32(), 3u) << "a negative delta shrinks";
   EXPECT_EQ(inst.memory->get_current_page(), 1);
   EXPECT_EQ(inst.call("f", {i32(static_cast<uint32_t>(-2))})->as_u32(), 0xFFFFFFFFu);
   EXPECT_EQ(inst.call("f", {i32(static_cast<uint32_t>(-1))})->as_u32(), 1u);
   EXPECT_EQ(inst.memory->get_current_page(), 0);
   module_builder b;
   uint32_t t = b.type(i32_i32);
   b.export_function("f", b.add(t, grow));
   b.memory = {1, 1, 1, 2};
   instance bounded(b.build());
   EXPECT_EQ(bounded.call("f", {i32(2)})->as_u32(), 0xFFFFFFFFu) << "past the declared maximum";
   EXPECT_EQ(bounded.call("f", {i32(1)})->as_u32(), 1u);
}

TEST(zul_vm_interpreter, reset_gives_a_fresh_instance) {
   module_builder b;
   uint32_t t = b.type(i32_i32);
   b.memory = {1, 0, 1};
   b.globals = {1, 0x7f, 1, 0x41, 5, 0x0b};
   // f(x): store x at 100, grow by 1, set global to x, return load 0 (data byte)
   b.export_function("f", b.add(t, {0x41, 50, 0x20, 0, 0x36, 2, 0, 0x41, 1, 0x40, 0, 0x1a, 0x20, 0, 0x24, 0, 0x41,
                                    0, 0x28, 2, 0, 0x0b}));
   b.export_function("g", b.add(t, {0x23, 0, 0x41, 50, 0x28, 2, 0, 0x6a, 0x0b}));
   b.data = {1, 0, 0x41, 0, 0x0b, 1, 7};
   instance inst(b.build());
   EXPECT_EQ(inst.call("f", {i32(9)})->as_u32(), 7u);
   EXPECT_EQ(inst.call("g", {i32(0)})->as_u32(), 18u);
   EXPECT_EQ(inst.memory->get_current_page(), 2);
   inst.backend->initialize(*inst.ctx, &inst.host);
   EXPECT_EQ(inst.memory->get_current_page(), 1);
   EXPECT_EQ(inst.call("g", {i32(0)})->as_u32(), 5u) << "memory and globals are back to their initial values";
}

TEST(zul_vm_interpreter, instantiation_errors) {
   module_builder small;
   small.memory = {1, 0, 2};
   small.data = {1, 0, 0x41, 0, 0x0b, 1, 7};
   small.type(void_void);
   EXPECT_EQ(full_error_of([&] {
                instance inst(small.build());
             }),
             "");
   {
      register_test_host_functions();
      instance::backend_t be(small.build().data(), small.build().size());
      instance::backend_t::context_t ctx;
      wasm_allocator mem;
      ctx.set_wasm_allocator(&mem);
      ctx.set_max_pages(1);
      EXPECT_EQ(full_error_of([&] { be.initialize(ctx, nullptr); }),
                "wasm allocation failed: Cannot allocate initial linear memory.");
   }
   module_builder end_of_memory;
   end_of_memory.memory = {1, 0, 1};
   end_of_memory.data = cat({{1, 0, 0x41}, sleb(65535), {0x0b, 1, 7}});
   EXPECT_EQ(full_error_of([&] { instance inst(end_of_memory.build()); }), "");
   end_of_memory.data = cat({{1, 0, 0x41}, sleb(65536), {0x0b, 1, 7}});
   EXPECT_EQ(full_error_of([&] { instance inst(end_of_memory.build()); }), "wasm memory exception: data out of range");
   end_of_memory.data = {1, 0, 0x41, 0x7f, 0x0b, 0};
   EXPECT_EQ(full_error_of([&] { instance inst(end_of_memory.build()); }), "wasm memory exception: data out of range");

   module_builder elems;
   uint32_t t = elems.type(void_void);
   elems.add(t, {0x0b});
   elems.table = {1, 0x70, 0, 1};
   elems.elements = {1, 0, 0x41, 1, 0x0b, 1, 0};
   EXPECT_EQ(full_error_of([&] { instance inst(elems.build()); }), "wasm interpreter exception: elem out of range");
}

TEST(zul_vm_interpreter, call_indirect_checks) {
   module_builder b;
   uint32_t t0 = b.type(i32_i32);
   uint32_t t1 = b.type(void_void);
   uint32_t callee = b.add(t0, {0x20, 0, 0x41, 1, 0x6a, 0x0b});
   uint32_t other = b.add(t1, {0x0b});
   b.table = {1, 0x70, 0, 4};
   b.elements = {1, 0, 0x41, 0, 0x0b, 2, static_cast<uint8_t>(callee), static_cast<uint8_t>(other)};
   // f(i): call_indirect (type 0) (i32.const 41, i)
   b.export_function("f", b.add(t0, {0x41, 41, 0x20, 0, 0x11, 0, 0, 0x0b}));
   instance inst(b.build());
   EXPECT_EQ(inst.call("f", {i32(0)})->as_u32(), 42u);
   EXPECT_EQ(trap_of(inst, "f", {i32(1)}), "wasm interpreter exception: bad call_indirect type");
   EXPECT_EQ(trap_of(inst, "f", {i32(2)}), "wasm vector out of bounds: vector read out of bounds") << "an unfilled slot";
   EXPECT_EQ(trap_of(inst, "f", {i32(4)}), "wasm vector out of bounds: vector read out of bounds") << "past the table";
}

TEST(zul_vm_interpreter, host_calls) {
   module_builder b;
   uint32_t ti = b.type(i32_i32);
   uint32_t tl = b.type(functype({0x7e}, {}));
   uint32_t tv = b.type(void_void);
   b.import_function("env", "twice", ti);
   b.import_function("env", "record", tl);
   b.import_function("env", "fail", tv);
   b.export_function("f", b.add(ti, {0x20, 0, 0x10, 0, 0x41, 1, 0x6a, 0x0b}));
   b.export_function("r", b.add(b.type(functype({0x7e, 0x7e, 0x7e}, {})), {0x20, 1, 0x10, 1, 0x0b}));
   b.export_function("boom", b.add(tv, {0x41, 5, 0x10, 2, 0x1a, 0x0b}));
   b.export_function("twice", 0);
   instance inst(b.build());
   EXPECT_EQ(inst.call("f", {i32(20)})->as_u32(), 41u);
   EXPECT_EQ(inst.call("twice", {i32(4)})->as_u32(), 8u) << "an imported entry function is called directly";
   uint32_t r = inst.backend->get_module().get_exported_function("r");
   inst.ctx->execute(&inst.host, r, uint64_t(1), uint64_t(77), uint64_t(3));
   ASSERT_EQ(inst.host.seen.size(), 1u);
   EXPECT_EQ(inst.host.seen[0], 77u);
   EXPECT_THROW(inst.call("boom"), std::runtime_error);
   EXPECT_EQ(inst.ctx->get_operand_stack().size(), 0u);
   EXPECT_EQ(inst.ctx->get_call_depth(), 0u);
   EXPECT_EQ(signal_dest.load(), nullptr);
}

TEST(zul_vm_interpreter, entry_checks) {
   module_builder b;
   b.export_function("two", b.add(b.type(functype({0x7e, 0x7e}, {})), {0x0b}));
   b.export_function("mixed", b.add(b.type(functype({0x7e, 0x7f, 0x7e}, {})), {0x0b}));
   instance inst(b.build());
   auto& m = inst.backend->get_module();
   EXPECT_EQ(full_error_of([&] { inst.ctx->execute(&inst.host, 0xFFFFFFFFu, uint64_t(1), uint64_t(2), uint64_t(3)); }),
             "wasm interpreter exception: cannot execute function, function not found");
   EXPECT_EQ(full_error_of([&] {
                inst.ctx->execute(&inst.host, m.get_exported_function("two"), uint64_t(1), uint64_t(2), uint64_t(3));
             }),
             "wasm interpreter exception: wrong number of arguments");
   EXPECT_EQ(full_error_of([&] {
                inst.ctx->execute(&inst.host, m.get_exported_function("mixed"), uint64_t(1), uint64_t(2), uint64_t(3));
             }),
             "wasm interpreter exception: unexpected argument type");
}

TEST(zul_vm_interpreter, unresolved_imports_fail_to_link) {
   register_test_host_functions();
   auto link_error = [](const std::string& mod, const std::string& name, bytes type) {
      module_builder b;
      b.import_function(mod, name, b.type(type));
      bytes code = b.build();
      return full_error_of([&] { instance::backend_t be(code.data(), code.size()); });
   };
   EXPECT_EQ(link_error("env", "nothing", void_void), "wasm linked function failure: no mapping for imported function nothing");
   EXPECT_EQ(link_error("other", "twice", i32_i32), "wasm linked function failure: no mapping for imported function twice");
   EXPECT_EQ(link_error("env", "twice", functype({0x7e}, {0x7f})),
             "wasm linked function failure: wrong type for imported function twice");
   EXPECT_EQ(link_error("env", "twice", functype({0x7f}, {})),
             "wasm linked function failure: wrong type for imported function twice");
   EXPECT_EQ(link_error("env", "twice", i32_i32), "");
}

TEST(zul_vm_interpreter, start_function_runs_at_initialize) {
   module_builder b;
   uint32_t tl = b.type(functype({0x7e}, {}));
   uint32_t tv = b.type(void_void);
   b.import_function("env", "record", tl);
   uint32_t s = b.add(tv, {0x42, 9, 0x10, 0, 0x0b});
   b.start = uleb(s);
   instance inst(b.build());
   ASSERT_EQ(inst.host.seen.size(), 1u);
   EXPECT_EQ(inst.host.seen[0], 9u);
}

} // namespace
