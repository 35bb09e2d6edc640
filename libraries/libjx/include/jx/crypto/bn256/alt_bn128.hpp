#pragma once
// Byte-level alt_bn128 operations behind the contract host functions.

#include <cstdint>
#include <functional>
#include <span>

namespace bn256 {

/// Sum of two encoded G1 points: 0, or -1 for a bad encoding (out untouched).
int32_t g1_add(std::span<const uint8_t, 64> a, std::span<const uint8_t, 64> b, std::span<uint8_t, 64> out);

/// An encoded G1 point times a 32-byte big-endian scalar: 0, or -1 for a bad point.
int32_t g1_scalar_mul(std::span<const uint8_t, 64> point, std::span<const uint8_t, 32> scalar,
                      std::span<uint8_t, 64> out);

/// 1 when the product of the pairings of the 192-byte (G1, G2) pairs is one, 0 when
/// not, -1 for a bad length or encoding. `yield` runs after each pair's Miller loop;
/// an empty `yield` is not called.
int32_t pairing_check(std::span<const uint8_t> input, std::function<void()> yield);

} // namespace bn256
