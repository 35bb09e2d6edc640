#pragma once
// The engine's own error family. Each class has a fixed category text (what()) and
// carries the message it was raised with (detail()). Nothing is logged where an
// error is raised; the chain turns these into its own errors at the engine boundary.

#include <exception>
#include <string>
#include <utility>

namespace korvo::vm {

class exception : public std::exception {
 public:
   ~exception() override = default;
   const char* what() const noexcept override = 0;
   virtual const char* detail() const noexcept = 0;
};

#define KORVO_VM_DECLARE_EXCEPTION(name, category)                                 \
   class name : public korvo::vm::exception {                                     \
    public:                                                                       \
      explicit name(std::string msg) : message(std::move(msg)) {}                 \
      const char* what() const noexcept override { return category; }            \
      const char* detail() const noexcept override { return message.c_str(); }   \
      std::string message;                                                        \
   };

KORVO_VM_DECLARE_EXCEPTION(wasm_interpreter_exception, "wasm interpreter exception")
KORVO_VM_DECLARE_EXCEPTION(wasm_vector_oob_exception, "wasm vector out of bounds")
KORVO_VM_DECLARE_EXCEPTION(wasm_unsupported_import_exception, "wasm interpreter only accepts function imports")
KORVO_VM_DECLARE_EXCEPTION(wasm_parse_exception, "wasm parse exception")
KORVO_VM_DECLARE_EXCEPTION(wasm_memory_exception, "wasm memory exception")
KORVO_VM_DECLARE_EXCEPTION(wasm_invalid_element, "wasm invalid_element")
KORVO_VM_DECLARE_EXCEPTION(wasm_link_exception, "wasm linked function failure")
KORVO_VM_DECLARE_EXCEPTION(guarded_ptr_exception, "pointer out of bounds")
KORVO_VM_DECLARE_EXCEPTION(timeout_exception, "timeout")
KORVO_VM_DECLARE_EXCEPTION(wasm_bad_alloc, "wasm allocation failed")
KORVO_VM_DECLARE_EXCEPTION(wasm_exit_exception, "")

#undef KORVO_VM_DECLARE_EXCEPTION

} // namespace korvo::vm
