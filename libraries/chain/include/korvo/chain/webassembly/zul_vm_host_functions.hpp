#pragma once
// The host functions as the zul-vm engines see them: one call thunk per member of `interface`,
// in registration order, entered into the process-wide table before the program's entry.

#include <korvo/chain/webassembly/host_call.hpp>
#include <korvo/chain/webassembly/host_function_table.hpp>

#include <span>
#include <string_view>

namespace korvo::chain::webassembly {

struct host_call_entry {
   std::string_view name;
   void (*call)(interface*, type_converter&);
   /// The WebAssembly signature the member's native parameters and result make.
   korvo::vm::host_function (*signature)();
   precondition preconditions;
};

/// One entry per host function, in the order of `host_function_rows()`.
std::span<const host_call_entry> host_call_entries();

/// The process table, filled with every host function on first use (also done at start).
zul_vm_host_functions::mappings& registered_zul_vm_host_functions();

} // namespace korvo::chain::webassembly
