#pragma once
// F_p^2 = F_p[i]/(i^2 + 1); an element x·i + y stores the i-coefficient first.

#include <jx/crypto/bn256/gfp.hpp>

#include <string>

namespace bn256 {

struct gfp2 {
   gfp x; ///< coefficient of i
   gfp y; ///< constant term

   gfp2& set_one() {
      x = gfp{};
      y = gfp_one;
      return *this;
   }
   bool is_zero() const { return x.is_zero() && y.is_zero(); }

   gfp2 add(const gfp2& b) const { return {x + b.x, y + b.y}; }
   gfp2 sub(const gfp2& b) const { return {x - b.x, y - b.y}; }
   gfp2 neg() const { return {-x, -y}; }
   gfp2 conjugate() const { return {-x, y}; }

   gfp2 mul(const gfp2& b) const {
      // Karatsuba on unreduced 512-bit products, two reductions for three products:
      // (x + y)(b.x + b.y) − x·b.x − y·b.y = x·b.y + y·b.x (below 2p^2), and y·b.y − x·b.x
      // lifted by p·2^256 when negative (then below p·2^256). The sums x + y and b.x + b.y stay
      // unreduced (below 2p), so their product is below 4p^2 < p·2^256.
      detail::limbs8 xx, yy, cross;
      detail::wide_mul(x, b.x, xx);
      detail::wide_mul(y, b.y, yy);
      detail::wide_mul(detail::add_plain(x, y), detail::add_plain(b.x, b.y), cross);
      detail::sub_wide(cross, xx);
      detail::sub_wide(cross, yy);
      detail::add_p_high_if(yy, detail::sub_wide(yy, xx));
      return {gfp(detail::redc(cross)), gfp(detail::redc(yy))};
   }
   gfp2 mul_scalar(const gfp& s) const { return {x * s, y * s}; }

   /// (x·i + y)(i + 9) = (9x + y)·i + (9y − x), by additions only.
   gfp2 mul_xi() const {
      gfp tx = x + x;
      tx = tx + tx;
      tx = tx + tx;
      tx = tx + x;
      tx = tx + y;
      gfp ty = y + y;
      ty = ty + ty;
      ty = ty + ty;
      ty = ty + y;
      ty = ty - x;
      return {tx, ty};
   }

   gfp2 square() const {
      gfp t = x * y;
      gfp tx = t + t;
      gfp ty = (y - x) * (x + y);
      return {tx, ty};
   }

   /// Inverse; zero for zero.
   gfp2 invert() const {
      gfp n = bn256::square(x) + bn256::square(y);
      gfp inv = n.invert();
      return {(-x) * inv, y * inv};
   }

   bool operator==(const gfp2& b) const {
      return static_cast<const limbs4&>(x) == static_cast<const limbs4&>(b.x) &&
             static_cast<const limbs4&>(y) == static_cast<const limbs4&>(b.y);
   }

   /// "(" x ", " y ")" with the stored (Montgomery) limbs.
   std::string string() const { return "(" + x.string() + ", " + y.string() + ")"; }
};

inline gfp2 operator+(const gfp2& a, const gfp2& b) { return a.add(b); }
inline gfp2 operator-(const gfp2& a, const gfp2& b) { return a.sub(b); }
inline gfp2 operator*(const gfp2& a, const gfp2& b) { return a.mul(b); }

} // namespace bn256
