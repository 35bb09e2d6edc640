#include <jx/crypto/bn256/constants.hpp>
#include <jx/crypto/bn256/gfp6.hpp>

namespace bn256 {

gfp6 gfp6::mul(const gfp6& b) const {
   // Karatsuba for a cubic extension: six gfp2 products.
   gfp2 m0 = z * b.z;
   gfp2 m1 = y * b.y;
   gfp2 m2 = x * b.x;
   gfp2 tz = ((x + y) * (b.x + b.y) - m1 - m2).mul_xi() + m0;
   gfp2 ty = (y + z) * (b.y + b.z) - m0 - m1 + m2.mul_xi();
   gfp2 tx = (x + z) * (b.x + b.z) - m0 + m1 - m2;
   return {tx, ty, tz};
}

gfp6 gfp6::mul_by_01(const gfp2& b, const gfp2& c) const {
   // mul() with b.x = 0, so m2 = 0: the (x + y)(b.x + b.y) − m1 term is x·b.y, and the
   // (x + z)(b.x + b.z) − m0 term is x·b.z.
   gfp2 m0 = z * c;
   gfp2 m1 = y * b;
   gfp2 tz = (x * b).mul_xi() + m0;
   gfp2 ty = (y + z) * (b + c) - m0 - m1;
   gfp2 tx = x * c + m1;
   return {tx, ty, tz};
}

gfp6 gfp6::square() const {
   gfp2 m0 = z.square();
   gfp2 m1 = y.square();
   gfp2 m2 = x.square();
   gfp2 tz = ((x + y).square() - m1 - m2).mul_xi() + m0;
   gfp2 ty = (y + z).square() - m0 - m1 + m2.mul_xi();
   gfp2 tx = (x + z).square() - m0 + m1 - m2;
   return {tx, ty, tz};
}

gfp6 gfp6::invert() const {
   // Adjugate over the norm; zero maps to zero.
   gfp2 A = z.square() - (x * y).mul_xi();
   gfp2 B = x.square().mul_xi() - y * z;
   gfp2 C = y.square() - x * z;
   gfp2 F = (C * y).mul_xi() + A * z + (B * x).mul_xi();
   gfp2 f = F.invert();
   return {C * f, B * f, A * f};
}

gfp6 gfp6::frobenius() const {
   return {x.conjugate() * constants::xi_to_2p_minus_2_over_3, y.conjugate() * constants::xi_to_p_minus_1_over_3,
           z.conjugate()};
}

gfp6 gfp6::frobenius_p2() const {
   return {x.mul_scalar(constants::xi_to_2p_squared_minus_2_over_3),
           y.mul_scalar(constants::xi_to_p_squared_minus_1_over_3), z};
}

std::string gfp6::string() const { return "(" + x.string() + ", " + y.string() + ", " + z.string() + ")"; }

} // namespace bn256
