/*
 * Checks how containers convert to and from variant in both directions: vectors, sets, pairs,
 * arrays, flat sets and maps, deques, bitsets and nestings of these. A typical test converts a
 * value out, inspects the variant, then converts a variant back over a target that already holds
 * something, so that leftovers would show. Size limits are probed at the limit and one past it.
 * Targets that start as "kept", or with known elements, show that a refused conversion changes
 * nothing. The two helpers at the top tell apart the two ways a limit is reported: a standard
 * exception with a fixed text, or a jx assertion with a log entry.
 */
#include <jx/container/deque.hpp>
#include <jx/container/dynamic_bitset.hpp>
#include <jx/container/flat.hpp>
#include <jx/container/std.hpp>
#include <jx/reflect/variant.hpp>

#include <jx/exception/exception.hpp>
#include <jx/time.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using jx::variant;
using jx::variants;

// Largest element count the conversions accept, 2^20. The bitset test applies it to blocks, not
// bits.
constexpr size_t limit = 1048576;

variant arr(std::initializer_list<variant> items) { return variant(variants(items)); }

// Only E and types derived from it are caught; another exception leaves the helper and fails the
// test. The whole what() text must match, not a part of it.
template<typename E, typename F>
void expect_throw_text(F&& f, const std::string& text) {
   try {
      f();
      ADD_FAILURE() << "no exception, expected " << text;
   } catch (const E& e) {
      EXPECT_EQ(std::string(e.what()), text);
   }
}

// For limits reported as a jx assertion. The first log entry must carry the format and also the
// name of the converting function, so renaming that function breaks these tests.
void expect_limit_assert(const std::function<void()>& f, const std::string& format, const std::string& method) {
   try {
      f();
      ADD_FAILURE() << "no exception, expected " << format;
   } catch (const jx::assert_exception& e) {
      // Fatal on purpose: it leaves the helper before the lines below index an empty log.
      ASSERT_FALSE(e.get_log().empty());
      EXPECT_EQ(e.get_log()[0].get_format(), format);
      EXPECT_EQ(e.get_log()[0].get_context().get_method(), method);
      EXPECT_EQ(e.get_log()[0].get_context().get_log_level(), jx::log_level::error);
   }
}

TEST(container_vector, element_limit_both_ways) {
   std::vector<uint8_t> at_limit(limit, 7);
   variant              v;
   jx::to_variant(at_limit, v);
   ASSERT_EQ(v.size(), limit);
   EXPECT_EQ(v[limit - 1].as_uint64(), 7u);

   // Starts with three elements: the size is then limit, not limit + 3, because old content is
   // replaced.
   std::vector<uint8_t> back{1, 2, 3};
   jx::from_variant(v, back);
   EXPECT_EQ(back.size(), limit);

   at_limit.push_back(7);
   // The text survives only if the size is checked before the output is assigned.
   variant untouched("kept");
   expect_throw_text<std::range_error>([&] { jx::to_variant(at_limit, untouched); }, "too large");
   EXPECT_EQ(untouched.get_string(), "kept");

   // The same limit in the other direction: 1048577 elements are refused and the target keeps its
   // 9.
   variants over(limit + 1, variant(1));
   std::vector<uint8_t> target{9};
   expect_throw_text<std::range_error>([&] { jx::from_variant(variant(std::move(over)), target); }, "too large");
   EXPECT_EQ(target, std::vector<uint8_t>{9});
}

