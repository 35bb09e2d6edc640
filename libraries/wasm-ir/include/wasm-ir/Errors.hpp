#pragma once
// Fatal errors and internal consistency checks of the WebAssembly library.
//
// A consistency check guards a condition that no input can break; when it fails anyway the
// library throws a standard runtime error "dozi assert: <condition>", which callers treat as
// a defect, not as a decoding error.

#include <stdexcept>
#include <string>

namespace Errors {

/// Prints the printf-style message to standard error, flushes it and aborts the process.
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// fatalf("reached unreachable code\n").
[[noreturn]] void unreachable();

/// Throws std::runtime_error("dozi assert: " + condition).
[[noreturn]] void assertionFailed(const std::string& condition);

}  // namespace Errors

#define DOZI_ASSERT(condition)                                  \
   do {                                                               \
      if (!(condition)) ::Errors::assertionFailed(#condition);        \
   } while (false)
