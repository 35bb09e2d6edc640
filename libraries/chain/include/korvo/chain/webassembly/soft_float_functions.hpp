/*
 * Declares floating-point arithmetic, comparison and conversion in which an f32 travels as a
 * uint32_t and an f64 as a uint64_t. A caller must hand over the bits, for instance with
 * std::bit_cast: passing 1.0f directly compiles but converts the value, so 1 arrives instead of
 * 0x3f800000. The conversions mix both meanings, since the same unsigned types also carry plain
 * integers there.
 */
#pragma once
// The 58 soft-float host functions on IEEE 754 bit patterns: every node computes the same
// bits. Only the eight truncations to integers fail (wasm_execution_error).

#include <cstdint>

namespace korvo::chain::webassembly::soft_float {

uint32_t _korvo_f32_add(uint32_t a, uint32_t b);
uint32_t _korvo_f32_sub(uint32_t a, uint32_t b);
uint32_t _korvo_f32_mul(uint32_t a, uint32_t b);
uint32_t _korvo_f32_div(uint32_t a, uint32_t b);
uint32_t _korvo_f32_min(uint32_t a, uint32_t b);
uint32_t _korvo_f32_max(uint32_t a, uint32_t b);
uint32_t _korvo_f32_copysign(uint32_t a, uint32_t b);
uint32_t _korvo_f32_abs(uint32_t a);
uint32_t _korvo_f32_neg(uint32_t a);
uint32_t _korvo_f32_sqrt(uint32_t a);
uint32_t _korvo_f32_ceil(uint32_t a);
uint32_t _korvo_f32_floor(uint32_t a);
// The result is still an f32 pattern, not an integer: 2.5 (0x40200000) gives 2.0 (0x40000000).
uint32_t _korvo_f32_trunc(uint32_t a);
uint32_t _korvo_f32_nearest(uint32_t a);
// Comparing the patterns as integers is no substitute: 0x00000000 and 0x80000000 are +0 and -0,
// which IEEE 754 treats as equal.
int32_t _korvo_f32_eq(uint32_t a, uint32_t b);
int32_t _korvo_f32_ne(uint32_t a, uint32_t b);
int32_t _korvo_f32_lt(uint32_t a, uint32_t b);
int32_t _korvo_f32_le(uint32_t a, uint32_t b);
int32_t _korvo_f32_gt(uint32_t a, uint32_t b);
int32_t _korvo_f32_ge(uint32_t a, uint32_t b);
uint64_t _korvo_f64_add(uint64_t a, uint64_t b);
uint64_t _korvo_f64_sub(uint64_t a, uint64_t b);
uint64_t _korvo_f64_mul(uint64_t a, uint64_t b);
uint64_t _korvo_f64_div(uint64_t a, uint64_t b);
uint64_t _korvo_f64_min(uint64_t a, uint64_t b);
uint64_t _korvo_f64_max(uint64_t a, uint64_t b);
uint64_t _korvo_f64_copysign(uint64_t a, uint64_t b);
uint64_t _korvo_f64_abs(uint64_t a);
uint64_t _korvo_f64_neg(uint64_t a);
uint64_t _korvo_f64_sqrt(uint64_t a);
uint64_t _korvo_f64_ceil(uint64_t a);
uint64_t _korvo_f64_floor(uint64_t a);
uint64_t _korvo_f64_trunc(uint64_t a);
uint64_t _korvo_f64_nearest(uint64_t a);
int32_t _korvo_f64_eq(uint64_t a, uint64_t b);
int32_t _korvo_f64_ne(uint64_t a, uint64_t b);
int32_t _korvo_f64_lt(uint64_t a, uint64_t b);
int32_t _korvo_f64_le(uint64_t a, uint64_t b);
int32_t _korvo_f64_gt(uint64_t a, uint64_t b);
int32_t _korvo_f64_ge(uint64_t a, uint64_t b);
uint64_t _korvo_f32_promote(uint32_t a);
uint32_t _korvo_f64_demote(uint64_t a);
// An f32 holds 24 significant bits, so 16777217 must round here, while an f64 represents every
// int32_t exactly.
uint32_t _korvo_i32_to_f32(int32_t a);
uint64_t _korvo_i32_to_f64(int32_t a);
uint32_t _korvo_i64_to_f32(int64_t a);
uint64_t _korvo_i64_to_f64(int64_t a);
uint32_t _korvo_ui32_to_f32(uint32_t a);
uint64_t _korvo_ui32_to_f64(uint32_t a);
uint32_t _korvo_ui64_to_f32(uint64_t a);
uint64_t _korvo_ui64_to_f64(uint64_t a);
// Signedness decides the range: 2147483648.0 (0x4f000000) is one above the int32_t maximum but
// fits a uint32_t.
int32_t _korvo_f32_trunc_i32s(uint32_t a);
int32_t _korvo_f64_trunc_i32s(uint64_t a);
uint32_t _korvo_f32_trunc_i32u(uint32_t a);
uint32_t _korvo_f64_trunc_i32u(uint64_t a);
int64_t _korvo_f32_trunc_i64s(uint32_t a);
int64_t _korvo_f64_trunc_i64s(uint64_t a);
uint64_t _korvo_f32_trunc_i64u(uint32_t a);
uint64_t _korvo_f64_trunc_i64u(uint64_t a);

} // namespace korvo::chain::webassembly::soft_float
