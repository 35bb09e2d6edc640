// The results callers rely on, one table per behaviour: NaN propagation and default NaNs,
// signed zeros, overflow and underflow, ties, and the answers for invalid conversions.

#include <softfloat/softfloat.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// Pins exact result bits for arithmetic, square roots and conversions where rounding, NaN handling
// or range limits decide the answer. Tables pair operands with an expected pattern and loop over
// them; cases that fit no table are single expectations. Results are mostly compared as raw words,
// because a floating-point comparison would accept -0 for +0 and reject every NaN. Binary128
// operands are built by the helper here, which takes the high word first and stores it in v[1].
float128_t q(uint64_t hi, uint64_t lo) { return float128_t{{lo, hi}}; }

// The operation is a function pointer, so one table can mix add, sub, mul, div and rem. The text
// in what identifies the row when a check fails.
struct case32 {
   const char* what;
   float32_t (*op)(float32_t, float32_t);
   uint32_t a, b, want;
};

TEST(edge_cases, binary32_two_operand) {
   // Quieting sets bit 22 and keeps sign and payload: 0x7F800001 becomes 0x7FC00001. Invalid
   // operations without a NaN operand give the default NaN 0xFFC00000, whose sign bit is set. The
   // remainder uses the quotient rounded to nearest, ties to even: 5/2 = 2.5 becomes 2 and leaves
   // 5 - 4 = 1, while 7/2 = 3.5 becomes 4 and leaves 7 - 8 = -1.
   const case32 cases[] = {
       {"signalling NaN first is quieted", f32_add, 0x7F800001, 0x3F800000, 0x7FC00001},
       {"quiet NaN second is returned", f32_add, 0x3F800000, 0xFFC12345, 0xFFC12345},
       {"signalling NaN second is quieted", f32_mul, 0x3F800000, 0xFF800002, 0xFFC00002},
       {"first of two NaNs wins (quiet first)", f32_sub, 0x7FC00001, 0x7F800002, 0x7FC00001},
       {"first of two NaNs wins (signalling first)", f32_div, 0x7F800002, 0x7FC00001, 0x7FC00002},
       {"sub keeps the sign of a NaN second operand", f32_sub, 0x3F800000, 0x7FC00003, 0x7FC00003},
       {"inf - inf", f32_sub, 0x7F800000, 0x7F800000, 0xFFC00000},
       {"inf + -inf", f32_add, 0x7F800000, 0xFF800000, 0xFFC00000},
       {"0 * inf", f32_mul, 0x00000000, 0xFF800000, 0xFFC00000},
       {"0 / 0", f32_div, 0x80000000, 0x00000000, 0xFFC00000},
       {"inf / inf", f32_div, 0x7F800000, 0xFF800000, 0xFFC00000},
       {"1 / -0", f32_div, 0x3F800000, 0x80000000, 0xFF800000},
       {"1 + -1 is +0", f32_add, 0x3F800000, 0xBF800000, 0x00000000},
       {"-0 + -0 is -0", f32_add, 0x80000000, 0x80000000, 0x80000000},
       {"-0 - +0 is -0", f32_sub, 0x80000000, 0x00000000, 0x80000000},
       {"-0 + +0 is +0", f32_add, 0x80000000, 0x00000000, 0x00000000},
       {"overflow to +inf", f32_mul, 0x7F7FFFFF, 0x40000000, 0x7F800000},
       {"overflow to -inf", f32_add, 0xFF7FFFFF, 0xFF7FFFFF, 0xFF800000},
       {"1 + half ulp ties to even (down)", f32_add, 0x3F800000, 0x33800000, 0x3F800000},
       {"1+ulp + half ulp ties to even (up)", f32_add, 0x3F800001, 0x33800000, 0x3F800002},
       {"half the smallest subnormal ties to 0", f32_mul, 0x00000001, 0x3F000000, 0x00000000},
       {"1.5 smallest subnormals ties to 2", f32_mul, 0x00000003, 0x3F000000, 0x00000002},
       {"underflow to -0", f32_mul, 0x80800000, 0x00800000, 0x80000000},
       {"subnormal sum is exact", f32_add, 0x00000001, 0x00000001, 0x00000002},
       {"subnormals carry into the normal range", f32_add, 0x007FFFFF, 0x00000001, 0x00800000},
       {"rem: 5 rem 2 ties to the even quotient", f32_rem, 0x40A00000, 0x40000000, 0x3F800000},
       {"rem: 7 rem 2 ties to the even quotient", f32_rem, 0x40E00000, 0x40000000, 0xBF800000},
       {"rem: exact zero keeps the dividend's sign", f32_rem, 0xC0800000, 0x40000000, 0x80000000},
       {"rem by inf", f32_rem, 0x3F800000, 0x7F800000, 0x3F800000},
       {"rem by 0", f32_rem, 0x3F800000, 0x00000000, 0xFFC00000},
       {"rem of inf", f32_rem, 0xFF800000, 0x3F800000, 0xFFC00000},
   };
   // The message calls the operation a second time, but only on failure, since gtest evaluates the
   // streamed text only then.
   for (const auto& c : cases)
      EXPECT_EQ(c.op(float32_t{c.a}, float32_t{c.b}).v, c.want) << c.what << std::hex << ": got " << c.op(float32_t{c.a}, float32_t{c.b}).v;
}

