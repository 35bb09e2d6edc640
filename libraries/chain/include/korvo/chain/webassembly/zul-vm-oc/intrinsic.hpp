#pragma once
// The registry of everything compiled code calls by ordinal: host functions (through their
// entry wrappers) and the compiler's internal functions. Filled by static registration
// before main; read without locking afterwards.

#include <wasm-ir/Types.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace korvo::chain::zulvmoc {

struct intrinsic_entry {
   const IR::FunctionType* type = nullptr;
   void*                   entry_point = nullptr;
   uint64_t                ordinal = 0;
};

using intrinsic_map_t = std::map<std::string, intrinsic_entry>;

/// Key: import module name, ".", field name.
const intrinsic_map_t& get_intrinsic_map();

/// Constructing one registers (or replaces) the entry of `name`.
struct intrinsic {
   intrinsic(const char* name, const IR::FunctionType* type, void* entry_point, uint64_t ordinal);
};

/// Ordinals of the internal intrinsics.
namespace intrinsic_ordinals {
inline constexpr uint64_t unreachable = 0;
inline constexpr uint64_t grow_memory = 1;
inline constexpr uint64_t div0_or_overflow = 2;
inline constexpr uint64_t indirect_call_mismatch = 3;
inline constexpr uint64_t indirect_call_oob = 4;
inline constexpr uint64_t depth_assert = 5;
inline constexpr uint64_t korvo_exit = 146;
inline constexpr uint64_t check_memcpy_params = 264;
} // namespace intrinsic_ordinals

} // namespace korvo::chain::zulvmoc
