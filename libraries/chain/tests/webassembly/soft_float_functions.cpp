// The soft-float host functions: their own rules case by case, and the arithmetic, rounding
// and conversions against the reference results.

#include <korvo/chain/webassembly/soft_float_functions.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/vm/softfloat_wrappers.hpp>

#include <gtest/gtest.h>

#include "../../../softfloat/tests/reference_file.hpp"

#include <bit>
#include <string>

namespace {

using namespace korvo::chain::webassembly::soft_float;

// Passes floats to the host functions as bit patterns and compares the patterns that come back,
// because a float comparison would hide the sign of a zero and could never match a NaN.
// Hand-picked operands cover min and max, signs, comparisons, rounding and the refusals of the
// truncations. The last test reads operands and expected results from reference files through
// check_binary and check_unary, which count the mismatches of a file but print only the first
// three.
uint32_t b32(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t b64(double d) { return std::bit_cast<uint64_t>(d); }

// Turns only wasm_execution_error into text. An exception of another type leaves the function and
// fails the test that called it.
template <typename F>
std::string failure_of(F&& f) {
   try {
      f();
   } catch (const korvo::chain::wasm_execution_error& e) {
      return e.top_message();
   }
   return "";
}

TEST(soft_float_functions, min_and_max) {
   // The first pattern is a signaling NaN: exponent all ones, quiet bit clear, fraction not zero.
   // The second is a quiet NaN with the sign bit set and 0x123 in the fraction. A result replaced
   // by a default NaN would differ from both.
   const uint32_t snan = 0x7FA00001u, neg_nan = 0xFFC00123u;
   EXPECT_EQ(_korvo_f32_min(snan, b32(1)), snan) << "a NaN first operand comes back bit for bit";
   EXPECT_EQ(_korvo_f32_max(b32(1), neg_nan), neg_nan);
   // The two zeros compare equal, so an ordinary less-than cannot choose between them and the sign
   // bit has to: min gives 0x80000000, max gives 0.
   EXPECT_EQ(_korvo_f32_min(b32(0.0f), b32(-0.0f)), b32(-0.0f));
   EXPECT_EQ(_korvo_f32_max(b32(-0.0f), b32(0.0f)), b32(0.0f));
   EXPECT_EQ(_korvo_f64_min(b64(2), b64(-3)), b64(-3));
   EXPECT_EQ(_korvo_f64_max(b64(2), b64(3)), b64(3));
   EXPECT_EQ(_korvo_f64_min(0x7FF0000000000001ull, b64(1)), 0x7FF0000000000001ull);
}

TEST(soft_float_functions, sign_bits_and_comparisons) {
   // The sign is read from the sign bit, not from a comparison with zero: -0.0 is not less than
   // zero, yet it makes 3 negative.
   EXPECT_EQ(_korvo_f32_copysign(b32(3), b32(-0.0f)), b32(-3));
   EXPECT_EQ(_korvo_f64_copysign(b64(-3), b64(1)), b64(3));
   // Clearing the top bit is all that abs does, even to a NaN.
   EXPECT_EQ(_korvo_f32_abs(0xFFC00000u), 0x7FC00000u);
   EXPECT_EQ(_korvo_f64_neg(b64(0)), b64(-0.0));
   // A NaN is unordered, so each comparison with it gives 0 except ne, which gives 1 even for a
   // NaN against itself.
   const uint32_t nan = 0x7FC00000u;
   struct case_t {
      int32_t (*fn)(uint32_t, uint32_t);
      const char* name;
      uint32_t a, b;
      int32_t expected;
   } cases[] = {
      {_korvo_f32_eq, "eq NaN", nan, nan, 0}, {_korvo_f32_ne, "ne NaN", nan, nan, 1},
      {_korvo_f32_lt, "lt NaN", nan, b32(1), 0}, {_korvo_f32_le, "le NaN", b32(1), nan, 0},
      {_korvo_f32_gt, "gt NaN", nan, b32(1), 0}, {_korvo_f32_ge, "ge NaN", b32(1), nan, 0},
      {_korvo_f32_gt, "gt 2 1", b32(2), b32(1), 1}, {_korvo_f32_ge, "ge 1 1", b32(1), b32(1), 1},
      {_korvo_f32_eq, "eq -0 +0", b32(-0.0f), b32(0.0f), 1}, {_korvo_f32_lt, "lt 1 2", b32(1), b32(2), 1},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.fn(c.a, c.b), c.expected) << c.name;
   EXPECT_EQ(_korvo_f64_gt(0x7FF8000000000000ull, b64(1)), 0);
   EXPECT_EQ(_korvo_f64_ge(b64(2), b64(1)), 1);
}

TEST(soft_float_functions, rounding_edges) {
   // A result of zero keeps the sign of the operand, so the expected bits here are 0x80000000 and
   // not 0.
   EXPECT_EQ(_korvo_f32_ceil(b32(-0.5f)), b32(-0.0f));
   EXPECT_EQ(_korvo_f32_floor(b32(0.5f)), b32(0.0f));
   EXPECT_EQ(_korvo_f32_floor(b32(-0.5f)), b32(-1.0f));
   EXPECT_EQ(_korvo_f64_ceil(b64(0.25)), b64(1.0));
   EXPECT_EQ(_korvo_f64_floor(b64(-0.0)), b64(-0.0));
   // 2.5 lies halfway between 2 and 3, and the tie goes to the even neighbour.
   EXPECT_EQ(_korvo_f32_nearest(b32(2.5f)), b32(2.0f));
   EXPECT_EQ(_korvo_f64_nearest(b64(-0.4)), b64(-0.0));
   EXPECT_EQ(_korvo_f64_trunc(b64(-1.9)), b64(-1.0));
}

// A NaN is reported as unrepresentable, and a number outside the target range, infinity included,
// as overflow. The signed lower bound is checked before the fraction is cut off: -2147483648.5 is
// refused although it would truncate to INT32_MIN. The unsigned bound lies at -1, which is
// refused, while -0.9 passes and gives 0.
TEST(soft_float_functions, truncations_refuse_nan_and_out_of_range) {
   struct case_t {
      std::function<void()> call;
      const char* expected;
   } cases[] = {
      {[] { _korvo_f32_trunc_i32s(0x7FC00000u); }, "Error, f32.convert_s/i32 unrepresentable"},
      {[] { _korvo_f32_trunc_i32s(b32(2147483648.0f)); }, "Error, f32.convert_s/i32 overflow"},
      {[] { _korvo_f64_trunc_i32s(b64(-2147483648.5)); }, "Error, f64.convert_s/i32 overflow"},
      {[] { _korvo_f32_trunc_i32u(b32(-1.0f)); }, "Error, f32.convert_u/i32 overflow"},
      {[] { _korvo_f64_trunc_i32u(0xFFF8000000000000ull); }, "Error, f64.convert_u/i32 unrepresentable"},
      {[] { _korvo_f32_trunc_i64s(0xFF800000u); }, "Error, f32.convert_s/i64 overflow"},
      {[] { _korvo_f64_trunc_i64s(b64(9223372036854775808.0)); }, "Error, f64.convert_s/i64 overflow"},
      {[] { _korvo_f32_trunc_i64u(b32(18446744073709551616.0f)); }, "Error, f32.convert_u/i64 overflow"},
      {[] { _korvo_f64_trunc_i64u(b64(-1.0)); }, "Error, f64.convert_u/i64 overflow"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(failure_of(c.call), c.expected);
   // The lower limit itself is accepted.
   EXPECT_EQ(_korvo_f64_trunc_i32s(b64(-2147483648.0)), INT32_MIN);
   EXPECT_EQ(_korvo_f32_trunc_i32u(b32(-0.9f)), 0u);
   EXPECT_EQ(_korvo_f64_trunc_i64s(b64(-2.7)), -2);
   // This operand is 2^64 - 2048, the largest double below 2^64; the next double is 2^64 and would
   // overflow.
   EXPECT_EQ(_korvo_f64_trunc_i64u(b64(18446744073709549568.0)), 18446744073709549568ull);
   EXPECT_EQ(_korvo_f32_trunc_i32s(b32(2.999f)), 2);
}

// The operand width picks the NaN test, and if constexpr drops the other branch, so each
// instantiation calls only the test for its own width.
template <typename Bits>
bool nan_bits(Bits b) {
   if constexpr (sizeof(Bits) == 4)
      return korvo::vm::is_nan32(b);
   else
      return korvo::vm::is_nan64(b);
}

// A line holds two operands and the expected result in hex. Both results are cast to Bits, which
// lets the comparisons, returning int32_t, share this check with the arithmetic.
template <typename Bits, typename Fn>
void check_binary(const char* file, Fn fn) {
   std::size_t bad = 0;
   std::size_t n = reference::for_each_line(file, [&](const auto& f, std::size_t) {
      Bits a = Bits(reference::hex64(f[0])), b = Bits(reference::hex64(f[1]));
      // The increment stands to the right of && and so runs on mismatches only. It goes on
      // counting past three, while the printed failures stop there.
      if (Bits(fn(a, b)) != Bits(reference::hex64(f[2])) && bad++ < 3)
         ADD_FAILURE() << file << ": " << f[0] << " " << f[1];
   });
   // Without this check a file with no lines would pass, having no mismatches.
   EXPECT_GT(n, 0u) << file;
   EXPECT_EQ(bad, 0u) << file;
}

// Rounding results are compared on non-NaN inputs: these functions return NaNs unchanged.
template <typename Bits, typename Fn>
void check_unary(const char* file, Fn fn, bool skip_nan) {
   std::size_t bad = 0;
   reference::for_each_line(file, [&](const auto& f, std::size_t) {
      Bits a = Bits(reference::hex64(f[0]));
      if (skip_nan && nan_bits(a))
         return;
      // The full 64 bits are compared, not a value narrowed to Bits, because a conversion can give
      // a wider result than its operand: f32_to_f64 reads 32 bits and yields 64.
      if (uint64_t(fn(a)) != reference::hex64(f[1]) && bad++ < 3)
         ADD_FAILURE() << file << ": " << f[0];
   });
   EXPECT_EQ(bad, 0u) << file;
}

TEST(soft_float_functions, match_the_reference_results) {
   for (const char* file : {"f32_add", "f64_add", "f32_roundToInt_near_even", "f64_roundToInt_min", "i64_to_f32"})
      REFERENCE_OR_SKIP(file);
   check_binary<uint32_t>("f32_add", _korvo_f32_add);
   check_binary<uint32_t>("f32_sub", _korvo_f32_sub);
   check_binary<uint32_t>("f32_mul", _korvo_f32_mul);
   check_binary<uint32_t>("f32_div", _korvo_f32_div);
   check_binary<uint64_t>("f64_add", _korvo_f64_add);
   check_binary<uint64_t>("f64_sub", _korvo_f64_sub);
   check_binary<uint64_t>("f64_mul", _korvo_f64_mul);
   check_binary<uint64_t>("f64_div", _korvo_f64_div);
   check_binary<uint32_t>("f32_lt", _korvo_f32_lt);
   check_binary<uint64_t>("f64_le", _korvo_f64_le);
   check_binary<uint64_t>("f64_eq", _korvo_f64_eq);
   // Square roots and width changes have to match the reference for NaN operands too; only the
   // roundings below skip them.
   check_unary<uint32_t>("f32_sqrt", _korvo_f32_sqrt, false);
   check_unary<uint64_t>("f64_sqrt", _korvo_f64_sqrt, false);
   check_unary<uint32_t>("f32_to_f64", _korvo_f32_promote, false);
   check_unary<uint64_t>("f64_to_f32", _korvo_f64_demote, false);
   check_unary<uint32_t>("f32_roundToInt_near_even", _korvo_f32_nearest, true);
   check_unary<uint64_t>("f64_roundToInt_near_even", _korvo_f64_nearest, true);
   // In the reference names minMag rounds toward zero, min toward negative infinity and max toward
   // positive infinity, hence the pairing with trunc, floor and ceil.
   check_unary<uint32_t>("f32_roundToInt_minMag", _korvo_f32_trunc, true);
   check_unary<uint64_t>("f64_roundToInt_minMag", _korvo_f64_trunc, true);
   check_unary<uint32_t>("f32_roundToInt_min", _korvo_f32_floor, true);
   check_unary<uint64_t>("f64_roundToInt_min", _korvo_f64_floor, true);
   check_unary<uint32_t>("f32_roundToInt_max", _korvo_f32_ceil, true);
   check_unary<uint64_t>("f64_roundToInt_max", _korvo_f64_ceil, true);
   // The files hold integers as raw bits, so signed operands are cast first: 64 one bits mean -1
   // here, but 18446744073709551615 for ui64_to_f64 below.
   check_unary<uint64_t>("i64_to_f32", [](uint64_t v) { return _korvo_i64_to_f32(int64_t(v)); }, false);
   check_unary<uint64_t>("ui64_to_f64", [](uint64_t v) { return _korvo_ui64_to_f64(v); }, false);
   check_unary<uint32_t>("i32_to_f64", [](uint32_t v) { return _korvo_i32_to_f64(int32_t(v)); }, false);
}

} // namespace
