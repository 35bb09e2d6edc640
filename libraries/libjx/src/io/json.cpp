// JSON text: writer, pretty printer, files, bounded rendering, the legacy reader and the
// entry points of all readers.

#include <jx/io/json.hpp>
#include <jx/io/json_relaxed.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/log/log_message.hpp>
#include <jx/scoped_exit.hpp>
#include <jx/string.hpp>
#include <jx/time.hpp>
#include <jx/utf8.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <ios>
#include <new>
#include <sstream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jx {

namespace json::detail {

namespace {

log_message make_message(log_level level, const char* file, uint64_t line, const char* method, std::string format,
                         mutable_variant_object args) {
   return log_message(log_context(level, file, line, method), std::move(format), variant_object(std::move(args)));
}

} // namespace

void throw_parse_error(const char* file, uint64_t line, const char* method, std::string format,
                       mutable_variant_object args) {
   throw parse_error_exception(make_message(log_level::error, file, line, method, std::move(format), std::move(args)));
}

void throw_eof(const char* file, uint64_t line, const char* method) {
   throw eof_exception(
       make_message(log_level::error, file, line, method, "unexpected end of file", mutable_variant_object()));
}

void throw_assert(const char* file, uint64_t line, const char* method, const char* expr) {
   if (enable_record_assert_trip)
      record_assert_trip(file, static_cast<uint32_t>(line), expr);
   throw assert_exception(
       make_message(log_level::error, file, line, method, std::string(expr) + ": ", mutable_variant_object()));
}

void rethrow_context(const char* file, uint64_t line, const char* method, std::string format,
                     mutable_variant_object args) {
   jx::detail::rethrow_with_context(log_context(log_level::warn, file, line, method), std::move(format),
                                    variant_object(std::move(args)));
}

void throw_unexpected_eof(const char* file, uint64_t line, const char* method) {
   std::string text;
   try {
      throw;
   } catch (const eof_exception& e) {
      text = e.to_detail_string(log_level::all);
   } catch (const std::ios_base::failure& e) {
      text = e.what();
   }
   mutable_variant_object args;
   args("e", variant(std::move(text)));
   throw_parse_error(file, line, method, "Unexpected EOF: ${e}", std::move(args));
}

} // namespace json::detail

// =============================================================================================
// Writer
// =============================================================================================

namespace {

/// The memory stream of json::to_string: a string that answers tellp() with its length.
class string_sink {
 public:
   explicit string_sink(std::string& out) : text(out) {}
   std::streamoff tellp() const { return static_cast<std::streamoff>(text.size()); }
   void           put(char c) { text.push_back(c); }
   void           write(const char* p, std::streamsize n) { text.append(p, static_cast<size_t>(n)); }

