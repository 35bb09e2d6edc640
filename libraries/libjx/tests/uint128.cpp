/*
 * Checks 128-bit unsigned arithmetic, text forms and conversions against fixed values, against the
 * compiler's unsigned __int128 and against jx::bigint. Values are written as a high and a low
 * 64-bit half, so jx::uint128(1, 0) is 2^64. The edge cases sit where a carry, borrow or shift
 * crosses between the halves, and loops over random operands cover the ground between them. The
 * generators have fixed seeds, so the same build draws the same operands on each run. The tests
 * share only constants and a conversion helper, so their order does not matter.
 */
#include <jx/uint128.hpp>

#include <jx/crypto/bigint.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using u128 = unsigned __int128;
constexpr uint64_t ones = ~uint64_t(0);
const jx::uint128 max128(ones, ones);

// Gives the reference value: the built-in type also wraps modulo 2^128, so both sides of a
// comparison overflow alike.
u128 native(const jx::uint128& v) { return static_cast<u128>(v); }

// Bad text does not throw: digits are read up to the first character that is not one in the chosen
// base, and none at all gives 0. A leading 0 selects octal, so "017" is 15 and "08" stops at the 8
// with 0. A minus sign negates modulo 2^128: "-0x10" is 2^128 - 16, whose low half is ones - 15.
TEST(uint128, parse_text_table) {
   struct c {
      std::string text;
      jx::uint128 value;
   };
   const std::vector<c> cases = {
       {"", 0u},
       {"0", 0u},
       {"00", 0u},
       {"0x", 0u},
       {"-", 0u},
       {"017", 15u},
       {"0x1F", 31u},
       {"0x1f", 31u},
       {"0X1f", 0u}, // upper-case X is no prefix: octal, stops at X
       {"08", 0u},
       {"12abc", 12u},
       {"12 34", 12u},
       {"+5", 0u},
       {"1.5", 1u},
       {"-1", max128},
       {"-0x10", jx::uint128(ones, ones - 15)},
       {"-0", 0u},
       {"18446744073709551616", jx::uint128(1, 0)},
       {"340282366920938463463374607431768211455", max128},
       {"340282366920938463463374607431768211456", 0u}, // wraps modulo 2^128
       {"0xffffffffffffffffffffffffffffffff", max128},
       {"0x123456789abcdef0fedcba9876543210", jx::uint128(0x123456789abcdef0ull, 0xfedcba9876543210ull)},
   };
   for (const auto& x : cases) {
      SCOPED_TRACE(x.text);
      const jx::uint128 v(x.text);
      // The halves are compared one by one, so a failure shows which of them is wrong and does not
      // depend on the type's own operator==.
      EXPECT_EQ(v.hi, x.value.hi);
      EXPECT_EQ(v.lo, x.value.lo);
   }
}

TEST(uint128, decimal_text) {
   EXPECT_EQ(std::string(jx::uint128()), "0");
   EXPECT_EQ(std::string(jx::uint128(7u)), "7");
   EXPECT_EQ(std::string(jx::uint128(1, 0)), "18446744073709551616");
   const std::string top = std::string(max128);
   // 2^128 - 1 is the largest value, so 39 digits is the longest decimal text there can be.
   EXPECT_EQ(top, "340282366920938463463374607431768211455");
   EXPECT_EQ(top.size(), 39u);
}

TEST(uint128, text_round_trip_on_random_values) {
   std::mt19937_64 rng(12345);
   for (int i = 0; i < 200; ++i) {
      // The growing shift narrows the high half from 64 bits to 1, which varies the length of the
      // text.
      const jx::uint128 v(rng() >> (i % 64), rng());
      EXPECT_EQ(jx::uint128(std::string(v)), v);
   }
}

