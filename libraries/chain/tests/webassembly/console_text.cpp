// The console host functions' texts, case by case.

#include <korvo/chain/webassembly/console_text.hpp>

#include <softfloat/softfloat.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>

namespace {

using namespace korvo::chain::webassembly::console_text;

TEST(console_text, integers) {
   EXPECT_EQ(of_int64(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
   EXPECT_EQ(of_uint64(~uint64_t(0)), "18446744073709551615");
   EXPECT_EQ(of_uint128(0), "0");
   EXPECT_EQ(of_uint128(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
   // The minimum is the hard case for a signed formatter, since its magnitude 2^127 has no
   // positive __int128 counterpart.
   EXPECT_EQ(of_int128(static_cast<__int128>(static_cast<unsigned __int128>(1) << 127)),
             "-170141183460469231731687303715884105728");
   EXPECT_EQ(of_int128(-1), "-1");
   EXPECT_EQ(of_int128(1234567890123456789), "1234567890123456789");
}

TEST(console_text, floats) {
   // The number of digits after the point depends on the type: 6 for float32, 15 for float64 and
   // 18 for float128.
   EXPECT_EQ(of_float32(float32_t{std::bit_cast<uint32_t>(1.5f)}), "1.500000e+00");
   EXPECT_EQ(of_float64(float64_t{std::bit_cast<uint64_t>(1.5)}), "1.500000000000000e+00");
   EXPECT_EQ(of_float64(float64_t{std::bit_cast<uint64_t>(-std::numeric_limits<double>::infinity())}), "-inf");
   EXPECT_EQ(of_float64(float64_t{0x7FF8000000000000ull}), "nan");
   // The top bit is set in this NaN, and the text must show that sign.
   EXPECT_EQ(of_float32(float32_t{0xFFC00000u}), "-nan");
   EXPECT_EQ(of_float32(float32_t{std::bit_cast<uint32_t>(0.1f)}), "1.000000e-01");
   EXPECT_EQ(of_float128(f64_to_f128(float64_t{std::bit_cast<uint64_t>(1.5)})), "1.500000000000000000e+00");
   // The input is the double nearest -0.1, widened exactly, so 18 digits are enough to reveal the
   // double's own error in the trailing 56.
   EXPECT_EQ(of_float128(f64_to_f128(float64_t{std::bit_cast<uint64_t>(-0.1)})), "-1.000000000000000056e-01");
}

TEST(console_text, names_and_hex) {
   EXPECT_EQ(of_name(korvo::chain::name(0)), "");
   EXPECT_EQ(of_bytes_hex({}), "");
   // Where char is signed, \x80 and \xff are negative, yet each byte must give exactly two digits.
   // The leading zero byte is data and must not end the text.
   const char bytes[] = {'\x00', '\x7f', '\x80', '\xff', 'A'};
   EXPECT_EQ(of_bytes_hex(bytes), "007f80ff41");
}

} // namespace