 private:
   std::string& text;
};

template <typename Stream>
void write_text(Stream& out, const std::string& s) {
   out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

template <typename Stream, typename Int>
void write_integer(Stream& out, Int v) {
   char buf[24];
   const auto r = std::to_chars(buf, buf + sizeof(buf), v);
   out.write(buf, static_cast<std::streamsize>(r.ptr - buf));
}

template <typename Stream>
void report_position(Stream& out, const optional_delegate<void(size_t)>& yield) {
   if (yield)
      yield(static_cast<size_t>(out.tellp()));
}

/// True when escaping leaves the text as it is: printable ASCII without quote or backslash.
inline bool needs_no_escape(const std::string& s) {
   for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
         return false;
   }
   return true;
}

template <typename Stream>
void write_escaped(Stream& out, const std::string& s, const optional_delegate<void(size_t)>& yield) {
   out.put('"');
   if (needs_no_escape(s)) {
      // The escaper would copy the text unchanged; report the same lengths it would (the
      // escaped length reached plus the whole input, before every 128th byte) and copy it.
      if (yield) {
         for (size_t i = 0; i < s.size(); i += 128)
            yield(s.size() + i);
      }
      write_text(out, s);
   } else {
      write_text(out, escape_string(s, yield, true));
   }
   out.put('"');
}

constexpr int64_t  narrow_limit          = 4294967295LL;
constexpr uint64_t narrow_unsigned_limit = 4294967296ULL;

template <typename Stream>
void write_object(Stream& out, const variant_object& object, const optional_delegate<void(size_t)>& yield,
                  json::output_formatting format);

template <typename Stream>
void write_value(Stream& out, const variant& value, const optional_delegate<void(size_t)>& yield,
                 json::output_formatting format) {
   report_position(out, yield);
   const bool bare = format != json::quote_wide_numbers;
   switch (value.get_type()) {
      case variant::null_type:
         out.write("null", 4);
         return;
      case variant::int64_type: {
         const int64_t i = value.as_int64();
         if (bare || (i >= -narrow_limit && i <= narrow_limit)) {
            write_integer(out, i);
         } else {
            out.put('"');
            write_integer(out, i);
            out.put('"');
         }
         return;
      }
      case variant::uint64_type: {
         const uint64_t u = value.as_uint64();
         if (bare || u < narrow_unsigned_limit) {
            write_integer(out, u);
         } else {
            out.put('"');
            write_integer(out, u);
            out.put('"');
         }
         return;
      }
      case variant::double_type:
         if (bare) {
            write_text(out, value.as_string());
         } else {
            out.put('"');
            write_text(out, value.as_string());
            out.put('"');
         }
         return;
      case variant::bool_type:
         write_text(out, value.as_string());
         return;
      case variant::string_type:
         write_escaped(out, value.get_string(), yield);
         return;
      case variant::array_type: {
         const variants& elements = value.get_array();
         report_position(out, yield);
         out.put('[');
         bool first = true;
         for (const variant& element : elements) {
            if (!first)
               out.put(',');
            first = false;
            write_value(out, element, yield, format);
         }
         out.put(']');
         return;
      }
      case variant::object_type:
         write_object(out, value.get_object(), yield, format);
         return;
      case variant::blob_type:
         write_escaped(out, value.as_string(), yield);
         return;
   }
   throw invalid_arg_exception(log_message(
       log_context(log_level::error, json::detail::legacy_source, 646, "to_stream"),
       "Unsupported variant type: " + std::to_string(static_cast<unsigned>(value.get_type())), variant_object()));
}

template <typename Stream>
void write_object(Stream& out, const variant_object& object, const optional_delegate<void(size_t)>& yield,
                  json::output_formatting format) {
   report_position(out, yield);
   out.put('{');
   bool first = true;
   for (const auto& entry : object) {
      if (!first)
         out.put(',');
      first = false;
      write_escaped(out, entry.key(), yield);
      out.put(':');
      write_value(out, entry.value(), yield, format);
   }
   out.put('}');
}

// ---- Direct writer of json::to_string without a progress callback ----
//
// Without a callback nothing observes the text while it grows, so the value is written
// straight into the result string: escapes are produced inline and plain runs copied whole.

/// The result string used as a buffer: grown ahead, cut to the written length at the end
/// (a scratch buffer keeps its full length, so the next use need not fill it again).
class text_buffer {
 public:
   enum class on_end { cut, keep };
   explicit text_buffer(std::string& s, on_end end = on_end::cut) : text(s), end(end) {
      text.resize(text.capacity());
   }
   ~text_buffer() {
      if (!finished && end == on_end::cut)
         text.resize(used);
   }
   text_buffer(const text_buffer&)            = delete;
   text_buffer& operator=(const text_buffer&) = delete;

   /// Room for n more bytes at the returned position; advance() commits what was written.
   char* room(size_t n) {
      if (text.size() - used < n) [[unlikely]]
         grow(n);
      return text.data() + used;
   }
   void   advance(size_t n) { used += n; }
   size_t size() const { return used; }
   void   truncate(size_t n) { used = n; }
   /// Cuts the string to the written length.
   void finish() {
      text.resize(used);
      finished = true;
   }
   void   put(char c) {
      *room(1) = c;
      ++used;
   }
   void append(const char* p, size_t n) {
      std::memcpy(room(n), p, n);
      used += n;
   }

 private:
   [[gnu::noinline]] void grow(size_t n) { text.resize(std::max(text.size() * 2, used + n)); }

   std::string& text;
   on_end       end;
   size_t       used     = 0;
   bool         finished = false;
};

/// Runs write(text_buffer&) on a per-thread scratch buffer that keeps its pages between
/// calls, then copies the text into an exactly sized result. Growing the result itself by
/// doubling costs a chain of reallocations whose fresh pages the kernel must fault in and
/// clear on every call; for large documents that was a third of the writing time.
template <typename Write>
std::string write_via_scratch(Write&& write) {
   constexpr size_t         retained_limit = size_t(64) << 20;
   thread_local std::string scratch;
   thread_local bool        in_use = false;
   if (in_use) {
      std::string text;
      {
         text_buffer out(text);
         write(out);
      }
      return text;
   }
   in_use           = true;
   const auto reset = make_scoped_exit([] {
      in_use = false;
      if (scratch.capacity() > retained_limit)
         std::string().swap(scratch);
   });
   text_buffer out(scratch, text_buffer::on_end::keep);
   write(out);
   return std::string(scratch.data(), out.size());
}

/// Non-zero when one of the eight bytes needs escaping (below 0x20, quote, backslash, 0x7F)
/// or, unless high bytes are known to be fine, is above 0x7F.
inline uint64_t needs_care(uint64_t w, uint64_t high_mask) {
   constexpr uint64_t ones  = 0x0101010101010101ULL;
   constexpr uint64_t highs = 0x8080808080808080ULL;
   const uint64_t     quote = w ^ (ones * '"');
   const uint64_t     slash = w ^ (ones * '\\');
   const uint64_t     del   = w ^ (ones * 0x7f);
   return ((w - ones * 0x20) & ~w & highs) | ((quote - ones) & ~quote & highs) | ((slash - ones) & ~slash & highs) |
          ((del - ones) & ~del & highs) | (w & high_mask);
}

#if defined(__SSE2__)
/// The number of leading bytes of p[0..16) that need no escaping (see needs_care).
inline unsigned clean_prefix16(const unsigned char* p, bool high_matters) {
   const __m128i v     = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
   const __m128i ctrl  = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
   const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
   const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
   const __m128i del   = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
   unsigned      care  = static_cast<unsigned>(
       _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(ctrl, quote), _mm_or_si128(slash, del))));
   if (high_matters)
      care |= static_cast<unsigned>(_mm_movemask_epi8(v));
   return care == 0 ? 16u : static_cast<unsigned>(__builtin_ctz(care));
}
#endif

