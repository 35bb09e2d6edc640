#pragma once
// Host-function arguments made from offsets into linear memory: plain spans, proxies that
// refuse null, NUL-terminated strings and the bundles of the memory functions.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_errors.hpp>
#include <korvo/vm/argument_proxy.hpp>

#include <cstdint>
#include <span>

namespace korvo::chain::webassembly {

using korvo::vm::linear_memory_view;

/// A span of bytes at (offset, length).
template <typename Char>
std::span<Char> span_argument(const linear_memory_view& mem, uint32_t offset, uint32_t length) {
   return {reinterpret_cast<Char*>(mem.checked(offset, length)), length};
}

/// A proxied pointer; offset 0 is refused.
template <typename T, std::size_t Align>
korvo::vm::argument_proxy<T*, Align> pointer_argument(const linear_memory_view& mem, uint32_t offset) {
   if (offset == 0)
      throw_host_error<wasm_execution_error>(conversion_source, 100, "from_wasm",
                                             "references cannot be created for null pointers");
   return korvo::vm::argument_proxy<T*, Align>(mem, offset);
}

struct null_terminated_ptr {
   const char* value;
};

/// A string whose NUL must lie inside memory; offset 0 names the string at the start.
null_terminated_ptr string_argument(const linear_memory_view& mem, uint32_t offset);

struct memcpy_params {
   char* dst;
   const char* src;
   uint32_t length;
};
struct memcmp_params {
   const char* first;
   const char* second;
   uint32_t length;
};
struct memset_params {
   char* dst;
   int32_t value;
   uint32_t length;
};

/// Both ranges must lie in memory and the destination offset must be below the size, even
/// for length 0.
memcpy_params memcpy_arguments(const linear_memory_view& mem, uint32_t dst, uint32_t src, uint32_t length);
memcmp_params memcmp_arguments(const linear_memory_view& mem, uint32_t first, uint32_t second, uint32_t length);
memset_params memset_arguments(const linear_memory_view& mem, uint32_t dst, int32_t value, uint32_t length);

} // namespace korvo::chain::webassembly
