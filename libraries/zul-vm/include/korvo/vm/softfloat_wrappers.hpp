#pragma once
// WebAssembly's float arithmetic, comparisons and conversions on IEEE 754 bit patterns,
// computed in software so that every node gets the same bits on every processor. Operands
// are in WebAssembly order: a first, b second (the top of the stack).

#include <cstdint>

namespace korvo::vm {

uint32_t _korvo_f32_add(uint32_t a, uint32_t b);
uint32_t _korvo_f32_sub(uint32_t a, uint32_t b);
uint32_t _korvo_f32_mul(uint32_t a, uint32_t b);
uint32_t _korvo_f32_div(uint32_t a, uint32_t b);
uint32_t _korvo_f32_sqrt(uint32_t a);
uint32_t _korvo_f32_min(uint32_t a, uint32_t b);
uint32_t _korvo_f32_max(uint32_t a, uint32_t b);
bool _korvo_f32_eq(uint32_t a, uint32_t b);
bool _korvo_f32_lt(uint32_t a, uint32_t b);
bool _korvo_f32_le(uint32_t a, uint32_t b);

uint64_t _korvo_f64_add(uint64_t a, uint64_t b);
uint64_t _korvo_f64_sub(uint64_t a, uint64_t b);
uint64_t _korvo_f64_mul(uint64_t a, uint64_t b);
uint64_t _korvo_f64_div(uint64_t a, uint64_t b);
uint64_t _korvo_f64_sqrt(uint64_t a);
uint64_t _korvo_f64_min(uint64_t a, uint64_t b);
uint64_t _korvo_f64_max(uint64_t a, uint64_t b);
bool _korvo_f64_eq(uint64_t a, uint64_t b);
bool _korvo_f64_lt(uint64_t a, uint64_t b);
bool _korvo_f64_le(uint64_t a, uint64_t b);

uint32_t _korvo_i32_to_f32(int32_t a);
uint32_t _korvo_ui32_to_f32(uint32_t a);
uint32_t _korvo_i64_to_f32(int64_t a);
uint32_t _korvo_ui64_to_f32(uint64_t a);
uint64_t _korvo_i32_to_f64(int32_t a);
uint64_t _korvo_ui32_to_f64(uint32_t a);
uint64_t _korvo_i64_to_f64(int64_t a);
uint64_t _korvo_ui64_to_f64(uint64_t a);
uint32_t _korvo_f64_demote(uint64_t a);
uint64_t _korvo_f32_promote(uint32_t a);

inline constexpr bool is_nan32(uint32_t a) { return (a & 0x7FFFFFFFu) > 0x7F800000u; }
inline constexpr bool is_nan64(uint64_t a) { return (a & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }

} // namespace korvo::vm
