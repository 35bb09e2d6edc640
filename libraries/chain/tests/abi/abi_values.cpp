// Packed form to dynamic values and back under an ABI: built-in types, structs, variants,
// arrays, optionals, extension fields, hostile input and random round trips.
#include <korvo/chain/abi_serializer.hpp>

#include "support/exception_reading.hpp"

#include <jx/crypto/hex.hpp>
#include <jx/io/json.hpp>

#include <gtest/gtest.h>

#include <random>

using namespace korvo::chain;
using chain_test::arg;
using chain_test::formats;

namespace {

// An empty delegate. Calls that take it get no callback, so a refusal under it comes from the
// serializer's own limits, such as the depth limit.
const abi_yield_function no_yield{};

// Spaces are dropped so that a row can group its bytes by field: "0005 00 01" gives the four bytes
// 00 05 00 01. Two digits make one byte, so rows need an even number of digits.
std::vector<char> bytes_of(const std::string& hex) {
   std::string compact;
   for (char c : hex)
      if (c != ' ') compact.push_back(c);
   std::vector<char> out(compact.size() / 2);
   // Empty text returns before the conversion, since data() of an empty vector may be null.
   if (!out.empty()) jx::from_hex(compact, out.data(), out.size());
   return out;
}

// Results are compared as text, so the expected bytes in the tables must be lowercase and without
// spaces, unlike the input to bytes_of.
std::string hex_of(const std::vector<char>& b) { return b.empty() ? std::string() : jx::to_hex(b.data(), b.size()); }

// Comparing JSON text also pins what a value comparison could miss: the order and repetition of
// object keys, and whether a number is quoted (255 is bare, 18446744073709551615 is a string).
std::string json(const jx::variant& v) { return jx::json::to_string(v); }
jx::variant parse(const std::string& text) { return jx::json::from_string(text); }

// The ABI shared by the tests, returned by value so that a test can append its own types before
// loading it. A trailing $ on a field type marks a binary extension, which may be absent when the
// data ends before it.
abi_def test_abi() {
   abi_def abi;
   abi.version = "korvo::abi/1.1";
   abi.types = {{"t8", "uint8"}, {"alias_s", "s"}};
   // Several structs exist for one edge case. `hard` puts the required `c` behind the extension
   // `b`, so data cannot end after `a`. `derived` repeats its base's field name `x`. `zero` has a
   // field but packs to no bytes. `outer` holds `tail` twice, so only the second one may leave out
   // its extensions. `holder` joins a variant, an optional, an array and a fixed array to give
   // nested error paths.
   abi.structs = {
      {"s", "", {{"a", "uint8"}, {"b", "uint16$"}, {"c", "uint32$"}}},
      {"hard", "", {{"a", "uint8"}, {"b", "uint16$"}, {"c", "uint32"}}},
      {"plain", "", {{"a", "uint8"}, {"b", "uint16"}}},
      {"empty", "", {}},
      {"base", "", {{"x", "uint8"}}},
      {"derived", "base", {{"x", "uint8"}, {"y", "string"}}},
      {"holder", "", {{"v", "v"}, {"o", "plain?"}, {"list", "plain[]"}, {"fixed", "uint8[2]"}}},
      {"tail", "", {{"a", "uint8"}, {"e1", "uint8$"}, {"e2", "uint8$"}}},
      {"outer", "", {{"first", "tail"}, {"last", "tail"}}},
      {"with_opt", "", {{"a", "uint8"}, {"o", "uint8?"}}},
      {"zero", "", {{"nothing", "uint8[0]"}}},
   };
   // The tag is the position in this list: 0 is uint8, 1 is string, 2 is t8. The alias stays an
   // alternative of its own, so tag 2 reads back under the name t8 and not uint8.
   abi.variants = {{"v", {"uint8", "string", "t8"}}};
   return abi;
}

// Runs f and returns the caught E by value, so the caller can look into its log. The handler for E
// must stand before the general one: where E derives from jx::exception, the reverse order would
// report the expected error as unexpected.
template <typename E, typename F>
E expect_throw(F&& f) {
   try {
      f();
   } catch (const E& e) {
      return e;
   } catch (const jx::exception& e) {
      ADD_FAILURE() << "unexpected exception " << e.name() << ": " << e.to_detail_string();
      // There is no E to return, so the foreign error goes on and ends the test after the failure
      // has been recorded.
      throw;
   }
   ADD_FAILURE() << "no exception";
   // Stands outside the try block, so neither handler sees it. Throwing ends the test, as a caller
   // cannot go on without an exception to inspect.
   throw std::runtime_error("no exception");
}

}  // namespace

