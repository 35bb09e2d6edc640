#pragma once
// The field tower of BLS12-381: Fp, Fp2 = Fp[u]/(u^2 + 1), Fp6 = Fp2[v]/(v^3 - (1 + u)),
// Fp12 = Fp6[w]/(w^2 - v). Elements are kept in Montgomery form (R = 2^384).

#include <bls12-381/arithmetic.hpp>
#include <bls12-381/scalar.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <x86intrin.h>

namespace bls12_381 {

// Options of every byte reader: reject values not below p (the point readers add their curve
// test), and convert decoded integers into Montgomery form.
struct conv_opt {
   bool validate;
   bool into_mont;
};

// Flag of every byte writer: yes writes canonical integers, any other value the stored limbs.
enum class from_mont : uint8_t { no = 0, yes = 1 };

// Tag of the constructors that leave an element unset, for scratch values that the kernels
// overwrite before reading.
struct no_init_t {};
inline constexpr no_init_t no_init{};

class fp {
 public:
   std::array<uint64_t, 6> d;

   constexpr fp() : d{} {}
   explicit fp(no_init_t) {}
   constexpr fp(const std::array<uint64_t, 6>& limbs) : d(limbs) {}

   static std::optional<fp> fromBytesBE(std::span<const uint8_t, 48> in, conv_opt opt);
   static std::optional<fp> fromBytesLE(std::span<const uint8_t, 48> in, conv_opt opt);
   void toBytesBE(std::span<uint8_t, 48> out, from_mont fm) const;
   void toBytesLE(std::span<uint8_t, 48> out, from_mont fm) const;
   std::array<uint8_t, 48> toBytesBE(from_mont fm) const;
   std::array<uint8_t, 48> toBytesLE(from_mont fm) const;

   static fp zero() { return fp(); }
   static fp one();

   bool isValid() const;
   bool isZero() const { return (d[0] | d[1] | d[2] | d[3] | d[4] | d[5]) == 0; }
   bool isOne() const;
   bool equal(const fp& o) const { return d == o.d; }
   bool isOdd() const { return (d[0] & 1) != 0; }
   bool isEven() const { return (d[0] & 1) == 0; }
   // 1 for an even canonical value (zero included): the complement of sgn0.
   bool sign() const;
   bool isLexicographicallyLargest() const;
   bool isQuadraticNonResidue() const;

   fp add(const fp& o) const;
   void addAssign(const fp& o);
   fp dbl() const;
   void doubleAssign();
   fp subtract(const fp& o) const;
   void subtractAssign(const fp& o);
   fp negate() const;
   fp multiply(const fp& o) const;
   void multiplyAssign(const fp& o);
   fp square() const;
   void squareAssign();
   fp toMont() const;
   fp fromMont() const;
   fp phi() const;
   fp inverse() const;
   bool sqrt(fp& out) const;

   template <size_t N>
   fp exp(const std::array<uint64_t, N>& e) const {
      fp res = one();
      size_t top = N;
      while (top > 0 && e[top - 1] == 0) --top;
      if (top == 0) return res;
      const int hi_bit = 63 - __builtin_clzll(e[top - 1]);
      for (size_t li = top; li-- > 0;) {
         for (int b = (li == top - 1 ? hi_bit : 63); b >= 0; --b) {
            _square(&res, &res);
            if ((e[li] >> b) & 1) _multiply(&res, &res, this);
         }
      }
      return res;
   }

   // Raw shifts of the stored integer.
   void div2(const uint64_t& b);
   uint64_t mul2();

   // x mod p in Montgomery form, for an N-limb plain integer x.
   template <size_t N>
   static fp modPrime(const std::array<uint64_t, N>& x);

