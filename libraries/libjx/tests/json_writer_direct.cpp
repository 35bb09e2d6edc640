// json::to_string without a progress callback writes straight into its result and reports
// nothing; with a callback it reports positions, and to_stream writes into a stream. All of
// them, and the pretty form written directly, must give the same text.

#include <jx/io/json.hpp>
#include <jx/string.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using jx::json::bare_numbers;
using jx::json::quote_wide_numbers;

/// The escaper's text in quotes.
std::string quoted_escape(const std::string& s) {
   // The escaper returns its text without the enclosing quotes, so they are added here; the result
   // can then be compared byte for byte with to_string of a string value.
   std::string q = "\"";
   q += jx::escape_string(s, {}, true);
   q += '"';
   return q;
}

std::string via_stream(const jx::variant& v, jx::json::output_formatting format) {
   // The delegate is left empty, so the stream writer runs without a progress callback; only its
   // text is wanted.
   std::ostringstream out;
   jx::to_stream(out, v, jx::optional_delegate<void(size_t)>(), format);
   return out.str();
}

std::string via_callback(const jx::variant& v, jx::json::output_formatting format) {
   // Passing a non-empty callback is what sends to_string down the reporting route. The count
   // stays local, and only the text is returned for comparison.
   size_t calls = 0;
   return jx::json::to_string(v, [&calls](size_t) { ++calls; }, format);
}

void expect_same_text(const jx::variant& v) {
   // Both number formats are run because they differ for wide integers. The checks are EXPECT, so
   // one failing route does not hide the result of the others.
   for (const auto format : {bare_numbers, quote_wide_numbers}) {
      const std::string direct = jx::json::to_string(v, {}, format);
      EXPECT_EQ(direct, via_stream(v, format));
      EXPECT_EQ(direct, via_callback(v, format));
      // The pretty text is written directly too; it must be the compact text re-indented.
      const std::string pretty = jx::json::to_pretty_string(v, {}, format);
      // The width of 2 must equal the indent that to_pretty_string uses. pretty_print itself is
      // checked against reindent_bytewise further down, so this comparison ties the direct pretty
      // writer to that plain version too.
      EXPECT_EQ(pretty, jx::pretty_print(direct, 2));
      EXPECT_EQ(pretty, jx::json::to_pretty_string(v, [](size_t) {}, format));
   }
}

// Random trees of every shape: nested and empty containers, containers right after commas.
jx::variant random_tree(std::mt19937& rng, int depth) {
   // Kinds 0 to 4 are leaves and 5 to 7 are containers. At depth 0 the upper bound drops to 4, so
   // only leaves can be drawn and the recursion ends.
   const int kind = std::uniform_int_distribution<int>(0, depth > 0 ? 7 : 4)(rng);
   // Drawn for all kinds, and reused as element count, string length, truth value or integer. A
   // draw of 0 gives the empty containers.
   const size_t n = std::uniform_int_distribution<size_t>(0, 4)(rng);
   switch (kind) {
      case 0: return jx::variant();
      // The range reaches past 32 bits on both sides (4294967296 is 2^32), so narrow and wide
      // integers both occur and the two number formats can differ.
      case 1: return jx::variant(int64_t(std::uniform_int_distribution<int64_t>(-9000000000LL, 9000000000LL)(rng)));
      // With n = 2 this is two q, a quote, a line feed, a backslash and six z: plain runs of
      // varying length around three bytes that need escaping.
      case 2: return jx::variant(std::string(n, 'q') + "\"\n\\" + std::string(n * 3, 'z'));
      case 3: return jx::variant(n % 2 == 0);
      // n = 0 stays 0, while n = 1 already gives 8589934592, beyond 32 bits.
      case 4: return jx::variant(uint64_t(n) << 33);
      case 5:
      // Kinds 5 and 6 share this branch, so arrays are drawn twice as often as objects.
      case 6: {
         jx::variants a;
         for (size_t i = 0; i < n; ++i)
            a.push_back(random_tree(rng, depth - 1));
         return jx::variant(std::move(a));
      }
      default: {
         jx::mutable_variant_object o;
         // The index makes the keys k0 to k3 distinct, so no member replaces another and the
         // object really has n members.
         for (size_t i = 0; i < n; ++i) {
            std::string key(1, 'k');
            key += std::to_string(i);
            o(std::move(key), random_tree(rng, depth - 1));
         }
         return jx::variant(std::move(o));
      }
   }
}

