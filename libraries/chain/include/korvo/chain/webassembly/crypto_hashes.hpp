#pragma once
// The hashing host functions, free of any chain state: digests and their assertions, SHA3 or
// Keccak, and the BLAKE2b compression. Long inputs are hashed in blocks with a deadline
// check between them, so a large buffer cannot hold a node past the transaction deadline.

#include <jx/crypto/ripemd160.hpp>
#include <jx/crypto/sha1.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/crypto/sha512.hpp>
#include <jx/optional_delegate.hpp>

#include <cstdint>
#include <span>

namespace korvo::chain::webassembly {

using checktime_callback = jx::optional_delegate<void()>;

/// Bytes hashed between two deadline checks.
inline constexpr std::size_t hash_block_size = 10240;

void sha1(std::span<const char> data, jx::sha1& out, const checktime_callback& checktime);
void sha256(std::span<const char> data, jx::sha256& out, const checktime_callback& checktime);
void sha512(std::span<const char> data, jx::sha512& out, const checktime_callback& checktime);
void ripemd160(std::span<const char> data, jx::ripemd160& out, const checktime_callback& checktime);

/// Throw crypto_api_exception "hash mismatch" when the digest of data differs from expected.
void assert_sha1(std::span<const char> data, const jx::sha1& expected, const checktime_callback& checktime);
void assert_sha256(std::span<const char> data, const jx::sha256& expected, const checktime_callback& checktime);
void assert_sha512(std::span<const char> data, const jx::sha512& expected, const checktime_callback& checktime);
void assert_ripemd160(std::span<const char> data, const jx::ripemd160& expected,
                      const checktime_callback& checktime);

/// Keccak-256 when keccak is exactly 1, else SHA3-256; writes min(dest size, 32) bytes.
void sha3(std::span<const char> data, std::span<char> dest, int32_t keccak, const checktime_callback& checktime);

/// BLAKE2b compression F; 0 on success, -1 (nothing written) for wrong sizes or a destination
/// under 64 bytes. The final flag is set only when final_block is exactly 1.
int32_t blake2_f(uint32_t rounds, std::span<const char> state, std::span<const char> message,
                 std::span<const char> t0, std::span<const char> t1, int32_t final_block, std::span<char> dest,
                 const checktime_callback& checktime);

} // namespace korvo::chain::webassembly
