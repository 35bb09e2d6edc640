/*
 * Multi-limb integer arithmetic on little-endian arrays of 64-bit limbs, where index 0 is the
 * least significant. The low-level helpers pass carries, borrows or shifted-out bits back to the
 * caller instead of failing. bn_divn_low builds long division from the shift and add helpers, and
 * reduce_mod_r wraps it with local buffers to bring a wider number below a four-limb modulus.
 */
#include <bls12-381/arithmetic.hpp>
#include <bls12-381/fp.hpp>
#include <bls12-381/scalar.hpp>

#include <stdexcept>

namespace bls12_381 {

namespace {
using u128 = unsigned __int128;
}

// A plain 256-bit sum with no modular reduction. A carry out of the top limb throws, so all-ones
// plus 1 is rejected instead of wrapping to zero.
std::array<uint64_t, 4> scalar::add(const std::array<uint64_t, 4>& a, const std::array<uint64_t, 4>& b) {
   std::array<uint64_t, 4> c{};
   uint64_t carry = 0;
   for (size_t i = 0; i < 4; ++i) std::tie(c[i], carry) = Add64(a[i], b[i], carry);
   if (carry != 0) throw std::invalid_argument("std::array c not large enough to store result!");
   return c;
}

uint64_t bn_addn_low(uint64_t* c, const uint64_t* a, const uint64_t* b, int n) {
   uint64_t carry = 0;
   for (int i = 0; i < n; ++i) {
      const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
      c[i] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
   }
   return carry;
}

uint64_t bn_subn_low(uint64_t* c, const uint64_t* a, const uint64_t* b, int n) {
   uint64_t borrow = 0;
   for (int i = 0; i < n; ++i) {
      // A negative difference wraps in 128 bits and sets all upper bits, so bit 64 is the borrow:
      // 0 - 1 stores all ones and borrows 1.
      const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
      c[i] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
   }
   return borrow;
}

uint64_t bn_add1_low(uint64_t* c, const uint64_t* a, uint64_t digit, int n) {
   // Seeding the carry with the digit lets any 64-bit value be added; after the first limb the
   // carry is 0 or 1.
   uint64_t carry = digit;
   for (int i = 0; i < n; ++i) {
      const u128 s = static_cast<u128>(a[i]) + carry;
      c[i] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
   }
   return carry;
}

uint64_t bn_sub1_low(uint64_t* c, const uint64_t* a, uint64_t digit, int n) {
   uint64_t borrow = digit;
   for (int i = 0; i < n; ++i) {
      const u128 d = static_cast<u128>(a[i]) - borrow;
      c[i] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
   }
   return borrow;
}

uint64_t bn_mul1_low(uint64_t* c, const uint64_t* a, uint64_t digit, int n) {
   uint64_t carry = 0;
   for (int i = 0; i < n; ++i) {
      // This cannot overflow: (2^64 - 1)^2 plus a carry of 2^64 - 1 is still below 2^128.
      const u128 m = static_cast<u128>(a[i]) * digit + carry;
      c[i] = static_cast<uint64_t>(m);
      carry = static_cast<uint64_t>(m >> 64);
   }
   return carry;
}

// Shifts left by 0 to 63 bits and returns the bits pushed out of the top limb. With bits = 4, a
// top limb starting with hex digit F returns 15. Zero has its own branch because a 64-bit shift by
// 64 is undefined.
uint64_t bn_lshb_low(uint64_t* c, const uint64_t* a, int n, int bits) {
   if (n <= 0) return 0;
   if (bits == 0) {
      for (int i = n - 1; i >= 0; --i) c[i] = a[i];
      return 0;
   }
   const uint64_t out = a[n - 1] >> (64 - bits);
   // Going from the top down reads a[i - 1] before it is overwritten, so c may be the same array
   // as a.
   for (int i = n - 1; i > 0; --i) c[i] = (a[i] << bits) | (a[i - 1] >> (64 - bits));
   c[0] = a[0] << bits;
   return out;
}

uint64_t bn_rshb_low(uint64_t* c, const uint64_t* a, int n, int bits) {
   if (n <= 0) return 0;
   if (bits == 0) {
      for (int i = 0; i < n; ++i) c[i] = a[i];
      return 0;
   }
   const uint64_t out = a[0] & ((uint64_t{1} << bits) - 1);
   // Here the walk goes upwards, since a[i + 1] must still be unshifted when c and a are the same
   // array.
   for (int i = 0; i < n - 1; ++i) c[i] = (a[i] >> bits) | (a[i + 1] << (64 - bits));
   c[n - 1] = a[n - 1] >> bits;
   return out;
}

void dv_lshd(uint64_t* c, const uint64_t* a, int n, int digits) {
   // Whole limbs move up, and the top-down order permits c == a. If digits is at least n, the
   // result is zero.
   for (int i = n - 1; i >= 0; --i) c[i] = i >= digits ? a[i - digits] : 0;
}

void dv_rshd(uint64_t* c, const uint64_t* a, int n, int digits) {
   for (int i = 0; i < n; ++i) c[i] = (digits < n - i) ? a[i + digits] : 0;
}

int dv_cmp(const uint64_t* a, const uint64_t* b, int n) {
   // The most significant differing limb decides, so the scan starts at the top.
   for (int i = n - 1; i >= 0; --i) {
      if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
   }
   return 0;
}

// Schoolbook division: c receives sa - sb + 1 quotient limbs and d the remainder. It needs sa >=
// sb, a nonzero top limb in b, and room for sa + 1 limbs in a and sb + 1 in d. a is overwritten,
// while b is shifted in place and restored at the end. With one limb each, 7 / 2 shifts by 62,
// finds quotient 3 and leaves 2^62, which shifts back to remainder 1.
void bn_divn_low(uint64_t* c, uint64_t* d, uint64_t* a, int sa, uint64_t* b, int sb) {
   // Normalise so that the divisor's top limb has its top bit set; the dividend gains a limb.
   const int shift = __builtin_clzll(b[sb - 1]);
   bn_lshb_low(b, b, sb, shift);
   a[sa] = bn_lshb_low(a, a, sa, shift);
   const uint64_t btop = b[sb - 1];
   const uint64_t bnext = sb > 1 ? b[sb - 2] : 0;
   // One quotient limb per position j, from the top; the remainder window is a[j .. j+sb].
   for (int j = sa - sb; j >= 0; --j) {
      const uint64_t top = a[j + sb];
      const uint64_t mid = a[j + sb - 1];
      u128 qhat;
      u128 rhat;
      if (top >= btop) {
         // The true quotient would not fit in one limb here, so the estimate is capped at 2^64 -
         // 1, which also keeps the product with bnext within 128 bits.
         qhat = ~uint64_t{0};
         rhat = (static_cast<u128>(top) << 64 | mid) - qhat * btop;
      } else {
         const u128 num = static_cast<u128>(top) << 64 | mid;
         qhat = num / btop;
         rhat = num % btop;
      }
      // Correct the estimate with the second divisor limb (at most twice).
      const uint64_t low = sb > 1 ? a[j + sb - 2] : 0;
      // Once rhat reaches 2^64 the estimate cannot be refuted by this test, and shifting rhat left
      // would lose bits. A one-limb divisor has bnext = 0 and skips the loop.
      while (rhat >> 64 == 0 && qhat * bnext > ((rhat << 64) | low)) {
         --qhat;
         rhat += btop;
      }
      // a[j .. j+sb] -= qhat * b
      uint64_t mulcarry = 0;
      uint64_t borrow = 0;
      const uint64_t q = static_cast<uint64_t>(qhat);
      for (int i = 0; i < sb; ++i) {
         const u128 m = static_cast<u128>(q) * b[i] + mulcarry;
         mulcarry = static_cast<uint64_t>(m >> 64);
         const u128 diff = static_cast<u128>(a[j + i]) - static_cast<uint64_t>(m) - borrow;
         a[j + i] = static_cast<uint64_t>(diff);
         borrow = static_cast<uint64_t>(diff >> 64) & 1;
      }
      const u128 diff = static_cast<u128>(a[j + sb]) - mulcarry - borrow;
      a[j + sb] = static_cast<uint64_t>(diff);
      uint64_t qlimb = q;
      if ((static_cast<uint64_t>(diff >> 64) & 1) != 0) {
         // The estimate was one too large: add the divisor back.
         --qlimb;
         const uint64_t carry = bn_addn_low(a + j, a + j, b, sb);
         // The carry cancels the borrow left in the window's top limb, which wraps back to its
         // proper value.
         a[j + sb] += carry;
      }
      c[j] = qlimb;
   }
   bn_rshb_low(d, a, sb, shift);
   if (shift != 0) {
      // The bits of limb sb that the normalisation moved up belong to the remainder's top limb.
      d[sb - 1] |= a[sb] << (64 - shift);
   }
   d[sb] = 0;
   bn_rshb_low(b, b, sb, shift);
}

template <size_t N>
std::array<uint64_t, 4> reduce_mod_r(const std::array<uint64_t, N>& x) {
   static_assert(N >= 1 && N <= 7);
   uint64_t a[9] = {};
   uint64_t b[9] = {};
   uint64_t q[9] = {};
   uint64_t r[9] = {};
   for (size_t i = 0; i < N; ++i) a[i] = x[i];
   for (size_t i = 0; i < 4; ++i) b[i] = fp::Q[i];
   // Shorter inputs are treated as four limbs with zeros on top, so that the division runs at
   // least one quotient position. The local copies keep x and fp::Q unchanged.
   const int sa = N < 4 ? 4 : static_cast<int>(N);
   bn_divn_low(q, r, a, sa, b, 4);
   return {r[0], r[1], r[2], r[3]};
}

// The template body lives in this source file, so sizes used from other source files need an
// explicit instantiation.
template std::array<uint64_t, 4> reduce_mod_r<4>(const std::array<uint64_t, 4>&);
template std::array<uint64_t, 4> reduce_mod_r<6>(const std::array<uint64_t, 6>&);

} // namespace bls12_381