TEST(edge_cases, binary64_two_operand) {
   struct case64 {
      const char* what;
      float64_t (*op)(float64_t, float64_t);
      uint64_t a, b, want;
   };
   // The two additions to the largest finite value straddle the overflow limit. Its ulp is 2^971,
   // so 0x7C90000000000000, which is 2^970, is exactly half an ulp; the tie goes to the even
   // neighbour, which is past the finite range, hence infinity. The addend one pattern lower is
   // under half an ulp and leaves the value unchanged.
   const case64 cases[] = {
       {"0 / 0", f64_div, 0, 0, 0xFFF8000000000000ull},
       {"0 * inf", f64_mul, 0x8000000000000000ull, 0x7FF0000000000000ull, 0xFFF8000000000000ull},
       {"signalling NaN first is quieted", f64_add, 0x7FF0000000000001ull, 0x3FF0000000000000ull, 0x7FF8000000000001ull},
       {"first of two NaNs wins", f64_mul, 0xFFF0000000000005ull, 0x7FF8000000000001ull, 0xFFF8000000000005ull},
       {"overflow", f64_mul, 0x7FEFFFFFFFFFFFFFull, 0x7FEFFFFFFFFFFFFFull, 0x7FF0000000000000ull},
       {"largest finite survives rounding", f64_add, 0x7FEFFFFFFFFFFFFFull, 0x7C8FFFFFFFFFFFFFull, 0x7FEFFFFFFFFFFFFFull},
       {"halfway past the largest finite overflows", f64_add, 0x7FEFFFFFFFFFFFFFull, 0x7C90000000000000ull, 0x7FF0000000000000ull},
       {"1 / 3", f64_div, 0x3FF0000000000000ull, 0x4008000000000000ull, 0x3FD5555555555555ull},
       {"subnormal quotient", f64_div, 0x0010000000000000ull, 0x4000000000000000ull, 0x0008000000000000ull},
       {"cancellation to a subnormal", f64_sub, 0x0010000000000001ull, 0x0010000000000000ull, 0x0000000000000001ull},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.op(float64_t{c.a}, float64_t{c.b}).v, c.want) << c.what << std::hex << ": got " << c.op(float64_t{c.a}, float64_t{c.b}).v;
}