TEST(uint128, shifts) {
   const jx::uint128 one(1u);
   EXPECT_EQ(one << 127u, jx::uint128(uint64_t(1) << 63, 0));
   EXPECT_EQ(one << 128u, jx::uint128(0u));
   EXPECT_EQ(one << 1000u, jx::uint128(0u));
   // The count is 2^64 and its low half is 0; code that read only the low half would shift by
   // nothing and return 1.
   EXPECT_EQ(one << jx::uint128(1, 0), jx::uint128(0u)); // count with hi set
   EXPECT_EQ(jx::uint128(uint64_t(1) << 63, 0) >> 127u, one);
   EXPECT_EQ(max128 >> 128u, jx::uint128(0u));
   // Likewise a count of 2^64 + 3 must clear the value, not shift it by 3.
   EXPECT_EQ(max128 >> jx::uint128(1, 3), jx::uint128(0u));

   const jx::uint128 v(0x0123456789abcdefull, 0xfedcba9876543210ull);
   // Counts of 0 and 64 need care in a type made of two words, because shifting a 64-bit word by
   // 64 is undefined in C++.
   EXPECT_EQ(v << 0u, v);
   EXPECT_EQ(v >> 0u, v);
   EXPECT_EQ(v << 64u, jx::uint128(v.lo, 0));
   EXPECT_EQ(v >> 64u, jx::uint128(0, v.hi));
   // Stops at 127 because shifting the built-in type by 128 or more is undefined, so it gives no
   // reference there.
   for (unsigned n = 0; n < 128; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(native(v << n), native(v) << n);
      EXPECT_EQ(native(v >> n), native(v) >> n);
   }
}

TEST(uint128, arithmetic_wraps) {
   EXPECT_EQ(max128 + 1u, jx::uint128(0u));
   EXPECT_EQ(jx::uint128(0u) - 1u, max128);
   EXPECT_EQ(-jx::uint128(1u), max128);
   EXPECT_EQ(-jx::uint128(0u), jx::uint128(0u));
   EXPECT_EQ(jx::uint128(0, ones) + 1u, jx::uint128(1, 0));
   EXPECT_EQ(jx::uint128(1, 0) - 1u, jx::uint128(0, ones));
   // (2^128 - 1)^2 is 2^256 - 2^129 + 1, which leaves 1 modulo 2^128.
   EXPECT_EQ(max128 * max128, jx::uint128(1u));
   jx::uint128 x(0, ones);
   ++x;
   EXPECT_EQ(x, jx::uint128(1, 0));
   --x;
   EXPECT_EQ(x, jx::uint128(0, ones));

   std::mt19937_64 rng(7);
   for (int i = 0; i < 500; ++i) {
      const jx::uint128 a(rng(), rng()), b(rng() >> (i % 64), rng());
      EXPECT_EQ(native(a + b), native(a) + native(b));
      EXPECT_EQ(native(a - b), native(a) - native(b));
      EXPECT_EQ(native(a * b), native(a) * native(b));
      // A zero divisor is skipped, as dividing the built-in type by zero is undefined.
      if (b) {
         EXPECT_EQ(native(a / b), native(a) / native(b));
         EXPECT_EQ(native(a % b), native(a) % native(b));
      }
      EXPECT_EQ(a < b, native(a) < native(b));
      EXPECT_EQ(a == b, native(a) == native(b));
   }
}

TEST(uint128, divide_gives_quotient_and_remainder_and_allows_aliasing) {
   jx::uint128 q, r;
   jx::divide(jx::uint128(100u), jx::uint128(7u), q, r);
   EXPECT_EQ(q, jx::uint128(14u));
   EXPECT_EQ(r, jx::uint128(2u));

   // The divisor is 2^127, so the quotient is 1 and the remainder 2^127 - 1: a high half of ones
   // >> 1 over a full low half.
   jx::divide(max128, jx::uint128(uint64_t(1) << 63, 0), q, r);
   EXPECT_EQ(q, jx::uint128(1u));
   EXPECT_EQ(r, jx::uint128(ones >> 1, ones));

   jx::divide(jx::uint128(5u), jx::uint128(9u), q, r);
   EXPECT_EQ(q, jx::uint128(0u));
   EXPECT_EQ(r, jx::uint128(5u));

   jx::uint128 n(1000u);
   // The numerator is also the quotient here, and the remainder in the next call, so divide must
   // finish with its inputs before it stores a result.
   jx::divide(n, jx::uint128(10u), n, r);
   EXPECT_EQ(n, jx::uint128(100u));
   jx::uint128 m(1003u);
   jx::divide(m, jx::uint128(10u), q, m);
   EXPECT_EQ(q, jx::uint128(100u));
   EXPECT_EQ(m, jx::uint128(3u));
}

