#include <jx/crypto/bn256/constants.hpp>
#include <jx/crypto/bn256/gfp12.hpp>

#include "signed_digits.hpp"

namespace bn256 {

bool gfp12::is_one() const {
   gfp12 one;
   one.set_one();
   return *this == one;
}

gfp12 gfp12::mul(const gfp12& b) const {
   gfp6 tx = x.mul(b.y).add(b.x.mul(y));
   gfp6 ty = y.mul(b.y).add(x.mul(b.x).mul_tau());
   return {tx, ty};
}

gfp12 gfp12::square() const {
   gfp6 m = x.mul(y);
   gfp6 t = y.add(x.mul_tau());
   gfp6 ty = x.add(y).mul(t).sub(m).sub(m.mul_tau());
   return {m.add(m), ty};
}

gfp12 gfp12::invert() const {
   gfp6 t = y.square().sub(x.square().mul_tau());
   return conjugate().mul_scalar(t.invert());
}

gfp12 gfp12::frobenius() const {
   return {x.frobenius().mul_scalar(constants::xi_to_p_minus_1_over_6), y.frobenius()};
}

gfp12 gfp12::frobenius_p2() const {
   return {x.frobenius_p2().mul_gfp(constants::xi_to_p_squared_minus_1_over_6), y.frobenius_p2()};
}

gfp12 gfp12::exp(std::span<const uint64_t, 4> e) const {
   gfp12 result;
   result.set_one();
   int top = -1;
   for (int i = 255; i >= 0; --i)
      if ((e[size_t(i / 64)] >> (i % 64)) & 1) {
         top = i;
         break;
      }
   for (int i = top; i >= 0; --i) {
      result = result.square();
      if ((e[size_t(i / 64)] >> (i % 64)) & 1)
         result = result.mul(*this);
   }
   return result;
}

gfp12 gfp12::cyclotomic_square() const {
   // Seen as F_p^4[ω]/(ω^3 − w) with F_p^4 = F_p^2[w]/(w^2 − ξ) and w = ω^3, the element is
   // A0 + A1·ω + A2·ω^2 with A0 = y.z + x.y·w, A1 = x.z + y.x·w, A2 = y.y + x.x·w. In the
   // cyclotomic subgroup its conjugate is its inverse, which gives (Granger and Scott)
   //   A0' = 3·A0^2 − 2·conj(A0), A1' = 3·w·A2^2 + 2·conj(A1), A2' = 3·A1^2 − 2·conj(A2).
   auto fp4_square = [](const gfp2& a, const gfp2& b, gfp2& r0, gfp2& r1) {
      const gfp2 a2 = a.square(), b2 = b.square();
      r0 = b2.mul_xi() + a2;
      r1 = (a + b).square() - a2 - b2;
   };
   auto triple = [](const gfp2& v) { return v + v + v; };
   auto twice = [](const gfp2& v) { return v + v; };
   gfp2 t0, t1, s0, s1, q0, q1;
   fp4_square(y.z, x.y, t0, t1);
   fp4_square(x.z, y.x, s0, s1);
   fp4_square(y.y, x.x, q0, q1);
   gfp12 r;
   r.y.z = triple(t0) - twice(y.z);
   r.x.y = triple(t1) + twice(x.y);
   r.x.z = triple(q1.mul_xi()) + twice(x.z);
   r.y.x = triple(q0) - twice(y.x);
   r.y.y = triple(s0) - twice(y.y);
   r.x.x = triple(s1) + twice(x.x);
   return r;
}

gfp12 gfp12::cyclotomic_exp(std::span<const uint64_t, 4> e) const {
   // Signed digits: in the cyclotomic subgroup the inverse is the conjugate.
   std::array<int8_t, 257> digits;
   const unsigned n = detail::non_adjacent_digits(limbs4{e[0], e[1], e[2], e[3]}, digits);
   const gfp12 inverse = conjugate();
   gfp12 result;
   result.set_one();
   for (unsigned i = n; i-- > 0;) {
      result = result.cyclotomic_square();
      if (digits[i] == 1)
         result = result.mul(*this);
      else if (digits[i] == -1)
         result = result.mul(inverse);
   }
   return result;
}

} // namespace bn256
