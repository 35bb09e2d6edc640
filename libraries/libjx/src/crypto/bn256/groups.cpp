/*
 * Implements the G1, G2 and GT groups over curve points, twist points and gfp12 values, together
 * with their byte encodings and the pairing entry points. Values are held in Montgomery form: the
 * unmarshal methods range-check plain coordinates and then convert them, and the marshal methods
 * convert back, with points made affine first. G1 multiplication splits the scalar through
 * curve_lattice and falls back to a simpler window, while G2 leaves multiplication to its twist
 * point. Pairings run a Miller loop followed by the final exponentiation, which pairing_check
 * performs once for all its pairs.
 */
#include <jx/crypto/bn256/groups.hpp>
#include <jx/crypto/bn256/constants.hpp>
#include <jx/crypto/bn256/lattice.hpp>
#include <jx/crypto/bn256/pairing.hpp>

#include <algorithm>
#include <vector>
#include <ostream>

namespace bn256 {

const g1 g1::curve_gen{bn256::curve_gen};
const g2 g2::twist_gen{bn256::twist_gen};

namespace {

std::error_code to_code(unmarshal_error e) {
   return e == unmarshal_error::no_error ? std::error_code{} : make_error_code(e);
}

// Reads the 32-byte coordinate at `offset` of `in` as a plain value.
template <size_t N>
unmarshal_error read_coordinate(gfp& out, std::span<const uint8_t, N> in, size_t offset) {
   // The result is not yet in Montgomery form; callers convert it after their range checks have
   // passed.
   return out.unmarshal(in.subspan(offset).template first<32>());
}

template <size_t N>
void write_coordinate(const gfp& v, std::span<uint8_t, N> out, size_t offset) {
   // Unlike read_coordinate this needs no separate conversion, as marshal_gfp leaves Montgomery
   // form itself.
   marshal_gfp(v, out.subspan(offset).template first<32>());
}

// The two-bit joint window over k1 and k2, for what the signed-window form does not take.
curve_point g1_mul_joint(const curve_point& p, const int512_t& k1, const int512_t& k2) {
   // The index is the bit of k1 plus twice the bit of k2, so entry 1 is P, entry 2 is λP and entry
   // 3 their sum. With k1 = 5 and k2 = 3 the indices from the top are 1, 2, 3, and the sum goes P,
   // 2P + λP, 5P + 3λP.
   curve_point table[4];
   table[1] = p;
   // With z unchanged, scaling the Jacobian x by β scales the affine x by β as well, so no
   // inversion is needed.
   table[2] = curve_point{p.x * constants::xi_to_2p_squared_minus_2_over_3, p.y, p.z, p.t};
   table[3] = table[1].add(table[2]);
   const unsigned length = std::max(k1.bit_length(), k2.bit_length());
   // A zero z means infinity: adding to it returns the other operand, and doubling keeps z at
   // zero.
   curve_point sum{};
   for (unsigned i = length; i-- > 0;) {
      sum = sum.double_();
      unsigned d = unsigned(k1.bit(i)) + 2 * unsigned(k2.bit(i));
      if (d != 0)
         sum = sum.add(table[d]);
   }
   return sum;
}

constexpr unsigned naf_width = 5;
// A 256-bit value can need 257 digits, because a negative digit may carry past the top: 2^256 - 1
// becomes -1 followed by a 1 in position 256.
constexpr unsigned naf_max_digits = 258;

// Width-5 signed digits of a non-negative k below 2^256: every non-zero digit is odd and below
// 16 in size, and any five consecutive digits hold at most one of them. Returns the count.
unsigned signed_window_digits(const int512_t& k, std::array<int8_t, naf_max_digits>& digits) {
   // The fifth limb takes the carry when a negative digit is subtracted from a value close to
   // 2^256.
   std::array<uint64_t, 5> v{k.limbs[0], k.limbs[1], k.limbs[2], k.limbs[3], 0};
   unsigned n = 0;
   auto is_zero = [&] { return (v[0] | v[1] | v[2] | v[3] | v[4]) == 0; };
   while (!is_zero()) {
      int d = 0;
      if (v[0] & 1) {
         // The low five bits are mapped to -15..15. For k = 27 this gives 27 - 32 = -5 and v
         // becomes 32, so the digits are -5, 0, 0, 0, 0, 1, and indeed 32 - 5 = 27.
         d = int(v[0] & 31);
         if (d >= 16)
            d -= 32;
         // v -= d, so that v becomes a multiple of 32.
         if (d > 0) {
            uint64_t borrow = uint64_t(d);
            for (auto& l : v) {
               const uint64_t before = l;
               l -= borrow;
               borrow = before < borrow ? 1 : 0;
            }
         } else {
            uint64_t carry = uint64_t(-d);
            for (auto& l : v) {
               l += carry;
               carry = l < carry ? 1 : 0;
            }
         }
      }
      digits[n++] = int8_t(d);
      // Only one bit is dropped per digit. After a non-zero digit v was a multiple of 32, so the
      // next four digits come out zero.
      for (size_t i = 0; i + 1 < v.size(); ++i)
         v[i] = (v[i] >> 1) | (v[i + 1] << 63);
      v[4] >>= 1;
   }
   return n;
}

// Both halves of the scalar are consumed in one pass, so they share a single chain of about 128
// doublings instead of the 256 or so a full-length scalar would take.
curve_point g1_mul(const curve_point& p, const scalar_t& k) {
   // GLV: k·P = k1·P + k2·λP with λP = (β·x, y), k1 and k2 about 128 bits long.
   auto [k1, k2] = curve_lattice.decompose(std::span<const uint64_t, 4>(k));
   // signed_window_digits reads four limbs and expects a non-negative value, so these tests must
   // come before it.
   if (p.is_infinity() || k1.is_negative() || k2.is_negative() || k1.bit_length() > 256 || k2.bit_length() > 256)
      return g1_mul_joint(p, k1, k2);

   // Odd multiples P, 3P, ..., 15P, made affine with one inversion so that every addition of
   // the loop is a mixed one; their λ images cost one product each.
   constexpr size_t count = 1u << (naf_width - 2);
   // Entry i holds (2i + 1)·P, which makes eight entries for the digits 1 to 15.
   curve_point odd[count];
   odd[0] = p;
   const curve_point twice = p.double_();
   for (size_t i = 1; i < count; ++i)
      odd[i] = odd[i - 1].add(twice);
   // prefix[i] is the product of the z values before i, and acc ends as the product of them all;
   // one zero z therefore makes acc zero.
   gfp prefix[count];
   gfp acc = gfp_one;
   for (size_t i = 0; i < count; ++i) {
      prefix[i] = acc;
      acc = acc * odd[i].z;
   }
   // The group has prime order, so no odd multiple below 16 of a point on the curve is
   // infinite; a point given off the curve takes the plain window.
   if (acc.is_zero())
      return g1_mul_joint(p, k1, k2);
   gfp inv = acc.invert();
   curve_point table[count], table_lambda[count];
   // Going backwards, inv is the inverse of z0·…·zi on entry. Multiplying by prefix[i] isolates
   // 1/zi, and multiplying by zi prepares inv for the next lower index, so the order of these two
   // lines matters.
   for (size_t i = count; i-- > 0;) {
      const gfp zinv = inv * prefix[i];
      inv = inv * odd[i].z;
      const gfp zinv2 = zinv * zinv;
      // A z of exactly gfp_one is what jacobian_add tests for to take its shorter path.
      table[i] = curve_point{odd[i].x * zinv2, odd[i].y * zinv2 * zinv, gfp_one, gfp_one};
      table_lambda[i] =
         curve_point{table[i].x * constants::xi_to_2p_squared_minus_2_over_3, table[i].y, gfp_one, gfp_one};
   }

   // Zero-filled because the loop runs to the longer of the two counts and reads past the end of
   // the shorter digit string.
   std::array<int8_t, naf_max_digits> d1{}, d2{};
   const unsigned n1 = signed_window_digits(k1, d1);
   const unsigned n2 = signed_window_digits(k2, d2);
   // Halving an odd digit gives its table index: 15 selects entry 7, and -5 selects entry 2, which
   // is 5P, with y negated. The tables thus need no negative multiples.
   auto add_digit = [](curve_point& sum, int d, const curve_point* t) {
      if (d > 0)
         sum = sum.add(t[d / 2]);
      else if (d < 0) {
         const curve_point& e = t[(-d) / 2];
         sum = sum.add(curve_point{e.x, -e.y, e.z, e.t});
      }
   };
   curve_point sum{};
   for (unsigned i = std::max(n1, n2); i-- > 0;) {
      sum = sum.double_();
      add_digit(sum, d1[i], table);
      add_digit(sum, d2[i], table_lambda);
   }
   return sum;
}

// The zero test also keeps __builtin_clzll away from zero, for which its result is undefined.
unsigned bit_length(const scalar_t& k) {
   for (int i = 3; i >= 0; --i)
      if (k[size_t(i)] != 0)
         return unsigned(i) * 64 + 64 - unsigned(__builtin_clzll(k[size_t(i)]));
   return 0;
}

// The bound matters to gt::scalar_mult, which starts one position above the top bit and so asks
// for bit 256 of a full-length scalar.
bool scalar_bit(const scalar_t& k, unsigned i) { return i < 256 && ((k[i / 64] >> (i % 64)) & 1) != 0; }

// The constant term is the last member at each level of the tower, so one sits in y.z.y.
constexpr gfp12 gfp12_one = {gfp6{}, gfp6{gfp2{}, gfp2{}, gfp2{gfp{}, gfp_one}}};

} // namespace

// ---- G1 -------------------------------------------------------------------

g1 g1::add(const g1& b) const { return g1(p_.add(b.p_)); }

g1 g1::neg() const { return g1(curve_point{p_.x, -p_.y, p_.z, {}}); }

g1 g1::scalar_mult(const scalar_t& k) const { return g1(g1_mul(p_, k)); }

// Replaces this point and returns a reference to it, whereas scalar_mult leaves its operand alone.
g1& g1::scalar_base_mult(const scalar_t& k) {
   p_ = g1_mul(bn256::curve_gen, k);
   return *this;
}

void g1::marshal(std::span<uint8_t, 64> out) const {
   curve_point a = p_.make_affine();
   // make_affine represents infinity as x = 0, y = 1; without this branch those coordinates would
   // be written instead of the all-zero encoding that unmarshal recognises.
   if (a.is_infinity()) {
      std::fill(out.begin(), out.end(), uint8_t(0));
      return;
   }
   write_coordinate(a.x, out, 0);
   write_coordinate(a.y, out, 32);
}

std::error_code g1::unmarshal(std::span<const uint8_t, 64> in) {
   if (auto e = read_coordinate(p_.x, in, 0); e != unmarshal_error::no_error)
      return to_code(e);
   if (auto e = read_coordinate(p_.y, in, 32); e != unmarshal_error::no_error)
      return to_code(e);
   // Conversion has to precede the curve test, because the field products and curve_b work on
   // Montgomery values.
   p_.x = to_montgomery(p_.x);
   p_.y = to_montgomery(p_.y);
   // The pair (0, 0) does not satisfy the curve equation, as b is not zero, so it is free to
   // encode infinity. It must be caught before the equation is tested.
   if (p_.x.is_zero() && p_.y.is_zero()) {
      p_.y = gfp_one;
      p_.z = gfp{};
      p_.t = gfp{};
      return {};
   }
   p_.z = gfp_one;
   p_.t = gfp_one;
   curve_point a = p_.make_affine();
   gfp lhs = a.y * a.y;
   gfp rhs = a.x * a.x * a.x + curve_point::curve_b;
   if (!(lhs == static_cast<const limbs4&>(rhs)))
      return to_code(unmarshal_error::malformed_point);
   // No subgroup test is needed as in g2::unmarshal, because the curve's group itself has prime
   // order.
   return {};
}

std::string g1::string() const { return p_.string(); }

// ---- G2 -------------------------------------------------------------------

g2 g2::add(const g2& b) const { return g2(p_.add(b.p_)); }

g2 g2::neg() const { return g2(twist_point{p_.x, p_.y.neg(), p_.z, {}}); }

g2 g2::scalar_mult(const scalar_t& k) const { return g2(p_.mul(k)); }

g2& g2::scalar_base_mult(const scalar_t& k) {
   p_ = bn256::twist_gen.mul(k);
   return *this;
}

void g2::marshal(std::span<uint8_t, 128> out) const {
   twist_point a = p_.make_affine();
   if (a.is_infinity()) {
      std::fill(out.begin(), out.end(), uint8_t(0));
      return;
   }
   // Within each gfp2 the constant coefficient, y, is written second; g2::unmarshal lists its
   // parts in the same order.
   write_coordinate(a.x.x, out, 0);
   write_coordinate(a.x.y, out, 32);
   write_coordinate(a.y.x, out, 64);
   write_coordinate(a.y.y, out, 96);
}

std::error_code g2::unmarshal(std::span<const uint8_t, 128> in) {
   gfp* parts[4] = {&p_.x.x, &p_.x.y, &p_.y.x, &p_.y.y};
   // All four range checks finish before any conversion starts, so an error leaves plain,
   // unconverted coordinates behind.
   for (size_t i = 0; i < 4; ++i)
      if (auto e = read_coordinate(*parts[i], in, 32 * i); e != unmarshal_error::no_error)
         return to_code(e);
   for (gfp* v : parts)
      *v = to_montgomery(*v);
   if (p_.x.is_zero() && p_.y.is_zero()) {
      p_.y.set_one();
      p_.z = gfp2{};
      p_.t = gfp2{};
      return {};
   }
   p_.z.set_one();
   p_.t.set_one();
   twist_point a = p_.make_affine();
   gfp2 lhs = a.y.square();
   gfp2 rhs = a.x.square() * a.x + twist_point::twist_b;
   if (!(lhs == rhs))
      return to_code(unmarshal_error::malformed_point);
   // On the twist is not enough: the point must lie in the subgroup of order r.
   if (!a.in_subgroup())
      return to_code(unmarshal_error::malformed_point);
   return {};
}

std::string g2::string() const { return p_.string(); }

// ---- GT -------------------------------------------------------------------

namespace {
// This one list fixes the coefficient order for marshal, unmarshal and the stream output; changing
// it changes the 384-byte encoding.
std::array<const gfp*, 12> gt_parts(const gfp12& v) {
   return {&v.x.x.x, &v.x.x.y, &v.x.y.x, &v.x.y.y, &v.x.z.x, &v.x.z.y,
           &v.y.x.x, &v.y.x.y, &v.y.y.x, &v.y.y.y, &v.y.z.x, &v.y.z.y};
}
} // namespace

gt gt::add(const gt& b) const { return gt(p_.mul(b.p_)); }

// The group is written additively over a multiplicative one. The conjugate equals the inverse only
// in the cyclotomic subgroup, where final_exponentiation puts its results.
gt gt::neg() const { return gt(p_.conjugate()); }

// Uses the general square, so it also holds for values that have not been finalised. The extra top
// step merely squares one. For k = 5 the running value goes 1, p, p^2, p^5.
gt gt::scalar_mult(const scalar_t& k) const {
   gfp12 r = gfp12_one;
   for (unsigned i = bit_length(k) + 1; i-- > 0;) {
      r = r.square();
      if (scalar_bit(k, i))
         r = r.mul(p_);
   }
   return gt(r);
}

gt gt::finalize() const { return gt(final_exponentiation(p_)); }

void gt::marshal(std::span<uint8_t, 384> out) const {
   auto parts = gt_parts(p_);
   for (size_t i = 0; i < parts.size(); ++i)
      write_coordinate(*parts[i], out, 32 * i);
}

std::error_code gt::unmarshal(std::span<const uint8_t, 384> in) {
   auto cparts = gt_parts(p_);
   for (size_t i = 0; i < cparts.size(); ++i) {
      // gt_parts only takes a const reference; p_ itself is not const here, so writing through the
      // cast pointer is allowed.
      gfp* part = const_cast<gfp*>(cparts[i]);
      if (auto e = read_coordinate(*part, in, 32 * i); e != unmarshal_error::no_error)
         return to_code(e);
   }
   for (const gfp* c : cparts) {
      gfp* part = const_cast<gfp*>(c);
      *part = to_montgomery(*part);
   }
   return {};
}

std::string gt::string() const { return "(" + p_.x.string() + "," + p_.y.string() + ")"; }

std::ostream& operator<<(std::ostream& os, const gt& v) {
   // Coefficients are printed as held, in Montgomery form, while curve_point::string converts its
   // coordinates first.
   auto parts = gt_parts(v.p());
   os << "(((" << parts[0]->string() << ", " << parts[1]->string() << "), (" << parts[2]->string() << ", "
      << parts[3]->string() << "), (" << parts[4]->string() << ", " << parts[5]->string() << "))"
      << ","
      << "((" << parts[6]->string() << ", " << parts[7]->string() << "), (" << parts[8]->string() << ", "
      << parts[9]->string() << "), (" << parts[10]->string() << ", " << parts[11]->string() << ")))";
   return os;
}

// ---- pairing ----------------------------------------------------------------

gt miller(const g1& a, const g2& b) { return gt(bn256::miller(b.p(), a.p())); }

gt pair(const g1& a, const g2& b) {
   gfp12 e = final_exponentiation(bn256::miller(b.p(), a.p()));
   // A pairing with infinity is one by definition, so the computed value is replaced.
   if (b.p().is_infinity() || a.p().is_infinity())
      e = gfp12_one;
   return gt(e);
}

bool pairing_check(std::span<const g1> a, std::span<const g2> b) {
   if (a.size() != b.size())
      return false;
   std::vector<twist_point> qs;
   std::vector<curve_point> ps;
   for (size_t i = 0; i < a.size(); ++i) {
      // Such a pair contributes a factor of one, so leaving it out does not change the product.
      if (a[i].p().is_infinity() || b[i].p().is_infinity())
         continue;
      qs.push_back(b[i].p());
      ps.push_back(a[i].p());
   }
   // The exponentiation is multiplicative, so applying it once to the combined Miller value equals
   // multiplying the separate pairings.
   return final_exponentiation(miller_product(qs, ps)).is_one();
}

std::pair<scalar_t, g1> ramdom_g1() {
   scalar_t k = random_255();
   return {k, g1(g1_mul(bn256::curve_gen, k))};
}

std::pair<scalar_t, g2> ramdom_g2() {
   scalar_t k = random_255();
   return {k, g2(bn256::twist_gen.mul(k))};
}

} // namespace bn256
