// Software floating-point members: WebAssembly floats cross as bit patterns, so no result
// depends on the host processor's floating-point unit.

#include <korvo/chain/webassembly/interface.hpp>
#include <korvo/chain/webassembly/soft_float_functions.hpp>

#include <bit>

namespace korvo::chain::webassembly {
namespace {

// Routes WebAssembly float operations to soft_float functions that work on integers: an operand is
// turned into the integer with the same bits, and a float result is rebuilt from the integer
// returned. bits selects 32 or 64 bits by overload, while f32 and f64 make the way back. The step
// copies bits and never rounds, so 1.0f becomes 0x3F800000 and 1.0 becomes 0x3FF0000000000000.
// Comparisons and conversions to integers skip the way back, and conversions from integers skip
// the way in.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }
float f32(uint32_t b) { return std::bit_cast<float>(b); }
// The two ways back have different names, so the width shows at the call. Giving a 64-bit pattern
// to f32 would compile and drop its upper half.
double f64(uint64_t b) { return std::bit_cast<double>(b); }

} // namespace

// The soft_float:: prefix is essential. Without it the name finds this member, the bit pattern is
// converted to a float by value, so 1.0f would arrive as 1065353216.0, and the function would call
// itself without end.
float interface::_korvo_f32_add(float a, float b) const { return f32(soft_float::_korvo_f32_add(bits(a), bits(b))); }
float interface::_korvo_f32_sub(float a, float b) const { return f32(soft_float::_korvo_f32_sub(bits(a), bits(b))); }
float interface::_korvo_f32_div(float a, float b) const { return f32(soft_float::_korvo_f32_div(bits(a), bits(b))); }
float interface::_korvo_f32_mul(float a, float b) const { return f32(soft_float::_korvo_f32_mul(bits(a), bits(b))); }
float interface::_korvo_f32_min(float a, float b) const { return f32(soft_float::_korvo_f32_min(bits(a), bits(b))); }
float interface::_korvo_f32_max(float a, float b) const { return f32(soft_float::_korvo_f32_max(bits(a), bits(b))); }
// Zero has a sign that a float comparison does not show: 0.0f is 0x00000000 and -0.0f is
// 0x80000000. Passing bits keeps that difference for the operations that work on the sign.
float interface::_korvo_f32_copysign(float a, float b) const { return f32(soft_float::_korvo_f32_copysign(bits(a), bits(b))); }
float interface::_korvo_f32_abs(float a) const { return f32(soft_float::_korvo_f32_abs(bits(a))); }
float interface::_korvo_f32_neg(float a) const { return f32(soft_float::_korvo_f32_neg(bits(a))); }
float interface::_korvo_f32_sqrt(float a) const { return f32(soft_float::_korvo_f32_sqrt(bits(a))); }
float interface::_korvo_f32_ceil(float a) const { return f32(soft_float::_korvo_f32_ceil(bits(a))); }
float interface::_korvo_f32_floor(float a) const { return f32(soft_float::_korvo_f32_floor(bits(a))); }
float interface::_korvo_f32_trunc(float a) const { return f32(soft_float::_korvo_f32_trunc(bits(a))); }
float interface::_korvo_f32_nearest(float a) const { return f32(soft_float::_korvo_f32_nearest(bits(a))); }
// The callee's answer is a truth value and not a bit pattern, so it is tested against zero instead
// of going through f32.
bool interface::_korvo_f32_eq(float a, float b) const { return soft_float::_korvo_f32_eq(bits(a), bits(b)) != 0; }
bool interface::_korvo_f32_ne(float a, float b) const { return soft_float::_korvo_f32_ne(bits(a), bits(b)) != 0; }
bool interface::_korvo_f32_lt(float a, float b) const { return soft_float::_korvo_f32_lt(bits(a), bits(b)) != 0; }
bool interface::_korvo_f32_le(float a, float b) const { return soft_float::_korvo_f32_le(bits(a), bits(b)) != 0; }
bool interface::_korvo_f32_gt(float a, float b) const { return soft_float::_korvo_f32_gt(bits(a), bits(b)) != 0; }
// Each comparison has its own callee and none is the negation of another. With a NaN operand both
// a < b and a >= b are false, so writing this as !(a < b) would give true.
bool interface::_korvo_f32_ge(float a, float b) const { return soft_float::_korvo_f32_ge(bits(a), bits(b)) != 0; }
// The result is an integer value, so it is returned directly; f32 would reinterpret its bits as a
// float.
int32_t interface::_korvo_f32_trunc_i32s(float a) const { return soft_float::_korvo_f32_trunc_i32s(bits(a)); }
// Signed and unsigned targets need separate callees because their ranges differ: 3000000000 fits a
// uint32_t but not an int32_t.
uint32_t interface::_korvo_f32_trunc_i32u(float a) const { return soft_float::_korvo_f32_trunc_i32u(bits(a)); }
int64_t interface::_korvo_f32_trunc_i64s(float a) const { return soft_float::_korvo_f32_trunc_i64s(bits(a)); }
uint64_t interface::_korvo_f32_trunc_i64u(float a) const { return soft_float::_korvo_f32_trunc_i64u(bits(a)); }
// From here the operands are double, so the same call to bits selects the 64-bit overload and the
// result goes back through f64.
double interface::_korvo_f64_add(double a, double b) const { return f64(soft_float::_korvo_f64_add(bits(a), bits(b))); }
double interface::_korvo_f64_sub(double a, double b) const { return f64(soft_float::_korvo_f64_sub(bits(a), bits(b))); }
double interface::_korvo_f64_div(double a, double b) const { return f64(soft_float::_korvo_f64_div(bits(a), bits(b))); }
double interface::_korvo_f64_mul(double a, double b) const { return f64(soft_float::_korvo_f64_mul(bits(a), bits(b))); }
double interface::_korvo_f64_min(double a, double b) const { return f64(soft_float::_korvo_f64_min(bits(a), bits(b))); }
double interface::_korvo_f64_max(double a, double b) const { return f64(soft_float::_korvo_f64_max(bits(a), bits(b))); }
double interface::_korvo_f64_copysign(double a, double b) const { return f64(soft_float::_korvo_f64_copysign(bits(a), bits(b))); }
double interface::_korvo_f64_abs(double a) const { return f64(soft_float::_korvo_f64_abs(bits(a))); }
double interface::_korvo_f64_neg(double a) const { return f64(soft_float::_korvo_f64_neg(bits(a))); }
double interface::_korvo_f64_sqrt(double a) const { return f64(soft_float::_korvo_f64_sqrt(bits(a))); }
double interface::_korvo_f64_ceil(double a) const { return f64(soft_float::_korvo_f64_ceil(bits(a))); }
double interface::_korvo_f64_floor(double a) const { return f64(soft_float::_korvo_f64_floor(bits(a))); }
double interface::_korvo_f64_trunc(double a) const { return f64(soft_float::_korvo_f64_trunc(bits(a))); }
double interface::_korvo_f64_nearest(double a) const { return f64(soft_float::_korvo_f64_nearest(bits(a))); }
// As with the 32-bit comparisons, the operands keep their exact bits up to the callee; no host
// floating-point comparison is made.
bool interface::_korvo_f64_eq(double a, double b) const { return soft_float::_korvo_f64_eq(bits(a), bits(b)) != 0; }
bool interface::_korvo_f64_ne(double a, double b) const { return soft_float::_korvo_f64_ne(bits(a), bits(b)) != 0; }
bool interface::_korvo_f64_lt(double a, double b) const { return soft_float::_korvo_f64_lt(bits(a), bits(b)) != 0; }
bool interface::_korvo_f64_le(double a, double b) const { return soft_float::_korvo_f64_le(bits(a), bits(b)) != 0; }
bool interface::_korvo_f64_gt(double a, double b) const { return soft_float::_korvo_f64_gt(bits(a), bits(b)) != 0; }
bool interface::_korvo_f64_ge(double a, double b) const { return soft_float::_korvo_f64_ge(bits(a), bits(b)) != 0; }
int32_t interface::_korvo_f64_trunc_i32s(double a) const { return soft_float::_korvo_f64_trunc_i32s(bits(a)); }
uint32_t interface::_korvo_f64_trunc_i32u(double a) const { return soft_float::_korvo_f64_trunc_i32u(bits(a)); }
int64_t interface::_korvo_f64_trunc_i64s(double a) const { return soft_float::_korvo_f64_trunc_i64s(bits(a)); }
// The operand and the result are both 64 bits wide, but only the operand is a pattern: the
// returned uint64_t is already the number.
uint64_t interface::_korvo_f64_trunc_i64u(double a) const { return soft_float::_korvo_f64_trunc_i64u(bits(a)); }
// The widths differ on purpose: 32 bits go in and 64 come out, so f64 must wrap the result. Every
// finite float has an exact double, so widening loses nothing.
double interface::_korvo_f32_promote(float a) const { return f64(soft_float::_korvo_f32_promote(bits(a))); }
// The reverse of the promotion can lose digits. The rounding is done by the callee, and f32 only
// relabels the finished 32-bit pattern.
float interface::_korvo_f64_demote(double a) const { return f32(soft_float::_korvo_f64_demote(bits(a))); }
// The integer is passed as a number and only the result is a pattern. A float has 24 significant
// bits, so 16777217 has no exact float and the callee must round it.
float interface::_korvo_i32_to_f32(int32_t a) const { return f32(soft_float::_korvo_i32_to_f32(a)); }
// A double has 53 significant bits, so every int32_t has an exact result here.
double interface::_korvo_i32_to_f64(int32_t a) const { return f64(soft_float::_korvo_i32_to_f64(a)); }
float interface::_korvo_i64_to_f32(int64_t a) const { return f32(soft_float::_korvo_i64_to_f32(a)); }
// 64-bit integers can exceed those 53 bits: 9007199254740993 has no exact double, so this
// conversion can round where the 32-bit one cannot.
double interface::_korvo_i64_to_f64(int64_t a) const { return f64(soft_float::_korvo_i64_to_f64(a)); }
// The unsigned parameter decides how the bits are read: 0xFFFFFFFF is 4294967295 here, while the
// signed conversion would take it as -1.
float interface::_korvo_ui32_to_f32(uint32_t a) const { return f32(soft_float::_korvo_ui32_to_f32(a)); }
double interface::_korvo_ui32_to_f64(uint32_t a) const { return f64(soft_float::_korvo_ui32_to_f64(a)); }
float interface::_korvo_ui64_to_f32(uint64_t a) const { return f32(soft_float::_korvo_ui64_to_f32(a)); }
double interface::_korvo_ui64_to_f64(uint64_t a) const { return f64(soft_float::_korvo_ui64_to_f64(a)); }

} // namespace korvo::chain::webassembly
