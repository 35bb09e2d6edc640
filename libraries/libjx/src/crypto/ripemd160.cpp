#include <jx/crypto/ripemd160.hpp>

#include "digest_support.hpp"
#include "legacy_digest.hpp"

#include <jx/crypto/hex.hpp>
#include <jx/crypto/sha256.hpp> // also detail::shift_l
#include <jx/crypto/sha512.hpp>
#include <jx/variant.hpp>

#include <openssl/crypto.h>

#include <cstring>
#include <iterator>

namespace jx {

// ---- encoder ---------------------------------------------------------------------------------

ripemd160::encoder::encoder() {
   reset();
}

ripemd160::encoder::~encoder() {
   OPENSSL_cleanse(state_, sizeof(state_));
}

void ripemd160::encoder::write(const char* data, size_t size) {
   detail::legacy_digest::ripemd160_update(state_, data, size);
}

ripemd160 ripemd160::encoder::result() {
   ripemd160 digest;
   detail::legacy_digest::ripemd160_final(state_, reinterpret_cast<unsigned char*>(digest._hash));
   // What was hashed may be secret; leave nothing of it behind.
   reset();
   return digest;
}

void ripemd160::encoder::reset() {
   OPENSSL_cleanse(state_, sizeof(state_));
   detail::legacy_digest::ripemd160_init(state_);
}

// ---- digest value ----------------------------------------------------------------------------

ripemd160::ripemd160(const std::string& hex_text) {
   detail::digest_from_hex(hex_text, reinterpret_cast<char*>(_hash), data_size());
}

std::string ripemd160::str() const {
   return to_hex(data(), static_cast<uint32_t>(data_size()));
}

ripemd160::operator std::string() const {
   return str();
}

ripemd160 ripemd160::hash(const char* data, size_t size) {
   encoder e;
   e.write(data, size);
   return e.result();
}

ripemd160 ripemd160::hash(const std::string& text) {
   return hash(text.data(), text.size());
}

ripemd160 ripemd160::hash(const sha256& digest) {
   return hash(digest.data(), sha256::data_size());
}

ripemd160 ripemd160::hash(const sha512& digest) {
   return hash(digest.data(), sha512::data_size());
}

ripemd160 operator^(const ripemd160& a, const ripemd160& b) noexcept {
   ripemd160 r;
   for (size_t i = 0; i < std::size(r._hash); ++i)
      r._hash[i] = a._hash[i] ^ b._hash[i];
   return r;
}

ripemd160 operator<<(const ripemd160& a, uint32_t bits) {
   ripemd160 r;
   detail::shift_l(a.data(), reinterpret_cast<char*>(r._hash), ripemd160::data_size(), bits);
   return r;
}

bool operator<(const ripemd160& a, const ripemd160& b) noexcept {
   return detail::digest_compare(a._hash, b._hash, ripemd160::data_size()) < 0;
}
bool operator>(const ripemd160& a, const ripemd160& b) noexcept {
   return detail::digest_compare(a._hash, b._hash, ripemd160::data_size()) > 0;
}
bool operator>=(const ripemd160& a, const ripemd160& b) noexcept {
   return detail::digest_compare(a._hash, b._hash, ripemd160::data_size()) >= 0;
}
bool operator==(const ripemd160& a, const ripemd160& b) noexcept {
   return detail::digest_compare(a._hash, b._hash, ripemd160::data_size()) == 0;
}
bool operator!=(const ripemd160& a, const ripemd160& b) noexcept {
   return !(a == b);
}

void to_variant(const ripemd160& digest, variant& v) {
   detail::digest_to_variant(digest.data(), ripemd160::data_size(), v);
}

void from_variant(const variant& v, ripemd160& digest) {
   detail::digest_from_variant(v, reinterpret_cast<char*>(digest._hash), ripemd160::data_size());
}

} // namespace jx
