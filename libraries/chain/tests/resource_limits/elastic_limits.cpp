// Elastic block limits: validation of the parameters and the virtual limit that follows each
// block's usage average, at the rounding, clamping and wrap edges.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/resource_limits/elastic_limit_parameters.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace korvo::chain;
using namespace korvo::chain::resource_limits;

namespace {

// Sets only the scaled average. next_virtual_limit compares it after rounding up to whole units,
// so callers pass millionths: 20000000001 counts as 20001.
usage_accumulator average_ex(uint64_t value_ex) {
   usage_accumulator a;
   a.value_ex = value_ex;
   return a;
}

TEST(ElasticLimits, Validation) {
   struct row {
      const char* what;
      elastic_limit_parameters p;
      const char* message;  // nullptr: accepted
   };
   // Copies the CPU defaults by value, so each row departs from a valid set only by what its
   // lambda changes.
   auto with = [](auto change) {
      auto p = default_cpu_limit_parameters;
      change(p);
      return p;
   };
   const std::vector<row> rows = {
       {"defaults", default_cpu_limit_parameters, nullptr},
       {"net defaults", default_net_limit_parameters, nullptr},
       {"target above max", with([](auto& p) { p.target = p.max + 1; }), nullptr},
       {"zero multiplier and numerators", with([](auto& p) {
           p.max_multiplier = 0;
           p.contract_rate.numerator = 0;
           p.expand_rate.numerator = 0;
        }),
        nullptr},
       {"zero periods", with([](auto& p) { p.periods = 0; }), "elastic limit parameter 'periods' cannot be zero"},
       {"zero periods wins over a bad contract rate", with([](auto& p) {
           p.periods = 0;
           p.contract_rate.denominator = 0;
        }),
        "elastic limit parameter 'periods' cannot be zero"},
       {"contract rate", with([](auto& p) { p.contract_rate.denominator = 0; }),
        "elastic limit parameter 'contract_rate' is not a well-defined ratio"},
       {"contract rate wins over expand rate", with([](auto& p) {
           p.contract_rate.denominator = 0;
           p.expand_rate.denominator = 0;
        }),
        "elastic limit parameter 'contract_rate' is not a well-defined ratio"},
       {"expand rate", with([](auto& p) { p.expand_rate.denominator = 0; }),
        "elastic limit parameter 'expand_rate' is not a well-defined ratio"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      try {
         r.p.validate();
         EXPECT_EQ(r.message, nullptr) << "accepted";
      } catch (const resource_limit_exception& e) {
         // Stops here when a row meant to be accepted throws, because the string comparison below
         // must not receive a null pointer.
         ASSERT_NE(r.message, nullptr) << e.to_detail_string();
         EXPECT_EQ(e.get_log().at(0).get_format(), r.message);
      }
   }
}

TEST(ElasticLimits, DefaultsAreTheChainDefaults) {
   const auto& c = default_cpu_limit_parameters;
   // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
   EXPECT_EQ(c, (elastic_limit_parameters{20000, 200000, 120, 1000, {99, 100}, {1000, 999}}));
   const auto& n = default_net_limit_parameters;
   EXPECT_EQ(n, (elastic_limit_parameters{104857, 1048576, 120, 1000, {99, 100}, {1000, 999}}));
   EXPECT_EQ(default_account_usage_average_window, 172800u);
}

TEST(ElasticLimits, VirtualLimitSteps) {
   struct row {
      const char* what;
      uint64_t current;
      uint64_t value_ex;
      elastic_limit_parameters p;
      uint64_t expected;
   };
   const auto cpu = default_cpu_limit_parameters;
   auto wide = cpu;
   // 3 × (2^63 - 1) wraps to 2^63 - 3, two below max. The stepped limit is first raised to max and
   // then cut to this bound, so the bound is the result.
   wide.max = UINT64_MAX / 2;  // max × max_multiplier wraps to a small bound
   wide.max_multiplier = 3;
   auto no_multiplier = cpu;
   no_multiplier.max_multiplier = 0;
   // A step picks a ratio by comparing the rounded-up average with target, then applies the floor
   // max, then the cap max × max_multiplier. With average 20000, equal to target, 200000 × 1000 /
   // 999 gives 200200. With 20001 the limit contracts to 198000 and the floor lifts it back to
   // 200000. From 1000000 the contraction to 990000 stays visible because it is still above the
   // floor.
   const std::vector<row> rows = {
       {"average at target expands", 200000, 20000ull * 1000000, cpu, 200200},
       {"average above target contracts, then raised to max", 200000, 20001ull * 1000000, cpu, 200000},
       {"rounded-up average contracts", 200000, 20000000001ull, cpu, 200000},
       {"contracting above max", 1000000, 20000000001ull, cpu, 990000},
       {"expansion capped at max × multiplier", 200000000, 0, cpu, 200000000},
       {"expansion truncates", 300001, 0, cpu, 300301},
       {"a limit below max is raised", 5, 0, cpu, 200000},
       {"upper bound wraps in 64 bits", 1ull << 53, 0, wide, (UINT64_MAX / 2) * 3},
       {"zero multiplier: the bound wins over the floor", 200000, 0, no_multiplier, 0},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      EXPECT_EQ(next_virtual_limit(r.current, average_ex(r.value_ex), r.p), r.expected);
   }
}

// The cap is placed at UINT64_MAX so that it cannot hide the outcome of the ratio product itself.
TEST(ElasticLimits, VirtualLimitProductOverflowThrows) {
   auto p = default_cpu_limit_parameters;
   p.max = UINT64_MAX / UINT32_MAX;  // max × max_multiplier is UINT64_MAX exactly
   p.max_multiplier = UINT32_MAX;
   try {
      (void)next_virtual_limit(UINT64_MAX / 999, average_ex(0), p);
      ADD_FAILURE() << "no throw";
   } catch (const rate_limiting_state_inconsistent& e) {
      EXPECT_EQ(e.get_log().at(0).get_format(),
                "Usage exceeds maximum value representable after extending for precision");
   }
   // The contract rate's smaller numerator still fits.
   EXPECT_EQ(next_virtual_limit(UINT64_MAX / 999, average_ex(UINT64_MAX), p), UINT64_MAX / 999 * 99 / 100);
}

}  // namespace
