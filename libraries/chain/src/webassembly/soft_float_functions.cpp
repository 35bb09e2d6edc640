/*
 * Floating-point operations for contracts, done in software on raw IEEE 754 bit patterns so that
 * results do not depend on the host's floating-point unit. Floats enter and leave as uint32_t or
 * uint64_t. Most arithmetic and conversions go to the vm helpers, while sign changes are plain bit
 * operations. Float-to-integer conversions first pass through check, which throws on NaN or an
 * out-of-range value, and then truncate and convert.
 */
#include <korvo/chain/webassembly/soft_float_functions.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/vm/float_helpers.hpp>
#include <korvo/vm/softfloat_wrappers.hpp>

#include <softfloat/softfloat.hpp>

namespace korvo::chain::webassembly::soft_float {
namespace vm = korvo::vm;

uint32_t _korvo_f32_add(uint32_t a, uint32_t b) { return vm::_korvo_f32_add(a, b); }
uint32_t _korvo_f32_sub(uint32_t a, uint32_t b) { return vm::_korvo_f32_sub(a, b); }
uint32_t _korvo_f32_mul(uint32_t a, uint32_t b) { return vm::_korvo_f32_mul(a, b); }
uint32_t _korvo_f32_div(uint32_t a, uint32_t b) { return vm::_korvo_f32_div(a, b); }
uint32_t _korvo_f32_min(uint32_t a, uint32_t b) { return vm::_korvo_f32_min(a, b); }
uint32_t _korvo_f32_max(uint32_t a, uint32_t b) { return vm::_korvo_f32_max(a, b); }
// Joins the magnitude of a with the sign bit of b: 0x3F800000 (1.0) and 0x80000000 (-0.0) give
// 0xBF800000 (-1.0).
uint32_t _korvo_f32_copysign(uint32_t a, uint32_t b) { return (a & ~(uint32_t(1) << 31)) | (b & (uint32_t(1) << 31)); }
// Clears the sign bit and nothing else, so a NaN keeps its payload.
uint32_t _korvo_f32_abs(uint32_t a) { return a & ~(uint32_t(1) << 31); }
// Flips the sign bit, also for zero and NaN. Subtracting from zero would differ: 0 - 0 is +0,
// while this gives -0.
uint32_t _korvo_f32_neg(uint32_t a) { return a ^ (uint32_t(1) << 31); }
uint32_t _korvo_f32_sqrt(uint32_t a) { return vm::_korvo_f32_sqrt(a); }
uint32_t _korvo_f32_ceil(uint32_t a) { return vm::f32_ceil_bits(a); }
uint32_t _korvo_f32_floor(uint32_t a) { return vm::f32_floor_bits(a); }
uint32_t _korvo_f32_trunc(uint32_t a) { return vm::f32_trunc_bits(a); }
uint32_t _korvo_f32_nearest(uint32_t a) { return vm::f32_nearest_bits(a); }
int32_t _korvo_f32_eq(uint32_t a, uint32_t b) { return (vm::_korvo_f32_eq(a, b)) ? 1 : 0; }
// Negating equality makes this 1 when either side is NaN, as WebAssembly requires.
int32_t _korvo_f32_ne(uint32_t a, uint32_t b) { return (!vm::_korvo_f32_eq(a, b)) ? 1 : 0; }
int32_t _korvo_f32_lt(uint32_t a, uint32_t b) { return (vm::_korvo_f32_lt(a, b)) ? 1 : 0; }
int32_t _korvo_f32_le(uint32_t a, uint32_t b) { return (vm::_korvo_f32_le(a, b)) ? 1 : 0; }
// Greater-than is built as "not less or equal". That comparison is false for NaN too, so without
// the two NaN tests an unordered pair would return 1.
int32_t _korvo_f32_gt(uint32_t a, uint32_t b) { return (!vm::is_nan32(a) && !vm::is_nan32(b) && !vm::_korvo_f32_le(a, b)) ? 1 : 0; }
// The NaN tests are needed here for the same reason, with "not less" as the base.
int32_t _korvo_f32_ge(uint32_t a, uint32_t b) { return (!vm::is_nan32(a) && !vm::is_nan32(b) && !vm::_korvo_f32_lt(a, b)) ? 1 : 0; }
uint64_t _korvo_f64_add(uint64_t a, uint64_t b) { return vm::_korvo_f64_add(a, b); }
uint64_t _korvo_f64_sub(uint64_t a, uint64_t b) { return vm::_korvo_f64_sub(a, b); }
uint64_t _korvo_f64_mul(uint64_t a, uint64_t b) { return vm::_korvo_f64_mul(a, b); }
uint64_t _korvo_f64_div(uint64_t a, uint64_t b) { return vm::_korvo_f64_div(a, b); }
uint64_t _korvo_f64_min(uint64_t a, uint64_t b) { return vm::_korvo_f64_min(a, b); }
uint64_t _korvo_f64_max(uint64_t a, uint64_t b) { return vm::_korvo_f64_max(a, b); }
// Same scheme as the 32-bit version with the sign in bit 63; the 1 must be 64 bits wide before it
// is shifted.
uint64_t _korvo_f64_copysign(uint64_t a, uint64_t b) { return (a & ~(uint64_t(1) << 63)) | (b & (uint64_t(1) << 63)); }
uint64_t _korvo_f64_abs(uint64_t a) { return a & ~(uint64_t(1) << 63); }
uint64_t _korvo_f64_neg(uint64_t a) { return a ^ (uint64_t(1) << 63); }
uint64_t _korvo_f64_sqrt(uint64_t a) { return vm::_korvo_f64_sqrt(a); }
uint64_t _korvo_f64_ceil(uint64_t a) { return vm::f64_ceil_bits(a); }
uint64_t _korvo_f64_floor(uint64_t a) { return vm::f64_floor_bits(a); }
uint64_t _korvo_f64_trunc(uint64_t a) { return vm::f64_trunc_bits(a); }
uint64_t _korvo_f64_nearest(uint64_t a) { return vm::f64_nearest_bits(a); }
int32_t _korvo_f64_eq(uint64_t a, uint64_t b) { return (vm::_korvo_f64_eq(a, b)) ? 1 : 0; }
int32_t _korvo_f64_ne(uint64_t a, uint64_t b) { return (!vm::_korvo_f64_eq(a, b)) ? 1 : 0; }
int32_t _korvo_f64_lt(uint64_t a, uint64_t b) { return (vm::_korvo_f64_lt(a, b)) ? 1 : 0; }
int32_t _korvo_f64_le(uint64_t a, uint64_t b) { return (vm::_korvo_f64_le(a, b)) ? 1 : 0; }
// NaN operands are ruled out first, because negating the comparison would otherwise report them as
// greater.
int32_t _korvo_f64_gt(uint64_t a, uint64_t b) { return (!vm::is_nan64(a) && !vm::is_nan64(b) && !vm::_korvo_f64_le(a, b)) ? 1 : 0; }
int32_t _korvo_f64_ge(uint64_t a, uint64_t b) { return (!vm::is_nan64(a) && !vm::is_nan64(b) && !vm::_korvo_f64_lt(a, b)) ? 1 : 0; }
uint64_t _korvo_f32_promote(uint32_t a) { return vm::_korvo_f32_promote(a); }
uint32_t _korvo_f64_demote(uint64_t a) { return vm::_korvo_f64_demote(a); }
// An f32 has 24 significant bits, so larger integers may be rounded: 16777217 has no exact f32.
uint32_t _korvo_i32_to_f32(int32_t a) { return vm::_korvo_i32_to_f32(a); }
// Exact for every int32_t, since an f64 has 53 significant bits.
uint64_t _korvo_i32_to_f64(int32_t a) { return vm::_korvo_i32_to_f64(a); }
uint32_t _korvo_i64_to_f32(int64_t a) { return vm::_korvo_i64_to_f32(a); }
// Magnitudes above 2^53 may be rounded, even in an f64.
uint64_t _korvo_i64_to_f64(int64_t a) { return vm::_korvo_i64_to_f64(a); }
uint32_t _korvo_ui32_to_f32(uint32_t a) { return vm::_korvo_ui32_to_f32(a); }
uint64_t _korvo_ui32_to_f64(uint32_t a) { return vm::_korvo_ui32_to_f64(a); }
uint32_t _korvo_ui64_to_f32(uint64_t a) { return vm::_korvo_ui64_to_f32(a); }
uint64_t _korvo_ui64_to_f64(uint64_t a) { return vm::_korvo_ui64_to_f64(a); }

namespace {

[[noreturn]] void fail(const char* message) { JX_THROW_EXCEPTION(wasm_execution_error, message, ); }

// NaN first, then "below the upper bound", then the lower test; the survivor is truncated
// toward zero and converted exactly.
template <typename Bits, typename Lt, typename Le>
void check(Bits x, Bits upper, Bits lower, bool lower_inclusive, bool nan, Lt lt, Le le, const char* overflow,
           const char* unrepresentable) {
   // Has to be first: lt is false for NaN, so the next test would report it as an overflow.
   if (nan)
      fail(unrepresentable);
   // The upper bound is the first value that is too large, hence the strict comparison. Positive
   // infinity stops here.
   if (!lt(x, upper))
      fail(overflow);
   // Signed targets may equal their lower bound. Unsigned ones pass -1.0 as an inclusive bound:
   // -1.0 throws, but -0.5 goes on and truncates to 0.
   if (lower_inclusive ? le(x, lower) : lt(x, lower))
      fail(overflow);
}

bool lt32(uint32_t a, uint32_t b) { return f32_lt(float32_t{a}, float32_t{b}); }
bool le32(uint32_t a, uint32_t b) { return f32_le(float32_t{a}, float32_t{b}); }
bool lt64(uint64_t a, uint64_t b) { return f64_lt(float64_t{a}, float64_t{b}); }
bool le64(uint64_t a, uint64_t b) { return f64_le(float64_t{a}, float64_t{b}); }

} // namespace

// The bounds are 2^31 and -2^31 as f32 bits; -2^31 itself is accepted. An input of -7.9 gives -7.
int32_t _korvo_f32_trunc_i32s(uint32_t a) {
   check<uint32_t>(a, 0x4F000000u, 0xCF000000u, false, vm::is_nan32(a), lt32, le32, "Error, f32.convert_s/i32 overflow",
              "Error, f32.convert_s/i32 unrepresentable");
   // The value is already whole when it is converted, so the rounding mode has no effect. Without
   // the truncation 2.7 would become 3.
   return int32_t(f32_to_i32(float32_t{vm::f32_trunc_bits(a)}, softfloat_round_near_even, false));
}
// Same limits as the f32 version, in f64 bits. An f64 can hold fractions near the top:
// 2147483647.5 passes and becomes 2147483647.
int32_t _korvo_f64_trunc_i32s(uint64_t a) {
   check<uint64_t>(a, 0x41E0000000000000ull, 0xC1E0000000000000ull, false, vm::is_nan64(a), lt64, le64, "Error, f64.convert_s/i32 overflow",
              "Error, f64.convert_s/i32 unrepresentable");
   return int32_t(f64_to_i32(float64_t{vm::f64_trunc_bits(a)}, softfloat_round_near_even, false));
}
// Accepts values above -1.0 and below 2^32, so 3000000000.0 converts although it exceeds the
// signed range.
uint32_t _korvo_f32_trunc_i32u(uint32_t a) {
   check<uint32_t>(a, 0x4F800000u, 0xBF800000u, true, vm::is_nan32(a), lt32, le32, "Error, f32.convert_u/i32 overflow",
              "Error, f32.convert_u/i32 unrepresentable");
   return uint32_t(f32_to_ui32(float32_t{vm::f32_trunc_bits(a)}, softfloat_round_near_even, false));
}
// Bounds are 2^32 and -1.0 in f64 bits; 4294967295.5 still passes and truncates to 4294967295.
uint32_t _korvo_f64_trunc_i32u(uint64_t a) {
   check<uint64_t>(a, 0x41F0000000000000ull, 0xBFF0000000000000ull, true, vm::is_nan64(a), lt64, le64, "Error, f64.convert_u/i32 overflow",
              "Error, f64.convert_u/i32 unrepresentable");
   return uint32_t(f64_to_ui32(float64_t{vm::f64_trunc_bits(a)}, softfloat_round_near_even, false));
}
// Bounds are 2^63 and -2^63 in f32 bits, with the lower one accepted.
int64_t _korvo_f32_trunc_i64s(uint32_t a) {
   check<uint32_t>(a, 0x5F000000u, 0xDF000000u, false, vm::is_nan32(a), lt32, le32, "Error, f32.convert_s/i64 overflow",
              "Error, f32.convert_s/i64 unrepresentable");
   return int64_t(f32_to_i64(float32_t{vm::f32_trunc_bits(a)}, softfloat_round_near_even, false));
}
// The same 64-bit signed limits written as f64 bits; 2^63 itself overflows.
int64_t _korvo_f64_trunc_i64s(uint64_t a) {
   check<uint64_t>(a, 0x43E0000000000000ull, 0xC3E0000000000000ull, false, vm::is_nan64(a), lt64, le64, "Error, f64.convert_s/i64 overflow",
              "Error, f64.convert_s/i64 unrepresentable");
   return int64_t(f64_to_i64(float64_t{vm::f64_trunc_bits(a)}, softfloat_round_near_even, false));
}
// Accepts values above -1.0 and below 2^64, the latter being 0x5F800000 in f32 bits.
uint64_t _korvo_f32_trunc_i64u(uint32_t a) {
   check<uint32_t>(a, 0x5F800000u, 0xBF800000u, true, vm::is_nan32(a), lt32, le32, "Error, f32.convert_u/i64 overflow",
              "Error, f32.convert_u/i64 unrepresentable");
   return uint64_t(f32_to_ui64(float32_t{vm::f32_trunc_bits(a)}, softfloat_round_near_even, false));
}
// Uses 2^64 and -1.0 as f64 bits. The largest f64 that passes is 18446744073709549568.
uint64_t _korvo_f64_trunc_i64u(uint64_t a) {
   check<uint64_t>(a, 0x43F0000000000000ull, 0xBFF0000000000000ull, true, vm::is_nan64(a), lt64, le64, "Error, f64.convert_u/i64 overflow",
              "Error, f64.convert_u/i64 unrepresentable");
   return uint64_t(f64_to_ui64(float64_t{vm::f64_trunc_bits(a)}, softfloat_round_near_even, false));
}

} // namespace korvo::chain::webassembly::soft_float
