/*
 * Pins how a token amount is checked, printed, parsed, converted to dynamic values and packed.
 * Amounts are whole numbers of the smallest unit, and the symbol's precision says where the
 * decimal point goes, so most tables pair an amount and a precision with the expected text.
 * Failure cases also check which error comes first and what context it carries, since one bad
 * input can break several rules at once. A separate table covers the overflow-checked integer
 * arithmetic whose errors also surface when a parsed amount leaves the 64-bit range.
 */
#include <korvo/chain/asset.hpp>

#include "types/value_test_support.hpp"

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/safe.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using korvo::chain::asset;
using korvo::chain::asset_type_exception;
using korvo::chain::extended_asset;
using korvo::chain::name;
using korvo::chain::symbol;
using korvo::chain::symbol_type_exception;
using value_test::expect_throw;

// 4,611,686,018,427,387,903. The accepted range is symmetric, so the smallest amount is the
// negative of this one and -2^62 is already refused.
constexpr int64_t max_amount = (int64_t(1) << 62) - 1;
constexpr int64_t i64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t i64_min = std::numeric_limits<int64_t>::min();

symbol sym(uint8_t precision, const char* code = "SYS") { return symbol(precision, code); }

// A symbol holding a raw value that no constructor accepts.
symbol raw_symbol(uint64_t value) {
   symbol s;
   // The copy below fills the whole symbol from one 64-bit value, which holds only while the two
   // sizes are equal.
   static_assert(sizeof(symbol) == sizeof(uint64_t));
   std::memcpy(static_cast<void*>(&s), &value, sizeof value);
   return s;
}

TEST(asset, amount_range_and_symbol_checks) {
   struct case_t {
      int64_t amount;
      symbol s;
      std::string failure;  // empty: accepted
   };
   const std::string magnitude = "magnitude of asset amount must be less than 2^62";
   // The lowest byte of a symbol value is the precision and the bytes above it are the code. So 19
   // is a precision one past the limit of 18 with an empty code, and 0x73797304 is a lowercase
   // code with precision 4. A symbol value of zero, with no decimals and no code, is accepted.
   const std::vector<case_t> cases = {
       {max_amount, symbol(), ""},
       {-max_amount, symbol(), ""},
       {0, symbol(uint64_t(0)), ""},
       {max_amount + 1, symbol(), magnitude},
       {-max_amount - 1, symbol(), magnitude},
       {i64_min, symbol(), magnitude},
       {i64_max, symbol(), magnitude},
       {1, raw_symbol(19), "invalid symbol"},
       {1, raw_symbol(0x73797304), "invalid symbol"},
       {max_amount + 1, raw_symbol(19), magnitude},  // the range is checked first
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.amount);
      if (c.failure.empty()) {
         const asset a(c.amount, c.s);
         EXPECT_EQ(a.amount, c.amount);
         EXPECT_EQ(a.sym, c.s);
      } else {
         // The expected text is compared with the first message, so an amount and a symbol that
         // are both bad must report the range.
         const auto e = expect_throw<asset_type_exception>([&] { asset a(c.amount, c.s); });
         ASSERT_TRUE(e);
         EXPECT_EQ(value_test::first_message(*e), c.failure);
      }
   }
}

TEST(asset, default_is_zero_sys) {
   const asset a;
   EXPECT_EQ(a.amount, 0);
   // Precision 4 sits in the low byte, with the letters S, Y and S above it.
   EXPECT_EQ(a.sym.value(), 0x53595304u);
   EXPECT_EQ(a.to_string(), "0.0000 SYS");
   const extended_asset e;
   EXPECT_EQ(e.quantity, a);
   EXPECT_EQ(e.contract, name());
}

TEST(asset, to_string_table) {
   struct case_t {
      int64_t amount;
      uint8_t precision;
      const char* code;
      std::string text;
   };
   // -5 with one decimal has the integer part 0, which carries no sign, so the minus must be
   // written separately to give -0.5. With precision 0 no point is printed, and small amounts are
   // padded with zeros to the full precision.
   const std::vector<case_t> cases = {
       {10000, 4, "SYS", "1.0000 SYS"},
       {1, 4, "SYS", "0.0001 SYS"},
       {0, 4, "SYS", "0.0000 SYS"},
       {-15, 1, "SYS", "-1.5 SYS"},
       {-5, 1, "SYS", "-0.5 SYS"},
       {5, 0, "SYS", "5 SYS"},
       {4611686018427387903, 18, "ABCDEFG", "4.611686018427387903 ABCDEFG"},
       {-4611686018427387903, 18, "ABCDEFG", "-4.611686018427387903 ABCDEFG"},
       {4611686018427387903, 0, "A", "4611686018427387903 A"},
       {1, 18, "SYS", "0.000000000000000001 SYS"},
       {7, 2, "", "0.07 "},  // an empty code leaves the trailing space
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(asset(c.amount, sym(c.precision, c.code)).to_string(), c.text);
   }
}

