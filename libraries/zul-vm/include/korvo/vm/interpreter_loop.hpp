/*
 * Runs translated code cells, or reports where their handlers are. Every cell holds its handler as
 * a distance from op_invalid, so those distances must be obtained with an export_offsets call and
 * placed in the cells before code can run. Operands, parameters and locals share one stack of
 * tagged elements, addressed from fp, while frames holds the return positions. Room is checked on
 * entry and at each defined call, which lets the pushing handlers write without a check. Traps
 * leave as exceptions, and an exit cell ends the run normally.
 */
#pragma once
// The interpreter's dispatch loop. Each handler ends by jumping straight to the handler of
// the next cell's tag; the program counter, the stack top and the frame base live in
// registers and are written back to the context only around host calls and at exit.

#include <korvo/vm/execution_context.hpp>

namespace korvo::vm {

// Has two modes. With a non-null export_offsets it fills that array, which needs 257 entries, and
// returns without touching the context. With null it executes from pc. Both live in one function
// because label addresses can be taken only where the labels are defined.
template <typename HostFunctions>
void execution_context<HostFunctions>::run(int32_t* export_offsets) {
   // One slot for each one-byte opcode, plus slot 256 for op_never.
   const void* table[257];
   // Filling everything first means an opcode with no handler of its own throws instead of jumping
   // through an uninitialized pointer.
   for (auto& t : table)
      t = &&op_invalid;
   // Runs before the named assignments below, so any of them that falls in this range wins.
   for (int i = 0xC1; i <= 0xFE; ++i)
      table[i] = &&op_empty;
   table[256] = &&op_never;
   table[opcodes::unreachable] = &&op_unreachable;
   table[opcodes::nop] = &&op_nop;
   // Structure markers do nothing at run time, since branches carry resolved targets; they just
   // step to the next cell.
   table[opcodes::block] = &&op_nop;
   table[opcodes::loop] = &&op_nop;
   table[opcodes::end] = &&op_nop;
   table[opcodes::if_] = &&op_if;
   table[opcodes::else_] = &&op_else;
   table[opcodes::br] = &&op_br;
   table[opcodes::br_if] = &&op_br_if;
   table[opcodes::br_table] = &&op_br_table;
   table[opcodes::return_] = &&op_return;
   table[opcodes::call] = &&op_call;
   table[opcodes::call_indirect] = &&op_call_indirect;
   table[opcodes::br_table_data] = &&op_br_table_data;
   table[opcodes::drop] = &&op_drop;
   table[opcodes::select] = &&op_select;
   table[opcodes::get_local] = &&op_get_local;
   table[opcodes::set_local] = &&op_set_local;
   table[opcodes::tee_local] = &&op_tee_local;
   table[opcodes::get_global] = &&op_get_global;
   table[opcodes::set_global] = &&op_set_global;
   table[opcodes::current_memory] = &&op_current_memory;
   table[opcodes::grow_memory] = &&op_grow_memory;
   table[opcodes::i32_const] = &&op_i32_const;
   table[opcodes::i64_const] = &&op_i64_const;
   table[opcodes::f32_const] = &&op_f32_const;
   table[opcodes::f64_const] = &&op_f64_const;
   table[opcodes::exit] = &&op_exit;
// Each name in the operator lists needs a label op_name further down. Adding an operator to a list
// without its handler fails to compile.
#define KORVO_VM_TABLE_ENTRY(name, ...) table[opcodes::name] = &&op_##name;
   KORVO_VM_UNARY_OPS(KORVO_VM_TABLE_ENTRY)
   KORVO_VM_BINARY_OPS(KORVO_VM_TABLE_ENTRY)
   KORVO_VM_LOAD_OPS(KORVO_VM_TABLE_ENTRY)
   KORVO_VM_STORE_OPS(KORVO_VM_TABLE_ENTRY)
#undef KORVO_VM_TABLE_ENTRY

   if (export_offsets) {
      // op_invalid itself exports as 0, so a cell whose handler is 0 throws "invalid opcode". The
      // distances are signed because a label may be placed before op_invalid.
      for (int i = 0; i < 257; ++i)
         export_offsets[i] = static_cast<int32_t>(static_cast<const char*>(table[i]) -
                                                  static_cast<const char*>(&&op_invalid));
      return;
   }
   const char* const handlers = static_cast<const char*>(&&op_invalid);

   // From here the locals hold the live state and the context's copies go stale until SAVE_STACK
   // and the pc writes.
   opcode_cell* ip = pc;
   operand_stack_elem* base = operand_stack.data();
   operand_stack_elem* sp = base + operand_stack.size();
   operand_stack_elem* fp = base + frame_base;
   // Read once for the whole run, so the base must not move when memory grows or a host function
   // runs. Loads and stores add the 32-bit address and the offset in 64 bits, so the sum cannot
   // wrap, and do no bounds compare: an access outside memory has to fault and be turned into an
   // exception.
   char* const mem = linear_memory;
   // Branch targets are cell indexes counted from here, not distances from the branching cell.
   opcode_cell* const code0 = code_base;
   // One bound for the module: the room any single function may need above its arguments, locals
   // included, because ENSURE_ROOM runs before the locals are pushed.
   const uint64_t max_stack = mod->max_stack;
   uint32_t callee_index = 0;
   // Marks operators whose result has the kind of the operand already in that slot, so the kind
   // write is left out. i32_add uses it; i64_eq does not, because its i64 slot must become i32.
   constexpr uint16_t same_kind = 0xFFFF;

// Jumps without a range check, so every cell that ip can reach must hold a valid distance.
#define NEXT() goto* (handlers + ip->handler)
// Elements are moved as two 8-byte words and kinds are written as a whole 8-byte word, so
// every read of an element is served by the store that wrote it (no store-forwarding stall).
#define SET_KIND(p, k)                                 \
   do {                                                \
      uint64_t w_ = (k);                               \
      std::memcpy(static_cast<void*>(p), &w_, 8);      \
   } while (0)
// Both words are read before either is written. The empty asm makes the compiler hold them in
// registers as separate values, so it cannot merge the pair into one 16-byte move.
#define COPY_ELEM(dst, src)                                                   \
   do {                                                                       \
      uint64_t a_, b_;                                                        \
      std::memcpy(&a_, reinterpret_cast<const char*>(src), 8);                \
      std::memcpy(&b_, reinterpret_cast<const char*>(src) + 8, 8);            \
      asm("" : "+r"(a_), "+r"(b_));                                           \
      std::memcpy(reinterpret_cast<char*>(dst), &a_, 8);                      \
      std::memcpy(reinterpret_cast<char*>(dst) + 8, &b_, 8);                  \
   } while (0)
// fp is stored as an index, not a pointer, because the stack's buffer may move while the context
// owns the state.
#define SAVE_STACK()                                                 \
   do {                                                              \
      operand_stack.set_size(static_cast<std::size_t>(sp - base));   \
      frame_base = static_cast<uint64_t>(fp - base);                 \
   } while (0)
// Needed after anything that may resize the stack: base, sp and fp would otherwise point into the
// old buffer.
#define LOAD_STACK()                                                 \
   do {                                                              \
      base = operand_stack.data();                                   \
      sp = base + operand_stack.size();                              \
      fp = base + frame_base;                                        \
   } while (0)
// Makes sure max_stack more elements fit above sp. With height 900, capacity 1024 and max_stack
// 200, 200 > 124, so it reserves 1100. The limits are compared by subtraction, so the sum is
// formed only once it is known to be within max_elements. Growth may move the buffer, hence the
// save before and the load after.
#define ENSURE_ROOM()                                                                    \
   do {                                                                                  \
      std::size_t height = static_cast<std::size_t>(sp - base);                          \
      if (max_stack > operand_stack.get_capacity() - height) {                           \
         SAVE_STACK();                                                                   \
         if (max_stack > operand_stack_t::max_elements - height)                         \
            throw wasm_interpreter_exception("operand stack exhausted");                 \
         operand_stack.reserve(height + max_stack);                                      \
         LOAD_STACK();                                                                   \
      }                                                                                  \
   } while (0)
// Unwinds the stack for a branch. The low 31 bits count the elements to remove; the top bit says
// the topmost one is a result to keep, and it is part of that count. For 0x80000003 at height 10,
// sp drops to 7, slot 9 is copied to slot 7 and the height ends at 8. A count of 1 with the bit
// set changes nothing.
#define APPLY_DROP_KEEP(dk)                                       \
   do {                                                           \
      uint32_t dk_ = (dk);                                        \
      uint32_t k_ = dk_ & 0x7FFFFFFFu;                            \
      if (dk_ & 0x80000000u) {                                    \
         sp -= k_;                                                \
         COPY_ELEM(sp, sp + k_ - 1);                              \
         ++sp;                                                    \
      } else {                                                    \
         sp -= k_;                                                \
      }                                                           \
   } while (0)

   // The entry function has not passed through defined_call in this run, so its room is checked
   // here.
   ENSURE_ROOM();
   NEXT();

op_invalid:
   throw wasm_interpreter_exception("invalid opcode");
op_empty:
   throw wasm_interpreter_exception("empty operand");
op_never:
   throw wasm_interpreter_exception("should never reach here");
op_exit:
   // Publishes the final height and frame so that results can be read from the operand stack. pc
   // is left on the exit cell itself.
   SAVE_STACK();
   pc = ip;
   return;
op_unreachable:
   throw wasm_interpreter_exception("unreachable");
op_nop:
   ++ip;
   NEXT();
op_br_table_data:
   // Steps over cells that hold table data rather than code.
   ip += ip->payload.skip_cells;
   NEXT();
op_if: {
   uint32_t cond = static_cast<uint32_t>((--sp)->value);
   // A false condition jumps to the target; a true one falls into the next cell. No elements are
   // dropped on either path.
   if (cond == 0)
      ip = code0 + ip->payload.br.target;
   else
      ++ip;
   NEXT();
}
op_else:
   // Reached when the true arm runs to its end, so this jump takes it past the other arm.
   ip = code0 + ip->payload.br.target;
   NEXT();
op_br: {
   APPLY_DROP_KEEP(ip->payload.br.drop_keep);
   ip = code0 + ip->payload.br.target;
   NEXT();
}
op_br_if: {
   --sp;
   // Unlike op_if, this handler checks the operand's tag, and a tag beyond the four value kinds
   // gets a different exception.
   if (sp->kind != i32_kind) {
      if (sp->kind <= f64_kind)
         throw wasm_invalid_element("should be an i32 type");
      throw wasm_interpreter_exception("variant visit shouldn't be here");
   }
   if (static_cast<uint32_t>(sp->value) == 0) {
      ++ip;
   } else {
      // The stack is unwound only when the branch is taken; falling through leaves it as it was
      // below the condition.
      APPLY_DROP_KEEP(ip->payload.br.drop_keep);
      ip = code0 + ip->payload.br.target;
   }
   NEXT();
}
op_br_table: {
   uint32_t i = static_cast<uint32_t>((--sp)->value);
   uint32_t n = ip->payload.br_table.entry_count;
   // entries holds entry_count + 1 items, the last being the default. With a count of 3, indexes 0
   // to 2 pick their own entry and everything else picks entries[3]. The index is unsigned, so -1
   // also selects the default.
   if (i > n)
      i = n;
   const br_table_entry& e = ip->payload.br_table.entries[i];
   APPLY_DROP_KEEP(e.drop_keep);
   ip = code0 + e.target;
   NEXT();
}
op_return: {
   // Here the count leaves out the result, unlike drop_keep. With 3 slots at height 8, slot 7
   // moves to slot 4 and the height becomes 5, so the result ends up on top of what lies below the
   // removed slots.
   uint32_t k = ip->payload.ret.frame_slots;
   if (ip->payload.ret.result_count & 0xFFFF) {
      COPY_ELEM(sp - 1 - k, sp - 1);
      sp -= k;
   } else {
      sp -= k;
   }
   // Checked before the decrement, which would wrap around at zero.
   if (call_depth == 0)
      throw wasm_vector_oob_exception("vector read out of bounds");
   const activation_frame& f = frames[--call_depth];
   // Rebuilt from the index because the stack may have moved since the call.
   fp = base + f.frame_base;
   ip = f.return_pc;
   NEXT();
}
op_call_indirect: {
   uint32_t elem = static_cast<uint32_t>((--sp)->value);
   // Two lookups: the operand selects a table element, which gives a function index in the same
   // numbering that op_call uses.
   uint32_t fidx = mod->tables.at(0).table.at(elem);
   uint32_t tidx = ip->payload.index;
   // Compares the canonical numbers rather than the type indexes, so two different indexes with
   // the same canonical number are accepted as equal.
   if (mod->function_type_canon.at(fidx) != mod->type_canon.at(tidx))
      throw wasm_interpreter_exception("bad call_indirect type");
   callee_index = fidx;
   if (callee_index < imported_functions)
      goto host_call;
   goto defined_call;
}
op_call: {
   callee_index = ip->payload.index;
   // Imported functions take the lowest indexes: with 4 imports, index 3 is a host call and 4 is
   // the first defined function.
   if (callee_index < imported_functions)
      goto host_call;
   goto defined_call;
}
defined_call: {
   // Indexed by the full function index, imports included, so nothing is subtracted.
   const function_info& fi = functions.at(callee_index);
   // The frame array grows on demand up to call_capacity, which is the real depth limit and traps
   // when reached.
   if (call_depth >= frames_allocated) {
      if (call_depth >= call_capacity)
         throw wasm_vector_oob_exception("vector read out of bounds");
      grow_frames();
   }
   // Saves the cell after the call and the caller's frame as an index, since the room check below
   // may move the stack.
   frames[call_depth++] = {ip + 1, static_cast<uint64_t>(fp - base)};
   // The arguments already on the stack become the first locals in place. This must precede
   // ENSURE_ROOM, which saves and reloads fp along with the other pointers.
   fp = sp - fi.params;
   ENSURE_ROOM();
   // Declared locals follow the arguments and start at zero. With 2 parameters and one entry of 3
   // i32, slots 0 and 1 are the arguments and slots 2 to 4 are new zeros. Each needs its kind set,
   // because later handlers copy or check the tag.
   for (uint32_t e = 0; e < fi.local_entries; ++e) {
      const local_entry& le = fi.locals[e];
      uint16_t kind;
      switch (le.type) {
         case types::i32: kind = i32_kind; break;
         case types::i64: kind = i64_kind; break;
         case types::f32: kind = f32_kind; break;
         case types::f64: kind = f64_kind; break;
         default: throw wasm_interpreter_exception("invalid function param type");
      }
      for (uint32_t j = 0; j < le.count; ++j) {
         SET_KIND(sp, kind);
         sp->value = 0;
         ++sp;
      }
   }
   ip = fi.entry;
   NEXT();
}
host_call: {
   const func_type& ft = mod->get_function_type(callee_index);
   std::size_t n = ft.param_types.size();
   for (std::size_t i = 0; i < n; ++i) {
      // The first argument lies deepest: with n = 2, i = 0 reads sp[-2] and i = 1 reads sp[-1].
      // The casts to a signed type are needed because i - n is negative.
      const operand_stack_elem& arg = sp[static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(n)];
      // Indexed by kind, so its order must match the kind numbers. The test below keeps a larger
      // tag from reading past the four entries.
      static constexpr uint8_t kind_type[4] = {types::i32, types::i64, types::f32, types::f64};
      if (arg.kind > f64_kind)
         throw wasm_interpreter_exception("variant visit shouldn't be here");
      if (kind_type[arg.kind] != ft.param_types[i])
         throw wasm_interpreter_exception("function param type mismatch");
   }
   // Advanced before pc is saved, so execution continues after the call cell.
   ++ip;
   if (call_depth >= frames_allocated) {
      if (call_depth >= call_capacity)
         throw wasm_vector_oob_exception("vector read out of bounds");
      grow_frames();
   }
   // A placeholder that makes a host call count toward the depth limit. It is popped below without
   // being read, because the caller's position and frame come back from pc and frame_base.
   frames[call_depth++] = {nullptr, 0};
   // The host function works on operand_stack itself, so the height held in sp has to be written
   // back before it can find its arguments.
   SAVE_STACK();
   pc = ip;
   {
      // A host error is parked and rethrown by the guarded call instead of unwinding
      // through the dispatch loop.
      uint32_t host_index = mod->import_map.at(callee_index);
      longjmp_on_exception([&] { HostFunctions::call(host_index, host, mem, &operand_stack); });
   }
   // The call may have changed the height and moved the buffer, so none of the old pointers may be
   // used.
   LOAD_STACK();
   ip = pc;
   --call_depth;
   NEXT();
}
op_drop:
   --sp;
   ++ip;
   NEXT();
op_select: {
   // The stack holds first, second, condition. After the two pops sp points at the second value
   // and sp - 1 at the first, so a zero condition copies the second over the first; otherwise the
   // first is already in place.
   uint32_t cond = static_cast<uint32_t>(sp[-1].value);
   sp -= 2;
   if (cond == 0)
      COPY_ELEM(sp - 1, sp);
   ++ip;
   NEXT();
}
op_get_local: {
   operand_stack_elem* p = fp + ip->payload.index;
   // Rejects an index that reaches past the live part of the stack. The copy carries the tag with
   // the value.
   if (p >= sp)
      throw wasm_interpreter_exception("invalid stack index");
   COPY_ELEM(sp, p);
   ++sp;
   ++ip;
   NEXT();
}
op_set_local: {
   // Popped first, so the check below compares with the height after the pop and the value's own
   // old slot is not a valid target.
   --sp;
   operand_stack_elem* p = fp + ip->payload.index;
   if (p >= sp)
      throw wasm_interpreter_exception("invalid stack index");
   COPY_ELEM(p, sp);
   ++ip;
   NEXT();
}
op_tee_local: {
   operand_stack_elem* p = fp + ip->payload.index;
   // The value stays on the stack, so its slot, sp - 1, is the bound here instead of sp.
   if (p >= sp - 1)
      throw wasm_interpreter_exception("invalid stack index");
   COPY_ELEM(p, sp - 1);
   ++ip;
   NEXT();
}
op_get_global:
   {
      // Taken as a copy and then stored kind first and value second, keeping the whole-word write
      // of the tag.
      operand_stack_elem g = get_global(ip->payload.index);
      SET_KIND(sp, g.kind);
      sp->value = g.value;
      ++sp;
   }
   ++ip;
   NEXT();
op_set_global:
   --sp;
   set_global(ip->payload.index, *sp);
   ++ip;
   NEXT();
op_current_memory:
   SET_KIND(sp, i32_kind);
   sp->value = static_cast<uint32_t>(wasm_alloc->get_current_page());
   ++sp;
   ++ip;
   NEXT();
op_grow_memory: {
   ++ip;
   // The operand is read as signed: a negative count gives pages back, a positive one adds them.
   // The answer is the old page count, or -1 with memory unchanged.
   int32_t n = static_cast<int32_t>(static_cast<uint32_t>(sp[-1].value));
   int32_t old = wasm_alloc->get_current_page();
   int32_t result = old;
   if (n < 0) {
      // Releasing more than exists fails: with 10 pages, -11 yields -1, while -3 frees three and
      // yields 10. The 64-bit arithmetic also allows negating the smallest 32-bit value.
      if (static_cast<int64_t>(old) + n < 0)
         result = -1;
      else
         wasm_alloc->free<char>(static_cast<std::size_t>(-static_cast<int64_t>(n)));
   } else if (mod->memories.size() == 0 || static_cast<uint32_t>(n) > max_pages - static_cast<uint32_t>(old) ||
              (mod->memories[0].limits.flags &&
               static_cast<int32_t>(mod->memories[0].limits.maximum - static_cast<uint32_t>(old)) < n)) {
      result = -1;
   } else {
      // Reached when the module has a memory and the new size respects both max_pages and the
      // declared maximum, if there is one. With max_pages 100 and 98 pages in use, a request for 3
      // fails because 3 > 2. Zero passes through and reports the current size.
      wasm_alloc->alloc<char>(static_cast<std::size_t>(n));
   }
   // The slot keeps its tag, as the operand and the result are both i32.
   sp[-1].value = static_cast<uint32_t>(result);
   NEXT();
}
// The cell carries the constant as raw 64-bit contents, floats included, so one body serves all
// four kinds and just the tag differs.
#define CONST_OP(name, kind_)            \
   op_##name : SET_KIND(sp, kind_);      \
   sp->value = ip->payload.value64;      \
   ++sp;                                 \
   ++ip;                                 \
   NEXT();
   CONST_OP(i32_const, i32_kind)
   CONST_OP(i64_const, i64_kind)
   CONST_OP(f32_const, f32_kind)
   CONST_OP(f64_const, f64_kind)
#undef CONST_OP

   // ---- memory ----
#define LOAD_OP(name, ctype, kind_, widen)                                          \
   op_##name : {                                                                    \
      uint64_t ea = uint64_t(static_cast<uint32_t>(sp[-1].value)) + ip->payload.mem.offset; \
      ctype v;                                                                      \
      std::memcpy(&v, mem + ea, sizeof(ctype));                                     \
      SET_KIND(sp - 1, kind_);                                                      \
      sp[-1].value = widen;                                                         \
      ++ip;                                                                         \
      NEXT();                                                                       \
   }
   LOAD_OP(i32_load, uint32_t, i32_kind, v)
   LOAD_OP(i64_load, uint64_t, i64_kind, v)
   LOAD_OP(f32_load, uint32_t, f32_kind, v)
   LOAD_OP(f64_load, uint64_t, f64_kind, v)
   LOAD_OP(i32_load8_s, int8_t, i32_kind, static_cast<uint32_t>(static_cast<int32_t>(v)))
   LOAD_OP(i32_load8_u, uint8_t, i32_kind, static_cast<uint32_t>(v))
   LOAD_OP(i32_load16_s, int16_t, i32_kind, static_cast<uint32_t>(static_cast<int32_t>(v)))
   LOAD_OP(i32_load16_u, uint16_t, i32_kind, static_cast<uint32_t>(v))
   LOAD_OP(i64_load8_s, int8_t, i64_kind, static_cast<uint64_t>(static_cast<int64_t>(v)))
   LOAD_OP(i64_load8_u, uint8_t, i64_kind, static_cast<uint64_t>(v))
   LOAD_OP(i64_load16_s, int16_t, i64_kind, static_cast<uint64_t>(static_cast<int64_t>(v)))
   LOAD_OP(i64_load16_u, uint16_t, i64_kind, static_cast<uint64_t>(v))
   LOAD_OP(i64_load32_s, int32_t, i64_kind, static_cast<uint64_t>(static_cast<int64_t>(v)))
   LOAD_OP(i64_load32_u, uint32_t, i64_kind, static_cast<uint64_t>(v))
#undef LOAD_OP
#define STORE_OP(name, ctype)                                                       \
   op_##name : {                                                                    \
      ctype v = static_cast<ctype>(sp[-1].value);                                   \
      uint64_t ea = uint64_t(static_cast<uint32_t>(sp[-2].value)) + ip->payload.mem.offset; \
      sp -= 2;                                                                      \
      std::memcpy(mem + ea, &v, sizeof(ctype));                                     \
      ++ip;                                                                         \
      NEXT();                                                                       \
   }
   STORE_OP(i32_store, uint32_t)
   STORE_OP(i64_store, uint64_t)
   STORE_OP(f32_store, uint32_t)
   STORE_OP(f64_store, uint64_t)
   STORE_OP(i32_store8, uint8_t)
   STORE_OP(i32_store16, uint16_t)
   STORE_OP(i64_store8, uint8_t)
   STORE_OP(i64_store16, uint16_t)
   STORE_OP(i64_store32, uint32_t)
