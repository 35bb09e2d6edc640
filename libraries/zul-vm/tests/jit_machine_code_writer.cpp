// The JIT's frame, call protocol and once-per-module code, byte for byte.

#include <korvo/vm/jit/machine_code_writer.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

using namespace korvo::vm;
using namespace korvo::vm::jit;

namespace {

using bytes = std::vector<uint8_t>;

// Made-up addresses that are compared but not called. Their last byte tells them apart, so a
// handler placed in the wrong stub shows up as a byte mismatch. The first four go into the trap
// stubs in this order, the fifth is used by unreachable and the sixth by the host call stubs.
const runtime_entries fake_runtime{
    reinterpret_cast<const void*>(uintptr_t(0x1111111111111101)), reinterpret_cast<const void*>(uintptr_t(0x1111111111111102)),
    reinterpret_cast<const void*>(uintptr_t(0x1111111111111103)), reinterpret_cast<const void*>(uintptr_t(0x1111111111111104)),
    reinterpret_cast<const void*>(uintptr_t(0x1111111111111105)), reinterpret_cast<const void*>(uintptr_t(0x2222222222222206)),
};

// Immediates and displacements are little-endian in x86 code: le32(1) is 01 00 00 00.
bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
bytes le64(uint64_t v) {
   bytes out;
   for (int i = 0; i < 8; ++i)
      out.push_back(uint8_t(v >> (8 * i)));
   return out;
}
bytes cat(std::initializer_list<bytes> parts) {
   bytes out;
   for (const auto& p : parts)
      out.insert(out.end(), p.begin(), p.end());
   return out;
}
bytes read(const uint8_t* p, std::size_t n) { return bytes(p, p + n); }
/// Where the 32-bit displacement at `field` leads.
const uint8_t* target_of(const uint8_t* field) {
   // A displacement counts from the end of its own four bytes, so a field holding -4 leads to
   // itself. It is read with memcpy because fields in code have no alignment.
   int32_t rel;
   std::memcpy(&rel, field, 4);
   return field + 4 + rel;
}

// When `result` is set, the return type is i32.
struct signature {
   std::vector<uint8_t> params;
   bool result = false;
};

/// A module assembled directly, as the parser leaves it when the code section starts.
struct test_module {
   module m;
   // Import types come first in the function index space: with one import, function index 1 is the
   // first entry of `function_types`. `locals_per_function` needs an entry for each defined
   // function, or `at` throws.
   test_module(const std::vector<signature>& sigs, const std::vector<uint32_t>& import_types,
               const std::vector<uint32_t>& function_types, const std::vector<uint32_t>& locals_per_function,
               std::optional<std::vector<uint32_t>> table = std::nullopt) {
      m.allocator.use_default_memory();
      m.types = arena_vector<func_type>(m.allocator, sigs.size());
      for (std::size_t i = 0; i < sigs.size(); ++i) {
         // The element is constructed in place before its members are assigned; the parameter list
         // lives in the same arena as the module.
         func_type& ft = *new (&m.types[i]) func_type{};
         ft.param_types = arena_vector<uint8_t>(m.allocator, sigs[i].params.size());
         std::copy(sigs[i].params.begin(), sigs[i].params.end(), ft.param_types.begin());
         ft.return_count = sigs[i].result ? 1 : 0;
         ft.return_type = sigs[i].result ? types::i32 : 0;
      }
      m.imports = arena_vector<import_entry>(m.allocator, import_types.size());
      for (std::size_t i = 0; i < import_types.size(); ++i) {
         import_entry& e = *new (&m.imports[i]) import_entry{};
         e.kind = external_kind::Function;
         e.type = import_types[i];
      }
      m.functions = arena_vector<uint32_t>(m.allocator, function_types.size());
      std::copy(function_types.begin(), function_types.end(), m.functions.begin());
      // Without a table argument `m.tables` stays empty, which differs from a table with no
      // elements.
      if (table) {
         m.tables = arena_vector<table_type>(m.allocator, 1);
         table_type& t = *new (&m.tables[0]) table_type{};
         t.table = arena_vector<uint32_t>(m.allocator, table->size());
         std::copy(table->begin(), table->end(), t.table.begin());
      }
      m.code = arena_vector<function_body>(m.allocator, function_types.size());
      for (std::size_t i = 0; i < function_types.size(); ++i) {
         function_body& fb = *new (&m.code[i]) function_body{};
         // A nominal body size. Most tests hand it to begin_function, which reserves code space by
         // it.
         fb.size = 10;
         uint32_t n = locals_per_function.at(i);
         // A count of zero gives an empty local list, not an entry that declares zero locals.
         fb.locals = arena_vector<local_entry>(m.allocator, n ? 1 : 0);
         if (n)
            fb.locals[0] = local_entry{n, types::i64};
      }
      // Has to follow the filling of the types: it settles which of them are equal, and the
      // indirect call tests rely on equal types sharing the lowest index.
      m.normalize_types();
   }
};

using plain_writer = machine_code_writer_core<false>;
using profiling_writer = machine_code_writer_core<true>;

// and rsp, -16; movabs rax, handler; call rax. That is 4 + 10 + 2 = 16 bytes, so the four stubs at
// the segment's start lie at offsets 0, 16, 32 and 48. The stack is aligned first because the code
// may trap at any depth, and no ret follows the call.
bytes trap_stub(uint64_t handler) { return cat({{0x48, 0x83, 0xE4, 0xF0, 0x48, 0xB8}, le64(handler), {0xFF, 0xD0}}); }

TEST(zul_vm_jit_writer, segment_starts_on_a_page_with_the_four_trap_stubs) {
   test_module t({{}}, {}, {}, {});
   t.m.allocator.alloc<uint8_t>(3); // the arena's top is not page aligned
   plain_writer w(t.m.allocator, t.m, fake_runtime);
   uint8_t* base = w.code_segment_base();
   EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % system_page_size(), 0u);
   EXPECT_EQ(read(base, 64), cat({trap_stub(0x1111111111111101), trap_stub(0x1111111111111102),
                                  trap_stub(0x1111111111111103), trap_stub(0x1111111111111104)}));
   // No imports, no table: the first function would start right after the stubs.
   EXPECT_EQ(t.m.allocator.base() + t.m.allocator.offset(), reinterpret_cast<char*>(base + 64));
   // With no table in the module there is nothing to dispatch through, and the pointer is null.
   EXPECT_EQ(w.indirect_call_table(), nullptr);
}

// The stub loads the import's index into edx, saves rdi and rsi, points rsi at the arguments,
// aligns the stack and calls the host entry. The arguments start 24 bytes up, past the saved rsi,
// the saved rdi and the return address. The old stack pointer is pushed twice, which keeps the
// alignment and leaves a copy on top from which it is reloaded after the call.
TEST(zul_vm_jit_writer, host_call_stub_per_import) {
   test_module t({{{types::i32}, true}}, {0, 0}, {}, {});
   plain_writer w(t.m.allocator, t.m, fake_runtime);
   // The second import's stub: 64 bytes of trap stubs, then the 40 bytes of the first import. The
   // two stubs differ in the index they load.
   uint8_t* stub1 = w.code_segment_base() + 64 + 40;
   bytes expected = cat({{0xBA}, le32(1), {0x57, 0x56, 0x48, 0x8D, 0x74, 0x24, 0x18, 0x48, 0x89, 0xE1, 0x48, 0x83, 0xE4, 0xF0,
                                            0x51, 0x51, 0x48, 0xB8},
                         le64(0x2222222222222206), {0xFF, 0xD0, 0x48, 0x8B, 0x24, 0x24, 0x5E, 0x5F, 0xC3}});
   ASSERT_EQ(expected.size(), 40u);
   EXPECT_EQ(read(stub1, 40), expected);
   EXPECT_EQ(read(w.code_segment_base() + 64, 5), cat({{0xBA}, le32(0)}));
}

