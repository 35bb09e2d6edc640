// The checks run before a host function: aliasing spans, the action's kind and privilege, and
// NaN secondary keys.

#include <korvo/chain/webassembly/preconditions.hpp>

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace korvo::chain::webassembly;
using korvo::chain::name;

// Checks that guard host functions are called directly with hand-built spans, action facts and
// floating-point bit patterns. A thrown jx::exception is turned into its code and top message in
// one string, and a check that passes gives an empty string. The tests can therefore compare code
// and wording together, and read "" as accepted.
template <typename F>
std::string failure_of(F&& f) {
   try {
      f();
   } catch (const jx::exception& e) {
      return std::to_string(e.code()) + " " + e.top_message();
   }
   return "";
}

TEST(preconditions, alias_table) {
   // The spans point into one array, so their addresses can be compared meaningfully. A span
   // covers [o, o + n): at(0, 9) and at(8, 8) share byte 8, while at(0, 8) ends just before it.
   // Empty spans cover no byte and never alias in this table, even inside another span.
   char mem[64] = {};
   auto at = [&](std::size_t o, std::size_t n) { return std::span<const char>(mem + o, n); };
   struct case_t {
      const char* name;
      std::span<const char> a, b;
      bool alias;
   } cases[] = {
      {"disjoint", at(0, 8), at(8, 8), false},
      {"touching reversed", at(8, 8), at(0, 8), false},
      {"overlap by one", at(0, 9), at(8, 8), true},
      {"same start", at(4, 1), at(4, 1), true},
      {"contained", at(0, 32), at(8, 4), true},
      {"empty inside", at(0, 32), at(8, 0), false},
      {"empty at same start, earlier", at(8, 0), at(8, 4), false},
      {"empty at same start, later", at(8, 4), at(8, 0), false},
      {"both empty", at(3, 0), at(3, 0), false},
   };
   for (const auto& c : cases) {
      std::string f = failure_of([&] { check_no_alias({c.a, c.b}); });
      EXPECT_EQ(f, c.alias ? "3070000 pointers not allowed to alias" : "") << c.name;
   }
   // Every pair is checked, not just neighbours.
   EXPECT_NE(failure_of([&] { check_no_alias({at(0, 4), at(10, 4), at(2, 1)}); }), "");
   // The third span covers bytes 4 to 9 and touches both others, [0, 4) and [10, 14), without
   // sharing a byte.
   EXPECT_EQ(failure_of([&] { check_no_alias({at(0, 4), at(10, 4), at(4, 6)}); }), "");
}

TEST(preconditions, action_checks) {
   // The first flag marks the action as context free, the second as privileged. The name appears
   // in the privilege refusal, which is why that message begins with alice.
   action_facts normal{false, false, name("alice")};
   action_facts context_free{true, false, name("alice")};
   action_facts privileged{false, true, name("korvo")};
   EXPECT_EQ(failure_of([&] { check_context_aware(context_free); }),
             "3050007 only context free api's can be used in this context");
   EXPECT_EQ(failure_of([&] { check_context_aware(normal); }), "");
   EXPECT_EQ(failure_of([&] { check_context_free(normal); }), "3050007 this API may only be called from context_free apply");
   EXPECT_EQ(failure_of([&] { check_context_free(context_free); }), "");
   EXPECT_EQ(failure_of([&] { check_privileged(normal); }), "3050007 alice does not have permission to call this API");
   EXPECT_EQ(failure_of([&] { check_privileged(privileged); }), "");
   // The set runs in order: a context-free call to a privileged function fails on its kind first.
   auto set = precondition::core_precondition | precondition::context_aware_check | precondition::privileged_check;
   EXPECT_EQ(failure_of([&] { check_action_preconditions(set, context_free); }),
             "3050007 only context free api's can be used in this context");
   EXPECT_EQ(failure_of([&] { check_action_preconditions(set, privileged); }), "");
   // This flag on its own brings in no check of the action, so even the context-free facts pass.
   EXPECT_EQ(failure_of([&] { check_action_preconditions(precondition::legacy_static_check_wl_args, context_free); }), "");
}

TEST(preconditions, nan_secondary_keys) {
   // A double is NaN when its exponent bits are all ones and its fraction is not zero.
   // 0x7FF0000000000000 has a zero fraction and is infinity; setting its lowest bit would make it
   // NaN. The sign bit plays no part.
   struct case_t {
      const char* name;
      uint64_t bits;
      bool nan;
   } doubles[] = {{"quiet NaN", 0x7FF8000000000000ull, true}, {"negative signalling NaN", 0xFFF0000000000001ull, true},
                  {"infinity", 0x7FF0000000000000ull, false}, {"-infinity", 0xFFF0000000000000ull, false},
                  {"zero", 0, false}};
   for (const auto& c : doubles)
      EXPECT_EQ(failure_of([&] { check_secondary_key(float64_t{c.bits}); }),
                c.nan ? "3040000 NaN is not an allowed value for a secondary key" : "")
         << c.name;
   // The low word comes first. Here the high word alone looks like infinity and the 1 in the low
   // word makes it NaN, so both words must be examined.
   EXPECT_NE(failure_of([&] { check_secondary_key(float128_t{{1, 0x7FFF000000000000ull}}); }), "") << "low-word payload";
   EXPECT_NE(failure_of([&] { check_secondary_key(float128_t{{0, 0xFFFF800000000000ull}}); }), "");
   EXPECT_EQ(failure_of([&] { check_secondary_key(float128_t{{0, 0x7FFF000000000000ull}}); }), "") << "infinity";
   // The exponent is one below all ones, so even a fraction full of ones is an ordinary number.
   EXPECT_EQ(failure_of([&] { check_secondary_key(float128_t{{~0ull, 0x7FFEFFFFFFFFFFFFull}}); }), "") << "largest finite";
}

} // namespace
