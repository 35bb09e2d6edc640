#pragma once
// jx::crypto::blslib::bls_private_key: the secret scalar of a BLS finalizer (public keys in G1,
// signatures in G2, messages hashed to G2): generation, the public key, signing, the proof of
// possession and the "PVT_BLS_" text and dynamic-value forms.
#include <jx/crypto/bls_common.hpp>
#include <jx/crypto/bls_public_key.hpp>
#include <jx/crypto/bls_signature.hpp>

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace jx {
class variant;
}

namespace jx::crypto::blslib {

class bls_private_key;

}  // namespace jx::crypto::blslib

namespace jx {
void to_variant(const crypto::blslib::bls_private_key& var, variant& vo);
/// On failure the target keeps its old value.
void from_variant(const variant& var, crypto::blslib::bls_private_key& vo);
}  // namespace jx

namespace jx::crypto::blslib {

/// The scalar is kept as four 64-bit limbs, least significant first (a plain integer, not in
/// Montgomery form), and wiped when the key goes. Keys made by generate() or read from text
/// lie in [1, r - 1]; only the default key is zero.
class bls_private_key {
 public:
   /// The zero scalar: no usable key (its public key and signatures are the points at infinity,
   /// which verification refuses). A target to read into.
   bls_private_key() = default;
   /// Reads the "PVT_BLS_" text form. The scalar must lie in [1, r - 1]. No failure carries the
   /// text or any part of it.
   explicit bls_private_key(const std::string& base64urlstr);
   bls_private_key(const bls_private_key&) = default;
   bls_private_key(bls_private_key&&) = default;
   bls_private_key& operator=(const bls_private_key&) = default;
   bls_private_key& operator=(bls_private_key&&) = default;
   ~bls_private_key() { OPENSSL_cleanse(_sk.data(), sizeof(_sk)); }

   /// A new key from 32 bytes of the cryptographic random generator (the KeyGen procedure with
   /// empty key information); never zero, always below r.
   static bls_private_key generate();

   bls_public_key get_public_key() const;
   /// Deterministic; the empty message is allowed.
   bls_signature sign(std::span<const uint8_t> message) const;
   /// The signature, under the proof-of-possession tag, of the 96-byte affine little-endian
   /// form of the public key.
   bls_signature proof_of_possession() const;

   std::string to_string() const;

   friend bool operator==(const bls_private_key& a, const bls_private_key& b) {
      return CRYPTO_memcmp(a._sk.data(), b._sk.data(), sizeof(a._sk)) == 0;
   }

 private:
   friend void jx::from_variant(const jx::variant& var, bls_private_key& vo);

   std::array<uint64_t, 4> _sk{};
};

}  // namespace jx::crypto::blslib
