// Authorities and key weights: packed layout, limits and failure trails over memory and
// standard streams, and the dynamic-value form in both directions.
#include "support/codec_trail.hpp"
#include "support/key_fixtures.hpp"

#include <korvo/chain/authority.hpp>

#include <jx/io/json.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

using namespace korvo::chain;
using brivon_test::bytes_hex;
using brivon_test::context_trail;
using brivon_test::hex_bytes;
using brivon_test::k1_key;
using brivon_test::r1_key;

namespace {

// Makes a key of the kind at storage index 2. Its packed size varies because it carries the text
// of rpid, and keys made here differ from one another only in that text.
jx::crypto::public_key wa_key(const std::string& rpid) {
   jx::crypto::webauthn::public_key w;
   w.key_data.data[0] = 2;
   w.presence = jx::crypto::webauthn::public_key::present;
   w.rpid = rpid;
   return jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<2>, w));
}

permission_level level(uint64_t actor, uint64_t perm) {
   permission_level p;
   p.actor = name(actor);
   p.permission = name(perm);
   return p;
}

// Holds the three key kinds and fills each list, so a round trip covers each element type. Weights
// differ within a list, which makes swapped entries show up in a comparison.
authority sample_authority() {
   authority a;
   a.threshold = 3;
   a.keys = {{k1_key(1), 1}, {r1_key(2, 3), 2}, {wa_key("a.example"), 3}};
   a.accounts = {{level(0x1111, 0x2222), 4}, {level(5, 6), 5}};
   a.waits = {{3600, 1}};
   return a;
}

template <typename T>
T from_memory(const std::vector<char>& bytes, size_t* consumed = nullptr) {
   T out{};
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   jx::raw::unpack(ds, out);
   if (consumed) *consumed = ds.tellp();
   return out;
}

// Decodes like from_memory but over a standard stream, and gives no offset, so bytes left unread
// go unnoticed here.
template <typename T>
T from_stream(const std::vector<char>& bytes) {
   T out{};
   std::istringstream in(std::string(bytes.begin(), bytes.end()));
   jx::raw::unpack(in, out);
   return out;
}

}  // namespace

TEST(authority_packed, fixed_layouts) {
   // The seven zero bytes are the four-byte threshold followed by three list counts of one byte
   // each.
   EXPECT_EQ(bytes_hex(jx::raw::pack(authority())), "00000000000000");
   EXPECT_EQ(bytes_hex(jx::raw::pack(wait_weight{3600, 1})), "100e00000100");
   EXPECT_EQ(bytes_hex(jx::raw::pack(permission_level_weight{level(0x0102030405060708ull, 0x1112131415161718ull), 0x2122})),
             "0807060504030201" "1817161514131211" "2221");

   authority one_account;
   one_account.threshold = 1;
   one_account.accounts = {{level(1, 2), 1}};
   const auto packed = jx::raw::pack(one_account);
   // The 25 bytes are 4 for the threshold, 1 for the empty key list, 1 + 16 + 2 for the counted
   // account and 1 for the empty wait list.
   EXPECT_EQ(packed.size(), 25u);
   EXPECT_EQ(bytes_hex(packed), "01000000" "00" "01" "0100000000000000" "0200000000000000" "0100" "00");
}

TEST(authority_packed, round_trip_over_both_streams_replaces_lists) {
   const authority a = sample_authority();
   const auto bytes = jx::raw::pack(a);
   size_t consumed = 0;
   EXPECT_EQ(from_memory<authority>(bytes, &consumed), a);
   EXPECT_EQ(consumed, bytes.size());
   EXPECT_EQ(from_stream<authority>(bytes), a);

   // A target holding longer lists ends with exactly the lists read.
   authority target = sample_authority();
   // The target goes in with 10 keys, 2 accounts and 7 waits, while the input has 1, 0 and 0.
   // Equality needs each list to shrink or empty, not to be appended to or overwritten at the
   // front.
   target.keys.resize(10);
   target.waits.resize(7);
   const authority small(1, {{k1_key(9), 1}});
   const auto small_bytes = jx::raw::pack(small);
   jx::datastream<const char*> ds(small_bytes.data(), small_bytes.size());
   jx::raw::unpack(ds, target);
   EXPECT_EQ(target, small);
}

