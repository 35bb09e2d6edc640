#pragma once
// The 20-byte SHA-1 digest value and its incremental encoder.

#include <jx/crypto/fixed_digest.hpp>

namespace jx {

class sha1 : public detail::fixed_digest<sha1, uint32_t, 5> {
public:
   using encoder = detail::digest_encoder<sha1, 96>;

   using fixed_digest::fixed_digest;
};

extern template class detail::digest_encoder<sha1, 96>;
extern template class detail::fixed_digest<sha1, uint32_t, 5>;

void to_variant(const sha1& digest, variant& v);
void from_variant(const variant& v, sha1& digest);

} // namespace jx
