/*
 * Rounds floats to integral values and converts them to integers by working on raw bit patterns.
 * The rounding routines shown in full read the exponent, build a mask of the fraction bits below
 * the units place and clear them, so the host's rounding mode has no influence. The wrappers at
 * the end take native floats and doubles, move them into integers through the detail functions and
 * call the matching bit routine. The interpreter calls the bit routines directly, since its
 * operands are already raw bits.
 */
#pragma once
// WebAssembly's rounding to integral floats and its trapping float-to-integer truncations,
// with one deterministic definition on bit patterns. The truncations throw
// wasm_interpreter_exception for NaN and for values outside the target type.

#include <cstdint>
#include <cstring>

namespace korvo::vm {

// Rounding on bits alone; NaNs and infinities come back unchanged.
inline uint32_t f32_ceil_bits(uint32_t b) {
   // Unbiased exponent: 1.5f is 0x3FC00000, whose exponent field 127 gives e = 0. From 23 up no
   // fraction bits remain, and the field 255 of NaN and infinity also lands there.
   int e = static_cast<int>((b >> 23) & 0xFF) - 127;
   if (e > 22)
      return b;
   if (e < 0) {
      // Magnitudes below 1, zeros included: a negative input gives -0.0, so -0.5 keeps its sign,
      // while a positive nonzero one gives 1.0.
      if (b >> 31)
         return 0x80000000u;
      return b == 0 ? 0 : 0x3F800000u;
   }
   uint32_t m = 0x007FFFFFu >> e;
   if ((b & m) == 0)
      return b;
   // Adding the mask before clearing it moves the magnitude up to the next integer. For 1.5,
   // 0x3FC00000 + 0x007FFFFF = 0x403FFFFF, which is cut to 0x40000000, or 2.0. Negative values
   // skip the addition because cutting already moves them up.
   if (!(b >> 31))
      b += m;
   return b & ~m;
}

inline uint32_t f32_floor_bits(uint32_t b) {
   int e = static_cast<int>((b >> 23) & 0xFF) - 127;
   if (e > 22)
      return b;
   if (e < 0) {
      if (!(b >> 31))
         return 0;
      // -0.0 stays -0.0, while a negative fraction such as -0.25 becomes -1.0.
      return (b & 0x7FFFFFFFu) == 0 ? 0x80000000u : 0xBF800000u;
   }
   uint32_t m = 0x007FFFFFu >> e;
   if ((b & m) == 0)
      return b;
   if (b >> 31)
      b += m;
   return b & ~m;
}

inline uint32_t f32_trunc_bits(uint32_t b) {
   // The bias of 9 counts the sign and exponent bits, so e is directly the shift that leaves the
   // fraction mask. At e of 8 or less the magnitude is below 1 and the mask keeps the sign bit
   // alone.
   int e = static_cast<int>((b >> 23) & 0xFF) - 127 + 9;
   if (e > 31)
      return b;
   uint32_t m = e > 8 ? 0xFFFFFFFFu >> e : 0x7FFFFFFFu;
   if ((b & m) == 0)
      return b;
   return b & ~m;
}

inline uint64_t f64_trunc_bits(uint64_t b) {
   // As in the 32-bit form, with 12 sign and exponent bits: 1.5 gives e = 12 and a mask of the low
   // 52 bits.
   int e = static_cast<int>((b >> 52) & 0x7FF) - 1023 + 12;
   if (e > 63)
      return b;
   uint64_t m = e > 11 ? 0xFFFFFFFFFFFFFFFFull >> e : 0x7FFFFFFFFFFFFFFFull;
   if ((b & m) == 0)
      return b;
   return b & ~m;
}

uint32_t f32_nearest_bits(uint32_t b);
uint64_t f64_nearest_bits(uint64_t b);
uint64_t f64_ceil_bits(uint64_t b);
uint64_t f64_floor_bits(uint64_t b);

int32_t f32_trunc_i32s_bits(uint32_t b);
uint32_t f32_trunc_i32u_bits(uint32_t b);
int64_t f32_trunc_i64s_bits(uint32_t b);
uint64_t f32_trunc_i64u_bits(uint32_t b);
int32_t f64_trunc_i32s_bits(uint64_t b);
uint32_t f64_trunc_i32u_bits(uint64_t b);
int64_t f64_trunc_i64s_bits(uint64_t b);
uint64_t f64_trunc_i64u_bits(uint64_t b);

namespace detail {
// memcpy reads the representation without breaking the aliasing rules that a pointer cast would
// violate.
inline uint32_t bits_of(float f) {
   uint32_t b;
   std::memcpy(&b, &f, 4);
   return b;
}
inline uint64_t bits_of(double d) {
   uint64_t b;
   std::memcpy(&b, &d, 8);
   return b;
}
inline float float_of(uint32_t b) {
   float f;
   std::memcpy(&f, &b, 4);
   return f;
}
inline double double_of(uint64_t b) {
   double d;
   std::memcpy(&d, &b, 8);
   return d;
}
} // namespace detail

// The named helpers over the native types (the bits pass through unchanged).
inline float _korvo_f32_ceil(float x) { return detail::float_of(f32_ceil_bits(detail::bits_of(x))); }
inline float _korvo_f32_floor(float x) { return detail::float_of(f32_floor_bits(detail::bits_of(x))); }
inline float _korvo_f32_trunc(float x) { return detail::float_of(f32_trunc_bits(detail::bits_of(x))); }
inline float _korvo_f32_nearest(float x) { return detail::float_of(f32_nearest_bits(detail::bits_of(x))); }
inline double _korvo_f64_ceil(double x) { return detail::double_of(f64_ceil_bits(detail::bits_of(x))); }
inline double _korvo_f64_floor(double x) { return detail::double_of(f64_floor_bits(detail::bits_of(x))); }
inline double _korvo_f64_trunc(double x) { return detail::double_of(f64_trunc_bits(detail::bits_of(x))); }
inline double _korvo_f64_nearest(double x) { return detail::double_of(f64_nearest_bits(detail::bits_of(x))); }
inline int32_t _korvo_f32_trunc_i32s(float x) { return f32_trunc_i32s_bits(detail::bits_of(x)); }
inline uint32_t _korvo_f32_trunc_i32u(float x) { return f32_trunc_i32u_bits(detail::bits_of(x)); }
inline int64_t _korvo_f32_trunc_i64s(float x) { return f32_trunc_i64s_bits(detail::bits_of(x)); }
inline uint64_t _korvo_f32_trunc_i64u(float x) { return f32_trunc_i64u_bits(detail::bits_of(x)); }
inline int32_t _korvo_f64_trunc_i32s(double x) { return f64_trunc_i32s_bits(detail::bits_of(x)); }
inline uint32_t _korvo_f64_trunc_i32u(double x) { return f64_trunc_i32u_bits(detail::bits_of(x)); }
inline int64_t _korvo_f64_trunc_i64s(double x) { return f64_trunc_i64s_bits(detail::bits_of(x)); }
inline uint64_t _korvo_f64_trunc_i64u(double x) { return f64_trunc_i64u_bits(detail::bits_of(x)); }

} // namespace korvo::vm
