#include <korvo/chain/symbol.hpp>

#include "types/value_test_support.hpp"

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using korvo::chain::symbol;
using korvo::chain::symbol_code;
using korvo::chain::symbol_type_exception;
using value_test::expect_throw;

constexpr uint64_t sys4 = 0x53595304;

TEST(symbol, default_is_precision_4_sys) {
   const symbol s;
   EXPECT_EQ(s.value(), sys4);
   EXPECT_EQ(s.decimals(), 4);
   EXPECT_EQ(s.name(), "SYS");
   EXPECT_EQ(s.precision(), 10000u);
   EXPECT_EQ(s.to_string(), "4,SYS");
}

TEST(symbol, validity_of_raw_values) {
   struct case_t {
      uint64_t value;
      bool valid;
      std::string name;
   };
   const std::vector<case_t> cases = {
       {0, true, ""},                                  // precision 0, empty code
       {18, true, ""},                                 // largest precision, empty code
       {19, false, ""},                                // precision above 18
       {sys4, true, "SYS"},
       {0x4746454443424112, true, "ABCDEFG"},          // seven letters, precision 18
       {0x53590004, false, std::string("\0YS", 3)},    // a zero byte below a letter
       {0x73797304, false, "sys"},                     // lower case
       {0x5359530004ull << 8, false, std::string("\x04\0SYS", 5)},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.value);
      if (c.valid) {
         const symbol s(c.value);
         EXPECT_TRUE(s.is_valid());
         EXPECT_EQ(s.name(), c.name);
      } else {
         const auto e = expect_throw<symbol_type_exception>([&] { symbol s(c.value); });
         ASSERT_TRUE(e);
         EXPECT_EQ(value_test::first_format(*e), "invalid symbol: ${name}");
         EXPECT_EQ(e->get_log().front().get_data()["name"].get_string(), c.name);
      }
   }
}

TEST(symbol, precision_powers_of_ten) {
   uint64_t expected = 1;
   for (uint8_t p = 0; p <= 18; ++p) {
      EXPECT_EQ(symbol(p).precision(), expected) << int(p);
      expected *= 10;
   }
   EXPECT_EQ(symbol(uint64_t(18)).precision(), 1000000000000000000ull);
}

TEST(symbol, from_string_table) {
   struct case_t {
      std::string text;
      std::optional<uint64_t> value;  // empty: fails
      std::string format;             // first message format of the failure
      std::optional<int64_t> p;       // the "p" argument of a precision failure
   };
   const std::vector<case_t> cases = {
       {"  4,SYS\n", sys4, "", {}},
       {"4, SYS", {}, "invalid character in symbol name", {}},
       {"4 ,SYS", {}, "Couldn't parse int64_t", {}},
       {",SYS", {}, "Couldn't parse int64_t", {}},
       {"4,", 4, "", {}},
       {"+4,SYS", sys4, "", {}},
       {"04,SYS", sys4, "", {}},
       {"18,ABCDEFG", 0x4746454443424112, "", {}},
       {"19,SYS", {}, "precision ${p} should be <= 18", 19},
       {"256,SYS", {}, "precision ${p} should be <= 18", 256},
       {"-1,SYS", {}, "precision ${p} should be <= 18", -1},
       {"4,ABCDEFGH", {}, "invalid symbol: ${name}", {}},
       {"4,SYS,X", {}, "invalid character in symbol name", {}},
       {"4,sys", {}, "invalid character in symbol name", {}},
       {"SYS", {}, "missing comma in symbol", {}},
       {"", {}, "creating symbol from empty string", {}},
       {" ", {}, "creating symbol from empty string", {}},
       {"\t", {}, "creating symbol from empty string", {}},
       {std::string("4,SY\0Z", 6), 0x595304, "", {}},  // the code ends at a NUL
   };
   for (const auto& c : cases) {
      SCOPED_TRACE("text '" + c.text + "'");
      if (c.value) {
         EXPECT_EQ(symbol::from_string(c.text).value(), *c.value);
         continue;
      }
      const auto e = expect_throw<jx::exception>([&] { symbol::from_string(c.text); });
      ASSERT_TRUE(e);
      EXPECT_EQ(value_test::first_format(*e), c.format);
      const int64_t expected_code = c.format == "Couldn't parse int64_t" ? int64_t(jx::parse_error_exception::code_value)
                                                                        : int64_t(symbol_type_exception::code_value);
      EXPECT_EQ(e->code(), expected_code);
      if (c.p) {
         EXPECT_EQ(e->get_log().front().get_data()["p"].as_int64(), *c.p);
      }
      // The parse adds its argument on the way out.
      EXPECT_EQ(e->get_log().back().get_format(), "rethrow");
      EXPECT_EQ(e->get_log().back().get_data()["from"].get_string(), c.text);
   }
}

