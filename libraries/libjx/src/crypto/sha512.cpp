#include <jx/crypto/sha512.hpp>

#include "digest_support.hpp"
#include "legacy_digest.hpp"

#include <jx/crypto/hex.hpp>
#include <jx/crypto/sha256.hpp> // detail::shift_l
#include <jx/variant.hpp>

#include <openssl/crypto.h>

#include <cstring>
#include <iterator>

namespace jx {

// ---- encoder ---------------------------------------------------------------------------------

sha512::encoder::encoder() {
   reset();
}

sha512::encoder::~encoder() {
   OPENSSL_cleanse(state_, sizeof(state_));
}

void sha512::encoder::write(const char* data, size_t size) {
   detail::legacy_digest::sha512_update(state_, data, size);
}

sha512 sha512::encoder::result() {
   sha512 digest;
   detail::legacy_digest::sha512_final(state_, reinterpret_cast<unsigned char*>(digest._hash));
   // What was hashed may be secret; leave nothing of it behind.
   reset();
   return digest;
}

void sha512::encoder::reset() {
   OPENSSL_cleanse(state_, sizeof(state_));
   detail::legacy_digest::sha512_init(state_);
}

// ---- digest value ----------------------------------------------------------------------------

sha512::sha512(const std::string& hex_text) {
   detail::digest_from_hex(hex_text, reinterpret_cast<char*>(_hash), data_size());
}

std::string sha512::str() const {
   return to_hex(data(), static_cast<uint32_t>(data_size()));
}

sha512::operator std::string() const {
   return str();
}

sha512 sha512::hash(const char* data, size_t size) {
   encoder e;
   e.write(data, size);
   return e.result();
}

sha512 sha512::hash(const std::string& text) {
   return hash(text.data(), text.size());
}

sha512 operator^(const sha512& a, const sha512& b) noexcept {
   sha512 r;
   for (size_t i = 0; i < std::size(r._hash); ++i)
      r._hash[i] = a._hash[i] ^ b._hash[i];
   return r;
}

sha512 operator<<(const sha512& a, uint32_t bits) {
   sha512 r;
   detail::shift_l(a.data(), reinterpret_cast<char*>(r._hash), sha512::data_size(), bits);
   return r;
}

bool operator<(const sha512& a, const sha512& b) noexcept {
   return detail::digest_compare(a._hash, b._hash, sha512::data_size()) < 0;
}
bool operator>(const sha512& a, const sha512& b) noexcept {
   return detail::digest_compare(a._hash, b._hash, sha512::data_size()) > 0;
}
bool operator>=(const sha512& a, const sha512& b) noexcept {
   return detail::digest_compare(a._hash, b._hash, sha512::data_size()) >= 0;
}
bool operator==(const sha512& a, const sha512& b) noexcept {
   return detail::digest_compare(a._hash, b._hash, sha512::data_size()) == 0;
}
bool operator!=(const sha512& a, const sha512& b) noexcept {
   return !(a == b);
}

void to_variant(const sha512& digest, variant& v) {
   detail::digest_to_variant(digest.data(), sha512::data_size(), v);
}

void from_variant(const variant& v, sha512& digest) {
   detail::digest_from_variant(v, reinterpret_cast<char*>(digest._hash), sha512::data_size());
}

} // namespace jx
