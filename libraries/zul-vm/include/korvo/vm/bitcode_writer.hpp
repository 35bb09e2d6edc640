/*
 * Lays down interpreter cells as the parser calls one emit method per instruction. Between
 * begin_function and end_function, next_cell counts the cells of the current body, while
 * function_base counts those of the bodies already finished. A forward branch is emitted with an
 * empty target and hands back a pointer to it, which emit_else or fix_branch later fills with a
 * cell index that runs over the whole module. finish comes last, after the final body, because it
 * closes the code region.
 */
#pragma once
// Turns each validated function body into the interpreter's instruction cells, one cell
// per instruction with immediates decoded and branch destinations resolved. All functions
// of a module lie in one contiguous run of cells in the module's arena.

#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/module.hpp>
#include <korvo/vm/opcode_cell.hpp>
#include <korvo/vm/opcodes.hpp>

#include <cstdint>

namespace korvo::vm {

class bitcode_writer {
 public:
   using branch_t = uint32_t*;
   using label_t = uint32_t;

   // Fills the table that emit_br_table reserved: one emit_case per case, in order, and
   // emit_default for entry n. No other instruction may be emitted before emit_default, since its
   // cell would replace the sentinel and trip the check there.
   class br_table_writer {
    public:
      br_table_writer(bitcode_writer& w, br_table_entry* entries, uint32_t n, opcode_cell* sentinel)
          : w(&w), entries(entries), n(n), sentinel(sentinel) {}
      branch_t emit_case(uint32_t drop_keep) {
         entries[next].drop_keep = drop_keep;
         entries[next].target = 0;
         return &entries[next++].target;
      }
      branch_t emit_default(uint32_t drop_keep) {
         entries[n].drop_keep = drop_keep;
         entries[n].target = 0;
         // The sentinel is the cell right after the reserved ones, so a changed tag means the
         // entries ran past their room.
         if (sentinel->tag != opcodes::error)
            throw wasm_parse_exception("overwrote br_table data");
         return &entries[n].target;
      }

    private:
      bitcode_writer* w;
      br_table_entry* entries;
      uint32_t n;
      uint32_t next = 0;
      opcode_cell* sentinel;
   };

   bitcode_writer(growable_allocator& alloc, std::size_t leftover_bytes, module& mod) : alloc(alloc), mod(mod) {
      // end_code takes everything from code_base up to the page-rounded top as code, so the code
      // must start on a page boundary and the base is read only after aligning.
      alloc.align_to_page();
      code_base = reinterpret_cast<opcode_cell*>(alloc.base() + alloc.offset());
      cells = arena_vector<opcode_cell>(alloc, leftover_bytes);
   }

   // Asks for one cell per byte of the body: an instruction takes at least one byte, and the
   // closing end emits no cell, which leaves room for the return_ cell.
   void begin_function(function_body&, uint32_t body_bytes) {
      next_cell = 0;
      cells = arena_vector<opcode_cell>(alloc, body_bytes);
   }

   void end_function(function_body& fb, const func_type& ft, uint32_t frame_slots) {
      // Cuts the run to the cells used plus the final return_. Branch targets count cells across
      // functions, so the next body has to start right behind this one.
      cells.resize(next_cell + 1);
      opcode_cell& r = cells.at(next_cell++);
      r.tag = opcodes::return_;
      r.payload.ret.frame_slots = frame_slots;
      r.payload.ret.result_count = ft.return_count;
      fb.size = static_cast<uint32_t>(next_cell);
      fb.entry = cells.data();
      // With bodies of 10 and 7 cells the third starts at 17. The branches of this body must be
      // fixed before this step, because fix_branch adds the current function_base.
      function_base += static_cast<uint32_t>(next_cell);
   }

   void finish() {
      alloc.end_code(code_base);
   }

   opcode_cell* get_code_base() const { return code_base; }
   /// Where the next cell goes.
   const void* current_position() const { return cells.data() + next_cell; }

