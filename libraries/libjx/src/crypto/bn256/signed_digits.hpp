#pragma once
// Non-adjacent signed binary digits of an exponent, for powers and multiples where the
// inverse (a conjugate, a negated point) costs nothing.

#include <jx/crypto/bn256/gfp.hpp>

#include <array>
#include <cstdint>

namespace bn256::detail {

/// Digits d[i] ∈ {−1, 0, 1} with Σ d[i]·2^i = e and no two adjacent ones non-zero, least
/// significant first; returns their count (at most 257).
inline unsigned non_adjacent_digits(const limbs4& e, std::array<int8_t, 257>& d) {
   std::array<uint64_t, 5> v{e[0], e[1], e[2], e[3], 0};
   unsigned n = 0;
   while ((v[0] | v[1] | v[2] | v[3] | v[4]) != 0) {
      int digit = 0;
      if (v[0] & 1) {
         digit = (v[0] & 2) ? -1 : 1;
         // v −= digit, leaving a multiple of 4.
         if (digit == 1) {
            v[0] -= 1; // v[0] is odd, so no borrow
         } else {
            for (auto& l : v)
               if (++l != 0)
                  break;
         }
      }
      d[n++] = int8_t(digit);
      for (size_t i = 0; i + 1 < v.size(); ++i)
         v[i] = (v[i] >> 1) | (v[i + 1] << 63);
      v[4] >>= 1;
   }
   return n;
}

} // namespace bn256::detail