/// Appends `s` quoted and escaped exactly as escape_string(s, {}, true) would escape it.
void append_escaped(text_buffer& out, const std::string& s) {
   static constexpr char hex_digits[] = "0123456789abcdef";
   constexpr size_t      chunk_limit  = 4096;
   const size_t          mark         = out.size();
   const auto*           p            = reinterpret_cast<const unsigned char*>(s.data());
   const auto* const     end          = p + s.size();
   uint64_t              high_mask    = 0x8080808080808080ULL;
   out.put('"');
   while (p != end) {
      const size_t chunk = std::min(static_cast<size_t>(end - p), chunk_limit);
      const auto*  stop  = p + chunk;
      char* const  first = out.room(chunk * 6); // the longest escape is six bytes
      char*        d     = first;
      while (p != stop) {
#if defined(__SSE2__)
         if (stop - p >= 16) {
            // Sixteen bytes at a time; a run that needs no care is copied whole, otherwise
            // the clean bytes before the first one that does are.
            const unsigned clean = clean_prefix16(p, high_mask != 0);
            std::memcpy(d, p, 16);
            p += clean;
            d += clean;
            if (clean == 16)
               continue;
         }
#endif
         if (stop - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (needs_care(w, high_mask) == 0) {
               std::memcpy(d, p, 8);
               p += 8;
               d += 8;
               continue;
            }
         }
         const unsigned char c = *p++;
         if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) {
            if (c >= 0x80 && high_mask != 0) {
               // Escaping rewrites ASCII bytes only, so the escaped text is valid UTF-8 exactly
               // when the input is; invalid input takes the escaper's repair.
               if (!is_valid_utf8(s)) {
                  out.truncate(mark);
                  out.put('"');
                  const std::string escaped = escape_string(s, {}, true);
                  out.append(escaped.data(), escaped.size());
                  out.put('"');
                  return;
               }
               high_mask = 0;
            }
            *d++ = static_cast<char>(c);
            continue;
         }
         *d++ = '\\';
         switch (c) {
            case '\t': *d++ = 't'; break;
            case '\n': *d++ = 'n'; break;
            case '\r': *d++ = 'r'; break;
            case '"':
            case '\\': *d++ = static_cast<char>(c); break;
            default:
               *d++ = 'u';
               *d++ = '0';
               *d++ = '0';
               *d++ = hex_digits[c >> 4];
               *d++ = hex_digits[c & 0xF];
               break;
         }
      }
      out.advance(static_cast<size_t>(d - first));
   }
   out.put('"');
}

template <typename Int>
void append_integer(text_buffer& out, Int v) {
   char* const d = out.room(24);
   const auto  r = std::to_chars(d, d + 24, v);
   out.advance(static_cast<size_t>(r.ptr - d));
}

void append_text(text_buffer& out, const std::string& s) { out.append(s.data(), s.size()); }

/// Compact text: the punctuation alone.
struct compact_layout {
   text_buffer& out;

   void before_token() {}
   void open(char c) { out.put(c); }
   void close(char c, bool) { out.put(c); }
   void comma() { out.put(','); }
   void colon() { out.put(':'); }
};

/// The layout of pretty_print applied to compact text, produced while writing: a line break
/// before every token that follows an opening bracket or a comma (but not before a bracket),
/// closing brackets on their own line unless the container is empty.
struct pretty_layout {
   text_buffer& out;
   uint8_t      indent;
   int64_t      level         = 0;
   bool         break_pending = false;

   void spaces(int64_t lvl) {
      if (lvl > 0 && indent > 0) {
         const size_t n = static_cast<size_t>(lvl) * indent;
         std::memset(out.room(n), ' ', n);
         out.advance(n);
      }
   }
   void before_token() {
      if (break_pending) {
         out.put('\n');
         spaces(level);
         break_pending = false;
      }
   }
   void open(char c) {
      out.put(c);
      ++level;
      break_pending = true;
   }
   void close(char c, bool empty) {
      if (!empty)
         out.put('\n');
      --level;
      if (!break_pending)
         spaces(level);
      out.put(c);
      break_pending = false;
   }
   void comma() {
      out.put(',');
      break_pending = true;
   }
   void colon() { out.append(": ", 2); }
};

