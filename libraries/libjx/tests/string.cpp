#include <jx/string.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// ---- integers --------------------------------------------------------------------------------

struct int64_case {
   std::string text;
   bool ok;
   int64_t value;
};

TEST(to_int64, table) {
   const std::vector<int64_case> cases = {
       {"0", true, 0},
       {"+0", true, 0},
       {"-0", true, 0},
       {"007", true, 7},
       {"-12", true, -12},
       {"+12", true, 12},
       {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
       {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
       {"0000000000000000000000009223372036854775807", true, std::numeric_limits<int64_t>::max()},
       {"9223372036854775808", false, 0},
       {"-9223372036854775809", false, 0},
       {"18446744073709551616", false, 0},
       {"", false, 0},
       {"-", false, 0},
       {"+", false, 0},
       {"--1", false, 0},
       {"+-1", false, 0},
       {" 1", false, 0},
       {"1 ", false, 0},
       {"1a", false, 0},
       {"0x10", false, 0},
       {"1.0", false, 0},
       {"1,000", false, 0},
       {"1\0"s + "2", false, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE("text: '" + c.text + "'");
      if (c.ok) {
         EXPECT_EQ(jx::to_int64(c.text), c.value);
      } else {
         EXPECT_THROW(jx::to_int64(c.text), jx::parse_error_exception);
      }
   }
}

struct uint64_case {
   std::string text;
   bool ok;
   uint64_t value;
};

TEST(to_uint64, table) {
   const std::vector<uint64_case> cases = {
       {"0", true, 0},
       {"42", true, 42},
       {"+42", true, 42},
       {"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
       {"18446744073709551616", false, 0},
       {"99999999999999999999", false, 0},
       {"-1", true, std::numeric_limits<uint64_t>::max()},
       {"-0", true, 0},
       {"-18446744073709551615", true, 1},
       {"-18446744073709551616", false, 0},
       {"", false, 0},
       {"-", false, 0},
       {"1 ", false, 0},
       {"0x1", false, 0},
       {"1e3", false, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE("text: '" + c.text + "'");
      if (c.ok) {
         EXPECT_EQ(jx::to_uint64(c.text), c.value);
      } else {
         EXPECT_THROW(jx::to_uint64(c.text), jx::parse_error_exception);
      }
   }
}

TEST(to_int64, failure_carries_exactly_the_parse_message) {
   try {
      jx::to_int64("12x");
      FAIL() << "expected a parse error";
   } catch (const jx::parse_error_exception& e) {
      EXPECT_EQ(e.code(), 4);
      ASSERT_EQ(e.get_log().size(), 1u);
      const auto& m = e.get_log()[0];
      EXPECT_EQ(m.get_format(), "Couldn't parse int64_t");
      EXPECT_EQ(m.get_context().get_log_level(), jx::log_level::error);
      EXPECT_EQ(m.get_context().get_method(), "to_int64");
      EXPECT_EQ(m.get_data().size(), 0u);
   }
}

TEST(to_uint64, failure_appends_the_text_as_argument) {
   try {
      jx::to_uint64("nope");
      FAIL() << "expected a parse error";
   } catch (const jx::parse_error_exception& e) {
      ASSERT_EQ(e.get_log().size(), 2u);
      EXPECT_EQ(e.get_log()[0].get_format(), "Couldn't parse uint64_t");
      const auto& second = e.get_log()[1];
      EXPECT_EQ(second.get_format(), "");
      EXPECT_EQ(second.get_context().get_log_level(), jx::log_level::warn);
      const auto args = second.get_data();
      ASSERT_EQ(args.size(), 1u);
      EXPECT_EQ(args["i"].as_string(), "nope");
   }
}

// ---- doubles ---------------------------------------------------------------------------------

TEST(to_double, accepted_numbers) {
   const std::vector<std::pair<std::string, double>> cases = {
       {"1.5", 1.5},   {"-.5", -0.5},   {"5.", 5.0},          {"1e5", 1e5},
       {"+1E-3", 1e-3}, {"0", 0.0},     {"-0", -0.0},         {"1e308", 1e308},
       {"1e-310", 1e-310}, {"0.1", 0.1}, {"123456789012345678901234567890", 123456789012345678901234567890.0},
   };
   for (const auto& [text, value] : cases) {
      SCOPED_TRACE(text);
      const double d = jx::to_double(text);
      EXPECT_EQ(d, value);
      EXPECT_EQ(std::signbit(d), std::signbit(value));
   }
}

TEST(to_double, underflow_reads_as_signed_zero) {
   EXPECT_EQ(jx::to_double("1e-400"), 0.0);
   EXPECT_TRUE(std::signbit(jx::to_double("-1e-400")));
}

TEST(to_double, special_words) {
   for (const char* t : {"nan", "NaN", "NAN", "+nan", "nan()", "nan(abc)", "NaN(x y)"}) {
      SCOPED_TRACE(t);
      const double d = jx::to_double(t);
      EXPECT_TRUE(std::isnan(d));
      EXPECT_FALSE(std::signbit(d));
   }
   for (const char* t : {"-nan", "-NaN(1)"}) {
      SCOPED_TRACE(t);
      const double d = jx::to_double(t);
      EXPECT_TRUE(std::isnan(d));
      EXPECT_TRUE(std::signbit(d));
   }
   for (const char* t : {"inf", "INF", "Infinity", "+infinity", "iNfInItY"}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(jx::to_double(t), std::numeric_limits<double>::infinity());
   }
   for (const char* t : {"-inf", "-INFINITY"}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(jx::to_double(t), -std::numeric_limits<double>::infinity());
   }
}

TEST(to_double, rejected_texts) {
   for (const std::string t : {"", "+", "-", "in", "infinit", "infinityy", "nan(", "nan(x", "nanx", "1e", "1e+",
                               "1E-", "1+", " 1", "1 ", "0x1p3", "1e999", "-1e999", "1.5.3", ".", "e5", "+-1",
                               "++1", "1,5", "abc"}) {
      SCOPED_TRACE("text: '" + t + "'");
      try {
         jx::to_double(t);
         ADD_FAILURE() << "accepted";
      } catch (const jx::parse_error_exception& e) {
         ASSERT_EQ(e.get_log().size(), 1u);
         EXPECT_EQ(e.get_log()[0].get_format(), "Couldn't parse double");
      }
   }
}

// ---- escaping --------------------------------------------------------------------------------

TEST(escape_string, byte_mapping) {
   struct c {
      std::string in;
      bool specials;
      std::string out;
   };
   const std::vector<c> cases = {
       {"plain / text", true, "plain / text"},
       {"\t\n\r\"\\", true, "\\t\\n\\r\\\"\\\\"},
       {"\t\n\r\"\\", false, "\t\n\r\"\\"},
       {"\x01\x08\x0b\x0c\x1f\x7f", false, "\\u0001\\u0008\\u000b\\u000c\\u001f\\u007f"},
       {"\x01\x08\x0b\x0c\x1f\x7f", true, "\\u0001\\u0008\\u000b\\u000c\\u001f\\u007f"},
       {"a\0b"s, true, "a\\u0000b"},
       {"caf\xC3\xA9", true, "caf\xC3\xA9"},
       {"bad\xFF!", true, "bad!"},
       {"c1\xC2\x85", false, "c1\\u0085"},
   };
   for (const auto& x : cases) {
      SCOPED_TRACE(x.in);
      EXPECT_EQ(jx::escape_string(x.in, {}, x.specials), x.out);
   }
}

TEST(escape_string, yield_is_called_every_128_bytes) {
   const std::string text(300, 'a');
   std::vector<size_t> calls;
   jx::optional_delegate<void(size_t)> yield = [&](size_t n) { calls.push_back(n); };
   jx::escape_string(text, yield, true);
   EXPECT_EQ(calls, (std::vector<size_t>{300, 428, 556}));

   // Escapes that lengthen the output show in the estimate.
   calls.clear();
   std::string ctl(129, '\x01');
   jx::escape_string(ctl, yield, true);
   EXPECT_EQ(calls, (std::vector<size_t>{129, 129 + 128 * 6}));

   // A throwing callback stops the escaping.
   jx::optional_delegate<void(size_t)> stop = [](size_t) { throw std::runtime_error("stop"); };
   EXPECT_THROW(jx::escape_string("x", stop, true), std::runtime_error);
}

TEST(clean_append, escapes_controls_and_repairs) {
   std::string out = "> ";
   jx::clean_append(out, "\t\x01\"\\\xC2\x85\xFF.");
   EXPECT_EQ(out, "> \t\\u0001\"\\\\u0085.");

   out.clear();
   jx::clean_append(out, "abcdef", 2, 3);
   EXPECT_EQ(out, "cde");
   jx::clean_append(out, "abcdef", 4, 100);
   EXPECT_EQ(out, "cdeef");
   jx::clean_append(out, "abcdef", 6);
   EXPECT_EQ(out, "cdeef");
}

TEST(clean_append, start_beyond_the_text_throws_and_leaves_out_unchanged) {
   std::string out = "keep";
   EXPECT_THROW(jx::clean_append(out, "abc", 4), std::out_of_range);
   EXPECT_EQ(out, "keep");
}

TEST(escape_str, table) {
   using jx::escape_control_chars;
   struct c {
      const char* name;
      std::string in;
      escape_control_chars mode;
      size_t max_len;
      std::string out;
      bool changed;
   };
   const std::vector<c> cases = {
       {"clean_off", "tab\there\nnext", escape_control_chars::off, 100, "tab\there\nnext", false},
       {"clean_on", "nothing to do", escape_control_chars::on, 100, "nothing to do", false},
       {"quote_on", "say \"hi\"", escape_control_chars::on, 100, "say \\\"hi\\\"", true},
       {"quote_off", "say \"hi\"", escape_control_chars::off, 100, "say \"hi\"", false},
       {"tab_on", "a\tb", escape_control_chars::on, 100, "a\\tb", true},
       {"control_off", "a\x02z", escape_control_chars::off, 100, "a\\u0002z", true},
       {"other_value_is_off", "a\tb", static_cast<escape_control_chars>(7), 100, "a\tb", false},
       {"cut_clean", "0123456789", escape_control_chars::on, 4, "0123...", true},
       {"exact_length", "0123", escape_control_chars::on, 4, "0123", false},
       {"invalid_utf8", "ab\xFF", escape_control_chars::off, 100, "ab", true},
       {"c1", "\xC2\x9F", escape_control_chars::off, 100, "\\u009f", true},
       // The escape is cut without further repair.
       {"cut_after_escape", "a\x01", escape_control_chars::on, 4, "a\\u0...", true},
       // Cut first, then escaped: the marker follows the escaped prefix.
       {"cut_then_escape", "\"abcdef", escape_control_chars::on, 3, "\\\"a...", true},
   };
   for (const auto& x : cases) {
      SCOPED_TRACE(x.name);
      std::string text = x.in;
      auto [ref, changed] = jx::escape_str(text, x.mode, x.max_len, "...");
      EXPECT_EQ(&ref, &text);
      EXPECT_EQ(text, x.out);
      EXPECT_EQ(changed, x.changed);
   }
}

TEST(escape_str, cut_may_split_a_multibyte_character) {
   std::string text = "\x01\xC3\xA9";  // escapes to "\u0001" + 2 bytes
   auto [ref, changed] = jx::escape_str(text, jx::escape_control_chars::off, 7, "~");
   EXPECT_TRUE(changed);
   EXPECT_EQ(ref, "\\u0001\xC3~");
}

} // namespace
