#pragma once
// The pieces every sequence of the x86-64 JIT relies on: the runtime routines generated
// code may call, 32-bit displacement patching, function labels that collect forward
// references, and a byte cursor over a reserved piece of the code segment.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvo::vm::jit {

/// Addresses of the runtime routines that generated code calls or jumps to. The trap
/// handlers never return; `call_host_function` takes (context, argument slots, index).
struct runtime_entries {
   const void* on_fp_error = nullptr;
   const void* on_call_indirect_error = nullptr;
   const void* on_type_error = nullptr;
   const void* on_stack_overflow = nullptr;
   const void* on_unreachable = nullptr;
   const void* call_host_function = nullptr;
   /// Indexed by value type: i32, i64, f32, f64. Get returns the bits in rax, zero-extended
   /// for 32-bit types; set takes them in rdx.
   const void* get_global[4] = {};
   const void* set_global[4] = {};
   const void* current_memory = nullptr;
   const void* grow_memory = nullptr;
};

/// The slot of `get_global` / `set_global` for a value type byte.
inline int global_routine_slot(uint8_t value_type) {
   switch (value_type) {
      case 0x7F: return 0;
      case 0x7E: return 1;
      case 0x7D: return 2;
      default: return 3;
   }
}

/// Rejects code the JIT cannot express with `wasm_parse_exception` "Sorry, not implemented.".
[[noreturn]] void unimplemented();

/// Points the 32-bit displacement at `field` to `target`, measured from the end of the field.
/// A distance that does not fit in 32 signed bits rejects the module.
void fix_branch(void* field, const void* target);

/// What an unpatched displacement field holds: easy to spot in a dump, never run.
inline uint32_t placeholder_for(const void* field) {
   return 0xDEADBEEBu - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(field));
}

/// True when the processor has both tzcnt (BMI1) and lzcnt; evaluated once per process.
bool has_tzcnt();

/// A jump or call target that is either known or still collecting the displacement fields
/// that must point at it once it is.
class code_label {
 public:
   bool resolved() const { return _address != nullptr; }
   uint8_t* address() const { return _address; }

   /// Makes `field` point at the label now, or once it resolves.
   void reference(uint8_t* field) {
      if (_address) {
         fix_branch(field, _address);
      } else {
         uint32_t p = placeholder_for(field);
         std::memcpy(field, &p, 4);
         _pending.push_back(field);
      }
   }

   void resolve(uint8_t* address) {
      for (uint8_t* field : _pending)
         fix_branch(field, address);
      _pending.clear();
      _address = address;
   }

   std::size_t pending_count() const { return _pending.size(); }

 private:
   uint8_t* _address = nullptr;
   std::vector<uint8_t*> _pending;
};

/// Appends bytes at a write position inside space reserved beforehand; no bounds tests,
/// the reservation is sized for the longest sequence of every instruction.
class code_cursor {
 public:
   code_cursor() = default;
   explicit code_cursor(uint8_t* p) : _p(p) {}

   uint8_t* position() const { return _p; }
   void set_position(uint8_t* p) { _p = p; }

   template <typename... B>
   void emit(B... bytes) {
      ((*_p++ = static_cast<uint8_t>(bytes)), ...);
   }
   void emit_u32(uint32_t v) {
      std::memcpy(_p, &v, 4);
      _p += 4;
   }
   void emit_u64(uint64_t v) {
      std::memcpy(_p, &v, 8);
      _p += 8;
   }
   void emit_address(const void* a) { emit_u64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a))); }
   /// Leaves room for a 32-bit displacement and returns where it is.
   uint8_t* emit_displacement_field() {
      uint8_t* f = _p;
      uint32_t p = placeholder_for(f);
      emit_u32(p);
      return f;
   }

 private:
   uint8_t* _p = nullptr;
};

} // namespace korvo::vm::jit
