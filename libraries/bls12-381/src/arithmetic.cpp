/*
 * Implements multiplication in the base field twice, in portable C++ and in assembler, and binds
 * one of them to detail::multiply_impl according to the processor and the environment. Binding
 * normally happens in a load-time constructor; a multiplication that comes earlier binds through
 * multiply_first_call. The second assembler block finishes a cyclotomic square in place and uses
 * the modulus labels of the first, so both must stay in one translation unit. It can add without a
 * carry out of six limbs because p has 381 bits. The remaining functions are 64-bit building
 * blocks that return their words lowest first.
 */
#include <bls12-381/arithmetic.hpp>
#include <bls12-381/fp.hpp>

#include <cpuid.h>
#include <cstring>

// POSIX leaves this declaration to the program. It has to stand outside the namespace to name the
// C library's variable.
extern char** environ;

namespace bls12_381 {
namespace {

using detail::u128;
using detail::PL;
// The negated inverse of the lowest limb of p modulo 2^64, which makes the reduction steps work.
// In the low 16 bits, 0xaaab * 0xfffd ends in 0xffff, that is -1. The assembler has its own copy
// at .Lbls_inp, and the two must agree.
constexpr uint64_t INP = 0x89f3fffcfffcfffdULL;

} // namespace

// Montgomery product: z = x * y / 2^384 mod p, so operands in Montgomery form give a result in
// Montgomery form. All work is done in the local t and z is written in the last statement, so z
// may be the same object as x or y. The assembler version alternates one product row with one
// reduction step instead of running two separate phases, but computes the same residue.
void __multiply(fp* z, const fp* x, const fp* y) {
   // Product phase: the full 768-bit product in twelve limbs.
   uint64_t t[12];
   {
      // The first row stores into t instead of adding to it, which is why t needs no
      // initialisation.
      uint64_t carry = 0;
#pragma GCC unroll 6
      for (int j = 0; j < 6; ++j) {
         const u128 acc = static_cast<u128>(x->d[0]) * y->d[j] + carry;
         t[j] = static_cast<uint64_t>(acc);
         carry = static_cast<uint64_t>(acc >> 64);
      }
      // The row's final carry becomes limb 6, which the next row reads as an existing limb.
      t[6] = carry;
   }
#pragma GCC unroll 5
   // Row i adds x->d[i] * y at offset i. It reads t[i] to t[i + 5], all written by earlier rows,
   // and then sets t[i + 6] for the first time.
   for (int i = 1; i < 6; ++i) {
      uint64_t carry = 0;
#pragma GCC unroll 6
      for (int j = 0; j < 6; ++j) {
         // Cannot overflow 128 bits: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1. The same
         // bound covers the reduction loop below.
         const u128 acc = static_cast<u128>(x->d[i]) * y->d[j] + t[i + j] + carry;
         t[i + j] = static_cast<uint64_t>(acc);
         carry = static_cast<uint64_t>(acc >> 64);
      }
      t[i + 6] = carry;
   }
   // Reduction phase: clear one low limb per step. The carry out of limb i + 6 is kept in
   // `spill` and added one limb higher in the next step; for operands below 2p the last one is 0.
   uint64_t spill = 0;
#pragma GCC unroll 6
   for (int i = 0; i < 6; ++i) {
      // Picks the multiple of p that cancels limb i. With t[i] = 1, m is INP, m * PL[0] is -1
      // modulo 2^64, and adding t[i] gives 0. The product must wrap to 64 bits, and m must be
      // computed before the inner loop overwrites t[i].
      const uint64_t m = t[i] * INP;
      uint64_t carry = 0;
#pragma GCC unroll 6
      // Adding m * p leaves the value unchanged modulo p. The round for j = 0 stores a zero in
      // t[i], and its carry still has to travel upwards.
      for (int j = 0; j < 6; ++j) {
         const u128 acc = static_cast<u128>(m) * PL[j] + t[i + j] + carry;
         t[i + j] = static_cast<uint64_t>(acc);
         carry = static_cast<uint64_t>(acc >> 64);
      }
      // Two full limbs and a carry bit can exceed 64 bits, so the sum is formed in 128 bits. Its
      // upper part is 0 or 1.
      const u128 top = static_cast<u128>(t[i + 6]) + carry + spill;
      t[i + 6] = static_cast<uint64_t>(top);
      spill = static_cast<uint64_t>(top >> 64);
   }
   // The low six limbs are now zero, so taking the upper six divides by 2^384. As p is about a
   // tenth of 2^384, operands below 2p leave at most about 1.41p here, and a single conditional
   // subtraction is enough to get below p.
   detail::reduce_once(z->d.data(), t + 6);
}

// __mul_ex: interleaved Montgomery product with MULX and two carry chains (ADCX on CF, ADOX on OF).
// System V arguments: rdi = z, rsi = x, rdx = y.
asm(".text\n"
    ".p2align 4\n"
    ".globl bls12_381_mul_bmi2_adx\n"
    ".hidden bls12_381_mul_bmi2_adx\n"
    ".type bls12_381_mul_bmi2_adx, @function\n"
    "bls12_381_mul_bmi2_adx:\n"
    "   push %rbx\n"
    "   push %r12\n"
    "   push %r13\n"
    "   push %r14\n"
    "   push %r15\n"
    "   mov %rdx, %rcx\n"
    "   xor %r15d, %r15d\n"
    "   xor %r8d, %r8d\n"
    "   xor %r9d, %r9d\n"
    "   xor %r10d, %r10d\n"
    "   xor %r11d, %r11d\n"
    "   xor %r12d, %r12d\n"
    "   xor %r13d, %r13d\n"
    "   xor %r14d, %r14d\n"
    "   mov 0(%rsi), %rdx\n"
    "   xor %eax, %eax\n"
    "   mulx 0(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r8\n"
    "   adox %rbx, %r9\n"
    "   mulx 8(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r9\n"
    "   adox %rbx, %r10\n"
    "   mulx 16(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r10\n"
    "   adox %rbx, %r11\n"
    "   mulx 24(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r11\n"
    "   adox %rbx, %r12\n"
    "   mulx 32(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r12\n"
    "   adox %rbx, %r13\n"
    "   mulx 40(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r13\n"
    "   adox %rbx, %r14\n"
    "   adcx %r15, %r14\n"
    "   mov %r8, %rdx\n"
    "   imul .Lbls_inp(%rip), %rdx\n"
    "   xor %eax, %eax\n"
    "   mulx .Lbls_p_limbs+0(%rip), %rax, %rbx\n"
    "   adcx %rax, %r8\n"
    "   adox %rbx, %r9\n"
    "   mulx .Lbls_p_limbs+8(%rip), %rax, %rbx\n"
    "   adcx %rax, %r9\n"
    "   adox %rbx, %r10\n"
    "   mulx .Lbls_p_limbs+16(%rip), %rax, %rbx\n"
    "   adcx %rax, %r10\n"
    "   adox %rbx, %r11\n"
    "   mulx .Lbls_p_limbs+24(%rip), %rax, %rbx\n"
    "   adcx %rax, %r11\n"
    "   adox %rbx, %r12\n"
    "   mulx .Lbls_p_limbs+32(%rip), %rax, %rbx\n"
    "   adcx %rax, %r12\n"
    "   adox %rbx, %r13\n"
    "   mulx .Lbls_p_limbs+40(%rip), %rax, %rbx\n"
    "   adcx %rax, %r13\n"
    "   adox %rbx, %r14\n"
    "   adcx %r15, %r14\n"
    "   xor %r8, %r8\n"
    "   mov 8(%rsi), %rdx\n"
    "   xor %eax, %eax\n"
    "   mulx 0(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r9\n"
    "   adox %rbx, %r10\n"
    "   mulx 8(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r10\n"
    "   adox %rbx, %r11\n"
    "   mulx 16(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r11\n"
    "   adox %rbx, %r12\n"
    "   mulx 24(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r12\n"
    "   adox %rbx, %r13\n"
    "   mulx 32(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r13\n"
    "   adox %rbx, %r14\n"
    "   mulx 40(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r14\n"
    "   adox %rbx, %r8\n"
    "   adcx %r15, %r8\n"
    "   mov %r9, %rdx\n"
    "   imul .Lbls_inp(%rip), %rdx\n"
    "   xor %eax, %eax\n"
    "   mulx .Lbls_p_limbs+0(%rip), %rax, %rbx\n"
    "   adcx %rax, %r9\n"
    "   adox %rbx, %r10\n"
    "   mulx .Lbls_p_limbs+8(%rip), %rax, %rbx\n"
    "   adcx %rax, %r10\n"
    "   adox %rbx, %r11\n"
    "   mulx .Lbls_p_limbs+16(%rip), %rax, %rbx\n"
    "   adcx %rax, %r11\n"
    "   adox %rbx, %r12\n"
    "   mulx .Lbls_p_limbs+24(%rip), %rax, %rbx\n"
    "   adcx %rax, %r12\n"
    "   adox %rbx, %r13\n"
    "   mulx .Lbls_p_limbs+32(%rip), %rax, %rbx\n"
    "   adcx %rax, %r13\n"
    "   adox %rbx, %r14\n"
    "   mulx .Lbls_p_limbs+40(%rip), %rax, %rbx\n"
    "   adcx %rax, %r14\n"
    "   adox %rbx, %r8\n"
    "   adcx %r15, %r8\n"
    "   xor %r9, %r9\n"
    "   mov 16(%rsi), %rdx\n"
    "   xor %eax, %eax\n"
    "   mulx 0(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r10\n"
    "   adox %rbx, %r11\n"
    "   mulx 8(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r11\n"
    "   adox %rbx, %r12\n"
    "   mulx 16(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r12\n"
    "   adox %rbx, %r13\n"
    "   mulx 24(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r13\n"
    "   adox %rbx, %r14\n"
    "   mulx 32(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r14\n"
    "   adox %rbx, %r8\n"
    "   mulx 40(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r8\n"
    "   adox %rbx, %r9\n"
    "   adcx %r15, %r9\n"
    "   mov %r10, %rdx\n"
    "   imul .Lbls_inp(%rip), %rdx\n"
    "   xor %eax, %eax\n"
    "   mulx .Lbls_p_limbs+0(%rip), %rax, %rbx\n"
    "   adcx %rax, %r10\n"
    "   adox %rbx, %r11\n"
    "   mulx .Lbls_p_limbs+8(%rip), %rax, %rbx\n"
    "   adcx %rax, %r11\n"
    "   adox %rbx, %r12\n"
    "   mulx .Lbls_p_limbs+16(%rip), %rax, %rbx\n"
    "   adcx %rax, %r12\n"
    "   adox %rbx, %r13\n"
    "   mulx .Lbls_p_limbs+24(%rip), %rax, %rbx\n"
    "   adcx %rax, %r13\n"
    "   adox %rbx, %r14\n"
    "   mulx .Lbls_p_limbs+32(%rip), %rax, %rbx\n"
    "   adcx %rax, %r14\n"
    "   adox %rbx, %r8\n"
    "   mulx .Lbls_p_limbs+40(%rip), %rax, %rbx\n"
    "   adcx %rax, %r8\n"
    "   adox %rbx, %r9\n"
    "   adcx %r15, %r9\n"
    "   xor %r10, %r10\n"
    "   mov 24(%rsi), %rdx\n"
    "   xor %eax, %eax\n"
    "   mulx 0(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r11\n"
    "   adox %rbx, %r12\n"
    "   mulx 8(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r12\n"
    "   adox %rbx, %r13\n"
    "   mulx 16(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r13\n"
    "   adox %rbx, %r14\n"
    "   mulx 24(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r14\n"
    "   adox %rbx, %r8\n"
    "   mulx 32(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r8\n"
    "   adox %rbx, %r9\n"
    "   mulx 40(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r9\n"
    "   adox %rbx, %r10\n"
    "   adcx %r15, %r10\n"
    "   mov %r11, %rdx\n"
    "   imul .Lbls_inp(%rip), %rdx\n"
    "   xor %eax, %eax\n"
    "   mulx .Lbls_p_limbs+0(%rip), %rax, %rbx\n"
    "   adcx %rax, %r11\n"
    "   adox %rbx, %r12\n"
    "   mulx .Lbls_p_limbs+8(%rip), %rax, %rbx\n"
    "   adcx %rax, %r12\n"
    "   adox %rbx, %r13\n"
    "   mulx .Lbls_p_limbs+16(%rip), %rax, %rbx\n"
    "   adcx %rax, %r13\n"
    "   adox %rbx, %r14\n"
    "   mulx .Lbls_p_limbs+24(%rip), %rax, %rbx\n"
    "   adcx %rax, %r14\n"
    "   adox %rbx, %r8\n"
    "   mulx .Lbls_p_limbs+32(%rip), %rax, %rbx\n"
    "   adcx %rax, %r8\n"
    "   adox %rbx, %r9\n"
    "   mulx .Lbls_p_limbs+40(%rip), %rax, %rbx\n"
    "   adcx %rax, %r9\n"
    "   adox %rbx, %r10\n"
    "   adcx %r15, %r10\n"
    "   xor %r11, %r11\n"
    "   mov 32(%rsi), %rdx\n"
    "   xor %eax, %eax\n"
    "   mulx 0(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r12\n"
    "   adox %rbx, %r13\n"
    "   mulx 8(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r13\n"
    "   adox %rbx, %r14\n"
    "   mulx 16(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r14\n"
    "   adox %rbx, %r8\n"
    "   mulx 24(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r8\n"
    "   adox %rbx, %r9\n"
    "   mulx 32(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r9\n"
    "   adox %rbx, %r10\n"
    "   mulx 40(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r10\n"
    "   adox %rbx, %r11\n"
    "   adcx %r15, %r11\n"
    "   mov %r12, %rdx\n"
    "   imul .Lbls_inp(%rip), %rdx\n"
    "   xor %eax, %eax\n"
    "   mulx .Lbls_p_limbs+0(%rip), %rax, %rbx\n"
    "   adcx %rax, %r12\n"
    "   adox %rbx, %r13\n"
    "   mulx .Lbls_p_limbs+8(%rip), %rax, %rbx\n"
    "   adcx %rax, %r13\n"
    "   adox %rbx, %r14\n"
    "   mulx .Lbls_p_limbs+16(%rip), %rax, %rbx\n"
    "   adcx %rax, %r14\n"
    "   adox %rbx, %r8\n"
    "   mulx .Lbls_p_limbs+24(%rip), %rax, %rbx\n"
    "   adcx %rax, %r8\n"
    "   adox %rbx, %r9\n"
    "   mulx .Lbls_p_limbs+32(%rip), %rax, %rbx\n"
    "   adcx %rax, %r9\n"
    "   adox %rbx, %r10\n"
    "   mulx .Lbls_p_limbs+40(%rip), %rax, %rbx\n"
    "   adcx %rax, %r10\n"
    "   adox %rbx, %r11\n"
    "   adcx %r15, %r11\n"
    "   xor %r12, %r12\n"
    "   mov 40(%rsi), %rdx\n"
    "   xor %eax, %eax\n"
    "   mulx 0(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r13\n"
    "   adox %rbx, %r14\n"
    "   mulx 8(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r14\n"
    "   adox %rbx, %r8\n"
    "   mulx 16(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r8\n"
    "   adox %rbx, %r9\n"
    "   mulx 24(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r9\n"
    "   adox %rbx, %r10\n"
    "   mulx 32(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r10\n"
    "   adox %rbx, %r11\n"
    "   mulx 40(%rcx), %rax, %rbx\n"
    "   adcx %rax, %r11\n"
    "   adox %rbx, %r12\n"
    "   adcx %r15, %r12\n"
    "   mov %r13, %rdx\n"
    "   imul .Lbls_inp(%rip), %rdx\n"
    "   xor %eax, %eax\n"
    "   mulx .Lbls_p_limbs+0(%rip), %rax, %rbx\n"
    "   adcx %rax, %r13\n"
    "   adox %rbx, %r14\n"
    "   mulx .Lbls_p_limbs+8(%rip), %rax, %rbx\n"
    "   adcx %rax, %r14\n"
    "   adox %rbx, %r8\n"
    "   mulx .Lbls_p_limbs+16(%rip), %rax, %rbx\n"
    "   adcx %rax, %r8\n"
    "   adox %rbx, %r9\n"
    "   mulx .Lbls_p_limbs+24(%rip), %rax, %rbx\n"
    "   adcx %rax, %r9\n"
    "   adox %rbx, %r10\n"
    "   mulx .Lbls_p_limbs+32(%rip), %rax, %rbx\n"
    "   adcx %rax, %r10\n"
    "   adox %rbx, %r11\n"
    "   mulx .Lbls_p_limbs+40(%rip), %rax, %rbx\n"
    "   adcx %rax, %r11\n"
    "   adox %rbx, %r12\n"
    "   adcx %r15, %r12\n"
    "   xor %r13, %r13\n"
    "   mov %r14, %rax\n"
    "   mov %r8, %rbx\n"
    "   mov %r9, %rdx\n"
    "   mov %r10, %rsi\n"
    "   mov %r11, %rcx\n"
    "   mov %r12, %r15\n"
    "   sub .Lbls_p_limbs+0(%rip), %rax\n"
    "   sbb .Lbls_p_limbs+8(%rip), %rbx\n"
    "   sbb .Lbls_p_limbs+16(%rip), %rdx\n"
    "   sbb .Lbls_p_limbs+24(%rip), %rsi\n"
    "   sbb .Lbls_p_limbs+32(%rip), %rcx\n"
    "   sbb .Lbls_p_limbs+40(%rip), %r15\n"
    "   cmovnc %rax, %r14\n"
    "   cmovnc %rbx, %r8\n"
    "   cmovnc %rdx, %r9\n"
    "   cmovnc %rsi, %r10\n"
    "   cmovnc %rcx, %r11\n"
    "   cmovnc %r15, %r12\n"
    "   mov %r14, 0(%rdi)\n"
    "   mov %r8, 8(%rdi)\n"
    "   mov %r9, 16(%rdi)\n"
    "   mov %r10, 24(%rdi)\n"
    "   mov %r11, 32(%rdi)\n"
    "   mov %r12, 40(%rdi)\n"
    "   pop %r15\n"
    "   pop %r14\n"
    "   pop %r13\n"
    "   pop %r12\n"
    "   pop %rbx\n"
    "   ret\n"
    ".size bls12_381_mul_bmi2_adx, .-bls12_381_mul_bmi2_adx\n"
    ".section .rodata\n"
    ".p2align 4\n"
    ".globl bls12_381_modulus\n"
    ".hidden bls12_381_modulus\n"
    ".type bls12_381_modulus, @object\n"
    ".size bls12_381_modulus, 48\n"
    "bls12_381_modulus:\n"
    ".Lbls_p_limbs:\n"
    "   .quad 0xb9feffffffffaaab, 0x1eabfffeb153ffff, 0x6730d2a0f6b0f624\n"
    "   .quad 0x64774b84f38512bf, 0x4b1ba7b6434bacd7, 0x1a0111ea397fe69a\n"
    ".Lbls_inp:\n"
    "   .quad 0x89f3fffcfffcfffd\n"
    ".text\n");

// The closing step of the cyclotomic square on twelve base-field values (rdi = z, rsi = a):
// z[i] = 3a[i] - 2z[i] for i < 6 and z[i] = 3a[i] + 2z[i] for i >= 6, each as the reduced steps
// t = a -/+ z, t = 2t, t = t + a, with t in r14, r8-r12 and rax, rbx, rdx, r15, rbp, r13 as the
// scratch of the conditional corrections. Plain x86-64 instructions only, as for the inline
// kernels; one call and one load and store per value instead of three kernels per value.
asm(R"asm(
.text
.macro blsstore db, do
   mov %r14, \do+0(\db)
   mov %r8, \do+8(\db)
   mov %r9, \do+16(\db)
   mov %r10, \do+24(\db)
   mov %r11, \do+32(\db)
   mov %r12, \do+40(\db)
.endm
.macro blsload sb, so
   mov \so+0(\sb), %r14
   mov \so+8(\sb), %r8
   mov \so+16(\sb), %r9
   mov \so+24(\sb), %r10
   mov \so+32(\sb), %r11
   mov \so+40(\sb), %r12
.endm
.macro blssubmod sb, so
   sub \so+0(\sb), %r14
   sbb \so+8(\sb), %r8
   sbb \so+16(\sb), %r9
   sbb \so+24(\sb), %r10
   sbb \so+32(\sb), %r11
   sbb \so+40(\sb), %r12
   mov $0, %rax
   mov $0, %rbx
   mov $0, %rdx
   mov $0, %r15
   mov $0, %rbp
   mov $0, %r13
   cmovc .Lbls_p_limbs+0(%rip), %rax
   cmovc .Lbls_p_limbs+8(%rip), %rbx
   cmovc .Lbls_p_limbs+16(%rip), %rdx
   cmovc .Lbls_p_limbs+24(%rip), %r15
   cmovc .Lbls_p_limbs+32(%rip), %rbp
   cmovc .Lbls_p_limbs+40(%rip), %r13
   add %rax, %r14
   adc %rbx, %r8
   adc %rdx, %r9
   adc %r15, %r10
   adc %rbp, %r11
   adc %r13, %r12
.endm
.macro blscondsub
   mov %r14, %rax
   mov %r8, %rbx
   mov %r9, %rdx
   mov %r10, %r15
   mov %r11, %rbp
   mov %r12, %r13
   sub .Lbls_p_limbs+0(%rip), %rax
   sbb .Lbls_p_limbs+8(%rip), %rbx
   sbb .Lbls_p_limbs+16(%rip), %rdx
   sbb .Lbls_p_limbs+24(%rip), %r15
   sbb .Lbls_p_limbs+32(%rip), %rbp
   sbb .Lbls_p_limbs+40(%rip), %r13
   cmovnc %rax, %r14
   cmovnc %rbx, %r8
   cmovnc %rdx, %r9
   cmovnc %r15, %r10
   cmovnc %rbp, %r11
   cmovnc %r13, %r12
.endm
.macro blsdouble
   add %r14, %r14
   adc %r8, %r8
   adc %r9, %r9
   adc %r10, %r10
   adc %r11, %r11
   adc %r12, %r12
.endm
.macro blsaddmem sb, so
   add \so+0(\sb), %r14
   adc \so+8(\sb), %r8
   adc \so+16(\sb), %r9
   adc \so+24(\sb), %r10
   adc \so+32(\sb), %r11
   adc \so+40(\sb), %r12
.endm
.macro bls3m2 o
   blsload %rsi, \o
   blssubmod %rdi, \o
   blsdouble
   blscondsub
   blsaddmem %rsi, \o
   blscondsub
   blsstore %rdi, \o
.endm
.macro bls3p2 o
   blsload %rsi, \o
   blsaddmem %rdi, \o
   blscondsub
   blsdouble
   blscondsub
   blsaddmem %rsi, \o
   blscondsub
   blsstore %rdi, \o
.endm
.p2align 4
.globl bls12_381_cyclotomic_combine
.hidden bls12_381_cyclotomic_combine
.type bls12_381_cyclotomic_combine, @function
bls12_381_cyclotomic_combine:
   push %rbx
   push %rbp
   push %r12
   push %r13
   push %r14
   push %r15
   bls3m2 0
   bls3m2 48
   bls3m2 96
   bls3m2 144
   bls3m2 192
   bls3m2 240
   bls3p2 288
   bls3p2 336
   bls3p2 384
   bls3p2 432
   bls3p2 480
   bls3p2 528
   pop %r15
   pop %r14
   pop %r13
   pop %r12
   pop %rbp
   pop %rbx
   ret
.size bls12_381_cyclotomic_combine, .-bls12_381_cyclotomic_combine
)asm");

// Calls the portable product directly and not through detail::multiply_impl, so it works the same
// before and after binding and whichever routine was chosen. Passing x twice is fine because
// __multiply only reads its operands.
void _square(fp* z, const fp* x) {
   BLS_COUNT_KERNEL(square);
   __multiply(z, x, x);
}

// Decides from its arguments alone, without touching the processor or the real environment, so
// each combination can be tried on any machine. A null envp skips the environment check.
multiply_routine select_multiply(const char* const* envp, int32_t max_standard_leaf, uint32_t leaf7_ebx) {
   if (envp != nullptr) {
      for (const char* const* e = envp; *e != nullptr; ++e) {
         // Compares the 16 characters of the name and not what follows, so the value is
         // irrelevant: BLS_DISABLE_BMI2=0 selects the portable routine just as BLS_DISABLE_BMI2=1
         // does.
         if (std::strncmp(*e, "BLS_DISABLE_BMI2", 16) == 0) return multiply_routine::portable;
      }
   }
   // Leaf 7 holds the feature bits and exists only if the highest standard leaf is at least 7. The
   // comparison is signed, so a negative value also ends up here.
   if (max_standard_leaf <= 6) return multiply_routine::portable;
   // Bit 8 of EBX reports BMI2, needed for MULX, and bit 19 reports ADX, needed for ADCX and ADOX.
   // The mask is 0x80100.
   constexpr uint32_t bmi2_adx = (1u << 8) | (1u << 19);
   // Both bits are required, hence the comparison with the whole mask. A processor with BMI2 alone
   // gives 0x100, which differs from 0x80100, and gets the portable routine; running the assembler
   // there would raise an illegal instruction.
   return (leaf7_ebx & bmi2_adx) == bmi2_adx ? multiply_routine::bmi2_adx : multiply_routine::portable;
}

namespace {

// Collects the two processor values that select_multiply expects.
void cpu_ids(int32_t& max_leaf, uint32_t& leaf7_ebx) {
   unsigned a = 0, b = 0, c = 0, d = 0;
   __cpuid(0, a, b, c, d);
   max_leaf = static_cast<int32_t>(a);
   // Stays 0, meaning no features, when leaf 7 is absent.
   leaf7_ebx = 0;
   if (max_leaf > 6) {
      // Leaf 7 has subleaves selected by ECX, so the variant that sets ECX to 0 is needed; plain
      // __cpuid leaves the subleaf unspecified.
      __cpuid_count(7, 0, a, b, c, d);
      leaf7_ebx = b;
   }
}

// Remembers the decision for active_multiply. Being constant-initialised, it has its value before
// any constructor runs, and no later dynamic initialisation can overwrite what resolve_blsmul
// stored.
multiply_routine chosen = multiply_routine::portable;

// Stores the decision in chosen and returns the matching function, but leaves
// detail::multiply_impl to the caller. Repeating it is harmless: the same processor and
// environment give the same answer.
detail::multiply_fn resolve_blsmul() {
   int32_t max_leaf = 0;
   uint32_t ebx = 0;
   cpu_ids(max_leaf, ebx);
   chosen = select_multiply(environ, max_leaf, ebx);
   return chosen == multiply_routine::bmi2_adx ? &__mul_ex : &__multiply;
}

// Used only if a multiplication runs before the load-time binding below (another library's
// static initialiser running first); it binds and then multiplies.
void multiply_first_call(fp* z, const fp* x, const fp* y) {
   // Replaces the pointer before calling through it. resolve_blsmul never returns
   // multiply_first_call, so the next line cannot recurse, and later multiplications bypass this
   // function.
   detail::multiply_impl = resolve_blsmul();
   detail::multiply_impl(z, x, y);
}

// Priorities up to 100 are reserved for the implementation, so 101 is the earliest available here.
// It puts the binding ahead of ordinary static initialisers in the same linked image, which may
// already multiply field elements.
__attribute__((constructor(101))) void bind_multiply() { detail::multiply_impl = resolve_blsmul(); }

} // namespace

namespace detail {
// Initialised with a function address, a constant, so the pointer is callable before any
// initialiser runs. It is never null, and callers need no check.
multiply_fn multiply_impl = &multiply_first_call;
}

// Reports the routine in use.
multiply_routine active_multiply() {
   // Before binding, chosen still has its default and would say portable whatever the processor
   // offers, so the binding is done first if necessary.
   if (detail::multiply_impl == &multiply_first_call) detail::multiply_impl = resolve_blsmul();
   return chosen;
}

// Tells what the processor can do, not what is in use. With BLS_DISABLE_BMI2 set on a capable
// machine this returns true while active_multiply returns portable.
bool cpu_supports_bmi2_adx() {
   int32_t max_leaf = 0;
   uint32_t ebx = 0;
   cpu_ids(max_leaf, ebx);
   // The null environment keeps the disabling variable out of the answer.
   return select_multiply(nullptr, max_leaf, ebx) == multiply_routine::bmi2_adx;
}

// One step of a multi-limb addition, returning the sum and the carry for the next limb. With x =
// 2^64 - 1, y = 0 and carry = 1 it gives {0, 1}. A carry of 0 or 1 going in yields 0 or 1 coming
// out.
std::tuple<uint64_t, uint64_t> Add64(const uint64_t& x, const uint64_t& y, const uint64_t& carry) {
   const u128 s = static_cast<u128>(x) + y + carry;
   return {static_cast<uint64_t>(s), static_cast<uint64_t>(s >> 64)};
}

// One step of a multi-limb subtraction, returning the difference and the next borrow; borrow must
// be 0 or 1.
std::tuple<uint64_t, uint64_t> Sub64(const uint64_t& x, const uint64_t& y, const uint64_t& borrow) {
   const u128 d = static_cast<u128>(x) - y - borrow;
   // A negative difference wraps modulo 2^128 and fills the upper half with ones, so one bit of it
   // is the borrow. 0 - 1 gives {2^64 - 1, 1}.
   return {static_cast<uint64_t>(d), static_cast<uint64_t>(d >> 64) & 1};
}

// Full 128-bit product, low word first.
std::tuple<uint64_t, uint64_t> Mul64(const uint64_t& a, const uint64_t& b) {
   const u128 m = static_cast<u128>(a) * b;
   return {static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64)};
}