// Ten bytes longer than the plain stub: it pushes rbp and stores rsp where rdi points before the
// call, then clears that word and pops rbp afterwards. The extra push moves the arguments from rsp
// + 24 to rsp + 32. The word is cleared after rdi has been popped, since the called function may
// change rdi.
TEST(zul_vm_jit_writer, profiling_host_call_stub_links_the_backtrace) {
   test_module t({{{}, false}}, {0}, {}, {});
   profiling_writer w(t.m.allocator, t.m, fake_runtime);
   bytes expected = cat({{0x55, 0x48, 0x89, 0x27, 0xBA}, le32(0),
                         {0x57, 0x56, 0x48, 0x8D, 0x74, 0x24, 0x20, 0x48, 0x89, 0xE1, 0x48, 0x83, 0xE4, 0xF0, 0x51, 0x51, 0x48,
                          0xB8},
                         le64(0x2222222222222206),
                         {0xFF, 0xD0, 0x48, 0x8B, 0x24, 0x24, 0x5E, 0x5F, 0x31, 0xD2, 0x48, 0x89, 0x17, 0x5D, 0xC3}});
   ASSERT_EQ(expected.size(), 50u);
   EXPECT_EQ(read(w.code_segment_base() + 64, 50), expected);

   // Points the cursor at scratch space in the arena, so the two emitters can be examined outside
   // any function.
   w.cursor().set_position(t.m.allocator.alloc<uint8_t>(32));
   uint8_t* at = w.cursor().position();
   // The return value is the number of stack bytes the sequence leaves behind. A call with
   // displacement 0 pushes the address of the next instruction and push rbp adds the second slot,
   // 8 + 8 = 16; the restore sequence clears the word at rdi and drops the same 16 bytes.
   EXPECT_EQ(w.emit_setup_backtrace(), 16);
   w.emit_restore_backtrace();
   EXPECT_EQ(read(at, w.cursor().position() - at),
             (bytes{0xE8, 0, 0, 0, 0, 0x55, 0x48, 0x89, 0x27, 0x31, 0xD2, 0x48, 0x89, 0x17, 0x48, 0x83, 0xC4, 0x10}));
}

// An entry takes 17 bytes: cmp edx, type (6), je function (6) and jmp to the type error stub (5).
// Element k therefore starts at table + 17 * k, with the je displacement at byte 8 and the jmp
// displacement at byte 13.
TEST(zul_vm_jit_writer, indirect_call_table_entries) {
   // Types 0 and 2 are equal and share canonical index 0; type 1 differs.
   // Functions: 0 import (type 1), 1 defined (type 2), 2 defined (type 0).
   test_module t({{{types::i32}, true}, {{}, false}, {{types::i32}, true}}, {1}, {2, 0}, {0, 0},
                 std::vector<uint32_t>{1, 0, 0xFFFFFFFF, 7, 2});
   plain_writer w(t.m.allocator, t.m, fake_runtime);
   uint8_t* table = w.indirect_call_table();
   // The table follows the trap stubs and the single import's stub.
   ASSERT_EQ(table, w.code_segment_base() + 64 + 40);
   uint8_t* stub_type = w.code_segment_base() + 32;
   uint8_t* stub_range = w.code_segment_base() + 16;
   uint8_t* import_stub = w.code_segment_base() + 64;

   // Element 1 names the import: resolved at once.
   uint8_t* e1 = table + 17;
   // The import has type 1, which equals no earlier type and so keeps 1 as its canonical index.
   EXPECT_EQ(read(e1, 8), cat({{0x81, 0xFA}, le32(1), {0x0F, 0x84}}));
   EXPECT_EQ(target_of(e1 + 8), import_stub);
   EXPECT_EQ(e1[12], 0xE9);
   // On a type mismatch control falls through the je into this jmp.
   EXPECT_EQ(target_of(e1 + 13), stub_type);

   // Unfilled and out-of-range elements jump to the out-of-range stub, padded with int3.
   for (uint8_t* e : {table + 2 * 17, table + 3 * 17}) {
      // The five-byte jmp ignores the type in edx. The 12 bytes of padding keep the entry at 17,
      // which the address computation of an indirect call depends on. Element 3 names function 7,
      // while the module has three functions.
      EXPECT_EQ(e[0], 0xE9);
      EXPECT_EQ(target_of(e + 1), stub_range);
      EXPECT_EQ(read(e + 5, 12), bytes(12, 0xCC));
   }

   // Elements naming defined functions carry their canonical index and are patched when the
   // function starts.
   EXPECT_EQ(read(table, 6), cat({{0x81, 0xFA}, le32(0)}));
   // Element 4 names function 2 of type 0 and element 0 names function 1 of type 2. Both compare
   // against 0 because the two types are equal.
   EXPECT_EQ(read(table + 4 * 17, 6), cat({{0x81, 0xFA}, le32(0)}));
   w.begin_function(t.m.code[0], t.m.code[0].size);
   // With no declared locals the prologue is four bytes, push rbp and mov rbp, rsp, so the
   // function's entry is four bytes behind the current position.
   uint8_t* f1 = static_cast<uint8_t*>(const_cast<void*>(w.current_position())) - 4;
   // Starting the function filled in the je displacement of the element that names it. Element 4
   // has to wait until the second function starts.
   EXPECT_EQ(target_of(table + 8), f1);
   w.end_function(t.m.code[0], t.m.types[2], 1);
   w.begin_function(t.m.code[1], t.m.code[1].size);
   uint8_t* f2 = static_cast<uint8_t*>(const_cast<void*>(w.current_position())) - 4;
   EXPECT_EQ(target_of(table + 4 * 17 + 8), f2);
   w.end_function(t.m.code[1], t.m.types[0], 1);
}

// The bytes expected around an empty body for a number of declared locals, with or without a
// result.
struct frame_case {
   uint32_t locals;
   bool result;
   bytes prologue;
   bytes epilogue;
};

// Locals are zeroed by pushing rax after clearing it. Up to 14 locals get one push each; 15 use a
// counted loop, which takes 5 + 1 + 2 + 6 = 14 bytes at any count and so is shorter from there on.
// Its jne goes back 9 bytes, to the push. The epilogue pops the result into rax first, then drops
// 8 bytes per local: 14 * 8 = 112.
TEST(zul_vm_jit_writer, prologue_and_epilogue) {
   const bytes push_frame{0x55, 0x48, 0x89, 0xE5};
   const bytes zero{0x48, 0x31, 0xC0};
   const frame_case cases[] = {
       {0, false, push_frame, {0x5D, 0xC3}},
       {0, true, push_frame, {0x58, 0x5D, 0xC3}},
       {1, false, cat({push_frame, zero, {0x50}}), cat({{0x48, 0x81, 0xC4}, le32(8), {0x5D, 0xC3}})},
       {14, true, cat({push_frame, zero, bytes(14, 0x50)}), cat({{0x58, 0x48, 0x81, 0xC4}, le32(112), {0x5D, 0xC3}})},
       {15, false, cat({push_frame, zero, {0xB9}, le32(15), {0x50, 0xFF, 0xC9, 0x0F, 0x85, 0xF7, 0xFF, 0xFF, 0xFF}}),
        cat({{0x48, 0x81, 0xC4}, le32(120), {0x5D, 0xC3}})},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.locals << " locals, result " << c.result);
      test_module t({{{}, c.result}}, {}, {0}, {c.locals});
      plain_writer w(t.m.allocator, t.m, fake_runtime);
      function_body& fb = t.m.code[0];
      w.begin_function(fb, fb.size);
      uint8_t* start = w.code_segment_base() + 64;
      EXPECT_EQ(read(start, c.prologue.size()), c.prologue);
      // Nothing is emitted between begin and end, so the epilogue starts exactly where the
      // prologue stopped.
      uint8_t* mid = static_cast<uint8_t*>(const_cast<void*>(w.current_position()));
      EXPECT_EQ(mid, start + c.prologue.size());
      w.end_function(fb, t.m.types[0], c.locals);
      EXPECT_EQ(read(mid, c.epilogue.size()), c.epilogue);
      // Offsets count from the segment's base, so the first function starts right after the 64
      // bytes of trap stubs.
      EXPECT_EQ(fb.code_offset, 64u);
      // The reservation's unused tail went back: the arena's top is right after the ret.
      EXPECT_EQ(t.m.allocator.base() + t.m.allocator.offset(), reinterpret_cast<char*>(mid + c.epilogue.size()));
      // The longest frame stays within the fixed part of the reservation.
      EXPECT_LE(c.prologue.size() + c.epilogue.size(), plain_writer::frame_bytes);
   }
}

