#pragma once
// JSON text: the compact writer, the re-indenting pretty printer, JSON files,
// bounded rendering of typed values, and the entry points of the readers.

#include <jx/optional_delegate.hpp>
#include <jx/time.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace jx {

namespace json {

/// How the writer renders numbers. Only zero versus non-zero matters to the writer.
enum output_formatting : uint8_t {
   quote_wide_numbers = 0, ///< integers outside +/-(2^32-1) and every double written as quoted text
   bare_numbers       = 1  ///< every number written bare
};

/// The reader kind chosen by the entry points.
enum parse_type : uint8_t {
   legacy_reader                = 0,
   strict_reader                = 1,
   relaxed_reader               = 2,
   legacy_reader_string_doubles = 3 ///< legacy reader, numbers with a decimal point kept as text
};

/// The nesting budget every caller of the system uses (each level of nesting costs two).
inline constexpr uint32_t default_max_depth = 200;

/// Compact JSON text of `value`. `yield` (may be empty) watches the growing length and
/// may stop the writer by throwing; such an exception passes out unchanged.
std::string to_string(const variant& value, const optional_delegate<void(size_t)>& yield = {},
                      output_formatting format = quote_wide_numbers);

/// The compact text re-indented by two spaces per level; `yield` watches the compact pass only.
std::string to_pretty_string(const variant& value, const optional_delegate<void(size_t)>& yield = {},
                             output_formatting format = quote_wide_numbers);

/// The compact text of `value` (or, with `pretty`, the text to_pretty_string gives), written
/// into `scratch`, which keeps its memory from call to call: a loop that writes one value after
/// another takes no memory afresh for each. The view holds the text until `scratch` changes.
std::string_view write_to(std::string& scratch, const variant& value, bool pretty,
                          output_formatting format = quote_wide_numbers);

/// Writes `value` as JSON into `path` (a regular file is replaced atomically). Returns true when
/// the whole text is durably written, false when the file could not be written; a failure of the
/// writer itself (an exception) passes out and leaves the file untouched.
bool save_to_file(const variant& value, const std::filesystem::path& path, bool pretty = true,
                  output_formatting format = quote_wide_numbers);

/// Reads one value from the text; what follows the value is not looked at. Each level of
/// nesting costs two of `max_depth`; whatever the budget, more than 1000 levels are refused
/// ("Too many nested items in JSON input!") so that no input can exhaust the stack.
variant from_string(const std::string& text, parse_type ptype = legacy_reader,
                    uint32_t max_depth = default_max_depth);

/// Reads one value from the file's bytes. A file that cannot be opened reads as empty input.
variant from_file(const std::filesystem::path& path, parse_type ptype = legacy_reader,
                  uint32_t max_depth = default_max_depth);

/// Reads one value from the stream, as from_file reads a file's bytes: for a file that the
/// caller opened itself (without waiting, say) and reads through its descriptor.
variant from_stream(std::istream& in, parse_type ptype = legacy_reader, uint32_t max_depth = default_max_depth);

/// True when the text holds exactly one value and nothing after it; false for an empty text.
/// A reader failure passes to the caller.
bool is_valid(const std::string& text, parse_type ptype = legacy_reader,
              uint32_t max_depth = default_max_depth);

namespace detail {
/// The writer driven by a callback that throws `jx::timeout_exception` once `deadline` has passed
/// (unless it is the largest time point) and fails the assertion "s <= max_len" when a reported
/// length exceeds `max_len`.
std::string bounded_to_string(const variant& value, const time_point& deadline, output_formatting format,
                              size_t max_len, bool pretty);

template <typename T>
variant to_bounded_variant(const T& value) {
   if constexpr (std::is_same_v<T, variant>) {
      return value;
   } else if constexpr (std::is_same_v<T, variant_object> || std::is_same_v<T, mutable_variant_object> ||
                        std::is_same_v<T, std::string>) {
      return variant(value);
   } else {
      variant v;
      to_variant(value, v);
      return v;
   }
}
} // namespace detail

/// Compact JSON text of a typed value under a deadline and a length limit. Pass
/// `time_point::maximum()` and `SIZE_MAX` for neither.
template <typename T>
std::string to_string(const T& value, const time_point& deadline, output_formatting format, size_t max_len) {
   return detail::bounded_to_string(detail::to_bounded_variant(value), deadline, format, max_len, false);
}

/// Indented JSON text of a typed value; `max_len` bounds the compact pass.
template <typename T>
std::string to_pretty_string(const T& value, const time_point& deadline, output_formatting format,
                             size_t max_len) {
   return detail::bounded_to_string(detail::to_bounded_variant(value), deadline, format, max_len, true);
}

} // namespace json

