#pragma once
// The frame, call protocol and once-per-module code of the x86-64 JIT. WebAssembly's
// operand stack is the native stack, one 8-byte slot per value; rdi holds the execution
// context, rsi the linear memory base, ebx the remaining call depth and rbp the frame.
// The code segment holds, in order: four 16-byte trap stubs, one host-call stub per
// imported function, the indirect-call table (17 bytes per element) and the functions.

#include <korvo/vm/allocator.hpp>
#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/jit/code_model.hpp>
#include <korvo/vm/jit/float_adapters.hpp>
#include <korvo/vm/module.hpp>
#include <korvo/vm/types.hpp>

#include <cstdint>
#include <vector>

namespace korvo::vm::jit {

template <bool Profiling>
class machine_code_writer_core {
 public:
   /// Longest sequence one byte of instruction encoding may become.
   static constexpr uint64_t bytes_per_instruction_byte = Profiling ? 63 : 49;
   /// Longest prologue (21 bytes) plus longest epilogue (10 bytes).
   static constexpr uint64_t frame_bytes = 31;
   static constexpr uint32_t trap_stub_block_size = 64;
   static constexpr uint32_t host_stub_size = Profiling ? 50 : 40;
   static constexpr uint32_t table_entry_size = 17;

   machine_code_writer_core(growable_allocator& alloc, module& mod, const runtime_entries& rt)
       : _mod(mod), _allocator(alloc), _rt(rt) {
      _allocator.align_to_page();
      _code_segment_base = reinterpret_cast<uint8_t*>(_allocator.base() + _allocator.offset());
      _imported_functions = _mod.get_imported_functions_size();
      _function_count = _imported_functions + static_cast<uint32_t>(_mod.functions.size());
      emit_trap_stubs();
      emit_host_call_stubs();
      if (!_mod.tables.empty())
         emit_indirect_call_table();
   }

   machine_code_writer_core(const machine_code_writer_core&) = delete;
   machine_code_writer_core& operator=(const machine_code_writer_core&) = delete;

   uint8_t* code_segment_base() const { return _code_segment_base; }
   const void* current_position() const { return _code.position(); }
   uint8_t* trap_stub(uint32_t k) const { return _code_segment_base + 16 * k; }
   uint8_t* indirect_call_table() const { return _table_base; }

   /// Reserves the function's worst-case code, resolves its label and emits the prologue.
   void begin_function(function_body& fb, uint32_t body_size) {
      uint32_t defined = static_cast<uint32_t>(&fb - _mod.code.data());
      uint32_t index = _imported_functions + defined;
      _ft = &_mod.types.at(_mod.functions.at(defined));
      uint64_t reserve = uint64_t(body_size) * bytes_per_instruction_byte + frame_bytes;
      _reservation_start = _allocator.alloc<uint8_t>(reserve);
      _reservation_end = _reservation_start + reserve;
      _code.set_position(_reservation_start);
      label(index).resolve(_reservation_start);

      uint64_t locals = 0;
      for (const local_entry& le : fb.locals)
         locals += le.count;
      if (locals & ~uint64_t(0x0FFFFFFF))
         unimplemented();
      _local_count = static_cast<uint32_t>(locals);

      mark(frame_step::save_frame_pointer);
      _code.emit(0x55); // push rbp
      mark(frame_step::link_frame);
      _code.emit(0x48, 0x89, 0xE5); // mov rbp, rsp
      if (_local_count > 0) {
         _code.emit(0x48, 0x31, 0xC0); // xor rax, rax
         if (_local_count <= 14) {
            for (uint32_t i = 0; i < _local_count; ++i)
               _code.emit(0x50); // push rax
         } else {
            _code.emit(0xB9); // mov ecx, L
            _code.emit_u32(_local_count);
            _code.emit(0x50);                               // push rax
            _code.emit(0xFF, 0xC9);                         // dec ecx
            _code.emit(0x0F, 0x85, 0xF7, 0xFF, 0xFF, 0xFF); // jnz back to the push
         }
      }
   }

   /// Epilogue, entry offset, and the unused tail of the reservation back to the arena.
   void end_function(function_body& fb, const func_type& ft, uint32_t /*params_and_locals*/) {
      if (ft.return_count)
         _code.emit(0x58); // pop rax
      if (_local_count & 0xF0000000u)
         unimplemented();
      if (_local_count > 0) {
         _code.emit(0x48, 0x81, 0xC4); // add rsp, 8L
         _code.emit_u32(_local_count * 8);
      }
      _code.emit(0x5D); // pop rbp
      mark(frame_step::leave);
      _code.emit(0xC3); // ret
      fb.code_offset = static_cast<uint64_t>(_reservation_start - _code_segment_base);
      _allocator.reclaim(_code.position(), static_cast<std::size_t>(_reservation_end - _code.position()));
      _reservation_start = _reservation_end = nullptr;
   }

   /// Hands the finished segment to the allocator, which makes it executable.
   void finish() { _allocator.end_code(_code_segment_base); }

   void emit_call(const func_type& ft, uint32_t funcnum) {
      emit_depth_check();
      _code.emit(0xE8); // call f
      label(funcnum).reference(_code.emit_displacement_field());
      emit_after_call(ft);
   }

   void emit_call_indirect(const func_type& ft, uint32_t type_index) {
      emit_depth_check();
      _code.emit(0x58);       // pop rax: the element index, zero-extended
      _code.emit(0x48, 0x3D); // cmp rax, element count
      _code.emit_u32(static_cast<uint32_t>(_mod.tables.at(0).table.size()));
      _code.emit(0x0F, 0x83); // jae out of range
      fix_branch(_code.emit_displacement_field(), trap_stub(1));
      _code.emit(0x48, 0x8D, 0x15); // lea rdx, [table]
      fix_branch(_code.emit_displacement_field(), _table_base);
      _code.emit(0x6B, 0xC0, 0x11); // imul eax, eax, 17
      _code.emit(0x48, 0x01, 0xD0); // add rax, rdx
      _code.emit(0xBA);             // mov edx, canonical signature
      _code.emit_u32(_mod.type_canon.at(type_index));
      _code.emit(0xFF, 0xD0); // call rax
      emit_after_call(ft);
   }

