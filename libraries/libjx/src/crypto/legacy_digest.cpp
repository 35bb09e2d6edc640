// The crypto library's low-level SHA-1, SHA-512 and RIPEMD-160 calls, deprecated in OpenSSL 3,
// are used only here: the digests keep their contexts by value (plain copyable encoders, no
// allocation) and nothing else sees a deprecation warning.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "fixed_digest_impl.hpp"

#include <jx/crypto/ripemd160.hpp>
#include <jx/crypto/sha1.hpp>
#include <jx/crypto/sha512.hpp>

#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include <cstring>

namespace jx::detail {

static_assert(sizeof(SHA_CTX) <= sha1::encoder::state_size && alignof(SHA_CTX) <= 8);
static_assert(sizeof(SHA512_CTX) <= sha512::encoder::state_size && alignof(SHA512_CTX) <= 8);
static_assert(sizeof(RIPEMD160_CTX) <= ripemd160::encoder::state_size && alignof(RIPEMD160_CTX) <= 8);

// The library's update calls take size_t lengths, so any input goes through in one call.

template <>
struct digest_algorithm<sha1> {
   static void init(void* ctx) { SHA1_Init(static_cast<SHA_CTX*>(ctx)); }
   static void update(void* ctx, const char* data, size_t size) { SHA1_Update(static_cast<SHA_CTX*>(ctx), data, size); }
   static void final(void* ctx, unsigned char* out) { SHA1_Final(out, static_cast<SHA_CTX*>(ctx)); }
};

template <>
struct digest_algorithm<sha512> {
   static void init(void* ctx) { SHA512_Init(static_cast<SHA512_CTX*>(ctx)); }
   static void update(void* ctx, const char* data, size_t size) {
      SHA512_Update(static_cast<SHA512_CTX*>(ctx), data, size);
   }
   static void final(void* ctx, unsigned char* out) { SHA512_Final(out, static_cast<SHA512_CTX*>(ctx)); }
};

template <>
struct digest_algorithm<ripemd160> {
   static void init(void* ctx) {
      std::memset(ctx, 0, sizeof(RIPEMD160_CTX));
      RIPEMD160_Init(static_cast<RIPEMD160_CTX*>(ctx));
   }
   static void update(void* ctx, const char* data, size_t size) {
      RIPEMD160_Update(static_cast<RIPEMD160_CTX*>(ctx), data, size);
   }
   static void final(void* ctx, unsigned char* out) { RIPEMD160_Final(out, static_cast<RIPEMD160_CTX*>(ctx)); }
};

template class digest_encoder<sha1, sha1::encoder::state_size>;
template class digest_encoder<sha512, sha512::encoder::state_size>;
template class digest_encoder<ripemd160, ripemd160::encoder::state_size>;

template class fixed_digest<sha1, uint32_t, 5>;
template class fixed_digest<sha512, uint64_t, 8>;
template class fixed_digest<ripemd160, uint32_t, 5>;

} // namespace jx::detail
