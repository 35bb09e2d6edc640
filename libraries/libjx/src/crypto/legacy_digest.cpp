#define OPENSSL_SUPPRESS_DEPRECATED
#include "legacy_digest.hpp"

#include <jx/crypto/ripemd160.hpp>
#include <jx/crypto/sha1.hpp>
#include <jx/crypto/sha512.hpp>

#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include <cstring>

namespace jx::detail::legacy_digest {

static_assert(sizeof(SHA_CTX) <= sha1::encoder::state_size && alignof(SHA_CTX) <= 8);
static_assert(sizeof(SHA512_CTX) <= sha512::encoder::state_size && alignof(SHA512_CTX) <= 8);
static_assert(sizeof(RIPEMD160_CTX) <= ripemd160::encoder::state_size && alignof(RIPEMD160_CTX) <= 8);

// The library's update calls take size_t lengths, so any input goes through in one call.

void sha1_init(void* ctx) { SHA1_Init(static_cast<SHA_CTX*>(ctx)); }
void sha1_update(void* ctx, const void* data, size_t size) { SHA1_Update(static_cast<SHA_CTX*>(ctx), data, size); }
void sha1_final(void* ctx, unsigned char* out) { SHA1_Final(out, static_cast<SHA_CTX*>(ctx)); }

void sha512_init(void* ctx) { SHA512_Init(static_cast<SHA512_CTX*>(ctx)); }
void sha512_update(void* ctx, const void* data, size_t size) { SHA512_Update(static_cast<SHA512_CTX*>(ctx), data, size); }
void sha512_final(void* ctx, unsigned char* out) { SHA512_Final(out, static_cast<SHA512_CTX*>(ctx)); }

void ripemd160_init(void* ctx) {
   std::memset(ctx, 0, sizeof(RIPEMD160_CTX));
   RIPEMD160_Init(static_cast<RIPEMD160_CTX*>(ctx));
}
void ripemd160_update(void* ctx, const void* data, size_t size) {
   RIPEMD160_Update(static_cast<RIPEMD160_CTX*>(ctx), data, size);
}
void ripemd160_final(void* ctx, unsigned char* out) { RIPEMD160_Final(out, static_cast<RIPEMD160_CTX*>(ctx)); }

} // namespace jx::detail::legacy_digest