   void emit_unreachable() {
      _code.emit(0x48, 0x83, 0xE4, 0xF0);
      _code.emit(0x48, 0xB8);
      _code.emit_address(_rt.on_unreachable);
      _code.emit(0xFF, 0xD0);
   }

   /// Drops `count` slots; with bit 31 set the top value is one of them and survives.
   void emit_multipop(uint32_t count) {
      if (count == 0 || count == 0x80000001u)
         return;
      // Body-size and stack limits keep real counts far below 2^28; anything larger is
      // refused instead of emitting a stack adjustment that wraps.
      if (count & 0x70000000u)
         unimplemented();
      bool keep = (count & 0x80000000u) != 0;
      if (keep)
         _code.emit(0x48, 0x8B, 0x04, 0x24); // mov rax, [rsp]
      _code.emit(0x48, 0x81, 0xC4);          // add rsp, imm32
      _code.emit_u32(static_cast<uint32_t>(count * 8u));
      if (keep)
         _code.emit(0x50); // push rax
   }

   /// Realigns rsp to 16 bytes, keeping the old value at [rsp]; undone by emit_restore_stack.
   void emit_align_stack() {
      _code.emit(0x48, 0x89, 0xE1);       // mov rcx, rsp
      _code.emit(0x48, 0x83, 0xE4, 0xF0); // and rsp, -16
      _code.emit(0x51, 0x51);             // push rcx; push rcx
   }
   void emit_restore_stack() { _code.emit(0x48, 0x8B, 0x24, 0x24); } // mov rsp, [rsp]

   /// Links a frame into the profiler's backtrace chain; returns the bytes pushed.
   int emit_setup_backtrace()
      requires Profiling
   {
      _code.emit(0xE8, 0x00, 0x00, 0x00, 0x00); // call next: pushes the code address
      mark(frame_step::save_frame_pointer);
      _code.emit(0x55); // push rbp
      mark(frame_step::link_frame);
      _code.emit(0x48, 0x89, 0x27); // mov [rdi], rsp
      return 16;
   }
   void emit_restore_backtrace()
      requires Profiling
   {
      _code.emit(0x31, 0xD2);             // xor edx, edx
      _code.emit(0x48, 0x89, 0x17);       // mov [rdi], rdx
      _code.emit(0x48, 0x83, 0xC4, 0x10); // add rsp, 16
   }

   void emit_nop() {}
   void emit_i32_const(int32_t v) {
      _code.emit(0xB8); // mov eax, v
      _code.emit_u32(static_cast<uint32_t>(v));
      _code.emit(0x50); // push rax
   }
   void emit_f32_const(uint32_t bits) { emit_i32_const(static_cast<int32_t>(bits)); }
   void emit_i64_const(int64_t v) {
      _code.emit(0x48, 0xB8); // movabs rax, v
      _code.emit_u64(static_cast<uint64_t>(v));
      _code.emit(0x50); // push rax
   }
   void emit_f64_const(uint64_t bits) { emit_i64_const(static_cast<int64_t>(bits)); }
   void emit_drop() { _code.emit(0x58); } // pop rax
   /// Keeps the first value when the condition is non-zero, in the first value's slot.
   void emit_select() {
      _code.emit(0x58, 0x59, 0x85, 0xC0);       // pop rax; pop rcx; test eax, eax
      _code.emit(0x48, 0x0F, 0x45, 0x0C, 0x24); // cmovne rcx, [rsp]
      _code.emit(0x48, 0x89, 0x0C, 0x24);       // mov [rsp], rcx
   }

   /// Offset from rbp of a parameter (above the return address) or a declared local (below rbp).
   int32_t local_displacement(uint32_t i) const {
      uint32_t n = static_cast<uint32_t>(_ft->param_types.size());
      if (i < n)
         return static_cast<int32_t>(8 * (int64_t(n) - i) + 8);
      return static_cast<int32_t>(-8 * (int64_t(i) - n + 1));
   }
   void emit_get_local(uint32_t i) {
      _code.emit(0x48, 0x8B, 0x85); // mov rax, [rbp+disp]
      _code.emit_u32(static_cast<uint32_t>(local_displacement(i)));
      _code.emit(0x50); // push rax
   }
   void emit_set_local(uint32_t i) {
      _code.emit(0x58);             // pop rax
      _code.emit(0x48, 0x89, 0x85); // mov [rbp+disp], rax
      _code.emit_u32(static_cast<uint32_t>(local_displacement(i)));
   }
   void emit_tee_local(uint32_t i) {
      _code.emit(0x58, 0x50);       // pop rax; push rax
      _code.emit(0x48, 0x89, 0x85); // mov [rbp+disp], rax
      _code.emit_u32(static_cast<uint32_t>(local_displacement(i)));
   }

