#pragma once
// HMAC over the library's digests. Only the block size that the key is padded to is offered.

#include <jx/crypto/sha256.hpp>
#include <jx/crypto/sha512.hpp>

namespace jx {

template <typename Digest>
class hmac;

template <>
class hmac<sha256> {
public:
   static constexpr int internal_block_size() noexcept { return 64; }
};

template <>
class hmac<sha512> {
public:
   static constexpr int internal_block_size() noexcept { return 128; }
};

} // namespace jx
