// binary128 to the x87 80-bit extended format. The two share the exponent range (15 bits,
// bias 16383); the extended format keeps 64 significand bits with the integer bit explicit.

#include <softfloat/convert.hpp>

#include "round_pack.hpp"

using namespace softfloat::detail;

extFloat80_t f128_to_extF80(float128_t a) noexcept {
   using F = fmt128;
   const uint128 u = to_bits(a);
   const bool sign = F::sign_of(u);
   const uint16_t sign_bits = sign ? 0x8000 : 0;
   constexpr uint64_t integer_bit = uint64_t(1) << 63;
   if (F::is_nan(u)) {
      const uint64_t top = uint64_t(F::frac_of(u) >> 49);  // quiet bit lands on bit 62
      return {integer_bit | (uint64_t(1) << 62) | top, uint16_t(sign_bits | 0x7FFF)};
   }
   if (F::is_inf(u)) return {integer_bit, uint16_t(sign_bits | 0x7FFF)};
   if ((u << 1) == 0) return {0, sign_bits};
   const auto x = unpack_normalized<F>(u);
   uint128 s = x.sig << 15;  // leading one at bit 127
   int32_t exp = x.exp;
   if (exp < 1) {
      s = shift_right_jam(s, int32_t(1) - exp);  // subnormal: exponent 1, field 0
      exp = 1;
   }
   uint64_t signif = uint64_t(s >> 64);
   const uint64_t rest = uint64_t(s);
   constexpr uint64_t half = uint64_t(1) << 63;
   if (rest > half || (rest == half && (signif & 1))) {
      if (++signif == 0) {  // carried out of 64 bits: 2^64 = 2^63 one exponent higher
         signif = integer_bit;
         ++exp;
      }
   }
   if (exp >= 0x7FFF) return {integer_bit, uint16_t(sign_bits | 0x7FFF)};
   if (!(signif & integer_bit)) exp = 0;  // still subnormal (or zero)
   return {signif, uint16_t(sign_bits | uint16_t(exp))};
}

void f128M_to_extF80M(const float128_t* a, extFloat80_t* z) noexcept { *z = f128_to_extF80(*a); }