   static const fp MODULUS;
   static const fp R1;
   static const fp R2;
   static constexpr uint64_t INP = 0x89f3fffcfffcfffdULL;
   static const fp B;
   static const fp twoInv;
   static const fp glvPhi1;
   static const std::array<uint64_t, 4> Q;
   static const std::array<uint64_t, 6> pMinus1Over2;
   static const std::array<uint64_t, 6> pPlus1Over4;
   static const std::array<uint64_t, 6> pMinus3Over4;
};

// ---------------------------------------------------------------- inline base-field kernels

namespace detail {
using u128 = unsigned __int128;

// Calls of the base-field kernels other than the products, counted only in a build with
// BLS12_381_COUNT_KERNELS defined (the benchmarks' breakdown of the pairing); otherwise the
// hook compiles to nothing.
enum class kernel : unsigned { add, ladd, subtract, subtract2, lsubtract_p, lsubtract, negate, cyclotomic_combine, square, count };
#ifdef BLS12_381_COUNT_KERNELS
inline uint64_t kernel_calls[static_cast<unsigned>(kernel::count)];
#define BLS_COUNT_KERNEL(k) (++::bls12_381::detail::kernel_calls[static_cast<unsigned>(::bls12_381::detail::kernel::k)])
#else
#define BLS_COUNT_KERNEL(k) ((void)0)
#endif
inline constexpr uint64_t PL[6] = {0xb9feffffffffaaabULL, 0x1eabfffeb153ffffULL, 0x6730d2a0f6b0f624ULL,
                                   0x64774b84f38512bfULL, 0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};

inline uint64_t addc(uint64_t a, uint64_t b, uint64_t& carry) {
   unsigned long long out;
   carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &out);
   return out;
}

inline uint64_t subb(uint64_t a, uint64_t b, uint64_t& borrow) {
   unsigned long long out;
   borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &out);
   return out;
}

// Subtracts p from the six limbs t when t >= p; the choice is a mask, not a branch.
inline void reduce_once(uint64_t out[6], const uint64_t t[6]) {
   uint64_t s[6];
   uint64_t borrow = 0;
#pragma GCC unroll 6
   for (int i = 0; i < 6; ++i) s[i] = subb(t[i], PL[i], borrow);
   const uint64_t keep = 0 - borrow; // all ones when t < p
#pragma GCC unroll 6
   for (int i = 0; i < 6; ++i) out[i] = (t[i] & keep) | (s[i] & ~keep);
}

} // namespace detail

// The kernels below are x86-64 assembly: compilers turn portable carry chains into flag spills
// and byte shuffles, which cost more than the arithmetic itself. Every kernel reads all of its
// inputs before it writes, so the destination may be an operand. The modulus limbs are read from
// the rodata label bls12_381_modulus (defined with the Montgomery routines).
#define BLS_P(i) "bls12_381_modulus+" #i "(%%rip)"

// Six-limb steps over the registers a0..a5 (the value) and b0..b5 (scratch), joined by BLS_THEN
// into the kernels; r names the operand that holds an element's address. No step ends in a line
// break: the compiler sizes an asm statement by its lines, and that size steers inlining.
#define BLS_THEN "\n\t"
#define BLS_SIX(op0, op, src, dst)                                                                    \
   op0 " 0" src ", %[" dst "0]\n\t" op " 8" src ", %[" dst "1]\n\t" op " 16" src ", %[" dst "2]\n\t" \
   op " 24" src ", %[" dst "3]\n\t" op " 32" src ", %[" dst "4]\n\t" op " 40" src ", %[" dst "5]"
#define BLS_LOAD(r) BLS_SIX("mov", "mov", "(%[" #r "])", "a")
#define BLS_ADD(r) BLS_SIX("add", "adc", "(%[" #r "])", "a")
#define BLS_SUB(r) BLS_SIX("sub", "sbb", "(%[" #r "])", "a")
#define BLS_LOAD_P                                                                                     \
   "mov " BLS_P(0) ", %[a0]\n\t" "mov " BLS_P(8) ", %[a1]\n\t" "mov " BLS_P(16) ", %[a2]\n\t"         \
   "mov " BLS_P(24) ", %[a3]\n\t" "mov " BLS_P(32) ", %[a4]\n\t" "mov " BLS_P(40) ", %[a5]"
