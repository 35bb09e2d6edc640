// Base-field kernels, the two Montgomery routines and their load-time choice.
#include "test_util.hpp"
#include "../../libjx/tests/verdict_marks.hpp"

#include <cstring>

// The environment array that the process-level selection test scans.
extern char** environ;

using namespace bls_test;

namespace {

const fp P = fp::MODULUS;
// The raw constants are plain integers in the limbs, not Montgomery forms. P_MINUS_1 is the
// largest reduced value, doubling HALF_P_PLUS_1 just passes p, and TWO_P_MINUS_2 is the largest
// sum of two reduced values.
const fp P_MINUS_1(limbs_from_hex("1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaaa"));
const fp HALF_P_PLUS_1(limbs_from_hex("d0088f51cbff34d258dd3db21a5d66bb23ba5c279c2895fb39869507b587b120f55ffff58a9ffffdcff7fffffffd556"));
const fp TWO_P_MINUS_2(limbs_from_hex("340223d472ffcd3496374f6c869759aec8ee9709e70a257ece61a541ed61ec483d57fffd62a7ffff73fdffffffff5554"));
const fp RAW0;
const fp RAW1(std::array<uint64_t, 6>{1, 0, 0, 0, 0, 0});
const fp RAW2(std::array<uint64_t, 6>{2, 0, 0, 0, 0, 0});
const fp ALL_ONES(std::array<uint64_t, 6>{~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL});

// Reference for the Montgomery product: z*R must equal x*y modulo p, both reduced by long division.
std::array<uint64_t, 6> mod_p(const uint64_t* value, int limbs) {
   uint64_t a[16] = {}, b[16] = {}, q[16] = {}, r[16] = {};
   std::copy(value, value + limbs, a);
   std::copy(P.d.begin(), P.d.end(), b);
   bn_divn_low(q, r, a, limbs, b, 6);
   return {r[0], r[1], r[2], r[3], r[4], r[5]};
}

// Recomputes the check with schoolbook multiplication, independently of the routines under test.
// It also demands that z is below p, so a result that is right modulo p but not fully reduced
// fails.
bool montgomery_product_is_right(const fp& x, const fp& y, const fp& z) {
   uint64_t prod[12] = {};
   for (int i = 0; i < 6; ++i) {
      uint64_t carry = 0;
      for (int j = 0; j < 6; ++j) {
         // Cannot overflow 128 bits: (2^64-1)^2 plus two further 64-bit maxima is exactly 2^128 -
         // 1.
         const unsigned __int128 t = static_cast<unsigned __int128>(x.d[i]) * y.d[j] + prod[i + j] + carry;
         prod[i + j] = static_cast<uint64_t>(t);
         carry = static_cast<uint64_t>(t >> 64);
      }
      prod[i + 6] = carry;
   }
   uint64_t shifted[12] = {};
   // Storing z six limbs up multiplies it by 2^384, which is R.
   std::copy(z.d.begin(), z.d.end(), shifted + 6);
   return z.isValid() && mod_p(prod, 12) == mod_p(shifted, 12);
}

// Adds p without reduction in about half the cases, to exercise left operands that are not fully
// reduced.
fp below_two_p(rng& r) {
   fp a = r.element();
   if (r.next() & 1) _ladd(&a, &a, &P);
   return a;
}

} // namespace

