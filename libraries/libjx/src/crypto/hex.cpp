/*
 * Converts between bytes and hex text, reading digits of either case and throwing on any other
 * character.
 */
#include <jx/crypto/hex.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

namespace jx {

uint8_t from_hex(char c) {
   if (c >= '0' && c <= '9')
      return static_cast<uint8_t>(c - '0');
   if (c >= 'a' && c <= 'f')
      return static_cast<uint8_t>(c - 'a' + 10);
   if (c >= 'A' && c <= 'F')
      return static_cast<uint8_t>(c - 'A' + 10);
   JX_THROW_EXCEPTION(exception, "Invalid hex character '${c}'", ("c", std::string(1, c)));
}

std::string to_hex(const char* data, uint32_t size) {
   // Widened before doubling, so a size of 2^31 or more does not wrap in 32 bits.
   std::string r(size_t(size) * 2, '\0');
   write_hex(r.data(), data, size);
   return r;
}

std::string to_hex(const std::vector<char>& data) {
   return to_hex(data.data(), static_cast<uint32_t>(data.size()));
}

// Returns the number of bytes written. Reading stops once out is full, leaving further text
// unchecked.
size_t from_hex(const std::string& text, char* out, size_t out_size) {
   if (text.empty() || out_size == 0)
      return 0;
   size_t i = 0;
   for (;;) {
      const uint8_t h = from_hex(text[2 * i]);
      out[i] = static_cast<char>(h << 4);
      // An odd last digit becomes a high nibble: "abc" gives 0xab, 0xc0 and returns 2.
      if (text.size() - 2 * i == 1)
         return i + 1;
      out[i] = static_cast<char>((h << 4) | from_hex(text[2 * i + 1]));
      ++i;
      if (text.size() - 2 * i == 0 || i == out_size)
         return i;
   }
}

} // namespace jx
