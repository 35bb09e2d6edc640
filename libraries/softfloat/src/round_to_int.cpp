/*
 * Rounds floating-point values to integral ones in their own format by passing raw bits and mode
 * to round_to_int; the bool changes nothing.
 */
#include <softfloat/round_to_int.hpp>

#include "convert.hpp"

using namespace softfloat::detail;

float32_t f32_roundToInt(float32_t a, uint_fast8_t mode, bool) { return make_f32(round_to_int<fmt32>(a.v, mode)); }
float64_t f64_roundToInt(float64_t a, uint_fast8_t mode, bool) { return make_f64(round_to_int<fmt64>(a.v, mode)); }
float128_t f128_roundToInt(float128_t a, uint_fast8_t mode, bool) {
   return make_f128(round_to_int<fmt128>(to_bits(a), mode));
}
