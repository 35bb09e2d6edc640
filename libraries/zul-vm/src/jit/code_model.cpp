#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/jit/code_model.hpp>

#include <cpuid.h>

namespace korvo::vm::jit {

void unimplemented() { throw wasm_parse_exception("Sorry, not implemented."); }

void fix_branch(void* field, const void* target) {
   // Unsigned arithmetic on the addresses: the difference is taken modulo 2^64 and then
   // read as signed, so distant pieces of memory never overflow a signed subtraction.
   uint64_t rel_bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target)) -
                       (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(field)) + 4);
   int64_t rel = static_cast<int64_t>(rel_bits);
   if (rel < INT32_MIN || rel > INT32_MAX)
      unimplemented();
   uint32_t v = static_cast<uint32_t>(rel_bits);
   std::memcpy(field, &v, 4);
}

namespace {
bool detect_tzcnt_and_lzcnt() {
   unsigned a = 0, b = 0, c = 0, d = 0;
   __cpuid(0, a, b, c, d);
   if (a < 7)
      return false;
   __cpuid_count(7, 0, a, b, c, d);
   if (!(b & (1u << 3)))
      return false;
   __cpuid(0x80000000u, a, b, c, d);
   if (a <= 0x80000000u)
      return false;
   __cpuid(0x80000001u, a, b, c, d);
   return (c & (1u << 5)) != 0;
}
} // namespace

bool has_tzcnt() {
   static const bool result = detect_tzcnt_and_lzcnt();
   return result;
}

} // namespace korvo::vm::jit