/// Appends the compact JSON text of `value` (or of `object`) to `out`. Instantiated for
/// std::ostream, std::ostringstream, std::stringstream and std::ofstream.
template <typename Stream>
void to_stream(Stream& out, const variant& value, const optional_delegate<void(size_t)>& yield,
               json::output_formatting format);
template <typename Stream>
void to_stream(Stream& out, const variant_object& object, const optional_delegate<void(size_t)>& yield,
               json::output_formatting format);

/// Re-indents compact JSON text by `indent` spaces per level without parsing it; never fails.
std::string pretty_print(const std::string& json, uint8_t indent);

namespace json {
/// The read-only stream over text in memory through which json::from_string reads: the bytes
/// from the first to the size (a NUL does not end them), with the peek(), get() and eof() of a
/// standard input stream and no copy of the text.
class array_stream {
 public:
   using traits_type = std::char_traits<char>;

   array_stream(const char* data, size_t size) : pos(data), end(data + size) {}

   /// The next byte (0 to 255) without taking it, or traits_type::eof() at the end.
   int peek() {
      if (pos == end) {
         at_eof = true;
         return traits_type::eof();
      }
      return static_cast<unsigned char>(*pos);
   }
   /// Takes the next byte; traits_type::eof() at the end.
   int get() {
      if (pos == end) {
         at_eof = true;
         return traits_type::eof();
      }
      return static_cast<unsigned char>(*pos++);
   }
   /// Whether a read has met the end.
   bool eof() const { return at_eof; }

   /// Takes the bytes before the first one for which `stop` holds (or before the end) and
   /// appends them to `out`; the stopping byte stays. Lets readers copy runs of plain text.
   template <typename Stop>
   void take_until(std::string& out, Stop stop) {
      const char* run = pos;
      while (run != end && !stop(*run))
         ++run;
      out.append(pos, static_cast<size_t>(run - pos));
      pos = run;
   }
   /// As take_until, with `scan(first, last)` returning the first stopping byte (or last).
   template <typename Scan>
   void take_run(std::string& out, Scan scan) {
      const char* run = scan(pos, end);
      out.append(pos, static_cast<size_t>(run - pos));
      pos = run;
   }

 private:
   const char* pos;
   const char* end;
   bool        at_eof = false;
};
} // namespace json

// ---------------------------------------------------------------------------------------------
// The legacy reader's building blocks. Each is a template over the input stream and uses only peek(),
// get() and eof(). Instantiated for json::array_stream, std::stringstream, std::istringstream
// and std::ifstream.
// ---------------------------------------------------------------------------------------------

/// Takes spaces, tabs, line feeds and carriage returns; true when any was taken. A NUL throws
/// `jx::eof_exception`.
template <typename Stream> bool skip_white_space(Stream& in);
/// At a backslash: takes it and the next character and returns what the pair stands for
/// (n, t and r decoded, anything else itself).
template <typename Stream> char parseEscape(Stream& in);
/// A double-quoted string, escapes decoded.
template <typename Stream> std::string stringFromStream(Stream& in);
/// An unquoted token (letters, digits and - . / : _), possibly empty.
template <typename Stream> std::string stringFromToken(Stream& in);
/// A number, or a number-like string (digits running into letters).
template <typename Stream, json::parse_type P> variant number_from_stream(Stream& in);
/// null, true, false or a bare word as a string.
template <typename Stream> variant token_from_stream(Stream& in);
/// One value of any kind under the nesting budget.
template <typename Stream, json::parse_type P> variant variant_from_stream(Stream& in, uint32_t max_depth);
template <typename Stream, json::parse_type P> variant_object objectFromStream(Stream& in, uint32_t max_depth);
template <typename Stream, json::parse_type P> std::vector<variant> arrayFromStream(Stream& in, uint32_t max_depth);

} // namespace jx