// a = a - p unless that borrows (a value below 2p becomes reduced); clobbers b.
#define BLS_REDUCE_ONCE                                                                                \
   "mov %[a0], %[b0]\n\t" "mov %[a1], %[b1]\n\t" "mov %[a2], %[b2]\n\t"                               \
   "mov %[a3], %[b3]\n\t" "mov %[a4], %[b4]\n\t" "mov %[a5], %[b5]\n\t"                               \
   "sub " BLS_P(0) ", %[b0]\n\t" "sbb " BLS_P(8) ", %[b1]\n\t" "sbb " BLS_P(16) ", %[b2]\n\t"         \
   "sbb " BLS_P(24) ", %[b3]\n\t" "sbb " BLS_P(32) ", %[b4]\n\t" "sbb " BLS_P(40) ", %[b5]\n\t"       \
   "cmovnc %[b0], %[a0]\n\t" "cmovnc %[b1], %[a1]\n\t" "cmovnc %[b2], %[a2]\n\t"                      \
   "cmovnc %[b3], %[a3]\n\t" "cmovnc %[b4], %[a4]\n\t" "cmovnc %[b5], %[a5]"
// a = a + p when the subtraction before borrowed, else unchanged; b becomes p or zero (mov leaves
// the flags alone).
#define BLS_ADD_P_ON_BORROW                                                                            \
   "mov $0, %[b0]\n\t" "mov $0, %[b1]\n\t" "mov $0, %[b2]\n\t"                                        \
   "mov $0, %[b3]\n\t" "mov $0, %[b4]\n\t" "mov $0, %[b5]\n\t"                                        \
   "cmovc " BLS_P(0) ", %[b0]\n\t" "cmovc " BLS_P(8) ", %[b1]\n\t" "cmovc " BLS_P(16) ", %[b2]\n\t"   \
   "cmovc " BLS_P(24) ", %[b3]\n\t" "cmovc " BLS_P(32) ", %[b4]\n\t" "cmovc " BLS_P(40) ", %[b5]\n\t" \
   "add %[b0], %[a0]\n\t" "adc %[b1], %[a1]\n\t" "adc %[b2], %[a2]\n\t"                               \
   "adc %[b3], %[a3]\n\t" "adc %[b4], %[a4]\n\t" "adc %[b5], %[a5]"
#define BLS_A_OUT [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3), [a4] "=&r"(a4), [a5] "=&r"(a5)
// b4 and b5 carry the operand addresses in and serve as scratch once the operands are read.
#define BLS_AB_OUT BLS_A_OUT, [b0] "=&r"(b0), [b1] "=&r"(b1), [b2] "=&r"(b2), [b3] "=&r"(b3), [b4] "+&r"(b4), [b5] "+&r"(b5)

__attribute__((always_inline)) inline void _store(fp* z, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                                  uint64_t a4, uint64_t a5) {
   z->d[0] = a0;
   z->d[1] = a1;
   z->d[2] = a2;
   z->d[3] = a3;
   z->d[4] = a4;
   z->d[5] = a5;
}

__attribute__((always_inline)) inline void _add(fp* z, const fp* x, const fp* y) {
   BLS_COUNT_KERNEL(add);
   uint64_t a0, a1, a2, a3, a4, a5, b0, b1, b2, b3;
   uint64_t b4 = reinterpret_cast<uintptr_t>(x->d.data()), b5 = reinterpret_cast<uintptr_t>(y->d.data());
   asm(BLS_LOAD(b4) BLS_THEN BLS_ADD(b5) BLS_THEN BLS_REDUCE_ONCE : BLS_AB_OUT : "m"(x->d), "m"(y->d) : "cc");
   _store(z, a0, a1, a2, a3, a4, a5);
}

__attribute__((always_inline)) inline void _ladd(fp* z, const fp* x, const fp* y) {
   BLS_COUNT_KERNEL(ladd);
   uint64_t a0, a1, a2, a3, a4, a5;
   asm(BLS_LOAD(x) BLS_THEN BLS_ADD(y)
       : BLS_A_OUT
       : [x] "r"(x->d.data()), [y] "r"(y->d.data()), "m"(x->d), "m"(y->d)
       : "cc");
   _store(z, a0, a1, a2, a3, a4, a5);
}

inline void _double(fp* z, const fp* x) { _add(z, x, x); }

