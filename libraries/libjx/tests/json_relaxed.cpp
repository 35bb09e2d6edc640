// The strict and relaxed readers: values, objects, arrays, strings, tokens, words and numbers.

#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/io/json_relaxed.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include "json_test_support.hpp"

#include <cstdint>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using jsontest::formats_of;
using jsontest::repeat;
using jsontest::rest_of;

using jx::json::relaxed_reader;
using jx::json::strict_reader;
using ss = std::stringstream;

/// Reads `text` with the reader of `p` and returns the compact text of the value, or
/// "!" followed by the first message's format of the failure.
std::string read(const std::string& text, jx::json::parse_type p, uint32_t depth = 200) {
   // Only jx exceptions become text; anything else escapes and fails the calling test. Messages
   // are appended as a failure travels outwards, so the front one is the original cause. The
   // default depth of 200 is the nesting budget that nesting_budget measures.
   try {
      return jx::json::to_string(jx::json::from_string(text, p, depth), {}, jx::json::bare_numbers);
   } catch (const jx::exception& e) {
      return "!" + e.get_log().front().get_format();
   }
}

// ---------------------------------------------------------------------------------------------
// Values, objects and arrays
// ---------------------------------------------------------------------------------------------

struct doc_case {
   // Input handed to from_string whole. Several cases hold bytes such as 0x04 or a zero byte, so
   // failure output that prints this text may look odd.
   std::string text;
   std::string strict;  // compact result, or "!" and the error format
   std::string relaxed;
};

