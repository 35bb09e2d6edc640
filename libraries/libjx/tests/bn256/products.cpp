// The base-field Montgomery products (portable rows, x86-64 rows, MULX/ADX) against GMP.
#include <jx/crypto/bn256/gfp.hpp>
#include <jx/crypto/bn256/gfp2.hpp>

#include "bn256_test_util.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

using namespace bn256;
using bn256_test::limbs;

namespace {

// a·b·2^-256 mod p with arbitrary-precision integers.
limbs4 gmp_montgomery_product(const limbs4& a, const limbs4& b) {
   mpz_t x, y, p, r_inv;
   mpz_inits(x, y, p, r_inv, nullptr);
   // Order -1 reads the least significant word first, matching limbs4 where limb 0 is the lowest;
   // endian 0 means the machine's own byte order.
   mpz_import(x, 4, -1, sizeof(uint64_t), 0, 0, a.data());
   mpz_import(y, 4, -1, sizeof(uint64_t), 0, 0, b.data());
   mpz_import(p, 4, -1, sizeof(uint64_t), 0, 0, field::p.data());
   mpz_set_ui(r_inv, 1);
   // r_inv holds 2^256 here and its inverse after the next step. The inverse exists because p is
   // odd.
   mpz_mul_2exp(r_inv, r_inv, 256);
   mpz_invert(r_inv, r_inv, p);
   mpz_mul(x, x, y);
   mpz_mul(x, x, r_inv);
   // The result lies in 0 to p - 1. Kernels are compared limb by limb, so they must return the
   // fully reduced value and not one that is p too large.
   mpz_mod(x, x, p);
   // Zeroed first because mpz_export writes just the words the value needs: 5 fills out[0] alone
   // and zero writes nothing.
   limbs4 out{};
   mpz_export(out.data(), nullptr, -1, sizeof(uint64_t), 0, 0, x);
   mpz_clears(x, y, p, r_inv, nullptr);
   return out;
}

// Operands that stress the carry chains: 0, 1, p-1, values with all-ones or all-zero limbs,
// R mod p, R^2 mod p and plain random values below p.
std::vector<limbs4> edge_and_random_operands() {
   const limbs4 pm1 = limbs("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd46");
   // Order matters: the reduction test picks entries 2 and 3, p - 1 and p - 2, by position. Add
   // new values after them.
   std::vector<limbs4> v = {
      {0, 0, 0, 0},
      {1, 0, 0, 0},
      pm1,
      limbs("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45"),
      {~0ull, ~0ull, ~0ull, 0x30644e72e131a028},
      {~0ull, 0, ~0ull, 0},
      {0, ~0ull, 0, 0x30644e72e131a028},
      {~0ull, ~0ull, ~0ull, 0},
      {0, 0, 0, 0x30644e72e131a028},
      {0, 0, 0, 1},
      field::r1,
      field::r2,
      field::r3,
      {0x8000000000000000, 0x8000000000000000, 0x8000000000000000, 0x1000000000000000},
   };
   // The fixed seed gives the same operands on each run, so the indices in a failure message can
   // be looked up again.
   std::mt19937_64 rng(20261217);
   while (v.size() < 200) {
      // The mask keeps the top limb below 2^62. As p's top limb starts 0x3064, about three
      // candidates in four fall below p.
      limbs4 x{rng(), rng(), rng(), rng() & 0x3fffffffffffffff};
      bool below_p = false;
      // Compares from the top limb down, and the first difference decides. A value equal to p
      // finds none and is rejected.
      for (int i = 3; i >= 0; --i)
         if (x[size_t(i)] != field::p[size_t(i)]) {
            below_p = x[size_t(i)] < field::p[size_t(i)];
            break;
         }
      if (below_p)
         v.push_back(x);
   }
   return v;
}

// Puts the products under one two-operand signature so that a single loop can test them. Squaring
// entries ignore the second operand.
struct Kernel {
   // More than a label: a name containing "square" makes the test pair each operand with itself.
   const char* name;
   std::function<limbs4(const limbs4&, const limbs4&)> product;
   // False keeps the test from calling the product, since running an instruction the processor
   // lacks would kill the whole test program.
   bool available;
};

std::vector<Kernel> kernels() {
   std::vector<Kernel> k = {
      {"portable rows", [](const limbs4& a, const limbs4& b) { return detail::mul_inline<detail::generic_rows>(a, b); },
       true},
      {"native rows", [](const limbs4& a, const limbs4& b) { return detail::mul_inline(a, b); }, true},
      {"portable square", [](const limbs4& a, const limbs4&) { return detail::square_inline(a); }, true},
      {"field product in use", [](const limbs4& a, const limbs4& b) { return gfp_mul(a, b); }, true},
      {"field square in use", [](const limbs4& a, const limbs4&) { return gfp_square(a); }, true},
   };
#if BN256_HAVE_MULX
   // Two separate conditions: the macro says whether the code was built, the call whether this
   // processor can run it.
   k.push_back({"MULX/ADX", [](const limbs4& a, const limbs4& b) { return detail::mul_mulx(a, b); },
                cpu_has_mulx_adx()});
#endif
   return k;
}

TEST(ProductKernels, AgreeWithGmpOnEdgeAndRandomOperands) {
   const auto operands = edge_and_random_operands();
   for (const auto& k : kernels()) {
      if (!k.available)
         continue;
      const bool squares_only = std::string(k.name).find("square") != std::string::npos;
      int failures = 0;
      for (size_t i = 0; i < operands.size() && failures < 5; ++i)
         for (size_t j = squares_only ? i : 0; j < (squares_only ? i + 1 : operands.size()) && failures < 5; ++j) {
            const limbs4 want = gmp_montgomery_product(operands[i], operands[j]);
            const limbs4 got = k.product(operands[i], operands[j]);
            if (got != want) {
               ++failures;
               ADD_FAILURE() << k.name << " differs from GMP on operands " << i << ", " << j;
            }
         }
   }
}

TEST(ProductKernels, MulxAgreesWithPortableOnOperandsUpTo2To255) {
   // The field also multiplies values below 2^255 by R^2 (conversions of random values); the
   // products must agree there as well.
#if BN256_HAVE_MULX
   if (!cpu_has_mulx_adx())
      GTEST_SKIP() << "processor has no BMI2/ADX: only the portable products were checked";
   for (int n = 0; n < 2000; ++n) {
      // a stays unreduced and may exceed p, while b is a random value x taken to x·R mod p by the
      // product with R^2.
      const limbs4 a = random_255();
      const limbs4 b = gfp_mul(random_255(), field::r2);
      // The reference is the portable product, which the GMP test covers for operands below p.
      // Equality of limbs means both must also agree in their final reduction.
      ASSERT_EQ(detail::mul_mulx(a, b), detail::mul_inline<detail::generic_rows>(a, b)) << n;
      ASSERT_EQ(detail::mul_mulx(a, field::r2), detail::mul_inline<detail::generic_rows>(a, field::r2)) << n;
   }
#else
   GTEST_SKIP() << "no MULX/ADX product on this architecture";
#endif
}

// The whole product a·b and the reduction t·2^-256 mod p with arbitrary-precision integers.
detail::limbs8 gmp_wide(const limbs4& a, const limbs4& b) {
   mpz_t x, y;
   mpz_inits(x, y, nullptr);
   mpz_import(x, 4, -1, sizeof(uint64_t), 0, 0, a.data());
   mpz_import(y, 4, -1, sizeof(uint64_t), 0, 0, b.data());
   mpz_mul(x, x, y);
   // Eight limbs suffice, as two factors below 2^256 have a product below 2^512. They start at
   // zero because the export skips leading zero words.
   detail::limbs8 out{};
   mpz_export(out.data(), nullptr, -1, sizeof(uint64_t), 0, 0, x);
   mpz_clears(x, y, nullptr);
   return out;
}

limbs4 gmp_redc(const detail::limbs8& t) {
   mpz_t x, p, r_inv;
   mpz_inits(x, p, r_inv, nullptr);
   mpz_import(x, 8, -1, sizeof(uint64_t), 0, 0, t.data());
   mpz_import(p, 4, -1, sizeof(uint64_t), 0, 0, field::p.data());
   mpz_set_ui(r_inv, 1);
   mpz_mul_2exp(r_inv, r_inv, 256);
   mpz_invert(r_inv, r_inv, p);
   // Multiplying by the inverse of 2^256 is what a Montgomery reduction amounts to: t = 5·2^256
   // gives 5.
   mpz_mul(x, x, r_inv);
   mpz_mod(x, x, p);
   limbs4 out{};
   mpz_export(out.data(), nullptr, -1, sizeof(uint64_t), 0, 0, x);
   mpz_clears(x, p, r_inv, nullptr);
   return out;
}

TEST(ProductKernels, UnreducedProductsAndReductionAgreeWithGmp) {
   // Operands up to 2p (the unreduced sums), reductions of values up to p·2^256 − 1.
   auto operands = edge_and_random_operands();
   const limbs4 two_p_minus_1 = {0x7841182db0f9fa8d, 0x2f02d522d0e3951a, 0x70a08b6d0302b0bb, 0x60c89ce5c2634053};
   operands.push_back(two_p_minus_1);
   // Entries 2 and 3 are p - 1 and p - 2, so this is 2p - 3, a sum left above p on purpose.
   operands.push_back(detail::add_plain(operands[2], operands[3]));
   std::vector<detail::limbs8> reductions = {
      detail::limbs8{}, gmp_wide(field::p, {~0ull, ~0ull, ~0ull, ~0ull}),
      // p·2^256 − 1, the largest value the reduction takes.
      detail::limbs8{~0ull, ~0ull, ~0ull, ~0ull, field::p[0] - 1, field::p[1], field::p[2], field::p[3]}};
   for (size_t i = 0; i + 1 < operands.size(); i += 7)
      reductions.push_back(gmp_wide(operands[i], operands[i + 1]));
   // The macro is used as a value here, so it must be defined as 0 where the MULX code is not
   // built.
   const bool mulx = BN256_HAVE_MULX && cpu_has_mulx_adx();
   // The strides thin out the pairs but still meet both values near 2p: index 201 = 3·67 and index
   // 200 = 5·40. Changing the number of operands can lose that pair.
   for (size_t i = 0; i < operands.size(); i += 3)
      for (size_t j = 0; j < operands.size(); j += 5) {
         const detail::limbs8 want = gmp_wide(operands[i], operands[j]);
         detail::limbs8 got{};
         detail::wide_mul(operands[i], operands[j], got);
         ASSERT_EQ(got, want) << "field's unreduced product, operands " << i << ", " << j;
#if BN256_HAVE_MULX
         if (mulx) {
            detail::wide_mul_mulx(operands[i], operands[j], got);
            ASSERT_EQ(got, want) << "MULX unreduced product, operands " << i << ", " << j;
         }
#endif
      }
   for (size_t i = 0; i < reductions.size(); ++i) {
      const detail::limbs8& t = reductions[i];
      const limbs4 want = gmp_redc(t);
      EXPECT_EQ(detail::redc(t), want) << "field's reduction " << i;
      // Takes the same eight limbs one by one, lowest first.
      EXPECT_EQ(detail::montgomery_reduce<detail::generic_rows>(t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]), want)
         << "portable reduction " << i;
#if BN256_HAVE_MULX
      if (mulx) {
         EXPECT_EQ(detail::redc_mulx(t), want) << "MULX reduction " << i;
      }
#endif
   }
}

