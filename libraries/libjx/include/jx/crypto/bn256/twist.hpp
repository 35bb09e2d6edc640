#pragma once
// Points of the sextic twist E': y^2 = x^3 + 3/ξ over F_p^2 in Jacobian coordinates.

#include <jx/crypto/bn256/gfp2.hpp>

#include <span>
#include <string>

namespace bn256 {

struct twist_point {
   gfp2 x;
   gfp2 y;
   gfp2 z; ///< zero for the point at infinity
   gfp2 t; ///< z^2 where the producing operation keeps it

   /// 3/ξ = (27 − 3i)/82 in Montgomery form.
   static constexpr gfp2 twist_b = {gfp(0x38e7ecccd1dcff67, 0x65f0b37d93ce0d3e, 0xd749d0dd22ac00aa, 0x0141b9ce4a688d4d),
                                    gfp(0x3bf938e377b802a8, 0x020b1b273633535d, 0x26b7edf049755260, 0x2514c6324384a86d)};

   bool is_infinity() const { return z.is_zero(); }

   twist_point double_() const;
   twist_point add(const twist_point& b) const;
   /// k·Q by double-and-add from the top bit; k is read as an unsigned 256-bit integer.
   twist_point mul(std::span<const uint64_t, 4> k) const;
   twist_point make_affine() const;
   /// ψ, the p-power Frobenius carried through the twist: (x, y, z) ↦ (x̄·ξ^((p−1)/3), ȳ·ξ^((p−1)/2), z̄).
   /// On the subgroup of order r it is the multiplication by p.
   twist_point psi() const;
   /// Whether the point lies in the subgroup of order r (the point at infinity does); the point
   /// must be on the twist.
   bool in_subgroup() const;
   /// "(" x ", " y ")" of the affine plain coordinates, each a gfp2 text.
   std::string string() const;
};

} // namespace bn256
