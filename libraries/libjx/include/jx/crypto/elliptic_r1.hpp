#pragma once
// R1 keys: NIST P-256 keys and ECDSA signatures over the crypto library, carried in the
// 65-byte compact recoverable layout of the K1 kind; public-key recovery over a prime
// field; and the shims that the kind-neutral types hold as their R1 alternative.
#include <jx/crypto/elliptic.hpp>

#include <cstddef>

struct ec_key_st;
struct ECDSA_SIG_st;

namespace jx {

/// Owns one ECDSA signature object (r, s) of the crypto library.
class ecdsa_sig {
 public:
   ecdsa_sig() = default;
   explicit ecdsa_sig(ECDSA_SIG_st* s) : sig(s) {}
   ecdsa_sig(const ecdsa_sig&) = delete;
   ecdsa_sig& operator=(const ecdsa_sig&) = delete;
   ~ecdsa_sig();
   ECDSA_SIG_st* get() const { return sig; }
   ECDSA_SIG_st* operator->() const { return sig; }

 private:
   ECDSA_SIG_st* sig = nullptr;
};

namespace crypto::r1 {

using public_key_data = jx::array<char, 33>;
using public_key_point_data = jx::array<char, 65>;
using private_key_secret = jx::sha256;
using compact_signature = jx::array<unsigned char, 65>;
/// DER signature written from the start of 72 zero bytes, its length not kept.
using signature = jx::array<char, 72>;

namespace detail {
/// Owns one EC key object on the P-256 group, or nothing for the empty key.
struct key_impl {
   ec_key_st* _key = nullptr;
   key_impl() = default;
   key_impl(const key_impl& other);
   key_impl& operator=(const key_impl& other);
   ~key_impl();
   void free_key();
};
}  // namespace detail

class private_key;

class public_key {
 public:
   public_key() = default;
   public_key(const public_key& other) = default;
   /// Duplicates the source's key object; the source keeps its own.
   public_key(public_key&& other) : my(other.my) {}
   public_key& operator=(const public_key& other) = default;
   public_key& operator=(public_key&& other) noexcept;
   ~public_key() = default;

   /// A compressed SEC 1 point; a first byte of 0 gives the empty key.
   explicit public_key(const public_key_data& dat);
   /// An uncompressed SEC 1 point; a first byte of 0 gives the empty key.
   explicit public_key(const public_key_point_data& dat);
   /// The signer's key recovered from `c` over `digest`; a high s is refused.
   public_key(const compact_signature& c, const jx::sha256& digest, bool check_canonical = true);

   bool valid() const { return my._key != nullptr; }
   /// Compressed point; 33 zero bytes for the empty key.
   public_key_data serialize() const;
   bool verify(const jx::sha256& digest, const signature& sig) const;
   /// This point plus digest x G; the digest must lie below the group order.
   public_key add(const jx::sha256& digest) const;
   /// digest x G + this point.
   public_key mult(const jx::sha256& digest) const;

   ec_key_st* key_object() const { return my._key; }

 private:
   friend class private_key;
   detail::key_impl my;
};

class private_key {
 public:
   private_key() = default;
   private_key(const private_key& other) = default;
   private_key(private_key&& other) : my(other.my) {}
   private_key& operator=(const private_key& other) = default;
   private_key& operator=(private_key&& other) noexcept;
   ~private_key() = default;

   /// A scalar outside [1, n-1] gives a key object with no scalar, which signs nothing.
   static private_key regenerate(const private_key_secret& secret);
   static private_key generate();
   static private_key generate_from_seed(const jx::sha256& seed, const jx::sha256& offset = jx::sha256());

   private_key_secret get_secret() const;
   public_key get_public_key() const;
   signature sign(const jx::sha256& digest) const;
   compact_signature sign_compact(const jx::sha256& digest) const;
   /// Signs with a secret that never becomes a key object (no public point is computed).
   static compact_signature sign_compact(const private_key_secret& secret, const jx::sha256& digest);
   bool verify(const jx::sha256& digest, const signature& sig) const;
   jx::sha512 get_shared_secret(const public_key& other) const;

 private:
   detail::key_impl my;
};

/// SEC 1 public-key recovery: 1 recovered and stored as the public point of `key`; 0 no
/// point for this recovery id; -1 big-number failure; -2 group or point failure.
int ECDSA_SIG_recover_key_GFp(ec_key_st* key, ECDSA_SIG_st* sig, const unsigned char* msg, int msglen, int recid,
                              int check);
/// The compact form of `sig` (s made low), with the recovery id that gives back `pub`.
compact_signature signature_from_ecdsa(const ec_key_st* key, const public_key_data& pub, jx::ecdsa_sig& sig,
                                       const jx::sha256& digest);
/// Key derivation of the ECDH: SHA-512 of the shared X coordinate.
void* ecies_key_derivation(const void* in, size_t inlen, void* out, size_t* outlen);

/// The curve's types, for the shims.
struct curve {
   using public_key = r1::public_key;
   using private_key = r1::private_key;
   using public_key_data = r1::public_key_data;
   using compact_signature = r1::compact_signature;
   using private_key_secret = r1::private_key_secret;
   /// The canonical flag means nothing for R1: its signatures always have a low s.
   static compact_signature sign_compact(const private_key_secret& secret, const jx::sha256& digest, bool) {
      return private_key::sign_compact(secret, digest);
   }
};

using public_key_shim = basic_public_key_shim<curve>;
using signature_shim = basic_signature_shim<curve>;
using private_key_shim = basic_private_key_shim<curve>;

}  // namespace crypto::r1
}  // namespace jx

JX_REFLECT(jx::crypto::r1::public_key_shim, (_data))
JX_REFLECT(jx::crypto::r1::signature_shim, (_data))
JX_REFLECT(jx::crypto::r1::private_key_shim, (_data))
