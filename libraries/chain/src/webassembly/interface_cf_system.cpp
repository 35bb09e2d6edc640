// Assertions, exit and abort: they need nothing of the action and end it by throwing.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_errors.hpp>
#include <korvo/chain/webassembly/interface.hpp>

#include <cstring>
#include <string>

namespace korvo::chain::webassembly {
namespace {

constexpr const char* source = "libraries/chain/webassembly/cf_system";
constexpr std::size_t max_assert_message = 1024;
// Codes from this value up are reserved and may not be raised by a contract through
// korvo_assert_code.
constexpr uint64_t first_reserved_error_code = 10'000'000'000'000'000'000ull;

// The text is cut to 1024 bytes here, so both assert variants obey the same limit. It is taken by
// length and need not end in a zero byte.
[[noreturn]] void fail_with_message(const char* method, const char* text, std::size_t length) {
   throw_host_error<korvo_assert_message_exception>(
      source, __LINE__, method, "assertion failure with message: ${s}",
      jx::mutable_variant_object()("s", std::string(text, std::min(length, max_assert_message))));
}

// The line is a parameter so that the log names the place of the throw and not this helper.
jx::log_message code_message(uint64_t line, const char* format, uint64_t error_code) {
   return jx::log_message(jx::log_context(jx::log_level::error, source, line, "korvo_assert_code"), format,
                          jx::variant_object(jx::mutable_variant_object()("error_code", error_code)));
}

} // namespace

void interface::abort() const { throw_host_error<abort_called>(source, __LINE__, "abort", "abort() called"); }

// strnlen stops at the limit, so a very long message is not scanned to its end.
void interface::korvo_assert(bool condition, null_terminated_ptr msg) const {
   if (!condition)
      fail_with_message("korvo_assert", msg.value, ::strnlen(msg.value, max_assert_message));
}

// The length comes from the span, so zero bytes inside the message are kept.
void interface::korvo_assert_message(bool condition, const legacy_span<const char>& msg) const {
   if (!condition)
      fail_with_message("korvo_assert_message", msg.get().data(), msg.get().size());
}

void interface::korvo_assert_code(bool condition, uint64_t error_code) const {
   if (condition)
      return;
   if (error_code < first_reserved_error_code) {
      korvo_assert_code_exception e(
         code_message(__LINE__, "assertion failure with error code: ${error_code}", error_code));
      // The code is stored in the exception as well as in its text, so a handler can read it
      // without parsing.
      e.error_code = error_code;
      throw e;
   }
   restricted_error_code_exception e(
      code_message(__LINE__, "korvo_assert_code called with reserved error code: ${error_code}", error_code));
   // The contract's own code appears only in the message; the exception carries one fixed code for
   // all reserved values.
   e.error_code = first_reserved_error_code + 1;
   throw e;
}

// The argument is dropped, and the throw unwinds the running code right away.
void interface::korvo_exit(int32_t) const { throw wasm_exit{0}; }

} // namespace korvo::chain::webassembly
