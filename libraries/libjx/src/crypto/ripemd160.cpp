/*
 * Hashes the raw bytes of a SHA-256 or SHA-512 digest, not its hex text, into a RIPEMD-160 digest,
 * and converts that digest to and from a variant through shared helpers.
 */
#include <jx/crypto/ripemd160.hpp>

#include "digest_support.hpp"

#include <jx/crypto/sha256.hpp>
#include <jx/crypto/sha512.hpp>

namespace jx {

ripemd160 ripemd160::hash(const sha256& digest) {
   return hash(digest.data(), sha256::data_size());
}

ripemd160 ripemd160::hash(const sha512& digest) {
   return hash(digest.data(), sha512::data_size());
}

void to_variant(const ripemd160& digest, variant& v) {
   detail::digest_to_variant(digest.data(), ripemd160::data_size(), v);
}

void from_variant(const variant& v, ripemd160& digest) {
   detail::digest_from_variant(v, digest.data(), ripemd160::data_size());
}

} // namespace jx
