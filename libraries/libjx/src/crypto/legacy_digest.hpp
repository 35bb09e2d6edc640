#pragma once
// The crypto library's low-level SHA-1, SHA-512 and RIPEMD-160 calls, deprecated in OpenSSL 3,
// behind one small adapter: the digests keep their contexts by value (plain copyable encoders,
// no allocation) and nothing else sees a deprecation warning. Contexts are opaque buffers here.

#include <cstddef>

namespace jx::detail::legacy_digest {

void sha1_init(void* ctx);
void sha1_update(void* ctx, const void* data, size_t size);
void sha1_final(void* ctx, unsigned char* out);

void sha512_init(void* ctx);
void sha512_update(void* ctx, const void* data, size_t size);
void sha512_final(void* ctx, unsigned char* out);

void ripemd160_init(void* ctx);
void ripemd160_update(void* ctx, const void* data, size_t size);
void ripemd160_final(void* ctx, unsigned char* out);

} // namespace jx::detail::legacy_digest
