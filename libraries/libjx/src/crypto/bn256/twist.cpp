#include <jx/crypto/bn256/constants.hpp>
#include <jx/crypto/bn256/twist.hpp>

#include "jacobian.hpp"
#include "signed_digits.hpp"

#include <array>

namespace bn256 {

twist_point twist_point::double_() const { return detail::jacobian_double(*this); }
twist_point twist_point::add(const twist_point& b) const { return detail::jacobian_add(*this, b); }
twist_point twist_point::make_affine() const { return detail::jacobian_make_affine(*this); }

twist_point twist_point::mul(std::span<const uint64_t, 4> k) const {
   int length = 0;
   for (int i = 3; i >= 0; --i)
      if (k[size_t(i)] != 0) {
         length = i * 64 + 64 - __builtin_clzll(k[size_t(i)]);
         break;
      }
   twist_point sum{};
   // Bit `length` is clear, so the first pass only doubles the point at infinity.
   for (int i = length; i >= 0; --i) {
      twist_point d = sum.double_();
      bool set = i < 256 && ((k[size_t(i / 64)] >> (i % 64)) & 1) != 0;
      sum = set ? d.add(*this) : d;
   }
   return sum;
}

twist_point twist_point::psi() const {
   return twist_point{x.conjugate() * constants::xi_to_p_minus_1_over_3,
                      y.conjugate() * constants::xi_to_p_minus_1_over_2, z.conjugate(), {}};
}

bool twist_point::in_subgroup() const {
   // With u the curve parameter, [u+1]Q + ψ([u]Q) + ψ²([u]Q) = ψ³([2u]Q) holds exactly on the
   // subgroup of order r: there ψ is [p] and u + 1 + u·p + u·p² − 2u·p³ ≡ 0 (mod r), and
   // on the twist the endomorphism (u+1) + u·ψ + u·ψ² − 2u·ψ³ has a norm prime to the
   // cofactor 2p − r, so it kills no other point. One multiplication by the 63-bit u
   // replaces the one by the 254-bit order.
   if (is_infinity())
      return true;
   std::array<int8_t, 257> digits;
   const unsigned n = detail::non_adjacent_digits(constants::u, digits);
   const twist_point minus_q{x, y.neg(), z, t};
   twist_point uq{};
   for (unsigned i = n; i-- > 0;) {
      uq = uq.double_();
      if (digits[i] != 0)
         uq = uq.add(digits[i] > 0 ? *this : minus_q);
   }
   const twist_point psi_uq = uq.psi();
   const twist_point psi2_uq = psi_uq.psi();
   const twist_point lhs = uq.add(*this).add(psi_uq).add(psi2_uq);
   const twist_point rhs = uq.double_().psi().psi().psi();
   const twist_point diff = lhs.add(twist_point{rhs.x, rhs.y.neg(), rhs.z, {}});
   return diff.is_infinity();
}

std::string twist_point::string() const {
   twist_point a = make_affine();
   auto plain = [](const gfp2& v) {
      return gfp2{gfp(from_montgomery(v.x)), gfp(from_montgomery(v.y))}.string();
   };
   return "(" + plain(a.x) + ", " + plain(a.y) + ")";
}

} // namespace bn256
