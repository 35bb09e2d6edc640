/*
 * Offers a code writer's full set of calls with empty bodies, so code templated on a writer can
 * walk a function without producing output. Branches and labels are passed around as empty values,
 * and no call changes any state.
 */
#pragma once
// The writer of the validation-only parse: it emits nothing.

#include <korvo/vm/opcodes.hpp>
#include <korvo/vm/types.hpp>

#include <cstddef>
#include <cstdint>

namespace korvo::vm {

// A declaration is enough, since the constructor takes the module by reference and never touches
// it.
struct module;

struct null_writer {
   struct branch_t {};
   struct label_t {};
   struct br_table_writer {
      branch_t emit_case(uint32_t) { return {}; }
      branch_t emit_default(uint32_t) { return {}; }
   };

   // Takes the same three arguments as machine_code_writer, so either can be constructed the same
   // way.
   null_writer(growable_allocator&, std::size_t, module&) {}

   void begin_function(function_body&, uint32_t) {}
   void end_function(function_body&, const func_type&, uint32_t) {}
   void finish() {}
   // Null whatever has been emitted, so positions taken from this writer can't measure code size.
   const void* current_position() const { return nullptr; }

   void emit_unreachable() {}
   void emit_nop() {}
   label_t emit_loop() { return {}; }
   branch_t emit_if() { return {}; }
   branch_t emit_else(branch_t) { return {}; }
   label_t emit_end() { return {}; }
   branch_t emit_br(uint32_t) { return {}; }
   branch_t emit_br_if(uint32_t) { return {}; }
   branch_t emit_return(uint32_t) { return {}; }
   br_table_writer emit_br_table(uint32_t) { return {}; }
   void fix_branch(branch_t, label_t) {}
   void emit_call(const func_type&, uint32_t) {}
   void emit_call_indirect(const func_type&, uint32_t) {}
   void emit_drop() {}
   void emit_select() {}
   void emit_get_local(uint32_t) {}
   void emit_set_local(uint32_t) {}
   void emit_tee_local(uint32_t) {}
   void emit_get_global(uint32_t) {}
   void emit_set_global(uint32_t) {}
   void emit_current_memory() {}
   void emit_grow_memory() {}
   void emit_i32_const(int32_t) {}
   void emit_i64_const(int64_t) {}
   void emit_f32_const(uint32_t) {}
   void emit_f64_const(uint64_t) {}
// The dots swallow the remaining list fields; an instruction added to a list gets its empty method
// here automatically.
#define KORVO_VM_NULL_MEMOP(name, ...) \
   void emit_##name(uint32_t, uint32_t) {}
   KORVO_VM_LOAD_OPS(KORVO_VM_NULL_MEMOP)
   KORVO_VM_STORE_OPS(KORVO_VM_NULL_MEMOP)
#undef KORVO_VM_NULL_MEMOP
#define KORVO_VM_NULL_NUMOP(name, ...) \
   void emit_##name() {}
   KORVO_VM_UNARY_OPS(KORVO_VM_NULL_NUMOP)
   KORVO_VM_BINARY_OPS(KORVO_VM_NULL_NUMOP)
#undef KORVO_VM_NULL_NUMOP
};

/// The debug-information sink of the validation instances: records nothing.
struct null_debug_info {};

} // namespace korvo::vm
