/*
 * Implements arithmetic in the BLS12-381 base field and the tower built on it: fp2 adjoins u with
 * u^2 = -1, fp6 adjoins v with v^3 = 1 + u, and fp12 adjoins w with w^2 = v. Higher levels work
 * through the lower ones, down to routines on six 64-bit limbs stored least significant first.
 * Field values are held in Montgomery form, the value times 2^384 modulo the prime p, so parsing
 * ends with toMont and serializing starts with fromMont unless the caller's options say otherwise.
 * Equality tests compare limbs directly, so they rely on operands being fully reduced below p.
 */
#include <bls12-381/fp.hpp>

#include <algorithm>

namespace bls12_381 {

// Takes limbs least significant first and stores them as written. No Montgomery conversion happens
// here, so field constants must already be in that form.
#define FPV(...) fp(std::array<uint64_t, 6>{__VA_ARGS__})
#define FP2V(a, b) fp2(std::array<fp, 2>{a, b})

// The prime itself, kept as a plain integer because it serves as the bound in comparisons and as
// the raw operand in inverse and modPrime. The constinit on these constants guarantees
// compile-time initialization, so initializers of other static objects can use them.
constinit const fp fp::MODULUS = fp(std::array<uint64_t, 6>{0xb9feffffffffaaabULL, 0x1eabfffeb153ffffULL, 0x6730d2a0f6b0f624ULL, 0x64774b84f38512bfULL, 0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL});
// 2^384 mod p, which is the number one in Montgomery form; one() and isOne() depend on it.
constinit const fp fp::R1 = fp(std::array<uint64_t, 6>{0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL});
// 2^768 mod p. A Montgomery multiplication divides by 2^384, so multiplying by this leaves one net
// factor of 2^384.
constinit const fp fp::R2 = fp(std::array<uint64_t, 6>{0xf4df1f341c341746ULL, 0x0a76e6a609d104f1ULL, 0x8de5476c4c95b6d5ULL, 0x67eb88a9939d83c0ULL, 0x9a793e85b519952dULL, 0x11988fe592cae3aaULL});
constinit const fp fp::B = fp(std::array<uint64_t, 6>{0xaa270000000cfff3ULL, 0x53cc0032fc34000aULL, 0x478fe97a6b0a807fULL, 0xb1d37ebee6ba24d7ULL, 0x8ec9733bbf78ab2fULL, 0x09d645513d83de7eULL});
constinit const fp fp::twoInv = fp(std::array<uint64_t, 6>{0x1804000000015554ULL, 0x855000053ab00001ULL, 0x633cb57c253c276fULL, 0x6e22d1ec31ebb502ULL, 0xd3916126f2d14ca2ULL, 0x17fbb8571a006596ULL});
constinit const fp fp::glvPhi1 = fp(std::array<uint64_t, 6>{0xcd03c9e48671f071ULL, 0x5dab22461fcda5d2ULL, 0x587042afd3851b95ULL, 0x8eb60ebe01bacb9eULL, 0x03f97d6e83d050d2ULL, 0x18f0206554638741ULL});
// The prime order of the subgroup, as a plain four-limb integer used as an exponent in isGtValid.
// Its highest set bit is bit 254.
constinit const std::array<uint64_t, 4> fp::Q = {0xffffffff00000001ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL, 0x73eda753299d7d48ULL};
// These three exponents are plain integers, not field elements, and must not be converted to
// Montgomery form. The divisions are exact because p leaves remainder 3 when divided by 4.
constinit const std::array<uint64_t, 6> fp::pMinus1Over2 = {0xdcff7fffffffd555ULL, 0x0f55ffff58a9ffffULL, 0xb39869507b587b12ULL, 0xb23ba5c279c2895fULL, 0x258dd3db21a5d66bULL, 0x0d0088f51cbff34dULL};
constinit const std::array<uint64_t, 6> fp::pPlus1Over4 = {0xee7fbfffffffeaabULL, 0x07aaffffac54ffffULL, 0xd9cc34a83dac3d89ULL, 0xd91dd2e13ce144afULL, 0x92c6e9ed90d2eb35ULL, 0x0680447a8e5ff9a6ULL};
constinit const std::array<uint64_t, 6> fp::pMinus3Over4 = {0xee7fbfffffffeaaaULL, 0x07aaffffac54ffffULL, 0xd9cc34a83dac3d89ULL, 0xd91dd2e13ce144afULL, 0x92c6e9ed90d2eb35ULL, 0x0680447a8e5ff9a6ULL};

constinit const fp2 fp2::B = FP2V(FPV(0xaa270000000cfff3ULL, 0x53cc0032fc34000aULL, 0x478fe97a6b0a807fULL, 0xb1d37ebee6ba24d7ULL, 0x8ec9733bbf78ab2fULL, 0x09d645513d83de7eULL),
      FPV(0xaa270000000cfff3ULL, 0x53cc0032fc34000aULL, 0x478fe97a6b0a807fULL, 0xb1d37ebee6ba24d7ULL, 0x8ec9733bbf78ab2fULL, 0x09d645513d83de7eULL));
// Minus one in Montgomery form: the first part is p - R1, as the low limbs show,
// 0x43f5fffffffcaaae + 0x760900000002fffd = 0xb9feffffffffaaab. The square root compares against
// it limb by limb.
constinit const fp2 fp2::negativeOne2 = FP2V(FPV(0x43f5fffffffcaaaeULL, 0x32b7fff2ed47fffdULL, 0x07e83a49a2e99d69ULL, 0xeca8f3318332bb7aULL, 0xef148d1ea0f4c069ULL, 0x040ab3263eff0206ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL));
constinit const fp2 fp2::psiX = FP2V(FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL),
      FPV(0x890dc9e4867545c3ULL, 0x2af322533285a5d5ULL, 0x50880866309b7e2cULL, 0xa20d1b8c7e881024ULL, 0x14e4f04fe2db9068ULL, 0x14e56d3f1564853aULL));
constinit const fp2 fp2::psiY = FP2V(FPV(0x3e2f585da55c9ad1ULL, 0x4294213d86c18183ULL, 0x382844c88b623732ULL, 0x92ad2afd19103e18ULL, 0x1d794e4fac7cf0b9ULL, 0x0bd592fc7d825ec8ULL),
      FPV(0x7bcfa7a25aa30fdaULL, 0xdc17dec12a927e7cULL, 0x2f088dd86b4ebef1ULL, 0xd1ca2087da74d4a7ULL, 0x2da2596696cebc1dULL, 0x0e2b7eedbbfd87d2ULL));