template <typename Layout>
void append_object(Layout& layout, const variant_object& object, json::output_formatting format);

/// The values live in separate heap blocks, so the walk is bound by memory latency: asking
/// for the blocks of the next values early lets their loads overlap.
inline void prefetch_payload(const variant& v) {
   switch (v.get_type()) {
      case variant::string_type: __builtin_prefetch(&v.get_string()); break;
      case variant::array_type: __builtin_prefetch(&v.get_array()); break;
      case variant::object_type: __builtin_prefetch(&v.get_object()); break;
      default: break;
   }
}

inline void prefetch_text(const variant& v) {
   if (v.is_string())
      __builtin_prefetch(v.get_string().data());
}

template <typename Layout>
void append_value(Layout& layout, const variant& value, json::output_formatting format) {
   text_buffer& out  = layout.out;
   const bool   bare = format != json::quote_wide_numbers;
   const auto   type = value.get_type();
   if (type != variant::array_type && type != variant::object_type)
      layout.before_token();
   switch (type) {
      case variant::null_type:
         out.append("null", 4);
         return;
      case variant::int64_type: {
         const int64_t i = value.as_int64();
         if (bare || (i >= -narrow_limit && i <= narrow_limit)) {
            append_integer(out, i);
         } else {
            out.put('"');
            append_integer(out, i);
            out.put('"');
         }
         return;
      }
      case variant::uint64_type: {
         const uint64_t u = value.as_uint64();
         if (bare || u < narrow_unsigned_limit) {
            append_integer(out, u);
         } else {
            out.put('"');
            append_integer(out, u);
            out.put('"');
         }
         return;
      }
      case variant::double_type:
         if (bare) {
            append_text(out, value.as_string());
         } else {
            out.put('"');
            append_text(out, value.as_string());
            out.put('"');
         }
         return;
      case variant::bool_type:
         append_text(out, value.as_string());
         return;
      case variant::string_type:
         append_escaped(out, value.get_string());
         return;
      case variant::array_type: {
         const variants& elements = value.get_array();
         layout.open('[');
         constexpr size_t ahead = 4;
         for (size_t i = 0; i < elements.size() && i < ahead; ++i)
            prefetch_payload(elements[i]);
         for (size_t i = 0; i < elements.size(); ++i) {
            if (i != 0)
               layout.comma();
            if (elements.size() - i > ahead)
               prefetch_payload(elements[i + ahead]);
            if (elements.size() - i > 1)
               prefetch_text(elements[i + 1]);
            append_value(layout, elements[i], format);
         }
         layout.close(']', elements.empty());
         return;
      }
      case variant::object_type:
         append_object(layout, value.get_object(), format);
         return;
      case variant::blob_type:
         append_escaped(out, value.as_string());
         return;
   }
   throw invalid_arg_exception(log_message(
       log_context(log_level::error, json::detail::legacy_source, 646, "to_stream"),
       "Unsupported variant type: " + std::to_string(static_cast<unsigned>(value.get_type())), variant_object()));
}

template <typename Layout>
void append_object(Layout& layout, const variant_object& object, json::output_formatting format) {
   text_buffer& out = layout.out;
   layout.open('{');
   for (const auto& entry : object)
      prefetch_payload(entry.value());
   for (const auto& entry : object)
      prefetch_text(entry.value());
   bool first = true;
   for (const auto& entry : object) {
      if (!first)
         layout.comma();
      first = false;
      layout.before_token();
      append_escaped(out, entry.key());
      layout.colon();
      append_value(layout, entry.value(), format);
   }
   layout.close('}', object.begin() == object.end());
}

} // namespace

template <typename Stream>
void to_stream(Stream& out, const variant& value, const optional_delegate<void(size_t)>& yield,
               json::output_formatting format) {
   write_value(out, value, yield, format);
}

template <typename Stream>
void to_stream(Stream& out, const variant_object& object, const optional_delegate<void(size_t)>& yield,
               json::output_formatting format) {
   write_object(out, object, yield, format);
}

#define JX_JSON_INSTANTIATE_WRITER(STREAM)                                                                       \
   template void to_stream<STREAM>(STREAM&, const variant&, const optional_delegate<void(size_t)>&,            \
                                   json::output_formatting);                                                    \
   template void to_stream<STREAM>(STREAM&, const variant_object&, const optional_delegate<void(size_t)>&,     \
                                   json::output_formatting);

JX_JSON_INSTANTIATE_WRITER(std::ostream)
JX_JSON_INSTANTIATE_WRITER(std::ostringstream)
JX_JSON_INSTANTIATE_WRITER(std::stringstream)
JX_JSON_INSTANTIATE_WRITER(std::ofstream)
#undef JX_JSON_INSTANTIATE_WRITER

