// Secondary-index rows: type names and ids, packed rows against bytes written by an
// independent Python writer on both stream kinds, truncation at every byte with the exact
// context chain, and the dynamic-value forms.
#include "support/codec_trail.hpp"
#include "support/golden_script.hpp"

#include <korvo/chain/secondary_index.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/variant.hpp>

#include <boost/interprocess/exceptions.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

using trail = std::vector<std::string>;

// These two build the text of one error layer as context_trail() reports it: the unexpanded
// format, a bar, then the argument. type_layer("uint64_t") gives "error unpacking
// ${type}|uint64_t". The comparison is exact, so the small e here and the capital E for fields
// both matter.
std::string type_layer(const std::string& t) { return "error unpacking ${type}|" + t; }
std::string field_layer(const std::string& f) { return "Error unpacking field ${field}|" + f; }

uint64_t u64(const std::string& s) { return std::stoull(s); }

// Splits the key column of a golden line into decimal 64-bit words: "1,2" gives {1, 2}. An empty
// text gives no words, and set_key() then throws from at() instead of reading past the end. An
// empty item between commas makes std::stoull throw.
std::vector<uint64_t> words(const std::string& s) {
   std::vector<uint64_t> out;
   std::stringstream in(s);
   std::string w;
   while (std::getline(in, w, ',')) out.push_back(u64(w));
   return out;
}

// Low word first, the order of the golden words: u128(1, 2) is 2 * 2^64 + 1. The cast must come
// before the shift, since shifting a 64-bit value by 64 is undefined.
uint128_t u128(uint64_t lo, uint64_t hi) { return (uint128_t(hi) << 64) | lo; }

// What differs between the row kinds: the name in the golden lines, how words become a key, the
// error layers of a cut key, and a preset key. The primary template has no body, so using a row
// type without a specialization fails to compile.
template <typename Row>
struct kind_traits;

template <>
struct kind_traits<index64_object> {
   static constexpr const char* kind = "index64";
   static void set_key(index64_object& r, const std::vector<uint64_t>& w) { r.secondary_key = w.at(0); }
   // Innermost layer first, as in all key trails here; expected_trail() adds the row's own layer
   // at the end.
   static trail key_trail() { return {type_layer("uint64_t"), field_layer("secondary_key")}; }
   // A patterned value, so that a key the reader left alone can be told from one it overwrote.
   static index64_object::secondary_key_type sentinel() { return 0xabababababababab; }
};
template <>
struct kind_traits<index128_object> {
   static constexpr const char* kind = "index128";
   static void set_key(index128_object& r, const std::vector<uint64_t>& w) { r.secondary_key = u128(w.at(0), w.at(1)); }
   static trail key_trail() { return {type_layer("uint128_t"), field_layer("secondary_key")}; }
   static uint128_t sentinel() { return u128(0xabababababababab, 0xcdcdcdcdcdcdcdcd); }
};
template <>
struct kind_traits<index256_object> {
   static constexpr const char* kind = "index256";
   static void set_key(index256_object& r, const std::vector<uint64_t>& w) {
      // Four words: the first two make element 0 of the key and the last two element 1, each pair
      // low word first.
      r.secondary_key = {u128(w.at(0), w.at(1)), u128(w.at(2), w.at(3))};
   }
   // One 32-byte read of the row's own: no layer of the integer reader.
   static trail key_trail() { return {field_layer("secondary_key")}; }
   // Four different words, so that a mix-up of halves or elements would show.
   static key256_t sentinel() { return {u128(1, 2), u128(3, 4)}; }
};

template <>
struct kind_traits<index_double_object> {
   static constexpr const char* kind = "double";
   // The word is the key's bit pattern, not a number to convert, so NaNs and the sign of zero
   // arrive exactly as the golden line has them.
   static void set_key(index_double_object& r, const std::vector<uint64_t>& w) { r.secondary_key.v = w.at(0); }
   static trail key_trail() {
      // A floating key passes through one more layer than an integer key: its own type, the
      // wrapping type under the name the codec reports, then the field.
      return {type_layer("double"), type_layer("St7variantIJ9float64_tEE"), field_layer("secondary_key")};
   }
   static float64_t sentinel() { return {0xabababababababab}; }
};
template <>
struct kind_traits<index_long_double_object> {
   static constexpr const char* kind = "long_double";
   static void set_key(index_long_double_object& r, const std::vector<uint64_t>& w) {
      r.secondary_key.v[0] = w.at(0);
      r.secondary_key.v[1] = w.at(1);
   }
   static trail key_trail() {
      // The innermost layer names uint128_t because the 16 bytes are read as one integer; the
      // float type shows up one layer further out.
      return {type_layer("uint128_t"), type_layer("St7variantIJ10float128_tEE"), field_layer("secondary_key")};
   }
   static float128_t sentinel() { return {{0xabababababababab, 0xcdcdcdcdcdcdcdcd}}; }
};

