#include <jx/crypto/bls_public_key.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <optional>

namespace jx::crypto::blslib {

namespace {

/// The 96 bytes of a whole "PUB_BLS_" text.
std::array<uint8_t, 96> deserialize_base64url(const std::string& base64urlstr) {
   const auto res = detail::match_prefix(config::bls_public_key_prefix, base64urlstr);
   JX_ASSERT(res.first == config::bls_public_key_prefix.end(), "BLS Public Key has invalid format : ${str}",
             ("str", base64urlstr));
   const std::string data_str = base64urlstr.substr(config::bls_public_key_prefix.size());
   return blslib::deserialize_base64url<std::array<uint8_t, 96>>(data_str);
}

}  // namespace

bls12_381::g1 bls_public_key::from_affine_bytes_le(const std::array<uint8_t, 96>& affine_non_montgomery_le) {
   const std::optional<bls12_381::g1> g1 =
       bls12_381::g1::fromAffineBytesLE(affine_non_montgomery_le, bls12_381::conv_opt{true, true});
   JX_ASSERT(g1);
   return *g1;
}

bls_public_key::bls_public_key(std::span<const uint8_t, 96> affine_non_montgomery_le) {
   std::copy(affine_non_montgomery_le.begin(), affine_non_montgomery_le.end(), _affine_non_montgomery_le.begin());
   _jacobian_montgomery_le = from_affine_bytes_le(_affine_non_montgomery_le);
}

bls_public_key::bls_public_key(const std::string& base64urlstr)
    : _affine_non_montgomery_le(deserialize_base64url(base64urlstr)),
      _jacobian_montgomery_le(from_affine_bytes_le(_affine_non_montgomery_le)) {}

std::string bls_public_key::to_string() const {
   return std::string(config::bls_public_key_prefix) + serialize_base64url(_affine_non_montgomery_le);
}

}  // namespace jx::crypto::blslib

namespace jx {

void to_variant(const crypto::blslib::bls_public_key& var, variant& vo) { vo = var.to_string(); }

void from_variant(const variant& var, crypto::blslib::bls_public_key& vo) {
   vo = crypto::blslib::bls_public_key(var.as_string());
}

}  // namespace jx
