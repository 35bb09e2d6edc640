// binary32 and binary64 operations against the host processor's SSE results on random samples
// weighted toward the hard cases. Where an operand is a NaN the host compiler may swap the
// operands of commutative instructions, so those cases are checked against the NaN rule instead.

#include <softfloat/softfloat.hpp>

#include "samples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Draws random operand bit patterns from fixed seeds, runs them through the softfloat functions
// and compares the result bits with what the host computes for the same operands. Operands pass
// through launder before the host arithmetic, so the work is done at run time. Where a NaN goes
// in, most tests take the expected bits from a rule instead of the host, while the integer
// conversions skip NaNs. The two-operand tests walk tables that pair a soft function with its host
// counterpart; the other tests name their functions directly. Comparisons of floating-point
// results are on bits, so the sign of zero and the payload of a NaN count.
constexpr int kSamples = 200000;

// The host's results, computed where the compiler cannot fold or reorder them.
template <typename T>
T launder(T x) {
   // The empty assembly claims to read and rewrite x in an SSE register, so the compiler can
   // assume nothing about the value afterwards. Without it, a constant could be folded at compile
   // time or an operation merged with its neighbours.
   __asm__ volatile("" : "+x"(x));
   return x;
}

// Call this only when at least one operand is a NaN. The first operand wins if it is a NaN, even
// when both are; setting bit 22 then makes it quiet and leaves the rest of the payload alone. For
// example a = 0x7F800001 gives 0x7FC00001 whatever b holds.
uint32_t expected_nan32(uint32_t a, uint32_t b) {
   const bool a_nan = (a & 0x7FFFFFFF) > 0x7F800000;
   return (a_nan ? a : b) | 0x00400000;
}
// The same rule for binary64, where the quiet bit is bit 51.
uint64_t expected_nan64(uint64_t a, uint64_t b) {
   const bool a_nan = (a & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull;
   return (a_nan ? a : b) | 0x0008000000000000ull;
}

// The name does more than label failures: the test compares it with "rem" to choose the remainder
// corrections, so renaming that entry would switch them off.
struct op32 {
   const char* name;
   float32_t (*soft)(float32_t, float32_t);
   float (*host)(float, float);
};
struct op64 {
   const char* name;
   float64_t (*soft)(float64_t, float64_t);
   double (*host)(double, double);
};

// The lambdas capture nothing, which lets them convert to the plain function pointers in op32. The
// remainder is the IEEE one, with the quotient rounded to nearest, and not fmod: 5 rem 3 is -1,
// since 5/3 rounds to 2.
const op32 ops32[] = {
    {"add", f32_add, [](float a, float b) { return launder(launder(a) + launder(b)); }},
    {"sub", f32_sub, [](float a, float b) { return launder(launder(a) - launder(b)); }},
    {"mul", f32_mul, [](float a, float b) { return launder(launder(a) * launder(b)); }},
    {"div", f32_div, [](float a, float b) { return launder(launder(a) / launder(b)); }},
    {"rem", f32_rem, [](float a, float b) { return std::remainder(launder(a), launder(b)); }},
};
const op64 ops64[] = {
    {"add", f64_add, [](double a, double b) { return launder(launder(a) + launder(b)); }},
    {"sub", f64_sub, [](double a, double b) { return launder(launder(a) - launder(b)); }},
    {"mul", f64_mul, [](double a, double b) { return launder(launder(a) * launder(b)); }},
    {"div", f64_div, [](double a, double b) { return launder(launder(a) / launder(b)); }},
    {"rem", f64_rem, [](double a, double b) { return std::remainder(launder(a), launder(b)); }},
};

// With the sign masked off, 0x7F800000 is infinity and every larger pattern is a NaN, so one
// integer comparison decides it without touching the floating-point unit.
bool is_nan32(uint32_t u) { return (u & 0x7FFFFFFF) > 0x7F800000; }
bool is_nan64(uint64_t u) { return (u & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }

TEST(host_arithmetic, binary32_two_operand) {
   for (const auto& op : ops32) {
      // Built anew with the same seed for each operation, so all five see the same operand pairs
      // and a failing pair can be tried on the others.
      samples::pattern_source src(8, 23, 11);
      for (int i = 0; i < kSamples; ++i) {
         // Patterns from next() fit in 32 bits, but next_near() can step below zero in 64-bit
         // arithmetic. The cast wraps that back: x = 0 with a step of -2 gives y = 0xFFFFFFFE,
         // which is a NaN and takes the rule's branch below.
         const uint32_t x = uint32_t(src.next()), y = uint32_t(src.next_near(x));
         const uint32_t got = op.soft(float32_t{x}, float32_t{y}).v;
         uint32_t want;
         if (is_nan32(x) || is_nan32(y)) want = expected_nan32(x, y);
         else want = samples::from_float(op.host(samples::as_float(float32_t{x}), samples::as_float(float32_t{y}))).v;
         // The C library's remainder gives a NaN of its own choosing for invalid operands.
         if (std::string_view(op.name) == "rem" && is_nan32(want) && !is_nan32(x) && !is_nan32(y)) want = 0xFFC00000;
         // An exact zero remainder has the sign of the dividend; the C library does not always say so.
         if (std::string_view(op.name) == "rem" && (want << 1) == 0) want = x & 0x80000000;
         // A mismatch leaves the whole test at once, so the first failing pair is printed in
         // hexadecimal and later operations are not run.
         ASSERT_EQ(got, want) << op.name << std::hex << " " << x << " " << y;
      }
   }
}

TEST(host_arithmetic, binary64_two_operand) {
   for (const auto& op : ops64) {
      samples::pattern_source src(11, 52, 12);
      for (int i = 0; i < kSamples; ++i) {
         const uint64_t x = src.next(), y = src.next_near(x);
         const uint64_t got = op.soft(float64_t{x}, float64_t{y}).v;
         uint64_t want;
         if (is_nan64(x) || is_nan64(y)) want = expected_nan64(x, y);
         else want = samples::from_double(op.host(samples::as_double(float64_t{x}), samples::as_double(float64_t{y}))).v;
         // With no NaN going in, a NaN remainder means an infinite dividend or a zero divisor. The
         // expected value is then fixed to the negative quiet NaN with an otherwise empty payload.
         if (std::string_view(op.name) == "rem" && is_nan64(want) && !is_nan64(x) && !is_nan64(y))
            want = 0xFFF8000000000000ull;
         // Shifting out the sign bit leaves zero for +0 and -0 alone, so this catches both and
         // puts the dividend's sign on the expected zero. For example -6 rem 3 must give -0.
         if (std::string_view(op.name) == "rem" && (want << 1) == 0) want = x & 0x8000000000000000ull;
         ASSERT_EQ(got, want) << op.name << std::hex << " " << x << " " << y;
      }
   }
}

// Operands of nearly equal magnitude: the cancellation and rounding-carry paths.
TEST(host_arithmetic, close_operands) {
   samples::pattern_source src(11, 52, 13);
   for (int i = 0; i < kSamples; ++i) {
      // The mask clears the sign and the lowest exponent bit. The exponent field is therefore at
      // most 0x7FE, so x is never an infinity or a NaN.
      const uint64_t x = src.next() & 0x7FEFFFFFFFFFFFFFull;
      // Moves x by -32 to +31 units in the last place, then flips the sign half of the time so
      // that both add and sub reach cancellation. The integer step may cross into the next
      // exponent, which is wanted.
      const uint64_t y = (x + src.rng()() % 64 - 32) ^ ((src.rng()() & 1) << 63);
      // y can still be a NaN: x = 0 minus 1 wraps to all ones, and the largest finite x plus 2
      // passes infinity. Such pairs are left to the two-operand test.
      if (is_nan64(x) || is_nan64(y)) continue;
      const double a = samples::as_double(float64_t{x}), b = samples::as_double(float64_t{y});
      ASSERT_EQ(f64_add(float64_t{x}, float64_t{y}).v, samples::from_double(launder(launder(a) + launder(b))).v)
          << std::hex << x << " " << y;
      ASSERT_EQ(f64_sub(float64_t{x}, float64_t{y}).v, samples::from_double(launder(launder(a) - launder(b))).v)
          << std::hex << x << " " << y;
      ASSERT_EQ(f64_div(float64_t{x}, float64_t{y}).v, samples::from_double(launder(launder(a) / launder(b))).v)
          << std::hex << x << " " << y;
   }
}

// Only NaN inputs use the quieting rule. Negative inputs go to the host like the rest, so its NaN
// for an invalid root is the expected value, and -0 must stay -0.
TEST(host_arithmetic, square_root) {
   samples::pattern_source src32(8, 23, 14), src64(11, 52, 15);
   for (int i = 0; i < kSamples; ++i) {
      const uint32_t x = uint32_t(src32.next());
      const uint32_t want32 =
          is_nan32(x) ? (x | 0x00400000) : samples::from_float(std::sqrt(launder(samples::as_float(float32_t{x})))).v;
      ASSERT_EQ(f32_sqrt(float32_t{x}).v, want32) << std::hex << x;
      const uint64_t y = src64.next();
      const uint64_t want64 = is_nan64(y) ? (y | 0x0008000000000000ull)
                                          : samples::from_double(std::sqrt(launder(samples::as_double(float64_t{y})))).v;
      ASSERT_EQ(f64_sqrt(float64_t{y}).v, want64) << std::hex << y;
   }
}

TEST(host_arithmetic, format_conversions) {
   samples::pattern_source src32(8, 23, 16), src64(11, 52, 17);
   for (int i = 0; i < kSamples; ++i) {
      // The SSE conversions quiet NaNs and keep their payload's top bits, as this library does.
      const uint32_t x = uint32_t(src32.next());
      // Widening is exact for numbers, and NaN payloads move up by 29 bits: 0x7F800001 becomes
      // 0x7FF8000020000000.
      ASSERT_EQ(f32_to_f64(float32_t{x}).v, samples::from_double(double(launder(samples::as_float(float32_t{x})))).v)
          << std::hex << x;
      const uint64_t y = src64.next();
      // Narrowing has to round, overflow to infinity and produce subnormals, so the host's default
      // round-to-nearest-even mode is part of what is expected here.
      ASSERT_EQ(f64_to_f32(float64_t{y}).v, samples::from_float(float(launder(samples::as_double(float64_t{y})))).v)
          << std::hex << y;
   }
}

TEST(host_arithmetic, from_integers) {
   std::mt19937_64 rng(18);
   for (int i = 0; i < kSamples; ++i) {
      // Random widths, so every rounding position is reached.
      const uint64_t u = rng() >> (rng() % 64);
      // The shift is made on the signed value, so it copies the sign bit down and small negative
      // numbers turn up as often as small positive ones.
      const int64_t s = int64_t(rng()) >> (rng() % 64);
      // The 32-bit cases keep the low halves of the same two numbers.
      const uint32_t u32 = uint32_t(u), s32_bits = uint32_t(s);
      const int32_t s32 = int32_t(s32_bits);
      // The casts go straight from integer to float. A detour through double would round a wide
      // 64-bit value twice and could expect the wrong last bit.
      ASSERT_EQ(ui64_to_f32(u).v, samples::from_float(float(launder(u))).v) << u;
      ASSERT_EQ(ui64_to_f64(u).v, samples::from_double(double(launder(u))).v) << u;
      ASSERT_EQ(i64_to_f32(s).v, samples::from_float(float(launder(s))).v) << s;
      ASSERT_EQ(i64_to_f64(s).v, samples::from_double(double(launder(s))).v) << s;
      ASSERT_EQ(ui32_to_f32(u32).v, samples::from_float(float(launder(u32))).v) << u32;
      ASSERT_EQ(ui32_to_f64(u32).v, samples::from_double(double(launder(u32))).v) << u32;
      ASSERT_EQ(i32_to_f32(s32).v, samples::from_float(float(launder(s32))).v) << s32;
      ASSERT_EQ(i32_to_f64(s32).v, samples::from_double(double(launder(s32))).v) << s32;
   }
}

// In-range conversions to integers agree with the C library's rounding followed by an exact
// cast; the out-of-range and NaN answers are pinned in edge_cases.cpp.
template <typename Int, typename Fl>
bool fits(Fl r) {
   // r is integral here; compare against the exact powers of two that bound Int.
   constexpr int bits = std::numeric_limits<Int>::digits;  // 31, 32, 63 or 64
   // The bound is the power of two just above the maximum because the maximum itself may not be
   // representable: 2^63 - 1 as a double rounds to 2^63. Hence the strict comparison with limit
   // below.
   const Fl limit = std::ldexp(Fl(1), bits);
   // The lower bound is included, as -2^31 is a valid int32_t. For unsigned types -0 passes too,
   // since it compares equal to 0, so -0.5 truncated is checked and must give 0.
   const Fl low = std::numeric_limits<Int>::is_signed ? -limit : Fl(0);
   return r >= low && r < limit;
}

template <typename Fl, typename Soft, typename Int, typename Conv>
void check_to_int(Soft a, Fl x, Conv conv, const char* what) {
   // Expected roundings of the same x, worked out by the C library. For 2.5 they are 2, 2, 2, 3
   // and 3 in this order; nearbyint relies on the host being in its default nearest-even mode.
   const std::pair<uint_fast8_t, Fl> modes[] = {
       {softfloat_round_near_even, std::nearbyint(x)}, {softfloat_round_minMag, std::trunc(x)},
       {softfloat_round_min, std::floor(x)},          {softfloat_round_max, std::ceil(x)},
       {softfloat_round_near_maxMag, std::round(x)},
   };
   for (const auto& [mode, r] : modes) {
      // The range test is on the rounded value, so one x can be checked in some modes and skipped
      // in others: 4294967295.5 fits uint32_t rounded down but not up. The skip also keeps the
      // cast Int(r) defined.
      if (std::isnan(x) || !fits<Int>(r)) continue;
      ASSERT_EQ(Int(conv(a, mode, false)), Int(r)) << what << " mode " << int(mode) << " " << x;
   }
}

TEST(host_arithmetic, to_integers) {
   samples::pattern_source src32(8, 23, 19), src64(11, 52, 20);
   std::mt19937_64 rng(21);
   for (int i = 0; i < kSamples / 4; ++i) {
      // Values near the integer range, not only tiny or huge ones.
      uint32_t x = uint32_t(src32.next());
      // Odd rounds keep the sign and fraction but draw an exponent from 0 to 65, so magnitudes run
      // from 1 to just under 2^66 and fall on both sides of the 2^31, 2^32, 2^63 and 2^64 limits.
      if (i % 2) x = (x & 0x807FFFFF) | (uint32_t(127 + rng() % 66) << 23);
      const float32_t a{x};
      const float fx = samples::as_float(a);
      check_to_int<float, float32_t, int32_t>(a, fx, f32_to_i32, "f32_to_i32");
      check_to_int<float, float32_t, uint32_t>(a, fx, f32_to_ui32, "f32_to_ui32");
      check_to_int<float, float32_t, int64_t>(a, fx, f32_to_i64, "f32_to_i64");
      check_to_int<float, float32_t, uint64_t>(a, fx, f32_to_ui64, "f32_to_ui64");
      uint64_t y = src64.next();
      // The same replacement for binary64, with bias 1023 and a 52-bit fraction.
      if (i % 2) y = (y & 0x800FFFFFFFFFFFFFull) | (uint64_t(1023 + rng() % 66) << 52);
      const float64_t b{y};
      const double fy = samples::as_double(b);
      check_to_int<double, float64_t, int32_t>(b, fy, f64_to_i32, "f64_to_i32");
      check_to_int<double, float64_t, uint32_t>(b, fy, f64_to_ui32, "f64_to_ui32");
      check_to_int<double, float64_t, int64_t>(b, fy, f64_to_i64, "f64_to_i64");
      check_to_int<double, float64_t, uint64_t>(b, fy, f64_to_ui64, "f64_to_ui64");
   }
}

// Rounding to integral values against the C library, on a large random sample (the whole
// binary32 range is covered by the exhaustive check among the benchmarks).
TEST(host_arithmetic, round_to_int) {
   samples::pattern_source src32(8, 23, 22), src64(11, 52, 23);
   for (int i = 0; i < kSamples; ++i) {
      const uint32_t x = uint32_t(src32.next());
      const float fx = samples::as_float(float32_t{x});
      const uint64_t y = src64.next();
      const double fy = samples::as_double(float64_t{y});
      // Bits are compared, so the sign of a zero result matters: -0.25 rounded up must give -0,
      // not +0.
      if (!is_nan32(x)) {
         ASSERT_EQ(f32_roundToInt(float32_t{x}, softfloat_round_near_even, false).v, samples::from_float(std::nearbyint(fx)).v) << std::hex << x;
         ASSERT_EQ(f32_roundToInt(float32_t{x}, softfloat_round_minMag, false).v, samples::from_float(std::trunc(fx)).v) << std::hex << x;
         ASSERT_EQ(f32_roundToInt(float32_t{x}, softfloat_round_min, false).v, samples::from_float(std::floor(fx)).v) << std::hex << x;
         ASSERT_EQ(f32_roundToInt(float32_t{x}, softfloat_round_max, false).v, samples::from_float(std::ceil(fx)).v) << std::hex << x;
         ASSERT_EQ(f32_roundToInt(float32_t{x}, softfloat_round_near_maxMag, false).v, samples::from_float(std::round(fx)).v) << std::hex << x;
      } else {
         // A NaN comes back as itself with the quiet bit set. One mode stands for all here, and
         // the binary64 branch below uses a different one.
         ASSERT_EQ(f32_roundToInt(float32_t{x}, softfloat_round_min, false).v, x | 0x00400000) << std::hex << x;
      }
      if (!is_nan64(y)) {
         ASSERT_EQ(f64_roundToInt(float64_t{y}, softfloat_round_near_even, false).v, samples::from_double(std::nearbyint(fy)).v) << std::hex << y;
         ASSERT_EQ(f64_roundToInt(float64_t{y}, softfloat_round_minMag, false).v, samples::from_double(std::trunc(fy)).v) << std::hex << y;
         ASSERT_EQ(f64_roundToInt(float64_t{y}, softfloat_round_min, false).v, samples::from_double(std::floor(fy)).v) << std::hex << y;
         ASSERT_EQ(f64_roundToInt(float64_t{y}, softfloat_round_max, false).v, samples::from_double(std::ceil(fy)).v) << std::hex << y;
         ASSERT_EQ(f64_roundToInt(float64_t{y}, softfloat_round_near_maxMag, false).v, samples::from_double(std::round(fy)).v) << std::hex << y;
      } else {
         ASSERT_EQ(f64_roundToInt(float64_t{y}, softfloat_round_max, false).v, y | 0x0008000000000000ull) << std::hex << y;
      }
   }
}

}  // namespace
