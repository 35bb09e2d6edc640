#pragma once
// Compiled code runs on the executor's own stack. AddressSanitizer follows a stack switch only
// when told of it (fiber annotations), which the switch does not do yet, so a throw or long jump
// out of compiled code reports false stack errors there. Under AddressSanitizer the programs
// that leave compiled code that way skip with this message instead of failing falsely.

#include <gtest/gtest.h>

namespace oc_test {

#if defined(__SANITIZE_ADDRESS__)
class skip_under_asan : public ::testing::Environment {
 public:
   void SetUp() override {
      GTEST_SKIP() << "compiled code runs on its own stack, which AddressSanitizer cannot follow without fiber annotations";
   }
};
inline ::testing::Environment* const skip_under_asan_registration =
    ::testing::AddGlobalTestEnvironment(new skip_under_asan);
#endif

} // namespace oc_test
