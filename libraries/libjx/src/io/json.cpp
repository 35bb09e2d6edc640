// JSON text: writer, pretty printer, files, bounded rendering, the legacy reader and the
// entry points of all readers.

#include <jx/io/json.hpp>
#include <jx/io/json_relaxed.hpp>

#include <jx/crypto/hex_pairs.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/descriptor_stream.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/log_message.hpp>
#include <jx/scoped_exit.hpp>
#include <jx/string.hpp>
#include <jx/time.hpp>

#include "../text_clock.hpp"
#include <jx/utf8.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include "../decimal_digits.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>
#include <ios>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <utility>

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

using yield_fn = optional_delegate<void(size_t)>;
using detail::variant_access;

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
   [[gnu::always_inline]] char* room(size_t n) {
      if (text.size() - used < n) [[unlikely]]
         grow(n);
      return text.data() + used;
   }
   void        advance(size_t n) { used += n; }
   size_t      size() const { return used; }
   const char* at(size_t pos) const { return text.data() + pos; }
   void        truncate(size_t n) { used = n; }
   /// Cuts the string to the written length.
   void finish() {
      text.resize(used);
      finished = true;
   }
   [[gnu::always_inline]] void put(char c) {
      *room(1) = c;
      ++used;
   }
   [[gnu::always_inline]] void append(const char* p, size_t n) {
      std::memcpy(room(n), p, n);
      used += n;
   }
   void fill(char c, size_t n) {
      std::memset(room(n), c, n);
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
/// One bit per byte of p[0..16) that needs escaping (see needs_care).
inline unsigned care_mask16(const unsigned char* p, bool high_matters) {
   const __m128i v     = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
   const __m128i ctrl  = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
   const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
   const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
   const __m128i del   = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
   unsigned      care  = static_cast<unsigned>(
       _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(ctrl, quote), _mm_or_si128(slash, del))));
   if (high_matters)
      care |= static_cast<unsigned>(_mm_movemask_epi8(v));
   return care;
}

/// The number of leading bytes of p[0..16) that need no escaping.
inline unsigned clean_prefix16(const unsigned char* p, bool high_matters) {
   const unsigned care = care_mask16(p, high_matters);
   return care == 0 ? 16u : static_cast<unsigned>(__builtin_ctz(care));
}
#endif

/// Appends `s` escaped exactly as escape_string(s, yield, true) escapes it. With Reports the
/// callback sees what the escaper would show it: before every 128th input byte, the escaped
/// length reached plus the input length. Escaping rewrites ASCII bytes only, so the escaped
/// text is valid UTF-8 exactly when the input is; invalid input is repaired at the end, as
/// the escaper repairs its result.
template <bool Reports>
void escape_into(text_buffer& out, const std::string& s, const yield_fn& yield) {
   // Reports fall on multiples of 128 input bytes, so with a callback a chunk is that long.
   constexpr size_t  chunk_limit = Reports ? 128 : 4096;
   const size_t      mark        = out.size();
   const auto*       p           = reinterpret_cast<const unsigned char*>(s.data());
   const auto* const end         = p + s.size();
   uint64_t          high_mask   = 0x8080808080808080ULL;
   bool              repair      = false;
#if defined(__SSE2__)
   if constexpr (!Reports) {
      // Most keys and many values are short. A string's storage holds capacity() + 1 bytes,
      // so sixteen can be read whenever that is at least sixteen; a short text that needs no
      // care is then copied with one load and one store.
      if (s.size() < 16 && s.capacity() >= 15) {
         // Only the bits of the text's own bytes count; the rest of the sixteen is ignored.
         if ((care_mask16(p, true) & ((1u << s.size()) - 1)) == 0) {
            std::memcpy(out.room(16), p, 16);
            out.advance(s.size());
            return;
         }
      }
   }
#endif
   while (p != end) {
      if constexpr (Reports) {
         if (yield)
            yield(out.size() - mark + s.size());
      }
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
               // The first high byte: one look at the whole input settles its validity.
               repair    = !is_valid_utf8(s);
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
               std::memcpy(d, hex_pair(c), 2);
               d += 2;
               break;
         }
      }
      out.advance(static_cast<size_t>(d - first));
   }
   if (repair) [[unlikely]] {
      const std::string pruned = prune_invalid_utf8(std::string_view(out.at(mark), out.size() - mark));
      out.truncate(mark);
      out.append(pruned.data(), pruned.size());
   }
}

