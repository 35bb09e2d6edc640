#include <jx/crypto/bn256/twist.hpp>

#include "jacobian.hpp"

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

std::string twist_point::string() const {
   twist_point a = make_affine();
   auto plain = [](const gfp2& v) {
      return gfp2{gfp(from_montgomery(v.x)), gfp(from_montgomery(v.y))}.string();
   };
   return "(" + plain(a.x) + ", " + plain(a.y) + ")";
}

} // namespace bn256
