// K1 private keys: signing with the counter-stepped deterministic nonce, public keys,
// shared secrets and key generation. Secrets are wiped when their holders go.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "key_checks.hpp"

#include <jx/crypto/elliptic.hpp>
#include <jx/crypto/rand.hpp>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>

namespace jx::ecc {

namespace detail {
// OPENSSL_cleanse is used because a plain memset on an object about to die may be dropped as a
// dead store.
private_key_impl::~private_key_impl() { OPENSSL_cleanse(_key.data(), _key.data_size()); }
}  // namespace detail

// Stores the scalar as given, with no range check. A value of 0 or of n and more is refused later,
// when get_public_key or sign_compact hands it to libsecp256k1. The caller still owns its copy of
// the secret and has to wipe it.
private_key private_key::regenerate(const private_key_secret& secret) {
   private_key self;
   self.my._key = secret;
   return self;
}

private_key private_key::generate() {
   const secp256k1_context* ctx = detail::_get_context();
   private_key self;
   // The random bytes are drawn straight into the key, so no second copy needs wiping.
   // Verification fails for 0 and for values of n and more, and drawing again instead of reducing
   // mod n keeps the scalar uniform over [1, n-1].
   do {
      jx::rand_bytes(self.my._key.data(), int(self.my._key.data_size()));
   } while (!secp256k1_ec_seckey_verify(ctx, reinterpret_cast<const unsigned char*>(self.my._key.data())));
   return self;
}

// Computes (seed + offset) mod n as a 32-byte big-endian scalar. Seed 5 and offset 7 give 12; seed
// n-1 and offset 1 sum to n, reduce to 0 and are refused.
private_key private_key::generate_from_seed(const jx::sha256& seed, const jx::sha256& offset) {
   BN_CTX* ctx = BN_CTX_new();
   BIGNUM* secexp = BN_bin2bn(reinterpret_cast<const unsigned char*>(seed.data()), 32, nullptr);
   BIGNUM* off = BN_bin2bn(reinterpret_cast<const unsigned char*>(offset.data()), 32, nullptr);
   BIGNUM* order = BN_bin2bn(reinterpret_cast<const unsigned char*>(detail::get_curve_order().data()), 32, nullptr);
   // The && chain stops at the first failed allocation or step, so no later call sees a null
   // operand. The outcome is kept in flags instead of thrown, since these raw pointers have no
   // holder to free them.
   const bool ok = ctx && secexp && off && order && BN_add(secexp, secexp, off) && BN_nnmod(secexp, secexp, order, ctx);
   const bool fits = ok && BN_num_bytes(secexp) <= 32;
   const bool zero = ok && BN_is_zero(secexp);
   private_key_secret secret;
   // Padding to the full 32 bytes keeps small scalars right-aligned: 12 becomes 31 zero bytes and
   // then 0c.
   if (fits) BN_bn2binpad(secexp, reinterpret_cast<unsigned char*>(secret.data()), 32);
   // Everything is released before the checks below, which may leave the function. The sum and the
   // offset are secret and get the clearing free; the order is public.
   BN_clear_free(secexp);
   BN_clear_free(off);
   BN_free(order);
   BN_CTX_free(ctx);
   JX_KEY_ASSERT(ok, "BN_nnmod(secexp, secexp, order, ctx)");
   JX_KEY_ASSERT(fits, "BN_num_bytes(secexp) <= int64_t(sizeof(secret))");
   // A zero scalar is no key at all; the empty key it would give signs nothing.
   if (!ok || !fits || zero) OPENSSL_cleanse(secret.data(), secret.data_size());
   JX_KEY_ASSERT(!zero, "!BN_is_zero(secexp)", "seed and offset give the zero key");
   private_key self = regenerate(secret);
   OPENSSL_cleanse(secret.data(), secret.data_size());
   return self;
}

public_key private_key::get_public_key() const {
   JX_KEY_ASSERT(my._key != empty_priv, "my->_key != empty_priv");
   const secp256k1_context* ctx = detail::_get_context();
   secp256k1_pubkey secp_pub;
   JX_KEY_ASSERT(
       secp256k1_ec_pubkey_create(ctx, &secp_pub, reinterpret_cast<const unsigned char*>(my._key.data())),
       "secp256k1_ec_pubkey_create( detail::_get_context(), &secp_pub, (unsigned char*) my->_key.data() )");
   public_key pub;
   // pub_len goes in as the buffer's capacity and comes back as the number of bytes written, which
   // is why it is compared afterwards.
   size_t pub_len = pub.my._key.size();
   secp256k1_ec_pubkey_serialize(ctx, reinterpret_cast<unsigned char*>(pub.my._key.data), &pub_len, &secp_pub,
                                 SECP256K1_EC_COMPRESSED);
   JX_KEY_ASSERT(pub_len == pub.my._key.size(), "pub_len == pub.size()");
   return pub;
}

compact_signature private_key::sign_compact(const jx::sha256& digest, bool require_canonical) const {
   JX_KEY_ASSERT(my._key != empty_priv, "my->_key != empty_priv");
   const secp256k1_context* ctx = detail::_get_context();
   compact_signature result;
   // The counter lives outside the loop and reaches extended_nonce_function through the last
   // argument. Each call there steps it, so a repeated round gets another nonce for the same
   // digest and key. Reset inside the loop, it would yield the same rejected signature forever.
   unsigned int counter = 0;
   int recid = 0;
   secp256k1_ecdsa_recoverable_signature secp_sig;
   do {
      JX_KEY_ASSERT(secp256k1_ecdsa_sign_recoverable(ctx, &secp_sig, reinterpret_cast<const unsigned char*>(digest.data()),
                                                     reinterpret_cast<const unsigned char*>(my._key.data()),
                                                     extended_nonce_function, &counter),
                    "secp256k1_ecdsa_sign_recoverable( detail::_get_context(), &secp_sig, (unsigned char*) "
                    "digest.data(), (unsigned char*) my->_key.data(), extended_nonce_function, &counter )");
      // Writes the 64 bytes of r and s after the header byte and reports the recovery id
      // separately. The header is still unset when is_canonical looks at the result.
      secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, result.data + 1, &recid, &secp_sig);
   } while (require_canonical && !public_key::is_canonical(result));
   // Recovery ids 0 to 3 become headers 31 to 34; id 1 gives 32. The recovering constructor of
   // public_key undoes this with (header - 27) & 3.
   result.data[0] = static_cast<unsigned char>(recid + 27 + 4);
   return result;
}

