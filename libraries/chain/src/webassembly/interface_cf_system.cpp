// Assertions, exit and abort: they need nothing of the action and end it by throwing.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/interface.hpp>

#include <cstring>
#include <string>

namespace korvo::chain::webassembly {
namespace {

constexpr std::size_t max_assert_message = 1024;
constexpr uint64_t first_reserved_error_code = 10'000'000'000'000'000'000ull;

[[noreturn]] void fail_with_message(const char* text, std::size_t length) {
   JX_THROW_EXCEPTION(korvo_assert_message_exception, "assertion failure with message: ${s}",
                      ("s", std::string(text, std::min(length, max_assert_message))));
}

} // namespace

void interface::abort() const { JX_THROW_EXCEPTION(abort_called, "abort() called", ); }

void interface::korvo_assert(bool condition, null_terminated_ptr msg) const {
   if (!condition)
      fail_with_message(msg.value, ::strnlen(msg.value, max_assert_message));
}

void interface::korvo_assert_message(bool condition, const legacy_span<const char>& msg) const {
   if (!condition)
      fail_with_message(msg.get().data(), msg.get().size());
}

void interface::korvo_assert_code(bool condition, uint64_t error_code) const {
   if (condition)
      return;
   if (error_code < first_reserved_error_code) {
      korvo_assert_code_exception e(JX_LOG_MESSAGE(error, "assertion failure with error code: ${error_code}",
                                                   ("error_code", error_code)));
      e.error_code = error_code;
      throw e;
   }
   restricted_error_code_exception e(JX_LOG_MESSAGE(
      error, "korvo_assert_code called with reserved error code: ${error_code}", ("error_code", error_code)));
   e.error_code = first_reserved_error_code + 1;
   throw e;
}

void interface::korvo_exit(int32_t) const { throw wasm_exit{0}; }

} // namespace korvo::chain::webassembly
