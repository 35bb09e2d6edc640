#pragma once
// The groups G1, G2 and GT of the alt_bn128 pairing with their byte encodings.

#include <jx/crypto/bn256/curve.hpp>
#include <jx/crypto/bn256/gfp12.hpp>
#include <jx/crypto/bn256/twist.hpp>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace bn256 {

using scalar_t = std::array<uint64_t, 4>; ///< unsigned 256-bit, least significant word first

/// The G1 generator (1, 2).
inline constexpr curve_point curve_gen = {
   gfp(0xd35d438dc58f0d9d, 0x0a78eb28f5c70b3d, 0x666ea36f7879462c, 0x0e0a77c19a07df2f),
   gfp(0xa6ba871b8b1e1b3a, 0x14f1d651eb8e167b, 0xccdd46def0f28c58, 0x1c14ef83340fbe5e),
   gfp(0xd35d438dc58f0d9d, 0x0a78eb28f5c70b3d, 0x666ea36f7879462c, 0x0e0a77c19a07df2f),
   gfp(0xd35d438dc58f0d9d, 0x0a78eb28f5c70b3d, 0x666ea36f7879462c, 0x0e0a77c19a07df2f)};

/// The G2 generator published with the alt_bn128 pairing precompile.
inline constexpr twist_point twist_gen = {
   {gfp(0xafb4737da84c6140, 0x6043dd5a5802d8c4, 0x09e950fc52a02f86, 0x14fef0833aea7b6b),
    gfp(0x8e83b5d102bc2026, 0xdceb1935497b0172, 0xfbb8264797811adf, 0x19573841af96503b)},
   {gfp(0x64095b56c71856ee, 0xdc57f922327d3cbb, 0x55f935be33351076, 0x0da4a0e693fd6482),
    gfp(0x619dfa9d886be9f6, 0xfe7fd297f59e9b78, 0xff9e1a62231b7dfe, 0x28fd7eebae9e4206)},
   gfp2{gfp(), gfp_one},
   gfp2{gfp(), gfp_one}};

class g1 {
 public:
   constexpr g1() = default;
   constexpr g1(const curve_point& p) : p_(p) {}

   curve_point& p() { return p_; }
   const curve_point& p() const { return p_; }

   g1 add(const g1& b) const;
   g1 neg() const;
   g1 scalar_mult(const scalar_t& k) const;
   g1& scalar_base_mult(const scalar_t& k);
   void marshal(std::span<uint8_t, 64> out) const;
   std::error_code unmarshal(std::span<const uint8_t, 64> in);
   std::string string() const;

   static const g1 curve_gen;

 private:
   curve_point p_{};
};

class g2 {
 public:
   constexpr g2() = default;
   constexpr g2(const twist_point& p) : p_(p) {}

   twist_point& p() { return p_; }
   const twist_point& p() const { return p_; }

   g2 add(const g2& b) const;
   g2 neg() const;
   g2 scalar_mult(const scalar_t& k) const;
   g2& scalar_base_mult(const scalar_t& k);
   void marshal(std::span<uint8_t, 128> out) const;
   /// Also checks membership of the subgroup of order r.
   std::error_code unmarshal(std::span<const uint8_t, 128> in);
   std::string string() const;

   static const g2 twist_gen;

 private:
   twist_point p_{};
};

/// A value of GT; its group law is written additively (add multiplies).
class gt {
 public:
   constexpr gt() = default;
   constexpr gt(const gfp12& p) : p_(p) {}

   gfp12& p() { return p_; }
   const gfp12& p() const { return p_; }

   gt add(const gt& b) const;
   gt neg() const;
   gt scalar_mult(const scalar_t& k) const;
   gt finalize() const;
   void marshal(std::span<uint8_t, 384> out) const;
   /// Accepts any twelve values below p; does not test membership of GT.
   std::error_code unmarshal(std::span<const uint8_t, 384> in);
   std::string string() const;

 private:
   gfp12 p_{};
};

std::ostream& operator<<(std::ostream& os, const gt& v);

/// e(a, b); one when either point is at infinity.
gt pair(const g1& a, const g2& b);
/// The Miller loop value of (a, b), not final-exponentiated.
gt miller(const g1& a, const g2& b);
/// Whether the product of e(a[i], b[i]) is one; pairs with a point at infinity are
/// left out. Spans of different sizes give false.
bool pairing_check(std::span<const g1> a, std::span<const g2> b);

/// A random scalar below 2^255 and its multiple of the generator.
std::pair<scalar_t, g1> ramdom_g1();
std::pair<scalar_t, g2> ramdom_g2();

} // namespace bn256
