/*
 * Runs signed 64-bit additions and multiplications at the edges of the range and compares each
 * result, or the exception thrown instead, with a table row. Both tests loop over their rows and
 * pass each one to check together with the operator as a function. A row that expects a failure
 * needs the matching exception type, that type's code, and both operands in the first log entry.
 */
#include <jx/safe.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace {

using s64 = jx::safe<int64_t>;
constexpr int64_t max = std::numeric_limits<int64_t>::max();
constexpr int64_t min = std::numeric_limits<int64_t>::min();

enum class outcome { ok, over, under };

struct op_case {
   int64_t a, b;
   outcome result;
   // Holds the expected result only for ok rows; rows that expect an exception put 0 here.
   int64_t value;
};

// Whichever way the operation ends, that branch compares the outcome with the row, so a missing
// exception fails as surely as one of the wrong kind.
void check(const op_case& c, s64 (*op)(const s64&, const s64&), const char* name) {
   try {
      const s64 r = op(s64(c.a), s64(c.b));
      EXPECT_EQ(c.result, outcome::ok) << c.a << name << c.b;
      EXPECT_EQ(r.value, c.value) << c.a << name << c.b;
   } catch (const jx::overflow_exception& e) {
      EXPECT_EQ(c.result, outcome::over) << c.a << name << c.b;
      // Leaves check before an empty log is indexed; the caller's loop still goes on to the next
      // row.
      ASSERT_FALSE(e.get_log().empty());
      EXPECT_EQ(e.get_log()[0].get_data()["a"].as_int64(), c.a);
      EXPECT_EQ(e.get_log()[0].get_data()["b"].as_int64(), c.b);
      EXPECT_EQ(e.code(), 19);
   } catch (const jx::underflow_exception& e) {
      EXPECT_EQ(c.result, outcome::under) << c.a << name << c.b;
      ASSERT_FALSE(e.get_log().empty());
      EXPECT_EQ(e.get_log()[0].get_data()["a"].as_int64(), c.a);
      EXPECT_EQ(e.get_log()[0].get_data()["b"].as_int64(), c.b);
      EXPECT_EQ(e.code(), 20);
   }
}

TEST(safe, addition) {
   const op_case cases[] = {
       {1, 2, outcome::ok, 3},
       {max, 0, outcome::ok, max},
       {max - 1, 1, outcome::ok, max},
       {max, 1, outcome::over, 0},
       {1, max, outcome::over, 0},
       {min, 0, outcome::ok, min},
       {min + 1, -1, outcome::ok, min},
       {min, -1, outcome::under, 0},
       {-1, min, outcome::under, 0},
       {min, max, outcome::ok, -1},
       {max, min, outcome::ok, -1},
   };
   for (const auto& c : cases)
      check(c, [](const s64& a, const s64& b) { return a + b; }, " + ");
}

TEST(safe, multiplication) {
   // The range is uneven: 2^62 * 2 is 2^63, one past max, while -2^62 * 2 is exactly min. Likewise
   // 3037000499 is the largest integer whose square still fits.
   const op_case cases[] = {
       {3, 4, outcome::ok, 12},
       {0, min, outcome::ok, 0},
       {min, 0, outcome::ok, 0},
       {max, 1, outcome::ok, max},
       {min, 1, outcome::ok, min},
       {1, min, outcome::ok, min},
       {max, -1, outcome::ok, -max},
       {-1, max, outcome::ok, -max},
       {min, -1, outcome::over, 0},
       {-1, min, outcome::over, 0},
       {max / 2 + 1, 2, outcome::over, 0},
       {4611686018427387904LL, 2, outcome::over, 0},
       {-4611686018427387904LL, 2, outcome::ok, min},
       {4611686018427387904LL, -2, outcome::ok, min},
       {4611686018427387905LL, -2, outcome::under, 0},
       {-4611686018427387905LL, 2, outcome::under, 0},
       {-4611686018427387904LL, -2, outcome::over, 0},
       {-3037000500LL, -3037000500LL, outcome::over, 0},
       {3037000499LL, 3037000499LL, outcome::ok, 9223372030926249001LL},
   };
   for (const auto& c : cases)
      check(c, [](const s64& a, const s64& b) { return a * b; }, " * ");
}

} // namespace
