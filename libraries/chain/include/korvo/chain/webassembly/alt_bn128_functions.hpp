#pragma once
// The BN254 (alt_bn128) host functions: bad input is reported through the result, never
// through an exception; a failing call leaves its destination untouched.

#include <jx/optional_delegate.hpp>

#include <cstdint>
#include <span>

namespace korvo::chain::webassembly {

/// 0, or -1 when a point is not 64 bytes, the result is under 64 bytes or a point is refused.
int32_t alt_bn128_add(std::span<const char> a, std::span<const char> b, std::span<char> result);
/// 0, or -1 when the point is not 64 bytes, the scalar not 32, the result under 64 bytes or
/// the point is refused.
int32_t alt_bn128_mul(std::span<const char> point, std::span<const char> scalar, std::span<char> result);
/// 0 when the product of the pairings is one, 1 when it is not, -1 for bad input. `yield`
/// runs after every pair.
int32_t alt_bn128_pair(std::span<const char> records, const jx::optional_delegate<void()>& yield);

} // namespace korvo::chain::webassembly