// Counts are written seven bits per byte, low group first, so 80 80 40 is 0x40 << 14 = 1,048,576
// and 81 80 40 is one more. Neither input holds an element, so the exception type tells which
// check stopped the read.
TEST(authority_packed, list_counts_at_and_over_the_limit) {
   struct count_case {
      const char* what;
      std::string hex;  // threshold, then a key count
      bool over_limit;
   };
   const std::vector<count_case> cases = {
       {"1,048,576 passes the limit, then the input ends", "00000000" "808040", false},
       {"1,048,577 is refused before any element", "00000000" "818040", true},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      const auto bytes = hex_bytes(tc.hex);
      authority out;
      jx::datastream<const char*> ds(bytes.data(), bytes.size());
      if (tc.over_limit) {
         auto e = brivon_test::expect_throw<jx::assert_exception>([&] { jx::raw::unpack(ds, out); });
         ASSERT_NE(e, nullptr);
         EXPECT_EQ(e->get_log().front().get_format(), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
         // The trail runs from the innermost layer outwards and leaves out the front entry, which
         // is checked separately above. The count adds no type layer, so the first context is the
         // field.
         EXPECT_EQ(context_trail(*e), (std::vector<std::string>{"Error unpacking field ${field}|keys",
                                                                "error unpacking ${type}|korvo::chain::authority"}));
         std::istringstream in(std::string(bytes.begin(), bytes.end()));
         EXPECT_THROW(jx::raw::unpack(in, out), jx::assert_exception);
      } else {
         EXPECT_THROW(jx::raw::unpack(ds, out), jx::out_of_range_exception);
      }
   }
}

TEST(authority_packed, failure_inside_an_account_weight) {
   authority a;
   a.accounts = {{level(1, 2), 7}};
   auto bytes = jx::raw::pack(a);
   // The 23 bytes kept are the threshold, the empty key count, the account count, both names and
   // half of the weight, so the permission decodes and the weight cannot.
   bytes.resize(4 + 1 + 1 + 16 + 1);  // one byte of the weight
   authority out;
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   auto e = brivon_test::expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(ds, out); });
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(context_trail(*e), (std::vector<std::string>{
                                    "error unpacking ${type}|uint16_t",
                                    "Error unpacking field ${field}|weight",
                                    "error unpacking ${type}|korvo::chain::permission_level_weight",
                                    "Error unpacking field ${field}|accounts",
                                    "error unpacking ${type}|korvo::chain::authority",
                                }));
   std::istringstream in(std::string(bytes.begin(), bytes.end()));
   auto se = brivon_test::expect_throw([&] { jx::raw::unpack(in, out); });
   ASSERT_NE(se, nullptr);
   EXPECT_EQ(context_trail(*se).back(), "error unpacking ${type}|korvo::chain::authority");
}

TEST(key_weight_packed, kinds_and_sizes) {
   struct kind_case {
      jx::crypto::public_key key;
      size_t size;
      char first;
   };
   // Each form starts with a kind byte and ends with a two-byte weight, which leaves 33 key bytes
   // in the 36. The third kind adds a presence byte and a name length byte, and "example.test"
   // adds 12 more, giving 50.
   const std::vector<kind_case> cases = {
       {k1_key(7), 36, 0},
       {r1_key(7, 3), 36, 1},
       {wa_key("example.test"), 38 + 12, 2},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.size);
      const key_weight kw{tc.key, 1};
      const auto bytes = jx::raw::pack(kw);
      ASSERT_EQ(bytes.size(), tc.size);
      EXPECT_EQ(bytes[0], tc.first);
      EXPECT_EQ(bytes_hex(std::vector<char>(bytes.end() - 2, bytes.end())), "0100");
      size_t consumed = 0;
      EXPECT_EQ(from_memory<key_weight>(bytes, &consumed), kw);
      EXPECT_EQ(consumed, tc.size);
      EXPECT_EQ(from_stream<key_weight>(bytes), kw);
   }
}