TEST(edge_cases, square_root) {
   EXPECT_EQ(f32_sqrt(float32_t{0xBF800000}).v, 0xFFC00000u);  // sqrt(-1)
   EXPECT_EQ(f32_sqrt(float32_t{0xFF800000}).v, 0xFFC00000u);  // sqrt(-inf)
   // Negative zero is the one negative non-NaN operand that is not invalid, so zero has to be
   // recognised before the sign leads to the default NaN.
   EXPECT_EQ(f32_sqrt(float32_t{0x80000000}).v, 0x80000000u);  // sqrt(-0) = -0
   EXPECT_EQ(f32_sqrt(float32_t{0x7F800000}).v, 0x7F800000u);
   EXPECT_EQ(f32_sqrt(float32_t{0x7F800001}).v, 0x7FC00001u);  // NaN quieted
   EXPECT_EQ(f32_sqrt(float32_t{0x40800000}).v, 0x40000000u);  // 4 -> 2
   // The operand is 2^-149, an odd power, so the root is 2^-74.5 = sqrt(2) * 2^-75. The biased
   // exponent is 127 - 75 = 52, giving 0x1A000000, and 0x3504F3 is the fraction of sqrt(2). The
   // subnormal has to be normalised first to get there.
   EXPECT_EQ(f32_sqrt(float32_t{0x00000001}).v, 0x1A3504F3u);  // smallest subnormal
   EXPECT_EQ(f64_sqrt(float64_t{0x4000000000000000ull}).v, 0x3FF6A09E667F3BCDull);  // sqrt(2)
   EXPECT_EQ(f64_sqrt(float64_t{0xBFF0000000000000ull}).v, 0xFFF8000000000000ull);
   EXPECT_EQ(f128_sqrt(q(0x4001000000000000ull, 0)).v[1], 0x4000000000000000ull);  // 4 -> 2
   EXPECT_EQ(f128_sqrt(q(0xBFFF000000000000ull, 0)).v[1], 0xFFFF800000000000ull);
   EXPECT_EQ(f128_sqrt(q(0x8000000000000000ull, 0)).v[1], 0x8000000000000000ull);
}

TEST(edge_cases, binary128_nans) {
   const float128_t inf = q(0x7FFF000000000000ull, 0), one = q(0x3FFF000000000000ull, 0);
   // inf - inf is invalid and has no NaN operand to pass on, so it yields the default NaN: sign
   // and quiet bit set, low word zero.
   const float128_t dnan = f128_sub(inf, inf);
   EXPECT_EQ(dnan.v[1], 0xFFFF800000000000ull);
   EXPECT_EQ(dnan.v[0], 0u);
   // A signalling NaN whose payload is only in the low word keeps it.
   const float128_t snan = q(0x7FFF000000000000ull, 0x1234);
   // The quiet bit is in the high word and the payload in the low one, so quieting must change
   // v[1] and carry v[0] over unchanged.
   const float128_t r = f128_mul(one, snan);
   EXPECT_EQ(r.v[1], 0x7FFF800000000000ull);
   EXPECT_EQ(r.v[0], 0x1234u);
   // Both operands are signalling NaNs. The first supplies sign and payload, so the result is
   // negative with 7 in the low word, not 0x1234.
   const float128_t r2 = f128_add(q(0xFFFF000000000000ull, 7), snan);
   EXPECT_EQ(r2.v[1], 0xFFFF800000000000ull);
   EXPECT_EQ(r2.v[0], 7u);
   EXPECT_EQ(f128_div(q(0, 0), q(0x8000000000000000ull, 0)).v[1], 0xFFFF800000000000ull);
}

TEST(edge_cases, integer_to_float_rounding) {
   // 2^63 - 1 needs 63 significant bits, more than binary32 or binary64 holds, so it rounds up to
   // 2^63 and the carry raises the exponent.
   EXPECT_EQ(i64_to_f32(INT64_MAX).v, 0x5F000000u);
   EXPECT_EQ(i64_to_f64(INT64_MAX).v, 0x43E0000000000000ull);
   // A power of two, so exact; but its magnitude, 2^63, does not fit in int64_t and has to be
   // formed as an unsigned value.
   EXPECT_EQ(i64_to_f64(INT64_MIN).v, 0xC3E0000000000000ull);
   EXPECT_EQ(ui64_to_f64(UINT64_MAX).v, 0x43F0000000000000ull);
   EXPECT_EQ(ui64_to_f32(UINT64_MAX).v, 0x5F800000u);
   EXPECT_EQ(i32_to_f32(INT32_MIN).v, 0xCF000000u);
   EXPECT_EQ(i32_to_f32(16777217).v, 0x4B800000u);  // 2^24 + 1 ties to even
   // 2^24 + 3 lies midway between 2^24 + 2 and 2^24 + 4, whose last fraction bits are 1 and 0, so
   // the tie goes up.
   EXPECT_EQ(i32_to_f32(16777219).v, 0x4B800002u);  // 2^24 + 3 ties to even (up)
   // Zero has no leading one bit to normalise by, and must come out as +0.
   EXPECT_EQ(ui32_to_f32(0).v, 0u);
   EXPECT_EQ(i64_to_f128(INT64_MIN).v[1], 0xC03E000000000000ull);
   // Binary128 has 113 significant bits, so every 64-bit integer is exact. After the implicit
   // leading one, 63 ones remain: 48 fill the high word's fraction and 15 start the low word,
   // giving 0xFFFE.
   EXPECT_EQ(ui64_to_f128(UINT64_MAX).v[1], 0x403EFFFFFFFFFFFFull);
   EXPECT_EQ(ui64_to_f128(UINT64_MAX).v[0], 0xFFFE000000000000ull);
}