TEST(ProductKernels, QuadraticExtensionProductMatchesFourProducts) {
   // (x·i + y)(b.x·i + b.y) = (x·b.y + y·b.x)·i + (y·b.y − x·b.x), each product reduced apart.
   const auto v = edge_and_random_operands();
   // Four neighbouring operands form a and b, and a step of two reuses each b as the next a.
   for (size_t i = 0; i + 3 < v.size(); i += 2) {
      const gfp2 a{gfp(v[i]), gfp(v[i + 1])}, b{gfp(v[i + 2]), gfp(v[i + 3])};
      // For (2i + 3)(4i + 5) the coefficient of i is 2·5 + 3·4 = 22 and the constant term is 3·5 -
      // 2·4 = 7, the minus coming from i² = -1.
      const gfp2 want{gfp_add(gfp_mul(a.x, b.y), gfp_mul(a.y, b.x)), gfp_sub(gfp_mul(a.y, b.y), gfp_mul(a.x, b.x))};
      EXPECT_EQ(a * b, want) << i;
      EXPECT_EQ(a * a, a.square()) << i;
   }
}

TEST(ProductKernels, SelectionRule) {
   // The lists have the layout of a process environment, ending in a null pointer. Passing them in
   // lets the rule be tested without touching the real environment.
   const char* none[] = {nullptr};
   const char* disabled[] = {"HOME=/root", "BN256_DISABLE_BMI2=1", nullptr};
   // The presence of the name disables MULX, whatever its value, even with nothing after the
   // equals sign.
   const char* disabled_empty[] = {"BN256_DISABLE_BMI2=", nullptr};
   const char* disabled_bare[] = {"BN256_DISABLE_BMI2", nullptr};
   const char* longer_name[] = {"BN256_DISABLE_BMI2X=1", nullptr};
   const char* shorter_name[] = {"BN256_DISABLE_BMI=1", nullptr};
   const char* prefixed[] = {"XBN256_DISABLE_BMI2=1", nullptr};
   // In CPUID leaf 7, EBX bit 8 reports BMI2 and bit 19 reports ADX. Both are required.
   constexpr uint32_t both = (1u << 8) | (1u << 19);
   struct Case {
      const char* name;
      const char* const* env;
      // ebx has meaning just when max_leaf is at least 7, so with 6 even both bits set must select
      // the portable product.
      uint32_t max_leaf, ebx;
      product_kernel want;
   };
   // The second row also shows that a null environment, a higher leaf and unrelated bits of ebx
   // change nothing.
   const Case cases[] = {
      {"capable processor", none, 7, both, product_kernel::mulx_adx},
      {"capable processor, no environment", nullptr, 0x20, both | 1u, product_kernel::mulx_adx},
      {"disabled by the environment", disabled, 7, both, product_kernel::portable},
      {"disabled with an empty value", disabled_empty, 7, both, product_kernel::portable},
      {"disabled without a value", disabled_bare, 7, both, product_kernel::portable},
      {"a longer name does not count", longer_name, 7, both, product_kernel::mulx_adx},
      {"a shorter name does not count", shorter_name, 7, both, product_kernel::mulx_adx},
      {"a name not at the start does not count", prefixed, 7, both, product_kernel::mulx_adx},
      {"BMI2 without ADX", none, 7, 1u << 8, product_kernel::portable},
      {"ADX without BMI2", none, 7, 1u << 19, product_kernel::portable},
      {"leaf 7 not reported", none, 6, both, product_kernel::portable},
   };
   for (const auto& c : cases)
      EXPECT_EQ(select_product_kernel(c.env, c.max_leaf, c.ebx), c.want) << c.name;
}

TEST(ProductKernels, ActiveKernelFollowsProcessorAndEnvironment) {
   // getenv returns non-null for a variable set to an empty value too, in line with the selection
   // rule above.
   const bool disabled = std::getenv("BN256_DISABLE_BMI2") != nullptr;
   const product_kernel want =
      (!disabled && cpu_has_mulx_adx()) ? product_kernel::mulx_adx : product_kernel::portable;
   // One run checks the choice for its own processor and environment; covering the other branch
   // takes a run with the variable changed.
   EXPECT_EQ(active_product_kernel(), want);
}

} // namespace
