/*
 * Computes a pairing on BN256 in two stages: miller_product builds a gfp12 value from pairs of
 * points, and final_exponentiation raises it to a fixed power. Each line function moves a twist
 * point one step and returns the new point with the line coefficients a, b and c at the curve
 * point, which mul_line folds into the accumulator. The pairs share one accumulator, so its
 * squarings are paid for once. The result of miller is not a pairing value until
 * final_exponentiation has run.
 */
#include <jx/crypto/bn256/constants.hpp>
#include <jx/crypto/bn256/pairing.hpp>

#include <algorithm>
#include <vector>

namespace bn256 {

namespace {
gfp2 dbl(const gfp2& v) { return v + v; }
} // namespace

// Needs r.t = r.z², which turns (y + z)² − y² − t into 2yz without a general multiplication; D
// becomes 4xy² by the same trick.
line_result line_function_double(const twist_point& r, const curve_point& q) {
   gfp2 A = r.x.square();
   gfp2 B = r.y.square();
   gfp2 C = B.square();
   gfp2 D = dbl((r.x + B).square() - A - C);
   gfp2 E = (A + A) + A;
   gfp2 G = E.square();
   line_result out;
   out.r.x = G - dbl(D);
   out.r.z = (r.y + r.z).square() - B - r.t;
   out.r.y = (D - out.r.x) * E - dbl(dbl(dbl(C)));
   out.r.t = out.r.z.square();
   out.b = dbl(E * r.t).neg().mul_scalar(q.x);
   out.a = (r.x + E).square() - A - G - dbl(dbl(B));
   // The input's t, not the new one.
   out.c = dbl(out.r.z * r.t).mul_scalar(q.y);
   return out;
}

// r2 must be s.y², and s must be affine, since only its x and y are read. The points need
// different x: with H = 0 the new z would be 0.
line_result line_function_add(const twist_point& r, const twist_point& s, const curve_point& q, const gfp2& r2) {
   gfp2 B = s.x * r.t;
   gfp2 D = ((s.y + r.z).square() - r2 - r.t) * r.t;
   gfp2 H = B - r.x;
   gfp2 I = H.square();
   gfp2 E = dbl(dbl(I));
   gfp2 J = H * E;
   gfp2 L1 = (D - r.y) - r.y;
   gfp2 V = r.x * E;
   line_result out;
   out.r.x = L1.square() - J - dbl(V);
   out.r.z = (r.z + H).square() - r.t - I;
   out.r.y = (V - out.r.x) * L1 - dbl(r.y * J);
   out.r.t = out.r.z.square();
   out.a = dbl(L1 * s.x) - ((s.y + out.r.z).square() - r2 - out.r.t);
   out.c = dbl(out.r.z.mul_scalar(q.y));
   out.b = dbl(L1.neg().mul_scalar(q.x));
   return out;
}

void mul_line(gfp12& f, const gfp2& a, const gfp2& b, const gfp2& c) {
   gfp6 A = f.x.mul_by_01(a, b);
   gfp6 T3 = f.y.mul_scalar(c);
   // Karatsuba cross term: taking away A = x·(a, b) and T3 = y·c leaves x·c + y·(a, b).
   gfp6 X = f.x.add(f.y).mul_by_01(a, b + c).sub(A).sub(T3);
   gfp6 Y = T3.add(A.mul_tau());
   f.x = X;
   f.y = Y;
}

namespace {
// One pair's state through the loop: the affine inputs, −Q, the moving point and Q.y^2.
struct loop_pair {
   twist_point Q;
   twist_point minus_Q;
   curve_point P;
   twist_point r;
   gfp2 r2;
};
} // namespace

gfp12 miller(const twist_point& q, const curve_point& p) {
   return miller_product(std::span<const twist_point>(&q, 1), std::span<const curve_point>(&p, 1));
}

gfp12 miller_product(std::span<const twist_point> q, std::span<const curve_point> p) {
   const size_t n = std::min(q.size(), p.size());
   std::vector<loop_pair> pairs(n);
   for (size_t k = 0; k < n; ++k) {
      loop_pair& s = pairs[k];
      s.Q = q[k].make_affine();
      s.P = p[k].make_affine();
      // t can stay empty because line_function_add never reads t of its second point.
      s.minus_Q = twist_point{s.Q.x, s.Q.y.neg(), s.Q.z, {}};
      s.r = s.Q;
      s.r2 = s.Q.y.square();
   }

   gfp12 f;
   f.set_one();
   for (int i = 64; i >= 1; --i) {
      if (i != 64)
         f = f.square();
      for (loop_pair& s : pairs) {
         line_result l = line_function_double(s.r, s.P);
         s.r = l.r;
         mul_line(f, l.a, l.b, l.c);
      }
      // The first digit read is index 63; starting r at Q already accounts for a leading 1 above
      // it.
      const int d = six_u_plus_2_naf[size_t(i - 1)];
      if (d == 0)
         continue;
      for (loop_pair& s : pairs) {
         line_result l = line_function_add(s.r, d == 1 ? s.Q : s.minus_Q, s.P, s.r2);
         s.r = l.r;
         mul_line(f, l.a, l.b, l.c);
      }
   }

   const gfp2 one = gfp2{}.set_one();
   for (loop_pair& s : pairs) {
      // Q1 = π(Q) and −Q2 = −π²(Q), carried through the twist.
      const twist_point Q1{s.Q.x.conjugate() * constants::xi_to_p_minus_1_over_3,
                           s.Q.y.conjugate() * constants::xi_to_p_minus_1_over_2, one, one};
      // π² negates y, so −Q2 has the y of Q itself and s.r2 is still its square.
      const twist_point minus_Q2{s.Q.x.mul_scalar(constants::xi_to_p_squared_minus_1_over_3), s.Q.y, one, one};
      line_result l = line_function_add(s.r, Q1, s.P, Q1.y.square());
      s.r = l.r;
      mul_line(f, l.a, l.b, l.c);
      l = line_function_add(s.r, minus_Q2, s.P, s.r2);
      mul_line(f, l.a, l.b, l.c);
   }
   return f;
}

gfp12 final_exponentiation(const gfp12& f) {
   const std::span<const uint64_t, 4> u(constants::u);
   gfp12 t1 = f.conjugate();
   gfp12 inv = f.invert();
   // The conjugate is f^(p^6), so this is f^(p^6 − 1); the next two lines raise it to p² + 1.
   t1 = t1.mul(inv);
   gfp12 t2 = t1.frobenius_p2();
   t1 = t1.mul(t2);

   gfp12 fp = t1.frobenius();
   gfp12 fp2 = t1.frobenius_p2();
   gfp12 fp3 = fp2.frobenius();

   // t1 is now in the cyclotomic subgroup, and so are its powers.
   gfp12 fu = t1.cyclotomic_exp(u);
   gfp12 fu2 = fu.cyclotomic_exp(u);
   gfp12 fu3 = fu2.cyclotomic_exp(u);

   gfp12 y3 = fu.frobenius();
   gfp12 fu2p = fu2.frobenius();
   gfp12 fu3p = fu3.frobenius();
   gfp12 y2 = fu2.frobenius_p2();

   gfp12 y0 = fp.mul(fp2).mul(fp3);
   gfp12 y1 = t1.conjugate();
   gfp12 y5 = fu2.conjugate();
   y3 = y3.conjugate();
   gfp12 y4 = fu.mul(fu2p).conjugate();
   gfp12 y6 = fu3.mul(fu3p).conjugate();

   // This chain of squarings and products yields y0·y1²·y2^6·y3^12·y4^18·y5^30·y6^36.
   gfp12 t0 = y6.square().mul(y4).mul(y5);
   t1 = y3.mul(y5).mul(t0);
   t0 = t0.mul(y2);
   t1 = t1.square().mul(t0).square();
   t0 = t1.mul(y1);
   t1 = t1.mul(y0);
   return t0.square().mul(t1);
}

} // namespace bn256
