/*
 * Calls a function of a module by index, with its arguments, locals and results all on one operand
 * stack. Both execute variants check and push their arguments inside execute_impl, which saves the
 * state of any outer run, pushes a frame that returns to halt_cell, and then either calls the host
 * function or enters the dispatch loop. The module's cells must have gone through thread_cells
 * first. Whether a run returns or throws, the stack, the call depth and the saved state go back to
 * what they were before it.
 */
#pragma once
// The interpreter: runs the instruction cells of a parsed module with threaded dispatch
// over the cell tag. One context per thread, reused for every action.

#include <korvo/vm/execution_context_base.hpp>
#include <korvo/vm/float_helpers.hpp>
#include <korvo/vm/opcode_cell.hpp>
#include <korvo/vm/opcodes.hpp>
#include <korvo/vm/signals.hpp>
#include <korvo/vm/softfloat_wrappers.hpp>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace korvo::vm {

// Holds what the caller needs on return: the cell to go on from and the caller's own frame_base,
// not that of the function being entered.
struct activation_frame {
   opcode_cell* return_pc;
   uint64_t frame_base;
};
// At 16 bytes the cap below comes to 2^30 / 16 = 67,108,864 frames; a larger frame would lower it.
static_assert(sizeof(activation_frame) == 16);

template <typename HostFunctions>
class execution_context : public execution_context_base {
 public:
   using host_type = typename HostFunctions::host_type;

   /// Frames are never more than this many (16 bytes each: 1 GiB); a configured call depth
   /// above it is lowered to it before anything is sized.
   static constexpr uint32_t max_call_depth_cap = (uint32_t(1) << 30) / sizeof(activation_frame);
   static constexpr uint32_t default_call_depth = 251;

   // The halt cell belongs to the context and to no module, so thread_cells does not reach it and
   // its handler has to be set here.
   execution_context() {
      halt_cell.tag = opcodes::exit;
      halt_cell.handler = handler_offsets()[opcodes::exit];
   }

   /// The offset of every tag's handler, for threading the cells of a module.
   static const int32_t* handler_offsets() {
      // Filled once, on first use. The probe is built through no_halt_tag because the default
      // constructor calls handler_offsets itself and would re-enter this initialisation before it
      // had finished.
      static const std::array<int32_t, 257> offsets = [] {
         std::array<int32_t, 257> o{};
         execution_context probe(no_halt_tag{});
         probe.run(o.data());
         return o;
      }();
      return offsets.data();
   }

   /// Writes each cell's handler offset into the module's code; done once, before the module
   /// is shared with other threads.
   static void thread_cells(module& m) {
      const int32_t* offsets = handler_offsets();
      for (auto& fb : m.code) {
         auto* cells = static_cast<opcode_cell*>(fb.entry);
         for (uint32_t i = 0; i < fb.size; ++i) {
            cells[i].handler = offsets[cells[i].tag];
            // The reserved cells hold table entries, not instructions, and writing a handler there
            // would damage them. For a br_table at cell 10 with 3 reserved cells, i becomes 13 and
            // the loop goes on at 14.
            if (cells[i].tag == opcodes::br_table)
               i += cells[i].payload.br_table.reserved_cells;
         }
      }
   }
   // Keeps a plain pointer, so the module must outlive its use by this context.
   explicit execution_context(module& m) : execution_context() { mod = &m; }

   void set_max_call_depth(uint32_t depth) {
      call_capacity = std::min(depth, max_call_depth_cap);
      // push_frame looks at the limit only when the block is full, so a block larger than the new
      // limit has to go: 512 frames kept under a limit of 300 would let calls run on to 512. Any
      // live frames go with it, so call this only between runs.
      if (frames_allocated > call_capacity) {
         frames.reset();
         frames_allocated = 0;
      }
   }
   uint32_t get_max_call_depth() const { return call_capacity; }
   void set_host(host_type* h) { host = h; }

   /// Clears the per-call state before a run.
   void clear_call_state() {
      // The frame block is kept for reuse, and frame_base is left alone because execute_impl sets
      // it for each run.
      host = nullptr;
      saved_call_depth = 0;
      saved_operand_count = 0;
      pc = nullptr;
      operand_stack.set_size(0);
      call_depth = 0;
   }