TEST(json_writer_direct, random_trees_match_the_stream_writer) {
   // A fixed seed repeats the same trees on each run with the same standard library, so a failure
   // can be reproduced.
   std::mt19937 rng(99);
   for (int round = 0; round < 300; ++round)
      expect_same_text(random_tree(rng, 4));
}

TEST(json_writer_direct, long_arrays_of_deep_values_match_the_stream_writer) {
   // Long arrays are read ahead while their earlier elements are written; the elements
   // include empty containers and an object frozen from a moved-from builder (no list).
   std::mt19937           rng(7);
   // taker takes the contents, and the builder left behind is then frozen into listless. The last
   // check of this test shows that such an object must print as {}.
   jx::mutable_variant_object moved_from;
   moved_from("gone", 1);
   jx::mutable_variant_object taker(std::move(moved_from));
   const jx::variant          listless{jx::variant_object(std::move(moved_from))};
   // The array compared has n + 1 elements, because a nested array of the first n is appended. For
   // n = 7 that is eight outer elements, the last one an array of seven.
   for (const size_t n : {size_t(7), size_t(8), size_t(9), size_t(40), size_t(300)}) {
      jx::variants outer;
      for (size_t i = 0; i < n; ++i) {
         // For n = 7, indexes 0 and 5 hold the listless object, 1 and 6 an empty array, and 2 to 4
         // random trees, so empty and deep values alternate at any length.
         switch (i % 5) {
            case 0: outer.push_back(listless); break;
            case 1: outer.push_back(jx::variant(jx::variants{})); break;
            default: outer.push_back(random_tree(rng, 5)); break;
         }
      }
      // A long array inside a long array takes the read-ahead over.
      outer.push_back(jx::variant(outer));
      expect_same_text(jx::variant(outer));
   }
   // A literal is needed besides the comparisons: if the routes all wrote the same wrong text for
   // listless, they would still agree with each other.
   EXPECT_EQ(jx::json::to_string(jx::variant(jx::variants(9, listless))), "[{},{},{},{},{},{},{},{},{}]");
}

TEST(json_writer_direct, bytes_past_a_short_text_do_not_count) {
   // Cut strings keep their old bytes behind the end: quotes, line feeds, high bytes.
   for (const char stale : {'"', '\n', '\\', '\x01', '\xff'}) {
      for (size_t len = 0; len < 16; ++len) {
         // The order matters: fill, overwrite the front, then cut. For len = 3 the buffer holds
         // ppp, a terminator and then the stale bytes. A writer that examines whole blocks may see
         // those bytes, but must not escape, drop or count them.
         std::string s(40, stale);
         s.replace(0, len, std::string(len, 'p'));
         s.resize(len);
         const std::string expected = "\"" + std::string(len, 'p') + "\"";
         EXPECT_EQ(jx::json::to_string(jx::variant(std::move(s))), expected) << len;
         jx::mutable_variant_object o;
         std::string key(40, stale);
         // Here the cut comes first. The replacement then swaps len bytes for len bytes, so the
         // string does not grow and the stale bytes behind it are untouched.
         key.resize(len);
         key.replace(0, len, std::string(len, 'k'));
         o(std::move(key), jx::variant());
         EXPECT_EQ(jx::json::to_string(jx::variant(std::move(o))), "{\"" + std::string(len, 'k') + "\":null}") << len;
      }
   }
}

TEST(json_writer_direct, escapes_like_the_escaper) {
   // json is the complete expected output, enclosing quotes included.
   struct text_case {
      std::string input;
      std::string json;
   };
   // The input with a zero byte is built with an explicit length, since a plain literal would end
   // at that byte. The literal "ab\xff" is split before "cd" because c and d are hex digits and
   // would be read as part of the escape.
   const std::vector<text_case> cases = {
       {"", "\"\""},
       {"plain text", "\"plain text\""},
       {std::string("a\0b", 3), "\"a\\u0000b\""},
       {"\t\n\r\"\\", "\"\\t\\n\\r\\\"\\\\\""},
       {"\x01\x1f\x7f~", "\"\\u0001\\u001f\\u007f~\""},
       {"caf\xc3\xa9 \"x\"\n", "\"caf\xc3\xa9 \\\"x\\\"\\n\""},       // valid UTF-8 kept, escapes around it
       {"\xe2\x82\xac", "\"\xe2\x82\xac\""},                           // three-byte sequence alone
       {"\xc2\x85", "\"\\u0085\""},                                     // C1 control
       {"ab\xff" "cd\n", "\"abcd\\n\""},                                 // invalid byte dropped
       {"\xc3", "\"\""},                                                 // truncated sequence
       {"x\xc3\ny", "\"x\\ny\""},                                       // sequence cut by an escaped byte
   };
   for (const auto& c : cases) {
      const jx::variant v(c.input);
      EXPECT_EQ(jx::json::to_string(v), c.json) << c.input;
      // The literal pins the exact text; this line also ties the writer to the escaper, so that
      // neither can change alone.
      EXPECT_EQ(jx::json::to_string(v), quoted_escape(c.input)) << c.input;
      expect_same_text(v);
      // Keys take the same path as values.
      expect_same_text(jx::variant(jx::mutable_variant_object()(c.input, jx::variant(c.input))));
   }
}