TEST(asset, from_string_table) {
   struct ok_t {
      std::string text;
      int64_t amount;
      uint8_t precision;
      std::string code;
   };
   // The precision is the number of digits after the point: 1.05 has two, giving the amount 105.
   // In -0.5 the integer part reads as 0, so the sign has to come from the text. Spaces around the
   // text and repeated spaces before the code are dropped.
   const std::vector<ok_t> accepted = {
       {"1.0000 SYS", 10000, 4, "SYS"},
       {"  1.5   SYS  ", 15, 1, "SYS"},
       {"-0.5 SYS", -5, 1, "SYS"},
       {"-1.5 SYS", -15, 1, "SYS"},
       {"+1.5 SYS", 15, 1, "SYS"},
       {"1.05 SYS", 105, 2, "SYS"},
       {"5 SYS", 5, 0, "SYS"},
       {"-0 SYS", 0, 0, "SYS"},
       {"4.611686018427387903 ABCDEFG", 4611686018427387903, 18, "ABCDEFG"},
       {"-4611686018427387903 SYS", -4611686018427387903, 0, "SYS"},
   };
   for (const auto& c : accepted) {
      SCOPED_TRACE(c.text);
      const asset a = asset::from_string(c.text);
      EXPECT_EQ(a.amount, c.amount);
      EXPECT_EQ(a.decimals(), c.precision);
      EXPECT_EQ(a.symbol_name(), c.code);
   }

   struct bad_t {
      std::string text;
      int64_t code;
      std::string format;
   };
   // The cases fail with different exception classes, so one loop catches the common base and
   // tells them apart by code.
   const int64_t asset_code = asset_type_exception::code_value;
   const int64_t symbol_code = symbol_type_exception::code_value;
   const int64_t parse_code = jx::parse_error_exception::code_value;
   // The order of the checks shows where two parts are bad: the separator comes first, then the
   // code, then the number. 4611686018427387904 is 2^62, which parses but breaks the asset's
   // range, while 9223372036854775808 is 2^63 and does not fit a signed 64-bit integer at all.
   const std::vector<bad_t> refused = {
       {"1. SYS", asset_code, "Missing decimal fraction after decimal point"},
       {".5 SYS", parse_code, "Couldn't parse int64_t"},
       {"1.5SYS", asset_code, "Asset's amount and symbol should be separated with space"},
       {"1.5\tSYS", asset_code, "Asset's amount and symbol should be separated with space"},
       {"", asset_code, "Asset's amount and symbol should be separated with space"},
       {"   ", asset_code, "Asset's amount and symbol should be separated with space"},
       {"1.5 sys", symbol_code, "invalid character in symbol name"},
       {"1.5 SYS X", symbol_code, "invalid character in symbol name"},
       {"abc sys", symbol_code, "invalid character in symbol name"},  // the code is parsed first
       {"abc SYS", parse_code, "Couldn't parse int64_t"},
       {"1.0000000000000000000 SYS", symbol_code, "precision ${p} should be <= 18"},
       {"4611686018427387904 SYS", asset_code, "magnitude of asset amount must be less than 2^62"},
       {"9223372036854775808 SYS", parse_code, "Couldn't parse int64_t"},
       // A fraction is digits only: the integer reader's sign is not taken after the point.
       {"1.-5 SYS", asset_code, "Asset's decimal fraction must hold only digits: ${fraction}"},
       {"1.+5 SYS", asset_code, "Asset's decimal fraction must hold only digits: ${fraction}"},
       {"-1.-5 SYS", asset_code, "Asset's decimal fraction must hold only digits: ${fraction}"},
       {"1.5.5 SYS", asset_code, "Asset's decimal fraction must hold only digits: ${fraction}"},
   };
   for (const auto& c : refused) {
      SCOPED_TRACE("text '" + c.text + "'");
      const auto e = expect_throw<jx::exception>([&] { asset::from_string(c.text); });
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code(), c.code);
      // The first log entry belongs to the original failure and the last one to the rethrow, so
      // the two checks look at opposite ends of the log.
      EXPECT_EQ(value_test::first_format(*e), c.format);
      // Logged and rethrown with the text parsed.
      EXPECT_EQ(e->get_log().back().get_data()["from"].get_string(), c.text);
   }
}

