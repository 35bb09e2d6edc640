// The JSON writer, the pretty printer, bounded rendering and JSON files.

#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/string.hpp>
#include <jx/time.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using jx::json::bare_numbers;
using jx::json::quote_wide_numbers;

// Members go in one by one in list order, and the expected texts depend on that: b before a in the
// list must come out as {"b":1,"a":[2]}.
jx::variant object_of(std::initializer_list<std::pair<std::string, jx::variant>> members) {
   jx::mutable_variant_object m;
   for (const auto& [k, v] : members)
      m(k, v);
   return jx::variant(jx::variant_object(std::move(m)));
}

jx::variant array_of(std::initializer_list<jx::variant> elements) { return jx::variant(jx::variants(elements)); }

// The bytes come from the string's own length, so zeros inside are kept. A caller with a zero byte
// must therefore build the string with an explicit length, as in std::string("\xff\x00\x10", 3); a
// bare literal would end at the first zero.
jx::variant blob_of(const std::string& bytes) { return jx::variant(jx::blob{std::vector<char>(bytes.begin(), bytes.end())}); }

// ---------------------------------------------------------------------------------------------
// Numbers and quoting
// ---------------------------------------------------------------------------------------------

struct number_case {
   jx::variant value;
   // The quotation marks that the writer puts around a wide number are part of this text.
   std::string quoted; // under quote_wide_numbers
   std::string bare;   // under bare_numbers
};

// The limit is the same for both signs and is exclusive: 4294967295 and -4294967295 stay bare,
// while 4294967296 and -4294967296 are quoted. Doubles are quoted whatever their size, even 0.0,
// and carry 17 digits after the point, which is why 0.1 ends in ...01. Booleans and null are bare
// under both formats.
TEST(json_writer, number_quoting_follows_the_32_bit_boundary) {
   const std::vector<number_case> cases = {
       {jx::variant(int64_t(0)), "0", "0"},
       {jx::variant(int64_t(4294967295)), "4294967295", "4294967295"},
       {jx::variant(int64_t(-4294967295)), "-4294967295", "-4294967295"},
       {jx::variant(int64_t(4294967296)), "\"4294967296\"", "4294967296"},
       {jx::variant(int64_t(-4294967296)), "\"-4294967296\"", "-4294967296"},
       {jx::variant(std::numeric_limits<int64_t>::min()), "\"-9223372036854775808\"", "-9223372036854775808"},
       {jx::variant(std::numeric_limits<int64_t>::max()), "\"9223372036854775807\"", "9223372036854775807"},
       {jx::variant(uint64_t(4294967295)), "4294967295", "4294967295"},
       {jx::variant(uint64_t(4294967296)), "\"4294967296\"", "4294967296"},
       {jx::variant(std::numeric_limits<uint64_t>::max()), "\"18446744073709551615\"", "18446744073709551615"},
       {jx::variant(1.5), "\"1.50000000000000000\"", "1.50000000000000000"},
       {jx::variant(0.0), "\"0.00000000000000000\"", "0.00000000000000000"},
       {jx::variant(0.1), "\"0.10000000000000001\"", "0.10000000000000001"},
       {jx::variant(-2.25), "\"-2.25000000000000000\"", "-2.25000000000000000"},
       {jx::variant(true), "true", "true"},
       {jx::variant(false), "false", "false"},
       {jx::variant(), "null", "null"},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(jx::json::to_string(c.value, {}, quote_wide_numbers), c.quoted);
      EXPECT_EQ(jx::json::to_string(c.value, {}, bare_numbers), c.bare);
   }
   // Any non-zero format counts as bare.
   EXPECT_EQ(jx::json::to_string(jx::variant(uint64_t(1) << 40), {}, static_cast<jx::json::output_formatting>(7)),
             "1099511627776");
}

