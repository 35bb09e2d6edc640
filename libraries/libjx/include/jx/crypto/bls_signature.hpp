#pragma once
// jx::crypto::blslib::bls_signature (one BLS signature, a point of the twist curve kept as its
// 192-byte affine little-endian form and as the decoded point) and bls_aggregate_signature (a
// running sum of signatures, kept as the point only); their "SIG_BLS_" text, packed and
// dynamic-value forms.
#include <jx/crypto/bls_common.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/varint.hpp>
#include <jx/variant_object.hpp>

#include <bls12-381/bls12-381.hpp>

#include <array>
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
/// of a point on the twist curve and the point is decoded from them. Membership in G2 is not
/// part of it: verification tests that. Treat both members as read-only.
class bls_signature {
 public:
   /// 192 zero bytes with the all-zero point; not validated (a target to read into).
   bls_signature() = default;
   /// Validates the bytes; an invalid point throws "g2: Invalid bls_signature".
   explicit bls_signature(std::span<const uint8_t, 192> affine_non_montgomery_le);
   /// Reads the "SIG_BLS_" text form (also an aggregate signature's text).
   explicit bls_signature(const std::string& base64urlstr);

   /// Decodes and validates the affine little-endian form (each coordinate component below p,
   /// the point on the curve; 192 zero bytes are the point at infinity). No subgroup test.
   static bls12_381::g2 to_jacobian_montgomery_le(const std::array<uint8_t, 192>& affine_non_montgomery_le);

   std::string to_string() const;

   friend bool operator==(const bls_signature& a, const bls_signature& b) {
      return a._affine_non_montgomery_le == b._affine_non_montgomery_le;
   }

   std::array<uint8_t, 192> _affine_non_montgomery_le{};
   bls12_381::g2 _jacobian_montgomery_le;
};

/// A sum of signatures. Only the point is kept, so adding a vote costs one G2 addition; the
/// affine form is computed when the aggregate is printed or packed.
class bls_aggregate_signature {
 public:
   /// The point at infinity, the start of a sum.
   bls_aggregate_signature() = default;
   explicit bls_aggregate_signature(const bls12_381::g2& sig) : _jacobian_montgomery_le(sig) {}
   explicit bls_aggregate_signature(const bls_signature& sig) : _jacobian_montgomery_le(sig._jacobian_montgomery_le) {}
   /// Reads the "SIG_BLS_" text form (also a single signature's text).
   explicit bls_aggregate_signature(const std::string& base64urlstr);

   // Out of line: the curve arithmetic stays inside this library, so that modules linking it
   // carry no copy of the curve library of their own.
   void aggregate(const bls_signature& sig);
   void aggregate(const bls_aggregate_signature& sig);

   /// The point's affine little-endian form, canonical; 192 zero bytes for the point at infinity.
   std::array<uint8_t, 192> affine_non_montgomery_le() const {
      return _jacobian_montgomery_le.toAffineBytesLE(bls12_381::from_mont::yes);
   }

   std::string to_string() const;

   /// Equal points, whatever their Jacobian representations.
   friend bool operator==(const bls_aggregate_signature& a, const bls_aggregate_signature& b) {
      return a._jacobian_montgomery_le.equal(b._jacobian_montgomery_le);
   }

   bls12_381::g2 _jacobian_montgomery_le;
};

namespace detail {
template <typename Stream>
void pack_affine_g2(Stream& ds, const std::array<uint8_t, 192>& affine_non_montgomery_le) {
   jx::raw::pack(ds, jx::unsigned_int(static_cast<uint32_t>(sizeof(affine_non_montgomery_le))));
   jx::raw::pack(ds, affine_non_montgomery_le);
}
}  // namespace detail

/// Packed form of both classes: the length 192 as LEB128 (0xC0 0x01), then the 192 bytes of the
/// affine form. Text streams are left out: a signature printed there would be binary.
template <typename Stream>
   requires(!std::is_base_of_v<std::ios_base, Stream>)
Stream& operator<<(Stream& ds, const bls_signature& sig) {
   detail::pack_affine_g2(ds, sig._affine_non_montgomery_le);
   return ds;
}
template <typename Stream>
   requires(!std::is_base_of_v<std::ios_base, Stream>)
Stream& operator<<(Stream& ds, const bls_aggregate_signature& sig) {
   detail::pack_affine_g2(ds, sig.affine_non_montgomery_le());
   return ds;
}

/// The length is tested before any byte of the point is read; the target changes only when the
/// point was read and validated.
template <typename Stream>
Stream& operator>>(Stream& ds, bls_signature& sig) {
   jx::unsigned_int size;
   jx::raw::unpack(ds, size);
   std::array<uint8_t, 192> affine_non_montgomery_le{};
   JX_ASSERT(size.value == sizeof(affine_non_montgomery_le));
   jx::raw::unpack(ds, affine_non_montgomery_le);
   const bls12_381::g2 point = bls_signature::to_jacobian_montgomery_le(affine_non_montgomery_le);
   sig._affine_non_montgomery_le = affine_non_montgomery_le;
   sig._jacobian_montgomery_le = point;
   return ds;
}
template <typename Stream>
Stream& operator>>(Stream& ds, bls_aggregate_signature& sig) {
   jx::unsigned_int size;
   jx::raw::unpack(ds, size);
   std::array<uint8_t, 192> affine_non_montgomery_le{};
   JX_ASSERT(size.value == sizeof(affine_non_montgomery_le));
   jx::raw::unpack(ds, affine_non_montgomery_le);
   sig._jacobian_montgomery_le = bls_signature::to_jacobian_montgomery_le(affine_non_montgomery_le);
   return ds;
}

}  // namespace jx::crypto::blslib

namespace jx::raw {
template <>
struct codec<jx::crypto::blslib::bls_signature> {
   template <typename Stream>
   static void pack(Stream& s, const jx::crypto::blslib::bls_signature& v) {
      jx::crypto::blslib::detail::pack_affine_g2(s, v._affine_non_montgomery_le);
   }
   template <typename Stream>
   static void unpack(Stream& s, jx::crypto::blslib::bls_signature& v) {
      try {
         jx::crypto::blslib::operator>>(s, v);
      }
      JX_RETHROW_EXCEPTIONS(warn, "error unpacking ${type}",
                            ("type", typeid(std::variant<jx::crypto::blslib::bls_signature>).name()))
   }
};
template <>
struct codec<jx::crypto::blslib::bls_aggregate_signature> {
   template <typename Stream>
   static void pack(Stream& s, const jx::crypto::blslib::bls_aggregate_signature& v) {
      jx::crypto::blslib::detail::pack_affine_g2(s, v.affine_non_montgomery_le());
   }
   template <typename Stream>
   static void unpack(Stream& s, jx::crypto::blslib::bls_aggregate_signature& v) {
      try {
         jx::crypto::blslib::operator>>(s, v);
      }
      JX_RETHROW_EXCEPTIONS(warn, "error unpacking ${type}",
                            ("type", typeid(std::variant<jx::crypto::blslib::bls_aggregate_signature>).name()))
   }
};
}  // namespace jx::raw

namespace jx {
void to_variant(const crypto::blslib::bls_signature& var, variant& vo);
/// On failure the target keeps its old value.
void from_variant(const variant& var, crypto::blslib::bls_signature& vo);
void to_variant(const crypto::blslib::bls_aggregate_signature& var, variant& vo);
/// On failure the target keeps its old value.
void from_variant(const variant& var, crypto::blslib::bls_aggregate_signature& vo);
}  // namespace jx