TEST(edge_cases, format_conversions) {
   EXPECT_EQ(f64_to_f32(float64_t{0x7FEFFFFFFFFFFFFFull}).v, 0x7F800000u);
   // The payload bit is too low to survive narrowing. Setting the quiet bit keeps the result a
   // NaN; the remaining fraction is zero and would otherwise read as infinity.
   EXPECT_EQ(f64_to_f32(float64_t{0x7FF0000000000001ull}).v, 0x7FC00000u);
   EXPECT_EQ(f64_to_f32(float64_t{0xFFF8000000000000ull}).v, 0xFFC00000u);
   EXPECT_EQ(f64_to_f32(float64_t{0x3690000000000000ull}).v, 0x00000000u);  // 2^-150 ties to 0
   EXPECT_EQ(f64_to_f32(float64_t{0x3690000000000001ull}).v, 0x00000001u);  // just above: rounds up
   // Widening moves the fraction up by 52 - 23 = 29 bits, so payload 1 becomes 0x20000000 beside
   // the new quiet bit.
   EXPECT_EQ(f32_to_f64(float32_t{0x7F800001}).v, 0x7FF8000020000000ull);
   EXPECT_EQ(f32_to_f64(float32_t{0x80000001}).v, 0xB6A0000000000000ull);  // -2^-149
   const float128_t x = f64_to_f128(float64_t{0x7FF0000000000001ull});
   EXPECT_EQ(x.v[1], 0x7FFF800000000000ull);
   // Here the shift is 112 - 52 = 60 bits, which puts payload 1 at the top of the low word.
   EXPECT_EQ(x.v[0], 0x1000000000000000ull);
   EXPECT_EQ(f128_to_f64(q(0x7FFF000000000000ull, 1)).v, 0x7FF8000000000000ull);
   // The last binary64 fraction bit corresponds to bit 60 of the low word, so 0x08... is half an
   // ulp and 0x18... is one and a half. The first ties down to 0 and the second up to 2.
   EXPECT_EQ(f128_to_f64(q(0x3FFF000000000000ull, 0x0800000000000000ull)).v, 0x3FF0000000000000ull);  // tie, even
   EXPECT_EQ(f128_to_f64(q(0x3FFF000000000000ull, 0x1800000000000000ull)).v, 0x3FF0000000000002ull);  // tie, up
   EXPECT_EQ(f128_to_f32(q(0x7FFE000000000000ull, 0)).v, 0x7F800000u);
}