// =============================================================================================
// Pretty printer
// =============================================================================================

namespace {

/// Non-zero when one of the eight bytes is a quote or a backslash.
inline uint64_t has_quote_or_backslash(uint64_t w) {
   constexpr uint64_t ones  = 0x0101010101010101ULL;
   constexpr uint64_t highs = 0x8080808080808080ULL;
   const uint64_t     quote = w ^ (ones * '"');
   const uint64_t     slash = w ^ (ones * '\\');
   return ((quote - ones) & ~quote & highs) | ((slash - ones) & ~slash & highs);
}

} // namespace

std::string pretty_print(const std::string& json, uint8_t indent) {
   std::string text;
   text.reserve(json.size() + json.size() / 2);
   text_buffer out(text);
   int64_t level          = 0; // wide enough that no input can wrap it
   bool    in_string      = false;
   bool    escape_pending = false;
   bool    break_pending  = false;

   const auto spaces = [&](int64_t lvl) {
      if (lvl > 0 && indent > 0) {
         const size_t n = static_cast<size_t>(lvl) * indent;
         std::memset(out.room(n), ' ', n);
         out.advance(n);
      }
   };
   const auto new_line = [&] {
      out.put('\n');
      spaces(level);
   };

   for (size_t i = 0; i < json.size(); ++i) {
      const char c = json[i];
      if (in_string && !escape_pending && c != '"' && c != '\\') {
         // Inside a string every byte up to the next quote or backslash is copied unchanged.
         size_t run_end = i + 1;
         while (json.size() - run_end >= 8) {
            uint64_t w;
            std::memcpy(&w, json.data() + run_end, 8);
            if (has_quote_or_backslash(w))
               break;
            run_end += 8;
         }
         while (run_end < json.size() && json[run_end] != '"' && json[run_end] != '\\')
            ++run_end;
         out.append(json.data() + i, run_end - i);
         i = run_end - 1;
         continue;
      }
      switch (c) {
         case '"':
            if (break_pending)
               new_line();
            out.put('"');
            if (!escape_pending)
               in_string = !in_string;
            escape_pending = false;
            break_pending  = false;
            break;
         case ',':
            out.put(',');
            if (in_string)
               escape_pending = false;
            else
               break_pending = true;
            break;
         case ':':
            if (in_string)
               out.put(':');
            else
               out.append(": ", 2);
            break;
         case '[':
         case '{':
            out.put(c);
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
               out.put(c);
               escape_pending = false;
            } else {
               const bool empty = i > 0 && (json[i - 1] == '[' || json[i - 1] == '{');
               if (!empty)
                  out.put('\n');
               --level;
               if (!break_pending)
                  spaces(level);
               out.put(c);
               break_pending = false;
            }
            break;
         case '\\':
            escape_pending = escape_pending ? false : in_string;
            out.put('\\');
            break;
         case 'b':
         case 'f':
         case 'n':
         case 'r':
         case 't':
         case 'u':
            if (escape_pending && in_string)
               escape_pending = false;
            [[fallthrough]];
         default:
            if (break_pending) {
               new_line();
               break_pending = false;
            }
            out.put(c);
            break;
      }
   }
   out.finish();
   return text;
}

// =============================================================================================
// Compact, pretty and bounded text; files
// =============================================================================================

namespace json {

std::string to_string(const variant& value, const optional_delegate<void(size_t)>& yield,
                      output_formatting format) {
   if (!yield) {
      return write_via_scratch([&](text_buffer& out) {
         compact_layout layout{out};
         append_value(layout, value, format);
      });
   }
   std::string text;
   string_sink out(text);
   write_value(out, value, yield, format);
   yield(text.size());
   return text;
}

std::string to_pretty_string(const variant& value, const optional_delegate<void(size_t)>& yield,
                             output_formatting format) {
   if (yield)
      return pretty_print(to_string(value, yield, format), 2);
   return write_via_scratch([&](text_buffer& out) {
      pretty_layout layout{out, 2};
      append_value(layout, value, format);
   });
}

namespace detail {

std::string bounded_to_string(const variant& value, const time_point& deadline, output_formatting format,
                              size_t max_len, bool pretty) {
   static constexpr const char* source = "libraries/libjx/include/jx/io/json";
   const uint64_t deadline_line        = pretty ? 72 : 62;
   const uint64_t length_line          = pretty ? 73 : 63;
   const optional_delegate<void(size_t)> check = [&deadline, &max_len, deadline_line, length_line](size_t s) {
      if (deadline != time_point::maximum() && time_point::now() > deadline) {
         variant d;
         to_variant(deadline, d);
         // The excess is computed without signed overflow, whatever the deadline.
         const int64_t excess = static_cast<int64_t>(
             static_cast<uint64_t>(time_point::now().time_since_epoch().count()) -
             static_cast<uint64_t>(deadline.time_since_epoch().count()));
         mutable_variant_object args;
         args("d", std::move(d));
         args("t", variant(excess));
         log_message msg(log_context(log_level::error, source, deadline_line, "operator()"),
                         "deadline ${d} exceeded by ${t}us ", variant_object(std::move(args)));
         const std::string description = msg.get_limited_message();
         throw timeout_exception(std::move(msg), timeout_exception::code_value, "timeout_exception", description);
      }
      if (s > max_len) {
         if (enable_record_assert_trip)
            record_assert_trip(source, static_cast<uint32_t>(length_line), "s <= max_len");
         throw assert_exception(log_message(log_context(log_level::error, source, length_line, "operator()"),
                                            "s <= max_len: ", variant_object()));
      }
   };
   return pretty ? json::to_pretty_string(value, check, format) : json::to_string(value, check, format);
}

} // namespace detail

bool save_to_file(const variant& value, const std::filesystem::path& path, bool pretty, output_formatting format) {
   // The whole text is made before the file is touched, so a failing writer leaves it intact.
   const std::string text = pretty ? detail::bounded_to_string(value, time_point::maximum(), format, SIZE_MAX, true)
                                   : to_string(value, optional_delegate<void(size_t)>(), format);
   try {
      write_file_durably(path, text);
   } catch (const std::bad_alloc&) {
      throw;
   } catch (const std::exception&) {
      // Unwritable, missing directory, full disk: the target keeps its old content.
      return false;
   }
   return true;
}

} // namespace json

