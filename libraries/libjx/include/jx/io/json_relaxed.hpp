#pragma once
// The strict and relaxed JSON readers (one reader with a compile-time `strict` flag), and the
// character-level readers that they share with the legacy reader: white space, escapes and
// unquoted tokens.
//
// Every reader is a template over the input stream and uses only peek(), get() and eof(), with
// one character of look-ahead and nothing put back. The stream's end-of-input value is told
// apart from every byte of the text: a 0xFF byte is an ordinary (if unexpected) character here.
//
// The relaxed reader accepts, beyond JSON: optional, repeated and trailing commas; single-quoted,
// triple-quoted, raw (r"...") and unquoted object keys; bare words as strings; hexadecimal,
// octal and binary integers, a leading '+' and leading zeros. Escapes are the legacy ones:
// \n, \t and \r are decoded, a backslash before anything else gives that character (there is no
// \uXXXX form).

#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/string.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <ios>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jx {

namespace json::detail {

inline constexpr const char* legacy_source  = "libraries/libjx/src/io/json";
inline constexpr const char* relaxed_source = "libraries/libjx/include/jx/io/json_relaxed";

/// However large the caller's budget, nesting deeper than this many levels is refused, so that
/// hostile input cannot exhaust the call stack of the recursive readers.
inline constexpr uint32_t max_nesting_levels = 1000;

/// The budget a nested read gets: one less, never below zero, and never more than the stack
/// can take.
inline uint32_t nested_budget(uint32_t max_depth) {
   if (max_depth == 0)
      return 0;
   const uint32_t next = max_depth - 1;
   return next < 2 * max_nesting_levels ? next : 2 * max_nesting_levels;
}

// Failures, made at level error with the given source, line and method.
[[noreturn]] void throw_parse_error(const char* file, uint64_t line, const char* method, std::string format,
                                    mutable_variant_object args = mutable_variant_object());
[[noreturn]] void throw_eof(const char* file, uint64_t line, const char* method);
/// A failed assertion of `expr` with an empty message: "expr: ".
[[noreturn]] void throw_assert(const char* file, uint64_t line, const char* method, const char* expr);
/// Inside a catch handler: a jx::exception gets the message (level warn) appended and is rethrown;
/// a standard exception becomes a jx::std_exception_wrapper, anything else a jx::unhandled_exception.
[[noreturn]] void rethrow_context(const char* file, uint64_t line, const char* method, std::string format,
                                  mutable_variant_object args = mutable_variant_object());
/// Inside a catch handler of an object reader: turns a caught jx::eof_exception or
/// std::ios_base::failure into jx::parse_error_exception "Unexpected EOF: ${e}".
[[noreturn]] void throw_unexpected_eof(const char* file, uint64_t line, const char* method);

inline mutable_variant_object token_arg(const std::string& token) {
   mutable_variant_object args;
   args("token", variant(token));
   return args;
}

inline mutable_variant_object char_arg(char c) {
   mutable_variant_object args;
   args("c", variant(int64_t(static_cast<signed char>(c))));
   return args;
}

template <typename S>
inline bool at_end(S& in, int c) {
   (void)in;
   return c == S::traits_type::eof();
}

inline bool is_ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

/// A character of an unquoted token (see tokenFromStream).
inline bool is_token_char(int c) {
   return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '+' || c == '-' || c == '.' || c == '/';
}

/// The first byte in [p, end) that a single-line quoted string does not take as plain text
/// (its quote, a backslash, EOT, CR or LF), or end.
inline const char* find_quoted_stop(const char* p, const char* end, char quote) {
#if defined(__SSE2__)
   const __m128i q    = _mm_set1_epi8(quote);
   const __m128i back = _mm_set1_epi8('\\');
   const __m128i eot  = _mm_set1_epi8('\x04');
   const __m128i cr   = _mm_set1_epi8('\r');
   const __m128i lf   = _mm_set1_epi8('\n');
   while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, back)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, eot),
                                                  _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
      const unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(m));
      if (hit != 0)
         return p + __builtin_ctz(hit);
      p += 16;
   }
