// K1 public keys over libsecp256k1: the shared signing context, the nonce function of the
// signer, the curve values, recovery from compact signatures.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "key_checks.hpp"

#include <jx/crypto/elliptic.hpp>
#include <jx/crypto/rand.hpp>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>
#include <memory>

namespace jx::ecc {

namespace detail {

// Creates the shared context on first use and returns the same pointer ever after; callers borrow
// it. Randomising it with fresh bytes blinds the library's computations with secret scalars and
// does not change any result. The seed is wiped before the check, so that it is gone even if the
// check throws; in that case the static stays unset and the next call tries again.
const secp256k1_context* _get_context() {
   static const secp256k1_context* ctx = [] {
      secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
      unsigned char seed[32];
      jx::rand_bytes(reinterpret_cast<char*>(seed), sizeof(seed));
      const int ok = secp256k1_context_randomize(c, seed);
      OPENSSL_cleanse(seed, sizeof(seed));
      JX_KEY_ASSERT(ok, "secp256k1_context_randomize(ctx, (const unsigned char*)seed)");
      return c;
   }();
   return ctx;
}

const ec_group_st* get_curve() {
   struct group_free {
      void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
   };
   // The holder frees the group at program exit, so callers must neither free the pointer nor use
   // it after static destruction.
   static const std::unique_ptr<EC_GROUP, group_free> group(EC_GROUP_new_by_curve_name(NID_secp256k1));
   return group.get();
}

namespace {
// Gives the group order, or half of it rounded down, as 32 big-endian bytes. The numbers are raw
// pointers, so cleanup has to run before each check that may throw.
jx::sha256 order_bytes(bool half) {
   jx::sha256 bin;
   const EC_GROUP* group = get_curve();
   BN_CTX* ctx = BN_CTX_new();
   BIGNUM* order = BN_new();
   // The && chain keeps EC_GROUP_get_order from being called with a null argument, and one flag
   // covers all four failures.
   const bool got = group && ctx && order && EC_GROUP_get_order(group, order, ctx);
   const auto cleanup = [&] {
      BN_free(order);
      BN_CTX_free(ctx);
   };
   if (!got) {
      cleanup();
      JX_KEY_ASSERT(false, "EC_GROUP_get_order( group, order, ctx )");
   }
   if (half) BN_rshift1(order, order);
   // The half order is one bit shorter; it is written right-aligned like the order.
   const int len = BN_num_bytes(order);
   // Only the full order must fill the array exactly. The half is exempt and relies on the padding
   // below to put its bytes in the right place.
   if (!half && len != int(bin.data_size())) {
      cleanup();
      JX_KEY_ASSERT(false, "BN_num_bytes( order ) == bin.data_size()");
   }
   const int written = BN_bn2binpad(order, reinterpret_cast<unsigned char*>(bin.data()), int(bin.data_size()));
   cleanup();
   JX_KEY_ASSERT(written == int(bin.data_size()), "BN_bn2bin( order, (unsigned char*) bin.data() ) == bin.data_size()");
   return bin;
}
}  // namespace

// Computed on first call and then shared. generate_from_seed reads these bytes as the modulus.
const jx::sha256& get_curve_order() {
   static const jx::sha256 order = order_bytes(false);
   return order;
}

const jx::sha256& get_half_curve_order() {
   static const jx::sha256 half = order_bytes(true);
   return half;
}

}  // namespace detail

// Nonce callback for sign_compact: data points to that function's counter, which must not be null.
// The counter is stepped before use, so the first nonce is made with attempt number 1, not 0. The
// library's own attempt number is ignored, yet a retry inside the library also calls this function
// and so moves on. The same key and digest give the same sequence, as no extra entropy is passed.
int extended_nonce_function(unsigned char* nonce32, const unsigned char* msg32, const unsigned char* key32,
                            const unsigned char* algo16, void* data, unsigned int /*attempt*/) {
   auto* counter = static_cast<unsigned int*>(data);
   ++*counter;
   return secp256k1_nonce_function_default(nonce32, msg32, key32, algo16, nullptr, *counter);
}

// Takes the bytes as they are, without parsing. An encoding that is not a curve point is noticed
// only when it is parsed, as in get_shared_secret.
public_key::public_key(const public_key_data& dat) { my._key = dat; }

public_key::public_key(const public_key_point_data& dat) {
   // A leading zero byte means no key, and the object stays as default-built.
   if (dat.data[0] == 0) return;
   secp256k1_pubkey pub;
   const int ok = secp256k1_ec_pubkey_parse(detail::_get_context(), &pub,
                                            reinterpret_cast<const unsigned char*>(dat.data), dat.size());
   JX_KEY_ASSERT(ok, "key");
   size_t len = my._key.size();
   // The parsed point is written back in compressed form, so a key compares equal whichever
   // encoding it came from.
   secp256k1_ec_pubkey_serialize(detail::_get_context(), reinterpret_cast<unsigned char*>(my._key.data), &len, &pub,
                                 SECP256K1_EC_COMPRESSED);
}

public_key::public_key(const compact_signature& c, const jx::sha256& digest, bool check_canonical) {
   const int header = c.data[0];
   if (header < 27 || header > 34)
      JX_THROW_EXCEPTION(jx::exception, "unable to reconstruct public key from signature");
   // When asked for, this check comes ahead of any curve work. It has to agree with the loop in
   // sign_compact, which repeats until is_canonical accepts.
   if (check_canonical) JX_KEY_ASSERT(is_canonical(c), "is_canonical( c )", "signature is not canonical");

   const secp256k1_context* ctx = detail::_get_context();
   secp256k1_ecdsa_recoverable_signature secp_sig;
   // The mask folds both header ranges onto ids 0 to 3: 28 gives 1, and 32 gives 5 & 3 = 1.
   // Parsing fails when r or s is not below n.
   JX_KEY_ASSERT(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &secp_sig, c.data + 1, (header - 27) & 3),
                 "secp256k1_ecdsa_recoverable_signature_parse_compact( detail::_get_context(), &secp_sig, "
                 "(unsigned char*)c.begin() + 1, (*c.begin() - 27) & 3)");
   secp256k1_pubkey secp_pub;
   // Recovery can fail even for parsed values, for instance when r matches no curve point under
   // this id.
   JX_KEY_ASSERT(
       secp256k1_ecdsa_recover(ctx, &secp_pub, &secp_sig, reinterpret_cast<const unsigned char*>(digest.data())),
       "secp256k1_ecdsa_recover( detail::_get_context(), &secp_pub, &secp_sig, (unsigned char*) digest.data() )");
   size_t serialized_result_sz = my._key.size();
   secp256k1_ec_pubkey_serialize(ctx, reinterpret_cast<unsigned char*>(my._key.data), &serialized_result_sz,
                                 &secp_pub, SECP256K1_EC_COMPRESSED);
   JX_KEY_ASSERT(serialized_result_sz == my._key.size(), "serialized_result_sz == my->_key.size()");
}

bool public_key::valid() const { return my._key != empty_pub; }

// Throws for an empty key, unlike the R1 version, which returns zero bytes; test with valid()
// first where a key may be empty.
public_key_data public_key::serialize() const {
   JX_KEY_ASSERT(my._key != empty_pub, "my->_key != empty_pub");
   return my._key;
}

}  // namespace jx::ecc
