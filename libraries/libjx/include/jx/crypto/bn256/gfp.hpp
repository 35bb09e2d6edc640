#pragma once
// The prime field F_p of the BN254 ("alt_bn128") curve: elements are four 64-bit
// limbs, least significant first, held in Montgomery form (a·2^256 mod p).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace bn256 {

using limbs4 = std::array<uint64_t, 4>;

/// Result of every decoder of the library.
enum class unmarshal_error : int {
   no_error = 0,
   coordinate_exceeds_modulus = 1,
   coordinate_equals_modulus = 2,
   malformed_point = 3,
};

const std::error_category& unmarshal_category() noexcept;
std::error_code make_error_code(unmarshal_error e) noexcept;

namespace field {
inline constexpr limbs4 p = {0x3c208c16d87cfd47, 0x97816a916871ca8d, 0xb85045b68181585d, 0x30644e72e131a029};
// -p^-1 mod 2^256: the whole 256-bit factor, so the reduction is one pass.
inline constexpr limbs4 n_prime = {0x87d20782e4866389, 0x9ede7d651eca6ac9, 0xd8afcbd01833da80, 0xf57a22b791888c6b};
inline constexpr limbs4 r1 = {0xd35d438dc58f0d9d, 0x0a78eb28f5c70b3d, 0x666ea36f7879462c, 0x0e0a77c19a07df2f};
inline constexpr limbs4 r2 = {0xf32cfc5b538afa89, 0xb5e71911d44501fb, 0x47ab1eff0a417ff6, 0x06d89f71cab8351f};
inline constexpr limbs4 r_inv = {0xed84884a014afa37, 0xeb2022850278edf8, 0xcf63e9cfb74492d9, 0x2e67157159e5c639};
inline constexpr limbs4 r3 = {0xb1cd6dafda1530df, 0x62f210e6a7283db6, 0xef7f0b0c0ada0afb, 0x20fd6e902d592544};
inline constexpr limbs4 p_minus_2 = {0x3c208c16d87cfd45, 0x97816a916871ca8d, 0xb85045b68181585d, 0x30644e72e131a029};
} // namespace field

namespace detail {
using u128 = unsigned __int128;

#define BN256_INLINE inline __attribute__((always_inline))

// a + b + carry; carry becomes the carry out (0 or 1).
BN256_INLINE uint64_t add_carry(uint64_t a, uint64_t b, unsigned char& carry) {
#if defined(__x86_64__)
   unsigned long long r;
   carry = _addcarry_u64(carry, a, b, &r);
   return r;
#else
   u128 s = u128(a) + b + carry;
   carry = static_cast<unsigned char>(s >> 64);
   return uint64_t(s);
#endif
}
// a - b - borrow; borrow becomes the borrow out (0 or 1).
BN256_INLINE uint64_t sub_borrow(uint64_t a, uint64_t b, unsigned char& borrow) {
#if defined(__x86_64__)
   unsigned long long r;
   borrow = _subborrow_u64(borrow, a, b, &r);
   return r;
#else
   u128 d = u128(a) - b - borrow;
   borrow = static_cast<unsigned char>((d >> 64) & 1);
   return uint64_t(d);
#endif
}
// s reduced once: s - p when there was a carry out of s or s >= p, else s. The
// choice is made with masks, not a branch on the data.
BN256_INLINE limbs4 reduce_once(const limbs4& s, unsigned char carry) {
   unsigned char borrow = 0;
   const uint64_t t0 = sub_borrow(s[0], field::p[0], borrow);
   const uint64_t t1 = sub_borrow(s[1], field::p[1], borrow);
   const uint64_t t2 = sub_borrow(s[2], field::p[2], borrow);
   const uint64_t t3 = sub_borrow(s[3], field::p[3], borrow);
   const uint64_t keep = uint64_t(0) - uint64_t(borrow & (carry ^ 1));
   return {(s[0] & keep) | (t0 & ~keep), (s[1] & keep) | (t1 & ~keep), (s[2] & keep) | (t2 & ~keep),
           (s[3] & keep) | (t3 & ~keep)};
}
} // namespace detail

