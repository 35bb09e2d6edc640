#pragma once
// Modular exponentiation on unsigned big-endian byte strings of any length.

#include <jx/optional_delegate.hpp>

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace jx {

enum class modular_arithmetic_error : int32_t {
   empty_modulus = 0,
};

/// base^exponent mod modulus, big-endian, always exactly as long as `modulus` (leading zero
/// bytes counted). A zero modulus gives zeros; an empty modulus is an error. Empty base or
/// exponent read as 0.
std::variant<modular_arithmetic_error, std::vector<char>> modexp(const std::vector<char>& base,
                                                                 const std::vector<char>& exponent,
                                                                 const std::vector<char>& modulus);

/// Exponent bits handled between two calls of `yield` by the stepped form below: 1024 for
/// moduli of up to 256 bytes, fewer as the modulus grows (at least 8), so one step stays within
/// about 10 ms (a 16 KiB modulus takes about a millisecond per modular squaring).
std::size_t modexp_step_bits(std::size_t modulus_bytes);

/// The same value, computed in steps of `modexp_step_bits` exponent bits with `yield` called
/// after each step, so a caller can stop a long exponentiation; whatever `yield` throws leaves.
std::variant<modular_arithmetic_error, std::vector<char>> modexp(const std::vector<char>& base,
                                                                 const std::vector<char>& exponent,
                                                                 const std::vector<char>& modulus,
                                                                 const optional_delegate<void()>& yield);

} // namespace jx
