#pragma once
// Verification entry points of the BLS key classes. Invalid points give false, never a throw.
#include <jx/crypto/bls_public_key.hpp>
#include <jx/crypto/bls_signature.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace jx::crypto::blslib {

/// Whether `signature` is the signature of `message` by `pubkey` (message tag
/// "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_"). False when the key is the point at infinity
/// or outside G1, or the signature is outside G2.
bool verify(const bls_public_key& pubkey, std::span<const uint8_t> message, const bls_signature& signature);

/// Whether `proof` proves possession of the secret key of `pubkey` (tag
/// "BLS_POP_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_" over the key's 96-byte affine form), with the
/// same refusals as verify.
bool pop_verify(const bls_public_key& pubkey, const bls_signature& proof);

/// Keys whose signatures over one message were summed into an aggregate.
struct bls_key_group {
   std::vector<const bls_public_key*> keys;
   std::span<const uint8_t> message;
};

/// Whether `signature` is the sum of the signatures of every group's keys over the group's
/// message. Each group's keys are summed first, so the check costs one pairing per group
/// whatever the number of keys. A group without keys sums to the point at infinity and is
/// refused, like a key outside G1; no group at all proves nothing and gives false.
bool aggregate_verify(std::span<const bls_key_group> groups, const bls_aggregate_signature& signature);

}  // namespace jx::crypto::blslib
