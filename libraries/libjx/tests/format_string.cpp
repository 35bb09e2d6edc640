#include <jx/string.hpp>

#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

jx::variant_object args_of(jx::mutable_variant_object m) {
   return jx::variant_object(std::move(m));
}

struct format_case {
   const char* name;
   std::string format;
   std::string expected;
};

class format_full : public ::testing::TestWithParam<format_case> {};

TEST_P(format_full, substitutes) {
   const auto args = args_of(jx::mutable_variant_object()("name", "brivon")("n", int64_t(-7))("u", uint64_t(42))(
       "flag", true)("nothing", jx::variant())("d", 1.5)("", "empty-key")("ctl", "a\x01z\nq\"")(
       "arr", jx::variants{1, "two"})("obj", jx::mutable_variant_object("k", 1))(
       "blob", jx::blob{{'f', 'o', 'o'}})("path", "/data/bad\xFF\xC3name\xC3\xA9"));
   const auto& c = GetParam();
   for (bool minimize : {false, true}) {
      SCOPED_TRACE(minimize ? "minimized" : "full");
      EXPECT_EQ(jx::format_string(c.format, args, minimize), c.expected);
   }
}

INSTANTIATE_TEST_SUITE_P(
    cases, format_full,
    ::testing::Values(
        format_case{"no_placeholder", "just text", "just text"},
        format_case{"empty", "", ""},
        format_case{"string", "hello ${name}!", "hello brivon!"},
        format_case{"scalars", "${n} ${u} ${flag} [${nothing}]", "-7 42 true []"},
        format_case{"double", "${d}", "1.50000000000000000"},
        format_case{"missing_key", "a ${missing} b", "a ${missing} b"},
        format_case{"empty_key_present", "${}", "empty-key"},
        format_case{"dollar_between_letters", "a$b", "ab"},
        format_case{"double_dollar", "cost: $$5", "cost: $5"},
        format_case{"escaped_placeholder", "$${name}", "${name}"},
        format_case{"dollar_last", "end$", "end"},
        format_case{"unterminated", "x ${name", "x {name"},
        format_case{"dollar_before_multibyte", "a$\xC3\xA9z", "az"},
        format_case{"key_with_brace", "${na{me}", "${na{me}"},
        format_case{"control_in_argument", "[${ctl}]", "[a\\u0001z\nq\"]"},
        format_case{"control_in_format", "tab\there\x02", "tab\there\\u0002"},
        format_case{"invalid_utf8_in_format", "ok\xFF!", "ok!"},
        // A name's bytes that are not UTF-8 are shown, never dropped.
        format_case{"invalid_utf8_in_argument", "[${path}]", "[/data/bad\\xff\\xc3name\xC3\xA9]"},
        format_case{"array", "${arr}", "[1,\"two\"]"},
        format_case{"object", "${obj}", "{\"k\":1}"},
        format_case{"blob", "${blob}", "Zm9v"},
        format_case{"repeated", "${name}${name}", "brivonbrivon"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(format_string, placeholder_of_missing_key_is_cleaned) {
   EXPECT_EQ(jx::format_string("${a\x01}", jx::variant_object(), false), "${a\\u0001}");
}

TEST(format_string, first_entry_of_a_repeated_key_wins) {
   jx::mutable_variant_object m;
   m("k", jx::variant("first"));
   m("k", jx::variant("second"));
   // The appending form keeps both entries; lookup takes the first.
   EXPECT_EQ(jx::format_string("${k}", jx::variant_object(m), false), "first");
}

TEST(format_string, minimize_cuts_a_long_string_argument) {
   const std::string big(5000, 'x');
   const auto args = args_of(jx::mutable_variant_object()("s", big));
   const std::string r = jx::format_string("${s}", args, true);
   EXPECT_EQ(r.size(), 1023u);
   EXPECT_EQ(r, std::string(1020, 'x') + "...");
   // Without minimize, everything is substituted.
   EXPECT_EQ(jx::format_string("${s}", args, false), big);
}

TEST(format_string, minimize_shares_the_room_between_arguments) {
   // Format of 12 bytes, two arguments: each gets (1024 - 12) / 2 = 506 bytes.
   const auto args = args_of(jx::mutable_variant_object()("a", std::string(600, 'a'))("b", std::string(600, 'b')));
   const std::string r = jx::format_string("${a}--${b}..", args, true);
   EXPECT_EQ(r, std::string(506, 'a') + "...--" + std::string(506, 'b') + "....." );
}

TEST(format_string, minimize_with_a_long_format) {
   std::string format(2000, 'f');
   format.replace(10, 4, "${s}");
   format.replace(20, 4, "${b}");
   format.replace(30, 4, "${a}");
   format.replace(1500, 4, "${s}");
   const auto args = args_of(jx::mutable_variant_object()("s", "str")("b", jx::blob{{1}})(
       "a", jx::variants{1})("e", ""));
   const std::string r = jx::format_string(format, args, true);
   // The per-argument cap is 0: a non-empty string becomes "...", a blob and an array keep
   // their placeholders, and the cut format ends the text.
   std::string expected = std::string(10, 'f') + "..." + std::string(6, 'f') + "${b}" + std::string(6, 'f') +
                          "${a}" + std::string(1024 - 34, 'f') + "...";
   EXPECT_EQ(r, expected);
   // Without minimize the whole format is used.
   const std::string full = jx::format_string(format, args, false);
   EXPECT_EQ(full.size(), 2000u - 16u + 3u + 4u + 3u + 3u);
}

TEST(format_string, minimize_stops_once_past_the_cap) {
   // Escaping makes 200 control bytes 1200 bytes of text: the check before the placeholder
   // stops there.
   const std::string format = std::string(200, '\x01') + "${s}tail";
   const auto args = args_of(jx::mutable_variant_object()("s", "x"));
   std::string expected;
   for (int i = 0; i < 200; ++i)
      expected += "\\u0001";
   EXPECT_EQ(jx::format_string(format, args, true), expected + "...");
   EXPECT_EQ(jx::format_string(format, args, false), expected + "xtail");
}

TEST(format_string, minimize_keeps_json_that_does_not_fit) {
   jx::variants small{1, 2, 3};
   jx::variants large;
   for (int i = 0; i < 400; ++i)
      large.emplace_back(i);
   const auto args = args_of(jx::mutable_variant_object()("small", small)("large", large));
   const std::string r = jx::format_string("${small} ${large}", args, true);
   EXPECT_EQ(r, "[1,2,3] ${large}");
   // Without minimize both are written.
   const std::string full = jx::format_string("${small} ${large}", args, false);
   EXPECT_EQ(full.substr(0, 10), "[1,2,3] [0");
   EXPECT_EQ(full.back(), ']');
}

TEST(format_string, long_format_without_minimize_is_whole) {
   const std::string format = std::string(5000, 'q') + "${s}";
   const auto args = args_of(jx::mutable_variant_object()("s", std::string(3000, 's')));
   EXPECT_EQ(jx::format_string(format, args, false), std::string(5000, 'q') + std::string(3000, 's'));
}

TEST(format_string, wide_numbers_in_json_are_quoted) {
   const auto args = args_of(jx::mutable_variant_object()("a", jx::variants{uint64_t(1) << 40, 0.5}));
   EXPECT_EQ(jx::format_string("${a}", args, false), "[\"1099511627776\",\"0.50000000000000000\"]");
}

} // namespace

// A name quoted for a shell: as '...' when it is clean text, as $'...' with \NNN escapes when it
// is not, so that the shell reads back the very bytes; a message shows a clean name as it is.
TEST(shell_quoted, a_shell_reads_back_every_byte) {
   const struct {
      std::string bytes;
      std::string quoted;
      std::string in_message;
   } rows[] = {
      {"/data/blocks", "'/data/blocks'", "/data/blocks"},
      {"/data/it's", "'/data/it'\\''s'", "/data/it's"},
      {"/data/caf\xC3\xA9", "'/data/caf\xC3\xA9'", "/data/caf\xC3\xA9"},
      {"/data/bad\xFFname", "$'/data/bad\\377name'", "$'/data/bad\\377name'"},
      {"/a\xFE'b\\c", "$'/a\\376\\'b\\\\c'", "$'/a\\376\\'b\\\\c'"},
      {"/line\nbreak", "$'/line\\012break'", "$'/line\\012break'"},
      {"/cut\xC3", "$'/cut\\303'", "$'/cut\\303'"},
      // A digit after the byte is the name's own, not part of the escape.
      {"/d\xFF" "7e", "$'/d\\377" "7e'", "$'/d\\377" "7e'"},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.quoted);
      EXPECT_EQ(jx::shell_quoted(row.bytes), row.quoted);
      EXPECT_EQ(jx::message_path(row.bytes), row.in_message);
   }
}

// What each shell an operator may paste into makes of the quoted text: the very bytes. A byte
// followed by what reads as a hex or octal digit is where the shells' escapes part ways.
TEST(shell_quoted, bash_zsh_and_ksh_read_the_same_bytes) {
   std::string every_odd_byte;
   for (int c = 0x80; c <= 0xff; ++c) every_odd_byte += static_cast<char>(c);
   const std::vector<std::string> names = {
      "/data/bad\xFF" "e", "/data/bad\xFE" "7name", "/x\xC3" "0", "/q'\\\x01" "f", "/tab\there\x7f" "1",
      "/t\xE2\x82" "A", "/clean/" "0123", every_odd_byte + "9aF",
   };
   char dir_name[] = "/tmp/shell-quoted-XXXXXX";
   ASSERT_NE(::mkdtemp(dir_name), nullptr);
   const std::string dir = dir_name;
   int shells = 0;
   for (const char* shell : {"bash", "zsh", "ksh93", "ksh", "mksh"}) {
      const std::string found = dir + "/which";
      if (std::system(("command -v " + std::string(shell) + " > " + found + " 2>/dev/null").c_str()) != 0) continue;
      ++shells;
      for (size_t i = 0; i < names.size(); ++i) {
         SCOPED_TRACE(std::string(shell) + ": " + jx::shell_quoted(names[i]));
         const std::string script = dir + "/script", out = dir + "/out";
         {
            std::ofstream f(script, std::ios::binary);
            f << "printf '%s' " << jx::shell_quoted(names[i]) << " > " << out << "\n";
         }
         ASSERT_EQ(std::system((std::string(shell) + " " + script).c_str()), 0);
         std::ifstream in(out, std::ios::binary);
         const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         EXPECT_EQ(got, names[i]);
      }
   }
   std::filesystem::remove_all(dir);
   EXPECT_GT(shells, 0) << "no shell found to read the quoted names";
}
