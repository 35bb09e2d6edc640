// Reading dynamic values as built-in types (as_*), and to_variant / from_variant of the
// built-in, byte-vector, blob and 128-bit types.

#include "variant_test_support.hpp"

#include <jx/io/varint.hpp>

#include <boost/multiprecision/cpp_int.hpp>

#include <cmath>
#include <limits>

using jx::variant;
using jx::variants;
using jx_test::catch_as;
using jx_test::expect_cast_error;

namespace {

// NaN compares unequal even to itself, so a result that should be NaN is checked with std::isnan
// and not with EXPECT_EQ.
const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf_value = std::numeric_limits<double>::infinity();

// This and the next two helpers build values that the numeric and bool readers refuse, for the
// cast error checks. The entry k = 1 is read back later from the arguments of an exception.
variant array_value() { return variant(variants{variant(1)}); }
variant object_value() { return variant(jx::mutable_variant_object()("k", 1)); }
variant blob_value() { return variant(jx::blob{{'a'}}); }

// T does not appear in the parameter, so callers have to name it, as in from<int>(v). The result
// starts value-initialised, which means an integer conversion that wrote nothing would read as 0.
template <typename T>
T from(const variant& v) {
   T out{};
   jx::from_variant(v, out);
   return out;
}

// Taking the value by reference keeps a literal as a character array, so to("literal") and
// to(c_text) reach to_variant with different argument types.
template <typename T>
variant to(const T& value) {
   variant v;
   jx::to_variant(value, v);
   return v;
}

using u128 = unsigned __int128;
using i128 = __int128;

// There is no literal form for 128-bit integers. Inverting zero sets all 128 bits, giving 2^128 -
// 1, and shifting that right by one gives the signed maximum 2^127 - 1.
u128 u128_max() { return ~u128(0); }

} // namespace