BN256_INLINE limbs4 gfp_add(const limbs4& a, const limbs4& b) {
   unsigned char c = 0;
   const uint64_t s0 = detail::add_carry(a[0], b[0], c);
   const uint64_t s1 = detail::add_carry(a[1], b[1], c);
   const uint64_t s2 = detail::add_carry(a[2], b[2], c);
   const uint64_t s3 = detail::add_carry(a[3], b[3], c);
   return detail::reduce_once({s0, s1, s2, s3}, c);
}

BN256_INLINE limbs4 gfp_sub(const limbs4& a, const limbs4& b) {
   // (p - b) + a, reduced once.
   unsigned char bw = 0;
   const uint64_t t0 = detail::sub_borrow(field::p[0], b[0], bw);
   const uint64_t t1 = detail::sub_borrow(field::p[1], b[1], bw);
   const uint64_t t2 = detail::sub_borrow(field::p[2], b[2], bw);
   const uint64_t t3 = detail::sub_borrow(field::p[3], b[3], bw);
   unsigned char c = 0;
   const uint64_t s0 = detail::add_carry(t0, a[0], c);
   const uint64_t s1 = detail::add_carry(t1, a[1], c);
   const uint64_t s2 = detail::add_carry(t2, a[2], c);
   const uint64_t s3 = detail::add_carry(t3, a[3], c);
   return detail::reduce_once({s0, s1, s2, s3}, c);
}

BN256_INLINE limbs4 gfp_neg(const limbs4& a) {
   unsigned char bw = 0;
   const uint64_t t0 = detail::sub_borrow(field::p[0], a[0], bw);
   const uint64_t t1 = detail::sub_borrow(field::p[1], a[1], bw);
   const uint64_t t2 = detail::sub_borrow(field::p[2], a[2], bw);
   const uint64_t t3 = detail::sub_borrow(field::p[3], a[3], bw);
   // Only a = 0 gives t = p, which reduces to 0.
   return detail::reduce_once({t0, t1, t2, t3}, 0);
}