inline void _ldouble(fp* z, const fp* x) { _ladd(z, x, x); }

__attribute__((always_inline)) inline void _subtract(fp* z, const fp* x, const fp* y) {
   BLS_COUNT_KERNEL(subtract);
   uint64_t a0, a1, a2, a3, a4, a5, b0, b1, b2, b3;
   uint64_t b4 = reinterpret_cast<uintptr_t>(x->d.data()), b5 = reinterpret_cast<uintptr_t>(y->d.data());
   asm(BLS_LOAD(b4) BLS_THEN BLS_SUB(b5) BLS_THEN BLS_ADD_P_ON_BORROW : BLS_AB_OUT : "m"(x->d), "m"(y->d) : "cc");
   _store(z, a0, a1, a2, a3, a4, a5);
}

// z = x - y - w mod p (reduced operands): two subtractions with one load and one store.
__attribute__((always_inline)) inline void _subtract2(fp* z, const fp* x, const fp* y, const fp* w) {
   BLS_COUNT_KERNEL(subtract2);
   uint64_t a0, a1, a2, a3, a4, a5, b0, b1, b2, b3;
   uint64_t b4 = reinterpret_cast<uintptr_t>(x->d.data()), b5 = reinterpret_cast<uintptr_t>(y->d.data());
   asm(BLS_LOAD(b4) BLS_THEN BLS_SUB(b5) BLS_THEN BLS_ADD_P_ON_BORROW BLS_THEN BLS_SUB(w) BLS_THEN BLS_ADD_P_ON_BORROW
       : BLS_AB_OUT
       : [w] "r"(w->d.data())
       : "cc", "memory"); // memory rather than three "m" operands: no registers are left for them
   _store(z, a0, a1, a2, a3, a4, a5);
}

// The closing step of the cyclotomic square on twelve reduced values z[0..11] and a[0..11]:
// z[i] = 3a[i] - 2z[i] mod p for i < 6 and z[i] = 3a[i] + 2z[i] mod p for 6 <= i < 12, in one
// routine with the values in registers. z and a must not overlap.
void _cyclotomic_combine(fp* z, const fp* a) asm("bls12_381_cyclotomic_combine");

// z = x + p - y without reduction: for reduced operands a value in (0, 2p) congruent to x - y,
// for use as an operand of the Montgomery product.
__attribute__((always_inline)) inline void _lsubtract_p(fp* z, const fp* x, const fp* y) {
   BLS_COUNT_KERNEL(lsubtract_p);
   uint64_t a0, a1, a2, a3, a4, a5;
   asm(BLS_LOAD_P BLS_THEN BLS_ADD(x) BLS_THEN BLS_SUB(y)
       : BLS_A_OUT
       : [x] "r"(x->d.data()), [y] "r"(y->d.data()), "m"(x->d), "m"(y->d)
       : "cc");
   _store(z, a0, a1, a2, a3, a4, a5);
}

inline void _lsubtract(fp* z, const fp* x, const fp* y) {
   BLS_COUNT_KERNEL(lsubtract);
   uint64_t a0, a1, a2, a3, a4, a5;
   asm(BLS_LOAD(x) BLS_THEN BLS_SUB(y)
       : BLS_A_OUT
       : [x] "r"(x->d.data()), [y] "r"(y->d.data()), "m"(x->d), "m"(y->d)
       : "cc");
   _store(z, a0, a1, a2, a3, a4, a5);
}

inline void __negate(fp* z, const fp* x) {
   BLS_COUNT_KERNEL(negate);
   uint64_t a0, a1, a2, a3, a4, a5;
   asm(BLS_LOAD_P BLS_THEN BLS_SUB(x) : BLS_A_OUT : [x] "r"(x->d.data()), "m"(x->d) : "cc");
   _store(z, a0, a1, a2, a3, a4, a5);
}

#undef BLS_AB_OUT
#undef BLS_A_OUT
#undef BLS_ADD_P_ON_BORROW
#undef BLS_REDUCE_ONCE
#undef BLS_LOAD_P
#undef BLS_SUB
#undef BLS_ADD
#undef BLS_LOAD
#undef BLS_SIX
#undef BLS_THEN
#undef BLS_P

