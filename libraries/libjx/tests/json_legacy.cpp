// The legacy reader (white space, escapes, strings, tokens, numbers, words, objects, arrays) and
// the entry points from_string, from_file and is_valid.

#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include "json_test_support.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using jsontest::formats_of;
using jsontest::repeat;
using jsontest::rest_of;

using jx::json::legacy_reader;
using jx::json::legacy_reader_string_doubles;

// ---------------------------------------------------------------------------------------------
// White space, escapes, quoted strings and unquoted tokens
// ---------------------------------------------------------------------------------------------

TEST(json_legacy, skip_white_space) {
   // The return value tells whether at least one character was skipped. The first other character
   // stays in the stream for the next reader.
   std::stringstream a("  \t\r\nx");
   EXPECT_TRUE(jx::skip_white_space(a));
   EXPECT_EQ(rest_of(a), "x");

   // Nothing is consumed when the text starts with something else; the space after "x" is not
   // reached.
   std::stringstream b("x ");
   EXPECT_FALSE(jx::skip_white_space(b));
   EXPECT_EQ(rest_of(b), "x ");

   // Empty input is simply "nothing skipped". It does not throw, unlike the NUL byte below.
   std::stringstream c("");
   EXPECT_FALSE(jx::skip_white_space(c));

   // The length is given because a plain literal would end at the NUL, and the stream would then
   // hold only the space.
   std::stringstream d(std::string(" \0", 2));
   try {
      jx::skip_white_space(d);
      FAIL() << "a NUL was skipped";
   } catch (const jx::eof_exception& e) {
      EXPECT_EQ(e.get_log()[0].get_format(), "unexpected end of file");
      EXPECT_EQ(e.get_log()[0].get_context().get_line_number(), 81u);
   }
}

TEST(json_legacy, parse_escape) {
   struct escape_case {
      std::string input;
      char        result;
      std::string rest;
   };
   const std::vector<escape_case> cases = {
       {"\\n", '\n', ""},     {"\\t", '\t', ""},         {"\\r", '\r', ""},  {"\\\\", '\\', ""},
       {"\\\"", '"', ""},     {"\\u0041", 'u', "0041"},  {"\\x7", 'x', "7"}, {"\\/", '/', ""},
       {"\\b", 'b', ""},      {"\\f", 'f', ""},
   };
   for (const auto& c : cases) {
      std::stringstream in(c.input);
      EXPECT_EQ(jx::parseEscape(in), c.result) << c.input;
      EXPECT_EQ(rest_of(in), c.rest) << c.input;
   }
   // The caller must have seen the backslash already: input that starts with anything else is a
   // parse error, not a literal character.
   std::stringstream not_escape("n");
   EXPECT_THROW(jx::parseEscape(not_escape), jx::parse_error_exception);
   // A backslash that ends the input is the end of the input, not a byte.
   std::stringstream cut("\\");
   EXPECT_THROW(jx::parseEscape(cut), jx::eof_exception);
}

