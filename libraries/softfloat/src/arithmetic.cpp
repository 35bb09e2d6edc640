/*
 * Defines the public arithmetic functions by instantiating one set of templates per format: each
 * unwraps its operands to raw bits, runs the template and wraps the result. The quoted include
 * brings in those templates, the angle-bracket one the public declarations.
 */
#include <softfloat/arithmetic.hpp>

#include "arithmetic.hpp"

using namespace softfloat::detail;

float32_t f32_add(float32_t a, float32_t b) { return make_f32(add<fmt32>(a.v, b.v, false)); }
// Subtraction passes a flag instead of flipping b's sign bit, so a NaN in b reaches the NaN
// handling with its own sign.
float32_t f32_sub(float32_t a, float32_t b) { return make_f32(add<fmt32>(a.v, b.v, true)); }
float32_t f32_mul(float32_t a, float32_t b) { return make_f32(mul<fmt32>(a.v, b.v)); }
float32_t f32_div(float32_t a, float32_t b) { return make_f32(div<fmt32>(a.v, b.v)); }
float32_t f32_rem(float32_t a, float32_t b) { return make_f32(rem<fmt32>(a.v, b.v)); }
// The qualified name picks the template here, whatever sqrt the C math headers may declare at
// global scope.
float32_t f32_sqrt(float32_t a) { return make_f32(softfloat::detail::sqrt<fmt32>(a.v)); }

float64_t f64_add(float64_t a, float64_t b) { return make_f64(add<fmt64>(a.v, b.v, false)); }
float64_t f64_sub(float64_t a, float64_t b) { return make_f64(add<fmt64>(a.v, b.v, true)); }
float64_t f64_mul(float64_t a, float64_t b) { return make_f64(mul<fmt64>(a.v, b.v)); }
float64_t f64_div(float64_t a, float64_t b) { return make_f64(div<fmt64>(a.v, b.v)); }
float64_t f64_rem(float64_t a, float64_t b) { return make_f64(rem<fmt64>(a.v, b.v)); }
float64_t f64_sqrt(float64_t a) { return make_f64(softfloat::detail::sqrt<fmt64>(a.v)); }

// Binary128 is stored as two 64-bit words, so to_bits first turns each operand into the single
// integer the templates work on.
float128_t f128_add(float128_t a, float128_t b) { return make_f128(add<fmt128>(to_bits(a), to_bits(b), false)); }
float128_t f128_sub(float128_t a, float128_t b) { return make_f128(add<fmt128>(to_bits(a), to_bits(b), true)); }
float128_t f128_mul(float128_t a, float128_t b) { return make_f128(mul<fmt128>(to_bits(a), to_bits(b))); }
float128_t f128_div(float128_t a, float128_t b) { return make_f128(div<fmt128>(to_bits(a), to_bits(b))); }
float128_t f128_rem(float128_t a, float128_t b) { return make_f128(rem<fmt128>(to_bits(a), to_bits(b))); }
float128_t f128_sqrt(float128_t a) { return make_f128(softfloat::detail::sqrt<fmt128>(to_bits(a))); }
