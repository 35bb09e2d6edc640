// Hostile JSON texts through every reader kind and entry point: each text either parses or
// fails with a jx::exception; nothing crashes, hangs or lets another exception type escape.

#include <jx/exception/exception.hpp>
#include <jx/io/descriptor_stream.hpp>
#include <jx/io/json.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include "child_answer.hpp"
#include "json_test_support.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using jsontest::repeat;

using jx::json::parse_type;

constexpr parse_type all_kinds[] = {jx::json::legacy_reader, jx::json::strict_reader, jx::json::relaxed_reader,
                                    jx::json::legacy_reader_string_doubles};

const char* kind_name(parse_type p) {
   switch (p) {
      case jx::json::legacy_reader: return "legacy";
      case jx::json::strict_reader: return "strict";
      case jx::json::relaxed_reader: return "relaxed";
      case jx::json::legacy_reader_string_doubles: return "legacy_string_doubles";
   }
   return "?";
}

std::string printable(const std::string& text) {
   std::string out;
   for (unsigned char c : text.substr(0, 60)) {
      if (c >= 0x20 && c < 0x7f) {
         out += static_cast<char>(c);
      } else {
         char buf[8];
         std::snprintf(buf, sizeof(buf), "\\x%02x", c);
         out += buf;
      }
   }
   if (text.size() > 60)
      out += "... (" + std::to_string(text.size()) + " bytes)";
   return out;
}

enum class outcome { parsed, jx_error };

/// Runs one read; fails the test when anything but a jx::exception escapes. Whatever parses must
/// also be writable.
template <typename Read>
outcome run_guarded(const std::string& what, Read&& read) {
   try {
      const jx::variant v = read();
      // The value read must survive the writer, whatever bytes it holds.
      try {
         (void)jx::json::to_string(v);
      } catch (const jx::exception& e) {
         ADD_FAILURE() << what << ": writing the parsed value threw " << e.to_detail_string();
      }
      return outcome::parsed;
   } catch (const jx::exception& e) {
      // The detail text (with every context message) must itself be producible.
      (void)e.to_detail_string();
      return outcome::jx_error;
   } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": non-jx exception escaped: " << typeid(e).name() << ": " << e.what();
   } catch (...) {
      ADD_FAILURE() << what << ": unknown exception escaped";
   }
   return outcome::jx_error;
}

struct tally {
   size_t parsed = 0;
   size_t failed = 0;
};

void feed_everywhere(const std::string& text, uint32_t depth = jx::json::default_max_depth, tally* count = nullptr) {
   for (parse_type p : all_kinds) {
      const std::string what = std::string(kind_name(p)) + " reader on \"" + printable(text) + "\"";
      const outcome     o = run_guarded("from_string " + what, [&] { return jx::json::from_string(text, p, depth); });
      if (count)
         ++(o == outcome::parsed ? count->parsed : count->failed);
      run_guarded("is_valid " + what, [&] {
         jx::json::is_valid(text, p, depth);
         return jx::variant();
      });
   }
}