TEST(variant_as_int64, by_type) {
   struct row {
      const char* label;
      variant     v;
      int64_t     expected;
   };
   // A uint64 is reinterpreted modulo 2^64 without a range check, so its maximum reads as -1.
   // Doubles are checked: just below 2^63 they lie 1024 apart, which makes 9223372036854774784 the
   // largest that fits, while -2^63 fits exactly.
   const row rows[] = {
       {"null", variant(), 0},
       {"int64", variant(int64_t(-42)), -42},
       {"uint64 max reads as -1", variant(std::numeric_limits<uint64_t>::max()), -1},
       {"double truncates toward zero", variant(-2.9), -2},
       {"positive double", variant(2.9), 2},
       {"bool", variant(true), 1},
       {"string", variant("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
       {"largest double below 2^63", variant(9223372036854774784.0), 9223372036854774784LL},
       {"-2^63 exactly", variant(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(r.v.as_int64(), r.expected);
   }
}

TEST(variant_as_int64, failures) {
   // std::pair deduces const char* from the literals, so names of different length still give one
   // pair type, as the braced list needs.
   for (auto [v, type] : {std::pair{array_value(), "array_type"}, std::pair{object_value(), "object_type"},
                          std::pair{blob_value(), "blob_type"}}) {
      // The init-capture gives the structured binding an ordinary name, since before C++20 a
      // lambda cannot capture the binding itself.
      expect_cast_error([&value = v] { value.as_int64(); }, "Invalid cast from ${type} to int64", type);
   }
   // The whole text has to be a number. "12x" is refused, not read as 12.
   EXPECT_EQ(jx_test::first_format<jx::parse_error_exception>([] { variant("12x").as_int64(); }),
             "Couldn't parse int64_t");
}

TEST(variant_as_int64, double_outside_range_is_rejected_not_undefined) {
   // Converting a double outside the target range to an integer is undefined in C++, so the check
   // must come before the cast. 2^63 is the first value too high, and -9223372036854777856, which
   // is -2^63 - 2048, is the next double below the lowest one allowed.
   for (double d : {nan_value, inf_value, -inf_value, 9223372036854775808.0, -9223372036854777856.0, 1e300}) {
      SCOPED_TRACE(d);
      EXPECT_THROW(variant(d).as_int64(), jx::out_of_range_exception);
      int32_t narrow = 0;
      // The range check of the 64-bit reading also guards narrower targets; such a double is not
      // cut down to its low bits as a large integer is.
      EXPECT_THROW(jx::from_variant(variant(d), narrow), jx::out_of_range_exception);
   }
}

TEST(variant_as_uint64, by_type) {
   struct row {
      const char* label;
      variant     v;
      uint64_t    expected;
   };
   // 1e19 lies above 2^63, so it cannot be converted by way of int64. A negative double is
   // truncated first and wrapped afterwards: -2.9 becomes -2 and then 2^64 - 2. The text "-1"
   // wraps in the same way.
   const row rows[] = {
       {"null", variant(), 0},
       {"int64 -1", variant(int64_t(-1)), 18446744073709551615ULL},
       {"uint64", variant(uint64_t(7)), 7},
       {"double 1e19 uses the top bit", variant(1e19), 10000000000000000000ULL},
       {"double 2^63", variant(9223372036854775808.0), 9223372036854775808ULL},
       {"largest double below 2^64", variant(18446744073709549568.0), 18446744073709549568ULL},
       {"double truncates", variant(3.99), 3},
       {"negative double wraps like int64", variant(-2.9), 18446744073709551614ULL},
       {"bool", variant(true), 1},
       {"string", variant("18446744073709551615"), 18446744073709551615ULL},
       {"string with minus", variant("-1"), 18446744073709551615ULL},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(r.v.as_uint64(), r.expected);
   }
}

TEST(variant_as_uint64, cast_error_gets_value_appended) {
   const variant obj = object_value();
   auto          e   = catch_as<jx::bad_cast_exception>([&] { obj.as_uint64(); });
   ASSERT_TRUE(e);
   const auto& log = e->get_log();
   // Two entries are expected: the first from where the error was raised, the second added while
   // the exception passes through as_uint64.
   ASSERT_EQ(log.size(), 2u);
   EXPECT_EQ(log[0].get_format(), "Invalid cast from ${type} to uint64");
   EXPECT_EQ(log[0].get_context().get_log_level(), jx::log_level::error);
   EXPECT_EQ(log[0].get_data()["type"].as_string(), "object_type");
   // The added entry has no message of its own. It carries the whole value under the key "*this",
   // at warn level, so a handler can show what could not be converted.
   EXPECT_EQ(log[1].get_format(), "");
   EXPECT_EQ(log[1].get_context().get_log_level(), jx::log_level::warn);
   EXPECT_EQ(log[1].get_context().get_method(), "as_uint64");
   const auto args = log[1].get_data();
   ASSERT_EQ(args.size(), 1u);
   EXPECT_EQ(args.begin()->key(), "*this");
   EXPECT_EQ(args["*this"]["k"].as_int64(), 1);
}

TEST(variant_as_uint64, parse_error_gets_value_appended) {
   auto e = catch_as<jx::parse_error_exception>([] { variant("nope").as_uint64(); });
   ASSERT_TRUE(e);
   // The number of entries made by the parser is left open here. The appended one is therefore
   // looked up at the back and not at index 1.
   ASSERT_GE(e->get_log().size(), 2u);
   const auto& last = e->get_log().back();
   EXPECT_EQ(last.get_context().get_method(), "as_uint64");
   EXPECT_EQ(last.get_data()["*this"].as_string(), "nope");
}

TEST(variant_as_uint64, double_outside_range_is_rejected_not_undefined) {
   // The upper limit is 2^64, which is itself refused. The lower one matches as_int64, because
   // negative doubles are allowed to wrap: -2^63 - 2048 is refused here as well.
   for (double d : {nan_value, inf_value, -inf_value, 18446744073709551616.0, -9223372036854777856.0, -1e300}) {
      SCOPED_TRACE(d);
      EXPECT_THROW(variant(d).as_uint64(), jx::out_of_range_exception);
      uint8_t narrow = 0;
      EXPECT_THROW(jx::from_variant(variant(d), narrow), jx::out_of_range_exception);
   }
}

TEST(variant_as_double, by_type_and_failures) {
   EXPECT_EQ(variant().as_double(), 0.0);
   EXPECT_EQ(variant(int64_t(-3)).as_double(), -3.0);
   // 2^64 - 1 needs 64 significant bits and a double has 53, so the value rounds up to 2^64.
   // Reading it back as uint64 would then be out of range.
   EXPECT_EQ(variant(std::numeric_limits<uint64_t>::max()).as_double(), 18446744073709551616.0);
   EXPECT_EQ(variant(true).as_double(), 1.0);
   EXPECT_EQ(variant("2.5e1").as_double(), 25.0);
   EXPECT_TRUE(std::isnan(variant("nan").as_double()));
   for (auto [v, type] : {std::pair{array_value(), "array_type"}, std::pair{object_value(), "object_type"},
                          std::pair{blob_value(), "blob_type"}}) {
      expect_cast_error([&value = v] { value.as_double(); }, "Invalid cast from ${type} to double", type);
   }
   // Leading blanks are not skipped, so " 1" is an error even though the rest is a number.
   EXPECT_EQ(jx_test::first_format<jx::parse_error_exception>([] { variant(" 1").as_double(); }),
             "Couldn't parse double");
}

TEST(variant_as_bool, by_type) {
   struct row {
      const char* label;
      variant     v;
      bool        expected;
   };
   // Numbers follow a comparison with zero: -0.0 equals zero and gives false, NaN differs from it
   // and gives true. The uint64 2 has a clear lowest bit, so a reading of that bit alone would
   // fail here.
   const row rows[] = {
       {"null", variant(), false},           {"int64 0", variant(int64_t(0)), false},
       {"int64 -1", variant(int64_t(-1)), true}, {"uint64 2", variant(uint64_t(2)), true},
       {"double 0", variant(0.0), false},    {"double -0", variant(-0.0), false},
       {"double NaN", variant(nan_value), true}, {"string true", variant("true"), true},
       {"string false", variant("false"), false},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(r.v.as_bool(), r.expected);
   }
}

TEST(variant_as_bool, only_exact_words_convert) {
   // Case, blanks and digits all matter. Even the empty text is refused, although a null value
   // reads as false.
   for (const char* text : {"True", "1", " true", "true ", "", "FALSE", "yes"}) {
      SCOPED_TRACE(text);
      auto e = catch_as<jx::bad_cast_exception>([&] { variant(text).as_bool(); });
      ASSERT_TRUE(e);
      EXPECT_EQ(e->get_log().front().get_format(),
                "Cannot convert string to bool (only \"true\" or \"false\" can be converted)");
      // The exception has no arguments, so the refused text cannot be recovered from it.
      EXPECT_EQ(e->get_log().front().get_data().size(), 0u);
   }
   for (auto [v, type] : {std::pair{array_value(), "array_type"}, std::pair{object_value(), "object_type"},
                          std::pair{blob_value(), "blob_type"}}) {
      expect_cast_error([&value = v] { value.as_bool(); }, "Invalid cast from ${type} to bool", type);
   }
}

TEST(variant_as_string, by_type) {
   struct row {
      const char* label;
      variant     v;
      std::string expected;
   };
   // Doubles are printed with 17 digits after the point and without an exponent. For 0.1 this
   // exposes the stored binary value, 0.10000000000000001, and 1e20 is written out as 21 digits. A
   // blob becomes base64: three bytes give the four characters aGkh.
   const row rows[] = {
       {"null", variant(), ""},
       {"int64", variant(int64_t(-42)), "-42"},
       {"uint64", variant(uint64_t(18446744073709551615ULL)), "18446744073709551615"},
       {"double 1.5", variant(1.5), "1.5" + std::string(16, '0')},
       {"double 0", variant(0.0), "0." + std::string(17, '0')},
       {"double 0.1", variant(0.1), "0.1" + std::string(15, '0') + "1"},
       {"double 1e20", variant(1e20), "1" + std::string(20, '0') + "." + std::string(17, '0')},
       {"double -0.5", variant(-0.5), "-0.5" + std::string(16, '0')},
       {"double inf", variant(inf_value), "inf"},
       {"double -inf", variant(-inf_value), "-inf"},
       {"bool", variant(false), "false"},
       {"string", variant("text"), "text"},
       {"blob", variant(jx::blob{{'h', 'i', '!'}}), "aGkh"},
       {"empty blob", variant(jx::blob{}), ""},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(r.v.as_string(), r.expected);
   }
   // The largest double has 309 digits before the point, followed by the point and 17 decimals,
   // 327 characters in all. A shorter fixed buffer would cut it off.
   EXPECT_EQ(variant(std::numeric_limits<double>::max()).as_string().size(), 309u + 1 + 17);
}

TEST(variant_as_string, arrays_and_objects_have_no_text) {
   expect_cast_error([] { array_value().as_string(); }, "Invalid cast from ${type} to string", "array_type");
   expect_cast_error([] { object_value().as_string(); }, "Invalid cast from ${type} to string", "object_type");
}

TEST(variant_as_blob, by_type) {
   struct row {
      const char*       label;
      variant           v;
      std::vector<char> expected;
   };
   // Scalars are returned as their raw storage: the payload starts at byte 0 and byte 15 holds the
   // type, 4 for bool and 1 for int64.
   std::vector<char> true_image(16, 0);
   true_image[0]  = 1;
   true_image[15] = 4;
   std::vector<char> int_image(16, 0);
   int_image[0]  = 5;
   int_image[15] = 1;
   // Text is decoded as base64 when it can be and otherwise kept byte for byte. The "!" is outside
   // the alphabet. In "QUJDR" the first four characters would decode to ABC, but the fifth holds
   // just six bits, so the whole text is kept. Callers cannot tell from the result which way was
   // taken.
   const row rows[] = {
       {"null", variant(), {}},
       {"empty string", variant(""), {}},
       {"base64 text", variant("AAEC/w=="), {0, 1, 2, char(0xff)}},
       {"not base64: kept as bytes", variant("hello!"), {'h', 'e', 'l', 'l', 'o', '!'}},
       {"single trailing char: kept as bytes", variant("QUJDR"), {'Q', 'U', 'J', 'D', 'R'}},
       {"blob copy", variant(jx::blob{{7, 8}}), {7, 8}},
       {"bool image", variant(true), true_image},
       {"int64 image", variant(int64_t(5)), int_image},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(r.v.as_blob().data, r.expected);
   }
   expect_cast_error([] { array_value().as_blob(); }, "Invalid cast from ${type} to Blob", "array_type");
   expect_cast_error([] { object_value().as_blob(); }, "Invalid cast from ${type} to Blob", "object_type");
}

TEST(variant_to_variant, integers_pick_signedness) {
   // Each built-in integer type is tried by itself, since long and long long are distinct types
   // for overload resolution even where both have 64 bits.
   EXPECT_TRUE(to(static_cast<signed char>(-1)).is_int64());
   EXPECT_TRUE(to(short(-1)).is_int64());
   EXPECT_TRUE(to(-1).is_int64());
   EXPECT_TRUE(to(-1L).is_int64());
   EXPECT_TRUE(to(-1LL).is_int64());
   EXPECT_EQ(to(-1LL).as_int64(), -1);
   EXPECT_TRUE(to(static_cast<unsigned char>(255)).is_uint64());
   EXPECT_TRUE(to(static_cast<unsigned short>(1)).is_uint64());
   EXPECT_TRUE(to(1u).is_uint64());
   EXPECT_TRUE(to(1UL).is_uint64());
   EXPECT_EQ(to(18446744073709551615ULL).as_uint64(), 18446744073709551615ULL);
   EXPECT_TRUE(to(jx::signed_int(-5)).is_int64());
   EXPECT_EQ(to(jx::signed_int(-5)).as_int64(), -5);
   // 4000000000 is above the int32 maximum of 2147483647, so passing through a signed 32-bit type
   // would turn it negative.
   EXPECT_TRUE(to(jx::unsigned_int(4000000000u)).is_uint64());
   EXPECT_EQ(to(jx::unsigned_int(4000000000u)).as_uint64(), 4000000000u);
   EXPECT_TRUE(to(true).is_bool());
   EXPECT_TRUE(to(1.5f).is_double());
   EXPECT_EQ(to(std::string("s")).get_string(), "s");
   EXPECT_EQ(to("literal").get_string(), "literal");
   const char* c_text = "c text";
   EXPECT_EQ(to(c_text).get_string(), "c text");
   EXPECT_EQ(to(variants{variant(1)}).size(), 1u);
}

TEST(variant_from_variant, integers_keep_low_bits) {
   const variant v300(int64_t(300)), minus1(int64_t(-1)), big(uint64_t(4294967296ULL + 7));
   // 300 is 256 + 44, so one byte keeps 44. No integer conversion in this test reports an
   // overflow; a caller that cares has to compare the 64-bit value first.
   EXPECT_EQ(from<unsigned char>(v300), 44);
   EXPECT_EQ(from<signed char>(v300), 44);
   EXPECT_EQ(from<unsigned int>(minus1), 4294967295u);
   EXPECT_EQ(from<unsigned short>(minus1), 65535);
   EXPECT_EQ(from<short>(variant(int64_t(65535))), -1);
   EXPECT_EQ(from<int>(big), 7);
   EXPECT_EQ(from<long>(minus1), -1);
   EXPECT_EQ(from<long long>(minus1), -1);
   EXPECT_EQ(from<unsigned long>(minus1), 18446744073709551615UL);
   EXPECT_EQ(from<unsigned long long>(minus1), 18446744073709551615ULL);
   EXPECT_EQ(from<jx::unsigned_int>(variant(uint64_t(4294967296ULL))).value, 0u);
   // 0xffffffff fits in uint64 as a positive number, but its low 32 bits read as signed are -1.
   EXPECT_EQ(from<jx::signed_int>(variant(uint64_t(0xffffffffULL))).value, -1);
   // Text is parsed as a number first, so the narrow types accept strings as well.
   EXPECT_EQ(from<int>(variant("-12")), -12);
   EXPECT_EQ(from<bool>(variant("true")), true);
   EXPECT_EQ(from<double>(variant(int64_t(3))), 3.0);
   EXPECT_EQ(from<std::string>(variant(int64_t(3))), "3");
}

TEST(variant_from_variant, integer_cast_errors) {
   // The message names int64 or uint64 instead of the requested type, because narrow integers are
   // read through the 64-bit accessor of the same signedness.
   expect_cast_error([] { from<int>(array_value()); }, "Invalid cast from ${type} to int64", "array_type");
   expect_cast_error([] { from<jx::signed_int>(blob_value()); }, "Invalid cast from ${type} to int64", "blob_type");
   expect_cast_error([] { from<unsigned int>(object_value()); }, "Invalid cast from ${type} to uint64", "object_type");
   expect_cast_error([] { from<jx::unsigned_int>(array_value()); }, "Invalid cast from ${type} to uint64",
                     "array_type");
   expect_cast_error([] { from<float>(array_value()); }, "Invalid cast from ${type} to double", "array_type");
   expect_cast_error([] { from<std::string>(object_value()); }, "Invalid cast from ${type} to string",
                     "object_type");
}

TEST(variant_from_variant, float_rounds_to_nearest) {
   EXPECT_EQ(from<float>(variant(0.1)), 0.1f);
   // 16777217 is 2^24 + 1, one bit more than a float can hold. It lies halfway between two floats
   // and goes to the even one, 16777216.
   EXPECT_EQ(from<float>(variant(int64_t(16777217))), 16777216.0f);
   // Past the float range the nearest value is an infinity, reached without undefined behaviour.
   EXPECT_EQ(from<float>(variant(1e300)), std::numeric_limits<float>::infinity());
   EXPECT_EQ(from<float>(variant(-1e300)), -std::numeric_limits<float>::infinity());
   // This double lies just under the midpoint between the largest float and 2^128, so it must
   // round down to the maximum and not become an infinity.
   EXPECT_EQ(from<float>(variant(0x1.fffffefffffffp127)), std::numeric_limits<float>::max());
   EXPECT_TRUE(std::isnan(from<float>(variant(nan_value))));
}

TEST(variant_from_variant, copy_of_variant_and_array) {
   variant target("old");
   jx::from_variant(variant(int64_t(4)), target);
   EXPECT_EQ(target.as_int64(), 4);
   // Source and destination are the same object, so the value must survive being copied onto
   // itself.
   jx::from_variant(target, target);
   EXPECT_EQ(target.as_int64(), 4);

   variants arr = from<variants>(variant(variants{variant("a"), variant(2)}));
   ASSERT_EQ(arr.size(), 2u);
   EXPECT_EQ(arr[0].get_string(), "a");
   // A lone string is not wrapped into an array of one element.
   expect_cast_error([] { from<variants>(variant("x")); }, "Invalid cast from ${type} to Array", "string_type");
}

TEST(variant_byte_vector, to_hex_text) {
   // 0xAB is negative where char is signed, so the byte has to be treated as unsigned to give the
   // two digits ab.
   EXPECT_EQ(to(std::vector<char>{0x00, char(0xAB), 0x10}).get_string(), "00ab10");
   EXPECT_EQ(to(std::vector<char>{}).get_string(), "");
   // An empty vector becomes an empty string and not null, so the type does not depend on the
   // content.
   EXPECT_TRUE(to(std::vector<char>{}).is_string());
}

TEST(variant_byte_vector, from_hex_text) {
   // Upper-case digits are accepted on input, although the output is lower case.
   EXPECT_EQ(from<std::vector<char>>(variant("00AB10")), (std::vector<char>{0x00, char(0xAB), 0x10}));
   EXPECT_EQ(from<std::vector<char>>(variant("")), std::vector<char>{});
   // Former contents are overwritten, not kept.
   std::vector<char> out{1, 2, 3, 4, 5};
   // The five old bytes must shrink to one; writing without resizing would leave 2, 3, 4, 5
   // behind.
   jx::from_variant(variant("ff"), out);
   EXPECT_EQ(out, std::vector<char>{char(0xff)});
}

TEST(variant_byte_vector, from_bad_text) {
   // Three digits cannot form whole bytes. The recorded format is the failed condition followed by
   // its message.
   auto odd = catch_as<jx::assert_exception>([] { from<std::vector<char>>(variant("abc")); });
   ASSERT_TRUE(odd);
   EXPECT_EQ(odd->get_log().front().get_format(), "str.size() % 2 == 0: the length of hex string should be even number");

   auto bad = catch_as<jx::exception>([] { from<std::vector<char>>(variant("zz")); });
   ASSERT_TRUE(bad);
   EXPECT_EQ(bad->get_log().front().get_format(), "Invalid hex character '${c}'");

   // The message is the one from get_string, not from as_string. The number 1 is therefore refused
   // for its type and not first turned into the text "1".
   expect_cast_error([] { from<std::vector<char>>(variant(int64_t(1))); }, "Invalid cast from type '${type}' to string",
                     "int64_type");
}

TEST(variant_byte_vector, size_limits) {
   // The limit is inclusive: exactly this many bytes pass, at two digits each, and the one added
   // below makes the call fail.
   std::vector<char> limit(jx::MAX_SIZE_OF_BYTE_ARRAYS, 'x');
   EXPECT_EQ(to(limit).get_string().size(), 2 * jx::MAX_SIZE_OF_BYTE_ARRAYS);
   limit.push_back('x');
   auto e = catch_as<jx::assert_exception>([&] { to(limit); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().front().get_format(), "var.size() <= MAX_SIZE_OF_BYTE_ARRAYS: ");

   // Two digits over the limit is the shortest excess that is still even, so the length check
   // fails here and not the check for an even count.
   auto long_text = catch_as<jx::assert_exception>(
       [] { from<std::vector<char>>(variant(std::string(2 * jx::MAX_SIZE_OF_BYTE_ARRAYS + 2, '0'))); });
   ASSERT_TRUE(long_text);
   EXPECT_EQ(long_text->get_log().front().get_format(), "str.size() <= 2*MAX_SIZE_OF_BYTE_ARRAYS: ");
}

TEST(variant_blob, base64_round_trip) {
   // The bytes make the encoder use "/" and padding: 00 fb ff gives APv/, and the single byte left
   // over gives eA==.
   const jx::blob b{{'\0', char(0xfb), char(0xff), 'x'}};
   const variant  text = to(b);
   ASSERT_TRUE(text.is_string());
   EXPECT_EQ(text.get_string(), "APv/eA==");
   EXPECT_EQ(from<jx::blob>(text), b);
   EXPECT_EQ(to(jx::blob{}).get_string(), "");
   // A null reads as empty text, which decodes to no bytes at all.
   EXPECT_EQ(from<jx::blob>(variant()).data, std::vector<char>{});
}

TEST(variant_blob, from_bad_text_has_no_fallback) {
   // The same text passes through as_blob, which keeps its bytes. Here it raises an error, so the
   // two ways of getting a blob are not interchangeable.
   auto e = catch_as<jx::assert_exception>([] { from<jx::blob>(variant("hello!")); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().front().get_format(), "false: encountered non-base64 character");
   expect_cast_error([] { from<jx::blob>(array_value()); }, "Invalid cast from ${type} to string", "array_type");
}

TEST(variant_int128, to_decimal_text) {
   struct row {
      const char* label;
      variant     v;
      std::string text;
   };
   // The shift is done on the unsigned type, where 2^127 is representable, and the cast then gives
   // the signed minimum.
   const i128 i128_min = static_cast<i128>(u128(1) << 127);
   // Even 42 is stored as text, so readers see one type for the whole range. The signed minimum is
   // the hard case: its magnitude 2^127 has no positive signed counterpart, so it cannot simply be
   // negated before printing.
   const row  rows[]   = {
       {"unsigned zero", to(u128(0)), "0"},
       {"unsigned small", to(u128(42)), "42"},
       {"unsigned max", to(u128_max()), "340282366920938463463374607431768211455"},
       {"signed -1", to(i128(-1)), "-1"},
       {"signed zero", to(i128(0)), "0"},
       {"signed min", to(i128_min), "-170141183460469231731687303715884105728"},
       {"signed max", to(static_cast<i128>(u128_max() >> 1)), "170141183460469231731687303715884105727"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      ASSERT_TRUE(r.v.is_string());
      EXPECT_EQ(r.v.get_string(), r.text);
   }
}

TEST(variant_int128, unsigned_from_value) {
   struct row {
      const char* text;
      u128        expected;
   };
   // The prefix picks the base: 0x or 0X means hex and a leading 0 means octal, so "010" is 8.
   // Empty text, a lone minus and a bare 0x all give 0. A minus wraps, which turns -1 into 2^128 -
   // 1.
   const row rows[] = {
       {"", 0},
       {"0", 0},
       {"0x10", 16},
       {"0X1f", 31},
       {"0x", 0},
       {"010", 8},
       {"-", 0},
       {"-1", u128_max()},
       {"340282366920938463463374607431768211455", u128_max()},
       {"340282366920938463463374607431768211456", 0}, // wraps modulo 2^128
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.text);
      // The comparison is made inside EXPECT_TRUE, so GoogleTest does not have to print a 128-bit
      // value on failure; the trace above names the row instead.
      EXPECT_TRUE(from<u128>(variant(r.text)) == r.expected);
   }
   EXPECT_TRUE(from<u128>(variant(uint64_t(7))) == 7);
   // Only the text before a NUL counts.
   EXPECT_TRUE(from<u128>(variant(std::string("12\0zz", 5))) == 12);
}

TEST(variant_int128, signed_from_value) {
   const i128 max = static_cast<i128>(u128_max() >> 1);
   // Negating 2^127 directly would overflow, so the minimum is reached by way of -max and one step
   // down.
   const i128 min = -max - 1;
   struct row {
      const char* text;
      i128        expected;
   };
   // Signed values stop at their limits, while the unsigned conversion wraps. The last two rows
   // give the same result, one by clamping and one exactly, so a result equal to a limit does not
   // show whether the text was in range. The octal rule holds behind a minus too: "-010" is -8.
   const row rows[] = {
       {"-5", -5},
       {"0x7f", 127},
       {"-010", -8},
       {"170141183460469231731687303715884105728", max},  // 2^127 saturates
       {"-170141183460469231731687303715884105729", min}, // -(2^127 + 1) saturates
       {"-170141183460469231731687303715884105728", min},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.text);
      EXPECT_TRUE(from<i128>(variant(r.text)) == r.expected);
   }
   EXPECT_TRUE(from<i128>(variant(int64_t(-7))) == -7);
}

TEST(variant_int128, bad_text_and_types) {
   // "08" fails because the leading 0 selects octal, which has no digit 8. "0xg" fails although
   // "0x" alone is 0. Blanks on either side, a plus and a second minus are refused too.
   for (const char* text : {"12a", " 1", "+1", "--1", "08", "0xg", "1 "}) {
      SCOPED_TRACE(text);
      // This is a std::runtime_error without the log of the library's exceptions, so the text is
      // checked through what().
      auto e = catch_as<std::runtime_error>([&] { from<u128>(variant(text)); });
      ASSERT_TRUE(e);
      EXPECT_STREQ(e->what(), "Unexpected content found while parsing character string.");
      EXPECT_THROW(from<i128>(variant(text)), std::runtime_error);
   }
   struct row {
      variant     v;
      const char* type;
   };
   // The unsigned conversion refuses int64 even when the value is positive and would fit, as with
   // 7. Null is refused as well, although as_uint64 reads it as 0.
   const row rows[] = {{variant(int64_t(7)), "int64_type"}, {variant(), "null_type"}, {variant(1.0), "double_type"}};
   for (const auto& r : rows)
      expect_cast_error([&] { from<u128>(r.v); }, "Cannot convert variant of type '${type}' into a uint128_t", r.type);
   // The mirror case: the signed conversion accepts int64 and refuses uint64, so the stored
   // signedness has to match the target.
   expect_cast_error([] { from<i128>(variant(uint64_t(7))); },
                     "Cannot convert variant of type '${type}' into a int128_t", "uint64_type");
   expect_cast_error([] { from<i128>(variant(true)); }, "Cannot convert variant of type '${type}' into a int128_t",
                     "bool_type");
}

TEST(variant_multiprecision, fixed_width_unsigned) {
   using namespace boost::multiprecision;
   using u8  = number<cpp_int_backend<8, 8, unsigned_magnitude, unchecked, void>, et_off>;
   using u32 = number<cpp_int_backend<32, 32, unsigned_magnitude, unchecked, void>, et_off>;
   using u64 = number<cpp_int_backend<64, 64, unsigned_magnitude, unchecked, void>, et_off>;

   // 4000000000 fits in 32 bits unsigned, and the value is stored as a uint64 number, not as text
   // like the 128-bit integers.
   const variant v = to(u32(4000000000u));
   ASSERT_TRUE(v.is_uint64());
   EXPECT_EQ(v.as_uint64(), 4000000000u);
   // The value is read as uint64 and then cut to the width of the target: 300 keeps 44 in 8 bits,
   // and -1 becomes all ones at 32 and at 64 bits.
   EXPECT_EQ(from<u8>(variant(int64_t(300))), u8(44));
   EXPECT_EQ(from<u32>(variant(int64_t(-1))), u32(4294967295u));
   EXPECT_EQ(from<u64>(variant(int64_t(-1))), u64(18446744073709551615ULL));
   // The message names uint64 whatever the width of the target, because the failure comes from the
   // 64-bit reading.
   expect_cast_error([] { from<u8>(array_value()); }, "Invalid cast from ${type} to uint64", "array_type");
}
