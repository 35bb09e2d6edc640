/*
 * Converts symbols between text such as 4,ABC and one 64-bit number that holds the precision in
 * its lowest byte and the letters above it, the first letter lowest. Text is trimmed, split at the
 * comma, packed by string_to_symbol and then checked by the symbol constructor through is_valid. A
 * symbol_code is that number without the precision byte, and its variant conversions go through
 * symbol to get the same checks.
 */
#include <korvo/chain/symbol.hpp>

#include "text_trim.hpp"

#include <jx/string.hpp>
#include <jx/variant_object.hpp>

#include <cstring>
#include <string_view>

namespace korvo::chain {

using detail::trim;

// Precision 4 with ABC gives 0x43424104. An empty string gives the precision alone. The range of
// the precision is left to the caller to check.
uint64_t string_to_symbol(uint8_t precision, const char* str) {
   try {
      const size_t len = std::strlen(str);
      uint64_t result = 0;
      for (size_t i = 0; i < len; ++i) {
         const char c = str[i];
         if (c < 'A' || c > 'Z')
            JX_THROW_EXCEPTION(symbol_type_exception, "invalid character in symbol name");
         // The eighth letter wraps onto the precision byte (and makes the symbol invalid).
         result |= static_cast<uint64_t>(static_cast<uint8_t>(c)) << ((8 * (i + 1)) % 64);
      }
      result |= precision;
      return result;
   }
   JX_CAPTURE_LOG_AND_RETHROW(("str", std::string(str)))
}

std::string symbol_code::to_string() const {
   std::string out;
   // The lowest byte comes first, so 0x434241 gives ABC; zero gives an empty string.
   for (uint64_t v = value; v != 0; v >>= 8)
      out.push_back(static_cast<char>(v & 0xff));
   return out;
}

symbol::symbol(uint64_t value) : m_value(value) {
   if (!is_valid())
      JX_THROW_EXCEPTION(symbol_type_exception, "invalid symbol: ${name}", ("name", name()));
}

symbol::symbol(uint8_t precision, const char* code) : m_value(string_to_symbol(precision, code)) {
   if (!is_valid())
      JX_THROW_EXCEPTION(symbol_type_exception, "invalid symbol: ${s}", ("s", std::string(code)));
}

bool symbol::is_valid() const {
   if (decimals() > max_precision)
      return false;
   // Letters must follow each other without a gap: a zero byte below a letter fails the range
   // test. With no letters at all the loop does not run and the symbol passes.
   for (uint64_t v = m_value >> 8; v != 0; v >>= 8) {
      const uint8_t c = static_cast<uint8_t>(v & 0xff);
      if (c < 'A' || c > 'Z')
         return false;
   }
   return true;
}

uint64_t symbol::precision() const {
   const uint8_t p = decimals();
   if (p > max_precision)
      JX_THROW_EXCEPTION(symbol_type_exception, "precision ${p} should be <= 18", ("p", p));
   uint64_t result = 1;
   // At most 18 rounds, so the result stays within 10^18 and fits 64 bits; 4 decimals give 10000.
   for (uint8_t i = 0; i < p; ++i)
      result *= 10;
   return result;
}

std::string symbol::name() const { return symbol_code{m_value >> 8}.to_string(); }

std::string symbol::to_string() const { return std::to_string(decimals()) + "," + name(); }

void symbol::reflector_init() const {
   const uint8_t p = decimals();
   // Tested ahead of is_valid, which refuses it too, so that the error names the precision.
   if (p > max_precision)
      JX_THROW_EXCEPTION(symbol_type_exception, "precision ${p} should be <= 18", ("p", p));
   if (!is_valid())
      JX_THROW_EXCEPTION(symbol_type_exception, "invalid symbol: ${name}", ("name", name()));
}

symbol symbol::from_string(const std::string& from) {
   try {
      const std::string_view s = trim(from);
      if (s.empty())
         JX_THROW_EXCEPTION(symbol_type_exception, "creating symbol from empty string");
      const size_t comma = s.find(',');
      if (comma == std::string_view::npos)
         JX_THROW_EXCEPTION(symbol_type_exception, "missing comma in symbol");
      const int64_t p = jx::to_int64(std::string(s.substr(0, comma)));
      // The range is checked on the wide number, since a cast to uint8_t would turn 260 into 4.
      if (p < 0 || p > max_precision)
         JX_THROW_EXCEPTION(symbol_type_exception, "precision ${p} should be <= 18", ("p", p));
      // The code ends at its first NUL character, if it holds one.
      const std::string code(s.substr(comma + 1));
      return symbol(string_to_symbol(static_cast<uint8_t>(p), code.c_str()));
   }
   JX_CAPTURE_LOG_AND_RETHROW(("from", from))
}

void to_variant(const symbol& s, jx::variant& v) { v = jx::variant(s.to_string()); }

void from_variant(const jx::variant& v, symbol& s) { s = symbol::from_string(v.get_string()); }

void to_variant(const symbol_code& c, jx::variant& v) {
   // Through the checked constructor: a code that is not all capital letters is refused.
   // The highest byte is shifted out.
   v = jx::variant(symbol(c.value << 8).name());
}

void from_variant(const jx::variant& v, symbol_code& c) {
   // Precision 0 leaves the low byte clear, so an eighth letter landing there, 65 or more, exceeds
   // 18 and is refused. A code thus has at most seven letters.
   c = symbol(0, v.get_string().c_str()).to_symbol_code();
}

}  // namespace korvo::chain