TEST(kernels, additions_subtractions_and_negations_on_raw_limbs) {
   struct row {
      const char* what;
      void (*op)(fp*, const fp*, const fp*);
      fp x, y, expected;
   };
   // The _ladd and _lsubtract rows expect no reduction: p-1 + p-1 stays 2p-2, and 0 - 1 wraps to
   // all ones. Their reducing counterparts bring the result back below p.
   const row rows[] = {
      {"_add p-1 + 1", _add, P_MINUS_1, RAW1, RAW0},
      {"_add 0 + 0", _add, RAW0, RAW0, RAW0},
      {"_add 1 + 1", _add, RAW1, RAW1, RAW2},
      {"_subtract 0 - 1", _subtract, RAW0, RAW1, P_MINUS_1},
      {"_subtract p-1 - p-1", _subtract, P_MINUS_1, P_MINUS_1, RAW0},
      {"_subtract 2 - 1", _subtract, RAW2, RAW1, RAW1},
      {"_lsubtract 0 - 1", _lsubtract, RAW0, RAW1, ALL_ONES},
      {"_ladd p-1 + p-1", _ladd, P_MINUS_1, P_MINUS_1, TWO_P_MINUS_2},
   };
   for (const auto& r : rows) {
      fp z;
      r.op(&z, &r.x, &r.y);
      EXPECT_TRUE(z.equal(r.expected)) << r.what;
      // The destination may be an operand.
      fp x = r.x;
      r.op(&x, &x, &r.y);
      EXPECT_TRUE(x.equal(r.expected)) << r.what << " in place";
   }
   struct urow {
      const char* what;
      void (*op)(fp*, const fp*);
      fp x, expected;
   };
   // Zero tells the two negations apart: __negate computes p - 0 and leaves p, while _negate
   // returns the reduced 0. Doubling (p+1)/2 gives p+1, which must come back as 1.
   const urow urows[] = {
      {"_double (p+1)/2", _double, HALF_P_PLUS_1, RAW1},
      {"_double 1", _double, RAW1, RAW2},
      {"_ldouble p-1", _ldouble, P_MINUS_1, TWO_P_MINUS_2},
      {"__negate 0", __negate, RAW0, P},
      {"_negate 0", _negate, RAW0, RAW0},
      {"_negate 1", _negate, RAW1, P_MINUS_1},
      {"_negate p-1", _negate, P_MINUS_1, RAW1},
   };
   for (const auto& r : urows) {
      fp z;
      r.op(&z, &r.x);
      EXPECT_TRUE(z.equal(r.expected)) << r.what;
   }
}

TEST(kernels, multiply_converts_in_and_out_of_montgomery_form) {
   fp z;
   // A Montgomery product is x*y/R. Hence R * 1 / R = 1 here, and 1 * R^2 / R = R in the next
   // call; the loop applies both conversions to random elements.
   _multiply(&z, &fp::R1, &RAW1);
   EXPECT_TRUE(z.equal(RAW1)) << "one out of Montgomery form is the integer 1";
   _multiply(&z, &RAW1, &fp::R2);
   EXPECT_TRUE(z.equal(fp::R1)) << "the integer 1 into Montgomery form is R mod p";
   rng r(1);
   for (int i = 0; i < 50; ++i) {
      const fp x = r.element();
      fp m, back;
      _multiply(&m, &x, &fp::R2);
      _multiply(&back, &m, &RAW1);
      EXPECT_TRUE(back.equal(x));
   }
}

TEST(kernels, both_montgomery_routines_give_the_right_product) {
   rng r(2);
   // The fourth case has an unreduced left operand. Even two factors below 2p multiply to less
   // than p*R, because 4p is below 2^384, so such inputs are still within reach of Montgomery
   // reduction.
   std::vector<std::pair<fp, fp>> cases = {{P_MINUS_1, P_MINUS_1}, {RAW0, P_MINUS_1}, {RAW1, RAW1},
                                           {TWO_P_MINUS_2, P_MINUS_1}, {fp::R2, fp::R2}};
   for (int i = 0; i < 300; ++i) cases.emplace_back(below_two_p(r), r.element());
   const bool fast = cpu_supports_bmi2_adx();
   for (const auto& [x, y] : cases) {
      fp a, b, s;
      __multiply(&a, &x, &y);
      EXPECT_TRUE(montgomery_product_is_right(x, y, a));
      // The routine uses instructions that the processor may lack, so it is called only after the
      // check; otherwise the run would end in an illegal instruction.
      if (fast) {
         __mul_ex(&b, &x, &y);
         EXPECT_TRUE(a.equal(b)) << "the BMI2/ADX routine differs from the portable one";
      }
      _multiply(&s, &x, &y);
      EXPECT_TRUE(a.equal(s));
      fp sq, sq2;
      _square(&sq, &x);
      // Squaring is compared with the general product of the same operand, which may itself lie
      // above p.
      __multiply(&sq2, &x, &x);
      EXPECT_TRUE(sq.equal(sq2));
   }
   // Reports the skipped comparison, so that a pass on such a machine is not taken for coverage of
   // both routines.
   if (!fast) jx_test::row_not_run("the BMI2/ADX routine", "this processor has no BMI2/ADX: only the portable routine was checked");
}

