#pragma once
// The 64-byte SHA-512 digest value and its incremental encoder.

#include <jx/crypto/fixed_digest.hpp>

namespace jx {

class sha512 : public detail::fixed_digest<sha512, uint64_t, 8> {
public:
   using encoder = detail::digest_encoder<sha512, 216>;

   using fixed_digest::fixed_digest;
};

extern template class detail::digest_encoder<sha512, 216>;
extern template class detail::fixed_digest<sha512, uint64_t, 8>;

void to_variant(const sha512& digest, variant& v);
void from_variant(const variant& v, sha512& digest);

} // namespace jx
