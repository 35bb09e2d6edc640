/*
 * Holds the run state of one instance and carries calls into generated code and out to host
 * functions. The module must be set before initialize, which resets the instance and runs the
 * start function. Later calls all pass through execute_values, which checks the arguments, packs
 * them into 64-bit slots and sends imports to call_host_function and defined functions to
 * run_code. Host code may call back in during a run, so the host pointer and the stack flag are
 * restored by destructors, on return or exception alike.
 */
#pragma once
// The state of a contract instance run by the JIT, and the entry into its generated code.
// The profiling variant keeps the profiler's backtrace chain in its first two fields;
// generated code writes the first one around every call out of it.

#include <korvo/vm/execution_context_base.hpp>
#include <korvo/vm/jit/jit_entry.hpp>
#include <korvo/vm/jit/runtime_helpers.hpp>
#include <korvo/vm/signals.hpp>

#include <optional>
#include <vector>

namespace korvo::vm {

namespace detail {
// Empty unless profiling, so code that touches the two frame fields has to sit under `if constexpr
// (Profiling)`.
template <bool Profiling>
struct backtrace_fields {};
template <>
struct backtrace_fields<true> {
   // The pointer itself is volatile because generated code changes it without the C++ compiler
   // seeing the write.
   void* volatile top_frame = nullptr;
   void* bottom_frame = nullptr;
};
} // namespace detail

template <typename HostFunctions, bool Profiling = false>
class jit_execution_context : public detail::backtrace_fields<Profiling>, public execution_context_base {
 public:
   static constexpr bool is_profiling = Profiling;
   using host_type = typename HostFunctions::host_type;
   using writer = machine_code_writer<jit_execution_context>;
   static constexpr uint32_t default_call_depth = 251;

   jit_execution_context() = default;
   jit_execution_context(const jit_execution_context&) = delete;
   jit_execution_context& operator=(const jit_execution_context&) = delete;

   // Held as a plain pointer and not owned, so the module must outlive every run of this context.
   void set_jit_module(const module::jit_mod_t* m) { jmod = m; }
   const module::jit_mod_t* get_jit_module() const { return jmod; }
   void set_host(host_type* h) { host = h; }
   host_type* get_host() const { return host; }
   void set_max_call_depth(uint32_t d) { max_call_depth = d; }
   uint32_t get_max_call_depth() const { return max_call_depth; }

   /// Runs an imported function: the arguments are the slots at args (the last argument at
   /// args[0]); the result comes back as 64 bits, 32-bit results zero-extended.
   native_value call_host_function(native_value* args, uint32_t index) {
      const module::jit_func_type& ft = jmod->get_function_type(index);
      std::size_t n = ft.param_types.size();
      for (std::size_t p = 0; p < n; ++p) {
         // Slots run opposite to parameters: with three parameters, parameter 0 is read from
         // args[2] and parameter 2 from args[0]. Pushing in parameter order leaves the last
         // argument on top of the operand stack.
         const native_value& v = args[n - 1 - p];
         switch (ft.param_types[p]) {
            case types::i32: operand_stack.push(operand_stack_elem::make_i32(v.i32)); break;
            case types::i64: operand_stack.push(operand_stack_elem::make_i64(v.i64)); break;
            case types::f32: operand_stack.push(operand_stack_elem::make_f32(v.f32)); break;
            default: operand_stack.push(operand_stack_elem::make_f64(v.f64)); break;
         }
      }
      HostFunctions::call(jmod->resolved_imports.at(index), host, linear_memory, &operand_stack);
      native_value r{};
      r.i64 = 0;
      if (ft.return_count == 0)
         return r;
      // Popped only when the type declares a result; popping for a function without one would take
      // an operand that isn't its own.
      operand_stack_elem e = operand_stack.pop();
      switch (ft.return_type) {
         case types::i32:
         case types::f32: r.i64 = static_cast<uint32_t>(e.value); break;
         case types::i64:
         case types::f64: r.i64 = e.value; break;
         default: break;
      }
      return r;
   }

   /// A fresh instance: memory, data segments, globals; then the start function.
   void initialize(host_type* h) {
      reset(*jmod);
      // Drops operands that an earlier run may have left behind when it ended in an exception.
      operand_stack.set_size(0);
      // 0xFFFFFFFF stands for "no function"; execute_values refuses the same value.
      if (jmod->start != 0xFFFFFFFFu)
         execute_values(h, jmod->start, {});
   }

   /// Calls a function whose parameters are all i64 (the contract entry).
   template <typename... Args>
   std::optional<operand_stack_elem> execute(host_type* h, uint32_t function_index, Args... args) {
      // The cast sign-extends signed arguments: an int of -1 becomes 0xFFFFFFFFFFFFFFFF.
      std::vector<operand_stack_elem> a{operand_stack_elem::make_i64(static_cast<uint64_t>(args))...};
      return execute_values(h, function_index, a);
   }