// Compares keys as bytes, because a floating comparison would call -0 and +0 equal and never match
// a NaN with itself. The id and t_id are left out, as they are not packed; check_line() looks at
// them separately.
template <typename Row>
bool same_fields(const Row& a, const Row& b) {
   return a.primary_key == b.primary_key && a.payer == b.payer &&
          std::memcmp(&a.secondary_key, &b.secondary_key, sizeof(a.secondary_key)) == 0;
}

/// The messages a read that ends `cut` bytes into the row appends, innermost first.
template <typename Row>
trail expected_trail(size_t cut) {
   // The packed row is primary_key in bytes 0 to 7, payer in 8 to 15 and the key from 16 on, so
   // the cut position tells which field fails. The payer has four layers because a name is itself
   // a struct with a `value` field. A cut at 12 gives uint64_t, value, korvo::chain::name, payer,
   // and then the row type.
   trail t;
   if (cut < 8) {
      t = {type_layer("uint64_t"), field_layer("primary_key")};
   } else if (cut < 16) {
      t = {type_layer("uint64_t"), field_layer("value"), type_layer("korvo::chain::name"), field_layer("payer")};
   } else {
      t = kind_traits<Row>::key_trail();
   }
   t.push_back(type_layer(jx::get_typename<Row>::name()));
   return t;
}

// Offset at which the field that fails for this cut begins: 12 gives 8, and 20 gives 16. The key
// counts as one field however long it is.
size_t field_start(size_t cut) { return cut < 8 ? 0 : cut < 16 ? 8 : 16; }

// A row with every member set to a recognisable value, so that a test can see which members a read
// touched.
template <typename Row>
Row preset_row() {
   Row r;
   r.id = 7;
   r.t_id = 3;
   r.primary_key = 0x1111111111111111;
   r.payer = name(0x2222222222222222);
   r.secondary_key = kind_traits<Row>::sentinel();
   return r;
}

/// Checks one golden line of this row kind: packing, reading on both stream kinds, and a
/// cut at every byte.
template <typename Row>
void check_line(const std::vector<std::string>& line) {
   SCOPED_TRACE(::testing::PrintToString(line));
   // The columns are kind, primary key, payer, key words and packed bytes in hex. The assertion
   // leaves the function, so the indexing below stays in range.
   ASSERT_EQ(line.size(), 5u);
   Row expected;
   expected.primary_key = u64(line[1]);
   expected.payer = name(u64(line[2]));
   kind_traits<Row>::set_key(expected, words(line[3]));
   const std::vector<char> bytes = brivon_test::hex_bytes(line[4]);

   EXPECT_EQ(brivon_test::bytes_hex(jx::raw::pack(expected)), line[4]);
   // pack_size() has to agree with what pack() really writes.
   EXPECT_EQ(jx::raw::pack_size(expected), bytes.size());

   {
      Row r = preset_row<Row>();
      jx::datastream<const char*> ds(bytes.data(), bytes.size());
      jx::raw::unpack(ds, r);
      EXPECT_TRUE(same_fields(r, expected));
      // The reader took the whole row and nothing beyond it.
      EXPECT_EQ(ds.tellp(), bytes.size());
      EXPECT_EQ(r.id._id, 7);  // never written by the reader
      EXPECT_EQ(r.t_id._id, 3);
   }
   {
      Row r = preset_row<Row>();
      std::istringstream is(std::string(bytes.begin(), bytes.end()));
      jx::raw::unpack(is, r);
      EXPECT_TRUE(same_fields(r, expected));
      // tellg() gives -1 once a stream has failed, so this also shows that no read ran past the
      // end.
      EXPECT_EQ(is.tellg(), static_cast<std::streamoff>(bytes.size()));
      EXPECT_EQ(r.id._id, 7);
      EXPECT_EQ(r.t_id._id, 3);
   }

   // Stops one short of the full length, which is the one size that reads without an error.
   for (size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const Row before = preset_row<Row>();
      // What a failed read leaves: the fields before the failing one read, the rest as before.
      Row left = before;
      // With a cut at 12 the failing field starts at 8: primary_key has been read, while payer and
      // the key keep their preset values.
      if (field_start(cut) > 0) left.primary_key = expected.primary_key;
      if (field_start(cut) > 8) left.payer = expected.payer;

      Row r = before;
      jx::datastream<const char*> ds(bytes.data(), cut);
      auto e = brivon_test::expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(ds, r); });
      // Ends the function here if nothing was thrown, as the next lines dereference the pointer.
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(brivon_test::context_trail(*e), expected_trail<Row>(cut));
      // The first log entry is the buffer's own report; context_trail() holds the layers added
      // after it.
      EXPECT_EQ(e->get_log().front().get_data()["method"].as_string(), "read");
      // A read that does not fit consumes nothing, so the position stays at the start of the
      // failing field: 16 for a cut at 20.
      EXPECT_EQ(ds.tellp(), field_start(cut));
      EXPECT_TRUE(same_fields(r, left));

      // On a std::istream a short read may already have stored some bytes in the failing field, so
      // this half checks just the fields before it instead of the whole row.
      Row s = before;
      std::istringstream is(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
      auto f = brivon_test::expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(is, s); });
      ASSERT_NE(f, nullptr) << "a short std::istream must not read as a row";
      EXPECT_EQ(brivon_test::context_trail(*f), expected_trail<Row>(cut));
      // The fields read before the short one hold what was read.
      if (field_start(cut) > 0) {
         EXPECT_EQ(s.primary_key, expected.primary_key);
      }
      if (field_start(cut) > 8) {
         EXPECT_EQ(s.payer, expected.payer);
      }
   }
}

