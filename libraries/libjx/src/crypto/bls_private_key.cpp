#include <jx/crypto/bls_private_key.hpp>

#include <jx/crypto/rand.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <bls12-381/bls12-381.hpp>

#include <openssl/crypto.h>

namespace jx::crypto::blslib {

namespace {

/// A scalar that is wiped when it goes.
struct wiped_scalar {
   std::array<uint64_t, 4> limbs{};
   wiped_scalar() = default;
   wiped_scalar(const wiped_scalar&) = delete;
   wiped_scalar& operator=(const wiped_scalar&) = delete;
   ~wiped_scalar() { OPENSSL_cleanse(limbs.data(), sizeof(limbs)); }
};

/// 1 <= sk < r, with r the order of G1 and G2.
bool in_key_range(const std::array<uint64_t, 4>& sk) {
   if ((sk[0] | sk[1] | sk[2] | sk[3]) == 0) return false;
   for (size_t i = 4; i-- > 0;) {
      if (sk[i] != bls12_381::fp::Q[i]) return sk[i] < bls12_381::fp::Q[i];
   }
   return false;  // equal to r
}

/// The scalar of a whole "PVT_BLS_" text. No failure carries the text: it is a secret.
void priv_parse_base64url(const std::string& base64urlstr, std::array<uint64_t, 4>& sk) {
   const auto res = detail::match_prefix(config::bls_private_key_prefix, base64urlstr);
   JX_ASSERT(res.first == config::bls_private_key_prefix.end(), "BLS Private Key has invalid format");
   detail::wiped_string data_str;
   data_str.text.reserve(base64urlstr.size() - config::bls_private_key_prefix.size());
   data_str.text.append(base64urlstr, config::bls_private_key_prefix.size());
   wiped_scalar parsed;
   parsed.limbs = deserialize_base64url<std::array<uint64_t, 4>>(data_str.text);
   // Zero would sign with the point at infinity and a scalar of r or more is no key of this
   // group: both are refused rather than used.
   JX_ASSERT(in_key_range(parsed.limbs), "BLS Private Key is out of range");
   sk = parsed.limbs;
}

std::array<uint8_t, 96> affine_bytes(const bls12_381::g1& point) {
   return point.toAffineBytesLE(bls12_381::from_mont::yes);
}

std::array<uint8_t, 192> affine_bytes(const bls12_381::g2& point) {
   return point.toAffineBytesLE(bls12_381::from_mont::yes);
}

}  // namespace

bls_private_key::bls_private_key(const std::string& base64urlstr) { priv_parse_base64url(base64urlstr, _sk); }

bls_private_key bls_private_key::generate() {
   std::array<uint8_t, 32> seed{};
   bls_private_key key;
   try {
      jx::rand_bytes(reinterpret_cast<char*>(seed.data()), static_cast<int>(seed.size()));
      key._sk = bls12_381::secret_key(seed);
   } catch (...) {
      OPENSSL_cleanse(seed.data(), seed.size());
      throw;
   }
   OPENSSL_cleanse(seed.data(), seed.size());
   return key;
}

bls_public_key bls_private_key::get_public_key() const {
   const std::array<uint8_t, 96> bytes = affine_bytes(bls12_381::public_key(_sk));
   return bls_public_key(bytes);
}

bls_signature bls_private_key::sign(std::span<const uint8_t> message) const {
   const std::array<uint8_t, 192> bytes = affine_bytes(bls12_381::sign(_sk, message));
   return bls_signature(bytes);
}

bls_signature bls_private_key::proof_of_possession() const {
   const std::array<uint8_t, 192> bytes = affine_bytes(bls12_381::pop_prove(_sk));
   return bls_signature(bytes);
}

std::string bls_private_key::to_string() const {
   detail::wiped_string payload;
   payload.text = serialize_base64url(_sk);
   std::string text;
   text.reserve(config::bls_private_key_prefix.size() + payload.text.size());
   text.append(config::bls_private_key_prefix);
   text.append(payload.text);
   return text;
}

}  // namespace jx::crypto::blslib

namespace jx {

void to_variant(const crypto::blslib::bls_private_key& var, variant& vo) {
   crypto::blslib::detail::wiped_string text;
   text.text = var.to_string();
   vo = text.text;
}

void from_variant(const variant& var, crypto::blslib::bls_private_key& vo) {
   crypto::blslib::detail::wiped_string text;
   text.text = var.as_string();
   std::array<uint64_t, 4> sk{};
   try {
      crypto::blslib::priv_parse_base64url(text.text, sk);
   } catch (...) {
      OPENSSL_cleanse(sk.data(), sizeof(sk));
      throw;
   }
   vo._sk = sk;
   OPENSSL_cleanse(sk.data(), sizeof(sk));
}

}  // namespace jx
