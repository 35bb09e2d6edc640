/*
 * Rounds floats and converts them to integers with softfloat arithmetic on raw bit patterns, so
 * results do not depend on the host's floating-point unit. The rounding functions add and subtract
 * a power of two large enough to push the fraction out of the significand; ceil and floor then
 * correct that nearest value by one where it went the wrong way. The integer conversions share one
 * template that throws on NaN or out-of-range input before it converts.
 */
#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/float_helpers.hpp>
#include <korvo/vm/softfloat_wrappers.hpp>

#include <softfloat/softfloat.hpp>

#include <type_traits>

namespace korvo::vm {

namespace {
inline float32_t f32(uint32_t b) { return float32_t{b}; }
inline float64_t f64(uint64_t b) { return float64_t{b}; }
// From 2^23 upward, neighbouring f32 values are at least 1 apart, so a sum that lands there has no
// fraction left; 2^52 does the same for f64.
constexpr uint32_t f32_2p23 = 0x4B000000u;
constexpr uint64_t f64_2p52 = 0x4330000000000000ull;
constexpr uint64_t f64_one = 0x3FF0000000000000ull;
} // namespace

uint32_t f32_nearest_bits(uint32_t b) {
   uint32_t e = (b >> 23) & 0xFF;
   // An exponent field of 150 (bias 127 plus 23) or more means the value is already integral,
   // infinite or NaN, so it is returned unchanged.
   if (e > 149)
      return b;
   if (!(b >> 31)) {
      // For 2.5 the sum 8388610.5 is a tie and rounds to the even 8388610, so the result is 2.
      float32_t r = f32_sub(f32_add(f32(b), f32(f32_2p23)), f32(f32_2p23));
      return f32_eq(r, f32(0)) ? 0u : r.v;
   }
   float32_t r = f32_add(f32_sub(f32(b), f32(f32_2p23)), f32(f32_2p23));
   // Cancelling to zero yields +0, so the sign is put back by hand: -0.3 must give -0.
   return f32_eq(r, f32(0)) ? 0x80000000u : r.v;
}

// Same method as f32_nearest_bits, with 1075 (bias 1023 plus 52) as the first exponent that needs
// no work.
uint64_t f64_nearest_bits(uint64_t b) {
   uint64_t e = (b >> 52) & 0x7FF;
   if (e > 1074)
      return b;
   if (!(b >> 63)) {
      float64_t r = f64_sub(f64_add(f64(b), f64(f64_2p52)), f64(f64_2p52));
      return f64_eq(r, f64(0)) ? 0u : r.v;
   }
   float64_t r = f64_add(f64_sub(f64(b), f64(f64_2p52)), f64(f64_2p52));
   return f64_eq(r, f64(0)) ? 0x8000000000000000ull : r.v;
}

namespace {
// x rounded to the nearest integer (ties to even) minus x.
float64_t nearest_minus_x(uint64_t b) {
   // The sign picks the order so that the intermediate's magnitude is at least 2^52. Adding 2^52
   // to -2.5 first would land below it, where halves are still representable and nothing would be
   // rounded.
   float64_t t = (b >> 63) ? f64_add(f64_sub(f64(b), f64(f64_2p52)), f64(f64_2p52))
                           : f64_sub(f64_add(f64(b), f64(f64_2p52)), f64(f64_2p52));
   return f64_sub(t, f64(b));
}
} // namespace

uint64_t f64_ceil_bits(uint64_t b) {
   uint64_t e = (b >> 52) & 0x7FF;
   // Zeros must leave here, or the branch for magnitudes below 1 would turn +0 into 1.
   if (e > 1074 || f64_eq(f64(b), f64(0)))
      return b;
   float64_t y = nearest_minus_x(b);
   if (e <= 1022)
      return (b >> 63) ? 0x8000000000000000ull : f64_one;
   float64_t s = f64_add(f64(b), y);
   // A negative y means nearest went below x. For 2.3, s is 2 and becomes 3; for 2.7, s is already
   // 3.
   if (f64_lt(y, f64(0)))
      return f64_add(s, f64(f64_one)).v;
   return s.v;
}

uint64_t f64_floor_bits(uint64_t b) {
   uint64_t e = (b >> 52) & 0x7FF;
   // Masking off the sign catches both zeros; -0 would otherwise come out as -1 below.
   if ((b & 0x7FFFFFFFFFFFFFFFull) == 0 || e > 1074)
      return b;
   float64_t y = nearest_minus_x(b);
   if (e <= 1022)
      return (b >> 63) ? 0xBFF0000000000000ull : 0u;
   float64_t s = f64_add(f64(b), y);
   // A positive y means nearest went above x: 2.7 gives s = 3 and then 2, while 2.3 gives s = 2
   // and returns here.
   if (f64_le(y, f64(0)))
      return s.v;
   return f64_sub(s, f64(f64_one)).v;
}

namespace {
// The bounds are bit patterns of the float type. hi is excluded; lo is accepted for signed results
// and excluded for unsigned ones, where it is -1, so -0.5 passes and becomes 0.
template <typename Result, typename Bits, typename Lt, typename Le, typename Trunc, typename Convert>
Result truncate(Bits b, std::type_identity_t<Bits> hi, std::type_identity_t<Bits> lo, bool is_signed, const char* overflow, const char* nan, Lt lt, Le le, Trunc trunc,
                Convert convert) {
   // NaN goes first because it compares false with everything and would otherwise be reported as
   // overflow.
   bool nan_in = sizeof(Bits) == 4 ? is_nan32(static_cast<uint32_t>(b)) : is_nan64(static_cast<uint64_t>(b));
   if (nan_in)
      throw wasm_interpreter_exception(nan);
   if (!lt(b, hi))
      throw wasm_interpreter_exception(overflow);
   if (is_signed ? lt(b, lo) : le(b, lo))
      throw wasm_interpreter_exception(overflow);
   // The value is integral after trunc, so the rounding mode given to the converters has nothing
   // left to round.
   return static_cast<Result>(convert(trunc(b)));
}

bool lt32(uint32_t a, uint32_t b) { return f32_lt(f32(a), f32(b)); }
bool le32(uint32_t a, uint32_t b) { return f32_le(f32(a), f32(b)); }
bool lt64(uint64_t a, uint64_t b) { return f64_lt(f64(a), f64(b)); }
bool le64(uint64_t a, uint64_t b) { return f64_le(f64(a), f64(b)); }
} // namespace

// Bounds are 2^31 and -2^31; the largest f32 accepted is 2147483520.
int32_t f32_trunc_i32s_bits(uint32_t b) {
   return truncate<int32_t>(b, 0x4F000000u, 0xCF000000u, true, "Error, f32.convert_s/i32 overflow",
                            "Error, f32.convert_s/i32 unrepresentable", lt32, le32, f32_trunc_bits,
                            [](uint32_t t) { return f32_to_i32(f32(t), softfloat_round_near_even, false); });
}
uint32_t f32_trunc_i32u_bits(uint32_t b) {
   return truncate<uint32_t>(b, 0x4F800000u, 0xBF800000u, false, "Error, f32.convert_u/i32 overflow",
                             "Error, f32.convert_u/i32 unrepresentable", lt32, le32, f32_trunc_bits,
                             [](uint32_t t) { return f32_to_ui32(f32(t), softfloat_round_near_even, false); });
}
int64_t f32_trunc_i64s_bits(uint32_t b) {
   return truncate<int64_t>(b, 0x5F000000u, 0xDF000000u, true, "Error, f32.convert_s/i64 overflow",
                            "Error, f32.convert_s/i64 unrepresentable", lt32, le32, f32_trunc_bits,
                            [](uint32_t t) { return f32_to_i64(f32(t), softfloat_round_near_even, false); });
}
uint64_t f32_trunc_i64u_bits(uint32_t b) {
   return truncate<uint64_t>(b, 0x5F800000u, 0xBF800000u, false, "Error, f32.convert_u/i64 overflow",
                             "Error, f32.convert_u/i64 unrepresentable", lt32, le32, f32_trunc_bits,
                             [](uint32_t t) { return f32_to_ui64(f32(t), softfloat_round_near_even, false); });
}
// An f64 can hold fractions near the limit: 2147483647.9 is below 2^31 and truncates to
// 2147483647.
int32_t f64_trunc_i32s_bits(uint64_t b) {
   return truncate<int32_t>(b, 0x41E0000000000000ull, 0xC1E0000000000000ull, true, "Error, f64.convert_s/i32 overflow",
                            "Error, f64.convert_s/i32 unrepresentable", lt64, le64, f64_trunc_bits,
                            [](uint64_t t) { return f64_to_i32(f64(t), softfloat_round_near_even, false); });
}
uint32_t f64_trunc_i32u_bits(uint64_t b) {
   return truncate<uint32_t>(b, 0x41F0000000000000ull, 0xBFF0000000000000ull, false,
                             "Error, f64.convert_u/i32 overflow", "Error, f64.convert_u/i32 unrepresentable", lt64,
                             le64, f64_trunc_bits,
                             [](uint64_t t) { return f64_to_ui32(f64(t), softfloat_round_near_even, false); });
}
int64_t f64_trunc_i64s_bits(uint64_t b) {
   return truncate<int64_t>(b, 0x43E0000000000000ull, 0xC3E0000000000000ull, true, "Error, f64.convert_s/i64 overflow",
                            "Error, f64.convert_s/i64 unrepresentable", lt64, le64, f64_trunc_bits,
                            [](uint64_t t) { return f64_to_i64(f64(t), softfloat_round_near_even, false); });
}
// Bounds are 2^64 and -1; the largest f64 accepted is 18446744073709549568.
uint64_t f64_trunc_i64u_bits(uint64_t b) {
   return truncate<uint64_t>(b, 0x43F0000000000000ull, 0xBFF0000000000000ull, false,
                             "Error, f64.convert_u/i64 overflow", "Error, f64.convert_u/i64 unrepresentable", lt64,
                             le64, f64_trunc_bits,
                             [](uint64_t t) { return f64_to_ui64(f64(t), softfloat_round_near_even, false); });
}

} // namespace korvo::vm