// The static local runs the script once per process, and the tests of all five row kinds share its
// lines.
const golden::result& golden_rows() {
   static const golden::result rows = golden::run("secondary_rows.py");
   return rows;
}

template <typename Row>
void check_kind() {
   const auto& g = golden_rows();
   // Without the interpreter there is nothing to compare with, so the test is reported as skipped,
   // not as passed.
   if (!g.ran) GTEST_SKIP() << "python3 is not available to write the expected bytes";
   size_t seen = 0;
   for (const auto& line : g.lines) {
      if (line.at(0) != kind_traits<Row>::kind) continue;
      check_line<Row>(line);
      ++seen;
   }
   // Without a lower limit, a script that stopped writing this kind would let the test pass
   // without checking a single row.
   EXPECT_GE(seen, 3u) << "the golden writer lost its rows of " << kind_traits<Row>::kind;
}

}  // namespace

TEST(secondary_index_rows, type_names_and_ids) {
   // Two sets of names are pinned: the full template name that the database side reports, and the
   // short jx name, which is also the outermost layer of each read error.
   EXPECT_EQ(tovarix::demangled_type_name<index64_object>(),
             "korvo::chain::secondary_index<unsigned long, 8ul, std::less<unsigned long> >::index_object");
   EXPECT_EQ(tovarix::demangled_type_name<index128_object>(),
             "korvo::chain::secondary_index<unsigned __int128, 9ul, std::less<unsigned __int128> >::index_object");
   EXPECT_EQ(tovarix::demangled_type_name<index256_object>(),
             "korvo::chain::secondary_index<std::array<unsigned __int128, 2ul>, 10ul, "
             "std::less<std::array<unsigned __int128, 2ul> > >::index_object");
   EXPECT_STREQ(jx::get_typename<index64_object>::name(), "korvo::chain::index64_object");
   EXPECT_STREQ(jx::get_typename<index128_object>::name(), "korvo::chain::index128_object");
   EXPECT_STREQ(jx::get_typename<index256_object>::name(), "korvo::chain::index256_object");
   EXPECT_EQ(tovarix::demangled_type_name<index_double_object>(),
             "korvo::chain::secondary_index<float64_t, 11ul, korvo::chain::soft_double_less>::index_object");
   EXPECT_EQ(tovarix::demangled_type_name<index_long_double_object>(),
             "korvo::chain::secondary_index<float128_t, 12ul, korvo::chain::soft_long_double_less>::index_object");
   EXPECT_STREQ(jx::get_typename<index_double_object>::name(), "korvo::chain::index_double_object");
   EXPECT_STREQ(jx::get_typename<index_long_double_object>::name(), "korvo::chain::index_long_double_object");
   // The ids repeat the second template argument in the names above, 8 to 12, and must stay
   // distinct for the tables to share one database.
   EXPECT_EQ(index_double_object::type_id, 11);
   EXPECT_EQ(index_long_double_object::type_id, 12);
   EXPECT_EQ(index64_object::type_id, 8);
   EXPECT_EQ(index128_object::type_id, 9);
   EXPECT_EQ(index256_object::type_id, 10);
   // Three 16-byte hooks, the row with its 128-bit words aligned to 16, the 8-byte stamp.
   EXPECT_EQ(tovarix::generic_index<index64_index>::node_size(), 96u);
   // For index128: 48 bytes of hooks, a row of 48 (four 8-byte fields and a 16-byte key) and the
   // 8-byte stamp make 104, rounded up to 112 by the 16-byte alignment.
   EXPECT_EQ(tovarix::generic_index<index128_index>::node_size(), 112u);
   EXPECT_EQ(tovarix::generic_index<index256_index>::node_size(), 128u);
}

