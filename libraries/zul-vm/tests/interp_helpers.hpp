/*
 * Gives the interpreter tests a ready module instance and four small host functions to import.
 * Building an instance registers the functions, parses the code, attaches memory and a call depth,
 * and then initializes; after that, exports are called by name. Imports reach the test through a
 * converter that hands each handler the host object and the operand stack, and recorded values
 * collect in the host. Memory, globals and recorded values persist between calls on one instance,
 * while the function table is shared by them all.
 */
#pragma once
// A host function table of the tests' own and a runner of modules on the interpreter.

#include <korvo/vm/backend.hpp>
#include <korvo/vm/host_function.hpp>

#include "module_bytes.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zul_test {

struct test_host {
   // Raw 64-bit values in the order "env.record" received them.
   std::vector<uint64_t> seen;
};

struct test_converter {
   test_host* host;
   korvo::vm::execution_interface ei;
   test_converter(test_host* h, korvo::vm::execution_interface e) : host(h), ei(e) {}
};

using test_rhf = korvo::vm::registered_host_functions<test_host, korvo::vm::execution_interface, test_converter>;

/// Registers the tests' host functions once: "env.record" (i64) -> (), "env.twice" (i32) -> i32,
/// "env.fail" () -> (), which throws, and "env.poke" (i32) -> (), which writes linear memory.
inline void register_test_host_functions() {
   // Runs on the first call only, so each instance can call this function without registering a
   // name twice.
   static const bool done = [] {
      auto& m = test_rhf::mappings::get();
      m.register_mapping("env", "record",
                         [](test_host* h, test_converter& tc) { h->seen.push_back(tc.ei.pop().value); },
                         {{0x7e}, {}});
      m.register_mapping("env", "twice",
                         [](test_host*, test_converter& tc) {
                            uint32_t v = tc.ei.pop().as_u32();
                            // The product wraps modulo 2^32: 0x80000001 gives 2.
                            tc.ei.push(korvo::vm::operand_stack_elem::make_i32(v * 2));
                         },
                         {{0x7f}, {0x7f}});
      // Throws a standard exception and not one of the engine's, so a handler for
      // korvo::vm::exception does not catch it.
      m.register_mapping("env", "fail",
                         [](test_host*, test_converter&) { throw std::runtime_error("host failure"); }, {{}, {}});
      m.register_mapping("env", "poke",
                         [](test_host*, test_converter& tc) {
                            uint32_t addr = tc.ei.pop().as_u32();
                            // The popped address is an offset from the base of linear memory, and
                            // a single byte there is set to 1.
                            tc.ei.get_memory()[addr] = 1;
                         },
                         {{0x7f}, {}});
      return true;
   }();
   (void)done;
}

/// One instantiated module with its own context and linear memory.
struct instance {
   using backend_t = korvo::vm::interpreter_backend<test_rhf>;
   test_host host;
   std::unique_ptr<backend_t> backend;
   std::unique_ptr<backend_t::context_t> ctx = std::make_unique<backend_t::context_t>();
   std::unique_ptr<korvo::vm::wasm_allocator> memory = std::make_unique<korvo::vm::wasm_allocator>();

   // The host functions must be registered before the backend links its imports, and the context
   // needs its memory and depth limit before initialize, which may run a start function. The
   // context gets a plain pointer to the memory, which the instance owns.
   explicit instance(const bytes& code, uint32_t call_depth = 251) {
      register_test_host_functions();
      backend = std::make_unique<backend_t>(code.data(), code.size());
      ctx->set_wasm_allocator(memory.get());
      ctx->set_max_call_depth(call_depth);
      backend->initialize(*ctx, &host);
   }

   // Looks the export up by name and runs it with the arguments in declared order. The result is
   // empty for a function that returns nothing.
   std::optional<korvo::vm::operand_stack_elem> call(const std::string& name,
                                                     std::vector<korvo::vm::operand_stack_elem> args = {}) {
      return ctx->execute_values(&host, backend->get_module().get_exported_function(name), args);
   }
};

inline korvo::vm::operand_stack_elem i32(uint32_t v) { return korvo::vm::operand_stack_elem::make_i32(v); }
inline korvo::vm::operand_stack_elem i64(uint64_t v) { return korvo::vm::operand_stack_elem::make_i64(v); }
// The float makers take bit patterns, not numbers: f32(0x3F800000) is 1.0, while f32(1) is the
// smallest subnormal.
inline korvo::vm::operand_stack_elem f32(uint32_t v) { return korvo::vm::operand_stack_elem::make_f32(v); }
inline korvo::vm::operand_stack_elem f64(uint64_t v) { return korvo::vm::operand_stack_elem::make_f64(v); }

} // namespace zul_test