// stringFromStream takes both quotes and returns the decoded text between them, leaving the stream
// just after the closing quote. Both stream types must agree on the results and on the messages of
// each failure.
TEST(json_legacy, quoted_strings) {
   struct string_case {
      std::string input;
      std::string result;
      std::string rest;
   };
   const std::vector<string_case> cases = {
       {"\"\"", "", ""},
       {"\"a\nb\"x", "a\nb", "x"},                  // control characters are accepted
       {"\"q\\\"uote\\\\\"", "q\"uote\\", ""},
       {"\"\\u00e9\"", "u00e9", ""},                  // no Unicode escapes
       {"\"tab\\tnl\\n\"", "tab\tnl\n", ""},
       {"\"\xff\x01\xc3\"", "\xff\x01\xc3", ""},      // bytes are copied unchecked
   };
   for (const auto& c : cases) {
      std::stringstream in(c.input);
      EXPECT_EQ(jx::stringFromStream(in), c.result) << c.input;
      EXPECT_EQ(rest_of(in), c.rest) << c.input;
      // The in-memory stream of from_string copies runs of plain text; the result is the same.
      jx::json::array_stream mem(c.input.data(), c.input.size());
      // The second read goes on in the same stream, so it also proves that the first one stopped
      // right after the closing quote. stringFromToken ends at white space, hence the expected
      // rest is cut at its first blank, tab or line feed.
      EXPECT_EQ(jx::stringFromStream(mem), c.result) << c.input;
      EXPECT_EQ(jx::stringFromToken(mem), c.rest.substr(0, c.rest.find_first_of(" \t\n"))) << c.input;
   }

   struct failure_case {
      std::string input;
      std::string format;
      std::string token; // the `token` (or `char`) argument of the first message
      uint64_t    line;
   };
   // The first literal is written in two pieces because a hex escape takes as many hex digits as
   // follow: "\x04cd" would be one escape. Byte 4 ends the input inside a string just as the real
   // end does, but it is reported from a different place. The token holds what was decoded before
   // the failure, so a lone backslash at the end does not appear in it.
   const std::vector<failure_case> failures = {
       {"\"ab\x04" "cd\"", "EOF before closing '\"' in string '${token}'", "ab", 110},
       {"\"abc", "EOF before closing '\"' in string '${token}'", "abc", 120},
       {"\"abc\\", "EOF before closing '\"' in string '${token}'", "abc", 120},
       {"x\"", "Expected '\"' but read '${char}'", "x", 98},
       {"", "Expected '\"' but read '${char}'", "", 98},
   };
   for (const auto& f : failures) {
      // Both readers are run because the in-memory stream takes its own path through plain text
      // and could drift from the general one.
      for (const bool in_memory : {false, true}) {
         std::stringstream      in(f.input);
         jx::json::array_stream mem(f.input.data(), f.input.size());
         try {
            if (in_memory)
               jx::stringFromStream(mem);
            else
               jx::stringFromStream(in);
            ADD_FAILURE() << "read " << f.input;
         } catch (const jx::parse_error_exception& e) {
            // Fatal on a mismatch, since the checks below index both messages.
            ASSERT_EQ(e.get_log().size(), 2u) << f.input;
            EXPECT_EQ(e.get_log()[0].get_format(), f.format);
            EXPECT_EQ(e.get_log()[0].get_context().get_line_number(), f.line);
            const auto& args = e.get_log()[0].get_data();
            // Messages about a missing closing quote carry "token", those about a missing opening
            // quote carry "char", so the argument is picked by what is present.
            EXPECT_EQ((args.find("token") != args.end() ? args["token"] : args["char"]).as_string(), f.token);
            // The second message is context added on the way out, at warn level. It comes on top
            // of the original message and does not replace it.
            EXPECT_EQ(e.get_log()[1].get_format(), "while parsing token '${token}'");
            EXPECT_EQ(e.get_log()[1].get_context().get_line_number(), 122u);
            EXPECT_EQ(e.get_log()[1].get_context().get_log_level(), jx::log_level::warn);
         }
      }
   }
}

TEST(json_legacy, unquoted_tokens) {
   struct token_case {
      std::string input;
      std::string token;
      std::string rest;
   };
   // A blank or tab that ends a token is consumed, but a carriage return is not. NUL and bytes
   // from 0x80 up end a token too. Escapes are decoded as in quoted strings, yet a backslash at
   // the very end is dropped quietly where parseEscape would throw. A first character that cannot
   // be in a token gives an empty token and consumes nothing, so a caller looping on tokens must
   // check for progress.
   const std::vector<token_case> cases = {
       {"abc def", "abc", "def"},     // the white space that ends it is taken
       {"abc\tdef", "abc", "def"},
       {"abc,def", "abc", ",def"},    // anything else stays
       {"a-b.c/d:e_f", "a-b.c/d:e_f", ""},
       {"ab\rc", "ab", "\rc"},
       {"ab\xc3\xa9", "ab", "\xc3\xa9"},
       {"ab\xff", "ab", "\xff"},
       {std::string("ab\0c", 4), "ab", std::string("\0c", 2)},
       {"a\\tb c", "a\tb", "c"},
       {"a\\", "a", ""},
       {"]", "", "]"},
       {"", "", ""},
   };
   for (const auto& c : cases) {
      std::stringstream in(c.input);
      EXPECT_EQ(jx::stringFromToken(in), c.token) << c.input;
      EXPECT_EQ(rest_of(in), c.rest) << c.input;
   }
}

// ---------------------------------------------------------------------------------------------
// Numbers and words
// ---------------------------------------------------------------------------------------------

enum class kind { u64, i64, dbl, str };

struct value_case {
   std::string input;
   kind        k;
   std::string text; // as_string of the value
   std::string rest;
};

