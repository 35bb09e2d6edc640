/*
 * Declares the points of both curve groups as plain coordinate triples, with byte conversion,
 * group arithmetic, membership tests and maps from field elements to points. The two classes
 * mirror each other, and the larger coordinate field doubles the byte lengths for the second.
 * Scalars are arrays of 64-bit limbs, least significant first. The arithmetic written out here is
 * scale, a double-and-add loop over addAssign and doubleAssign that takes the default-constructed
 * point as the neutral element. Coordinates are public and the constructors do not check them, so
 * membership has to be tested explicitly with isOnCurve or inCorrectSubgroup.
 */
#pragma once
// The groups G1 (over Fp) and G2 (over Fp2, on the sextic twist) of BLS12-381, in Jacobian
// coordinates: the affine point is (X/Z^2, Y/Z^3); any point with Z = 0 is the point at infinity.

#include <bls12-381/fp.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

namespace bls12_381 {

class g1 {
 public:
   fp x;
   fp y;
   fp z;

   constexpr g1() = default;
   constexpr g1(const std::array<fp, 3>& c) : x(c[0]), y(c[1]), z(c[2]) {}

   // A Jacobian encoding is three 48-byte coordinates (3 * 48 = 144), an affine one is two (96).
   // Failure is reported as an empty optional, so test the result before using it.
   static std::optional<g1> fromJacobianBytesBE(std::span<const uint8_t, 144> in, conv_opt opt);
   static std::optional<g1> fromJacobianBytesLE(std::span<const uint8_t, 144> in, conv_opt opt);
   static std::optional<g1> fromAffineBytesBE(std::span<const uint8_t, 96> in, conv_opt opt);
   static std::optional<g1> fromAffineBytesLE(std::span<const uint8_t, 96> in, conv_opt opt);
   // 48 bytes have room for x alone, so y has to come from the curve equation.
   static std::optional<g1> fromCompressedBytesBE(std::span<const uint8_t, 48> in);
   void toJacobianBytesBE(std::span<uint8_t, 144> out, from_mont fm) const;
   void toJacobianBytesLE(std::span<uint8_t, 144> out, from_mont fm) const;
   std::array<uint8_t, 144> toJacobianBytesBE(from_mont fm) const;
   std::array<uint8_t, 144> toJacobianBytesLE(from_mont fm) const;
   void toAffineBytesBE(std::span<uint8_t, 96> out, from_mont fm) const;
   void toAffineBytesLE(std::span<uint8_t, 96> out, from_mont fm) const;
   std::array<uint8_t, 96> toAffineBytesBE(from_mont fm) const;
   std::array<uint8_t, 96> toAffineBytesLE(from_mont fm) const;
   void toCompressedBytesBE(std::span<uint8_t, 48> out) const;
   std::array<uint8_t, 48> toCompressedBytesBE() const;

   static g1 zero();
   static g1 one();
   // Looks at Z alone, because the identity has many representations and X and Y do not matter in
   // them.
   bool isZero() const { return z.isZero(); }
   // False for the identity, since its Z is zero.
   bool isAffine() const { return z.isOne(); }
   bool equal(const g1& o) const;
   bool isOnCurve() const;
   bool inCorrectSubgroup() const;
   g1 affine() const;

   void addAssign(const g1& o);
   g1 add(const g1& o) const;
   void doubleAssign();
   g1 dbl() const;
   g1 negate() const;
   g1 subtract(const g1& o) const;
   void subtractAssign(const g1& o);

   template <size_t N>
   g1 scale(const std::array<uint64_t, N>& k) const {
      // Zero limbs are dropped from the top, so {5, 0, 0, 0} costs three rounds instead of 256.
      size_t top = N;
      while (top > 0 && k[top - 1] == 0) --top;
      // A zero scalar must leave here: __builtin_clzll is undefined for 0, and k[top - 1] would be
      // out of range.
      if (top == 0) return g1();
      // Index of the highest set bit plus one. For k = {0, 1}, top is 2 and the leading-zero count
      // is 63, so bits = 64 + 64 - 63 = 65.
      const size_t bits = 64 * (top - 1) + 64 - static_cast<size_t>(__builtin_clzll(k[top - 1]));
      g1 result;
      g1 q = *this;
      // At the start of round i, q is 2^i times this point and result is the sum for the bits
      // below i. For k = 5, rounds 0 and 2 add P and 4P.
      for (size_t i = 0; i < bits; ++i) {
         if ((k[i / 64] >> (i % 64)) & 1) result.addAssign(q);
         // Has to follow the addition; doubling first would make bit 0 contribute 2P.
         q.doubleAssign();
      }
      return result;
   }

   g1 clearCofactor() const;
   g1 glvEndomorphism() const;