// The limit applies to the sum over all entries. Two entries of 2^27 locals make 2^28, which would
// take 2^31 bytes of stack at 8 per slot, one more than a signed 32-bit immediate can hold.
TEST(zul_vm_jit_writer, local_count_beyond_the_limit_is_refused) {
   test_module t({{{}, false}}, {}, {0}, {0});
   // Replaces the list built by the constructor, which makes at most one entry per function.
   t.m.code[0].locals = arena_vector<local_entry>(t.m.allocator, 2);
   t.m.code[0].locals[0] = local_entry{0x08000000, types::i32};
   t.m.code[0].locals[1] = local_entry{0x08000000, types::i32};
   plain_writer w(t.m.allocator, t.m, fake_runtime);
   try {
      w.begin_function(t.m.code[0], t.m.code[0].size);
      FAIL() << "a local count of 2^28 was accepted";
   } catch (const wasm_parse_exception& e) {
      EXPECT_STREQ(e.detail(), "Sorry, not implemented.");
   }
}

// A call counts down the budget in ebx, goes to the stack overflow stub when it reaches zero,
// calls, drops the arguments, pushes the result and gives the budget unit back. An earlier
// function is called with its final displacement; a later one gets a placeholder until it starts.
TEST(zul_vm_jit_writer, calls_forward_and_backward_reach_the_same_entry) {
   // f0 calls f1 (later), f1 calls itself and f0 (earlier). Type: (i32, i64) -> i32.
   test_module t({{{types::i32, types::i64}, true}}, {}, {0, 0}, {0, 0});
   plain_writer w(t.m.allocator, t.m, fake_runtime);
   const func_type& ft = t.m.types[0];
   uint8_t* stack_overflow = w.code_segment_base() + 48;

   w.begin_function(t.m.code[0], t.m.code[0].size);
   uint8_t* call_at = w.cursor().position();
   w.emit_call(ft, 1);
   // The two zero displacements only fill the layout: those fields are checked by where they lead.
   // The whole sequence is 23 bytes, and the 16 removed afterwards are the two argument slots.
   bytes expected = cat({{0xFF, 0xCB, 0x0F, 0x84}, le32(0), {0xE8}, le32(0), {0x48, 0x81, 0xC4}, le32(16), {0x50, 0xFF, 0xC3}});
   EXPECT_EQ(w.cursor().position() - call_at, static_cast<std::ptrdiff_t>(expected.size()));
   EXPECT_EQ(read(call_at, 4), read(expected.data(), 4));
   EXPECT_EQ(target_of(call_at + 4), stack_overflow);
   EXPECT_EQ(call_at[8], 0xE8);
   uint32_t placeholder;
   std::memcpy(&placeholder, call_at + 9, 4);
   // f1 has no address yet, so the field holds the placeholder made for its own position.
   EXPECT_EQ(placeholder, placeholder_for(call_at + 9));
   EXPECT_EQ(read(call_at + 13, 10), read(expected.data() + 13, 10));
   w.end_function(t.m.code[0], ft, 2);

   w.begin_function(t.m.code[1], t.m.code[1].size);
   uint8_t* self_call = w.cursor().position();
   uint8_t* f1 = self_call - 4; // after push rbp; mov rbp, rsp
   // The field starts at byte 9: 2 for the dec, 6 for the je and 1 for the call opcode.
   EXPECT_EQ(target_of(call_at + 9), self_call - 4); // patched when f1 started
   w.emit_call(ft, 1);
   uint8_t* back_call = w.cursor().position();
   w.emit_call(ft, 0);
   w.end_function(t.m.code[1], ft, 2);
   EXPECT_EQ(t.m.code[1].code_offset, static_cast<uint64_t>(self_call - 4 - w.code_segment_base()));
   // A function's own entry is known once it has begun, so recursion needs no later patching.
   EXPECT_EQ(target_of(self_call + 9), f1);
   EXPECT_EQ(target_of(back_call + 9), w.code_segment_base() + t.m.code[0].code_offset);
}

// The call checks the budget, pops the selector, compares it with the table size, computes the
// entry's address and passes the expected type in edx. The signature check itself happens in the
// table entry, not at the call site.
TEST(zul_vm_jit_writer, call_indirect_sequence) {
   // Types 0 and 1 are equal: a call through type 1 compares against canonical index 0.
   test_module t({{{types::i32}, false}, {{types::i32}, false}}, {}, {0}, {0}, std::vector<uint32_t>{0, 0, 0});
   plain_writer w(t.m.allocator, t.m, fake_runtime);
   w.begin_function(t.m.code[0], t.m.code[0].size);
   uint8_t* at = w.cursor().position();
   w.emit_call_indirect(t.m.types[1], 1);
   const uint8_t* p = at;
   EXPECT_EQ(read(p, 4), (bytes{0xFF, 0xCB, 0x0F, 0x84}));
   EXPECT_EQ(target_of(p + 4), w.code_segment_base() + 48);
   // Past the budget check, a 2-byte dec and a 6-byte je.
   p += 8;
   // pop rax, then cmp rax with the table size 3, then jae. The comparison is unsigned, so a
   // selector with its top bit set also goes to the out-of-range stub.
   EXPECT_EQ(read(p, 3), (bytes{0x58, 0x48, 0x3D}));
   EXPECT_EQ(read(p + 3, 4), le32(3));
   EXPECT_EQ(read(p + 7, 2), (bytes{0x0F, 0x83}));
   EXPECT_EQ(target_of(p + 9), w.code_segment_base() + 16);
   p += 13;
   // The table's address is taken relative to the instruction pointer, so the code carries no
   // absolute address for it.
   EXPECT_EQ(read(p, 3), (bytes{0x48, 0x8D, 0x15}));
   EXPECT_EQ(target_of(p + 3), w.indirect_call_table());
   p += 7;
   // imul eax, eax, 17 and add rax, rdx give the entry's address: selector 2 leads to table + 34.
   // After that rdx is free, and edx takes the canonical type index. Once the call returns, the
   // one argument is dropped and the budget unit restored.
   EXPECT_EQ(read(p, 22), cat({{0x6B, 0xC0, 0x11, 0x48, 0x01, 0xD0, 0xBA}, le32(0),
                               {0xFF, 0xD0, 0x48, 0x81, 0xC4}, le32(8), {0xFF, 0xC3}}));
   EXPECT_EQ(w.cursor().position(), p + 22);
   w.end_function(t.m.code[0], t.m.types[0], 1);
}

