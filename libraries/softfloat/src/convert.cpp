/*
 * Instantiates the shared conversion templates for each pairing of binary32, binary64 and
 * binary128, and of those with 32- and 64-bit integers. An entry point unwraps its argument to raw
 * bits, runs convert, from_integer or to_integer, and wraps or widens the result. The two 64-bit
 * words of a float128_t must first be joined by to_bits, while the narrower types pass their v
 * directly. No state is kept between calls, and invalid input shows only in the returned value.
 */
#include <softfloat/convert.hpp>

#include "convert.hpp"

using namespace softfloat::detail;

// Widening turns subnormals into normal numbers: the smallest binary32 value, 2^-149, unpacks with
// exponent -22 and is rebiased to -22 - 127 + 1023 = 874, which is 2^-149 again.
float64_t f32_to_f64(float32_t a) { return make_f64(convert<fmt64, fmt32>(a.v)); }
float128_t f32_to_f128(float32_t a) { return make_f128(convert<fmt128, fmt32>(a.v)); }
float32_t f64_to_f32(float64_t a) { return make_f32(convert<fmt32, fmt64>(a.v)); }
float128_t f64_to_f128(float64_t a) { return make_f128(convert<fmt128, fmt64>(a.v)); }
// Rounds once, straight from binary128; going through binary64 would round twice and could change
// the last bit.
float32_t f128_to_f32(float128_t a) { return make_f32(convert<fmt32, fmt128>(to_bits(a))); }
float64_t f128_to_f64(float128_t a) { return make_f64(convert<fmt64, fmt128>(to_bits(a))); }

namespace {
/// Magnitude of a signed integer, without overflow for the most negative value.
uint64_t magnitude(int64_t a) { return a < 0 ? uint64_t(0) - uint64_t(a) : uint64_t(a); }
}  // namespace

// Integers wider than the significand round: 16777217 (2^24 + 1) is a tie in binary32 and becomes
// 16777216.
float32_t ui32_to_f32(uint32_t a) { return make_f32(from_integer<fmt32>(false, a)); }
float64_t ui32_to_f64(uint32_t a) { return make_f64(from_integer<fmt64>(false, a)); }
float128_t ui32_to_f128(uint32_t a) { return make_f128(from_integer<fmt128>(false, a)); }
float32_t ui64_to_f32(uint64_t a) { return make_f32(from_integer<fmt32>(false, a)); }
float64_t ui64_to_f64(uint64_t a) { return make_f64(from_integer<fmt64>(false, a)); }
float128_t ui64_to_f128(uint64_t a) { return make_f128(from_integer<fmt128>(false, a)); }
// The int32_t widens to int64_t before magnitude negates it, so -2147483648 yields 2147483648 with
// the sign passed separately.
float32_t i32_to_f32(int32_t a) { return make_f32(from_integer<fmt32>(a < 0, magnitude(a))); }
float64_t i32_to_f64(int32_t a) { return make_f64(from_integer<fmt64>(a < 0, magnitude(a))); }
float128_t i32_to_f128(int32_t a) { return make_f128(from_integer<fmt128>(a < 0, magnitude(a))); }
float32_t i64_to_f32(int64_t a) { return make_f32(from_integer<fmt32>(a < 0, magnitude(a))); }
float64_t i64_to_f64(int64_t a) { return make_f64(from_integer<fmt64>(a < 0, magnitude(a))); }
float128_t i64_to_f128(int64_t a) { return make_f128(from_integer<fmt128>(a < 0, magnitude(a))); }

