// Names: text conversion and its normalization rule, packed and dynamic forms, maps of
// names, and the packing of a name-to-counter map into a digest.
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/name.hpp>

#include <jx/container/flat.hpp>
#include <jx/container/std.hpp>
#include <jx/crypto/digest_codec.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <boost/container/flat_map.hpp>
#include <gtest/gtest.h>

using korvo::chain::name;

namespace {

// Returns a copy of the thrown exception as its base type, so callers can read its code and log
// after the throw. Exceptions outside the jx::exception family pass through and fail the test. If
// nothing is thrown, the failure is recorded and an empty exception comes back, so callers check
// the log size before indexing it.
template <typename F>
jx::exception caught(F&& f) {
   try {
      f();
   } catch (const jx::exception& e) {
      return e;
   }
   ADD_FAILURE() << "no exception";
   return jx::exception();
}

// Gives "<absent>" for a missing key, so a missing argument can't be mistaken for one whose text
// is empty. The data is held in a local because the iterator must not outlive it.
std::string arg(const jx::log_message& m, const char* key) {
   const auto data = m.get_data();
   const auto it = data.find(key);
   return it == data.end() ? "<absent>" : it->value().as_string();
}

// Lays out the value least significant byte first whatever the host's byte order: 0x1234 becomes
// 34 12 followed by six zero bytes.
std::vector<char> le64(uint64_t v) {
   std::vector<char> b(8);
   for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
   return b;
}

}  // namespace

TEST(name, text_round_trips) {
   struct row {
      std::string text;
      uint64_t value;
   };
   // A character takes five bits from the top down: the first at shift 59, the twelfth at shift 4.
   // A dot is 0, digits 1 to 5 keep their value and a to z are 6 to 31. Only four bits remain for
   // a thirteenth character, so its highest letter is j (15), and twelve z's plus j set all 64
   // bits.
   const row rows[] = {
       {"", 0},
       {"a", uint64_t(6) << 59},
       {"a.b", (uint64_t(6) << 59) | (uint64_t(7) << 49)},
       {".abc", (uint64_t(6) << 54) | (uint64_t(7) << 49) | (uint64_t(8) << 44)},
       {"12345", (uint64_t(1) << 59) | (uint64_t(2) << 54) | (uint64_t(3) << 49) | (uint64_t(4) << 44) | (uint64_t(5) << 39)},
       {"zzzzzzzzzzzzj", ~uint64_t(0)},
       {"aaaaaaaaaaaaj", korvo::chain::string_to_uint64_t("aaaaaaaaaaaa") | 15},
   };
   for (const auto& r : rows) {
      EXPECT_EQ(name(std::string_view(r.text)).value, r.value) << r.text;
      EXPECT_EQ(name(r.value).to_string(), r.text) << r.text;
   }
   // Order is the order of the values, which is the alphabet order of the texts.
   EXPECT_TRUE(name(std::string_view(".z")) < name(std::string_view("1")));
   // The first character sits in the highest bits, so a (6) against b (7) decides before length
   // matters.
   EXPECT_TRUE(name(std::string_view("ab")) < name(std::string_view("b")));
}

TEST(name, refused_texts) {
   struct row {
      std::string text;
      std::string normalized;  // empty with long = true: the length check
      bool too_long;
   };
   // Characters outside the alphabet count as a dot, and trailing dots vanish when the value is
   // turned back into text, so "a0" comes back as "a". A thirteenth k is 16, whose low four bits
   // are 0, which leaves twelve a's. The literal with \x80 is split because the b after it would
   // otherwise be read as part of the hex escape.
   const row rows[] = {
       {"abc.", "abc", false},         {".", "", false},        {"aaaaaaaaaaaak", "aaaaaaaaaaaa", false},
       {"Abc", ".bc", false},          {"a0", "a", false},      {"a6b", "a.b", false},
       {"a\x80" "b", "a.b", false},    {"aaaaaaaaaaaaaa", "", true},
   };
   for (const auto& r : rows) {
      // A nonzero start tells an untouched name from one that was set to zero.
      name n(uint64_t(77));
      // The length check runs before the value is assigned and the normalization check after it,
      // so the two failures leave n in different states.
      const auto e = caught([&] { n.set(r.text); });
      EXPECT_EQ(e.code(), 3010001) << r.text;
      ASSERT_FALSE(e.get_log().empty());
      const auto& m = e.get_log()[0];
      EXPECT_EQ(arg(m, "name"), r.text);
      if (r.too_long) {
         EXPECT_EQ(m.get_format(), "Name is longer than 13 characters (${name}) ");
         EXPECT_EQ(n.value, 77u);  // untouched
      } else {
         EXPECT_EQ(m.get_format(), "Name not properly normalized (name: ${name}, normalized: ${normalized}) ");
         EXPECT_EQ(arg(m, "normalized"), r.normalized) << r.text;
         EXPECT_EQ(n.to_string(), r.normalized);  // the computed value stays
      }
   }
}

