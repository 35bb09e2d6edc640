#pragma once
// Holders of IEEE 754 bit patterns at global scope, laid out exactly as the software
// floating-point library lays out its own types, so code that later links that library
// sees the same types. The packed codec moves them bit for bit; no arithmetic is done here.

#include <cstdint>

#if !defined(softfloat_types_h) && !defined(JX_SOFTFLOAT_TYPES_DEFINED)
#define JX_SOFTFLOAT_TYPES_DEFINED
#define softfloat_types_h 1
typedef struct {
   uint16_t v;
} float16_t;
typedef struct {
   uint32_t v;
} float32_t;
typedef struct {
   uint64_t v;
} float64_t;
/// v[0] holds the low 64 bits, v[1] the high 64 bits (sign, exponent, top of the fraction).
typedef struct {
   uint64_t v[2];
} float128_t;
#endif
