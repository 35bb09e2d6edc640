#pragma once
// BLS12-381 operations on byte encodings, as contracts call them: field elements little-endian
// in standard form, points affine.
// Bad input is reported through the result (0 success, -1 failure), never through an exception;
// a failing call leaves its destination untouched. The long operations call `checktime` while
// they collect their inputs and through the arithmetic's yield.

#include <jx/optional_delegate.hpp>

#include <cstdint>
#include <span>

namespace jx::bls12_381_ops {

using checktime_callback = optional_delegate<void()>;

int32_t g1_add(std::span<const char> op1, std::span<const char> op2, std::span<char> result);
int32_t g2_add(std::span<const char> op1, std::span<const char> op2, std::span<char> result);
/// Sum of scalar_i * point_i; checktime after collecting points 0, 10, 20, ...
int32_t g1_weighted_sum(std::span<const char> points, std::span<const char> scalars, uint32_t n,
                            std::span<char> result, const checktime_callback& checktime);
/// Sum of scalar_i * point_i; checktime after collecting points 0, 6, 12, ...
int32_t g2_weighted_sum(std::span<const char> points, std::span<const char> scalars, uint32_t n,
                            std::span<char> result, const checktime_callback& checktime);
/// Product of the pairings; checktime after collecting pairs 0, 4, 8, ...
int32_t pairing(std::span<const char> g1_points, std::span<const char> g2_points, uint32_t n,
                    std::span<char> result, const checktime_callback& checktime);
int32_t g1_map(std::span<const char> e, std::span<char> result);
int32_t g2_map(std::span<const char> e, std::span<char> result);
int32_t fp_mod(std::span<const char> s, std::span<char> result);
int32_t fp_mul(std::span<const char> op1, std::span<const char> op2, std::span<char> result);
int32_t fp_exp(std::span<const char> base, std::span<const char> exp, std::span<char> result);

} // namespace jx::bls12_381_ops
