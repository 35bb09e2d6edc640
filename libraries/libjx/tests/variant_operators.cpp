// Comparison and arithmetic on dynamic values: the common type chosen from the two tags,
// element-wise arrays, wrapping integers and the failures.

#include "variant_test_support.hpp"

#include <cmath>
#include <limits>

using jx::variant;
using jx::variants;
using jx_test::catch_as;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
// The two ends of the signed range, used to provoke wrapping: max + 1 gives min, and min - 1 gives
// max.
const int64_t int64_max = std::numeric_limits<int64_t>::max();
const int64_t int64_min = std::numeric_limits<int64_t>::min();
const uint64_t uint64_max = std::numeric_limits<uint64_t>::max();

// Takes the elements in braces so that arrays can be nested inside expressions; arr({}) gives an
// empty array, not a null.
variant arr(std::initializer_list<variant> items) { return variant(variants(items)); }
// Builds a new object on each call, so two calls give separate lists with equal content.
variant obj() { return variant(jx::mutable_variant_object()("k", 1)); }

/// Checks the failed assertion of an operator: format, arguments a and b, method.
void expect_invalid_operation(const std::function<void()>& f, const std::string& format, const std::string& method,
                              bool with_operands) {
   // An empty result means that the expected exception was not caught; returning here avoids
   // reading its log.
   auto e = catch_as<jx::assert_exception>(f);
   if (!e)
      return;
   const auto& msg = e->get_log().front();
   EXPECT_EQ(msg.get_format(), format);
   EXPECT_EQ(msg.get_context().get_method(), method);
   EXPECT_EQ(msg.get_context().get_log_level(), jx::log_level::error);
   const auto args = msg.get_data();
   // Arithmetic failures carry both operands under the keys a and b, ordering failures carry none.
   // The operands are checked for presence, not for their values.
   if (with_operands) {
      ASSERT_EQ(args.size(), 2u);
      EXPECT_NE(args.find("a"), args.end());
      EXPECT_NE(args.find("b"), args.end());
   } else {
      EXPECT_EQ(args.size(), 0u);
   }
}

} // namespace

TEST(variant_equality, rules_by_type) {
   struct row {
      const char* label;
      variant     a, b;
      bool        equal;
   };
   // One variable serves as both operands, so the row shows that even an object compared with
   // itself is unequal.
   const variant object = obj();
   // A string on either side means comparing text: "1" equals the int64 1, but 1.0 is written with
   // decimals and differs. A signed integer beats an unsigned one, so uint64 max is read as -1 and
   // equals -1. Two nulls, bools, objects or blobs have no common type to compare in and come out
   // unequal, and an array holding a null inherits that.
   const row     rows[] = {
       {"two nulls are unequal", variant(), variant(), false},
       {"two true bools are unequal", variant(true), variant(true), false},
       {"object and itself", object, object, false},
       {"two blobs", variant(jx::blob{{1}}), variant(jx::blob{{1}}), false},
       {"string 1 and int64 1", variant("1"), variant(int64_t(1)), true},
       {"string 1 and double 1: text of the double differs", variant("1"), variant(1.0), false},
       {"string and null: empty text", variant(""), variant(), true},
       {"uint64 max and int64 -1", variant(uint64_max), variant(int64_t(-1)), true},
       {"NaN and itself", variant(nan_value), variant(nan_value), false},
       {"0.0 and -0.0", variant(0.0), variant(-0.0), true},
       {"double and int64", variant(2.0), variant(int64_t(2)), true},
       {"bool and int64 1", variant(true), variant(int64_t(1)), true},
       {"null and uint64 0", variant(), variant(uint64_t(0)), true},
       {"equal arrays", arr({variant(1), variant("x")}), arr({variant(1), variant("x")}), true},
       {"arrays of different length", arr({variant(1)}), arr({variant(1), variant(2)}), false},
       {"arrays with unequal element", arr({variant(1), variant(2)}), arr({variant(1), variant(3)}), false},
       {"arrays holding nulls", arr({variant()}), arr({variant()}), false},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(r.a == r.b, r.equal);
      // != has to be the exact opposite in each row, including NaN and the kinds that are unequal
      // to themselves. The swapped comparison after it shows that the choice of common type does
      // not depend on the operand order.
      EXPECT_EQ(r.a != r.b, !r.equal);
      EXPECT_EQ(r.b == r.a, r.equal);
   }
}