// Factors for the v coefficient of fp6, indexed by the Frobenius power modulo 6. Entry 0 is one
// and entry 3 is u, two cases that frobeniusMapAssign handles without a multiplication.
constinit const std::array<fp2, 6> fp6::frobeniusCoeffs61 = {
   FP2V(FPV(0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL),
      FPV(0xcd03c9e48671f071ULL, 0x5dab22461fcda5d2ULL, 0x587042afd3851b95ULL, 0x8eb60ebe01bacb9eULL, 0x03f97d6e83d050d2ULL, 0x18f0206554638741ULL)),
   FP2V(FPV(0x30f1361b798a64e8ULL, 0xf3b8ddab7ece5a2aULL, 0x16a8ca3ac61577f7ULL, 0xc26a2ff874fd029bULL, 0x3636b76660701c6eULL, 0x051ba4ab241b6160ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL),
      FPV(0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL)),
   FP2V(FPV(0xcd03c9e48671f071ULL, 0x5dab22461fcda5d2ULL, 0x587042afd3851b95ULL, 0x8eb60ebe01bacb9eULL, 0x03f97d6e83d050d2ULL, 0x18f0206554638741ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL),
      FPV(0x30f1361b798a64e8ULL, 0xf3b8ddab7ece5a2aULL, 0x16a8ca3ac61577f7ULL, 0xc26a2ff874fd029bULL, 0x3636b76660701c6eULL, 0x051ba4ab241b6160ULL))};
// Factors for the v^2 coefficient, with the same index as the table above; each entry is the
// square of its neighbour there. Entry 3 is minus one, which the map applies as a negation.
constinit const std::array<fp2, 6> fp6::frobeniusCoeffs62 = {
   FP2V(FPV(0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0x890dc9e4867545c3ULL, 0x2af322533285a5d5ULL, 0x50880866309b7e2cULL, 0xa20d1b8c7e881024ULL, 0x14e4f04fe2db9068ULL, 0x14e56d3f1564853aULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0xcd03c9e48671f071ULL, 0x5dab22461fcda5d2ULL, 0x587042afd3851b95ULL, 0x8eb60ebe01bacb9eULL, 0x03f97d6e83d050d2ULL, 0x18f0206554638741ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0x43f5fffffffcaaaeULL, 0x32b7fff2ed47fffdULL, 0x07e83a49a2e99d69ULL, 0xeca8f3318332bb7aULL, 0xef148d1ea0f4c069ULL, 0x040ab3263eff0206ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0x30f1361b798a64e8ULL, 0xf3b8ddab7ece5a2aULL, 0x16a8ca3ac61577f7ULL, 0xc26a2ff874fd029bULL, 0x3636b76660701c6eULL, 0x051ba4ab241b6160ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0xecfb361b798dba3aULL, 0xc100ddb891865a2cULL, 0x0ec08ff1232bda8eULL, 0xd5c13cc6f1ca4721ULL, 0x47222a47bf7b5c04ULL, 0x0110f184e51c5f59ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL))};
// Factors for the w half of fp12, indexed by the power modulo 12. Entries 0 and 6 are one and
// minus one, and the map treats both without reading the table.
constinit const std::array<fp2, 12> fp12::frobeniusCoeffs12 = {
   FP2V(FPV(0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0x07089552b319d465ULL, 0xc6695f92b50a8313ULL, 0x97e83cccd117228fULL, 0xa35baecab2dc29eeULL, 0x1ce393ea5daace4dULL, 0x08f2220fb0fb66ebULL),
      FPV(0xb2f66aad4ce5d646ULL, 0x5842a06bfc497cecULL, 0xcf4895d42599d394ULL, 0xc11b9cba40a8e8d0ULL, 0x2e3813cbe5a0de89ULL, 0x110eefda88847fafULL)),
   FP2V(FPV(0xecfb361b798dba3aULL, 0xc100ddb891865a2cULL, 0x0ec08ff1232bda8eULL, 0xd5c13cc6f1ca4721ULL, 0x47222a47bf7b5c04ULL, 0x0110f184e51c5f59ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0x3e2f585da55c9ad1ULL, 0x4294213d86c18183ULL, 0x382844c88b623732ULL, 0x92ad2afd19103e18ULL, 0x1d794e4fac7cf0b9ULL, 0x0bd592fc7d825ec8ULL),
      FPV(0x7bcfa7a25aa30fdaULL, 0xdc17dec12a927e7cULL, 0x2f088dd86b4ebef1ULL, 0xd1ca2087da74d4a7ULL, 0x2da2596696cebc1dULL, 0x0e2b7eedbbfd87d2ULL)),
   FP2V(FPV(0x30f1361b798a64e8ULL, 0xf3b8ddab7ece5a2aULL, 0x16a8ca3ac61577f7ULL, 0xc26a2ff874fd029bULL, 0x3636b76660701c6eULL, 0x051ba4ab241b6160ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0x3726c30af242c66cULL, 0x7c2ac1aad1b6fe70ULL, 0xa04007fbba4b14a2ULL, 0xef517c3266341429ULL, 0x0095ba654ed2226bULL, 0x02e370eccc86f7ddULL),
      FPV(0x82d83cf50dbce43fULL, 0xa2813e53df9d018fULL, 0xc6f0caa53c65e181ULL, 0x7525cf528d50fe95ULL, 0x4a85ed50f4798a6bULL, 0x171da0fd6cf8eebdULL)),
   FP2V(FPV(0x43f5fffffffcaaaeULL, 0x32b7fff2ed47fffdULL, 0x07e83a49a2e99d69ULL, 0xeca8f3318332bb7aULL, 0xef148d1ea0f4c069ULL, 0x040ab3263eff0206ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0xb2f66aad4ce5d646ULL, 0x5842a06bfc497cecULL, 0xcf4895d42599d394ULL, 0xc11b9cba40a8e8d0ULL, 0x2e3813cbe5a0de89ULL, 0x110eefda88847fafULL),
      FPV(0x07089552b319d465ULL, 0xc6695f92b50a8313ULL, 0x97e83cccd117228fULL, 0xa35baecab2dc29eeULL, 0x1ce393ea5daace4dULL, 0x08f2220fb0fb66ebULL)),
   FP2V(FPV(0xcd03c9e48671f071ULL, 0x5dab22461fcda5d2ULL, 0x587042afd3851b95ULL, 0x8eb60ebe01bacb9eULL, 0x03f97d6e83d050d2ULL, 0x18f0206554638741ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0x7bcfa7a25aa30fdaULL, 0xdc17dec12a927e7cULL, 0x2f088dd86b4ebef1ULL, 0xd1ca2087da74d4a7ULL, 0x2da2596696cebc1dULL, 0x0e2b7eedbbfd87d2ULL),
      FPV(0x3e2f585da55c9ad1ULL, 0x4294213d86c18183ULL, 0x382844c88b623732ULL, 0x92ad2afd19103e18ULL, 0x1d794e4fac7cf0b9ULL, 0x0bd592fc7d825ec8ULL)),
   FP2V(FPV(0x890dc9e4867545c3ULL, 0x2af322533285a5d5ULL, 0x50880866309b7e2cULL, 0xa20d1b8c7e881024ULL, 0x14e4f04fe2db9068ULL, 0x14e56d3f1564853aULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)),
   FP2V(FPV(0x82d83cf50dbce43fULL, 0xa2813e53df9d018fULL, 0xc6f0caa53c65e181ULL, 0x7525cf528d50fe95ULL, 0x4a85ed50f4798a6bULL, 0x171da0fd6cf8eebdULL),
      FPV(0x3726c30af242c66cULL, 0x7c2ac1aad1b6fe70ULL, 0xa04007fbba4b14a2ULL, 0xef517c3266341429ULL, 0x0095ba654ed2226bULL, 0x02e370eccc86f7ddULL))};

