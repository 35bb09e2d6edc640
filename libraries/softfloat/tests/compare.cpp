// Comparisons: fixed edge cases, the reference results, and the host processor's own
// comparisons on random samples.

#include <softfloat/softfloat.hpp>

#include "reference_file.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the equal, less-than and less-or-equal functions for binary32, binary64 and binary128 in
// three ways. Tables of raw bit patterns fix the answers for zeros, infinities, subnormals and
// NaNs. Sampled pairs are then run through both the library and the host's own operators, which
// must agree. Finally, check_reference reads the reference results through a parser for each
// format and compares them with the function passed in. Operands are built from bit patterns
// throughout, so NaN payloads and zero signs reach the functions unchanged.
struct compare_case {
   uint64_t a, b;
   bool eq, lt, le;
};

const uint64_t kPosZero64 = 0x0000000000000000ull, kNegZero64 = 0x8000000000000000ull;
// Apart from the sign bit, a larger pattern means a larger magnitude, so adding 1 to kMinusOne64
// steps away from zero and gives a smaller value.
const uint64_t kOne64 = 0x3FF0000000000000ull, kMinusOne64 = 0xBFF0000000000000ull;
const uint64_t kInf64 = 0x7FF0000000000000ull, kNegInf64 = 0xFFF0000000000000ull;
// The top fraction bit separates the two kinds of NaN. It is set in 0x7FF8... and clear in
// 0x7FF0...01, where the low 1 keeps the fraction nonzero; without it the pattern would be
// infinity.
const uint64_t kQNaN64 = 0x7FF8000000000000ull, kSNaN64 = 0x7FF0000000000001ull, kNegQNaN64 = 0xFFF8000000000000ull;
const uint64_t kMinSub64 = 0x0000000000000001ull, kMaxFinite64 = 0x7FEFFFFFFFFFFFFFull;

TEST(compare, binary64_edge_cases) {
   // Rows with a NaN expect false three times, so le cannot be computed as "not greater": for NaN
   // against 1 that would give true. The two zeros are equal although their patterns differ, so eq
   // cannot be a plain comparison of bits either.
   const compare_case cases[] = {
       {kPosZero64, kNegZero64, true, false, true},
       {kNegZero64, kPosZero64, true, false, true},
       {kNegZero64, kNegZero64, true, false, true},
       {kOne64, kOne64, true, false, true},
       {kMinusOne64, kOne64, false, true, true},
       {kOne64, kMinusOne64, false, false, false},
       {kMinusOne64, kMinusOne64 + 1, false, false, false},  // -1 - ulp is below -1
       {kMinusOne64 + 1, kMinusOne64, false, true, true},
       {kNegInf64, kInf64, false, true, true},
       {kInf64, kInf64, true, false, true},
       {kMaxFinite64, kInf64, false, true, true},
       {kPosZero64, kMinSub64, false, true, true},
       {kMinSub64 | kNegZero64, kNegZero64, false, true, true},
       {kNegZero64, kMinSub64 | kNegZero64, false, false, false},
       {kQNaN64, kQNaN64, false, false, false},
       {kQNaN64, kOne64, false, false, false},
       {kOne64, kSNaN64, false, false, false},
       {kNegQNaN64, kNegInf64, false, false, false},
       {kInf64, kNegQNaN64, false, false, false},
       {kSNaN64, kSNaN64, false, false, false},
   };
   for (const auto& c : cases) {
      // Adds both patterns to any failure below, since the expectations alone do not show which
      // row was running.
      SCOPED_TRACE(testing::Message() << std::hex << c.a << " vs " << c.b);
      EXPECT_EQ(f64_eq(float64_t{c.a}, float64_t{c.b}), c.eq);
      EXPECT_EQ(f64_lt(float64_t{c.a}, float64_t{c.b}), c.lt);
      EXPECT_EQ(f64_le(float64_t{c.a}, float64_t{c.b}), c.le);
      // The signaling and quiet variants must give the same truth value as the plain functions,
      // including false for NaN operands, so they share the expected columns.
      EXPECT_EQ(f64_eq_signaling(float64_t{c.a}, float64_t{c.b}), c.eq);
      EXPECT_EQ(f64_lt_quiet(float64_t{c.a}, float64_t{c.b}), c.lt);
      EXPECT_EQ(f64_le_quiet(float64_t{c.a}, float64_t{c.b}), c.le);
   }
}

