#pragma once
// Hexadecimal text of bytes: lower-case out, either case in.

#include <jx/crypto/hex_pairs.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jx {

/// Two lower-case digits per byte, high nibble first (written by write_hex, hex_pairs.hpp).
std::string to_hex(const char* data, uint32_t size);
std::string to_hex(const std::vector<char>& data);

/// Value 0..15 of one digit (0-9, a-f, A-F); any other character throws jx::exception
/// "Invalid hex character '${c}'".
uint8_t from_hex(char c);

/// Decodes pairs of digits into `out`, stopping at the end of the text or after out_size
/// bytes; returns the number of bytes written. An odd last digit fills the high nibble.
/// Characters past the stop are never examined; a bad one before it throws.
size_t from_hex(const std::string& text, char* out, size_t out_size);

} // namespace jx
