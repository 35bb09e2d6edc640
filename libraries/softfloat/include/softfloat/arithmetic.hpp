#pragma once
// Arithmetic of binary32, binary64 and binary128 values, rounded to nearest, ties to even.
// rem is the IEEE remainder (a - n*b, n the integer nearest a/b), which is always exact.

#include <softfloat/types.hpp>

float32_t f32_add(float32_t a, float32_t b);
float32_t f32_sub(float32_t a, float32_t b);
float32_t f32_mul(float32_t a, float32_t b);
float32_t f32_div(float32_t a, float32_t b);
float32_t f32_rem(float32_t a, float32_t b);
float32_t f32_sqrt(float32_t a);

float64_t f64_add(float64_t a, float64_t b);
float64_t f64_sub(float64_t a, float64_t b);
float64_t f64_mul(float64_t a, float64_t b);
float64_t f64_div(float64_t a, float64_t b);
float64_t f64_rem(float64_t a, float64_t b);
float64_t f64_sqrt(float64_t a);

float128_t f128_add(float128_t a, float128_t b);
float128_t f128_sub(float128_t a, float128_t b);
float128_t f128_mul(float128_t a, float128_t b);
float128_t f128_div(float128_t a, float128_t b);
float128_t f128_rem(float128_t a, float128_t b);
float128_t f128_sqrt(float128_t a);
