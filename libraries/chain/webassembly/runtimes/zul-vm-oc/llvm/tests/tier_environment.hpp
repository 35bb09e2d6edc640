#pragma once
// Every test program of the optimizing tier's code generation includes this: a test
// environment installs the tier (tier_setup.hpp) in main, before the first test, whatever the
// link. Kept apart from the harness, which the benchmarks use without GoogleTest.

#include "tier_setup.hpp"

#include <gtest/gtest.h>

namespace oc_test {

class optimizing_tier_environment : public ::testing::Environment {
 public:
   void SetUp() override { install_optimizing_tier(); }
};

/// Added once per program; its SetUp runs inside RUN_ALL_TESTS.
inline ::testing::Environment* const optimizing_tier =
    ::testing::AddGlobalTestEnvironment(new optimizing_tier_environment);

} // namespace oc_test
