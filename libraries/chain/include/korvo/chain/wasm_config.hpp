#pragma once
// The limits that the chain places on contract WebAssembly code, and the versioned block
// in which privileged contracts read and replace them.

#include <korvo/chain/exceptions.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <cstddef>
#include <cstdint>

namespace korvo::chain {

/// Eleven limits, packed as eleven little-endian uint32 (44 bytes). A default value is all
/// zero; `default_wasm_configuration` holds the chain's defaults.
struct wasm_config {
   uint32_t max_mutable_global_bytes = 0;
   uint32_t max_table_elements = 0;
   uint32_t max_section_elements = 0;
   uint32_t max_linear_memory_init = 0;
   uint32_t max_func_local_bytes = 0;
   uint32_t max_nested_structures = 0;
   uint32_t max_symbol_bytes = 0;
   uint32_t max_module_bytes = 0;
   uint32_t max_code_bytes = 0;
   uint32_t max_pages = 0;
   uint32_t max_call_depth = 0;

   /// Throws action_validate_exception for the first field below its least value.
   void validate() const;

   friend bool operator==(const wasm_config&, const wasm_config&) = default;
};

inline constexpr wasm_config default_wasm_configuration{
    .max_mutable_global_bytes = 1024,
    .max_table_elements = 1024,
    .max_section_elements = 8192,
    .max_linear_memory_init = 64 * 1024,
    .max_func_local_bytes = 8192,
    .max_nested_structures = 1024,
    .max_symbol_bytes = 8192,
    .max_module_bytes = 20 * 1024 * 1024,
    .max_code_bytes = 20 * 1024 * 1024,
    .max_pages = 528,
    .max_call_depth = 251,
};

/// Size of the versioned block: a uint32 version (0) and the packed limits.
inline constexpr size_t wasm_parameters_packed_size = 4 + 44;

/// Reads a versioned block from a contract's buffer: the version must be 0
/// (wasm_config_unknown_version otherwise), then the 44 bytes of limits; bytes after the
/// 48th are ignored. The limits are validated before they are returned, so a caller that
/// stores the result never stores unchecked limits.
wasm_config unpack_wasm_parameters(const char* data, size_t size);

/// Writes the versioned block of `config` into `buffer` when it holds 48 bytes or more and
/// writes nothing otherwise; returns 48 either way.
size_t pack_wasm_parameters(const wasm_config& config, char* buffer, size_t size);

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::wasm_config,
           (max_mutable_global_bytes)(max_table_elements)(max_section_elements)(max_linear_memory_init)(
               max_func_local_bytes)(max_nested_structures)(max_symbol_bytes)(max_module_bytes)(max_code_bytes)(
               max_pages)(max_call_depth))
