#pragma once
// Checks that two byte strings (a file's contents, a log's bytes) are the same, or differ, whose
// failure says where they first differ with a short window of each side. GoogleTest's EXPECT_EQ
// of two strings prints both whole and, where they hold line ends, builds an edit diff of their
// lines: for two logs of some 30 MB that is gigabytes, and a real fault ends in the OOM killer,
// not in a message. These build a message bounded by the window, whatever the sizes compared.
//
//    EXPECT_TRUE(jx_test::same_bytes(read_file(log), before)) << log;
//    EXPECT_TRUE(jx_test::other_bytes(read_file(log), before)) << "the log was not changed";
//    EXPECT_TRUE(jx_test::same_file_bytes(copy, original));

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace jx_test {

namespace bytes_detail {

/// The bytes shown on each side of the first difference.
inline constexpr std::size_t window = 32;
/// Strings up to this size are shown whole as well: a short text reads better whole.
inline constexpr std::size_t shown_whole = 256;

/// The bytes of a string, a string view, a literal or a vector (or any contiguous range) of
/// one-byte elements, without a copy.
template <typename T>
std::string_view view_of(const T& v) {
   if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string_view(v);
   } else {
      static_assert(sizeof(*std::data(v)) == 1, "bytes are compared as one-byte elements");
      return std::string_view(reinterpret_cast<const char*>(std::data(v)), std::size(v));
   }
}

/// `bytes` as C text: printable ASCII as it is, every other byte escaped.
inline std::string escaped(std::string_view bytes) {
   std::string out;
   out.reserve(bytes.size() + 2);
   out += '"';
   for (const char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '\\' || c == '"') {
         out += '\\';
         out += ch;
      } else if (c == '\n') {
         out += "\\n";
      } else if (c >= 0x20 && c < 0x7f) {
         out += ch;
      } else {
         char hex[8];
         std::snprintf(hex, sizeof hex, "\\x%02x", c);
         out += hex;
      }
   }
   out += '"';
   return out;
}

/// Up to `window` bytes of `bytes` from `from`, escaped, with the range they are (`bytes` itself
/// starting at byte `base` of what is compared).
inline std::string window_at(std::string_view bytes, std::size_t from, std::size_t base = 0) {
   if (from >= bytes.size()) return "(ends at byte " + std::to_string(base + bytes.size()) + ")";
   const std::size_t n = std::min(window, bytes.size() - from);
   return "bytes " + std::to_string(base + from) + ".." + std::to_string(base + from + n - 1) + ": " +
          escaped(bytes.substr(from, n));
}

/// The offset of the first byte where `a` and `b` differ (the shorter's size where it is the
/// other's start; npos where they are the same).
inline std::size_t first_difference(std::string_view a, std::string_view b) {
   const std::size_t common = std::min(a.size(), b.size());
   const auto at = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
   const auto offset = static_cast<std::size_t>(at.first - a.begin());
   if (offset == common && a.size() == b.size()) return std::string_view::npos;
   return offset;
}

/// Where `a` (the left) and `b` (the right) first differ, with a window of each side from a
/// little before it.
inline std::string told_difference(std::string_view a, std::string_view b, std::size_t at) {
   std::string said = "the left holds " + std::to_string(a.size()) + " bytes, the right " + std::to_string(b.size()) +
                      "; they differ first at byte " + std::to_string(at);
   if (at == std::min(a.size(), b.size())) said += " (where the " + std::string(a.size() < b.size() ? "left" : "right") + " ends)";
   const std::size_t from = at > window / 2 ? at - window / 2 : 0;
   said += "\n  left  " + window_at(a, from) + "\n  right " + window_at(b, from);
   if (a.size() <= shown_whole && b.size() <= shown_whole)
      said += "\n  left whole:  " + escaped(a) + "\n  right whole: " + escaped(b);
   return said;
}

}  // namespace bytes_detail

/// Success where `left` and `right` hold the same bytes; otherwise a failure that tells their
/// sizes, the first byte where they differ and a window of each side there.
template <typename A, typename B>
::testing::AssertionResult same_bytes(const A& left, const B& right) {
   const std::string_view a = bytes_detail::view_of(left), b = bytes_detail::view_of(right);
   const std::size_t at = bytes_detail::first_difference(a, b);
   if (at == std::string_view::npos) return ::testing::AssertionSuccess();
   return ::testing::AssertionFailure() << bytes_detail::told_difference(a, b, at);
}

/// Success where `left` and `right` differ; otherwise a failure that tells their size and,
/// where they are short, their bytes.
template <typename A, typename B>
::testing::AssertionResult other_bytes(const A& left, const B& right) {
   const std::string_view a = bytes_detail::view_of(left), b = bytes_detail::view_of(right);
   if (bytes_detail::first_difference(a, b) != std::string_view::npos) return ::testing::AssertionSuccess();
   auto failure = ::testing::AssertionFailure() << "both hold the same " << a.size() << " bytes";
   if (a.size() <= bytes_detail::shown_whole) failure << ": " << bytes_detail::escaped(a);
   return failure;
}

/// Whether `bytes` holds `part` anywhere. One search by the C library's memmem: a string's find
/// of a long part (a block of a megabyte among a file's bytes) compares it again at every place
/// its first byte stands, which under AddressSanitizer's checks of each comparison takes most of
/// a test's time.
template <typename A, typename B>
bool holds_bytes(const A& bytes, const B& part) {
   const std::string_view a = bytes_detail::view_of(bytes), b = bytes_detail::view_of(part);
   return b.empty() || ::memmem(a.data(), a.size(), b.data(), b.size()) != nullptr;
}

/// Success where the files `left` and `right` hold the same bytes, read a block at a time;
/// otherwise a failure that names them and tells where they first differ, as same_bytes does.
inline ::testing::AssertionResult same_file_bytes(const std::filesystem::path& left,
                                                  const std::filesystem::path& right) {
   std::ifstream a(left, std::ios::binary), b(right, std::ios::binary);
   if (!a) return ::testing::AssertionFailure() << left << " cannot be read";
   if (!b) return ::testing::AssertionFailure() << right << " cannot be read";
   constexpr std::size_t block = std::size_t(1) << 16;
   std::vector<char> x(block), y(block);
   std::size_t at = 0;
   for (;;) {
      a.read(x.data(), block);
      b.read(y.data(), block);
      const auto n = static_cast<std::size_t>(a.gcount()), m = static_cast<std::size_t>(b.gcount());
      const std::string_view p(x.data(), n), q(y.data(), m);
      if (a.bad() || b.bad()) return ::testing::AssertionFailure() << "a read of " << left << " or " << right << " failed";
      if (const std::size_t d = bytes_detail::first_difference(p, q); d != std::string_view::npos) {
         std::error_code ec;
         const auto size_a = std::filesystem::file_size(left, ec), size_b = std::filesystem::file_size(right, ec);
         const std::size_t from = d > bytes_detail::window / 2 ? d - bytes_detail::window / 2 : 0;
         return ::testing::AssertionFailure()
                << left << " (" << size_a << " bytes) and " << right << " (" << size_b << " bytes) differ first at byte "
                << at + d << "\n  left  " << bytes_detail::window_at(p, from, at) << "\n  right "
                << bytes_detail::window_at(q, from, at);
      }
      if (n < block) return ::testing::AssertionSuccess();
      at += n;
   }
}

}  // namespace jx_test