TEST(edge_cases, invalid_conversions_to_integers) {
   const uint32_t nan32 = 0x7FC00000, inf32 = 0x7F800000, minus_one32 = 0xBF800000;
   // int_fast32_t may be wider than 32 bits. Taking the minimum of int32_t keeps the expected
   // value at -2^31 whatever the width.
   const int_fast32_t i32_invalid = std::numeric_limits<int32_t>::min();
   const int_fast64_t i64_invalid = std::numeric_limits<int64_t>::min();
   EXPECT_EQ(f32_to_i32(float32_t{nan32}, softfloat_round_near_even, false), i32_invalid);
   EXPECT_EQ(f32_to_i32(float32_t{0xFFC00000}, softfloat_round_near_even, false), i32_invalid);
   EXPECT_EQ(f32_to_i32(float32_t{inf32}, softfloat_round_minMag, false), i32_invalid);
   EXPECT_EQ(f32_to_i32(float32_t{0x4F000000}, softfloat_round_minMag, false), i32_invalid);  // 2^31
   // The correct result equals the invalid answer, so the returned value alone does not tell the
   // two apart.
   EXPECT_EQ(f32_to_i32(float32_t{0xCF000000}, softfloat_round_minMag, false), i32_invalid);  // -2^31 is valid
   EXPECT_EQ(f32_to_i64(float32_t{nan32}, softfloat_round_near_even, false), i64_invalid);
   EXPECT_EQ(f32_to_ui32(float32_t{nan32}, softfloat_round_near_even, false), 0xFFFFFFFFu);
   // Truncation leaves -1, which no unsigned type holds. Negative input gives all ones here, not a
   // clamp to 0; the same goes for -inf below.
   EXPECT_EQ(f32_to_ui32(float32_t{minus_one32}, softfloat_round_minMag, false), 0xFFFFFFFFu);
   EXPECT_EQ(f32_to_ui32(float32_t{0x4F800000}, softfloat_round_minMag, false), 0xFFFFFFFFu);  // 2^32
   EXPECT_EQ(f32_to_ui64(float32_t{0xFF800000}, softfloat_round_minMag, false), UINT64_MAX);
   EXPECT_EQ(f32_to_ui64(float32_t{0x5F800000}, softfloat_round_minMag, false), UINT64_MAX);   // 2^64
   // Negative values that round to zero are valid for unsigned results.
   EXPECT_EQ(f32_to_ui32(float32_t{0xBECCCCCD}, softfloat_round_near_even, false), 0u);  // -0.4
   // The range is checked after rounding: -0.6 goes to -1 and is invalid to nearest, but truncates
   // to 0 and is valid on the next line.
   EXPECT_EQ(f32_to_ui32(float32_t{0xBF19999A}, softfloat_round_near_even, false), 0xFFFFFFFFu);  // -0.6
   EXPECT_EQ(f32_to_ui32(float32_t{0xBF19999A}, softfloat_round_minMag, false), 0u);
   EXPECT_EQ(f32_to_ui32(float32_t{0x80000000}, softfloat_round_near_even, false), 0u);
   // Out of range only after rounding.
   EXPECT_EQ(f64_to_i32(float64_t{0x41DFFFFFFFE00000ull}, softfloat_round_near_even, false), i32_invalid);  // 2^31-0.5
   // The same operand truncates to 2^31 - 1, which fits, so the rounding mode alone decides
   // whether the conversion is valid.
   EXPECT_EQ(f64_to_i32(float64_t{0x41DFFFFFFFE00000ull}, softfloat_round_minMag, false), 2147483647);
   // To nearest this becomes -2^31 - 1, out of range. Truncated, or with 0.4 in place of 0.6, it
   // becomes -2^31, which is in range; all three lines expect the same number.
   EXPECT_EQ(f64_to_i32(float64_t{0xC1E0000000133333ull}, softfloat_round_near_even, false), i32_invalid);  // -2^31-0.6
   EXPECT_EQ(f64_to_i32(float64_t{0xC1E0000000133333ull}, softfloat_round_minMag, false), i32_invalid + 0);
   EXPECT_EQ(f64_to_i32(float64_t{0xC1E00000000CCCCDull}, softfloat_round_near_even, false), i32_invalid + 0);  // -2^31-0.4
   EXPECT_EQ(f64_to_ui64(float64_t{0x43F0000000000000ull}, softfloat_round_minMag, false), UINT64_MAX);
   // The largest binary64 value below 2^64 has 53 one bits, so the integer ends in 11 zero bits:
   // 2^64 - 2048.
   EXPECT_EQ(f64_to_ui64(float64_t{0x43EFFFFFFFFFFFFFull}, softfloat_round_minMag, false), 0xFFFFFFFFFFFFF800ull);
   EXPECT_EQ(f64_to_i64(float64_t{0x43E0000000000000ull}, softfloat_round_minMag, false), i64_invalid);
   EXPECT_EQ(f64_to_i64(float64_t{0xC3E0000000000000ull}, softfloat_round_minMag, false), i64_invalid);  // valid
   EXPECT_EQ(f64_to_i64(float64_t{0x7FF0000000000000ull}, softfloat_round_minMag, false), i64_invalid);
   // The _r_minMag forms agree with the mode argument.
   EXPECT_EQ(f64_to_i32_r_minMag(float64_t{0xC00C000000000000ull}, false), -3);  // -3.5
   // -3.5 is a tie between -3 and -4, and -4 is even. The maxMag mode also gives -4, but because
   // it rounds ties away from zero.
   EXPECT_EQ(f64_to_i32(float64_t{0xC00C000000000000ull}, softfloat_round_near_even, false), -4);
   EXPECT_EQ(f64_to_i32(float64_t{0xC00C000000000000ull}, softfloat_round_min, false), -4);
   EXPECT_EQ(f64_to_i32(float64_t{0xC00C000000000000ull}, softfloat_round_max, false), -3);
   EXPECT_EQ(f64_to_i32(float64_t{0xC00C000000000000ull}, softfloat_round_near_maxMag, false), -4);
   // Round to odd picks the odd neighbour of an inexact value, here -3 over -2. Exact values are
   // left alone, so 4 stays even below.
   EXPECT_EQ(f64_to_i32(float64_t{0xC004000000000000ull}, softfloat_round_odd, false), -3);  // -2.5
   EXPECT_EQ(f64_to_i32(float64_t{0xC008000000000000ull}, softfloat_round_odd, false), -3);  // -3 exact
   EXPECT_EQ(f64_to_i32(float64_t{0x4010000000000000ull}, softfloat_round_odd, false), 4);   // 4 exact
}