#endif
   while (p != end && *p != quote && *p != '\\' && *p != '\x04' && *p != '\r' && *p != '\n')
      ++p;
   return p;
}

/// The elements or members a container reader has read so far, kept on a per-thread stack
/// shared by all nesting levels (a nested container pushes above its parent and is gone
/// before the parent's next push). The container gets exactly sized storage once its end is
/// known, instead of regrowing its own vector on the way.
template <typename T>
class pending_items {
 public:
   pending_items() : items(stack()), base(items.size()) {}
   ~pending_items() {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(base), items.end());
      // An outermost reader does not keep a huge stack alive after a huge document.
      if (base == 0 && items.capacity() > retained_limit)
         std::vector<T>().swap(items);
   }
   pending_items(const pending_items&)            = delete;
   pending_items& operator=(const pending_items&) = delete;

   void push(T&& item) { items.push_back(std::move(item)); }
   /// Makes the item in place: one move of its parts less than push.
   template <typename... Args>
   void emplace(Args&&... args) {
      items.emplace_back(std::forward<Args>(args)...);
   }
   size_t size() const { return items.size() - base; }
   auto   begin() { return items.begin() + static_cast<std::ptrdiff_t>(base); }
   auto   end() { return items.end(); }

 private:
   static constexpr size_t retained_limit = size_t(1) << 16;
   static std::vector<T>&  stack() {
      thread_local std::vector<T> items;
      return items;
   }

   std::vector<T>& items;
   const size_t    base;
};


} // namespace json::detail

// ---------------------------------------------------------------------------------------------
// Readers shared with the legacy reader
// ---------------------------------------------------------------------------------------------

template <typename Stream>
bool skip_white_space(Stream& in) {
   bool skipped = false;
   for (;;) {
      const int c = in.peek();
      switch (c) {
         case ' ':
         case '\t':
         case '\n':
         case '\r':
            in.get();
            skipped = true;
            break;
         case 0:
            json::detail::throw_eof(json::detail::legacy_source, 81, "skip_white_space");
         default:
            return skipped;
      }
   }
}

template <typename Stream>
char parseEscape(Stream& in) {
   try {
      if (in.peek() != '\\')
         json::detail::throw_parse_error(json::detail::legacy_source, 62, "parseEscape", "Expected '\\'");
      in.get();
      const int c = in.peek();
      // A backslash that ends the input escapes nothing: report the end rather than inventing a byte.
      if (json::detail::at_end(in, c))
         json::detail::throw_eof(json::detail::legacy_source, 66, "parseEscape");
      in.get();
      switch (c) {
         case 'n': return '\n';
         case 't': return '\t';
         case 'r': return '\r';
         default: return static_cast<char>(c);
      }
   } catch (...) {
      json::detail::rethrow_context(json::detail::legacy_source, 77, "parseEscape", "Stream ended with '\\'");
   }
}

template <typename Stream>
std::string stringFromToken(Stream& in) {
   std::string token;
   try {
      for (;;) {
         if (in.eof())
            return token;
         const int ci = in.peek();
         if (json::detail::at_end(in, ci))
            return token;
         const char c = static_cast<char>(ci);
         switch (c) {
            case ' ':
            case '\t':
            case '\n':
               in.get();
               return token;
            case '\0':
               return token;
            case '\\':
               token += parseEscape(in);
               break;
            default:
               // Bytes from 0x80 up are negative as signed chars and never token characters.
               if (json::detail::is_ascii_letter(c) || json::detail::is_ascii_digit(c) || c == '-' || c == '.' ||
                   c == '/' || c == ':' || c == '_') {
                  token += c;
                  in.get();
                  break;
               }
               return token;
         }
      }
   } catch (const eof_exception&) {
      return token;
   } catch (const std::ios_base::failure&) {
      return token;
   } catch (...) {
      json::detail::rethrow_context(json::detail::legacy_source, 168, "stringFromToken",
                                    "while parsing token '${token}'", json::detail::token_arg(token));
   }
}

