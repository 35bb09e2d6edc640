#pragma once
// The 256 host functions contracts may import: import module and name, WebAssembly
// signature, preconditions and the optimizing compiler's ordinal, in registration order.
// The position of a row is the function's index in the zul-vm host function table.

#include <korvo/vm/host_function.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvo::chain::webassembly {

/// The checks a call thunk runs before a host function, as a set of flags.
enum class precondition : uint8_t {
   none = 0,
   core_precondition = 1u << 0,           // span arguments of one call must not overlap
   legacy_static_check_wl_args = 1u << 1, // arguments are proxies or strings; no run-time check
   context_aware_check = 1u << 2,         // refused inside a context-free action
   context_free_check = 1u << 3,          // only allowed inside a context-free action
   privileged_check = 1u << 4,            // only for privileged receivers
   is_nan_check = 1u << 5,                // floating-point secondary keys must not be NaN
};

constexpr precondition operator|(precondition a, precondition b) {
   return static_cast<precondition>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool has(precondition set, precondition one) {
   return (static_cast<uint8_t>(set) & static_cast<uint8_t>(one)) != 0;
}

inline constexpr std::string_view env_module = "env";
inline constexpr std::string_view injection_module = "korvo_injection";
inline constexpr std::size_t host_function_count = 256;
/// The compiler's own entry for the exit function; the registration makes no intrinsic for it.
inline constexpr uint32_t korvo_exit_ordinal = 146;

/// One host function. Value types are spelled one letter each: i = i32, I = i64, f = f32, F = f64.
struct host_function_row {
   std::string_view module;
   std::string_view name;
   std::string_view params;
   std::string_view result; // empty or one letter
   precondition preconditions;
   uint32_t ordinal;

   /// Whether the registration also creates an optimizing-compiler intrinsic.
   bool has_intrinsic() const { return name != "korvo_exit"; }
};

/// All rows in registration order; row i is index i of the zul-vm table.
std::span<const host_function_row> host_function_rows();

/// The row of (module, name), or nothing.
std::optional<uint32_t> find_host_function(std::string_view module, std::string_view name);

/// The value-type byte of a letter (0x7f i32, 0x7e i64, 0x7d f32, 0x7c f64).
uint8_t value_type_byte(char letter);

/// The zul-vm signature record of a row.
korvo::vm::host_function signature_of(const host_function_row& row);

/// Adds every row, in order, to a zul-vm host function table: `make_thunk(row)` gives each
/// call thunk. Returns the index of the first row.
template <typename Mappings, typename MakeThunk>
uint32_t register_host_functions(Mappings& table, MakeThunk&& make_thunk) {
   auto first = static_cast<uint32_t>(table.next_index);
   for (const host_function_row& row : host_function_rows())
      table.register_mapping(std::string(row.module), std::string(row.name), make_thunk(row), signature_of(row));
   return first;
}

} // namespace korvo::chain::webassembly