// Each row decodes packed bytes, with integers in little-endian order, and compares the JSON text
// of the result.
TEST(AbiBuiltIns, UnpackTable) {
   abi_serializer s(test_abi(), no_yield);
   struct row {
      std::string type, bytes, expected;
   };
   // varint32 is zigzag coded: raw 1, 2, 3 mean -1, 1, -2. In ac02 the low seven bits of ac are
   // 44, and 2 << 7 adds 256, giving 300. Counts take at most five bytes and keep 32 bits: in
   // 8080808010 the last byte is 0x10 << 28 = 2^32, which drops out and leaves 0, while in
   // 818080808005 reading stops after the fifth byte although its continuation bit is set, so 05
   // is the one element. A bool keeps its raw byte, hence 2.
   const std::vector<row> rows{
      {"bool", "02", "2"},
      {"uint8", "ff", "255"},
      {"int8", "ff", "-1"},
      {"int16", "feff", "-2"},
      {"uint32", "01000000", "1"},
      {"uint64", "ffffffffffffffff", "\"18446744073709551615\""},
      {"int128", "ffffffffffffffffffffffffffffffff", "\"-1\""},
      {"uint128", "ffffffffffffffffffffffffffffffff", "\"340282366920938463463374607431768211455\""},
      {"int128", "00000000000000000000000000000080", "\"-170141183460469231731687303715884105728\""},
      {"varint32", "01", "-1"},
      {"varint32", "02", "1"},
      {"varint32", "03", "-2"},
      {"varuint32", "ac02", "300"},
      {"float32", "0000c03f", "\"1.50000000000000000\""},
      {"float128", "0000000000000000000000000000ff3f", "\"0x0000000000000000000000000000ff3f\""},
      {"time_point_sec", "00000000", "\"1970-01-01T00:00:00\""},
      {"block_timestamp_type", "00000000", "\"2000-01-01T00:00:00.000\""},
      {"block_timestamp_type", "01000000", "\"2000-01-01T00:00:00.500\""},
      {"bytes", "00", "\"\""},
      {"bytes", "020a0b", "\"0a0b\""},
      {"string", "03616263", "\"abc\""},
      {"uint8[]", "03010203", "[1,2,3]"},
      {"uint8[]", "8080808010", "[]"},
      {"uint8[]", "818080808005", "[5]"},
      {"uint8?", "00", "null"},
      {"uint8?", "0107", "7"},
      {"symbol", "0441424300000000", "\"4,ABC\""},
      {"symbol_code", "0000000000000000", "\"\""},
      {"symbol_code", "4142430000000000", "\"ABC\""},
      {"asset", "1027000000000000 0441424300000000", "\"1.0000 ABC\""},
      {"uint8[3]", "010203", "[1,2,3]"},
      {"uint8[0]", "", "[]"},
      {"t8[]", "020102", "[1,2]"},
      {"t8?", "0207", "7"},
   };
   for (const auto& r : rows) {
      const auto v = s.binary_to_variant(r.type, bytes_of(r.bytes), no_yield);
      EXPECT_EQ(json(v), r.expected) << r.type << " " << r.bytes;
   }
   // Names and extended assets read back as their texts, the asset first.
   EXPECT_EQ(json(s.binary_to_variant("name", s.variant_to_binary("name", jx::variant("alice"), no_yield), no_yield)),
             "\"alice\"");
   // The input is the array form, but decoding gives the object form, so the text changes over a
   // round trip although both forms pack to the same bytes.
   const auto ea = s.variant_to_binary("extended_asset", parse("[\"1.0000 ABC\",\"alice\"]"), no_yield);
   EXPECT_EQ(json(s.binary_to_variant("extended_asset", ea, no_yield)),
             "{\"quantity\":\"1.0000 ABC\",\"contract\":\"alice\"}");
}

// Each row must fail with the given error code and have the given message format in its log.
TEST(AbiBuiltIns, UnpackFailures) {
   abi_serializer s(test_abi(), no_yield);
   struct row {
      std::string type, bytes;
      int64_t code;
      std::string first_format;  // the oldest message of the failure
   };
   // 8180c000 claims 1 + (0x40 << 14) = 1048577 elements, one over the array limit. The flag 02 is
   // refused for uint8? here, yet t8? and plain? accept it, because built-in optionals are decoded
   // by their own codec. `empty` and `zero` fail on empty input although they need no bytes, since
   // a struct wants input to be left. In `hard`, 07 fills `a`, the extension `b` is skipped, and
   // the required `c` then raises the error.
   const std::vector<row> rows{
      {"uint8?", "02", 3015013, "(b & ~1) == 0: "},
      {"uint8[]", "8180c000", 3015013, "size.value <= MAX_NUM_ARRAY_ELEMENTS: "},
      {"uint32", "0102", 3015013, "Unable to unpack ${class} type '${type}' while processing '${p}'"},
      {"bytes", "8180800a", 3015013, "Unable to unpack ${class} type '${type}' while processing '${p}'"},
      {"symbol_code", "4142610000000000", 3010014, "invalid symbol: ${name}"},
      {"v", "03", 3015013, "Unpacked invalid tag (${select}) for variant '${p}'"},
      {"empty", "", 3015013, "Unable to unpack '${p}' from stream"},
      {"s$", "07", 3015004, "Unknown type ${type}"},
      {"plain", "07", 3015013, "Stream unexpectedly ended; unable to unpack field '${f}' of struct '${p}'"},
      {"hard", "07", 3015000,
       "Encountered field '${f}' without binary extension designation while processing struct '${p}'"},
      {"zero", "", 3015013, "Stream unexpectedly ended; unable to unpack field '${f}' of struct '${p}'"},
   };
   for (const auto& r : rows) {
      // The rows raise different exception types, so the common base is caught and told apart by
      // code.
      try {
         (void)s.binary_to_variant(r.type, bytes_of(r.bytes), no_yield);
         ADD_FAILURE() << r.type << " " << r.bytes << ": no exception";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), r.code) << r.type << " " << r.bytes << ": " << e.to_detail_string();
         // The whole log is searched, because outer levels can add entries of their own around the
         // message.
         const auto f = formats(e);
         // The guarded step's message comes first when the decoder wraps a foundation error.
         EXPECT_NE(std::find(f.begin(), f.end(), r.first_format), f.end()) << r.type << " " << e.to_detail_string();
      }
   }
   // The first argument of the invalid variant tag is the tag itself.
   auto e = expect_throw<unpack_exception>([&] { (void)s.binary_to_variant("v", bytes_of("03"), no_yield); });
   EXPECT_EQ(arg(e, 0, "select"), "3");
}