TEST(asset, precision_argument_of_a_long_fraction) {
   const auto e = expect_throw<symbol_type_exception>([] { asset::from_string("1.0000000000000000000 SYS"); });
   ASSERT_TRUE(e);
   // The precision is counted from the text, 19 zeros after the point, before any amount is built.
   EXPECT_EQ(e->get_log().front().get_data()["p"].as_int64(), 19);
}

TEST(asset, building_the_amount_fails_at_the_64_bit_edges) {
   struct case_t {
      std::string text;
      bool overflow;  // else underflow
      int64_t a, b;
   };
   // For 922337203685477580.8 the product is 9223372036854775800, and adding 8 gives one more than
   // the largest 64-bit value. In the negative case the fraction takes the sign of the integer
   // part, so -9 is added and the sum falls one below the smallest.
   const std::vector<case_t> cases = {
       // integer part times 10^precision leaves the range
       {"9223372036854775807.5 SYS", true, 9223372036854775807, 10},
       {"-9223372036854775808.5 SYS", false, i64_min, 10},
       // the product fits, the fraction carries it over
       {"922337203685477580.8 SYS", true, 9223372036854775800, 8},
       {"-922337203685477580.9 SYS", false, -9223372036854775800, -9},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      // Holds either exception through the common base, so the checks on the operands are shared.
      std::shared_ptr<jx::exception> e;
      if (c.overflow)
         e = expect_throw<jx::overflow_exception>([&] { asset::from_string(c.text); });
      else
         e = expect_throw<jx::underflow_exception>([&] { asset::from_string(c.text); });
      ASSERT_TRUE(e);
      EXPECT_EQ(value_test::first_format(*e), "");
      // The operands tell which step failed: the multiplication records the integer part and the
      // power of ten, the addition the product and the fraction.
      EXPECT_EQ(e->get_log().front().get_data()["a"].as_int64(), c.a);
      EXPECT_EQ(e->get_log().front().get_data()["b"].as_int64(), c.b);
   }
   // Just inside: the amount is built, then the asset's own range refuses it.
   const auto range = expect_throw<asset_type_exception>([] { asset::from_string("922337203685477580.7 SYS"); });
   ASSERT_TRUE(range);
   EXPECT_EQ(value_test::first_message(*range), "magnitude of asset amount must be less than 2^62");
}

TEST(safe_int64, multiplication_and_addition_edges) {
   using s = jx::safe<int64_t>;
   enum outcome { ok, over, under };
   struct case_t {
      char op;
      int64_t a, b;
      outcome expected;
      int64_t result;
   };
   // Overflow and underflow follow the sign of the true result. The smallest value times -1 would
   // be 2^63, one too many, so it counts as overflow. The square of 3037000499 is
   // 9223372030926249001 and fits; the next integer's square does not. Half the smallest value
   // times 2 lands exactly on the edge and is accepted.
   const std::vector<case_t> cases = {
       {'*', i64_min, -1, over, 0},
       {'*', -1, i64_min, over, 0},
       {'*', 0, i64_min, ok, 0},
       {'*', i64_max, 0, ok, 0},
       {'*', i64_min, 1, ok, i64_min},
       {'*', 1, i64_min, ok, i64_min},
       {'*', i64_max, -1, ok, -i64_max},
       {'*', i64_max, 2, over, 0},
       {'*', i64_max, -2, under, 0},
       {'*', -2, i64_max, under, 0},
       {'*', i64_min / 2, 2, ok, i64_min},
       {'*', (i64_min / 2) - 1, 2, under, 0},
       {'*', -3037000500, -3037000500, over, 0},
       {'*', -3037000499, -3037000499, ok, 9223372030926249001},
       {'*', 922337203685477580, 10, ok, 9223372036854775800},
       {'*', 922337203685477581, 10, over, 0},
       {'+', i64_max, 1, over, 0},
       {'+', i64_min, -1, under, 0},
       {'+', i64_max, 0, ok, i64_max},
       {'+', i64_min, 0, ok, i64_min},
       {'+', i64_max, i64_min, ok, -1},
       {'+', -1, i64_min, under, 0},
       {'+', 1, i64_max, over, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.a) + " " + c.op + " " + std::to_string(c.b));
      // Wrapped in a lambda so that the operation runs only inside the branch that expects its
      // outcome.
      auto run = [&] { return c.op == '*' ? s(c.a) * s(c.b) : s(c.a) + s(c.b); };
      if (c.expected == ok) {
         EXPECT_EQ(run().value, c.result);
         continue;
      }
      std::shared_ptr<jx::exception> e;
      if (c.expected == over)
         e = expect_throw<jx::overflow_exception>([&] { run(); });
      else
         e = expect_throw<jx::underflow_exception>([&] { run(); });
      ASSERT_TRUE(e);
      // The operands are reported in the order they were written, even for pairs such as -2 and
      // the largest value.
      EXPECT_EQ(e->get_log().front().get_data()["a"].as_int64(), c.a);
      EXPECT_EQ(e->get_log().front().get_data()["b"].as_int64(), c.b);
   }
}

