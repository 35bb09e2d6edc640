/*
 * Compares floating-point values by treating their bits as unsigned integers, with no unpacking of
 * exponent or fraction. The public functions first rule out NaNs, then pass the raw bits to the
 * ordered_ templates, which handle signs and zeros once for all three widths. Binary128 values are
 * first joined from two words into one 128-bit integer.
 */
#pragma once
// Comparisons of binary32, binary64 and binary128 values, on the bit patterns alone.
// Every comparison involving a NaN is false; +0 and -0 are equal. The signalling and quiet
// variants differ only in the exception they would raise, which this library does not
// record, so they share one implementation.

#include <softfloat/types.hpp>

namespace softfloat::detail {

__extension__ typedef unsigned __int128 uint128;

// With the sign masked off, infinity is the largest pattern that is not a NaN, so anything above
// it is one: 0xFFC00000 becomes 0x7FC00000, which exceeds 0x7F800000.
inline constexpr bool is_nan32(uint32_t u) { return (u & 0x7FFFFFFFu) > 0x7F800000u; }
inline constexpr bool is_nan64(uint64_t u) { return (u & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }
// The high word is widened before the shift; shifting a 64-bit value by 64 would be undefined.
inline constexpr uint128 bits128(float128_t a) { return (uint128(a.v[1]) << 64) | a.v[0]; }
inline constexpr bool is_nan128(uint128 u) {
   return (u & ~(uint128(1) << 127)) > (uint128(0x7FFF000000000000ull) << 64);
}

// U is the unsigned integer as wide as the format; its top bit is the sign.
template <typename U>
inline constexpr bool both_zero(U a, U b) {
   // The OR keeps any bit set in either operand and the shift drops the sign, so 0x80000000 and 0
   // give 0.
   return U((a | b) << 1) == 0;
}

// Neither operand may be a NaN: two identical NaN patterns would compare equal here.
template <typename U>
inline constexpr bool ordered_eq(U a, U b) {
   return a == b || both_zero(a, b);
}

template <typename U>
inline constexpr bool ordered_lt(U a, U b) {
   constexpr int top = sizeof(U) * 8 - 1;
   const bool sign_a = (a >> top) != 0;
   const bool sign_b = (b >> top) != 0;
   if (sign_a != sign_b) return sign_a && !both_zero(a, b);
   // Below zero a larger pattern means a smaller value, so the sign flips the integer result: -2
   // (0xC0000000) against -1 (0xBF800000) has a < b false, giving true. Without a != b, equal
   // negatives would count as less.
   return a != b && (sign_a != (a < b));
}

template <typename U>
inline constexpr bool ordered_le(U a, U b) {
   constexpr int top = sizeof(U) * 8 - 1;
   const bool sign_a = (a >> top) != 0;
   const bool sign_b = (b >> top) != 0;
   // A negative a is below or equal to any b of the other sign; with a positive, only +0 against
   // -0 holds.
   if (sign_a != sign_b) return sign_a || both_zero(a, b);
   // Equality needs its own test, as two equal positives would otherwise give false.
   return a == b || (sign_a != (a < b));
}

}  // namespace softfloat::detail

inline bool f32_eq(float32_t a, float32_t b) {
   using namespace softfloat::detail;
   return !is_nan32(a.v) && !is_nan32(b.v) && ordered_eq(a.v, b.v);
}
inline bool f32_lt(float32_t a, float32_t b) {
   using namespace softfloat::detail;
   return !is_nan32(a.v) && !is_nan32(b.v) && ordered_lt(a.v, b.v);
}
inline bool f32_le(float32_t a, float32_t b) {
   using namespace softfloat::detail;
   return !is_nan32(a.v) && !is_nan32(b.v) && ordered_le(a.v, b.v);
}

inline bool f64_eq(float64_t a, float64_t b) {
   using namespace softfloat::detail;
   return !is_nan64(a.v) && !is_nan64(b.v) && ordered_eq(a.v, b.v);
}
inline bool f64_lt(float64_t a, float64_t b) {
   using namespace softfloat::detail;
   return !is_nan64(a.v) && !is_nan64(b.v) && ordered_lt(a.v, b.v);
}
inline bool f64_le(float64_t a, float64_t b) {
   using namespace softfloat::detail;
   return !is_nan64(a.v) && !is_nan64(b.v) && ordered_le(a.v, b.v);
}

inline bool f128_eq(float128_t a, float128_t b) {
   using namespace softfloat::detail;
   const uint128 x = bits128(a), y = bits128(b);
   return !is_nan128(x) && !is_nan128(y) && ordered_eq(x, y);
}
inline bool f128_lt(float128_t a, float128_t b) {
   using namespace softfloat::detail;
   const uint128 x = bits128(a), y = bits128(b);
   return !is_nan128(x) && !is_nan128(y) && ordered_lt(x, y);
}
inline bool f128_le(float128_t a, float128_t b) {
   using namespace softfloat::detail;
   const uint128 x = bits128(a), y = bits128(b);
   return !is_nan128(x) && !is_nan128(y) && ordered_le(x, y);
}

inline bool f32_eq_signaling(float32_t a, float32_t b) { return f32_eq(a, b); }
inline bool f32_le_quiet(float32_t a, float32_t b) { return f32_le(a, b); }
inline bool f32_lt_quiet(float32_t a, float32_t b) { return f32_lt(a, b); }
inline bool f64_eq_signaling(float64_t a, float64_t b) { return f64_eq(a, b); }
inline bool f64_le_quiet(float64_t a, float64_t b) { return f64_le(a, b); }
inline bool f64_lt_quiet(float64_t a, float64_t b) { return f64_lt(a, b); }
inline bool f128_eq_signaling(float128_t a, float128_t b) { return f128_eq(a, b); }
inline bool f128_le_quiet(float128_t a, float128_t b) { return f128_le(a, b); }
inline bool f128_lt_quiet(float128_t a, float128_t b) { return f128_lt(a, b); }

/// A NaN whose quiet bit (the top fraction bit) is clear.
inline bool f32_isSignalingNaN(float32_t a) {
   // The NaN test comes first because infinity also has this bit clear: 0x7F800001 is signalling,
   // 0x7F800000 is not.
   return softfloat::detail::is_nan32(a.v) && (a.v & 0x00400000u) == 0;
}
inline bool f64_isSignalingNaN(float64_t a) {
   return softfloat::detail::is_nan64(a.v) && (a.v & 0x0008000000000000ull) == 0;
}
inline bool f128_isSignalingNaN(float128_t a) {
   // The quiet bit is bit 111 of the whole value, hence bit 47 of the high word.
   return softfloat::detail::is_nan128(softfloat::detail::bits128(a)) && (a.v[1] & 0x0000800000000000ull) == 0;
}
