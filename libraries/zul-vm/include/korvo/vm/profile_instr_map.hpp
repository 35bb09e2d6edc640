#pragma once
// Where each function and instruction of a module's generated code came from in the module's
// bytes, so that a sampled code address can be mapped back to a module offset.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvo::vm {

struct profile_instr_map {
   struct addr_entry {
      uint32_t code_offset; ///< bytes from the start of the code region
      uint32_t wasm_offset; ///< bytes from the start of the module
   };

   const void* code_base = nullptr;
   std::size_t code_size = 0;
   std::vector<addr_entry> entries; ///< sorted by code_offset

   /// The module offset of the entry at or before a code address, or nothing outside the code.
   std::optional<uint32_t> translate(const void* address) const {
      auto* p = static_cast<const char*>(address);
      auto* base = static_cast<const char*>(code_base);
      if (!base || p < base || static_cast<std::size_t>(p - base) >= code_size)
         return std::nullopt;
      auto offset = static_cast<uint32_t>(p - base);
      auto it = std::upper_bound(entries.begin(), entries.end(), offset,
                                 [](uint32_t o, const addr_entry& e) { return o < e.code_offset; });
      if (it == entries.begin())
         return std::nullopt;
      return std::prev(it)->wasm_offset;
   }
};

} // namespace korvo::vm