// Returns just the high word of a * b + c. This suits a reduction step in which the multiplier was
// chosen to make the low word zero, as for t[i] in __multiply, so that the carry is all that
// matters.
uint64_t madd0(const uint64_t& a, const uint64_t& b, const uint64_t& c) {
   const u128 m = static_cast<u128>(a) * b + c;
   return static_cast<uint64_t>(m >> 64);
}

// Returns a * b + c as (low, high). It cannot overflow: with all three at 2^64 - 1 the result is
// {0, 2^64 - 1}.
std::tuple<uint64_t, uint64_t> madd1(const uint64_t& a, const uint64_t& b, const uint64_t& c) {
   const u128 m = static_cast<u128>(a) * b + c;
   return {static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64)};
}

std::tuple<uint64_t, uint64_t> madd2(const uint64_t& a, const uint64_t& b, const uint64_t& c, const uint64_t& d) {
   // a*b + c + d never exceeds 2^128 - 1.
   const u128 m = static_cast<u128>(a) * b + c + d;
   return {static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64)};
}

std::tuple<uint64_t, uint64_t> madd3(const uint64_t& a, const uint64_t& b, const uint64_t& c, const uint64_t& d,
                                     const uint64_t& e) {
   const u128 m = static_cast<u128>(a) * b + c + d;
   // e joins the high word modulo 2^64 and a carry out of it is not reported, so the caller must
   // know that the total fits in two words.
   return {static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64) + e};
}