// Every decimal length and the boundaries between lengths, alone, as array elements (written
// with their commas in one piece) and between other values.
TEST(json_writer, integers_of_every_length_are_written_in_full) {
   // Zero and the largest uint64_t are seeded here because the loop over powers of ten produces
   // neither.
   std::vector<uint64_t> magnitudes = {0, std::numeric_limits<uint64_t>::max()};
   // Each power of ten contributes its last shorter neighbour, itself and a value just above, so
   // 1000 gives 999, 1000 and 1007.
   for (uint64_t p = 1; p <= 10000000000000000000ULL; p *= 10) {
      // For p = 1 the lower neighbour is 0, which is already in the list, so 1 is pushed instead.
      magnitudes.push_back(p - 1 == 0 ? 1 : p - 1);
      magnitudes.push_back(p);
      magnitudes.push_back(p + 7);
      // 10^19 is the largest power of ten that fits in uint64_t. Multiplying once more would wrap
      // to 7766279631452241920, which still satisfies the loop condition, so the loop must end
      // before the step.
      if (p == 10000000000000000000ULL)
         break;
   }
   const auto quoted_if = [](bool wide, const std::string& text) { return wide ? "\"" + text + "\"" : text; };
   for (const uint64_t m : magnitudes) {
      const std::string u_text = std::to_string(m);
      // 4294967296 is 2^32, the first unsigned value that is written in quotation marks.
      const bool        u_wide = m >= 4294967296ULL;
      const jx::variant u(m);
      EXPECT_EQ(jx::json::to_string(u, {}, bare_numbers), u_text);
      EXPECT_EQ(jx::json::to_string(u, {}, quote_wide_numbers), quoted_if(u_wide, u_text));
      std::vector<std::pair<jx::variant, std::string>> signed_forms;
      // Larger magnitudes have no int64_t form. Within this range the negation cannot overflow
      // either, since the most negative value reached is -9223372036854775807; the minimum itself
      // is checked on its own after the loop.
      if (m <= uint64_t(std::numeric_limits<int64_t>::max())) {
         const auto i = static_cast<int64_t>(m);
         signed_forms.emplace_back(jx::variant(i), std::to_string(i));
         signed_forms.emplace_back(jx::variant(-i), std::to_string(-i));
      }
      for (const auto& [value, text] : signed_forms) {
         // The text is read back so that one rule decides about both the positive and the negative
         // form. It fits in long long because it was made from an int64_t.
         const long long n    = std::stoll(text);
         const bool      wide = n > 4294967295LL || n < -4294967295LL;
         EXPECT_EQ(jx::json::to_string(value, {}, bare_numbers), text);
         EXPECT_EQ(jx::json::to_string(value, {}, quote_wide_numbers), quoted_if(wide, text));
         // The same number stands before a string, after a string and directly before another
         // number, so commas are checked next to quoted and bare neighbours alike.
         EXPECT_EQ(jx::json::to_string(array_of({value, jx::variant("s"), value, u}), {}, quote_wide_numbers),
                   "[" + quoted_if(wide, text) + ",\"s\"," + quoted_if(wide, text) + "," + quoted_if(u_wide, u_text) +
                       "]");
      }
      // Two integers in a row, then null and true, check the step from a run of numbers to values
      // of another kind.
      EXPECT_EQ(jx::json::to_string(array_of({u, u, jx::variant(), jx::variant(true)}), {}, bare_numbers),
                "[" + u_text + "," + u_text + ",null,true]");
   }
   // The minimum of int64_t has no positive counterpart, so the loop above could not produce it by
   // negation.
   EXPECT_EQ(jx::json::to_string(array_of({jx::variant(std::numeric_limits<int64_t>::min()), jx::variant(-0.5)}), {},
                                 quote_wide_numbers),
             "[\"-9223372036854775808\",\"-0.50000000000000000\"]");
}

// ---------------------------------------------------------------------------------------------
// Strings, keys, blobs and containers
// ---------------------------------------------------------------------------------------------

struct text_case {
   std::string input;
   std::string written; // the JSON text of the string value
};