TEST(secondary_index_rows, new_rows_start_with_zero_keys) {
   index256_object r;
   EXPECT_EQ(r.primary_key, 0u);
   EXPECT_EQ(r.payer, name());
   EXPECT_EQ(r.secondary_key, (key256_t{0, 0}));
   EXPECT_EQ(index128_object().secondary_key, 0u);
}

TEST(secondary_index_rows, packed_index64_against_golden_bytes) { check_kind<index64_object>(); }
TEST(secondary_index_rows, packed_index128_against_golden_bytes) { check_kind<index128_object>(); }
TEST(secondary_index_rows, packed_index256_against_golden_bytes) { check_kind<index256_object>(); }

TEST(secondary_index_rows, packed_double_against_golden_bytes) { check_kind<index_double_object>(); }
TEST(secondary_index_rows, packed_long_double_against_golden_bytes) { check_kind<index_long_double_object>(); }

// An index64 row packs to 24 bytes. With 23, both leading fields are read and the key finds 7 of
// its 8 bytes, hence a length of 23, over by 1. The key keeps the zero that a new row starts with.
TEST(secondary_index_rows, memory_overrun_report) {
   // 23 bytes of an index64 row: the buffer's own report first, then the three layers.
   const std::vector<char> bytes(23, 1);
   index64_object r;
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   auto e = brivon_test::expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(ds, r); });
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->get_log().front().get_format(), "${method} datastream of length ${len} over by ${over}");
   EXPECT_EQ(e->get_log().front().get_data()["len"].as_uint64(), 23u);
   EXPECT_EQ(e->get_log().front().get_data()["over"].as_uint64(), 1u);
   EXPECT_EQ(r.primary_key, 0x0101010101010101u);
   EXPECT_EQ(r.secondary_key, 0u);
}

TEST(secondary_index_rows, standard_exceptions_inside_a_field_are_wrapped_once) {
   // A stream whose read throws a standard exception: the innermost layer wraps it.
   struct throwing_stream {
      void read(char*, size_t) { throw std::runtime_error("disk gone"); }
      bool get(char&) { throw std::runtime_error("disk gone"); }
   };
   throwing_stream s;
   index256_object r;
   try {
      jx::raw::unpack(s, r);
      ADD_FAILURE() << "no error";
   } catch (const jx::std_exception_wrapper& e) {
      // The innermost layer turns the std::runtime_error into a jx exception and puts "${what}: "
      // in front of its own text. The layers outside it then add their usual entries and do not
      // wrap again.
      EXPECT_EQ(brivon_test::trail_entry(e.get_log().front()), "${what}: error unpacking ${type}|uint64_t");
      EXPECT_EQ(brivon_test::context_trail(e),
                (trail{field_layer("primary_key"), type_layer("korvo::chain::index256_object")}));
   }
   // The 256-bit key has no integer layer of its own: its field layer is the innermost.
   struct key_throwing_stream {
      // Enough for the two 8-byte fields, so the first read that fails is the 32-byte one of the
      // key.
      size_t left = 16;
      void read(char* d, size_t n) {
         if (n > left) throw std::runtime_error("disk gone");
         std::memset(d, 0, n);
         left -= n;
      }
   };
   key_throwing_stream k;
   try {
      jx::raw::unpack(k, r);
      ADD_FAILURE() << "no error";
   } catch (const jx::std_exception_wrapper& e) {
      EXPECT_EQ(brivon_test::trail_entry(e.get_log().front()), "${what}: Error unpacking field ${field}|secondary_key");
      EXPECT_EQ(brivon_test::context_trail(e), (trail{type_layer("korvo::chain::index256_object")}));
   }
}

