// Doubles in fixed notation with 17 fraction digits: the fast conversion must give the
// standard library's exact text for every double, including the halfway cases.
#include <jx/string.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

// Checks the fast fixed-notation conversion by comparing its text with that of std::to_chars at
// precision 17. One helper yields the expected text and the other the text under test, and the
// tests feed both the same double: first chosen edge values, then random ones. Comparing text
// instead of numbers lets NaN match itself and tells -0.0 from 0.0. The last test holds the
// variant's string form to the same expected text.
std::string reference(double d) {
   // The longest finite result is the negated maximum: a sign, 309 integer digits, the point and
   // 17 fraction digits, 328 characters in all.
   char buf[400];
   return std::string(buf, std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 17).ptr);
}

std::string fast(double d) {
   char buf[jx::max_fixed17_length];
   char* end = jx::write_fixed17(buf, d);
   // The text may fill the buffer exactly: the string is built from the two pointers, so no
   // terminator needs room.
   EXPECT_LE(end - buf, static_cast<std::ptrdiff_t>(sizeof(buf)));
   return std::string(buf, end);
}

TEST(format_double, named_values) {
   const double inf = std::numeric_limits<double>::infinity();
   const double cases[] = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           0.1,
                           1e-17,
                           5e-18,
                           4.9999999999999e-18,
                           std::ldexp(1.0, -18),  // 0.000003814697265625: exactly half of the last digit, rounds to even
                           std::ldexp(3.0, -18),
                           std::ldexp(1.0, -57),
                           std::ldexp(1.0, -75),
                           std::ldexp(1.0, -127),
                           std::ldexp(1.0, -128),
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           9007199254740991.0,
                           9007199254740993.0,
                           18446744073709549568.0,  // the largest double below 2^64
                           18446744073709551616.0,  // 2^64: the standard conversion's share
                           1e300,
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           inf,
                           -inf,
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN()};
   for (double d : cases) EXPECT_EQ(fast(d), reference(d)) << std::bit_cast<uint64_t>(d);
   EXPECT_EQ(fast(std::ldexp(1.0, -18)), "0.00000381469726562");
   // 3 * 2^-18 is 0.000011444091796875, also an exact tie, but the 17th digit is an odd 7, so it
   // rounds up to 8.
   EXPECT_EQ(fast(std::ldexp(3.0, -18)), "0.00001144409179688");
   EXPECT_EQ(fast(-0.0), "-0.00000000000000000");
}

TEST(format_double, random_bit_patterns_and_random_values) {
   std::mt19937_64 rng(2026);
   for (int i = 0; i < 300000; ++i) {
      // Every exponent equally often, and values near the digits that matter.
      const double any = std::bit_cast<double>(rng());
      ASSERT_EQ(fast(any), reference(any)) << std::bit_cast<uint64_t>(any);
      // The shift leaves 53 bits, which a double holds exactly; the exponent then scales them down
      // by 2^0 to 2^139.
      const double scaled = std::ldexp(double(rng() >> 11), -int(rng() % 140));
      ASSERT_EQ(fast(scaled), reference(scaled)) << std::bit_cast<uint64_t>(scaled);
      const double decimal = double(rng() % 100000000) / 1000.0;
      ASSERT_EQ(fast(-decimal), reference(-decimal)) << decimal;
   }
}

TEST(format_double, dynamic_values_write_the_same_text) {
   for (double d : {0.5, -2.25, 1e-9, 123456789.125}) EXPECT_EQ(jx::variant(d).as_string(), reference(d));
}

}  // namespace