TEST(json_writer, strings_are_escaped_and_repaired) {
   // The literal with 0xff is split in two because a hex escape takes every hex digit after it,
   // and the following b would count as one.
   const std::vector<text_case> cases = {
       {"", "\"\""},
       {"plain / text", "\"plain / text\""},
       {"\t\n\r\"\\", "\"\\t\\n\\r\\\"\\\\\""},
       {"\b\f\x7f\x1f", "\"\\u0008\\u000c\\u007f\\u001f\""},
       {std::string("a\0b", 3), "\"a\\u0000b\""},
       {"\x01\x0b\x0e", "\"\\u0001\\u000b\\u000e\""},
       {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
       {"a\xff" "b\xc3", "\"ab\""},                  // invalid bytes dropped
       {"x\xc2\x85y", "\"x\\u0085y\""},               // C1 control becomes an escape
       {"\xed\xa0\x80z", "\"z\""},                    // encoded surrogate is not UTF-8
   };
   for (const auto& c : cases)
      EXPECT_EQ(jx::json::to_string(jx::variant(c.input)), c.written) << c.input;
}

// The writer scans long runs many bytes at a time; a byte that needs care must be caught
// at every offset of such a run, and the text must equal the escaper's in every case.
TEST(json_writer, long_strings_match_the_escaper_at_every_offset) {
   // The zero byte is built with a length and a character, since the literal "\0" would convert to
   // an empty string.
   const std::vector<std::string> specials = {
       "\"", "\\", "\n", "\x01", std::string(1, '\0'), "\x1f", "\x7f",
       "\xc3\xa9",         // valid two-byte sequence
       "\xe2\x82\xac",     // valid three-byte sequence
       "\xc2\x85",         // C1 control
       "\xff",             // invalid byte: the escaper's repair
       "\xc3",             // truncated sequence
   };
   for (const auto& special : specials) {
      // Offsets 0 to 39 move the special bytes across the whole 40-letter run, including its very
      // first position.
      for (size_t at = 0; at < 40; ++at) {
         std::string text(40, 'a');
         // Cycling through the alphabet makes neighbouring bytes differ, so a block that is
         // dropped, repeated or shifted changes the text; a run of equal letters could hide a
         // shift.
         for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('A' + i % 26);
         text.insert(at, special);
         // The tail grows with the offset, so the total length varies as well: 40 letters plus the
         // special at offset 0, and 79 plus the special at offset 39.
         text += std::string(at, 'z');
         // The expectation comes from the escaper itself and not from a table, so the writer's
         // fast path and the escaper have to agree even where the bytes are repaired.
         const std::string expected = "\"" + jx::escape_string(text, {}, true) + "\"";
         EXPECT_EQ(jx::json::to_string(jx::variant(text)), expected) << "offset " << at;
         // A lone string has no structure to indent, so the pretty text must equal the compact
         // one.
         EXPECT_EQ(jx::json::to_pretty_string(jx::variant(text)), expected) << "offset " << at;
      }
   }
}

TEST(json_writer, containers_are_compact_and_keep_order) {
   // Adding the same key twice keeps both members, and the writer must print both in order without
   // merging them: {"k":1,"k":2}.
   jx::mutable_variant_object dup;
   dup("k", jx::variant(1));
   dup("k", jx::variant(2));
   // Blobs are written as Base64 strings. The bytes ff 00 10 give /wAQ, whose slash is not
   // escaped, and an empty blob gives an empty string, not null.
   const std::vector<std::pair<jx::variant, std::string>> cases = {
       {array_of({}), "[]"},
       {object_of({}), "{}"},
       {array_of({object_of({}), object_of({})}), "[{},{}]"},
       {array_of({jx::variant(1), jx::variant("a"), jx::variant(), array_of({})}), "[1,\"a\",null,[]]"},
       {object_of({{"b", jx::variant(1)}, {"a", array_of({jx::variant(2)})}}), "{\"b\":1,\"a\":[2]}"},
       {jx::variant(jx::variant_object(std::move(dup))), "{\"k\":1,\"k\":2}"},
       {object_of({{"q\"k\\", jx::variant(true)}}), "{\"q\\\"k\\\\\":true}"},
       {blob_of("abc"), "\"YWJj\""},
       {blob_of(""), "\"\""},
       {blob_of(std::string("\xff\x00\x10", 3)), "\"/wAQ\""},
   };
   for (const auto& [value, text] : cases)
      EXPECT_EQ(jx::json::to_string(value), text);
}

TEST(json_writer, to_stream_writes_the_same_text_to_every_stream_kind) {
   const jx::variant v = object_of({{"a", array_of({jx::variant(int64_t(-5000000000)), jx::variant(1.5)})}});
   // No format is passed here, and the quoted -5000000000 in the expected text shows that wide
   // numbers are quoted by default.
   const std::string expected = jx::json::to_string(v);
   EXPECT_EQ(expected, "{\"a\":[\"-5000000000\",\"1.50000000000000000\"]}");

   std::stringstream ss;
   jx::to_stream(ss, v, {}, quote_wide_numbers);
   EXPECT_EQ(ss.str(), expected);

   std::ostringstream os;
   // This passes the object itself instead of the variant around it, which selects a different
   // overload that must give the same text.
   jx::to_stream(os, v.get_object(), {}, quote_wide_numbers);
   EXPECT_EQ(os.str(), expected);

   std::ostringstream base;
   // The reference hides the concrete stream type, so the call is resolved for a plain
   // std::ostream.
   std::ostream&      as_base = base;
   jx::to_stream(as_base, v, {}, bare_numbers);
   EXPECT_EQ(base.str(), "{\"a\":[-5000000000,1.50000000000000000]}");
}

TEST(json_writer, unknown_kind_tag_is_refused) {
   jx::variant broken;
   // The tag is forced to a number outside the known kinds, which ordinary construction would not
   // give.
   jx::set_variant_type(&broken, static_cast<jx::variant::type_id>(9));
   std::stringstream ss;
   try {
      jx::to_stream(ss, broken, {}, quote_wide_numbers);
      FAIL() << "a kind tag of 9 was written";
   } catch (const jx::invalid_arg_exception& e) {
      // The count is asserted first because the lines below index the log.
      ASSERT_EQ(e.get_log().size(), 1u);
      EXPECT_EQ(e.get_log()[0].get_format(), "Unsupported variant type: 9");
      EXPECT_EQ(e.get_log()[0].get_context().get_method(), "to_stream");
   }
   // The refusal comes before any byte is written, so the stream stays empty.
   EXPECT_EQ(ss.str(), "");
   // The real kind is put back before the variable goes out of scope, so that it is destroyed as
   // the null it was built as.
   jx::set_variant_type(&broken, jx::variant::null_type);
}

// ---------------------------------------------------------------------------------------------
// The yield callback
// ---------------------------------------------------------------------------------------------

std::vector<size_t> reports_of(const jx::variant& v) {
   // Collects the sizes in the order in which the writer reports them and drops the text. The
   // callback returns normally, so the writer runs to its end.
   std::vector<size_t> seen;
   jx::json::to_string(v, [&](size_t s) { seen.push_back(s); }, quote_wide_numbers);
   return seen;
}

TEST(json_writer, yield_sees_each_value_each_object_and_the_end) {
   // [1,{"a":2}]: the array twice at 0, the 1 at 1, the object twice at 3, the key "a" (input
   // length 1), the 2 at 8, the end at 11.
   EXPECT_EQ(reports_of(array_of({jx::variant(1), object_of({{"a", jx::variant(2)}})})),
             (std::vector<size_t>{0, 0, 1, 3, 3, 1, 8, 11}));
   // A scalar is reported once at its start and once at the end with the full length; null is four
   // bytes long.
   EXPECT_EQ(reports_of(jx::variant()), (std::vector<size_t>{0, 4}));
   // An empty string has no bytes to escape, so no report comes from inside it: just the start and
   // the two quotation marks.
   EXPECT_EQ(reports_of(jx::variant("")), (std::vector<size_t>{0, 2}));
}

// Inside a string the report is the escaped length so far plus the whole input length, made before
// input bytes 0, 128, 256 and so on. For 300 bytes that is 0+300, 128+300 and 256+300, followed by
// the final 302. These inner numbers are not stream positions, so the sequence may fall again at
// the end.
TEST(json_writer, yield_is_called_every_128_bytes_of_a_string) {
   EXPECT_EQ(reports_of(jx::variant(std::string(300, 'x'))), (std::vector<size_t>{0, 300, 428, 556, 302}));
   // With exactly 128 bytes there is no byte at index 128, so no second inner report comes; the
   // 129-byte string below does get one, 128+129 = 257.
   EXPECT_EQ(reports_of(jx::variant(std::string(128, 'x'))), (std::vector<size_t>{0, 128, 130}));
   EXPECT_EQ(reports_of(jx::variant(std::string(129, 'x'))), (std::vector<size_t>{0, 129, 257, 131}));
   // Text that grows when escaped reports the escaped length reached.
   EXPECT_EQ(reports_of(jx::variant("\t" + std::string(299, 'x'))), (std::vector<size_t>{0, 300, 429, 557, 303}));
   // Keys are reported like string values.
   EXPECT_EQ(reports_of(object_of({{std::string(130, 'k'), jx::variant()}})),
             (std::vector<size_t>{0, 0, 130, 258, 134, 139}));
}

TEST(json_writer, yield_reports_of_every_kind) {
   struct report_case {
      const char*         what;
      jx::variant         value;
      std::vector<size_t> reports;
   };
   // Containers report their start twice, once as a value and once as an array or object. In
   // {"a":[],"b":{}} the array starts at 5 and the inner object at 12, so both numbers appear
   // twice, and each key adds its length of 1.
   const std::vector<report_case> cases = {
       {"empty array: value and array", array_of({}), {0, 0, 2}},
       {"empty object: value and object", object_of({}), {0, 0, 2}},
       {"bool", jx::variant(true), {0, 4}},
       {"quoted double", jx::variant(1.5), {0, 21}},
       {"quoted wide integer", jx::variant(int64_t(-4294967296LL)), {0, 13}},
       // 100 bytes are 136 Base64 characters, escaped like a string.
       {"blob", blob_of(std::string(100, '\x01')), {0, 136, 264, 138}},
       {"nested arrays", array_of({array_of({}), array_of({jx::variant(1)})}), {0, 0, 1, 1, 4, 4, 5, 8}},
       // The line feed at 200 adds one byte before the report at input byte 256.
       {"escape past the first report", jx::variant(std::string(200, 'x') + "\n" + std::string(100, 'y')),
        {0, 301, 429, 558, 304}},
       // The invalid byte is dropped at the end; the reports count the input as it was.
       {"invalid UTF-8", jx::variant(std::string(130, 'a') + "\xff"), {0, 131, 259, 132}},
       {"object of containers", object_of({{"a", array_of({})}, {"b", object_of({})}}),
        {0, 0, 1, 5, 5, 1, 12, 12, 15}},
   };
   for (const auto& c : cases)
      EXPECT_EQ(reports_of(c.value), c.reports) << c.what;

   // An object handed to to_stream directly is reported once, with no final report.
   std::ostringstream  out;
   std::vector<size_t> seen;
   // The overload for objects skips the report for a value, so 0 appears once, followed by the key
   // length 1 and the position 5 of the number.
   jx::to_stream(out, object_of({{"a", jx::variant(1)}}).get_object(), [&](size_t s) { seen.push_back(s); },
                 quote_wide_numbers);
   EXPECT_EQ(out.str(), "{\"a\":1}");
   EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 5}));
}