// This bad_alloc derives from std::exception, as does the runtime_error that the previous test
// sees wrapped, so the codec has to let it through on purpose. A handler for a full segment can
// then still catch it by its own type.
TEST(secondary_index_rows, segment_exhaustion_passes_unchanged) {
   struct full_segment_stream {
      size_t left;
      void read(char* d, size_t n) {
         if (n > left) throw boost::interprocess::bad_alloc();
         std::memset(d, 0, n);
         left -= n;
      }
   };
   // In each field of each kind of row: no layer wraps or annotates the allocator's failure.
   for (size_t at : {size_t(0), size_t(8), size_t(16)}) {
      SCOPED_TRACE(at);
      // The budget decides which field fails: 0 the primary key, 8 the payer, 16 the key.
      full_segment_stream s{at};
      index256_object r256;
      EXPECT_THROW(jx::raw::unpack(s, r256), boost::interprocess::bad_alloc);
      // The read above used up the budget, so it is refilled before each further row.
      s.left = at;
      index_long_double_object rq;
      EXPECT_THROW(jx::raw::unpack(s, rq), boost::interprocess::bad_alloc);
      s.left = at;
      index64_object r64;
      EXPECT_THROW(jx::raw::unpack(s, r64), boost::interprocess::bad_alloc);
   }
}

TEST(secondary_index_rows, dynamic_values) {
   index128_object r128;
   r128.primary_key = 9;
   r128.payer = name("alice");
   r128.secondary_key = ~uint128_t(0);
   const jx::variant v128(r128);
   EXPECT_EQ(jx::json::to_string(v128),
             R"({"primary_key":9,"payer":"alice","secondary_key":"340282366920938463463374607431768211455"})");
   // A 128-bit key is decimal text whatever its size, zero included; a 64-bit primary key stays a
   // number while it is small.
   r128.secondary_key = 0;
   EXPECT_EQ(jx::variant(r128).get_object()["secondary_key"].as_string(), "0");

   index256_object r256;
   r256.primary_key = 1;
   r256.secondary_key = {1, 2};
   EXPECT_EQ(jx::json::to_string(jx::variant(r256)), R"({"primary_key":1,"payer":"","secondary_key":["1","2"]})");

   index64_object r64;
   r64.secondary_key = ~uint64_t(0);
   EXPECT_EQ(jx::json::to_string(jx::variant(r64)),
             R"({"primary_key":0,"payer":"","secondary_key":"18446744073709551615"})");

   // Reading back: each present key sets its field; an absent key leaves the field alone.
   index256_object back;
   // Set beforehand because the JSON below has no payer: the value must survive the read.
   back.payer = name("bob");
   jx::from_variant(jx::json::from_string(R"({"primary_key":1,"secondary_key":["1","2"]})"), back);
   EXPECT_EQ(back.primary_key, 1u);
   EXPECT_EQ(back.payer, name("bob"));
   EXPECT_EQ(back.secondary_key, (key256_t{1, 2}));

   index128_object back128;
   // 2^128 - 1, which shows that the text is read at full width and not through a 64-bit number.
   jx::from_variant(jx::json::from_string(R"({"secondary_key":"340282366920938463463374607431768211455"})"), back128);
   EXPECT_EQ(back128.secondary_key, ~uint128_t(0));
}

namespace {

// Adds the prefix and checks no length, so the tests also use it to build texts that are too short
// or too long.
std::string hex128(const char* tail) { return std::string("0x") + tail; }

/// Runs from_variant on a key preset to a sentinel; returns the exception, or null.
std::shared_ptr<jx::exception> read_key(const jx::variant& v, float128_t& key) {
   // Reset on each call, so that a caller can tell after a refusal whether the key was touched.
   key = {{0x1111, 0x2222}};
   return brivon_test::expect_throw([&] { jx::from_variant(v, key); });
}

}  // namespace