std::vector<std::string> hostile_corpus() {
   std::vector<std::string> corpus = {
       // empty, white space, control bytes where a value starts
       "", " ", "\t\r\n ", std::string(1, '\0'), std::string("\0[1]", 4), "\x04", "\xff", "\xfe", "\x7f",
       // truncated documents
       "[", "{", "\"", "\"abc", "[1,", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,", "[\"a\\", "\"\\", "'", "'''",
       "r\"", "tru", "nul", "-", ".", "-.", "+", "0x", "0b", "1e", "1e+",
       // trailing, leading and repeated commas
       "[1,2,]", "[,1,,2,]", "{\"a\":1,}", "{,\"a\":1,,}", "[,]", "{,}", ",", ",,,,", "[,,,,,,]",
       // lone and paired surrogates, in escapes and as raw bytes
       "\"\\ud800\"", "\"\\udc00\"", "\"\\ud83d\\ude00\"", "[\"\\uD800x\"]", "\"\xed\xa0\x80\"", "\"\xed\xbf\xbf\"",
       "{\"\\ud800\":1}", "\\ud800",
       // invalid UTF-8 everywhere
       "\"\xc0\x80\"", "\"\xc3\"", "\"\xe2\x82\"", "\"\xf0\x9f\x98\"", "\"\xf8\x88\x80\x80\x80\"", "\"\xff\xfe\"",
       "[\xc3]", "{\"\xff\":1}", "\xc3\xa9", "[1\xff]", "{\"a\"\xff:1}", "'\xff'", "\"\x80\x81\x82\"",
       // NUL and EOT bytes inside values
       std::string("\"a\0b\"", 5), std::string("[1,\0]", 5), std::string("{\"a\":\0}", 7), std::string("tr\0ue", 5),
       std::string("12\0", 3), "\"a\x04z\"", "[1\x04]", "'a\x04'",
       // huge and odd numbers
       repeat("9", 10000), "-" + repeat("9", 400), "0." + repeat("0", 5000) + "1", "1e99999", "-1e99999",
       "1e-99999", "18446744073709551616", "-9223372036854775809", "0x" + repeat("F", 17), "0b" + repeat("1", 65),
       "0o" + repeat("7", 30), "1.2.3", "--1", "+-1", "1e5e5", "0x-1", "-0x8000000000000001", repeat("1", 30) + "e5",
       "nan", "inf", "-inf", "NaN", "Infinity", "1.5e308", "-0", "00", "-00.0",
       // escapes at odd places
       "\"\\", "\"\\u\"", "\"\\u12\"", "\"\\x41\"", "[a\\", "{\\:1}", "{a\\", "\\",
       // keys and punctuation
       "{1:2}", "{a:b}", "{'a':'b'}", "{r'a':1}", "{\"a\" 1}", "{\"a\"::1}", "{\"a\":1 \"b\":2}", "]", "}", ":", "[}",
       "{]", "[[]]]]]", "{{}}", "{\"a\":{\"b\":{\"c\":}}}", "[\"a\":1]",
       // triple quotes and raw strings
       "\"\"\"abc\"\"\"", "'''a\nb'''", "\"\"\"unterminated", "r'raw\\'", "R\"x\"", "\"\"\"\"\"\"\"",
   };
   // 100,000 nested openers of each kind, with and without their closers.
   corpus.push_back(repeat("[", 100000));
   corpus.push_back(repeat("[", 100000) + repeat("]", 100000));
   corpus.push_back(repeat("{\"a\":", 100000));
   corpus.push_back(repeat("{\"a\":", 100000) + "1" + repeat("}", 100000));
   corpus.push_back(repeat("[{\"k\":", 50000));
   corpus.push_back(repeat("{\"\":[", 30000) + "null");
   // A long string and a long run of white space.
   corpus.push_back("\"" + repeat("a", 1 << 20) + "\"");
   corpus.push_back(repeat(" ", 1 << 20) + "1");

   // Every prefix of a document that uses most of the syntax.
   const std::string doc = "{\"a\":[1,-2,3.5,\"x\\\"y\",true,false,null,{}],\"b\":{\"c\":[[]],\"d\":\"\\u0041\"},"
                           "'e':'f',g:0x1F}";
   for (size_t n = 0; n <= doc.size(); ++n)
      corpus.push_back(doc.substr(0, n));
   return corpus;
}

TEST(json_hostile, corpus_parses_or_throws_jx_exceptions) {
   tally count;
   for (const std::string& text : hostile_corpus())
      feed_everywhere(text, jx::json::default_max_depth, &count);
   // The corpus exercises both outcomes in quantity.
   EXPECT_GT(count.parsed, 100u);
   EXPECT_GT(count.failed, 300u);
}

TEST(json_hostile, pretty_print_accepts_any_text) {
   for (const std::string& text : hostile_corpus()) {
      // Indented output grows with depth times width, so deep texts are re-indented without spaces.
      const uint8_t width = text.size() > 4096 ? 0 : 2;
      const std::string pretty = jx::pretty_print(text, width);
      // Every input byte is kept; only line feeds, spaces after colons and indentation are added.
      size_t kept = 0;
      for (const char c : pretty)
         kept += (c != '\n' && c != ' ');
      size_t expected = 0;
      for (const char c : text)
         expected += (c != '\n' && c != ' ');
      EXPECT_EQ(kept, expected) << printable(text);
   }
}

TEST(json_hostile, corpus_with_unbounded_budgets) {
   // The largest budgets of both parities: the count must not wrap, and the nesting must stay
   // bounded however large the budget.
   for (const uint32_t depth : {UINT32_MAX, UINT32_MAX - 1, 0u, 1u, 2u, 3u}) {
      for (const std::string& text : {repeat("[", 100000), repeat("[", 100000) + repeat("]", 100000),
                                      repeat("{\"a\":", 100000), repeat("[1,", 100000)})
         feed_everywhere(text, depth);
   }
}

TEST(json_hostile, deep_nesting_is_refused_not_overflowed) {
   const std::string deep = repeat("[", 100000) + repeat("]", 100000);
   for (parse_type p : all_kinds) {
      for (const uint32_t depth : {UINT32_MAX, UINT32_MAX - 1, 200u}) {
         try {
            jx::json::from_string(deep, p, depth);
            ADD_FAILURE() << kind_name(p) << " read 100,000 nested arrays with budget " << depth;
         } catch (const jx::parse_error_exception& e) {
            EXPECT_EQ(e.get_log().front().get_format(), "Too many nested items in JSON input!") << kind_name(p);
         }
      }
   }
}

TEST(json_hostile, odd_budget_reaching_zero_at_a_container_does_not_wrap) {
   // With budget 1 the array reader gets 0; its element must be refused, not read with 2^32 - 1.
   for (parse_type p : all_kinds) {
      EXPECT_THROW(jx::json::from_string("[1]", p, 1), jx::parse_error_exception) << kind_name(p);
      EXPECT_THROW(jx::json::from_string("{\"a\":1}", p, 1), jx::parse_error_exception) << kind_name(p);
      EXPECT_TRUE(jx::json::from_string("[]", p, 1).get_array().empty()) << kind_name(p);
      // Budget 3: the array reader gets 2, its element 1, the inner array 0 and its element nothing.
      EXPECT_THROW(jx::json::from_string("[[1]]", p, 3), jx::parse_error_exception) << kind_name(p);
      EXPECT_NO_THROW(jx::json::from_string("[[]]", p, 3)) << kind_name(p);
   }
}

TEST(json_hostile, nesting_below_the_hard_limit_still_reads_with_a_large_budget) {
   // 900 levels are more than the system's own budget allows, but a caller that asks for them
   // gets them.
   const std::string deep = repeat("[", 900) + "1" + repeat("]", 900);
   for (parse_type p : all_kinds) {
      jx::variant v = jx::json::from_string(deep, p, UINT32_MAX);
      for (int i = 0; i < 900; ++i) {
         ASSERT_TRUE(v.is_array()) << kind_name(p) << " level " << i;
         ASSERT_EQ(v.size(), 1u);
         jx::variant inner = v.get_array()[0];
         v = std::move(inner);
      }
      EXPECT_EQ(v.as_uint64(), 1u) << kind_name(p);
   }
}

TEST(json_hostile, random_byte_soup) {
   // Texts drawn from the characters that steer the readers, plus a few arbitrary bytes.
   static const std::string alphabet = "[]{}\"',:\\ \t\n\r0123456789-+.eExXbBoOrRntfalsu_/\x04\x7f\x80\xc3\xed\xff";
   std::mt19937_64 rng(20261217);
   tally           count;
   for (int round = 0; round < 6000; ++round) {
      const size_t len = rng() % 48;
      std::string text;
      for (size_t i = 0; i < len; ++i) {
         const uint64_t r = rng();
         text += (r % 29 == 0) ? static_cast<char>(r >> 8) : alphabet[(r >> 16) % alphabet.size()];
      }
      feed_everywhere(text, static_cast<uint32_t>(rng() % 12), &count);
   }
   EXPECT_GT(count.parsed, 1000u);
   EXPECT_GT(count.failed, 1000u);
}

TEST(json_hostile, files_go_through_the_same_readers) {
   const auto dir = std::filesystem::temp_directory_path() / ("jx_json_hostile_" + std::to_string(::getpid()));
   std::filesystem::create_directories(dir);
   const auto path = dir / "input.json";
   const std::vector<std::string> corpus = hostile_corpus();
   for (size_t i = 0; i < corpus.size(); i += 3) {
      {
         std::ofstream out(path, std::ios::binary | std::ios::trunc);
         out.write(corpus[i].data(), static_cast<std::streamsize>(corpus[i].size()));
      }
      for (parse_type p : all_kinds)
         run_guarded(std::string("from_file ") + kind_name(p) + " on \"" + printable(corpus[i]) + "\"",
                     [&] { return jx::json::from_file(path, p, jx::json::default_max_depth); });
   }
   // A directory is refused and a missing file reads as empty input: both fail as jx errors.
   for (parse_type p : all_kinds) {
      EXPECT_EQ(run_guarded("from_file on a directory", [&] { return jx::json::from_file(dir, p, 200); }),
                outcome::jx_error);
      EXPECT_EQ(run_guarded("from_file on a missing file", [&] { return jx::json::from_file(dir / "none", p, 200); }),
                outcome::jx_error);
   }
   std::filesystem::remove_all(dir);
}

// A pipe at the path is refused at once, naming the file, and never waited on for a writer:
// from_file runs in a child that the helper ends if it waits on the pipe.
TEST(json_hostile, from_file_refuses_a_pipe_at_once_naming_it) {
   const auto dir = std::filesystem::temp_directory_path() / ("jx_json_pipe_" + std::to_string(::getpid()));
   std::filesystem::create_directories(dir);
   struct removed_at_end {
      std::filesystem::path dir;
      ~removed_at_end() {
         std::error_code ec;
         std::filesystem::remove_all(dir, ec);
      }
   } cleanup{dir};
   const auto pipe = dir / "input.json";
   ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
   for (parse_type p : all_kinds) {
      const std::string said = jx_test::answer_in_child([&]() -> std::string {
         try {
            (void)jx::json::from_file(pipe, p, 200);
            return "read";
         } catch (const jx::exception& e) {
            return "refused: " + e.top_message();
         }
      });
      EXPECT_EQ(said, "refused: cannot read " + pipe.string() + ": it is a named pipe (FIFO), not a regular file")
          << kind_name(p);
   }
}

// A read of the file that fails (here the descriptor is put on a directory at the read: EISDIR)
// is told as that read error with its reason, never as text that ends early. The second read
// fails after a first whole window, for a file larger than one.
TEST(json_hostile, from_file_tells_a_failed_read_as_a_read_error) {
   const auto dir = std::filesystem::temp_directory_path() / ("jx_json_read_error_" + std::to_string(::getpid()));
   std::filesystem::create_directories(dir);
   struct removed_at_end {
      std::filesystem::path dir;
      ~removed_at_end() {
         jx::test_hooks::before_descriptor_read = nullptr;
         std::error_code ec;
         std::filesystem::remove_all(dir, ec);
      }
   } cleanup{dir};
   const auto file = dir / "input.json";
   std::string text = "[";
   for (int i = 0; i < 20000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
   text += "]";
   std::ofstream(file) << text;
   static int directory = -1;
   static int fail_at = 0;
   static int reads = 0;
   directory = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
   ASSERT_GE(directory, 0);
   jx::test_hooks::before_descriptor_read = [](int fd, off_t) {
      if (++reads == fail_at) ::dup2(directory, fd);
   };
   for (const int at : {1, 2}) {
      for (parse_type p : all_kinds) {
         fail_at = at;
         reads = 0;
         std::string said;
         try {
            (void)jx::json::from_file(file, p, 200);
            said = "read";
         } catch (const jx::exception& e) {
            said = e.top_message();
         }
         EXPECT_EQ(said, "cannot read " + file.string() + ": " + std::strerror(EISDIR)) << kind_name(p) << " at read " << at;
      }
   }
   ::close(directory);
}

TEST(json_hostile, unknown_parse_type_is_an_assertion_not_a_crash) {
   for (const uint8_t raw : {uint8_t(4), uint8_t(17), uint8_t(255)}) {
      const auto p = static_cast<parse_type>(raw);
      EXPECT_THROW(jx::json::from_string("1", p, 200), jx::assert_exception);
      EXPECT_THROW(jx::json::is_valid("1", p, 200), jx::assert_exception);
      EXPECT_THROW(jx::json::from_file("/nonexistent/x.json", p, 200), jx::assert_exception);
   }
}

} // namespace
