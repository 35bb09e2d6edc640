// Fixed-point resource arithmetic: ratio products, 128-bit narrowing and the usage moving
// average, pinned at their wrap and rounding edges. Expected figures were computed with
// Python integers; a seeded walk also compares every step with a 128-bit model.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/resource_limits_private.hpp>

#include "support/exception_reading.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace korvo::chain;
using korvo::chain::resource_limits::ratio;
using korvo::chain::resource_limits::usage_accumulator;
using korvo::chain::resource_limits::impl::downgrade_cast;
using korvo::chain::resource_limits::impl::operator*;

namespace {

constexpr uint64_t u64_max = UINT64_MAX;
// Three checks share this text: the ratio product, the scaling of new units and the decay product.
// A row that expects it must therefore get its inputs past the other checks to show which one
// fired.
const std::string exceeds_precision = "Usage exceeds maximum value representable after extending for precision";

// Runs f; returns the code and first message format of the chain exception it throws.
template <typename F>
std::optional<std::pair<int64_t, std::string>> thrown(F&& f) {
   // Exceptions of other types pass through and fail the calling test instead of being read as a
   // refusal.
   try {
      f();
   } catch (const chain_exception& e) {
      // The format is the raw text with its placeholders unfilled, so expected messages need no
      // argument values.
      return std::make_pair(e.code(), e.get_log().at(0).get_format());
   }
   return std::nullopt;
}

TEST(ResourceArithmetic, RatioProducts) {
   struct row {
      uint64_t value, num, den;
      std::optional<uint64_t> expected;  // nullopt: throws
   };
   // The limit applies to the product before the division. 2^63 × 2 / 3 would fit in 64 bits, yet
   // it is refused because 2^63 × 2 does not. With numerator 1000 the last accepted value is
   // 18446744073709551, whose product 18446744073709551000 is just under UINT64_MAX; one more is
   // refused.
   const std::vector<row> rows = {
       {u64_max, 1, 1, u64_max},
       {u64_max, 1, 2, 9223372036854775807ull},
       {9223372036854775807ull, 2, 3, 6148914691236517204ull},
       {9223372036854775808ull, 2, 3, std::nullopt},  // product is 2^64 exactly
       {u64_max, 2, 1, std::nullopt},
       {u64_max, 0, 7, 0},  // zero numerator: no overflow test at all
       {4294967296ull, 4294967295ull, 4294967296ull, 4294967295ull},
       {4294967297ull, 4294967295ull, 1000000, 18446744073709ull},
       {12345678901234567ull, 1000, 999, 12358036938172739ull},
       {18446744073709551ull, 1000, 999, 18465209282992543ull},
       {18446744073709552ull, 1000, 999, std::nullopt},
       {200000, 99, 100, 198000},  // truncated, not rounded
       {200000, 1000, 999, 200200},
       {1, 2, 3, 0},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(std::to_string(r.value) + " * " + std::to_string(r.num) + "/" + std::to_string(r.den));
      if (r.expected) {
         const uint64_t got = r.value * ratio{r.num, r.den};
         EXPECT_EQ(got, *r.expected);
      } else {
         auto e = thrown([&] { (void)(r.value * ratio{r.num, r.den}); });
         // Must stop here if nothing was thrown, since the next lines read through the optional.
         ASSERT_TRUE(e);
         EXPECT_EQ(e->first, rate_limiting_state_inconsistent::code_value);
         EXPECT_EQ(e->second, exceeds_precision);
      }
   }
}

TEST(ResourceArithmetic, ZeroDenominatorIsRefusedNotDivided) {
   // Numerator 0 matters here: it skips the overflow test, so the denominator check has to catch
   // this case by itself.
   for (uint64_t num : {0ull, 1ull, 99ull}) {
      auto e = thrown([&] { (void)(uint64_t(5) * ratio{num, 0}); });
      ASSERT_TRUE(e) << num;
      EXPECT_EQ(e->first, rate_limiting_state_inconsistent::code_value);
   }
   // The overflow test still comes first.
   auto e = thrown([&] { (void)(u64_max * ratio{2, 0}); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->second, exceeds_precision);
}

TEST(ResourceArithmetic, DowngradeCast) {
   // Held in 128 bits so that top + 1 below is 2^63 and not a signed overflow.
   const unsigned __int128 top = INT64_MAX;
   EXPECT_EQ(downgrade_cast(0), 0);
   EXPECT_EQ(downgrade_cast(top), INT64_MAX);
   // One past the range, the largest 64-bit value and the largest 128-bit value. The last shows
   // that the upper half is examined and not cut off before the comparison.
   for (unsigned __int128 v : {top + 1, static_cast<unsigned __int128>(u64_max), ~static_cast<unsigned __int128>(0)}) {
      try {
         (void)downgrade_cast(v);
         ADD_FAILURE() << "no throw";
      } catch (const rate_limiting_state_inconsistent& e) {
         EXPECT_EQ(chain_test::formats(e).at(0),
                   "Casting a higher bit integer value ${v} to a lower bit integer value which cannot contain the "
                   "value, valid range is [${min}, ${max}]");
         // The accepted range starts at 0 because the input is unsigned, although the upper end is
         // the signed maximum.
         EXPECT_EQ(chain_test::arg(e, 0, "min"), "0");
         EXPECT_EQ(chain_test::arg(e, 0, "max"), "9223372036854775807");
         if (v == top + 1) {
            EXPECT_EQ(chain_test::arg(e, 0, "v"), "9223372036854775808");
         }
         if (v == ~static_cast<unsigned __int128>(0)) {
            EXPECT_EQ(chain_test::arg(e, 0, "v"), "340282366920938463463374607431768211455");
         }
      }
   }
}

// Argument order for reading the tables: last ordinal, average scaled by 1000000, whole units
// consumed.
usage_accumulator make(uint32_t last, uint64_t value_ex, uint64_t consumed) {
   usage_accumulator a;
   a.last_ordinal = last;
   a.value_ex = value_ex;
   a.consumed = consumed;
   return a;
}

TEST(ResourceArithmetic, AccumulatorSteps) {
   // Calling add(units, ordinal, window) on before must give after in all three fields.
   struct step {
      const char* what;
      usage_accumulator before;
      uint64_t units;
      uint32_t ordinal, window;
      usage_accumulator after;
   };
   // A new ordinal first decays the average by (window - gap) / window and rebuilds consumed from
   // the result; then the new units are added to both. In "decay truncates" the gap is 172793, so
   // 7/172800 of 213503364556869 remains, cut to 8648863147. Seven units contribute 40.5, rounded
   // up to 41, giving 8648863188. Consumed is 8648.86 rounded up to 8649, plus 7, which is 8656.
   // With the same ordinal both old figures are kept and simply added to.
   const std::vector<step> steps = {
       {"first add decays a zero average", {}, 50, 10, 100, make(10, 500000, 50)},
       {"half window keeps half", make(10, 500000, 50), 0, 60, 100, make(60, 250000, 1)},
       {"a whole window discards", make(60, 250000, 1), 0, 160, 100, make(160, 0, 0)},
       {"same ordinal adds without decay", make(7, 1000, 3), 4, 7, 100, make(7, 41000, 7)},
       {"contribution rounds up", {}, 1, 0, 3, make(0, 333334, 1)},
       {"window 1 keeps only the new contribution", make(4, 9000000, 9), 2, 5, 1, make(5, 2000000, 2)},
       {"largest units at window 1", {}, 18446744073709ull, 0, 1, make(0, 18446744073709000000ull, 18446744073709ull)},
       {"largest units, account window", {}, 18446744073709ull, 5, 172800, make(5, 106751991167298ull, 18446744073709ull)},
       {"second largest add", make(5, 106751991167298ull, 18446744073709ull), 18446744073709ull, 6, 172800,
        make(6, 213503364556869ull, 18446850825083ull)},
       {"decay truncates, consumed rounds up", make(6, 213503364556869ull, 18446850825083ull), 7, 172799, 172800,
        make(172799, 8648863188ull, 8656)},
       {"top ordinal and window: a whole window from 0", {}, 3, 4294967295u, 4294967295u, make(4294967295u, 1, 3)},
       {"window sum taken in 64 bits", make(4294967290u, 5000000000000ull, 1), 1, 4294967295u, 10,
        make(4294967295u, 2500000100000ull, 2500001)},
       {"top value decays by half", make(100, u64_max - 5, 3), 0, 101, 2, make(101, 9223372036854775805ull, 9223372036855ull)},
       {"decay at the top window", make(100, 10000000000000000ull, 3), 5, 4294967295u, 4294967295u,
        make(4294967295u, 232830644, 238)},
   };
   for (const auto& s : steps) {
      SCOPED_TRACE(s.what);
      auto a = s.before;
      a.add(s.units, s.ordinal, s.window);
      EXPECT_EQ(a.last_ordinal, s.after.last_ordinal);
      EXPECT_EQ(a.value_ex, s.after.value_ex);
      EXPECT_EQ(a.consumed, s.after.consumed);
   }
   // The average rounds up to whole units: 0.5 becomes 1, while an exact 20000 stays. The u64_max
   // case shows that the rounding does not wrap, as adding 999999 in 64 bits would.
   EXPECT_EQ(make(10, 500000, 50).average(), 1u);
   EXPECT_EQ(make(0, 20000000001ull, 0).average(), 20001u);
   EXPECT_EQ(make(0, 20000000000ull, 0).average(), 20000u);
   EXPECT_EQ(make(0, u64_max, 0).average(), 18446744073710ull);
}

TEST(ResourceArithmetic, AccumulatorRefusalsChangeNothing) {
   struct refusal {
      const char* what;
      usage_accumulator before;
      uint64_t units;
      uint32_t ordinal, window;
      int64_t code;
      std::string message;
   };
   const int64_t rate = rate_limiting_state_inconsistent::code_value;
   // Each row breaks one rule by the least amount or shows which check comes first. 18446744073710
   // × 1000000 passes UINT64_MAX, while 18446744073709 × 1000000 fits. In the accumulated value
   // row the gap equals the window, so decay would have cleared the old average, but the sum is
   // tested before that. In the decay row u64_max × (3 - 1) overflows although dividing by 3 would
   // bring it back into range.
   const std::vector<refusal> refusals = {
       {"units one above the limit", {}, 18446744073710ull, 0, 1, rate, exceeds_precision},
       {"tracked usage overflow", make(3, 0, u64_max - 2), 3, 3, 10, rate,
        "Overflow in tracked usage when adding usage!"},
       {"accumulated value overflow tested before decay", make(100, u64_max - 5, 3), 1, 101, 1, rate,
        "Overflow in accumulated value when adding usage!"},
       {"decay product overflow", make(0, u64_max, 0), 0, 1, 3, rate, exceeds_precision},
       {"ordinal backwards", make(9, 500, 1), 1, 8, 100, resource_limit_exception::code_value,
        "new ordinal cannot be less than the previous ordinal"},
       {"zero window", make(9, 500, 1), 1, 10, 0, rate, "Usage averaging window cannot be zero"},
   };
   for (const auto& r : refusals) {
      SCOPED_TRACE(r.what);
      auto a = r.before;
      auto e = thrown([&] { a.add(r.units, r.ordinal, r.window); });
      ASSERT_TRUE(e);
      EXPECT_EQ(e->first, r.code);
      EXPECT_EQ(e->second, r.message);
      // add must finish all its checks before it writes a field. A partial update, such as a moved
      // ordinal, would show up here.
      EXPECT_EQ(a, r.before);
   }
   // The limit itself and an equal ordinal are accepted.
   auto a = make(9, 0, 0);
   a.add(18446744073709ull, 9, 1);
   EXPECT_EQ(a.consumed, 18446744073709ull);
}

// The same rules written over 128-bit integers; a step that leaves 64 bits anywhere is a refusal.
std::optional<usage_accumulator> model_add(usage_accumulator a, uint64_t units, uint32_t ordinal, uint32_t window) {
   using w = unsigned __int128;
   // Limits are compared in 128 bits, so a sum or product that is too large is seen as such and
   // does not wrap.
   const w max64 = u64_max;
   if (w(units) * 1000000 > max64) return std::nullopt;
   if (w(a.consumed) + units > max64) return std::nullopt;
   // Rounds up, so that a single unit never contributes zero. The window must not be 0: the model
   // has no check for it, and the walk below supplies windows from 1 upwards.
   const w contribution = (w(units) * 1000000 + window - 1) / window;
   // Uses the average before decay, in the same order as add, so a step can be refused even if the
   // decayed sum would fit.
   if (w(a.value_ex) + contribution > max64) return std::nullopt;
   w value = a.value_ex;
   w consumed = a.consumed;
   if (ordinal != a.last_ordinal) {
      if (ordinal < a.last_ordinal) return std::nullopt;
      const w gap = ordinal - a.last_ordinal;
      if (gap < window) {
         // The product has to fit in 64 bits by itself, even when the quotient would.
         if (value * (window - gap) > max64) return std::nullopt;
         value = value * (window - gap) / window;
      } else {
         value = 0;
      }
      // The old count is dropped and rebuilt from the decayed average, rounded up. This happens
      // for any later ordinal, even one a single step ahead.
      consumed = (value + 999999) / 1000000;
   }
   a.last_ordinal = ordinal;
   // The cast loses nothing: decay can only shrink the value, and the undecayed sum was tested
   // above.
   a.value_ex = static_cast<uint64_t>(value + contribution);
   a.consumed = static_cast<uint64_t>(consumed + units);
   return a;
}

TEST(ResourceArithmetic, SeededWalkAgreesWith128BitModel) {
   // The fixed seed makes a failing walk and step number come up again on the next run.
   std::mt19937_64 rng(0x5eed);
   const std::vector<uint64_t> unit_edges = {0, 1, 999999, 1000000, 18446744073708ull, 18446744073709ull,
                                             18446744073710ull, u64_max};
   const std::vector<uint32_t> window_edges = {1, 2, 3, 120, 172800, 4294967295u};
   int refusals = 0, accepted = 0;
   for (int walk = 0; walk < 200; ++walk) {
      usage_accumulator a;
      // Every third walk starts from random full-range figures, where sums and decay products
      // overflow readily. The others start empty and build up through accepted steps.
      if (walk % 3 == 0) a = make(uint32_t(rng()), rng(), rng());
      for (int i = 0; i < 50; ++i) {
         const uint64_t units = (rng() % 2) ? unit_edges[rng() % unit_edges.size()] : rng() % 100000000;
         const uint32_t window = (rng() % 2) ? window_edges[rng() % window_edges.size()] : uint32_t(rng() % 500 + 1);
         uint32_t ordinal = a.last_ordinal;
         switch (rng() % 4) {
            case 0: break;
            // The advance runs from 0 to window + 1, so it covers a partial decay, a gap equal to
            // the window and one just beyond it. Near the top the 32-bit sum can wrap and give an
            // ordinal that goes backwards.
            case 1: ordinal = a.last_ordinal + uint32_t(rng() % (uint64_t(window) + 2)); break;
            case 2: ordinal = uint32_t(rng()); break;
            // Stays within the last four ordinals, where a 32-bit sum of ordinal and window would
            // wrap.
            default: ordinal = 4294967295u - uint32_t(rng() % 4); break;
         }
         // The model has to see the state before add changes it.
         const auto expected = model_add(a, units, ordinal, window);
         const auto before = a;
         bool threw = false;
         try {
            a.add(units, ordinal, window);
         } catch (const chain_exception&) {
            threw = true;
         }
         // Asserts and not expects, because a carries over to the next step and one mismatch would
         // make the rest of the walk meaningless.
         ASSERT_EQ(threw, !expected) << "walk " << walk << " step " << i;
         if (threw) {
            ++refusals;
            ASSERT_EQ(a, before);
         } else {
            ++accepted;
            ASSERT_EQ(a, *expected) << "walk " << walk << " step " << i;
         }
      }
   }
   // Guards the walk itself: of its 10000 steps enough must end each way, or the comparison would
   // prove little.
   EXPECT_GT(refusals, 100);
   EXPECT_GT(accepted, 1000);
}

}  // namespace
