#pragma once
// BLS signatures with public keys in G1 and signatures in G2: hashing to G2, signing, verifying,
// proofs of possession, aggregation, key generation and key derivation.

#include <bls12-381/g.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bls12_381 {

extern const std::string CIPHERSUITE_ID;
extern const std::string POP_CIPHERSUITE_ID;

// expand_message_xmd with SHA-256: 0, or -1 when dst_len > 255, len < 0 or len + 31 > 8191.
int xmd_sh256(uint8_t* out, int len, const uint8_t* msg, int msg_len, const uint8_t* dst, int dst_len);

// Hash to G2 under the tag dst. A tag longer than 255 bytes cannot be expanded; it gives the
// identity (no bytes are hashed that were never written).
g2 fromMessage(std::span<const uint8_t> msg, const std::string& dst);

g2 sign(const std::array<uint64_t, 4>& sk, std::span<const uint8_t> msg);
bool verify(const g1& pk, std::span<const uint8_t> msg, const g2& sig);
g2 pop_prove(const std::array<uint64_t, 4>& sk);
bool pop_verify(const g1& pk, const g2& proof);
bool pop_fast_aggregate_verify(std::span<const g1> pks, std::span<const uint8_t> msg, const g2& sig);
bool aggregate_verify(std::span<const g1> pks, std::span<const std::vector<uint8_t>> msgs, const g2& sig,
                      bool distinctMessages);
g1 aggregate_public_keys(std::span<const g1> pks);
g2 aggregate_signatures(std::span<const g2> sigs);

// Key generation from at least 32 bytes of key material; throws std::invalid_argument for fewer
// bytes and std::bad_alloc when HMAC cannot allocate.
std::array<uint64_t, 4> secret_key(std::span<const uint8_t> ikm);
std::array<uint8_t, 32> sk_to_bytes(const std::array<uint64_t, 4>& sk);
std::array<uint64_t, 4> sk_from_bytes(const std::array<uint8_t, 32>& bytes, bool reduceModR);
g1 public_key(const std::array<uint64_t, 4>& sk);
std::array<uint64_t, 4> derive_child_sk(const std::array<uint64_t, 4>& sk, uint32_t index);
std::array<uint64_t, 4> derive_child_sk_unhardened(const std::array<uint64_t, 4>& sk, uint32_t index);
g1 derive_child_g1_unhardened(const g1& pk, uint32_t index);
g2 derive_child_g2_unhardened(const g2& pk, uint32_t index);
std::array<uint64_t, 4> aggregate_secret_keys(std::span<const std::array<uint64_t, 4>> keys);

constexpr size_t lamport_sk_size = 8160;
// Writes 8160 bytes; throws std::bad_alloc when HMAC cannot allocate.
void ikm_to_lamport_sk(uint8_t* out, const uint8_t* ikm, size_t ikm_len, const uint8_t* salt, size_t salt_len);
// Writes the 32-byte compressed Lamport public key.
void parent_sk_to_lamport_pk(uint8_t* out, const std::array<uint64_t, 4>& sk, uint32_t index);

int hkdf256_hmac(uint8_t* out, const uint8_t* msg, size_t msg_len, const uint8_t* key, size_t key_len);
int hkdf256_extract(uint8_t* prk, const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len);
int hkdf256_expand(uint8_t* okm, size_t L, const uint8_t* prk, const uint8_t* info, size_t info_len);
int hkdf256_extract_expand(uint8_t* okm, size_t L, const uint8_t* ikm, size_t ikm_len, const uint8_t* salt,
                           size_t salt_len, const uint8_t* info, size_t info_len);

// Overwrites n bytes in a way the optimiser keeps.
void secure_wipe(void* p, size_t n);

} // namespace bls12_381
