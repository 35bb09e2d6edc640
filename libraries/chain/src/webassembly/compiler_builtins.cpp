/*
 * Carries out the 128-bit integer and binary128 arithmetic that compiled contracts call as library
 * routines. Operands come in as low and high 64-bit halves, which are joined before the work is
 * done. Floating-point arithmetic goes through softfloat, so results do not hang on the host's own
 * long double. Conversions to 128-bit integers split the float into float_parts and shift its
 * significand, and the comparisons share one helper that differs only in its answer for NaN.
 */
#include <korvo/chain/webassembly/compiler_builtins.hpp>

#include <korvo/chain/exceptions.hpp>

#include <softfloat/softfloat.hpp>

#include <bit>
#include <cmath>

namespace korvo::chain::webassembly::builtins {
namespace {

float128_t f128(uint64_t low, uint64_t high) { return float128_t{{low, high}}; }

// An exponent field of all ones with a nonzero fraction is a NaN; with a zero fraction it is an
// infinity. The fraction spans the low 48 bits of the high half and the whole low half, so both
// must be looked at.
bool is_nan(uint64_t low, uint64_t high) {
   return ((high >> 48) & 0x7fff) == 0x7fff && ((high & 0xffffffffffffULL) != 0 || low != 0);
}

// Integer division by zero is undefined in C++, so the four division and remainder routines call
// this first and end in an exception instead.
void check_divisor(uint64_t b_low, uint64_t b_high) {
   if (b_low == 0 && b_high == 0)
      JX_THROW_EXCEPTION(arithmetic_exception, "divide by zero", );
}

const i128 min_i128 = i128(u128(1) << 127);

// A float given as sign, unbiased exponent and significand with its leading one at bit
// `fraction_bits`, truncated toward zero into 128 bits (modulo 2^128 below exponent 128).
struct float_parts {
   bool negative;
   int exponent;
   u128 significand;
   int fraction_bits;
   // Infinities and NaNs land here too, as an exponent field of all ones gives 128, 1024 or 16384
   // for the three formats.
   bool huge() const { return exponent >= 128; }
   // For 6.5 as binary32 the exponent is 2 and the significand 1.625 * 2^23; shifting right by 21
   // leaves 6. A negative exponent means a value below one, and returning 0 early also avoids a
   // shift that could exceed the width of the type.
   u128 magnitude() const {
      if (exponent < 0)
         return 0;
      if (exponent <= fraction_bits)
         return significand >> (fraction_bits - exponent);
      return significand << (exponent - fraction_bits);
   }
};

// The leading one is set even for zero and subnormals, which do not have it. That does no harm:
// their field of 0 gives exponent -16383, and magnitude returns 0 for it. The two overloads below
// rest on the same argument.
float_parts parts_of(uint64_t low, uint64_t high) {
   int field = int((high >> 48) & 0x7fff);
   return {bool(high >> 63), field - 16383, make_u128(low, (high & 0xffffffffffffULL) | (1ULL << 48)), 112};
}
float_parts parts_of(float32_t f) {
   int field = int((f.v >> 23) & 0xff);
   return {bool(f.v >> 31), field - 127, u128((f.v & 0x7fffff) | (1u << 23)), 23};
}
float_parts parts_of(float64_t f) {
   int field = int((f.v >> 52) & 0x7ff);
   return {bool(f.v >> 63), field - 1023, u128((f.v & 0xfffffffffffffULL) | (1ULL << 52)), 52};
}

// Values too large for the type saturate by sign, and a NaN follows its sign bit in the same way.
// The negation is done on the unsigned type, where it wraps by definition: -2.5 has magnitude 2
// and becomes -2.
i128 to_signed(const float_parts& p) {
   if (p.huge())
      return p.negative ? min_i128 : i128(~u128(0) >> 1);
   u128 m = p.magnitude();
   return i128(p.negative ? u128(0) - m : m);
}

// The sign is tested first, so negative infinity and a NaN with its sign bit set give 0 and not
// the maximum.
u128 to_unsigned(const float_parts& p) {
   if (p.negative)
      return 0;
   if (p.huge())
      return ~u128(0);
   return p.magnitude();
}

// Unsigned 128-bit to binary64, rounded to nearest even: keep the top 64 bits with a sticky
// bit for everything below, round once in the 64-bit conversion, then scale exactly.
double u128_to_double(u128 u) {
   if ((u >> 64) == 0)
      return std::bit_cast<double>(ui64_to_f64(uint64_t(u)).v);
   // The upper half is nonzero here, so the shift lies between 1 and 64. For 2^64 + 1 it is 1: top
   // becomes 2^63, and the bit shifted out is kept as the sticky bit. Without it, a value just
   // above a tie would be rounded as if it were the tie.
   int shift = 64 - std::countl_zero(uint64_t(u >> 64));
   uint64_t top = uint64_t(u >> shift);
   if ((u & ((u128(1) << shift) - 1)) != 0)
      top |= 1;
   return std::ldexp(std::bit_cast<double>(ui64_to_f64(top).v), shift);
}

// NaN is handled first because both softfloat tests are false for it, and the function would fall
// through to 1, "greater". The caller picks the result that makes its own relation fail.
int32_t compare(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high, int32_t nan_result) {
   if (is_nan(a_low, a_high) || is_nan(b_low, b_high))
      return nan_result;
   if (f128_lt(f128(a_low, a_high), f128(b_low, b_high)))
      return -1;
   if (f128_eq(f128(a_low, a_high), f128(b_low, b_high)))
      return 0;
   return 1;
}

} // namespace

// C++ leaves a shift by the full width or more undefined, so counts from 128 up are answered with
// 0.
u128 ashlti3(uint64_t low, uint64_t high, uint32_t shift) { return shift >= 128 ? 0 : make_u128(low, high) << shift; }
u128 lshlti3(uint64_t low, uint64_t high, uint32_t shift) { return ashlti3(low, high, shift); }
u128 lshrti3(uint64_t low, uint64_t high, uint32_t shift) { return shift >= 128 ? 0 : make_u128(low, high) >> shift; }
// The count is taken modulo 128, so a shift by 128 leaves the value as it is, unlike the logical
// shifts above.
u128 ashrti3(uint64_t low, uint64_t high, uint32_t shift) {
   return u128(i128(make_u128(low, high)) >> (shift & 127));
}

// The product is kept modulo 2^128. Its bits are the same for signed and unsigned operands, so one
// routine serves both.
u128 multi3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high) {
   return make_u128(a_low, a_high) * make_u128(b_low, b_high);
}

