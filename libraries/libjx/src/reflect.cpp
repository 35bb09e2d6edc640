/*
 * Reads an optionally signed decimal number into an int64; on failure (empty text, a lone sign, a
 * foreign character, a value out of range) out is left untouched.
 */
#include <jx/reflect/variant.hpp>

namespace jx::detail {

bool parse_enum_number(std::string_view text, int64_t& out) {
   size_t pos      = 0;
   bool   negative = false;
   if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      pos      = 1;
   }
   if (pos == text.size())
      return false;
   // The magnitude may reach 2^63 for a negative number.
   const uint64_t limit     = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
   uint64_t       magnitude = 0;
   for (; pos < text.size(); ++pos) {
      const char c = text[pos];
      if (c < '0' || c > '9')
         return false;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, so magnitude cannot wrap: for a positive number,
      // 922337203685477580 may take the digit 7 but not 8.
      if (magnitude > (limit - digit) / 10)
         return false;
      magnitude = magnitude * 10 + digit;
   }
   out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
   return true;
}

} // namespace jx::detail
