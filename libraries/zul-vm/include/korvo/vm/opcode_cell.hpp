#pragma once
// The interpreter's instruction cell: 24 bytes, a 16-bit tag equal to the WebAssembly
// opcode byte and up to 16 bytes of decoded immediates. Branch destinations are cell
// indexes counted from the first cell of the module's first function body.

#include <cstddef>
#include <cstdint>

namespace korvo::vm {

struct br_table_entry {
   uint32_t target;
   uint32_t drop_keep;
};

struct alignas(8) opcode_cell {
   uint16_t tag;
   uint16_t reserved = 0;
   /// Where this tag's handler lies, relative to the interpreter's first handler; filled in
   /// once per module before it runs (0 leads to the handler of invalid cells).
   int32_t handler = 0;
   union payload_t {
      struct {
         uint32_t drop_keep;
         uint32_t target;
      } br; ///< if, else, br, br_if
      struct {
         br_table_entry* entries;
         uint32_t entry_count;
         uint32_t reserved_cells;
      } br_table;
      struct {
         uint32_t frame_slots;
         uint32_t result_count;
      } ret;
      uint32_t index; ///< call, call_indirect, locals and globals
      struct {
         uint32_t alignment;
         uint32_t offset;
      } mem;
      uint32_t value32;
      uint64_t value64;
      uint32_t skip_cells;
   } payload;
};
static_assert(sizeof(opcode_cell) == 24);
static_assert(offsetof(opcode_cell, payload) == 8);

} // namespace korvo::vm