u128 divti3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high) {
   check_divisor(b_low, b_high);
   i128 a = i128(make_u128(a_low, a_high));
   i128 b = i128(make_u128(b_low, b_high));
   if (a == min_i128 && b == -1)
      return u128(min_i128); // the quotient 2^127 wraps
   return u128(a / b);
}

u128 udivti3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high) {
   check_divisor(b_low, b_high);
   return make_u128(a_low, a_high) / make_u128(b_low, b_high);
}

// The smallest value divided by -1 overflows in C++ even when just the remainder is wanted, so the
// mathematically right 0 is returned without dividing.
u128 modti3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high) {
   check_divisor(b_low, b_high);
   i128 a = i128(make_u128(a_low, a_high));
   i128 b = i128(make_u128(b_low, b_high));
   if (a == min_i128 && b == -1)
      return 0;
   return u128(a % b);
}

u128 umodti3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high) {
   check_divisor(b_low, b_high);
   return make_u128(a_low, a_high) % make_u128(b_low, b_high);
}

float128_t addtf3(uint64_t al, uint64_t ah, uint64_t bl, uint64_t bh) { return f128_add(f128(al, ah), f128(bl, bh)); }
float128_t subtf3(uint64_t al, uint64_t ah, uint64_t bl, uint64_t bh) { return f128_sub(f128(al, ah), f128(bl, bh)); }
float128_t multf3(uint64_t al, uint64_t ah, uint64_t bl, uint64_t bh) { return f128_mul(f128(al, ah), f128(bl, bh)); }
float128_t divtf3(uint64_t al, uint64_t ah, uint64_t bl, uint64_t bh) { return f128_div(f128(al, ah), f128(bl, bh)); }
// Only the sign bit is flipped, so zeros, infinities and NaNs are negated too, without any
// rounding.
float128_t negtf2(uint64_t low, uint64_t high) { return f128(low, high ^ (1ULL << 63)); }
float128_t extendsftf2(float32_t f) { return f32_to_f128(f); }
float128_t extenddftf2(float64_t f) { return f64_to_f128(f); }
float64_t trunctfdf2(uint64_t low, uint64_t high) { return f128_to_f64(f128(low, high)); }
float32_t trunctfsf2(uint64_t low, uint64_t high) { return f128_to_f32(f128(low, high)); }