#undef FPV
#undef FP2V

namespace {

// a < b for 6-limb integers, compared from the top limb down.
bool limbs_less(const std::array<uint64_t, 6>& a, const std::array<uint64_t, 6>& b) {
   for (int i = 5; i >= 0; --i) {
      if (a[i] != b[i]) return a[i] < b[i];
   }
   // Equal inputs are not less, so isValid rejects the modulus itself and accepts at most p - 1.
   return false;
}

using detail::fp2_add;
using detail::fp2_dbl;
using detail::fp2_ladd;
using detail::fp2_mul;
using detail::fp2_mul_nr;
using detail::fp2_sqr;
using detail::fp2_sub;
using detail::fp2_sub2;

// Pointer kernels of Fp6 and Fp12: results go straight to the destination, which may be an
// operand (every operand is read before the destination is written).
void fp6_add(fp6* z, const fp6* x, const fp6* y) {
   fp2_add(&z->c0, &x->c0, &y->c0);
   fp2_add(&z->c1, &x->c1, &y->c1);
   fp2_add(&z->c2, &x->c2, &y->c2);
}

// z = x - y - w.
void fp6_sub2(fp6* z, const fp6* x, const fp6* y, const fp6* w) {
   fp2_sub2(&z->c0, &x->c0, &y->c0, &w->c0);
   fp2_sub2(&z->c1, &x->c1, &y->c1, &w->c1);
   fp2_sub2(&z->c2, &x->c2, &y->c2, &w->c2);
}

// z = x * v.
void fp6_mul_nr(fp6* z, const fp6* x) {
   // The wrapped coefficient is held in a local until the other two have moved up, so z may be x.
   // Since v^3 = 1 + u, the old v^2 coefficient returns to the constant place multiplied by 1 + u.
   fp2 t(no_init);
   fp2_mul_nr(&t, &x->c2);
   z->c2 = x->c1;
   z->c1 = x->c0;
   z->c0 = t;
}

// The sums of a's parts stay unreduced: fp2_mul accepts an unreduced first operand.
void fp6_mul(fp6* z, const fp6* a, const fp6* b) {
   // Karatsuba with six fp2 products instead of nine. Each cross term comes from a product of sums
   // less two products already known: with a1 = 2, a2 = 3, b1 = 4, b2 = 5, the sum 5 * 9 - 8 - 15
   // gives 22 = 2 * 5 + 3 * 4.
   fp2 t0(no_init), t1(no_init), t2(no_init), x(no_init), y(no_init), n0(no_init), n1(no_init);
   fp2_mul(&t0, &a->c0, &b->c0);
   fp2_mul(&t1, &a->c1, &b->c1);
   fp2_mul(&t2, &a->c2, &b->c2);
   fp2_ladd(&x, &a->c1, &a->c2);
   fp2_add(&y, &b->c1, &b->c2);
   fp2_mul(&n0, &x, &y);
   fp2_sub2(&n0, &n0, &t1, &t2);
   // The cross term a1*b2 + a2*b1 belongs to v^3, so it is folded into the constant coefficient by
   // the factor 1 + u.
   fp2_mul_nr(&n0, &n0);
   fp2_add(&n0, &n0, &t0);
   fp2_ladd(&x, &a->c0, &a->c1);
   fp2_add(&y, &b->c0, &b->c1);
   fp2_mul(&n1, &x, &y);
   fp2_sub2(&n1, &n1, &t0, &t1);
   fp2_ladd(&x, &a->c0, &a->c2);
   fp2_add(&y, &b->c0, &b->c2);
   // The first write to z. By now all parts of a and b have been read, and the two results
   // computed earlier wait in n0 and n1, which is what allows z to be a or b.
   fp2_mul(&z->c2, &x, &y);
   fp2_sub2(&z->c2, &z->c2, &t0, &t2);
   fp2_add(&z->c2, &z->c2, &t1);
   // t2 is changed in place here, so this must come after its plain value has been subtracted from
   // both cross terms above.
   fp2_mul_nr(&t2, &t2);
   fp2_add(&z->c1, &n1, &t2);
   z->c0 = n0;
}

// Squares with three squarings and two products. The v^2 coefficient a1^2 + 2*a0*a2 is found
// without its own products, as s1 + s2 + s3 - s0 - s4. For a = (1, 2, 3) that is 4 + 4 + 12 - 1 -
// 9 = 10, which equals 4 + 2 * 1 * 3.
void fp6_sqr(fp6* z, const fp6* a) {
   fp2 s0(no_init), s1(no_init), s2(no_init), s3(no_init), s4(no_init);
   fp2_sqr(&s0, &a->c0);
   fp2_mul(&s1, &a->c0, &a->c1);
   fp2_dbl(&s1, &s1);
   fp2_sub(&s2, &a->c0, &a->c1);
   fp2_add(&s2, &s2, &a->c2);
   fp2_sqr(&s2, &s2);
   fp2_mul(&s3, &a->c1, &a->c2);
   fp2_dbl(&s3, &s3);
   fp2_sqr(&s4, &a->c2);
   // All reads of a are finished here, so writing z cannot disturb an operand when z is a. The
   // steps below still need s3 and s4 unscaled until c2 is complete.
   fp2_add(&z->c2, &s1, &s2);
   fp2_add(&z->c2, &z->c2, &s3);
   fp2_sub2(&z->c2, &z->c2, &s0, &s4);
   fp2_mul_nr(&s3, &s3);
   fp2_add(&z->c0, &s0, &s3);
   fp2_mul_nr(&s4, &s4);
   fp2_add(&z->c1, &s1, &s4);
}

// z = a * (b0 + b1 v).
void fp6_mul_01(fp6* z, const fp6* a, const fp2* b0, const fp2* b1) {
   // This is fp6_mul with the third coefficient of b equal to zero: t2 vanishes, two of the sums
   // on b's side reduce to a single coefficient, and five products are enough.
   fp2 t0(no_init), t1(no_init), x(no_init), y(no_init), n0(no_init), n1(no_init);
   fp2_mul(&t0, &a->c0, b0);
   fp2_mul(&t1, &a->c1, b1);
   fp2_ladd(&x, &a->c1, &a->c2);
   fp2_mul(&n0, &x, b1);
   fp2_sub(&n0, &n0, &t1);
   fp2_mul_nr(&n0, &n0);
   fp2_add(&n0, &n0, &t0);
   fp2_ladd(&x, &a->c0, &a->c1);
   fp2_add(&y, b0, b1);
   fp2_mul(&n1, &x, &y);
   fp2_sub2(&n1, &n1, &t0, &t1);
   fp2_ladd(&x, &a->c0, &a->c2);
   // (a0 + a2) * b0 less t0 leaves a2*b0, and adding t1 = a1*b1 completes the v^2 coefficient.
   fp2_mul(&z->c2, &x, b0);
   fp2_sub(&z->c2, &z->c2, &t0);
   fp2_add(&z->c2, &z->c2, &t1);
   z->c1 = n1;
   z->c0 = n0;
}

// z = a * (b1 v).
void fp6_mul_1(fp6* z, const fp6* a, const fp2* b1) {
   fp2 t(no_init);
   // The order matters when z is a: the product from c2 is saved first, then c2 is overwritten
   // from c1, and c1 from c0. Each source is therefore read before its slot is replaced.
   fp2_mul(&t, &a->c2, b1);
   fp2_mul(&z->c2, &a->c1, b1);
   fp2_mul(&z->c1, &a->c0, b1);
   fp2_mul_nr(&z->c0, &t);
}

// Karatsuba over fp6 with three products instead of four. The halves combine as c0 = a0*b0 +
// v*a1*b1 and c1 = a0*b1 + a1*b0, and both inputs are fully read before z changes.
void fp12_mul(fp12* z, const fp12* a, const fp12* b) {
   fp6 aa(no_init), bb(no_init), x(no_init), y(no_init);
   fp6_mul(&aa, &a->c0, &b->c0);
   fp6_mul(&bb, &a->c1, &b->c1);
   fp6_add(&x, &a->c0, &a->c1);
   fp6_add(&y, &b->c0, &b->c1);
   fp6_mul(&z->c1, &x, &y);
   fp6_sub2(&z->c1, &z->c1, &aa, &bb);
   // bb is scaled by v because w^2 = v. It has to happen after the unscaled bb was subtracted from
   // the middle term.
   fp6_mul_nr(&bb, &bb);
   fp6_add(&z->c0, &aa, &bb);
}

// Squares with two fp6 products: (a0 + a1)*(a0 + v*a1) - ab - v*ab leaves a0^2 + v*a1^2, and the w
// half is 2*ab. Checked with plain numbers a0 = 2, a1 = 3, v = 5: 5 * 17 - 6 - 30 = 49 = 4 + 5 *
// 9.
void fp12_sqr(fp12* z, const fp12* a) {
   fp6 ab(no_init), x(no_init), y(no_init);
   fp6_mul(&ab, &a->c0, &a->c1);
   fp6_add(&x, &a->c0, &a->c1);
   fp6_mul_nr(&y, &a->c1);
   fp6_add(&y, &y, &a->c0);
   fp6_mul(&x, &x, &y);
   fp6_mul_nr(&y, &ab);
   fp6_sub2(&z->c0, &x, &ab, &y);
   fp2_dbl(&z->c1.c0, &ab.c0);
   fp2_dbl(&z->c1.c1, &ab.c1);
   fp2_dbl(&z->c1.c2, &ab.c2);
}

// (r0, r1) = (a + b w)^2 in Fp4 = Fp2[w]/(w^2 - (1 + u)).
void fp4_sqr(fp2* r0, fp2* r1, const fp2* a, const fp2* b) {
   fp2 t0(no_init), t1(no_init), t2(no_init);
   fp2_sqr(&t0, a);
   fp2_sqr(&t1, b);
   fp2_add(&t2, a, b);
   fp2_sqr(&t2, &t2);
   // (a + b)^2 - a^2 - b^2 gives 2ab with a squaring in place of a product. It uses t1 before the
   // next line scales it by 1 + u for r0.
   fp2_sub2(r1, &t2, &t0, &t1);
   fp2_mul_nr(&t1, &t1);
   fp2_add(r0, &t1, &t0);
}

} // namespace