// Each input goes through both readers, so a row shows where the two kinds differ as well as where
// they must agree.
TEST(json_relaxed, documents_in_both_kinds) {
   // get_format returns the template with its placeholders unfilled, so one constant matches
   // whatever character was met. The filled-in values are checked in
   // unexpected_characters_report_code_and_token.
   const std::string unexpected = "!Unexpected char '${c}' in \"${s}\"";
   // Both kinds treat commas as optional filler: "[1 2]" and "[,1,,2,]" both give [1,2]. Text
   // after a complete value is ignored, as in "\"x\"y", while a leading 0x04 or zero byte counts
   // as the end of input. A raw string works as a key, but inside an array the r is a word that
   // ends at the quote, so [r"x"] gives two elements. Doubles print with seventeen decimals, which
   // is why 1e2 becomes 100.00000000000000000.
   const std::vector<doc_case> cases = {
       {"[]", "[]", "[]"},
       {"[,]", "[]", "[]"},
       {"{}", "{}", "{}"},
       {"{,}", "{}", "{}"},
       {"[1,2]", "[1,2]", "[1,2]"},
       {"[1 2]", "[1,2]", "[1,2]"},
       {"[,1,,2,]", "[1,2]", "[1,2]"},
       {"{\"a\":1,}", "{\"a\":1}", "{\"a\":1}"},
       {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
       {" [true,false,null] ", "[true,false,null]", "[true,false,null]"},
       {"[True]", "!expected: null|true|false", "[\"True\"]"},
       {"[nul]", "!expected: null|true|false", "[\"nul\"]"},
       {"[/x]", "!expected: null|true|false", "[\"/x\"]"},
       {"[abc,def]", "!expected: null|true|false", "[\"abc\",\"def\"]"},
       {"{a : b}", "!unquoted strings not supported in strict mode", "{\"a\":\"b\"}"},
       {"{'a' : 1}", "!expected: '\"' at beginning of string, got '\\''", "{\"a\":1}"},
       {"{r'a\\b' : 1}", "!raw strings not supported in strict mode", "{\"a\\\\b\":1}"},
       {"['a']", unexpected, unexpected},
       {"[r\"x\"]", "!expected: null|true|false", "[\"r\",\"x\"]"},
       {"{\"a\":}", unexpected, unexpected},
       {"\"\"\"a\"\"\"", "!triple quote unsupported in strict mode", "\"a\""},
       {"\"x\"y", "\"x\"", "\"x\""},
       {"", "!unexpected end of file", "!unexpected end of file"},
       {"  \n", "!unexpected end of file", "!unexpected end of file"},
       {"\x04", "!unexpected end of file", "!unexpected end of file"},
       {std::string(1, '\0'), "!unexpected end of file", "!unexpected end of file"},
       {"\xff", unexpected, unexpected},
       {"[1,2", "!unexpected end of file", "!unexpected end of file"},
       {"{\"a\":1", "!Unexpected EOF: ${e}", "!Unexpected EOF: ${e}"},
       {"{\"a\"", "!Expected ':' after key \"${key}\"", "!Expected ':' after key \"${key}\""},
       {"{a:1}", "!unquoted strings not supported in strict mode", "!Expected ':' after key \"${key}\""},
       {"{\"k\":{\"n\":[-1,0,1e2]}}", "{\"k\":{\"n\":[-1,0,100.00000000000000000]}}",
        "{\"k\":{\"n\":[-1,0,100.00000000000000000]}}"},
       {"[0x10, 0b11, 0o17, +1, 007]", "!hex numeric literals not supported in strict mode", "[16,3,15,1,7]"},
       // A fraction is text to the number reader: strict refuses it, relaxed keeps the text.
       {"[1.5]", "!expected: number", "[\"1.5\"]"},
       {"[2e3]", "[2000.00000000000000000]", "[2000.00000000000000000]"},
   };
   // The input is streamed after each expectation because the row's index is not otherwise visible
   // in a failure.
   for (const auto& c : cases) {
      EXPECT_EQ(read(c.text, strict_reader), c.strict) << c.text;
      EXPECT_EQ(read(c.text, relaxed_reader), c.relaxed) << c.text;
   }
   // A repeated key keeps both entries in the object, and lookup by name returns the first one, so
   // "a" gives 1 and not 2.
   EXPECT_EQ(jx::json::from_string("{\"a\":1,\"a\":2}", relaxed_reader)["a"].as_uint64(), 1u);
}

// Checks the arguments stored with the message rather than its format, since callers may read them
// from the log.
TEST(json_relaxed, unexpected_characters_report_code_and_token) {
   struct char_case {
      std::string text;
      // Character code as a signed number. Bytes from 0x80 up come out negative: 0xe9 is 233, and
      // 233 - 256 = -23.
      int64_t     c;
      std::string s;
   };
   // The byte 0xff is reported as -1, the value that usually marks the end of input, yet it must
   // still count as an unexpected character and not as a missing one. The text in s is empty for
   // four of the rows, and ":x" for the one that starts with a colon.
   const std::vector<char_case> cases = {
       {"['a']", 39, ""}, {"{\"a\":}", 125, ""}, {"\xff", -1, ""}, {"\xe9", -23, ""}, {":x", 58, ":x"},
   };
   for (const auto& c : cases) {
      for (const auto p : {strict_reader, relaxed_reader}) {
         // ADD_FAILURE does not return, so a row that is wrongly accepted does not hide the rows
         // after it. An exception of another type is not caught here and ends the test.
         try {
            jx::json::from_string(c.text, p);
            ADD_FAILURE() << "read " << c.text;
         } catch (const jx::parse_error_exception& e) {
            // Index 0 is the original failure; later entries are context added by the enclosing
            // readers.
            const auto args = e.get_log()[0].get_data();
            EXPECT_EQ(args["c"].as_int64(), c.c) << c.text;
            EXPECT_EQ(args["s"].as_string(), c.s) << c.text;
         }
      }
   }
}

// Pins the full chain of messages, innermost first. Changing which reader adds context, or in what
// order, breaks this test even when the same inputs are still refused.
TEST(json_relaxed, context_messages_on_the_way_out) {
   struct log_case {
      std::string              text;
      std::string              class_name;
      std::vector<std::string> formats; // without from_string's closing message
   };
   const std::string in_array = "Attempting to parse array ${array}";
   // Arrays and objects treat an early end differently. An array lets the eof_exception through
   // and adds its own message, while an object replaces it with a parse error whose first message
   // is "Unexpected EOF: ${e}". In {"a":{"b": the inner object does the replacing and the outer
   // one then adds "Error parsing object".
   const std::vector<log_case> cases = {
       {"{\"a\":}", "parse_error_exception", {"Unexpected char '${c}' in \"${s}\"", "Error parsing object"}},
       {"[1,2", "eof_exception", {"unexpected end of file", in_array}},
       {"[\"ab", "eof_exception",
        {"unexpected end of file", "while parsing token '${token}'", "while parsing string", in_array}},
       {"[{\"a\":1", "parse_error_exception", {"Unexpected EOF: ${e}", in_array}},
       {"{\"a\":{\"b\":", "parse_error_exception", {"Unexpected EOF: ${e}", "Error parsing object"}},
       {"[\"a\x04\"]", "parse_error_exception",
        {"unexpected EOF in string '${token}'", "while parsing token '${token}'", "while parsing string", in_array}},
   };
   for (const auto& c : cases) {
      for (const auto p : {strict_reader, relaxed_reader}) {
         try {
            jx::json::from_string(c.text, p);
            ADD_FAILURE() << "read " << c.text;
         } catch (const jx::exception& e) {
            // The name gives the class that was actually thrown, which catching by the base class
            // would otherwise hide.
            EXPECT_EQ(e.name(), c.class_name) << c.text;
            auto formats = formats_of(e);
            // from_string adds its own message last, so exactly one entry has to go before the
            // comparison with the expected list.
            formats.pop_back();
            EXPECT_EQ(formats, c.formats) << c.text;
         }
      }
   }
   // The numbers' own context: parseNumberOrStr and numberFromStream add empty messages.
   try {
      // The token is "1ex": after the e a digit or sign is expected, so the x is refused by the
      // strict reader, where the relaxed one would keep the text.
      jx::json::from_string("[1ex]", strict_reader);
      FAIL();
   } catch (const jx::parse_error_exception& e) {
      // Here the closing message stays in the list: it is the last empty string. The two empty
      // strings in the middle come from the number readers and can only be told apart by the
      // method name in their context.
      EXPECT_EQ(formats_of(e), (std::vector<std::string>{"illegal character '${c}' in number", "", "", in_array, ""}));
      EXPECT_EQ(e.get_log()[1].get_data()["token"].as_string(), "1ex");
      EXPECT_EQ(e.get_log()[1].get_context().get_method(), "parseNumberOrStr");
      EXPECT_EQ(e.get_log()[2].get_context().get_method(), "numberFromStream");
   }
   // An end of input inside an object names the original failure in its detail text.
   try {
      jx::json::from_string("{\"a\":", relaxed_reader);
      FAIL();
   } catch (const jx::parse_error_exception& e) {
      // The original exception is gone by the time it gets here, so its class name and its message
      // survive only inside this argument.
      const std::string detail = e.get_log()[0].get_data()["e"].as_string();
      EXPECT_NE(detail.find("eof_exception"), std::string::npos) << detail;
      EXPECT_NE(detail.find("unexpected end of file"), std::string::npos) << detail;
   }
}

// The results fit a cost of two units per level. With 200, the outermost array has 200 and the
// hundredth has 2, which is enough; the hundred-and-first has 0 and is refused. A budget of 0
// refuses even a plain number.
TEST(json_relaxed, nesting_budget) {
   for (const auto p : {strict_reader, relaxed_reader}) {
      EXPECT_NE(read(repeat("[", 100) + repeat("]", 100), p).front(), '!');
      EXPECT_EQ(read(repeat("[", 101) + repeat("]", 101), p), "!Too many nested items in JSON input!");
      EXPECT_EQ(read("1", p, 0), "!Too many nested items in JSON input!");
      EXPECT_EQ(read("1", p, 1), "1");
      EXPECT_EQ(read("[]", p, 1), "[]");
      EXPECT_EQ(read("{}", p, 1), "{}");
      // An empty container needs only one unit, but an element needs its own share, so "[]" passes
      // with 1 and "[1]" does not. For an object with one member the limit lies between 2 and 3.
      EXPECT_EQ(read("[1]", p, 1), "!Too many nested items in JSON input!");
      EXPECT_EQ(read("{\"a\":1}", p, 2), "!Too many nested items in JSON input!");
      EXPECT_EQ(read("{\"a\":1}", p, 3), "{\"a\":1}");
   }
}

// ---------------------------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------------------------

struct string_case {
   // The reader starts at the first byte: leading blanks are not skipped, so " \"a\"" is an error
   // in both kinds.
   std::string input;
   std::string strict;  // the string, or "!" and the error format
   std::string relaxed;
   std::string rest;    // left in the stream after a successful relaxed read
};

// The kind is a template argument because stringFromStream takes it as one, so a caller needs a
// constant and cannot pass a run-time flag.
template <bool strict>
std::string read_string(const std::string& input, std::string* rest = nullptr) {
   ss in(input);
   try {
      std::string s = jx::json_relaxed::stringFromStream<ss, strict>(in);
      // Filled only after a successful read. On failure the caller's string keeps its old content,
      // and strings_in_every_form therefore skips the comparison for failing rows.
      if (rest)
         *rest = rest_of(in);
      return s;
   } catch (const jx::exception& e) {
      return "!" + e.get_log().front().get_format();
   }
}

// Covers double, single, triple, raw and unquoted forms; strict accepts the plain double-quoted
// form alone.
TEST(json_relaxed, strings_in_every_form) {
   const std::string raw_refused      = "!raw strings not supported in strict mode";
   const std::string unquoted_refused = "!unquoted strings not supported in strict mode";
   const std::string single_refused   = "!expected: '\"' at beginning of string, got '\\''";
   const std::vector<string_case> cases = {
       {"\"\"x", "", "", "x"},
       {"''x", single_refused, "", "x"},
       {"\"\"\"", "!triple quote unsupported in strict mode", "!unexpected end of file", ""},
       {"\"\"\"\"\"\"", "!triple quote unsupported in strict mode", "", ""},
       {"\"\"\"a\"\"b\"\"\"", "!triple quote unsupported in strict mode", "a\"\"b", ""},
       {"'''a'b'''", single_refused, "a'b", ""},
       {"'''a\nb'''", single_refused, "a\nb", ""},
       {"'''x''''", single_refused, "x", "'"},
       {"\"it's\"", "it's", "it's", ""},
       {"'say \"hi\"'", single_refused, "say \"hi\"", ""},
       {"\"a\\\"b\"", "a\"b", "a\"b", ""},
       {"\"\\u0041\\x\\1\\/\\q\"", "u0041x1/q", "u0041x1/q", ""},
       {"\"a\\\nb\"", "a\nb", "a\nb", ""},
       {"r\"a\\\"", raw_refused, "a\\", ""},
       {"R'a\\b'", raw_refused, "a\\b", ""},
       {"r\"a\nb\"", raw_refused, "!unexpected EOL in string '${token}'", ""},
       {"rest ", raw_refused, "rest", ""},
       {"Rest ", unquoted_refused, "Rest", ""},
       {"Rx", unquoted_refused, "Rx", ""},
       {"rate:", raw_refused, "rate", ""},
       {"abc]", unquoted_refused, "abc", "]"},
       {"\"a\nb\"", "!unexpected EOL in string '${token}'", "!unexpected EOL in string '${token}'", ""},
       {"\"a\rb\"", "!unexpected EOL in string '${token}'", "!unexpected EOL in string '${token}'", ""},
       {"\"a\x04z\"", "!unexpected EOF in string '${token}'", "!unexpected EOF in string '${token}'", ""},
       {"'''a\x04'''", single_refused, "!unexpected EOF in string '${token}'", ""},
       {"\"abc", "!unexpected end of file", "!unexpected end of file", ""},
       {"'''abc", single_refused, "!unexpected end of file", ""},
       {"\"abc\\", "!unexpected end of file", "!unexpected end of file", ""},
       {"", "!unexpected end of file", "!unexpected end of file", ""},
       {" \"a\"", "!expected: string", "!expected: string", ""},
       {"[", "!expected: string", "!expected: string", ""},
       {"\xff", "!expected: string", "!expected: string", ""},
       {std::string("\"t\ta\0\x80\xff\"", 8), std::string("t\ta\0\x80\xff", 6), std::string("t\ta\0\x80\xff", 6), ""},
   };
   for (const auto& c : cases) {
      std::string rest;
      EXPECT_EQ(read_string<true>(c.input), c.strict) << c.input;
      EXPECT_EQ(read_string<false>(c.input, &rest), c.relaxed) << c.input;
      // An empty result is a success too, as "''x" shows by giving "" and leaving x. The leading
      // '!' can mark failures because no string in the table that reads successfully begins with
      // one.
      if (c.relaxed.empty() || c.relaxed[0] != '!') {
         EXPECT_EQ(rest, c.rest) << c.input;
      }
   }
}

// The partial text in the log is how a user finds the broken string, so it must hold what was read
// before the failure and nothing after it.
TEST(json_relaxed, string_errors_carry_the_text_read_so_far) {
   ss in("\"abc\ndef\"");
   try {
      jx::json_relaxed::stringFromStream<ss, true>(in);
      FAIL();
   } catch (const jx::parse_error_exception& e) {
      // ASSERT rather than EXPECT, because the lines below index the log up to entry 2.
      ASSERT_EQ(e.get_log().size(), 3u);
      EXPECT_EQ(e.get_log()[0].get_data()["token"].as_string(), "abc");
      EXPECT_EQ(e.get_log()[1].get_format(), "while parsing token '${token}'");
      EXPECT_EQ(e.get_log()[1].get_data()["token"].as_string(), "abc");
      // The token context is logged as a warning.
      EXPECT_EQ(e.get_log()[1].get_context().get_log_level(), jx::log_level::warn);
      EXPECT_EQ(e.get_log()[2].get_format(), "while parsing string");
      EXPECT_EQ(e.get_log()[2].get_context().get_method(), "stringFromStream");
   }
   ss cut("'''ab''");
   try {
      jx::json_relaxed::stringFromStream<ss, false>(cut);
      FAIL();
   } catch (const jx::eof_exception& e) {
      // Two quotes arrive where three are needed to close. They have already been taken from the
      // stream when the input ends, so they are reported as part of the text.
      EXPECT_EQ(e.get_log()[1].get_data()["token"].as_string(), "ab''");
   }
}

// ---------------------------------------------------------------------------------------------
// Tokens and words
// ---------------------------------------------------------------------------------------------

TEST(json_relaxed, tokens) {
   // The end of a word decides what the next reader sees, so the leftover matters as much as the
   // token.
   struct token_case {
      std::string input;
      std::string token;
      std::string rest;
   };
   // One separator after the word is consumed: comma, colon, space, tab, newline, 0x04 or a zero
   // byte. Brackets, quotes, a carriage return and bytes from 0x80 up end the word but stay in the
   // stream. For "a b" that leaves "b", for "abc]" it leaves "]". An opening brace gives an empty
   // token and is not consumed, and a lone backslash at the end is dropped.
   const std::vector<token_case> cases = {
       {"abc,def", "abc", "def"},
       {"abc]", "abc", "]"},
       {"abc", "abc", ""},
       {"abc:1", "abc", "1"},
       {"a b", "a", "b"},
       {"a\tb", "a", "b"},
       {"a\nb", "a", "b"},
       {"a\rb", "a", "\rb"},
       {"a\x04z", "a", "z"},
       {std::string("a\0z", 3), "a", "z"},
       {"a\\tb", "a\tb", ""},
       {"\\n", "\n", ""},
       {"x+y-z.w/v_u", "x+y-z.w/v_u", ""},
       {"ab\xffz", "ab", "\xffz"},
       {"ab\xc3\xa9", "ab", "\xc3\xa9"},
       {"ab'c", "ab", "'c"},
       {"a\\", "a", ""},
       {"", "", ""},
       {"{", "", "{"},
   };
   for (const auto& c : cases) {
      ss in(c.input);
      // The token must be read before rest_of, which takes whatever the first call left in the
      // stream.
      EXPECT_EQ(jx::json_relaxed::tokenFromStream(in), c.token) << c.input;
      EXPECT_EQ(rest_of(in), c.rest) << c.input;
   }
}

TEST(json_relaxed, words) {
   struct word_case {
      std::string input;
      std::string strict;
      std::string relaxed;
   };
   const std::vector<word_case> cases = {
       {"null", "null", "null"},
       {"true", "true", "true"},
       {"false", "false", "false"},
       {"nullx", "!expected: null|true|false", "\"nullx\""},
       {"True", "!expected: null|true|false", "\"True\""},
       {"/path", "!expected: null|true|false", "\"/path\""},
   };
   for (const auto& c : cases) {
      // The flag is a run-time value while the reader needs a template argument, so the
      // conditional below picks between two instantiations.
      for (const bool strict : {true, false}) {
         ss          in(c.input);
         std::string got;
         try {
            const jx::variant v = strict ? jx::json_relaxed::wordFromStream<ss, true>(in)
                                         : jx::json_relaxed::wordFromStream<ss, false>(in);
            // Compact text puts quotes round a string, which separates the literal null from a
            // word kept as text, such as "nullx".
            got = jx::json::to_string(v);
         } catch (const jx::exception& e) {
            got = "!" + e.get_log().front().get_format();
         }
         EXPECT_EQ(got, strict ? c.strict : c.relaxed) << c.input;
      }
   }
   ss empty(",");
   // A comma gives no word at all, and that breaks a precondition: callers must first see a
   // character that can start a word. The extra parentheses keep the comma in the template
   // arguments from splitting the macro's arguments.
   EXPECT_THROW((jx::json_relaxed::wordFromStream<ss, false>(empty)), jx::assert_exception);
}

// ---------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------

/// The classification of `token`: "u:" / "i:" / "d:" / "s:" and the value's text, or "!" and
/// the failure's first format.
template <bool strict>
std::string classify(const std::string& token) {
   try {
      const jx::variant v = jx::json_relaxed::parseNumberOrStr<strict>(token);
      // The prefix keeps the type in the result, because 7 as an integer and "7" as a string would
      // print alike. A type outside these four gives "?:" and so fails the comparison.
      const char*       k = v.is_uint64() ? "u:" : v.is_int64() ? "i:" : v.is_double() ? "d:" : v.is_string() ? "s:" : "?:";
      return k + v.as_string();
   } catch (const jx::parse_error_exception& e) {
      return "!" + e.get_log().front().get_format();
   }
}

struct number_case {
   std::string token;
   std::string strict;
   std::string relaxed;
};

TEST(json_relaxed, number_classification) {
   // The three formats differ only in their last words and show which step refused the character:
   // "1ex" fails in the exponent, "1abc" right after its leading digits, and "-" for want of any
   // digit.
   const std::string in_number  = "!illegal character '${c}' in number";
   const std::string parsing    = "!illegal character '${c}' parsing number";
   const std::string in_token   = "!illegal character '${c}' in token";
   const std::string overflow   = "!integer literal overflow";
   // Relaxed turns most malformed numbers into text, but decimal overflow, a bare sign, an empty
   // token and a comma inside the token stay errors. The unsigned limit is 18446744073709551615,
   // and the values ending in 616 and 619 pass it only with their last digit. Negative values stop
   // at -9223372036854775808. Hex beyond the limits becomes text instead: sixteen F digits fit,
   // seventeen do not. A negative zero is returned as unsigned 0.
   const std::vector<number_case> cases = {
       {"0", "u:0", "u:0"},
       {"-0", "u:0", "u:0"},
       {"7", "u:7", "u:7"},
       {"-7", "i:-7", "i:-7"},
       {"18446744073709551615", "u:18446744073709551615", "u:18446744073709551615"},
       {"18446744073709551616", overflow, overflow},
       {"18446744073709551619", overflow, overflow},
       {"99999999999999999999", overflow, overflow},
       {"-9223372036854775808", "i:-9223372036854775808", "i:-9223372036854775808"},
       {"-9223372036854775809", "!negative integer literal overflow", "!negative integer literal overflow"},
       {"1e3", "d:1000.00000000000000000", "d:1000.00000000000000000"},
       {"1E-3", "d:0.00100000000000000", "d:0.00100000000000000"},
       {"1e5", "d:100000.00000000000000000", "d:100000.00000000000000000"},
       {"0e0", "d:0.00000000000000000", "d:0.00000000000000000"},
       {"+1", "!unary + not supported in strict mode", "u:1"},
       {"012", "!expected '.'|'e'|'E' parsing number, got '${c}'", "u:12"},
       {"-012", "!expected '.'|'e'|'E' parsing number, got '${c}'", "i:-12"},
       {"0x1F", "!hex numeric literals not supported in strict mode", "u:31"},
       {"0X1f", "!hex numeric literals not supported in strict mode", "u:31"},
       {"-0x1F", "!hex numeric literals not supported in strict mode", "i:-31"},
       {"0o17", "!octal numeric literals not supported in strict mode", "u:15"},
       {"0b101", "!binary numeric literals not supported in strict mode", "u:5"},
       {"0B1", "!binary numeric literals not supported in strict mode", "u:1"},
       {"0x", "!hex numeric literals not supported in strict mode", "s:0x"},
       {"0xZZ", "!hex numeric literals not supported in strict mode", "s:0xZZ"},
       {"0b102", "!binary numeric literals not supported in strict mode", "s:0b102"},
       {"0o8", "!octal numeric literals not supported in strict mode", "s:0o8"},
       {"0x" + std::string(17, 'F'), "!hex numeric literals not supported in strict mode", "s:0x" + std::string(17, 'F')},
       {"0x" + std::string(16, 'F'), "!hex numeric literals not supported in strict mode", "u:18446744073709551615"},
       {"0b", "!binary numeric literals not supported in strict mode", "!empty binary numeric literal"},
       {"-0x8000000000000000", "!hex numeric literals not supported in strict mode", "i:-9223372036854775808"},
       {"-0x8000000000000001", "!hex numeric literals not supported in strict mode", "s:-0x8000000000000001"},
       {".5", parsing, "s:.5"},
       {"1e", "!expected exponent after 'e'|'E' parsing number", "s:1e"},
       {"1e+", "!expected exponent", "s:1e+"},
       {"1ex", in_number, "s:1ex"},
       {"1e5x", in_number, "s:1e5x"},
       {"1abc", parsing, "s:1abc"},
       {"1a", parsing, "s:1a"},
       {"-", in_token, in_token},
       {"+", "!unary + not supported in strict mode", in_token},
       {"--1", parsing, "s:--1"},
       {"abc", parsing, "s:abc"},
       {"1,2", in_number, in_number},
       {"1e,", in_token, in_token},
       {"", "!expected: non-empty token, got: empty token", "!expected: non-empty token, got: empty token"},
       // A fraction part keeps the token as text in both kinds (the strict value reader
       // refuses text later); an exponent without a fraction makes a double.
       {"1.5", "s:1.5", "s:1.5"},
       {"0.5", "s:0.5", "s:0.5"},
       {"-3.0", "s:-3.0", "s:-3.0"},
       {"1.5e3", "s:1.5e3", "s:1.5e3"},
       {"1.", "s:1.", "s:1."},
       {"1.5x", "s:1.5x", "s:1.5x"},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(classify<true>(c.token), c.strict) << c.token;
      EXPECT_EQ(classify<false>(c.token), c.relaxed) << c.token;
   }
}

// The offending character is stored as a number, so '1' is 49 and 'a' is 97. Storing it as a
// one-character string would break the as_int64 calls.
TEST(json_relaxed, character_arguments_are_codes) {
   try {
      jx::json_relaxed::parseNumberOrStr<true>("01");
      FAIL();
   } catch (const jx::parse_error_exception& e) {
      EXPECT_EQ(e.get_log()[0].get_data()["c"].as_int64(), 49);
   }
   try {
      jx::json_relaxed::parseNumberOrStr<true>("1a");
      FAIL();
   } catch (const jx::parse_error_exception& e) {
      EXPECT_EQ(e.get_log()[0].get_data()["c"].as_int64(), 97);
   }
   try {
      jx::json_relaxed::parseNumberOrStr<false>("-");
      FAIL();
   } catch (const jx::parse_error_exception& e) {
      // No character follows the sign, so the reported code is 0.
      EXPECT_EQ(e.get_log()[0].get_data()["c"].as_int64(), 0);
   }
   try {
      // The second argument is the index of the first digit. Called directly, parseInt throws on a
      // digit outside its base, while parseNumberOrStr in relaxed mode gives back a token like
      // "0o8" as text.
      jx::json_relaxed::parseInt<8>("19", 0);
      FAIL();
   } catch (const jx::parse_error_exception& e) {
      EXPECT_EQ(e.get_log()[0].get_format(), "illegal character ${c} in integer of base ${b}");
      EXPECT_EQ(e.get_log()[0].get_data()["c"].as_int64(), 57);
      EXPECT_EQ(e.get_log()[0].get_data()["b"].as_uint64(), 8u);
   }
}

// The limits are tested through parseInt itself, because in relaxed mode a prefixed literal that
// is too large would come back as text.
TEST(json_relaxed, parse_int_limits_per_base) {
   // Sixty-four one bits are exactly the largest unsigned value; one more digit has to be refused,
   // not wrapped.
   EXPECT_EQ(jx::json_relaxed::parseInt<2>(std::string(64, '1'), 0).as_uint64(), UINT64_MAX);
   EXPECT_THROW(jx::json_relaxed::parseInt<2>(std::string(65, '1'), 0), jx::parse_error_exception);
   // In octal the limit is a 1 followed by twenty-one sevens, 2 * 8^21 - 1 = 2^64 - 1. The next
   // line's value is one higher, 2^64.
   EXPECT_EQ(jx::json_relaxed::parseInt<8>("1777777777777777777777", 0).as_uint64(), UINT64_MAX);
   EXPECT_THROW(jx::json_relaxed::parseInt<8>("2000000000000000000000", 0), jx::parse_error_exception);
   EXPECT_EQ(jx::json_relaxed::parseInt<16>("x" + std::string(16, 'f'), 1).as_uint64(), UINT64_MAX);
   // The sign is taken from the start of the token although the digits begin at index 1, and
   // leading zeros add nothing, so the result is -12.
   EXPECT_EQ(jx::json_relaxed::parseInt<10>("-00012", 1).as_int64(), -12);
   // Starting at the end of the token leaves no digits, which is an error and not zero.
   EXPECT_THROW(jx::json_relaxed::parseInt<10>("12", 2), jx::parse_error_exception);
   // The fallback returns the whole token with its prefix, not just the part from index 2 on.
   EXPECT_EQ((jx::json_relaxed::maybeParseInt<false, 16>("0xg", 2).as_string()), "0xg");
}

TEST(json_relaxed, number_from_stream) {
   struct stream_case {
      std::string input;
      std::string strict;
      std::string relaxed;
      std::string rest; // after a successful relaxed read
   };
   // The reader takes a whole token first, so the separator rules of the token reader apply:
   // "42,7" leaves "7", but "-1]" leaves the bracket for the array reader. Strict refuses "1.25"
   // because the classifier hands it back as text.
   const std::vector<stream_case> cases = {
       {"42,7", "42", "42", "7"},
       {"-1]", "-1", "-1", "]"},
       {"1e2 x", "100.00000000000000000", "100.00000000000000000", "x"},
       {"0x10}", "!hex numeric literals not supported in strict mode", "16", "}"},
       {"1.25 ", "!expected: number", "\"1.25\"", ""},
       {"12abc:", "!illegal character '${c}' parsing number", "\"12abc\"", ""},
   };
   for (const auto& c : cases) {
      for (const bool strict : {true, false}) {
         ss          in(c.input);
         std::string got;
         try {
            const jx::variant v = strict ? jx::json_relaxed::numberFromStream<ss, true>(in)
                                         : jx::json_relaxed::numberFromStream<ss, false>(in);
            // With bare_numbers, 16 prints without quotes and kept text prints with them, so the
            // expected strings also show the type.
            got = jx::json::to_string(v, {}, jx::json::bare_numbers);
            // Sits inside the try so that it runs only when the read succeeded; after a failure
            // the leftover is not part of what is expected.
            if (!strict) {
               EXPECT_EQ(rest_of(in), c.rest) << c.input;
            }
         } catch (const jx::exception& e) {
            got = "!" + e.get_log().front().get_format();
         }
         EXPECT_EQ(got, strict ? c.strict : c.relaxed) << c.input;
      }
   }
}

// Two kinds of bad input give different answers: text that cannot be read throws, while a complete
// value followed by more bytes returns false.
TEST(json_relaxed, is_valid_with_both_kinds) {
   EXPECT_TRUE(jx::json::is_valid("[abc,def]", relaxed_reader));
   EXPECT_THROW(jx::json::is_valid("[abc,def]", strict_reader), jx::parse_error_exception);
   EXPECT_TRUE(jx::json::is_valid("{\"a\":[1,2]}", strict_reader));
   // An object ends at its closing brace, so the blank after it is left over and counts as extra
   // text.
   EXPECT_FALSE(jx::json::is_valid("{} ", strict_reader));
   // The token reader takes the separator after a word, so nothing is left.
   EXPECT_TRUE(jx::json::is_valid("abc ", relaxed_reader));
   // Only one separator is taken after the word; the second blank remains.
   EXPECT_FALSE(jx::json::is_valid("abc  ", relaxed_reader));
}


// ---------------------------------------------------------------------------------------------
// Text in memory: read in runs, with the same results as a stream read byte by byte
// ---------------------------------------------------------------------------------------------

/// What one reader call made of `input`: the value (or "!" and every message's format with the
/// token it names) and the bytes it left.
template <typename Stream, typename Read>
std::string outcome(Stream& in, Read&& read_one) {
   // Both streams are reduced to one string, so a single comparison covers value, messages and
   // position.
   std::string out;
   try {
      out = read_one(in);
   } catch (const jx::exception& e) {
      out = "!";
      // The whole chain is compared, not only the first message, so that the reader over memory
      // must add the same context in the same order.
      for (const auto& m : e.get_log()) {
         out += m.get_format() + "|";
         // Not every message names a token, so its presence is checked before it is read.
         if (m.get_data().find("token") != m.get_data().end())
            out += m.get_data()["token"].as_string() + "|";
      }
   }
   // Also collected after a failure: both readers must stop at the same byte even when they refuse
   // the input.
   std::string rest;
   // The result of get is kept as an int and compared with eof before the cast, so a 0xff byte is
   // not mistaken for the end.
   for (int c = in.get(); c != Stream::traits_type::eof(); c = in.get())
      rest += static_cast<char>(c);
   return out + "#" + rest;
}

template <typename Read>
void expect_same_in_memory(const std::string& input, Read&& read_one) {
   // Each reader gets its own stream over the same bytes. Passing the size as well as the pointer
   // keeps zero bytes inside the input from cutting it short.
   ss stream(input);
   jx::json::array_stream memory(input.data(), input.size());
   EXPECT_EQ(outcome(memory, read_one), outcome(stream, read_one)) << input;
}

TEST(json_relaxed, text_in_memory_reads_as_a_stream_does) {
   // Every byte that ends a run of plain text, before, on and after a 16-byte block boundary.
   const std::string long_text(40, 'x');
   // Includes escapes, partial closers such as two quotes of a triple, and bytes that end a token
   // but not a string. The zero byte needs the counted constructor, since a plain literal would
   // end there.
   const std::vector<std::string> stops = {"\"", "'", "\\\"", "\\n", "\\", "\n", "\r", "\x04", std::string(1, '\0'),
                                           "\xff", "]", ",", ":", " ", "\t", "''", "'''", "\"\""};
   std::vector<std::string> bodies;
   // Each stop is placed at seven offsets in forty x characters. At 16, for example, the body is
   // sixteen x, the stop and twenty-four more x, so a reader that works in blocks finds it as the
   // first byte of the second block.
   for (size_t at : {0, 1, 15, 16, 17, 31, 33})
      for (const auto& stop : stops) bodies.push_back(long_text.substr(0, at) + stop + long_text.substr(at));
   for (const auto& body : bodies) {
      for (const char* open : {"\"", "'", "'''", "r\""}) {
         // The tail holds a closer for all four opening forms, so a string that runs past the stop
         // can still end, and what remains is compared too.
         const std::string input = open + body + "\"'''";
         // Inside the lambda decltype(in) is a reference type, so decay_t is needed to name the
         // plain stream type. The lambda is generic because it is called once for each of the two
         // stream types.
         expect_same_in_memory(input, [](auto& in) { return jx::json_relaxed::stringFromStream<std::decay_t<decltype(in)>, true>(in); });
         expect_same_in_memory(input, [](auto& in) { return jx::json_relaxed::stringFromStream<std::decay_t<decltype(in)>, false>(in); });
      }
      expect_same_in_memory(body, [](auto& in) { return jx::json_relaxed::tokenFromStream(in); });
      // Puts the same bodies through the array reader, where a stop may end an element, separate
      // two, or close the array early.
      expect_same_in_memory("[" + body + "]", [](auto& in) {
         return jx::json::to_string(jx::json_relaxed::variant_from_stream<std::decay_t<decltype(in)>, false>(in, 20));
      });
   }
   // Whole documents, every container and member kind, and the failures the containers report.
   const std::vector<std::string> docs = {
       "{\"key one\":\"a value longer than sixteen bytes\",\"n\":[1,-2,3.5,0x1f],\"o\":{\"deep\":[[],{}]}}",
       "[\"" + long_text + "\\\\" + long_text + "\", " + long_text + "]",
       "{\"a\":[1,2,{\"b\":\"" + long_text + "\n\"}]}",
       "[1,2,[3,\"" + long_text + "\x04\"]]",
       "{\"a\":1,\"a\":2,}",
       "{\"unterminated\":\"" + long_text,
       "[" + long_text + "1e5, 12345678901234567890123]",
   };
   // Several documents are broken on purpose; the test asks only that both streams give the same
   // outcome, not that the read succeeds.
   for (const auto& d : docs) {
      // A depth of 20 is ample for these documents, whose deepest nesting is four containers, so
      // the budget does not mask other results.
      expect_same_in_memory(d, [](auto& in) {
         return jx::json::to_string(jx::json_relaxed::variant_from_stream<std::decay_t<decltype(in)>, true>(in, 20));
      });
      expect_same_in_memory(d, [](auto& in) {
         return jx::json::to_string(jx::json_relaxed::variant_from_stream<std::decay_t<decltype(in)>, false>(in, 20));
      });
   }
}

} // namespace