TEST(edge_cases, binary128_to_integers_round_to_nearest) {
   struct {
      uint64_t hi;
      int64_t want;
   } const cases[] = {
       {0x4000400000000000ull, 2},   // 2.5
       {0x4000599999999999ull, 3}, // about 2.7
       {0xC000400000000000ull, -2},  // -2.5
       {0x4000C00000000000ull, 4},   // 3.5
   };
   // Each value goes through both signed widths. The ties 2.5 and 3.5 go to 2 and 4, so adding a
   // half and truncating would fail on 2.5.
   for (const auto& c : cases) {
      EXPECT_EQ(f128_to_i32(q(c.hi, 0), softfloat_round_near_even, false), c.want) << std::hex << c.hi;
      EXPECT_EQ(f128_to_i64(q(c.hi, 0), softfloat_round_near_even, false), c.want) << std::hex << c.hi;
   }
   EXPECT_EQ(f128_to_ui32(q(0xBFFD99999999999Aull, 0), softfloat_round_near_even, false), 0u);  // -0.4
   EXPECT_EQ(f128_to_ui64(q(0xBFFF000000000000ull, 0), softfloat_round_near_even, false), UINT64_MAX);  // -1
   EXPECT_EQ(f128_to_i32(q(0x7FFF800000000000ull, 0), softfloat_round_near_even, false), INT32_MIN);
   EXPECT_EQ(f128_to_ui32(q(0x7FFF800000000000ull, 0), softfloat_round_near_even, false), 0xFFFFFFFFu);
   EXPECT_EQ(f128_to_i64(q(0x403E000000000000ull, 0), softfloat_round_near_even, false), INT64_MIN);  // 2^63
   // This is exactly 2^64 - 1, a valid result with the same bits as the invalid answer.
   EXPECT_EQ(f128_to_ui64(q(0x403EFFFFFFFFFFFFull, 0xFFFE000000000000ull), softfloat_round_near_even, false), UINT64_MAX);
   // Just below 2^64 but rounding up to it: invalid.
   EXPECT_EQ(f128_to_ui64(q(0x403EFFFFFFFFFFFFull, 0xFFFF000000000000ull), softfloat_round_near_even, false), UINT64_MAX);
   // The operand is 2^64 - 0.5. Truncation gives the valid 2^64 - 1, whereas to nearest it ties up
   // to 2^64 and is out of range.
   EXPECT_EQ(f128_to_ui64(q(0x403EFFFFFFFFFFFFull, 0xFFFF000000000000ull), softfloat_round_minMag, false), UINT64_MAX);
   // Clearing the units bit gives exactly 2^64 - 2, which differs from the all-ones invalid answer
   // and so shows that large values really are converted.
   EXPECT_EQ(f128_to_ui64(q(0x403EFFFFFFFFFFFFull, 0xFFFC000000000000ull), softfloat_round_near_even, false), UINT64_MAX - 1);
}

