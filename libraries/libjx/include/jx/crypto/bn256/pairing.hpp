#pragma once
// The optimal ate pairing of BN254: the Miller loop and the final exponentiation.

#include <jx/crypto/bn256/curve.hpp>
#include <jx/crypto/bn256/gfp12.hpp>
#include <jx/crypto/bn256/twist.hpp>

#include <array>
#include <cstdint>
#include <span>

namespace bn256 {

/// 6u + 2 in signed binary digits, digit k weighing 2^k. Not a strict NAF: the
/// loop's step sequence follows these digits exactly.
inline constexpr std::array<int8_t, 65> six_u_plus_2_naf = {
   0, 0, 0, 1, 0, 1, 0, -1, 0, 0, 1,  -1, 0, 0, 1, 0, 0, 1, 1, 0, -1, 0, 0, 1, 0, -1, 0, 0, 0, 0, 1, 1, 1,
   0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 1, 0, 0, -1, 0, 0, 0, 1, 1, 0, -1, 0, 0, 1, 0, 1, 1};

/// Coefficients of the sparse line value (a·τ + b)·ω + c and the moved point.
struct line_result {
   gfp2 a;
   gfp2 b;
   gfp2 c;
   twist_point r; ///< its t holds z^2
};

/// Doubling step: r.t must be r.z^2; only q.x and q.y are read.
line_result line_function_double(const twist_point& r, const curve_point& q);
/// Addition step: r.t must be r.z^2; s affine (only s.x, s.y read); r2 = s.y^2.
line_result line_function_add(const twist_point& r, const twist_point& s, const curve_point& q, const gfp2& r2);
/// f ← f·((a·τ + b)·ω + c).
void mul_line(gfp12& f, const gfp2& a, const gfp2& b, const gfp2& c);

/// Miller loop value of (q, p), before the final exponentiation.
gfp12 miller(const twist_point& q, const curve_point& p);
/// The product of the Miller loop values of the pairs (q[i], p[i]) in one loop: one squaring
/// of the accumulator per step serves every pair. Exactly the product of `miller` of each pair.
/// The spans must have the same length; no point may be at infinity.
gfp12 miller_product(std::span<const twist_point> q, std::span<const curve_point> p);
/// f^((p^12 − 1)/r); f must not be zero.
gfp12 final_exponentiation(const gfp12& f);

} // namespace bn256
