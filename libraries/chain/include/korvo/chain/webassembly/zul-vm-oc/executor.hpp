#pragma once
// Runs the compiled code of one contract for one action: maps the code cache file
// read+execute, prepares a linear memory and its control block for the module, points the
// thread's GS base at it, calls the start function and "apply" on the executor's own stack,
// and turns every way compiled code stops (return, exit call, trap, memory fault, deadline,
// failing host function) into a return or a chain exception.

#include <korvo/chain/webassembly/zul-vm-oc/code_descriptor.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/execution_context.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/memory.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/stack.hpp>

#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <exception>
#include <list>
#include <vector>

namespace korvo::chain::zulvmoc {

class code_cache_base;

class executor {
 public:
   /// Maps the whole code cache file of `cc`.
   explicit executor(const code_cache_base& cc);
   /// Maps the whole file open at `code_fd` (the code cache file or a file laid out like it).
   explicit executor(int code_fd);
   ~executor();
   executor(const executor&) = delete;
   executor& operator=(const executor&) = delete;

   void execute(const code_descriptor& cd, memory& mem, execution_context& context);

   /// The deadline callback: revokes access to the code mapping; safe in a signal handler.
   static void deadline_callback(void* self);

   const void* code_mapping() const { return code_mapping_; }
   uint64_t    code_mapping_length() const { return code_mapping_length_; }
   bool        code_executable() const { return code_executable_.load(); }
   const execution_stack& stack() const { return stack_; }

 private:
   void map_code(int fd);

   char*                              code_mapping_ = nullptr;
   uint64_t                           code_mapping_length_ = 0;
   std::atomic<bool>                  code_executable_{false};
   std::exception_ptr                 parked_exception_;
   sigjmp_buf                         jump_buffer_;
   std::list<std::vector<std::byte>>  bounce_buffer_list_;
   std::vector<std::byte>             large_prologue_copy_;
   execution_stack                    stack_;
};

} // namespace korvo::chain::zulvmoc
