/*
 * Checks how a console appender turns a log message into a line and where that line goes. Messages
 * are built with a fixed time, so expected lines can be spelled out character by character, and
 * what is written to a stream is compared with format_line of the same message. Environment
 * variables, standard output and standard error belong to the whole process, so the tests change
 * them through scoped helpers that put them back. An appender must be made after the journal
 * variable is set, as it keeps what it saw then. Colour needs a terminal, which a pseudo-terminal
 * in place of standard error provides.
 */
#include <jx/log/console_appender.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/log/log_message.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using jx::console_appender;
using jx::log_level;

// The fields go in as a variant object, so level is given by its text and a row can name any
// level. The arguments fill the ${...} places of the text when the line is formatted.
jx::log_message message_at(const std::string& level, const std::string& file, uint64_t line, const std::string& method,
                           const std::string& thread, const std::string& text, jx::variant_object args = {}) {
   jx::mutable_variant_object ctx;
   ctx("level", level)("file", file)("line", line)("method", method)("hostname", "")("thread_name", thread)(
       "timestamp", "2024-05-01T09:30:00.250");
   return jx::log_message(jx::log_context(jx::variant(ctx)), text, std::move(args));
}

// Sets or clears JOURNAL_STREAM for one scope.
class journal_env {
 public:
   explicit journal_env(bool set) {
      // The value is copied at once, since the pointer from getenv may not survive the setenv or
      // unsetenv that follows.
      if (const char* v = std::getenv("JOURNAL_STREAM"))
         saved = v;
      if (set)
         ::setenv("JOURNAL_STREAM", "", 1);
      else
         ::unsetenv("JOURNAL_STREAM");
   }
   ~journal_env() {
      if (saved)
         ::setenv("JOURNAL_STREAM", saved->c_str(), 1);
      else
         ::unsetenv("JOURNAL_STREAM");
   }

 private:
   // Empty optional means the variable was not set before, so the destructor removes it instead of
   // setting it to an empty value.
   std::optional<std::string> saved;
};

TEST(append_fixed_size, cuts_or_pads_to_the_width) {
   struct row {
      size_t      width;
      std::string text;
      std::string expected;
   };
   // At width 5, "info" gains one space, "error" fits exactly and "errors" loses its last letter.
   // Width 0 appends nothing.
   const std::vector<row> rows = {
       {5, "info", "info "}, {5, "error", "error"}, {5, "errors", "error"}, {3, "", "   "}, {0, "abc", ""},
   };
   for (const auto& r : rows) {
      // The leading "<" shows that the column is added after what the string already holds.
      std::string dst = "<";
      jx::append_fixed_size(dst, r.width, r.text);
      EXPECT_EQ(dst, "<" + r.expected) << r.text << " in " << r.width;
   }
}

TEST(console_appender, line_columns) {
   journal_env       no_journal(false);
   console_appender  a;
   const std::string time = "2024-05-01T09:30:00.250";
   struct row {
      std::string     what;
      jx::log_message m;
      std::string     expected;
   };
   // Widths behind these rows: level 5, thread 9, file 22, line number 6, method 20. File, colon
   // and number are padded together to 29, so "main:42" (7 characters) is followed by 22 spaces,
   // then the separating one. The number is cut like text: 1234567 shows as 123456. An empty
   // method drops its column, while "ns::" has nothing after its last colon and keeps 20 blanks.
   // The message itself is not cut, as the 2000-character argument shows.
   const std::vector<row> rows = {
       {"ordinary line", message_at("info", "main", 42, "run", "main", "hello"),
        "info  " + time + " main      main:42" + std::string(22, ' ') + " run" + std::string(17, ' ') + " ] hello"},
       {"long file, thread and line number",
        message_at("warn", std::string(30, 'f'), 1234567, "m", "thread-12345", "x"),
        "warn  " + time + " thread-12 " + std::string(22, 'f') + ":123456 " + "m" + std::string(19, ' ') + " ] x"},
       {"method after its last colon", message_at("error", "a.cpp", 1, "jx::logger::log", "t", "y"),
        "error " + time + " t         a.cpp:1" + std::string(22, ' ') + " log" + std::string(17, ' ') + " ] y"},
       {"long method cut", message_at("debug", "a.cpp", 1, std::string(25, 'm'), "t", "z"),
        "debug " + time + " t         a.cpp:1" + std::string(22, ' ') + " " + std::string(20, 'm') + " ] z"},
       {"empty method leaves out its column", message_at("all", "a.cpp", 7, "", "t", "w"),
        "all   " + time + " t         a.cpp:7" + std::string(22, ' ') + " ] w"},
       {"method ending in a colon", message_at("off", "a.cpp", 7, "ns::", "t", "v"),
        "off   " + time + " t         a.cpp:7" + std::string(22, ' ') + " " + std::string(20, ' ') + " ] v"},
       {"message formatted in full",
        message_at("info", "a.cpp", 7, "f", "t", "n=${n} s=${s}",
                   jx::variant_object(jx::mutable_variant_object("n", 5)("s", std::string(2000, 's')))),
        "info  " + time + " t         a.cpp:7" + std::string(22, ' ') + " f" + std::string(19, ' ') + " ] n=5 s=" +
            std::string(2000, 's')},
   };
   for (const auto& r : rows)
      EXPECT_EQ(a.format_line(r.m), r.expected) << r.what;
}