   // Linear memory: no bounds test; the address is zero-extended and the offset added
   // unsigned, so every access stays inside the guarded reservation.
   void emit_i32_load(uint32_t, uint32_t o) { emit_load_impl(o, 0x8B, 0x00); }
   void emit_f32_load(uint32_t, uint32_t o) { emit_load_impl(o, 0x8B, 0x00); }
   void emit_i64_load32_u(uint32_t, uint32_t o) { emit_load_impl(o, 0x8B, 0x00); }
   void emit_i64_load(uint32_t, uint32_t o) { emit_load_impl(o, 0x48, 0x8B, 0x00); }
   void emit_f64_load(uint32_t, uint32_t o) { emit_load_impl(o, 0x48, 0x8B, 0x00); }
   void emit_i32_load8_s(uint32_t, uint32_t o) { emit_load_impl(o, 0x0F, 0xBE, 0x00); }
   void emit_i32_load8_u(uint32_t, uint32_t o) { emit_load_impl(o, 0x0F, 0xB6, 0x00); }
   void emit_i64_load8_u(uint32_t, uint32_t o) { emit_load_impl(o, 0x0F, 0xB6, 0x00); }
   void emit_i32_load16_s(uint32_t, uint32_t o) { emit_load_impl(o, 0x0F, 0xBF, 0x00); }
   void emit_i32_load16_u(uint32_t, uint32_t o) { emit_load_impl(o, 0x0F, 0xB7, 0x00); }
   void emit_i64_load16_u(uint32_t, uint32_t o) { emit_load_impl(o, 0x0F, 0xB7, 0x00); }
   void emit_i64_load8_s(uint32_t, uint32_t o) { emit_load_impl(o, 0x48, 0x0F, 0xBE, 0x00); }
   void emit_i64_load16_s(uint32_t, uint32_t o) { emit_load_impl(o, 0x48, 0x0F, 0xBF, 0x00); }
   void emit_i64_load32_s(uint32_t, uint32_t o) { emit_load_impl(o, 0x48, 0x63, 0x00); }
   void emit_i32_store(uint32_t, uint32_t o) { emit_store_impl(o, 0x89, 0x08); }
   void emit_f32_store(uint32_t, uint32_t o) { emit_store_impl(o, 0x89, 0x08); }
   void emit_i64_store32(uint32_t, uint32_t o) { emit_store_impl(o, 0x89, 0x08); }
   void emit_i64_store(uint32_t, uint32_t o) { emit_store_impl(o, 0x48, 0x89, 0x08); }
   void emit_f64_store(uint32_t, uint32_t o) { emit_store_impl(o, 0x48, 0x89, 0x08); }
   void emit_i32_store8(uint32_t, uint32_t o) { emit_store_impl(o, 0x88, 0x08); }
   void emit_i64_store8(uint32_t, uint32_t o) { emit_store_impl(o, 0x88, 0x08); }
   void emit_i32_store16(uint32_t, uint32_t o) { emit_store_impl(o, 0x66, 0x89, 0x08); }
   void emit_i64_store16(uint32_t, uint32_t o) { emit_store_impl(o, 0x66, 0x89, 0x08); }

   template <typename... B>
   void emit_load_impl(uint32_t offset, B... access) {
      _code.emit(0x58); // pop rax: the address
      if (offset != 0 && offset < 0x80000000u) {
         _code.emit(0x48, 0x05); // add rax, imm32
         _code.emit_u32(offset);
      } else if (offset != 0) {
         _code.emit(0xB9); // mov ecx, o (zero-extends)
         _code.emit_u32(offset);
         _code.emit(0x48, 0x01, 0xC8); // add rax, rcx
      }
      _code.emit(0x48, 0x01, 0xF0); // add rax, rsi
      _code.emit(access...);
      _code.emit(0x50); // push rax
   }

   template <typename... B>
   void emit_store_impl(uint32_t offset, B... access) {
      _code.emit(0x59, 0x58); // pop rcx: the value; pop rax: the address
      if (offset != 0 && offset < 0x80000000u) {
         _code.emit(0x48, 0x05); // add rax, imm32
         _code.emit_u32(offset);
      } else if (offset != 0) {
         // rcx holds the value: the large offset goes through rdx.
         _code.emit(0xBA); // mov edx, o (zero-extends)
         _code.emit_u32(offset);
         _code.emit(0x48, 0x01, 0xD0); // add rax, rdx
      }
      _code.emit(0x48, 0x01, 0xF0); // add rax, rsi
      _code.emit(access...);
   }

   // Control flow. A branch is the address of its 32-bit displacement field; a label is the
   // address it leads to. Blocks, ifs and the function level collect fields until their end.
   using branch_t = uint8_t*;
   using label_t = uint8_t*;

   void fix_branch(branch_t field, label_t target) { jit::fix_branch(field, target); }

   label_t emit_loop() { return _code.position(); }
   branch_t emit_if() {
      _code.emit(0x58, 0x85, 0xC0); // pop rax; test eax, eax
      _code.emit(0x0F, 0x84);       // je to the else-branch or the end
      return _code.emit_displacement_field();
   }
   /// Ends the then-branch with a jump to the end and sends the if's je here.
   branch_t emit_else(branch_t if_field) {
      _code.emit(0xE9);
      branch_t exit = _code.emit_displacement_field();
      jit::fix_branch(if_field, _code.position());
      return exit;
   }
   label_t emit_end() { return _code.position(); }
   branch_t emit_br(uint32_t depth_change) {
      emit_multipop(depth_change);
      _code.emit(0xE9);
      return _code.emit_displacement_field();
   }
   branch_t emit_br_if(uint32_t depth_change) {
      _code.emit(0x58, 0x85, 0xC0); // pop rax; test eax, eax
      if (is_trivial(depth_change)) {
         _code.emit(0x0F, 0x85); // jne to the label
         return _code.emit_displacement_field();
      }
      _code.emit(0x0F, 0x84); // je over the stack adjustment and the jump
      branch_t skip = _code.emit_displacement_field();
      emit_multipop(depth_change);
      _code.emit(0xE9);
      branch_t taken = _code.emit_displacement_field();
      jit::fix_branch(skip, _code.position());
      return taken;
   }
   branch_t emit_return(uint32_t depth_change) { return emit_br(depth_change); }

   /// A balanced binary search over the selector in eax: each case is reached by one path
   /// of unsigned compares; selectors at or past the case count go to the default.
   class br_table_generator {
    public:
      br_table_generator(machine_code_writer_core& w, uint32_t count) : _w(&w) {
         _ranges.push_back({0, count + 1, nullptr});
      }
      branch_t emit_case(uint32_t depth_change) {
         code_cursor& c = _w->_code;
         for (;;) {
            range r = _ranges.back();
            _ranges.pop_back();
            if (r.high - r.low >= 2) {
               if (r.field)
                  jit::fix_branch(r.field, c.position());
               uint32_t mid = r.low + (r.high - r.low) / 2;
               c.emit(0x3D); // cmp eax, mid
               c.emit_u32(mid);
               c.emit(0x0F, 0x83); // jae the upper half
               branch_t upper = c.emit_displacement_field();
               _ranges.push_back({mid, r.high, upper});
               _ranges.push_back({r.low, mid, nullptr});
               continue;
            }
            // A leaf: the jae that leads here can go straight to the label.
            if (is_trivial(depth_change) && r.field)
               return r.field;
            if (r.field)
               jit::fix_branch(r.field, c.position());
            _w->emit_multipop(depth_change);
            c.emit(0xE9);
            return c.emit_displacement_field();
         }
      }
      branch_t emit_default(uint32_t depth_change) { return emit_case(depth_change); }