TEST(symbol, eight_letters_spill_into_the_precision_byte) {
   // 'H' (72) ORs onto the precision 4, giving 76: named ABCDEFG but invalid.
   const auto e = expect_throw<symbol_type_exception>([] { symbol::from_string("4,ABCDEFGH"); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().front().get_data()["name"].get_string(), "ABCDEFG");
   EXPECT_EQ(korvo::chain::string_to_symbol(4, "ABCDEFGH") & 0xff, 76u);
}

TEST(symbol, code_failure_reports_both_arguments_in_order) {
   const auto e = expect_throw<symbol_type_exception>([] { symbol::from_string("4,S1S"); });
   ASSERT_TRUE(e);
   const auto& log = e->get_log();
   ASSERT_EQ(log.size(), 3u);
   EXPECT_EQ(log[0].get_format(), "invalid character in symbol name");
   EXPECT_EQ(log[1].get_data()["str"].get_string(), "S1S");
   EXPECT_EQ(log[2].get_data()["from"].get_string(), "4,S1S");
}

TEST(symbol, constructor_from_precision_and_code) {
   EXPECT_EQ(symbol(4, "SYS").value(), sys4);
   EXPECT_EQ(symbol(0, "").value(), 0u);
   const auto e = expect_throw<symbol_type_exception>([] { symbol(4, "ABCDEFGH"); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_format(*e), "invalid symbol: ${s}");
   EXPECT_EQ(e->get_log().front().get_data()["s"].get_string(), "ABCDEFGH");
   const auto p = expect_throw<symbol_type_exception>([] { symbol(19, "SYS"); });
   ASSERT_TRUE(p);
   EXPECT_EQ(value_test::first_format(*p), "invalid symbol: ${s}");
}

TEST(symbol, dynamic_values) {
   struct case_t {
      uint64_t value;
      std::string text;
   };
   for (const auto& c : std::vector<case_t>{{sys4, "4,SYS"}, {0x53595300, "0,SYS"}, {4, "4,"}}) {
      jx::variant v;
      jx::to_variant(symbol(c.value), v);
      EXPECT_EQ(v.get_string(), c.text);
      symbol back(uint64_t(0));
      jx::from_variant(jx::variant(" " + c.text + " "), back);  // surrounding whitespace allowed
      EXPECT_EQ(back.value(), c.value);
   }
   symbol s;
   expect_throw<jx::bad_cast_exception>([&] { jx::from_variant(jx::variant(uint64_t(4)), s); });

   std::vector<symbol> list{symbol(), symbol(uint64_t(0))};
   jx::variant arr;
   jx::to_variant(list, arr);
   ASSERT_EQ(arr.get_array().size(), 2u);
   EXPECT_EQ(arr.get_array()[1].get_string(), "0,");
   std::vector<symbol> list_back;
   jx::from_variant(arr, list_back);
   EXPECT_EQ(list_back, list);
}

TEST(symbol_code, dynamic_values) {
   struct case_t {
      std::string text;
      std::optional<uint64_t> code;
      std::string format;
   };
   const std::vector<case_t> cases = {
       {"SYS", 0x535953, ""},
       {"", 0, ""},
       {"ABCDEFG", 0x47464544434241, ""},
       {"sys", {}, "invalid character in symbol name"},
       {"ABCDEFGH", {}, "invalid symbol: ${s}"},
       {" SYS", {}, "invalid character in symbol name"},  // no trimming here
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      symbol_code code;
      if (c.code) {
         jx::from_variant(jx::variant(c.text), code);
         EXPECT_EQ(code.value, *c.code);
         jx::variant v;
         jx::to_variant(code, v);
         EXPECT_EQ(v.get_string(), c.text);
      } else {
         const auto e = expect_throw<symbol_type_exception>([&] { jx::from_variant(jx::variant(c.text), code); });
         ASSERT_TRUE(e);
         EXPECT_EQ(value_test::first_format(*e), c.format);
      }
   }
   // A code holding something other than capital letters cannot be shown.
   jx::variant v;
   const auto e = expect_throw<symbol_type_exception>([&] { jx::to_variant(symbol_code{0x530053}, v); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_format(*e), "invalid symbol: ${name}");
}

TEST(symbol, packed_forms) {
   // The value little-endian, checked after the read.
   EXPECT_EQ(value_test::hex(jx::raw::pack(symbol())), "0453595300000000");
   EXPECT_EQ(jx::raw::unpack<symbol>(value_test::unhex("0453595300000000")).value(), sys4);

   const auto p = expect_throw<symbol_type_exception>(
       [] { jx::raw::unpack<symbol>(value_test::unhex("1353595300000000")); });
   ASSERT_TRUE(p);
   EXPECT_EQ(value_test::first_format(*p), "precision ${p} should be <= 18");
   EXPECT_EQ(p->get_log().front().get_data()["p"].as_uint64(), 19u);
   EXPECT_EQ(value_test::trail(*p).back(), "error unpacking ${type}|korvo::chain::symbol");

   const auto lc = expect_throw<symbol_type_exception>(
       [] { jx::raw::unpack<symbol>(value_test::unhex("0473797300000000")); });
   ASSERT_TRUE(lc);
   EXPECT_EQ(value_test::first_format(*lc), "invalid symbol: ${name}");

   // A short read names the field, then the type.
   const auto shortr = expect_throw<jx::out_of_range_exception>(
       [] { jx::raw::unpack<symbol>(value_test::unhex("04535953")); });
   ASSERT_TRUE(shortr);
   const auto t = value_test::trail(*shortr);
   ASSERT_GE(t.size(), 2u);
   EXPECT_EQ(t[t.size() - 2], "Error unpacking field ${field}|m_value");
   EXPECT_EQ(t.back(), "error unpacking ${type}|korvo::chain::symbol");

   // Symbol codes are not checked.
   EXPECT_EQ(jx::raw::unpack<symbol_code>(value_test::unhex("7300000000000000")).value, 0x73u);
}

TEST(symbol, optional_packed_forms) {
   std::optional<symbol> o = symbol(uint64_t(0));
   const std::vector<char> absent = value_test::unhex("00");
   jx::raw::unpack(absent.data(), absent.size(), o);
   EXPECT_FALSE(o.has_value());

   const std::vector<char> present = value_test::unhex("010453595300000000");
   jx::raw::unpack(present.data(), present.size(), o);
   ASSERT_TRUE(o.has_value());
   EXPECT_EQ(o->value(), sys4);

   const auto e = expect_throw<jx::assert_exception>([&] {
      const std::vector<char> two = value_test::unhex("020453595300000000");
      jx::raw::unpack(two.data(), two.size(), o);
   });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_format(*e), "(b & ~1) == 0: ");

   std::optional<symbol_code> oc;
   const std::vector<char> code = value_test::unhex("015359530000000000");
   jx::raw::unpack(code.data(), code.size(), oc);
   ASSERT_TRUE(oc.has_value());
   EXPECT_EQ(oc->value, 0x535953u);
   EXPECT_EQ(value_test::hex(jx::raw::pack(oc)), "015359530000000000");
}

}  // namespace