   /// Calls a function with unsigned 64-bit arguments, each of which must be an i64 parameter.
   template <typename... Args>
   std::optional<operand_stack_elem> execute(host_type* h, uint32_t function_index, Args... args) {
      return execute_impl(h, function_index, [&](const func_type& ft) {
         if (ft.param_types.size() != sizeof...(Args))
            throw wasm_interpreter_exception("wrong number of arguments");
         // Count and types are checked before the first push, and the fold pushes from left to
         // right, so the first argument becomes local 0.
         if constexpr (sizeof...(Args) > 0) {
            for (uint8_t t : ft.param_types)
               if (t != types::i64)
                  throw wasm_interpreter_exception("unexpected argument type");
            (operand_stack.push(operand_stack_elem::make_i64(static_cast<uint64_t>(args))), ...);
         }
      });
   }

   /// Calls a function with arguments of any value type (harnesses and tests).
   std::optional<operand_stack_elem> execute_values(host_type* h, uint32_t function_index,
                                                    const std::vector<operand_stack_elem>& args) {
      return execute_impl(h, function_index, [&](const func_type& ft) {
         if (ft.param_types.size() != args.size())
            throw wasm_interpreter_exception("wrong number of arguments");
         // Indexed by the kind of an element, so its order must follow the kind constants. The
         // test against f64_kind comes first and keeps other kinds from reading past the four
         // entries.
         static constexpr uint8_t kind_type[4] = {types::i32, types::i64, types::f32, types::f64};
         for (std::size_t i = 0; i < args.size(); ++i)
            if (args[i].kind > f64_kind || kind_type[args[i].kind] != ft.param_types[i])
               throw wasm_interpreter_exception("unexpected argument type");
         for (const auto& a : args)
            operand_stack.push(a);
      });
   }

   /// Pushes the zero-initialised declared locals of a defined function.
   void setup_locals(uint32_t function_index) {
      // Imports take the lowest function indexes: with 3 imports, function 5 is code[2]. The
      // locals go on top of the arguments, which must already be on the stack, so that both are
      // numbered from frame_base in one sequence.
      const function_body& fb = mod->code.at(function_index - mod->get_imported_functions_size());
      for (const local_entry& le : fb.locals) {
         operand_stack_elem zero;
         switch (le.type) {
            case types::i32: zero = operand_stack_elem::make_i32(0); break;
            case types::i64: zero = operand_stack_elem::make_i64(0); break;
            case types::f32: zero = operand_stack_elem::make_f32(0); break;
            case types::f64: zero = operand_stack_elem::make_f64(0); break;
            default: throw wasm_interpreter_exception("invalid function param type");
         }
         operand_stack.reserve(operand_stack.size() + le.count);
         for (uint32_t i = 0; i < le.count; ++i)
            operand_stack.push(zero);
      }
   }

   // Needs an index present both in the module's declarations and in the context's values, a
   // mutable global and a kind equal to the declared type; nothing is converted. 32-bit values are
   // stored with the upper half zero, floats as their bit pattern.
   void set_global(uint32_t index, const operand_stack_elem& value) {
      if (index >= mod->globals.size())
         throw wasm_interpreter_exception("global index out of range");
      if (index >= _globals.size())
         throw wasm_interpreter_exception("index for _globals out of range");
      const global_variable& g = mod->globals[index];
      if (!g.type.mutability)
         throw wasm_interpreter_exception("global is not mutable");
      switch (value.kind) {
         case i32_kind:
            if (g.type.content_type != types::i32)
               throw wasm_interpreter_exception("expected i32 global type");
            _globals[index].value.bits = static_cast<uint32_t>(value.value);
            break;
         case i64_kind:
            if (g.type.content_type != types::i64)
               throw wasm_interpreter_exception("expected i64 global type");
            _globals[index].value.bits = value.value;
            break;
         case f32_kind:
            if (g.type.content_type != types::f32)
               throw wasm_interpreter_exception("expected f32 global type");
            _globals[index].value.bits = static_cast<uint32_t>(value.value);
            break;
         case f64_kind:
            if (g.type.content_type != types::f64)
               throw wasm_interpreter_exception("expected f64 global type");
            _globals[index].value.bits = value.value;
            break;
         default: throw wasm_interpreter_exception("variant visit shouldn't be here");
      }
   }