namespace json_relaxed {

// ---------------------------------------------------------------------------------------------
// Strings and tokens
// ---------------------------------------------------------------------------------------------

/// One unquoted token: letters, digits and _ + - . /; a backslash escape adds one character.
/// NUL, 0x04, tab, line feed, space, ',' and ':' end it and are taken; any other character ends
/// it and stays. End of input ends it without error.
template <typename S>
std::string tokenFromStream(S& in) {
   std::string token;
   try {
      for (;;) {
         // From memory, a run of token characters is taken at once.
         if constexpr (std::is_same_v<S, json::array_stream>)
            in.take_until(token, [](char ch) { return !json::detail::is_token_char(static_cast<unsigned char>(ch)); });
         const int c = in.peek();
         if (json::detail::at_end(in, c))
            return token;
         if (json::detail::is_token_char(c)) {
            token += static_cast<char>(c);
            in.get();
            continue;
         }
         switch (c) {
            case '\\':
               token += parseEscape(in);
               break;
            case 0:
            case 0x04:
            case '\t':
            case '\n':
            case ' ':
            case ',':
            case ':':
               in.get();
               return token;
            default:
               return token;
         }
      }
   } catch (const eof_exception&) {
      return token;
   } catch (const std::ios_base::failure&) {
      return token;
   } catch (...) {
      json::detail::rethrow_context(json::detail::relaxed_source, __LINE__, "tokenFromStream",
                                    "while parsing token '${token}'", json::detail::token_arg(token));
   }
}

/// One quoted string whose opening quote is the next character; returns its text without quotes.
template <typename S, bool strict, bool allow_escape>
std::string quoteStringFromStream(S& in) {
   static_assert(!strict || allow_escape, "the strict reader has no raw strings");
   using namespace json::detail;
   std::string token;
   try {
      const int q = in.get();
      if constexpr (strict) {
         if (q == '\'')
            throw_parse_error(relaxed_source, __LINE__, "quoteStringFromStream",
                              "expected: '\"' at beginning of string, got '\\''");
         if (q != '"')
            throw_parse_error(relaxed_source, __LINE__, "quoteStringFromStream",
                              "expected: '\"' at beginning of string");
      } else {
         if (q != '"' && q != '\'')
            throw_parse_error(relaxed_source, __LINE__, "quoteStringFromStream",
                              "expected: '\"' | '\\'' at beginning of string");
      }
      bool triple = false;
      if (in.peek() == q) {
         in.get();
         if (in.peek() != q)
            return token;
         if constexpr (strict) {
            throw_parse_error(relaxed_source, __LINE__, "quoteStringFromStream",
                              "triple quote unsupported in strict mode");
         } else {
            in.get();
            triple = true;
         }
      }
      for (;;) {
         // From memory, a run of plain text is taken at once; what stops it is handled below.
         if constexpr (std::is_same_v<S, json::array_stream>) {
            if (!triple)
               in.take_run(token, [q](const char* f, const char* l) {
                  return find_quoted_stop(f, l, static_cast<char>(q));
               });
         }
         const int c = in.peek();
         if (at_end(in, c))
            throw_eof(relaxed_source, __LINE__, "quoteStringFromStream");
         if (c == q) {
            in.get();
            if (!triple)
               return token;
            if (in.peek() != q) {
               token += static_cast<char>(q);
               continue;
            }
            in.get();
            if (in.peek() != q) {
               token += static_cast<char>(q);
               token += static_cast<char>(q);
               continue;
            }
            in.get();
            return token;
         }
         if (c == 0x04)
            throw_parse_error(relaxed_source, __LINE__, "quoteStringFromStream",
                              "unexpected EOF in string '${token}'", token_arg(token));
         if (allow_escape && c == '\\') {
            token += parseEscape(in);
            continue;
         }
         if (!triple && (c == '\r' || c == '\n'))
            throw_parse_error(relaxed_source, __LINE__, "quoteStringFromStream",
                              "unexpected EOL in string '${token}'", token_arg(token));
         token += static_cast<char>(c);
         in.get();
      }
   } catch (...) {
      rethrow_context(relaxed_source, __LINE__, "quoteStringFromStream", "while parsing token '${token}'",
                      token_arg(token));
   }
}

/// A string value or object key in any form the mode allows (see the header comment).
template <typename S, bool strict>
std::string stringFromStream(S& in) {
   using namespace json::detail;
   try {
      const int c = in.peek();
      if (at_end(in, c))
         throw_eof(relaxed_source, __LINE__, "stringFromStream");
      if (c == '"')
         return quoteStringFromStream<S, strict, true>(in);
      if (c == '\'') {
         if constexpr (strict)
            throw_parse_error(relaxed_source, __LINE__, "stringFromStream",
                              "expected: '\"' at beginning of string, got '\\''");
         else
            return quoteStringFromStream<S, false, true>(in);
      }
      if (c == 'r' || c == 'R') {
         if constexpr (strict) {
            if (c == 'r')
               throw_parse_error(relaxed_source, __LINE__, "stringFromStream",
                                 "raw strings not supported in strict mode");
            in.get();
            const int n = in.peek();
            if (n == '"' || n == '\'')
               throw_parse_error(relaxed_source, __LINE__, "stringFromStream",
                                 "raw strings not supported in strict mode");
            throw_parse_error(relaxed_source, __LINE__, "stringFromStream",
                              "unquoted strings not supported in strict mode");
         } else {
            in.get();
            const int n = in.peek();
            if (n == '"' || n == '\'')
               return quoteStringFromStream<S, false, false>(in);
            return static_cast<char>(c) + tokenFromStream(in);
         }
      }
      if (is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '+' || c == '-' || c == '.' || c == '/') {
         if constexpr (strict)
            throw_parse_error(relaxed_source, __LINE__, "stringFromStream",
                              "unquoted strings not supported in strict mode");
         else
            return tokenFromStream(in);
      }
      throw_parse_error(relaxed_source, __LINE__, "stringFromStream", "expected: string");
   } catch (...) {
      rethrow_context(relaxed_source, __LINE__, "stringFromStream", "while parsing string");
   }
}

/// A bare word: null, true and false; any other word is a string (relaxed) or an error (strict).
template <typename S, bool strict>
variant wordFromStream(S& in) {
   std::string token = tokenFromStream(in);
   if (token.empty())
      json::detail::throw_assert(json::detail::relaxed_source, __LINE__, "wordFromStream", "token.length() > 0");
   if (token == "null")
      return variant();
   if (token == "true")
      return variant(true);
   if (token == "false")
      return variant(false);
   if constexpr (strict)
      json::detail::throw_parse_error(json::detail::relaxed_source, __LINE__, "wordFromStream",
                                      "expected: null|true|false");
   else
      return variant(std::move(token));
}

// ---------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------

namespace detail {
/// Value of each byte as a digit of bases up to 36; 0xFF marks a byte that is no digit.
inline constexpr std::array<uint8_t, 256> digit_values = [] {
   std::array<uint8_t, 256> t{};
   for (auto& v : t)
      v = 0xFF;
   for (int c = '0'; c <= '9'; ++c)
      t[c] = static_cast<uint8_t>(c - '0');
   for (int c = 'a'; c <= 'z'; ++c)
      t[c] = static_cast<uint8_t>(c - 'a' + 10);
   for (int c = 'A'; c <= 'Z'; ++c)
      t[c] = static_cast<uint8_t>(c - 'A' + 10);
   return t;
}();

inline bool is_word_char(char c) {
   return json::detail::is_ascii_letter(c) || c == '_' || c == '+' || c == '-' || c == '.' || c == '/';
}
} // namespace detail

/// The digits of `token` from `start` to its end as an integer of `base`: unsigned, or signed and
/// negated when the token begins with '-'.
template <uint8_t base>
variant parseInt(const std::string& token, size_t start) {
   static_assert(base >= 2 && base <= 36);
   using json::detail::relaxed_source;
   using json::detail::throw_parse_error;
   if (start >= token.size())
      throw_parse_error(relaxed_source, __LINE__, "parseInt", "zero-length integer");
   constexpr uint64_t limit = UINT64_MAX / base;
   uint64_t m = 0;
   for (size_t i = start; i < token.size(); ++i) {
      const char ch = token[i];
      const uint8_t d = detail::digit_values[static_cast<unsigned char>(ch)];
      if (d >= base) {
         mutable_variant_object args;
         args("c", variant(int64_t(static_cast<signed char>(ch))));
         args("b", variant(uint64_t(base)));
         throw_parse_error(relaxed_source, __LINE__, "parseInt", "illegal character ${c} in integer of base ${b}",
                           std::move(args));
      }
      if (m > limit)
         throw_parse_error(relaxed_source, __LINE__, "parseInt", "integer literal overflow");
      m = m * base + d;
      if (m < d)
         throw_parse_error(relaxed_source, __LINE__, "parseInt", "integer literal overflow");
   }
   if (token[0] == '-') {
      constexpr uint64_t min_magnitude = uint64_t(1) << 63;
      if (m > min_magnitude)
         throw_parse_error(relaxed_source, __LINE__, "parseInt", "negative integer literal overflow");
      if (m == min_magnitude)
         return variant(INT64_MIN);
      return variant(-static_cast<int64_t>(m));
   }
   return variant(m);
}

/// parseInt, or the whole token as a string when its digits are no integer of `base`.
template <bool strict, uint8_t base>
variant maybeParseInt(const std::string& token, size_t start) {
   try {
      return parseInt<base>(token, start);
   } catch (const parse_error_exception&) {
      return variant(token);
   }
}

namespace detail {

template <bool strict>
[[noreturn]] inline void illegal(const char* format, char c) {
   json::detail::throw_parse_error(json::detail::relaxed_source, __LINE__, "parseNumberOrStr", format,
                                   json::detail::char_arg(c));
}

/// The exponent after the 'e' or 'E' at index q - 1.
template <bool strict>
variant parse_exponent(const std::string& token, size_t q) {
   using json::detail::throw_parse_error;
   using json::detail::relaxed_source;
   const size_t n = token.size();
   if (q == n) {
      if constexpr (strict)
         throw_parse_error(relaxed_source, __LINE__, "parseNumberOrStr",
                           "expected exponent after 'e'|'E' parsing number");
      else
         return variant(token);
   }
   const char e1 = token[q];
   const size_t r = q + 1;
   if (e1 == '+' || e1 == '-') {
      if (r == n) {
         if constexpr (strict)
            throw_parse_error(relaxed_source, __LINE__, "parseNumberOrStr", "expected exponent");
         else
            return variant(token);
      }
   } else if (!json::detail::is_ascii_digit(e1)) {
      if (json::detail::is_ascii_letter(e1) || e1 == '_' || e1 == '.' || e1 == '/') {
         if constexpr (strict)
            illegal<strict>("illegal character '${c}' in number", e1);
         else
            return variant(token);
      }
      illegal<strict>("illegal character '${c}' in token", e1);
   }
   for (size_t i = r; i < n; ++i) {
      if (is_word_char(token[i])) {
         if constexpr (strict)
            illegal<strict>("illegal character '${c}' in number", token[i]);
         else
            return variant(token);
      }
   }
   const size_t nul = token.find('\0');
   return variant(to_double(nul == std::string::npos ? token : token.substr(0, nul)));
}

/// The decimal digits from index p on (the integer part after the sign).
template <bool strict>
variant parse_decimal(const std::string& token, size_t p, size_t s) {
   const size_t n = token.size();
   for (;;) {
      if (p >= n)
         return parseInt<10>(token, s);
      const char ch = token[p++];
      if (json::detail::is_ascii_digit(ch))
         continue;
      // A number with a fraction part stays text in both kinds; the strict value reader
      // then refuses it ("expected: number"), so strict numbers are integers or carry an
      // exponent without a fraction.
      if (ch == '.')
         return variant(token);
      if (ch == 'e' || ch == 'E')
         return parse_exponent<strict>(token, p);
      if (is_word_char(ch)) {
         if constexpr (strict)
            illegal<strict>("illegal character '${c}' parsing number", ch);
         else
            return variant(token);
      }
      illegal<strict>("illegal character '${c}' in number", ch);
   }
}

} // namespace detail

/// Classifies a token as an integer, a double or (relaxed) the token text.
template <bool strict>
variant parseNumberOrStr(const std::string& token) {
   using json::detail::relaxed_source;
   using json::detail::throw_parse_error;
   try {
      const size_t n = token.size();
      if (n == 0)
         throw_parse_error(relaxed_source, __LINE__, "parseNumberOrStr",
                           "expected: non-empty token, got: empty token");
      char   c;
      size_t i, s;
      if (token[0] == '+' && strict)
         throw_parse_error(relaxed_source, __LINE__, "parseNumberOrStr", "unary + not supported in strict mode");
      if (token[0] == '-' || token[0] == '+') {
         c = n > 1 ? token[1] : '\0';
         i = 2;
         s = 1;
      } else {
         c = token[0];
         i = 1;
         s = 0;
      }
      if (c == '0') {
         if (i >= n)
            return variant(uint64_t(0));
         const char d = token[i];
         switch (d) {
            case 'x':
            case 'X':
               if constexpr (strict)
                  throw_parse_error(relaxed_source, __LINE__, "parseNumberOrStr",
                                    "hex numeric literals not supported in strict mode");
               else
                  return maybeParseInt<strict, 16>(token, i + 1);
            case 'o':
            case 'O':
               if constexpr (strict)
                  throw_parse_error(relaxed_source, __LINE__, "parseNumberOrStr",
                                    "octal numeric literals not supported in strict mode");
               else
                  return maybeParseInt<strict, 8>(token, i + 1);
            case 'b':
            case 'B':
               if constexpr (strict) {
                  throw_parse_error(relaxed_source, __LINE__, "parseNumberOrStr",
                                    "binary numeric literals not supported in strict mode");
               } else {
                  if (i + 1 >= n)
                     throw_parse_error(relaxed_source, __LINE__, "parseNumberOrStr", "empty binary numeric literal");
                  return maybeParseInt<strict, 2>(token, i + 1);
               }
            case '.':
            case 'e':
            case 'E':
               return detail::parse_decimal<strict>(token, i, s);
            default:
               if constexpr (strict)
                  detail::illegal<strict>("expected '.'|'e'|'E' parsing number, got '${c}'", d);
               else
                  return detail::parse_decimal<strict>(token, i, s);
         }
      }
      if (c >= '1' && c <= '9')
         return detail::parse_decimal<strict>(token, i, s);
      if (detail::is_word_char(c)) {
         if constexpr (strict)
            detail::illegal<strict>("illegal character '${c}' parsing number", c);
         else
            return variant(token);
      }
      detail::illegal<strict>("illegal character '${c}' in token", c);
   } catch (...) {
      json::detail::rethrow_context(relaxed_source, __LINE__, "parseNumberOrStr", "",
                                    json::detail::token_arg(token));
   }
}

/// A number read as one token (the token reader takes the separator after it).
template <typename S, bool strict>
variant numberFromStream(S& in) {
   try {
      const std::string token = tokenFromStream(in);
      variant result = parseNumberOrStr<strict>(token);
      if constexpr (strict) {
         if (!result.is_int64() && !result.is_uint64() && !result.is_double())
            json::detail::throw_parse_error(json::detail::relaxed_source, __LINE__, "numberFromStream",
                                            "expected: number");
      }
      return result;
   } catch (...) {
      json::detail::rethrow_context(json::detail::relaxed_source, __LINE__, "numberFromStream", "");
   }
}

// ---------------------------------------------------------------------------------------------
// Values, objects and arrays
// ---------------------------------------------------------------------------------------------

template <typename S, bool strict>
variant variant_from_stream(S& in, uint32_t max_depth);

template <typename S, bool strict>
std::vector<variant> arrayFromStream(S& in, uint32_t max_depth) {
   json::detail::pending_items<variant> elements;
   try {
      in.get(); // the '['
      skip_white_space(in);
      const uint32_t element_depth = json::detail::nested_budget(max_depth);
      for (;;) {
         const int c = in.peek();
         if (c == ']')
            break;
         if (c == ',') {
            in.get();
            continue;
         }
         if (skip_white_space(in))
            continue;
         elements.push(variant_from_stream<S, strict>(in, element_depth));
         skip_white_space(in);
      }
      in.get(); // the ']'
   } catch (...) {
      mutable_variant_object args;
      args("array", variant(variants(elements.begin(), elements.end())));
      json::detail::rethrow_context(json::detail::relaxed_source, __LINE__, "arrayFromStream",
                                    "Attempting to parse array ${array}", std::move(args));
   }
   std::vector<variant> result;
   result.reserve(elements.size());
   std::move(elements.begin(), elements.end(), std::back_inserter(result));
   return result;
}

template <typename S, bool strict>
variant_object objectFromStream(S& in, uint32_t max_depth) {
   using json::detail::relaxed_source;
   json::detail::pending_items<variant_object::entry> members;
   try {
      in.get(); // the '{'
      skip_white_space(in);
      const uint32_t member_depth = json::detail::nested_budget(max_depth);
      for (;;) {
         const int c = in.peek();
         if (c == '}')
            break;
         if (c == ',') {
            in.get();
            continue;
         }
         if (skip_white_space(in))
            continue;
         std::string key = stringFromStream<S, strict>(in);
         skip_white_space(in);
         if (in.peek() != ':') {
            mutable_variant_object args;
            args("key", variant(key));
            json::detail::throw_parse_error(relaxed_source, __LINE__, "objectFromStream",
                                            "Expected ':' after key \"${key}\"", std::move(args));
         }
         in.get();
         members.emplace(std::move(key), variant_from_stream<S, strict>(in, member_depth));
         skip_white_space(in);
      }
      in.get(); // the '}'
   } catch (const eof_exception&) {
      json::detail::throw_unexpected_eof(relaxed_source, __LINE__, "objectFromStream");
   } catch (const std::ios_base::failure&) {
      json::detail::throw_unexpected_eof(relaxed_source, __LINE__, "objectFromStream");
   } catch (...) {
      json::detail::rethrow_context(relaxed_source, __LINE__, "objectFromStream", "Error parsing object");
   }
   return jx::detail::object_access::make(
       std::vector<variant_object::entry>(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end())));
}

