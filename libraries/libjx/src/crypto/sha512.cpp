/*
 * Converts a SHA-512 digest to and from a variant by handing its bytes to shared helpers.
 */
#include <jx/crypto/sha512.hpp>

#include "digest_support.hpp"

namespace jx {

void to_variant(const sha512& digest, variant& v) {
   detail::digest_to_variant(digest.data(), sha512::data_size(), v);
}

void from_variant(const variant& v, sha512& digest) {
   detail::digest_from_variant(v, digest.data(), sha512::data_size());
}

} // namespace jx