TEST(console_appender, journal_priority_prefix) {
   journal_env journal(true);
   console_appender a;
   // The number in angle brackets is the syslog priority the journal reads from the start of a
   // line: 7 debug, 6 info, 4 warning, 3 error. The levels all and off get no prefix.
   const std::vector<std::pair<std::string, std::string>> rows = {
       {"debug", "<7>debug "}, {"info", "<6>info  "}, {"warn", "<4>warn  "},
       {"error", "<3>error "}, {"all", "all   "},     {"off", "off   "},
   };
   for (const auto& [level, start] : rows) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the line begins with the expected text.
      const std::string line = a.format_line(message_at(level, "f", 1, "m", "t", "x"));
      EXPECT_EQ(line.rfind(start, 0), 0u) << line;
   }
   // The environment is read once, when the appender is made.
   ::unsetenv("JOURNAL_STREAM");
   EXPECT_EQ(a.format_line(message_at("warn", "f", 1, "m", "t", "x")).rfind("<4>", 0), 0u);
   // Made after the variable was removed, this one prints no prefix, while the earlier appender
   // still does.
   console_appender later;
   EXPECT_EQ(later.format_line(message_at("warn", "f", 1, "m", "t", "x")).rfind("warn", 0), 0u);
}

TEST(console_appender, writes_whole_lines_to_the_chosen_stream) {
   journal_env no_journal(false);
   struct row {
      jx::variant args;
      bool        to_stderr;
   };
   // Without a setting the line goes to standard error. The stream can be given by name, by number
   // or by a number as text, and a key the settings do not know, such as "other", is ignored.
   const std::vector<row> rows = {
       {jx::variant(jx::mutable_variant_object()), true},
       {jx::variant(jx::mutable_variant_object("stream", "std_out")), false},
       {jx::variant(jx::mutable_variant_object("stream", 0)), false},
       {jx::variant(jx::mutable_variant_object("stream", 1)), true},
       {jx::variant(jx::mutable_variant_object("stream", "1")), true},
       {jx::variant(jx::mutable_variant_object("stream", "std_error")("flush", false)("other", 1)), true},
   };
   for (const auto& r : rows) {
      console_appender a(r.args);
      // A NUL in the file name reaches the line unescaped: the line is written whole.
      const jx::log_message m = message_at("info", std::string("a\0b", 3), 1, "m", "t", "after the nul");
      // Both streams are captured, so a line sent to the wrong one, or to both, fails the row.
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      a.log(m);
      std::fflush(stdout);
      std::fflush(stderr);
      const std::string out = testing::internal::GetCapturedStdout();
      const std::string err = testing::internal::GetCapturedStderr();
      const std::string& got   = r.to_stderr ? err : out;
      const std::string& other = r.to_stderr ? out : err;
      EXPECT_EQ(other, "") << jx::json::to_string(r.args);
      EXPECT_EQ(got, a.format_line(m) + "\n") << jx::json::to_string(r.args);
      // The length 5 is given because a plain C string would end at the NUL and the search would
      // look for "a" alone.
      EXPECT_NE(got.find(std::string("a\0b:1", 5)), std::string::npos);
      EXPECT_NE(got.find("] after the nul\n"), std::string::npos);
      EXPECT_EQ(got.find('\033'), std::string::npos) << "no colour when not on a terminal";
   }
}