TEST(AbiDecode, StructsVariantsAndExtensions) {
   abi_serializer s(test_abi(), no_yield);
   struct row {
      std::string type, bytes, expected;
   };
   // In `s` the extensions drop out from the end as the data gets shorter. `derived` writes the
   // base's fields first, so its object holds `x` twice. The `holder` bytes read as tag 00 with 5,
   // flag 00 for the null optional, count 01 with one `plain` (03, then 0400 = 4), and last 01 02
   // for the fixed array, which has no count.
   const std::vector<row> rows{
      {"s", "07", "{\"a\":7}"},
      {"s", "070100", "{\"a\":7,\"b\":1}"},
      {"s", "07010002000000", "{\"a\":7,\"b\":1,\"c\":2}"},
      {"alias_s", "07", "{\"a\":7}"},
      {"derived", "0102026869", "{\"x\":1,\"x\":2,\"y\":\"hi\"}"},
      {"v", "0103616263", "[\"string\",\"abc\"]"},
      {"v", "0205", "[\"t8\",5]"},
      {"plain?", "02010200", "{\"a\":1,\"b\":2}"},
      {"plain?[]", "02 01 01 0200 00", "[{\"a\":1,\"b\":2},null]"},
      {"holder", "0005 00 01 030400 0102", "{\"v\":[\"uint8\",5],\"o\":null,\"list\":[{\"a\":3,\"b\":4}],\"fixed\":[1,2]}"},
   };
   for (const auto& r : rows) {
      const auto v = s.binary_to_variant(r.type, bytes_of(r.bytes), no_yield);
      EXPECT_EQ(json(v), r.expected) << r.type;
   }
   // Bytes after the value are left: the stream form stops right after the value.
   const auto two = bytes_of("0102");
   jx::datastream<const char*> ds(two.data(), two.size());
   EXPECT_EQ(json(s.binary_to_variant("uint8", ds, no_yield)), "1");
   // tellp is the number of bytes consumed, so 1 means that the 02 is still unread.
   EXPECT_EQ(ds.tellp(), 1u);
}

TEST(AbiDecode, PathsNameTheFailingPlace) {
   abi_serializer s(test_abi(), no_yield);
   // The count 02 promises two elements. 030400 is the first, 05 is `a` of the second, and the
   // last 01 is one byte where the uint16 `b` needs two, so the path ends at list[1].b.
   auto e = expect_throw<unpack_exception>(
      [&] { (void)s.binary_to_variant("holder", bytes_of("0005 00 02 030400 05 01"), no_yield); });
   EXPECT_EQ(arg(e, 0, "p"), "holder.list[1].b");
   // With the extra `true` argument the same failure names just the type being read, not the way
   // to it.
   auto shortened = expect_throw<unpack_exception>(
      [&] { (void)s.binary_to_variant("holder", bytes_of("0005 00 02 030400 05 01"), no_yield, true); });
   EXPECT_EQ(arg(shortened, 0, "p"), "uint16");
}

TEST(AbiDecode, HostileInputIsRefused) {
   abi_def abi = test_abi();
   // A struct chain 20 deep and a self-containing optional struct.
   for (int i = 0; i < 20; ++i)
      abi.structs.push_back({"n" + std::to_string(i), "", {{"x", i == 19 ? "uint8" : "n" + std::to_string(i + 1)}}});
   // Here the data sets the depth: each 01 byte marks `next` as present and opens another level,
   // and 00 would close the chain.
   abi.structs.push_back({"loop", "", {{"next", "loop?"}}});
   abi_serializer s(abi, no_yield);

   // Deep data with no delegate at all: stopped at the depth limit, not by the stack.
   std::vector<char> deep(10000, 1);
   auto d = expect_throw<abi_recursion_depth_exception>([&] { (void)s.binary_to_variant("loop", deep, no_yield); });
   EXPECT_EQ(d.get_log().at(0).get_format(), "recursive definition, max_recursion_depth ${r} ");
   // A depth set by the ABI itself is bounded too. The whole value is one byte, but it lies below
   // 20 nested structs. This call takes a time budget in place of a delegate, and one second is
   // ample, so depth is what stops it.
   EXPECT_THROW((void)s.binary_to_variant("n0", bytes_of("07"), jx::microseconds(1000000)),
                abi_recursion_depth_exception);

   // Elements that take no bytes: a huge count is refused instead of running without end.
   const auto zero_elems = bytes_of("ffffffff0f");
   auto z = expect_throw<unpack_exception>([&] { (void)s.binary_to_variant("uint8[0][]", zero_elems, no_yield); });
   EXPECT_NE(z.top_message().find("take no input"), std::string::npos) << z.to_detail_string();
   // Struct elements that need input fail at the end of the input instead.
   auto z2 = expect_throw<unpack_exception>([&] { (void)s.binary_to_variant("zero[]", zero_elems, no_yield); });
   EXPECT_EQ(z2.get_log().at(0).get_format(),
             "Stream unexpectedly ended; unable to unpack field '${f}' of struct '${p}'");

   // A count far beyond the input fails when the input ends, without reserving for the count.
   auto shortc = expect_throw<unpack_exception>(
      [&] { (void)s.binary_to_variant("plain[]", bytes_of("ffffffff0f 0102"), no_yield); });
   EXPECT_EQ(shortc.code(), 3015013);
   // Exactly the limit of a built-in array is accepted as a count; the elements must follow.
   EXPECT_THROW((void)s.binary_to_variant("uint8[]", bytes_of("80804000"), no_yield), unpack_exception);
}

// Elements that consume nothing cannot be stopped by the end of the input, so the decoder bounds
// how many of them one call may produce, 1048576, summed over all nesting levels.
TEST(AbiDecode, NestedElementsWithoutInputAreBounded) {
   abi_def abi = test_abi();
   abi.types.push_back({"z", "uint8[0]"});
   // One `y` uses up the whole allowance by itself, so types that nest several of them multiply
   // past it from a few characters of type text.
   abi.types.push_back({"y", "z[1048576]"});
   abi.types.push_back({"w", "z[1024]"});
   // `b` takes no bytes, so the second 07 of its row stays unread. The refusal must therefore not
   // depend on the stream being empty.
   abi.structs.push_back({"ys", "", {{"a", "uint8"}, {"b", "y[2]"}}});
   abi.variants.push_back({"vy", {"uint8", "y[64]"}});
   abi_serializer s(abi, no_yield);
   struct row {
      const char* type;
      const char* bytes;
      size_t items;  ///< of the top-level array when accepted, 0 when refused
   };
   const row rows[] = {
      {"y[64]", "", 0},
      {"y", "", 1048576},            // exactly the limit; each call counts afresh
      {"w[1023]", "", 1023},         // 1023 * 1024 inner and 1023 outer elements: one below
      {"w[1024]", "", 0},            // one inner array more than the limit
      {"y[1048576]", "", 0},
      {"z[1048577]", "", 0},
      {"ys", "0707", 0},             // inside a struct, with a byte left after its first field
      {"vy", "01", 0},               // inside a variant
      {"y[]", "ffffffff0f", 0},      // a claimed count
      {"uint8[0][3]", "", 3},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.type);
      if (r.items != 0) {
         // For w[1023] the sum is 1023 * 1024 + 1023 = 1048575, which passes. The result holds
         // only the outer items, hence 1023.
         const jx::variant v = s.binary_to_variant(r.type, bytes_of(r.bytes), no_yield);
         EXPECT_EQ(v.get_array().size(), r.items);
         continue;
      }
      auto e = expect_throw<unpack_exception>([&] { (void)s.binary_to_variant(r.type, bytes_of(r.bytes), no_yield); });
      // The text is checked because unpack_exception is also what running out of input raises.
      EXPECT_NE(e.top_message().find("take no input"), std::string::npos) << e.to_detail_string();
   }
}