// ---------------------------------------------------------------------------------------- fp

std::optional<fp> fp::fromBytesBE(std::span<const uint8_t, 48> in, conv_opt opt) {
   // With validate off, a value of p or more is let through to the next step, so callers that skip
   // the check take on the range precondition themselves.
   fp r(scalar::fromBytesBE<6>(in));
   // The range check comes before the conversion because it must see the integer that was read; a
   // Montgomery product would reduce it and hide an input of p or more.
   if (opt.validate && !r.isValid()) return std::nullopt;
   if (opt.into_mont) r = r.toMont();
   return r;
}

std::optional<fp> fp::fromBytesLE(std::span<const uint8_t, 48> in, conv_opt opt) {
   fp r(scalar::fromBytesLE<6>(in));
   if (opt.validate && !r.isValid()) return std::nullopt;
   if (opt.into_mont) r = r.toMont();
   return r;
}

void fp::toBytesBE(std::span<uint8_t, 48> out, from_mont fm) const {
   // With conversion turned off, the stored limbs are written as they are, so the bytes represent
   // the Montgomery form and need into_mont off when read back.
   const fp t = fm == from_mont::yes ? fromMont() : *this;
   // Limb 0 is the least significant and lands in the last eight bytes: i = 0, k = 0 writes the
   // top byte of d[0] to out[40].
   for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 8; ++k) out[8 * (5 - i) + k] = static_cast<uint8_t>(t.d[i] >> (56 - 8 * k));
}

void fp::toBytesLE(std::span<uint8_t, 48> out, from_mont fm) const {
   const fp t = fm == from_mont::yes ? fromMont() : *this;
   for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 8; ++k) out[8 * i + k] = static_cast<uint8_t>(t.d[i] >> (8 * k));
}

std::array<uint8_t, 48> fp::toBytesBE(from_mont fm) const {
   std::array<uint8_t, 48> out{};
   toBytesBE(std::span<uint8_t, 48>(out), fm);
   return out;
}

std::array<uint8_t, 48> fp::toBytesLE(from_mont fm) const {
   std::array<uint8_t, 48> out{};
   toBytesLE(std::span<uint8_t, 48>(out), fm);
   return out;
}

fp fp::one() { return R1; }
bool fp::isValid() const { return limbs_less(d, MODULUS.d); }
bool fp::isOne() const { return d == R1.d; }

// True when the ordinary integer is even, so zero gives true. The conversion is required because
// the parity of the Montgomery form says nothing about the parity of the value.
bool fp::sign() const { return (fromMont().d[0] & 1) == 0; }

// True when the value is strictly above (p - 1)/2. For a nonzero x this holds for exactly one of x
// and p - x, and it is false for zero.
bool fp::isLexicographicallyLargest() const { return limbs_less(pMinus1Over2, fromMont().d); }

// Euler's criterion: a nonzero square raised to (p - 1)/2 gives one and a non-square gives minus
// one. Zero also returns true, since its power is zero and not one.
bool fp::isQuadraticNonResidue() const { return !exp(pMinus1Over2).isOne(); }