// Checks the type as well as the text, because the number 42 and the string "42" have the same
// as_string. The input only labels a failure.
void expect_value(const jx::variant& v, kind k, const std::string& text, const std::string& input) {
   switch (k) {
      case kind::u64: EXPECT_TRUE(v.is_uint64()) << input; break;
      case kind::i64: EXPECT_TRUE(v.is_int64()) << input; break;
      case kind::dbl: EXPECT_TRUE(v.is_double()) << input; break;
      case kind::str: EXPECT_TRUE(v.is_string()) << input; break;
   }
   EXPECT_EQ(v.as_string(), text) << input;
}

TEST(json_legacy, numbers) {
   // A leading minus selects int64, even for "-0"; without it an integer is uint64; a decimal
   // point makes a double. There is no exponent syntax: a letter turns the whole thing into an
   // unquoted token, so "1e5" is a string and "1E+5" stops before the plus. That switch also
   // changes what is consumed: "42 " leaves its blank, while "12abc def" takes it. With a fraction
   // the uint64 limit no longer applies, and 18446744073709551615.5 rounds to the nearest double,
   // 18446744073709551616.
   const std::vector<value_case> cases = {
       {"42", kind::u64, "42", ""},
       {"42 ", kind::u64, "42", " "},
       {"-42,", kind::i64, "-42", ","},
       {"0", kind::u64, "0", ""},
       {"-0", kind::i64, "0", ""},
       {"18446744073709551615", kind::u64, "18446744073709551615", ""},
       {"-9223372036854775808", kind::i64, "-9223372036854775808", ""},
       {"1.5", kind::dbl, "1.50000000000000000", ""},
       {".5", kind::dbl, "0.50000000000000000", ""},
       {"5.", kind::dbl, "5.00000000000000000", ""},
       {"-.5]", kind::dbl, "-0.50000000000000000", "]"},
       {"12abc", kind::str, "12abc", ""},
       {"12abc def", kind::str, "12abc", "def"},
       {"1e5", kind::str, "1e5", ""},
       {"-2e3", kind::str, "-2e3", ""},
       {"1.5e-3", kind::str, "1.5e-3", ""},
       {"1E+5", kind::str, "1E", "+5"},
       {"-abc", kind::str, "-abc", ""},
       {std::string("7\0", 2), kind::u64, "7", std::string("\0", 1)},
       {"007", kind::u64, "7", ""},
       {"-0.0}", kind::dbl, "-0.00000000000000000", "}"},
       {"9223372036854775808", kind::u64, "9223372036854775808", ""},
       {"18446744073709551615.5", kind::dbl, "18446744073709551616.00000000000000000", ""},
       {"0." + std::string(400, '0') + "1", kind::dbl, "0.00000000000000000", ""},
       {"0.10000000000000000555111512312578270211815834045410156250001 ", kind::dbl, "0.10000000000000001", " "},
       {"12.5x", kind::str, "12.5x", ""},
       {"3-4", kind::u64, "3", "-4"},
       {"5\"", kind::u64, "5", "\""},
   };
   // The in-memory stream of from_string reads numbers straight from its buffer; the result,
   // the bytes left and the end-of-input flag are those of the general reader.
   const auto rest_in_memory = [](jx::json::array_stream& mem) {
      std::string rest;
      // The character stays an int until it has been compared, since byte 0xff narrowed to a
      // signed char would equal the end marker.
      for (int c = mem.get(); c != std::char_traits<char>::eof(); c = mem.get())
         rest += static_cast<char>(c);
      return rest;
   };
   for (const auto& c : cases) {
      std::stringstream in(c.input);
      expect_value(jx::number_from_stream<std::stringstream, legacy_reader>(in), c.k, c.text, c.input);
      // Checked before the rest is read, which would set the flag itself. The flag is set when the
      // reader ran into the end while looking for more digits: true after "42", false after "42 ".
      EXPECT_EQ(in.eof(), c.rest.empty()) << c.input;
      EXPECT_EQ(rest_of(in), c.rest) << c.input;
      jx::json::array_stream mem(c.input.data(), c.input.size());
      expect_value(jx::number_from_stream<jx::json::array_stream, legacy_reader>(mem), c.k, c.text, c.input);
      EXPECT_EQ(mem.eof(), c.rest.empty()) << c.input;
      EXPECT_EQ(rest_in_memory(mem), c.rest) << c.input;
      // Doubles are left out because this reader kind returns them as strings; integers and tokens
      // must come out the same under both kinds.
      if (c.k != kind::dbl) {
         jx::json::array_stream kept(c.input.data(), c.input.size());
         expect_value(jx::number_from_stream<jx::json::array_stream, legacy_reader_string_doubles>(kept), c.k, c.text,
                      c.input);
         EXPECT_EQ(rest_in_memory(kept), c.rest) << c.input;
      }
   }
   // Kind 3 keeps decimal numbers as their text, and only those.
   std::stringstream d("1.5"), i("42");
   expect_value(jx::number_from_stream<std::stringstream, legacy_reader_string_doubles>(d), kind::str, "1.5", "1.5");
   expect_value(jx::number_from_stream<std::stringstream, legacy_reader_string_doubles>(i), kind::u64, "42", "42");
   // The text is kept exactly as written: "-.5" gains no zero and "5." keeps its point. The long
   // fraction, which the other kind turns into 0, loses nothing.
   for (const std::string& text : std::vector<std::string>{"1.5", "-.5", "5.", "0." + std::string(400, '0') + "1"}) {
      jx::json::array_stream mem(text.data(), text.size());
      expect_value(jx::number_from_stream<jx::json::array_stream, legacy_reader_string_doubles>(mem), kind::str, text,
                   text);
      EXPECT_TRUE(mem.eof()) << text;
   }

   struct failure_case {
      std::string input;
      std::string format;
   };
   // A sign or point without digits is refused, as is a second point. Integers one past either
   // limit throw instead of wrapping or becoming doubles: 18446744073709551615 is the largest
   // uint64 and -9223372036854775808 the smallest int64, and both are read in the table above.
   const std::vector<failure_case> failures = {
       {"-", "Can't parse token \"${token}\" as a JSON numeric constant"},
       {".,", "Can't parse token \"${token}\" as a JSON numeric constant"},
       {"-. ", "Can't parse token \"${token}\" as a JSON numeric constant"},
       {"1.2.3", "Can't parse a number with two decimal places"},
       {"18446744073709551616", "Couldn't parse uint64_t"},
       {"-9223372036854775809", "Couldn't parse int64_t"},
       {"99999999999999999999999", "Couldn't parse uint64_t"},
       {"--5", "Can't parse token \"${token}\" as a JSON numeric constant"},
   };
   for (const auto& f : failures) {
      // The four values pair each stream type with each legacy kind: 0 and 1 use the string
      // stream, 2 and 3 the in-memory one. Both streams are built afresh every round, as a failed
      // read leaves its stream partly consumed.
      for (const int reader : {0, 1, 2, 3}) {
         std::stringstream      in(f.input);
         jx::json::array_stream mem(f.input.data(), f.input.size());
         try {
            if (reader == 0)
               jx::number_from_stream<std::stringstream, legacy_reader>(in);
            else if (reader == 1)
               jx::number_from_stream<std::stringstream, legacy_reader_string_doubles>(in);
            else if (reader == 2)
               jx::number_from_stream<jx::json::array_stream, legacy_reader>(mem);
            else
               jx::number_from_stream<jx::json::array_stream, legacy_reader_string_doubles>(mem);
            ADD_FAILURE() << "read " << f.input;
         } catch (const jx::parse_error_exception& e) {
            EXPECT_EQ(e.get_log()[0].get_format(), f.format) << f.input;
         }
      }
   }
}