TEST(key_weight_packed, bad_kind_and_short_weight) {
   auto bytes = jx::raw::pack(key_weight{k1_key(7), 1});
   auto bad = bytes;
   // Kinds 0 to 2 exist, so 3 is the smallest index that must be refused.
   bad[0] = 3;
   auto e = brivon_test::expect_throw<jx::assert_exception>([&] { from_memory<key_weight>(bad); });
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->get_log().front().get_format(), "Provided index out of range for variant.");
   EXPECT_EQ(context_trail(*e), (std::vector<std::string>{"Error unpacking field ${field}|_storage",
                                                          "error unpacking ${type}|jx::crypto::public_key",
                                                          "Error unpacking field ${field}|key",
                                                          "error unpacking ${type}|korvo::chain::key_weight"}));

   // 35 bytes: the whole key and one byte of the weight. The key is already stored.
   key_weight out;
   jx::datastream<const char*> ds(bytes.data(), 35);
   auto s = brivon_test::expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(ds, out); });
   ASSERT_NE(s, nullptr);
   EXPECT_EQ(context_trail(*s), (std::vector<std::string>{"error unpacking ${type}|uint16_t",
                                                          "Error unpacking field ${field}|weight",
                                                          "error unpacking ${type}|korvo::chain::key_weight"}));
   // Fields are filled in place and in order with no rollback, so a caller must treat the target
   // of a failed read as partly overwritten.
   EXPECT_EQ(out.key, k1_key(7));

   // A WA key must name its relying party.
   auto empty_rpid = jx::raw::pack(key_weight{wa_key("x"), 1});
   empty_rpid.erase(empty_rpid.begin() + 35, empty_rpid.begin() + 36);  // drop the rpid byte
   empty_rpid[34] = 0;                                                    // its length
   EXPECT_THROW(from_memory<key_weight>(empty_rpid), jx::exception);
}

TEST(authority_dynamic, shape_and_round_trip) {
   const authority a = sample_authority();
   const jx::variant v(a);
   // An empty list is written as [] and not left out. The difference matters to the reader, which
   // leaves a list unchanged when its member is absent.
   EXPECT_EQ(jx::json::to_string(jx::variant(authority())), R"({"threshold":0,"keys":[],"accounts":[],"waits":[]})");
   const auto& o = v.get_object();
   std::vector<std::string> keys;
   for (const auto& e : o) keys.push_back(e.key());
   EXPECT_EQ(keys, (std::vector<std::string>{"threshold", "keys", "accounts", "waits"}));
   const auto& account = o["accounts"].get_array().at(0).get_object();
   EXPECT_EQ(jx::json::to_string(jx::variant(account)),
             std::string(R"({"permission":{"actor":")") + name(0x1111).to_string() + R"(","permission":")" +
                 name(0x2222).to_string() + R"("},"weight":4})");
   const auto& key0 = o["keys"].get_array().at(0).get_object();
   EXPECT_EQ(key0.begin()->key(), "key");
   EXPECT_EQ(key0["key"].as_string(), k1_key(1).to_string());
   EXPECT_EQ(jx::json::to_string(o["waits"]), R"([{"wait_sec":3600,"weight":1}])");

   authority back;
   jx::from_variant(v, back);
   EXPECT_EQ(back, a);
}

