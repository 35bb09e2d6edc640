#pragma once
// Machine code for one contract: the code unit builder and the compile step that turns a
// module's WebAssembly into what the executor runs. Only the optimizing tier's code
// generation library (korvo_chain_zulvm_oc_llvm) provides these; it is the one library
// linked with LLVM.

#include <korvo/chain/webassembly/zul-vm-oc/compile_trampoline.hpp>

#include <wasm-ir/Module.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvo::chain::zulvmoc {

namespace LLVMJIT {

/// One position-independent block of machine code and read-only data.
struct compiled_code_unit {
   std::vector<uint8_t>         code;
   std::map<uint32_t, uint64_t> function_offsets; ///< defined-function index → offset in `code`
   uint64_t                     table_offset = 0; ///< offset of the indirect-call table; 0 without a table
   /// defined-function index → what its compiled code returns (none, or the kind of its one value)
   std::map<uint32_t, IR::ResultType> function_results;
};

/// Compiles a soft-float-injected module. Ends the process with status 1 when a function's
/// stack frame exceeds `stackSizeLimit`, the stack-size records do not match the defined
/// functions, or the code is `codeSizeLimit` bytes or more (all bits set: no limit).
/// Internal failures throw std::runtime_error ("dozi assert: ...") or std::out_of_range.
compiled_code_unit instantiateModule(const IR::Module& module, uint64_t stackSizeLimit, uint64_t codeSizeLimit);

} // namespace LLVMJIT

/// Every compile has at most this stack frame per function, whatever its request says.
inline constexpr uint64_t max_function_stack_frame = 16 * 1024;

/// Decodes and validates a module's WebAssembly without the decoder's size limits, drops
/// its user sections and rewrites its floating-point operators into soft-float calls.
/// Nothing when the bytes do not decode.
std::optional<IR::Module> decode_for_compile(const std::vector<uint8_t>& wasm);

/// Why compiled code cannot run `module`, or nothing when it can: it accepts no table,
/// memory or global imports, and only function imports that are host functions.
std::optional<std::string> refusal_reason(const IR::Module& module);

/// What the executor needs besides the code: start and apply entries, starting pages, the
/// initial data (prologue, then memory image), and the table slots written into the code.
/// Nothing when the module is refused (refusal_reason) or an element segment lies outside
/// the table. A data segment outside the initial memory gives an image that the executor
/// refuses at every run ("data out of range").
std::optional<compiled_module> lay_out_module(const IR::Module& module, LLVMJIT::compiled_code_unit&& unit);

/// Decodes, rewrites (soft float) and compiles one module's WebAssembly, laying out the
/// initial data (mutable-global prologue, then the memory image) and filling the
/// indirect-call table. Nothing when the module cannot run on this tier (undecodable,
/// refused, an element segment outside the table). May end the process like
/// instantiateModule.
std::optional<compiled_module> generate_code(const std::vector<uint8_t>& wasm, uint64_t max_stack_frame,
                                             uint64_t max_code_size);

/// Installs generate_code as the compile processes' code generation unless the program
/// installed its own before (a test's stand-in). The entry hook calls it before it starts the
/// compile monitor: a static link keeps only the objects a program names, so no static
/// initialiser of this library can be relied on to do it.
void install_code_generation();

} // namespace korvo::chain::zulvmoc