// The same 16 bytes as a trap stub, but placed in the function body with the fifth handler, which
// has no shared stub.
TEST(zul_vm_jit_writer, unreachable_calls_its_handler_inline) {
   test_module t({{{}, false}}, {}, {0}, {0});
   plain_writer w(t.m.allocator, t.m, fake_runtime);
   w.begin_function(t.m.code[0], t.m.code[0].size);
   uint8_t* at = w.cursor().position();
   w.emit_unreachable();
   EXPECT_EQ(read(at, 16), trap_stub(0x1111111111111105));
   w.end_function(t.m.code[0], t.m.types[0], 0);
}

// The top bit of `count` says that the value on top survives; the remaining bits count the slots
// to remove, including that value's own.
struct multipop_case {
   uint32_t count;
   bytes code;
};

// With 0x80000003 the top value is read into rax, three slots (24 bytes) are dropped and the value
// is pushed back, a net loss of two. With 0x80000001 the value would be dropped and pushed back,
// so no code is needed. 0x0FFFFFFF is the largest count whose byte size, 0x7FFFFFF8, fits the
// signed immediate.
TEST(zul_vm_jit_writer, multipop) {
   const multipop_case cases[] = {
       {0, {}},
       {0x80000001u, {}},
       {1, cat({{0x48, 0x81, 0xC4}, le32(8)})},
       {2, cat({{0x48, 0x81, 0xC4}, le32(16)})},
       {0x80000003u, cat({{0x48, 0x8B, 0x04, 0x24, 0x48, 0x81, 0xC4}, le32(24), {0x50}})},
       {0x0FFFFFFFu, cat({{0x48, 0x81, 0xC4}, le32(0x7FFFFFF8u)})},
   };
   test_module t({{{}, false}}, {}, {}, {});
   plain_writer w(t.m.allocator, t.m, fake_runtime);
   w.cursor().set_position(t.m.allocator.alloc<uint8_t>(64));
   for (const auto& c : cases) {
      SCOPED_TRACE(c.count);
      uint8_t* at = w.cursor().position();
      w.emit_multipop(c.count);
      EXPECT_EQ(read(at, w.cursor().position() - at), c.code);
   }
   // 0x10000000 slots would be 2^31 bytes. The other two would look smaller if multiplied in 32
   // bits: 0x40000001 * 8 would wrap to 8. Hence the count has to be checked before it is scaled.
   for (uint32_t bad : {0x10000000u, 0x40000001u, 0xF0000000u}) {
      uint8_t* at = w.cursor().position();
      EXPECT_THROW(w.emit_multipop(bad), wasm_parse_exception) << bad;
      // The refusal comes before the first byte is written, so the cursor has not moved.
      EXPECT_EQ(w.cursor().position(), at);
   }
}

// The old rsp goes to rcx, rsp is rounded down to a multiple of 16 and rcx is pushed twice. Two
// pushes keep the alignment, and the restore reads the saved value from the top, so it works
// whatever the rounding removed.
TEST(zul_vm_jit_writer, align_stack_sequence) {
   test_module t({{{}, false}}, {}, {}, {});
   plain_writer w(t.m.allocator, t.m, fake_runtime);
   w.cursor().set_position(t.m.allocator.alloc<uint8_t>(16));
   uint8_t* at = w.cursor().position();
   w.emit_align_stack();
   w.emit_restore_stack();
   EXPECT_EQ(read(at, 13), (bytes{0x48, 0x89, 0xE1, 0x48, 0x83, 0xE4, 0xF0, 0x51, 0x51, 0x48, 0x8B, 0x24, 0x24}));
}

// Both ends of the signed 32-bit range must be accepted and one step beyond either must be
// refused. No memory at the targets is touched, so distances far outside the array can be tried.
TEST(zul_vm_jit_code_model, fix_branch_range) {
   alignas(8) uint8_t field[4] = {};
   // Targets as numbers: only the distance matters.
   auto at = [&](int64_t d) { return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(field) + 4 + d); };
   fix_branch(field, at(100));
   EXPECT_EQ(bytes(field, field + 4), le32(100));
   // The field's own address is four bytes before the point the displacement counts from.
   fix_branch(field, field);
   EXPECT_EQ(bytes(field, field + 4), le32(uint32_t(-4)));
   fix_branch(field, at(INT32_MAX));
   EXPECT_EQ(bytes(field, field + 4), le32(0x7FFFFFFFu));
   fix_branch(field, at(INT32_MIN));
   EXPECT_EQ(bytes(field, field + 4), le32(0x80000000u));
   for (int64_t d : {int64_t(INT32_MAX) + 1, int64_t(INT32_MIN) - 1, int64_t(1) << 40}) {
      try {
         fix_branch(field, at(d));
         FAIL() << "distance " << d << " accepted";
      } catch (const wasm_parse_exception& e) {
         EXPECT_STREQ(e.detail(), "Sorry, not implemented.");
      }
   }
}

// Until a label is resolved, a referenced field gets a placeholder and is remembered. Resolving
// fills in all remembered fields: with target 20, the field at 0 gets 20 - 4 = 16 and the field at
// 10 gets 20 - 14 = 6.
TEST(zul_vm_jit_code_model, label_patches_pending_fields_once_resolved) {
   alignas(8) uint8_t code[32] = {};
   code_label l;
   l.reference(code);
   l.reference(code + 10);
   uint32_t v;
   std::memcpy(&v, code + 10, 4);
   EXPECT_EQ(v, placeholder_for(code + 10));
   EXPECT_EQ(l.pending_count(), 2u);
   l.resolve(code + 20);
   EXPECT_EQ(target_of(code), code + 20);
   EXPECT_EQ(target_of(code + 10), code + 20);
   // The list is emptied by resolving, so the patched fields are not held on to.
   EXPECT_EQ(l.pending_count(), 0u);
   l.reference(code + 4); // encoded at once
   EXPECT_EQ(target_of(code + 4), code + 20);
}

} // namespace

namespace {

using plain_writer = machine_code_writer_core<false>;

// One emitter call and the exact bytes it must add at the cursor.
struct emit_case {
   const char* name;
   std::function<void(plain_writer&)> emit;
   bytes code;
};

/// Each emitter inside a function of type (i32, i64) -> void with two declared locals.
void check_emitters(const std::vector<emit_case>& cases) {
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh module for every case, so no case depends on what an earlier one emitted.
      test_module t({{{types::i32, types::i64}, false}}, {}, {0}, {2});
      plain_writer w(t.m.allocator, t.m, fake_runtime);
      w.begin_function(t.m.code[0], t.m.code[0].size);
      // Taken after the prologue, which is therefore not part of the comparison.
      uint8_t* at = w.cursor().position();
      c.emit(w);
      EXPECT_EQ(read(at, w.cursor().position() - at), c.code);
      // Two parameters and two declared locals make the 4.
      w.end_function(t.m.code[0], t.m.types[0], 4);
   }
}