    private:
      struct range {
         uint32_t low;
         uint32_t high;
         branch_t field;
      };
      machine_code_writer_core* _w;
      std::vector<range> _ranges;
   };
   friend class br_table_generator;
   using br_table_writer = br_table_generator;

   br_table_generator emit_br_table(uint32_t count) {
      if (count == UINT32_MAX) // one more case than a 32-bit range can hold
         unimplemented();
      _code.emit(0x58); // pop rax: the selector
      return br_table_generator(*this, count);
   }

   // Integer arithmetic: right operand into rcx, left into rax. Division faults (zero
   // divisor, most negative value by -1) are left to the processor and its fault path.
   void emit_i32_add() { _code.emit(0x59, 0x58, 0x01, 0xC8, 0x50); }
   void emit_i64_add() { _code.emit(0x59, 0x58, 0x48, 0x01, 0xC8, 0x50); }
   void emit_i32_sub() { _code.emit(0x59, 0x58, 0x29, 0xC8, 0x50); }
   void emit_i64_sub() { _code.emit(0x59, 0x58, 0x48, 0x29, 0xC8, 0x50); }
   void emit_i32_mul() { _code.emit(0x59, 0x58, 0x0F, 0xAF, 0xC1, 0x50); }
   void emit_i64_mul() { _code.emit(0x59, 0x58, 0x48, 0x0F, 0xAF, 0xC1, 0x50); }
   void emit_i32_and() { _code.emit(0x59, 0x58, 0x21, 0xC8, 0x50); }
   void emit_i64_and() { _code.emit(0x59, 0x58, 0x48, 0x21, 0xC8, 0x50); }
   void emit_i32_or() { _code.emit(0x59, 0x58, 0x09, 0xC8, 0x50); }
   void emit_i64_or() { _code.emit(0x59, 0x58, 0x48, 0x09, 0xC8, 0x50); }
   void emit_i32_xor() { _code.emit(0x59, 0x58, 0x31, 0xC8, 0x50); }
   void emit_i64_xor() { _code.emit(0x59, 0x58, 0x48, 0x31, 0xC8, 0x50); }
   void emit_i32_shl() { _code.emit(0x59, 0x58, 0xD3, 0xE0, 0x50); }
   void emit_i64_shl() { _code.emit(0x59, 0x58, 0x48, 0xD3, 0xE0, 0x50); }
   void emit_i32_shr_s() { _code.emit(0x59, 0x58, 0xD3, 0xF8, 0x50); }
   void emit_i64_shr_s() { _code.emit(0x59, 0x58, 0x48, 0xD3, 0xF8, 0x50); }
   void emit_i32_shr_u() { _code.emit(0x59, 0x58, 0xD3, 0xE8, 0x50); }
   void emit_i64_shr_u() { _code.emit(0x59, 0x58, 0x48, 0xD3, 0xE8, 0x50); }
   void emit_i32_rotl() { _code.emit(0x59, 0x58, 0xD3, 0xC0, 0x50); }
   void emit_i64_rotl() { _code.emit(0x59, 0x58, 0x48, 0xD3, 0xC0, 0x50); }
   void emit_i32_rotr() { _code.emit(0x59, 0x58, 0xD3, 0xC8, 0x50); }
   void emit_i64_rotr() { _code.emit(0x59, 0x58, 0x48, 0xD3, 0xC8, 0x50); }
   void emit_i32_eq() { emit_i32_relop(0x94); }
   void emit_i64_eq() { emit_i64_relop(0x94); }
   void emit_i32_ne() { emit_i32_relop(0x95); }
   void emit_i64_ne() { emit_i64_relop(0x95); }
   void emit_i32_lt_s() { emit_i32_relop(0x9C); }
   void emit_i64_lt_s() { emit_i64_relop(0x9C); }
   void emit_i32_lt_u() { emit_i32_relop(0x92); }
   void emit_i64_lt_u() { emit_i64_relop(0x92); }
   void emit_i32_gt_s() { emit_i32_relop(0x9F); }
   void emit_i64_gt_s() { emit_i64_relop(0x9F); }
   void emit_i32_gt_u() { emit_i32_relop(0x97); }
   void emit_i64_gt_u() { emit_i64_relop(0x97); }
   void emit_i32_le_s() { emit_i32_relop(0x9E); }
   void emit_i64_le_s() { emit_i64_relop(0x9E); }
   void emit_i32_le_u() { emit_i32_relop(0x96); }
   void emit_i64_le_u() { emit_i64_relop(0x96); }
   void emit_i32_ge_s() { emit_i32_relop(0x9D); }
   void emit_i64_ge_s() { emit_i64_relop(0x9D); }
   void emit_i32_ge_u() { emit_i32_relop(0x93); }
   void emit_i64_ge_u() { emit_i64_relop(0x93); }
   void emit_i32_div_s() { _code.emit(0x59, 0x58, 0x99, 0xF7, 0xF9, 0x50); }
   void emit_i64_div_s() { _code.emit(0x59, 0x58, 0x48, 0x99, 0x48, 0xF7, 0xF9, 0x50); }
   void emit_i32_div_u() { _code.emit(0x59, 0x58, 0x31, 0xD2, 0xF7, 0xF1, 0x50); }
   void emit_i64_div_u() { _code.emit(0x59, 0x58, 0x48, 0x31, 0xD2, 0x48, 0xF7, 0xF1, 0x50); }
   void emit_i32_rem_u() { _code.emit(0x59, 0x58, 0x31, 0xD2, 0xF7, 0xF1, 0x52); }
   void emit_i64_rem_u() { _code.emit(0x59, 0x58, 0x48, 0x31, 0xD2, 0x48, 0xF7, 0xF1, 0x52); }
   void emit_i32_rem_s() { emit_rem_s(false); }
   void emit_i64_rem_s() { emit_rem_s(true); }

