#pragma once
// The text the console host functions append to an action's console output, one function per
// argument kind. The members append it only when contract console output is enabled.

#include <korvo/chain/name.hpp>

#include <softfloat/types.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace korvo::chain::webassembly::console_text {

std::string of_int64(int64_t v);
std::string of_uint64(uint64_t v);
std::string of_int128(__int128 v);
std::string of_uint128(unsigned __int128 v);
/// Scientific notation with 6 fraction digits, the value widened to binary64 first.
std::string of_float32(float32_t v);
/// Scientific notation with 15 fraction digits.
std::string of_float64(float64_t v);
/// Rounded to x87 extended precision, scientific notation with 18 fraction digits.
std::string of_float128(const float128_t& v);
std::string of_name(name n);
/// Two lower-case hex digits per byte.
std::string of_bytes_hex(std::span<const char> bytes);

} // namespace korvo::chain::webassembly::console_text