/// One value of any kind; `max_depth` bounds the nesting (each level costs two).
template <typename S, bool strict>
variant variant_from_stream(S& in, uint32_t max_depth) {
   using json::detail::relaxed_source;
   if (max_depth == 0)
      json::detail::throw_parse_error(relaxed_source, __LINE__, "variant_from_stream",
                                      "Too many nested items in JSON input!");
   const uint32_t depth = max_depth < 2 * json::detail::max_nesting_levels ? max_depth
                                                                            : 2 * json::detail::max_nesting_levels;
   skip_white_space(in);
   const int c = in.peek();
   if (json::detail::at_end(in, c) || c == 0x04)
      json::detail::throw_eof(relaxed_source, __LINE__, "variant_from_stream");
   switch (c) {
      case '{':
         return variant(objectFromStream<S, strict>(in, depth - 1));
      case '[':
         return variant(arrayFromStream<S, strict>(in, depth - 1));
      case '"':
         return variant(stringFromStream<S, strict>(in));
      case '+':
      case '-':
      case '.':
         return numberFromStream<S, strict>(in);
      default:
         break;
   }
   if (json::detail::is_ascii_digit(c))
      return numberFromStream<S, strict>(in);
   if (json::detail::is_ascii_letter(c) || c == '/' || c == '_')
      return wordFromStream<S, strict>(in);
   mutable_variant_object args;
   args("c", variant(int64_t(static_cast<signed char>(c))));
   args("s", variant(stringFromToken(in)));
   json::detail::throw_parse_error(relaxed_source, __LINE__, "variant_from_stream",
                                   "Unexpected char '${c}' in \"${s}\"", std::move(args));
}

} // namespace json_relaxed
} // namespace jx
