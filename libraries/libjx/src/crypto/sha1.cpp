#include <jx/crypto/sha1.hpp>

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

sha1::encoder::encoder() {
   reset();
}

sha1::encoder::~encoder() {
   OPENSSL_cleanse(state_, sizeof(state_));
}

void sha1::encoder::write(const char* data, size_t size) {
   detail::legacy_digest::sha1_update(state_, data, size);
}

sha1 sha1::encoder::result() {
   sha1 digest;
   detail::legacy_digest::sha1_final(state_, reinterpret_cast<unsigned char*>(digest._hash));
   // What was hashed may be secret; leave nothing of it behind.
   reset();
   return digest;
}

void sha1::encoder::reset() {
   OPENSSL_cleanse(state_, sizeof(state_));
   detail::legacy_digest::sha1_init(state_);
}

// ---- digest value ----------------------------------------------------------------------------

sha1::sha1(const std::string& hex_text) {
   detail::digest_from_hex(hex_text, reinterpret_cast<char*>(_hash), data_size());
}

std::string sha1::str() const {
   return to_hex(data(), static_cast<uint32_t>(data_size()));
}

sha1::operator std::string() const {
   return str();
}

sha1 sha1::hash(const char* data, size_t size) {
   encoder e;
   e.write(data, size);
   return e.result();
}

sha1 sha1::hash(const std::string& text) {
   return hash(text.data(), text.size());
}

sha1 operator^(const sha1& a, const sha1& b) noexcept {
   sha1 r;
   for (size_t i = 0; i < std::size(r._hash); ++i)
      r._hash[i] = a._hash[i] ^ b._hash[i];
   return r;
}

sha1 operator<<(const sha1& a, uint32_t bits) {
   sha1 r;
   detail::shift_l(a.data(), reinterpret_cast<char*>(r._hash), sha1::data_size(), bits);
   return r;
}

bool operator<(const sha1& a, const sha1& b) noexcept {
   return detail::digest_compare(a._hash, b._hash, sha1::data_size()) < 0;
}
bool operator>(const sha1& a, const sha1& b) noexcept {
   return detail::digest_compare(a._hash, b._hash, sha1::data_size()) > 0;
}
bool operator>=(const sha1& a, const sha1& b) noexcept {
   return detail::digest_compare(a._hash, b._hash, sha1::data_size()) >= 0;
}
bool operator==(const sha1& a, const sha1& b) noexcept {
   return detail::digest_compare(a._hash, b._hash, sha1::data_size()) == 0;
}
bool operator!=(const sha1& a, const sha1& b) noexcept {
   return !(a == b);
}

void to_variant(const sha1& digest, variant& v) {
   detail::digest_to_variant(digest.data(), sha1::data_size(), v);
}

void from_variant(const variant& v, sha1& digest) {
   detail::digest_from_variant(v, reinterpret_cast<char*>(digest._hash), sha1::data_size());
}

} // namespace jx
