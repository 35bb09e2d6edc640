// Rounding and truncation helpers and the float wrappers: fixed edge cases, and the rounding
// helpers against the C library on a random sample of bit patterns.

#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/float_helpers.hpp>
#include <korvo/vm/softfloat_wrappers.hpp>

#include "module_bytes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <random>

using namespace korvo::vm;
using zul_test::error_of;

namespace {

// The tests compare bit patterns because float equality would hide two differences: -0.0f equals
// 0.0f, and a NaN never equals itself.
uint32_t b32(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t b64(double d) { return std::bit_cast<uint64_t>(d); }

TEST(zul_vm_float_helpers, rounding_edge_cases) {
   struct c32 {
      uint32_t (*fn)(uint32_t);
      float in;
      float out;
   };
   // Nearest breaks ties to the even neighbour, so 1.5 and 2.5 both give 2. Results that round to
   // zero keep the input's sign: ceil of -0.5 is -0.0. 8388609 is 2^23 + 1, where a float has no
   // fraction bits left, so it must come back as it is. 1e-45f becomes the smallest subnormal, and
   // ceil must still lift it to 1.
   std::vector<c32> cases = {
       {f32_nearest_bits, 0.5f, 0.0f},   {f32_nearest_bits, -0.5f, -0.0f}, {f32_nearest_bits, 1.5f, 2.0f},
       {f32_nearest_bits, 2.5f, 2.0f},   {f32_nearest_bits, -2.5f, -2.0f}, {f32_nearest_bits, -0.0f, -0.0f},
       {f32_nearest_bits, 8388609.0f, 8388609.0f},
       {f32_ceil_bits, -0.5f, -0.0f},    {f32_ceil_bits, 0.2f, 1.0f},      {f32_ceil_bits, 0.0f, 0.0f},
       {f32_ceil_bits, -0.0f, -0.0f},    {f32_ceil_bits, 1e-45f, 1.0f},    {f32_floor_bits, -0.2f, -1.0f},
       {f32_floor_bits, 0.7f, 0.0f},     {f32_floor_bits, -0.0f, -0.0f},   {f32_trunc_bits, -0.7f, -0.0f},
       {f32_trunc_bits, 1.99f, 1.0f},    {f32_trunc_bits, -3.5f, -3.0f},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.fn(b32(c.in)), b32(c.out)) << c.in;
   struct c64 {
      uint64_t (*fn)(uint64_t);
      double in;
      double out;
   };
   // The same rules in double precision. 4503599627370497 is 2^52 + 1, the range where a double
   // can hold only whole numbers, so ceil has nothing to change.
   std::vector<c64> cases64 = {
       {f64_ceil_bits, 1.2, 2.0},   {f64_ceil_bits, 1.5, 2.0},    {f64_ceil_bits, -1.5, -1.0}, {f64_ceil_bits, -0.5, -0.0},
       {f64_ceil_bits, 0.5, 1.0},   {f64_floor_bits, -1.2, -2.0}, {f64_floor_bits, 1.5, 1.0},  {f64_floor_bits, -0.2, -1.0},
       {f64_floor_bits, 0.7, 0.0},  {f64_trunc_bits, -0.7, -0.0}, {f64_trunc_bits, 1.99, 1.0}, {f64_nearest_bits, 2.5, 2.0},
       {f64_nearest_bits, -0.5, -0.0}, {f64_ceil_bits, 4503599627370497.0, 4503599627370497.0},
   };
   for (const auto& c : cases64)
      EXPECT_EQ(c.fn(b64(c.in)), b64(c.out)) << c.in;
   // NaNs, signalling ones included, come back bit for bit.
   for (uint32_t nan : {0x7FA00000u, 0xFFC00001u, 0x7F800001u}) {
      EXPECT_EQ(f32_nearest_bits(nan), nan);
      EXPECT_EQ(f32_ceil_bits(nan), nan);
      EXPECT_EQ(f32_floor_bits(nan), nan);
      EXPECT_EQ(f32_trunc_bits(nan), nan);
   }
   for (uint64_t nan : {0x7FF4000000000000ull, 0xFFF8000000000001ull}) {
      EXPECT_EQ(f64_nearest_bits(nan), nan);
      EXPECT_EQ(f64_ceil_bits(nan), nan);
      EXPECT_EQ(f64_floor_bits(nan), nan);
      EXPECT_EQ(f64_trunc_bits(nan), nan);
   }
}

// Runs one helper and its C counterpart on n inputs and compares the result bits. The generator is
// taken by reference, so successive calls continue one sequence and each helper sees different
// samples, while the fixed seed in the caller keeps a run repeatable.
template <typename Bits, typename Float>
void compare_with_libc(std::mt19937_64& rng, std::size_t n, Bits (*helper)(Bits), Float (*libc)(Float), const char* name) {
   std::size_t mismatches = 0;
   for (std::size_t i = 0; i < n; ++i) {
      // For 32-bit types the cast keeps the low half of the 64-bit draw. Such raw patterns also
      // cover infinities, subnormals and NaNs.
      Bits in = static_cast<Bits>(rng());
      // Half of the samples near the integers, where rounding decides.
      if (i % 2) {
         // Gives quarter steps from -250000 to 250000, so exact ties turn up often: a remainder of
         // 1000010 becomes 10 / 4 = 2.5. The cast to int64_t comes before the subtraction because
         // an unsigned difference would wrap for small remainders.
         Float f = static_cast<Float>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 4;
         in = std::bit_cast<Bits>(f);
      }
      Float f = std::bit_cast<Float>(in);
      // The C function may quiet a signalling NaN, whereas the helpers return NaNs untouched, so
      // for a NaN the input itself is the expected value.
      Bits want = std::isnan(f) ? in : std::bit_cast<Bits>(libc(f));
      Bits got = helper(in);
      // The counter advances on each mismatch, but only the first four are printed, so a broken
      // helper does not flood the output. The final check still reports the full count.
      if (got != want && ++mismatches < 5)
         ADD_FAILURE() << name << " of 0x" << std::hex << uint64_t(in) << ": 0x" << uint64_t(got) << " != 0x"
                       << uint64_t(want);
   }
   EXPECT_EQ(mismatches, 0u) << name;
}

TEST(zul_vm_float_helpers, rounding_matches_the_c_library_on_a_sample) {
   // nearbyint follows the current rounding mode, so the comparison with the nearest helpers only
   // means something under ties-to-even.
   ASSERT_EQ(std::fegetround(), FE_TONEAREST);
   std::mt19937_64 rng(20261217);
   const std::size_t n = 300000;
   compare_with_libc<uint32_t, float>(rng, n, f32_ceil_bits, ::ceilf, "ceilf");
   compare_with_libc<uint32_t, float>(rng, n, f32_floor_bits, ::floorf, "floorf");
   compare_with_libc<uint32_t, float>(rng, n, f32_trunc_bits, ::truncf, "truncf");
   compare_with_libc<uint32_t, float>(rng, n, f32_nearest_bits, ::nearbyintf, "nearbyintf");
   compare_with_libc<uint64_t, double>(rng, n, f64_ceil_bits, ::ceil, "ceil");
   compare_with_libc<uint64_t, double>(rng, n, f64_floor_bits, ::floor, "floor");
   compare_with_libc<uint64_t, double>(rng, n, f64_trunc_bits, ::trunc, "trunc");
   compare_with_libc<uint64_t, double>(rng, n, f64_nearest_bits, ::nearbyint, "nearbyint");
}

TEST(zul_vm_float_helpers, truncations_trap_outside_their_range) {
   auto i32s = [](float f) { return error_of([&] { f32_trunc_i32s_bits(b32(f)); }); };
   // Near 2^31 floats are 128 apart, which makes 2147483520 the largest float that still fits; the
   // next one is 2^31 itself and overflows. The lower limit, -2^31, is exactly representable and
   // is accepted.
   EXPECT_EQ(f32_trunc_i32s_bits(b32(2147483520.0f)), 2147483520);
   EXPECT_EQ(i32s(2147483648.0f), "Error, f32.convert_s/i32 overflow");
   EXPECT_EQ(f32_trunc_i32s_bits(b32(-2147483648.0f)), INT32_MIN);
   EXPECT_EQ(i32s(NAN), "Error, f32.convert_s/i32 unrepresentable");
   EXPECT_EQ(i32s(INFINITY), "Error, f32.convert_s/i32 overflow");
   EXPECT_EQ(i32s(-INFINITY), "Error, f32.convert_s/i32 overflow");
   EXPECT_EQ(f64_trunc_i32s_bits(b64(2147483647.9)), 2147483647);
   EXPECT_EQ(f64_trunc_i32s_bits(b64(-2147483648.0)), INT32_MIN);
   EXPECT_EQ(error_of([&] { f64_trunc_i32s_bits(b64(-2147483648.5)); }), "Error, f64.convert_s/i32 overflow")
       << "kept: every node traps here";
   // The fraction is dropped toward zero, so -0.9 becomes 0 and is accepted, while -1.0 is the
   // first whole value below the range.
   EXPECT_EQ(f64_trunc_i32u_bits(b64(-0.9)), 0u);
   EXPECT_EQ(error_of([&] { f64_trunc_i32u_bits(b64(-1.0)); }), "Error, f64.convert_u/i32 overflow");
   // Truncates to the largest uint32_t, 4294967295; only from 2^32 on does the conversion trap.
   EXPECT_EQ(f64_trunc_i32u_bits(b64(4294967295.5)), 4294967295u);
   EXPECT_EQ(error_of([&] { f64_trunc_i32u_bits(b64(4294967296.0)); }), "Error, f64.convert_u/i32 overflow");
   // This is 2^64 - 2^40, the largest float below 2^64, since floats in that range are 2^40 apart.
   EXPECT_EQ(f32_trunc_i64u_bits(b32(18446742974197923840.0f)), 18446742974197923840ull);
   EXPECT_EQ(error_of([&] { f32_trunc_i64u_bits(b32(18446744073709551616.0f)); }), "Error, f32.convert_u/i64 overflow");
   EXPECT_EQ(f64_trunc_i64s_bits(b64(-9223372036854775808.0)), INT64_MIN);
   EXPECT_EQ(error_of([&] { f64_trunc_i64s_bits(b64(9223372036854775808.0)); }), "Error, f64.convert_s/i64 overflow");
   EXPECT_EQ(error_of([&] { f64_trunc_i64u_bits(0x7FF8000000000000ull); }), "Error, f64.convert_u/i64 unrepresentable");
}

TEST(zul_vm_softfloat_wrappers, min_max_nan_and_zero_rules) {
   // snan has all exponent bits set, a nonzero payload and the quiet bit 0x00400000 clear, which
   // makes it signalling.
   const uint32_t pz = 0, nz = 0x80000000u, one = 0x3F800000u, snan = 0x7FA00000u;
   // The zeros compare equal, so a plain less-than would return whichever operand stands in a
   // fixed place. Both orders are tested to show that the sign decides: min gives -0 and max gives
   // +0.
   EXPECT_EQ(_korvo_f32_min(nz, pz), nz);
   EXPECT_EQ(_korvo_f32_min(pz, nz), nz);
   EXPECT_EQ(_korvo_f32_max(nz, pz), pz);
   EXPECT_EQ(_korvo_f32_max(pz, nz), pz);
   EXPECT_EQ(_korvo_f32_max(one, snan), snan) << "a NaN operand comes back unchanged, still signalling";
   // With two NaNs the first operand wins, again without being quieted.
   EXPECT_EQ(_korvo_f64_min(0x7FF0000000000001ull, 0x7FF8000000000002ull), 0x7FF0000000000001ull);
   EXPECT_EQ(_korvo_f32_add(snan, one), snan | 0x00400000u) << "arithmetic quiets the first NaN";
   EXPECT_EQ(_korvo_f32_add(one, 0x7FC00001u), 0x7FC00001u);
   // An invalid operation on operands that are not NaN yields a quiet NaN with the sign bit set.
   // Infinity minus infinity, the root of -1 and 0 / 0 are checked for it.
   EXPECT_EQ(_korvo_f32_sub(0x7F800000u, 0x7F800000u), 0xFFC00000u);
   EXPECT_EQ(_korvo_f32_sqrt(0xBF800000u), 0xFFC00000u);
   EXPECT_EQ(_korvo_f64_div(0, 0), 0xFFF8000000000000ull);
   // 2^63 - 1 needs 63 significant bits and a float has 24, so it rounds up to 2^63, which is
   // 0x5F000000. The double conversions below round up to 2^63 and 2^64 in the same way.
   EXPECT_EQ(_korvo_i64_to_f32(INT64_MAX), 0x5F000000u);
   EXPECT_EQ(_korvo_i64_to_f64(INT64_MAX), 0x43E0000000000000ull);
   EXPECT_EQ(_korvo_ui64_to_f64(UINT64_MAX), 0x43F0000000000000ull);
   // 16777217 is 2^24 + 1, halfway between the floats 2^24 and 2^24 + 2, and the even one is 2^24.
   EXPECT_EQ(_korvo_i32_to_f32(16777217), 0x4B800000u) << "ties to even";
   EXPECT_EQ(_korvo_f64_demote(0x7FEFFFFFFFFFFFFFull), 0x7F800000u);
   // Narrowing drops the low payload bits, here the only one set. Without the quiet bit being
   // added the result would be 0x7F800000, which is infinity.
   EXPECT_EQ(_korvo_f64_demote(0x7FF0000000000001ull), 0x7FC00000u);
   EXPECT_EQ(_korvo_f64_demote(0xFFF8000000000000ull), 0xFFC00000u);
   // The payload 0x200001 moves up by 29 bits and the quiet bit is added, which gives
   // 0x7FFC000020000000.
   EXPECT_EQ(_korvo_f32_promote(0x7FA00001u), 0x7FFC000020000000ull);
   EXPECT_TRUE(_korvo_f32_eq(pz, nz));
   EXPECT_FALSE(_korvo_f32_lt(nz, pz));
   EXPECT_FALSE(_korvo_f32_le(0x7FC00000u, 0x7FC00000u));
}

} // namespace