TEST(container_vector, forms) {
   variant v;
   // Elements of unsigned char are numbers, so 255 comes out as an unsigned integer and not as
   // text.
   jx::to_variant(std::vector<unsigned char>{0, 255}, v);
   ASSERT_EQ(v.size(), 2u);
   EXPECT_TRUE(v[0].is_uint64());
   EXPECT_EQ(v[1].as_uint64(), 255u);

   // A char vector is hex text, not an array.
   jx::to_variant(std::vector<char>{'\0', '\xff'}, v);
   EXPECT_EQ(v.get_string(), "00ff");

   // The hex rule also holds for inner char vectors, and an empty one becomes an empty string, not
   // an empty array.
   jx::to_variant(std::vector<std::vector<char>>{{'\x01'}, {}}, v);
   EXPECT_EQ(v[0].get_string(), "01");
   EXPECT_EQ(v[1].get_string(), "");

   // An empty vector still gives an array, not null.
   jx::to_variant(std::vector<uint16_t>{}, v);
   ASSERT_TRUE(v.is_array());
   EXPECT_EQ(v.size(), 0u);

   std::vector<uint16_t> nums{4, 5};
   jx::from_variant(arr({}), nums);
   EXPECT_TRUE(nums.empty());
   // Elements are converted one by one: the text "7" is parsed, and 65545 keeps its low 16 bits,
   // 65545 - 65536 = 9.
   jx::from_variant(arr({variant("7"), variant(8), variant(uint64_t(65536 + 9))}), nums);
   EXPECT_EQ(nums, (std::vector<uint16_t>{7, 8, 9}));

   std::vector<std::string> strings;
   jx::from_variant(arr({variant("a"), variant(int64_t(-1)), variant(true)}), strings);
   EXPECT_EQ(strings, (std::vector<std::string>{"a", "-1", "true"}));

   std::vector<bool> flags{true, false};
   jx::to_variant(flags, v);
   EXPECT_TRUE(v[0].is_bool());
   jx::from_variant(arr({variant(false), variant(true), variant(true)}), flags);
   EXPECT_EQ(flags, (std::vector<bool>{false, true, true}));
}

TEST(container_vector, element_failures) {
   std::vector<int64_t> nums;
   // 1 and 2 are stored before the object, which has no integer form, throws.
   EXPECT_THROW(jx::from_variant(arr({variant(1), variant(2), variant(jx::mutable_variant_object())}), nums),
                jx::bad_cast_exception);
   // Not undone: the elements before the failing one stay.
   EXPECT_EQ(nums, (std::vector<int64_t>{1, 2}));
   EXPECT_THROW(jx::from_variant(variant("not an array"), nums), jx::bad_cast_exception);

   // The maximum time has no variant form here and throws. Unlike the reading direction above, the
   // output stays as it was, with no partial array.
   std::vector<jx::time_point> times{jx::time_point(), jx::time_point::maximum()};
   variant out("kept");
   EXPECT_THROW(jx::to_variant(times, out), std::out_of_range);
   EXPECT_EQ(out.get_string(), "kept");
}

TEST(container_set, order_and_duplicates) {
   variant v;
   jx::to_variant(std::set<std::string>{"b", "a"}, v);
   ASSERT_EQ(v.size(), 2u);
   EXPECT_EQ(v[0].get_string(), "a");
   EXPECT_EQ(v[1].get_string(), "b");

   // The old "z" must go, and the second "b" collapses into the first.
   std::set<std::string> s{"z"};
   jx::from_variant(arr({variant("b"), variant("a"), variant("b")}), s);
   EXPECT_EQ(s, (std::set<std::string>{"a", "b"}));

   // Byte order, a proper prefix first.
   jx::to_variant(std::set<std::string>{"\xc3", "ab", "a", "B"}, v);
   // Bytes compare as unsigned: 0x42 for B, 0x61 for a, then 0xc3. As signed chars 0xc3 would be
   // negative and come first.
   EXPECT_EQ(v[0].get_string(), "B");
   EXPECT_EQ(v[1].get_string(), "a");
   EXPECT_EQ(v[2].get_string(), "ab");
   EXPECT_EQ(v[3].get_string(), "\xc3");

   // All elements are equal, so the set would hold just one. The limit counts the elements of the
   // incoming array, not the distinct values.
   variants over(limit + 1, variant("x"));
   std::set<std::string> target{"kept"};
   expect_throw_text<std::range_error>([&] { jx::from_variant(variant(std::move(over)), target); }, "too large");
   EXPECT_EQ(target, std::set<std::string>{"kept"});
}

TEST(container_pair, extensions_list) {
   using extension = std::pair<uint16_t, std::vector<char>>;
   std::vector<extension> ext{{1, {'\xab'}}};
   variant                v;
   // A pair becomes an array of two, so this list reads [[1, "ab"]], with the char vector as hex.
   jx::to_variant(ext, v);
   ASSERT_EQ(v.size(), 1u);
   ASSERT_EQ(v[0].size(), 2u);
   EXPECT_TRUE(v[0][0].is_uint64());
   EXPECT_EQ(v[0][0].as_uint64(), 1u);
   EXPECT_EQ(v[0][1].get_string(), "ab");

   std::vector<extension> back;
   jx::from_variant(v, back);
   EXPECT_EQ(back, ext);
}

