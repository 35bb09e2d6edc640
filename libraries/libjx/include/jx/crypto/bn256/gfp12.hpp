#pragma once
// F_p^12 = F_p^6[ω]/(ω^2 − τ); an element x·ω + y.

#include <jx/crypto/bn256/gfp6.hpp>

#include <span>

namespace bn256 {

struct gfp12 {
   gfp6 x; ///< the ω-half
   gfp6 y; ///< the constant half

   gfp12& set_one() {
      x = gfp6{};
      y.set_one();
      return *this;
   }
   bool is_one() const;

   gfp12 mul(const gfp12& b) const;
   gfp12 square() const;
   /// −x·ω + y, the p^6-th power; the inverse of any value of GT.
   gfp12 conjugate() const { return {x.neg(), y}; }
   gfp12 invert() const;
   gfp12 mul_scalar(const gfp6& s) const { return {x.mul(s), y.mul(s)}; }
   gfp12 frobenius() const;
   gfp12 frobenius_p2() const;
   /// The element raised to e (e below 2^255).
   gfp12 exp(std::span<const uint64_t, 4> e) const;
   /// The square of an element of the cyclotomic subgroup (order p^4 − p^2 + 1, where the
   /// final exponentiation's easy part lands), in a third of the products of `square`.
   /// Any other element gives a meaningless value.
   gfp12 cyclotomic_square() const;
   /// `exp` for an element of the cyclotomic subgroup: the same value, by cyclotomic squares.
   gfp12 cyclotomic_exp(std::span<const uint64_t, 4> e) const;

   bool operator==(const gfp12& b) const { return x == b.x && y == b.y; }
};

} // namespace bn256