TEST(console_appender, bad_settings_fail_construction) {
   struct row {
      jx::variant args;
      std::string message;
   };
   using mvo                  = jx::mutable_variant_object;
   auto one_color             = [](jx::variant level, jx::variant color) {
      return jx::variant(mvo("level_colors", jx::variants{jx::variant(mvo("level", level)("color", color))}));
   };
   // Messages are compared as unexpanded formats, so the ${...} places stay in the expected text.
   // Level names are case-sensitive: "Debug" is refused where "debug" is accepted. Colour 8 is one
   // past the last valid number.
   const std::vector<row> rows = {
       {jx::variant(mvo("stream", 2)), "invalid index '${key}' in enum '${enum}'"},
       {jx::variant(mvo("stream", -1)), "invalid index '${key}' in enum '${enum}'"},
       {jx::variant(mvo("stream", "stderr")), "invalid name '${key}' in enum '${enum}'"},
       {one_color("debug", "grey"), "invalid name '${key}' in enum '${enum}'"},
       {one_color("debug", 8), "invalid index '${key}' in enum '${enum}'"},
       {one_color("Debug", "red"), "Failed to cast from Variant to log_level"},
       {jx::variant(mvo("level_colors", "red")), "Invalid cast from ${type} to Array"},
       {jx::variant(mvo("level_colors", jx::variants{jx::variant(1)})), "Invalid cast from type '${type}' to Object"},
       {jx::variant(jx::variants{}), "Invalid cast from type '${type}' to Object"},
   };
   for (const auto& r : rows) {
      try {
         console_appender a(r.args);
         ADD_FAILURE() << jx::json::to_string(r.args) << " accepted";
      } catch (const jx::exception& e) {
         bool found = false;
         // An exception can carry several log entries, so the expected format may be in any of
         // them.
         for (const auto& m : e.get_log())
            found = found || m.get_format() == r.message;
         EXPECT_TRUE(found) << jx::json::to_string(r.args) << ": " << e.to_detail_string();
      }
   }
   // Accepted colour values: every name and number 0 to 7.
   for (int c = 0; c <= 7; ++c)
      EXPECT_NO_THROW(console_appender(one_color("info", c)));
}

// Runs `f` with standard error on a pseudo-terminal and returns what was written there.
template <typename F>
std::string on_terminal(F&& f) {
   // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
   const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
   if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      return "no pty";
   const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
   // Raw mode turns off output processing. Otherwise the terminal would turn each "\n" into "\r\n"
   // and the exact comparisons would fail.
   termios t{};
   ::tcgetattr(slave, &t);
   ::cfmakeraw(&t);
   ::tcsetattr(slave, TCSANOW, &t);
   // Text still buffered from before goes to the old standard error, not into the result.
   std::fflush(stderr);
   const int saved = ::dup(2);
   ::dup2(slave, 2);
   f();
   // Must come before descriptor 2 is restored, or buffered output of `f` would miss the terminal.
   std::fflush(stderr);
   ::dup2(saved, 2);
   ::close(saved);
   ::close(slave);
   std::string out;
   char        buf[4096];
   ::fcntl(master, F_SETFL, O_NONBLOCK);
   // Reading starts only after `f` has returned, so its output has to fit in the terminal's
   // buffer. With O_NONBLOCK a drained terminal gives an error instead of a wait, which ends the
   // loop.
   for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
   ::close(master);
   return out;
}

// Sets (a value) or clears (none) one environment variable for one scope.
class scoped_env {
 public:
   scoped_env(const char* name, std::optional<std::string> value) : name(name) {
      if (const char* v = std::getenv(name))
         saved = v;
      if (value)
         ::setenv(name, value->c_str(), 1);
      else
         ::unsetenv(name);
   }
   ~scoped_env() {
      if (saved)
         ::setenv(name, saved->c_str(), 1);
      else
         ::unsetenv(name);
   }
   // A copy would restore the variable a second time, at the end of its own scope.
   scoped_env(const scoped_env&) = delete;
   scoped_env& operator=(const scoped_env&) = delete;