   /// Calls a function with arguments of any value type.
   std::optional<operand_stack_elem> execute_values(host_type* h, uint32_t function_index,
                                                    const std::vector<operand_stack_elem>& args) {
      if (function_index == 0xFFFFFFFFu)
         throw wasm_interpreter_exception("cannot execute function, function not found");
      const module::jit_func_type& ft = jmod->get_function_type(function_index);
      if (ft.param_types.size() != args.size())
         throw wasm_interpreter_exception("wrong number of arguments");
      static constexpr uint8_t kind_type[4] = {types::i32, types::i64, types::f32, types::f64};
      // The range test on the kind must come first, since it keeps the lookup inside the
      // four-entry table.
      for (std::size_t i = 0; i < args.size(); ++i)
         if (args[i].kind > f64_kind || kind_type[args[i].kind] != ft.param_types[i])
            throw wasm_interpreter_exception("unexpected argument type");
      host_type* saved_host = host;
      host = h;
      struct restore {
         jit_execution_context& c;
         host_type* h;
         ~restore() { c.host = h; }
      } restore_host{*this, saved_host};

      std::vector<uint64_t> slots(args.size());
      for (std::size_t i = 0; i < args.size(); ++i)
         slots[i] = args[i].kind == i32_kind || args[i].kind == f32_kind ? static_cast<uint32_t>(args[i].value)
                                                                         : args[i].value;
      uint64_t result = 0;
      uint32_t imported = jmod->get_imported_functions_size();
      // Imports take the first function indices. With 3 imports, index 2 goes to the host and
      // index 5 is defined function 2 in code_offsets.
      if (function_index < imported) {
         // The arguments as generated code would leave them: the last one lowest.
         std::vector<native_value> rev(slots.size());
         for (std::size_t i = 0; i < slots.size(); ++i)
            rev[slots.size() - 1 - i].i64 = slots[i];
         result = call_host_function(rev.data(), function_index).i64;
      } else {
         run_code(function_index - imported, slots, result);
      }
      if (ft.return_count == 0)
         return std::nullopt;
      switch (ft.return_type) {
         case types::i32: return operand_stack_elem::make_i32(static_cast<uint32_t>(result));
         case types::i64: return operand_stack_elem::make_i64(result);
         case types::f32: return operand_stack_elem::make_f32(static_cast<uint32_t>(result));
         default: return operand_stack_elem::make_f64(result);
      }
   }

   operand_stack_elem get_global(uint32_t index) {
      // The type comes from the module and the bits from the instance, so the index has to be
      // within both tables.
      if (index >= jmod->globals.size() || index >= _globals.size())
         throw wasm_interpreter_exception("global index out of range");
      uint64_t bits = _globals[index].value.bits;
      switch (jmod->globals[index].type.content_type) {
         case types::i32: return operand_stack_elem::make_i32(static_cast<uint32_t>(bits));
         case types::i64: return operand_stack_elem::make_i64(bits);
         case types::f32: return operand_stack_elem::make_f32(static_cast<uint32_t>(bits));
         default: return operand_stack_elem::make_f64(bits);
      }
   }

 private:
   void run_code(uint32_t defined_index, const std::vector<uint64_t>& slots, uint64_t& result) {
      jit::jit_entry_args a{};
      a.ctx = this;
      a.memory = linear_memory;
      a.args = slots.data();
      a.nargs = slots.size();
      a.fn = jmod->code_base + jmod->code_offsets.at(defined_index);
      // The same depth sizes the stack below; the two must agree, or the budget could allow more
      // frames than the stack holds.
      a.budget = max_call_depth;
      std::size_t need = jit::native_stack_bytes(jmod->max_stack, max_call_depth, slots.size());
      // A nested run (a host function calling back in) gets a stack of its own.
      std::unique_ptr<jit::jit_stack> nested;
      // At depth 251 without arguments, a max_stack of 2078 needs 4193312 bytes and stays on the
      // current stack, while 2079 needs 4195328, passes the 4 MiB limit and gets a mapped one.
      if (need > jit::own_stack_limit) {
         jit::jit_stack* s = &stack;
         // The member stack still holds the suspended outer run's frames, so reusing it would
         // overwrite them. If the outer run fitted on the thread's stack, the flag is clear and a
         // nested run may take the member stack.
         if (stack_in_use) {
            nested = std::make_unique<jit::jit_stack>();
            s = nested.get();
         }
         a.stack_top = s->top_for(need);
      }
      if constexpr (Profiling)
         a.bottom_frame = &this->bottom_frame;
      // Read before the flag is set, so only the run that claimed the member stack clears it. The
      // claim comes after top_for, which can throw and would otherwise leave the flag set.
      bool outer = !stack_in_use;
      if (a.stack_top && outer)
         stack_in_use = true;
      struct release {
         jit_execution_context& c;
         bool clear;
         ~release() {
            if (clear)
               c.stack_in_use = false;
            if constexpr (Profiling) {
               c.top_frame = nullptr;
               c.bottom_frame = nullptr;
            }
         }
      } release_stack{*this, a.stack_top && outer};
      byte_span code{const_cast<char*>(reinterpret_cast<const char*>(jmod->code_base)), jmod->code_size};
      invoke_with_signal_handler([&] { result = korvo_vm_jit_enter(&a); }, &execution_context_base::handle_signal,
                                 code, wasm_alloc);
   }

   const module::jit_mod_t* jmod = nullptr;
   host_type* host = nullptr;
   uint32_t max_call_depth = default_call_depth;
   // Kept between runs so that a later deep run can reuse the mapping.
   jit::jit_stack stack;
   bool stack_in_use = false;
};

} // namespace korvo::vm