// Multiplies the other side's point by this scalar. Both parties reach the same point, since a(bG)
// = b(aG), and so the same hash.
jx::sha512 private_key::get_shared_secret(const public_key& other) const {
   JX_KEY_ASSERT(my._key != empty_priv, "my->_key != empty_priv");
   JX_KEY_ASSERT(other.my._key != empty_pub, "other.my->_key != empty_pub");
   const secp256k1_context* ctx = detail::_get_context();
   secp256k1_pubkey secp_pubkey;
   const public_key_data ser = other.serialize();
   JX_KEY_ASSERT(secp256k1_ec_pubkey_parse(ctx, &secp_pubkey, reinterpret_cast<const unsigned char*>(ser.data), ser.size()),
                 "secp256k1_ec_pubkey_parse( detail::_get_context(), &secp_pubkey, (unsigned char*)other.serialize().data, "
                 "other.serialize().size() )");
   JX_KEY_ASSERT(secp256k1_ec_pubkey_tweak_mul(ctx, &secp_pubkey, reinterpret_cast<const unsigned char*>(my._key.data())),
                 "secp256k1_ec_pubkey_tweak_mul( detail::_get_context(), &secp_pubkey, (unsigned char*) my->_key.data() )");
   unsigned char serialized_result[33];
   size_t serialized_result_sz = sizeof(serialized_result);
   secp256k1_ec_pubkey_serialize(ctx, serialized_result, &serialized_result_sz, &secp_pubkey, SECP256K1_EC_COMPRESSED);
   JX_KEY_ASSERT(serialized_result_sz == sizeof(serialized_result), "serialized_result_sz == sizeof(serialized_result)");
   // Skips the 02 or 03 prefix and hashes the 32-byte x coordinate alone, so the parity of y has
   // no influence on the secret.
   const jx::sha512 secret = jx::sha512::hash(reinterpret_cast<const char*>(serialized_result) + 1, 32);
   OPENSSL_cleanse(serialized_result, sizeof(serialized_result));
   return secret;
}

}  // namespace jx::ecc