// 32-bit constants are loaded with mov eax, which clears the upper half of rax, so the pushed slot
// has a zero upper half even for -2. Float constants travel through the integer register, which
// keeps NaN bits unchanged. Select pops the condition and the second value, then uses cmovne to
// replace that value with the first one, still on the stack, when the condition is not zero.
TEST(zul_vm_jit_emission, constants_and_parametric) {
   check_emitters({
       {"nop", [](plain_writer& w) { w.emit_nop(); }, {}},
       {"i32.const", [](plain_writer& w) { w.emit_i32_const(-2); }, cat({{0xB8}, le32(0xFFFFFFFEu), {0x50}})},
       {"f32.const", [](plain_writer& w) { w.emit_f32_const(0x7FC00001u); }, cat({{0xB8}, le32(0x7FC00001u), {0x50}})},
       {"i64.const", [](plain_writer& w) { w.emit_i64_const(-3); },
        cat({{0x48, 0xB8}, le64(0xFFFFFFFFFFFFFFFDull), {0x50}})},
       {"f64.const", [](plain_writer& w) { w.emit_f64_const(0x7FF8000000000001ull); },
        cat({{0x48, 0xB8}, le64(0x7FF8000000000001ull), {0x50}})},
       {"drop", [](plain_writer& w) { w.emit_drop(); }, {0x58}},
       {"select", [](plain_writer& w) { w.emit_select(); },
        {0x58, 0x59, 0x85, 0xC0, 0x48, 0x0F, 0x45, 0x0C, 0x24, 0x48, 0x89, 0x0C, 0x24}},
   });
}

// rbp points at the saved rbp with the return address above it at rbp+8, so the last pushed
// argument is at rbp+16 and earlier ones lie higher. Tee pops and pushes the value again, which
// leaves it on the stack while a copy goes to the local.
TEST(zul_vm_jit_emission, locals_address_parameters_above_and_locals_below_the_frame) {
   // Two parameters: p0 at rbp+24, p1 at rbp+16; locals 2 and 3 at rbp-8 and rbp-16.
   check_emitters({
       {"get p0", [](plain_writer& w) { w.emit_get_local(0); }, cat({{0x48, 0x8B, 0x85}, le32(24), {0x50}})},
       {"get p1", [](plain_writer& w) { w.emit_get_local(1); }, cat({{0x48, 0x8B, 0x85}, le32(16), {0x50}})},
       {"get l0", [](plain_writer& w) { w.emit_get_local(2); }, cat({{0x48, 0x8B, 0x85}, le32(uint32_t(-8)), {0x50}})},
       {"set l1", [](plain_writer& w) { w.emit_set_local(3); }, cat({{0x58, 0x48, 0x89, 0x85}, le32(uint32_t(-16))})},
       {"tee p0", [](plain_writer& w) { w.emit_tee_local(0); }, cat({{0x58, 0x50, 0x48, 0x89, 0x85}, le32(24)})},
   });
}

// An offset of 0 needs no instruction. Up to 2^31-1 it fits add rax, imm32. From 2^31 on, that
// immediate would be sign-extended to a negative number, so the offset is first loaded into a
// 32-bit register, which zero-extends it. Loads use ecx for this; stores use edx, because rcx
// already holds the value to store.
TEST(zul_vm_jit_emission, loads_and_stores_with_every_offset_form) {
   // add rax, rsi: rsi holds the base that the popped address is added to.
   const bytes base{0x48, 0x01, 0xF0};
   check_emitters({
       {"i32.load 0", [](plain_writer& w) { w.emit_i32_load(2, 0); }, cat({{0x58}, base, {0x8B, 0x00, 0x50}})},
       {"i64.load 8", [](plain_writer& w) { w.emit_i64_load(3, 8); },
        cat({{0x58, 0x48, 0x05}, le32(8), base, {0x48, 0x8B, 0x00, 0x50}})},
       {"i32.load8_s 2^31-1", [](plain_writer& w) { w.emit_i32_load8_s(0, 0x7FFFFFFFu); },
        cat({{0x58, 0x48, 0x05}, le32(0x7FFFFFFFu), base, {0x0F, 0xBE, 0x00, 0x50}})},
       {"i32.load16_u 2^31", [](plain_writer& w) { w.emit_i32_load16_u(1, 0x80000000u); },
        cat({{0x58, 0xB9}, le32(0x80000000u), {0x48, 0x01, 0xC8}, base, {0x0F, 0xB7, 0x00, 0x50}})},
       {"i64.load8_s", [](plain_writer& w) { w.emit_i64_load8_s(0, 0); }, cat({{0x58}, base, {0x48, 0x0F, 0xBE, 0x00, 0x50}})},
       {"i64.load16_s", [](plain_writer& w) { w.emit_i64_load16_s(1, 0); }, cat({{0x58}, base, {0x48, 0x0F, 0xBF, 0x00, 0x50}})},
       {"i64.load32_s", [](plain_writer& w) { w.emit_i64_load32_s(2, 0); }, cat({{0x58}, base, {0x48, 0x63, 0x00, 0x50}})},
       {"i64.load32_u", [](plain_writer& w) { w.emit_i64_load32_u(2, 0); }, cat({{0x58}, base, {0x8B, 0x00, 0x50}})},
       {"i64.load8_u", [](plain_writer& w) { w.emit_i64_load8_u(0, 0); }, cat({{0x58}, base, {0x0F, 0xB6, 0x00, 0x50}})},
       {"f64.load", [](plain_writer& w) { w.emit_f64_load(3, 0); }, cat({{0x58}, base, {0x48, 0x8B, 0x00, 0x50}})},
       {"i32.store 4", [](plain_writer& w) { w.emit_i32_store(2, 4); },
        cat({{0x59, 0x58, 0x48, 0x05}, le32(4), base, {0x89, 0x08}})},
       {"i64.store 2^32-1", [](plain_writer& w) { w.emit_i64_store(3, 0xFFFFFFFFu); },
        cat({{0x59, 0x58, 0xBA}, le32(0xFFFFFFFFu), {0x48, 0x01, 0xD0}, base, {0x48, 0x89, 0x08}})},
       {"i32.store8", [](plain_writer& w) { w.emit_i32_store8(0, 0); }, cat({{0x59, 0x58}, base, {0x88, 0x08}})},
       {"i64.store16", [](plain_writer& w) { w.emit_i64_store16(1, 0); }, cat({{0x59, 0x58}, base, {0x66, 0x89, 0x08}})},
       {"i64.store32", [](plain_writer& w) { w.emit_i64_store32(2, 0); }, cat({{0x59, 0x58}, base, {0x89, 0x08}})},
       {"f32.store", [](plain_writer& w) { w.emit_f32_store(2, 0); }, cat({{0x59, 0x58}, base, {0x89, 0x08}})},
   });
}

} // namespace