namespace detail {

// Row products t0..t4 = x·y[0..3] (row_first) and t0..t4 = t0..t3 + x·y[0..3]
// (row_acc, t4 written, not read), in portable code and in x86-64 assembly.
struct generic_rows {
   static BN256_INLINE void row_first(uint64_t x, const uint64_t* y, uint64_t& t0, uint64_t& t1, uint64_t& t2,
                                      uint64_t& t3, uint64_t& t4) {
      u128 v = u128(x) * y[0];
      t0 = uint64_t(v);
      v = u128(x) * y[1] + uint64_t(v >> 64);
      t1 = uint64_t(v);
      v = u128(x) * y[2] + uint64_t(v >> 64);
      t2 = uint64_t(v);
      v = u128(x) * y[3] + uint64_t(v >> 64);
      t3 = uint64_t(v);
      t4 = uint64_t(v >> 64);
   }
   static BN256_INLINE void row_acc(uint64_t x, const uint64_t* y, uint64_t& t0, uint64_t& t1, uint64_t& t2,
                                    uint64_t& t3, uint64_t& t4) {
      u128 v = u128(x) * y[0] + t0;
      t0 = uint64_t(v);
      v = u128(x) * y[1] + t1 + uint64_t(v >> 64);
      t1 = uint64_t(v);
      v = u128(x) * y[2] + t2 + uint64_t(v >> 64);
      t2 = uint64_t(v);
      v = u128(x) * y[3] + t3 + uint64_t(v >> 64);
      t3 = uint64_t(v);
      t4 = uint64_t(v >> 64);
   }
};

#if defined(__x86_64__) && defined(__GNUC__)
struct asm_rows {
   static BN256_INLINE void row_first(uint64_t x, const uint64_t* y, uint64_t& t0, uint64_t& t1, uint64_t& t2,
                                      uint64_t& t3, uint64_t& t4) {
      asm("movq %[y0], %%rax\n\tmulq %[x]\n\tmovq %%rax, %[o0]\n\tmovq %%rdx, %[o1]\n\t"
          "movq %[y1], %%rax\n\tmulq %[x]\n\taddq %%rax, %[o1]\n\tadcq $0, %%rdx\n\tmovq %%rdx, %[o2]\n\t"
          "movq %[y2], %%rax\n\tmulq %[x]\n\taddq %%rax, %[o2]\n\tadcq $0, %%rdx\n\tmovq %%rdx, %[o3]\n\t"
          "movq %[y3], %%rax\n\tmulq %[x]\n\taddq %%rax, %[o3]\n\tadcq $0, %%rdx\n\tmovq %%rdx, %[o4]"
          : [o0] "=&r"(t0), [o1] "=&r"(t1), [o2] "=&r"(t2), [o3] "=&r"(t3), [o4] "=&r"(t4)
          : [x] "r"(x), [y0] "m"(y[0]), [y1] "m"(y[1]), [y2] "m"(y[2]), [y3] "m"(y[3])
          : "rax", "rdx", "cc");
   }
   static BN256_INLINE void row_acc(uint64_t x, const uint64_t* y, uint64_t& t0, uint64_t& t1, uint64_t& t2,
                                    uint64_t& t3, uint64_t& t4) {
      uint64_t c;
      asm("movq %[y0], %%rax\n\tmulq %[x]\n\taddq %%rax, %[t0]\n\tadcq $0, %%rdx\n\tmovq %%rdx, %[c]\n\t"
          "movq %[y1], %%rax\n\tmulq %[x]\n\taddq %[c], %[t1]\n\tadcq $0, %%rdx\n\taddq %%rax, %[t1]\n\t"
          "adcq $0, %%rdx\n\tmovq %%rdx, %[c]\n\t"
          "movq %[y2], %%rax\n\tmulq %[x]\n\taddq %[c], %[t2]\n\tadcq $0, %%rdx\n\taddq %%rax, %[t2]\n\t"
          "adcq $0, %%rdx\n\tmovq %%rdx, %[c]\n\t"
          "movq %[y3], %%rax\n\tmulq %[x]\n\taddq %[c], %[t3]\n\tadcq $0, %%rdx\n\taddq %%rax, %[t3]\n\t"
          "adcq $0, %%rdx\n\tmovq %%rdx, %[o4]"
          : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [o4] "=&r"(t4), [c] "=&r"(c)
          : [x] "r"(x), [y0] "m"(y[0]), [y1] "m"(y[1]), [y2] "m"(y[2]), [y3] "m"(y[3])
          : "rax", "rdx", "cc");
   }
};
using native_rows = asm_rows;
#else
using native_rows = generic_rows;
#endif

// The Montgomery reduction of T = T0..T7 in one pass with the whole 256-bit n':
// m = (T mod 2^256)·n' mod 2^256, U = T + m·p (its low 256 bits are zero),
// V = U / 2^256, and V − p when bit 512 of U is set or V ≥ p.
template <class Rows>
BN256_INLINE limbs4 montgomery_reduce(uint64_t T0, uint64_t T1, uint64_t T2, uint64_t T3, uint64_t T4, uint64_t T5,
                                      uint64_t T6, uint64_t T7) {
   const auto& n = field::n_prime;
   // m: only the low 256 bits of (T mod 2^256)·n'.
   const u128 p0 = u128(T0) * n[0], p1 = u128(T0) * n[1], p2 = u128(T0) * n[2];
   const u128 q0 = u128(T1) * n[0], q1 = u128(T1) * n[1];
   const u128 r0 = u128(T2) * n[0];
   unsigned char c = 0;
   const uint64_t m0 = uint64_t(p0);
   uint64_t m1 = add_carry(uint64_t(p1), uint64_t(p0 >> 64), c);
   uint64_t m2 = add_carry(uint64_t(p2), uint64_t(p1 >> 64), c);
   uint64_t m3 = uint64_t(p2 >> 64) + c + T0 * n[3] + T1 * n[2] + T2 * n[1] + T3 * n[0];
   c = 0;
   m1 = add_carry(m1, uint64_t(q0), c);
   m2 = add_carry(m2, uint64_t(q1), c);
   m3 += c;
   c = 0;
   m2 = add_carry(m2, uint64_t(q0 >> 64), c);
   m3 += c + uint64_t(q1 >> 64);
   c = 0;
   m2 = add_carry(m2, uint64_t(r0), c);
   m3 += c + uint64_t(r0 >> 64);

   // M = m·p.
   uint64_t M0, M1, M2, M3, M4, M5, M6, M7;
   Rows::row_first(m0, field::p.data(), M0, M1, M2, M3, M4);
   Rows::row_acc(m1, field::p.data(), M1, M2, M3, M4, M5);
   Rows::row_acc(m2, field::p.data(), M2, M3, M4, M5, M6);
   Rows::row_acc(m3, field::p.data(), M3, M4, M5, M6, M7);
   // The low halves of T and M add up to exactly 0 or 2^256, since m was chosen
   // so that they vanish modulo 2^256: the carry into the upper half is set
   // exactly when the low half of T is not zero.
   (void)M0, (void)M1, (void)M2, (void)M3;
   c = (T0 | T1 | T2 | T3) != 0;
   const uint64_t v0 = add_carry(T4, M4, c);
   const uint64_t v1 = add_carry(T5, M5, c);
   const uint64_t v2 = add_carry(T6, M6, c);
   const uint64_t v3 = add_carry(T7, M7, c);
   return reduce_once({v0, v1, v2, v3}, c);
}

// Always inlined, for the hot loops of the point arithmetic.
template <class Rows = native_rows>
BN256_INLINE limbs4 mul_inline(const limbs4& a, const limbs4& b) {
   // T = a·b, all 512 bits.
   uint64_t T0, T1, T2, T3, T4, T5, T6, T7;
   Rows::row_first(a[0], b.data(), T0, T1, T2, T3, T4);
   Rows::row_acc(a[1], b.data(), T1, T2, T3, T4, T5);
   Rows::row_acc(a[2], b.data(), T2, T3, T4, T5, T6);
   Rows::row_acc(a[3], b.data(), T3, T4, T5, T6, T7);
   return montgomery_reduce<Rows>(T0, T1, T2, T3, T4, T5, T6, T7);
}

BN256_INLINE limbs4 square_inline(const limbs4& a) {
   // Cross products a_i·a_j for i < j, doubled, plus the squares on the diagonal.
   uint64_t T[8] = {};
   _Pragma("GCC unroll 4") for (int i = 0; i < 3; ++i) {
      uint64_t carry = 0;
      _Pragma("GCC unroll 4") for (int j = i + 1; j < 4; ++j) {
         u128 v = u128(a[i]) * a[j] + T[i + j] + carry;
         T[i + j] = uint64_t(v);
         carry = uint64_t(v >> 64);
      }
      T[i + 4] = carry;
   }
   uint64_t shifted_out = 0;
   _Pragma("GCC unroll 8") for (int k = 0; k < 8; ++k) {
      uint64_t next = T[k] >> 63;
      T[k] = (T[k] << 1) | shifted_out;
      shifted_out = next;
   }
   unsigned char c = 0;
   _Pragma("GCC unroll 4") for (int i = 0; i < 4; ++i) {
      u128 sq = u128(a[i]) * a[i];
      T[2 * i] = add_carry(T[2 * i], uint64_t(sq), c);
      T[2 * i + 1] = add_carry(T[2 * i + 1], uint64_t(sq >> 64), c);
   }
   return montgomery_reduce<native_rows>(T[0], T[1], T[2], T[3], T[4], T[5], T[6], T[7]);
}

// One Montgomery reduction round of the MULX products on the running value c0..c4 (c0
// lowest): rdx = c0·(-p^-1) mod 2^64, then m·p is added with the two carry chains, which
// clears c0. Uses rax, rdx and the lo/hi scratch operands.
#define BN256_REDUCE_FACTOR(c0)                    \
   "movq %[" #c0 "], %%rdx\n\t"                    \
   "movabsq $0x87d20782e4866389, %[lo]\n\t"       \
   "imulq %[lo], %%rdx\n\t"
#define BN256_REDUCE_ADD_MP(c0, c1, c2, c3, c4)    \
   "xorl %%eax, %%eax\n\t"                        \
   "movabsq $0x3c208c16d87cfd47, %[hi]\n\t"       \
   "mulxq %[hi], %[lo], %[hi]\n\t"                \
   "adcxq %[lo], %[" #c0 "]\n\t"                  \
   "adoxq %[hi], %[" #c1 "]\n\t"                  \
   "movabsq $0x97816a916871ca8d, %[hi]\n\t"       \
   "mulxq %[hi], %[lo], %[hi]\n\t"                \
   "adcxq %[lo], %[" #c1 "]\n\t"                  \
   "adoxq %[hi], %[" #c2 "]\n\t"                  \
   "movabsq $0xb85045b68181585d, %[hi]\n\t"       \
   "mulxq %[hi], %[lo], %[hi]\n\t"                \
   "adcxq %[lo], %[" #c2 "]\n\t"                  \
   "adoxq %[hi], %[" #c3 "]\n\t"                  \
   "movabsq $0x30644e72e131a029, %[hi]\n\t"       \
   "mulxq %[hi], %[lo], %[hi]\n\t"                \
   "adcxq %[lo], %[" #c3 "]\n\t"                  \
   "adoxq %[hi], %[" #c4 "]\n\t"                  \
   "adcxq %%rax, %[" #c4 "]\n\t"

#if defined(__x86_64__) && defined(__GNUC__)
// The interleaved product with MULX and two carry chains (ADCX on CF, ADOX on OF), one
// reduction step per row with the low limb of -p^-1. As p < 2^254 the running value stays
// below 2p between rows, so it fits four limbs plus a top limb that never carries out, and
// one conditional subtraction at the end gives the same fully reduced value as the
// portable product. Needs a processor with BMI2 and ADX (see `mulx_enabled`).
BN256_INLINE limbs4 mul_mulx(const limbs4& a, const limbs4& b) {
   uint64_t r0, r1, r2, r3, r4, lo, hi;
   asm(
       "movq 0(%[a]), %%rdx\n\t"
       "xorl %%eax, %%eax\n\t"
       "mulxq 0(%[b]), %[r0], %[r1]\n\t"
       "mulxq 8(%[b]), %[lo], %[r2]\n\t"
       "adcxq %[lo], %[r1]\n\t"
       "mulxq 16(%[b]), %[lo], %[r3]\n\t"
       "adcxq %[lo], %[r2]\n\t"
       "mulxq 24(%[b]), %[lo], %[r4]\n\t"
       "adcxq %[lo], %[r3]\n\t"
       "adcxq %%rax, %[r4]\n\t"
       BN256_REDUCE_FACTOR(r0)
       BN256_REDUCE_ADD_MP(r0, r1, r2, r3, r4)
       "movq 8(%[a]), %%rdx\n\t"
       "xorl %%eax, %%eax\n\t"
       "mulxq 0(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r1]\n\t"
       "adcxq %[hi], %[r2]\n\t"
       "mulxq 8(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r2]\n\t"
       "adcxq %[hi], %[r3]\n\t"
       "mulxq 16(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r3]\n\t"
       "adcxq %[hi], %[r4]\n\t"
       "mulxq 24(%[b]), %[lo], %[r0]\n\t"
       "adoxq %[lo], %[r4]\n\t"
       "adcxq %%rax, %[r0]\n\t"
       "adoxq %%rax, %[r0]\n\t"
       BN256_REDUCE_FACTOR(r1)
       BN256_REDUCE_ADD_MP(r1, r2, r3, r4, r0)
       "movq 16(%[a]), %%rdx\n\t"
       "xorl %%eax, %%eax\n\t"
       "mulxq 0(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r2]\n\t"
       "adcxq %[hi], %[r3]\n\t"
       "mulxq 8(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r3]\n\t"
       "adcxq %[hi], %[r4]\n\t"
       "mulxq 16(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r4]\n\t"
       "adcxq %[hi], %[r0]\n\t"
       "mulxq 24(%[b]), %[lo], %[r1]\n\t"
       "adoxq %[lo], %[r0]\n\t"
       "adcxq %%rax, %[r1]\n\t"
       "adoxq %%rax, %[r1]\n\t"
       BN256_REDUCE_FACTOR(r2)
       BN256_REDUCE_ADD_MP(r2, r3, r4, r0, r1)
       "movq 24(%[a]), %%rdx\n\t"
       "xorl %%eax, %%eax\n\t"
       "mulxq 0(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r3]\n\t"
       "adcxq %[hi], %[r4]\n\t"
       "mulxq 8(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r4]\n\t"
       "adcxq %[hi], %[r0]\n\t"
       "mulxq 16(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r0]\n\t"
       "adcxq %[hi], %[r1]\n\t"
       "mulxq 24(%[b]), %[lo], %[r2]\n\t"
       "adoxq %[lo], %[r1]\n\t"
       "adcxq %%rax, %[r2]\n\t"
       "adoxq %%rax, %[r2]\n\t"
       BN256_REDUCE_FACTOR(r3)
       BN256_REDUCE_ADD_MP(r3, r4, r0, r1, r2)
       : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [lo] "=&r"(lo),
         [hi] "=&r"(hi)
       : [a] "r"(a.data()), [b] "r"(b.data()), "m"(*reinterpret_cast<const uint64_t(*)[4]>(a.data())),
         "m"(*reinterpret_cast<const uint64_t(*)[4]>(b.data()))
       : "rax", "rdx", "cc");
   return reduce_once({r4, r0, r1, r2}, 0);
}

// Set once at load time: whether the products below take the MULX/ADX path.
extern bool mulx_enabled;
#define BN256_HAVE_MULX 1
#else
#define BN256_HAVE_MULX 0
#endif

// The product used everywhere: MULX/ADX when the processor has it, the row products otherwise.
BN256_INLINE limbs4 mul_fast(const limbs4& a, const limbs4& b) {
#if BN256_HAVE_MULX
   if (__builtin_expect(mulx_enabled, 1))
      return mul_mulx(a, b);
#endif
   return mul_inline(a, b);
}

BN256_INLINE limbs4 square_fast(const limbs4& a) {
#if BN256_HAVE_MULX
   if (__builtin_expect(mulx_enabled, 1))
      return mul_mulx(a, a);
#endif
   return square_inline(a);
}

// ---- unreduced products, for sums of products reduced once --------------------------------

/// A 512-bit value, least significant limb first.
using limbs8 = std::array<uint64_t, 8>;

#if BN256_HAVE_MULX
// out = a·b, all 512 bits, with MULX and the two carry chains.
BN256_INLINE void wide_mul_mulx(const limbs4& a, const limbs4& b, limbs8& out) {
   uint64_t r0, r1, r2, r3, r4, lo, hi;
   // Volatile: its only result is the memory it stores to.
   asm volatile(
       "movq 0(%[a]), %%rdx\n\t"
       "xorl %%eax, %%eax\n\t"
       "mulxq 0(%[b]), %[r0], %[r1]\n\t"
       "mulxq 8(%[b]), %[lo], %[r2]\n\t"
       "adcxq %[lo], %[r1]\n\t"
       "mulxq 16(%[b]), %[lo], %[r3]\n\t"
       "adcxq %[lo], %[r2]\n\t"
       "mulxq 24(%[b]), %[lo], %[r4]\n\t"
       "adcxq %[lo], %[r3]\n\t"
       "adcxq %%rax, %[r4]\n\t"
       "movq %[r0], 0(%[out])\n\t"
       "movq 8(%[a]), %%rdx\n\t"
       "xorl %%eax, %%eax\n\t"
       "mulxq 0(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r1]\n\t"
       "adcxq %[hi], %[r2]\n\t"
       "mulxq 8(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r2]\n\t"
       "adcxq %[hi], %[r3]\n\t"
       "mulxq 16(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r3]\n\t"
       "adcxq %[hi], %[r4]\n\t"
       "mulxq 24(%[b]), %[lo], %[r0]\n\t"
       "adoxq %[lo], %[r4]\n\t"
       "adcxq %%rax, %[r0]\n\t"
       "adoxq %%rax, %[r0]\n\t"
       "movq %[r1], 8(%[out])\n\t"
       "movq 16(%[a]), %%rdx\n\t"
       "xorl %%eax, %%eax\n\t"
       "mulxq 0(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r2]\n\t"
       "adcxq %[hi], %[r3]\n\t"
       "mulxq 8(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r3]\n\t"
       "adcxq %[hi], %[r4]\n\t"
       "mulxq 16(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r4]\n\t"
       "adcxq %[hi], %[r0]\n\t"
       "mulxq 24(%[b]), %[lo], %[r1]\n\t"
       "adoxq %[lo], %[r0]\n\t"
       "adcxq %%rax, %[r1]\n\t"
       "adoxq %%rax, %[r1]\n\t"
       "movq %[r2], 16(%[out])\n\t"
       "movq 24(%[a]), %%rdx\n\t"
       "xorl %%eax, %%eax\n\t"
       "mulxq 0(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r3]\n\t"
       "adcxq %[hi], %[r4]\n\t"
       "mulxq 8(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r4]\n\t"
       "adcxq %[hi], %[r0]\n\t"
       "mulxq 16(%[b]), %[lo], %[hi]\n\t"
       "adoxq %[lo], %[r0]\n\t"
       "adcxq %[hi], %[r1]\n\t"
       "mulxq 24(%[b]), %[lo], %[r2]\n\t"
       "adoxq %[lo], %[r1]\n\t"
       "adcxq %%rax, %[r2]\n\t"
       "adoxq %%rax, %[r2]\n\t"
       "movq %[r3], 24(%[out])\n\t"
       "movq %[r4], 32(%[out])\n\t"
       "movq %[r0], 40(%[out])\n\t"
       "movq %[r1], 48(%[out])\n\t"
       "movq %[r2], 56(%[out])\n\t"
       : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [lo] "=&r"(lo),
         [hi] "=&r"(hi)
       : [a] "r"(a.data()), [b] "r"(b.data()), [out] "r"(out.data())
       : "rax", "rdx", "cc", "memory");
}

// t·2^-256 mod p for t < p·2^256: the low half is reduced word by word (leaving a value of at
// most p), the high half (below p) added, and the sum (below 2p) reduced once.
BN256_INLINE limbs4 redc_mulx(const limbs8& t) {
   uint64_t r0, r1, r2, r3, r4, lo, hi;
   asm(
       "movq 0(%[t]), %[r0]\n\t"
       "movq 8(%[t]), %[r1]\n\t"
       "movq 16(%[t]), %[r2]\n\t"
       "movq 24(%[t]), %[r3]\n\t"
       BN256_REDUCE_FACTOR(r0)
       "xorl %k[r4], %k[r4]\n\t"
       BN256_REDUCE_ADD_MP(r0, r1, r2, r3, r4)
       BN256_REDUCE_FACTOR(r1)
       "xorl %k[r0], %k[r0]\n\t"
       BN256_REDUCE_ADD_MP(r1, r2, r3, r4, r0)
       BN256_REDUCE_FACTOR(r2)
       "xorl %k[r1], %k[r1]\n\t"
       BN256_REDUCE_ADD_MP(r2, r3, r4, r0, r1)
       BN256_REDUCE_FACTOR(r3)
       "xorl %k[r2], %k[r2]\n\t"
       BN256_REDUCE_ADD_MP(r3, r4, r0, r1, r2)
       : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [lo] "=&r"(lo),
         [hi] "=&r"(hi)
       : [t] "r"(t.data()), "m"(*reinterpret_cast<const uint64_t(*)[8]>(t.data()))
       : "rax", "rdx", "cc");
   unsigned char c = 0;
   const uint64_t s0 = add_carry(r4, t[4], c);
   const uint64_t s1 = add_carry(r0, t[5], c);
   const uint64_t s2 = add_carry(r1, t[6], c);
   const uint64_t s3 = add_carry(r2, t[7], c);
   return reduce_once({s0, s1, s2, s3}, c);
}

#undef BN256_REDUCE_FACTOR
#undef BN256_REDUCE_ADD_MP
#endif

/// out = a·b without reduction (any a, b below 2^256).
BN256_INLINE void wide_mul(const limbs4& a, const limbs4& b, limbs8& out) {
#if BN256_HAVE_MULX
   if (__builtin_expect(mulx_enabled, 1)) {
      wide_mul_mulx(a, b, out);
      return;
   }
#endif
   native_rows::row_first(a[0], b.data(), out[0], out[1], out[2], out[3], out[4]);
   native_rows::row_acc(a[1], b.data(), out[1], out[2], out[3], out[4], out[5]);
   native_rows::row_acc(a[2], b.data(), out[2], out[3], out[4], out[5], out[6]);
   native_rows::row_acc(a[3], b.data(), out[3], out[4], out[5], out[6], out[7]);
}

/// t·2^-256 mod p, fully reduced, for any t below p·2^256.
BN256_INLINE limbs4 redc(const limbs8& t) {
#if BN256_HAVE_MULX
   if (__builtin_expect(mulx_enabled, 1))
      return redc_mulx(t);
#endif
   return montgomery_reduce<native_rows>(t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
}

/// a + b as plain integers (no reduction); both below 2^255.
BN256_INLINE limbs4 add_plain(const limbs4& a, const limbs4& b) {
   unsigned char c = 0;
   const uint64_t s0 = add_carry(a[0], b[0], c);
   const uint64_t s1 = add_carry(a[1], b[1], c);
   const uint64_t s2 = add_carry(a[2], b[2], c);
   const uint64_t s3 = add_carry(a[3], b[3], c);
   return {s0, s1, s2, s3};
}

/// a −= b over 512 bits; returns the borrow out.
BN256_INLINE unsigned char sub_wide(limbs8& a, const limbs8& b) {
   unsigned char bw = 0;
   for (size_t i = 0; i < 8; ++i)
      a[i] = sub_borrow(a[i], b[i], bw);
   return bw;
}

/// a += p·2^256 when `add` is set (branch-free).
BN256_INLINE void add_p_high_if(limbs8& a, unsigned char add) {
   const uint64_t mask = uint64_t(0) - uint64_t(add);
   unsigned char c = 0;
   for (size_t i = 0; i < 4; ++i)
      a[4 + i] = add_carry(a[4 + i], field::p[i] & mask, c);
}
} // namespace detail

/// Which Montgomery product the field uses in this process.
enum class product_kernel { portable, mulx_adx };

/// The rule of the load-time choice: an environment entry named "BN256_DISABLE_BMI2" (any value)
/// forces the portable product; otherwise MULX/ADX is used when CPUID reports a highest standard
/// leaf of at least 7 and leaf 7 EBX has bits 8 (BMI2) and 19 (ADX) set.
product_kernel select_product_kernel(const char* const* envp, uint32_t max_standard_leaf, uint32_t leaf7_ebx);
/// The product chosen for this process.
product_kernel active_product_kernel();
/// True when this processor can run `detail::mul_mulx`.
bool cpu_has_mulx_adx();

/// Montgomery product a·b·2^-256 mod p: the whole 512-bit product first, then
/// one reduction pass.
BN256_INLINE limbs4 gfp_mul(const limbs4& a, const limbs4& b) { return detail::mul_fast(a, b); }

/// gfp_mul(a, a), forming the cross products once.
BN256_INLINE limbs4 gfp_square(const limbs4& a) { return detail::square_fast(a); }

inline limbs4 to_montgomery(const limbs4& a) { return gfp_mul(a, field::r2); }
inline limbs4 from_montgomery(const limbs4& a) { return gfp_mul(a, limbs4{1, 0, 0, 0}); }

/// An element of F_p; in Montgomery form except right after `unmarshal`.
struct gfp : limbs4 {
   constexpr gfp() : limbs4{} {}
   constexpr gfp(const limbs4& l) : limbs4(l) {}
   constexpr gfp(uint64_t l0, uint64_t l1, uint64_t l2, uint64_t l3) : limbs4{l0, l1, l2, l3} {}