   /// A remainder by -1 is 0 without dividing, so the most negative value does not fault.
   void emit_rem_s(bool wide) {
      _code.emit(0x59, 0x58);
      if (wide)
         _code.emit(0x48);
      _code.emit(0x83, 0xF9, 0xFF); // cmp ecx, -1
      _code.emit(0x0F, 0x84);       // je L1
      branch_t to_zero = _code.emit_displacement_field();
      if (wide)
         _code.emit(0x48, 0x99, 0x48, 0xF7, 0xF9); // cqo; idiv rcx
      else
         _code.emit(0x99, 0xF7, 0xF9); // cdq; idiv ecx
      _code.emit(0xE9);                // jmp L2
      branch_t to_push = _code.emit_displacement_field();
      jit::fix_branch(to_zero, _code.position());
      _code.emit(0x31, 0xD2); // L1: xor edx, edx
      jit::fix_branch(to_push, _code.position());
      _code.emit(0x52); // L2: push rdx
   }

   void emit_i32_clz() {
      if (has_tzcnt())
         _code.emit(0x58, 0xF3, 0x0F, 0xBD, 0xC0, 0x50);
      else
         _code.emit(0x58, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xBD, 0xC0, 0x0F, 0x44, 0xC1, 0x83, 0xE8, 0x1F, 0xF7, 0xD8,
                    0x50);
   }
   void emit_i32_ctz() {
      if (has_tzcnt())
         _code.emit(0x58, 0xF3, 0x0F, 0xBC, 0xC0, 0x50);
      else
         _code.emit(0x58, 0xB9, 0x20, 0x00, 0x00, 0x00, 0x0F, 0xBC, 0xC0, 0x0F, 0x44, 0xC1, 0x50);
   }
   void emit_i64_clz() {
      if (has_tzcnt())
         _code.emit(0x58, 0xF3, 0x48, 0x0F, 0xBD, 0xC0, 0x50);
      else
         _code.emit(0x58, 0x48, 0xC7, 0xC1, 0xFF, 0xFF, 0xFF, 0xFF, 0x48, 0x0F, 0xBD, 0xC0, 0x48, 0x0F, 0x44, 0xC1, 0x48,
                    0x83, 0xE8, 0x3F, 0x48, 0xF7, 0xD8, 0x50);
   }
   void emit_i64_ctz() {
      if (has_tzcnt())
         _code.emit(0x58, 0xF3, 0x48, 0x0F, 0xBC, 0xC0, 0x50);
      else
         _code.emit(0x58, 0x48, 0xC7, 0xC1, 0x40, 0x00, 0x00, 0x00, 0x48, 0x0F, 0xBC, 0xC0, 0x48, 0x0F, 0x44, 0xC1, 0x50);
   }
   void emit_i32_popcnt() { _code.emit(0x58, 0xF3, 0x0F, 0xB8, 0xC0, 0x50); }
   void emit_i64_popcnt() { _code.emit(0x58, 0xF3, 0x48, 0x0F, 0xB8, 0xC0, 0x50); }

   void emit_i32_eqz() { _code.emit(0x58, 0x48, 0x31, 0xC9, 0x85, 0xC0, 0x0F, 0x94, 0xC1, 0x51); }
   void emit_i64_eqz() { _code.emit(0x58, 0x48, 0x31, 0xC9, 0x48, 0x85, 0xC0, 0x0F, 0x94, 0xC1, 0x51); }
   void emit_i32_relop(uint8_t cc) { _code.emit(0x58, 0x59, 0x48, 0x31, 0xD2, 0x39, 0xC1, 0x0F, cc, 0xC2, 0x52); }
   void emit_i64_relop(uint8_t cc) { _code.emit(0x58, 0x59, 0x48, 0x31, 0xD2, 0x48, 0x39, 0xC1, 0x0F, cc, 0xC2, 0x52); }

   // Sign operations on the bits; NaN payloads pass unchanged.
   void emit_f32_abs() { _code.emit(0x58, 0x25, 0xFF, 0xFF, 0xFF, 0x7F, 0x50); }
   void emit_f32_neg() { _code.emit(0x58, 0x35, 0x00, 0x00, 0x00, 0x80, 0x50); }
   void emit_f32_copysign() {
      _code.emit(0x58, 0x25, 0x00, 0x00, 0x00, 0x80, 0x59, 0x81, 0xE1, 0xFF, 0xFF, 0xFF, 0x7F, 0x09, 0xC8, 0x50);
   }
   void emit_f64_abs() {
      _code.emit(0x59, 0x48, 0xB8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x48, 0x21, 0xC8, 0x50);
   }
   void emit_f64_neg() {
      _code.emit(0x59, 0x48, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x48, 0x31, 0xC8, 0x50);
   }
   void emit_f64_copysign() {
      _code.emit(0x59, 0x48, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x48, 0x21, 0xC1, 0x5A, 0x48, 0xF7,
                 0xD0, 0x48, 0x21, 0xD0, 0x48, 0x09, 0xC8, 0x50);
   }

   // Conversions that need no call.
   void emit_i32_wrap_i64() { _code.emit(0x31, 0xC0, 0x89, 0x44, 0x24, 0x04); }
   void emit_i64_extend_s_i32() { _code.emit(0x48, 0x63, 0x04, 0x24, 0x48, 0x89, 0x04, 0x24); }
   void emit_i64_extend_u_i32() {}
   void emit_i32_reinterpret_f32() {}
   void emit_i64_reinterpret_f64() {}
   void emit_f32_reinterpret_i32() {}
   void emit_f64_reinterpret_i64() {}

