#pragma once
// Powers of the non-residue ξ = i + 9 used by the Frobenius maps, in Montgomery form.

#include <jx/crypto/bn256/gfp2.hpp>

namespace bn256::constants {

// ξ^((p−1)/6)
inline constexpr gfp2 xi_to_p_minus_1_over_6 = {
   gfp(0xa222ae234c492d72, 0xd00f02a4565de15b, 0xdc2ff3a253dfc926, 0x10a75716b3899551),
   gfp(0xaf9ba69633144907, 0xca6b1d7387afb78a, 0x11bded5ef08a2087, 0x02f34d751a1f3a7c)};
// ξ^((p−1)/3)
inline constexpr gfp2 xi_to_p_minus_1_over_3 = {
   gfp(0x6e849f1ea0aa4757, 0xaa1c7b6d89f89141, 0xb6e713cdfae0ca3a, 0x26694fbb4e82ebc3),
   gfp(0xb5773b104563ab30, 0x347f91c8a9aa6454, 0x7a007127242e0991, 0x1956bcd8118214ec)};
// ξ^((p−1)/2)
inline constexpr gfp2 xi_to_p_minus_1_over_2 = {
   gfp(0xa1d77ce45ffe77c7, 0x07affd117826d1db, 0x6d16bd27bb7edc6b, 0x2c87200285defecc),
   gfp(0xe4bbdd0c2936b629, 0xbb30f162e133bacb, 0x31a9d1b6f9645366, 0x253570bea500f8dd)};
// ξ^((2p−2)/3)
inline constexpr gfp2 xi_to_2p_minus_2_over_3 = {
   gfp(0x5dddfd154bd8c949, 0x62cb29a5a4445b60, 0x37bc870a0c7dd2b9, 0x24830a9d3171f0fd),
   gfp(0x7361d77f843abe92, 0xa5bb2bd3273411fb, 0x9c941f314b3e2399, 0x15df9cddbb9fd3ec)};
// ξ^((p^2−1)/6), in F_p
inline constexpr gfp xi_to_p_squared_minus_1_over_6 =
   gfp(0xca8d800500fa1bf2, 0xf0c5d61468b39769, 0x0e201271ad0d4418, 0x04290f65bad856e6);
// ξ^((p^2−1)/3), in F_p
inline constexpr gfp xi_to_p_squared_minus_1_over_3 =
   gfp(0x3350c88e13e80b9c, 0x7dce557cdb5e56b9, 0x6001b4b8b615564a, 0x2682e617020217e0);
// ξ^((2p^2−2)/3): a cube root of unity in F_p, the β of the G1 endomorphism (x, y) → (β·x, y).
inline constexpr gfp xi_to_2p_squared_minus_2_over_3 =
   gfp(0x71930c11d782e155, 0xa6bb947cffbe3323, 0xaa303344d4741444, 0x2c3b3f0d26594943);

} // namespace bn256::constants