TEST(compare, binary32_edge_cases) {
   const compare_case cases[] = {
       {0x00000000, 0x80000000, true, false, true},
       {0x80000000, 0x00000000, true, false, true},
       {0xBF800000, 0x3F800000, false, true, true},
       {0xBF800001, 0xBF800000, false, true, true},
       {0x00000001, 0x00000000, false, false, false},
       {0xFF800000, 0x7F800000, false, true, true},
       {0x7FC00000, 0x7FC00000, false, false, false},
       {0x7F800001, 0x3F800000, false, false, false},
       {0x3F800000, 0xFFC00000, false, false, false},
       {0x7F7FFFFF, 0x7F800000, false, true, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.a << " vs " << c.b);
      // The table stores operands in 64-bit fields, and binary32 patterns fill only the low half,
      // so narrowing loses nothing.
      const float32_t a{uint32_t(c.a)}, b{uint32_t(c.b)};
      EXPECT_EQ(f32_eq(a, b), c.eq);
      EXPECT_EQ(f32_lt(a, b), c.lt);
      EXPECT_EQ(f32_le(a, b), c.le);
   }
}

// Takes the high word first, as a literal is read, while the type stores the low word in v[0].
// Swapping the initialisers would put sign and exponent in the low fraction bits.
float128_t q(uint64_t hi, uint64_t lo) { return float128_t{{lo, hi}}; }

TEST(compare, binary128_edge_cases) {
   struct case128 {
      float128_t a, b;
      bool eq, lt, le;
   };
   // For negative operands the low word orders the other way round: with equal high words, low
   // word 2 has the larger magnitude and is therefore less than low word 1.
   const case128 cases[] = {
       {q(0, 0), q(0x8000000000000000ull, 0), true, false, true},
       {q(0x8000000000000000ull, 0), q(0, 0), true, false, true},
       {q(0x3FFF000000000000ull, 0), q(0x3FFF000000000000ull, 0), true, false, true},
       // The low word decides when the high words agree.
       {q(0x3FFF000000000000ull, 1), q(0x3FFF000000000000ull, 2), false, true, true},
       {q(0xBFFF000000000000ull, 1), q(0xBFFF000000000000ull, 2), false, false, false},
       {q(0xBFFF000000000000ull, 2), q(0xBFFF000000000000ull, 1), false, true, true},
       {q(0, 1), q(0x8000000000000000ull, 0), false, false, false},
       {q(0x8000000000000000ull, 1), q(0, 0), false, true, true},
       {q(0xFFFF000000000000ull, 0), q(0x7FFF000000000000ull, 0), false, true, true},
       {q(0x7FFEFFFFFFFFFFFFull, ~0ull), q(0x7FFF000000000000ull, 0), false, true, true},
       // A NaN whose only fraction bits are in the low word is still a NaN.
       {q(0x7FFF000000000000ull, 1), q(0x7FFF000000000000ull, 1), false, false, false},
       {q(0x7FFF000000000000ull, 1), q(0, 0), false, false, false},
       {q(0, 0), q(0xFFFF800000000000ull, 0), false, false, false},
       {q(0x7FFF800000000000ull, 0), q(0x7FFF000000000000ull, 0), false, false, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.a.v[1] << ":" << c.a.v[0] << " vs " << c.b.v[1] << ":" << c.b.v[0]);
      EXPECT_EQ(f128_eq(c.a, c.b), c.eq);
      EXPECT_EQ(f128_lt(c.a, c.b), c.lt);
      EXPECT_EQ(f128_le(c.a, c.b), c.le);
   }
}

// A signalling NaN needs an all-ones exponent, a clear top fraction bit and some other fraction
// bit set. Infinity fails only the last condition. For binary128 that bit may be in the low word
// alone, so a test of the high word would take q(0x7FFF000000000000, 1) for infinity.
TEST(compare, signalling_nan_test) {
   EXPECT_TRUE(f32_isSignalingNaN(float32_t{0x7F800001}));
   EXPECT_FALSE(f32_isSignalingNaN(float32_t{0x7FC00000}));
   EXPECT_FALSE(f32_isSignalingNaN(float32_t{0x7F800000}));
   EXPECT_TRUE(f64_isSignalingNaN(float64_t{kSNaN64}));
   EXPECT_FALSE(f64_isSignalingNaN(float64_t{kQNaN64}));
   EXPECT_TRUE(f128_isSignalingNaN(q(0x7FFF000000000000ull, 1)));
   EXPECT_FALSE(f128_isSignalingNaN(q(0x7FFF800000000000ull, 0)));
   EXPECT_FALSE(f128_isSignalingNaN(q(0x7FFF000000000000ull, 0)));
}

TEST(compare, binary32_agrees_with_host) {
   // 8 and 23 are the exponent and fraction widths of binary32; the binary64 test passes 11 and
   // 52.
   samples::pattern_source src(8, 23, 1);
   for (int i = 0; i < 200000; ++i) {
      const uint32_t x = uint32_t(src.next());
      // The second operand is drawn with x as input, because two unrelated patterns would seldom
      // be equal or adjacent.
      const uint32_t y = uint32_t(src.next_near(x));
      const float32_t a{x}, b{y};
      const float fa = samples::as_float(a), fb = samples::as_float(b);
      // ASSERT leaves the test at the first mismatch, so a broken comparison reports one pair of
      // patterns and not thousands.
      ASSERT_EQ(f32_eq(a, b), fa == fb) << std::hex << x << " " << y;
      ASSERT_EQ(f32_lt(a, b), fa < fb) << std::hex << x << " " << y;
      ASSERT_EQ(f32_le(a, b), fa <= fb) << std::hex << x << " " << y;
   }
}