   // Globals and memory size go through runtime helpers; they are called without
   // realignment and the profiling variant links a backtrace frame around the call.
   void emit_get_global(uint32_t g) {
      bracket_call([&] {
         _code.emit(0x48, 0xC7, 0xC6); // mov rsi, g
         _code.emit_u32(g);
      }, _rt.get_global[global_routine_slot(_mod.globals.at(g).type.content_type)]);
      _code.emit(0x50); // push rax
   }
   void emit_set_global(uint32_t g) {
      _code.emit(0x5A); // pop rdx: the value
      bracket_call([&] {
         _code.emit(0x48, 0xC7, 0xC6); // mov rsi, g
         _code.emit_u32(g);
      }, _rt.set_global[global_routine_slot(_mod.globals.at(g).type.content_type)]);
   }
   void emit_current_memory() {
      bracket_call([] {}, _rt.current_memory);
      _code.emit(0x50); // push rax
   }
   void emit_grow_memory() {
      _code.emit(0x58); // pop rax: the page delta
      bracket_call([&] { _code.emit(0x48, 0x89, 0xC6); }, _rt.grow_memory); // mov rsi, rax
      _code.emit(0x50);                                                      // push rax
   }

   // Floating point: every operation whose result depends on rounding or NaN rules is a
   // call of a software adapter, on a stack realigned to 16 bytes around the call.

   /// One operand on top of the stack replaced by the adapter's result.
   void emit_softfloat_unop(bool load64, bool store64, const void* adapter) {
      int extra = 0;
      if constexpr (Profiling)
         extra = emit_setup_backtrace();
      _code.emit(0x57, 0x56); // push rdi; push rsi
      if (load64)
         _code.emit(0x48);
      _code.emit(0x8B, 0x7C, 0x24, 0x10 + extra); // mov edi/rdi, [rsp+16]
      emit_adapter_call(adapter);
      if constexpr (Profiling) {
         emit_clear_top_frame();
         _code.emit(0x48, 0x83, 0xC4, 0x10); // add rsp, 16: the backtrace frame
      }
      if (store64)
         _code.emit(0x48);
      _code.emit(0x89, 0x04, 0x24); // mov [rsp], eax/rax
   }

   /// a (below the top) and b (the top) replaced by F(a, b), or by F(b, a) when exchanged.
   void emit_two_operand_call(bool wide, const void* adapter, bool exchange, bool invert, bool store64) {
      int extra = 0;
      if constexpr (Profiling)
         extra = emit_setup_backtrace();
      _code.emit(0x57, 0x56);
      if (wide)
         _code.emit(0x48);
      _code.emit(0x8B, 0x74, 0x24, (exchange ? 0x18 : 0x10) + extra); // mov esi/rsi, b
      if (wide)
         _code.emit(0x48);
      _code.emit(0x8B, 0x7C, 0x24, (exchange ? 0x10 : 0x18) + extra); // mov edi/rdi, a
      emit_adapter_call(adapter);
      if constexpr (Profiling)
         emit_clear_top_frame();
      if (invert)
         _code.emit(0x34, 0x01); // xor al, 1
      _code.emit(0x48, 0x83, 0xC4, Profiling ? 0x18 : 0x08); // drop b (and the backtrace frame)
      if (store64)
         _code.emit(0x48);
      _code.emit(0x89, 0x04, 0x24);
   }

   void emit_f32_binop_softfloat(const void* adapter) { emit_two_operand_call(false, adapter, false, false, false); }
   void emit_f64_binop_softfloat(const void* adapter) { emit_two_operand_call(true, adapter, false, false, true); }
   void emit_f32_relop(uint8_t, const void* adapter, bool exchange, bool invert) {
      emit_two_operand_call(false, adapter, exchange, invert, true);
   }
   void emit_f64_relop(uint8_t, const void* adapter, bool exchange, bool invert) {
      emit_two_operand_call(true, adapter, exchange, invert, true);
   }

   template <auto F>
   static const void* fn() {
      return reinterpret_cast<const void*>(F);
   }

   void emit_f32_eq() { emit_f32_relop(0, fn<&adapt_f32_cmp<_korvo_f32_eq>>(), false, false); }
   void emit_f32_ne() { emit_f32_relop(0, fn<&adapt_f32_cmp<_korvo_f32_eq>>(), false, true); }
   void emit_f32_lt() { emit_f32_relop(0, fn<&adapt_f32_cmp<_korvo_f32_lt>>(), false, false); }
   void emit_f32_gt() { emit_f32_relop(0, fn<&adapt_f32_cmp<_korvo_f32_lt>>(), true, false); }
   void emit_f32_le() { emit_f32_relop(0, fn<&adapt_f32_cmp<_korvo_f32_le>>(), false, false); }
   void emit_f32_ge() { emit_f32_relop(0, fn<&adapt_f32_cmp<_korvo_f32_le>>(), true, false); }
   void emit_f64_eq() { emit_f64_relop(0, fn<&adapt_f64_cmp<_korvo_f64_eq>>(), false, false); }
   void emit_f64_ne() { emit_f64_relop(0, fn<&adapt_f64_cmp<_korvo_f64_eq>>(), false, true); }
   void emit_f64_lt() { emit_f64_relop(0, fn<&adapt_f64_cmp<_korvo_f64_lt>>(), false, false); }
   void emit_f64_gt() { emit_f64_relop(0, fn<&adapt_f64_cmp<_korvo_f64_lt>>(), true, false); }
   void emit_f64_le() { emit_f64_relop(0, fn<&adapt_f64_cmp<_korvo_f64_le>>(), false, false); }
   void emit_f64_ge() { emit_f64_relop(0, fn<&adapt_f64_cmp<_korvo_f64_le>>(), true, false); }

