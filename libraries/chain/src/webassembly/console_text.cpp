/*
 * Turns the values a contract prints into text. Integers are written in decimal, with 128-bit ones
 * converted digit by digit as the standard library has no to_string for them; floats go through
 * snprintf in scientific notation, and bytes become hex.
 */
#include <korvo/chain/webassembly/console_text.hpp>

#include <jx/crypto/hex_pairs.hpp>

#include <softfloat/softfloat.hpp>

#include <bit>
#include <cstdio>
#include <cstring>

namespace korvo::chain::webassembly::console_text {

std::string of_int64(int64_t v) { return std::to_string(v); }
std::string of_uint64(uint64_t v) { return std::to_string(v); }

std::string of_uint128(unsigned __int128 v) {
   if (v == 0)
      return "0";
   // The largest value, 2^128 - 1, has 39 digits, so 40 are enough. They are produced from the
   // last digit to the first and then read backwards.
   char digits[40];
   int n = 0;
   while (v != 0) {
      digits[n++] = char('0' + int(v % 10));
      v /= 10;
   }
   std::string out;
   while (n > 0)
      out.push_back(digits[--n]);
   return out;
}

std::string of_int128(__int128 v) {
   // Negating after the cast keeps the smallest value correct, whose magnitude does not fit the
   // signed type.
   if (v < 0)
      return "-" + of_uint128(0 - static_cast<unsigned __int128>(v));
   return of_uint128(static_cast<unsigned __int128>(v));
}

namespace {
// snprintf formats in the classic "C" locale unless the program changed it, which it never does.
template <typename T>
std::string scientific(const char* format, T v) {
   char buf[64];
   int n = std::snprintf(buf, sizeof(buf), format, v);
   return std::string(buf, n > 0 ? std::size_t(n) : 0);
}
} // namespace

std::string of_float32(float32_t v) { return scientific("%.6e", double(std::bit_cast<float>(v.v))); }
std::string of_float64(float64_t v) { return scientific("%.15e", std::bit_cast<double>(v.v)); }

std::string of_float128(const float128_t& v) {
   extFloat80_t x;
   f128M_to_extF80M(&v, &x);
   long double ld = 0;
   static_assert(sizeof(long double) >= 10);
   // The binary128 value was first narrowed to the x87 80-bit format. Its eight significand bytes
   // come first and the two with sign and exponent follow, so this layout holds only where long
   // double is that format.
   std::memcpy(&ld, &x.signif, 8);
   std::memcpy(reinterpret_cast<char*>(&ld) + 8, &x.signExp, 2);
   return scientific("%.18Le", ld);
}

std::string of_name(name n) { return n.to_string(); }

std::string of_bytes_hex(std::span<const char> bytes) {
   std::string out;
   jx::append_hex(out, bytes.data(), bytes.size());
   return out;
}

} // namespace korvo::chain::webassembly::console_text
