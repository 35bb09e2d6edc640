#pragma once
// Test helper: random bit patterns weighted toward the values where floating-point code goes
// wrong (zeros, subnormals, the largest finite values, infinities, NaNs of both kinds, values
// one unit apart, long runs of ones or zeros in the fraction).

#include <softfloat/types.hpp>

#include <bit>
#include <cstdint>
#include <random>

namespace samples {

/// Bit patterns of a format with `exp_bits` exponent bits and `frac_bits` fraction bits, as the
/// low bits of a 64-bit word (binary32 and binary64).
class pattern_source {
public:
   pattern_source(int exp_bits, int frac_bits, uint64_t seed) : exp_bits_(exp_bits), frac_bits_(frac_bits), rng_(seed) {}

   uint64_t next() {
      const uint64_t exp_max = (uint64_t(1) << exp_bits_) - 1;
      const uint64_t frac_mask = (uint64_t(1) << frac_bits_) - 1;
      const uint64_t sign = rng_() & 1;
      uint64_t exp;
      switch (rng_() % 8) {
         case 0: exp = 0; break;
         case 1: exp = exp_max; break;
         case 2: exp = 1 + rng_() % 2; break;
         case 3: exp = exp_max - 1 - rng_() % 2; break;
         case 4: exp = (exp_max >> 1) + rng_() % 5 - 2; break;  // near 1.0
         default: exp = rng_() % (exp_max + 1); break;
      }
      uint64_t frac;
      switch (rng_() % 8) {
         case 0: frac = 0; break;
         case 1: frac = frac_mask; break;
         case 2: frac = uint64_t(1) << (rng_() % frac_bits_); break;
         case 3: frac = frac_mask >> (rng_() % frac_bits_); break;             // ones at the bottom
         case 4: frac = (frac_mask << (rng_() % frac_bits_)) & frac_mask; break;  // ones at the top
         default: frac = rng_() & frac_mask; break;
      }
      return (sign << (exp_bits_ + frac_bits_)) | (exp << frac_bits_) | frac;
   }

   /// Occasionally a value near `near` (a previous pattern), so operands share exponents and
   /// cancel; otherwise a fresh pattern.
   uint64_t next_near(uint64_t near) {
      switch (rng_() % 4) {
         case 0: return near + (rng_() % 5) - 2;
         case 1: return near ^ (uint64_t(1) << (exp_bits_ + frac_bits_));  // sign flipped
         default: return next();
      }
   }

   std::mt19937_64& rng() { return rng_; }

private:
   int exp_bits_;
   int frac_bits_;
   std::mt19937_64 rng_;
};

inline float as_float(float32_t a) { return std::bit_cast<float>(a.v); }
inline double as_double(float64_t a) { return std::bit_cast<double>(a.v); }
inline float32_t from_float(float x) { return float32_t{std::bit_cast<uint32_t>(x)}; }
inline float64_t from_double(double x) { return float64_t{std::bit_cast<uint64_t>(x)}; }

/// binary128 patterns built the same way: 15 exponent bits, 112 fraction bits.
class pattern_source128 {
public:
   explicit pattern_source128(uint64_t seed) : rng_(seed) {}

   float128_t next() {
      const uint64_t sign = rng_() & 1;
      uint64_t exp;
      switch (rng_() % 8) {
         case 0: exp = 0; break;
         case 1: exp = 0x7FFF; break;
         case 2: exp = 1 + rng_() % 2; break;
         case 3: exp = 0x7FFE - rng_() % 2; break;
         case 4: exp = 0x3FFF + rng_() % 5 - 2; break;
         default: exp = rng_() % 0x8000; break;
      }
      uint64_t hi_frac, lo;
      const uint64_t hi_mask = (uint64_t(1) << 48) - 1;
      switch (rng_() % 6) {
         case 0: hi_frac = 0; lo = 0; break;
         case 1: hi_frac = hi_mask; lo = ~uint64_t(0); break;
         case 2: hi_frac = 0; lo = uint64_t(1) << (rng_() % 64); break;
         case 3: hi_frac = uint64_t(1) << (rng_() % 48); lo = 0; break;
         default: hi_frac = rng_() & hi_mask; lo = rng_(); break;
      }
      return float128_t{{lo, (sign << 63) | (exp << 48) | hi_frac}};
   }

   std::mt19937_64& rng() { return rng_; }

private:
   std::mt19937_64 rng_;
};

}  // namespace samples