fp fp::add(const fp& o) const {
   fp r;
   _add(&r, this, &o);
   return r;
}
// The assigning forms pass this as both source and destination, so the limb routines have to
// tolerate a result that overlaps their operands.
void fp::addAssign(const fp& o) { _add(this, this, &o); }
fp fp::dbl() const {
   fp r;
   _double(&r, this);
   return r;
}
void fp::doubleAssign() { _double(this, this); }
fp fp::subtract(const fp& o) const {
   fp r;
   _subtract(&r, this, &o);
   return r;
}
void fp::subtractAssign(const fp& o) { _subtract(this, this, &o); }
fp fp::negate() const {
   fp r;
   _negate(&r, this);
   return r;
}
fp fp::multiply(const fp& o) const {
   fp r;
   _multiply(&r, this, &o);
   return r;
}
void fp::multiplyAssign(const fp& o) { _multiply(this, this, &o); }
fp fp::square() const {
   fp r;
   _square(&r, this);
   return r;
}
void fp::squareAssign() { _square(this, this); }
fp fp::toMont() const {
   fp r;
   _multiply(&r, this, &R2);
   return r;
}
fp fp::fromMont() const {
   // A plain 1, deliberately not R1. Multiplying by it leaves just the division by 2^384 that each
   // Montgomery product performs, which strips the extra factor.
   const fp unit(std::array<uint64_t, 6>{1, 0, 0, 0, 0, 0});
   fp r;
   _multiply(&r, this, &unit);
   return r;
}
fp fp::phi() const {
   fp r;
   _multiply(&r, this, &glvPhi1);
   return r;
}

// Shifts the six limbs right by one and puts the low bit of b in as the new bit 383. The bit
// leaving each limb enters the top of the one below: with d[1] = 1 and the other limbs zero, d[0]
// becomes 2^63.
void fp::div2(const uint64_t& b) {
   for (int i = 0; i < 5; ++i) d[i] = (d[i] >> 1) | (d[i + 1] << 63);
   d[5] = (d[5] >> 1) | (b << 63);
}

// Shifts left by one and returns the bit pushed out of the top limb. Limbs are handled from the
// top down so that each still sees the old value of its lower neighbour.
uint64_t fp::mul2() {
   const uint64_t out = d[5] >> 63;
   for (int i = 5; i > 0; --i) d[i] = (d[i] << 1) | (d[i - 1] >> 63);
   d[0] <<= 1;
   return out;
}

// Kaliski's almost-inverse. The loop works on plain integers and yields the inverse times 2^k,
// with k the number of steps, and the Montgomery products at the end replace that power with the
// right one. Zero has no inverse and maps to zero, which the fp2, fp6 and fp12 inverses inherit.
fp fp::inverse() const {
   if (isZero()) return zero();
   fp u = MODULUS;
   fp v = *this;
   fp s(std::array<uint64_t, 6>{1, 0, 0, 0, 0, 0});
   fp r;
   int k = 0;
   // Each pass halves u or v and doubles s or r, so u*s + v*r stays equal to p; it starts as p * 1
   // + a * 0. The subtractions leave even numbers because both operands are odd in those branches,
   // which makes the halving exact.
   for (;;) {
      if (u.isEven()) {
         u.div2(0);
         s.mul2();
      } else if (v.isEven()) {
         v.div2(0);
         r.mul2();
      } else if (limbs_less(v.d, u.d)) {
         _lsubtract(&u, &u, &v);
         u.div2(0);
         _ladd(&r, &r, &s);
         s.mul2();
      } else {
         // Equal u and v also come here, so v reaches zero and ends the loop while u is left
         // holding the common divisor 1.
         _lsubtract(&v, &v, &u);
         v.div2(0);
         _ladd(&s, &s, &r);
         r.mul2();
      }
      ++k;
      // An upper bound on the loop. A nonzero value below the 381-bit modulus finishes within 2 *
      // 381 = 762 steps, so it does not reach this exit.
      if (k == 768) return zero();
      if (v.isZero()) break;
   }
   // r is below 2p after the final doubling, so one subtraction is enough to reduce it. It then
   // holds the negated inverse times 2^k, and taking it from p corrects the sign.
   if (!limbs_less(r.d, MODULUS.d)) _lsubtract(&r, &r, &MODULUS);
   _lsubtract(&u, &MODULUS, &r);
   // An extra product by R2 adds a factor of 2^384, and k is raised to match. This keeps the
   // exponent 768 - k below 384, so the power of two computed next fits in the six limbs.
   if (k <= 384) {
      _multiply(&u, &u, &R2);
      k += 384;
   }
   _multiply(&u, &u, &R2);
   fp t;
   // The remaining power of two brings the result to the inverse times 2^384. For k = 500 the
   // exponent is 268, which sets bit 12 of limb 4.
   const int bit = 768 - k;
   t.d[static_cast<size_t>(bit / 64)] = uint64_t{1} << (bit % 64);
   _multiply(&u, &u, &t);
   return u;
}

bool fp::sqrt(fp& out) const {
   // A copy is taken because out may be the same object as this, and the original value is needed
   // for the check at the end.
   const fp a = *this;
   // As p leaves remainder 3 modulo 4, a^((p + 1)/4) is a root whenever a has one. For a
   // non-square its square is -a, so the comparison fails; out has been written in that case too.
   out = a.exp(pPlus1Over4);
   fp sq;
   _multiply(&sq, &out, &out);
   return sq.d == a.d;
}

// Reduces an integer of up to eight limbs modulo p by long division and returns it in Montgomery
// form. The input is a plain integer, least significant limb first.
template <size_t N>
fp fp::modPrime(const std::array<uint64_t, N>& x) {
   static_assert(N >= 1 && N <= 8);
   uint64_t a[9] = {};
   uint64_t b[9] = {};
   uint64_t q[9] = {};
   uint64_t r[9] = {};
   std::copy(x.begin(), x.end(), a);
   std::copy(MODULUS.d.begin(), MODULUS.d.end(), b);
   // The dividend length is at least that of the six-limb modulus. A four-limb input is passed as
   // six limbs, with the zero-filled buffer supplying the upper two.
   const int sa = N < 6 ? 6 : static_cast<int>(N);
   bn_divn_low(q, r, a, sa, b, 6);
   fp rem(std::array<uint64_t, 6>{r[0], r[1], r[2], r[3], r[4], r[5]});
   return rem.toMont();
}

// The template body lives in this source file, so a size is usable from other translation units
// through an explicit instantiation here. A new input width needs its own line.
template fp fp::modPrime<4>(const std::array<uint64_t, 4>&);
template fp fp::modPrime<6>(const std::array<uint64_t, 6>&);
template fp fp::modPrime<8>(const std::array<uint64_t, 8>&);

// --------------------------------------------------------------------------------------- fp2

