#pragma once
// Writes each log message as one line on standard output or standard error: fixed-width
// columns (level, time, thread, file:line, method), "] " and the message text. Under the
// system journal (JOURNAL_STREAM set) lines start with their syslog priority; on a
// terminal they are coloured by level, unless NO_COLOR is set or TERM is "dumb" or unset.

#include <jx/log/appender.hpp>
#include <jx/log/log_message.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/variant.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace jx {

class console_appender : public appender {
 public:
   struct stream {
      enum type : int64_t { std_out = 0, std_error = 1 };
   };
   struct color {
      enum type : int64_t { red, green, brown, blue, magenta, cyan, white, console_default };
   };

   struct level_color {
      level_color(log_level l = log_level::all,
                  console_appender::color::type c = console_appender::color::console_default)
          : level(l), color(c) {}
      log_level                     level;
      console_appender::color::type color;
   };

   struct config {
      console_appender::stream::type stream = console_appender::stream::std_error;
      std::vector<level_color>       level_colors;
      bool                     flush = true;
   };

   /// Settings from their dynamic-value form (an object with "stream", "level_colors",
   /// "flush"; other keys ignored).
   explicit console_appender(const variant& args);
   explicit console_appender(const config& cfg);
   console_appender();
   ~console_appender() override;

   void configure(const config& cfg);
   void initialize() override;
   void log(const log_message& m) override;
   /// Writes `text` and a newline to the configured stream, in `c` on a terminal.
   void print(const std::string& text, color::type c = color::console_default);

   /// The line `log` prints for `m`, without colour or newline.
   std::string format_line(const log_message& m) const;

   /// From now on `s` carries a command's data (an output that is standard error's own file):
   /// log lines below error level are no longer written to it, by any console appender, so
   /// they never land inside the data. Errors still are: they come with a failure, whose
   /// output is incomplete anyway.
   static void carries_data(stream::type s);
   /// Whether `s` carries data (carries_data), for the tests.
   static bool carrying_data(stream::type s);

 private:
   struct impl;
   std::unique_ptr<impl> my;
};

/// Appends `text` in a column of exactly `width` characters: cut on the right when longer,
/// padded with spaces when shorter.
void append_fixed_size(std::string& dst, size_t width, std::string_view text);

}  // namespace jx

JX_REFLECT_ENUM(jx::console_appender::stream::type, (std_out)(std_error))
JX_REFLECT_ENUM(jx::console_appender::color::type,
                (red)(green)(brown)(blue)(magenta)(cyan)(white)(console_default))
JX_REFLECT(jx::console_appender::level_color, (level)(color))
JX_REFLECT(jx::console_appender::config, (stream)(level_colors)(flush))
