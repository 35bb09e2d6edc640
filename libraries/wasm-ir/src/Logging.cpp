/*
 * Ends the process or throws on internal errors, and prints log messages by category. fatalf
 * writes to stderr and aborts, whereas assertionFailed throws and can be caught. The Log functions
 * share one table of flags, which printf consults before it formats anything.
 */
#include <wasm-ir/Errors.hpp>
#include <wasm-ir/Logging.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace Errors {

void fatalf(const char* format, ...) {
   va_list args;
   va_start(args, format);
   std::vfprintf(stderr, format, args);
   va_end(args);
   std::fflush(stderr);
   std::abort();
}

void unreachable() { fatalf("reached unreachable code\n"); }

void assertionFailed(const std::string& condition) { throw std::runtime_error("dozi assert: " + condition); }

}  // namespace Errors

namespace Log {

// Indexed by the category's number; at start only category 0 prints.
bool categoryEnabled[int(Category::num)] = {true, false, false};

void setCategoryEnabled(Category category, bool enabled) {
   DOZI_ASSERT(category < Category::num);
   categoryEnabled[int(category)] = enabled;
}

bool isCategoryEnabled(Category category) {
   DOZI_ASSERT(category < Category::num);
   return categoryEnabled[int(category)];
}

void printf(Category category, const char* format, ...) {
   // An out-of-range category is silently ignored here, while the setter and getter assert.
   if (int(category) < 0 || category >= Category::num || !categoryEnabled[int(category)]) return;
   va_list args;
   va_start(args, format);
   std::vprintf(format, args);
   va_end(args);
   std::fflush(stdout);
}

}  // namespace Log
