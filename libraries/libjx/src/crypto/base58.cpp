// Base58 over plain byte arithmetic. The inputs are short (key and signature payloads),
// so the quadratic schoolbook conversion is fast and needs no big-number library.
#include "key_checks.hpp"

#include <jx/crypto/base58.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr const char* pszBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

struct digit_table {
   int8_t v[256];
   constexpr digit_table() : v{} {
      for (int i = 0; i < 256; ++i) v[i] = -1;
      for (int i = 0; i < 58; ++i) v[static_cast<unsigned char>(pszBase58[i])] = static_cast<int8_t>(i);
   }
};
constexpr digit_table digits;

/// White space as the C library classifies it in the default locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string EncodeBase58(const unsigned char* pbegin, const unsigned char* pend,
                         const jx::optional_delegate<void()>& yield) {
   const size_t n = static_cast<size_t>(pend - pbegin);
   size_t zeros = 0;
   while (zeros < n && pbegin[zeros] == 0) ++zeros;

   // Digits of the value, least significant first, in base 58.
   std::vector<unsigned char> b58(n * 138 / 100 + 1);
   if (yield) yield();
   size_t used = 0;
   if (yield) yield();
   for (size_t i = zeros; i < n; ++i) {
      uint32_t carry = pbegin[i];
      size_t j = 0;
      for (; j < used || carry != 0; ++j) {
         carry += static_cast<uint32_t>(b58[j]) << 8;
         b58[j] = static_cast<unsigned char>(carry % 58);
         carry /= 58;
      }
      used = j;
   }

   std::string str;
   str.reserve(n * 138 / 100 + 1);
   for (size_t j = 0; j < used; ++j) {
      if (yield) yield();
      str += pszBase58[b58[j]];
   }
   str.append(zeros, '1');
   // The digits may spell a secret (wallet-import text).
   OPENSSL_cleanse(b58.data(), b58.size());
   if (yield) yield();
   std::reverse(str.begin(), str.end());
   if (yield) yield();
   return str;
}

bool DecodeBase58(const char* psz, std::vector<unsigned char>& vch) {
   vch.clear();
   while (*psz && is_space(*psz)) ++psz;
   const char* start = psz;
   size_t ones = 0;
   while (start[ones] == '1') ++ones;

   const size_t text_len = std::strlen(psz);
   std::vector<unsigned char> value(text_len * 733 / 1000 + 1);  // big-endian, filled from the back
   size_t used = 0;
   for (; *psz; ++psz) {
      const int d = digits.v[static_cast<unsigned char>(*psz)];
      if (d < 0) {
         while (is_space(*psz)) ++psz;
         if (*psz != 0) {
            OPENSSL_cleanse(value.data(), value.size());
            return false;
         }
         break;
      }
      uint32_t carry = static_cast<uint32_t>(d);
      size_t j = 0;
      for (; j < used || carry != 0; ++j) {
         unsigned char& b = value[value.size() - 1 - j];
         carry += 58u * b;
         b = static_cast<unsigned char>(carry & 0xff);
         carry >>= 8;
      }
      used = j;
   }
   vch.assign(ones, 0);
   vch.insert(vch.end(), value.end() - static_cast<std::ptrdiff_t>(used), value.end());
   OPENSSL_cleanse(value.data(), value.size());
   return true;
}

namespace jx {

std::string to_base58(const char* d, size_t s, const jx::optional_delegate<void()>& yield) {
   const auto* p = reinterpret_cast<const unsigned char*>(d);
   return EncodeBase58(p, p + s, yield);
}

std::string to_base58(const std::vector<char>& data, const jx::optional_delegate<void()>& yield) {
   if (data.empty()) return std::string();
   return to_base58(data.data(), data.size(), yield);
}

namespace {
std::vector<char> decode(const std::string& base58_str, bool show_text) {
   std::vector<unsigned char> out;
   if (!DecodeBase58(base58_str.c_str(), out)) {
      if (show_text)
         JX_THROW_EXCEPTION(parse_error_exception, "Unable to decode base58 string ${base58_str}",
                            ("base58_str", base58_str));
      JX_THROW_EXCEPTION(parse_error_exception, "Unable to decode base58 string ${base58_str}");
   }
   std::vector<char> r(out.begin(), out.end());
   OPENSSL_cleanse(out.data(), out.size());
   return r;
}
}  // namespace

std::vector<char> from_base58(const std::string& base58_str) { return decode(base58_str, true); }

size_t from_base58(const std::string& base58_str, char* out_data, size_t out_data_len) {
   std::vector<char> out = decode(base58_str, true);
   JX_KEY_ASSERT(out.size() <= out_data_len, "out.size() <= out_data_len");
   if (!out.empty()) std::memcpy(out_data, out.data(), out.size());
   return out.size();
}

namespace detail {
std::vector<char> from_base58_secret(const std::string& base58_str) { return decode(base58_str, false); }
}  // namespace detail

}  // namespace jx
