/*
 * Checks UTF-8 validation, repair and conversion to and from wide text. A table of named texts
 * runs through both validity checks and the repair, with the utf8 library as a second opinion on
 * well-formedness. The remaining tests pin the position and code point reported for a bad
 * sequence, and what the converters leave in their output when they throw. Code points above
 * U+FFFF are expected in a single wchar_t, so these tests need a 32-bit wchar_t, as on Linux.
 */
#include <jx/utf8.hpp>

#include <jx/exception/exception.hpp>

#include <gtest/gtest.h>
#include <utf8.h>

#include <string>

using namespace std::string_literals;

namespace {

// One input with its expected results. A C1 control makes a text well formed but not valid; when
// valid is true, pruned equals text.
struct utf8_case {
   const char* name;
   std::string text;
   bool well_formed; // is_utf8
   bool valid;       // is_valid_utf8 (no C1 controls)
   std::string pruned;
};

// Carries no state of its own; GetParam supplies the row.
class utf8_cases : public ::testing::TestWithParam<utf8_case> {};

TEST_P(utf8_cases, check_and_repair) {
   const auto& c = GetParam();
   EXPECT_EQ(jx::is_utf8(c.text), c.well_formed);
   EXPECT_EQ(jx::is_valid_utf8(c.text), c.valid);
   EXPECT_EQ(jx::prune_invalid_utf8(c.text), c.pruned);
   // Whatever the input, the repair leaves clean text.
   EXPECT_TRUE(jx::is_valid_utf8(jx::prune_invalid_utf8(c.text)));
   // The well-formedness check agrees with the UTF-8 library's.
   EXPECT_EQ(jx::is_utf8(c.text), utf8::is_valid(c.text.begin(), c.text.end()));
}

INSTANTIATE_TEST_SUITE_P(
    texts, utf8_cases,
    ::testing::Values(
        utf8_case{"empty", "", true, true, ""},
        utf8_case{"ascii", "hello, world", true, true, "hello, world"},
        utf8_case{"nul_kept", "a\0b"s, true, true, "a\0b"s},
        utf8_case{"e_acute", "caf\xC3\xA9", true, true, "caf\xC3\xA9"},
        utf8_case{"euro_and_emoji", "\xE2\x82\xAC \xF0\x9F\x98\x80", true, true, "\xE2\x82\xAC \xF0\x9F\x98\x80"},
        utf8_case{"max_code_point", "\xF4\x8F\xBF\xBF", true, true, "\xF4\x8F\xBF\xBF"},
        utf8_case{"c1_control", "x\xC2\x85y", true, false, "x\\u0085y"},
        utf8_case{"c1_bounds", "\xC2\x80\xC2\x9F\xC2\xA0", true, false, "\\u0080\\u009f\xC2\xA0"},
        utf8_case{"lone_continuation", "a\x80z", false, false, "az"},
        utf8_case{"overlong_nul", "a\xC0\x80z", false, false, "az"},
        utf8_case{"overlong_3", "a\xE0\x80\xAFz", false, false, "az"},
        utf8_case{"surrogate", "a\xED\xA0\x80z", false, false, "az"},
        utf8_case{"above_max", "a\xF4\x90\x80\x80z", false, false, "az"},
        utf8_case{"lead_f8", "a\xF8\x88\x80\x80\x80z", false, false, "az"},
        utf8_case{"lone_lead_at_end", "abc\xE2", false, false, "abc"},
        utf8_case{"cut_sequence_then_letter", "\xE2\x82" "A", false, false, "A"},
        utf8_case{"bad_then_c1", "\xFF\xC2\x81!", false, false, "\\u0081!"},
        utf8_case{"many_bad", "\xFE\xFF\xC3\x28\xA0\xA1", false, false, "("}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(utf8, find_invalid_reports_position_and_code_point) {
   const std::string text = "ab\xC2\x90z";
   // The range includes both ends. C2 90 decodes to 0x90, and the position is that of its lead
   // byte.
   auto [pos, cp] = jx::find_invalid(text.data(), text.data() + text.size(), {0x80, 0x9f});
   EXPECT_EQ(pos - text.data(), 2);
   EXPECT_EQ(cp, 0x90u);

   const std::string bad = "ab\xC3";
   std::tie(pos, cp) = jx::find_invalid(bad.data(), bad.data() + bad.size(), {0x80, 0x9f});
   EXPECT_EQ(pos - bad.data(), 2);
   // 0xFFFFFFFF marks a malformed sequence, here a lead byte cut off by the end of the text.
   EXPECT_EQ(cp, 0xFFFFFFFFu);

   // A range holding ASCII characters finds them too.
   const std::string ascii = "hello";
   std::tie(pos, cp) = jx::find_invalid(ascii.data(), ascii.data() + ascii.size(), {'l', 'l'});
   EXPECT_EQ(pos - ascii.data(), 2);
   EXPECT_EQ(cp, uint32_t('l'));

   const std::string clean = "fine \xC3\xA9";
   std::tie(pos, cp) = jx::find_invalid(clean.data(), clean.data() + clean.size(), {0x80, 0x9f});
   EXPECT_EQ(pos, clean.data() + clean.size());
   // A clean text gives the same 0xFFFFFFFF, so only a position equal to the end tells it from a
   // malformed one.
   EXPECT_EQ(cp, 0xFFFFFFFFu);
}

TEST(utf8, find_invalid_rejects_a_reversed_range) {
   const std::string text = "x";
   try {
      jx::find_invalid(text.data(), text.data() + 1, {0x9f, 0x80});
      FAIL() << "expected an assertion";
   } catch (const jx::assert_exception& e) {
      ASSERT_FALSE(e.get_log().empty());
      EXPECT_EQ(e.get_log().front().get_format(), "invalid_range.first <= invalid_range.second: ");
   }
}

TEST(utf8, decode_appends_code_points) {
   // The leading # shows that the output is appended to, not replaced.
   std::wstring out = L"#";
   jx::decodeUtf8("a\xC3\xA9\xF0\x9F\x98\x80\xC2\x85", &out);
   ASSERT_EQ(out.size(), 5u);
   EXPECT_EQ(out[0], L'#');
   EXPECT_EQ(uint32_t(out[1]), uint32_t('a'));
   EXPECT_EQ(uint32_t(out[2]), 0xE9u);
   EXPECT_EQ(uint32_t(out[3]), 0x1F600u);
   EXPECT_EQ(uint32_t(out[4]), 0x85u); // C1 controls decode
}

// The exception type tells the defect: not_enough_room for a sequence cut by the end, invalid_utf8
// for a stray or overlong byte sequence, invalid_code_point for an encoded surrogate. A null
// output is refused by an assertion.
TEST(utf8, decode_failures_keep_what_came_before) {
   {
      std::wstring out = L"#";
      EXPECT_THROW(jx::decodeUtf8("a\xC3", &out), utf8::not_enough_room);
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[1], L'a');
   }
   {
      std::wstring out;
      EXPECT_THROW(jx::decodeUtf8("a\x80", &out), utf8::invalid_utf8);
      EXPECT_EQ(out.size(), 1u);
   }
   {
      std::wstring out;
      EXPECT_THROW(jx::decodeUtf8("\xC0\x80", &out), utf8::invalid_utf8);
   }
   {
      std::wstring out;
      EXPECT_THROW(jx::decodeUtf8("\xED\xA0\x80", &out), utf8::invalid_code_point);
   }
   EXPECT_THROW(jx::decodeUtf8("a", nullptr), jx::assert_exception);
}

TEST(utf8, encode_appends_bytes) {
   std::string out = "#";
   jx::encodeUtf8(std::wstring{L'a', wchar_t(0xE9), wchar_t(0x20AC), wchar_t(0x1F600)}, &out);
   EXPECT_EQ(out, "#a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");

   std::string partial;
   EXPECT_THROW(jx::encodeUtf8(std::wstring{L'x', wchar_t(0xD800)}, &partial), utf8::invalid_code_point);
   EXPECT_EQ(partial, "x");
   // 0x110000 is one past the last code point, 0x10FFFF.
   EXPECT_THROW(jx::encodeUtf8(std::wstring{wchar_t(0x110000)}, &partial), utf8::invalid_code_point);
   EXPECT_THROW(jx::encodeUtf8(L"a", nullptr), jx::assert_exception);
}

TEST(utf8, round_trip_through_wide_text) {
   // Holds sequences of one, two, three and four bytes, in that order.
   const std::string text = "z\xC3\x9F\xE6\xB0\xB4\xF0\x9D\x84\x9E";
   std::wstring wide;
   jx::decodeUtf8(text, &wide);
   std::string back;
   jx::encodeUtf8(wide, &back);
   EXPECT_EQ(back, text);
}

} // namespace