   void emit_unreachable() { simple(opcodes::unreachable); }
   void emit_nop() { simple(opcodes::nop); }
   label_t emit_loop() { return static_cast<uint32_t>(next_cell); }
   branch_t emit_if() {
      opcode_cell& c = simple(opcodes::if_);
      c.payload.br = {0, 0};
      return &c.payload.br.target;
   }
   // The else_ cell is met at the end of the true arm and jumps over the false one. The target of
   // the if is therefore the cell after else_, which next_cell already names once simple() has
   // run.
   branch_t emit_else(branch_t if_branch) {
      opcode_cell& c = simple(opcodes::else_);
      c.payload.br = {0, 0};
      *if_branch = static_cast<uint32_t>(next_cell) + function_base;
      return &c.payload.br.target;
   }
   // Emits nothing, so the label names whatever cell comes next; at the outermost end of a body
   // that is the return_ cell.
   label_t emit_end() { return static_cast<uint32_t>(next_cell); }
   branch_t emit_br(uint32_t drop_keep) { return branch(opcodes::br, drop_keep); }
   branch_t emit_br_if(uint32_t drop_keep) { return branch(opcodes::br_if, drop_keep); }
   // A return is an ordinary br whose target still has to be patched; only end_function writes a
   // return_ cell.
   branch_t emit_return(uint32_t drop_keep) { return branch(opcodes::br, drop_keep); }
   br_table_writer emit_br_table(uint32_t n) {
      opcode_cell& c = simple(opcodes::br_table);
      // Counts 8 bytes an entry and 24 bytes a cell, rounded up with room for the default. For n =
      // 4 this gives 32 / 24 + 2 = 3 cells, or 72 bytes for five entries of 40 bytes.
      uint32_t reserved = static_cast<uint32_t>(uint64_t(8) * n / 24 + 2);
      c.payload.br_table.entry_count = n;
      c.payload.br_table.reserved_cells = reserved;
      opcode_cell& first = cells.at(next_cell);
      (void)cells.at(next_cell + reserved - 1);
      auto* entries = reinterpret_cast<br_table_entry*>(&first);
      c.payload.br_table.entries = entries;
      // next_cell stops on the sentinel without passing it, so the next instruction reuses that
      // cell.
      next_cell += reserved;
      opcode_cell& sentinel = cells.at(next_cell);
      sentinel.tag = opcodes::error;
      return br_table_writer(*this, entries, n, &sentinel);
   }
   // A null branch is skipped. Label 4 in a body that starts at cell 17 becomes target 21.
   void fix_branch(branch_t b, label_t l) {
      if (b)
         *b = l + function_base;
   }
   void emit_call(const func_type&, uint32_t index) { simple(opcodes::call).payload.index = index; }
   void emit_call_indirect(const func_type&, uint32_t index) { simple(opcodes::call_indirect).payload.index = index; }
   void emit_drop() { simple(opcodes::drop); }
   void emit_select() { simple(opcodes::select); }
   void emit_get_local(uint32_t i) { simple(opcodes::get_local).payload.index = i; }
   void emit_set_local(uint32_t i) { simple(opcodes::set_local).payload.index = i; }
   void emit_tee_local(uint32_t i) { simple(opcodes::tee_local).payload.index = i; }
   void emit_get_global(uint32_t i) { simple(opcodes::get_global).payload.index = i; }
   void emit_set_global(uint32_t i) { simple(opcodes::set_global).payload.index = i; }
   void emit_current_memory() { simple(opcodes::current_memory); }
   void emit_grow_memory() { simple(opcodes::grow_memory); }
   // Widened through uint32_t, so the upper half is zero: -1 is stored as 0x00000000FFFFFFFF.
   void emit_i32_const(int32_t v) { simple(opcodes::i32_const).payload.value64 = static_cast<uint32_t>(v); }
   void emit_i64_const(int64_t v) { simple(opcodes::i64_const).payload.value64 = static_cast<uint64_t>(v); }
   void emit_f32_const(uint32_t bits) { simple(opcodes::f32_const).payload.value64 = bits; }
   void emit_f64_const(uint64_t bits) { simple(opcodes::f64_const).payload.value64 = bits; }
#define KORVO_VM_BITCODE_MEMOP(name, ...)                        \
   void emit_##name(uint32_t alignment, uint32_t offset) {       \
      simple(opcodes::name).payload.mem = {alignment, offset};   \
   }
   KORVO_VM_LOAD_OPS(KORVO_VM_BITCODE_MEMOP)
   KORVO_VM_STORE_OPS(KORVO_VM_BITCODE_MEMOP)
#undef KORVO_VM_BITCODE_MEMOP
#define KORVO_VM_BITCODE_NUMOP(name, ...) \
   void emit_##name() { simple(opcodes::name); }
   KORVO_VM_UNARY_OPS(KORVO_VM_BITCODE_NUMOP)
   KORVO_VM_BINARY_OPS(KORVO_VM_BITCODE_NUMOP)
#undef KORVO_VM_BITCODE_NUMOP

 private:
   // Sets the tag alone. The caller fills in the payload, and the handler offset stays unset until
   // execution_context::thread_cells runs.
   opcode_cell& simple(uint8_t tag) {
      opcode_cell& c = cells.at(next_cell++);
      c.tag = tag;
      return c;
   }
   branch_t branch(uint8_t tag, uint32_t drop_keep) {
      opcode_cell& c = simple(tag);
      c.payload.br = {drop_keep, 0};
      return &c.payload.br.target;
   }

   growable_allocator& alloc;
   module& mod;
   opcode_cell* code_base = nullptr;
   arena_vector<opcode_cell> cells;
   std::size_t next_cell = 0;
   uint32_t function_base = 0;
};

} // namespace korvo::vm
