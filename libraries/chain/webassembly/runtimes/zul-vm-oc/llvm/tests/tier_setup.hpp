#pragma once
// What a test program that compiles on the optimizing tier without the entry hook does for
// itself: register the host functions' entry wrappers as the imports compiled code may
// name, and install the real code generation for the compile processes it forks. A static
// link keeps only the objects a program names, so neither is left to a library's static
// initialiser: a test environment does both in main, before the first test, whatever the
// link. A test that replaces one of those imports with a stand-in of its own registers it
// after that, from the test (a registration replaces the one before it).

#include <korvo/chain/webassembly/zul-vm-oc.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_generation.hpp>

#include <gtest/gtest.h>

namespace oc_test {

class optimizing_tier_environment : public ::testing::Environment {
 public:
   void SetUp() override {
      korvo::chain::webassembly::zulvmoc::register_entry_wrappers();
      korvo::chain::zulvmoc::install_code_generation();
   }
};

/// Added once per program; its SetUp runs inside RUN_ALL_TESTS.
inline ::testing::Environment* const optimizing_tier =
    ::testing::AddGlobalTestEnvironment(new optimizing_tier_environment);

} // namespace oc_test