TEST(container_pair, short_and_long_arrays) {
   using extension = std::pair<uint16_t, std::vector<char>>;
   // A missing element gives a zero or empty member, and elements after the second are ignored.
   const struct {
      variant   in;
      extension expected;
   } cases[] = {
       {arr({}), {0, {}}},
       {arr({variant(5)}), {5, {}}},
       {arr({variant(5), variant("ab"), variant(7)}), {5, {'\xab'}}},
   };
   for (const auto& c : cases) {
      // Both members start filled, so the empty input shows that they are reset and not merely
      // left alone.
      extension p{9, {'\x01', '\x02'}};
      jx::from_variant(c.in, p);
      EXPECT_EQ(p, c.expected);
   }
   extension p;
   EXPECT_THROW(jx::from_variant(variant(1), p), jx::bad_cast_exception);
}

TEST(container_array, fixed_size) {
   using key256 = std::array<unsigned __int128, 2>;
   // 2^64 is one more than 64 bits can hold, so the value must pass through the variant without
   // being cut to 64 bits.
   key256 k{(unsigned __int128)1 << 64, 5};
   variant v;
   jx::to_variant(k, v);
   ASSERT_EQ(v.size(), 2u);
   EXPECT_EQ(v[0].as_string(), "18446744073709551616");
   EXPECT_EQ(v[1].as_string(), "5");

   key256 back{};
   jx::from_variant(v, back);
   EXPECT_EQ(back, k);

   // One, three and no elements: unlike a pair, an array needs its exact size. The size is checked
   // first, so the target keeps 7 and 8 even where the first element could be converted.
   for (const variant& wrong : {arr({variant("1")}), arr({variant("1"), variant("2"), variant("3")}), arr({})}) {
      key256 target{7, 8};
      expect_throw_text<std::length_error>([&] { jx::from_variant(wrong, target); },
                                           "mismatch between variant vector size and expected array size");
      EXPECT_EQ(target, (key256{7, 8}));
   }
}

TEST(container_flat, set_and_map) {
   boost::container::flat_set<std::string> s{"b", "a"};
   variant                                  v;
   jx::to_variant(s, v);
   ASSERT_EQ(v.size(), 2u);
   EXPECT_EQ(v[0].get_string(), "a");

   jx::from_variant(arr({variant("c"), variant("a"), variant("c")}), s);
   EXPECT_EQ(s, (boost::container::flat_set<std::string>{"a", "c"}));

   boost::container::flat_map<std::string, int64_t> m;
   // The first pair with a key wins.
   jx::from_variant(arr({arr({variant("n"), variant(1)}), arr({variant("n"), variant(2)}), arr({variant("a")})}), m);
   ASSERT_EQ(m.size(), 2u);
   EXPECT_EQ(m.at("n"), 1);
   // The pair ["a"] has no second element, so its value is 0, as for short arrays in the pair
   // tests.
   EXPECT_EQ(m.at("a"), 0);

   // Output follows key order, so "a" comes first although "n" was read first.
   jx::to_variant(m, v);
   ASSERT_EQ(v.size(), 2u);
   EXPECT_EQ(v[0][0].get_string(), "a");
   EXPECT_EQ(v[1][0].get_string(), "n");
   EXPECT_EQ(v[1][1].as_int64(), 1);

   EXPECT_THROW(jx::from_variant(arr({variant("not a pair")}), m), jx::bad_cast_exception);
   EXPECT_THROW(jx::from_variant(variant(jx::mutable_variant_object()), s), jx::bad_cast_exception);
}

