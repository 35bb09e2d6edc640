#pragma once
// Points of E: y^2 = x^3 + 3 over F_p in Jacobian coordinates (x/z^2, y/z^3).

#include <jx/crypto/bn256/gfp.hpp>

#include <string>

namespace bn256 {

struct curve_point {
   gfp x;
   gfp y;
   gfp z; ///< zero for the point at infinity
   gfp t; ///< z^2 where the producing operation keeps it

   /// 3 in Montgomery form.
   static constexpr gfp curve_b = gfp(0x7a17caa950ad28d7, 0x1f6ac17ae15521b9, 0x334bea4e696bd284, 0x2a1f6744ce179d8e);

   bool is_infinity() const { return z.is_zero(); }

   curve_point double_() const;
   curve_point add(const curve_point& b) const;
   /// The same point with z = t = one, or (0, one, 0, 0) for the point at infinity.
   curve_point make_affine() const;
   /// "(" x "," y ")" of the affine plain coordinates.
   std::string string() const;
};

} // namespace bn256