#undef STORE_OP

   // ---- numeric ----
#define UN32(name, kind_, expr)                              \
   op_##name : {                                             \
      uint32_t a = static_cast<uint32_t>(sp[-1].value);      \
      sp[-1].value = static_cast<uint64_t>(expr);            \
      if constexpr (kind_ != same_kind)                      \
         SET_KIND(sp - 1, kind_);                            \
      ++ip;                                                  \
      NEXT();                                                \
   }
#define UN64(name, kind_, expr)                              \
   op_##name : {                                             \
      uint64_t a = sp[-1].value;                             \
      sp[-1].value = static_cast<uint64_t>(expr);            \
      if constexpr (kind_ != same_kind)                      \
         SET_KIND(sp - 1, kind_);                            \
      ++ip;                                                  \
      NEXT();                                                \
   }
#define BIN32(name, kind_, expr)                             \
   op_##name : {                                             \
      uint32_t b = static_cast<uint32_t>(sp[-1].value);      \
      uint32_t a = static_cast<uint32_t>(sp[-2].value);      \
      --sp;                                                  \
      sp[-1].value = static_cast<uint64_t>(expr);            \
      if constexpr (kind_ != same_kind)                      \
         SET_KIND(sp - 1, kind_);                            \
      ++ip;                                                  \
      NEXT();                                                \
   }
