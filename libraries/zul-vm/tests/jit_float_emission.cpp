// The byte sequences of the JIT's adapter calls, plain and profiling, and the bound every
// instruction's code keeps: at most 49 bytes (63 profiling) per byte of its encoding, so a
// function's reservation of body bytes times that bound plus 31 always holds its code.

#include <korvo/vm/jit/machine_code_writer.hpp>
#include <korvo/vm/opcodes.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace korvo::vm;
using namespace korvo::vm::jit;

namespace {

using bytes = std::vector<uint8_t>;

/// A writer over a small module (one i32 global, one table element, one import) whose
/// emitted bytes go to a buffer of the test's.
template <bool P>
struct bench {
   module mod;
   std::optional<machine_code_writer_core<P>> w;
   uint8_t buffer[512] = {};

   bench() {
      mod.allocator.use_default_memory();
      mod.types = arena_vector<func_type>(mod.allocator, 1);
      func_type& ft = *new (&mod.types[0]) func_type{};
      ft.param_types = arena_vector<uint8_t>(mod.allocator, 0);
      mod.globals = arena_vector<global_variable>(mod.allocator, 1);
      new (&mod.globals[0]) global_variable{};
      mod.globals[0].type.content_type = types::f64;
      mod.functions = arena_vector<uint32_t>(mod.allocator, 1);
      mod.functions[0] = 0;
      mod.tables = arena_vector<table_type>(mod.allocator, 1);
      table_type& t = *new (&mod.tables[0]) table_type{};
      t.table = arena_vector<uint32_t>(mod.allocator, 1);
      t.table[0] = 0;
      mod.normalize_types();
      w.emplace(mod.allocator, mod, runtime_entries{});
   }