std::optional<fp2> fp2::fromBytesBE(std::span<const uint8_t, 96> in, conv_opt opt) {
   // Big-endian order puts c1 first, so the 96 bytes read as one number with c1 as the high half.
   // The little-endian form is the exact byte reversal, with c0 first.
   auto c1 = fp::fromBytesBE(in.subspan<0, 48>(), opt);
   auto c0 = fp::fromBytesBE(in.subspan<48, 48>(), opt);
   if (!c0 || !c1) return std::nullopt;
   return fp2({*c0, *c1});
}

std::optional<fp2> fp2::fromBytesLE(std::span<const uint8_t, 96> in, conv_opt opt) {
   auto c0 = fp::fromBytesLE(in.subspan<0, 48>(), opt);
   auto c1 = fp::fromBytesLE(in.subspan<48, 48>(), opt);
   if (!c0 || !c1) return std::nullopt;
   return fp2({*c0, *c1});
}

void fp2::toBytesBE(std::span<uint8_t, 96> out, from_mont fm) const {
   c1.toBytesBE(out.subspan<0, 48>(), fm);
   c0.toBytesBE(out.subspan<48, 48>(), fm);
}

void fp2::toBytesLE(std::span<uint8_t, 96> out, from_mont fm) const {
   c0.toBytesLE(out.subspan<0, 48>(), fm);
   c1.toBytesLE(out.subspan<48, 48>(), fm);
}

std::array<uint8_t, 96> fp2::toBytesBE(from_mont fm) const {
   std::array<uint8_t, 96> out{};
   toBytesBE(std::span<uint8_t, 96>(out), fm);
   return out;
}

std::array<uint8_t, 96> fp2::toBytesLE(from_mont fm) const {
   std::array<uint8_t, 96> out{};
   toBytesLE(std::span<uint8_t, 96>(out), fm);
   return out;
}

fp2 fp2::one() { return fp2({fp::R1, fp()}); }

bool fp2::sign() const {
   // c1 decides when c0 is zero, so that x and -x can still be told apart for values that are
   // multiples of u.
   const fp& chosen = c0.isZero() ? c1 : c0;
   return chosen.sign();
}

bool fp2::isLexicographicallyLargest() const {
   // c1 is the more significant part. A nonzero c1 settles the answer alone, and c0 is consulted
   // when c1 is zero.
   if (c1.isLexicographicallyLargest()) return true;
   if (!c1.isZero()) return false;
   return c0.isLexicographicallyLargest();
}

// An fp2 element is a square exactly when its norm c0^2 + c1^2 is a square in fp, so one fp
// exponentiation decides it. As in fp, zero returns true.
bool fp2::isQuadraticNonResidue() const {
   fp n0, n1;
   _square(&n0, &c0);
   _square(&n1, &c1);
   _add(&n0, &n0, &n1);
   return !n0.exp(fp::pMinus1Over2).isOne();
}


fp2 fp2::multiply(const fp2& o) const {
   fp2 r = *this;
   r.multiplyAssign(o);
   return r;
}

fp2 fp2::square() const {
   fp2 r = *this;
   r.squareAssign();
   return r;
}


// Multiplies by 4 + 4u using doublings and additions instead of a full product: 4*(c0 - c1) +
// 4*(c0 + c1)*u. The input 1 gives (4, 4), and u gives (-4, 4).
fp2 fp2::mulByB() const {
   fp t0, t1;
   _double(&t0, &c0);
   _double(&t0, &t0);
   _double(&t1, &c1);
   _double(&t1, &t1);
   fp2 r;
   _subtract(&r.c0, &t0, &t1);
   _add(&r.c1, &t0, &t1);
   return r;
}

fp2 fp2::mulByFq(const fp& f) const {
   fp2 r;
   _multiply(&r.c0, &c0, &f);
   _multiply(&r.c1, &c1, &f);
   return r;
}

// Divides the conjugate c0 - c1*u by the norm c0^2 + c1^2, so a single fp inversion is needed. The
// norm is zero just for the zero element, because -1 is not a square in fp.
fp2 fp2::inverse() const {
   fp n0, n1;
   _square(&n0, &c0);
   _square(&n1, &c1);
   _add(&n0, &n0, &n1);
   const fp ni = n0.inverse();
   fp2 r;
   _multiply(&r.c0, &c0, &ni);
   fp t;
   _multiply(&t, &c1, &ni);
   _negate(&r.c1, &t);
   return r;
}

// Raising to the p-th power turns u into -u, so an odd power conjugates and an even power changes
// nothing.
fp2 fp2::frobeniusMap(const uint64_t& power) const { return (power & 1) ? conjugate() : *this; }
void fp2::frobeniusMapAssign(const uint64_t& power) {
   if (power & 1) _negate(&c1, &c1);
}

// Root for p = 3 mod 4: a1 = a^((p - 3)/4), which gives alpha = a^((p - 1)/2) and the candidate x0
// = a^((p + 1)/4) from one exponentiation. The copy of a keeps the input intact if out is this
// object.
bool fp2::sqrt(fp2& out) const {
   const fp2 a = *this;
   const fp2 a1 = a.exp(fp::pMinus3Over4);
   const fp2 alpha = a1.square().multiply(a);
   const fp2 x0 = a1.multiply(a);
   // Here x0^2 = alpha*a = -a, so u*x0 is a root, and multiplying by u turns (c0, c1) into (-c1,
   // c0). No final check is needed in this branch, and the general formula would fail because 1 +
   // alpha is zero.
   if (alpha.equal(negativeOne2)) {
      fp2 r;
      _negate(&r.c0, &x0.c1);
      r.c1 = x0.c0;
      out = r;
      return true;
   }
   fp2 alpha1 = alpha;
   _add(&alpha1.c0, &alpha1.c0, &fp::R1);
   const fp2 b = alpha1.exp(fp::pMinus1Over2);
   out = b.multiply(x0);
   // Squaring the candidate is what detects inputs without a root. On a false result out holds a
   // value that is not a root.
   return out.square().equal(a);
}

// --------------------------------------------------------------------------------------- fp6

std::optional<fp6> fp6::fromBytesLE(std::span<const uint8_t, 288> in, conv_opt opt) {
   auto a = fp2::fromBytesLE(in.subspan<0, 96>(), opt);
   auto b = fp2::fromBytesLE(in.subspan<96, 96>(), opt);
   auto c = fp2::fromBytesLE(in.subspan<192, 96>(), opt);
   if (!a || !b || !c) return std::nullopt;
   return fp6({*a, *b, *c});
}

std::optional<fp6> fp6::fromBytesBE(std::span<const uint8_t, 288> in, conv_opt opt) {
   // Big-endian layouts store the highest coefficient first at each level, so fp6 and fp12 nest
   // the fp2 order. All parts are parsed before any is checked, and one failing part rejects the
   // whole input.
   auto c2 = fp2::fromBytesBE(in.subspan<0, 96>(), opt);
   auto c1 = fp2::fromBytesBE(in.subspan<96, 96>(), opt);
   auto c0 = fp2::fromBytesBE(in.subspan<192, 96>(), opt);
   if (!c0 || !c1 || !c2) return std::nullopt;
   return fp6({*c0, *c1, *c2});
}