TEST(json_writer_direct, random_texts_match_the_stream_writer) {
   // Long plain runs broken by specials, controls, valid and broken UTF-8.
   const std::vector<std::string> pieces = {
       "abcdefghijklmnopqrstuvwxyz0123456789", "\"", "\\", "\n", "\t", "\r", std::string(1, '\0'), "\x01", "\x1b",
       "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc2\x80", "\xc2\x9f", "\xff", "\xc3", "\xe2\x82",
       "\x80", "\xed\xa0\x80", "\xc0\xaf", "{[:,]}", " "};
   std::mt19937 rng(20240501);
   // Both bounds of the distribution are inclusive, hence size() - 1.
   std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
   std::uniform_int_distribution<size_t> count(0, 40);
   jx::variants  all;
   jx::mutable_variant_object keyed;
   for (int round = 0; round < 2000; ++round) {
      std::string s;
      const size_t n = count(rng);
      for (size_t i = 0; i < n; ++i)
         s += pieces[pick(rng)];
      const jx::variant v(s);
      ASSERT_EQ(jx::json::to_string(v), quoted_escape(s)) << round;
      all.emplace_back(s);
      // Texts can repeat; the empty one alone is expected about 2000 / 41, or 49, times. However
      // the builder treats a repeated key, the routes must print the resulting object alike.
      keyed(s, jx::variant(uint64_t(round)));
   }
   // The loop compares each text with the escaper only. The stream, callback and pretty routes see
   // them all here, as 2000 array elements and then as keys.
   expect_same_text(jx::variant(all));
   expect_same_text(jx::variant(keyed));
}

TEST(json_writer_direct, every_value_type_matches_the_stream_writer) {
   jx::mutable_variant_object inner;
   // The wide values are 2^32 and its negative, the first powers of two that need more than 32
   // bits; the max entries are the ends of the 64-bit ranges. The blob holds a zero and a high
   // byte, so its length cannot come from a terminator.
   inner("null", jx::variant())("i", int64_t(-5))("wide_i", int64_t(-4294967296LL))("max_i", INT64_MIN)(
       "u", uint64_t(7))("wide_u", uint64_t(4294967296ULL))("max_u", UINT64_MAX)("d", 1.5)("neg_d", -0.25)(
       "t", true)("f", false)("blob", jx::variant(jx::blob{{'a', '\0', '\xff'}}))("empty_blob", jx::variant(jx::blob{}))(
       "empty_array", jx::variant(jx::variants{}))("empty_object", jx::variant(jx::variant_object()));
   jx::variants nested;
   nested.emplace_back(jx::variant(jx::variant_object(inner)));
   nested.emplace_back(jx::variant(jx::variants{jx::variant(int64_t(1)), jx::variant("two"), jx::variant()}));
   expect_same_text(jx::variant(jx::mutable_variant_object()("all", jx::variant(inner))("nested", jx::variant(nested))));
   // Agreement between routes cannot show that quoting happens at all, so the quoted form of 2^32
   // is spelled out.
   EXPECT_EQ(jx::json::to_string(jx::variant(jx::mutable_variant_object()("w", uint64_t(4294967296ULL))), {},
                                 quote_wide_numbers),
             "{\"w\":\"4294967296\"}");
}


