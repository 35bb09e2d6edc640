/*
 * Converts a SHA-1 digest to and from a variant by handing its bytes to shared helpers.
 */
#include <jx/crypto/sha1.hpp>

#include "digest_support.hpp"

namespace jx {

void to_variant(const sha1& digest, variant& v) {
   detail::digest_to_variant(digest.data(), sha1::data_size(), v);
}

void from_variant(const variant& v, sha1& digest) {
   detail::digest_from_variant(v, digest.data(), sha1::data_size());
}

} // namespace jx
