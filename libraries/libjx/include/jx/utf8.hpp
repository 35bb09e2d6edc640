#pragma once
// UTF-8 checks, repair of text that must leave the process clean, and the
// conversions between UTF-8 and wide (UTF-32) strings.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace jx {

/// Code points U+0080..U+009F: the C1 control characters, which outgoing text must not carry raw.
inline constexpr std::pair<uint32_t, uint32_t> c1_control_range{0x80, 0x9f};

/// True when the whole string is well-formed UTF-8 (C1 controls allowed).
bool is_utf8(const std::string& str);

/// First malformed sequence, or first character whose code point lies in invalid_range
/// (inclusive), with that code point (0xFFFFFFFF for a malformed sequence). Returns
/// {end, 0xFFFFFFFF} when there is neither.
std::pair<const char*, uint32_t> find_invalid(const char* begin, const char* end,
                                              const std::pair<uint32_t, uint32_t>& invalid_range = c1_control_range);

/// Well-formed and free of C1 control characters.
bool is_valid_utf8(const std::string_view& str);

/// Copy with every byte that cannot start a well-formed sequence dropped and every C1
/// control written as "\u00XX".
std::string prune_invalid_utf8(const std::string_view& str);

/// Appends the code points of the UTF-8 input; throws utfcpp's exceptions on bad input.
void decodeUtf8(const std::string& input, std::wstring* storage);

/// Appends the UTF-8 form of the code points; throws utf8::invalid_code_point.
void encodeUtf8(const std::wstring& input, std::string* storage);

} // namespace jx