   void emit_f32_ceil() { emit_softfloat_unop(false, false, fn<&adapt_f32_unop<f32_ceil_bits>>()); }
   void emit_f32_floor() { emit_softfloat_unop(false, false, fn<&adapt_f32_unop<f32_floor_bits>>()); }
   void emit_f32_trunc() { emit_softfloat_unop(false, false, fn<&adapt_f32_unop<f32_trunc_bits>>()); }
   void emit_f32_nearest() { emit_softfloat_unop(false, false, fn<&adapt_f32_unop<f32_nearest_bits>>()); }
   void emit_f32_sqrt() { emit_softfloat_unop(false, false, fn<&adapt_f32_unop<_korvo_f32_sqrt>>()); }
   void emit_f64_ceil() { emit_softfloat_unop(true, true, fn<&adapt_f64_unop<f64_ceil_bits>>()); }
   void emit_f64_floor() { emit_softfloat_unop(true, true, fn<&adapt_f64_unop<f64_floor_bits>>()); }
   void emit_f64_trunc() { emit_softfloat_unop(true, true, fn<&adapt_f64_unop<f64_trunc_bits>>()); }
   void emit_f64_nearest() { emit_softfloat_unop(true, true, fn<&adapt_f64_unop<f64_nearest_bits>>()); }
   void emit_f64_sqrt() { emit_softfloat_unop(true, true, fn<&adapt_f64_unop<_korvo_f64_sqrt>>()); }

   void emit_f32_add() { emit_f32_binop_softfloat(fn<&adapt_f32_binop<_korvo_f32_add>>()); }
   void emit_f32_sub() { emit_f32_binop_softfloat(fn<&adapt_f32_binop<_korvo_f32_sub>>()); }
   void emit_f32_mul() { emit_f32_binop_softfloat(fn<&adapt_f32_binop<_korvo_f32_mul>>()); }
   void emit_f32_div() { emit_f32_binop_softfloat(fn<&adapt_f32_binop<_korvo_f32_div>>()); }
   void emit_f32_min() { emit_f32_binop_softfloat(fn<&adapt_f32_binop<_korvo_f32_min>>()); }
   void emit_f32_max() { emit_f32_binop_softfloat(fn<&adapt_f32_binop<_korvo_f32_max>>()); }
   void emit_f64_add() { emit_f64_binop_softfloat(fn<&adapt_f64_binop<_korvo_f64_add>>()); }
   void emit_f64_sub() { emit_f64_binop_softfloat(fn<&adapt_f64_binop<_korvo_f64_sub>>()); }
   void emit_f64_mul() { emit_f64_binop_softfloat(fn<&adapt_f64_binop<_korvo_f64_mul>>()); }
   void emit_f64_div() { emit_f64_binop_softfloat(fn<&adapt_f64_binop<_korvo_f64_div>>()); }
   void emit_f64_min() { emit_f64_binop_softfloat(fn<&adapt_f64_binop<_korvo_f64_min>>()); }
   void emit_f64_max() { emit_f64_binop_softfloat(fn<&adapt_f64_binop<_korvo_f64_max>>()); }

   // Conversions through an adapter: the operand's width is loaded; four bytes are stored
   // only when operand and result are both 32 bits wide.
#define KORVO_VM_JIT_TRAPPING(name, F, R, P, load64, store64) \
   void emit_##name() { emit_softfloat_unop(load64, store64, fn<&adapt_float_convert<softfloat_trap_fn<F, R, P>, R, P>>()); }
#define KORVO_VM_JIT_CONVERT(name, F, R, P, load64, store64) \
   void emit_##name() { emit_softfloat_unop(load64, store64, fn<&adapt_float_convert<F, R, P>>()); }
   KORVO_VM_JIT_TRAPPING(i32_trunc_s_f32, cvt_f32_trunc_i32s, uint32_t, uint32_t, false, false)
   KORVO_VM_JIT_TRAPPING(i32_trunc_u_f32, cvt_f32_trunc_i32u, uint32_t, uint32_t, false, false)
   KORVO_VM_JIT_TRAPPING(i32_trunc_s_f64, cvt_f64_trunc_i32s, uint64_t, uint64_t, true, true)
   KORVO_VM_JIT_TRAPPING(i32_trunc_u_f64, cvt_f64_trunc_i32u, uint64_t, uint64_t, true, true)
   KORVO_VM_JIT_TRAPPING(i64_trunc_s_f32, cvt_f32_trunc_i64s, uint64_t, uint32_t, false, true)
   KORVO_VM_JIT_TRAPPING(i64_trunc_u_f32, cvt_f32_trunc_i64u, uint64_t, uint32_t, false, true)
   KORVO_VM_JIT_TRAPPING(i64_trunc_s_f64, cvt_f64_trunc_i64s, uint64_t, uint64_t, true, true)
   KORVO_VM_JIT_TRAPPING(i64_trunc_u_f64, cvt_f64_trunc_i64u, uint64_t, uint64_t, true, true)
   KORVO_VM_JIT_CONVERT(f32_convert_s_i32, cvt_i32_to_f32, uint32_t, uint32_t, false, false)
   KORVO_VM_JIT_CONVERT(f32_convert_u_i32, cvt_ui32_to_f32, uint32_t, uint32_t, false, false)
   KORVO_VM_JIT_CONVERT(f32_convert_s_i64, cvt_i64_to_f32, uint64_t, uint64_t, true, true)
   KORVO_VM_JIT_CONVERT(f32_convert_u_i64, cvt_ui64_to_f32, uint64_t, uint64_t, true, true)
   KORVO_VM_JIT_CONVERT(f32_demote_f64, cvt_f64_demote, uint64_t, uint64_t, true, true)
   KORVO_VM_JIT_CONVERT(f64_convert_s_i32, cvt_i32_to_f64, uint64_t, uint32_t, false, true)
   KORVO_VM_JIT_CONVERT(f64_convert_u_i32, cvt_ui32_to_f64, uint64_t, uint32_t, false, true)
   KORVO_VM_JIT_CONVERT(f64_convert_s_i64, cvt_i64_to_f64, uint64_t, uint64_t, true, true)
   KORVO_VM_JIT_CONVERT(f64_convert_u_i64, cvt_ui64_to_f64, uint64_t, uint64_t, true, true)
   KORVO_VM_JIT_CONVERT(f64_promote_f32, cvt_f32_promote, uint64_t, uint32_t, false, true)
#undef KORVO_VM_JIT_TRAPPING
#undef KORVO_VM_JIT_CONVERT

