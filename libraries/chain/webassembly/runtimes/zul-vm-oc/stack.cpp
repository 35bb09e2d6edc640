#include <korvo/chain/webassembly/zul-vm-oc/page_protection.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/stack.hpp>

#include <new>
#include <sys/mman.h>

// Saves the caller's stack pointer at the top of the new stack, runs fn(data) there and
// returns on the caller's stack. stack_top is page aligned, so the call is 16-byte aligned.
asm(R"(
   .pushsection .text
   .globl zulvmoc_switch_stack
   .type zulvmoc_switch_stack, @function
zulvmoc_switch_stack:
   movq %rsp, -16(%rdi)
   leaq -16(%rdi), %rsp
   movq %rdx, %rdi
   callq *%rsi
   movq (%rsp), %rsp
   retq
   .size zulvmoc_switch_stack, .-zulvmoc_switch_stack
   .popsection
)");

namespace korvo::chain::zulvmoc {

void execution_stack::reset(uint64_t call_depth) {
   if (depth_capacity_ >= call_depth) return;
   allocate(call_depth);
}

void execution_stack::ensure_separate(uint64_t call_depth) {
   if (stack_top_ != nullptr && depth_capacity_ >= call_depth) return;
   allocate(call_depth < native_depth ? native_depth : call_depth);
}

void execution_stack::allocate(uint64_t call_depth) {
   reset();
   const uint64_t size = (call_depth + native_depth) * bytes_per_level;
   void*          ptr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
   if (ptr == MAP_FAILED) throw std::bad_alloc();
   // The lowest level is a guard: overrunning the stack faults instead of writing below it.
   // A stack without its guard would let deep code write past it unseen, so it is not used.
   if (protect_pages(ptr, bytes_per_level, PROT_NONE) != 0) {
      munmap(ptr, size);
      throw std::bad_alloc();
   }
   stack_top_ = static_cast<char*>(ptr) + size;
   stack_size_ = size;
   depth_capacity_ = call_depth;
}

void execution_stack::reset() {
   if (stack_top_ != nullptr) munmap(static_cast<char*>(stack_top_) - stack_size_, stack_size_);
   stack_top_ = nullptr;
   stack_size_ = 0;
   depth_capacity_ = native_depth;
}

} // namespace korvo::chain::zulvmoc