// Adds a * b to a three-word accumulator whose words are e (lowest), d and c (highest), and
// returns the new words lowest first.
std::tuple<uint64_t, uint64_t, uint64_t> madd(const uint64_t& a, const uint64_t& b, const uint64_t& c,
                                              const uint64_t& d, const uint64_t& e) {
   const u128 m = static_cast<u128>(a) * b + e;
   const uint64_t lo = static_cast<uint64_t>(m);
   // Kept in 128 bits to catch the carry from adding d. With a, b, d and e all 2^64 - 1 and c = 0,
   // the product part is {0, 2^64 - 1}, mid is 2^65 - 2, and the result is {0, 2^64 - 2, 1}.
   const u128 mid = (m >> 64) + d;
   return {lo, static_cast<uint64_t>(mid), static_cast<uint64_t>(mid >> 64) + c};
}

namespace {
// 2*a*b as (low, high, bit shifted out of the top).
inline std::tuple<uint64_t, uint64_t, uint64_t> twice(const uint64_t& a, const uint64_t& b) {
   // The product is formed before doubling because 2 * a * b can need 129 bits, one more than u128
   // holds.
   const u128 m = static_cast<u128>(a) * b;
   const uint64_t lo = static_cast<uint64_t>(m);
   const uint64_t hi = static_cast<uint64_t>(m >> 64);
   // Shifts the two words left as one number, moving the top bit of lo into hi. For a = b = 2^64 -
   // 1, lo is 1 and hi is 2^64 - 2, giving {2, 2^64 - 4, 1}.
   return {lo << 1, (hi << 1) | (lo >> 63), hi >> 63};
}
} // namespace