// ---- Sinks: where the writer's text goes ----
//
// A sink takes characters (put, append), fixed-size pieces written in place (emit), and
// quoted escaped strings. Its reports_positions property decides at compile time whether the
// writer reports positions to the callback at all, so the direct path carries no such code.

/// Writes into a text_buffer: json::to_string and json::to_pretty_string. With Reports (a
/// callback was given) the position is the length written so far.
template <bool Reports>
class buffer_sink {
 public:
   static constexpr bool reports_positions = Reports;

   explicit buffer_sink(text_buffer& out) : out(out) {}
   size_t position() const { return out.size(); }
   void   put(char c) { out.put(c); }
   void   append(const char* p, size_t n) { out.append(p, n); }
   void   fill(char c, size_t n) { out.fill(c, n); }
   /// Runs write(char* first) -> char* end on room for N bytes.
   template <size_t N, typename Write>
   void emit(Write&& write) {
      char* const first = out.room(N);
      out.advance(static_cast<size_t>(write(first) - first));
   }
   void quoted(const std::string& s, const yield_fn& yield) {
      out.put('"');
      escape_into<Reports>(out, s, yield);
      out.put('"');
   }

 private:
   text_buffer& out;
};

/// Writes into a standard output stream (to_stream). The position is tellp(). A string is
/// escaped whole before it is written, so a callback that stops the writer inside a string
/// leaves none of it in the stream.
template <typename Stream>
class stream_sink {
 public:
   static constexpr bool reports_positions = true;

   explicit stream_sink(Stream& out) : out(out) {}
   size_t position() const { return static_cast<size_t>(out.tellp()); }
   void   put(char c) { out.put(c); }
   void   append(const char* p, size_t n) { out.write(p, static_cast<std::streamsize>(n)); }
   template <size_t N, typename Write>
   void emit(Write&& write) {
      char buf[N];
      append(buf, static_cast<size_t>(write(buf) - buf));
   }
   void quoted(const std::string& s, const yield_fn& yield) {
      out.put('"');
      text_buffer escaped(scratch, text_buffer::on_end::keep);
      escape_into<true>(escaped, s, yield);
      append(scratch.data(), escaped.size());
      out.put('"');
   }

 private:
   Stream&     out;
   std::string scratch;
};

// ---- Layouts: what goes between the tokens ----

/// Compact text: the punctuation alone.
template <typename Sink>
struct compact_layout {
   static constexpr bool compact = true;
   Sink& out;

   void before_token() {}
   void open(char c) { out.put(c); }
   void close(char c, bool) { out.put(c); }
   void comma() { out.put(','); }
   void colon() { out.put(':'); }
};

/// The layout of pretty_print applied to compact text, produced while writing: a line break
/// before every token that follows an opening bracket or a comma (but not before a bracket),
/// closing brackets on their own line unless the container is empty.
template <typename Sink>
struct pretty_layout {
   static constexpr bool compact = false;
   Sink&   out;
   uint8_t indent;
   int64_t level         = 0;
   bool    break_pending = false;