// =============================================================================================
// Legacy reader
// =============================================================================================

namespace {
using json::detail::legacy_source;
using json::detail::throw_eof;
using json::detail::throw_parse_error;
} // namespace

template <typename Stream>
std::string stringFromStream(Stream& in) {
   std::string token;
   try {
      const int first = in.peek();
      if (first != '"') {
         mutable_variant_object args;
         args("char", variant(json::detail::at_end(in, first) ? std::string() : std::string(1, char(first))));
         throw_parse_error(legacy_source, 98, "stringFromStream", "Expected '\"' but read '${char}'", std::move(args));
      }
      in.get();
      for (;;) {
         if constexpr (std::is_same_v<Stream, json::array_stream>)
            in.take_until(token, [](char ch) { return ch == '"' || ch == '\\' || ch == '\x04'; });
         const int c = in.eof() ? Stream::traits_type::eof() : in.peek();
         if (json::detail::at_end(in, c))
            throw_parse_error(legacy_source, 120, "stringFromStream", "EOF before closing '\"' in string '${token}'",
                              json::detail::token_arg(token));
         switch (c) {
            case '\\':
               try {
                  token += parseEscape(in);
               } catch (const eof_exception&) {
                  throw_parse_error(legacy_source, 120, "stringFromStream",
                                    "EOF before closing '\"' in string '${token}'", json::detail::token_arg(token));
               }
               break;
            case 0x04:
               throw_parse_error(legacy_source, 110, "stringFromStream", "EOF before closing '\"' in string '${token}'",
                                 json::detail::token_arg(token));
            case '"':
               in.get();
               return token;
            default:
               token += static_cast<char>(c);
               in.get();
               break;
         }
      }
   } catch (...) {
      json::detail::rethrow_context(legacy_source, 122, "stringFromStream", "while parsing token '${token}'",
                                    json::detail::token_arg(token));
   }
}

template <typename Stream, json::parse_type P>
variant number_from_stream(Stream& in) {
   std::string token;
   bool        dot      = false;
   bool        negative = false;
   try {
      if (in.peek() == '-') {
         token += '-';
         in.get();
         negative = true;
      }
      for (;;) {
         const int ci = in.peek();
         if (json::detail::at_end(in, ci))
            break;
         const char c = static_cast<char>(ci);
         if (json::detail::is_ascii_digit(c)) {
            token += c;
            in.get();
         } else if (c == '.') {
            if (dot)
               throw_parse_error(legacy_source, 276, "number_from_stream", "Can't parse a number with two decimal places");
            dot = true;
            token += c;
            in.get();
         } else if (json::detail::is_ascii_letter(c)) {
            // Digits running into letters (1e5 included) make a string of the whole token.
            token += stringFromToken(in);
            return variant(std::move(token));
         } else {
            break;
         }
      }
   } catch (const eof_exception&) {
   } catch (const std::ios_base::failure&) {
   }
   if (token == "-" || token == "." || token == "-.")
      throw_parse_error(legacy_source, 311, "number_from_stream",
                        "Can't parse token \"${token}\" as a JSON numeric constant", json::detail::token_arg(token));
   if (dot) {
      if constexpr (P == json::legacy_reader_string_doubles)
         return variant(std::move(token));
      else
         return variant(to_double(token));
   }
   if (negative)
      return variant(to_int64(token));
   return variant(to_uint64(token));
}