// Optionals keep null and empty apart: a null packs as the flag 00, an empty string as 01 and a
// zero length. Numbers and booleans given for a string are packed as their text, so 5 becomes 0135
// and true becomes the four letters.
TEST(AbiEncode, BuiltInTable) {
   abi_serializer s(test_abi(), no_yield);
   struct row {
      std::string type, json_value, bytes;
   };
   // Integers are cut to the target width, not refused: 300 is 0x12c and packs as 2c, and bool 256
   // keeps its low byte 00. Fractions are cut toward zero, so -1.9 packs as -1. Zigzag turns 64
   // into 128, hence 8001, and -2147483648 into 4294967295. Block timestamps count half seconds
   // from 2000, so .500 and .999 both give slot 1. A short checksum fills from the front and is
   // padded with zeros. The asset -1.5000 is the amount -15000, or c568 in its low 16 bits,
   // written 68c5.
   const std::vector<row> rows{
      {"uint8[]", "[]", "00"},
      {"uint32?", "null", "00"},
      {"uint32?", "5", "0105000000"},
      {"string?", "\"\"", "0100"},
      {"bool", "true", "01"},
      {"bool", "false", "00"},
      {"bool", "2", "02"},
      {"bool", "256", "00"},
      {"bool", "\"1\"", "01"},
      {"int8", "300", "2c"},
      {"uint16", "-1", "ffff"},
      {"uint32", "1.9", "01000000"},
      {"int32", "-1.9", "ffffffff"},
      {"string", "5", "0135"},
      {"string", "true", "0474727565"},
      {"varint32", "-1", "01"},
      {"varint32", "64", "8001"},
      {"varint32", "-2147483648", "ffffffff0f"},
      {"varuint32", "300", "ac02"},
      {"varuint32", "4294967295", "ffffffff0f"},
      {"int128", "\"-1\"", "ffffffffffffffffffffffffffffffff"},
      {"uint128", "\"0x10\"", "10000000000000000000000000000000"},
      {"float128", "\"0x00000000000000000000000000000000\"", "00000000000000000000000000000000"},
      {"block_timestamp_type", "\"2000-01-01T00:00:00\"", "00000000"},
      {"block_timestamp_type", "\"2000-01-01T00:00:00.500\"", "01000000"},
      {"block_timestamp_type", "\"2000-01-01T00:00:00.999\"", "01000000"},
      {"bytes", "\"\"", "00"},
      {"bytes", "\"0A0b\"", "020a0b"},
      {"checksum256", "\"ab\"", "ab00000000000000000000000000000000000000000000000000000000000000"},
      {"checksum256", "\"\"", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"symbol", "\" 4,ABC \"", "0441424300000000"},
      {"symbol_code", "\"ABC\"", "4142430000000000"},
      {"symbol_code", "\"\"", "0000000000000000"},
      {"asset", "\"1.0000 ABC\"", "10270000000000000441424300000000"},
      {"asset", "\"-1.5000 ABC\"", "68c5ffffffffffff0441424300000000"},
      {"asset", "\"1 ABC\"", "01000000000000000041424300000000"},
   };
   for (const auto& r : rows) {
      const auto bytes = s.variant_to_binary(r.type, parse(r.json_value), no_yield);
      EXPECT_EQ(hex_of(bytes), r.bytes) << r.type << " " << r.json_value;
   }
   // Both forms of an extended asset give the asset's 16 bytes, then the contract name.
   const auto by_object =
      s.variant_to_binary("extended_asset", parse("{\"quantity\":\"1.0000 ABC\",\"contract\":\"alice\"}"), no_yield);
   const auto by_array = s.variant_to_binary("extended_asset", parse("[\"1.0000 ABC\",\"alice\"]"), no_yield);
   EXPECT_EQ(hex_of(by_object), hex_of(by_array));
   EXPECT_EQ(hex_of(by_object), "10270000000000000441424300000000" +
                                   hex_of(s.variant_to_binary("name", jx::variant("alice"), no_yield)));
   // 128 and 1,048,576 elements: the count's LEB128 form; one more is refused.
   jx::variants many(128, jx::variant(uint64_t(1)));
   // The low seven bits of 128 are 0, so the first count byte is 80 (just the continuation bit)
   // and the second is 01.
   EXPECT_EQ(hex_of(s.variant_to_binary("uint8[]", jx::variant(many), no_yield)).substr(0, 4), "8001");
   // The byte-vector form has a 1 MiB buffer, so the largest array goes through a stream.
   jx::variants limit(1024 * 1024, jx::variant(uint64_t(0)));
   // Three count bytes and 1048576 elements need 1048579 bytes, three more than the buffer has.
   EXPECT_THROW((void)s.variant_to_binary("uint8[]", jx::variant(limit), no_yield), jx::out_of_range_exception);
   // The 16 spare bytes leave room for the count, so a refusal below comes from the element limit
   // and not from the buffer size.
   std::vector<char> big(1024 * 1024 + 16);
   jx::datastream<char*> big_stream(big.data(), big.size());
   s.variant_to_binary("uint8[]", jx::variant(limit), big_stream, no_yield);
   EXPECT_EQ(big_stream.tellp(), 1024u * 1024u + 3u);
   EXPECT_EQ(hex_of(std::vector<char>(big.begin(), big.begin() + 3)), "808040");
   // Now 1048577 elements. The position of 0 checked below shows that the count is tested before a
   // single byte is written.
   limit.emplace_back(uint64_t(0));
   jx::datastream<char*> again_stream(big.data(), big.size());
   EXPECT_THROW(s.variant_to_binary("uint8[]", jx::variant(limit), again_stream, no_yield), jx::std_exception_wrapper);
   EXPECT_EQ(again_stream.tellp(), 0u);
}

