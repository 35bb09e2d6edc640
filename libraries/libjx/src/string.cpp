/*
 * Turns text into numbers, makes text printable, quotes paths for a shell and fills ${key}
 * placeholders in message formats. The number parsers return an empty optional for bad input,
 * which the public to_ functions turn into an exception. Cleaning rests on two separate byte
 * classes, controls that are rewritten regardless of the flag and specials that are rewritten on
 * request, followed by a UTF-8 check that prunes invalid bytes. format_string sends its literal
 * text and string values through that cleaning, but first spells out a string value's invalid
 * bytes so that they stay visible.
 */
#include <jx/string.hpp>

#include <jx/crypto/hex_pairs.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/time.hpp>
#include <jx/utf8.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>

namespace jx {

namespace {

// Sign and decimal digits, nothing else; the magnitude must fit in 64 bits.
struct parsed_integer {
   bool negative;
   uint64_t magnitude;
};

// Shared by the signed and unsigned parsers, which apply their own range rules to the sign and
// magnitude. Spaces, an empty text and a lone sign are refused; leading zeros are accepted, so
// "007" gives 7.
std::optional<parsed_integer> parse_integer(const std::string& text) {
   size_t i = 0;
   bool negative = false;
   if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      i = 1;
   }
   if (i == text.size())
      return std::nullopt;
   uint64_t value = 0;
   for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c < '0' || c > '9')
         return std::nullopt;
      const auto digit = static_cast<uint64_t>(c - '0');
      // Dividing the remaining room avoids a wrap in the multiplication below: after
      // 1844674407370955161 the digit 5 still fits (2^64 - 1), while 6 is refused.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
         return std::nullopt;
      value = value * 10 + digit;
   }
   return parsed_integer{negative, value};
}

std::optional<int64_t> parse_int64(const std::string& text) {
   const auto p = parse_integer(text);
   if (!p)
      return std::nullopt;
   constexpr uint64_t max_positive = uint64_t(std::numeric_limits<int64_t>::max());
   if (!p->negative) {
      if (p->magnitude > max_positive)
         return std::nullopt;
      return static_cast<int64_t>(p->magnitude);
   }
   // The negative side reaches one further than the positive: "-9223372036854775808" is accepted,
   // "9223372036854775808" is not.
   if (p->magnitude > max_positive + 1)
      return std::nullopt;
   // Negate in unsigned arithmetic: 2^63 becomes the smallest int64 without signed overflow.
   return static_cast<int64_t>(uint64_t(0) - p->magnitude);
}

std::optional<uint64_t> parse_uint64(const std::string& text) {
   const auto p = parse_integer(text);
   if (!p)
      return std::nullopt;
   // A negative number wraps modulo 2^64 instead of failing, so "-1" gives 18446744073709551615.
   return p->negative ? uint64_t(0) - p->magnitude : p->magnitude;
}

// Folds only ASCII letters of the first argument, independent of the locale; the second must
// already be lower case or it cannot match.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
   if (a.size() != lower.size())
      return false;
   for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z')
         c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i])
         return false;
   }
   return true;
}

// Handles the words for NaN and infinity itself, lets from_chars read the rest, and falls back to
// a stream only when from_chars reports a value out of range. The whole text must be used up:
// "1.5x" and "1.5 " both fail.
std::optional<double> parse_double(const std::string& text) {
   if (text.empty())
      return std::nullopt;
   const bool negative = text[0] == '-';
   const size_t sign = (text[0] == '+' || text[0] == '-') ? 1 : 0;
   const std::string_view word(text.data() + sign, text.size() - sign);
   if (word.size() > 2) {
      // Accepts "nan" and also "nan(...)" with anything between the parentheses; the sign is kept
      // on the result, which copysign can do where a comparison with zero could not.
      if (equals_ignoring_case(word, "nan") ||
          (word.size() >= 5 && equals_ignoring_case(word.substr(0, 4), "nan(") && word.back() == ')')) {
         const double nan = std::numeric_limits<double>::quiet_NaN();
         return negative ? std::copysign(nan, -1.0) : nan;
      }
      if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
         const double inf = std::numeric_limits<double>::infinity();
         return negative ? -inf : inf;
      }
   }
   const char last = text.back();
   if (last == 'e' || last == 'E' || last == '+' || last == '-')
      return std::nullopt;

   // from_chars reads the classic-locale syntax but takes no leading '+'.
   const char* begin = text.data();
   const char* const end = begin + text.size();
   // After the plus is skipped, a second sign must be refused here, since from_chars would take
   // "+-5" as -5.
   if (*begin == '+') {
      ++begin;
      if (begin == end || *begin == '+' || *begin == '-')
         return std::nullopt;
   }
   double value = 0;
   const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
   // Tested before the error code, so trailing characters fail even when the number in front of
   // them is out of range.
   if (ptr != end)
      return std::nullopt;
   if (ec == std::errc())
      return value;
   if (ec != std::errc::result_out_of_range)
      return std::nullopt;
   // Out of range: too large fails, too small reads as the stream reads it (zero or a
   // denormal of the right sign).
   std::istringstream in(text);
   // The classic locale keeps '.' as the decimal point and rules out digit grouping, whatever the
   // global locale is.
   in.imbue(std::locale::classic());
   in >> value;
   if (in.fail() || !std::isfinite(value))
      return std::nullopt;
   return value;
}