inline void _negate(fp* z, const fp* x) {
   if (x->isZero()) {
      *z = *x;
      return;
   }
   __negate(z, x);
}

class fp2 {
 public:
   fp c0;
   fp c1;

   constexpr fp2() = default;
   explicit fp2(no_init_t) : c0(no_init), c1(no_init) {}
   constexpr fp2(const std::array<fp, 2>& c) : c0(c[0]), c1(c[1]) {}

   static std::optional<fp2> fromBytesBE(std::span<const uint8_t, 96> in, conv_opt opt);
   static std::optional<fp2> fromBytesLE(std::span<const uint8_t, 96> in, conv_opt opt);
   void toBytesBE(std::span<uint8_t, 96> out, from_mont fm) const;
   void toBytesLE(std::span<uint8_t, 96> out, from_mont fm) const;
   std::array<uint8_t, 96> toBytesBE(from_mont fm) const;
   std::array<uint8_t, 96> toBytesLE(from_mont fm) const;

   static fp2 zero() { return fp2(); }
   static fp2 one();
   bool isZero() const { return c0.isZero() && c1.isZero(); }
   bool isOne() const { return c0.isOne() && c1.isZero(); }
   bool equal(const fp2& o) const { return c0.equal(o.c0) && c1.equal(o.c1); }
   bool sign() const;
   bool isLexicographicallyLargest() const;
   bool isQuadraticNonResidue() const;

   fp2 add(const fp2& o) const;
   void addAssign(const fp2& o);
   fp2 dbl() const;
   void doubleAssign();
   fp2 subtract(const fp2& o) const;
   void subtractAssign(const fp2& o);
   fp2 negate() const;
   fp2 conjugate() const;
   fp2 multiply(const fp2& o) const;
   void multiplyAssign(const fp2& o);
   fp2 square() const;
   void squareAssign();
   fp2 mulByNonResidue() const;
   fp2 mulByB() const;
   fp2 mulByFq(const fp& f) const;
   fp2 inverse() const;
   fp2 frobeniusMap(const uint64_t& power) const;
   void frobeniusMapAssign(const uint64_t& power);
   bool sqrt(fp2& out) const;

   template <size_t N>
   fp2 exp(const std::array<uint64_t, N>& e) const {
      fp2 res = one();
      size_t top = N;
      while (top > 0 && e[top - 1] == 0) --top;
      if (top == 0) return res;
      const int hi_bit = 63 - __builtin_clzll(e[top - 1]);
      for (size_t li = top; li-- > 0;) {
         for (int b = (li == top - 1 ? hi_bit : 63); b >= 0; --b) {
            res.squareAssign();
            if ((e[li] >> b) & 1) res.multiplyAssign(*this);
         }
      }
      return res;
   }

   static const fp2 B;
   static const fp2 negativeOne2;
   static const fp2 psiX;
   static const fp2 psiY;
};

// Small Fp2 operations, inline because the tower above calls them constantly.
inline fp2 fp2::add(const fp2& o) const {
   fp2 r = *this;
   r.addAssign(o);
   return r;
}
__attribute__((always_inline)) inline void fp2::addAssign(const fp2& o) {
   _add(&c0, &c0, &o.c0);
   _add(&c1, &c1, &o.c1);
}
inline fp2 fp2::dbl() const {
   fp2 r = *this;
   r.doubleAssign();
   return r;
}
__attribute__((always_inline)) inline void fp2::doubleAssign() {
   _double(&c0, &c0);
   _double(&c1, &c1);
}
inline fp2 fp2::subtract(const fp2& o) const {
   fp2 r = *this;
   r.subtractAssign(o);
   return r;
}
__attribute__((always_inline)) inline void fp2::subtractAssign(const fp2& o) {
   _subtract(&c0, &c0, &o.c0);
   _subtract(&c1, &c1, &o.c1);
}
inline fp2 fp2::negate() const {
   fp2 r;
   _negate(&r.c0, &c0);
   _negate(&r.c1, &c1);
   return r;
}
inline fp2 fp2::conjugate() const {
   fp2 r = *this;
   _negate(&r.c1, &c1);
   return r;
}
inline fp2 fp2::mulByNonResidue() const {
   fp2 r;
   _subtract(&r.c0, &c0, &c1);
   _add(&r.c1, &c0, &c1);
   return r;
}