   void spaces(int64_t lvl) {
      if (lvl > 0 && indent > 0)
         out.fill(' ', static_cast<size_t>(lvl) * indent);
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

// ---- The writer ----

constexpr int64_t  narrow_limit          = 4294967295LL;
constexpr uint64_t narrow_unsigned_limit = 4294967296ULL;

/// The values live in separate heap blocks, so the walk is bound by memory latency: asking
/// for the blocks of the next values early lets their loads overlap.
inline void prefetch_payload(const variant& v) {
   const auto t = v.get_type();
   if (t == variant::string_type || t == variant::array_type || t == variant::object_type)
      __builtin_prefetch(variant_access::block(v));
}

inline void prefetch_text(const variant& v) {
   if (v.is_string())
      __builtin_prefetch(variant_access::string(v).data());
}

/// The next steps down, each taken once the block of the step before has arrived (it was
/// asked for a little earlier): the list header of an object, then the entries or elements.
inline void prefetch_list(const variant& v) {
   if (v.is_object())
      __builtin_prefetch(detail::object_access::list(variant_access::object(v)));
}

inline void prefetch_items(const variant& v) {
   if (v.is_object()) {
      const variant_object& o = variant_access::object(v);
      if (o.begin() != o.end())
         __builtin_prefetch(&*o.begin());
   } else if (v.is_array()) {
      __builtin_prefetch(variant_access::array(v).data());
   }
}

/// Walks a value ahead of the writer, one step down the tree per call, asking for the blocks
/// the writer will need there. Each step reads only what the step before asked for, so it
/// seldom waits; called between pieces of real work, it lets the misses of a whole subtree
/// overlap with writing its predecessor.
class lookahead {
 public:
   void start(const variant& v) {
      if (frontier.capacity() == 0) {
         // Only long arrays start a walk, so short texts never pay for these.
         frontier.reserve(node_limit);
         next.reserve(node_limit);
      }
      frontier.clear();
      push(frontier, v);
   }
   bool idle() const { return frontier.empty(); }
   void step() {
      if (frontier.empty())
         return;
      next.clear();
      for (const node& n : frontier)
         advance(n);
      frontier.swap(next);
   }

 private:
   /// A value whose block was asked for (stage 0), or an array or object a step further.
   struct node {
      const variant* value;
      int            stage;
   };
   static constexpr size_t node_limit = 128;

   static void push(std::vector<node>& to, const variant& v) {
      const auto t = v.get_type();
      if ((t == variant::string_type || t == variant::array_type || t == variant::object_type) &&
          to.size() < node_limit) {
         __builtin_prefetch(variant_access::block(v));
         to.push_back(node{&v, 0});
      }
   }
   void advance(const node& n) {
      const variant& v = *n.value;
      if (v.is_string()) {
         __builtin_prefetch(variant_access::string(v).data());
      } else if (v.is_array()) {
         const variants& a = variant_access::array(v);
         if (n.stage == 0) {
            if (!a.empty()) {
               __builtin_prefetch(a.data());
               next.push_back(node{&v, 1});
            }
         } else {
            for (const variant& e : a)
               push(next, e);
         }
      } else {
         const variant_object& o = variant_access::object(v);
         if (n.stage == 0) {
            __builtin_prefetch(detail::object_access::list(o));
            next.push_back(node{&v, 1});
         } else if (n.stage == 1) {
            if (o.begin() != o.end()) {
               __builtin_prefetch(&*o.begin());
               next.push_back(node{&v, 2});
            }
         } else {
            for (const auto& entry : o) {
               __builtin_prefetch(entry.key().data());
               push(next, entry.value());
            }
         }
      }
   }

   std::vector<node> frontier;
   std::vector<node> next;
};

template <typename Sink, typename Layout>
class writer {
 public:
   writer(Sink& out, Layout& layout, const yield_fn& yield, json::output_formatting format)
       : out(out), layout(layout), yield(yield), bare(format != json::quote_wide_numbers) {}

   void value(const variant& v) {
      report();
      const auto type = v.get_type();
      if (type != variant::array_type && type != variant::object_type)
         layout.before_token();
      switch (type) {
         case variant::null_type:
         case variant::int64_type:
         case variant::uint64_type:
         case variant::double_type:
         case variant::bool_type:
            scalar_value(v);
            return;
         case variant::string_type:
            out.quoted(variant_access::string(v), yield);
            return;
         case variant::array_type:
            array(variant_access::array(v));
            return;
         case variant::object_type:
            object(variant_access::object(v));
            return;
         case variant::blob_type:
            out.quoted(v.as_string(), yield);
            return;
      }
      throw invalid_arg_exception(log_message(
          log_context(log_level::error, json::detail::legacy_source, 646, "to_stream"),
          "Unsupported variant type: " + std::to_string(static_cast<unsigned>(type)), variant_object()));
   }

   void object(const variant_object& o) {
      report();
      ahead_walk.step();
      layout.open('{');
      // Level by level over all entries, so that the misses of one level overlap.
      for (const auto& entry : o)
         prefetch_payload(entry.value());
      for (const auto& entry : o)
         prefetch_text(entry.value());
      for (const auto& entry : o)
         prefetch_list(entry.value());
      for (const auto& entry : o)
         prefetch_items(entry.value());
      bool first = true;
      for (const auto& entry : o) {
         if (!first)
            layout.comma();
         first = false;
         layout.before_token();
         out.quoted(entry.key(), yield);
         layout.colon();
         value(entry.value());
      }
      layout.close('}', o.begin() == o.end());
   }

 private:
   void report() {
      if constexpr (Sink::reports_positions) {
         if (yield)
            yield(out.position());
      }
   }

   /// Room for any scalar: the longest double, its quotes and a comma before it.
   static constexpr size_t scalar_room = max_fixed17_length + 3;

   static bool is_scalar(variant::type_id t) { return t <= variant::bool_type; }

   /// Out of line, so that the recursive value() stays small.
   [[gnu::noinline]] void scalar_value(const variant& v) {
      out.template emit<scalar_room>([&](char* p) { return scalar(p, v); });
   }

   /// Writes a null, number or boolean at p (room for scalar_room - 1 bytes); returns the end.
   /// Wide numbers are quoted unless the format writes them bare.
   [[gnu::always_inline]] char* scalar(char* p, const variant& v) const {
      switch (v.get_type()) {
         case variant::int64_type: {
            const int64_t i = variant_access::int64(v);
            return number(p, i, bare || (i >= -narrow_limit && i <= narrow_limit));
         }
         case variant::uint64_type: {
            const uint64_t u = variant_access::uint64(v);
            return number(p, u, bare || u < narrow_unsigned_limit);
         }
         case variant::double_type: {
            const double d = std::bit_cast<double>(variant_access::int64(v));
            *p = '"';
            p += !bare;
            p = write_fixed17(p, d);
            *p = '"';
            return p + !bare;
         }
         case variant::bool_type:
            if (variant_access::boolean(v)) {
               std::memcpy(p, "true", 4);
               return p + 4;
            }
            std::memcpy(p, "false", 5);
            return p + 5;
         default:
            std::memcpy(p, "null", 4);
            return p + 4;
      }
   }

   template <typename Int>
   [[gnu::always_inline]] static char* number(char* p, Int n, bool plain) {
      *p = '"';
      p += !plain;
      if constexpr (std::is_signed_v<Int>)
         p = decimal::write_i64(p, n);
      else
         p = decimal::write_u64(p, n);
      *p = '"';
      return p + !plain;
   }

   void array(const variants& elements) {
      // Fetched, then reported again at the unchanged position.
      report();
      ahead_walk.step();
      layout.open('[');
      constexpr size_t ahead = 4;
      const size_t     n     = elements.size();
      // The first elements level by level, as the entries of an object; later ones in a
      // pipeline, each level a few elements ahead of the one below it.
      const size_t first = std::min(n, ahead);
      for (size_t i = 0; i < first; ++i)
         prefetch_payload(elements[i]);
      for (size_t i = 0; i < first; ++i)
         prefetch_text(elements[i]);
      for (size_t i = 0; i < first; ++i)
         prefetch_list(elements[i]);
      for (size_t i = 0; i < first; ++i)
         prefetch_items(elements[i]);
      size_t next_walk = 1;
      for (size_t i = 0; i < n; ++i) {
         if constexpr (Layout::compact && !Sink::reports_positions) {
            // Runs of numbers: the comma and the value in one piece of room.
            if (is_scalar(elements[i].get_type())) {
               if (n - i > ahead)
                  prefetch_payload(elements[i + ahead]);
               out.template emit<scalar_room>([&](char* p) {
                  *p = ',';
                  return scalar(p + (i != 0), elements[i]);
               });
               continue;
            }
         }
         if (i != 0)
            layout.comma();
         if (n - i > ahead)
            prefetch_payload(elements[i + ahead]);
         if (n - i > 3)
            prefetch_list(elements[i + 3]);
         if (n - i > 2)
            prefetch_items(elements[i + 2]);
         if (n - i > 1)
            prefetch_text(elements[i + 1]);
         // In a long array the walk ahead goes through the elements after this one, each to
         // its end, while this one is written (a nested long array may take it over).
         if (!Sink::reports_positions && n >= long_array && ahead_walk.idle()) {
            next_walk = std::max(next_walk, i + 1);
            if (next_walk < n)
               ahead_walk.start(elements[next_walk++]);
         }
         value(elements[i]);
      }
      layout.close(']', n == 0);
   }

   static constexpr size_t long_array = 8;

   Sink&           out;
   Layout&         layout;
   const yield_fn& yield;
   const bool      bare;
   lookahead       ahead_walk;
};

/// Writes `value` into `out` with the given layout.
template <typename Sink, template <typename> class Layout, typename... LayoutArgs>
void write_value(Sink& out, const variant& value, const yield_fn& yield, json::output_formatting format,
                 LayoutArgs... layout_args) {
   Layout<Sink>               layout{out, layout_args...};
   writer<Sink, Layout<Sink>> w(out, layout, yield, format);
   w.value(value);
}

} // namespace

template <typename Stream>
void to_stream(Stream& out, const variant& value, const optional_delegate<void(size_t)>& yield,
               json::output_formatting format) {
   stream_sink<Stream> sink(out);
   write_value<stream_sink<Stream>, compact_layout>(sink, value, yield, format);
}

template <typename Stream>
void to_stream(Stream& out, const variant_object& object, const optional_delegate<void(size_t)>& yield,
               json::output_formatting format) {
   using sink_t = stream_sink<Stream>;
   sink_t                 sink(out);
   compact_layout<sink_t> layout{sink};
   writer<sink_t, compact_layout<sink_t>>(sink, layout, yield, format).object(object);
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
   // The writer's own pretty layout places the breaks; this walk only finds the tokens.
   pretty_layout<text_buffer> layout{out, indent};
   bool in_string      = false;
   bool escape_pending = false;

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
            layout.before_token();
            out.put('"');
            if (!escape_pending)
               in_string = !in_string;
            escape_pending = false;
            break;
         case ',':
            if (in_string) {
               out.put(',');
               escape_pending = false;
            } else {
               layout.comma();
            }
            break;
         case ':':
            if (in_string)
               out.put(':');
            else
               layout.colon();
            break;
         case '[':
         case '{':
            if (in_string) {
               out.put(c);
               escape_pending = false;
            } else {
               layout.open(c);
            }
            break;
         case ']':
         case '}':
            if (in_string) {
               out.put(c);
               escape_pending = false;
            } else {
               layout.close(c, i > 0 && (json[i - 1] == '[' || json[i - 1] == '{'));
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
            layout.before_token();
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
         buffer_sink<false> sink(out);
         write_value<buffer_sink<false>, compact_layout>(sink, value, yield, format);
      });
   }
   std::string text;
   {
      text_buffer        out(text);
      buffer_sink<true> sink(out);
      write_value<buffer_sink<true>, compact_layout>(sink, value, yield, format);
      out.finish();
   }
   yield(text.size());
   return text;
}