// Bytes that escape_string rewrites whatever its flag.
inline bool is_plain_control(unsigned char c) {
   return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

// Shares no byte with is_plain_control: tab, newline and carriage return belong here, so they pass
// unchanged when only controls are being rewritten.
inline bool is_special(unsigned char c) {
   return c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\\';
}

} // namespace

// The exception for unparsable text is thrown after the try block, so it does not pass through the
// rethrow handler, which covers only failures inside the parser.
int64_t to_int64(const std::string& i) {
   std::optional<int64_t> result;
   try {
      result = parse_int64(i);
   }
   JX_RETHROW_EXCEPTIONS(warn, "${i} => int64_t", ("i", i))
   if (!result)
      JX_THROW_EXCEPTION(parse_error_exception, "Couldn't parse int64_t");
   return *result;
}

// Unlike in to_int64, an outer handler also surrounds the parse error, so that error too is
// rethrown with the input attached as i.
uint64_t to_uint64(const std::string& i) {
   try {
      std::optional<uint64_t> result;
      try {
         result = parse_uint64(i);
      }
      JX_RETHROW_EXCEPTIONS(warn, "${i} => uint64_t", ("i", i))
      if (!result)
         JX_THROW_EXCEPTION(parse_error_exception, "Couldn't parse uint64_t");
      return *result;
   }
   JX_CAPTURE_AND_RETHROW(("i", i))
}

double to_double(const std::string& i) {
   std::optional<double> result;
   try {
      result = parse_double(i);
   }
   JX_RETHROW_EXCEPTIONS(warn, "${i} => double", ("i", i))
   if (!result)
      JX_THROW_EXCEPTION(parse_error_exception, "Couldn't parse double");
   return *result;
}

std::string escape_string(std::string_view text, const optional_delegate<void(size_t)>& yield, bool escape_specials) {
   std::string result;
   result.reserve(text.size() + 13);
   for (size_t i = 0; i < text.size(); ++i) {
      // The callback runs at the first byte and every 128 bytes after it, with the output so far
      // plus the input length as a size estimate; it may stop the work by throwing.
      if (i % 128 == 0 && yield)
         yield(result.size() + text.size());
      const auto c = static_cast<unsigned char>(text[i]);
      if (escape_specials && is_special(c)) {
         result += '\\';
         switch (c) {
            case '\t': result += 't'; break;
            case '\n': result += 'n'; break;
            case '\r': result += 'r'; break;
            default: result += static_cast<char>(c); break;
         }
      } else if (is_plain_control(c)) {
         result += "\\u00";
         result.append(hex_pair(c), 2);
      } else {
         result += static_cast<char>(c);
      }
   }
   if (is_valid_utf8(result))
      return result;
   return prune_invalid_utf8(result);
}

// Appends the piece directly when nothing in it needs rewriting, which spares the temporary
// string. Specials are kept as they are. pos may equal the text's length, giving an empty piece,
// but substr throws if it is larger.
void clean_append(std::string& out, const std::string_view& text, size_t pos, size_t len) {
   const std::string_view piece = text.substr(pos, len);
   out.reserve(out.size() + piece.size());
   const bool clean = std::none_of(piece.begin(), piece.end(),
                                   [](char c) { return is_plain_control(static_cast<unsigned char>(c)); });
   if (clean && is_valid_utf8(piece))
      out.append(piece);
   else
      out += escape_string(piece, {}, false);
}

