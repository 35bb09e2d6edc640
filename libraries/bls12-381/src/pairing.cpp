/*
 * Computes the product of pairings over a list of G1 and G2 points as one Fp12 value. add_pair
 * collects affine points, and calculate runs miller_loop followed by final_exponentiation. The
 * Miller loop first has pre_compute turn the G2 points into lists of line coefficients, then
 * multiplies those lines, evaluated at the G1 points, into one shared accumulator. Both loops walk
 * the bits of loop_parameter from 62 down, so their line indices must advance in step.
 */
#include <bls12-381/pairing.hpp>

#include <memory>

namespace bls12_381::pairing {

namespace {

uint64_t loop_parameter() { return g2::cofactorEFF[0]; }

// P must be affine, because only x and y are read. A line has three coefficients, so a sparse
// product replaces a full Fp12 multiplication.
void evaluate_line(fp12& f, const line& l, const g1& P) {
   f.mulBy014Assign(l[0], l[1].mulByFq(P.x), l[2].mulByFq(P.y));
}

// y^x for the negative curve parameter x, y in the cyclotomic subgroup.
fp12 cyclotomic_exp(const fp12& y) {
   const uint64_t e = loop_parameter();
   fp12 r = fp12::one();
   for (int b = 63; b >= 0; --b) {
      r.cyclotomicSquareAssign();
      if ((e >> b) & 1) r.multiplyAssign(y);
   }
   // The loop raised y to the magnitude of x. In the cyclotomic subgroup the conjugate is the
   // inverse, so it supplies the minus sign.
   return r.conjugate();
}

} // namespace

// A point at infinity contributes a factor of one, so its pair can be left out. The others are
// made affine because evaluate_line and addition_step read no Z from P or Q.
void add_pair(std::vector<pair>& pairs, const g1& P, const g2& Q) {
   if (P.isZero() || Q.isZero()) return;
   pairs.emplace_back(P.affine(), Q.affine());
}

void doubling_step(line& l, g2& R) {
   using namespace detail;
   // Written with the pointer kernels of Fp2 to avoid the temporaries of the value forms; the
   // products and their order of results are those of the formulas.
   fp2 a(no_init), b(no_init), c(no_init), e(no_init), f(no_init), g(no_init), h(no_init), t(no_init), u(no_init);
   fp2_mul(&a, &R.x, &R.y);
   _multiply(&a.c0, &a.c0, &fp::twoInv); // A = XY/2
   _multiply(&a.c1, &a.c1, &fp::twoInv);
   fp2_sqr(&b, &R.y);
   fp2_sqr(&c, &R.z);
   fp2_dbl(&t, &c);
   fp2_add(&t, &t, &c);
   e = t.mulByB(); // E = b'(3C)
   fp2_dbl(&f, &e);
   fp2_add(&f, &f, &e); // F = 3E
   fp2_add(&g, &b, &f);
   _multiply(&g.c0, &g.c0, &fp::twoInv); // G = (B + F)/2
   _multiply(&g.c1, &g.c1, &fp::twoInv);
   fp2_add(&t, &R.y, &R.z);
   fp2_sqr(&h, &t);
   fp2_add(&t, &b, &c);
   fp2_sub(&h, &h, &t); // H = (Y + Z)^2 - (B + C)
   // X^2 must be taken before R.x is overwritten below. The tangent line is (E - B, 3X^2, -H).
   fp2_sqr(&t, &R.x);
   fp2_sub(&l[0], &e, &b);
   fp2_dbl(&l[1], &t);
   fp2_add(&l[1], &l[1], &t);
   l[2] = h.negate();
   fp2_sqr(&t, &e);
   fp2_sub(&u, &b, &f);
   fp2_mul(&R.x, &a, &u);
   fp2_sqr(&R.y, &g);
   fp2_dbl(&u, &t);
   fp2_add(&u, &u, &t);
   fp2_sub(&R.y, &R.y, &u); // Y' = G^2 - 3E^2
   fp2_mul(&R.z, &b, &h);
}

// Mixed addition of an affine Q: theta is Y - Qy*Z and lambda is X - Qx*Z. The line needs only
// these and Q, so it can be written after R has changed.
void addition_step(line& l, g2& R, const g2& Q) {
   const fp2 theta = R.y.add(Q.y.multiply(R.z).negate());
   const fp2 lambda = R.x.add(Q.x.multiply(R.z).negate());
   const fp2 c = theta.square();
   const fp2 d = lambda.square();
   const fp2 e = lambda.multiply(d);
   const fp2 f = R.z.multiply(c);
   const fp2 g = R.x.multiply(d);
   const fp2 h = e.subtract(g.dbl()).add(f);
   R.x = lambda.multiply(h);
   R.y = theta.multiply(g.subtract(h)).subtract(R.y.multiply(e));
   R.z = R.z.multiply(e);
   l[0] = theta.multiply(Q.x).subtract(lambda.multiply(Q.y));
   l[1] = theta.negate();
   l[2] = lambda;
}

// Writes 63 doubling lines plus one addition line per set bit below bit 63, each directly after
// the doubling of its bit. Starting from R = Q accounts for bit 63, which must be set.
void pre_compute(precomputed_lines& lines, const g2& Q) {
   if (Q.isZero()) return;
   const uint64_t x = loop_parameter();
   g2 R = Q;
   size_t i = 0;
   for (int j = 62; j >= 0; --j) {
      doubling_step(lines[i++], R);
      if ((x >> j) & 1) addition_step(lines[i++], R, Q);
   }
}

fp12 miller_loop(std::span<const pair> pairs, std::function<void()> yield) {
   const size_t n = pairs.size();
   auto blocks = std::make_unique<precomputed_lines[]>(n);
   for (size_t k = 0; k < n; ++k) {
      if (!std::get<1>(pairs[k]).isZero()) pre_compute(blocks[k], std::get<1>(pairs[k]));
   }
   if (n >= 20 && yield) yield();
   const uint64_t x = loop_parameter();
   fp12 f = fp12::one();
   size_t i = 0;
   for (int j = 62; j >= 0; --j) {
      for (size_t k = 0; k < n; ++k) evaluate_line(f, blocks[k][i], std::get<0>(pairs[k]));
      ++i;
      if ((x >> j) & 1) {
         for (size_t k = 0; k < n; ++k) evaluate_line(f, blocks[k][i], std::get<0>(pairs[k]));
         ++i;
      }
      // One squaring serves all pairs. The lines of bit 0 are the last factors, so no squaring may
      // follow them.
      if (j != 0) f = f.square();
   }
   // Conjugation accounts for the negative x, as in cyclotomic_exp.
   return f.conjugate();
}

void final_exponentiation(fp12& f) {
   // Easy part: f^((p^6 - 1)(p^2 + 1)).
   fp12 m = f.frobeniusMap(6).multiply(f.inverse());
   fp12 t = m;
   t.frobeniusMapAssign(2);
   t.multiplyAssign(m);
   m = t;
   // Hard part: m^(3(p^4 - p^2 + 1)/r) as m^(l0 + l1 p + l2 p^2 + l3 p^3).
   const fp12 a = m.cyclotomicSquare().conjugate();
   const fp12 b = cyclotomic_exp(m);
   const fp12 c = b.cyclotomicSquare();
   const fp12 d = a.multiply(b);
   const fp12 e = cyclotomic_exp(d);
   const fp12 g = cyclotomic_exp(e);
   const fp12 h = cyclotomic_exp(g).multiply(c);
   const fp12 k = cyclotomic_exp(h).multiply(d.conjugate()).multiply(m);
   // The exponents before Frobenius are l3 = (x - 1)^2, l2 = x(x - 1)^2 and l1 = x^2(x^2 - 2x) +
   // 2x - 1; k is the l0 term.
   fp12 l3 = e.multiply(m);
   l3.frobeniusMapAssign(3);
   fp12 l1 = h.multiply(m.conjugate());
   l1.frobeniusMapAssign(1);
   fp12 l2 = b.multiply(g);
   l2.frobeniusMapAssign(2);
   f = l2.multiply(l3).multiply(l1).multiply(k);
}

fp12 calculate(std::span<const pair> pairs, std::function<void()> yield) {
   if (pairs.empty()) return fp12::one();
   fp12 f = miller_loop(pairs, std::move(yield));
   final_exponentiation(f);
   return f;
}

} // namespace bls12_381::pairing