TEST(edge_cases, round_to_int_modes) {
   // Operands: 2.5, -2.5, 0.5, -0.5, 0.2, -0.2, 3.5, -0.0
   const uint32_t in[] = {0x40200000, 0xC0200000, 0x3F000000, 0xBF000000, 0x3E4CCCCD, 0xBE4CCCCD, 0x40600000, 0x80000000};
   // want[i] belongs to in[i], so the two arrays must keep the same order and length. Results that
   // round to zero keep the operand's sign: -0.5 becomes 0x80000000, not 0.
   struct {
      uint_fast8_t mode;
      uint32_t want[8];
   } const rows[] = {
       {softfloat_round_near_even, {0x40000000, 0xC0000000, 0x00000000, 0x80000000, 0x00000000, 0x80000000, 0x40800000, 0x80000000}},
       {softfloat_round_near_maxMag, {0x40400000, 0xC0400000, 0x3F800000, 0xBF800000, 0x00000000, 0x80000000, 0x40800000, 0x80000000}},
       {softfloat_round_minMag, {0x40000000, 0xC0000000, 0x00000000, 0x80000000, 0x00000000, 0x80000000, 0x40400000, 0x80000000}},
       {softfloat_round_min, {0x40000000, 0xC0400000, 0x00000000, 0xBF800000, 0x00000000, 0xBF800000, 0x40400000, 0x80000000}},
       {softfloat_round_max, {0x40400000, 0xC0000000, 0x3F800000, 0x80000000, 0x3F800000, 0x80000000, 0x40800000, 0x80000000}},
       {softfloat_round_odd, {0x40400000, 0xC0400000, 0x3F800000, 0xBF800000, 0x3F800000, 0xBF800000, 0x40400000, 0x80000000}},
   };
   for (const auto& row : rows) {
      for (int i = 0; i < 8; ++i) {
         EXPECT_EQ(f32_roundToInt(float32_t{in[i]}, row.mode, false).v, row.want[i])
             << "mode " << int(row.mode) << std::hex << " of " << in[i];
         // The same values widened give the same results in the wider formats.
         const float64_t wide = f32_to_f64(float32_t{in[i]});
         // Widening is exact, so the binary32 expectation can be widened too, with no separate
         // tables. This call passes true as its last argument where the others pass false; the
         // value must not depend on it.
         EXPECT_EQ(f64_roundToInt(wide, row.mode, true).v, f32_to_f64(float32_t{row.want[i]}).v)
             << "mode " << int(row.mode) << std::hex << " of " << in[i];
         const float128_t wider = f32_to_f128(float32_t{in[i]});
         const float128_t want128 = f32_to_f128(float32_t{row.want[i]});
         const float128_t got128 = f128_roundToInt(wider, row.mode, false);
         // Both words are compared directly, because f128_eq would treat -0 and +0 as equal and
         // miss a lost sign.
         EXPECT_TRUE(got128.v[0] == want128.v[0] && got128.v[1] == want128.v[1])
             << "mode " << int(row.mode) << std::hex << " of " << in[i];
      }
   }
   EXPECT_EQ(f32_roundToInt(float32_t{0x7F800001}, softfloat_round_near_even, false).v, 0x7FC00001u);
   EXPECT_EQ(f32_roundToInt(float32_t{0xFF800000}, softfloat_round_near_even, false).v, 0xFF800000u);
   // From 2^23 upwards the binary32 ulp is at least 1, so there are no fraction bits to round and
   // the value must be returned unchanged in every mode.
   EXPECT_EQ(f32_roundToInt(float32_t{0x4B000001}, softfloat_round_min, false).v, 0x4B000001u);  // 2^23 + 1
   // A tie between 2^23 - 1, which is odd, and 2^23. Rounding up overflows the all-ones fraction,
   // and the carry has to move into the exponent.
   EXPECT_EQ(f32_roundToInt(float32_t{0x4AFFFFFF}, softfloat_round_near_even, false).v, 0x4B000000u);  // 2^23 - 0.5
}

}  // namespace