TEST(variant_equality, conversion_failures_propagate) {
   // The array operand decides the common type, so the integer is asked for an array and the cast
   // fails. The comparison does not simply answer false.
   EXPECT_THROW((void)(arr({}) == variant(int64_t(1))), jx::bad_cast_exception);
   EXPECT_THROW((void)(arr({}) == variant()), jx::bad_cast_exception); // get_array on the null operand
   // Here the string decides, and an array has no text form.
   EXPECT_THROW((void)(variant("x") == arr({})), jx::bad_cast_exception);
   EXPECT_THROW((void)(variant("x") != obj()), jx::bad_cast_exception);
   EXPECT_THROW((void)(variant(int64_t(1)) == variant(jx::blob{})), jx::bad_cast_exception);
   EXPECT_THROW((void)(variant(1.0) == arr({})), jx::bad_cast_exception);
}

TEST(variant_ordering, rules_by_type) {
   struct row {
      const char* label;
      variant     a, b;
      // le is a column of its own because it does not follow from gt: with NaN both are false, so
      // <= must not be written as the negation of >.
      bool        lt, gt, le;
   };
   // Signed against unsigned compares as signed: -1 stays below 1, where an unsigned compare would
   // see the largest value. With both unsigned, 2^63 is above 1, though as signed it would be
   // negative. Text goes by unsigned byte, 255 against 97 for "\xff" and "a". A number beside a
   // string becomes text, so "10" sorts before 9 because '1' comes before '9'.
   const row rows[] = {
       {"signed -1 vs unsigned 1", variant(int64_t(-1)), variant(uint64_t(1)), true, false, true},
       {"unsigned 2^63 vs unsigned 1", variant(uint64_t(1) << 63), variant(uint64_t(1)), false, true, false},
       {"NaN vs 1", variant(nan_value), variant(1.0), false, false, false},
       {"1 vs NaN", variant(1.0), variant(nan_value), false, false, false},
       {"texts by unsigned byte", variant("\xff"), variant("a"), false, true, false},
       {"proper prefix is smaller", variant("ab"), variant("abc"), true, false, true},
       {"string vs int64 compares text", variant("10"), variant(int64_t(9)), true, false, true},
       {"equal ints", variant(int64_t(5)), variant(int64_t(5)), false, false, true},
       {"bool vs double", variant(true), variant(0.5), false, true, false},
       {"null vs unsigned", variant(), variant(uint64_t(0)), false, false, true},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(r.a < r.b, r.lt);
      EXPECT_EQ(r.a > r.b, r.gt);
      EXPECT_EQ(r.a <= r.b, r.le);
   }
}

TEST(variant_ordering, unordered_kinds_fail) {
   struct row {
      const char* label;
      variant     a, b;
   };
   // Both operands of each row have the same kind. Bool and null do order beside a number, as the
   // rows of the case above show, but not among themselves.
   const row rows[] = {
       {"bools", variant(true), variant(false)},
       {"nulls", variant(), variant()},
       {"arrays", arr({variant(1)}), arr({variant(2)})},
       {"objects", obj(), obj()},
       {"blobs", variant(jx::blob{}), variant(jx::blob{})},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      // Each operator has to report its own name as the method, so one operator may not be built
      // by calling another that would fail under a different name.
      expect_invalid_operation([&] { (void)(r.a < r.b); }, "false: Invalid operation", "operator<", false);
      expect_invalid_operation([&] { (void)(r.a > r.b); }, "false: Invalid operation", "operator>", false);
      expect_invalid_operation([&] { (void)(r.a <= r.b); }, "false: Invalid operation", "operator<=", false);
   }
}

TEST(variant_not, negates_as_bool) {
   EXPECT_TRUE(!variant(int64_t(0)));
   // Any nonzero number counts as true, so -1 negates to false; NaN below is not equal to zero and
   // behaves the same way.
   EXPECT_FALSE(!variant(int64_t(-1)));
   EXPECT_TRUE(!variant());
   // The text is interpreted: "false" means false although the string is not empty. The text "1"
   // is not accepted as a bool and throws, as checked below.
   EXPECT_TRUE(!variant("false"));
   EXPECT_FALSE(!variant(nan_value));
   for (const variant& v : {arr({}), obj(), variant(jx::blob{})})
      EXPECT_THROW((void)!v, jx::bad_cast_exception);
   EXPECT_THROW((void)!variant("1"), jx::bad_cast_exception);
}

