#pragma once
// K1 keys: secp256k1 private and public keys, compact recoverable signatures, the
// canonical-signature rule, public-key recovery and shared secrets; and the shims that
// the kind-neutral key and signature types hold as their K1 alternative.
#include <jx/array.hpp>
#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/key_shims.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/crypto/sha512.hpp>
#include <jx/reflect/reflect.hpp>

struct ec_group_st;

#include <cstdint>
#include <variant>
#include <vector>

struct secp256k1_context_struct;

namespace jx {
namespace ecc {

using public_key_data = jx::array<char, 33>;
using public_key_point_data = jx::array<char, 65>;
using private_key_secret = jx::sha256;
/// Header (27 + 4 + recovery id), r and s, each 32 bytes big-endian.
using compact_signature = jx::array<unsigned char, 65>;

/// 33 zero bytes: the empty public key.
extern const public_key_data empty_pub;
/// 32 zero bytes: the empty private key.
extern const private_key_secret empty_priv;

class public_key;
class private_key;

namespace detail {

struct public_key_impl {
   public_key_data _key;
};

/// Holds the secret; wiped when released.
struct private_key_impl {
   private_key_secret _key;
   private_key_impl() = default;
   private_key_impl(const private_key_impl&) = default;
   private_key_impl& operator=(const private_key_impl&) = default;
   ~private_key_impl();
};

/// The randomized signing context shared by every K1 operation.
const secp256k1_context_struct* _get_context();
/// The general EC library's secp256k1 group, made once.
const ec_group_st* get_curve();
/// n and n >> 1 of secp256k1, 32 bytes big-endian.
const jx::sha256& get_curve_order();
const jx::sha256& get_half_curve_order();
jx::sha256 _left(const jx::sha512& h);
jx::sha256 _right(const jx::sha512& h);
/// The 33 key bytes followed by i as a 32-bit big-endian integer.
jx::array<char, 37> _derive_message(const public_key_data& key, int i);

}  // namespace detail

/// Nonce function handed to libsecp256k1: RFC 6979 with the attempt taken from the
/// signer's counter (`data`), which it steps first; the library's own attempt is ignored.
int extended_nonce_function(unsigned char* nonce32, const unsigned char* msg32, const unsigned char* key32,
                            const unsigned char* algo16, void* data, unsigned int attempt);

class public_key {
 public:
   public_key() = default;
   /// Copies the 33 bytes; nothing is checked.
   explicit public_key(const public_key_data& dat);
   /// An uncompressed SEC 1 point; a first byte of 0 gives the empty key.
   explicit public_key(const public_key_point_data& dat);
   /// The signer's key recovered from `c` over `digest`.
   public_key(const compact_signature& c, const jx::sha256& digest, bool check_canonical = true);

   static public_key from_key_data(const public_key_data& dat) { return public_key(dat); }

   /// False only for 33 zero bytes.
   bool valid() const;
   public_key_data serialize() const;
   uint32_t fingerprint() const;

   static bool is_canonical(const compact_signature& c);

   friend bool operator==(const public_key& a, const public_key& b) { return a.my._key == b.my._key; }
   friend bool operator!=(const public_key& a, const public_key& b) { return !(a == b); }

 private:
   friend class private_key;
   detail::public_key_impl my;
};

class private_key {
 public:
   private_key() = default;

   static private_key regenerate(const private_key_secret& secret);
   static private_key generate();
   /// (seed + offset) mod n; a result of zero is refused.
   static private_key generate_from_seed(const jx::sha256& seed, const jx::sha256& offset = jx::sha256());

   private_key_secret get_secret() const { return my._key; }
   public_key get_public_key() const;
   compact_signature sign_compact(const jx::sha256& digest, bool require_canonical = true) const;
   jx::sha512 get_shared_secret(const public_key& other) const;

   friend bool operator==(const private_key& a, const private_key& b) { return a.my._key == b.my._key; }

 private:
   detail::private_key_impl my;
};

/// The curve's types, for the shims.
struct curve {
   using public_key = ecc::public_key;
   using private_key = ecc::private_key;
   using public_key_data = ecc::public_key_data;
   using compact_signature = ecc::compact_signature;
   using private_key_secret = ecc::private_key_secret;
   static compact_signature sign_compact(const private_key_secret& secret, const jx::sha256& digest,
                                         bool require_canonical) {
      return private_key::regenerate(secret).sign_compact(digest, require_canonical);
   }
};

using public_key_shim = crypto::basic_public_key_shim<curve>;
using signature_shim = crypto::basic_signature_shim<curve>;
using private_key_shim = crypto::basic_private_key_shim<curve>;

}  // namespace ecc

enum class k1_recover_error : int { bad_size = 1, bad_signature = 2, recovery_failed = 3 };

/// The uncompressed key (0x04, X, Y) that signed `digest`, or why none was recovered.
/// Never throws for any input; no canonical check is made.
std::variant<k1_recover_error, std::vector<char>> k1_recover(const std::vector<char>& signature,
                                                              const std::vector<char>& digest);
/// The recovery context of k1_recover: made once, not randomized.
const secp256k1_context_struct* k1_recover_context();

}  // namespace jx

JX_REFLECT(jx::ecc::public_key_shim, (_data))
JX_REFLECT(jx::ecc::signature_shim, (_data))
JX_REFLECT(jx::ecc::private_key_shim, (_data))