   // The stored value is bare bits, so the declared type decides which kind of element is made;
   // 32-bit types take the low half.
   operand_stack_elem get_global(uint32_t index) {
      if (index >= mod->globals.size())
         throw wasm_interpreter_exception("global index out of range");
      if (index >= _globals.size())
         throw wasm_interpreter_exception("index for _globals out of range in get_global for interpreter");
      switch (mod->globals[index].type.content_type) {
         case types::i32: return operand_stack_elem::make_i32(static_cast<uint32_t>(_globals[index].value.bits));
         case types::i64: return operand_stack_elem::make_i64(_globals[index].value.bits);
         case types::f32: return operand_stack_elem::make_f32(static_cast<uint32_t>(_globals[index].value.bits));
         case types::f64: return operand_stack_elem::make_f64(_globals[index].value.bits);
         default: throw wasm_interpreter_exception("invalid global type");
      }
   }

   uint64_t get_call_depth() const { return call_depth; }

 private:
   // The outer run's state, held in execute_impl's own stack frame so that runs can nest.
   struct saved_state {
      uint64_t frame_base;
      host_type* host;
      uint32_t saved_call_depth;
      uint32_t saved_operand_count;
      opcode_cell* pc;
   };

   // Entry data at the position of the function index. An import has a null entry and no locals,
   // and locals points into the module without owning it.
   struct function_info {
      opcode_cell* entry;
      uint32_t params;
      const local_entry* locals;
      uint32_t local_entries;
   };

   template <typename PushArgs>
   std::optional<operand_stack_elem> execute_impl(host_type* h, uint32_t function_index, PushArgs&& push_args) {
      // This index stands for a function that was not found, and it is refused before any state
      // changes.
      if (function_index == 0xFFFFFFFFu)
         throw wasm_interpreter_exception("cannot execute function, function not found");
      saved_state saved{frame_base, host, saved_call_depth, saved_operand_count, pc};
      host = h;
      // Mark where this run begins. The arguments are pushed after this point, so the guard
      // removes them too, even when their check throws.
      saved_call_depth = static_cast<uint32_t>(call_depth);
      saved_operand_count = static_cast<uint32_t>(operand_stack.size());
      struct restore_guard {
         execution_context& c;
         saved_state s;
         ~restore_guard() {
            // The stack and the depth are cut back with this run's marks, so these two lines must
            // come before the marks of the outer run are restored. If a nested run began at 12
            // elements and the outer one at 0, the stack must return to 12.
            c.operand_stack.set_size(c.saved_operand_count);
            c.call_depth = c.saved_call_depth;
            c.frame_base = s.frame_base;
            c.host = s.host;
            c.saved_call_depth = s.saved_call_depth;
            c.saved_operand_count = s.saved_operand_count;
            c.pc = s.pc;
         }
      } guard{*this, saved};

      const func_type& ft = mod->get_function_type(function_index);
      push_args(ft);
      // Saves the old frame_base, so it has to come before the assignment below. This frame counts
      // towards the call depth limit as well.
      push_frame(&halt_cell);
      // Points at the first argument: with 5 elements on the stack and 2 parameters it is 3, so
      // local 0 is element 3 and the declared locals start at element 5.
      frame_base = operand_stack.size() - ft.param_types.size();
      uint32_t imported = mod->get_imported_functions_size();
      // An import has no cells to run, so it is called directly and takes its arguments from the
      // operand stack.
      if (function_index < imported) {
         HostFunctions::call(mod->import_map.at(function_index), host, linear_memory, &operand_stack);
      } else {
         prepare_module_cache();
         pc = static_cast<opcode_cell*>(mod->get_function_pc(function_index));
         setup_locals(function_index);
         invoke_with_signal_handler([&] { run(); }, &execution_context_base::handle_signal, mod->allocator,
                                    wasm_alloc);
      }
      std::optional<operand_stack_elem> result;
      // Copied out here because the guard cuts the stack back when the function returns. Without a
      // declared result the optional stays empty.
      if (ft.return_count)
         result = operand_stack.top();
      return result;
   }