// Edits text in place and returns a reference to it, so the caller's string must outlive the
// result. The flag means that the text was changed, by cutting or by escaping. The marker comes on
// top of max_len: with max_len 4 and marker "...", "abcdef" becomes "abcd...", 7 bytes long.
std::pair<std::string&, bool> escape_str(std::string& text, escape_control_chars mode, size_t max_len,
                                         std::string_view marker) {
   bool truncated = false;
   if (text.size() > max_len) {
      text.resize(max_len);
      truncated = true;
   }
   const bool specials = mode == escape_control_chars::on;
   const bool needs_escape = std::any_of(text.begin(), text.end(), [specials](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return is_plain_control(c) || (specials && is_special(c));
   });
   // The cut above may have split a multi-byte character; the UTF-8 test then fails and
   // escape_string prunes the leftover bytes.
   if (!needs_escape && is_valid_utf8(text)) {
      if (truncated)
         text.append(marker);
      return {text, truncated};
   }
   text = escape_string(text, {}, specials);
   // Escaping makes text longer (one control byte becomes six characters), so the limit has to be
   // applied a second time.
   if (text.size() > max_len) {
      text.resize(max_len);
      truncated = true;
   }
   if (truncated)
      text.append(marker);
   return {text, true};
}

namespace {

/// The length of the valid UTF-8 character (no overlong form, surrogate or C1 control) that
/// starts `text` at `at`, or 0.
size_t utf8_character_at(std::string_view text, size_t at) {
   // The caller must pass an `at` inside the text, because the first byte is read without a check;
   // cont() tests the bounds for the bytes after it.
   const auto b = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
   const size_t left = text.size() - at;
   const unsigned char c = b(0);
   if (c < 0x80) return 1;
   const auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
   if (c >= 0xC2 && c <= 0xDF) return cont(1) && !(c == 0xC2 && b(1) < 0xA0) ? 2 : 0;
   if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one from 0xA0 up
      // would be a surrogate.
      if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return 0;
      return 3;
   }
   if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one from 0x90 up would
      // lie past U+10FFFF.
      if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return 0;
      return 4;
   }
   return 0;
}

/// Calls `plain(character)` for each valid printable character of `bytes`, `odd(byte)` for every
/// other byte; returns whether there was any of the latter.
template <typename Plain, typename Odd>
bool split_bytes(std::string_view bytes, Plain&& plain, Odd&& odd) {
   bool any = false;
   for (size_t at = 0; at < bytes.size();) {
      const size_t n = utf8_character_at(bytes, at);
      const auto c = static_cast<unsigned char>(bytes[at]);
      // ASCII controls have length 1 and are valid UTF-8, so they need their own test to count as
      // odd.
      if (n == 0 || c < 0x20 || c == 0x7F) {
         odd(c);
         any = true;
         // Only one byte is skipped, so reading resumes at the next possible start: E2 82 41 gives
         // two odd bytes and then a plain 'A'.
         ++at;
      } else {
         plain(bytes.substr(at, n));
         at += n;
      }
   }
   return any;
}

std::string hex_escaped(unsigned char c) {
   return std::string("\\x").append(hex_pair(c), 2);
}

/// `s` with every byte that is not valid UTF-8 as \xNN: a message never drops one.
std::string with_odd_bytes_shown(const std::string& s) {
   if (is_valid_utf8(s)) return s;
   std::string out;
   split_bytes(
       s, [&](std::string_view c) { out += c; },
       [&](unsigned char c) {
          if (c < 0x80) out += static_cast<char>(c);  // a control: escaped as every control is
          else out += hex_escaped(c);
       });
   return out;
}

/// A byte as \NNN, always three octal digits: bash, zsh and ksh93 all end an octal escape
/// there, while \xNN runs on into a following hex digit in ksh93 (\xffe is one character).
std::string octal_escaped(unsigned char c) {
   // Two bits and then twice three bits: 0xFF gives \377 and a newline \012.
   return std::string("\\") + static_cast<char>('0' + (c >> 6)) + static_cast<char>('0' + ((c >> 3) & 7)) +
          static_cast<char>('0' + (c & 7));
}

}  // namespace

// Builds both quoting styles in one pass, since an odd byte may turn up only at the end. The plain
// form lacks the odd bytes and is therefore returned only when there were none. So it's becomes
// 'it'\''s', while a newline between a and b gives $'a\012b'; empty input gives ''.
std::string shell_quoted(std::string_view bytes) {
   std::string plain = "'";
   std::string dollar = "$'";
   const bool odd = split_bytes(
       bytes,
       [&](std::string_view c) {
          plain += c == "'" ? std::string_view("'\\''") : c;
          // Inside $'...' the backslash starts an escape, so it is doubled here, whereas the plain
          // form keeps it as it is.
          dollar += c == "'" ? std::string_view("\\'") : c == "\\" ? std::string_view("\\\\") : c;
       },
       [&](unsigned char c) { dollar += octal_escaped(c); });
   return odd ? dollar + "'" : plain + "'";
}