TEST(compare, binary64_agrees_with_host) {
   samples::pattern_source src(11, 52, 2);
   for (int i = 0; i < 200000; ++i) {
      const uint64_t x = src.next();
      const uint64_t y = src.next_near(x);
      const float64_t a{x}, b{y};
      const double fa = samples::as_double(a), fb = samples::as_double(b);
      ASSERT_EQ(f64_eq(a, b), fa == fb) << std::hex << x << " " << y;
      ASSERT_EQ(f64_lt(a, b), fa < fb) << std::hex << x << " " << y;
      ASSERT_EQ(f64_le(a, b), fa <= fb) << std::hex << x << " " << y;
   }
}

TEST(compare, binary128_agrees_with_host) {
   samples::pattern_source128 src(3);
   for (int i = 0; i < 100000; ++i) {
      const float128_t a = src.next();
      float128_t b = src.next();
      // Independent operands almost never share a high word, so every fourth pair starts as a copy
      // of a. The low word then grows by 0, 1 or 2 and the sign may flip, which gives equal,
      // neighbouring and opposite values. The addition can wrap without carrying into v[1]; the
      // result is still a valid operand. All three comma-separated steps belong to the if.
      if (i % 4 == 0) b = a, b.v[0] += src.rng()() % 3, b.v[1] ^= (src.rng()() & 1) << 63;
      __float128 ha, hb;
      std::memcpy(&ha, &a, 16);
      // Copying the bytes avoids any conversion. It relies on the host storing a __float128 with
      // its low word first, as v does.
      std::memcpy(&hb, &b, 16);
      ASSERT_EQ(f128_eq(a, b), ha == hb) << std::hex << a.v[1] << ":" << a.v[0] << " " << b.v[1] << ":" << b.v[0];
      ASSERT_EQ(f128_lt(a, b), ha < hb) << std::hex << a.v[1] << ":" << a.v[0] << " " << b.v[1] << ":" << b.v[0];
      ASSERT_EQ(f128_le(a, b), ha <= hb) << std::hex << a.v[1] << ":" << a.v[0] << " " << b.v[1] << ":" << b.v[0];
   }
}

// T is given explicitly because it appears in no parameter, while Parse and Op are deduced. A
// failed ASSERT in the lambda returns from the lambda only, and the lambda must return void for
// ASSERT to compile.
template <typename T, typename Parse, typename Op>
void check_reference(const std::string& name, Parse parse, Op op) {
   const size_t lines = reference::for_each_line(name, [&](const std::vector<std::string_view>& f, size_t line) {
      // Checked before indexing, so a short line cannot read past the vector. The fourth field
      // must be present but is not used.
      ASSERT_EQ(f.size(), 4u) << name << " line " << line;
      const T a = parse(f[0]), b = parse(f[1]);
      const bool expected = reference::hex64(f[2]) != 0;
      ASSERT_EQ(op(a, b), expected) << name << " line " << line << ": " << f[0] << " " << f[1];
   });
   // Without this, a file with no lines would pass having compared nothing.
   EXPECT_GT(lines, 0u) << name;
}

const auto parse32 = [](std::string_view s) { return float32_t{uint32_t(reference::hex64(s))}; };
const auto parse64 = [](std::string_view s) { return float64_t{reference::hex64(s)}; };
const auto parse128 = [](std::string_view s) { return reference::hex128(s); };

TEST(compare, reference_binary32) {
   // All three names are checked before the first file is compared.
   for (const char* n : {"f32_eq", "f32_lt", "f32_le"}) REFERENCE_OR_SKIP(n);
   check_reference<float32_t>("f32_eq", parse32, f32_eq);
   check_reference<float32_t>("f32_lt", parse32, f32_lt);
   check_reference<float32_t>("f32_le", parse32, f32_le);
}

TEST(compare, reference_binary64) {
   for (const char* n : {"f64_eq", "f64_lt", "f64_le"}) REFERENCE_OR_SKIP(n);
   check_reference<float64_t>("f64_eq", parse64, f64_eq);
   check_reference<float64_t>("f64_lt", parse64, f64_lt);
   check_reference<float64_t>("f64_le", parse64, f64_le);
}

TEST(compare, reference_binary128) {
   for (const char* n : {"f128_eq", "f128_lt", "f128_le"}) REFERENCE_OR_SKIP(n);
   check_reference<float128_t>("f128_eq", parse128, f128_eq);
   check_reference<float128_t>("f128_lt", parse128, f128_lt);
   check_reference<float128_t>("f128_le", parse128, f128_le);
}

}  // namespace
