/*
 * Plain aggregates carry the contents of a WebAssembly module, using the binary format's own byte
 * values for types, kinds and sections. Their variable-length members are arena_vectors, which
 * borrow storage from a growable_allocator and have no destructor to give it back. A record is
 * therefore usable only while that allocator's memory stays mapped.
 */
#pragma once
// The records of a parsed module. Every table lives in the module's arena.

#include <korvo/vm/allocator.hpp>
#include <korvo/vm/vector.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace korvo::vm {

namespace types {
inline constexpr uint8_t i32 = 0x7f;
inline constexpr uint8_t i64 = 0x7e;
inline constexpr uint8_t f32 = 0x7d;
inline constexpr uint8_t f64 = 0x7c;
inline constexpr uint8_t pseudo = 0x40; ///< the empty block type: no value
inline constexpr uint8_t func = 0x60;
inline constexpr uint8_t anyfunc = 0x70;
// The four value codes are contiguous, so one range check is enough; pseudo (0x40), func (0x60)
// and anyfunc (0x70) fall below it.
inline constexpr bool is_value_type(uint8_t t) { return t >= 0x7c && t <= 0x7f; }
// A result of 0 means that t is not a value type, as for pseudo.
inline constexpr uint32_t value_bytes(uint8_t t) { return t == i32 || t == f32 ? 4 : t == i64 || t == f64 ? 8 : 0; }
} // namespace types

enum external_kind : uint8_t { Function = 0, Table = 1, Memory = 2, Global = 3 };

enum section_id : uint8_t {
   custom_section = 0,
   type_section = 1,
   import_section = 2,
   function_section = 3,
   table_section = 4,
   memory_section = 5,
   global_section = 6,
   export_section = 7,
   start_section = 8,
   element_section = 9,
   code_section = 10,
   data_section = 11,
};

// Copying one copies the pointer and not the elements, so both copies then share storage.
template <typename T>
using arena_vector = managed_vector<T, growable_allocator>;

// The view borrows the bytes and adds no terminator, so it must not outlive the arena storage.
inline std::string_view as_string_view(const arena_vector<uint8_t>& v) {
   return {reinterpret_cast<const char*>(v.data()), v.size()};
}

struct func_type {
   uint8_t form = types::func;
   arena_vector<uint8_t> param_types;
   uint8_t return_count = 0;
   uint8_t return_type = 0;
};

/// The one equality of function types: the result type counts only when there is one.
inline bool operator==(const func_type& a, const func_type& b) {
   if (a.form != b.form || a.param_types.size() != b.param_types.size() || a.return_count != b.return_count)
      return false;
   // Indexing is unchecked; the size comparison above keeps i in range for b as well.
   for (std::size_t i = 0; i < a.param_types.size(); ++i)
      if (a.param_types[i] != b.param_types[i])
         return false;
   return a.return_count == 0 || a.return_type == b.return_type;
}

struct resizable_limits {
   uint8_t flags = 0;
   uint32_t initial = 0;
   uint32_t maximum = 0;
};

struct import_entry {
   arena_vector<uint8_t> module_str;
   arena_vector<uint8_t> field_str;
   uint8_t kind = 0;
   uint32_t type = 0;
};

struct table_type {
   uint8_t element_type = types::anyfunc;
   resizable_limits limits;
   arena_vector<uint32_t> table;
};

struct memory_type {
   resizable_limits limits;
};

struct init_expr {
   uint8_t opcode = 0;
   // Floats are kept as integer bit patterns, so no floating-point operation can alter them. The
   // initializer sits on bits because it spans all eight bytes, which zeroes every member.
   union {
      int32_t i32;
      int64_t i64;
      uint32_t f32;
      uint64_t f64;
      uint64_t bits = 0;
   } value;
};

struct global_type {
   uint8_t content_type = 0;
   uint8_t mutability = 0;
};

struct global_variable {
   global_type type;
   init_expr init;
};

struct export_entry {
   arena_vector<uint8_t> field_str;
   uint8_t kind = 0;
   uint32_t index = 0;
};

struct elem_segment {
   uint32_t index = 0;
   init_expr offset;
   arena_vector<uint32_t> elems;
};

struct local_entry {
   uint32_t count = 0;
   uint8_t type = 0;
};

struct function_body {
   uint32_t size = 0;
   arena_vector<local_entry> locals;
   void* entry = nullptr;
   uint64_t code_offset = 0;
};

struct data_segment {
   uint32_t index = 0;
   init_expr offset;
   arena_vector<uint8_t> data;
};

} // namespace korvo::vm