   static g1 weightedSum(std::span<const g1> points, std::span<const std::array<uint64_t, 4>> scalars,
                         const std::function<void()>& yield);
   static std::pair<fp, fp> swuMapG1(const fp& u);
   // Rewrites x and y through the references, whereas g2::isogenyMap is const and returns a new
   // point.
   static void isogenyMapG1(fp& x, fp& y);
   static g1 mapToCurve(const fp& u);

   // Cannot be constexpr, because g1 is still incomplete at this point; the value is defined
   // outside the class.
   static const g1 BASE;
   static constexpr std::array<uint64_t, 1> cofactorEFF = {0xd201000000010001ULL};
};

class g2 {
 public:
   fp2 x;
   fp2 y;
   fp2 z;

   constexpr g2() = default;
   constexpr g2(const std::array<fp2, 3>& c) : x(c[0]), y(c[1]), z(c[2]) {}

   // Each coordinate is an fp2, which takes two 48-byte values, hence 3 * 96 = 288, 2 * 96 = 192
   // and 96 when compressed.
   static std::optional<g2> fromJacobianBytesBE(std::span<const uint8_t, 288> in, conv_opt opt);
   static std::optional<g2> fromJacobianBytesLE(std::span<const uint8_t, 288> in, conv_opt opt);
   static std::optional<g2> fromAffineBytesBE(std::span<const uint8_t, 192> in, conv_opt opt);
   static std::optional<g2> fromAffineBytesLE(std::span<const uint8_t, 192> in, conv_opt opt);
   static std::optional<g2> fromCompressedBytesBE(std::span<const uint8_t, 96> in);
   void toJacobianBytesBE(std::span<uint8_t, 288> out, from_mont fm) const;
   void toJacobianBytesLE(std::span<uint8_t, 288> out, from_mont fm) const;
   std::array<uint8_t, 288> toJacobianBytesBE(from_mont fm) const;
   std::array<uint8_t, 288> toJacobianBytesLE(from_mont fm) const;
   void toAffineBytesBE(std::span<uint8_t, 192> out, from_mont fm) const;
   void toAffineBytesLE(std::span<uint8_t, 192> out, from_mont fm) const;
   std::array<uint8_t, 192> toAffineBytesBE(from_mont fm) const;
   std::array<uint8_t, 192> toAffineBytesLE(from_mont fm) const;
   void toCompressedBytesBE(std::span<uint8_t, 96> out) const;
   std::array<uint8_t, 96> toCompressedBytesBE() const;

   static g2 zero();
   static g2 one();
   bool isZero() const { return z.isZero(); }
   bool isAffine() const { return z.isOne(); }
   bool equal(const g2& o) const;
   bool isOnCurve() const;
   bool inCorrectSubgroup() const;
   g2 affine() const;

   void addAssign(const g2& o);
   g2 add(const g2& o) const;
   void doubleAssign();
   g2 dbl() const;
   g2 negate() const;
   g2 subtract(const g2& o) const;
   void subtractAssign(const g2& o);
   g2 psi() const;
   g2 frobeniusMap(long k) const;

   template <size_t N>
   g2 scale(const std::array<uint64_t, N>& k) const {
      size_t top = N;
      while (top > 0 && k[top - 1] == 0) --top;
      if (top == 0) return g2();
      const size_t bits = 64 * (top - 1) + 64 - static_cast<size_t>(__builtin_clzll(k[top - 1]));
      g2 result;
      g2 q = *this;
      // Same invariant as in g1::scale. Bit i sits in limb i / 64 at position i % 64, so bit 70 is
      // bit 6 of k[1].
      for (size_t i = 0; i < bits; ++i) {
         if ((k[i / 64] >> (i % 64)) & 1) result.addAssign(q);
         q.doubleAssign();
      }
      return result;
   }

   g2 clearCofactor() const;
   /// k*P for a point of the prime-order subgroup (where psi is multiplication by x), in a
   /// quarter of the doublings of scale<4>: k is split into four base-|x| digits that multiply
   /// P, -psi(P), psi^2(P) and -psi^3(P) together. Not for points outside the subgroup.
   g2 scaleInSubgroup(const std::array<uint64_t, 4>& k) const;

   static g2 weightedSum(std::span<const g2> points, std::span<const std::array<uint64_t, 4>> scalars,
                         const std::function<void()>& yield);
   static std::pair<fp2, fp2> swuMapG2(const fp2& e);
   g2 isogenyMap() const;
   static g2 mapToCurve(const fp2& e);

   static const g2 BASE;
   static constexpr std::array<uint64_t, 1> cofactorEFF = {0xd201000000010000ULL};
};

} // namespace bls12_381