namespace {

// Opens a function on construction and closes it on destruction, so a test body emits straight
// into an open function. The module is declared before the writer because the writer is built from
// it.
struct control_fixture {
   test_module t{{{{}, false}}, {}, {0}, {0}};
   plain_writer w{t.m.allocator, t.m, fake_runtime};
   control_fixture() { w.begin_function(t.m.code[0], t.m.code[0].size); }
   ~control_fixture() { w.end_function(t.m.code[0], t.m.types[0], 0); }
   uint8_t* pos() { return w.cursor().position(); }
};

// emit_if returns the displacement field of its je. emit_else first emits a jmp that ends the true
// branch, then points the je behind it. The caller keeps the jmp's field and patches it when the
// end is known.
TEST(zul_vm_jit_emission, if_else_end) {
   control_fixture f;
   uint8_t* at = f.pos();
   auto je = f.w.emit_if();
   EXPECT_EQ(read(at, 5), (bytes{0x58, 0x85, 0xC0, 0x0F, 0x84}));
   EXPECT_EQ(je, at + 5);
   f.w.emit_i32_const(1);
   auto exit = f.w.emit_else(je);
   EXPECT_EQ(exit[-1], 0xE9);
   EXPECT_EQ(target_of(je), exit + 4); // the else-branch starts after the jmp
   f.w.emit_i32_const(2);
   auto end = f.w.emit_end();
   f.w.fix_branch(exit, end);
   EXPECT_EQ(target_of(exit), end);
}

// A branch returns its displacement field and leaves the target open, since a forward target is
// not known yet. A backward branch to a loop start can be patched at once.
TEST(zul_vm_jit_emission, br_and_br_if) {
   control_fixture f;
   uint8_t* loop = f.w.emit_loop();
   uint8_t* at = f.pos();
   auto b = f.w.emit_br(0x80000003u);
   // Three slots are dropped with the top value kept, then the jmp follows: 4 + 7 + 1 + 1 + 4 = 17
   // bytes.
   EXPECT_EQ(read(at, 17), cat({{0x48, 0x8B, 0x04, 0x24, 0x48, 0x81, 0xC4}, le32(24), {0x50, 0xE9}, le32(placeholder_for(b))}));
   f.w.fix_branch(b, loop);
   EXPECT_EQ(target_of(b), loop);

   at = f.pos();
   // Keeping one value and dropping no other needs no stack change, so a single jne to the target
   // is enough.
   auto jne = f.w.emit_br_if(0x80000001u);
   EXPECT_EQ(read(at, 5), (bytes{0x58, 0x85, 0xC0, 0x0F, 0x85}));
   EXPECT_EQ(jne, at + 5);
   EXPECT_EQ(f.pos(), at + 9);

   at = f.pos();
   // Here two slots must go, but only if the branch is taken. The condition is therefore inverted:
   // je skips the 7-byte adjustment and the 5-byte jmp. The jmp's field lies at 9 + 7 + 1 = 17 and
   // the skipped part ends at 21.
   auto jmp = f.w.emit_br_if(2);
   EXPECT_EQ(read(at, 5), (bytes{0x58, 0x85, 0xC0, 0x0F, 0x84}));
   EXPECT_EQ(read(at + 9, 8), cat({{0x48, 0x81, 0xC4}, le32(16), {0xE9}}));
   EXPECT_EQ(jmp, at + 17);
   EXPECT_EQ(target_of(at + 5), at + 21); // not taken: past the jmp
}

/// Follows the compare-and-branch tree for one selector and names the case it ends in.
int follow_br_table(const uint8_t* p, uint32_t eax, const std::vector<uint8_t*>& case_fields) {
   // Identifies a field by its address; -1 means that it belongs to no case and is a jump inside
   // the tree.
   auto which = [&](const uint8_t* field) {
      for (std::size_t k = 0; k < case_fields.size(); ++k)
         if (case_fields[k] == field)
            return int(k);
      return -1;
   };
   // The step limit turns a malformed tree that loops into a failed test instead of a hang.
   for (int steps = 0; steps < 64; ++steps) {
      // A node is cmp eax, mid (5 bytes) and jae (6 bytes).
      if (p[0] == 0x3D) {
         uint32_t mid;
         std::memcpy(&mid, p + 1, 4);
         EXPECT_EQ(p[5], 0x0F);
         EXPECT_EQ(p[6], 0x83);
         if (eax >= mid) {
            // A case can be reached straight from the jae. Its field is then still unpatched and
            // must be recognised before it is followed as a displacement.
            if (int k = which(p + 7); k >= 0)
               return k;
            p = target_of(p + 7);
         } else {
            // Below mid: continue with the code right behind the 11-byte node.
            p += 11;
         }
      } else if (p[0] == 0x48 && p[1] == 0x81) {
         p += 7; // stack adjustment of a leaf
      } else if (p[0] == 0xE9) {
         // A leaf ends in a jmp whose field must be one of those handed out.
         return which(p + 1);
      } else {
         ADD_FAILURE() << "unexpected byte " << int(p[0]);
         return -1;
      }
   }
   return -1;
}

// Walks the emitted tree in place of running it. The field at index n is the default, so a
// selector s must end at min(s, n): with n = 5, selector 3 reaches case 3 and selector 7 the
// default.
TEST(zul_vm_jit_emission, br_table_reaches_each_case_and_the_default) {
   for (uint32_t n : {0u, 1u, 2u, 5u, 16u}) {
      SCOPED_TRACE(n);
      control_fixture f;
      uint8_t* at = f.pos();
      auto gen = f.w.emit_br_table(n);
      // The selector is popped once, before the first comparison.
      EXPECT_EQ(at[0], 0x58);
      std::vector<uint8_t*> fields;
      for (uint32_t k = 0; k < n; ++k)
         fields.push_back(gen.emit_case(k % 3 == 1 ? 2 : 0)); // some cases adjust the stack
      fields.push_back(gen.emit_default(0));
      // n compare-and-branch pairs of 11 bytes; leaves add their jumps and adjustments.
      for (uint32_t sel = 0; sel < n + 3; ++sel)
         EXPECT_EQ(follow_br_table(at + 1, sel, fields), int(std::min(sel, n))) << "selector " << sel;
      // The comparisons are unsigned, so a selector that would be negative as a signed number
      // counts as too large.
      EXPECT_EQ(follow_br_table(at + 1, 0xFFFFFFFFu, fields), int(n)); // a negative selector
      EXPECT_EQ(follow_br_table(at + 1, 0x80000000u, fields), int(n));
      // Every field returned is still unpatched: it belongs to its label now.
      for (uint8_t* fld : fields) {
         uint32_t v;
         std::memcpy(&v, fld, 4);
         EXPECT_EQ(v, placeholder_for(fld));
      }
   }
}

} // namespace

