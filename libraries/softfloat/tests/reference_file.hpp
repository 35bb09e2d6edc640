#pragma once
// Test helper: reads the gzip reference-result files (one case per line, hexadecimal fields
// separated by one space; binary128 values as 32 digits, high half first).

#include <softfloat/types.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

inline std::filesystem::path directory() { return std::filesystem::path(BRIVON_TESTDATA_DIR) / "softfloat"; }

inline std::filesystem::path file_path(const std::string& name) { return directory() / (name + ".txt.gz"); }

inline bool available(const std::string& name) { return std::filesystem::exists(file_path(name)); }

inline uint64_t hex64(std::string_view s) {
   if (s.empty() || s.size() > 16) throw std::runtime_error("bad hex field: " + std::string(s));
   uint64_t v = 0;
   for (char c : s) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else throw std::runtime_error("bad hex field: " + std::string(s));
      v = (v << 4) | uint64_t(d);
   }
   return v;
}

inline float128_t hex128(std::string_view s) {
   if (s.size() != 32) throw std::runtime_error("bad binary128 field: " + std::string(s));
   return float128_t{{hex64(s.substr(16)), hex64(s.substr(0, 16))}};
}

/// Calls `each` with the fields of every line of the named file and returns the line count.
/// Fails the test if the file cannot be read.
inline size_t for_each_line(const std::string& name, const std::function<void(const std::vector<std::string_view>&, size_t)>& each) {
   const auto path = file_path(name);
   gzFile f = gzopen(path.c_str(), "rb");
   if (!f) throw std::runtime_error("cannot open " + path.string());
   std::string data;
   char buf[1 << 16];
   for (;;) {
      const int n = gzread(f, buf, sizeof buf);
      if (n < 0) {
         gzclose(f);
         throw std::runtime_error("cannot read " + path.string());
      }
      if (n == 0) break;
      data.append(buf, size_t(n));
   }
   gzclose(f);
   size_t line_no = 0, pos = 0;
   std::vector<std::string_view> fields;
   const std::string_view all(data);
   while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string_view::npos) end = all.size();
      std::string_view line = all.substr(pos, end - pos);
      pos = end + 1;
      if (line.empty()) continue;
      ++line_no;
      fields.clear();
      size_t start = 0;
      while (start <= line.size()) {
         size_t sp = line.find(' ', start);
         if (sp == std::string_view::npos) sp = line.size();
         fields.push_back(line.substr(start, sp - start));
         start = sp + 1;
      }
      each(fields, line_no);
   }
   return line_no;
}

}  // namespace reference

/// Skips the current test when the reference file is absent.
#define REFERENCE_OR_SKIP(name)                                                                   \
   do {                                                                                           \
      if (!reference::available(name))                                                           \
         GTEST_SKIP() << "reference results not found: " << reference::file_path(name).string(); \
   } while (0)
