#pragma once
// Jacobian doubling, addition and affine conversion shared by curve and twist
// points (the curve coefficient a is 0 for both).

#include <jx/crypto/bn256/gfp2.hpp>

namespace bn256::detail {

// The curve's hot loop multiplies with the always-inlined field product.
BN256_INLINE gfp sq(const gfp& a) { return detail::square_fast(a); }
inline gfp2 sq(const gfp2& a) { return a.square(); }
BN256_INLINE gfp mul(const gfp& a, const gfp& b) { return detail::mul_fast(a, b); }
inline gfp2 mul(const gfp2& a, const gfp2& b) { return a * b; }
inline bool same(const gfp& a, const gfp& b) { return static_cast<const limbs4&>(a) == static_cast<const limbs4&>(b); }
inline bool same(const gfp2& a, const gfp2& b) { return a == b; }
inline gfp one_of(const gfp&) { return gfp_one; }
inline gfp2 one_of(const gfp2&) { return gfp2{}.set_one(); }

template <class Point>
Point jacobian_double(const Point& p) {
   // dbl-2009-l
   auto A = sq(p.x);
   auto B = sq(p.y);
   auto C = sq(B);
   auto D = sq(p.x + B) - A - C;
   D = D + D;
   auto E = (A + A) + A;
   auto F = sq(E);
   auto X3 = F - (D + D);
   auto yz = mul(p.y, p.z);
   auto Z3 = yz + yz;
   auto C8 = C + C;
   C8 = C8 + C8;
   C8 = C8 + C8;
   auto Y3 = mul(E, D - X3) - C8;
   return Point{X3, Y3, Z3, {}};
}

template <class Point>
Point jacobian_add(const Point& a, const Point& b) {
   // add-2007-bl
   if (a.z.is_zero())
      return b;
   if (b.z.is_zero())
      return a;
   using F = decltype(a.z);
   const bool b_affine = same(b.z, one_of(b.z));
   // With z2 = one the products by z2 and z2^2 are the factors themselves, so the
   // shortcut yields exactly the same field values.
   const F Z1Z1 = sq(a.z);
   const F Z2Z2 = b_affine ? b.z : sq(b.z);
   const F U1 = b_affine ? a.x : mul(a.x, Z2Z2);
   const F U2 = mul(b.x, Z1Z1);
   const F S1 = b_affine ? a.y : mul(a.y, mul(b.z, Z2Z2));
   const F S2 = mul(b.y, mul(a.z, Z1Z1));
   const F H = U2 - U1;
   const F dS = S2 - S1;
   if (H.is_zero() && dS.is_zero())
      return jacobian_double(a);
   const F I = sq(H + H);
   const F J = mul(H, I);
   const F r = dS + dS;
   const F V = mul(U1, I);
   const F X3 = sq(r) - J - (V + V);
   const F S1J = mul(S1, J);
   const F Y3 = mul(r, V - X3) - (S1J + S1J);
   // (z1 + z2)^2 − z1^2 − z2^2 = 2·z1·z2
   const F Z3 = mul(b_affine ? a.z + a.z : sq(a.z + b.z) - Z1Z1 - Z2Z2, H);
   return Point{X3, Y3, Z3, {}};
}

template <class Point>
Point jacobian_make_affine(const Point& p) {
   auto one = one_of(p.z);
   if (same(p.z, one))
      return p;
   if (p.z.is_zero())
      return Point{{}, one, {}, {}};
   auto w = p.z.invert();
   auto s = p.y * w;
   auto w2 = sq(w);
   return Point{p.x * w2, s * w2, one, one};
}

} // namespace bn256::detail
