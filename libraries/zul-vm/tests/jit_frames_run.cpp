// Compiles a recursive function with the JIT's frame and call sequences and runs it: the
// call-depth budget lets a recursion as deep as the budget through and stops one more.

#include <korvo/vm/jit/machine_code_writer.hpp>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <csetjmp>
#include <cstring>

using namespace korvo::vm;
using namespace korvo::vm::jit;

namespace {

std::jmp_buf trap_point;
int trapped_with = 0;

[[noreturn]] void stack_overflow_handler() {
   trapped_with = 1;
   std::longjmp(trap_point, 1);
}
[[noreturn]] void call_indirect_error_handler() {
   trapped_with = 2;
   std::longjmp(trap_point, 1);
}
[[noreturn]] void type_error_handler() {
   trapped_with = 3;
   std::longjmp(trap_point, 1);
}

struct compiled {
   uint8_t* code = nullptr;
   std::size_t size = 0;
   uint64_t entry_offset = 0;
   ~compiled() {
      if (code)
         munmap(code, size);
   }
};

void copy_to_executable(compiled& out, module& m, uint8_t* base, uint64_t entry_offset);

/// f(n) = n == 0 ? 0 : f(n - 1) + 1
void compile_counter(compiled& out) {
   module m;
   m.allocator.use_default_memory();
   m.types = arena_vector<func_type>(m.allocator, 1);
   func_type& ft = *new (&m.types[0]) func_type{};
   ft.param_types = arena_vector<uint8_t>(m.allocator, 1);
   ft.param_types[0] = types::i32;
   ft.return_count = 1;
   ft.return_type = types::i32;
   m.functions = arena_vector<uint32_t>(m.allocator, 1);
   m.functions[0] = 0;
   m.code = arena_vector<function_body>(m.allocator, 1);
   function_body& fb = *new (&m.code[0]) function_body{};
   fb.size = 32;
   fb.locals = arena_vector<local_entry>(m.allocator, 0);
   m.normalize_types();

   runtime_entries rt;
   rt.on_stack_overflow = reinterpret_cast<const void*>(&stack_overflow_handler);
   machine_code_writer_core<false> w(m.allocator, m, rt);
   w.begin_function(fb, fb.size);
   w.emit_get_local(0);
   auto to_else = w.emit_if();
   w.emit_get_local(0);
   w.emit_i32_const(1);
   w.emit_i32_sub();
   w.emit_call(ft, 0);
   w.emit_i32_const(1);
   w.emit_i32_add();
   auto to_end = w.emit_else(to_else);
   w.emit_i32_const(0);
   w.fix_branch(to_end, w.emit_end());
   w.end_function(fb, ft, 1);

   copy_to_executable(out, m, w.code_segment_base(), fb.code_offset);
}

/// Every displacement stays inside the segment, so a copy runs the same.
void copy_to_executable(compiled& out, module& m, uint8_t* base, uint64_t entry_offset) {
   out.size = static_cast<std::size_t>(reinterpret_cast<uint8_t*>(m.allocator.base() + m.allocator.offset()) - base);
   out.entry_offset = entry_offset;
   void* p = mmap(nullptr, out.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   ASSERT_NE(p, MAP_FAILED);
   out.code = static_cast<uint8_t*>(p);
   std::memcpy(out.code, base, out.size);
   ASSERT_EQ(mprotect(out.code, out.size, PROT_READ | PROT_EXEC), 0);
}

/// A minimal entry: keeps rbx and rbp, loads the budget, pushes the argument and calls.
struct entry_stub {
   uint8_t* code = nullptr;
   entry_stub(const void* target, uint32_t budget, uint32_t arg) {
      code = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      code_cursor c(code);
      c.emit(0x53, 0x55); // push rbx; push rbp
      c.emit(0xBB);       // mov ebx, budget
      c.emit_u32(budget);
      c.emit(0xB8); // mov eax, arg
      c.emit_u32(arg);
      c.emit(0x50);       // push rax
      c.emit(0x48, 0xB8); // movabs rax, target
      c.emit_address(target);
      c.emit(0xFF, 0xD0);                   // call rax
      c.emit(0x48, 0x83, 0xC4, 0x08);       // add rsp, 8
      c.emit(0x5D, 0x5B, 0xC3);             // pop rbp; pop rbx; ret
      mprotect(code, 4096, PROT_READ | PROT_EXEC);
   }
   ~entry_stub() { munmap(code, 4096); }
   uint64_t operator()() { return reinterpret_cast<uint64_t (*)(void*, void*)>(code)(nullptr, nullptr); }
};

/// Runs the stub; false when a trap handler jumped back instead of returning.
[[gnu::noinline]] bool run_guarded(entry_stub& run, uint64_t* result) {
   if (setjmp(trap_point) != 0)
      return false;
   *result = run();
   return true;
}

TEST(zul_vm_jit_frames, call_budget_limits_recursion_depth) {
   compiled f;
   compile_counter(f);
   ASSERT_NE(f.code, nullptr);
   const void* entry = f.code + f.entry_offset;
   for (uint32_t budget : {1u, 2u, 50u, 1000u}) {
      SCOPED_TRACE(budget);
      uint64_t result = ~0ull;
      trapped_with = 0;
      entry_stub deep_enough(entry, budget, budget - 1); // budget frames deep, counting the entry
      ASSERT_TRUE(run_guarded(deep_enough, &result));
      EXPECT_EQ(result & 0xFFFFFFFFu, budget - 1);
      EXPECT_EQ(trapped_with, 0);

      entry_stub one_more(entry, budget, budget);
      EXPECT_FALSE(run_guarded(one_more, &result));
      EXPECT_EQ(trapped_with, 1);
   }
}

/// Table [f0, f1, no function]; f0 and the call share a signature under different type
/// indices, f1 has another. The entry calls element `sel` with argument 5; f0 adds 100.
void compile_dispatch(compiled& out) {
   module m;
   m.allocator.use_default_memory();
   m.types = arena_vector<func_type>(m.allocator, 3);
   for (int k = 0; k < 3; ++k) {
      func_type& ft = *new (&m.types[k]) func_type{};
      ft.param_types = arena_vector<uint8_t>(m.allocator, k < 2 ? 1 : 0);
      if (k < 2) {
         ft.param_types[0] = types::i32;
         ft.return_count = 1;
         ft.return_type = types::i32;
      }
   }
   m.functions = arena_vector<uint32_t>(m.allocator, 3);
   m.functions[0] = 0;
   m.functions[1] = 2;
   m.functions[2] = 0;
   m.tables = arena_vector<table_type>(m.allocator, 1);
   table_type& t = *new (&m.tables[0]) table_type{};
   t.table = arena_vector<uint32_t>(m.allocator, 3);
   t.table[0] = 0;
   t.table[1] = 1;
   t.table[2] = 0xFFFFFFFFu;
   m.code = arena_vector<function_body>(m.allocator, 3);
   for (int k = 0; k < 3; ++k) {
      function_body& fb = *new (&m.code[k]) function_body{};
      fb.size = 32;
      fb.locals = arena_vector<local_entry>(m.allocator, 0);
   }
   m.normalize_types();

   runtime_entries rt;
   rt.on_stack_overflow = reinterpret_cast<const void*>(&stack_overflow_handler);
   rt.on_call_indirect_error = reinterpret_cast<const void*>(&call_indirect_error_handler);
   rt.on_type_error = reinterpret_cast<const void*>(&type_error_handler);
   machine_code_writer_core<false> w(m.allocator, m, rt);
   w.begin_function(m.code[0], 32);
   w.emit_get_local(0);
   w.emit_i32_const(100);
   w.emit_i32_add();
   w.end_function(m.code[0], m.types[0], 1);
   w.begin_function(m.code[1], 32);
   w.end_function(m.code[1], m.types[2], 0);
   w.begin_function(m.code[2], 32);
   w.emit_i32_const(5);
   w.emit_get_local(0);
   w.emit_call_indirect(m.types[1], 1);
   w.end_function(m.code[2], m.types[0], 1);
   copy_to_executable(out, m, w.code_segment_base(), m.code[2].code_offset);
}

TEST(zul_vm_jit_frames, call_indirect_checks_range_and_signature) {
   compiled f;
   compile_dispatch(f);
   ASSERT_NE(f.code, nullptr);
   const void* entry = f.code + f.entry_offset;
   uint64_t result = 0;
   {
      trapped_with = 0;
      entry_stub run(entry, 10, 0);
      ASSERT_TRUE(run_guarded(run, &result));
      EXPECT_EQ(result & 0xFFFFFFFFu, 105u);
   }
   struct trap_case {
      uint32_t selector;
      int handler;
   };
   for (trap_case c : {trap_case{1, 3}, trap_case{2, 2}, trap_case{3, 2}, trap_case{0xFFFFFFFFu, 2},
                       trap_case{0x80000000u, 2}}) {
      SCOPED_TRACE(c.selector);
      trapped_with = 0;
      entry_stub run(entry, 10, c.selector);
      EXPECT_FALSE(run_guarded(run, &result));
      EXPECT_EQ(trapped_with, c.handler);
   }
   // A budget of 1: the entry's first call is already too deep.
   trapped_with = 0;
   entry_stub shallow(entry, 1, 0);
   EXPECT_FALSE(run_guarded(shallow, &result));
   EXPECT_EQ(trapped_with, 1);
}

} // namespace