// Pointer kernels of Fp2 for the hot paths of the tower: they write straight into the
// destination instead of returning copies, and every one of them may be given a destination
// that is also an operand.
namespace detail {

__attribute__((always_inline)) inline void fp2_add(fp2* z, const fp2* x, const fp2* y) {
   _add(&z->c0, &x->c0, &y->c0);
   _add(&z->c1, &x->c1, &y->c1);
}
__attribute__((always_inline)) inline void fp2_sub(fp2* z, const fp2* x, const fp2* y) {
   _subtract(&z->c0, &x->c0, &y->c0);
   _subtract(&z->c1, &x->c1, &y->c1);
}
// z = x + y componentwise without reduction (below 2p for reduced operands).
__attribute__((always_inline)) inline void fp2_ladd(fp2* z, const fp2* x, const fp2* y) {
   _ladd(&z->c0, &x->c0, &y->c0);
   _ladd(&z->c1, &x->c1, &y->c1);
}
__attribute__((always_inline)) inline void fp2_dbl(fp2* z, const fp2* x) {
   _add(&z->c0, &x->c0, &x->c0);
   _add(&z->c1, &x->c1, &x->c1);
}
// z = x * (1 + u).
__attribute__((always_inline)) inline void fp2_mul_nr(fp2* z, const fp2* x) {
   fp t(no_init);
   _subtract(&t, &x->c0, &x->c1);
   _add(&z->c1, &x->c0, &x->c1);
   z->c0 = t;
}
// Karatsuba: three products. The two sums stay unreduced, which the Montgomery product accepts
// while the product of its operands stays below p * 2^384 (its result is then reduced). So x
// may itself be unreduced, each part below 2p (the sum of its parts is then below 4p), as long
// as y is reduced (the sum of its parts below 2p): 8p^2 < p * 2^384.
__attribute__((always_inline)) inline void fp2_mul(fp2* z, const fp2* x, const fp2* y) {
   fp t0(no_init), t1(no_init), s(no_init), t(no_init);
   _multiply(&t0, &x->c0, &y->c0);
   _multiply(&t1, &x->c1, &y->c1);
   _ladd(&s, &x->c0, &x->c1);
   _ladd(&t, &y->c0, &y->c1);
   _multiply(&z->c1, &s, &t);
   _subtract(&z->c0, &t0, &t1);
   _subtract2(&z->c1, &z->c1, &t0, &t1);
}
// z = x - y - w.
__attribute__((always_inline)) inline void fp2_sub2(fp2* z, const fp2* x, const fp2* y, const fp2* w) {
   _subtract2(&z->c0, &x->c0, &y->c0, &w->c0);
   _subtract2(&z->c1, &x->c1, &y->c1, &w->c1);
}
// (c0 + c1 u)^2 = (c0 + c1)(c0 - c1) + 2 c0 c1 u, with the three operands below 2p.
__attribute__((always_inline)) inline void fp2_sqr(fp2* z, const fp2* x) {
   fp t0(no_init), t1(no_init), t2(no_init);
   _ladd(&t0, &x->c0, &x->c1);
   _lsubtract_p(&t1, &x->c0, &x->c1);
   _ladd(&t2, &x->c0, &x->c0);
   _multiply(&z->c1, &t2, &x->c1);
   _multiply(&z->c0, &t0, &t1);
}

} // namespace detail

inline void fp2::multiplyAssign(const fp2& o) { detail::fp2_mul(this, this, &o); }
inline void fp2::squareAssign() { detail::fp2_sqr(this, this); }

class fp6 {
 public:
   fp2 c0;
   fp2 c1;
   fp2 c2;

   constexpr fp6() = default;
   explicit fp6(no_init_t) : c0(no_init), c1(no_init), c2(no_init) {}
   constexpr fp6(const std::array<fp2, 3>& c) : c0(c[0]), c1(c[1]), c2(c[2]) {}