TEST(AbiEncode, BuiltInFailures) {
   abi_serializer s(test_abi(), no_yield);
   struct row {
      std::string type, json_value, message_part;
   };
   // Several rows sit just beside an accepted row of BuiltInTable. A bool takes the text "1" but
   // not "true", since text is parsed as a number. A float128 needs a lowercase 0x. A checksum256
   // may be short ("ab") but not of odd length ("abc"). "1 ABC" is an amount, but "1. ABC"
   // promises decimals and gives none.
   const std::vector<row> rows{
      {"bool", "\"true\"", "Couldn't parse uint64_t"},
      {"name", "5", "Invalid cast from type"},
      {"symbol", "5", "Invalid cast from type"},
      {"asset", "5", "Invalid cast from type"},
      {"bytes", "5", "Invalid cast from type"},
      {"uint128", "-5", "into a uint128_t"},
      {"float128", "\"0X00000000000000000000000000000000\"", "Failure in converting hex data into a float128_t"},
      {"bytes", "\"abc\"", "the length of hex string should be even number"},
      {"checksum256", "\"abc\"", "the length of hex string should be even number"},
      {"symbol_code", "\"ABc\"", "invalid character in symbol name"},
      {"symbol_code", "\"ABCDEFGH\"", "invalid symbol"},
      {"asset", "\"1. ABC\"", "Missing decimal fraction after decimal point"},
      {"asset", "\"1.0000ABC\"", "Asset's amount and symbol should be separated with space"},
      {"extended_asset", "{\"quantity\":\"1.0000 ABC\"}", "Key"},
      {"uint8[]", "5", "to Array"},
   };
   for (const auto& r : rows) {
      try {
         (void)s.variant_to_binary(r.type, parse(r.json_value), no_yield);
         ADD_FAILURE() << r.type << " " << r.json_value << ": no exception";
      } catch (const jx::exception& e) {
         // Only a part of the message is matched, anywhere in the detail text, so the wording
         // around it and the wrapping entries may change.
         EXPECT_NE(e.to_detail_string().find(r.message_part), std::string::npos)
            << r.type << " " << r.json_value << ": " << e.to_detail_string();
      }
   }
   // A full stream: a whole field is refused before any of it is written.
   abi_serializer t(test_abi(), no_yield);
   char buf[9];
   jx::datastream<char*> small(buf, 4);
   EXPECT_THROW(t.variant_to_binary("uint64", jx::variant(uint64_t(1)), small, no_yield), jx::out_of_range_exception);
   EXPECT_EQ(small.tellp(), 0u);
   jx::datastream<char*> nine(buf, 9);
   EXPECT_THROW(t.variant_to_binary("uint32[]", parse("[1,2,3]"), nine, no_yield), jx::out_of_range_exception);
   // The count byte and two uint32 values fill 1 + 4 + 4 = 9 bytes, and the third value no longer
   // fits. What was packed before the failure stays counted; the position is not rolled back.
   EXPECT_EQ(nine.tellp(), 9u);
   // The packers never call the delegate: the stream form's one scope is its only call.
   char room[32];
   jx::datastream<char*> roomy(room, sizeof(room));
   int calls = 0;
   t.variant_to_binary("uint32[]", parse("[1,2,3]"), roomy, abi_yield_function([&](size_t) { ++calls; }));
   EXPECT_EQ(calls, 1);
}

TEST(AbiEncode, StructsVariantsAndExtensions) {
   abi_serializer s(test_abi(), no_yield);
   struct row {
      std::string type, json_value, bytes;
   };
   // A missing optional in an object is written as null, so with_opt gives 0100. Surplus keys and
   // surplus array items are ignored. In `derived` the one `x` of the input serves both the base's
   // field and its own, giving 01 01 before the string. A name that is no type, such as
   // unknown_type or s$, makes the byte-vector form take the text as hex of bytes that are already
   // packed.
   const std::vector<row> rows{
      {"plain[]", "[]", "00"},
      {"uint8[0]", "[]", ""},
      {"plain?", "null", "00"},
      {"plain?", "{\"a\":1,\"b\":2}", "01010200"},
      {"with_opt", "{\"a\":1}", "0100"},
      {"plain", "{\"a\":1,\"b\":2,\"zz\":9}", "010200"},
      {"plain", "[1,2,3]", "010200"},
      {"s", "[7]", "07"},
      {"tail", "{\"a\":1}", "01"},
      {"tail", "{\"a\":1,\"e1\":2}", "0102"},
      {"outer", "{\"first\":{\"a\":1,\"e1\":2,\"e2\":3},\"last\":{\"a\":4}}", "01020304"},
      {"v", "[\"t8\",5]", "0205"},
      {"derived", "{\"x\":1,\"y\":\"hi\"}", "010102" "6869"},
      {"unknown_type", "\"0a0b\"", "0a0b"},
      {"s$", "\"0c\"", "0c"},
   };
   for (const auto& r : rows) {
      const auto bytes = s.variant_to_binary(r.type, parse(r.json_value), no_yield);
      EXPECT_EQ(hex_of(bytes), r.bytes) << r.type << " " << r.json_value;
   }
}