TEST(json_writer, a_stop_inside_a_long_string_leaves_none_of_it_in_the_stream) {
   // A local type that nothing else throws shows that the exception caught is the one from the
   // callback.
   struct stop {};
   const jx::variant v = array_of({jx::variant(std::string(300, 'z'))});
   std::stringstream ss;
   std::vector<size_t> seen;
   EXPECT_THROW(jx::to_stream(
                    ss, v,
                    [&](size_t s) {
                       seen.push_back(s);
                       // 428 is 128 escaped bytes plus the input length of 300, so the stop comes
                       // after part of the string has already been processed.
                       if (s == 428) // the second report inside the string
                          throw stop{};
                    },
                    quote_wide_numbers),
                stop);
   EXPECT_EQ(seen, (std::vector<size_t>{0, 0, 1, 300, 428}));
   // The bracket and the opening quotation mark are there, but none of the 128 bytes escaped
   // before the stop. A caller that catches the exception holds unfinished JSON in the stream.
   EXPECT_EQ(ss.str(), "[\"");
}

TEST(json_writer, a_throwing_yield_stops_the_writer_where_it_is) {
   struct stop {};
   const jx::variant  v = array_of({jx::variant(1), jx::variant(std::string(10, 'z'))});
   std::stringstream  ss;
   int                calls = 0;
   EXPECT_THROW(jx::to_stream(
                    ss, v,
                    [&](size_t s) {
                       // The first report from inside the string's escaping.
                       // (the array twice, the 1, the string's value report, then its escaping).
                       if (++calls == 5) {
                          EXPECT_EQ(s, 10u); // nothing escaped yet plus the whole input
                          throw stop{};
                       }
                    },
                    quote_wide_numbers),
                stop);
   EXPECT_EQ(ss.str(), "[1,\"");
   // An exception thrown at the very first report also leaves to_string unchanged, and no partial
   // text is returned.
   EXPECT_THROW(jx::json::to_string(v, [](size_t) { throw std::runtime_error("no"); }, quote_wide_numbers),
                std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// Pretty printing
// ---------------------------------------------------------------------------------------------

TEST(json_writer, pretty_print_reindents_compact_text) {
   struct pretty_case {
      std::string compact;
      // Spaces per nesting level. Zero removes the indentation but keeps the line breaks.
      uint8_t     width;
      std::string pretty;
   };
   // In these cases a comma breaks the line unless a bracket or brace opens right after it, hence
   // "1,{}" and "],[" on one line. Adjacent opening brackets stay together too but still count as
   // levels, so the 2 in {"b":[[2]...]} is indented by three levels, six spaces. Empty containers
   // stay closed up.
   const std::vector<pretty_case> cases = {
       {"", 2, ""},
       {"[]", 2, "[]"},
       {"{}", 2, "{}"},
       {"42", 2, "42"},
       {"\"s\"", 2, "\"s\""},
       {"{\"c\":{}}", 2, "{\n  \"c\": {}\n}"},
       {"{\"a\":[1,{}],\"b\":[[2],[3]]}", 2,
        "{\n  \"a\": [\n    1,{}\n  ],\n  \"b\": [[\n      2\n    ],[\n      3\n    ]\n  ]\n}"},
       {"[{\"a\":1},{\"b\":2}]", 2, "[{\n    \"a\": 1\n  },{\n    \"b\": 2\n  }\n]"},
       {"[1,2]", 0, "[\n1,\n2\n]"},
       {"[1]", 4, "[\n    1\n]"},
       // Strings are copied byte for byte, whatever they hold.
       {"[\"{[,:]}\"]", 2, "[\n  \"{[,:]}\"\n]"},
       {"[\"a\\\"b\",1]", 2, "[\n  \"a\\\"b\",\n  1\n]"},
       {"[\"a\\\\\",1]", 2, "[\n  \"a\\\\\",\n  1\n]"},
       {"{\"k\":\"x\\ny\"}", 2, "{\n  \"k\": \"x\\ny\"\n}"},
       // A backslash before a byte that ends no escape keeps the escape open, so the next
       // quotation mark does not close the string.
       {"[\"\\/\",1]", 2, "[\n  \"\\/\",1]"},
       // Unbalanced input only drives the level below zero.
       {"]]]1", 2, "\n]\n]\n]1"},
       {"}", 2, "\n}"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(jx::pretty_print(c.compact, c.width), c.pretty) << c.compact;
}

TEST(json_writer, to_pretty_string_is_the_compact_text_reindented_by_two) {
   const jx::variant v = object_of({{"a", array_of({jx::variant(1), object_of({})})},
                                    {"b", array_of({array_of({jx::variant(2)}), array_of({jx::variant(3)})})}});
   EXPECT_EQ(jx::json::to_pretty_string(v),
             "{\n  \"a\": [\n    1,{}\n  ],\n  \"b\": [[\n      2\n    ],[\n      3\n    ]\n  ]\n}");
   // Scalars have no structure, so no line break or space is added.
   EXPECT_EQ(jx::json::to_pretty_string(jx::variant(7)), "7");
   EXPECT_EQ(jx::json::to_pretty_string(jx::variant("x")), "\"x\"");
}

TEST(json_writer, text_written_into_a_kept_buffer_is_the_text_of_each_value_alone) {
   // Long, short, empty and long again: a shorter text after a longer one leaves nothing of the
   // longer one in its view, and the buffer grown once is not taken again.
   const std::vector<jx::variant> values = {
       object_of({{"payload", blob_of(std::string(300000, 'z'))}, {"n", jx::variant(uint64_t(1) << 40)}}),
       object_of({{"a", array_of({jx::variant(1), object_of({})})}}),
       jx::variant(""),
       array_of({jx::variant(std::string(70000, 'q')), jx::variant(-3)}),
   };
   // Declared outside all loops so that each call finds the memory and the old text left by the
   // one before, across formats and across the pretty and compact forms.
   std::string scratch;
   for (const bool pretty : {false, true}) {
      for (const jx::json::output_formatting format : {quote_wide_numbers, bare_numbers}) {
         for (const jx::variant& v : values) {
            const std::string want = pretty ? jx::json::to_pretty_string(v, {}, format) : jx::json::to_string(v, {}, format);
            // Address and capacity are taken before the call because write_to may grow the buffer
            // and change both.
            const char* const before = scratch.data();
            const size_t capacity = scratch.capacity();
            EXPECT_EQ(jx::json::write_to(scratch, v, pretty, format), want) << (pretty ? "pretty" : "compact");
            // A text no longer than the earlier capacity must reuse the same memory. A longer one
            // may move the buffer, so its address is not checked.
            if (want.size() <= capacity) { EXPECT_EQ(scratch.data(), before) << "a text that fitted took new memory"; }
         }
      }
   }
}

// ---------------------------------------------------------------------------------------------
// Bounded text of typed values
// ---------------------------------------------------------------------------------------------

const jx::time_point no_deadline = jx::time_point::maximum();
// With the largest size_t as its limit, the length check s <= max_len holds for any size.
constexpr size_t     no_limit    = std::numeric_limits<size_t>::max();

TEST(json_writer, bounded_text_without_bounds_equals_the_plain_writer) {
   // The 500-byte string causes reports from inside the escaping, so the bounds are tested there
   // too and not just at the start and the end.
   const jx::variant v = object_of({{"n", jx::variant(uint64_t(1) << 40)}, {"s", jx::variant(std::string(500, 'q'))}});
   EXPECT_EQ(jx::json::to_string(v, no_deadline, quote_wide_numbers, no_limit), jx::json::to_string(v));
   EXPECT_EQ(jx::json::to_pretty_string(v, no_deadline, quote_wide_numbers, no_limit), jx::json::to_pretty_string(v));
   EXPECT_EQ(jx::json::to_string(v, no_deadline, bare_numbers, no_limit), jx::json::to_string(v, {}, bare_numbers));

   // The typed instances the system uses.
   EXPECT_EQ(jx::json::to_string(uint32_t(7), no_deadline, quote_wide_numbers, no_limit), "7");
   EXPECT_EQ(jx::json::to_string(std::string("sec\"tion"), no_deadline, quote_wide_numbers, no_limit),
             "\"sec\\\"tion\"");
   // The same record is written once as a mutable object with bare numbers and once as a
   // variant_object with quoted ones, so 2^50 appears in both forms.
   jx::mutable_variant_object record;
   record("short_message", jx::variant("hi"));
   record("_big", jx::variant(uint64_t(1) << 50));
   EXPECT_EQ(jx::json::to_string(record, no_deadline, bare_numbers, no_limit),
             "{\"short_message\":\"hi\",\"_big\":1125899906842624}");
   EXPECT_EQ(jx::json::to_string(jx::variant_object(record), no_deadline, quote_wide_numbers, no_limit),
             "{\"short_message\":\"hi\",\"_big\":\"1125899906842624\"}");
}

// Runs the call and checks the assertion's log entry, including the source line recorded in it.
// Moving the assertion within the writer's source changes that number, so the values passed by the
// callers must change with it.
void expect_length_assertion(const std::function<void()>& call, uint64_t line) {
   try {
      call();
      ADD_FAILURE() << "the length limit did not fire";
   } catch (const jx::assert_exception& e) {
      // The size is asserted before the entry is indexed. A failed ASSERT returns from the
      // function, which is why the function must return void.
      ASSERT_EQ(e.get_log().size(), 1u);
      EXPECT_EQ(e.get_log()[0].get_format(), "s <= max_len: ");
      // The recorded method is operator() because the check runs inside a callable object, the
      // callback given to the writer.
      EXPECT_EQ(e.get_log()[0].get_context().get_method(), "operator()");
      EXPECT_EQ(e.get_log()[0].get_context().get_line_number(), line);
      EXPECT_EQ(e.get_log()[0].get_data().size(), 0u);
   }
}

TEST(json_writer, length_limit_counts_the_compact_reports) {
   // An empty object: {} fits in 2 and fails at the final report with 1.
   const jx::mutable_variant_object empty;
   EXPECT_EQ(jx::json::to_string(empty, no_deadline, bare_numbers, 2), "{}");
   expect_length_assertion([&] { jx::json::to_string(empty, no_deadline, bare_numbers, 1); }, 63);

   // No string longer than 128 bytes: the exact compact length passes, one less fails.
   const jx::variant doc = array_of({jx::variant("abc"), object_of({{"k", jx::variant(int64_t(-3))}})});
   const std::string text = jx::json::to_string(doc);
   EXPECT_EQ(jx::json::to_string(doc, no_deadline, quote_wide_numbers, text.size()), text);
   expect_length_assertion([&] { jx::json::to_string(doc, no_deadline, quote_wide_numbers, text.size() - 1); }, 63);

   // A 300-byte string reports 556 before its 257th byte.
   const jx::variant s300(std::string(300, 'a'));
   // The limit applies to the reported sizes and not to the finished text. The largest report is
   // 256+300 = 556, so a text of 302 bytes needs a limit of 556.
   EXPECT_EQ(jx::json::to_string(s300, no_deadline, quote_wide_numbers, 556).size(), 302u);
   expect_length_assertion([&] { jx::json::to_string(s300, no_deadline, quote_wide_numbers, 555); }, 63);

   // A 1000-byte string with a limit of 999 fails before any of its bytes is escaped.
   expect_length_assertion(
       [&] { jx::json::to_string(jx::variant(std::string(1000, 'b')), no_deadline, quote_wide_numbers, 999); }, 63);

   // The pretty form is bounded by its compact pass only, and reports its own line.
   const jx::variant obj = object_of({{"a", jx::variant(1)}});
   // The compact form {"a":1} has 7 bytes and passes, although the indented result is 12 bytes
   // long. A caller must not take the limit as a bound on the size of the pretty text.
   const std::string pretty = jx::json::to_pretty_string(obj, no_deadline, quote_wide_numbers, 7);
   EXPECT_GT(pretty.size(), 7u);
   expect_length_assertion([&] { jx::json::to_pretty_string(obj, no_deadline, quote_wide_numbers, 6); }, 73);
}

TEST(json_writer, a_passed_deadline_stops_at_the_first_report) {
   // 1000 microseconds after the epoch, which is the 1970-01-01T00:00:00.001 expected in the
   // message.
   const jx::time_point past(jx::microseconds(1000));
   for (const bool pretty : {false, true}) {
      // With a limit of 0 the length check would fail as well, so getting the timeout exception
      // shows which check runs first.
      for (const size_t limit : {no_limit, size_t(0)}) { // the deadline is tested before the length
         try {
            if (pretty)
               jx::json::to_pretty_string(jx::variant(1), past, quote_wide_numbers, limit);
            else
               jx::json::to_string(jx::variant(1), past, quote_wide_numbers, limit);
            ADD_FAILURE() << "a past deadline did not fire";
         } catch (const jx::timeout_exception& e) {
            EXPECT_EQ(e.code(), 2);
            EXPECT_STREQ(e.name(), "timeout_exception");
            ASSERT_EQ(e.get_log().size(), 1u);
            const jx::log_message& m = e.get_log()[0];
            EXPECT_EQ(m.get_format(), "deadline ${d} exceeded by ${t}us ");
            // These are source lines in the writer, one before those of the length checks, 73 for
            // pretty and 63 for compact.
            EXPECT_EQ(m.get_context().get_line_number(), pretty ? 72u : 62u);
            EXPECT_EQ(m.get_data()["d"].as_string(), "1970-01-01T00:00:00.001");
            EXPECT_TRUE(m.get_data()["t"].is_int64());
            EXPECT_GT(m.get_data()["t"].as_int64(), 0);
            EXPECT_EQ(std::string(e.what()), m.get_limited_message());
            // How far the deadline was exceeded changes from run to run, so just the fixed start
            // of 44 characters and the unit at the end are compared.
            EXPECT_EQ(std::string(e.what()).substr(0, 44), "deadline 1970-01-01T00:00:00.001 exceeded by");
            EXPECT_EQ(std::string(e.what()).substr(std::string(e.what()).size() - 3), "us ");
         }
      }
   }
}

TEST(json_writer, a_future_deadline_lets_the_writer_finish) {
   // One hour ahead, far enough that a slow machine does not reach it.
   const jx::time_point later = jx::time_point::now() + jx::microseconds(int64_t(3600) * 1000000);
   EXPECT_EQ(jx::json::to_string(jx::variant("ok"), later, quote_wide_numbers, no_limit), "\"ok\"");
}

// ---------------------------------------------------------------------------------------------
// JSON files
// ---------------------------------------------------------------------------------------------

class json_save : public ::testing::Test {
 protected:
   void SetUp() override {
      // Process id and test name together give each running test its own directory, so tests that
      // run in parallel do not touch each other's files.
      dir = std::filesystem::temp_directory_path() /
            ("jx_json_save_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
      // A directory left by an earlier run with the same process id would spoil the count in
      // entries(), so it is cleared first.
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
   }
   void TearDown() override { std::filesystem::remove_all(dir); }

   static std::string content_of(const std::filesystem::path& p) {
      // Binary mode returns the bytes as stored, without line-end translation, so line breaks are
      // compared exactly.
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   }
   // Counts what lies directly in the directory, so a temporary file left beside the target shows
   // up as a second entry.
   size_t entries() const {
      return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
   }

   std::filesystem::path dir;
   // 2^33 is 8589934592, above the 32-bit limit, so the two number formats give different files.
   const jx::variant     doc = object_of({{"chain", jx::variant("x")}, {"big", jx::variant(uint64_t(1) << 33)}});
};

TEST_F(json_save, pretty_and_compact_texts) {
   const auto p = dir / "genesis.json";
   // Without further arguments the file is pretty printed and wide numbers are quoted.
   ASSERT_TRUE(jx::json::save_to_file(doc, p));
   EXPECT_EQ(content_of(p), "{\n  \"chain\": \"x\",\n  \"big\": \"8589934592\"\n}");
   // The second save goes to the same path, so it also shows that an existing file is replaced.
   ASSERT_TRUE(jx::json::save_to_file(doc, p, false, bare_numbers));
   EXPECT_EQ(content_of(p), "{\"chain\":\"x\",\"big\":8589934592}");
   EXPECT_EQ(entries(), 1u); // no temporary file left beside it
}

TEST_F(json_save, a_shorter_text_replaces_a_longer_file_whole) {
   const auto p = dir / "out.json";
   {
      std::ofstream out(p);
      out << std::string(4096, 'z');
   }
   ASSERT_TRUE(jx::json::save_to_file(jx::variant(1), p, true));
   // Any remainder of the old content would show up after the single digit.
   EXPECT_EQ(content_of(p), "1");
}

TEST_F(json_save, an_unwritable_target_is_false_not_an_exception) {
   // Starts as true so that the false below must come from the call.
   bool saved = true;
   EXPECT_NO_THROW(saved = jx::json::save_to_file(doc, dir / "missing" / "dir" / "x.json"));
   EXPECT_FALSE(saved);
   EXPECT_NO_THROW(saved = jx::json::save_to_file(doc, dir / "missing" / "y.json", false));
   EXPECT_FALSE(saved);
}

TEST_F(json_save, a_failing_writer_leaves_the_old_file_intact) {
   const auto p = dir / "keep.json";
   ASSERT_TRUE(jx::json::save_to_file(jx::variant("old"), p));
   jx::variant broken;
   jx::set_variant_type(&broken, static_cast<jx::variant::type_id>(12));
   // The array holds its own copy with the tag 12, so resetting the local variable afterwards does
   // not change what the document contains.
   const jx::variant doc_with_broken = array_of({jx::variant(1), broken});
   jx::set_variant_type(&broken, jx::variant::null_type);
   for (const bool pretty : {true, false}) {
      // Unlike a path that cannot be opened, a value that cannot be written is an exception and
      // not a false result. The valid first element comes before the broken one, so the writer
      // fails midway.
      EXPECT_THROW(jx::json::save_to_file(doc_with_broken, p, pretty), jx::invalid_arg_exception);
      EXPECT_EQ(content_of(p), "\"old\"");
   }
   // The failed saves must also remove whatever they had begun to write, leaving the old file as
   // the single entry.
   EXPECT_EQ(entries(), 1u);
}

TEST_F(json_save, a_device_is_written_in_place) {
   // A temporary file moved over this path would replace the device node or fail for lack of
   // rights in /dev, so saving has to write to the path itself.
   EXPECT_TRUE(jx::json::save_to_file(doc, "/dev/null"));
}

} // namespace
