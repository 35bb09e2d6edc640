#pragma once
// The state of one module instance shared by every execution context: linear memory in
// use, the globals and the operand stack; `reset` turns it into a fresh instance.

#include <korvo/vm/allocator.hpp>
#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/module.hpp>
#include <korvo/vm/operand_stack.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

namespace korvo::vm {

class execution_context_base {
 public:
   execution_context_base() = default;
   explicit execution_context_base(module* m) : mod(m) {}

   /// Prepares a fresh instance of the module: memory, data segments and globals.
   /// M is the parsed module or the JIT's own copy of what a run needs of it.
   template <typename M = module>
   void reset(const M& m) {
      if (m.deferred_error)
         throw wasm_interpreter_exception(m.deferred_error);
      operand_stack.trim();
      linear_memory = wasm_alloc ? wasm_alloc->get_base() : nullptr;
      uint64_t initial_bytes = 0;
      if (m.memories.size() > 0) {
         uint32_t initial = m.memories.at(0).limits.initial;
         if (initial > max_pages)
            throw wasm_bad_alloc("Cannot allocate initial linear memory.");
         wasm_alloc->reset(initial);
         initial_bytes = uint64_t(initial) * wasm_allocator::page_bytes;
      } else if (wasm_alloc) {
         wasm_alloc->reset();
      }
      for (const auto& seg : m.data) {
         uint64_t offset = static_cast<uint32_t>(seg.offset.value.i32);
         if (offset + seg.data.size() > initial_bytes)
            throw wasm_memory_exception("data out of range");
         if (seg.data.size())
            std::memcpy(linear_memory + offset, seg.data.data(), seg.data.size());
      }
      _globals.clear();
      _globals.reserve(m.globals.size());
      for (const auto& g : m.globals)
         _globals.push_back(g.init);
   }

   template <typename M = module>
   void initialize_globals(const M& m) {
      if (!_globals.empty())
         throw wasm_memory_exception("initialize_globals called on non-empty _globals");
      for (const auto& g : m.globals)
         _globals.push_back(g.init);
   }

   [[noreturn]] static void handle_signal(int) { throw wasm_memory_exception("wasm memory out-of-bounds"); }

   void set_wasm_allocator(wasm_allocator* a) { wasm_alloc = a; }
   wasm_allocator* get_wasm_allocator() const { return wasm_alloc; }
   void set_max_pages(uint32_t pages) { max_pages = std::min<uint32_t>(pages, wasm_allocator::max_pages); }
   uint32_t get_max_pages() const { return max_pages; }
   void set_module(module* m) { mod = m; }
   module* get_module() const { return mod; }
   char* get_linear_memory() const { return linear_memory; }
   operand_stack_t& get_operand_stack() { return operand_stack; }
   std::vector<init_expr>& get_globals() { return _globals; }

 protected:
   char* linear_memory = nullptr;
   module* mod = nullptr;
   wasm_allocator* wasm_alloc = nullptr;
   uint32_t max_pages = wasm_allocator::max_pages;
   operand_stack_t operand_stack;
   std::vector<init_expr> _globals;
};

/// The context of the validation-only parse: the instance state alone, never runs code.
class null_execution_context : public execution_context_base {
 public:
   using execution_context_base::execution_context_base;
};

} // namespace korvo::vm
