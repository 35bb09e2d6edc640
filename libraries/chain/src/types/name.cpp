// Conversions between names and their text.
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/name.hpp>

#include <jx/variant.hpp>

#include <ostream>
#include <jx/variant_object.hpp>

namespace korvo::chain {

void name::set(std::string_view str) {
   const std::string text(str);
   if (str.size() > 13)
      JX_THROW_EXCEPTION(name_type_exception, "Name is longer than 13 characters (${name}) ", ("name", text));
   value = string_to_uint64_t(str);
   // The round trip is the whole validity rule: characters outside the alphabet, a 13th
   // character after 'j' and trailing dots all change the text.
   const std::string normalized = to_string();
   if (normalized != text)
      JX_THROW_EXCEPTION(name_type_exception, "Name not properly normalized (name: ${name}, normalized: ${normalized}) ",
                         ("name", text)("normalized", normalized));
}

std::string name::to_string() const {
   static constexpr char charmap[] = ".12345abcdefghijklmnopqrstuvwxyz";
   std::string str(13, '.');
   for (unsigned k = 1; k <= 12; ++k) str[k - 1] = charmap[(value >> (64 - 5 * k)) & 0x1f];
   str[12] = charmap[value & 0x0f];
   const auto last = str.find_last_not_of('.');
   str.resize(last == std::string::npos ? 0 : last + 1);
   return str;
}

}  // namespace korvo::chain

namespace jx {

void to_variant(const korvo::chain::name& n, jx::variant& v) { v = jx::variant(n.to_string()); }

void from_variant(const jx::variant& v, korvo::chain::name& n) { n.set(v.get_string()); }

}  // namespace jx

namespace korvo::chain {

std::ostream& operator<<(std::ostream& out, const name& n) { return out << n.to_string(); }

}  // namespace korvo::chain