   static std::optional<fp6> fromBytesBE(std::span<const uint8_t, 288> in, conv_opt opt);
   static std::optional<fp6> fromBytesLE(std::span<const uint8_t, 288> in, conv_opt opt);
   void toBytesBE(std::span<uint8_t, 288> out, from_mont fm) const;
   void toBytesLE(std::span<uint8_t, 288> out, from_mont fm) const;
   std::array<uint8_t, 288> toBytesBE(from_mont fm) const;
   std::array<uint8_t, 288> toBytesLE(from_mont fm) const;

   static fp6 zero() { return fp6(); }
   static fp6 one();
   bool isZero() const { return c0.isZero() && c1.isZero() && c2.isZero(); }
   bool isOne() const { return c0.isOne() && c1.isZero() && c2.isZero(); }
   bool equal(const fp6& o) const { return c0.equal(o.c0) && c1.equal(o.c1) && c2.equal(o.c2); }

   fp6 add(const fp6& o) const;
   void addAssign(const fp6& o);
   fp6 subtract(const fp6& o) const;
   void subtractAssign(const fp6& o);
   fp6 dbl() const;
   void doubleAssign();
   fp6 negate() const;
   fp6 multiply(const fp6& o) const;
   void multiplyAssign(const fp6& o);
   fp6 square() const;
   void squareAssign();
   fp6 mulBy01(const fp2& b0, const fp2& b1) const;
   void mulBy01Assign(const fp2& b0, const fp2& b1);
   fp6 mulBy1(const fp2& b1) const;
   fp6 mulByNonResidue() const;
   fp6 mulByBaseField(const fp2& b) const;
   fp6 inverse() const;
   fp6 frobeniusMap(const uint64_t& power) const;
   void frobeniusMapAssign(const uint64_t& power);

   static const std::array<fp2, 6> frobeniusCoeffs61;
   static const std::array<fp2, 6> frobeniusCoeffs62;
};

class fp12 {
 public:
   fp6 c0;
   fp6 c1;

   constexpr fp12() = default;
   constexpr fp12(const std::array<fp6, 2>& c) : c0(c[0]), c1(c[1]) {}

   static std::optional<fp12> fromBytesBE(std::span<const uint8_t, 576> in, conv_opt opt);
   static std::optional<fp12> fromBytesLE(std::span<const uint8_t, 576> in, conv_opt opt);
   void toBytesBE(std::span<uint8_t, 576> out, from_mont fm) const;
   void toBytesLE(std::span<uint8_t, 576> out, from_mont fm) const;
   std::array<uint8_t, 576> toBytesBE(from_mont fm) const;
   std::array<uint8_t, 576> toBytesLE(from_mont fm) const;

   static fp12 zero() { return fp12(); }
   static fp12 one();
   bool isZero() const { return c0.isZero() && c1.isZero(); }
   bool isOne() const { return c0.isOne() && c1.isZero(); }
   bool equal(const fp12& o) const { return c0.equal(o.c0) && c1.equal(o.c1); }

   fp12 add(const fp12& o) const;
   void addAssign(const fp12& o);
   fp12 subtract(const fp12& o) const;
   void subtractAssign(const fp12& o);
   fp12 dbl() const;
   void doubleAssign();
   fp12 negate() const;
   fp12 conjugate() const;
   fp12 multiply(const fp12& o) const;
   void multiplyAssign(const fp12& o);
   fp12 square() const;
   void squareAssign();
   static std::array<fp2, 2> fp4Square(const fp2& a, const fp2& b);
   fp12 cyclotomicSquare() const;
   void cyclotomicSquareAssign();
   fp12 inverse() const;
   void mulBy014Assign(const fp2& b0, const fp2& b1, const fp2& b4);
   // Powers of 12 or more are reduced modulo 12 (x^(p^12) = x).
   fp12 frobeniusMap(const uint64_t& power) const;
   void frobeniusMapAssign(const uint64_t& power);
   bool isGtValid() const;

   static const std::array<fp2, 12> frobeniusCoeffs12;
};

} // namespace bls12_381
