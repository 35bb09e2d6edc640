#pragma once
// The IEEE 754 bit-pattern holders (float16_t ... float128_t) that the packed codec moves bit for
// bit. They are defined once, by the software floating-point library.

#include <softfloat/types.hpp>