#define BIN64(name, kind_, expr)                             \
   op_##name : {                                             \
      uint64_t b = sp[-1].value;                             \
      uint64_t a = sp[-2].value;                             \
      --sp;                                                  \
      sp[-1].value = static_cast<uint64_t>(expr);            \
      if constexpr (kind_ != same_kind)                      \
         SET_KIND(sp - 1, kind_);                            \
      ++ip;                                                  \
      NEXT();                                                \
   }
#define S32(x) static_cast<int32_t>(x)
#define S64(x) static_cast<int64_t>(x)
#define U32(x) static_cast<uint32_t>(x)

   UN32(i32_eqz, same_kind, a == 0)
   UN64(i64_eqz, i32_kind, a == 0)
   BIN32(i32_eq, same_kind, a == b)
   BIN32(i32_ne, same_kind, a != b)
   BIN32(i32_lt_s, same_kind, S32(a) < S32(b))
   BIN32(i32_lt_u, same_kind, a < b)
   BIN32(i32_gt_s, same_kind, S32(a) > S32(b))
   BIN32(i32_gt_u, same_kind, a > b)
   BIN32(i32_le_s, same_kind, S32(a) <= S32(b))
   BIN32(i32_le_u, same_kind, a <= b)
   BIN32(i32_ge_s, same_kind, S32(a) >= S32(b))
   BIN32(i32_ge_u, same_kind, a >= b)
   BIN64(i64_eq, i32_kind, a == b)
   BIN64(i64_ne, i32_kind, a != b)
   BIN64(i64_lt_s, i32_kind, S64(a) < S64(b))
   BIN64(i64_lt_u, i32_kind, a < b)
   BIN64(i64_gt_s, i32_kind, S64(a) > S64(b))
   BIN64(i64_gt_u, i32_kind, a > b)
   BIN64(i64_le_s, i32_kind, S64(a) <= S64(b))
   BIN64(i64_le_u, i32_kind, a <= b)
   BIN64(i64_ge_s, i32_kind, S64(a) >= S64(b))
   BIN64(i64_ge_u, i32_kind, a >= b)
   BIN32(f32_eq, i32_kind, _korvo_f32_eq(a, b))
   BIN32(f32_ne, i32_kind, !_korvo_f32_eq(a, b))
   BIN32(f32_lt, i32_kind, _korvo_f32_lt(a, b))
   BIN32(f32_gt, i32_kind, !is_nan32(a) && !is_nan32(b) && !_korvo_f32_le(a, b))
   BIN32(f32_le, i32_kind, _korvo_f32_le(a, b))
   BIN32(f32_ge, i32_kind, !is_nan32(a) && !is_nan32(b) && !_korvo_f32_lt(a, b))
   BIN64(f64_eq, i32_kind, _korvo_f64_eq(a, b))
   BIN64(f64_ne, i32_kind, !_korvo_f64_eq(a, b))
   BIN64(f64_lt, i32_kind, _korvo_f64_lt(a, b))
   BIN64(f64_gt, i32_kind, !is_nan64(a) && !is_nan64(b) && !_korvo_f64_le(a, b))
   BIN64(f64_le, i32_kind, _korvo_f64_le(a, b))
   BIN64(f64_ge, i32_kind, !is_nan64(a) && !is_nan64(b) && !_korvo_f64_lt(a, b))

   UN32(i32_clz, same_kind, std::countl_zero(a))
   UN32(i32_ctz, same_kind, std::countr_zero(a))
   UN32(i32_popcnt, same_kind, std::popcount(a))
   BIN32(i32_add, same_kind, a + b)
   BIN32(i32_sub, same_kind, a - b)
   BIN32(i32_mul, same_kind, a * b)