TEST(json_legacy, words) {
   struct word_case {
      std::string input;
      jx::variant value;
      std::string rest;
   };
   // "true" and "false" must be the whole token, so "falsetto" becomes a string. "null" is
   // accepted as soon as its four letters are read, and "nullx" leaves the "x". A word cut short,
   // such as "nul", is a string, not an error. A blank after a complete word stays, but one that
   // ends a string token is taken.
   const std::vector<word_case> cases = {
       {"true", jx::variant(true), ""},
       {"false", jx::variant(false), ""},
       {"null", jx::variant(), ""},
       {"true,", jx::variant(true), ","},
       {"nullx", jx::variant(), "x"},
       {"true ", jx::variant(true), " "},
       {"nul", jx::variant("nul"), ""},
       {"tru]", jx::variant("tru"), "]"},
       {"falsetto", jx::variant("falsetto"), ""},
       {"trueness x", jx::variant("trueness"), "x"},
       {"f1", jx::variant("f1"), ""},
   };
   for (const auto& c : cases) {
      std::stringstream in(c.input);
      const jx::variant v = jx::token_from_stream(in);
      EXPECT_EQ(v.get_type(), c.value.get_type()) << c.input;
      // For null the type comparison above already says everything; only other values have a text
      // to compare.
      if (!v.is_null()) {
         EXPECT_EQ(v.as_string(), c.value.as_string()) << c.input;
      }
      EXPECT_EQ(rest_of(in), c.rest) << c.input;
   }
}

