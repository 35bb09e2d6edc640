// Every operation against the published reference results (results only; the flags column is
// not part of this library's behaviour).

#include <softfloat/softfloat.hpp>

#include "reference_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace {

// Values travel as text-parsed 64-bit words or binary128 pairs; each format knows its own.
struct f32_io {
   using type = float32_t;
   // The field is read as a 64-bit word and cut to its low 32 bits.
   static type parse(std::string_view s) { return float32_t{uint32_t(reference::hex64(s))}; }
   // Compares bits, not values. A float comparison would take +0 and -0 as equal and would reject
   // a NaN that matches exactly.
   static bool same(type a, type b) { return a.v == b.v; }
   static std::string show(type a) {
      std::ostringstream o;
      o << std::hex << std::uppercase << a.v;
      return o.str();
   }
};
struct f64_io {
   using type = float64_t;
   static type parse(std::string_view s) { return float64_t{reference::hex64(s)}; }
   static bool same(type a, type b) { return a.v == b.v; }
   static std::string show(type a) {
      std::ostringstream o;
      o << std::hex << std::uppercase << a.v;
      return o.str();
   }
};
// Word 1 holds the high half, with sign and exponent, and word 0 the low half. The text has the
// high half first, so hex128 swaps them on reading and show swaps them back.
struct f128_io {
   using type = float128_t;
   static type parse(std::string_view s) { return reference::hex128(s); }
   static bool same(type a, type b) { return a.v[0] == b.v[0] && a.v[1] == b.v[1]; }
   static std::string show(type a) {
      std::ostringstream o;
      // Leading zeros are not printed, so the colon is what tells where the low half starts.
      o << std::hex << std::uppercase << a.v[1] << ":" << a.v[0];
      return o.str();
   }
};
// Used here for integer operands; its show is reached only through int_result_io, with uint64_t.
template <typename T>
struct int_io {
   using type = T;
   // The narrowing cast restores the sign of 32-bit operands: FFFFFFFF is read as 4294967295 and
   // becomes -1 for int32_t.
   static type parse(std::string_view s) { return type(reference::hex64(s)); }
   static bool same(type a, type b) { return a == b; }
   static std::string show(type a) {
      std::ostringstream o;
      o << std::hex << std::uppercase << uint64_t(a);
      return o.str();
   }
};
// The files write integer results in their own width (8 or 16 digits): compare those bits.
template <typename T>
struct int_result_io {
   using type = uint64_t;
   // Kept as an unsigned word with no sign extension, so the caller has to bring its own result to
   // the same form before comparing.
   static type parse(std::string_view s) { return reference::hex64(s); }
   static bool same(type a, type b) { return a == b; }
   static std::string show(type a) { return int_io<uint64_t>::show(a); }
};

template <typename In, typename Out, typename Fn>
void check_unary(const std::string& name, Fn fn) {
   // The views in f point into a buffer that for_each_line owns, so they are good only during the
   // callback. A malformed field makes the parser throw, which ends the walk through the file.
   const size_t lines = reference::for_each_line(name, [&](const std::vector<std::string_view>& f, size_t line) {
      // Input, expected result and flags; the third field is counted but never read. The check
      // comes first because the lines below index f.
      ASSERT_EQ(f.size(), 3u) << name << " line " << line;
      const auto a = In::parse(f[0]);
      const auto expected = Out::parse(f[1]);
      const auto got = fn(a);
      // A failed assertion returns from the lambda, not from check_unary, so the walk goes on and
      // each mismatching line gets its own report.
      ASSERT_TRUE(Out::same(got, expected)) << name << " line " << line << ": " << f[0] << " -> expected " << f[1]
                                            << ", got " << Out::show(got);
   });
   // Without this, a file that is present but empty would pass with nothing compared.
   EXPECT_GT(lines, 0u) << name;
}

// Like check_unary, but with two operands before the result, so four fields a line. Operands and
// result share one format.
template <typename IO, typename Fn>
void check_binary(const std::string& name, Fn fn) {
   const size_t lines = reference::for_each_line(name, [&](const std::vector<std::string_view>& f, size_t line) {
      ASSERT_EQ(f.size(), 4u) << name << " line " << line;
      const auto a = IO::parse(f[0]), b = IO::parse(f[1]);
      const auto expected = IO::parse(f[2]);
      const auto got = fn(a, b);
      ASSERT_TRUE(IO::same(got, expected)) << name << " line " << line << ": " << f[0] << " " << f[1] << " -> expected "
                                           << f[2] << ", got " << IO::show(got);
   });
   EXPECT_GT(lines, 0u) << name;
}

