#pragma once
// IEEE 754 bit-pattern holders at global scope, under the names and layouts that callers of a
// software floating-point library expect. They carry bits only; arithmetic lives in
// <softfloat/softfloat.hpp>. Their names appear in mangled type names that users see in
// messages (for example "St7variantIJ10float128_tEE"), so they stay plain global structs.

#include <cstdint>

struct float16_t {
   uint16_t v;
};

struct float32_t {
   uint32_t v;
};

struct float64_t {
   uint64_t v;
};

/// v[0] holds the low 64 bits, v[1] the high 64 bits (sign, exponent, top of the fraction).
/// Alignment is that of uint64_t (8), not 16: keys in guest memory are placed on that basis.
struct float128_t {
   uint64_t v[2];
};

static_assert(sizeof(float32_t) == 4 && alignof(float32_t) == 4);
static_assert(sizeof(float64_t) == 8 && alignof(float64_t) == 8);
static_assert(sizeof(float128_t) == 16 && alignof(float128_t) == 8);
