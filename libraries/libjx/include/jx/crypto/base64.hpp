#pragma once
// Base64 (RFC 4648) in the standard alphabet with padding and the URL-safe alphabet without.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace jx {
namespace detail {

/// Row 0: standard alphabet, row 1: URL-safe alphabet.
inline constexpr const char* to_base64_chars[2] = {
   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"};

/// Marks a byte outside the alphabet in from_base64_chars.
inline constexpr unsigned char base64_no_char = 0x40;

inline constexpr std::array<std::array<unsigned char, 256>, 2> from_base64_chars = [] {
   std::array<std::array<unsigned char, 256>, 2> t{};
   for (size_t row = 0; row < 2; ++row) {
      t[row].fill(base64_no_char);
      for (unsigned char v = 0; v < 64; ++v)
         t[row][static_cast<unsigned char>(to_base64_chars[row][v])] = v;
   }
   return t;
}();

/// Fails the assertion "false: encountered non-base64 character" (jx::assert_exception).
[[noreturn]] void throw_non_base64_character();

/// The 6-bit value of one character of the selected alphabet; others fail the assertion.
inline unsigned char pos_of_char(unsigned char chr, bool url) {
   const unsigned char v = from_base64_chars[url ? 1 : 0][chr];
   if (v == base64_no_char)
      throw_non_base64_character();
   return v;
}

/// Decodes Base64 text. With remove_linebreaks, line feeds (0x0A only) are dropped first.
/// A '=' that starts a group ends the text; a '=' in the third or fourth place ends its group
/// and decoding goes on with the next group. A last group of a single character throws
/// std::out_of_range; characters outside the alphabet fail the assertion.
template <typename RetString, typename String>
RetString decode(const String& encoded, bool remove_linebreaks, bool url) {
   if (encoded.empty())
      return RetString();
   if (remove_linebreaks) {
      String copy;
      copy.reserve(encoded.size());
      for (auto c : encoded)
         if (c != '\n')
            copy.push_back(c);
      return decode<RetString, String>(copy, false, url);
   }
   const size_t length = encoded.size();
   RetString ret;
   ret.reserve(length / 4 * 3);
   for (size_t pos = 0; pos < length; pos += 4) {
      if (encoded[pos] == '=')
         break;
      const unsigned char w = pos_of_char(static_cast<unsigned char>(encoded[pos]), url);
      const unsigned char x = pos_of_char(static_cast<unsigned char>(encoded.at(pos + 1)), url);
      ret.push_back(static_cast<typename RetString::value_type>(static_cast<unsigned char>((w << 2) | (x >> 4))));
      if (length - pos > 2 && encoded[pos + 2] != '=') {
         const unsigned char y = pos_of_char(static_cast<unsigned char>(encoded[pos + 2]), url);
         ret.push_back(static_cast<typename RetString::value_type>(static_cast<unsigned char>(((x & 15) << 4) | (y >> 2))));
         if (length - pos > 3 && encoded[pos + 3] != '=') {
            const unsigned char z = pos_of_char(static_cast<unsigned char>(encoded[pos + 3]), url);
            ret.push_back(static_cast<typename RetString::value_type>(static_cast<unsigned char>(((y & 3) << 6) | z)));
         }
      }
   }
   return ret;
}

} // namespace detail

/// Base64 text of the bytes; `url` selects the URL-safe alphabet and drops the padding.
template <typename String = std::string>
String base64_encode(const unsigned char* bytes, size_t len, bool url = false) {
   const char* chars = detail::to_base64_chars[url ? 1 : 0];
   String ret;
   ret.reserve((len / 3 + (len % 3 != 0)) * 4);
   size_t i = 0;
   for (; len - i >= 3; i += 3) {
      const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
      ret.push_back(chars[b0 >> 2]);
      ret.push_back(chars[((b0 & 3) << 4) | (b1 >> 4)]);
      ret.push_back(chars[((b1 & 15) << 2) | (b2 >> 6)]);
      ret.push_back(chars[b2 & 63]);
   }
   if (len - i == 2) {
      const unsigned b0 = bytes[i], b1 = bytes[i + 1];
      ret.push_back(chars[b0 >> 2]);
      ret.push_back(chars[((b0 & 3) << 4) | (b1 >> 4)]);
      ret.push_back(chars[(b1 & 15) << 2]);
      if (!url)
         ret.push_back('=');
   } else if (len - i == 1) {
      const unsigned b0 = bytes[i];
      ret.push_back(chars[b0 >> 2]);
      ret.push_back(chars[(b0 & 3) << 4]);
      if (!url) {
         ret.push_back('=');
         ret.push_back('=');
      }
   }
   return ret;
}

/// Standard alphabet with padding.
inline std::string base64_encode(std::string_view bytes) {
   return base64_encode<std::string>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false);
}
/// URL-safe alphabet without padding.
inline std::string base64url_encode(std::string_view bytes) {
   return base64_encode<std::string>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), true);
}
/// Standard alphabet, line feeds kept (a line feed is then an error).
inline std::vector<char> base64_decode(const std::string& text) {
   return detail::decode<std::vector<char>, std::string>(text, false, false);
}
/// URL-safe alphabet.
inline std::vector<char> base64url_decode(const std::string& text) {
   return detail::decode<std::vector<char>, std::string>(text, false, true);
}

} // namespace jx
