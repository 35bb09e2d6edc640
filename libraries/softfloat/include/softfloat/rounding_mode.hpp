#pragma once
// Rounding modes, as taken by the conversions to integers and the rounding to integral values.

#include <cstdint>

enum : uint_fast8_t {
   softfloat_round_near_even = 0,
   softfloat_round_minMag = 1,
   softfloat_round_min = 2,
   softfloat_round_max = 3,
   softfloat_round_near_maxMag = 4,
   softfloat_round_odd = 6,
};

/// The mode of every operation that takes none. It is a constant: no code can change it.
inline constexpr uint_fast8_t softfloat_roundingMode = softfloat_round_near_even;
