#pragma once
// IEEE 754 binary32, binary64 and binary128 arithmetic in software, with the names, argument
// orders and results that code written against a SoftFloat-3-style interface expects, in its
// x86 SSE flavour:
// - results are rounded to nearest, ties to even, except where a function takes a rounding mode;
// - an operation with a NaN operand returns the first NaN operand with its quiet bit set;
// - an invalid operation without a NaN operand returns the default NaN, which has the sign bit
//   set (0xFFC00000, 0xFFF8000000000000, and high half 0xFFFF800000000000 for binary128);
// - a float-to-integer conversion that is invalid (NaN, out of range) returns the most negative
//   value for signed results and all ones for unsigned ones.
// Exception flags are not kept: nothing here has state, so every function may run on any
// thread at any time.

#include <softfloat/arithmetic.hpp>
#include <softfloat/compare.hpp>
#include <softfloat/convert.hpp>
#include <softfloat/round_to_int.hpp>
#include <softfloat/rounding_mode.hpp>
#include <softfloat/types.hpp>