// Flat sets and maps report the limit by assertion, where vector, std::set and deque throw
// std::range_error. Callers that catch one kind do not catch the other.
TEST(container_flat, element_limit_is_an_assertion) {
   boost::container::flat_set<uint32_t> big;
   big.reserve(limit + 1);
   // The loop runs to limit inclusive, which makes limit + 1 elements. Ascending keys with an end
   // hint are appended without shifting what is already there.
   for (uint32_t i = 0; i <= limit; ++i)
      big.insert(big.end(), i);
   variant untouched("kept");
   expect_limit_assert([&] { jx::to_variant(big, untouched); }, "s.size() <= MAX_NUM_ARRAY_ELEMENTS: ",
                       "to_variant_from_set");
   EXPECT_EQ(untouched.get_string(), "kept");

   boost::container::flat_map<uint32_t, uint8_t> bigmap;
   bigmap.reserve(limit + 1);
   for (uint32_t i = 0; i <= limit; ++i)
      bigmap.emplace_hint(bigmap.end(), i, 0);
   expect_limit_assert([&] { jx::to_variant(bigmap, untouched); }, "m.size() <= MAX_NUM_ARRAY_ELEMENTS: ",
                       "to_variant_from_map");

   // Shared by the set and the map. Its elements are plain numbers, not pairs, so the map could
   // fail with a bad cast; getting the assertion shows that the count is checked before the
   // elements.
   const variant over(variants(limit + 1, variant(1)));
   boost::container::flat_set<uint32_t> s{4};
   expect_limit_assert([&] { jx::from_variant(over, s); }, "vars.size() <= MAX_NUM_ARRAY_ELEMENTS: ",
                       "from_variant_to_flat_set");
   EXPECT_EQ(s.size(), 1u);
   boost::container::flat_map<uint32_t, uint8_t> m{{4, 4}};
   expect_limit_assert([&] { jx::from_variant(over, m); }, "vars.size() <= MAX_NUM_ARRAY_ELEMENTS: ",
                       "from_variant_to_flat_map");
   EXPECT_EQ(m.size(), 1u);

   // At the limit it converts.
   big.erase(big.begin());
   // Dropping 0 leaves 1 to 1048576, exactly the limit.
   jx::to_variant(big, untouched);
   EXPECT_EQ(untouched.size(), limit);
}

TEST(container_deque, array_in_order) {
   boost::container::deque<variant> d{variant(1), variant("x")};
   variant                          v;
   jx::to_variant(d, v);
   ASSERT_EQ(v.size(), 2u);
   EXPECT_EQ(v[1].get_string(), "x");

   // One element too many gives the same exception and text as for a vector.
   boost::container::deque<uint8_t> big(limit + 1);
   expect_throw_text<std::range_error>([&] { jx::to_variant(big, v); }, "too large");
}

TEST(container_bitset, text_form) {
   // The text has one character per bit, highest bit first. With 10 bits, bit 1 lands at index 10
   // - 1 - 1 = 8. The length is the bit count, not rounded up to whole 8-bit blocks.
   const struct {
      size_t              bits;
      std::vector<size_t> set;
      std::string         text;
   } cases[] = {
       {0, {}, ""},
       {1, {0}, "1"},
       {10, {0, 9}, "1000000001"},
       {10, {1}, "0000000010"},
       {16, {15}, "1000000000000000"},
   };
   for (const auto& c : cases) {
      boost::dynamic_bitset<uint8_t> bs(c.bits);
      for (size_t i : c.set)
         bs.set(i);
      variant v;
      jx::to_variant(bs, v);
      EXPECT_EQ(v.get_string(), c.text);
   }
}

TEST(container_bitset, block_limit) {
   // Blocks hold 8 bits, so 8388608 bits fill exactly 1048576 blocks. The single extra bit of the
   // second bitset below needs one more block and is refused.
   boost::dynamic_bitset<uint8_t> at_limit(limit * 8);
   at_limit.set(0);
   variant v;
   jx::to_variant(at_limit, v);
   EXPECT_EQ(v.get_string().size(), limit * 8);
   // Bit 0 is the last character.
   EXPECT_EQ(v.get_string().back(), '1');

   boost::dynamic_bitset<uint8_t> over(limit * 8 + 1);
   variant                        untouched("kept");
   expect_throw_text<std::range_error>(
       [&] { jx::to_variant(over, untouched); },
       "number of blocks of dynamic_bitset cannot be greather than MAX_NUM_ARRAY_ELEMENTS");
   EXPECT_EQ(untouched.get_string(), "kept");
}

TEST(container_nested, vectors_of_optionals_and_maps) {
   // An empty optional travels as null and must come back empty, not as 0.
   std::vector<std::optional<uint32_t>> v{1, std::nullopt};
   variant                              out;
   jx::to_variant(v, out);
   EXPECT_EQ(out[0].as_uint64(), 1u);
   EXPECT_TRUE(out[1].is_null());

   std::vector<std::optional<uint32_t>> back;
   jx::from_variant(out, back);
   EXPECT_EQ(back, v);

   // The empty row in the middle must keep its place, so that the row count survives.
   std::vector<std::vector<uint16_t>> grid{{1, 2}, {}, {3}};
   jx::to_variant(grid, out);
   std::vector<std::vector<uint16_t>> grid_back;
   jx::from_variant(out, grid_back);
   EXPECT_EQ(grid_back, grid);
}

} // namespace