// ---------------------------------------------------------------------------------------------
// Values, objects and arrays through from_string
// ---------------------------------------------------------------------------------------------

TEST(json_legacy, lenient_structure) {
   struct doc_case {
      std::string text;
      std::string compact; // written back
   };
   // from_string reads one value and ignores what follows, so "1 2" gives 1. Commas may be
   // missing, doubled, leading or trailing. Doubles are written back as quoted text with 17
   // decimals, which is why 0.25 comes out as a string.
   const std::vector<doc_case> cases = {
       {"  42  ", "42"},
       {"1 2", "1"},
       {"{} x", "{}"},
       {"[,1,,2,]", "[1,2]"},
       {"[1 2]", "[1,2]"},
       {"[,]", "[]"},
       {"{,}", "{}"},
       {"{\"k\":1,\"k\":2}", "{\"k\":1,\"k\":2}"},
       {"{\"a\":1 \"b\":2}", "{\"a\":1,\"b\":2}"},
       {"{ \"a\" : [ true , false , null ] , }", "{\"a\":[true,false,null]}"},
       {"[\"x\\u0041\"]", "[\"xu0041\"]"},
       {"[-5, 0.25, tru, 1e5]", "[-5,\"0.25000000000000000\",\"tru\",\"1e5\"]"},
       {"[\"\xff\"]", "[\"\"]"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(jx::json::to_string(jx::json::from_string(c.text)), c.compact) << c.text;

   // Duplicate keys are not merged. Both members stay in order, and lookup by key finds the first,
   // here 1.
   const jx::variant dup = jx::json::from_string("{\"k\":1,\"k\":2}");
   EXPECT_EQ(dup["k"].as_uint64(), 1u);
   EXPECT_EQ(dup.get_object().size(), 2u);

   const jx::variant half = jx::json::from_string("1.5", legacy_reader_string_doubles);
   EXPECT_TRUE(half.is_string());
   EXPECT_EQ(half.get_string(), "1.5");
   EXPECT_TRUE(jx::json::from_string("1.5", legacy_reader).is_double());
}

// One broken text with the exception type and the messages it must produce. The order of the
// messages matters: the original error comes first, then one entry for each container that added
// context.
struct error_case {
   std::string              text;
   std::string              class_name;
   std::vector<std::string> formats; // the log, oldest first, without the final from_string message
};

TEST(json_legacy, failures_carry_their_context) {
   const std::string unexpected = "Unexpected char '${c}' in \"${s}\"";
   const std::string in_array   = "Attempting to parse array ${array}";
   // Arrays and objects treat the end of input differently. An array adds its message and lets the
   // eof_exception go on; an object replaces it with a new parse error that carries the old one as
   // an argument. So "[{"a":[1," shows no message of the inner array: the object's "Unexpected
   // EOF" starts a new log, and only the outer array adds to it. A NUL, 0x04 or 0xff byte where a
   // value starts counts as the end of input.
   const std::vector<error_case> cases = {
       {"", "eof_exception", {"unexpected end of file"}},
       {"   ", "eof_exception", {"unexpected end of file"}},
       {std::string(1, '\0'), "eof_exception", {"unexpected end of file"}},
       {"\x04", "eof_exception", {"unexpected end of file"}},
       {"\xff", "eof_exception", {"unexpected end of file"}},
       {"{\"a\":}", "parse_error_exception", {unexpected, "Error parsing object"}},
       {"{\"a\":", "parse_error_exception", {"Unexpected EOF: ${e}"}},
       {"{\"a\":1", "parse_error_exception",
        {"Expected '\"' but read '${char}'", "while parsing token '${token}'", "Error parsing object"}},
       {"{a:1}", "parse_error_exception",
        {"Expected '\"' but read '${char}'", "while parsing token '${token}'", "Error parsing object"}},
       {"{\"a\" 1}", "parse_error_exception", {"Expected ':' after key \"${key}\"", "Error parsing object"}},
       {"[1,2,", "eof_exception", {"unexpected end of file", in_array}},
       {"[[1,", "eof_exception", {"unexpected end of file", in_array, in_array}},
       {"[{\"a\":[1,", "parse_error_exception", {"Unexpected EOF: ${e}", in_array}},
       {"[1e+5]", "parse_error_exception", {unexpected, in_array}},
       {"xyz", "parse_error_exception", {unexpected}},
       {"+1", "parse_error_exception", {unexpected}},
       {"'a'", "parse_error_exception", {unexpected}},
       {"[1.2.3]", "parse_error_exception", {"Can't parse a number with two decimal places", in_array}},
   };
   for (const auto& c : cases) {
      try {
         jx::json::from_string(c.text);
         ADD_FAILURE() << "read " << c.text;
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.name(), c.class_name) << c.text;
         std::vector<std::string> formats = formats_of(e);
         // Guards back() and pop_back() below, which need at least one message.
         ASSERT_FALSE(formats.empty());
         // from_string's own message closes every log.
         const jx::log_message& last = e.get_log().back();
         EXPECT_EQ(last.get_format(), "");
         EXPECT_EQ(last.get_data()["str"].as_string(), c.text);
         EXPECT_EQ(last.get_context().get_line_number(), 461u);
         EXPECT_EQ(last.get_context().get_method(), "from_string");
         EXPECT_EQ(last.get_context().get_log_level(), jx::log_level::warn);
         // The closing message has just been checked on its own, so it is dropped and the table
         // need not repeat it in every row.
         formats.pop_back();
         EXPECT_EQ(formats, c.formats) << c.text;
      }
   }
}

TEST(json_legacy, unexpected_character_names_code_and_token) {
   struct char_case {
      std::string text;
      int64_t     c;
      std::string s;
   };
   // The character is reported as a signed char code, so byte 0xe9 appears as 233 - 256 = -23. It
   // is only looked at, not consumed: the token read after it for "s" still contains it when it is
   // a token character, as in "xyz", and is empty for "}", "+" or a quote.
   const std::vector<char_case> cases = {
       {"xyz", 120, "xyz"}, {"{\"a\":}", 125, ""}, {"[1e+5]", 43, ""}, {"\xe9t", -23, ""}, {"'q'", 39, ""},
   };
   for (const auto& c : cases) {
      try {
         jx::json::from_string(c.text);
         ADD_FAILURE() << "read " << c.text;
      } catch (const jx::parse_error_exception& e) {
         const auto args = e.get_log()[0].get_data();
         EXPECT_TRUE(args["c"].is_int64()) << c.text;
         EXPECT_EQ(args["c"].as_int64(), c.c) << c.text;
         EXPECT_EQ(args["s"].as_string(), c.s) << c.text;
      }
   }
}

TEST(json_legacy, an_array_error_lists_the_elements_read) {
   try {
      jx::json::from_string("[1,\"two\",");
      FAIL();
   } catch (const jx::eof_exception& e) {
      ASSERT_GE(e.get_log().size(), 2u);
      // The message holds the elements completed before the input ended. The comma after "two"
      // adds no empty element.
      EXPECT_EQ(jx::json::to_string(e.get_log()[1].get_data()["array"]), "[1,\"two\"]");
   }
}

TEST(json_legacy, each_enclosing_array_lists_only_its_own_elements) {
   try {
      jx::json::from_string("[1,{\"k\":[\"a\"]},[2,[3,\"x\",");
      FAIL();
   } catch (const jx::eof_exception& e) {
      ASSERT_GE(e.get_log().size(), 4u);
      // Messages run from the innermost array outwards. When the input ends, three arrays are
      // open, and an array that never closed is not an element of its parent: the middle one lists
      // only 2. The object with "k" was complete, so the outermost array includes it.
      EXPECT_EQ(jx::json::to_string(e.get_log()[1].get_data()["array"]), "[3,\"x\"]");
      EXPECT_EQ(jx::json::to_string(e.get_log()[2].get_data()["array"]), "[2]");
      EXPECT_EQ(jx::json::to_string(e.get_log()[3].get_data()["array"]), "[1,{\"k\":[\"a\"]}]");
   }
}

TEST(json_legacy, nested_containers_read_after_failures) {
   // Containers inside containers, read again after failures inside nested ones: nothing
   // of a failed read may leak into the next one.
   const std::vector<std::string> broken = {"[1,[2,[3,", "{\"a\":{\"b\":[1,{\"c\":", "[{\"a\":1},{\"b\"", "{\"a\":[1,2.3.4]}"};
   struct doc_case {
      std::string text;
      std::string compact;
   };
   const std::vector<doc_case> docs = {
       {"[[],[[]],{}]", "[[],[[]],{}]"},
       {"{\"a\":[1,{\"b\":[2,3],\"c\":{}},4],\"d\":{\"e\":[5]},\"f\":6}",
        "{\"a\":[1,{\"b\":[2,3],\"c\":{}},4],\"d\":{\"e\":[5]},\"f\":6}"},
       {"[{\"k\":1,\"k\":[{\"k\":2}]},[{\"x\":[]}],\"end\"]", "[{\"k\":1,\"k\":[{\"k\":2}]},[{\"x\":[]}],\"end\"]"},
   };
   for (const auto& text : broken) {
      // The broken texts fail with different types: the first with eof_exception, those that end
      // inside an object with parse_error_exception. Only the failure itself matters here.
      EXPECT_ANY_THROW(jx::json::from_string(text)) << text;
      // Every document is read after every failure, so state left over from any one of them would
      // show up in the text written back.
      for (const auto& d : docs)
         EXPECT_EQ(jx::json::to_string(jx::json::from_string(d.text)), d.compact) << "after " << text;
   }
   // Many members and elements, more than any first guess of their number.
   std::string many = "{";
   std::string expected = "{";
   for (int i = 0; i < 300; ++i) {
      const std::string member = "\"m" + std::to_string(i) + "\":[" + std::to_string(i) + ",{\"i\":" + std::to_string(i) + "}]";
      // Every seventh member, starting with the first, is followed by two commas, and the last
      // keeps its trailing comma. The expected text has single commas and none at the end, so this
      // covers lenient commas in a large object too.
      many += member + (i % 7 == 0 ? ",," : ",");
      expected += member + (i == 299 ? "" : ",");
   }
   EXPECT_EQ(jx::json::to_string(jx::json::from_string(many + "}")), expected + "}");
}

// Entering an array costs one and reading its element another, and a value needs at least 1 left.
// With 200, the 100th nested array starts with 200 - 2 * 99 = 2 and is read; the 101st would start
// with 0 and is refused.
TEST(json_legacy, nesting_budget_costs_two_per_level) {
   for (const jx::json::parse_type p : {legacy_reader, legacy_reader_string_doubles}) {
      EXPECT_NO_THROW(jx::json::from_string(repeat("[", 100) + repeat("]", 100), p, 200));
      EXPECT_THROW(jx::json::from_string(repeat("[", 101) + repeat("]", 101), p, 200), jx::parse_error_exception);
      EXPECT_NO_THROW(jx::json::from_string(repeat("[", 99) + "1" + repeat("]", 99), p, 200));
      // With 6 the values start at 6, 4 and 2, so the number is read; with 4 they start at 4, 2
      // and 0, and the number is refused.
      EXPECT_NO_THROW(jx::json::from_string("[[1]]", p, 6));
      EXPECT_THROW(jx::json::from_string("[[1]]", p, 4), jx::parse_error_exception);
      EXPECT_THROW(jx::json::from_string("1", p, 0), jx::parse_error_exception);
      EXPECT_NO_THROW(jx::json::from_string("1", p, 1));
      // The array reader is left with 0 here, which is enough because an empty array reads no
      // element. The same budget fails as soon as there is one.
      EXPECT_NO_THROW(jx::json::from_string("[]", p, 1));
      EXPECT_THROW(jx::json::from_string("[1]", p, 1), jx::parse_error_exception);
   }
   try {
      // The 100 arrays themselves fit the budget; it is the number inside them that starts with 0.
      jx::json::from_string(repeat("[", 100) + "1" + repeat("]", 100), legacy_reader, 200);
      FAIL();
   } catch (const jx::parse_error_exception& e) {
      const std::vector<std::string> formats = formats_of(e);
      ASSERT_EQ(formats.size(), 102u); // the refusal, one message per array, from_string's
      EXPECT_EQ(formats.front(), "Too many nested items in JSON input!");
      for (size_t i = 1; i <= 100; ++i)
         EXPECT_EQ(formats[i], "Attempting to parse array ${array}");
   }
}

TEST(json_legacy, unknown_parse_type) {
   try {
      jx::json::from_string("1", static_cast<jx::json::parse_type>(4));
      FAIL();
   } catch (const jx::assert_exception& e) {
      // from_string adds its own message, with the text read, to an assertion as to any other
      // failure. is_valid below adds none, so its log has one entry.
      ASSERT_EQ(e.get_log().size(), 2u);
      EXPECT_EQ(e.get_log()[0].get_format(), "false: Unknown JSON parser type {ptype}");
      EXPECT_EQ(e.get_log()[0].get_data()["ptype"].as_int64(), 4);
      EXPECT_EQ(e.get_log()[0].get_context().get_line_number(), 459u);
      EXPECT_EQ(e.get_log()[1].get_data()["str"].as_string(), "1");
   }
   try {
      jx::json::is_valid("1", static_cast<jx::json::parse_type>(9));
      FAIL();
   } catch (const jx::assert_exception& e) {
      ASSERT_EQ(e.get_log().size(), 1u);
      EXPECT_EQ(e.get_log()[0].get_context().get_line_number(), 831u);
   }
}

// ---------------------------------------------------------------------------------------------
// from_file and is_valid
// ---------------------------------------------------------------------------------------------

class json_files : public ::testing::Test {
 protected:
   // The process id and the test name keep the directory apart from those of other tests,
   // including ones that run at the same time in other processes.
   void SetUp() override {
      dir = std::filesystem::temp_directory_path() /
            ("jx_json_legacy_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::filesystem::create_directories(dir);
   }
   // GoogleTest also runs this after a fatal assertion in the test body, so a failed test leaves
   // no directory behind.
   void TearDown() override { std::filesystem::remove_all(dir); }
   // Binary mode keeps the bytes as given. The stream is closed, and so flushed, when the function
   // returns, so the caller can read the file at once.
   std::filesystem::path write(const std::string& name, const std::string& content) {
      const auto p = dir / name;
      std::ofstream out(p, std::ios::binary);
      out << content;
      return p;
   }
   std::filesystem::path dir;
};

TEST_F(json_files, from_file_reads_one_value) {
   const auto p = write("doc.json", "{\"features\":[\"a\",\"b\"],\"n\":1.5}\ntrailing");
   const jx::variant v = jx::json::from_file(p);
   // The text after the value is ignored, as in from_string. The default reader holds 1.5 as a
   // double, which is written back as a quoted string.
   EXPECT_EQ(jx::json::to_string(v), "{\"features\":[\"a\",\"b\"],\"n\":\"1.50000000000000000\"}");
   EXPECT_TRUE(jx::json::from_file(p, legacy_reader_string_doubles)["n"].is_string());
   // The strict reader refuses numbers with a fraction part.
   EXPECT_THROW(jx::json::from_file(p, jx::json::strict_reader), jx::parse_error_exception);
}

TEST_F(json_files, a_missing_file_reads_as_the_end_of_input) {
   const auto missing = dir / "no-such-file.json";
   try {
      jx::json::from_file(missing);
      FAIL();
   } catch (const jx::eof_exception& e) {
      // A single message: from_file adds no context of its own, so a missing file looks the same
      // as an empty one, and the log does not name the path.
      EXPECT_EQ(e.get_log().size(), 1u);
      EXPECT_EQ(e.get_log()[0].get_format(), "unexpected end of file");
   }
}

TEST(json_legacy, is_valid_requires_exactly_one_value) {
   struct valid_case {
      std::string text;
      bool        valid;
   };
   // The value must end exactly where the text ends. White space before it is fine, but after it
   // even one blank makes the text invalid. "12abc" passes because it reads as one string token;
   // "nullx" does not, since null leaves the "x" unread.
   const std::vector<valid_case> cases = {
       {"", false}, {"{}", true}, {"1", true}, {"{} ", false}, {" {}", true}, {"[1,2]", true},
       {"nullx", false}, {"\"a\"\"b\"", false}, {"1.5", true}, {"12abc", true}, {"true ", false},
   };
   for (const auto& c : cases)
      EXPECT_EQ(jx::json::is_valid(c.text), c.valid) << c.text;
   // A reader failure is not turned into false.
   EXPECT_THROW(jx::json::is_valid("{"), jx::parse_error_exception);
   // Blank text is not treated like empty text: "" returns false, while " " throws. Callers must
   // therefore handle exceptions as well as the result.
   EXPECT_THROW(jx::json::is_valid(" "), jx::eof_exception);
}

} // namespace
