#include <jx/crypto/bls_signature.hpp>
#include <jx/crypto/bls_utils.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <optional>

namespace jx::crypto::blslib {

namespace {

/// The 192 bytes of a whole "SIG_BLS_" text. Every failure gets "error parsing bls_signature".
std::array<uint8_t, 192> sig_parse_base64url(const std::string& base64urlstr) {
   try {
      const auto res = detail::match_prefix(config::bls_signature_prefix, base64urlstr);
      JX_ASSERT(res.first == config::bls_signature_prefix.end(), "BLS Signature has invalid format : ${str}",
                ("str", base64urlstr));
      const std::string data_str = base64urlstr.substr(config::bls_signature_prefix.size());
      return deserialize_base64url<std::array<uint8_t, 192>>(data_str);
   }
   JX_RETHROW_EXCEPTIONS(warn, "error parsing bls_signature", ("str", base64urlstr))
}

}  // namespace

bls12_381::g2 bls_signature::to_jacobian_montgomery_le(const std::array<uint8_t, 192>& affine_non_montgomery_le) {
   const std::optional<bls12_381::g2> g2 =
       bls12_381::g2::fromAffineBytesLE(affine_non_montgomery_le, bls12_381::conv_opt{true, true});
   JX_ASSERT(g2, "Invalid bls_signature");
   return *g2;
}

bls_signature::bls_signature(std::span<const uint8_t, 192> affine_non_montgomery_le) {
   std::copy(affine_non_montgomery_le.begin(), affine_non_montgomery_le.end(), _affine_non_montgomery_le.begin());
   _jacobian_montgomery_le = to_jacobian_montgomery_le(_affine_non_montgomery_le);
}

bls_signature::bls_signature(const std::string& base64urlstr)
    : _affine_non_montgomery_le(sig_parse_base64url(base64urlstr)),
      _jacobian_montgomery_le(to_jacobian_montgomery_le(_affine_non_montgomery_le)) {}

std::string bls_signature::to_string() const {
   return std::string(config::bls_signature_prefix) + serialize_base64url(_affine_non_montgomery_le);
}

bls_aggregate_signature::bls_aggregate_signature(const std::string& base64urlstr)
    : _jacobian_montgomery_le(bls_signature::to_jacobian_montgomery_le(sig_parse_base64url(base64urlstr))) {}

std::string bls_aggregate_signature::to_string() const {
   return std::string(config::bls_signature_prefix) + serialize_base64url(affine_non_montgomery_le());
}

void bls_aggregate_signature::aggregate(const bls_signature& sig) {
   _jacobian_montgomery_le.addAssign(sig._jacobian_montgomery_le);
}

void bls_aggregate_signature::aggregate(const bls_aggregate_signature& sig) {
   _jacobian_montgomery_le.addAssign(sig._jacobian_montgomery_le);
}

bool aggregate_verify(std::span<const bls_key_group> groups, const bls_aggregate_signature& signature) {
   if (groups.empty()) return false;
   std::vector<bls12_381::g1> sums;
   std::vector<std::vector<uint8_t>> messages;
   sums.reserve(groups.size());
   messages.reserve(groups.size());
   for (const bls_key_group& g : groups) {
      bls12_381::g1 sum = bls12_381::g1::zero();
      for (const bls_public_key* k : g.keys) sum.addAssign(k->_jacobian_montgomery_le);
      sums.push_back(sum);
      messages.emplace_back(g.message.begin(), g.message.end());
   }
   return bls12_381::aggregate_verify(sums, messages, signature._jacobian_montgomery_le, false);
}

bool verify(const bls_public_key& pubkey, std::span<const uint8_t> message, const bls_signature& signature) {
   return bls12_381::verify(pubkey._jacobian_montgomery_le, message, signature._jacobian_montgomery_le);
}

bool pop_verify(const bls_public_key& pubkey, const bls_signature& proof) {
   return bls12_381::pop_verify(pubkey._jacobian_montgomery_le, proof._jacobian_montgomery_le);
}

}  // namespace jx::crypto::blslib

namespace jx {

void to_variant(const crypto::blslib::bls_signature& var, variant& vo) { vo = var.to_string(); }

void from_variant(const variant& var, crypto::blslib::bls_signature& vo) {
   vo = crypto::blslib::bls_signature(var.as_string());
}

void to_variant(const crypto::blslib::bls_aggregate_signature& var, variant& vo) { vo = var.to_string(); }

void from_variant(const variant& var, crypto::blslib::bls_aggregate_signature& vo) {
   vo = crypto::blslib::bls_aggregate_signature(var.as_string());
}

}  // namespace jx
