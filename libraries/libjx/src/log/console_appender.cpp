/*
 * Turns log messages into fixed-column text lines and writes them to stdout or stderr, coloured by
 * level when the terminal and environment allow it. Each constructor ends in configure, which
 * stores the settings and builds the level-to-colour table. A message enters through log, which
 * may drop it, then passes through format_line for layout and print for output. Settings belong to
 * one appender, but the record of which streams carry a command's data is shared by the whole
 * process.
 */
#include <jx/exception/exception.hpp>
#include <jx/log/console_appender.hpp>
#include <jx/string.hpp>
#include <jx/time.hpp>
#include <jx/variant_object.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace jx {

struct console_appender::impl {
   config                     cfg;
   std::array<color::type, 6> color_by_level{};
   // Read once at construction, so a later change to the environment has no effect on this
   // appender, unlike the colour checks.
   bool                       journal_prefix = std::getenv("JOURNAL_STREAM") != nullptr;
};

namespace {

const char* escape_text(console_appender::color::type c) {
   switch (c) {
      case console_appender::color::red: return "\033[31m";
      case console_appender::color::green: return "\033[32m";
      case console_appender::color::brown: return "\033[33m";
      case console_appender::color::blue: return "\033[34m";
      case console_appender::color::magenta: return "\033[35m";
      case console_appender::color::cyan: return "\033[36m";
      case console_appender::color::white: return "\033[37m";
      default: return "\033[0m";
   }
}

// Gives the syslog-style priority prefix that the systemd journal reads at the start of a line.
// Levels without a case here get an empty string, so their lines go out unmarked.
const char* journal_priority(log_level l) {
   switch (l.value) {
      case log_level::debug: return "<7>";
      case log_level::info: return "<6>";
      case log_level::warn: return "<4>";
      case log_level::error: return "<3>";
      default: return "";
   }
}

// Guards each index into color_by_level: a negative value cast to size_t would become a huge
// index.
bool level_in_range(log_level l) { return l.value >= log_level::all && l.value <= log_level::off; }

/// The streams that carry a command's data, a bit each (console_appender::carries_data).
std::atomic<unsigned> streams_carrying_data{0};

unsigned stream_bit(console_appender::stream::type s) { return s == console_appender::stream::std_out ? 1u : 2u; }

/// Colour only for a terminal that shows it and a user who has not turned it off: NO_COLOR set
/// to anything but empty turns it off (no-color.org), and so does a TERM that is "dumb" or
/// none at all (as grep --color=auto does). Looked at on each line: the environment is the
/// program's, not the appender's.
bool colours_wanted(std::FILE* out) {
   if (!::isatty(::fileno(out))) return false;
   const char* no_color = std::getenv("NO_COLOR");
   if (no_color != nullptr && *no_color != '\0') return false;
   const char* term = std::getenv("TERM");
   return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

}  // namespace

// Appends exactly width bytes: longer text loses its tail, shorter text is padded with spaces.
// With width 5, "info" becomes "info " and a seven-letter word keeps its first five letters.
void append_fixed_size(std::string& dst, size_t width, std::string_view text) {
   if (text.size() >= width) {
      dst.append(text.data(), width);
   } else {
      dst.append(text);
      dst.append(width - text.size(), ' ');
   }
}

console_appender::console_appender(const variant& args) : my(std::make_unique<impl>()) {
   config cfg;
   from_variant(args, cfg);
   configure(cfg);
}

console_appender::console_appender(const config& cfg) : my(std::make_unique<impl>()) { configure(cfg); }

// The impl must exist before configure runs, because configure writes through my.
console_appender::console_appender() : my(std::make_unique<impl>()) { configure(config()); }

// Defaulted here, where impl is a complete type, as unique_ptr needs that to delete it.
console_appender::~console_appender() = default;

void console_appender::configure(const config& cfg) {
   try {
      my->cfg = cfg;
      // Clearing first keeps colours from an earlier configure call from surviving. If a level is
      // listed twice, the last entry wins.
      my->color_by_level.fill(color::console_default);
      for (const auto& lc : my->cfg.level_colors)
         if (level_in_range(lc.level))  // a level outside 0 to 5 has no colour slot
            my->color_by_level[static_cast<size_t>(lc.level.value)] = lc.color;
   }
   JX_RETHROW_EXCEPTIONS(warn, "", ("console_appender_config", cfg))
}

void console_appender::initialize() {}

std::string console_appender::format_line(const log_message& m) const {
   const log_context ctx = m.get_context();
   std::string       line;
   line.reserve(384);

   const std::string file = ctx.get_file();
   // At most 22 characters of file name, a colon and a 6-wide line number make 29, the width of
   // the column below, so the number is not cut off by a long name. For example, a 20-character
   // name gives 27 characters, then two spaces of padding.
   std::string       file_line(file, 0, 22);
   file_line += ':';
   append_fixed_size(file_line, 6, std::to_string(ctx.get_line_number()));

   // The priority has to come before all other text, since the journal recognises it only at the
   // start of a line.
   if (my->journal_prefix)
      line += journal_priority(ctx.get_log_level());
   append_fixed_size(line, 5, ctx.get_log_level().to_string());
   line += ' ';
   line += ctx.get_timestamp().to_iso_string();
   line += ' ';
   append_fixed_size(line, 9, ctx.get_thread_name());
   line += ' ';
   append_fixed_size(line, 29, file_line);
   line += ' ';
   const std::string method = ctx.get_method();
   if (!method.empty()) {
      // Keeps only what follows the last colon, so "jx::foo::bar" shows as "bar". A name without a
      // colon is used whole, and an empty one leaves the column out altogether.
      const size_t colon = method.rfind(':');
      append_fixed_size(line, 20,
                        colon == std::string::npos ? std::string_view(method) : std::string_view(method).substr(colon + 1));
      line += ' ';
   }
   line += "] ";
   line += m.get_message();
   return line;
}

// Bits are only ever added, so a stream once marked stays marked for every appender in the
// process. The atomic OR keeps marks made by several threads at once.
void console_appender::carries_data(stream::type s) { streams_carrying_data.fetch_or(stream_bit(s)); }

bool console_appender::carrying_data(stream::type s) { return (streams_carrying_data.load() & stream_bit(s)) != 0; }

void console_appender::log(const log_message& m) {
   const log_level level = m.get_context().get_log_level();
   // Keeps ordinary log lines out of a command's data, while errors still get through. Testing
   // before format_line also spares the formatting work for dropped messages.
   if (level.value < log_level::error && carrying_data(my->cfg.stream)) return;
   print(format_line(m), level_in_range(level) ? my->color_by_level[static_cast<size_t>(level.value)]
                                               : color::console_default);
}

void console_appender::print(const std::string& text, color::type c) {
   std::FILE* out = my->cfg.stream == stream::std_error ? stderr : stdout;
   // Decided once per line, so the colour code and the reset are written either both or not at
   // all.
   const bool coloured = colours_wanted(out);
   if (coloured)
      std::fputs(escape_text(c), out);
   // The whole text: a NUL inside the message must not cut the line short.
   if (!text.empty())
      std::fwrite(text.data(), 1, text.size(), out);
   // Resetting before the newline stops the colour from running into whatever the terminal shows
   // next.
   if (coloured)
      std::fputs("\033[0m", out);
   std::fputc('\n', out);
   // Without this, text may wait in the stdio buffer and be lost if the process ends abnormally.
   if (my->cfg.flush)
      std::fflush(out);
}

}  // namespace jx