   bytes emit(const std::function<void(machine_code_writer_core<P>&)>& f) {
      w->cursor().set_position(buffer);
      f(*w);
      return bytes(buffer, w->cursor().position());
   }
};

/// The sequence with the adapter's eight address bytes replaced by zero, and that address.
std::pair<bytes, uint64_t> without_address(bytes b) {
   for (std::size_t i = 0; i + 10 <= b.size(); ++i) {
      if (b[i] == 0x48 && b[i + 1] == 0xB8 && i + 12 <= b.size() && b[i + 10] == 0xFF && b[i + 11] == 0xD0) {
         uint64_t a;
         std::memcpy(&a, &b[i + 2], 8);
         std::fill(b.begin() + i + 2, b.begin() + i + 10, 0);
         return {b, a};
      }
   }
   return {b, 0};
}

bytes seq(std::initializer_list<bytes> parts) {
   bytes out;
   for (const auto& p : parts)
      out.insert(out.end(), p.begin(), p.end());
   return out;
}

const bytes align_call = {0x48, 0x89, 0xE1, 0x48, 0x83, 0xE4, 0xF0, 0x51, 0x51, 0x48, 0xB8, 0, 0, 0, 0,
                          0,    0,    0,    0,    0xFF, 0xD0, 0x48, 0x8B, 0x24, 0x24, 0x5E, 0x5F};
const bytes setup = {0xE8, 0, 0, 0, 0, 0x55, 0x48, 0x89, 0x27};
const bytes clear = {0x31, 0xD2, 0x48, 0x89, 0x17};

TEST(zul_vm_jit_float_emission, plain_sequences_are_byte_exact) {
   bench<false> b;
   using W = machine_code_writer_core<false>;
   struct golden {
      const char* name;
      std::function<void(W&)> emit;
      bytes expected;
      const void* target;
   };
   std::vector<golden> cases = {
       {"f32.ceil", [](W& w) { w.emit_f32_ceil(); },
        seq({{0x57, 0x56, 0x8B, 0x7C, 0x24, 0x10}, align_call, {0x89, 0x04, 0x24}}),
        W::fn<&adapt_f32_unop<f32_ceil_bits>>()},
       {"f64.sqrt", [](W& w) { w.emit_f64_sqrt(); },
        seq({{0x57, 0x56, 0x48, 0x8B, 0x7C, 0x24, 0x10}, align_call, {0x48, 0x89, 0x04, 0x24}}),
        W::fn<&adapt_f64_unop<_korvo_f64_sqrt>>()},
       {"i64.trunc_f32_s", [](W& w) { w.emit_i64_trunc_s_f32(); },
        seq({{0x57, 0x56, 0x8B, 0x7C, 0x24, 0x10}, align_call, {0x48, 0x89, 0x04, 0x24}}), nullptr},
       {"f32.sub", [](W& w) { w.emit_f32_sub(); },
        seq({{0x57, 0x56, 0x8B, 0x74, 0x24, 0x10, 0x8B, 0x7C, 0x24, 0x18}, align_call,
             {0x48, 0x83, 0xC4, 0x08, 0x89, 0x04, 0x24}}),
        W::fn<&adapt_f32_binop<_korvo_f32_sub>>()},
       {"f64.div", [](W& w) { w.emit_f64_div(); },
        seq({{0x57, 0x56, 0x48, 0x8B, 0x74, 0x24, 0x10, 0x48, 0x8B, 0x7C, 0x24, 0x18}, align_call,
             {0x48, 0x83, 0xC4, 0x08, 0x48, 0x89, 0x04, 0x24}}),
        W::fn<&adapt_f64_binop<_korvo_f64_div>>()},
       {"f32.eq", [](W& w) { w.emit_f32_eq(); },
        seq({{0x57, 0x56, 0x8B, 0x74, 0x24, 0x10, 0x8B, 0x7C, 0x24, 0x18}, align_call,
             {0x48, 0x83, 0xC4, 0x08, 0x48, 0x89, 0x04, 0x24}}),
        W::fn<&adapt_f32_cmp<_korvo_f32_eq>>()},
       {"f32.ne inverts", [](W& w) { w.emit_f32_ne(); },
        seq({{0x57, 0x56, 0x8B, 0x74, 0x24, 0x10, 0x8B, 0x7C, 0x24, 0x18}, align_call,
             {0x34, 0x01, 0x48, 0x83, 0xC4, 0x08, 0x48, 0x89, 0x04, 0x24}}),
        W::fn<&adapt_f32_cmp<_korvo_f32_eq>>()},
       {"f64.ge exchanges", [](W& w) { w.emit_f64_ge(); },
        seq({{0x57, 0x56, 0x48, 0x8B, 0x74, 0x24, 0x18, 0x48, 0x8B, 0x7C, 0x24, 0x10}, align_call,
             {0x48, 0x83, 0xC4, 0x08, 0x48, 0x89, 0x04, 0x24}}),
        W::fn<&adapt_f64_cmp<_korvo_f64_le>>()},
   };
   for (const golden& g : cases) {
      SCOPED_TRACE(g.name);
      auto [got, target] = without_address(b.emit(g.emit));
      EXPECT_EQ(got, g.expected);
      if (g.target) {
         EXPECT_EQ(target, reinterpret_cast<uint64_t>(g.target));
      }
   }
   // The lengths the reservation bound rests on: 36 to 49 bytes.
   EXPECT_EQ(b.emit([](W& w) { w.emit_f32_ceil(); }).size(), 36u);
   EXPECT_EQ(b.emit([](W& w) { w.emit_f64_convert_s_i32(); }).size(), 37u);
   EXPECT_EQ(b.emit([](W& w) { w.emit_f64_floor(); }).size(), 38u);
   EXPECT_EQ(b.emit([](W& w) { w.emit_f32_add(); }).size(), 44u);
   EXPECT_EQ(b.emit([](W& w) { w.emit_f64_add(); }).size(), 47u);
   EXPECT_EQ(b.emit([](W& w) { w.emit_f32_lt(); }).size(), 45u);
   EXPECT_EQ(b.emit([](W& w) { w.emit_f32_ne(); }).size(), 47u);
   EXPECT_EQ(b.emit([](W& w) { w.emit_f64_ne(); }).size(), 49u);
}

TEST(zul_vm_jit_float_emission, profiling_sequences_add_the_backtrace_frame) {
   bench<true> b;
   using W = machine_code_writer_core<true>;
   bytes unop = b.emit([](W& w) { w.emit_i32_trunc_s_f64(); });
   EXPECT_EQ(without_address(unop).first,
             seq({setup, {0x57, 0x56, 0x48, 0x8B, 0x7C, 0x24, 0x20}, align_call, clear, {0x48, 0x83, 0xC4, 0x10},
                  {0x48, 0x89, 0x04, 0x24}}));
   EXPECT_EQ(unop.size(), 38u + 18u);
   bytes relop = b.emit([](W& w) { w.emit_f64_ne(); });
   EXPECT_EQ(without_address(relop).first,
             seq({setup, {0x57, 0x56, 0x48, 0x8B, 0x74, 0x24, 0x20, 0x48, 0x8B, 0x7C, 0x24, 0x28}, align_call, clear,
                  {0x34, 0x01, 0x48, 0x83, 0xC4, 0x18, 0x48, 0x89, 0x04, 0x24}}));
   EXPECT_EQ(relop.size(), 63u) << "the longest sequence sets the profiling bound";
   EXPECT_EQ(b.emit([](W& w) { w.emit_f32_add(); }).size(), 44u + 14u);
}

/// Every instruction with its shortest encoding and its longest code.
template <bool P>
void check_reservation_bound() {
   using W = machine_code_writer_core<P>;
   bench<P> b;
   struct instr {
      std::string name;
      uint32_t min_encoded;
      std::function<void(W&)> emit;
   };
   std::vector<instr> all;
   auto simple = [&](std::string n, void (W::*f)()) { all.push_back({n, 1, [f](W& w) { (w.*f)(); }}); };
#define KORVO_TEST_SIMPLE(name, ...) simple(#name, &W::emit_##name);
   KORVO_VM_UNARY_OPS(KORVO_TEST_SIMPLE)
   KORVO_VM_BINARY_OPS(KORVO_TEST_SIMPLE)
#undef KORVO_TEST_SIMPLE
   // memory access: opcode, alignment and offset; the widest offset takes the longest form
#define KORVO_TEST_MEM(name, ...) \
   all.push_back({#name, 3, [](W& w) { w.emit_##name(0, 0xFFFFFFFFu); }});
   KORVO_VM_LOAD_OPS(KORVO_TEST_MEM)
   KORVO_VM_STORE_OPS(KORVO_TEST_MEM)
#undef KORVO_TEST_MEM
   const uint32_t keep_many = 0x80000000u | 0x0FFFFFFFu;
   all.push_back({"unreachable", 1, [](W& w) { w.emit_unreachable(); }});
   all.push_back({"drop", 1, [](W& w) { w.emit_drop(); }});
   all.push_back({"select", 1, [](W& w) { w.emit_select(); }});
   all.push_back({"if", 2, [](W& w) { w.emit_if(); }});
   all.push_back({"else", 1, [](W& w) { w.emit_else(w.emit_if()); }});
   all.push_back({"br", 2, [=](W& w) { w.emit_br(keep_many); }});
   all.push_back({"br_if", 2, [=](W& w) { w.emit_br_if(keep_many); }});
   all.push_back({"return", 1, [=](W& w) { w.emit_return(keep_many); }});
   all.push_back({"call", 2, [](W& w) { w.emit_call(w.current_signature(), 0); }});
   all.push_back({"call_indirect", 3, [](W& w) { w.emit_call_indirect(w.current_signature(), 0); }});
   all.push_back({"local.get", 2, [](W& w) { w.emit_get_local(5); }});
   all.push_back({"local.set", 2, [](W& w) { w.emit_set_local(5); }});
   all.push_back({"local.tee", 2, [](W& w) { w.emit_tee_local(5); }});
   all.push_back({"global.get", 2, [](W& w) { w.emit_get_global(0); }});
   all.push_back({"global.set", 2, [](W& w) { w.emit_set_global(0); }});
   all.push_back({"memory.size", 2, [](W& w) { w.emit_current_memory(); }});
   all.push_back({"memory.grow", 2, [](W& w) { w.emit_grow_memory(); }});
   all.push_back({"i32.const", 2, [](W& w) { w.emit_i32_const(-1); }});
   all.push_back({"i64.const", 2, [](W& w) { w.emit_i64_const(-1); }});
   all.push_back({"f32.const", 5, [](W& w) { w.emit_f32_const(0xFFFFFFFFu); }});
   all.push_back({"f64.const", 9, [](W& w) { w.emit_f64_const(~0ull); }});
   // br_table with n labels is at least n + 3 bytes; every case needs a stack adjustment
   for (uint32_t n : {0u, 1u, 2u, 7u, 100u}) {
      all.push_back({"br_table " + std::to_string(n), n + 3, [=](W& w) {
                        auto t = w.emit_br_table(n);
                        for (uint32_t k = 0; k <= n; ++k)
                           t.emit_case(keep_many);
                     }});
   }
   // the body writer needs a current function for calls and locals
   b.mod.code = arena_vector<function_body>(b.mod.allocator, 1);
   function_body& fb = *new (&b.mod.code[0]) function_body{};
   fb.locals = arena_vector<local_entry>(b.mod.allocator, 0);
   b.w->begin_function(fb, 64);
   for (const instr& i : all) {
      SCOPED_TRACE(i.name);
      // scratch space in the code segment's arena, so every branch is in reach
      uint8_t* scratch = b.mod.allocator.template alloc<uint8_t>(64 * 1024);
      b.w->cursor().set_position(scratch);
      i.emit(*b.w);
      std::size_t n = static_cast<std::size_t>(b.w->cursor().position() - scratch);
      if (i.name == "else")
         n -= 9; // the if that made the field to patch
      EXPECT_LE(n, W::bytes_per_instruction_byte * i.min_encoded);
   }
}

TEST(zul_vm_jit_float_emission, every_instruction_fits_the_reservation_bound) {
   check_reservation_bound<false>();
   check_reservation_bound<true>();
}

TEST(zul_vm_jit_float_emission, frame_code_fits_its_allowance) {
   bench<false> b;
   using W = machine_code_writer_core<false>;
   // the longest prologue (many locals: the loop form) and epilogue (result and locals)
   b.mod.code = arena_vector<function_body>(b.mod.allocator, 1);
   function_body& fb = *new (&b.mod.code[0]) function_body{};
   fb.locals = arena_vector<local_entry>(b.mod.allocator, 1);
   fb.locals[0] = {1000, types::i64};
   func_type with_result{};
   with_result.return_count = 1;
   with_result.return_type = types::i64;
   b.w->begin_function(fb, 1);
   const uint8_t* start = static_cast<const uint8_t*>(b.w->current_position());
   b.w->end_function(fb, with_result, 1000);
   EXPECT_EQ(static_cast<const uint8_t*>(b.w->current_position()) - start, 31 - 21)
       << "the epilogue follows the 21-byte prologue";
   const uint8_t* body = b.w->code_segment_base() + fb.code_offset;
   // 55 48 89 E5 48 31 C0 B9 imm32 50 FF C9 0F 85 rel32 = 21 bytes; 58 48 81 C4 imm32 5D C3 = 10 bytes
   EXPECT_EQ(body[0], 0x55);
   EXPECT_EQ(body[7], 0xB9);
   EXPECT_EQ(body[21], 0x58);
   EXPECT_EQ(body[30], 0xC3);
   EXPECT_EQ(W::frame_bytes, 31u);
}

} // namespace
