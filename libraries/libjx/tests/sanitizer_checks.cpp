// The sanitize build still stops at the faults it is there to find. Its undefined-behaviour checks
// trap instead of calling the runtime, and a flag that dropped them (or the address checks)
// would leave every other test of that build passing: these make the loss visible.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include <sys/wait.h>

namespace {

bool ended_by_a_check(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

#if defined(BRIVON_SANITIZE_UNDEFINED)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

struct fault_case {
   const char* name;
   void (*fault)();
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

void signed_overflow() {
   volatile int big = INT_MAX;
   volatile int sum = big + 1;
   (void)sum;
}

void shift_past_width() {
   volatile int bits = 40;
   volatile int shifted = 1 << bits;
   (void)shifted;
}

void misaligned_load() {
   alignas(8) unsigned char bytes[16] = {};
   volatile std::uintptr_t at = reinterpret_cast<std::uintptr_t>(bytes) + 1;
   volatile int value = *reinterpret_cast<const int*>(at);
   (void)value;
}

void heap_overflow() {
   auto bytes = std::make_unique<char[]>(8);
   volatile char* p = bytes.get();
   volatile int at = 8;
   (void)p[at];
}

class sanitizer_checks : public ::testing::TestWithParam<fault_case> {};

TEST_P(sanitizer_checks, end_the_process_at_the_fault) {
   if (!sanitized) GTEST_SKIP() << "not a sanitize build (BRIVON_SANITIZE)";
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
       {
          GetParam().fault();
          std::exit(0);
       },
       ended_by_a_check, "");
}

INSTANTIATE_TEST_SUITE_P(faults, sanitizer_checks,
                         ::testing::Values(fault_case{"signed_overflow", signed_overflow},
                                           fault_case{"shift_past_width", shift_past_width},
                                           fault_case{"misaligned_load", misaligned_load},
                                           fault_case{"heap_overflow", heap_overflow}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
