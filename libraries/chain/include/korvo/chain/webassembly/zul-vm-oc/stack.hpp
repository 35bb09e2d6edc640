#pragma once
// The separate stack compiled code runs on when the call depth limit is above what a
// thread's own stack supports.

#include <korvo/chain/webassembly/zul-vm-oc/sanitizer_stack_switch.hpp>

#include <cstdint>
#include <utility>

extern "C" {
/// Calls fn(data) with the stack pointer at stack_top - 16 and returns on the caller's stack.
void zulvmoc_switch_stack(void* stack_top, void (*fn)(void*), void* data);
}

namespace korvo::chain::zulvmoc {

class execution_stack {
 public:
   static constexpr uint64_t bytes_per_level = 16384;
   static constexpr uint64_t native_depth = 256;

   execution_stack() = default;
   ~execution_stack() { reset(); }
   execution_stack(const execution_stack&) = delete;
   execution_stack& operator=(const execution_stack&) = delete;

   /// Supports at least `call_depth` levels; never shrinks. A mapping failure is std::bad_alloc.
   void reset(uint64_t call_depth);
   /// Like reset(call_depth), but a separate stack always exists afterwards, so the code run
   /// through run() never uses the calling thread's own stack.
   void ensure_separate(uint64_t call_depth);
   /// Releases the separate stack.
   void reset();

   template <typename F>
   void run(F&& f) {
      if (stack_top_ == nullptr) {
         f();
         return;
      }
      sanitizer_stack_switch::entering(static_cast<char*>(stack_top_) - stack_size_, stack_size_);
      zulvmoc_switch_stack(
          stack_top_,
          [](void* p) {
             sanitizer_stack_switch::entered();
             (*static_cast<F*>(p))();
             sanitizer_stack_switch::leaving();
          },
          &f);
      sanitizer_stack_switch::left();
   }

   void*    stack_top() const { return stack_top_; }
   uint64_t stack_size() const { return stack_size_; }
   uint64_t depth_capacity() const { return depth_capacity_; }

 private:
   void allocate(uint64_t call_depth);

   void*    stack_top_ = nullptr;
   uint64_t stack_size_ = 0;
   uint64_t depth_capacity_ = native_depth;
};

} // namespace korvo::chain::zulvmoc