template <typename Stream>
variant token_from_stream(Stream& in) {
   std::string word;
   try {
      for (;;) {
         const int c = in.peek();
         if (json::detail::at_end(in, c))
            break;
         switch (c) {
            case 'a':
            case 'e':
            case 'f':
            case 'l':
            case 'n':
            case 'r':
            case 's':
            case 't':
            case 'u':
               word += static_cast<char>(c);
               in.get();
               continue;
            default:
               break;
         }
         break;
      }
   } catch (const eof_exception&) {
      if (word == "null")
         return variant();
      if (word == "true")
         return variant(true);
      if (word == "false")
         return variant(false);
      if (word.empty())
         throw_parse_error(legacy_source, __LINE__, "token_from_stream", "Unexpected EOF");
      return variant(std::move(word));
   } catch (const std::ios_base::failure&) {
      if (word == "null")
         return variant();
      if (word == "true")
         return variant(true);
      if (word == "false")
         return variant(false);
      if (word.empty())
         throw_parse_error(legacy_source, __LINE__, "token_from_stream", "Unexpected EOF");
      return variant(std::move(word));
   }
   if (word == "null")
      return variant();
   if (word == "true")
      return variant(true);
   if (word == "false")
      return variant(false);
   word += stringFromToken(in);
   return variant(std::move(word));
}

template <typename Stream, json::parse_type P>
std::vector<variant> arrayFromStream(Stream& in, uint32_t max_depth) {
   std::vector<variant> elements;
   try {
      if (in.peek() != '[')
         throw_parse_error(legacy_source, __LINE__, "arrayFromStream", "Expected '['");
      in.get();
      skip_white_space(in);
      const uint32_t element_depth = json::detail::nested_budget(max_depth);
      for (;;) {
         const int c = in.peek();
         if (c == ']') {
            in.get();
            break;
         }
         if (c == ',') {
            in.get();
            continue;
         }
         if (skip_white_space(in))
            continue;
         elements.push_back(variant_from_stream<Stream, P>(in, element_depth));
         skip_white_space(in);
      }
   } catch (...) {
      mutable_variant_object args;
      args("array", variant(elements));
      json::detail::rethrow_context(legacy_source, __LINE__, "arrayFromStream", "Attempting to parse array ${array}",
                                    std::move(args));
   }
   return elements;
}

template <typename Stream, json::parse_type P>
variant_object objectFromStream(Stream& in, uint32_t max_depth) {
   mutable_variant_object members;
   try {
      const int first = in.peek();
      if (first != '{') {
         mutable_variant_object args;
         args("char", variant(json::detail::at_end(in, first) ? std::string() : std::string(1, char(first))));
         throw_parse_error(legacy_source, __LINE__, "objectFromStream", "Expected '{', but read '${char}'",
                           std::move(args));
      }
      in.get();
      const uint32_t member_depth = json::detail::nested_budget(max_depth);
      for (;;) {
         const int c = in.peek();
         if (c == '}') {
            in.get();
            break;
         }
         if (c == ',') {
            in.get();
            continue;
         }
         if (skip_white_space(in))
            continue;
         std::string key = stringFromStream(in);
         skip_white_space(in);
         if (in.peek() != ':') {
            mutable_variant_object args;
            args("key", variant(key));
            throw_parse_error(legacy_source, __LINE__, "objectFromStream", "Expected ':' after key \"${key}\"",
                              std::move(args));
         }
         in.get();
         variant value = variant_from_stream<Stream, P>(in, member_depth);
         members(std::move(key), std::move(value));
      }
   } catch (const eof_exception&) {
      json::detail::throw_unexpected_eof(legacy_source, __LINE__, "objectFromStream");
   } catch (const std::ios_base::failure&) {
      json::detail::throw_unexpected_eof(legacy_source, __LINE__, "objectFromStream");
   } catch (...) {
      json::detail::rethrow_context(legacy_source, __LINE__, "objectFromStream", "Error parsing object");
   }
   return variant_object(std::move(members));
}

template <typename Stream, json::parse_type P>
variant variant_from_stream(Stream& in, uint32_t max_depth) {
   if (max_depth == 0)
      throw_parse_error(legacy_source, __LINE__, "variant_from_stream", "Too many nested items in JSON input!");
   const uint32_t depth = max_depth < 2 * json::detail::max_nesting_levels ? max_depth
                                                                            : 2 * json::detail::max_nesting_levels;
   skip_white_space(in);
   for (;;) {
      const int  ci = in.peek();
      // The end of input and the byte 0xFF read alike here.
      const signed char c = json::detail::at_end(in, ci) ? -1 : static_cast<signed char>(ci);
      switch (c) {
         case ' ':
         case '\t':
         case '\n':
         case '\r':
            in.get();
            continue;
         case 0:
         case 0x04:
         case -1:
            throw_eof(legacy_source, __LINE__, "variant_from_stream");
         case '{':
            return variant(objectFromStream<Stream, P>(in, depth - 1));
         case '[':
            return variant(arrayFromStream<Stream, P>(in, depth - 1));
         case '"':
            return variant(stringFromStream(in));
         case '-':
         case '.':
         case '0':
         case '1':
         case '2':
         case '3':
         case '4':
         case '5':
         case '6':
         case '7':
         case '8':
         case '9':
            return number_from_stream<Stream, P>(in);
         case 'f':
         case 'n':
         case 't':
            return token_from_stream(in);
         default: {
            mutable_variant_object args;
            args("c", variant(int64_t(c)));
            args("s", variant(stringFromToken(in)));
            throw_parse_error(legacy_source, __LINE__, "variant_from_stream", "Unexpected char '${c}' in \"${s}\"",
                              std::move(args));
         }
      }
   }
}

