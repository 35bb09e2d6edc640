/*
 * Turns hex text into bytes and back for the tests, and reduces a thrown exception to text that
 * can be compared. unhex is the base: to_array and digest_of decode through it, and the hex
 * overloads end in the one that takes a pointer and a size. That one writes lower case, so an
 * expected string must be lower case too.
 */
#pragma once
// Helpers of the key, signature and digest tests: hex, fixed arrays, and the messages an
// exception carries.
#include <jx/array.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include "exception_test_support.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace keytest {

using jxtest::arg;
using jxtest::expect_throw;
using jxtest::formats;

inline std::vector<char> unhex(const std::string& h) {
   std::vector<char> out(h.size() / 2);
   // Two digits make one byte, so "0aff" gives 0x0a and 0xff. A pair such as "zz" makes std::stoi
   // throw.
   for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
   return out;
}

inline std::string hex(const char* d, size_t n) {
   static const char* digits = "0123456789abcdef";
   std::string s;
   for (size_t i = 0; i < n; ++i) {
      // char may be signed; without the cast a byte such as 0xab would give a negative index into
      // digits.
      const auto b = static_cast<unsigned char>(d[i]);
      s += digits[b >> 4];
      s += digits[b & 15];
   }
   return s;
}
inline std::string hex(const std::vector<char>& v) { return hex(v.data(), v.size()); }
template <typename T, size_t N>
std::string hex(const jx::array<T, N>& a) {
   return hex(reinterpret_cast<const char*>(a.data), a.data_size());
}

template <typename T, size_t N>
jx::array<T, N> to_array(const std::string& h) {
   const std::vector<char> b = unhex(h);
   EXPECT_EQ(b.size(), N * sizeof(T));
   jx::array<T, N> a;
   // EXPECT_EQ does not return on failure, so the copy is bounded by the smaller of the two sizes.
   std::memcpy(a.data, b.data(), std::min(b.size(), a.data_size()));
   return a;
}

inline jx::sha256 digest_of(const std::string& h) {
   const std::vector<char> b = unhex(h);
   // The bytes are the digest itself; nothing is hashed here.
   return jx::sha256(b.data(), b.size());
}

/// Every message's full text, oldest first, joined by newlines.
inline std::string all_text(const jx::exception& e) {
   std::string out;
   for (const auto& m : e.get_log()) out += m.get_message() + "\n";
   return out;
}

/// The first message's format of the jx exception that f throws.
template <typename F>
std::string first_format(F&& f) {
   const auto e = expect_throw<jx::exception>(std::forward<F>(f));
   return e.get_log().empty() ? std::string() : e.get_log().front().get_format();
}

inline std::string testdata(const std::string& rel) { return std::string(BRIVON_TESTDATA_DIR) + "/" + rel; }

inline bool read_file(const std::string& path, std::string& out) {
   // Binary mode keeps the bytes as stored. If the file cannot be opened, out keeps its old value.
   std::ifstream f(path, std::ios::binary);
   if (!f) return false;
   std::stringstream ss;
   ss << f.rdbuf();
   out = ss.str();
   return true;
}

}  // namespace keytest