   code_cursor& cursor() { return _code; }
   /// The signature of the function being compiled.
   const func_type& current_signature() const { return *_ft; }
   uint32_t local_count() const { return _local_count; }

 protected:
   /// Records a frame step at the next instruction for the sampler (profiling code only).
   void mark(frame_step step) {
      if constexpr (Profiling)
         _mod.frame_markers.push_back({static_cast<uint32_t>(_code.position() - _code_segment_base), step});
   }

   code_label& label(uint32_t index) {
      if (index >= _labels.size())
         _labels.resize(std::size_t(index) + 1);
      return _labels[index];
   }

   /// push rdi; push rsi; arguments; movabs rax, routine; call rax; pop rsi; pop rdi.
   template <typename Args>
   void bracket_call(Args args, const void* routine) {
      if constexpr (Profiling)
         emit_setup_backtrace();
      _code.emit(0x57, 0x56);
      args();
      _code.emit(0x48, 0xB8);
      _code.emit_address(routine);
      _code.emit(0xFF, 0xD0);
      _code.emit(0x5E, 0x5F);
      if constexpr (Profiling)
         emit_restore_backtrace();
   }

   /// Steps 4 to 8 of every adapter call: realign, call, restore rsp, rsi and rdi.
   void emit_adapter_call(const void* adapter) {
      emit_align_stack();
      _code.emit(0x48, 0xB8); // movabs rax, adapter
      _code.emit_address(adapter);
      _code.emit(0xFF, 0xD0); // call rax
      emit_restore_stack();
      _code.emit(0x5E, 0x5F); // pop rsi; pop rdi
   }
   void emit_clear_top_frame()
      requires Profiling
   {
      _code.emit(0x31, 0xD2);       // xor edx, edx
      _code.emit(0x48, 0x89, 0x17); // mov [rdi], rdx
   }

   static bool is_trivial(uint32_t depth_change) { return depth_change == 0 || depth_change == 0x80000001u; }

   void emit_depth_check() {
      _code.emit(0xFF, 0xCB); // dec ebx
      _code.emit(0x0F, 0x84); // je stack overflow
      fix_branch(_code.emit_displacement_field(), trap_stub(3));
   }

   void emit_after_call(const func_type& ft) {
      emit_multipop(static_cast<uint32_t>(ft.param_types.size()));
      if (ft.return_count)
         _code.emit(0x50); // push rax
      _code.emit(0xFF, 0xC3); // inc ebx
   }

   void emit_trap_stubs() {
      uint8_t* block = _allocator.alloc<uint8_t>(trap_stub_block_size);
      _code.set_position(block);
      for (const void* handler : {_rt.on_fp_error, _rt.on_call_indirect_error, _rt.on_type_error, _rt.on_stack_overflow}) {
         _code.emit(0x48, 0x83, 0xE4, 0xF0); // and rsp, -16
         _code.emit(0x48, 0xB8);             // movabs rax, handler
         _code.emit_address(handler);
         _code.emit(0xFF, 0xD0); // call rax
      }
   }

   void emit_host_call_stubs() {
      uint8_t* stubs = _allocator.alloc<uint8_t>(std::size_t(host_stub_size) * _imported_functions);
      _code.set_position(stubs);
      for (uint32_t i = 0; i < _imported_functions; ++i) {
         label(i).resolve(_code.position());
         if constexpr (Profiling) {
            mark(frame_step::save_frame_pointer);
            _code.emit(0x55); // push rbp
            mark(frame_step::link_frame);
            _code.emit(0x48, 0x89, 0x27); // mov [rdi], rsp
         }
         _code.emit(0xBA); // mov edx, i
         _code.emit_u32(i);
         _code.emit(0x57, 0x56); // push rdi; push rsi
         // lea rsi, [rsp+24] (profiling: +32): the slot of the last argument
         _code.emit(0x48, 0x8D, 0x74, 0x24, Profiling ? 0x20 : 0x18);
         emit_align_stack();
         _code.emit(0x48, 0xB8); // movabs rax, call_host_function
         _code.emit_address(_rt.call_host_function);
         _code.emit(0xFF, 0xD0); // call rax
         emit_restore_stack();
         _code.emit(0x5E, 0x5F); // pop rsi; pop rdi
         if constexpr (Profiling) {
            _code.emit(0x31, 0xD2);       // xor edx, edx
            _code.emit(0x48, 0x89, 0x17); // mov [rdi], rdx
            _code.emit(0x5D);             // pop rbp
         }
         mark(frame_step::leave);
         _code.emit(0xC3); // ret
      }
   }

   void emit_indirect_call_table() {
      const auto& elements = _mod.tables.at(0).table;
      _table_base = _allocator.alloc<uint8_t>(std::size_t(table_entry_size) * elements.size());
      _code.set_position(_table_base);
      for (uint32_t f : elements) {
         if (f < _function_count) {
            _code.emit(0x81, 0xFA); // cmp edx, s
            _code.emit_u32(_mod.function_type_canon.at(f));
            _code.emit(0x0F, 0x84); // je f
            label(f).reference(_code.emit_displacement_field());
            _code.emit(0xE9); // jmp type mismatch
            fix_branch(_code.emit_displacement_field(), trap_stub(2));
         } else {
            _code.emit(0xE9); // jmp out of range
            fix_branch(_code.emit_displacement_field(), trap_stub(1));
            for (int k = 0; k < 12; ++k)
               _code.emit(0xCC);
         }
      }
   }

   module& _mod;
   growable_allocator& _allocator;
   runtime_entries _rt;
   const func_type* _ft = nullptr;
   uint8_t* _code_segment_base = nullptr;
   uint8_t* _reservation_start = nullptr;
   uint8_t* _reservation_end = nullptr;
   code_cursor _code;
   std::vector<code_label> _labels;
   uint8_t* _table_base = nullptr;
   uint32_t _local_count = 0;
   uint32_t _imported_functions = 0;
   uint32_t _function_count = 0;
};

} // namespace korvo::vm::jit
