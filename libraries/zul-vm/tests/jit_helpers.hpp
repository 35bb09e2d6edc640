/*
 * Loads WebAssembly bytes into the JIT backend together with a context, a linear memory and a test
 * host, and lets a test call an exported function by name. The constructor does the whole setup,
 * so `call` works as soon as the object exists.
 */
#pragma once
// Runs modules on the JIT with the tests' host function table.

#include "interp_helpers.hpp"

#include <korvo/vm/jit/jit_backend.hpp>

namespace zul_test {

template <bool Profiling = false>
struct jit_instance_t {
   using backend_t = korvo::vm::jit_backend<test_rhf, Profiling>;
   test_host host;
   std::unique_ptr<backend_t> backend;
   std::unique_ptr<typename backend_t::context_t> ctx = std::make_unique<typename backend_t::context_t>();
   std::unique_ptr<korvo::vm::wasm_allocator> memory = std::make_unique<korvo::vm::wasm_allocator>();

   explicit jit_instance_t(const bytes& code, uint32_t call_depth = 251) {
      register_test_host_functions();
      backend = std::make_unique<backend_t>(code.data(), code.size());
      // The context gets a raw pointer; the allocator stays owned by this object.
      ctx->set_wasm_allocator(memory.get());
      ctx->set_max_call_depth(call_depth);
      backend->initialize(*ctx, &host);
   }

   std::optional<korvo::vm::operand_stack_elem> call(const std::string& name,
                                                     std::vector<korvo::vm::operand_stack_elem> args = {}) {
      return ctx->execute_values(&host, backend->get_jit_module().get_exported_function(name), args);
   }
};
using jit_instance = jit_instance_t<false>;

} // namespace zul_test
