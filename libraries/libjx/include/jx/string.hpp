#pragma once
// Strict number parsing, text cleaning and escaping, and "${name}" message formatting.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <jx/optional_delegate.hpp>

namespace jx {

class variant_object;

/// Whole text as a decimal signed 64-bit integer with one optional sign; throws
/// jx::parse_error_exception "Couldn't parse int64_t".
int64_t to_int64(const std::string& text);

/// Whole text as a decimal unsigned 64-bit integer; a leading '-' negates modulo 2^64.
/// Throws jx::parse_error_exception "Couldn't parse uint64_t".
uint64_t to_uint64(const std::string& text);

/// Whole text as a double (also nan, nan(...), inf, infinity in any case); throws
/// jx::parse_error_exception "Couldn't parse double".
double to_double(const std::string& text);

/// Writes `value` in fixed notation with exactly 17 digits after the point, rounded half to
/// even from its exact binary value, as std::to_chars(..., chars_format::fixed, 17) writes it
/// ("-" on every negative value and -0, "inf", "-nan" ...). `out` needs room for
/// max_fixed17_length bytes; returns the end of what was written.
constexpr size_t max_fixed17_length = 1 + 309 + 1 + 17;
char* write_fixed17(char* out, double value);

/// Escapes one string for JSON or message text: control bytes other than tab, line feed and
/// carriage return always become "\u00XX" (0x7F "\u007f"); with escape_specials, tab, line
/// feed, carriage return, quote and backslash get their backslash forms too. Invalid UTF-8
/// and C1 controls are repaired by prune_invalid_utf8. The yield callback, when set, is
/// called before every 128th input byte with the output length reached plus the input length.
std::string escape_string(std::string_view text, const optional_delegate<void(size_t)>& yield,
                          bool escape_specials);

/// Appends text.substr(pos, len), escaped as by escape_string without the specials.
/// Throws std::out_of_range when pos is beyond the text.
void clean_append(std::string& out, const std::string_view& text, size_t pos = 0,
                  size_t len = std::string_view::npos);

/// Whether escape_str also escapes tab, line feed, carriage return, quote and backslash.
/// Any value other than `on` behaves as `off`.
enum class escape_control_chars : uint8_t { off = 0, on = 1 };

/// Escapes and shortens `text` in place to at most max_len bytes, followed by `marker` when
/// cut; leaves a text that needs nothing untouched. Returns the text and whether it changed.
std::pair<std::string&, bool> escape_str(std::string& text, escape_control_chars mode, size_t max_len,
                                         std::string_view marker);

/// `bytes` (a path's) for a message, every byte kept: as they are when they are valid UTF-8
/// without control bytes, else shell_quoted, so that the name printed still reaches the file.
std::string message_path(std::string_view bytes);

/// `bytes` (a path's) quoted for a command the operator copies into a shell: '...' (a quote as
/// '\''), or, when they hold bytes that are not valid UTF-8 or control bytes, $'...' with those
/// bytes as \NNN (octal, three digits, read alike by bash, zsh and ksh93), so that the copied
/// command names the very file.
std::string shell_quoted(std::string_view bytes);

/// Replaces each "${key}" of `format` by the argument `key`. With `minimize`, the result is
/// kept near 1024 bytes. Never throws except for exhausted memory.
std::string format_string(const std::string& format, const variant_object& args, bool minimize = false);

} // namespace jx