// The re-indenter written plainly, one byte at a time: the oracle for the one that skips
// runs of string bytes a word at a time.
std::string reindent_bytewise(const std::string& json, uint8_t indent) {
   std::string out;
   // Signed, because the random inputs may close more than they open: "]]" takes the level to -2,
   // and spaces then writes nothing.
   int64_t     level          = 0;
   bool        in_string      = false;
   bool        escape_pending = false;
   // A line break after an opener or a comma is held back until the next token shows whether it is
   // needed. With indent 2, [1,2] puts 1 and 2 on lines of their own with two spaces each, while
   // [] stays on one line.
   bool        break_pending  = false;
   const auto  spaces         = [&](int64_t lvl) {
      if (lvl > 0 && indent > 0)
         out.append(static_cast<size_t>(lvl) * indent, ' ');
   };
   for (size_t i = 0; i < json.size(); ++i) {
      const char c = json[i];
      // Plain string bytes, structural characters among them, leave here. The in_string branches
      // for commas, colons and brackets below are therefore reached only right after a backslash.
      if (in_string && !escape_pending && c != '"' && c != '\\') {
         out.push_back(c);
         continue;
      }
      switch (c) {
         case '"':
            if (break_pending) {
               out.push_back('\n');
               spaces(level);
            }
            out.push_back('"');
            // An escaped quote is text and must not end the string; only an unescaped one switches
            // the state.
            if (!escape_pending)
               in_string = !in_string;
            escape_pending = false;
            break_pending  = false;
            break;
         case ',':
            out.push_back(',');
            if (in_string)
               escape_pending = false;
            else
               break_pending = true;
            break;
         case ':':
            out += in_string ? ":" : ": ";
            break;
         case '[':
         case '{':
            // An opener does not write a pending break, so [[1]] begins with "[[" on one line and
            // the 1 follows at level 2.
            out.push_back(c);
            if (in_string) {
               escape_pending = false;
            } else {
               ++level;
               break_pending = true;
            }
            break;
         case ']':
         case '}':
            if (in_string) {
               out.push_back(c);
               escape_pending = false;
            } else {
               // This looks at the previous input byte, not at the output. In "[ ]" that byte is a
               // space, which is copied like any other token, so the container does not count as
               // empty.
               if (!(i > 0 && (json[i - 1] == '[' || json[i - 1] == '{')))
                  out.push_back('\n');
               --level;
               // A break still pending means that nothing followed the opener or the last comma,
               // and no indent is written before the closer.
               if (!break_pending)
                  spaces(level);
               out.push_back(c);
               break_pending = false;
            }
            break;
         case '\\':
            // The second backslash of a pair ends the escape, so in "\\" the following quote
            // closes the string. Outside a string a backslash starts no escape.
            escape_pending = escape_pending ? false : in_string;
            out.push_back('\\');
            break;
         default:
            if ((c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == 'u') && escape_pending && in_string)
               escape_pending = false;
            if (break_pending) {
               out.push_back('\n');
               spaces(level);
               break_pending = false;
            }
            out.push_back(c);
            break;
      }
   }
   return out;
}

TEST(json_writer_direct, pretty_print_matches_the_bytewise_reindenter) {
   // Most joined texts are not valid JSON: brackets do not match and strings stay open. Both
   // re-indenters must agree on those as well.
   const std::vector<std::string> pieces = {
       "\"", "\\", "\\\"", "\\n", "\\u00e9", "abcdefghijklmnopqrstuvwxyz", "0123456789abcdef0123", "x", "{",
       "}", "[", "]", ",", ":", "1", "null", " ", "\xc3\xa9\xe2\x82\xac", std::string(1, '\0')};
   std::mt19937 rng(7);
   std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
   std::uniform_int_distribution<size_t> count(0, 60);
   for (int round = 0; round < 3000; ++round) {
      std::string text;
      const size_t n = count(rng);
      for (size_t i = 0; i < n; ++i)
         text += pieces[pick(rng)];
      // Width 0 keeps the line breaks but writes no indent.
      for (const uint8_t width : {uint8_t(0), uint8_t(2), uint8_t(3)})
         ASSERT_EQ(jx::pretty_print(text, width), reindent_bytewise(text, width)) << text;
   }
   // A real document, through both routes of to_pretty_string.
   jx::variants rows;
   // Letters repeat after 26 rows and n runs from -25 to 24. Each row has a long plain string, a
   // memo full of escapes and an empty list.
   for (int i = 0; i < 50; ++i)
      rows.emplace_back(jx::mutable_variant_object()("id", std::string(64, char('a' + i % 26)))(
          "memo", "line \"" + std::to_string(i) + "\"\n\\end")("n", int64_t(i - 25))("list", jx::variant(jx::variants{})));
   const jx::variant doc(rows);
   EXPECT_EQ(jx::json::to_pretty_string(doc), reindent_bytewise(jx::json::to_string(doc), 2));
   EXPECT_EQ(jx::json::to_pretty_string(doc), jx::json::to_pretty_string(doc, [](size_t) {}));
}

} // namespace