namespace {

// Covers one or more members of each instruction family. Comparisons clear rdx before the cmp,
// because the xor would otherwise overwrite the flags that setcc reads. The signed remainder tests
// for a divisor of -1 and jumps over the idiv to a zeroed edx; the je distance is 1 + 2 + 5 = 8
// bytes in the 32-bit form and 2 + 3 + 5 = 10 in the 64-bit form.
TEST(zul_vm_jit_emission, integer_sequences) {
   // The expected bytes for clz and ctz depend on the processor that runs the test. The longer clz
   // form maps a zero input to -1 through cmove, and -(-1 - 31) gives 32; for an input of 1 the
   // bit index is 0 and the result 31.
   const bool lz = has_tzcnt();
   // Wrapping writes zero into the upper four bytes of the slot. Because 32-bit slots keep that
   // half zero, the unsigned extension needs no code at all, and reinterpretation needs none since
   // floats and integers share the same slots.
   check_emitters({
       {"i32.add", [](plain_writer& w) { w.emit_i32_add(); }, {0x59, 0x58, 0x01, 0xC8, 0x50}},
       {"i64.mul", [](plain_writer& w) { w.emit_i64_mul(); }, {0x59, 0x58, 0x48, 0x0F, 0xAF, 0xC1, 0x50}},
       {"i64.rotr", [](plain_writer& w) { w.emit_i64_rotr(); }, {0x59, 0x58, 0x48, 0xD3, 0xC8, 0x50}},
       {"i32.div_s", [](plain_writer& w) { w.emit_i32_div_s(); }, {0x59, 0x58, 0x99, 0xF7, 0xF9, 0x50}},
       {"i64.div_u", [](plain_writer& w) { w.emit_i64_div_u(); }, {0x59, 0x58, 0x48, 0x31, 0xD2, 0x48, 0xF7, 0xF1, 0x50}},
       {"i32.rem_u", [](plain_writer& w) { w.emit_i32_rem_u(); }, {0x59, 0x58, 0x31, 0xD2, 0xF7, 0xF1, 0x52}},
       {"i32.rem_s", [](plain_writer& w) { w.emit_i32_rem_s(); },
        cat({{0x59, 0x58, 0x83, 0xF9, 0xFF, 0x0F, 0x84}, le32(8), {0x99, 0xF7, 0xF9, 0xE9}, le32(2), {0x31, 0xD2, 0x52}})},
       {"i64.rem_s", [](plain_writer& w) { w.emit_i64_rem_s(); },
        cat({{0x59, 0x58, 0x48, 0x83, 0xF9, 0xFF, 0x0F, 0x84}, le32(10), {0x48, 0x99, 0x48, 0xF7, 0xF9, 0xE9}, le32(2),
             {0x31, 0xD2, 0x52}})},
       {"i32.lt_u", [](plain_writer& w) { w.emit_i32_lt_u(); }, {0x58, 0x59, 0x48, 0x31, 0xD2, 0x39, 0xC1, 0x0F, 0x92, 0xC2, 0x52}},
       {"i64.ge_s", [](plain_writer& w) { w.emit_i64_ge_s(); },
        {0x58, 0x59, 0x48, 0x31, 0xD2, 0x48, 0x39, 0xC1, 0x0F, 0x9D, 0xC2, 0x52}},
       {"i32.eqz", [](plain_writer& w) { w.emit_i32_eqz(); }, {0x58, 0x48, 0x31, 0xC9, 0x85, 0xC0, 0x0F, 0x94, 0xC1, 0x51}},
       {"i64.eqz", [](plain_writer& w) { w.emit_i64_eqz(); },
        {0x58, 0x48, 0x31, 0xC9, 0x48, 0x85, 0xC0, 0x0F, 0x94, 0xC1, 0x51}},
       {"i32.clz", [](plain_writer& w) { w.emit_i32_clz(); },
        lz ? bytes{0x58, 0xF3, 0x0F, 0xBD, 0xC0, 0x50}
           : bytes{0x58, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xBD, 0xC0, 0x0F, 0x44, 0xC1, 0x83, 0xE8, 0x1F, 0xF7, 0xD8, 0x50}},
       {"i64.ctz", [](plain_writer& w) { w.emit_i64_ctz(); },
        lz ? bytes{0x58, 0xF3, 0x48, 0x0F, 0xBC, 0xC0, 0x50}
           : bytes{0x58, 0x48, 0xC7, 0xC1, 0x40, 0x00, 0x00, 0x00, 0x48, 0x0F, 0xBC, 0xC0, 0x48, 0x0F, 0x44, 0xC1, 0x50}},
       {"i64.popcnt", [](plain_writer& w) { w.emit_i64_popcnt(); }, {0x58, 0xF3, 0x48, 0x0F, 0xB8, 0xC0, 0x50}},
       {"f32.copysign", [](plain_writer& w) { w.emit_f32_copysign(); },
        {0x58, 0x25, 0x00, 0x00, 0x00, 0x80, 0x59, 0x81, 0xE1, 0xFF, 0xFF, 0xFF, 0x7F, 0x09, 0xC8, 0x50}},
       {"f64.neg", [](plain_writer& w) { w.emit_f64_neg(); },
        {0x59, 0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x48, 0x31, 0xC8, 0x50}},
       {"i32.wrap_i64", [](plain_writer& w) { w.emit_i32_wrap_i64(); }, {0x31, 0xC0, 0x89, 0x44, 0x24, 0x04}},
       {"i64.extend_s", [](plain_writer& w) { w.emit_i64_extend_s_i32(); }, {0x48, 0x63, 0x04, 0x24, 0x48, 0x89, 0x04, 0x24}},
       {"i64.extend_u", [](plain_writer& w) { w.emit_i64_extend_u_i32(); }, {}},
       {"f64.reinterpret", [](plain_writer& w) { w.emit_f64_reinterpret_i64(); }, {}},
   });
}

} // namespace

namespace {

// Adds distinct addresses for the global and memory helpers to the fake runtime. The low digit k
// identifies the entry: the tests below expect entry 0 for the i32 global and entry 3 for the f64
// one.
runtime_entries helper_runtime() {
   runtime_entries rt = fake_runtime;
   for (int k = 0; k < 4; ++k) {
      rt.get_global[k] = reinterpret_cast<const void*>(uintptr_t(0x3333333333333300 + k));
      rt.set_global[k] = reinterpret_cast<const void*>(uintptr_t(0x4444444444444400 + k));
   }
   rt.current_memory = reinterpret_cast<const void*>(uintptr_t(0x5555555555555555));
   rt.grow_memory = reinterpret_cast<const void*>(uintptr_t(0x6666666666666666));
   return rt;
}

// Returns the bytes that `emit` adds inside an open function, without prologue and epilogue. The
// module has an i32 and an f64 global so that the choice of helper by type can be seen.
template <bool Profiling>
bytes helper_code(const std::function<void(machine_code_writer_core<Profiling>&)>& emit) {
   test_module t({{{}, false}}, {}, {0}, {0});
   t.m.globals = arena_vector<global_variable>(t.m.allocator, 2);
   t.m.globals[0] = global_variable{{types::i32, 1}, {}};
   t.m.globals[1] = global_variable{{types::f64, 1}, {}};
   machine_code_writer_core<Profiling> w(t.m.allocator, t.m, helper_runtime());
   w.begin_function(t.m.code[0], t.m.code[0].size);
   uint8_t* at = w.cursor().position();
   emit(w);
   bytes out = read(at, w.cursor().position() - at);
   w.end_function(t.m.code[0], t.m.types[0], 0);
   return out;
}

// call +0, push rbp, mov [rdi], rsp: two stack slots that record the current position and frame,
// with their address stored through rdi.
const bytes setup{0xE8, 0, 0, 0, 0, 0x55, 0x48, 0x89, 0x27};
// Clears the word at rdi and drops the 16 bytes pushed by `setup`. It uses edx and leaves rax
// alone, so a helper's result survives it.
const bytes restore{0x31, 0xD2, 0x48, 0x89, 0x17, 0x48, 0x83, 0xC4, 0x10};
// rdi and rsi stay in use across the generated code, and a called function may change both.
const bytes save{0x57, 0x56};
// call rax, then rsi and rdi come back in the reverse order of `save`.
const bytes call_and_back{0xFF, 0xD0, 0x5E, 0x5F};

// A helper takes its first argument in rdi, which is left as it is. The global's index, or the
// page count for grow, goes into rsi, and a value to store is popped into rdx. Operands are popped
// before the registers are saved, as they would otherwise lie beneath the saved slots.
TEST(zul_vm_jit_emission, globals_and_memory_helpers) {
   const bytes get_g1 = cat({{0x48, 0xC7, 0xC6}, le32(1), {0x48, 0xB8}, le64(0x3333333333333303)});
   const bytes set_g0 = cat({{0x48, 0xC7, 0xC6}, le32(0), {0x48, 0xB8}, le64(0x4444444444444400)});
   const bytes size = cat({{0x48, 0xB8}, le64(0x5555555555555555)});
   const bytes grow = cat({{0x48, 0x89, 0xC6, 0x48, 0xB8}, le64(0x6666666666666666)});
   using P = machine_code_writer_core<false>;
   using Q = machine_code_writer_core<true>;
   EXPECT_EQ(helper_code<false>([](P& w) { w.emit_get_global(1); }), cat({save, get_g1, call_and_back, {0x50}}));
   EXPECT_EQ(helper_code<false>([](P& w) { w.emit_set_global(0); }), cat({{0x5A}, save, set_g0, call_and_back}));
   EXPECT_EQ(helper_code<false>([](P& w) { w.emit_current_memory(); }), cat({save, size, call_and_back, {0x50}}));
   EXPECT_EQ(helper_code<false>([](P& w) { w.emit_grow_memory(); }), cat({{0x58}, save, grow, call_and_back, {0x50}}));
   // Profiling: the bracket goes after the initial pop and before the final push.
   EXPECT_EQ(helper_code<true>([](Q& w) { w.emit_get_global(1); }),
             cat({setup, save, get_g1, call_and_back, restore, {0x50}}));
   EXPECT_EQ(helper_code<true>([](Q& w) { w.emit_set_global(0); }), cat({{0x5A}, setup, save, set_g0, call_and_back, restore}));
   EXPECT_EQ(helper_code<true>([](Q& w) { w.emit_grow_memory(); }),
             cat({{0x58}, setup, save, grow, call_and_back, restore, {0x50}}));
   // Inline sequences are the same in the profiling variant.
   EXPECT_EQ(helper_code<true>([](Q& w) { w.emit_i32_add(); }), (bytes{0x59, 0x58, 0x01, 0xC8, 0x50}));
}

} // namespace

