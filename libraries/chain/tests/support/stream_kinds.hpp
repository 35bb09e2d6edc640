#pragma once
// Test helpers: read one value from given bytes through each kind of input stream the
// packed readers serve (memory, std::istream, the two file streams and the mirrors over
// them), and report what was consumed and what was thrown.

#include <jx/exception/exception.hpp>
#include <jx/io/cfile.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace stream_test {

enum class kind { memory, istream, cfile_datastream, cfile_stream, mirror_cfile_stream, mirror_cfile_datastream };

inline const std::vector<kind>& all_kinds() {
   static const std::vector<kind> k{kind::memory,      kind::istream,             kind::cfile_datastream,
                                    kind::cfile_stream, kind::mirror_cfile_stream, kind::mirror_cfile_datastream};
   return k;
}

inline const char* kind_name(kind k) {
   switch (k) {
      case kind::memory: return "memory";
      case kind::istream: return "istream";
      case kind::cfile_datastream: return "cfile_datastream";
      case kind::cfile_stream: return "datastream<cfile>";
      case kind::mirror_cfile_stream: return "mirror<datastream<cfile>>";
      case kind::mirror_cfile_datastream: return "mirror<cfile_datastream>";
   }
   return "?";
}

inline bool is_file(kind k) { return k != kind::memory && k != kind::istream; }

struct outcome {
   size_t consumed = 0;                      ///< stream position after the read (or the failure)
   std::shared_ptr<jx::exception> error;     ///< a jx::exception thrown by the read
   std::string std_error;                    ///< what() of a standard exception that escaped unwrapped
   std::vector<char> mirrored;               ///< the mirror's copy, for the mirror kinds
   bool ok() const { return !error && std_error.empty(); }
};

/// A file holding `bytes`, removed when the object goes.
class temp_file {
 public:
   explicit temp_file(const std::vector<char>& bytes) {
      static std::atomic<int> counter{0};
      path_ = std::filesystem::temp_directory_path() /
              ("brivon-stream-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".bin");
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
   }
   ~temp_file() {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
   }
   const std::filesystem::path& path() const { return path_; }

 private:
   std::filesystem::path path_;
};

template <typename F>
void capture(outcome& o, F&& f) {
   try {
      f();
   } catch (const jx::exception& e) {
      o.error = e.dynamic_copy_exception();
   } catch (const std::exception& e) {
      o.std_error = e.what();
   }
}

/// Reads one T from the start of `bytes` through a stream of kind k, with `read` (by
/// default jx::raw::unpack) doing the reading.
template <typename T, typename Reader>
outcome read_with(kind k, const std::vector<char>& bytes, T& out, Reader&& read) {
   outcome o;
   switch (k) {
      case kind::memory: {
         jx::datastream<const char*> ds(bytes.data(), bytes.size());
         capture(o, [&] { read(ds, out); });
         o.consumed = ds.tellp();
         break;
      }
      case kind::istream: {
         std::istringstream is(std::string(bytes.begin(), bytes.end()), std::ios::binary);
         capture(o, [&] { read(is, out); });
         is.clear();
         o.consumed = static_cast<size_t>(is.tellg());
         break;
      }
      default: {
         temp_file tf(bytes);
         jx::datastream<jx::cfile> f;
         f.set_path(tf.path());
         f.open("rb");
         if (k == kind::cfile_stream) {
            capture(o, [&] { read(f, out); });
         } else if (k == kind::cfile_datastream) {
            jx::cfile_datastream ds(f);
            capture(o, [&] { read(ds, out); });
         } else if (k == kind::mirror_cfile_stream) {
            jx::datastream_mirror<jx::datastream<jx::cfile>> m(f);
            capture(o, [&] { read(m, out); });
            o.mirrored = m.buffer();
         } else {
            jx::cfile_datastream ds(f);
            jx::datastream_mirror<jx::cfile_datastream> m(ds);
            capture(o, [&] { read(m, out); });
            o.mirrored = m.buffer();
         }
         o.consumed = f.tellp();
         break;
      }
   }
   return o;
}

template <typename T>
outcome read_as(kind k, const std::vector<char>& bytes, T& out) {
   return read_with(k, bytes, out, [](auto& s, T& v) { jx::raw::unpack(s, v); });
}

// GCC 12 reports an overlap inside std::string's replace, inlined here, that no text makes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
/// The context messages of a failure, oldest first, each as its format plus "|" and the
/// "type" or "field" argument when it has one; the first entry (the stream's own report)
/// is left out.
inline std::vector<std::string> context_of(const jx::exception& e) {
   std::vector<std::string> out;
   const auto& log = e.get_log();
   for (size_t i = 1; i < log.size(); ++i) {
      std::string entry = log[i].get_format();
      const jx::variant_object data = log[i].get_data();
      for (const char* key : {"type", "field"}) {
         auto it = data.find(key);
         if (it != data.end()) entry += "|" + it->value().as_string();
      }
      out.push_back(entry);
   }
   return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

/// The last n entries of context_of.
inline std::vector<std::string> last_context(const jx::exception& e, size_t n) {
   auto all = context_of(e);
   if (all.size() <= n) return all;
   return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
}

inline std::vector<char> cat(std::initializer_list<std::vector<char>> parts) {
   std::vector<char> out;
   for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
   return out;
}

inline std::vector<char> bytes(std::initializer_list<int> v) {
   std::vector<char> out;
   for (int b : v) out.push_back(static_cast<char>(b));
   return out;
}

inline std::vector<char> repeat(size_t n, int b) { return std::vector<char>(n, static_cast<char>(b)); }

}  // namespace stream_test