std::string to_pretty_string(const variant& value, const optional_delegate<void(size_t)>& yield,
                             output_formatting format) {
   if (yield)
      return pretty_print(to_string(value, yield, format), 2);
   return write_via_scratch([&](text_buffer& out) {
      buffer_sink<false> sink(out);
      write_value<buffer_sink<false>, pretty_layout>(sink, value, yield, format, uint8_t(2));
   });
}

std::string_view write_to(std::string& scratch, const variant& value, bool pretty, output_formatting format) {
   // Kept at its full length: the next text need not fill it again.
   text_buffer        out(scratch, text_buffer::on_end::keep);
   buffer_sink<false> sink(out);
   if (pretty)
      write_value<buffer_sink<false>, pretty_layout>(sink, value, {}, format, uint8_t(2));
   else
      write_value<buffer_sink<false>, compact_layout>(sink, value, {}, format);
   return std::string_view(scratch.data(), out.size());
}

namespace detail {

std::string bounded_to_string(const variant& value, const time_point& deadline, output_formatting format,
                              size_t max_len, bool pretty) {
   static constexpr const char* source = "libraries/libjx/include/jx/io/json";
   const uint64_t deadline_line        = pretty ? 72 : 62;
   const uint64_t length_line          = pretty ? 73 : 63;
   const optional_delegate<void(size_t)> check = [&deadline, &max_len, deadline_line, length_line](size_t s) {
      if (deadline != time_point::maximum() && ::jx::detail::text_now() > deadline) {
         variant d;
         to_variant(deadline, d);
         // The excess is computed without signed overflow, whatever the deadline.
         const int64_t excess = static_cast<int64_t>(
             static_cast<uint64_t>(::jx::detail::text_now().time_since_epoch().count()) -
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

namespace {

/// The first quote, backslash or EOT in [p, end), or end: where a run of plain string bytes stops.
const char* find_string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
   const __m128i quote = _mm_set1_epi8('"');
   const __m128i slash = _mm_set1_epi8('\\');
   const __m128i eot   = _mm_set1_epi8('\x04');
   while (end - p >= 16) {
      const __m128i v    = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmpeq_epi8(v, eot))));
      if (hit != 0)
         return p + __builtin_ctz(hit);
      p += 16;
   }
#endif
   while (p != end && *p != '"' && *p != '\\' && *p != '\x04')
      ++p;
   return p;
}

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
            in.take_run(token, find_string_stop);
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

namespace {

/// The bytes of an in-memory stream not yet taken, without taking any.
std::string_view unread(json::array_stream& in) {
   std::string none;
   const char* first = nullptr;
   const char* last  = nullptr;
   in.take_run(none, [&](const char* f, const char* l) {
      first = f;
      last  = l;
      return f;
   });
   return {first, static_cast<size_t>(last - first)};
}

/// A number read straight from the buffer: [-]digits[.digits] followed by anything but a
/// letter or a second point, whose value converts without error. Anything else (no value) is
/// left to the general reader, which takes the same bytes and fails or decides as before.
template <json::parse_type P>
std::optional<variant> scan_number(json::array_stream& in) {
   const std::string_view text = unread(in);
   const char*            p    = text.data();
   const char* const      end  = p + text.size();
   const bool             negative = p != end && *p == '-';
   p += negative;
   const char* const digits = p;
   uint64_t          magnitude = 0;
   bool              overflow  = false;
   while (p != end && json::detail::is_ascii_digit(*p)) {
      const auto digit = static_cast<uint64_t>(*p - '0');
      overflow |= magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10;
      magnitude = magnitude * 10 + digit;
      ++p;
   }
   const bool dot = p != end && *p == '.';
   if (dot) {
      ++p;
      while (p != end && json::detail::is_ascii_digit(*p))
         ++p;
   }
   if (p != end && (*p == '.' || json::detail::is_ascii_letter(*p)))
      return std::nullopt;
   const size_t length = static_cast<size_t>(p - text.data());
   const size_t figures = static_cast<size_t>(p - digits) - dot;
   if (figures == 0)
      return std::nullopt;
   std::optional<variant> value;
   if (dot) {
      if constexpr (P == json::legacy_reader_string_doubles) {
         value.emplace(std::string(text.data(), length));
      } else {
         double d = 0;
         const auto [stop, ec] = std::from_chars(text.data(), p, d, std::chars_format::general);
         if (ec != std::errc() || stop != p)
            return std::nullopt;
         value.emplace(d);
      }
   } else if (overflow) {
      return std::nullopt;
   } else if (negative) {
      if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()) + 1)
         return std::nullopt;
      value.emplace(static_cast<int64_t>(uint64_t(0) - magnitude));
   } else {
      value.emplace(magnitude);
   }
   for (size_t i = 0; i < length; ++i)
      in.get();
   // The general reader stops on a peek, which notes the end of the input when it gets there.
   in.peek();
   return value;
}

} // namespace