namespace {

/// An instruction as the shortest encoding it can have, and what the writer emits for it.
template <bool Profiling>
struct sized_instruction {
   // The instruction's length in the WebAssembly binary, from which its share of the reservation
   // is worked out.
   uint32_t encoded_bytes;
   std::function<void(machine_code_writer_core<Profiling>&)> emit;
};

template <bool Profiling>
std::vector<sized_instruction<Profiling>> shortest_encodings() {
   using W = machine_code_writer_core<Profiling>;
   // The shortest encoding is the tightest case: the same instruction with longer operand bytes
   // gets more space for the same machine code. A small constant is an opcode and one byte, a load
   // adds alignment and offset for 3, and an offset of 0x80000000 needs five bytes, which makes
   // that store 1 + 1 + 5 = 7.
   return {
       {1, [](W& w) { w.emit_select(); }},
       {1, [](W& w) { w.emit_i32_rem_s(); }},
       {1, [](W& w) { w.emit_i64_rem_s(); }},
       {1, [](W& w) { w.emit_i64_clz(); }},
       {1, [](W& w) { w.emit_i64_ctz(); }},
       {1, [](W& w) { w.emit_f64_copysign(); }},
       {1, [](W& w) { w.emit_i64_eqz(); }},
       {1, [](W& w) { w.emit_i64_lt_s(); }},
       {1, [](W& w) { w.emit_unreachable(); }},
       {2, [](W& w) { w.emit_current_memory(); }},
       {2, [](W& w) { w.emit_grow_memory(); }},
       {2, [](W& w) { w.emit_get_global(0); }},
       {2, [](W& w) { w.emit_set_global(1); }},
       {2, [](W& w) { w.emit_get_local(0); }},
       {2, [](W& w) { w.emit_i32_const(-1); }},
       {2, [](W& w) { w.emit_i64_const(-1); }},
       {5, [](W& w) { w.emit_f32_const(0x7FC00000u); }},
       {9, [](W& w) { w.emit_f64_const(0x7FF8000000000000ull); }},
       {3, [](W& w) { w.emit_i64_load(3, 0); }},
       {7, [](W& w) { w.emit_i64_store(3, 0x80000000u); }},
       {2, [](W& w) { (void)w.emit_br(0x80000005u); }},
       {2, [](W& w) { (void)w.emit_br_if(0x80000005u); }},
       {2, [](W& w) { (void)w.emit_if(); }},
       {2, [](W& w) { w.emit_call(w.current_signature(), 0); }},
       {3, [](W& w) { w.emit_call_indirect(w.current_signature(), 0); }},
       {4, [](W& w) { // br_table with one label and a default, both adjusting the stack
           // Four bytes: the opcode, the label count, one label and the default.
           auto g = w.emit_br_table(1);
           (void)g.emit_case(0x80000004u);
           (void)g.emit_default(3);
        }},
   };
}

// Checks the rule that lets the writer emit without bounds tests of its own in these sequences:
// machine code per instruction is at most its encoded length times bytes_per_instruction_byte.
template <bool Profiling>
void check_reservation_bound() {
   const auto instructions = shortest_encodings<Profiling>();
   using W = machine_code_writer_core<Profiling>;
   // Each instruction alone stays within its per-byte share.
   for (std::size_t k = 0; k < instructions.size(); ++k) {
      // The listed instructions refer to two parameters, a result, function 0, a table and two
      // globals, so the module supplies all of them.
      test_module t({{{types::i32, types::i64}, true}}, {}, {0}, {0}, std::vector<uint32_t>{0});
      t.m.globals = arena_vector<global_variable>(t.m.allocator, 2);
      t.m.globals[0] = global_variable{{types::i64, 1}, {}};
      t.m.globals[1] = global_variable{{types::f32, 1}, {}};
      W w(t.m.allocator, t.m, helper_runtime());
      // The extra byte stands for the function's final end.
      w.begin_function(t.m.code[0], instructions[k].encoded_bytes + 1);
      uint8_t* at = w.cursor().position();
      instructions[k].emit(w);
      EXPECT_LE(static_cast<uint64_t>(w.cursor().position() - at), instructions[k].encoded_bytes * W::bytes_per_instruction_byte)
          << "instruction " << k;
      w.end_function(t.m.code[0], t.m.types[0], 0);
   }
   // Any mix of them stays within the function's reservation.
   uint64_t state = 0x9E3779B97F4A7C15ull;
   // The local count runs from 0 to 19, which covers both the single pushes and the loop in the
   // prologue, and bodies have 1 to 40 instructions.
   for (int round = 0; round < 200; ++round) {
      test_module t({{{types::i32, types::i64}, true}}, {}, {0}, {uint32_t(round % 20)}, std::vector<uint32_t>{0});
      t.m.globals = arena_vector<global_variable>(t.m.allocator, 2);
      t.m.globals[0] = global_variable{{types::i64, 1}, {}};
      t.m.globals[1] = global_variable{{types::f32, 1}, {}};
      std::vector<const sized_instruction<Profiling>*> body;
      uint32_t size = 1; // the final end
      for (int k = 0; k < 1 + round % 40; ++k) {
         // A linear congruential generator with a fixed seed, so a failing round can be repeated.
         // The index is taken from the upper bits, since the lowest bits of such a generator
         // repeat after short periods.
         state = state * 6364136223846793005ull + 1442695040888963407ull;
         body.push_back(&instructions[(state >> 33) % instructions.size()]);
         size += body.back()->encoded_bytes;
      }
      // The size has to be final before begin_function, which makes the reservation from it.
      t.m.code[0].size = size;
      machine_code_writer_core<Profiling> w(t.m.allocator, t.m, helper_runtime());
      w.begin_function(t.m.code[0], size);
      uint8_t* start = w.cursor().position();
      for (const auto* i : body)
         i->emit(w);
      w.end_function(t.m.code[0], t.m.types[0], 0);
      // end_function returns the unused tail to the arena, so the arena's top marks the end of the
      // code. `start` lies behind the prologue, so the difference covers the body and the
      // epilogue.
      uint64_t written = static_cast<uint64_t>(reinterpret_cast<uint8_t*>(t.m.allocator.base() + t.m.allocator.offset()) - start);
      ASSERT_LE(written, uint64_t(size) * machine_code_writer_core<Profiling>::bytes_per_instruction_byte +
                             machine_code_writer_core<Profiling>::frame_bytes)
          << "round " << round;
   }
}

// Both variants are checked because the profiling one adds 18 bytes around every runtime helper
// call, which makes its sequences longer for the same input.
TEST(zul_vm_jit_writer, code_stays_within_the_reservation) {
   check_reservation_bound<false>();
   check_reservation_bound<true>();
}

} // namespace