// A path with spaces or quotes but no odd byte comes back unquoted, so the result is for reading
// and not for pasting into a command.
std::string message_path(std::string_view bytes) {
   const bool odd = split_bytes(bytes, [](std::string_view) {}, [](unsigned char) {});
   return odd ? shell_quoted(bytes) : std::string(bytes);
}

// Copies the format from left to right and replaces ${key} by the value from args. With minimize
// set, the format is cut at cap and long values are shortened or left as placeholders; the result
// is kept near cap, not strictly below it.
std::string format_string(const std::string& format_in, const variant_object& args, bool minimize) {
   constexpr size_t cap = 1024;

   std::string cut_format;
   if (minimize && format_in.size() > cap) {
      cut_format.reserve(cap + 3);
      cut_format.append(format_in, 0, cap);
      cut_format += "...";
   }
   const std::string& format = cut_format.empty() ? format_in : cut_format;

   const size_t format_len = format.size();
   // Counting at least one argument avoids a division by zero below.
   const size_t arg_count = args.size() == 0 ? 1 : args.size();
   // Each argument gets an equal share of what the format leaves of cap: a 24-byte format with 4
   // arguments allows 250 bytes each. A cut format is 1027 bytes long and leaves 0.
   const size_t arg_limit = minimize ? (std::max(cap, format_len) - format_len) / arg_count : 0;

   std::string result;
   result.reserve(std::max(cap, format_len) + 3 * args.size());
   if (format.empty())
      return result;

   const auto keep_placeholder = [&result](const std::string& key) {
      result += "${";
      clean_append(result, key);
      result += "}";
   };

   size_t p = 0;
   while (p < format.size()) {
      const size_t dollar = format.find('$', p);
      if (dollar == std::string::npos) {
         clean_append(result, format, p);
         break;
      }
      clean_append(result, format, p, dollar - p);
      if (minimize && result.size() > cap) {
         result += "...";
         break;
      }
      // Thus "$$" prints one '$', and a '$' at the very end prints nothing.
      if (format.size() - dollar < 2 || format[dollar + 1] != '{') {
         // '$' escapes the byte after it.
         if (format.size() - dollar >= 2)
            clean_append(result, format, dollar + 1, 1);
         p = dollar + 2;
         continue;
      }
      const size_t close = format.find('}', dollar + 2);
      // Without a closing brace the rest is copied as text from the '{' on, and the loop ends.
      if (close == std::string::npos) {
         clean_append(result, format, dollar + 1);
         break;
      }
      const std::string key = format.substr(dollar + 2, close - dollar - 2);
      p = close + 1;

      const auto it = args.find(key);
      if (it == args.end()) {
         keep_placeholder(key);
         continue;
      }
      const variant& value = it->value();
      switch (value.get_type()) {
         case variant::string_type: {
            const std::string s = with_odd_bytes_shown(value.get_string());
            if (minimize && s.size() > arg_limit) {
               // Earlier values can already have taken the result past cap, and an unsigned
               // subtraction would then wrap. With 1000 bytes written and a limit of 100, a longer
               // string adds 24 bytes and "...".
               const size_t room = result.size() < cap ? cap - result.size() : 0;
               clean_append(result, s, 0, std::min(arg_limit, room));
               result += "...";
            } else {
               clean_append(result, s);
            }
            break;
         }
         case variant::blob_type:
            // A blob is shown whole or not at all; the limit is compared with its raw size, not
            // with the length of its text.
            if (minimize && value.get_blob().data.size() > arg_limit)
               keep_placeholder(key);
            else
               clean_append(result, value.as_string());
            break;
         case variant::object_type:
         case variant::array_type:
            if (minimize && result.size() >= cap) {
               keep_placeholder(key);
               break;
            }
            // The deadline is set to the maximum, so only the length limit matters here. Any
            // exception from the rendering leaves the placeholder in the message instead of losing
            // the whole message; += has added nothing by then.
            try {
               result += json::to_string(value, time_point::maximum(), json::quote_wide_numbers,
                                         minimize ? arg_limit : std::numeric_limits<size_t>::max());
            } catch (...) {
               keep_placeholder(key);
            }
            break;
         default:
            clean_append(result, value.as_string());
            break;
      }
   }
   return result;
}

} // namespace jx
