#pragma once
// Option sets of the parser and the backend. A limit is checked only when the set
// provides it; a lenient reading is allowed only when the set says so. Both are decided
// when the parser type is formed, never by a flag read at run time.

#include <cstdint>
#include <limits>

namespace korvo::vm {

/// The older validation of new contract code: no limits, every lenient reading.
struct setcode_options {
   static constexpr bool wide_limits_flags = true;
   static constexpr bool zero_block_type = true;
   static constexpr bool untyped_empty_local_entries = true;
   static constexpr bool code_after_end = true;
};

/// The parsers that prepare a module for execution, and the backend that runs it.
struct apply_options {
   uint32_t max_pages = 528;
   uint32_t max_call_depth = 251;
   static constexpr bool wide_limits_flags = true;
   static constexpr bool zero_block_type = true;
   static constexpr bool untyped_empty_local_entries = true;
   static constexpr bool code_after_end = false;
};

namespace option {

#define KORVO_VM_OPTION_LIMIT(name)                                                         \
   template <typename O>                                                                    \
   constexpr bool has_##name = requires(const O& o) { o.name; };                            \
   template <typename O>                                                                    \
   constexpr uint32_t name(const O& o, uint32_t absent = std::numeric_limits<uint32_t>::max()) { \
      if constexpr (has_##name<O>)                                                          \
         return static_cast<uint32_t>(o.name);                                              \
      else                                                                                  \
         return absent;                                                                     \
   }

KORVO_VM_OPTION_LIMIT(max_mutable_global_bytes)
KORVO_VM_OPTION_LIMIT(max_table_elements)
KORVO_VM_OPTION_LIMIT(max_section_elements)
KORVO_VM_OPTION_LIMIT(max_linear_memory_init)
KORVO_VM_OPTION_LIMIT(max_func_local_bytes)
KORVO_VM_OPTION_LIMIT(max_nested_structures)
KORVO_VM_OPTION_LIMIT(max_symbol_bytes)
KORVO_VM_OPTION_LIMIT(max_module_bytes)
KORVO_VM_OPTION_LIMIT(max_code_bytes)
KORVO_VM_OPTION_LIMIT(max_pages)
KORVO_VM_OPTION_LIMIT(max_call_depth)

#undef KORVO_VM_OPTION_LIMIT

#define KORVO_VM_OPTION_POLICY(name)                                  \
   template <typename O>                                              \
   constexpr bool name() {                                            \
      if constexpr (requires { O::name; })                            \
         return static_cast<bool>(O::name);                           \
      else                                                            \
         return false;                                                \
   }

KORVO_VM_OPTION_POLICY(wide_limits_flags)
KORVO_VM_OPTION_POLICY(zero_block_type)
KORVO_VM_OPTION_POLICY(untyped_empty_local_entries)
KORVO_VM_OPTION_POLICY(code_after_end)

#undef KORVO_VM_OPTION_POLICY

} // namespace option
} // namespace korvo::vm