TEST(kernels, multiply_allows_the_destination_to_be_an_operand) {
   rng r(3);
   const fp x = r.element();
   const fp y = r.element();
   fp expected;
   __multiply(&expected, &x, &y);
   fp a = x;
   // An early write to the destination would corrupt limbs still to be read. The left operand is
   // overwritten here and the right one in the BMI2/ADX call below.
   __multiply(&a, &a, &y);
   EXPECT_TRUE(a.equal(expected));
   if (cpu_supports_bmi2_adx()) {
      fp b = y;
      __mul_ex(&b, &x, &b);
      EXPECT_TRUE(b.equal(expected));
   }
}

// Passes made-up environments and CPUID values to select_multiply, so each branch is tested
// whatever machine runs it.
TEST(multiply_choice, environment_and_processor_decide) {
   const char* none[] = {"PATH=/usr/bin", nullptr};
   const char* empty_value[] = {"HOME=/root", "BLS_DISABLE_BMI2=", nullptr};
   // The variable's presence counts, not its value, so "=0" disables the fast routine too. The
   // match covers the first 16 characters only, which is why the longer name counts and the one
   // ending in BMI does not.
   const char* zero_value[] = {"BLS_DISABLE_BMI2=0", nullptr};
   const char* no_value[] = {"BLS_DISABLE_BMI2", nullptr};
   const char* longer_name[] = {"BLS_DISABLE_BMI2X=1", nullptr};
   const char* one_short[] = {"BLS_DISABLE_BMI=1", nullptr};
   const char* prefixed[] = {"XBLS_DISABLE_BMI2=1", nullptr};
   // Bits 8 and 19 of EBX stand for BMI2 and ADX. Both are needed for the fast routine.
   const uint32_t both = (1u << 8) | (1u << 19);
   struct row {
      const char* what;
      const char* const* env;
      int32_t max_leaf;
      uint32_t ebx;
      multiply_routine expected;
   };
   const row rows[] = {
      {"capable processor", none, 7, both, multiply_routine::bmi2_adx},
      {"capable processor, null environment", nullptr, 0x20, both | 1u, multiply_routine::bmi2_adx},
      {"disabled with an empty value", empty_value, 7, both, multiply_routine::portable},
      {"disabled with value 0", zero_value, 7, both, multiply_routine::portable},
      {"disabled without a value", no_value, 7, both, multiply_routine::portable},
      {"longer name counts", longer_name, 7, both, multiply_routine::portable},
      {"name one short does not count", one_short, 7, both, multiply_routine::bmi2_adx},
      {"name not at the start does not count", prefixed, 7, both, multiply_routine::bmi2_adx},
      {"BMI2 without ADX", none, 7, 1u << 8, multiply_routine::portable},
      {"ADX without BMI2", none, 7, 1u << 19, multiply_routine::portable},
      {"highest leaf 6", none, 6, both, multiply_routine::portable},
      {"highest leaf negative as signed", none, -1, both, multiply_routine::portable},
   };
   for (const auto& r : rows) EXPECT_EQ(r.expected, select_multiply(r.env, r.max_leaf, r.ebx)) << r.what;
}

