/*
 * Does wasm float arithmetic, comparison and conversion in software, so results don't depend on
 * the host's floating-point unit. Values enter and leave as raw bit patterns in integers; f32 and
 * f64 wrap them for the library, and .v unwraps the result. Only min and max add logic of their
 * own, for NaN and signed zero.
 */
#include <korvo/vm/softfloat_wrappers.hpp>

#include <softfloat/softfloat.hpp>

namespace korvo::vm {

namespace {
// Reinterprets the bits without converting the number: 0x3F800000 becomes 1.0.
inline float32_t f32(uint32_t b) { return float32_t{b}; }
inline float64_t f64(uint64_t b) { return float64_t{b}; }
} // namespace

uint32_t _korvo_f32_add(uint32_t a, uint32_t b) { return f32_add(f32(a), f32(b)).v; }
uint32_t _korvo_f32_sub(uint32_t a, uint32_t b) { return f32_sub(f32(a), f32(b)).v; }
uint32_t _korvo_f32_mul(uint32_t a, uint32_t b) { return f32_mul(f32(a), f32(b)).v; }
uint32_t _korvo_f32_div(uint32_t a, uint32_t b) { return f32_div(f32(a), f32(b)).v; }
uint32_t _korvo_f32_sqrt(uint32_t a) { return f32_sqrt(f32(a)).v; }
// The comparisons are false if either operand is NaN, and +0 equals -0.
bool _korvo_f32_eq(uint32_t a, uint32_t b) { return f32_eq(f32(a), f32(b)); }
bool _korvo_f32_lt(uint32_t a, uint32_t b) { return f32_lt(f32(a), f32(b)); }
bool _korvo_f32_le(uint32_t a, uint32_t b) { return f32_le(f32(a), f32(b)); }

// A NaN operand is returned with its bits unchanged, a before b.
uint32_t _korvo_f32_min(uint32_t a, uint32_t b) {
   if (is_nan32(a))
      return a;
   if (is_nan32(b))
      return b;
   // Different signs are settled by the sign bit, because f32_lt sees +0 and -0 as equal. For a =
   // 0 and b = 0x80000000 the result is b, which is -0.
   if ((a ^ b) >> 31)
      return (a >> 31) ? a : b;
   // Equal operands of the same sign have the same bits, so it doesn't matter that b is returned.
   return f32_lt(f32(a), f32(b)) ? a : b;
}

uint32_t _korvo_f32_max(uint32_t a, uint32_t b) {
   if (is_nan32(a))
      return a;
   if (is_nan32(b))
      return b;
   // Mirrors the minimum: of +0 and -0 the result is +0.
   if ((a ^ b) >> 31)
      return (a >> 31) ? b : a;
   return f32_lt(f32(a), f32(b)) ? b : a;
}

uint64_t _korvo_f64_add(uint64_t a, uint64_t b) { return f64_add(f64(a), f64(b)).v; }
uint64_t _korvo_f64_sub(uint64_t a, uint64_t b) { return f64_sub(f64(a), f64(b)).v; }
uint64_t _korvo_f64_mul(uint64_t a, uint64_t b) { return f64_mul(f64(a), f64(b)).v; }
uint64_t _korvo_f64_div(uint64_t a, uint64_t b) { return f64_div(f64(a), f64(b)).v; }
uint64_t _korvo_f64_sqrt(uint64_t a) { return f64_sqrt(f64(a)).v; }
bool _korvo_f64_eq(uint64_t a, uint64_t b) { return f64_eq(f64(a), f64(b)); }
bool _korvo_f64_lt(uint64_t a, uint64_t b) { return f64_lt(f64(a), f64(b)); }
bool _korvo_f64_le(uint64_t a, uint64_t b) { return f64_le(f64(a), f64(b)); }

uint64_t _korvo_f64_min(uint64_t a, uint64_t b) {
   if (is_nan64(a))
      return a;
   if (is_nan64(b))
      return b;
   // The sign is bit 63 here; otherwise the steps are those of the 32-bit minimum.
   if ((a ^ b) >> 63)
      return (a >> 63) ? a : b;
   return f64_lt(f64(a), f64(b)) ? a : b;
}

uint64_t _korvo_f64_max(uint64_t a, uint64_t b) {
   if (is_nan64(a))
      return a;
   if (is_nan64(b))
      return b;
   if ((a ^ b) >> 63)
      return (a >> 63) ? b : a;
   return f64_lt(f64(a), f64(b)) ? b : a;
}

// May round, as a float has 24 significant bits: 16777217 becomes 16777216 when rounding to
// nearest even. Any 32-bit integer fits a double exactly.
uint32_t _korvo_i32_to_f32(int32_t a) { return i32_to_f32(a).v; }
uint32_t _korvo_ui32_to_f32(uint32_t a) { return ui32_to_f32(a).v; }
uint32_t _korvo_i64_to_f32(int64_t a) { return i64_to_f32(a).v; }
uint32_t _korvo_ui64_to_f32(uint64_t a) { return ui64_to_f32(a).v; }
uint64_t _korvo_i32_to_f64(int32_t a) { return i32_to_f64(a).v; }
uint64_t _korvo_ui32_to_f64(uint32_t a) { return ui32_to_f64(a).v; }
uint64_t _korvo_i64_to_f64(int64_t a) { return i64_to_f64(a).v; }
uint64_t _korvo_ui64_to_f64(uint64_t a) { return ui64_to_f64(a).v; }
uint32_t _korvo_f64_demote(uint64_t a) { return f64_to_f32(f64(a)).v; }
uint64_t _korvo_f32_promote(uint32_t a) { return f32_to_f64(f32(a)).v; }

} // namespace korvo::vm