// The two operators fail with different types and texts: %= throws std::domain_error, as divide
// does, while /= throws std::overflow_error. Callers that catch one do not catch the other.
TEST(uint128, division_by_zero) {
   jx::uint128 a(7u);
   try {
      a %= jx::uint128(0u);
      FAIL();
   } catch (const std::domain_error& e) {
      EXPECT_STREQ(e.what(), "divide by zero");
   }
   try {
      a /= jx::uint128(0u);
      FAIL();
   } catch (const std::overflow_error& e) {
      EXPECT_STREQ(e.what(), "Division by zero.");
   }
   // Both failed operators left their operand as it was.
   EXPECT_EQ(a, jx::uint128(7u));
   jx::uint128 q, r;
   EXPECT_THROW(jx::divide(a, jx::uint128(0u), q, r), std::domain_error);
}

TEST(uint128, full_product) {
   jx::uint128 hi, lo;
   jx::uint128::full_product(max128, max128, hi, lo);
   // The 256-bit square is (2^128 - 2) * 2^128 + 1, split into hi and lo.
   EXPECT_EQ(hi, jx::uint128(ones, ones - 1));
   EXPECT_EQ(lo, jx::uint128(1u));

   jx::uint128::full_product(jx::uint128(1, 0), jx::uint128(1, 0), hi, lo);
   EXPECT_EQ(hi, jx::uint128(1u));
   EXPECT_EQ(lo, jx::uint128(0u));

   // Checked against the big-integer product.
   std::mt19937_64 rng(99);
   for (int i = 0; i < 200; ++i) {
      const jx::uint128 a(rng(), rng()), b(rng() >> (i % 64), rng());
      jx::uint128::full_product(a, b, hi, lo);
      jx::bigint product = jx::bigint(a) * jx::bigint(b);
      EXPECT_EQ(lo, jx::uint128(product)); // reduced modulo 2^128
      product >>= 128;
      EXPECT_EQ(hi, jx::uint128(product));
   }
}

TEST(uint128, popcount) {
   EXPECT_EQ(max128.popcount(), 128u);
   EXPECT_EQ(jx::uint128(0u).popcount(), 0u);
   EXPECT_EQ(jx::uint128(uint64_t(1) << 63, 1).popcount(), 2u);
}

// The high half is checked first, then whether the low half fits in 32 bits. 2^64 has a low half
// of 0 and so fails only the first check; 2^32 passes that and fails the second.
TEST(uint128, to_integer_asserts_fit) {
   EXPECT_EQ(jx::uint128(0xffffffffu).to_integer(), 0xffffffffu);
   try {
      (void)jx::uint128(1, 0).to_integer();
      FAIL();
   } catch (const jx::assert_exception& e) {
      EXPECT_EQ(e.get_log().at(0).get_format(), "hi == 0: ");
   }
   try {
      (void)jx::uint128(uint64_t(1) << 32).to_integer();
      FAIL();
   } catch (const jx::assert_exception& e) {
      EXPECT_EQ(e.get_log().at(0).get_format(), "lo == lo32: ");
   }
}

TEST(uint128, bigint_conversions) {
   // All sixteen bytes differ, so a swapped byte or half would change the result.
   const jx::uint128 v(0x0102030405060708ull, 0x090a0b0c0d0e0f10ull);
   const jx::bigint b(v);
   EXPECT_EQ(std::string(b), std::string(v));
   EXPECT_EQ(jx::uint128(b), v);
   EXPECT_EQ(std::string(jx::bigint(max128)), "340282366920938463463374607431768211455");
   // Negative big integers wrap to their two's complement; 2^128 reduces to zero.
   EXPECT_EQ(jx::uint128(jx::bigint(uint64_t(0)) - jx::bigint(uint64_t(1))), max128);
   // 2^128 has no uint128 form, so it is built by shifting inside the bigint.
   jx::bigint two128(uint64_t(1));
   two128 <<= 128;
   EXPECT_EQ(jx::uint128(two128), jx::uint128(0u));
}

TEST(uint128, dynamic_value) {
   jx::variant v;
   jx::to_variant(max128, v);
   ASSERT_TRUE(v.is_string());
   EXPECT_EQ(v.get_string(), "340282366920938463463374607431768211455");

   jx::uint128 out;
   // A negative integer is sign-extended through both halves, so -1 becomes 2^128 - 1; text goes
   // by the parser's prefix rules, so "0x10" is 16.
   jx::from_variant(jx::variant(int64_t(-1)), out);
   EXPECT_EQ(out, max128);
   jx::from_variant(jx::variant("0x10"), out);
   EXPECT_EQ(out, jx::uint128(16u));
   jx::from_variant(jx::variant(uint64_t(99)), out);
   EXPECT_EQ(out, jx::uint128(99u));
}

} // namespace
