#pragma once
// The 20-byte RIPEMD-160 digest value and its incremental encoder.

#include <jx/crypto/fixed_digest.hpp>

namespace jx {

class sha256;
class sha512;

class ripemd160 : public detail::fixed_digest<ripemd160, uint32_t, 5> {
public:
   using encoder = detail::digest_encoder<ripemd160, 96>;

   using fixed_digest::fixed_digest;

   using fixed_digest::hash;
   /// Hashes the digest's raw bytes, not its text.
   static ripemd160 hash(const sha256& digest);
   static ripemd160 hash(const sha512& digest);
};

extern template class detail::digest_encoder<ripemd160, 96>;
extern template class detail::fixed_digest<ripemd160, uint32_t, 5>;

void to_variant(const ripemd160& digest, variant& v);
void from_variant(const variant& v, ripemd160& digest);

} // namespace jx