TEST(AbiEncode, StructFailures) {
   abi_serializer s(test_abi(), no_yield);
   struct row {
      std::string type, json_value;
      int64_t code;
      std::string format;
   };
   // Extensions may be left out only from the end of the whole value. `tail` with `e2` but no `e1`
   // is refused, and so is `outer` when its `first` omits them, because `last` still follows. A
   // variant needs one of its own type names, so "uint16" fails although it is a known type. An
   // optional left out of an array input is an error, while the object form of with_opt accepts
   // it.
   const std::vector<row> rows{
      {"uint8[0]", "[1]", 3015014, "Incorrect number of values provided (${a}) for fixed-size (${b}) array type"},
      {"v", "5", 3015014, "Expected input to be an array of two items while processing variant '${p}'"},
      {"v", "[5,5]", 3015014, "Encountered non-string as first item of input array while processing variant '${p}'"},
      {"v", "[\"uint16\",5]", 3015014, "Specified type '${t}' in input array is not valid within the variant '${p}'"},
      {"plain", "5", 3015014, "Unexpected input encountered while processing struct '${p}'"},
      {"tail", "{\"a\":1,\"e2\":3}", 3015014,
       "Unexpected field '${f}' found in input object while processing struct '${p}'"},
      {"hard", "{\"a\":1}", 3015000,
       "Encountered field '${f}' without binary extension designation while processing struct '${p}'"},
      {"plain", "{\"a\":1}", 3015014, "Missing field '${f}' in input object while processing struct '${p}'"},
      {"outer", "{\"first\":{\"a\":1},\"last\":{\"a\":4}}", 3015014,
       "Missing field '${f}' in input object while processing struct '${p}'"},
      {"derived", "[1,2,\"x\"]", 3015004,
       "Using input array to specify the fields of the derived struct '${p}'; input arrays are currently only allowed "
       "for structs without a base"},
      {"with_opt", "[1]", 3015014,
       "Early end to input array specifying the fields of struct '${p}'; require input for field '${f}'"},
      {"plain[]", "[{\"a\":1}]", 3015014, "Missing field '${f}' in input object while processing struct '${p}'"},
   };
   for (const auto& r : rows) {
      try {
         (void)s.variant_to_binary(r.type, parse(r.json_value), no_yield);
         ADD_FAILURE() << r.type << " " << r.json_value << ": no exception";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), r.code) << r.type << " " << r.json_value << ": " << e.to_detail_string();
         // Entry 0 is the message from where the failure arose; outer levels append theirs after
         // it.
         EXPECT_EQ(formats(e).at(0), r.format) << r.type << " " << r.json_value;
      }
   }
   // One appended entry for each level of the walk, one more for the byte-vector form.
   auto e = expect_throw<pack_exception>([&] { (void)s.variant_to_binary("plain[]", parse("[{\"a\":1}]"), no_yield); });
   // The original entry, two levels (the array and the struct in it), and the byte-vector form add
   // up to 4.
   EXPECT_EQ(e.get_log().size(), 1u + 2u + 1u);
   // A path that starts at an array begins with the word ARRAY and the index, not with the type
   // name `plain[]`.
   EXPECT_EQ(arg(e, 0, "p"), "ARRAY[0]");
   // An unknown type in the stream form fails instead of reading hex.
   char buf[8];
   jx::datastream<char*> ds(buf, sizeof(buf));
   EXPECT_THROW(s.variant_to_binary("unknown_type", jx::variant("0a0b"), ds, no_yield), invalid_type_inside_abi);
   // Deep values stop at the depth limit whatever the budget.
   abi_def abi = test_abi();
   abi.structs.push_back({"loop", "", {{"next", "loop?"}}});
   abi_serializer deep(abi, no_yield);
   jx::variant v;
   // Each pass wraps the previous value as `next`, giving 100 nested objects around a null, which
   // stands for the absent innermost optional.
   for (int i = 0; i < 100; ++i) v = jx::variant(jx::mutable_variant_object("next", v));
   // The largest possible budget rules out time as the reason for stopping.
   EXPECT_THROW((void)deep.variant_to_binary("loop", v, jx::microseconds(INT64_MAX)), abi_recursion_depth_exception);
   EXPECT_THROW((void)deep.variant_to_binary("loop", v, no_yield), abi_recursion_depth_exception);
}

namespace {

/// Random ABIs with random values of their types: every type the ABI defines is made of
/// built-ins, arrays, optionals, fixed arrays, earlier structs and variants.
struct random_abi {
   // Every choice is drawn from this one generator, whose sequence the standard fixes, by plain
   // remainders and not by library distributions. The seed printed on a failure therefore rebuilds
   // the same ABI and values. An added or removed draw shifts all later ones.
   std::mt19937_64 rng;
   abi_def abi;
   std::vector<std::string> usable;  // type names values can be made for

   // A name joins `usable` only once its type is complete, and fields are picked from `usable`
   // alone. A struct thus refers to built-ins and earlier types, never to itself, so there are no
   // cycles and making a value comes to an end.
   explicit random_abi(uint64_t seed) : rng(seed) {
      abi.version = "korvo::abi/1.1";
      const std::vector<std::string> builtins{"bool", "int8", "uint16", "int32", "uint64", "int64", "varint32",
                                              "varuint32", "float64", "string", "bytes", "name", "checksum256",
                                              "symbol", "asset", "int128", "uint128", "time_point_sec"};
      usable = builtins;
      const int n_structs = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < n_structs; ++i) {
         struct_def st{"st" + std::to_string(i), "", {}};
         // At least one field, because the decoder refuses a struct without fields when no input
         // is left, and such a value could not be read back.
         const int n_fields = 1 + static_cast<int>(rng() % 5);
         for (int f = 0; f < n_fields; ++f) st.fields.push_back({"f" + std::to_string(f), decorate(pick())});
         abi.structs.push_back(st);
         if (rng() % 3 == 0) {
            // The struct just finished is always one of the alternatives, so the variants reach
            // into nested structs as well.
            variant_def v{"var" + std::to_string(i), {pick(), st.name, pick()}};
            abi.variants.push_back(v);
            usable.push_back(v.name);
         }
         usable.push_back(st.name);
         if (rng() % 3 == 0) {
            abi.types.push_back({"al" + std::to_string(i), st.name});
            usable.push_back("al" + std::to_string(i));
         }
      }
   }

   // `usable` starts with the built-ins, so the remainder never divides by zero.
   std::string pick() { return usable[rng() % usable.size()]; }
   // Adds at most one suffix: a half of the draws leave the type plain, and the rest make it an
   // array, an optional or a fixed array of one or two.
   std::string decorate(std::string t) {
      switch (rng() % 6) {
         case 0: return t + "[]";
         case 1: return t + "?";
         // No [0]: a field that takes no bytes at the end of the input reads as missing.
         case 2: return t + "[" + std::to_string(1 + rng() % 2) + "]";
         default: return t;
      }
   }