TEST(secondary_index_rows, float128_key_text) {
   float128_t one{{0, 0x3FFF000000000000}};
   const jx::variant v(one);
   // 1.0 has its sign and exponent in the top bits of v[1]. The text lists bytes in memory order,
   // lowest address first, so on a little-endian machine 3fff comes last and reads ff3f.
   EXPECT_EQ(v.as_string(), "0x0000000000000000000000000000ff3f");

   float128_t key;
   ASSERT_EQ(read_key(v, key), nullptr);
   EXPECT_EQ(key.v[0], 0u);
   EXPECT_EQ(key.v[1], 0x3FFF000000000000u);

   // Either case is read; bytes run in memory order.
   ASSERT_EQ(read_key(jx::variant(hex128("0123456789ABCDEFFEDCBA9876543210")), key), nullptr);
   // The first 16 digits are bytes 0 to 7 of v[0], and the first pair is the lowest byte: 01 23
   // ... EF becomes 0xEFCDAB8967452301.
   EXPECT_EQ(key.v[0], 0xEFCDAB8967452301u);
   EXPECT_EQ(key.v[1], 0x1032547698BADCFEu);
   EXPECT_EQ(jx::variant(key).as_string(), hex128("0123456789abcdeffedcba9876543210"));

   const std::string assertion =
      "s.size() == 2 + 2 * sizeof(temp) && s.find(\"0x\") == 0: Failure in converting hex data into a float128_t";
   struct bad_text {
      const char* label;
      jx::variant value;
   };
   // A valid text has 2 + 2 * 16 = 34 characters and starts with a small "0x". "00x" with 31 zeros
   // has the right length, so the position of the prefix alone rejects it. The number 5 fails the
   // same assertion, not a type check.
   const std::vector<bad_text> refused{
      {"capital X", jx::variant(std::string("0X") + std::string(32, '0'))},
      {"33 characters", jx::variant(hex128("0000000000000000000000000000000"))},
      {"35 characters", jx::variant(hex128("000000000000000000000000000000000"))},
      {"prefix at position 1", jx::variant(std::string("00x") + std::string(31, '0'))},
      {"a number", jx::variant(uint64_t(5))},
   };
   for (const auto& c : refused) {
      SCOPED_TRACE(c.label);
      auto e = read_key(c.value, key);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->code(), jx::assert_exception::code_value);
      EXPECT_EQ(e->get_log().front().get_format(), assertion);
      EXPECT_EQ(e->get_log().front().get_context().get_method(), "from_variant");
      EXPECT_EQ(key.v[0], 0x1111u) << "a refused text leaves the key";
      EXPECT_EQ(key.v[1], 0x2222u);
   }

   // Length and prefix are right here, so the failure comes from decoding the last digit and has a
   // different message. The key is still untouched, although the 15 bytes before it were valid.
   auto bad_digit = read_key(jx::variant(hex128("0000000000000000000000000000000g")), key);
   ASSERT_NE(bad_digit, nullptr);
   EXPECT_EQ(bad_digit->get_log().front().get_format(), "Invalid hex character '${c}'");
   EXPECT_EQ(bad_digit->get_log().front().get_data()["c"].as_string(), "g");
   EXPECT_EQ(key.v[0], 0x1111u);

   EXPECT_NE(read_key(jx::variant(jx::variants{}), key), nullptr);
}

TEST(secondary_index_rows, float_rows_as_dynamic_values) {
   index_double_object d;
   d.primary_key = 4;
   d.payer = name("alice");
   d.secondary_key.v = 0xC000000000000000;  // -2.0
   const jx::variant v(d);
   // A double key becomes a dynamic number, unlike the 128-bit one, which travels as hex text.
   EXPECT_EQ(v.get_object()["secondary_key"].as_double(), -2.0);
   index_double_object back;
   jx::from_variant(v, back);
   EXPECT_EQ(back.secondary_key.v, d.secondary_key.v);
   EXPECT_EQ(back.payer, d.payer);

   index_long_double_object q;
   q.primary_key = 5;
   // Only the lowest bit and the sign bit are set, a value no double can hold. In the text they
   // are the first byte, 01, and the last, 80, so a detour through double or a swap of the words
   // would show.
   q.secondary_key = {{1, 0x8000000000000000}};
   EXPECT_EQ(jx::json::to_string(jx::variant(q)),
             R"({"primary_key":5,"payer":"","secondary_key":"0x01000000000000000000000000000080"})");
   index_long_double_object qback;
   jx::from_variant(jx::variant(q), qback);
   EXPECT_EQ(qback.secondary_key.v[0], 1u);
   EXPECT_EQ(qback.secondary_key.v[1], 0x8000000000000000u);
}
