#pragma once
// jx::crypto::blslib::bls_public_key: the public key of a BLS finalizer, a point of the curve
// over Fp kept both in the 96-byte affine little-endian form in which it travels and as the
// decoded point; its "PUB_BLS_" text, packed and dynamic-value forms.
#include <jx/crypto/bls_common.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/varint.hpp>
#include <jx/variant_object.hpp>

#include <bls12-381/bls12-381.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <ios>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>

namespace jx {
class variant;
}

namespace jx::crypto::blslib {

/// Invariant (every constructor but the default one): the bytes are the canonical affine form
/// of a point on y^2 = x^3 + 4 and the point is decoded from them. Membership in G1 is not
/// part of it: verification tests that. Treat both members as read-only.
class bls_public_key {
 public:
   /// 96 zero bytes with the all-zero point; not validated (a target to read into).
   bls_public_key() = default;
   /// Validates the bytes; a point off the curve (or a coordinate not below p) throws "g1: ".
   explicit bls_public_key(std::span<const uint8_t, 96> affine_non_montgomery_le);
   /// Reads the "PUB_BLS_" text form.
   explicit bls_public_key(const std::string& base64urlstr);

   /// Decodes and validates the affine little-endian form (coordinates below p, point on the
   /// curve; 96 zero bytes are the point at infinity). Throws "g1: " otherwise.
   static bls12_381::g1 from_affine_bytes_le(const std::array<uint8_t, 96>& affine_non_montgomery_le);

   std::string to_string() const;

   friend bool operator==(const bls_public_key& a, const bls_public_key& b) {
      return a._affine_non_montgomery_le == b._affine_non_montgomery_le;
   }
   /// Unsigned byte order of the 96 bytes, byte 0 first; the point takes no part.
   friend std::strong_ordering operator<=>(const bls_public_key& a, const bls_public_key& b) {
      return a._affine_non_montgomery_le <=> b._affine_non_montgomery_le;
   }

   std::array<uint8_t, 96> _affine_non_montgomery_le{};
   bls12_381::g1 _jacobian_montgomery_le;
};

namespace detail {
template <typename Stream>
void pack_public_key(Stream& ds, const bls_public_key& sig) {
   jx::raw::pack(ds, jx::unsigned_int(static_cast<uint32_t>(sizeof(sig._affine_non_montgomery_le))));
   jx::raw::pack(ds, sig._affine_non_montgomery_le);
}
}  // namespace detail

/// Packed form: the length 96 as LEB128, then the 96 bytes. Text streams are left out: a key
/// printed there would be binary.
template <typename Stream>
   requires(!std::is_base_of_v<std::ios_base, Stream>)
Stream& operator<<(Stream& ds, const bls_public_key& sig) {
   detail::pack_public_key(ds, sig);
   return ds;
}

/// Reads the packed form. The length is tested before any key byte is read, and the key is
/// replaced only when its bytes were read and validated.
template <typename Stream>
Stream& operator>>(Stream& ds, bls_public_key& sig) {
   jx::unsigned_int size;
   jx::raw::unpack(ds, size);
   JX_ASSERT(size.value == sizeof(sig._affine_non_montgomery_le));
   std::array<uint8_t, 96> bytes{};
   jx::raw::unpack(ds, bytes);
   const bls12_381::g1 point = bls_public_key::from_affine_bytes_le(bytes);
   sig._affine_non_montgomery_le = bytes;
   sig._jacobian_montgomery_le = point;
   return ds;
}

}  // namespace jx::crypto::blslib

namespace jx::raw {
template <>
struct codec<jx::crypto::blslib::bls_public_key> {
   template <typename Stream>
   static void pack(Stream& s, const jx::crypto::blslib::bls_public_key& v) {
      jx::crypto::blslib::detail::pack_public_key(s, v);
   }
   template <typename Stream>
   static void unpack(Stream& s, jx::crypto::blslib::bls_public_key& v) {
      try {
         jx::crypto::blslib::operator>>(s, v);
      }
      JX_RETHROW_EXCEPTIONS(warn, "error unpacking ${type}",
                            ("type", typeid(std::variant<jx::crypto::blslib::bls_public_key>).name()))
   }
};
}  // namespace jx::raw

namespace jx {
void to_variant(const crypto::blslib::bls_public_key& var, variant& vo);
/// On failure the target keeps its old value.
void from_variant(const variant& var, crypto::blslib::bls_public_key& vo);
}  // namespace jx
