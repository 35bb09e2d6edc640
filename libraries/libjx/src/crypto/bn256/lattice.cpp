/*
 * Does 512-bit two's complement arithmetic and uses it to split a 256-bit scalar into two of about
 * 128 bits for g1_mul. Limbs run from the least significant, and sums, differences and products
 * wrap modulo 2^512. decompose multiplies the scalar by precomputed factors, divides by det
 * through divmod, and subtracts the resulting combination of lattice vectors.
 */
#include <jx/crypto/bn256/lattice.hpp>

namespace bn256 {

namespace {
using u128 = unsigned __int128;

int512_t shl1(const int512_t& a) {
   int512_t r;
   for (int i = 7; i > 0; --i)
      r.limbs[i] = (a.limbs[i] << 1) | (a.limbs[i - 1] >> 63);
   r.limbs[0] = a.limbs[0] << 1;
   return r;
}

int512_t shl(const int512_t& a, unsigned s) {
   int512_t r;
   unsigned words = s / 64, bits = s % 64;
   for (int i = 7; i >= 0; --i) {
      int src = i - int(words);
      if (src < 0)
         continue;
      uint64_t v = a.limbs[src] << bits;
      // Shifting a 64-bit limb by 64 is undefined, so whole-word shifts skip this part. A shift by
      // 70 moves one word and 6 bits.
      if (bits != 0 && src > 0)
         v |= a.limbs[src - 1] >> (64 - bits);
      r.limbs[i] = v;
   }
   return r;
}

int512_t abs_value(const int512_t& a) { return a.is_negative() ? -a : a; }

} // namespace

// Reads the limbs as unsigned, so a negative value reports 512; divmod passes magnitudes for that
// reason.
unsigned int512_t::bit_length() const {
   for (int i = 7; i >= 0; --i)
      if (limbs[i] != 0)
         return unsigned(i) * 64 + 64 - unsigned(__builtin_clzll(limbs[i]));
   return 0;
}

int512_t operator-(const int512_t& a) {
   int512_t r;
   uint64_t carry = 1;
   for (int i = 0; i < 8; ++i) {
      u128 v = u128(~a.limbs[i]) + carry;
      r.limbs[i] = uint64_t(v);
      carry = uint64_t(v >> 64);
   }
   return r;
}

int512_t operator+(const int512_t& a, const int512_t& b) {
   int512_t r;
   uint64_t carry = 0;
   for (int i = 0; i < 8; ++i) {
      u128 v = u128(a.limbs[i]) + b.limbs[i] + carry;
      r.limbs[i] = uint64_t(v);
      carry = uint64_t(v >> 64);
   }
   return r;
}

int512_t operator-(const int512_t& a, const int512_t& b) {
   int512_t r;
   uint64_t borrow = 0;
   for (int i = 0; i < 8; ++i) {
      u128 v = u128(a.limbs[i]) - b.limbs[i] - borrow;
      r.limbs[i] = uint64_t(v);
      // A negative difference wraps in 128 bits and sets bit 64, which is the borrow.
      borrow = uint64_t(v >> 64) & 1;
   }
   return r;
}

int512_t operator*(const int512_t& a, const int512_t& b) {
   int512_t r;
   for (int i = 0; i < 8; ++i) {
      uint64_t carry = 0;
      // Partial products above limb 7 are dropped; the low 512 bits are correct for negative
      // operands too.
      for (int j = 0; i + j < 8; ++j) {
         u128 v = u128(a.limbs[i]) * b.limbs[j] + r.limbs[i + j] + carry;
         r.limbs[i + j] = uint64_t(v);
         carry = uint64_t(v >> 64);
      }
   }
   return r;
}

bool operator<(const int512_t& a, const int512_t& b) {
   bool na = a.is_negative(), nb = b.is_negative();
   if (na != nb)
      return na;
   // With equal signs, two's complement values order the same way as their unsigned limbs.
   for (int i = 7; i >= 0; --i)
      if (a.limbs[i] != b.limbs[i])
         return a.limbs[i] < b.limbs[i];
   return false;
}

// Rounds the quotient toward zero and gives the remainder the sign of a: -7 divided by 2 yields -3
// and -1. The divisor must not be zero, which decompose checks beforehand.
std::pair<int512_t, int512_t> divmod(int512_t a, const int512_t& b) {
   const int512_t A = abs_value(a);
   const int512_t B = abs_value(b);
   int512_t quotient, remainder = A;
   const int lz_a = 512 - int(A.bit_length());
   const int lz_b = 512 - int(B.bit_length());
   // This is the difference in bit lengths and the highest possible quotient bit; if negative, the
   // quotient is 0 and the remainder A. For 7 and 2 it is 1: subtracting 4 leaves 3, subtracting 2
   // leaves 1, and the quotient bits make 3.
   const int s = lz_b - lz_a;
   if (!A.is_zero() && s >= 0) {
      // Binary long division: d = B·2^i for i from s down to 0. Every value in
      // the loop is below 2^bitlen(A), so only the limbs up to that width move.
      const size_t width = (A.bit_length() + 63) / 64;
      uint64_t* r = remainder.limbs.data();
      int512_t shifted = shl(B, unsigned(s));
      uint64_t* d = shifted.limbs.data();
      for (int i = s; i >= 0; --i) {
         bool less = false;
         for (size_t k = width; k-- > 0;)
            if (r[k] != d[k]) {
               less = r[k] < d[k];
               break;
            }
         if (!less) {
            uint64_t borrow = 0;
            for (size_t k = 0; k < width; ++k) {
               u128 v = u128(r[k]) - d[k] - borrow;
               r[k] = uint64_t(v);
               borrow = uint64_t(v >> 64) & 1;
            }
            quotient.limbs[size_t(i / 64)] |= uint64_t(1) << (i % 64);
         }
         for (size_t k = 0; k + 1 < width; ++k)
            d[k] = (d[k] >> 1) | (d[k + 1] << 63);
         d[width - 1] >>= 1;
      }
   }
   if (a.is_negative())
      remainder = -remainder;
   if (a.is_negative() != b.is_negative())
      quotient = -quotient;
   return {quotient, remainder};
}

std::pair<int512_t, int512_t> lattice<2>::decompose(std::span<const uint64_t, 4> k) const {
   const int512_t K(std::array<uint64_t, 4>{k[0], k[1], k[2], k[3]});
   // A quarter of det (det = 2r): coefficients round up past a fractional part of 1/4.
   static const int512_t half(
      std::array<uint64_t, 4>{0xa1f0fac9f8000000, 0x9419f4243cdcb848, 0xdc2822db40c0ac2e, 0x183227397098d014});
   int512_t c[2];
   for (int i = 0; i < 2; ++i) {
      // A 256-bit scalar times a factor below 2^128 fits in 512 bits without wrapping.
      c[i] = K * inverse[i];
      if (!det.is_zero()) {
         auto [q, rem] = divmod(c[i], det);
         c[i] = rem > half ? q + int512_t(std::array<uint64_t, 4>{1, 0, 0, 0}) : q;
      }
   }
   // The result is (K, 0) minus a lattice combination, plus twice the first vector. Each
   // coefficient error lies between about -3/4 and 1/4, so that offset keeps both outputs
   // positive, as the signed-window path of g1_mul requires. Adding whole lattice vectors leaves
   // k1 + λ·k2 unchanged modulo the group order.
   int512_t out[2];
   for (int i = 0; i < 2; ++i)
      out[i] = shl1(vectors[0][i]) - (c[0] * vectors[0][i] + c[1] * vectors[1][i]);
   out[0] = out[0] + K;
   return {out[0], out[1]};
}

namespace {
constexpr int512_t neg_const(const std::array<uint64_t, 4>& v) {
   // Two's complement of a small positive value, in a constant expression.
   std::array<uint64_t, 8> l{};
   uint64_t carry = 1;
   for (int i = 0; i < 8; ++i) {
      uint64_t x = ~(i < 4 ? v[i] : 0);
      uint64_t s = x + carry;
      // The sum can only wrap when a carry came in and the result is zero, so no wider type is
      // needed.
      carry = (carry != 0 && s == 0) ? 1 : 0;
      l[i] = s;
   }
   return int512_t(l);
}
} // namespace

// The first inverse entry is minus the last vector component, the second is the second component
// of the first vector, and det is the matching determinant in absolute value; they must change
// together. Being constinit, the table is ready before any dynamic initialiser multiplies a point.
constinit const lattice<2> curve_lattice = {
   {{int512_t(std::array<uint64_t, 4>{0x8211bbeb7d4f1128, 0x6f4d8248eeb859fc, 0, 0}),
     int512_t(std::array<uint64_t, 4>{0x0be4e1541221250b, 0x6f4d8248eeb859fd, 0, 0})},
    {int512_t(std::array<uint64_t, 4>{0x95b806bca6f338ee, 0x6f4d8248eeb859fd, 0, 0}),
     neg_const({0xf83e9682e87cfd45, 0x6f4d8248eeb859fb, 0, 0})}},
   {int512_t(std::array<uint64_t, 4>{0xf83e9682e87cfd45, 0x6f4d8248eeb859fb, 0, 0}),
    int512_t(std::array<uint64_t, 4>{0x0be4e1541221250b, 0x6f4d8248eeb859fd, 0, 0})},
   int512_t(std::array<uint64_t, 4>{0x87c3eb27e0000002, 0x5067d090f372e122, 0x70a08b6d0302b0ba, 0x60c89ce5c2634053}),
};

} // namespace bn256
