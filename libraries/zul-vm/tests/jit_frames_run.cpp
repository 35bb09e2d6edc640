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

struct compiled {
   uint8_t* code = nullptr;
   std::size_t size = 0;
   uint64_t entry_offset = 0;
   ~compiled() {
      if (code)
         munmap(code, size);
   }
};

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

   // Every displacement stays inside the segment, so a copy runs the same.
   uint8_t* base = w.code_segment_base();
   out.size = static_cast<std::size_t>(reinterpret_cast<uint8_t*>(m.allocator.base() + m.allocator.offset()) - base);
   out.entry_offset = fb.code_offset;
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

} // namespace