template <typename Stream, json::parse_type P>
variant number_from_stream(Stream& in) {
   if constexpr (std::is_same_v<Stream, json::array_stream>) {
      if (auto value = scan_number<P>(in))
         return std::move(*value);
   }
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

using json::detail::pending_items;

template <typename Stream, json::parse_type P>
std::vector<variant> arrayFromStream(Stream& in, uint32_t max_depth) {
   pending_items<variant> elements;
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
         elements.push(variant_from_stream<Stream, P>(in, element_depth));
         skip_white_space(in);
      }
   } catch (...) {
      mutable_variant_object args;
      args("array", variant(variants(elements.begin(), elements.end())));
      json::detail::rethrow_context(legacy_source, __LINE__, "arrayFromStream", "Attempting to parse array ${array}",
                                    std::move(args));
   }
   std::vector<variant> result;
   result.reserve(elements.size());
   std::move(elements.begin(), elements.end(), std::back_inserter(result));
   return result;
}

template <typename Stream, json::parse_type P>
variant_object objectFromStream(Stream& in, uint32_t max_depth) {
   pending_items<variant_object::entry> members;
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
         members.emplace(std::move(key), variant_from_stream<Stream, P>(in, member_depth));
      }
   } catch (const eof_exception&) {
      json::detail::throw_unexpected_eof(legacy_source, __LINE__, "objectFromStream");
   } catch (const std::ios_base::failure&) {
      json::detail::throw_unexpected_eof(legacy_source, __LINE__, "objectFromStream");
   } catch (...) {
      json::detail::rethrow_context(legacy_source, __LINE__, "objectFromStream", "Error parsing object");
   }
   return detail::object_access::make(
       std::vector<variant_object::entry>(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end())));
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
   // Opened without waiting and read through the descriptor that was judged: a pipe at the
   // path is refused at once instead of holding the reader until a writer comes.
   auto opened = regular_input::open(path);
   if (const auto& why = opened.refusal())
      JX_THROW_EXCEPTION(parse_error_exception, "cannot read ${file}: ${why}", ("file", path.string())("why", *why));
   if (!opened.is_open()) {
      // Nothing could be opened (no such file, no permission): read as an empty input, as
      // before, so the reader's own failure is what the caller sees.
      std::ifstream none;
      none.setstate(std::ios::failbit);
      return read_value(none, ptype, max_depth, 790, "from_file");
   }
   descriptor_stream in(opened.release());
   try {
      return read_value(static_cast<std::istream&>(in), ptype, max_depth, 790, "from_file");
   } catch (...) {
      // A read that failed ended the text early: that is the failure, not the text's end.
      if (const int err = in.read_error())
         JX_THROW_EXCEPTION(parse_error_exception, "cannot read ${file}: ${why}",
                            ("file", path.string())("why", std::string(std::strerror(err))));
      throw;
   }
}

variant from_stream(std::istream& in, parse_type ptype, uint32_t max_depth) {
   // Its failures read as those of from_file: the stream is a file's bytes.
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
JX_JSON_INSTANTIATE_LEGACY(std::istream)
JX_JSON_INSTANTIATE_LEGACY(std::stringstream)
JX_JSON_INSTANTIATE_LEGACY(std::istringstream)
#undef JX_JSON_INSTANTIATE_LEGACY
#undef JX_JSON_INSTANTIATE_LEGACY_P

} // namespace jx