TEST(authority_dynamic, reading_partial_and_narrowed_values) {
   authority a = sample_authority();
   // Numbers are cut to the width of the field without an error: 4294967297 - 2^32 = 1 and 70000 -
   // 65536 = 4464. The unknown member is ignored.
   jx::from_variant(jx::json::from_string(R"({"threshold": 4294967297, "accounts": [{"weight": 70000}], "extra": 1})"), a);
   EXPECT_EQ(a.threshold, 1u);
   ASSERT_EQ(a.accounts.size(), 1u);
   // The one-element array replaces both former accounts. Its element starts from defaults, so the
   // missing permission is empty and does not keep the names that stood at index 0.
   EXPECT_EQ(a.accounts[0].permission, permission_level());  // empty names
   EXPECT_EQ(a.accounts[0].weight, 4464u);
   EXPECT_EQ(a.waits, sample_authority().waits);  // absent: unchanged
   EXPECT_EQ(a.keys, sample_authority().keys);

   // 4294967296 is exactly 2^32 and becomes 0. The second entry gives no wait_sec and gets 0 as
   // well, although the list held 3600 before.
   jx::from_variant(jx::json::from_string(R"({"waits": [{"wait_sec": 4294967296}, {"weight": 2}]})"), a);
   ASSERT_EQ(a.waits.size(), 2u);
   EXPECT_EQ(a.waits[0], (wait_weight{0, 0}));
   EXPECT_EQ(a.waits[1], (wait_weight{0, 2}));

   // 65537 becomes 1, whereas 65535 is the largest weight that is kept. The entry without a key
   // gets a default key, not the one formerly at index 0.
   jx::from_variant(jx::json::from_string(R"({"keys": [{"weight": 2}, {"weight": 65537}, {"weight": 65535}]})"), a);
   ASSERT_EQ(a.keys.size(), 3u);
   EXPECT_EQ(a.keys[0], (key_weight{jx::crypto::public_key(), 2}));
   EXPECT_EQ(a.keys[1].weight, 1u);
   EXPECT_EQ(a.keys[2].weight, 65535u);
   // An empty array clears the list, unlike an absent member.
   jx::from_variant(jx::json::from_string(R"({"keys": []})"), a);
   EXPECT_TRUE(a.keys.empty());
}

TEST(authority_dynamic, wrong_shapes_and_limits) {
   struct shape_case {
      const char* json;
      std::string format;
   };
   // The cases put the wrong type at different depths, from the whole value down to an actor or a
   // weight. The expected text names the type that was wanted at that point.
   const std::vector<shape_case> cases = {
       {R"({"accounts": {}})", "Invalid cast from ${type} to Array"},
       {R"({"accounts": [1]})", "Invalid cast from type '${type}' to Object"},
       {R"({"accounts": [{"permission": 5}]})", "Invalid cast from type '${type}' to Object"},
       {R"({"accounts": [{"permission": {"actor": 5}}]})", "Invalid cast from type '${type}' to string"},
       {R"({"waits": [{"weight": []}]})", "Invalid cast from ${type} to uint64"},
       {R"([])", "Invalid cast from type '${type}' to Object"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.json);
      authority a;
      auto e = brivon_test::expect_throw<jx::bad_cast_exception>(
          [&] { jx::from_variant(jx::json::from_string(tc.json), a); });
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->get_log().front().get_format(), tc.format);
   }
   authority a;
   // A string passes the cast that the number 5 fails above, so this refusal concerns the text
   // itself, and the test asks for no more than a jx::exception.
   EXPECT_THROW(jx::from_variant(jx::json::from_string(R"({"accounts": [{"permission": {"actor": "ABC"}}]})"), a),
                jx::exception);

   // One element over the limit, in both directions, before anything changes.
   authority big;
   big.waits.resize(1024 * 1024 + 1);
   jx::variant out(std::string("untouched"));
   // The limit raises std::range_error here, while the packed reader raises jx::assert_exception
   // for the same count, so code that handles both forms must expect both types.
   EXPECT_THROW(jx::to_variant(big.waits, out), std::range_error);
   EXPECT_EQ(out.as_string(), "untouched");
   std::vector<key_weight> keys{{k1_key(3), 3}};
   // The size is checked before the target is resized, so the key already held stays in place.
   EXPECT_THROW(jx::from_variant(jx::variant(jx::variants(1024 * 1024 + 1)), keys), std::range_error);
   EXPECT_EQ(keys.size(), 1u);
}
