#pragma once
// The one writer of bytes as lower-case hexadecimal text that the whole tree shares (jx::to_hex,
// the digests' text, the JSON and message escapes, the console's printhex, bls12-381's and
// bn256's own text): two digits a byte, high nibble first, written in place into room the
// caller made. Sixteen bytes at a time with SSE2 where the build has it, and the table of the
// 256 digit pairs for the rest, so that a byte costs a few instructions, whatever the loop's
// place in the code.
//
// Header-only and standalone (the standard library alone): the libraries that link nothing else
// of jx (bls12-381, bn256) include it too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jx {

/// The two digits of every byte value, byte b's at [2 * b, 2 * b + 2).
inline constexpr std::array<char, 512> hex_pairs = [] {
   constexpr char digits[] = "0123456789abcdef";
   std::array<char, 512> t{};
   for (size_t b = 0; b < 256; ++b) {
      t[2 * b] = digits[b >> 4];
      t[2 * b + 1] = digits[b & 0xF];
   }
   return t;
}();

/// The two digits of byte `b`: two characters, not a terminated text.
inline const char* hex_pair(unsigned char b) noexcept { return hex_pairs.data() + 2 * size_t(b); }

/// Writes the `size` bytes at `data` as 2 * `size` digits from `out` on; returns where they end.
inline char* write_hex(char* out, const void* data, size_t size) noexcept {
   const auto* p = static_cast<const unsigned char*>(data);
#if defined(__SSE2__)
   const __m128i low_nibble = _mm_set1_epi8(0x0F);
   const __m128i nine = _mm_set1_epi8(9);
   const __m128i zero_digit = _mm_set1_epi8('0');
   const __m128i past_nine = _mm_set1_epi8('a' - '0' - 10);
   for (; size >= 16; size -= 16, p += 16, out += 32) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble);
      const __m128i lo = _mm_and_si128(v, low_nibble);
      // Each byte's high nibble before its low one, then the nibbles as digits: '0' + n, and
      // 'a' - 10 + n above nine.
      __m128i first = _mm_unpacklo_epi8(hi, lo);
      __m128i second = _mm_unpackhi_epi8(hi, lo);
      first = _mm_add_epi8(_mm_add_epi8(first, zero_digit), _mm_and_si128(_mm_cmpgt_epi8(first, nine), past_nine));
      second = _mm_add_epi8(_mm_add_epi8(second, zero_digit), _mm_and_si128(_mm_cmpgt_epi8(second, nine), past_nine));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), second);
   }
#endif
   for (; size > 0; --size, ++p, out += 2) std::memcpy(out, hex_pair(*p), 2);
   return out;
}

/// Appends the `size` bytes at `data` to `text` as digits (see write_hex).
inline void append_hex(std::string& text, const void* data, size_t size) {
   const size_t at = text.size();
   text.resize(at + 2 * size);
   write_hex(text.data() + at, data, size);
}

} // namespace jx