 private:
   // Only the pointer is kept, so the name must outlive the object; the tests pass string
   // literals.
   const char*                name;
   std::optional<std::string> saved;
};

TEST(console_appender, colours_on_a_terminal) {
   journal_env no_journal(false);
   // Clearing NO_COLOR and naming a capable terminal keeps the result independent of the
   // environment the tests are started from.
   scoped_env  no_opt_out("NO_COLOR", std::nullopt);
   scoped_env  a_terminal("TERM", "xterm-256color");
   using mvo = jx::mutable_variant_object;
   // Debug is listed twice to show that the later entry wins: cyan (36), not green. Colour number
   // 0 is red (31).
   const jx::variant args(mvo("level_colors", jx::variants{jx::variant(mvo("level", "debug")("color", "green")),
                                                           jx::variant(mvo("level", "debug")("color", "cyan")),
                                                           jx::variant(mvo("level", "error")("color", 0))}));
   console_appender a(args);
   const std::string reset = "\033[0m";
   struct row {
      std::string level;
      std::string escape;
   };
   // Info has no colour set, so its line starts with the reset sequence instead of a colour.
   const std::vector<row> rows = {{"debug", "\033[36m"}, {"error", "\033[31m"}, {"info", reset}};
   for (const auto& r : rows) {
      const jx::log_message m   = message_at(r.level, "f", 1, "m", "t", "colourful");
      const std::string     out = on_terminal([&] { a.log(m); });
      if (out == "no pty")
         GTEST_SKIP() << "no pseudo-terminal available";
      // The closing reset comes before the newline, so the colour ends with its own line.
      EXPECT_EQ(out, r.escape + a.format_line(m) + reset + "\n") << r.level;
   }
   // A default configuration replaces the earlier one whole, so debug loses its cyan.
   a.configure(console_appender::config());
   const jx::log_message m = message_at("debug", "f", 1, "m", "t", "plain");
   EXPECT_EQ(on_terminal([&] { a.log(m); }), reset + a.format_line(m) + reset + "\n")
       << "configure resets every colour";
}

}  // namespace

namespace {

// A user who turned colour off, or a terminal that cannot show it, gets the plain line.
TEST(console_appender, colours_only_where_the_user_and_the_terminal_want_them) {
   journal_env no_journal(false);
   using mvo = jx::mutable_variant_object;
   // Made once, before the rows change NO_COLOR and TERM. The rows can pass only if both are
   // looked at after construction, unlike JOURNAL_STREAM.
   console_appender a(jx::variant(mvo("level_colors", jx::variants{jx::variant(mvo("level", "error")("color", "red"))})));
   const jx::log_message m = message_at("error", "f", 1, "m", "t", "it failed");
   const std::string     plain = a.format_line(m) + "\n";
   const std::string     red   = "\033[31m" + a.format_line(m) + "\033[0m\n";
   struct row {
      std::optional<std::string> no_color;
      std::optional<std::string> term;
      bool                       coloured;
   };
   // NO_COLOR works by being given a value, not by what the value says: "0" turns colour off just
   // as "1" does. A terminal named "dumb", or no TERM at all, also gets the plain line, without
   // even a reset sequence.
   const std::vector<row> rows = {
      {std::nullopt, "xterm", true},  {"1", "xterm", false},        {"0", "xterm", false},
      {"", "xterm", true},            {std::nullopt, "dumb", false}, {"1", "dumb", false},
      {std::nullopt, std::nullopt, false}, {std::nullopt, "", false},
   };
   for (const auto& r : rows) {
      // Both scopes end with the row, so no row sees the values of the one before. A skip returns
      // from the test and restores them too.
      scoped_env        no_color("NO_COLOR", r.no_color);
      scoped_env        term("TERM", r.term);
      const std::string out = on_terminal([&] { a.log(m); });
      if (out == "no pty")
         GTEST_SKIP() << "no pseudo-terminal available";
      EXPECT_EQ(out, r.coloured ? red : plain)
          << "NO_COLOR " << r.no_color.value_or("unset") << ", TERM " << r.term.value_or("unset");
   }
}

}  // namespace