TEST(variant_arithmetic, result_type_and_value) {
   struct row {
      const char*      label;
      variant          result;
      variant::type_id type;
      std::string      text;
   };
   // The operators run while the table is built, so an exception here ends the test before any row
   // label is shown. Signed wins over unsigned: 3 + -5 is -2. Integers wrap: int64 min times -1
   // gives int64 min again, and 2^32 * 2^32 is 2^64, which leaves 0. With + a string means
   // joining, while "3" * 2 parses the string and gives 6. Integer -7 / 2 drops the fraction and
   // gives -3, not -4.
   const row rows[] = {
       {"string + number concatenates", variant("n=") + variant(int64_t(5)), variant::string_type, "n=5"},
       {"number + string concatenates", variant(uint64_t(5)) + variant("x"), variant::string_type, "5x"},
       {"numeric strings concatenate", variant("1") + variant("2"), variant::string_type, "12"},
       {"string + double", variant("") + variant(0.5), variant::string_type, "0.50000000000000000"},
       {"double sum", variant(0.5) + variant(int64_t(1)), variant::double_type, "1.50000000000000000"},
       {"signed wins over unsigned", variant(uint64_t(3)) + variant(int64_t(-5)), variant::int64_type, "-2"},
       {"unsigned sum", variant(uint64_t(3)) + variant(true), variant::uint64_type, "4"},
       {"int64 max + 1 wraps", variant(int64_max) + variant(int64_t(1)), variant::int64_type,
        std::to_string(int64_min)},
       {"uint64 max + 1 wraps", variant(uint64_max) + variant(uint64_t(1)), variant::uint64_type, "0"},
       {"null + int64", variant() + variant(int64_t(2)), variant::int64_type, "2"},
       {"int64 min - 1 wraps", variant(int64_min) - variant(int64_t(1)), variant::int64_type,
        std::to_string(int64_max)},
       {"uint64 0 - 1 wraps", variant(uint64_t(0)) - variant(uint64_t(1)), variant::uint64_type,
        "18446744073709551615"},
       {"double difference", variant(1.0) - variant(int64_t(3)), variant::double_type, "-2.00000000000000000"},
       {"string 3 * int64 2", variant("3") * variant(int64_t(2)), variant::int64_type, "6"},
       {"int64 product wraps", variant(int64_min) * variant(int64_t(-1)), variant::int64_type,
        std::to_string(int64_min)},
       {"uint64 product", variant(uint64_t(1) << 32) * variant(uint64_t(1) << 32), variant::uint64_type, "0"},
       {"double product", variant(1.5) * variant(true), variant::double_type, "1.50000000000000000"},
       {"int64 quotient truncates", variant(int64_t(-7)) / variant(int64_t(2)), variant::int64_type, "-3"},
       {"uint64 quotient floors", variant(uint64_t(7)) / variant(uint64_t(2)), variant::uint64_type, "3"},
       {"double division by zero", variant(1.0) / variant(int64_t(0)), variant::double_type, "inf"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(r.result.get_type(), r.type);
      EXPECT_EQ(r.result.as_string(), r.text);
   }
   // Kept out of the table because a NaN may carry a sign that shows in its text; isnan ignores
   // it.
   EXPECT_TRUE(std::isnan((variant(0.0) / variant(0.0)).as_double()));
}

TEST(variant_arithmetic, arrays_combine_element_wise) {
   // The arrays are matched by position: 1 + 10 is 11, and the elements of the longer array that
   // have no partner are taken over unchanged, whatever their type.
   const variant sum = arr({variant(int64_t(1)), variant("b"), variant(2.5)}) + arr({variant(int64_t(10))});
   ASSERT_EQ(sum.size(), 3u);
   EXPECT_EQ(sum[0].as_int64(), 11);
   EXPECT_EQ(sum[1].get_string(), "b");
   EXPECT_EQ(sum[2].as_double(), 2.5);

   const variant diff = arr({variant(int64_t(1))}) - arr({variant(int64_t(5)), variant(int64_t(6))});
   ASSERT_EQ(diff.size(), 2u);
   EXPECT_EQ(diff[0].as_int64(), -4);
   // The unpaired element comes from the right operand and is still taken as it is: 6, not 0 - 6 =
   // -6. The operation is not applied to an assumed zero.
   EXPECT_EQ(diff[1].as_int64(), 6);

   // An element that is itself an array is combined by the same rules one level down: 3 * 4 is 12
   // outside, 2 * 5 is 10 inside.
   const variant prod = arr({variant(int64_t(3)), arr({variant(int64_t(2))})}) *
                        arr({variant(int64_t(4)), arr({variant(int64_t(5))})});
   EXPECT_EQ(prod[0].as_int64(), 12);
   EXPECT_EQ(prod[1][0].as_int64(), 10);

   const variant quot = arr({variant(int64_t(9))}) / arr({variant(int64_t(3)), variant("kept")});
   EXPECT_EQ(quot[0].as_int64(), 3);
   // A string could not be divided by a number that is not there, so the unpaired element must
   // skip the operation altogether.
   EXPECT_EQ(quot[1].get_string(), "kept");

   EXPECT_EQ((arr({}) + arr({})).size(), 0u);
}

TEST(variant_arithmetic, unsupported_pairs_fail_with_operands) {
   struct row {
      const char*           label;
      // Stored as a callable so that the operator runs inside the checking function, where its
      // exception is caught, and not while the table is being built.
      std::function<void()> call;
      const char*           format;
      const char*           method;
   };
   // A string is joined by + and parsed by * when the other side is a number. Subtraction has no
   // such rule, and two strings give no number type to multiply or divide in. The same holds for
   // two bools or two nulls, although each of them counts as a number beside an integer.
   const row rows[] = {
       {"bool + bool", [] { variant(true) + variant(false); }, "false: invalid operation ${a} + ${b}", "operator+"},
       {"null + null", [] { variant() + variant(); }, "false: invalid operation ${a} + ${b}", "operator+"},
       {"blob + blob", [] { variant(jx::blob{}) + variant(jx::blob{}); }, "false: invalid operation ${a} + ${b}",
        "operator+"},
       {"objects", [] { obj() - obj(); }, "false: invalid operation ${a} - ${b}", "operator-"},
       {"string - int64", [] { variant("5") - variant(int64_t(1)); }, "false: invalid operation ${a} - ${b}",
        "operator-"},
       {"two strings *", [] { variant("2") * variant("3"); }, "false: invalid operation ${a} * ${b}", "operator*"},
       {"two strings /", [] { variant("6") / variant("3"); }, "false: invalid operation ${a} / ${b}", "operator/"},
       {"bools /", [] { variant(true) / variant(true); }, "false: invalid operation ${a} / ${b}", "operator/"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      expect_invalid_operation(r.call, r.format, r.method, true);
   }
}

TEST(variant_arithmetic, operand_conversion_errors_propagate) {
   // The integer makes this a numeric product, so the text must parse as a number and "abc" fails
   // in the parser, not as an unsupported pair.
   EXPECT_THROW(variant("abc") * variant(int64_t(2)), jx::parse_error_exception);
   // The string makes this a concatenation, which needs text from the array. In the reverse
   // situation after it, the array asks the integer for its elements.
   EXPECT_THROW(variant("x") + arr({}), jx::bad_cast_exception);
   EXPECT_THROW(arr({}) + variant(int64_t(1)), jx::bad_cast_exception);
   EXPECT_THROW(obj() * variant(1.0), jx::bad_cast_exception);
}

TEST(variant_arithmetic, integer_division_failures_are_exceptions) {
   // Integer division by zero is undefined in C++ and traps on common processors, so it has to be
   // caught before the division. The double quotient 1.0 / 0 in the table above gives infinity
   // instead.
   auto zero = catch_as<jx::out_of_range_exception>([] { variant(int64_t(1)) / variant(int64_t(0)); });
   ASSERT_TRUE(zero);
   EXPECT_EQ(zero->get_log().front().get_message(), "integer division by zero: 1 / 0");
   // Null converts to 0 and so does false, so these divisors fail in the same way as a literal
   // zero.
   EXPECT_THROW(variant(uint64_t(1)) / variant(), jx::out_of_range_exception);
   EXPECT_THROW(variant(int64_t(1)) / variant(false), jx::out_of_range_exception);
   // The failure of a single element pair ends the whole array operation; no partial array is
   // returned.
   EXPECT_THROW(arr({variant(int64_t(1))}) / arr({variant(uint64_t(0))}), jx::out_of_range_exception);
   // The quotient would be 2^63, one more than int64 max. Addition and multiplication wrap in such
   // a case, but this division is undefined in C++ and has to be refused.
   auto overflow = catch_as<jx::overflow_exception>([] { variant(int64_min) / variant(int64_t(-1)); });
   ASSERT_TRUE(overflow);
   EXPECT_EQ(overflow->code(), 19);
   // The same bits as unsigned divide fine.
   EXPECT_EQ((variant(uint64_t(1) << 63) / variant(uint64_max)).as_uint64(), 0u);
}