   void push_frame(opcode_cell* return_pc) {
      // The block never holds more frames than the limit, so the common path needs just this one
      // comparison; the limit is tested only once the block is full.
      if (call_depth >= frames_allocated) {
         if (call_depth >= call_capacity)
            throw wasm_vector_oob_exception("vector read out of bounds");
         grow_frames();
      }
      frames[call_depth++] = {return_pc, frame_base};
   }

   void grow_frames() {
      // Doubles from 256 up to the limit: a limit of 1000 gives 256, 512 and 1000, while the
      // default of 251 gets its full size at once. push_frame has already made sure that the depth
      // is below the limit, so the new block is always larger.
      uint64_t n = frames_allocated ? uint64_t(frames_allocated) * 2 : 256;
      if (n > call_capacity)
         n = call_capacity;
      // Allocated before the old block is let go, so a failed allocation leaves the frames intact.
      // After the move, pointers into the old block are invalid.
      auto fresh = std::make_unique_for_overwrite<activation_frame[]>(n);
      if (call_depth)
         std::memcpy(fresh.get(), frames.get(), call_depth * sizeof(activation_frame));
      frames = std::move(fresh);
      frames_allocated = static_cast<uint32_t>(n);
   }

   /// Per-function entry data, rebuilt when the context moves to another module.
   void prepare_module_cache() {
      // The address alone is not enough, since a new module may be placed where a destroyed one
      // was; the serial tells them apart.
      if (cached_module == mod && cached_serial == mod->serial)
         return;
      uint32_t imported = mod->get_imported_functions_size();
      functions.clear();
      functions.reserve(imported + mod->code.size());
      // Imports get entries too, so that a function index can be used here without subtracting
      // their number.
      for (uint32_t i = 0; i < imported; ++i)
         functions.push_back({nullptr, static_cast<uint32_t>(mod->get_function_type(i).param_types.size()), nullptr, 0});
      for (uint32_t i = 0; i < mod->code.size(); ++i) {
         const function_body& fb = mod->code[i];
         functions.push_back({static_cast<opcode_cell*>(fb.entry),
                              static_cast<uint32_t>(mod->get_function_type(imported + i).param_types.size()),
                              fb.locals.data(), static_cast<uint32_t>(fb.locals.size())});
      }
      imported_functions = imported;
      // Branch targets count cells from the first function's first cell, because the writer's
      // function_base starts at 0 there. A module without functions of its own has no base.
      code_base = mod->code.size() ? static_cast<opcode_cell*>(mod->code[0].entry) : nullptr;
      cached_module = mod;
      cached_serial = mod->serial;
   }

   struct no_halt_tag {};
   explicit execution_context(no_halt_tag) {}

   /// Runs the dispatch loop; with a non-null export_offsets it only reports the handler offsets.
   void run(int32_t* export_offsets = nullptr);

   host_type* host = nullptr;
   // The depth and stack size at which the current run began, not their present values.
   uint32_t saved_call_depth = 0;
   uint32_t saved_operand_count = 0;
   opcode_cell* pc = nullptr;
   // Index into the operand stack of the running function's local 0.
   uint64_t frame_base = 0;
   std::unique_ptr<activation_frame[]> frames;
   uint32_t frames_allocated = 0;
   uint32_t call_capacity = default_call_depth;
   uint64_t call_depth = 0;
   opcode_cell halt_cell{};

   // Compared with mod, not followed, when the cache is checked, so it may name a module that is
   // already gone.
   const module* cached_module = nullptr;
   uint64_t cached_serial = 0;
   std::vector<function_info> functions;
   uint32_t imported_functions = 0;
   opcode_cell* code_base = nullptr;
};

} // namespace korvo::vm

#include <korvo/vm/interpreter_loop.hpp>
