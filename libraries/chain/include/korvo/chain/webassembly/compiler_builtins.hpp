#pragma once
// The compiler support routines contracts import for 128-bit integers and binary128 floats.
// 128-bit operands arrive as (low, high) halves; 128-bit results are returned whole and the
// call layer stores them into the contract's memory.

#include <softfloat/types.hpp>

#include <cstdint>

namespace korvo::chain::webassembly::builtins {

using u128 = unsigned __int128;
using i128 = __int128;

constexpr u128 make_u128(uint64_t low, uint64_t high) { return (u128(high) << 64) | low; }

// Rule for all four left/right shifts except ashr: a count of 128 or more gives 0.
u128 ashlti3(uint64_t low, uint64_t high, uint32_t shift);
u128 lshlti3(uint64_t low, uint64_t high, uint32_t shift);
u128 lshrti3(uint64_t low, uint64_t high, uint32_t shift);
/// Arithmetic shift right by the count modulo 128.
u128 ashrti3(uint64_t low, uint64_t high, uint32_t shift);

u128 multi3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
/// The divisions throw arithmetic_exception "divide by zero" for a zero divisor.
u128 divti3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
u128 udivti3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
u128 modti3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
u128 umodti3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);

float128_t addtf3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
float128_t subtf3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
float128_t multf3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
float128_t divtf3(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
float128_t negtf2(uint64_t low, uint64_t high);
float128_t extendsftf2(float32_t f);
float128_t extenddftf2(float64_t f);
float64_t trunctfdf2(uint64_t low, uint64_t high);
float32_t trunctfsf2(uint64_t low, uint64_t high);

// Round to nearest even; NaN and out-of-range values give the x86 "integer indefinite" values.
int32_t fixtfsi(uint64_t low, uint64_t high);
int64_t fixtfdi(uint64_t low, uint64_t high);
uint32_t fixunstfsi(uint64_t low, uint64_t high);
uint64_t fixunstfdi(uint64_t low, uint64_t high);

// Truncate toward zero; signed results saturate by the sign at 2^128, unsigned ones give 0 for
// anything with the sign bit set.
i128 fixtfti(uint64_t low, uint64_t high);
u128 fixunstfti(uint64_t low, uint64_t high);
i128 fixsfti(float32_t f);
i128 fixdfti(float64_t f);
u128 fixunssfti(float32_t f);
u128 fixunsdfti(float64_t f);

float64_t floatsidf(int32_t i);
float128_t floatsitf(int32_t i);
float128_t floatditf(int64_t i);
float128_t floatunsitf(uint32_t i);
float128_t floatunditf(uint64_t i);
float64_t floattidf(uint64_t low, uint64_t high);
float64_t floatuntidf(uint64_t low, uint64_t high);

int32_t eqtf2(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
int32_t netf2(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
int32_t getf2(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
int32_t gttf2(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
int32_t letf2(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
int32_t lttf2(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
int32_t cmptf2(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);
int32_t unordtf2(uint64_t a_low, uint64_t a_high, uint64_t b_low, uint64_t b_high);

} // namespace korvo::chain::webassembly::builtins