// Computes 2 * a * b + d + c * 2^64, the doubled cross term of a squaring, where a[i] * a[j]
// occurs twice.
std::tuple<uint64_t, uint64_t, uint64_t> madd1s(const uint64_t& a, const uint64_t& b, const uint64_t& c,
                                                const uint64_t& d) {
   auto [lo, hi, bit] = twice(a, b);
   const u128 s = static_cast<u128>(lo) + d;
   // The middle word is summed modulo 2^64 and its carry does not reach bit, so the result is
   // exact as long as this sum fits. For a = 2^63, b = 1, c = 5 and d = 7, twice gives {0, 1, 0}
   // and the result is {7, 6, 0}.
   const uint64_t h = hi + c + static_cast<uint64_t>(s >> 64);
   return {static_cast<uint64_t>(s), h, bit};
}

// As madd1s with one more low addend: 2 * a * b + c + e + d * 2^64. Here d is the addend for the
// middle word, the role c has in madd1s.
std::tuple<uint64_t, uint64_t, uint64_t> madd2s(const uint64_t& a, const uint64_t& b, const uint64_t& c,
                                                const uint64_t& d, const uint64_t& e) {
   auto [lo, hi, bit] = twice(a, b);
   // Three 64-bit values can carry up to 2. With a = b = 1 and c = e = 2^64 - 1 the sum is 2^65,
   // so with d = 0 the result is {0, 2, 0}.
   const u128 s = static_cast<u128>(lo) + c + e;
   const uint64_t h = hi + d + static_cast<uint64_t>(s >> 64);
   return {static_cast<uint64_t>(s), h, bit};
}

// The form without a middle addend: 2 * a * b + c.
std::tuple<uint64_t, uint64_t, uint64_t> madd1sb(const uint64_t& a, const uint64_t& b, const uint64_t& c) {
   auto [lo, hi, bit] = twice(a, b);
   const u128 s = static_cast<u128>(lo) + c;
   // As in madd1s, the carry from the low word must fit into hi, because bit comes from the
   // doubling alone.
   return {static_cast<uint64_t>(s), hi + static_cast<uint64_t>(s >> 64), bit};
}

// Computes 2 * a * b + c + d, where both addends belong to the low word.
std::tuple<uint64_t, uint64_t, uint64_t> madd2sb(const uint64_t& a, const uint64_t& b, const uint64_t& c,
                                                 const uint64_t& d) {
   auto [lo, hi, bit] = twice(a, b);
   const u128 s = static_cast<u128>(lo) + c + d;
   // The upper half of s may be 0, 1 or 2 and goes into the middle word; the sum there must stay
   // below 2^64 for the three words to be exact.
   return {static_cast<uint64_t>(s), hi + static_cast<uint64_t>(s >> 64), bit};
}

} // namespace bls12_381