TEST(asset, text_round_trip) {
   // Covers both ends of the range at precision 18 and 0, plus -1 at precision 18, where the sign
   // stands before an all-zero integer part. -100 at precision 2 prints as -1.00, and its trailing
   // zeros must survive because they carry the precision.
   const std::vector<asset> assets = {
       asset(0, sym(0)),
       asset(1, sym(18)),
       asset(-1, sym(18)),
       asset(max_amount, sym(18, "ABCDEFG")),
       asset(-max_amount, sym(18, "ABCDEFG")),
       asset(max_amount, sym(0, "Z")),
       asset(-max_amount, sym(0, "Z")),
       asset(123456789, sym(4)),
       asset(-100, sym(2)),
       asset(-1, sym(1)),
   };
   // Equality takes in the symbol, so a lost decimal place would fail here even where the value is
   // the same.
   for (const auto& a : assets) {
      SCOPED_TRACE(a.to_string());
      EXPECT_EQ(asset::from_string(a.to_string()), a);
   }
   // With an empty code the text ends in a space that trimming removes.
   expect_throw<asset_type_exception>([] { asset::from_string(asset(5, sym(1, "")).to_string()); });
}

TEST(asset, dynamic_values) {
   jx::variant v;
   jx::to_variant(asset(15, sym(1)), v);
   EXPECT_EQ(v.get_string(), "1.5 SYS");
   asset a;
   jx::from_variant(jx::variant(std::string("-2.25 SYS")), a);
   EXPECT_EQ(a, asset(-225, sym(2)));
   // A number is not accepted in place of the text form.
   const auto e = expect_throw<jx::bad_cast_exception>([&] { jx::from_variant(jx::variant(uint64_t(1)), a); });
   EXPECT_EQ(a, asset(-225, sym(2))) << "a failed conversion leaves the asset as it was";

   std::vector<asset> list{asset(1, sym(0)), asset(-1, sym(3))};
   jx::variant arr;
   jx::to_variant(list, arr);
   ASSERT_EQ(arr.get_array().size(), 2u);
   // -1 with three decimals is padded to -0.001.
   EXPECT_EQ(arr.get_array()[1].get_string(), "-0.001 SYS");
   std::vector<asset> back;
   jx::from_variant(arr, back);
   EXPECT_EQ(back, list);
}

TEST(extended_asset, dynamic_values) {
   const extended_asset ea(asset(10000, sym(4)), name("token"));
   jx::variant v;
   jx::to_variant(ea, v);
   const jx::variant_object& obj = v.get_object();
   ASSERT_EQ(obj.size(), 2u);
   EXPECT_EQ(obj.begin()->key(), "quantity");
   EXPECT_EQ((obj.begin() + 1)->key(), "contract");
   EXPECT_EQ(obj["quantity"].get_string(), "1.0000 SYS");
   EXPECT_EQ(obj["contract"].get_string(), "token");

   struct case_t {
      const char* label;
      jx::variant value;
   };
   // Objects are read by key, so neither the order nor an extra key matters. Arrays are read by
   // position, quantity then contract, and elements past the second are ignored.
   const std::vector<case_t> forms = {
       {"object", v},
       {"object, keys reversed, extra key",
        jx::variant(jx::mutable_variant_object()("contract", "token")("extra", 1)("quantity", "1.0000 SYS"))},
       {"array", jx::variant(jx::variants{jx::variant("1.0000 SYS"), jx::variant("token")})},
       {"longer array", jx::variant(jx::variants{jx::variant("1.0000 SYS"), jx::variant("token"), jx::variant(7)})},
   };
   for (const auto& f : forms) {
      SCOPED_TRACE(f.label);
      // A fresh target for each form, so a value left from the previous one cannot make the
      // comparison pass.
      extended_asset back;
      jx::from_variant(f.value, back);
      EXPECT_EQ(back, ea);
   }

   // Shared by both failures below. Each input holds a valid quantity but no contract, and the
   // target must still equal a default value afterwards, so the quantity may not be stored ahead
   // of the failure.
   extended_asset target;
   expect_throw<jx::key_not_found_exception>(
       [&] { jx::from_variant(jx::variant(jx::mutable_variant_object()("quantity", "1.0000 SYS")), target); });
   EXPECT_THROW(jx::from_variant(jx::variant(jx::variants{jx::variant("1.0000 SYS")}), target), std::out_of_range);
   EXPECT_EQ(target, extended_asset());
}