op_i32_div_s: {
   uint32_t b = U32(sp[-1].value), a = U32(sp[-2].value);
   if (b == 0)
      throw wasm_interpreter_exception("i32.div_s divide by zero");
   // The quotient would be 2147483648, one more than an int32_t can hold, and the C++ division
   // would be undefined.
   if (a == 0x80000000u && b == 0xFFFFFFFFu)
      throw wasm_interpreter_exception("i32.div_s traps when I32_MAX/-1");
   --sp;
   // Signed division cuts toward zero: -7 / 2 gives -3, stored as 0xFFFFFFFD. The cast back to
   // unsigned keeps the upper half of the 64-bit slot zero instead of filling it with the sign.
   sp[-1].value = U32(S32(a) / S32(b));
   ++ip;
   NEXT();
}
op_i32_div_u: {
   uint32_t b = U32(sp[-1].value), a = U32(sp[-2].value);
   if (b == 0)
      throw wasm_interpreter_exception("i32.div_u divide by zero");
   --sp;
   sp[-1].value = a / b;
   ++ip;
   NEXT();
}
op_i32_rem_s: {
   uint32_t b = U32(sp[-1].value), a = U32(sp[-2].value);
   if (b == 0)
      throw wasm_interpreter_exception("i32.rem_s divide by zero");
   --sp;
   // Any remainder by -1 is 0. Answering directly avoids the undefined C++ case of the smallest
   // value % -1, which WebAssembly defines as 0 rather than a trap.
   sp[-1].value = b == 0xFFFFFFFFu ? 0u : U32(S32(a) % S32(b));
   ++ip;
   NEXT();
}
op_i32_rem_u: {
   uint32_t b = U32(sp[-1].value), a = U32(sp[-2].value);
   if (b == 0)
      throw wasm_interpreter_exception("i32.rem_u divide by zero");
   --sp;
   sp[-1].value = a % b;
   ++ip;
   NEXT();
}
   // Shift counts are taken modulo 32, so a shift by 33 acts as a shift by 1. Without the mask,
   // counts of 32 or more would be undefined in C++.
   BIN32(i32_and, same_kind, a & b)
   BIN32(i32_or, same_kind, a | b)
   BIN32(i32_xor, same_kind, a ^ b)
   BIN32(i32_shl, same_kind, a << (b & 31))
   BIN32(i32_shr_s, same_kind, U32(S32(a) >> (b & 31)))
   BIN32(i32_shr_u, same_kind, a >> (b & 31))
   BIN32(i32_rotl, same_kind, std::rotl(a, static_cast<int>(b & 31)))
   BIN32(i32_rotr, same_kind, std::rotr(a, static_cast<int>(b & 31)))

   UN64(i64_clz, same_kind, std::countl_zero(a))
   UN64(i64_ctz, same_kind, std::countr_zero(a))
   UN64(i64_popcnt, same_kind, std::popcount(a))
   BIN64(i64_add, same_kind, a + b)
   BIN64(i64_sub, same_kind, a - b)
   BIN64(i64_mul, same_kind, a * b)
