#pragma once
// Helpers of the BLS key-class tests: fixed scalars as texts, byte edits, the messages an
// exception carries.
#include <jx/crypto/bls_common.hpp>
#include <jx/crypto/bls_private_key.hpp>
#include <jx/crypto/bls_public_key.hpp>
#include <jx/crypto/bls_signature.hpp>
#include <jx/crypto/bls_utils.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <bls12-381/bls12-381.hpp>

#include <gtest/gtest.h>

#include "exception_test_support.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace blstest {

using jxtest::arg;
using jxtest::expect_throw;
using jxtest::formats;

using jx::crypto::blslib::bls_aggregate_signature;
using jx::crypto::blslib::bls_private_key;
using jx::crypto::blslib::bls_public_key;
using jx::crypto::blslib::bls_signature;

using scalar = std::array<uint64_t, 4>;

/// The group order r, least significant limb first.
inline const scalar r_order = {0xffffffff00000001ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL,
                               0x73eda753299d7d48ULL};

/// The text of a private key holding any scalar (also ones the parser refuses).
inline std::string private_text(const scalar& sk) {
   return "PVT_BLS_" + jx::crypto::blslib::serialize_base64url(sk);
}

inline bls_private_key key_of(const scalar& sk) { return bls_private_key(private_text(sk)); }

/// The scalar a private key's text holds, read without the range test.
inline scalar scalar_of(const bls_private_key& k) {
   return jx::crypto::blslib::deserialize_base64url<scalar>(k.to_string().substr(8));
}

inline std::span<const uint8_t> bytes_of(const std::string& s) {
   return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

/// The little-endian form of p, the base field's modulus.
inline std::array<uint8_t, 48> p_le() { return bls12_381::fp::MODULUS.toBytesLE(bls12_381::from_mont::no); }

/// Every message's full text and its arguments, oldest first, and the description.
inline std::string all_text(const jx::exception& e) {
   std::string out = std::string(e.what()) + "\n";
   for (const auto& m : e.get_log()) {
      out += m.get_message() + "\n";
      for (const auto& entry : m.get_data()) out += entry.key() + "=" + entry.value().as_string() + "\n";
   }
   return out;
}

}  // namespace blstest
