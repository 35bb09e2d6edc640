// R1 keys over the crypto library's P-256 group: signing in the compact recoverable form
// with a low s, SEC 1 public-key recovery, shared secrets.
//
// The crypto library takes a private scalar of 0 or of n and more without complaint, so
// the scalar is checked here: outside [1, n-1] a key keeps no scalar and signs nothing.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "key_checks.hpp"

#include <jx/crypto/elliptic_r1.hpp>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <gmp.h>

#include <cstring>
#include <memory>

namespace jx {

// Freeing the ECDSA_SIG also frees the r and s given to it with ECDSA_SIG_set0, so code that has
// handed them over must not free them again.
ecdsa_sig::~ecdsa_sig() {
   if (sig) ECDSA_SIG_free(sig);
}

namespace crypto::r1 {

namespace {

struct bn_ctx_free {
   void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
// Uses the clearing free for every bn_ptr, because these holders also carry nonces, private
// scalars and values derived from them.
struct bn_free {
   void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct point_free {
   void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct key_free {
   void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
using bn_ctx_ptr = std::unique_ptr<BN_CTX, bn_ctx_free>;
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
using point_ptr = std::unique_ptr<EC_POINT, point_free>;
using key_ptr = std::unique_ptr<EC_KEY, key_free>;

/// The P-256 group and its order, made once and then only read.
const EC_GROUP* p256() {
   // A function-local static is initialised once even when threads race for it. The group is never
   // freed, and callers only borrow the pointer.
   static const EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
   return g;
}
const BIGNUM* p256_order() { return EC_GROUP_get0_order(p256()); }
// The largest s that counts as low: n is odd, so the shift gives (n-1)/2. With a toy order of 13
// the half is 6, so s = 7 is high and its counterpart 13 - 7 = 6 is low.
const BIGNUM* p256_half_order() {
   static const BIGNUM* half = [] {
      BIGNUM* h = BN_dup(p256_order());
      BN_rshift1(h, h);
      return h;
   }();
   return half;
}

/// A key object on the shared group: making the group anew for every key costs more than
/// the rest of a recovery's bookkeeping.
const BIGNUM* p256_field() {
   // The field prime p, cached for the recovery and for affine_of. It differs from the order n:
   // coordinates are reduced mod p, scalars mod n.
   static const BIGNUM* p = [] {
      BIGNUM* f = BN_new();
      EC_GROUP_get_curve(p256(), f, nullptr, nullptr, nullptr);
      return f;
   }();
   return p;
}

// Returns a key with a group but no point or scalar, or null on failure. EC_KEY_set_group stores
// its own copy of the group, so freeing the key leaves the shared one alone. The caller owns the
// result.
EC_KEY* new_p256_key() {
   EC_KEY* key = EC_KEY_new();
   if (key && !EC_KEY_set_group(key, p256())) {
      EC_KEY_free(key);
      return nullptr;
   }
   return key;
}

/// Compressed encoding of a key object's point; 33 zero bytes when there is none.
public_key_data compressed_point(const EC_KEY* key) {
   // The zeroed result doubles as the mark for "no key": a real compressed point starts with 02 or
   // 03, and the public_key constructor turns a leading zero byte back into an empty key.
   public_key_data out;
   if (!key) return out;
   const EC_POINT* pt = EC_KEY_get0_public_key(key);
   if (!pt) return out;
   EC_POINT_point2oct(EC_KEY_get0_group(key), pt, POINT_CONVERSION_COMPRESSED, reinterpret_cast<unsigned char*>(out.data),
                      out.size(), nullptr);
   return out;
}

/// True when 1 <= v <= n - 1.
bool in_scalar_range(const BIGNUM* v) { return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, p256_order()) < 0; }

// Parses a SEC 1 encoded point into a new key that the caller owns. It throws on bad bytes and
// never returns null.
EC_KEY* decode_point(const char* bytes, size_t len) {
   EC_KEY* key = new_p256_key();
   const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
   // o2i_ECPublicKey needs a key whose group is already set, and it advances the pointer it is
   // given, hence the local p.
   if (!key || !o2i_ECPublicKey(&key, &p, static_cast<long>(len))) {
      if (key) EC_KEY_free(key);
      // The message is copied into a string before the error queue is emptied, so a stale error
      // can't show up in a later, unrelated call.
      const std::string s = ERR_error_string(ERR_get_error(), nullptr);
      ERR_clear_error();
      JX_THROW_EXCEPTION(jx::exception, "error decoding public key", ("s", s));
   }
   return key;
}

}  // namespace

namespace detail {
// Copies are deep: each key_impl owns its own EC_KEY, and an empty one copies to an empty one.
key_impl::key_impl(const key_impl& other) : _key(other._key ? EC_KEY_dup(other._key) : nullptr) {}
key_impl& key_impl::operator=(const key_impl& other) {
   // Without this test a self-assignment would free the key and then try to duplicate it.
   if (this != &other) {
      free_key();
      _key = other._key ? EC_KEY_dup(other._key) : nullptr;
   }
   return *this;
}
key_impl::~key_impl() { free_key(); }
void key_impl::free_key() {
   if (_key) EC_KEY_free(_key);  // clears the scalar before freeing
   // Resetting the pointer lets free_key run again harmlessly, as happens when a constructor calls
   // it and the destructor follows.
   _key = nullptr;
}
}  // namespace detail

// Takes over the pointer and empties the source, so exactly one object frees the EC_KEY. The old
// key goes first, and the self-test keeps a self-move from destroying it.
public_key& public_key::operator=(public_key&& other) noexcept {
   if (this != &other) {
      my.free_key();
      my._key = other.my._key;
      other.my._key = nullptr;
   }
   return *this;
}

// Same transfer as for public keys; the scalar is not duplicated, and the source is left without a
// key.
private_key& private_key::operator=(private_key&& other) noexcept {
   if (this != &other) {
      my.free_key();
      my._key = other.my._key;
      other.my._key = nullptr;
   }
   return *this;
}


// Finds the public key Q = r^-1 (sR - eG), where R is the nonce point named by r and recid, and e
// is the message number. Returns 1 with Q set in eckey, 0 when the signature admits no key for
// this recid, and a negative value when a library step fails. Callers must compare with 1, since
// negative values are also true.
int ECDSA_SIG_recover_key_GFp(EC_KEY* eckey, ECDSA_SIG* ecsig, const unsigned char* msg, int msglen, int recid,
                              int check) {
   if (!eckey) JX_THROW_EXCEPTION(jx::exception, "null key");
   if (recid < 0 || msglen < 0) return 0;
   const BIGNUM* sig_r = nullptr;
   const BIGNUM* sig_s = nullptr;
   ECDSA_SIG_get0(ecsig, &sig_r, &sig_s);
   const EC_GROUP* group = EC_KEY_get0_group(eckey);
   // Bit 1 of recid says whether x of R was n or more before it was reduced to r; bit 0 is the
   // parity of y. Ids 0 and 1 mean x = r, ids 2 and 3 mean x = r + n.
   const int i = recid / 2;

   bn_ctx_ptr ctx(BN_CTX_new());
   if (!ctx) return -1;
   const BIGNUM* order = EC_GROUP_get0_order(group);
   if (!order) return -2;
   // r and s must be scalars: 0 and values of n and more admit no signature.
   if (!sig_r || !sig_s || BN_is_zero(sig_r) || BN_is_zero(sig_s) || BN_is_negative(sig_r) || BN_is_negative(sig_s) ||
       BN_cmp(sig_r, order) >= 0 || BN_cmp(sig_s, order) >= 0)
      return 0;

   bn_ptr x(BN_new()), field(BN_new()), e(BN_new()), zero(BN_new()), rr(BN_new()), sor(BN_new()), eor(BN_new());
   if (!x || !field || !e || !zero || !rr || !sor || !eor) return -1;
   if (!BN_copy(x.get(), order) || !BN_mul_word(x.get(), static_cast<BN_ULONG>(i)) || !BN_add(x.get(), x.get(), sig_r))
      return -1;
   // For P-256 the cached prime spares a query of the group; other curves are still asked for
   // theirs.
   if (EC_GROUP_get_curve_name(group) == NID_X9_62_prime256v1) {
      if (!BN_copy(field.get(), p256_field())) return -1;
   } else if (!EC_GROUP_get_curve(group, field.get(), nullptr, nullptr, ctx.get())) {
      return -2;
   }
   // A coordinate must lie below p. For recid 2 or 3 that holds only when r < p - n, so for a
   // larger r those ids end here.
   if (BN_cmp(x.get(), field.get()) >= 0) return 0;

   point_ptr R(EC_POINT_new(group));
   if (!R) return -2;
   // Not every x below p belongs to a curve point. That is an ordinary "no" for this recid, so the
   // library's error is cleared and 0 returned.
   if (!EC_POINT_set_compressed_coordinates(group, R.get(), x.get(), recid % 2, ctx.get())) {
      ERR_clear_error();
      return 0;
   }
   // Confirms that nR is the point at infinity, meaning R lies in the group of order n. P-256 has
   // cofactor 1, so there each curve point passes; the test costs a full multiplication, and the
   // recovering constructor leaves it out.
   if (check) {
      point_ptr O(EC_POINT_new(group));
      if (!O) return -2;
      if (!EC_POINT_mul(group, O.get(), nullptr, R.get(), order, ctx.get())) return -2;
      if (!EC_POINT_is_at_infinity(group, O.get())) return 0;
   }

   const int n_bits = EC_GROUP_get_degree(group);
   if (!BN_bin2bn(msg, msglen, e.get())) return -1;
   // A message longer than the field is cut down by shifting. The callers here pass 32 bytes for a
   // 256-bit curve, and 256 > 256 is false, so their digest is used whole.
   if (8 * static_cast<int64_t>(msglen) > n_bits && !BN_rshift(e.get(), e.get(), 8 - (n_bits & 7))) return -1;
   BN_zero(zero.get());
   // e is replaced by -e mod n, which turns the subtraction in the formula into the sum that
   // EC_POINT_mul computes.
   if (!BN_mod_sub(e.get(), zero.get(), e.get(), order, ctx.get())) return -1;
   // The inverse exists because n is prime and r was checked to be in [1, n-1].
   if (!BN_mod_inverse(rr.get(), sig_r, order, ctx.get())) return -1;
   if (!BN_mod_mul(sor.get(), sig_s, rr.get(), order, ctx.get())) return -1;
   if (!BN_mod_mul(eor.get(), e.get(), rr.get(), order, ctx.get())) return -1;

   point_ptr Q(EC_POINT_new(group));
   if (!Q) return -2;
   // Q = eor G + sor R in one call. With a toy order of 13, r = 2, s = 3 and e = 5: r^-1 is 7, sor
   // = 21 mod 13 = 8, -e is 8 and eor = 56 mod 13 = 4, so Q = 4G + 8R.
   if (!EC_POINT_mul(group, Q.get(), eor.get(), R.get(), sor.get(), ctx.get())) return -2;
   if (!EC_KEY_set_public_key(eckey, Q.get())) return -2;
   return 1;
}

// Turns an ordinary ECDSA signature into the compact form by trying the recovery ids until one
// gives back pub. The signature passed in is changed too: it ends up holding the low s.
compact_signature signature_from_ecdsa(const EC_KEY* key, const public_key_data& pub, jx::ecdsa_sig& sig,
                                       const jx::sha256& digest) {
   const BIGNUM* r0 = nullptr;
   const BIGNUM* s0 = nullptr;
   ECDSA_SIG_get0(sig.get(), &r0, &s0);
   // r0 and s0 belong to sig and are freed when ECDSA_SIG_set0 replaces them, so the work is done
   // on copies.
   bn_ptr r(BN_dup(r0)), s(BN_dup(s0));
   const BIGNUM* order = EC_GROUP_get0_order(EC_KEY_get0_group(key));
   if (!r || !s || !order) JX_THROW_EXCEPTION(jx::exception, "Unable to sign");
   if (BN_cmp(s.get(), p256_half_order()) > 0) BN_sub(s.get(), order, s.get());

   compact_signature csig;
   if (BN_num_bits(r.get()) > 256 || BN_num_bits(s.get()) > 256) JX_THROW_EXCEPTION(jx::exception, "Unable to sign");
   // Ownership moves to sig, which must outlive rr and ss; they stay readable below only because
   // sig still holds them. The new s has to be in place before the loop, as replacing s by n - s
   // changes which id matches.
   BIGNUM* rr = r.release();
   BIGNUM* ss = s.release();
   ECDSA_SIG_set0(sig.get(), rr, ss);

   for (int i = 0; i < 4; ++i) {
      // Each attempt starts from a fresh key, so a point set by an earlier id can't be taken for
      // this one's.
      key_ptr k(new_p256_key());
      if (k && ECDSA_SIG_recover_key_GFp(k.get(), sig.get(), reinterpret_cast<const unsigned char*>(digest.data()), 32,
                                         i, 1) == 1 &&
          compressed_point(k.get()) == pub) {
         csig.data[0] = static_cast<unsigned char>(i + 27 + 4);
         BN_bn2binpad(rr, csig.data + 1, 32);
         BN_bn2binpad(ss, csig.data + 33, 32);
         return csig;
      }
   }
   JX_THROW_EXCEPTION(jx::exception, "unable to construct recoverable key");
}

// Callback for ECDH_compute_key: replaces the raw shared x coordinate by its SHA-512 hash. outlen
// brings the buffer's capacity in and takes the written length out; a buffer under 64 bytes yields
// null, which makes the derivation fail.
void* ecies_key_derivation(const void* in, size_t inlen, void* out, size_t* outlen) {
   if (*outlen < jx::sha512::data_size()) return nullptr;
   *outlen = jx::sha512::data_size();
   const jx::sha512 h = jx::sha512::hash(static_cast<const char*>(in), inlen);
   std::memcpy(out, h.data(), jx::sha512::data_size());
   return out;
}

// ---- public keys ----

public_key::public_key(const public_key_data& dat) {
   // A leading zero byte stands for "no key" and leaves the object empty without an error;
   // anything else must decode or the constructor throws.
   if (dat.data[0] == 0) return;
   my._key = decode_point(dat.data, dat.size());
}

public_key::public_key(const public_key_point_data& dat) {
   if (dat.data[0] == 0) return;
   my._key = decode_point(dat.data, dat.size());
}

// Recovers the signer's key from header, r and s. The last flag has no effect here: a high s is
// refused whatever its value.
public_key::public_key(const compact_signature& c, const jx::sha256& digest, bool /*check_canonical*/) {
   const int header = c.data[0];
   if (header < 27 || header > 34) JX_THROW_EXCEPTION(jx::exception, "unable to reconstruct public key from signature");
   jx::ecdsa_sig sig(ECDSA_SIG_new());
   BIGNUM* r = BN_bin2bn(c.data + 1, 32, nullptr);
   BIGNUM* s = BN_bin2bn(c.data + 33, 32, nullptr);
   if (!sig.get() || !r || !s) {
      BN_free(r);
      BN_free(s);
      JX_THROW_EXCEPTION(jx::exception, "unable to reconstruct public key from signature");
   }
   // From here sig owns r and s. Reading s in the range test below is still valid, because sig
   // lives until the constructor ends.
   ECDSA_SIG_set0(sig.get(), r, s);
   my._key = new_p256_key();
   // For each signature (r, s) the pair (r, n - s) is valid too, so accepting just the lower half
   // leaves one form. The signers in this file produce that form.
   if (BN_cmp(s, p256_half_order()) > 0)
      JX_THROW_EXCEPTION(jx::exception, "invalid high s-value encountered in r1 signature");
   // Both header ranges map to ids 0 to 3: 28 gives 1 and 32 gives 1 as well.
   const int recid = header >= 31 ? header - 31 : header - 27;
   if (ECDSA_SIG_recover_key_GFp(my._key, sig.get(), reinterpret_cast<const unsigned char*>(digest.data()), 32, recid,
                                 0) != 1) {
      my.free_key();
      JX_THROW_EXCEPTION(jx::exception, "unable to reconstruct public key from signature");
   }
}

public_key_data public_key::serialize() const { return compressed_point(my._key); }

namespace {
/// The DER encoding in a zero-filled 72-byte buffer, delimited by its own header.
size_t der_length(const signature& sig) {
   // The stored signature carries no length of its own, and ECDSA_verify rejects bytes after the
   // DER sequence, so the zero padding must be cut off. A second byte of 0x44 means 68 bytes of
   // content and a total of 70.
   const auto* p = reinterpret_cast<const unsigned char*>(sig.data);
   // Without the sequence tag, or with a long-form length, the whole buffer is handed on and the
   // decoder decides.
   if (p[0] != 0x30 || (p[1] & 0x80)) return sig.size();
   const size_t n = size_t(p[1]) + 2;
   // The length byte comes from the input, so it is capped at the buffer size; 0x7f would
   // otherwise ask for 129 bytes.
   return n <= sig.size() ? n : sig.size();
}

bool verify_with(EC_KEY* key, const jx::sha256& digest, const signature& sig) {
   if (!key) return false;
   // ECDSA_verify returns 1 for a match, 0 for a mismatch and -1 for an error such as malformed
   // DER. Comparing with 1 keeps -1 from counting as true, and the queue is emptied because a
   // failed check is a normal answer.
   const int r = ECDSA_verify(0, reinterpret_cast<const unsigned char*>(digest.data()), 32,
                              reinterpret_cast<const unsigned char*>(sig.data), static_cast<int>(der_length(sig)), key);
   ERR_clear_error();
   return r == 1;
}
}  // namespace

bool public_key::verify(const jx::sha256& digest, const signature& sig) const { return verify_with(my._key, digest, sig); }

// Returns the point P + digest G. If P belongs to the scalar d, the result belongs to (d + digest)
// mod n, so the public key can be shifted without knowing d.
public_key public_key::add(const jx::sha256& digest) const {
   try {
      // The digest must be a scalar below n: n itself names the point at infinity.
      bn_ptr scalar(BN_bin2bn(reinterpret_cast<const unsigned char*>(digest.data()), 32, nullptr));
      if (!scalar) JX_THROW_EXCEPTION(jx::exception, "unable to regenerate key");
      if (BN_cmp(scalar.get(), p256_order()) >= 0) JX_THROW_EXCEPTION(jx::exception, "digest > group order");
      if (!my._key || !EC_KEY_get0_public_key(my._key)) JX_THROW_EXCEPTION(jx::exception, "point at  infinity");
      const EC_GROUP* group = p256();
      bn_ctx_ptr ctx(BN_CTX_new());
      point_ptr sum(EC_POINT_new(group));
      // The first call computes digest G alone, the null arguments leaving out a second term; the
      // addition then brings in this key's point.
      if (!ctx || !scalar || !sum ||
          !EC_POINT_mul(group, sum.get(), scalar.get(), nullptr, nullptr, ctx.get()) ||
          !EC_POINT_add(group, sum.get(), sum.get(), EC_KEY_get0_public_key(my._key), ctx.get()))
         JX_THROW_EXCEPTION(jx::exception, "unable to regenerate key");
      // The sum vanishes when digest G is exactly -P. Infinity has no compressed 33-byte form and
      // can't serve as a public key.
      if (EC_POINT_is_at_infinity(group, sum.get())) JX_THROW_EXCEPTION(jx::exception, "point at  infinity");
      public_key out;
      out.my._key = new_p256_key();
      if (!out.my._key || !EC_KEY_set_public_key(out.my._key, sum.get()))
         JX_THROW_EXCEPTION(jx::exception, "Unable to generate EC key");
      return out;
   }
   JX_RETHROW_EXCEPTIONS(debug, "digest: ${digest}", ("digest", digest))
}

// Computes digest G + 1 P with a single EC_POINT_mul, the constant one being the factor of this
// key's point. An absent key gives an empty result here, whereas add throws.
public_key public_key::mult(const jx::sha256& digest) const {
   const EC_GROUP* group = p256();
   bn_ctx_ptr ctx(BN_CTX_new());
   bn_ptr scalar(BN_bin2bn(reinterpret_cast<const unsigned char*>(digest.data()), 32, nullptr));
   bn_ptr one(BN_new());
   point_ptr result(EC_POINT_new(group));
   public_key out;
   if (!ctx || !scalar || !one || !result || !my._key || !EC_KEY_get0_public_key(my._key)) return out;
   BN_one(one.get());
   EC_POINT_mul(group, result.get(), scalar.get(), EC_KEY_get0_public_key(my._key), one.get(), ctx.get());
   out.my._key = new_p256_key();
   if (out.my._key) EC_KEY_set_public_key(out.my._key, result.get());
   return out;
}

// ---- private keys ----

private_key private_key::regenerate(const private_key_secret& secret) {
   private_key self;
   self.my._key = new_p256_key();
   if (!self.my._key) JX_THROW_EXCEPTION(jx::exception, "Unable to generate EC key");
   const EC_GROUP* group = p256();
   bn_ptr d(BN_bin2bn(reinterpret_cast<const unsigned char*>(secret.data()), 32, nullptr));
   if (!d) JX_THROW_EXCEPTION(jx::exception, "unable to regenerate key");
   if (!in_scalar_range(d.get())) return self;  // no scalar: signs nothing
   bn_ctx_ptr ctx(BN_CTX_new());
   // Setting a private scalar does not make the library derive the matching point, so dG is
   // computed here and stored alongside.
   point_ptr pub(EC_POINT_new(group));
   if (!ctx || !pub || !EC_POINT_mul(group, pub.get(), d.get(), nullptr, nullptr, ctx.get()))
      JX_THROW_EXCEPTION(jx::exception, "unable to regenerate key");
   // The key keeps its own copies of scalar and point; the local ones are released on return, d
   // with its digits cleared.
   EC_KEY_set_private_key(self.my._key, d.get());
   EC_KEY_set_public_key(self.my._key, pub.get());
   return self;
}

private_key private_key::generate() {
   private_key self;
   self.my._key = new_p256_key();
   if (!self.my._key) JX_THROW_EXCEPTION(jx::exception, "Unable to generate EC key");
   if (!EC_KEY_generate_key(self.my._key)) JX_THROW_EXCEPTION(jx::exception, "ecc key generation error");
   return self;
}

// Derives the scalar (seed + offset) mod n, the same rule as for K1 keys but with the P-256 order.
// The bn_ptr holders free and clear the numbers on each way out, so the checks can throw directly.
private_key private_key::generate_from_seed(const jx::sha256& seed, const jx::sha256& offset) {
   bn_ctx_ptr ctx(BN_CTX_new());
   bn_ptr secexp(BN_bin2bn(reinterpret_cast<const unsigned char*>(seed.data()), 32, nullptr));
   bn_ptr off(BN_bin2bn(reinterpret_cast<const unsigned char*>(offset.data()), 32, nullptr));
   const bool ok = ctx && secexp && off && BN_add(secexp.get(), secexp.get(), off.get()) &&
                   BN_nnmod(secexp.get(), secexp.get(), p256_order(), ctx.get());
   JX_KEY_ASSERT(ok, "BN_nnmod(secexp, secexp, order, ctx)");
   JX_KEY_ASSERT(BN_num_bytes(secexp.get()) <= 32, "BN_num_bytes(secexp) <= int64_t(sizeof(secret))");
   // Reached for instance with seed n-1 and offset 1. Stopping here matters because regenerate
   // would accept 0 quietly and return a key without a scalar.
   JX_KEY_ASSERT(!BN_is_zero(secexp.get()), "!BN_is_zero(secexp)", "seed and offset give the zero key");
   private_key_secret secret;
   BN_bn2binpad(secexp.get(), reinterpret_cast<unsigned char*>(secret.data()), 32);
   private_key k = regenerate(secret);
   // regenerate has made its own copy, so this one is wiped before the stack slot is reused.
   OPENSSL_cleanse(secret.data(), secret.data_size());
   return k;
}

// Distinguishes two empty states: with no key object it returns a default-built secret, while a
// key object lacking a scalar throws. Padding keeps small scalars at 32 bytes, so 5 becomes 31
// zero bytes and then 05.
private_key_secret private_key::get_secret() const {
   private_key_secret sec;
   if (!my._key) return sec;
   const BIGNUM* bn = EC_KEY_get0_private_key(my._key);
   if (!bn) JX_THROW_EXCEPTION(jx::exception, "get private key failed");
   BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(sec.data()), 32);
   return sec;
}

public_key private_key::get_public_key() const {
   public_key pub;
   if (!my._key || !EC_KEY_get0_public_key(my._key)) return pub;
   // Only the point goes into a new key object. Duplicating the EC_KEY would carry the private
   // scalar into the public key.
   pub.my._key = new_p256_key();
   if (!pub.my._key || !EC_KEY_set_public_key(pub.my._key, EC_KEY_get0_public_key(my._key)))
      JX_THROW_EXCEPTION(jx::exception, "Unable to generate EC key");
   return pub;
}

signature private_key::sign(const jx::sha256& digest) const {
   JX_KEY_ASSERT(my._key != nullptr, "my->_key != nullptr");
   signature sig;
   const int buf_len = ECDSA_size(my._key);
   // ECDSA_size gives the largest DER encoding, for P-256 2 + 2 * (2 + 33) = 72 bytes. The buffer
   // must match that, since ECDSA_sign takes no capacity argument.
   JX_KEY_ASSERT(buf_len == int(sizeof(sig)), "buf_len == sizeof(sig)");
   unsigned int len = 0;
   if (!EC_KEY_get0_private_key(my._key) ||
       !ECDSA_sign(0, reinterpret_cast<const unsigned char*>(digest.data()), 32,
                   reinterpret_cast<unsigned char*>(sig.data), &len, my._key)) {
      ERR_clear_error();
      JX_THROW_EXCEPTION(jx::exception, "signing error");
   }
   // The actual length in len is not returned. Verification finds it again through der_length,
   // which relies on the rest of the buffer being zero.
   return sig;
}

namespace {

/// a^-1 mod m through GMP's inversion, many times faster than the big-number library's for
/// 256-bit values. Its time depends on a: callers pass only blinded values.
bool inverse_vartime(BIGNUM* out, const BIGNUM* a, const BIGNUM* m) {
   unsigned char buf[32];
   mpz_t za, zm;
   mpz_inits(za, zm, nullptr);
   // BN_bn2binpad fails when the value needs more than 32 bytes, and ok then skips all later steps
   // while the cleanup at the end still runs.
   bool ok = BN_bn2binpad(a, buf, 32) == 32;
   // Reads 32 one-byte words, most significant first, which matches the big-endian output of
   // BN_bn2binpad.
   if (ok) mpz_import(za, 32, 1, 1, 1, 0, buf);
   ok = ok && BN_bn2binpad(m, buf, 32) == 32;
   if (ok) mpz_import(zm, 32, 1, 1, 1, 0, buf);
   // mpz_invert returns 0 when a and m share a factor; the output is meaningless then.
   ok = ok && mpz_invert(za, za, zm) != 0;
   if (ok) {
      size_t count = 0;
      std::memset(buf, 0, sizeof(buf));
      unsigned char word[32];
      // mpz_export leaves out leading zero bytes, so an inverse may come out shorter than 32. It
      // is copied to the right end: 31 bytes land at buf + 1 behind one zero. Copied to the front,
      // it would be read as a value 256 times too large.
      mpz_export(word, &count, 1, 1, 1, 0, za);
      ok = count <= 32;
      if (ok) std::memcpy(buf + 32 - count, word, count);
      ok = ok && BN_bin2bn(buf, 32, out) != nullptr;
      OPENSSL_cleanse(word, sizeof(word));
   }
   OPENSSL_cleanse(buf, sizeof(buf));
   mpz_clears(za, zm, nullptr);
   return ok;
}

/// out = a^-1 mod m with a hidden behind a fresh random factor b: (a b)^-1 b.
bool blinded_inverse(BIGNUM* out, const BIGNUM* a, const BIGNUM* m, BN_CTX* ctx) {
   // Numbers taken with BN_CTX_get belong to this frame and become invalid at BN_CTX_end, so the
   // result must be written to out before that.
   BN_CTX_start(ctx);
   BIGNUM* b = BN_CTX_get(ctx);
   BIGNUM* ab = BN_CTX_get(ctx);
   bool ok = b && ab;
   do {
      // Zero has no inverse and would wipe out a, so it is drawn again; a failed draw clears ok
      // and ends the loop.
      ok = ok && BN_priv_rand_range(b, m);
   } while (ok && BN_is_zero(b));
   // Example with m = 13, a = 5 and b = 3: ab is 15 mod 13 = 2, its inverse is 7, and 7 * 3 = 21
   // mod 13 = 8, which is right since 5 * 8 = 40 = 1 mod 13. The variable-time step sees the 2 and
   // not the 5. An a that is 0 mod m fails.
   ok = ok && BN_mod_mul(ab, a, b, m, ctx) && !BN_is_zero(ab) && inverse_vartime(ab, ab, m) &&
        BN_mod_mul(out, ab, b, m, ctx);
   BN_CTX_end(ctx);
   return ok;
}

/// Affine coordinates of a point: the Jacobian ones divided by Z^2 and Z^3, with Z inverted blinded.
bool affine_of(const EC_GROUP* group, const EC_POINT* R, BIGNUM* x, BIGNUM* y, BN_CTX* ctx) {
   const BIGNUM* p = p256_field();
   BN_CTX_start(ctx);
   BIGNUM* X = BN_CTX_get(ctx);
   BIGNUM* Y = BN_CTX_get(ctx);
   BIGNUM* Z = BN_CTX_get(ctx);
   BIGNUM* zi = BN_CTX_get(ctx);
   BIGNUM* zi2 = BN_CTX_get(ctx);
   // Z = 0 marks the point at infinity, which has no affine form, so the function fails. zi2 is
   // used twice, first as Z^-2 for x and then as Z^-3 for y, so x must be computed before the
   // second use. Z results from multiplying by the nonce, which is why its inversion is blinded.
   bool ok = X && Y && Z && zi && zi2 && EC_POINT_get_Jprojective_coordinates_GFp(group, R, X, Y, Z, ctx) &&
             !BN_is_zero(Z) && blinded_inverse(zi, Z, p, ctx) && BN_mod_sqr(zi2, zi, p, ctx) &&
             BN_mod_mul(x, X, zi2, p, ctx) && BN_mod_mul(zi2, zi2, zi, p, ctx) && BN_mod_mul(y, Y, zi2, p, ctx);
   BN_CTX_end(ctx);
   return ok;
}

/// ECDSA over P-256 with the nonce point at hand, so the recovery id is read off the point
/// instead of searched for by recovering public keys. The result is the compact form with a
/// low s; the header is the recovery id that gives back the signer's key.
compact_signature sign_compact_with(const BIGNUM* d, const jx::sha256& digest) {
   const EC_GROUP* group = p256();
   const BIGNUM* order = p256_order();
   bn_ctx_ptr ctx(BN_CTX_new());
   bn_ptr k(BN_new()), kinv(BN_new()), x(BN_new()), y(BN_new()), r(BN_new()), s(BN_new()), z(BN_new()), t(BN_new());
   point_ptr R(EC_POINT_new(group));
   if (!ctx || !k || !kinv || !x || !y || !r || !s || !z || !t || !R) JX_THROW_EXCEPTION(jx::exception, "Unable to sign");
   // Asks the library for its constant-time paths wherever it honours this flag, as k must not
   // show in the timing.
   BN_set_flags(k.get(), BN_FLG_CONSTTIME);
   if (!BN_bin2bn(reinterpret_cast<const unsigned char*>(digest.data()), 32, z.get()))
      JX_THROW_EXCEPTION(jx::exception, "Unable to sign");
   // "continue" retries with a fresh nonce after an unusable draw, "break" gives up after a
   // library failure. Leaving the loop either way leads to the throw below, so no unfinished
   // signature is returned.
   for (int attempt = 0; attempt < 64; ++attempt) {
      if (!BN_priv_rand_range(k.get(), order) || BN_is_zero(k.get())) continue;
      if (!EC_POINT_mul(group, R.get(), k.get(), nullptr, nullptr, ctx.get()) ||
          !affine_of(group, R.get(), x.get(), y.get(), ctx.get()))
         break;
      // Records the parity of y and whether x was n or more, while both are still known: the next
      // step reduces x mod n and loses the second fact. Recovery rebuilds x as r + n when bit 1 is
      // set.
      int recid = BN_is_odd(y.get()) ? 1 : 0;
      if (BN_cmp(x.get(), order) >= 0) recid |= 2;
      if (!BN_nnmod(r.get(), x.get(), order, ctx.get())) break;
      // r = 0 would drop the private key from the signature equation, and recovery refuses it.
      if (BN_is_zero(r.get())) continue;
      // s = k^-1 (z + r d)
      if (!blinded_inverse(kinv.get(), k.get(), order, ctx.get()) ||
          !BN_mod_mul(t.get(), r.get(), d, order, ctx.get()) || !BN_mod_add(t.get(), t.get(), z.get(), order, ctx.get()) ||
          !BN_mod_mul(s.get(), kinv.get(), t.get(), order, ctx.get()))
         break;
      // With s = 0 there is no inverse to verify with, so another nonce is drawn.
      if (BN_is_zero(s.get())) continue;
      // A high s is replaced by n - s, which signs with the nonce point negated: the other parity.
      if (BN_cmp(s.get(), p256_half_order()) > 0) {
         // With a toy order of 13, s = 9 exceeds the half of 6 and becomes 4, and id 0 turns into
         // 1, giving header 32. Only the parity bit flips: R and -R share x, so r and bit 1 stay.
         if (!BN_sub(s.get(), order, s.get())) break;
         recid ^= 1;
      }
      compact_signature csig;
      csig.data[0] = static_cast<unsigned char>(recid + 27 + 4);
      // Left padding keeps r and s at fixed offsets 1 and 33 even when they have leading zero
      // bytes.
      if (BN_bn2binpad(r.get(), csig.data + 1, 32) != 32 || BN_bn2binpad(s.get(), csig.data + 33, 32) != 32) break;
      return csig;
   }
   ERR_clear_error();
   JX_THROW_EXCEPTION(jx::exception, "Unable to sign");
}

}  // namespace

compact_signature private_key::sign_compact(const jx::sha256& digest) const {
   try {
      JX_KEY_ASSERT(my._key != nullptr, "my->_key != nullptr");
      // The scalar is borrowed from the key object and must not be freed here. It is null for a
      // key that regenerate built from an out-of-range secret.
      const BIGNUM* d = EC_KEY_get0_private_key(my._key);
      if (!d) JX_THROW_EXCEPTION(jx::exception, "Unable to sign");
      return sign_compact_with(d, digest);
   }
   JX_RETHROW_EXCEPTIONS(warn, "failed to sign ${digest}", ("digest", digest))
}

// Signs straight from the raw secret without building an EC_KEY, which saves the public-point
// multiplication that regenerate does. The scalar's working copy is cleared when d goes out of
// scope.
compact_signature private_key::sign_compact(const private_key_secret& secret, const jx::sha256& digest) {
   try {
      bn_ptr d(BN_new());
      if (!d || !BN_bin2bn(reinterpret_cast<const unsigned char*>(secret.data()), 32, d.get()))
         JX_THROW_EXCEPTION(jx::exception, "Unable to sign");
      BN_set_flags(d.get(), BN_FLG_CONSTTIME);
      // A scalar outside [1, n-1] makes a key that signs nothing.
      if (!in_scalar_range(d.get())) JX_THROW_EXCEPTION(jx::exception, "Unable to sign");
      return sign_compact_with(d.get(), digest);
   }
   JX_RETHROW_EXCEPTIONS(warn, "failed to sign ${digest}", ("digest", digest))
}

bool private_key::verify(const jx::sha256& digest, const signature& sig) const { return verify_with(my._key, digest, sig); }

// Derives SHA-512 over the x coordinate of the common point, through ecies_key_derivation. Each
// side gets the same 64 bytes from its own scalar and the other's point.
jx::sha512 private_key::get_shared_secret(const public_key& other) const {
   JX_KEY_ASSERT(my._key != nullptr, "my->_key != nullptr");
   JX_KEY_ASSERT(other.my._key != nullptr, "other.my->_key != nullptr");
   jx::sha512 buf;
   const EC_POINT* pt = EC_KEY_get0_public_key(other.my._key);
   // A failed derivation must not pass as the all-zero secret.
   if (!pt || !EC_KEY_get0_private_key(my._key) ||
       ECDH_compute_key(buf.data(), buf.data_size(), pt, my._key, ecies_key_derivation) !=
           static_cast<int>(buf.data_size())) {
      ERR_clear_error();
      JX_THROW_EXCEPTION(jx::exception, "unable to derive shared secret");
   }
   return buf;
}

}  // namespace crypto::r1
}  // namespace jx