// Range is checked after rounding: -0.5 gives 0 under near_even, but rounds to -1 under
// softfloat_round_min and returns 0xFFFFFFFF.
uint_fast32_t f32_to_ui32(float32_t a, uint_fast8_t mode, bool) { return to_integer<uint32_t, fmt32>(a.v, mode); }
uint_fast64_t f32_to_ui64(float32_t a, uint_fast8_t mode, bool) { return to_integer<uint64_t, fmt32>(a.v, mode); }
// The mode can decide validity: 2147483647.5 truncates to 2147483647, but near_even carries it to
// 2^31, which returns -2147483648.
int_fast32_t f32_to_i32(float32_t a, uint_fast8_t mode, bool) { return to_integer<int32_t, fmt32>(a.v, mode); }
int_fast64_t f32_to_i64(float32_t a, uint_fast8_t mode, bool) { return to_integer<int64_t, fmt32>(a.v, mode); }
uint_fast32_t f64_to_ui32(float64_t a, uint_fast8_t mode, bool) { return to_integer<uint32_t, fmt64>(a.v, mode); }
uint_fast64_t f64_to_ui64(float64_t a, uint_fast8_t mode, bool) { return to_integer<uint64_t, fmt64>(a.v, mode); }
int_fast32_t f64_to_i32(float64_t a, uint_fast8_t mode, bool) { return to_integer<int32_t, fmt64>(a.v, mode); }
int_fast64_t f64_to_i64(float64_t a, uint_fast8_t mode, bool) { return to_integer<int64_t, fmt64>(a.v, mode); }
uint_fast32_t f128_to_ui32(float128_t a, uint_fast8_t mode, bool) { return to_integer<uint32_t, fmt128>(to_bits(a), mode); }
uint_fast64_t f128_to_ui64(float128_t a, uint_fast8_t mode, bool) { return to_integer<uint64_t, fmt128>(to_bits(a), mode); }
int_fast32_t f128_to_i32(float128_t a, uint_fast8_t mode, bool) { return to_integer<int32_t, fmt128>(to_bits(a), mode); }
int_fast64_t f128_to_i64(float128_t a, uint_fast8_t mode, bool) { return to_integer<int64_t, fmt128>(to_bits(a), mode); }

// Truncation drops the fraction, so -0.75 converts to 0 even for unsigned results, while -1.0 is
// still invalid. The result does not depend on exact.
uint_fast32_t f32_to_ui32_r_minMag(float32_t a, bool exact) { return f32_to_ui32(a, softfloat_round_minMag, exact); }
uint_fast64_t f32_to_ui64_r_minMag(float32_t a, bool exact) { return f32_to_ui64(a, softfloat_round_minMag, exact); }
int_fast32_t f32_to_i32_r_minMag(float32_t a, bool exact) { return f32_to_i32(a, softfloat_round_minMag, exact); }
int_fast64_t f32_to_i64_r_minMag(float32_t a, bool exact) { return f32_to_i64(a, softfloat_round_minMag, exact); }
uint_fast32_t f64_to_ui32_r_minMag(float64_t a, bool exact) { return f64_to_ui32(a, softfloat_round_minMag, exact); }
uint_fast64_t f64_to_ui64_r_minMag(float64_t a, bool exact) { return f64_to_ui64(a, softfloat_round_minMag, exact); }
int_fast32_t f64_to_i32_r_minMag(float64_t a, bool exact) { return f64_to_i32(a, softfloat_round_minMag, exact); }
int_fast64_t f64_to_i64_r_minMag(float64_t a, bool exact) { return f64_to_i64(a, softfloat_round_minMag, exact); }
uint_fast32_t f128_to_ui32_r_minMag(float128_t a, bool exact) { return f128_to_ui32(a, softfloat_round_minMag, exact); }
uint_fast64_t f128_to_ui64_r_minMag(float128_t a, bool exact) { return f128_to_ui64(a, softfloat_round_minMag, exact); }
int_fast32_t f128_to_i32_r_minMag(float128_t a, bool exact) { return f128_to_i32(a, softfloat_round_minMag, exact); }
int_fast64_t f128_to_i64_r_minMag(float128_t a, bool exact) { return f128_to_i64(a, softfloat_round_minMag, exact); }