   // Makes a value in the form the encoder takes, resolving aliases first and then following the
   // type's shape downward. `depth` thins out the value: beyond 3, arrays are empty and optionals
   // null. Fixed arrays, variants and structs still go on, and end because the types have no
   // cycles.
   jx::variant value(const abi_serializer& s, std::string_view type, int depth) {
      const std::string_view rtype = s.resolve_type(type);
      if (auto n = s.is_szarray(rtype)) {
         jx::variants items;
         // Exactly *n items, as the encoder refuses any other number for a fixed-size array.
         for (uint32_t i = 0; i < *n; ++i) items.push_back(value(s, s.fundamental_type(rtype), depth + 1));
         return jx::variant(std::move(items));
      }
      if (s.is_array(rtype)) {
         jx::variants items;
         const int n = depth > 3 ? 0 : static_cast<int>(rng() % 3);
         for (int i = 0; i < n; ++i) items.push_back(value(s, s.fundamental_type(rtype), depth + 1));
         return jx::variant(std::move(items));
      }
      if (s.is_optional(rtype)) {
         if (depth > 3 || rng() % 2 == 0) return jx::variant();
         return value(s, s.fundamental_type(rtype), depth + 1);
      }
      if (auto v = s.variants.find(rtype); v != s.variants.end()) {
         // The name is used as the variant lists it, without resolving aliases, since the encoder
         // looks for that text among the alternatives.
         const std::string& alt = v->second.types[rng() % v->second.types.size()];
         jx::variants pair{jx::variant(alt), value(s, alt, depth + 1)};
         return jx::variant(std::move(pair));
      }
      if (auto st = s.structs.find(rtype); st != s.structs.end()) {
         jx::mutable_variant_object o;
         for (const auto& f : st->second.fields) o(f.name, value(s, f.type, depth + 1));
         return jx::variant(std::move(o));
      }
      const std::string t(rtype);
      const uint64_t r = rng();
      if (t == "bool") return jx::variant(uint64_t(r % 2));
      if (t == "int8") return jx::variant(int64_t(int8_t(r)));
      if (t == "uint16") return jx::variant(uint64_t(uint16_t(r)));
      if (t == "int32" || t == "varint32") return jx::variant(int64_t(int32_t(r)));
      if (t == "varuint32") return jx::variant(uint64_t(uint32_t(r)));
      if (t == "uint64") return jx::variant(uint64_t(r));
      if (t == "int64") return jx::variant(int64_t(r));
      // A 32-bit integer divided by 8 is exact in a double and is never a NaN or an infinity,
      // which keeps the comparison of the text forms stable.
      if (t == "float64") return jx::variant(double(int32_t(r)) / 8.0);
      if (t == "string") return jx::variant(std::string(r % 5, char('a' + r % 26)));
      // Twice 0 to 3 digits: the length stays even, as the hex reader requires, and c is itself a
      // hex digit.
      if (t == "bytes") return jx::variant(std::string(2 * (r % 4), 'c'));
      if (t == "name") return jx::variant(std::string(r % 2 ? "alice" : "bob.x"));
      if (t == "checksum256") return jx::variant(std::string(64, "0123456789abcdef"[r % 16]));
      if (t == "symbol") return jx::variant(std::string("3,XYZ"));
      if (t == "asset") return jx::variant(std::to_string(int32_t(r) % 100000) + ".00 AB");
      // The magnitude is below 2^64, so the negative number fits well within 128 bits.
      if (t == "int128") return jx::variant(std::string("-") + std::to_string(r));
      if (t == "uint128") return jx::variant(std::to_string(r));
      if (t == "time_point_sec") return jx::variant(std::string("2024-02-03T04:05:06"));
      // Reached by a built-in that has no branch above. A name added to the constructor's list
      // needs a branch here too, or the test fails.
      ADD_FAILURE() << "no value for " << t;
      return jx::variant();
   }
};

}  // namespace

// Packs a random value, decodes it and packs the result again. The bytes are compared, not the
// first value with the decoded one, because the dynamic form can change on the way: a float64, for
// one, goes in as a number.
TEST(AbiRoundTrip, RandomAbisAndValuesKeepTheirBytes) {
   int checked = 0;
   for (uint64_t seed = 1; seed <= 300; ++seed) {
      random_abi gen(seed);
      abi_serializer s(gen.abi, no_yield);
      for (int k = 0; k < 5; ++k) {
         const std::string type = gen.decorate(gen.pick());
         const jx::variant v = gen.value(s, type, 0);
         std::vector<char> bytes;
         try {
            bytes = s.variant_to_binary(type, v, no_yield);
         } catch (const abi_recursion_depth_exception&) {
            // Only packing may be excused for depth. Once a value has been packed, the decoder
            // must read it, so a depth error there counts as a failure like any other.
            continue;  // a random nesting deeper than the limit
         }
         jx::variant back;
         try {
            back = s.binary_to_variant(type, bytes, no_yield);
         } catch (const jx::exception& e) {
            FAIL() << "seed " << seed << " type " << type << " value " << json(v) << ": " << e.to_detail_string();
         }
         const std::vector<char> again = s.variant_to_binary(type, back, no_yield);
         ASSERT_EQ(hex_of(again), hex_of(bytes)) << "seed " << seed << " type " << type << " value " << json(v);
         // The dynamic form is stable after one trip too.
         EXPECT_EQ(json(s.binary_to_variant(type, again, no_yield)), json(back)) << "seed " << seed;
         ++checked;
      }
   }
   // Of the 300 * 5 = 1500 attempts more than 1000 must get through, so that skipped values cannot
   // leave the test checking next to nothing.
   EXPECT_GT(checked, 1000);
}

