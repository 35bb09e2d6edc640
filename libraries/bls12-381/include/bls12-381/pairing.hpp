#pragma once
// The optimal ate pairing of BLS12-381 over a list of (G1, G2) pairs. The value computed is the
// cube of the usual reduced pairing (the final exponentiation raises to 3(p^12 - 1)/r); bilinearity
// and comparisons with one are unaffected.

#include <bls12-381/g.hpp>

#include <array>
#include <functional>
#include <span>
#include <tuple>
#include <vector>

namespace bls12_381::pairing {

using pair = std::tuple<g1, g2>;
using line = std::array<fp2, 3>;
constexpr size_t lines_per_point = 68;
using precomputed_lines = std::array<line, lines_per_point>;

// Appends (P, Q) in affine form unless either point is the identity.
void add_pair(std::vector<pair>& pairs, const g1& P, const g2& Q);
// Product of the pairings of all pairs; one for an empty list. yield, when set, is called once
// before the loop proper when there are 20 pairs or more.
fp12 calculate(std::span<const pair> pairs, std::function<void()> yield = {});
fp12 miller_loop(std::span<const pair> pairs, std::function<void()> yield = {});
void final_exponentiation(fp12& f);
void pre_compute(precomputed_lines& lines, const g2& Q);
void doubling_step(line& l, g2& R);
void addition_step(line& l, g2& R, const g2& Q);

} // namespace bls12_381::pairing
