#pragma once
// F_p^6 = F_p^2[τ]/(τ^3 − ξ), ξ = i + 9; an element x·τ^2 + y·τ + z stores the
// highest power first.

#include <jx/crypto/bn256/gfp2.hpp>

#include <string>

namespace bn256 {

struct gfp6 {
   gfp2 x;
   gfp2 y;
   gfp2 z;

   gfp6& set_one() {
      x = gfp2{};
      y = gfp2{};
      z.set_one();
      return *this;
   }
   bool is_zero() const { return x.is_zero() && y.is_zero() && z.is_zero(); }

   gfp6 add(const gfp6& b) const { return {x + b.x, y + b.y, z + b.z}; }
   gfp6 sub(const gfp6& b) const { return {x - b.x, y - b.y, z - b.z}; }
   gfp6 neg() const { return {x.neg(), y.neg(), z.neg()}; }

   gfp6 mul(const gfp6& b) const;
   gfp6 square() const;
   gfp6 invert() const;
   /// τ·(x·τ^2 + y·τ + z) = y·τ^2 + z·τ + ξ·x.
   gfp6 mul_tau() const { return {y, z, x.mul_xi()}; }
   /// The product with b·τ + c (no τ^2 term), in five F_p^2 products instead of six.
   gfp6 mul_by_01(const gfp2& b, const gfp2& c) const;
   gfp6 mul_scalar(const gfp2& s) const { return {x * s, y * s, z * s}; }
   gfp6 mul_gfp(const gfp& s) const { return {x.mul_scalar(s), y.mul_scalar(s), z.mul_scalar(s)}; }
   gfp6 frobenius() const;
   gfp6 frobenius_p2() const;

   bool operator==(const gfp6& b) const { return x == b.x && y == b.y && z == b.z; }

   std::string string() const;
};

} // namespace bn256
