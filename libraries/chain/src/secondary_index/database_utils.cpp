// Dynamic-value forms of the floating-point keys.

#include <korvo/chain/database_utils.hpp>

#include <jx/crypto/hex.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>

#include <cstring>
#include <string>

namespace jx {

void to_variant(const float64_t& key, variant& v) {
   double d;
   // Copies the bit pattern, since key.v holds the raw bits of the number; a plain assignment
   // would convert its value instead.
   std::memcpy(&d, &key.v, sizeof(d));
   v = variant(d);
}

void from_variant(const variant& v, float64_t& key) {
   const double d = v.as_double();
   std::memcpy(&key.v, &d, sizeof(d));
}

void to_variant(const float128_t& key, variant& v) {
   std::string text = "0x";
   // The bytes are written in memory order, so 16 bytes give 34 characters with the prefix.
   jx::append_hex(text, key.v, sizeof(float128_t));
   v = variant(std::move(text));
}

void from_variant(const variant& v, float128_t& key) {
   const std::string s = v.as_string();
   float128_t temp;
   // The exact length is required, so shortened hex is refused. The key is assigned last and keeps
   // its old value on failure.
   JX_ASSERT(s.size() == 2 + 2 * sizeof(temp) && s.find("0x") == 0, "Failure in converting hex data into a float128_t");
   char bytes[sizeof(temp)];
   jx::from_hex(s.substr(2), bytes, sizeof(bytes));
   std::memcpy(temp.v, bytes, sizeof(bytes));
   key = temp;
}

}  // namespace jx
