#include <bls12-381/pairing.hpp>

#include <memory>

namespace bls12_381::pairing {

namespace {

uint64_t loop_parameter() { return g2::cofactorEFF[0]; }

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
   return r.conjugate();
}

} // namespace

void add_pair(std::vector<pair>& pairs, const g1& P, const g2& Q) {
   if (P.isZero() || Q.isZero()) return;
   pairs.emplace_back(P.affine(), Q.affine());
}

void doubling_step(line& l, g2& R) {
   const fp2 a = R.x.multiply(R.y).mulByFq(fp::twoInv);
   const fp2 b = R.y.square();
   const fp2 c = R.z.square();
   const fp2 e = c.dbl().add(c).mulByB();
   const fp2 f = e.dbl().add(e);
   const fp2 g = b.add(f).mulByFq(fp::twoInv);
   const fp2 h = R.y.add(R.z).square().subtract(b.add(c));
   const fp2 x2 = R.x.square();
   l[0] = e.subtract(b);
   l[1] = x2.dbl().add(x2);
   l[2] = h.negate();
   const fp2 e2 = e.square();
   R.x = a.multiply(b.subtract(f));
   R.y = g.square().subtract(e2.dbl().add(e2));
   R.z = b.multiply(h);
}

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
      if (j != 0) f = f.square();
   }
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