   /// Inverse in Montgomery form; the inverse of zero is zero.
   gfp invert() const;
   /// Reads the plain big-endian value without converting it to Montgomery form.
   unmarshal_error unmarshal(std::span<const uint8_t, 32> in);
   /// The stored limbs as 64 lower-case hex digits, most significant first.
   std::string string() const;

   bool is_zero() const { return ((*this)[0] | (*this)[1] | (*this)[2] | (*this)[3]) == 0; }
};

inline gfp operator+(const gfp& a, const gfp& b) { return gfp_add(a, b); }
inline gfp operator-(const gfp& a, const gfp& b) { return gfp_sub(a, b); }
inline gfp operator-(const gfp& a) { return gfp_neg(a); }
BN256_INLINE gfp operator*(const gfp& a, const gfp& b) { return gfp_mul(a, b); }
BN256_INLINE gfp square(const gfp& a) { return gfp_square(a); }

/// Montgomery form of a small integer; a negative x gives p - |x|.
gfp new_gfp(int64_t x);

/// Writes the plain value of a Montgomery element as 32 big-endian bytes.
void marshal_gfp(const gfp& a, std::span<uint8_t, 32> out);

/// A value below 2^255 drawn from the system's random bytes (getrandom).
limbs4 random_255();

inline constexpr gfp gfp_one = gfp(field::r1);

namespace constants {
inline constexpr limbs4 u = {0x44e992b44a6909f1, 0, 0, 0};
inline constexpr limbs4 order = {0x43e1f593f0000001, 0x2833e84879b97091, 0xb85045b68181585d, 0x30644e72e131a029};
} // namespace constants

} // namespace bn256

template <>
struct std::is_error_code_enum<bn256::unmarshal_error> : std::true_type {};
