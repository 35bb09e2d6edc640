/*
 * Turns 32-bit offsets from contract code into host pointers, passing each range through the
 * view's checked() before handing it on.
 */
#include <korvo/chain/webassembly/memory_arguments.hpp>

#include <cstring>

namespace korvo::chain::webassembly {

null_terminated_ptr string_argument(const linear_memory_view& mem, uint32_t offset) {
   const char* start = mem.checked(offset, 0);
   // The terminator must lie inside linear memory, otherwise later string reads would run past its
   // end.
   if (offset >= mem.size || std::memchr(start, 0, mem.size - offset) == nullptr)
      throw korvo::vm::wasm_memory_exception("wasm memory out-of-bounds");
   return {start};
}

memcpy_params memcpy_arguments(const linear_memory_view& mem, uint32_t dst, uint32_t src, uint32_t length) {
   char* d = mem.checked(dst, length);
   const char* s = mem.checked(src, length);
   // With length 0 this still asks for one byte at dst, which memcmp_arguments does not.
   mem.checked(dst, 1);
   return {d, s, length};
}

memcmp_params memcmp_arguments(const linear_memory_view& mem, uint32_t first, uint32_t second, uint32_t length) {
   return {mem.checked(first, length), mem.checked(second, length), length};
}

memset_params memset_arguments(const linear_memory_view& mem, uint32_t dst, int32_t value, uint32_t length) {
   char* d = mem.checked(dst, length);
   mem.checked(dst, 1);
   return {d, value, length};
}

} // namespace korvo::chain::webassembly