void fp6::toBytesLE(std::span<uint8_t, 288> out, from_mont fm) const {
   c0.toBytesLE(out.subspan<0, 96>(), fm);
   c1.toBytesLE(out.subspan<96, 96>(), fm);
   c2.toBytesLE(out.subspan<192, 96>(), fm);
}

void fp6::toBytesBE(std::span<uint8_t, 288> out, from_mont fm) const {
   c2.toBytesBE(out.subspan<0, 96>(), fm);
   c1.toBytesBE(out.subspan<96, 96>(), fm);
   c0.toBytesBE(out.subspan<192, 96>(), fm);
}

std::array<uint8_t, 288> fp6::toBytesLE(from_mont fm) const {
   std::array<uint8_t, 288> out{};
   toBytesLE(std::span<uint8_t, 288>(out), fm);
   return out;
}

std::array<uint8_t, 288> fp6::toBytesBE(from_mont fm) const {
   std::array<uint8_t, 288> out{};
   toBytesBE(std::span<uint8_t, 288>(out), fm);
   return out;
}

fp6 fp6::one() { return fp6({fp2::one(), fp2(), fp2()}); }

fp6 fp6::add(const fp6& o) const {
   fp6 r = *this;
   r.addAssign(o);
   return r;
}
void fp6::addAssign(const fp6& o) {
   c0.addAssign(o.c0);
   c1.addAssign(o.c1);
   c2.addAssign(o.c2);
}
fp6 fp6::subtract(const fp6& o) const {
   fp6 r = *this;
   r.subtractAssign(o);
   return r;
}
void fp6::subtractAssign(const fp6& o) {
   c0.subtractAssign(o.c0);
   c1.subtractAssign(o.c1);
   c2.subtractAssign(o.c2);
}
fp6 fp6::dbl() const {
   fp6 r = *this;
   r.doubleAssign();
   return r;
}
void fp6::doubleAssign() {
   c0.doubleAssign();
   c1.doubleAssign();
   c2.doubleAssign();
}
fp6 fp6::negate() const { return fp6({c0.negate(), c1.negate(), c2.negate()}); }

// Destination and operand overlap here, and b may be this object as well; fp6_mul allows both by
// writing its result after its last read.
void fp6::multiplyAssign(const fp6& b) { fp6_mul(this, this, &b); }
fp6 fp6::multiply(const fp6& o) const {
   fp6 r = *this;
   r.multiplyAssign(o);
   return r;
}

void fp6::squareAssign() { fp6_sqr(this, this); }
fp6 fp6::square() const {
   fp6 r = *this;
   r.squareAssign();
   return r;
}

void fp6::mulBy01Assign(const fp2& b0, const fp2& b1) { fp6_mul_01(this, this, &b0, &b1); }
fp6 fp6::mulBy01(const fp2& b0, const fp2& b1) const {
   fp6 r = *this;
   r.mulBy01Assign(b0, b1);
   return r;
}

fp6 fp6::mulBy1(const fp2& b1) const {
   fp6 r;
   fp6_mul_1(&r, this, &b1);
   return r;
}

// The factor is v, the element whose square root w builds fp12, and not the fp2 value 1 + u. The
// coefficients move up one place and c2 wraps round multiplied by 1 + u.
fp6 fp6::mulByNonResidue() const { return fp6({c2.mulByNonResidue(), c0, c1}); }

fp6 fp6::mulByBaseField(const fp2& b) const { return fp6({c0.multiply(b), c1.multiply(b), c2.multiply(b)}); }

// Finds a, b, c such that (a + b*v + c*v^2) times this element is the fp2 value f: the v and v^2
// terms cancel. Dividing the three by f then costs one fp2 inversion.
fp6 fp6::inverse() const {
   const fp2 a = c0.square().subtract(c1.multiply(c2).mulByNonResidue());
   const fp2 b = c2.square().mulByNonResidue().subtract(c0.multiply(c1));
   const fp2 c = c1.square().subtract(c0.multiply(c2));
   const fp2 f = c2.multiply(b).add(c1.multiply(c)).mulByNonResidue().add(c0.multiply(a));
   const fp2 g = f.inverse();
   return fp6({a.multiply(g), b.multiply(g), c.multiply(g)});
}

// Raises to p^power. The coefficients are mapped in fp2 first, and then the changes in v and v^2
// are applied as constant factors, since v^(p^m) is a constant multiple of v.
void fp6::frobeniusMapAssign(const uint64_t& power) {
   c0.frobeniusMapAssign(power);
   c1.frobeniusMapAssign(power);
   c2.frobeniusMapAssign(power);
   // The factors repeat with period 6. The fp2 step above depends on parity alone, and 6 is even,
   // so a power of 6 changes nothing at all.
   const uint64_t m = power % 6;
   if (m == 0) return;
   // For m = 3 the factors are u and -1. Multiplying by u swaps the two parts of c1 with one
   // negation, so both fp2 products are saved.
   if (m == 3) {
      fp2 t;
      _negate(&t.c0, &c1.c1);
      t.c1 = c1.c0;
      c1 = t;
      c2 = c2.negate();
      return;
   }
   c1.multiplyAssign(frobeniusCoeffs61[m]);
   c2.multiplyAssign(frobeniusCoeffs62[m]);
}
fp6 fp6::frobeniusMap(const uint64_t& power) const {
   fp6 r = *this;
   r.frobeniusMapAssign(power);
   return r;
}

// -------------------------------------------------------------------------------------- fp12

std::optional<fp12> fp12::fromBytesLE(std::span<const uint8_t, 576> in, conv_opt opt) {
   auto a = fp6::fromBytesLE(in.subspan<0, 288>(), opt);
   auto b = fp6::fromBytesLE(in.subspan<288, 288>(), opt);
   if (!a || !b) return std::nullopt;
   return fp12({*a, *b});
}

std::optional<fp12> fp12::fromBytesBE(std::span<const uint8_t, 576> in, conv_opt opt) {
   auto c1 = fp6::fromBytesBE(in.subspan<0, 288>(), opt);
   auto c0 = fp6::fromBytesBE(in.subspan<288, 288>(), opt);
   if (!c0 || !c1) return std::nullopt;
   return fp12({*c0, *c1});
}

void fp12::toBytesLE(std::span<uint8_t, 576> out, from_mont fm) const {
   c0.toBytesLE(out.subspan<0, 288>(), fm);
   c1.toBytesLE(out.subspan<288, 288>(), fm);
}

void fp12::toBytesBE(std::span<uint8_t, 576> out, from_mont fm) const {
   c1.toBytesBE(out.subspan<0, 288>(), fm);
   c0.toBytesBE(out.subspan<288, 288>(), fm);
}

