#pragma once
// Rounding to an integral value in the same format, in any rounding mode. Infinities come back
// unchanged, NaNs quieted; a result of zero keeps the operand's sign. `exact` would only decide
// an inexact flag, which is not kept.

#include <softfloat/rounding_mode.hpp>
#include <softfloat/types.hpp>

float32_t f32_roundToInt(float32_t a, uint_fast8_t roundingMode, bool exact);
float64_t f64_roundToInt(float64_t a, uint_fast8_t roundingMode, bool exact);
float128_t f128_roundToInt(float128_t a, uint_fast8_t roundingMode, bool exact);
