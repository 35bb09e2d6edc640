// The 128-bit integer and binary128 support routines, case by case.

#include <korvo/chain/webassembly/compiler_builtins.hpp>

#include <korvo/chain/exceptions.hpp>

#include <softfloat/softfloat.hpp>

#include <gtest/gtest.h>

#include "../../../softfloat/tests/reference_file.hpp"

#include <bit>
#include <limits>
#include <string>

namespace {

using namespace korvo::chain::webassembly::builtins;

// The routines under test take each 128-bit operand as two 64-bit words, low word first, so the
// tables hold whole values and these two helpers split them at the call.
uint64_t lo(u128 v) { return uint64_t(v); }
uint64_t hi(u128 v) { return uint64_t(v >> 64); }
// Lets signed operands and results sit in the same u128 table columns as unsigned ones. The bits
// are kept, so s(-3) is 2^128 - 3.
u128 s(i128 v) { return u128(v); }
// The value passes through a double first, so q(0.1) is the double nearest 0.1 widened to
// binary128, not the closest binary128 value to 0.1.
float128_t q(double d) { return f64_to_f128(float64_t{std::bit_cast<uint64_t>(d)}); }
float64_t d64(double d) { return float64_t{std::bit_cast<uint64_t>(d)}; }
float32_t d32(float f) { return float32_t{std::bit_cast<uint32_t>(f)}; }
const u128 ones = ~u128(0);
// The two ends of the signed range: -2^127 here, and 2^127 - 1 below, which is all ones shifted
// right by one.
const i128 min128 = i128(u128(1) << 127);
const i128 max128 = i128(ones >> 1);
// v[0] is the low word and v[1] the high word, which holds the sign, the 15 exponent bits and the
// top 48 fraction bits. An all-ones exponent with a nonzero fraction makes a NaN; the next
// constant differs in the sign bit alone.
const float128_t nan128{{0, 0x7fff800000000000ULL}};
const float128_t neg_nan128{{0, 0xffff800000000000ULL}};

struct shift_case {
   u128 (*fn)(uint64_t, uint64_t, uint32_t);
   const char* name;
   u128 value;
   uint32_t shift;
   u128 expected;
};

TEST(compiler_builtins, shifts) {
   const u128 pattern = (u128(0x0123456789abcdefULL) << 64) | 0xfedcba9876543210ULL;
   // Counts of 128 or more behave differently by routine. The left shifts and lshrti3 are expected
   // to give 0, while ashrti3 acts on the count modulo 128: 128 leaves the value alone, 129 shifts
   // by 1, and 200 shifts by 72, taking -2^127 to -2^55, which is ones << 55.
   const shift_case cases[] = {
      {ashlti3, "ashl 127 moves bit 0 to bit 127", 1, 127, u128(1) << 127},
      {ashlti3, "ashl 128 gives 0", pattern, 128, 0},
      {ashlti3, "ashl max count gives 0", pattern, 4294967295u, 0},
      {ashlti3, "ashl 0 keeps the value", pattern, 0, pattern},
      {lshlti3, "lshl 64 moves low to high", pattern, 64, u128(0xfedcba9876543210ULL) << 64},
      {lshlti3, "lshl 200 gives 0", pattern, 200, 0},
      {lshrti3, "lshr 64 moves high to low", pattern, 64, 0x0123456789abcdefULL},
      {lshrti3, "lshr fills with zeros", ones, 127, 1},
      {lshrti3, "lshr 128 gives 0", ones, 128, 0},
      {ashrti3, "ashr 128 keeps the value", pattern, 128, pattern},
      {ashrti3, "ashr of -1 stays -1", ones, 77, ones},
      {ashrti3, "ashr 129 shifts by 1", u128(1) << 126, 129, u128(1) << 125},
      {ashrti3, "ashr 200 shifts by 72", u128(1) << 127, 200, ones << 55},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.fn(lo(c.value), hi(c.value), c.shift), c.expected) << c.name;
}

// The multiplication rows use this type too, since multi3 has the same signature.
struct division_case {
   u128 (*fn)(uint64_t, uint64_t, uint64_t, uint64_t);
   const char* name;
   u128 a, b, expected;
};

TEST(compiler_builtins, multiplication_and_division) {
   // The quotient of -2^127 / -1 would be 2^127, one past the signed maximum, so it wraps back to
   // -2^127 with remainder 0. Truncation and the remainder's sign belong together: -7 / 2 is -3
   // and -7 % 2 is -1, because -3 * 2 - 1 = -7. Dividing all ones by 2 tells the signednesses
   // apart: unsigned gives 2^127 - 1, where a signed reading of -1 would give 0.
   const division_case cases[] = {
      {multi3, "2^64 * 2^64 wraps to 0", u128(1) << 64, u128(1) << 64, 0},
      {multi3, "-3 * 5", s(-3), 5, s(-15)},
      {divti3, "-2^127 / -1 wraps", s(min128), ones, s(min128)},
      {modti3, "-2^127 % -1 is 0", s(min128), ones, 0},
      {divti3, "-7 / 2 truncates", s(-7), 2, s(-3)},
      {modti3, "-7 % 2 takes the dividend's sign", s(-7), 2, s(-1)},
      {divti3, "7 / -2", 7, s(-2), s(-3)},
      {udivti3, "unsigned reads -1 as 2^128-1", ones, 2, ones >> 1},
      {umodti3, "unsigned remainder", ones, 10, ones % 10},
      {udivti3, "large divisor", (u128(5) << 100) + 3, u128(1) << 100, 5},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.fn(lo(c.a), hi(c.a), lo(c.b), hi(c.b)), c.expected) << c.name;
}

TEST(compiler_builtins, zero_divisor_throws_divide_by_zero) {
   // The braced list compiles because all four routines have one common function type, so the
   // signed ones return u128 as well.
   for (auto fn : {divti3, udivti3, modti3, umodti3}) {
      try {
         // The dividend is 2 * 2^64 + 1 and both divisor words are zero. The call has to throw;
         // returning reaches the failure on the next line.
         fn(1, 2, 0, 0);
         ADD_FAILURE() << "no exception";
      } catch (const korvo::chain::arithmetic_exception& e) {
         // The exception type alone is not enough: the detail text must also name the cause.
         EXPECT_NE(e.to_detail_string().find("divide by zero"), std::string::npos);
      }
   }
   // A divisor with only the high half set is not zero.
   EXPECT_EQ(udivti3(0, 4, 0, 2), 2u);
}

TEST(compiler_builtins, binary128_arithmetic_and_negation) {
   // 1.5, 2.25 and 3.75 are exact in binary, so no rounding is involved and both result words can
   // be compared bit for bit.
   auto r = addtf3(q(1.5).v[0], q(1.5).v[1], q(2.25).v[0], q(2.25).v[1]);
   EXPECT_EQ(r.v[1], q(3.75).v[1]);
   EXPECT_EQ(r.v[0], q(3.75).v[0]);
   r = divtf3(q(1).v[0], q(1).v[1], q(4).v[0], q(4).v[1]);
   EXPECT_EQ(r.v[1], q(0.25).v[1]);
   // Negation must flip the sign bit and nothing else, even for a NaN: the low fraction bits, set
   // to 5 here, have to survive.
   r = negtf2(nan128.v[0] | 5, nan128.v[1]);
   EXPECT_EQ(r.v[1], 0xffff800000000000ULL);
   EXPECT_EQ(r.v[0], 5u);
   // Widening a double is exact, so narrowing it again must return the original bits, even for
   // 0.1.
   EXPECT_EQ(trunctfdf2(q(0.1).v[0], q(0.1).v[1]).v, std::bit_cast<uint64_t>(0.1));
   // -2.5 is -1.25 * 2^1: the biased exponent is 16383 + 1 = 0x4000, the sign bit makes that
   // 0xc000, and the fraction .25 sets the second-highest fraction bit, giving the 4 that follows.
   EXPECT_EQ(extenddftf2(d64(-2.5)).v[1], 0xc000400000000000ULL);
   EXPECT_EQ(extendsftf2(d32(1.0f)).v[1], 0x3fff000000000000ULL);
}

struct narrow_case {
   const char* name;
   float128_t value;
   int64_t expected;
};

TEST(compiler_builtins, binary128_to_narrow_integers_round_to_nearest_even) {
   // The exponent field 0x401e is 16414, and 16414 - 16383 = 31. This is one past the largest
   // int32_t, but well inside int64_t.
   const float128_t two_31{{0, 0x401e000000000000ULL}};
   // Ties go to the even neighbour, so 2.5 gives 2 while 3.5 gives 4. NaN and the out-of-range
   // 2^31 both give the smallest int32_t.
   const narrow_case si[] = {
      {"2.5", q(2.5), 2}, {"2.7", q(2.7), 3}, {"-2.5", q(-2.5), -2}, {"-3.5", q(-3.5), -4},
      {"3.5", q(3.5), 4}, {"NaN", nan128, std::numeric_limits<int32_t>::min()},
      {"2^31", two_31, std::numeric_limits<int32_t>::min()},
   };
   for (const auto& c : si)
      EXPECT_EQ(fixtfsi(c.value.v[0], c.value.v[1]), c.expected) << c.name;
   EXPECT_EQ(fixtfdi(nan128.v[0], nan128.v[1]), std::numeric_limits<int64_t>::min());
   EXPECT_EQ(fixtfdi(two_31.v[0], two_31.v[1]), int64_t(1) << 31);
   // A negative input that rounds to a nonzero integer is out of range and gives all ones, but
   // -0.4 rounds to 0 first and is therefore in range.
   EXPECT_EQ(fixunstfsi(q(-1).v[0], q(-1).v[1]), 0xffffffffu);
   EXPECT_EQ(fixunstfsi(q(-0.4).v[0], q(-0.4).v[1]), 0u);
   EXPECT_EQ(fixunstfdi(nan128.v[0], nan128.v[1]), ~uint64_t(0));
}

TEST(compiler_builtins, conversions_to_128_bit_integers_truncate_and_saturate) {
   // 0x407e is 16383 + 127, and 0x407f on the next line is one power of two higher.
   const float128_t two_127{{0, 0x407e000000000000ULL}};
   const float128_t two_128{{0, 0x407f000000000000ULL}};
   // Unlike the 32-bit and 64-bit conversions, these drop the fraction toward zero: 2.7 gives 2,
   // not 3.
   EXPECT_EQ(fixtfti(q(2.7).v[0], q(2.7).v[1]), 2);
   EXPECT_EQ(fixtfti(q(-2.7).v[0], q(-2.7).v[1]), -2);
   EXPECT_EQ(fixtfti(q(0.9).v[0], q(0.9).v[1]), 0);
   EXPECT_EQ(fixtfti(two_127.v[0], two_127.v[1]), min128); // wraps
   // 2^127 wraps to the minimum in the signed conversion, but 2^128 saturates to the maximum.
   EXPECT_EQ(fixtfti(two_128.v[0], two_128.v[1]), max128);
   // The sign bit of a NaN picks the end of the range: positive gives the maximum, negative the
   // minimum. In the unsigned conversions below, the ends are all ones and 0.
   EXPECT_EQ(fixtfti(nan128.v[0], nan128.v[1]), max128);
   EXPECT_EQ(fixtfti(neg_nan128.v[0], neg_nan128.v[1]), min128);
   // The double nearest 1e30 is not exactly 10^30, so the expected value comes from the unsigned
   // conversion of the same magnitude. It is a whole number, so truncation loses nothing.
   EXPECT_EQ(fixtfti(q(-1e30).v[0], q(-1e30).v[1]), -i128(fixunstfti(q(1e30).v[0], q(1e30).v[1])));
   EXPECT_EQ(fixunstfti(two_127.v[0], two_127.v[1]), u128(1) << 127);
   EXPECT_EQ(fixunstfti(two_128.v[0], two_128.v[1]), ones);
   EXPECT_EQ(fixunstfti(neg_nan128.v[0], neg_nan128.v[1]), 0u);
   EXPECT_EQ(fixunsdfti(d64(-1.0)), 0u);
   EXPECT_EQ(fixunsdfti(d64(-0.0)), 0u);
   EXPECT_EQ(fixdfti(d64(std::numeric_limits<double>::infinity())), max128);
   EXPECT_EQ(fixdfti(d64(-std::numeric_limits<double>::infinity())), min128);
   // The two set bits are 40 places apart, which fits in a double's 53-bit significand, so the sum
   // is exact and both bits must reach the integer.
   EXPECT_EQ(fixdfti(d64(0x1p100 + 0x1p60)), (i128(1) << 100) + (i128(1) << 60));
   EXPECT_EQ(fixsfti(d32(-3.75f)), -3);
   EXPECT_EQ(fixunssfti(d32(0x1p127f)), u128(1) << 127);
   EXPECT_EQ(fixunssfti(d32(std::numeric_limits<float>::quiet_NaN())), ones);
   EXPECT_EQ(fixdfti(d64(std::numeric_limits<double>::denorm_min())), 0);
}

TEST(compiler_builtins, conversions_from_integers) {
   EXPECT_EQ(floatsidf(-7).v, std::bit_cast<uint64_t>(-7.0));
   EXPECT_EQ(floatsitf(-1).v[1], q(-1).v[1]);
   // 2^62 has biased exponent 16383 + 62 = 0x403d and an empty fraction.
   EXPECT_EQ(floatditf(int64_t(1) << 62).v[1], 0x403d000000000000ULL);
   EXPECT_EQ(floatunsitf(0xffffffffu).v[1], q(4294967295.0).v[1]);
   // 2^64 - 1 has 64 significant bits. The leading one is implicit, and the other 63 fit in the
   // 112 fraction bits, so the conversion is exact.
   EXPECT_EQ(floatunditf(~uint64_t(0)).v[1], 0x403effffffffffffULL);
   EXPECT_EQ(floatunditf(~uint64_t(0)).v[0], 0xfffe000000000000ULL); // 63 fraction bits: 48 high, 15 low

   struct case_t {
      const char* name;
      u128 value;
      bool is_signed;
      double expected;
   };
   const u128 two_53 = u128(1) << 53;
   // Near 2^123 adjacent doubles are 2^71 apart, so an odd multiple of 2^70 lies halfway. (2^53 +
   // 1) << 70 ties down to 2^123, whose last significand bit is even, and (2^53 + 3) << 70 ties up
   // to 2^123 + 2^72. Adding 1 breaks the first tie upward, so the lowest bit of the integer must
   // still influence rounding.
   const case_t cases[] = {
      {"small", 12345, false, 12345.0},
      {"all ones rounds up to 2^128", ones, false, 0x1p128},
      {"-1 signed", ones, true, -1.0},
      {"-2^127", s(min128), true, -0x1p127},
      {"halfway ties to even (down)", ((two_53 + 1) << 70), false, 0x1p123},
      {"halfway ties to even (up)", ((two_53 + 3) << 70), false, 0x1p123 + 0x1p72},
      {"just above halfway rounds up", ((two_53 + 1) << 70) + 1, false, 0x1p123 + 0x1p71},
      {"negative just above halfway", u128(0) - (((two_53 + 1) << 70) + 1), true, -(0x1p123 + 0x1p71)},
   };
   for (const auto& c : cases) {
      // The same bits mean different numbers to the two routines: all ones is -1 when signed and
      // 2^128 - 1 when unsigned.
      auto r = c.is_signed ? floattidf(lo(c.value), hi(c.value)) : floatuntidf(lo(c.value), hi(c.value));
      EXPECT_EQ(std::bit_cast<double>(r.v), c.expected) << c.name;
   }
}

TEST(compiler_builtins, binary128_comparisons) {
   using cmp = int32_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
   struct case_t {
      cmp fn;
      const char* name;
      float128_t a, b;
      int32_t expected;
   };
   const float128_t neg_zero{{0, 0x8000000000000000ULL}};
   // The results are meant to be tested against 0, and a NaN must make each ordered test fail:
   // lttf2 and gttf2 return 0, getf2 returns -1 and letf2 returns 1. eqtf2 returns 0 for equal
   // operands, so its NaN result is nonzero.
   const case_t cases[] = {
      {eqtf2, "eq NaN NaN", nan128, nan128, 1}, {netf2, "ne NaN", nan128, q(1), 1},
      {lttf2, "lt NaN 1", nan128, q(1), 0},     {gttf2, "gt 1 NaN", q(1), nan128, 0},
      {getf2, "ge NaN 1", nan128, q(1), -1},    {letf2, "le NaN 1", nan128, q(1), 1},
      {cmptf2, "cmp -0 +0", neg_zero, q(0), 0}, {cmptf2, "cmp NaN", q(0), nan128, 1},
      {lttf2, "lt 1 2", q(1), q(2), -1},        {gttf2, "gt 2 1", q(2), q(1), 1},
      {eqtf2, "eq 2 2", q(2), q(2), 0},         {unordtf2, "unord 1 NaN", q(1), nan128, 1},
      {unordtf2, "unord 1 2", q(1), q(2), 0},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.fn(c.a.v[0], c.a.v[1], c.b.v[0], c.b.v[1]), c.expected) << c.name;
   // An infinity is not a NaN.
   EXPECT_EQ(unordtf2(0, 0x7fff000000000000ULL, 0, 0), 0);
}

// The binary128 routines against the reference results; flags are not compared.
TEST(compiler_builtins, binary128_routines_match_the_reference_results) {
   using binary = float128_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
   const std::pair<const char*, binary> arithmetic[] = {
      {"f128_add", addtf3}, {"f128_sub", subtf3}, {"f128_mul", multf3}, {"f128_div", divtf3}};
   // Plain names, not structured bindings: clang 14 cannot capture those in the lambdas below.
   for (const auto& entry : arithmetic) {
      const char* const file = entry.first;
      const binary fn = entry.second;
      REFERENCE_OR_SKIP(file);
      std::size_t bad = 0;
      std::size_t lines = reference::for_each_line(file, [&](const auto& f, std::size_t) {
         // Each line supplies two operands and then the expected result, as hexadecimal fields.
         auto a = reference::hex128(f[0]), b = reference::hex128(f[1]), want = reference::hex128(f[2]);
         auto got = fn(a.v[0], a.v[1], b.v[0], b.v[1]);
         // Comparing words instead of values makes NaN bits and the sign of zero count. bad++ runs
         // on mismatches alone, so the total is complete although just the first three are
         // printed.
         if ((got.v[0] != want.v[0] || got.v[1] != want.v[1]) && bad++ < 3)
            ADD_FAILURE() << file << ": " << f[0] << " " << f[1];
      });
      // Without this check, a file with no lines would pass with zero mismatches.
      EXPECT_GT(lines, 0u) << file;
      EXPECT_EQ(bad, 0u) << file;
   }
   // lt and le files against the three-way comparisons: lt holds when lttf2 < 0, le when letf2 <= 0.
   const std::pair<const char*, bool (*)(const float128_t&, const float128_t&)> comparisons[] = {
      {"f128_lt", [](const float128_t& a, const float128_t& b) { return lttf2(a.v[0], a.v[1], b.v[0], b.v[1]) < 0; }},
      {"f128_le", [](const float128_t& a, const float128_t& b) { return letf2(a.v[0], a.v[1], b.v[0], b.v[1]) <= 0; }},
      {"f128_eq", [](const float128_t& a, const float128_t& b) { return eqtf2(a.v[0], a.v[1], b.v[0], b.v[1]) == 0; }},
   };
   for (const auto& entry : comparisons) {
      const char* const file = entry.first;
      const auto holds = entry.second;
      REFERENCE_OR_SKIP(file);
      std::size_t bad = 0;
      reference::for_each_line(file, [&](const auto& f, std::size_t) {
         bool want = f[2] == "1";
         // Here the routine's integer result has already been turned into a truth value, so a NaN
         // operand needs no special handling.
         if (holds(reference::hex128(f[0]), reference::hex128(f[1])) != want && bad++ < 3)
            ADD_FAILURE() << file << ": " << f[0] << " " << f[1];
      });
      EXPECT_EQ(bad, 0u) << file;
   }
   // The signed 32-bit result goes through uint32_t so that it is zero-extended: -2 is compared as
   // 0xfffffffe, not as 0xfffffffffffffffe.
   const std::pair<const char*, int64_t (*)(uint64_t, uint64_t)> narrowing[] = {
      {"f128_to_i32_near_even", [](uint64_t l, uint64_t h) { return int64_t(uint32_t(fixtfsi(l, h))); }},
      {"f128_to_i64_near_even", [](uint64_t l, uint64_t h) { return fixtfdi(l, h); }},
      {"f128_to_ui32_near_even", [](uint64_t l, uint64_t h) { return int64_t(fixunstfsi(l, h)); }},
      {"f128_to_ui64_near_even", [](uint64_t l, uint64_t h) { return int64_t(fixunstfdi(l, h)); }},
   };
   for (const auto& entry : narrowing) {
      const char* const file = entry.first;
      const auto fn = entry.second;
      REFERENCE_OR_SKIP(file);
      std::size_t bad = 0;
      reference::for_each_line(file, [&](const auto& f, std::size_t) {
         auto a = reference::hex128(f[0]);
         if (uint64_t(fn(a.v[0], a.v[1])) != reference::hex64(f[1]) && bad++ < 3)
            ADD_FAILURE() << file << ": " << f[0] << " gave " << std::hex << fn(a.v[0], a.v[1]);
      });
      EXPECT_EQ(bad, 0u) << file;
   }
}

} // namespace