std::array<uint8_t, 576> fp12::toBytesLE(from_mont fm) const {
   std::array<uint8_t, 576> out{};
   toBytesLE(std::span<uint8_t, 576>(out), fm);
   return out;
}

std::array<uint8_t, 576> fp12::toBytesBE(from_mont fm) const {
   std::array<uint8_t, 576> out{};
   toBytesBE(std::span<uint8_t, 576>(out), fm);
   return out;
}

fp12 fp12::one() { return fp12({fp6::one(), fp6()}); }

fp12 fp12::add(const fp12& o) const {
   fp12 r = *this;
   r.addAssign(o);
   return r;
}
void fp12::addAssign(const fp12& o) {
   c0.addAssign(o.c0);
   c1.addAssign(o.c1);
}
fp12 fp12::subtract(const fp12& o) const {
   fp12 r = *this;
   r.subtractAssign(o);
   return r;
}
void fp12::subtractAssign(const fp12& o) {
   c0.subtractAssign(o.c0);
   c1.subtractAssign(o.c1);
}
fp12 fp12::dbl() const {
   fp12 r = *this;
   r.doubleAssign();
   return r;
}
void fp12::doubleAssign() {
   c0.doubleAssign();
   c1.doubleAssign();
}
fp12 fp12::negate() const { return fp12({c0.negate(), c1.negate()}); }
// Replaces w with -w, which is the same map as frobeniusMap(6). For an element of the cyclotomic
// subgroup the result is also its inverse.
fp12 fp12::conjugate() const { return fp12({c0, c1.negate()}); }

void fp12::multiplyAssign(const fp12& b) { fp12_mul(this, this, &b); }
fp12 fp12::multiply(const fp12& o) const {
   fp12 r = *this;
   r.multiplyAssign(o);
   return r;
}

void fp12::squareAssign() { fp12_sqr(this, this); }
fp12 fp12::square() const {
   fp12 r = *this;
   r.squareAssign();
   return r;
}

std::array<fp2, 2> fp12::fp4Square(const fp2& a, const fp2& b) {
   std::array<fp2, 2> r;
   fp4_sqr(&r[0], &r[1], &a, &b);
   return r;
}

// cyclotomicSquareAssign hands the first fp of an fp12 and of an fp2 array to a routine that
// processes twelve values in a row, so padding in these types would break it.
static_assert(sizeof(fp12) == 12 * sizeof(fp) && sizeof(fp2) == 2 * sizeof(fp),
              "fp12 and fp2 arrays are consecutive base-field values");

// Granger-Scott squaring by way of three fp4 squarings, cheaper than squareAssign. The formula
// holds for elements of the cyclotomic subgroup; for other inputs it does not give the square.
void fp12::cyclotomicSquareAssign() {
   // The square parts in the order of the coefficients they update: c0.c0, c0.c1, c0.c2 become
   // 3s - 2c, and c1.c0, c1.c1, c1.c2 become 3s + 2c, all twelve values in one routine.
   fp2 s[6] = {fp2(no_init), fp2(no_init), fp2(no_init), fp2(no_init), fp2(no_init), fp2(no_init)};
   // Each call squares one pair of coefficients and files the two results under the slots they
   // will update. The squares go to s first because the combining step still needs the old
   // coefficients.
   fp4_sqr(&s[0], &s[4], &c0.c0, &c1.c1);
   fp4_sqr(&s[1], &s[5], &c1.c0, &c0.c2);
   fp4_sqr(&s[2], &s[3], &c0.c1, &c1.c2);
   // The third pair's cross term updates c1.c0, where its power of w has wrapped past v^3, hence
   // the factor 1 + u.
   fp2_mul_nr(&s[3], &s[3]);
   BLS_COUNT_KERNEL(cyclotomic_combine);
   _cyclotomic_combine(&c0.c0.c0, &s[0].c0);
}
fp12 fp12::cyclotomicSquare() const {
   fp12 r = *this;
   r.cyclotomicSquareAssign();
   return r;
}

// Uses (c0 + c1*w)*(c0 - c1*w) = c0^2 - v*c1^2, which lies in fp6, so the work comes down to one
// fp6 inversion followed by two products with the conjugate.
fp12 fp12::inverse() const {
   const fp6 d = c0.square().subtract(c1.square().mulByNonResidue());
   const fp6 e = d.inverse();
   return fp12({c0.multiply(e), e.multiply(c1).negate()});
}

// Multiplies by the sparse element (b0 + b1*v) + b4*v*w, whose other three fp2 coefficients are
// zero. Karatsuba on the sparse kernels takes 5 + 3 + 5 = 13 fp2 products, against 18 for
// fp12_mul.
void fp12::mulBy014Assign(const fp2& b0, const fp2& b1, const fp2& b4) {
   fp6 aa(no_init), bb(no_init), t(no_init);
   fp2 b14(no_init);
   fp6_mul_01(&aa, &c0, &b0, &b1);
   fp6_mul_1(&bb, &c1, &b4);
   // The sum of the halves must be formed before c1 and c0 are overwritten below. The matching sum
   // for the sparse operand is b0 + (b1 + b4)*v, which has the same two-term shape.
   fp6_add(&t, &c1, &c0);
   fp2_add(&b14, &b1, &b4);
   fp6_mul_01(&t, &t, &b0, &b14);
   fp6_sub2(&c1, &t, &aa, &bb);
   fp6_mul_nr(&bb, &bb);
   fp6_add(&c0, &bb, &aa);
}

void fp12::frobeniusMapAssign(const uint64_t& power) {
   // The map has order 12, and 12 is a multiple of both 6 and 2, so the reduced power also selects
   // the right case in fp6 and fp2.
   const uint64_t k = power % 12;
   c0.frobeniusMapAssign(k);
   c1.frobeniusMapAssign(k);
   if (k == 0) return;
   // At k = 6 the fp6 halves are unchanged and the factor for w is minus one, so a negation
   // replaces three fp2 products.
   if (k == 6) {
      c1 = c1.negate();
      return;
   }
   c1 = c1.mulByBaseField(frobeniusCoeffs12[k]);
}
fp12 fp12::frobeniusMap(const uint64_t& power) const {
   fp12 r = *this;
   r.frobeniusMapAssign(power);
   return r;
}

// Tests whether this element raised to the subgroup order Q is one. The exponentiation is
// square-and-multiply from the top bit down: zero fails the test, and one itself passes.
bool fp12::isGtValid() const {
   fp12 acc = one();
   for (int n = 254; n >= 0; --n) {
      // The general squaring is needed because the input has not been shown to lie in the
      // cyclotomic subgroup, which cyclotomicSquare requires.
      acc = acc.square();
      if ((fp::Q[static_cast<size_t>(n / 64)] >> (n % 64)) & 1) acc.multiplyAssign(*this);
   }
   return acc.isOne();
}

} // namespace bls12_381
