#pragma once
// Modular exponentiation on unsigned big-endian byte strings of any length.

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

} // namespace jx