TEST(AbiRoundTrip, RandomBytesNeverCrashTheDecoder) {
   // The junk bytes have a generator of their own, apart from the one inside each random ABI.
   std::mt19937_64 rng(7);
   int refused = 0;
   int decoded = 0;
   for (uint64_t seed = 1; seed <= 100; ++seed) {
      random_abi gen(seed);
      abi_serializer s(gen.abi, no_yield);
      for (int k = 0; k < 20; ++k) {
         // Lengths run from 0 to 63, so empty input is tried as well.
         std::vector<char> junk(rng() % 64);
         for (auto& c : junk) c = static_cast<char>(rng());
         const std::string type = gen.pick();
         try {
            (void)s.binary_to_variant(type, junk, no_yield);
            ++decoded;
         } catch (const jx::exception&) {
            ++refused;  // only the library's own errors may escape
         }
      }
   }
   // Each of the 100 * 20 attempts raises exactly one counter. An exception of another kind passes
   // the handler and fails the test before this line.
   EXPECT_EQ(refused + decoded, 2000);
   EXPECT_GT(refused, 0);
}

TEST(AbiBuiltIns, TableOverridesAndKeyYield) {
   abi_serializer s(test_abi(), no_yield);
   // This count and the 32 further down change together whenever a built-in type is added or
   // removed.
   EXPECT_EQ(s.built_in_types.size(), 31u);
   // A replaced codec pair is used from then on; a new name becomes a built-in type.
   int unpacked = 0;
   // The pair is the unpacker, then the packer. The unpacker captures `unpacked` by reference, so
   // the counter proves that the replacement ran. The result shows it too: the byte 02 now gives
   // true, where the original codec gives 2.
   s.add_specialized_unpack_pack(
      "bool", {[&](jx::datastream<const char*>& ds, bool, bool, const abi_yield_function&) {
                  char c = 0;
                  ds.get(c);
                  ++unpacked;
                  return jx::variant(c != 0);
               },
               [](const jx::variant& v, jx::datastream<char*>& ds, bool, bool, const abi_yield_function&) {
                  ds.put(v.as_bool() ? 1 : 0);
               }});
   EXPECT_EQ(json(s.binary_to_variant("bool", bytes_of("02"), no_yield)), "true");
   EXPECT_EQ(unpacked, 1);
   // The name sets no range: with the codec of uint8 a `nibble` is a full byte, so ff reads as
   // 255. Array support comes along with the codec, hence `nibble[]` is a type as well.
   s.add_specialized_unpack_pack("nibble", s.built_in_types.at("uint8"));
   EXPECT_EQ(s.built_in_types.size(), 32u);
   EXPECT_TRUE(s.is_type("nibble[]", no_yield));
   EXPECT_EQ(json(s.binary_to_variant("nibble[]", bytes_of("0209ff"), no_yield)), "[9,255]");
   // Loading another ABI keeps the table as it was changed.
   s.set_abi(test_abi(), no_yield);
   EXPECT_EQ(s.built_in_types.count("nibble"), 1u);

   // Keys and signatures call the delegate with 0 before their text is made, but not inside
   // arrays and optionals.
   const std::string key_text = "PUB_K1_6MRyAjQq8ud7hVNYcfnVPJqcVpscN5So8BhtHuGYqET5BoDq63";
   std::vector<char> key_bytes;
   try {
      key_bytes = s.variant_to_binary("public_key", jx::variant(key_text), no_yield);
   } catch (const jx::exception& e) {
      GTEST_SKIP() << "key text not accepted by this build: " << e.to_detail_string();
   }
   std::vector<size_t> calls;
   // Records the argument of each call. The checks look only for a 0, so calls with other values
   // do not disturb them.
   const abi_yield_function record([&](size_t d) { calls.push_back(d); });
   jx::datastream<const char*> single(key_bytes.data(), key_bytes.size());
   (void)s.binary_to_variant("public_key", single, record);
   EXPECT_NE(std::find(calls.begin(), calls.end(), size_t(0)), calls.end());
   // The 0 recorded for the single key must go, or the last check would find it.
   calls.clear();
   // The leading 1 is the element count; the packed key follows as the only element.
   std::vector<char> in_array{1};
   in_array.insert(in_array.end(), key_bytes.begin(), key_bytes.end());
   jx::datastream<const char*> arr(in_array.data(), in_array.size());
   EXPECT_EQ(s.binary_to_variant("public_key[]", arr, record).size(), 1u);
   EXPECT_EQ(std::find(calls.begin(), calls.end(), size_t(0)), calls.end());
}

TEST(AbiDefinition, DynamicFormsAndCopies) {
   abi_def abi = test_abi();
   abi.actions = {{name("act"), "s", "ricardian text"}};
   abi.tables = {{name("tab"), "i64", {"id"}, {"uint64"}, "s"}};
   abi.ricardian_clauses = {{"c1", "body"}};
   abi.abi_extensions = {{uint16_t(7), std::vector<char>{1, 2}}};
   // Copied only after the optional sections have been filled, so the checks below show that a
   // copy carries them along.
   const abi_def copy = abi;
   EXPECT_EQ(copy.actions.at(0).ricardian_contract, "ricardian text");
   EXPECT_EQ(copy.tables.at(0).key_names, std::vector<std::string>{"id"});
   EXPECT_EQ(copy.ricardian_clauses.at(0).body, "body");
   EXPECT_EQ(copy.abi_extensions.at(0).second, (std::vector<char>{1, 2}));
   EXPECT_EQ(json(jx::variant(struct_def{"s", "", {{"a", "uint8"}}})),
             "{\"name\":\"s\",\"base\":\"\",\"fields\":[{\"name\":\"a\",\"type\":\"uint8\"}]}");
   EXPECT_EQ(json(jx::variant(variant_def{"v", {}})), "{\"name\":\"v\",\"types\":[]}");
   // A failed check carries the entry: a typedef as a pair of texts.
   abi_def bad = test_abi();
   // `broken` points to a name that is defined nowhere, which the constructor must refuse while
   // loading the ABI.
   bad.types.push_back({"broken", "nothing"});
   auto e = expect_throw<invalid_type_inside_abi>([&] { abi_serializer s(bad, no_yield); });
   // The typedef is attached to the last log entry under the key `t`.
   EXPECT_EQ(json(e.get_log().back().get_data()["t"]), "[\"broken\",\"nothing\"]");
}
