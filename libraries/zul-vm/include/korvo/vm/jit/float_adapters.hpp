#pragma once
// The functions generated code calls for float arithmetic, comparisons and conversions.
// Operands arrive as bit patterns in rdi and rsi (a first, b second) and results leave in
// rax, so no value ever passes through the processor's float registers. Each adapter is
// one call of the engine's software float definition, shared with the interpreter, so
// both engines produce the same bits and the same traps.

#include <korvo/vm/float_helpers.hpp>
#include <korvo/vm/signals.hpp>
#include <korvo/vm/softfloat_wrappers.hpp>

#include <cstdint>

namespace korvo::vm::jit {

template <uint32_t (*F)(uint32_t)>
uint32_t adapt_f32_unop(uint32_t a) {
   return F(a);
}
template <uint64_t (*F)(uint64_t)>
uint64_t adapt_f64_unop(uint64_t a) {
   return F(a);
}
template <uint32_t (*F)(uint32_t, uint32_t)>
uint32_t adapt_f32_binop(uint32_t a, uint32_t b) {
   return F(a, b);
}
template <uint64_t (*F)(uint64_t, uint64_t)>
uint64_t adapt_f64_binop(uint64_t a, uint64_t b) {
   return F(a, b);
}
template <bool (*F)(uint32_t, uint32_t)>
uint64_t adapt_f32_cmp(uint32_t a, uint32_t b) {
   return F(a, b) ? 1 : 0;
}
template <bool (*F)(uint64_t, uint64_t)>
uint64_t adapt_f64_cmp(uint64_t a, uint64_t b) {
   return F(a, b) ? 1 : 0;
}

/// Runs a throwing truncation so that its trap leaves through the run's jump point
/// instead of unwinding through generated code.
template <auto F, typename R, typename P>
R softfloat_trap_fn(P a) {
   return longjmp_on_exception([a] { return static_cast<R>(F(a)); });
}

/// A conversion: R is the result as generated code stores it (64 bits whenever eight
/// bytes are stored, zero-extended from a 32-bit result), P the operand's bits.
template <auto F, typename R, typename P>
R adapt_float_convert(P a) {
   return static_cast<R>(F(a));
}

// The named conversions, on bits, with the result widened as it is stored.
inline uint32_t cvt_f32_trunc_i32s(uint32_t a) { return static_cast<uint32_t>(f32_trunc_i32s_bits(a)); }
inline uint32_t cvt_f32_trunc_i32u(uint32_t a) { return f32_trunc_i32u_bits(a); }
inline uint64_t cvt_f64_trunc_i32s(uint64_t a) { return static_cast<uint32_t>(f64_trunc_i32s_bits(a)); }
inline uint64_t cvt_f64_trunc_i32u(uint64_t a) { return f64_trunc_i32u_bits(a); }
inline uint64_t cvt_f32_trunc_i64s(uint32_t a) { return static_cast<uint64_t>(f32_trunc_i64s_bits(a)); }
inline uint64_t cvt_f32_trunc_i64u(uint32_t a) { return f32_trunc_i64u_bits(a); }
inline uint64_t cvt_f64_trunc_i64s(uint64_t a) { return static_cast<uint64_t>(f64_trunc_i64s_bits(a)); }
inline uint64_t cvt_f64_trunc_i64u(uint64_t a) { return f64_trunc_i64u_bits(a); }
inline uint32_t cvt_i32_to_f32(uint32_t a) { return _korvo_i32_to_f32(static_cast<int32_t>(a)); }
inline uint32_t cvt_ui32_to_f32(uint32_t a) { return _korvo_ui32_to_f32(a); }
inline uint64_t cvt_i64_to_f32(uint64_t a) { return _korvo_i64_to_f32(static_cast<int64_t>(a)); }
inline uint64_t cvt_ui64_to_f32(uint64_t a) { return _korvo_ui64_to_f32(a); }
inline uint64_t cvt_f64_demote(uint64_t a) { return _korvo_f64_demote(a); }
inline uint64_t cvt_i32_to_f64(uint32_t a) { return _korvo_i32_to_f64(static_cast<int32_t>(a)); }
inline uint64_t cvt_ui32_to_f64(uint32_t a) { return _korvo_ui32_to_f64(a); }
inline uint64_t cvt_i64_to_f64(uint64_t a) { return _korvo_i64_to_f64(static_cast<int64_t>(a)); }
inline uint64_t cvt_ui64_to_f64(uint64_t a) { return _korvo_ui64_to_f64(a); }
inline uint64_t cvt_f32_promote(uint32_t a) { return _korvo_f32_promote(a); }

} // namespace korvo::vm::jit
