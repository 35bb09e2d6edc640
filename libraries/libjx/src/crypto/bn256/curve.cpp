/*
 * Forwards curve point operations to the Jacobian templates shared with twist points, and prints a
 * point as its affine coordinates, taken out of Montgomery form first.
 */
#include <jx/crypto/bn256/curve.hpp>

#include "jacobian.hpp"

namespace bn256 {

curve_point curve_point::double_() const { return detail::jacobian_double(*this); }
curve_point curve_point::add(const curve_point& b) const { return detail::jacobian_add(*this, b); }
curve_point curve_point::make_affine() const { return detail::jacobian_make_affine(*this); }

std::string curve_point::string() const {
   curve_point a = make_affine();
   return "(" + gfp(from_montgomery(a.x)).string() + "," + gfp(from_montgomery(a.y)).string() + ")";
}

} // namespace bn256
