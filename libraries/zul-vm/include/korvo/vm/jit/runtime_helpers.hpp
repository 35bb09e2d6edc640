#pragma once
// The JIT's code writer for one execution context type, with the ordinary functions its
// generated code calls: globals, memory size and growth, traps and host calls. None of
// them lets an exception unwind into generated code: failures leave through the run's
// jump point. Globals and memory helpers are entered with rsp aligned to 8 bytes only,
// so they realign on entry before calling anything.

#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/jit/machine_code_writer.hpp>
#include <korvo/vm/signals.hpp>

#include <cstdint>

namespace korvo::vm {

/// An argument or result slot as generated code sees it.
union native_value {
   uint32_t i32;
   uint64_t i64;
   uint32_t f32;
   uint64_t f64;
};
static_assert(sizeof(native_value) == 8);

#define KORVO_VM_JIT_HELPER __attribute__((force_align_arg_pointer, noinline))

template <typename Context>
class machine_code_writer : public jit::machine_code_writer_core<Context::is_profiling> {
   using core = jit::machine_code_writer_core<Context::is_profiling>;

 public:
   machine_code_writer(growable_allocator& alloc, std::size_t /*leftover_bytes*/, module& mod)
       : core(alloc, mod, entries()) {}

   void finish() { this->_allocator.template end_code<true>(this->_code_segment_base); }

   static jit::runtime_entries entries() {
      jit::runtime_entries rt;
      rt.on_fp_error = reinterpret_cast<const void*>(&on_fp_error);
      rt.on_call_indirect_error = reinterpret_cast<const void*>(&on_call_indirect_error);
      rt.on_type_error = reinterpret_cast<const void*>(&on_type_error);
      rt.on_stack_overflow = reinterpret_cast<const void*>(&on_stack_overflow);
      rt.on_unreachable = reinterpret_cast<const void*>(&on_unreachable);
      rt.call_host_function = reinterpret_cast<const void*>(&call_host_function);
      rt.get_global[0] = reinterpret_cast<const void*>(&get_global_i32);
      rt.get_global[1] = reinterpret_cast<const void*>(&get_global_i64);
      rt.get_global[2] = reinterpret_cast<const void*>(&get_global_f32);
      rt.get_global[3] = reinterpret_cast<const void*>(&get_global_f64);
      rt.set_global[0] = reinterpret_cast<const void*>(&set_global_i32);
      rt.set_global[1] = reinterpret_cast<const void*>(&set_global_i64);
      rt.set_global[2] = reinterpret_cast<const void*>(&set_global_f32);
      rt.set_global[3] = reinterpret_cast<const void*>(&set_global_f64);
      rt.current_memory = reinterpret_cast<const void*>(&current_memory);
      rt.grow_memory = reinterpret_cast<const void*>(&grow_memory);
      return rt;
   }

   // Globals: 32-bit values come back zero-extended and are stored without upper bits.
   KORVO_VM_JIT_HELPER static uint64_t get_global_i32(Context* c, uint32_t i) {
      return static_cast<uint32_t>(c->get_globals()[i].value.bits);
   }
   KORVO_VM_JIT_HELPER static uint64_t get_global_i64(Context* c, uint32_t i) { return c->get_globals()[i].value.bits; }
   KORVO_VM_JIT_HELPER static uint64_t get_global_f32(Context* c, uint32_t i) {
      return static_cast<uint32_t>(c->get_globals()[i].value.bits);
   }
   KORVO_VM_JIT_HELPER static uint64_t get_global_f64(Context* c, uint32_t i) { return c->get_globals()[i].value.bits; }
   KORVO_VM_JIT_HELPER static void set_global_i32(Context* c, uint32_t i, uint64_t v) {
      c->get_globals()[i].value.bits = static_cast<uint32_t>(v);
   }
   KORVO_VM_JIT_HELPER static void set_global_i64(Context* c, uint32_t i, uint64_t v) { c->get_globals()[i].value.bits = v; }
   KORVO_VM_JIT_HELPER static void set_global_f32(Context* c, uint32_t i, uint64_t v) {
      c->get_globals()[i].value.bits = static_cast<uint32_t>(v);
   }
   KORVO_VM_JIT_HELPER static void set_global_f64(Context* c, uint32_t i, uint64_t v) { c->get_globals()[i].value.bits = v; }

   KORVO_VM_JIT_HELPER static uint64_t current_memory(Context* c) {
      return static_cast<uint32_t>(c->get_wasm_allocator()->get_current_page());
   }

   /// The delta is signed: a negative one shrinks memory when enough pages exist. A
   /// failure of the allocator leaves through the jump point like a failing host call.
   KORVO_VM_JIT_HELPER static uint64_t grow_memory(Context* c, uint64_t delta_bits) {
      return longjmp_on_exception([&]() -> uint64_t {
         int32_t delta = static_cast<int32_t>(static_cast<uint32_t>(delta_bits));
         wasm_allocator* mem = c->get_wasm_allocator();
         int32_t old = mem->get_current_page();
         const auto& memories = c->get_jit_module()->memories;
         if (delta < 0) {
            if (static_cast<int64_t>(old) + delta < 0)
               return 0xFFFFFFFFu;
            mem->template free<char>(static_cast<std::size_t>(-static_cast<int64_t>(delta)));
            return static_cast<uint32_t>(old);
         }
         if (memories.empty())
            return 0xFFFFFFFFu;
         if (c->get_max_pages() - static_cast<uint32_t>(old) < static_cast<uint32_t>(delta))
            return 0xFFFFFFFFu;
         const memory_type& m = memories[0];
         if (m.limits.flags && static_cast<int32_t>(m.limits.maximum - static_cast<uint32_t>(old)) < delta)
            return 0xFFFFFFFFu;
         mem->template alloc<char>(static_cast<std::size_t>(delta));
         return static_cast<uint32_t>(old);
      });
   }

   [[noreturn]] static void on_unreachable() { throw_<wasm_interpreter_exception>("unreachable"); }
   [[noreturn]] static void on_stack_overflow() { throw_<wasm_interpreter_exception>("stack overflow"); }
   [[noreturn]] static void on_call_indirect_error() {
      throw_<wasm_interpreter_exception>("call_indirect out of range");
   }
   [[noreturn]] static void on_type_error() {
      throw_<wasm_interpreter_exception>("call_indirect incorrect function type");
   }
   [[noreturn]] static void on_fp_error() { throw_<wasm_interpreter_exception>("floating point error"); }

   static uint64_t call_host_function(Context* c, native_value* args, uint32_t index) {
      return longjmp_on_exception([&]() -> uint64_t { return c->call_host_function(args, index).i64; });
   }
};

#undef KORVO_VM_JIT_HELPER

} // namespace korvo::vm