TEST(multiply_choice, this_process_follows_its_environment) {
   bool disabled = false;
   // Applies the same 16-character prefix rule to the real environment. The expectation holds only
   // if the variable has not changed since the routine was chosen at load time.
   for (char** e = environ; *e != nullptr; ++e) disabled |= std::strncmp(*e, "BLS_DISABLE_BMI2", 16) == 0;
   const multiply_routine expected =
      (!disabled && cpu_supports_bmi2_adx()) ? multiply_routine::bmi2_adx : multiply_routine::portable;
   EXPECT_EQ(expected, active_multiply());
}

TEST(primitives, add_sub_mul_with_carries) {
   const uint64_t max = ~0ULL;
   struct row {
      uint64_t x, y, c;
      uint64_t sum, carry, diff, borrow;
   };
   // In the first row 5 + (2^64-1) + 1 = 2^64 + 5, so the sum is 5 with a carry; the subtraction 5
   // - 2^64 likewise leaves 5 with a borrow.
   const row rows[] = {
      {5, max, 1, 5, 1, 5, 1},
      {0, 0, 0, 0, 0, 0, 0},
      {max, 1, 0, 0, 1, max - 1, 0},
      {0, 1, 0, 1, 0, max, 1},
      {3, 2, 1, 6, 0, 0, 0},
   };
   for (const auto& r : rows) {
      const auto [s, c] = Add64(r.x, r.y, r.c);
      EXPECT_EQ(r.sum, s);
      EXPECT_EQ(r.carry, c);
      const auto [d, b] = Sub64(r.x, r.y, r.c);
      EXPECT_EQ(r.diff, d);
      EXPECT_EQ(r.borrow, b);
   }
   const auto [lo, hi] = Mul64(max, max);
   EXPECT_EQ(1u, lo);
   EXPECT_EQ(max - 1, hi);
   // Returns only the high word of a*b + c. The low word of max*max is 1, so adding max carries
   // and lifts the high word by one.
   EXPECT_EQ(max - 1, madd0(max, max, 0));
   EXPECT_EQ(max, madd0(max, max, max));
   // max*max + max + max is 2^128 - 1, the largest total that fits in two words.
   const auto [l2, h2] = madd2(max, max, max, max);
   EXPECT_EQ(max, l2);
   EXPECT_EQ(max, h2);
   // The last argument is added to the high word: max - 1 plus 1 gives max.
   const auto [l3, h3] = madd3(max, max, 0, 0, 1);
   EXPECT_EQ(1u, l3);
   EXPECT_EQ(max, h3);
   // Here 2*3 + 1 = 7 is the low word, while 5 and 7 pass through to the upper two words because
   // nothing carries.
   const auto [w0, w1, w2] = madd(2, 3, 7, 5, 1);
   EXPECT_EQ(7u, w0);
   EXPECT_EQ(5u, w1);
   EXPECT_EQ(7u, w2);
   // 2*(2^64-1)^2 = 2^129 - 2^66 + 2: low 2, high 2^64 - 4, and the doubling's carry bit 1.
   const auto [s0, s1, s2] = madd1sb(max, max, 0);
   EXPECT_EQ(2u, s0);
   EXPECT_EQ(max - 3, s1);
   EXPECT_EQ(1u, s2);
   // 2*1*1 + max + 1 = 2^64 + 2, which is low word 2 and carry 1.
   const auto [t0, t1, t2] = madd2sb(1, 1, max, 1);
   EXPECT_EQ(2u, t0);
   EXPECT_EQ(1u, t1);
   EXPECT_EQ(0u, t2);
   // The doubled product 2 plus 3 gives the low word 5; the 4 goes to the middle word.
   const auto [u0, u1, u2] = madd1s(1, 1, 4, 3);
   EXPECT_EQ(5u, u0);
   EXPECT_EQ(4u, u1);
   EXPECT_EQ(0u, u2);
   // Doubling 2^31 * 2^32 gives 2^64, so the low word is just 1 + 3 = 4 and the middle word is 1 +
   // 2 = 3.
   const auto [v0, v1, v2] = madd2s(1u << 31, 1ULL << 32, 1, 2, 3);
   EXPECT_EQ(4u, v0);
   EXPECT_EQ(3u, v1);
   EXPECT_EQ(0u, v2);
}