// The one token fn serves as test name, file stem and function: f32_add reads f32_add.txt.gz and
// calls f32_add. The skip has to stand in the test body itself, since it works by returning from
// the enclosing function.
#define BINARY_CASE(io, fn)            \
   TEST(reference, fn) {               \
      REFERENCE_OR_SKIP(#fn);          \
      check_binary<io>(#fn, fn);       \
   }

BINARY_CASE(f32_io, f32_add)
BINARY_CASE(f32_io, f32_sub)
BINARY_CASE(f32_io, f32_mul)
BINARY_CASE(f32_io, f32_div)
BINARY_CASE(f64_io, f64_add)
BINARY_CASE(f64_io, f64_sub)
BINARY_CASE(f64_io, f64_mul)
BINARY_CASE(f64_io, f64_div)
BINARY_CASE(f128_io, f128_add)
BINARY_CASE(f128_io, f128_sub)
BINARY_CASE(f128_io, f128_mul)
BINARY_CASE(f128_io, f128_div)

#define UNARY_CASE(in, out, fn)        \
   TEST(reference, fn) {               \
      REFERENCE_OR_SKIP(#fn);          \
      check_unary<in, out>(#fn, fn);   \
   }

UNARY_CASE(f32_io, f32_io, f32_sqrt)
UNARY_CASE(f64_io, f64_io, f64_sqrt)
UNARY_CASE(f32_io, f64_io, f32_to_f64)
UNARY_CASE(f32_io, f128_io, f32_to_f128)
UNARY_CASE(f64_io, f32_io, f64_to_f32)
UNARY_CASE(f64_io, f128_io, f64_to_f128)
UNARY_CASE(f128_io, f32_io, f128_to_f32)
UNARY_CASE(f128_io, f64_io, f128_to_f64)
UNARY_CASE(int_io<uint32_t>, f32_io, ui32_to_f32)
UNARY_CASE(int_io<uint32_t>, f64_io, ui32_to_f64)
UNARY_CASE(int_io<uint32_t>, f128_io, ui32_to_f128)
UNARY_CASE(int_io<uint64_t>, f32_io, ui64_to_f32)
UNARY_CASE(int_io<uint64_t>, f64_io, ui64_to_f64)
UNARY_CASE(int_io<uint64_t>, f128_io, ui64_to_f128)
UNARY_CASE(int_io<int32_t>, f32_io, i32_to_f32)
UNARY_CASE(int_io<int32_t>, f64_io, i32_to_f64)
UNARY_CASE(int_io<int32_t>, f128_io, i32_to_f128)
UNARY_CASE(int_io<int64_t>, f32_io, i64_to_f32)
UNARY_CASE(int_io<int64_t>, f64_io, i64_to_f64)
UNARY_CASE(int_io<int64_t>, f128_io, i64_to_f128)

// Float to integer, in the two modes the files cover; the toward-zero files are checked through
// both the mode argument and the _r_minMag form.
template <typename In, typename Int, typename Fn, typename FnMinMag>
void check_to_int(const std::string& stem, Fn fn, FnMinMag fn_min_mag) {
   // Result bits are cut to the width of Int. An int32_t of -1 widens to sixteen F digits, and the
   // mask brings it back to FFFFFFFF, which is how the file writes it.
   constexpr uint64_t width_mask = sizeof(Int) == 4 ? 0xFFFFFFFFull : ~0ull;
   const auto bits = [](auto v) { return uint64_t(v) & width_mask; };
   check_unary<In, int_result_io<Int>>(stem + "_near_even",
                                       [&](auto a) { return bits(fn(a, softfloat_round_near_even, false)); });
   // The truncation file is read twice, once for each way of asking for that rounding. The last
   // argument is false here and true in the next call, yet the expected results are the same.
   check_unary<In, int_result_io<Int>>(stem + "_minMag", [&](auto a) { return bits(fn(a, softfloat_round_minMag, false)); });
   check_unary<In, int_result_io<Int>>(stem + "_minMag", [&](auto a) { return bits(fn_min_mag(a, true)); });
}

// Pastes _r_minMag onto the function name to find the second form, so both functions must exist.
// If either file is absent the whole test is skipped.
#define TO_INT_CASE(in, int_type, fn)                                                     \
   TEST(reference, fn) {                                                                  \
      REFERENCE_OR_SKIP(#fn "_near_even");                                                \
      REFERENCE_OR_SKIP(#fn "_minMag");                                                   \
      check_to_int<in, int_type>(#fn, fn, fn##_r_minMag);                                 \
   }

TO_INT_CASE(f32_io, uint32_t, f32_to_ui32)
TO_INT_CASE(f32_io, uint64_t, f32_to_ui64)
TO_INT_CASE(f32_io, int32_t, f32_to_i32)
TO_INT_CASE(f32_io, int64_t, f32_to_i64)
TO_INT_CASE(f64_io, uint32_t, f64_to_ui32)
TO_INT_CASE(f64_io, uint64_t, f64_to_ui64)
TO_INT_CASE(f64_io, int32_t, f64_to_i32)
TO_INT_CASE(f64_io, int64_t, f64_to_i64)
TO_INT_CASE(f128_io, uint32_t, f128_to_ui32)
TO_INT_CASE(f128_io, uint64_t, f128_to_ui64)
TO_INT_CASE(f128_io, int32_t, f128_to_i32)
TO_INT_CASE(f128_io, int64_t, f128_to_i64)

template <typename IO, typename Fn>
void check_round_to_int(const std::string& stem, Fn fn) {
   // Each suffix completes the file name and is tied to the mode passed to the function, so a
   // wrong pairing would compare against another mode's results.
   const std::pair<const char*, uint_fast8_t> modes[] = {{"_near_even", softfloat_round_near_even},
                                                          {"_minMag", softfloat_round_minMag},
                                                          {"_min", softfloat_round_min},
                                                          {"_max", softfloat_round_max}};
   for (const auto& [suffix, mode] : modes) {
      const std::string name = stem + suffix;
      // An absent file drops only its own mode. The tests below have already made sure that the
      // nearest-even file is there, so at least one mode is checked.
      if (!reference::available(name)) continue;
      const uint_fast8_t rounding = mode;  // clang 14 cannot capture a structured binding
      check_unary<IO, IO>(name, [&](auto a) { return fn(a, rounding, false); });
   }
}

TEST(reference, f32_roundToInt) {
   REFERENCE_OR_SKIP("f32_roundToInt_near_even");
   check_round_to_int<f32_io>("f32_roundToInt", f32_roundToInt);
}

TEST(reference, f64_roundToInt) {
   REFERENCE_OR_SKIP("f64_roundToInt_near_even");
   check_round_to_int<f64_io>("f64_roundToInt", f64_roundToInt);
}

}  // namespace