op_i64_div_s: {
   uint64_t b = sp[-1].value, a = sp[-2].value;
   if (b == 0)
      throw wasm_interpreter_exception("i64.div_s divide by zero");
   // The 64-bit counterpart of the overflow trap: the quotient 2^63 does not fit in an int64_t.
   if (a == 0x8000000000000000ull && b == ~0ull)
      throw wasm_interpreter_exception("i64.div_s traps when I64_MAX/-1");
   --sp;
   sp[-1].value = static_cast<uint64_t>(S64(a) / S64(b));
   ++ip;
   NEXT();
}
op_i64_div_u: {
   uint64_t b = sp[-1].value, a = sp[-2].value;
   if (b == 0)
      throw wasm_interpreter_exception("i64.div_u divide by zero");
   --sp;
   sp[-1].value = a / b;
   ++ip;
   NEXT();
}
op_i64_rem_s: {
   uint64_t b = sp[-1].value, a = sp[-2].value;
   if (b == 0)
      throw wasm_interpreter_exception("i64.rem_s divide by zero");
   --sp;
   // Same shortcut as in the 32-bit form, with all 64 bits set standing for -1.
   sp[-1].value = b == ~0ull ? 0u : static_cast<uint64_t>(S64(a) % S64(b));
   ++ip;
   NEXT();
}
op_i64_rem_u: {
   uint64_t b = sp[-1].value, a = sp[-2].value;
   if (b == 0)
      throw wasm_interpreter_exception("i64.rem_u divide by zero");
   --sp;
   sp[-1].value = a % b;
   ++ip;
   NEXT();
}
   // Here counts wrap at 64, so a shift by 65 acts as a shift by 1.
   BIN64(i64_and, same_kind, a & b)
   BIN64(i64_or, same_kind, a | b)
   BIN64(i64_xor, same_kind, a ^ b)
   BIN64(i64_shl, same_kind, a << (b & 63))
   BIN64(i64_shr_s, same_kind, static_cast<uint64_t>(S64(a) >> (b & 63)))
   BIN64(i64_shr_u, same_kind, a >> (b & 63))
   BIN64(i64_rotl, same_kind, std::rotl(a, static_cast<int>(b & 63)))
   BIN64(i64_rotr, same_kind, std::rotr(a, static_cast<int>(b & 63)))

   UN32(f32_abs, same_kind, a & 0x7FFFFFFFu)
   UN32(f32_neg, same_kind, a ^ 0x80000000u)
   UN32(f32_ceil, same_kind, f32_ceil_bits(a))
   UN32(f32_floor, same_kind, f32_floor_bits(a))
   UN32(f32_trunc, same_kind, f32_trunc_bits(a))
   UN32(f32_nearest, same_kind, f32_nearest_bits(a))
   UN32(f32_sqrt, same_kind, _korvo_f32_sqrt(a))
   BIN32(f32_add, same_kind, _korvo_f32_add(a, b))
   BIN32(f32_sub, same_kind, _korvo_f32_sub(a, b))
   BIN32(f32_mul, same_kind, _korvo_f32_mul(a, b))
   BIN32(f32_div, same_kind, _korvo_f32_div(a, b))
   BIN32(f32_min, same_kind, _korvo_f32_min(a, b))
   BIN32(f32_max, same_kind, _korvo_f32_max(a, b))
   BIN32(f32_copysign, same_kind, (a & 0x7FFFFFFFu) | (b & 0x80000000u))
   UN64(f64_abs, same_kind, a & 0x7FFFFFFFFFFFFFFFull)
   UN64(f64_neg, same_kind, a ^ 0x8000000000000000ull)
   UN64(f64_ceil, same_kind, f64_ceil_bits(a))
   UN64(f64_floor, same_kind, f64_floor_bits(a))
   UN64(f64_trunc, same_kind, f64_trunc_bits(a))
   UN64(f64_nearest, same_kind, f64_nearest_bits(a))
   UN64(f64_sqrt, same_kind, _korvo_f64_sqrt(a))
   BIN64(f64_add, same_kind, _korvo_f64_add(a, b))
   BIN64(f64_sub, same_kind, _korvo_f64_sub(a, b))
   BIN64(f64_mul, same_kind, _korvo_f64_mul(a, b))
   BIN64(f64_div, same_kind, _korvo_f64_div(a, b))
   BIN64(f64_min, same_kind, _korvo_f64_min(a, b))
   BIN64(f64_max, same_kind, _korvo_f64_max(a, b))
   BIN64(f64_copysign, same_kind, (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull))

   UN64(i32_wrap_i64, i32_kind, U32(a))
   UN32(i32_trunc_s_f32, i32_kind, U32(f32_trunc_i32s_bits(a)))
   UN32(i32_trunc_u_f32, i32_kind, f32_trunc_i32u_bits(a))
   UN64(i32_trunc_s_f64, i32_kind, U32(f64_trunc_i32s_bits(a)))
   UN64(i32_trunc_u_f64, i32_kind, f64_trunc_i32u_bits(a))
   UN32(i64_extend_s_i32, i64_kind, static_cast<uint64_t>(static_cast<int64_t>(S32(a))))
   UN32(i64_extend_u_i32, i64_kind, uint64_t(a))
   UN32(i64_trunc_s_f32, i64_kind, static_cast<uint64_t>(f32_trunc_i64s_bits(a)))
   UN32(i64_trunc_u_f32, i64_kind, f32_trunc_i64u_bits(a))
   UN64(i64_trunc_s_f64, i64_kind, static_cast<uint64_t>(f64_trunc_i64s_bits(a)))
   UN64(i64_trunc_u_f64, i64_kind, f64_trunc_i64u_bits(a))
   UN32(f32_convert_s_i32, f32_kind, _korvo_i32_to_f32(S32(a)))
   UN32(f32_convert_u_i32, f32_kind, _korvo_ui32_to_f32(a))
   UN64(f32_convert_s_i64, f32_kind, _korvo_i64_to_f32(S64(a)))
   UN64(f32_convert_u_i64, f32_kind, _korvo_ui64_to_f32(a))
   UN64(f32_demote_f64, f32_kind, _korvo_f64_demote(a))
   UN32(f64_convert_s_i32, f64_kind, _korvo_i32_to_f64(S32(a)))
   UN32(f64_convert_u_i32, f64_kind, _korvo_ui32_to_f64(a))
   UN64(f64_convert_s_i64, f64_kind, _korvo_i64_to_f64(S64(a)))
   UN64(f64_convert_u_i64, f64_kind, _korvo_ui64_to_f64(a))
   UN32(f64_promote_f32, f64_kind, _korvo_f32_promote(a))
op_i32_reinterpret_f32:
   // Floats are kept as their bit patterns, so changing the tag is the whole conversion: 1.0f
   // becomes the i32 0x3F800000 with the value word untouched.
   SET_KIND(sp - 1, i32_kind);
   ++ip;
   NEXT();
op_i64_reinterpret_f64:
   SET_KIND(sp - 1, i64_kind);
   ++ip;
   NEXT();
op_f32_reinterpret_i32:
   // The reverse direction also leaves the bits alone, so NaN payloads survive a round trip.
   SET_KIND(sp - 1, f32_kind);
   ++ip;
   NEXT();
op_f64_reinterpret_i64:
   SET_KIND(sp - 1, f64_kind);
   ++ip;
   NEXT();

#undef UN32
#undef UN64
#undef BIN32
#undef BIN64
#undef S32
#undef S64
#undef U32
#undef NEXT
#undef SAVE_STACK
#undef LOAD_STACK
#undef ENSURE_ROOM
#undef APPLY_DROP_KEEP
#undef SET_KIND
#undef COPY_ELEM
}

} // namespace korvo::vm