// =============================================================================================
// Entry points
// =============================================================================================

namespace {

using json::array_stream;

[[noreturn]] void unknown_parse_type(json::parse_type ptype, uint64_t line, const char* method) {
   if (enable_record_assert_trip)
      record_assert_trip(legacy_source, static_cast<uint32_t>(line), "false");
   mutable_variant_object args;
   args("ptype", variant(int64_t(static_cast<uint8_t>(ptype))));
   throw assert_exception(log_message(log_context(log_level::error, legacy_source, line, method),
                                      "false: Unknown JSON parser type {ptype}", variant_object(std::move(args))));
}

template <typename Stream>
variant read_value(Stream& in, json::parse_type ptype, uint32_t max_depth, uint64_t line, const char* method) {
   switch (static_cast<uint8_t>(ptype)) {
      case json::legacy_reader:
         return variant_from_stream<Stream, json::legacy_reader>(in, max_depth);
      case json::strict_reader:
         return json_relaxed::variant_from_stream<Stream, true>(in, max_depth);
      case json::relaxed_reader:
         return json_relaxed::variant_from_stream<Stream, false>(in, max_depth);
      case json::legacy_reader_string_doubles:
         return variant_from_stream<Stream, json::legacy_reader_string_doubles>(in, max_depth);
      default:
         unknown_parse_type(ptype, line, method);
   }
}

} // namespace

namespace json {

variant from_string(const std::string& text, parse_type ptype, uint32_t max_depth) {
   try {
      array_stream in(text.data(), text.size());
      return read_value(in, ptype, max_depth, 459, "from_string");
   } catch (...) {
      mutable_variant_object args;
      args("str", variant(text));
      jx::detail::rethrow_with_context(log_context(log_level::warn, legacy_source, 461, "from_string"), "",
                                       variant_object(std::move(args)));
   }
}

variant from_file(const std::filesystem::path& path, parse_type ptype, uint32_t max_depth) {
   std::ifstream in(path.native(), std::ios::in | std::ios::binary);
   return read_value(in, ptype, max_depth, 790, "from_file");
}

bool is_valid(const std::string& text, parse_type ptype, uint32_t max_depth) {
   if (text.empty())
      return false;
   std::stringstream in(text, std::ios::in | std::ios::out);
   read_value(in, ptype, max_depth, 831, "is_valid");
   return json::detail::at_end(in, in.peek());
}

} // namespace json

// =============================================================================================
// Instances of the readers for the stream kinds of the entry points
// =============================================================================================

#define JX_JSON_INSTANTIATE_LEGACY_P(STREAM, P)                                         \
   template variant              number_from_stream<STREAM, P>(STREAM&);                \
   template variant              variant_from_stream<STREAM, P>(STREAM&, uint32_t);     \
   template variant_object       objectFromStream<STREAM, P>(STREAM&, uint32_t);        \
   template std::vector<variant> arrayFromStream<STREAM, P>(STREAM&, uint32_t);

#define JX_JSON_INSTANTIATE_LEGACY(STREAM)                                   \
   template bool        skip_white_space<STREAM>(STREAM&);                   \
   template char        parseEscape<STREAM>(STREAM&);                        \
   template std::string stringFromStream<STREAM>(STREAM&);                   \
   template std::string stringFromToken<STREAM>(STREAM&);                    \
   template variant     token_from_stream<STREAM>(STREAM&);                  \
   JX_JSON_INSTANTIATE_LEGACY_P(STREAM, json::legacy_reader)                 \
   JX_JSON_INSTANTIATE_LEGACY_P(STREAM, json::legacy_reader_string_doubles)

JX_JSON_INSTANTIATE_LEGACY(array_stream)
JX_JSON_INSTANTIATE_LEGACY(std::ifstream)
JX_JSON_INSTANTIATE_LEGACY(std::stringstream)
JX_JSON_INSTANTIATE_LEGACY(std::istringstream)
#undef JX_JSON_INSTANTIATE_LEGACY
#undef JX_JSON_INSTANTIATE_LEGACY_P

} // namespace jx