// This and the three conversions below round to nearest even, so 3.5 gives 4, whereas the 128-bit
// ones further down truncate it to 3.
int32_t fixtfsi(uint64_t low, uint64_t high) {
   return int32_t(f128_to_i32(f128(low, high), softfloat_round_near_even, false));
}
int64_t fixtfdi(uint64_t low, uint64_t high) {
   return int64_t(f128_to_i64(f128(low, high), softfloat_round_near_even, false));
}
uint32_t fixunstfsi(uint64_t low, uint64_t high) {
   return uint32_t(f128_to_ui32(f128(low, high), softfloat_round_near_even, false));
}
uint64_t fixunstfdi(uint64_t low, uint64_t high) {
   return uint64_t(f128_to_ui64(f128(low, high), softfloat_round_near_even, false));
}

i128 fixtfti(uint64_t low, uint64_t high) { return to_signed(parts_of(low, high)); }
u128 fixunstfti(uint64_t low, uint64_t high) { return to_unsigned(parts_of(low, high)); }
i128 fixsfti(float32_t f) { return to_signed(parts_of(f)); }
i128 fixdfti(float64_t f) { return to_signed(parts_of(f)); }
u128 fixunssfti(float32_t f) { return to_unsigned(parts_of(f)); }
u128 fixunsdfti(float64_t f) { return to_unsigned(parts_of(f)); }

float64_t floatsidf(int32_t i) { return i32_to_f64(i); }
float128_t floatsitf(int32_t i) { return i32_to_f128(i); }
float128_t floatditf(int64_t i) { return i64_to_f128(i); }
float128_t floatunsitf(uint32_t i) { return ui32_to_f128(i); }
float128_t floatunditf(uint64_t i) { return ui64_to_f128(i); }

// The negation happens in the unsigned type, so the smallest value works: its magnitude 2^127 has
// no signed counterpart but fits there.
float64_t floattidf(uint64_t low, uint64_t high) {
   i128 v = i128(make_u128(low, high));
   double d = v < 0 ? -u128_to_double(u128(0) - u128(v)) : u128_to_double(u128(v));
   return float64_t{std::bit_cast<uint64_t>(d)};
}
float64_t floatuntidf(uint64_t low, uint64_t high) {
   return float64_t{std::bit_cast<uint64_t>(u128_to_double(make_u128(low, high)))};
}

// Contracts test these results against zero. On NaN, 1 makes "equal" and "less or equal" fail, -1
// makes "greater or equal" fail, and 0 makes both strict relations fail.
int32_t eqtf2(uint64_t al, uint64_t ah, uint64_t bl, uint64_t bh) { return compare(al, ah, bl, bh, 1); }
int32_t netf2(uint64_t al, uint64_t ah, uint64_t bl, uint64_t bh) { return compare(al, ah, bl, bh, 1); }
int32_t getf2(uint64_t al, uint64_t ah, uint64_t bl, uint64_t bh) { return compare(al, ah, bl, bh, -1); }
int32_t gttf2(uint64_t al, uint64_t ah, uint64_t bl, uint64_t bh) { return compare(al, ah, bl, bh, 0); }
int32_t letf2(uint64_t al, uint64_t ah, uint64_t bl, uint64_t bh) { return compare(al, ah, bl, bh, 1); }
int32_t lttf2(uint64_t al, uint64_t ah, uint64_t bl, uint64_t bh) { return compare(al, ah, bl, bh, 0); }
int32_t cmptf2(uint64_t al, uint64_t ah, uint64_t bl, uint64_t bh) { return compare(al, ah, bl, bh, 1); }
int32_t unordtf2(uint64_t al, uint64_t ah, uint64_t bl, uint64_t bh) {
   return is_nan(al, ah) || is_nan(bl, bh) ? 1 : 0;
}

} // namespace korvo::chain::webassembly::builtins
