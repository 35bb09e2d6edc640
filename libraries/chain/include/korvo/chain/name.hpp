#pragma once
// korvo::chain::name: an identifier of up to 13 characters from ".12345a-z" packed into
// one 64-bit value; names compare, sort and pack as that value.
#include <iosfwd>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jx {
class variant;
}

namespace korvo::chain {

/// Alphabet index of a character: a-z 6..31, 1-5 1..5, anything else 0.
constexpr uint64_t char_to_symbol(char c) {
   if (c >= 'a' && c <= 'z') return static_cast<uint64_t>(c - 'a') + 6;
   if (c >= '1' && c <= '5') return static_cast<uint64_t>(c - '1') + 1;
   return 0;
}

/// The value of a name's text without the normalization check (for built-in constants).
constexpr uint64_t string_to_uint64_t(std::string_view str) {
   uint64_t n = 0;
   size_t i = 0;
   for (; i < str.size() && i < 12; ++i) n |= (char_to_symbol(str[i]) & 0x1f) << (64 - 5 * (i + 1));
   if (i < str.size() && i == 12) n |= char_to_symbol(str[12]) & 0x0f;
   return n;
}

struct name {
   uint64_t value = 0;

   constexpr name() = default;
   constexpr explicit name(uint64_t v) : value(v) {}
   /// Runs set(); a text that is not exactly a name's text throws name_type_exception.
   explicit name(std::string_view str) { set(str); }

   void set(std::string_view str);
   std::string to_string() const;
   constexpr uint64_t to_uint64_t() const { return value; }
   constexpr bool empty() const { return value == 0; }
   constexpr explicit operator bool() const { return value != 0; }

   friend constexpr auto operator<=>(const name& a, const name& b) = default;
   friend constexpr bool operator==(const name& a, const name& b) = default;
};

/// Writes the name's text form (the empty text for the empty name).
std::ostream& operator<<(std::ostream& out, const name& n);

}  // namespace korvo::chain

namespace jx {
void to_variant(const korvo::chain::name& n, jx::variant& v);
/// Takes the value's string (a non-string fails there) and runs set().
void from_variant(const jx::variant& v, korvo::chain::name& n);
}  // namespace jx

JX_REFLECT(korvo::chain::name, (value))
