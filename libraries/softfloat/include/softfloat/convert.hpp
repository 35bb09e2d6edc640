#pragma once
// Conversions between binary32, binary64, binary128 and 32/64-bit integers.
// - Between formats: exact when widening, rounded to nearest even when narrowing; a NaN keeps
//   its sign and the top bits of its fraction and comes out quiet.
// - From integers: rounded to nearest even where the integer has more bits than the format.
// - To integers: rounded in `roundingMode` (the _r_minMag forms toward zero). An invalid
//   conversion (NaN, infinity, a result out of range, a negative value that does not round to
//   0 for an unsigned result) returns the most negative value for signed results and all ones
//   for unsigned ones. `exact` would only decide an inexact flag, which is not kept.

#include <softfloat/rounding_mode.hpp>
#include <softfloat/types.hpp>

#include <cstdint>

float64_t f32_to_f64(float32_t a);
float128_t f32_to_f128(float32_t a);
float32_t f64_to_f32(float64_t a);
float128_t f64_to_f128(float64_t a);
float32_t f128_to_f32(float128_t a);
float64_t f128_to_f64(float128_t a);

float32_t ui32_to_f32(uint32_t a);
float64_t ui32_to_f64(uint32_t a);
float128_t ui32_to_f128(uint32_t a);
float32_t ui64_to_f32(uint64_t a);
float64_t ui64_to_f64(uint64_t a);
float128_t ui64_to_f128(uint64_t a);
float32_t i32_to_f32(int32_t a);
float64_t i32_to_f64(int32_t a);
float128_t i32_to_f128(int32_t a);
float32_t i64_to_f32(int64_t a);
float64_t i64_to_f64(int64_t a);
float128_t i64_to_f128(int64_t a);

uint_fast32_t f32_to_ui32(float32_t a, uint_fast8_t roundingMode, bool exact);
uint_fast64_t f32_to_ui64(float32_t a, uint_fast8_t roundingMode, bool exact);
int_fast32_t f32_to_i32(float32_t a, uint_fast8_t roundingMode, bool exact);
int_fast64_t f32_to_i64(float32_t a, uint_fast8_t roundingMode, bool exact);
uint_fast32_t f64_to_ui32(float64_t a, uint_fast8_t roundingMode, bool exact);
uint_fast64_t f64_to_ui64(float64_t a, uint_fast8_t roundingMode, bool exact);
int_fast32_t f64_to_i32(float64_t a, uint_fast8_t roundingMode, bool exact);
int_fast64_t f64_to_i64(float64_t a, uint_fast8_t roundingMode, bool exact);
uint_fast32_t f128_to_ui32(float128_t a, uint_fast8_t roundingMode, bool exact);
uint_fast64_t f128_to_ui64(float128_t a, uint_fast8_t roundingMode, bool exact);
int_fast32_t f128_to_i32(float128_t a, uint_fast8_t roundingMode, bool exact);
int_fast64_t f128_to_i64(float128_t a, uint_fast8_t roundingMode, bool exact);

uint_fast32_t f32_to_ui32_r_minMag(float32_t a, bool exact);
uint_fast64_t f32_to_ui64_r_minMag(float32_t a, bool exact);
int_fast32_t f32_to_i32_r_minMag(float32_t a, bool exact);
int_fast64_t f32_to_i64_r_minMag(float32_t a, bool exact);
uint_fast32_t f64_to_ui32_r_minMag(float64_t a, bool exact);
uint_fast64_t f64_to_ui64_r_minMag(float64_t a, bool exact);
int_fast32_t f64_to_i32_r_minMag(float64_t a, bool exact);
int_fast64_t f64_to_i64_r_minMag(float64_t a, bool exact);
uint_fast32_t f128_to_ui32_r_minMag(float128_t a, bool exact);
uint_fast64_t f128_to_ui64_r_minMag(float128_t a, bool exact);
int_fast32_t f128_to_i32_r_minMag(float128_t a, bool exact);
int_fast64_t f128_to_i64_r_minMag(float128_t a, bool exact);
