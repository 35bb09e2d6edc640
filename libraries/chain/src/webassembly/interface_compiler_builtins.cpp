// Compiler builtin members: 128-bit operands arrive as (low, high) halves and 128-bit results
// are stored through the result pointer.

#include <korvo/chain/webassembly/compiler_builtins.hpp>
#include <korvo/chain/webassembly/interface.hpp>

#include <bit>

namespace korvo::chain::webassembly {
namespace {

namespace b = builtins;

// These four helpers move the bits between host and softfloat types. A numeric conversion would
// turn 1.0f into the integer 1 instead of its encoding 0x3f800000.
float32_t f32(float f) { return float32_t{std::bit_cast<uint32_t>(f)}; }
float64_t f64(double d) { return float64_t{std::bit_cast<uint64_t>(d)}; }
float to_float(float32_t f) { return std::bit_cast<float>(f.v); }
double to_double(float64_t f) { return std::bit_cast<double>(f.v); }

} // namespace

// With low 1, high 0 and a shift of 64 the result has low 0 and high 1. The cast to the signed
// type keeps all bits.
void interface::__ashlti3(const legacy_ptr<__int128, 16>& ret, uint64_t low, uint64_t high, uint32_t shift) const {
   *ret = static_cast<__int128>(b::ashlti3(low, high, shift));
}
// The sign bit is copied in from the left, so -8 shifted by 1 gives -4.
void interface::__ashrti3(const legacy_ptr<__int128, 16>& ret, uint64_t low, uint64_t high, uint32_t shift) const {
   *ret = static_cast<__int128>(b::ashrti3(low, high, shift));
}
void interface::__lshlti3(const legacy_ptr<__int128, 16>& ret, uint64_t low, uint64_t high, uint32_t shift) const {
   *ret = static_cast<__int128>(b::lshlti3(low, high, shift));
}
// Zeros come in from the left, so a negative operand turns into a large positive number for any
// shift from 1 to 127.
void interface::__lshrti3(const legacy_ptr<__int128, 16>& ret, uint64_t low, uint64_t high, uint32_t shift) const {
   *ret = static_cast<__int128>(b::lshrti3(low, high, shift));
}
// A zero divisor throws before the assignment, so the result in contract memory stays unwritten;
// the same holds for the other division and remainder members. The quotient is truncated toward
// zero: -7 / 2 gives -3.
void interface::__divti3(const legacy_ptr<__int128, 16>& ret, uint64_t la, uint64_t ha, uint64_t lb,
                         uint64_t hb) const {
   *ret = static_cast<__int128>(b::divti3(la, ha, lb, hb));
}
void interface::__udivti3(const legacy_ptr<unsigned __int128, 16>& ret, uint64_t la, uint64_t ha, uint64_t lb,
                          uint64_t hb) const {
   *ret = b::udivti3(la, ha, lb, hb);
}
// The result type is unsigned, but a contract may read the same 128 bits as a signed product.
void interface::__multi3(const legacy_ptr<unsigned __int128, 16>& ret, uint64_t la, uint64_t ha, uint64_t lb,
                         uint64_t hb) const {
   *ret = b::multi3(la, ha, lb, hb);
}
// The remainder takes the sign of the dividend, so -7 and 2 give -1.
void interface::__modti3(const legacy_ptr<__int128, 16>& ret, uint64_t la, uint64_t ha, uint64_t lb,
                         uint64_t hb) const {
   *ret = static_cast<__int128>(b::modti3(la, ha, lb, hb));
}
void interface::__umodti3(const legacy_ptr<unsigned __int128, 16>& ret, uint64_t la, uint64_t ha, uint64_t lb,
                          uint64_t hb) const {
   *ret = b::umodti3(la, ha, lb, hb);
}
// In the binary128 members the two halves are one encoded float, with sign and exponent at the top
// of the high half.
void interface::__addtf3(const legacy_ptr<float128_t, 8>& ret, uint64_t la, uint64_t ha, uint64_t lb,
                         uint64_t hb) const {
   *ret = b::addtf3(la, ha, lb, hb);
}
void interface::__subtf3(const legacy_ptr<float128_t, 8>& ret, uint64_t la, uint64_t ha, uint64_t lb,
                         uint64_t hb) const {
   *ret = b::subtf3(la, ha, lb, hb);
}
void interface::__multf3(const legacy_ptr<float128_t, 8>& ret, uint64_t la, uint64_t ha, uint64_t lb,
                         uint64_t hb) const {
   *ret = b::multf3(la, ha, lb, hb);
}
// Unlike the integer division, a zero divisor does not throw here; it follows the IEEE rules, so 1
// / 0 gives infinity.
void interface::__divtf3(const legacy_ptr<float128_t, 8>& ret, uint64_t la, uint64_t ha, uint64_t lb,
                         uint64_t hb) const {
   *ret = b::divtf3(la, ha, lb, hb);
}
void interface::__negtf2(const legacy_ptr<float128_t, 8>& ret, uint64_t la, uint64_t ha) const {
   *ret = b::negtf2(la, ha);
}
// Widening to binary128 is exact for finite values, as the wider format holds every binary32 and
// binary64 number.
void interface::__extendsftf2(const legacy_ptr<float128_t, 8>& ret, float f) const { *ret = b::extendsftf2(f32(f)); }
void interface::__extenddftf2(const legacy_ptr<float128_t, 8>& ret, double d) const {
   *ret = b::extenddftf2(f64(d));
}
// Narrowing may round, and a value beyond the range of the target can become infinity. The result
// fits a wasm scalar, so there is no result pointer.
double interface::__trunctfdf2(uint64_t l, uint64_t h) const { return to_double(b::trunctfdf2(l, h)); }
float interface::__trunctfsf2(uint64_t l, uint64_t h) const { return to_float(b::trunctfsf2(l, h)); }
// Rounds to nearest even: 2.5 gives 2 and 3.5 gives 4.
int32_t interface::__fixtfsi(uint64_t l, uint64_t h) const { return b::fixtfsi(l, h); }
int64_t interface::__fixtfdi(uint64_t l, uint64_t h) const { return b::fixtfdi(l, h); }
// Truncates toward zero, so 3.5 gives 3, and saturates from 2^128 up in magnitude.
void interface::__fixtfti(const legacy_ptr<__int128, 16>& ret, uint64_t l, uint64_t h) const {
   *ret = b::fixtfti(l, h);
}
uint32_t interface::__fixunstfsi(uint64_t l, uint64_t h) const { return b::fixunstfsi(l, h); }
uint64_t interface::__fixunstfdi(uint64_t l, uint64_t h) const { return b::fixunstfdi(l, h); }
// Negative input gives 0, and input from 2^128 up gives the largest value.
void interface::__fixunstfti(const legacy_ptr<unsigned __int128, 16>& ret, uint64_t l, uint64_t h) const {
   *ret = b::fixunstfti(l, h);
}
// The float is passed on as its encoding, because the conversion picks exponent and significand
// out of the bits.
void interface::__fixsfti(const legacy_ptr<__int128, 16>& ret, float a) const { *ret = b::fixsfti(f32(a)); }
void interface::__fixdfti(const legacy_ptr<__int128, 16>& ret, double a) const { *ret = b::fixdfti(f64(a)); }
void interface::__fixunssfti(const legacy_ptr<unsigned __int128, 16>& ret, float a) const {
   *ret = b::fixunssfti(f32(a));
}
void interface::__fixunsdfti(const legacy_ptr<unsigned __int128, 16>& ret, double a) const {
   *ret = b::fixunsdfti(f64(a));
}
// Exact for each input, since a double holds 53 significant bits.
double interface::__floatsidf(int32_t i) const { return to_double(b::floatsidf(i)); }
// This and the next three are exact as well: binary128 has 113 significant bits, more than a
// 64-bit integer needs.
void interface::__floatsitf(const legacy_ptr<float128_t, 8>& ret, int32_t i) const { *ret = b::floatsitf(i); }
void interface::__floatditf(const legacy_ptr<float128_t, 8>& ret, int64_t a) const { *ret = b::floatditf(a); }
void interface::__floatunsitf(const legacy_ptr<float128_t, 8>& ret, uint32_t i) const { *ret = b::floatunsitf(i); }
void interface::__floatunditf(const legacy_ptr<float128_t, 8>& ret, uint64_t a) const { *ret = b::floatunditf(a); }
// The halves form a two's complement number, so all ones in both mean -1.0. Large values are
// rounded to nearest even: 2^53 + 1 becomes 2^53.
double interface::__floattidf(uint64_t l, uint64_t h) const { return to_double(b::floattidf(l, h)); }
// The same all-ones input is 2^128 - 1 here and rounds up to 2^128.
double interface::__floatuntidf(uint64_t l, uint64_t h) const { return to_double(b::floatuntidf(l, h)); }
// Gives -1, 0 or 1 for less, equal or greater. A NaN also gives 1, so a caller that must tell it
// from "greater" needs __unordtf2.
int32_t interface::__cmptf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const {
   return b::cmptf2(la, ha, lb, hb);
}
// Zero means equal. Positive and negative zero compare equal, while a NaN is not equal even to
// itself.
int32_t interface::__eqtf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const {
   return b::eqtf2(la, ha, lb, hb);
}
int32_t interface::__netf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const {
   return b::netf2(la, ha, lb, hb);
}
// The relation holds when the result is 0 or more; a NaN gives -1.
int32_t interface::__getf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const {
   return b::getf2(la, ha, lb, hb);
}
// Only a result above 0 means greater, and a NaN gives 0, the same answer as for equal operands.
int32_t interface::__gttf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const {
   return b::gttf2(la, ha, lb, hb);
}
// The relation holds when the result is 0 or less; a NaN gives 1.
int32_t interface::__letf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const {
   return b::letf2(la, ha, lb, hb);
}
// Only a negative result means less; a NaN gives 0.
int32_t interface::__lttf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const {
   return b::lttf2(la, ha, lb, hb);
}
// Gives 1 if at least one operand is a NaN and 0 otherwise, without comparing their values.
int32_t interface::__unordtf2(uint64_t la, uint64_t ha, uint64_t lb, uint64_t hb) const {
   return b::unordtf2(la, ha, lb, hb);
}

} // namespace korvo::chain::webassembly