TEST(asset, packed_forms) {
   const asset a(-2, sym(4));
   const std::vector<char> packed = jx::raw::pack(a);
   // 8 bytes of amount, then 8 of symbol, both lowest byte first. -2 in two's complement is fe
   // followed by seven ff bytes, and the symbol opens with its precision 04, then the letters,
   // padded with zeros.
   EXPECT_EQ(value_test::hex(packed), "feffffffffffffff0453595300000000");
   EXPECT_EQ(jx::raw::unpack<asset>(packed), a);

   // An amount of 2^62 is read, then refused by the asset's check.
   const auto e = expect_throw<asset_type_exception>(
       [] { jx::raw::unpack<asset>(value_test::unhex("00000000000000400453595300000000")); });
   ASSERT_TRUE(e);
   // The amount's highest byte is 0x40 and the rest are zero, which makes 2^62, one past the
   // largest accepted amount.
   EXPECT_EQ(value_test::first_message(*e), "magnitude of asset amount must be less than 2^62");
   EXPECT_EQ(value_test::trail(*e).back(), "error unpacking ${type}|korvo::chain::asset");

   // A bad symbol fails in the symbol's own reader, inside the field "sym".
   const auto s = expect_throw<symbol_type_exception>(
       [] { jx::raw::unpack<asset>(value_test::unhex("01000000000000001353595300000000")); });
   // The precision byte in this input is 0x13, which is 19 and so over the limit of 18, while the
   // amount of 1 is fine.
   ASSERT_TRUE(s);
   const auto t = value_test::trail(*s);
   // Checked before indexing from the end, because size() is unsigned and a shorter trail would
   // wrap around.
   ASSERT_GE(t.size(), 3u);
   EXPECT_EQ(t[t.size() - 3], "error unpacking ${type}|korvo::chain::symbol");
   EXPECT_EQ(t[t.size() - 2], "Error unpacking field ${field}|sym");
   EXPECT_EQ(t.back(), "error unpacking ${type}|korvo::chain::asset");

   const extended_asset ea(asset(1, sym(0)), name(uint64_t(0x0102030405060708)));
   const std::vector<char> ep = jx::raw::pack(ea);
   // The 16 bytes of the asset come first, then the 8 bytes of the contract name, with nothing in
   // between.
   EXPECT_EQ(value_test::hex(ep), "01000000000000000053595300000000" "0807060504030201");
   EXPECT_EQ(jx::raw::unpack<extended_asset>(ep), ea);

   // Short input names the innermost field first.
   const std::vector<char> cut(ep.begin(), ep.end() - 1);
   // Only the last byte of the contract is missing, so the quantity is read in full and the
   // failure comes in the second field.
   const auto shortr = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack<extended_asset>(cut); });
   ASSERT_TRUE(shortr);
   EXPECT_EQ(value_test::trail(*shortr).back(), "error unpacking ${type}|korvo::chain::extended_asset");
   EXPECT_TRUE(value_test::has_format(*shortr, "Error unpacking field ${field}"));

   std::optional<asset> o;
   const std::vector<char> op = jx::raw::pack(std::optional<asset>(a));
   // One presence byte plus the 16 bytes of the asset.
   ASSERT_EQ(op.size(), 17u);
   jx::raw::unpack(op.data(), op.size(), o);
   ASSERT_TRUE(o);
   EXPECT_EQ(*o, a);
   std::vector<char> bad_presence = op;
   // Only 0 and 1 are valid presence bytes. 2 has a bit set above the lowest one, so the check on
   // the remaining bits refuses it before any asset is read.
   bad_presence[0] = 2;
   const auto pe = expect_throw<jx::assert_exception>(
       [&] { jx::raw::unpack(bad_presence.data(), bad_presence.size(), o); });
   ASSERT_TRUE(pe);
   EXPECT_EQ(value_test::first_format(*pe), "(b & ~1) == 0: ");
}

}  // namespace
