#pragma once
// Public-key recovery and signature checks for contracts: recovery of packed keys from packed
// signatures, the raw secp256k1 recovery, and the RSA PKCS#1 v1.5 SHA-256 signature check.

#include <jx/crypto/sha256.hpp>
#include <jx/optional_delegate.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace korvo::chain::webassembly {

/// What recovery reads of the chain: the usable key kinds and the block-production limit.
struct recovery_rules {
   uint32_t supported_key_types = 2;
   bool speculative = false;
   uint32_t signature_length_limit = 0;
};

/// Packs the key recovered from the packed signature into `pub`; returns the packed size.
int32_t recover_key(const jx::sha256& digest, std::span<const char> sig, std::span<char> pub,
                    const recovery_rules& rules);
/// Throws crypto_api_exception when the recovered key differs from the packed key `pub`.
void assert_recover_key(const jx::sha256& digest, std::span<const char> sig, std::span<const char> pub,
                        const recovery_rules& rules);
/// 65-byte signature (v, r, s) and 32-byte digest: 0 with the uncompressed key in `pub`, or -1.
int32_t k1_recover(std::span<const char> sig, std::span<const char> digest, std::span<char> pub);

/// 1 when the signature (hex text) is valid for the message under (exponent, modulus) as hex
/// texts, else 0 with a diagnostic line appended to `console`. `subjective_limits` applies the
/// size limits of block production. Big-number work runs in steps that call `checktime`.
int32_t verify_rsa_sha256_sig(std::span<const char> message, std::span<const char> signature,
                              std::span<const char> exponent, std::span<const char> modulus, bool subjective_limits,
                              std::string& console, const jx::optional_delegate<void()>& checktime);

} // namespace korvo::chain::webassembly