TEST(name, packed_forms) {
   const name a(std::string_view("a"));
   // The value of "a" is 6 << 59, or 0x3000000000000000, so its only nonzero byte comes last in
   // little-endian order.
   std::vector<char> expected(7, 0);
   expected.push_back(0x30);
   EXPECT_EQ(jx::raw::pack(a), expected);
   EXPECT_EQ(jx::raw::unpack<name>(std::vector<char>(8, char(0xff))).value, ~uint64_t(0));

   const std::vector<char> short7(7, 1);
   const auto e = caught([&] { jx::raw::unpack<name>(short7); });
   const auto& log = e.get_log();
   // Contexts are appended as the exception travels outward, so the field comes just before the
   // type at the end. The size is asserted first because size() - 2 would wrap on a shorter log.
   ASSERT_GE(log.size(), 3u);
   EXPECT_EQ(log[log.size() - 2].get_format(), "Error unpacking field ${field}");
   EXPECT_EQ(arg(log[log.size() - 2], "field"), "value");
   EXPECT_EQ(arg(log.back(), "type"), "korvo::chain::name");

   std::optional<name> opt;
   // The presence byte may only be 0 or 1. With 2 the read stops before the name itself, so the
   // log has no field entry, just the check and the type.
   const std::vector<char> two{2};
   const auto o = caught([&] { jx::raw::unpack(two.data(), two.size(), opt); });
   ASSERT_EQ(o.get_log().size(), 2u);
   EXPECT_EQ(o.get_log()[0].get_format(), "(b & ~1) == 0: ");
   EXPECT_EQ(arg(o.get_log()[1], "type"), "korvo::chain::name");
}

TEST(name, dynamic_forms) {
   jx::variant v;
   jx::to_variant(name(std::string_view("alice")), v);
   EXPECT_EQ(v.get_string(), "alice");
   name n;
   jx::from_variant(jx::variant(std::string("bob")), n);
   EXPECT_EQ(n.to_string(), "bob");
   // A name is read from text only; a number is refused even though name can be constructed from
   // one.
   EXPECT_THROW(jx::from_variant(jx::variant(uint64_t(5)), n), jx::bad_cast_exception);

   const std::vector<name> names{name(std::string_view("b")), name(std::string_view("a"))};
   jx::to_variant(names, v);
   EXPECT_EQ(v.get_array()[0].get_string(), "b");
   std::vector<name> back;
   jx::from_variant(v, back);
   EXPECT_EQ(back, names);
   EXPECT_THROW(jx::from_variant(jx::variant(jx::variants(1048577)), back), std::range_error);

   // The map sorts by name value, so alice comes first in the output although bob is listed first.
   // Each entry becomes a two-element array of name and number.
   boost::container::flat_map<name, uint32_t> m{{name(std::string_view("bob")), 9}, {name(std::string_view("alice")), 7}};
   jx::to_variant(m, v);
   ASSERT_EQ(v.get_array().size(), 2u);
   EXPECT_EQ(v.get_array()[0].get_array()[0].get_string(), "alice");
   EXPECT_EQ(v.get_array()[0].get_array()[1].as_uint64(), 7u);

   // Short elements default their parts; numbers keep their low 32 bits; the first of
   // equal names wins.
   jx::variants elems;
   elems.emplace_back(jx::variants{jx::variant(std::string("carol"))});
   elems.emplace_back(jx::variants{});
   // 0x100000005 cut to 32 bits is 5. The next element repeats dave with 1 and is dropped, so four
   // elements give three entries.
   elems.emplace_back(jx::variants{jx::variant(std::string("dave")), jx::variant(uint64_t(0x100000005))});
   elems.emplace_back(jx::variants{jx::variant(std::string("dave")), jx::variant(uint64_t(1))});
   boost::container::flat_map<name, uint32_t> read;
   jx::from_variant(jx::variant(elems), read);
   ASSERT_EQ(read.size(), 3u);
   EXPECT_EQ(read.at(name(std::string_view("carol"))), 0u);
   EXPECT_EQ(read.at(name()), 0u);
   EXPECT_EQ(read.at(name(std::string_view("dave"))), 5u);
}

TEST(name, packed_maps) {
   using map32 = boost::container::flat_map<name, uint32_t>;
   const name a(std::string_view("a")), b(std::string_view("b"));
   // b then a, and a repeated: sorted, the first a wins.
   std::vector<char> bytes{3};
   // The leading count of 3 includes the duplicate; each entry is eight bytes of name followed by
   // four bytes of number.
   for (auto [k, v] : {std::pair{b, 2u}, std::pair{a, 1u}, std::pair{a, 9u}}) {
      const auto kb = le64(k.value);
      bytes.insert(bytes.end(), kb.begin(), kb.end());
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
   }
   const auto m = jx::raw::unpack<map32>(bytes);
   ASSERT_EQ(m.size(), 2u);
   EXPECT_EQ(m.begin()->first, a);
   EXPECT_EQ(m.at(a), 1u);
   EXPECT_EQ(jx::raw::pack(m).size(), 1u + 2 * 12);

   map32 keep = m;
   // Seven bits per byte, lowest group first: 1 + (0 << 7) + (0x40 << 14) = 1048577, one more than
   // 1024 * 1024. The count is refused before the target is cleared, so keep still has its two
   // entries.
   const std::vector<char> over{char(0x81), char(0x80), 0x40};
   const auto e = caught([&] { jx::raw::unpack(over.data(), over.size(), keep); });
   EXPECT_EQ(e.get_log().at(0).get_format(), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
   EXPECT_EQ(keep.size(), 2u);

   // A name-to-counter map feeds a digest exactly its packed bytes.
   const boost::container::flat_map<name, uint64_t> seq{{name(uint64_t(0x1234)), 5}};
   // One count byte, eight bytes of name and eight of counter: 17 bytes in all.
   std::vector<char> expected{1};
   const auto kb = le64(0x1234), vb = le64(5);
   expected.insert(expected.end(), kb.begin(), kb.end());
   expected.insert(expected.end(), vb.begin(), vb.end());
   jx::sha256::encoder enc;
   jx::raw::pack(enc, seq);
   EXPECT_EQ(enc.result().str(), jx::sha256::hash(expected.data(), uint32_t(expected.size())).str());
}
