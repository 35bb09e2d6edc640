/*
 * Checks jx::bigint mostly through its decimal text: a case builds operands, applies an operator
 * and compares the string form with a literal or with the matching int64_t result. The helpers big
 * and str carry values in and out, since the tests construct from an unsigned word and need
 * negatives too. Other cases cover bytes, OpenSSL numbers and variants, where the sign is lost.
 * Failed preconditions are expected as jx::assert_exception, and some cases compare the text of
 * its first log entry, so rewording those assertions breaks them.
 */
#include <jx/crypto/bigint.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// The magnitude is computed in unsigned arithmetic, so the lowest int64_t works too: 0 - 2^63
// wraps to 2^63, while negating it as a signed value would overflow. Negative operands are made by
// subtracting from zero and so rely on operator-.
jx::bigint big(int64_t v) {
   jx::bigint b(uint64_t(v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v)));
   return v < 0 ? jx::bigint() - b : b;
}

std::string str(const jx::bigint& b) { return std::string(b); }

TEST(bigint, construction_and_text) {
   EXPECT_EQ(str(jx::bigint()), "0");
   EXPECT_EQ(str(jx::bigint(uint64_t(0))), "0");
   EXPECT_EQ(str(jx::bigint(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
   EXPECT_EQ(str(jx::bigint("\x00\x01", 2)), "1");
   EXPECT_EQ(str(jx::bigint(std::vector<char>{'\x01', '\x00'})), "256");
   EXPECT_EQ(str(jx::bigint(nullptr, 0)), "0");
   EXPECT_EQ(str(big(-42)), "-42");
}

TEST(bigint, byte_form_drops_sign_and_leading_zeros) {
   EXPECT_EQ(std::vector<char>(jx::bigint("\x00\x01", 2)), std::vector<char>{'\x01'});
   EXPECT_EQ(std::vector<char>(big(-1)), std::vector<char>{'\x01'});
   // Zero encodes as no bytes at all, not as one zero byte.
   EXPECT_TRUE(std::vector<char>(jx::bigint()).empty());
   EXPECT_EQ(std::vector<char>(jx::bigint(uint64_t(0x0102030405060708))),
             (std::vector<char>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(bigint, library_number_copies) {
   BIGNUM* raw = BN_new();
   BN_set_word(raw, 77);
   jx::bigint b(raw);
   BN_set_word(raw, 1);
   EXPECT_EQ(str(b), "77"); // a copy, not the caller's number
   BN_free(raw);

   // dup returns a number of its own, which the caller has to free.
   BIGNUM* d = b.dup();
   EXPECT_EQ(BN_get_word(d), 77u);
   BN_free(d);
}

TEST(bigint, copy_move_and_assignment) {
   jx::bigint a(uint64_t(5));
   jx::bigint b(a);
   ++b;
   EXPECT_EQ(str(a), "5");
   EXPECT_EQ(str(b), "6");

   jx::bigint moved(std::move(b));
   EXPECT_EQ(str(moved), "6");
   // The move takes the pointer and leaves n null, the state that later steps assign into.
   EXPECT_EQ(b.n, nullptr);
   b = std::move(moved); // a moved-from value may receive a move assignment
   EXPECT_EQ(str(b), "6");

   a = b;
   EXPECT_EQ(str(a), "6");
   a = a;
   EXPECT_EQ(str(a), "6");
   jx::bigint empty(std::move(a));
   a = b; // copy into a moved-from value gets a number of its own
   EXPECT_EQ(str(a), "6");
}

TEST(bigint, to_int64_limits) {
   const int64_t max = std::numeric_limits<int64_t>::max();
   EXPECT_EQ(big(max).to_int64(), max);
   EXPECT_EQ(big(-max).to_int64(), -max);
   EXPECT_EQ(big(0).to_int64(), 0);
   EXPECT_EQ(big(-3).to_int64(), -3);
   // The values are 2^63 and -2^63. The second would fit int64_t, but the limit is on the bits of
   // the magnitude, and 2^63 needs 64.
   for (const jx::bigint& b : {big(max) + big(1), big(-max) - big(1)}) {
      try {
         (void)b.to_int64();
         ADD_FAILURE() << str(b);
      } catch (const jx::assert_exception& e) {
         EXPECT_EQ(e.get_log().at(0).get_format(), "BN_num_bits(n) <= 63: ");
         EXPECT_EQ(e.get_log().at(0).get_context().get_method(), "to_int64");
      }
   }
}

TEST(bigint, signed_arithmetic_table) {
   // Division truncates towards zero and the remainder takes the sign of the dividend: -7 = 2 * -3
   // + -1.
   struct c {
      int64_t a, b;
      int64_t sum, diff, prod, quot, rem;
   };
   const std::vector<c> cases = {
       {7, 2, 9, 5, 14, 3, 1},
       {-7, 2, -5, -9, -14, -3, -1},
       {7, -2, 5, 9, -14, -3, 1},
       {-7, -2, -9, -5, 14, 3, -1},
       {0, 5, 5, -5, 0, 0, 0},
       {7, 0, 7, 7, 0, 0, 0}, // a zero divisor gives zero
       {-7, 0, -7, -7, 0, 0, 0},
   };
   for (const auto& x : cases) {
      SCOPED_TRACE(std::to_string(x.a) + " op " + std::to_string(x.b));
      const jx::bigint a = big(x.a), b = big(x.b);
      EXPECT_EQ(str(a + b), std::to_string(x.sum));
      EXPECT_EQ(str(a - b), std::to_string(x.diff));
      EXPECT_EQ(str(a * b), std::to_string(x.prod));
      EXPECT_EQ(str(a / b), std::to_string(x.quot));
      EXPECT_EQ(str(a % b), std::to_string(x.rem));
      EXPECT_EQ(a < b, x.a < x.b);
      EXPECT_EQ(a > b, x.a > x.b);
      EXPECT_EQ(a >= b, x.a >= x.b);
      EXPECT_EQ(a == b, x.a == x.b);
      EXPECT_EQ(a != b, x.a != x.b);
   }
}

TEST(bigint, division_by_zero_leaves_no_library_error_behind) {
   // The error queue may hold entries from earlier work in this thread; clearing it makes the peek
   // below speak for these two divisions alone.
   ERR_clear_error();
   (void)(big(9) / big(0));
   (void)(big(9) % big(0));
   EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(bigint, in_place_operators) {
   jx::bigint a(uint64_t(7));
   const jx::bigint q = (a /= big(2));
   EXPECT_EQ(str(a), "3");
   EXPECT_EQ(str(q), "3");
   const jx::bigint p = (a *= big(-4));
   EXPECT_EQ(str(a), "-12");
   EXPECT_EQ(str(p), "-12");
   EXPECT_EQ(&(a += big(20)), &a);
   EXPECT_EQ(str(a), "8");
   a -= big(10);
   EXPECT_EQ(str(a), "-2");
   a /= big(0);
   EXPECT_EQ(str(a), "0");

   jx::bigint five(uint64_t(5));
   const jx::bigint before = five++;
   EXPECT_EQ(str(before), "5");
   EXPECT_EQ(str(five), "6");
   EXPECT_EQ(&++five, &five);
   EXPECT_EQ(str(five), "7");
   EXPECT_EQ(str(five--), "7");
   EXPECT_EQ(str(--five), "5");
}

TEST(bigint, shifts_power_and_bits) {
   jx::bigint one(uint64_t(1));
   one <<= 100;
   EXPECT_EQ(str(one), "1267650600228229401496703205376");
   // log2 is the bit length of the magnitude, not the exponent: 2^100 needs 101 bits, and zero
   // needs none.
   EXPECT_EQ(one.log2(), 101);
   jx::bigint m5 = big(-5);
   // The shift works on the magnitude: 5 >> 1 is 2, giving -2, where an arithmetic shift would
   // round down to -3.
   m5 >>= 1;
   EXPECT_EQ(str(m5), "-2");
   jx::bigint m1 = big(-1);
   m1 >>= 1;
   EXPECT_EQ(str(m1), "0");
   EXPECT_FALSE(m1.is_negative());
   EXPECT_EQ(big(255).log2(), 8);
   EXPECT_EQ(big(256).log2(), 9);
   EXPECT_EQ(big(0).log2(), 0);
   EXPECT_EQ(big(-1).log2(), 1);
   EXPECT_EQ(str(big(3).exp(big(40))), "12157665459056928801");
   EXPECT_TRUE(big(-1).is_negative());
   EXPECT_FALSE(static_cast<bool>(big(0)));
   EXPECT_TRUE(static_cast<bool>(big(-1)));

   jx::bigint gone(std::move(one));
   try {
      one <<= 1;
      FAIL();
   } catch (const jx::assert_exception& e) {
      EXPECT_EQ(e.get_log().at(0).get_format(), "n != nullptr: ");
   }
}

TEST(bigint, dynamic_value) {
   struct c {
      jx::bigint value;
      const char* text;
   };
   // The text is base64 of the magnitude bytes: 256 is 01 00, hence "AQA=". -1 and 1 give the same
   // text.
   const std::vector<c> cases = {{big(1), "AQ=="}, {big(256), "AQA="}, {big(0), ""}, {big(-1), "AQ=="}};
   for (const auto& x : cases) {
      jx::variant v;
      jx::to_variant(x.value, v);
      EXPECT_EQ(v.as_string(), x.text);
   }
   jx::bigint out(uint64_t(99));
   jx::from_variant(jx::variant("AQA="), out);
   EXPECT_EQ(str(out), "256");
   jx::from_variant(jx::variant(int64_t(5)), out);
   EXPECT_EQ(str(out), "5");
   // A signed integer is read as its unsigned 64-bit pattern, so -1 becomes 2^64 - 1.
   jx::from_variant(jx::variant(int64_t(-1)), out);
   EXPECT_EQ(str(out), "18446744073709551615");
   jx::from_variant(jx::variant(true), out);
   EXPECT_EQ(str(out), "1");
   jx::from_variant(jx::variant(""), out);
   EXPECT_EQ(str(out), "0");
   EXPECT_THROW(jx::from_variant(jx::variant("A*=="), out), jx::assert_exception);
}

} // namespace
