#include <jx/crypto/bn256/constants.hpp>
#include <jx/crypto/bn256/gfp12.hpp>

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

} // namespace bn256
