/*
 * Validates, searches, repairs and converts UTF-8 text. The checks and the pruning share one
 * scanner, which decodes sequence by sequence and stops at the first malformed byte or the first
 * code point inside a given range; they differ in the range they pass and in what they do at the
 * stop. The wide-string conversions use the utf8 library instead, whose checked functions throw on
 * invalid input.
 */
#include <jx/utf8.hpp>

#include <jx/crypto/hex_pairs.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <utf8.h>

#include <iterator>

namespace jx {

namespace {

// Lies outside Unicode, so a stop at a malformed byte can be told from a stop at a character in
// the range.
constexpr uint32_t no_code_point = 0xFFFFFFFF;

// Length of the well-formed sequence at p (1 to 4) with its code point in cp, or 0 when the
// byte at p cannot start a well-formed sequence there (RFC 3629).
inline size_t next_sequence(const unsigned char* p, const unsigned char* end, uint32_t& cp) {
   const unsigned char lead = *p;
   if (lead < 0x80) {
      cp = lead;
      return 1;
   }
   size_t len;
   uint32_t min_cp;
   if ((lead & 0xE0) == 0xC0) {
      len = 2;
      min_cp = 0x80;
      cp = lead & 0x1F;
   } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
      min_cp = 0x800;
      cp = lead & 0x0F;
   } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
      min_cp = 0x10000;
      cp = lead & 0x07;
   } else {
      return 0;
   }
   // Tested before the continuation bytes are read, so a sequence cut off by the end of the buffer
   // counts as malformed.
   if (static_cast<size_t>(end - p) < len)
      return 0;
   for (size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80)
         return 0;
      cp = (cp << 6) | (p[i] & 0x3F);
   }
   // Rejects overlong forms, surrogates and values past the Unicode limit: C0 80 decodes to 0,
   // below its minimum of 0x80, and ED A0 80 decodes to 0xD800.
   if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return 0;
   return len;
}

// First malformed sequence or first character in [first, second]; an empty range when
// first > second.
std::pair<const char*, uint32_t> scan(const char* begin, const char* end, uint32_t first, uint32_t second) {
   auto p = reinterpret_cast<const unsigned char*>(begin);
   const auto e = reinterpret_cast<const unsigned char*>(end);
   while (p < e) {
      // Runs of ASCII are the common case.
      if (*p < 0x80 && (first > 0x7F || *p < first || *p > second)) {
         ++p;
         continue;
      }
      uint32_t cp = 0;
      const size_t len = next_sequence(p, e, cp);
      if (len == 0)
         return {reinterpret_cast<const char*>(p), no_code_point};
      if (cp >= first && cp <= second)
         return {reinterpret_cast<const char*>(p), cp};
      p += len;
   }
   // A returned pointer equal to end is how callers learn that nothing was found.
   return {end, no_code_point};
}

} // namespace

bool is_utf8(const std::string& str) {
   const char* end = str.data() + str.size();
   // The range 1 to 0 is empty, so only malformed bytes can stop the scan.
   return scan(str.data(), end, 1, 0).first == end;
}

std::pair<const char*, uint32_t> find_invalid(const char* begin, const char* end,
                                              const std::pair<uint32_t, uint32_t>& invalid_range) {
   // A reversed range would silently switch the character search off.
   JX_ASSERT(invalid_range.first <= invalid_range.second);
   return scan(begin, end, invalid_range.first, invalid_range.second);
}

bool is_valid_utf8(const std::string_view& str) {
   const char* end = str.data() + str.size();
   return scan(str.data(), end, c1_control_range.first, c1_control_range.second).first == end;
}

std::string prune_invalid_utf8(const std::string_view& str) {
   const char* pos = str.data();
   const char* const end = pos + str.size();
   auto [bad, cp] = scan(pos, end, c1_control_range.first, c1_control_range.second);
   if (bad == end)
      return std::string(str);

   std::string result;
   result.reserve(str.size() + 6);
   for (;;) {
      result.append(pos, bad);
      if (bad == end)
         break;
      if (cp != no_code_point) {
         result += "\\u00";
         result.append(hex_pair(static_cast<unsigned char>(cp & 0xFF)), 2);
      }
      // A C1 control's second byte is a stray continuation byte on the next search.
      pos = bad + 1;
      std::tie(bad, cp) = scan(pos, end, c1_control_range.first, c1_control_range.second);
   }
   return result;
}

void decodeUtf8(const std::string& input, std::wstring* storage) {
   // Appends to what storage already holds; if utf8::next throws, the characters decoded so far
   // stay there.
   JX_ASSERT(storage != nullptr);
   auto out = std::back_inserter(*storage);
   auto it = input.begin();
   const auto end = input.end();
   while (it < end)
      *out++ = static_cast<wchar_t>(utf8::next(it, end));
}

void encodeUtf8(const std::wstring& input, std::string* storage) {
   JX_ASSERT(storage != nullptr);
   auto out = std::back_inserter(*storage);
   for (wchar_t c : input)
      out = utf8::append(static_cast<uint32_t>(c), out);
}

} // namespace jx
