// Producer authorities, producer schedules and the legacy schedule: packed layouts and
// failure trails, dynamic forms, equality and the conversion from the legacy form.
#include "support/codec_trail.hpp"
#include "support/key_fixtures.hpp"

#include <korvo/chain/producer_schedule.hpp>

#include <jx/io/cfile.hpp>
#include <jx/io/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace korvo::chain;
using brivon_test::bytes_hex;
using brivon_test::context_trail;
using brivon_test::hex_bytes;
using brivon_test::k1_key;

namespace {

// Builds a key of the third storage alternative (index 2). Two keys made here differ only in rpid,
// since the key bytes are set the same way each time.
jx::crypto::public_key wa_key(const std::string& rpid) {
   jx::crypto::webauthn::public_key w;
   w.key_data.data[0] = 3;
   w.rpid = rpid;
   return jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<2>, w));
}

// Builds a producer from the raw integer value of its name, with the keys kept in the order given.
// Nothing here checks that the weights can reach the threshold, so tests may pass an empty key
// list.
producer_authority producer(uint64_t n, uint32_t threshold, std::vector<key_weight> keys) {
   block_signing_authority_v0 a;
   a.threshold = threshold;
   a.keys = std::move(keys);
   return producer_authority{name(n), block_signing_authority(std::move(a))};
}

// Reads the authority as alternative 0; std::get throws std::bad_variant_access if another
// alternative is held.
const block_signing_authority_v0& v0(const producer_authority& p) { return std::get<0>(p.authority); }

// Unpacks from memory into the caller's object and returns the exception raised. Since out is a
// reference, a test can also inspect what a failed read left in it.
template <typename T>
std::shared_ptr<jx::exception> memory_read_failure(const std::vector<char>& bytes, T& out) {
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   return brivon_test::expect_throw([&] { jx::raw::unpack(ds, out); });
}

}  // namespace

// The 50 bytes are 8 for the name, 1 for the authority's alternative index, 4 for the threshold, 1
// for the key count, 1 for the key kind, 33 for the key and 2 for the weight.
TEST(producer_authority_packed, layout_of_a_one_key_producer) {
   const producer_authority p = producer(0x0102030405060708ull, 1, {{k1_key(5), 1}});
   const auto bytes = jx::raw::pack(p);
   ASSERT_EQ(bytes.size(), 50u);
   // Integers are stored low byte first, so the name 0x0102030405060708 begins with 08. The
   // replace call swaps all 64 zeros for the hex of the 32 key bytes, so the string keeps its
   // length.
   EXPECT_EQ(bytes_hex(bytes), "0807060504030201" "00" "01000000" "01" "00" "02" + std::string(64, '0').replace(0, 64, bytes_hex(std::vector<char>(32, 5))) + "0100");
   EXPECT_EQ(jx::raw::unpack<producer_authority>(bytes), p);
   // The same bytes are read again through a standard stream, which must give the same value as
   // the memory read.
   std::istringstream in(std::string(bytes.begin(), bytes.end()));
   producer_authority from_stream;
   jx::raw::unpack(in, from_stream);
   EXPECT_EQ(from_stream, p);

   EXPECT_EQ(bytes_hex(jx::raw::pack(std::vector<producer_authority>{})), "00");
   // 65535 is the largest 16-bit position. It takes the first two packed bytes, and the dynamic
   // form is an array that also has the position first.
   const producer_insertion at_end{65535, p};
   const auto entry = jx::raw::pack(at_end);
   EXPECT_EQ(bytes_hex(std::vector<char>(entry.begin(), entry.begin() + 2)), "ffff");
   EXPECT_EQ(jx::variant(at_end).get_array().at(0).as_uint64(), 65535u);
}

TEST(producer_authority_packed, refusals_carry_field_and_type) {
   const auto good = jx::raw::pack(producer(7, 1, {{k1_key(5), 1}}));
   auto bad_index = good;
   // Bytes 0 to 7 hold the name, so offset 8 is the alternative index. Only index 0 is accepted.
   bad_index[8] = 1;
   producer_authority out;
   auto e = memory_read_failure(bad_index, out);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->get_log().front().get_format(), "Provided index out of range for variant.");
   // The trail runs from the innermost context to the outermost. A refused index adds no context
   // for block_signing_authority_v0, because reading that type never starts.
   EXPECT_EQ(context_trail(*e), (std::vector<std::string>{"Error unpacking field ${field}|authority",
                                                          "error unpacking ${type}|korvo::chain::producer_authority"}));

   // The count 818040 carries 7 bits per byte, lowest first: 1 + 0 + 64 * 16384 = 1,048,577. No
   // key bytes follow, yet the error is the size assertion and not a short read, so the count is
   // checked before any key is read.
   const auto too_many = hex_bytes("0700000000000000" "00" "01000000" "818040");
   auto c = memory_read_failure(too_many, out);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(c->get_log().front().get_format(), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
   EXPECT_EQ(context_trail(*c),
             (std::vector<std::string>{"Error unpacking field ${field}|keys",
                                       "error unpacking ${type}|korvo::chain::block_signing_authority_v0",
                                       "Error unpacking field ${field}|authority",
                                       "error unpacking ${type}|korvo::chain::producer_authority"}));
}

// Fields are read in order straight into the target, so a failure leaves a mixture: the name is
// already the new one, while the authority has been reset and not refilled.
TEST(producer_authority_packed, failed_read_releases_previous_keys) {
   producer_authority target = producer(1, 3, {{k1_key(1), 1}, {k1_key(2), 2}});
   const auto cut = hex_bytes("0900000000000000" "00" "0100");  // ends inside the threshold
   auto e = memory_read_failure(cut, target);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(target.producer_name, name(9));
   // The old two keys and threshold 3 are gone even though the read stopped before any new key.
   EXPECT_TRUE(v0(target).keys.empty());
   EXPECT_EQ(v0(target).threshold, 0u);
}

// The two dynamic forms differ in how they tag the authority: the reflected form uses the
// alternative's index 0, while get_abi_variant uses its type name.
TEST(producer_authority_dynamic, reflection_and_abi_forms) {
   const producer_authority p = producer(0x5530ea0000000000ull, 2, {});
   const std::string text = p.producer_name.to_string();
   EXPECT_EQ(jx::json::to_string(jx::variant(p)),
             R"({"producer_name":")" + text + R"(","authority":[0,{"threshold":2,"keys":[]}]})");
   EXPECT_EQ(jx::json::to_string(p.get_abi_variant()),
             R"({"producer_name":")" + text + R"(","authority":["block_signing_authority_v0",{"threshold":2,"keys":[]}]})");

   // The vector starts with a different producer that has a key, so the equality below fails if
   // any of the old element survives.
   std::vector<producer_authority> back{producer(3, 3, {{k1_key(3), 3}})};
   jx::from_variant(jx::variant(std::vector<producer_authority>{p}), back);
   ASSERT_EQ(back.size(), 1u);
   EXPECT_EQ(back[0], p);

   // Unknown members are ignored and missing ones take defaults. The first element previously held
   // p, yet it must come back as a default producer, so old elements are not reused. An empty
   // authority array also gives the default.
   jx::from_variant(jx::json::from_string(R"([{"other": 1}, {"producer_name": ")" + text + R"("}, {"authority": []}])"),
                    back);
   ASSERT_EQ(back.size(), 3u);
   EXPECT_EQ(back[0], producer_authority());
   EXPECT_EQ(back[1].producer_name, p.producer_name);
   EXPECT_EQ(v0(back[1]), block_signing_authority_v0());
   EXPECT_EQ(back[2], producer_authority());

   // Three refusals: alternative index 1 does not exist, an element must be an object and not a
   // number, and the list itself must be an array.
   EXPECT_THROW(jx::from_variant(jx::json::from_string(R"([{"authority": [1, {}]}])"), back), jx::assert_exception);
   EXPECT_THROW(jx::from_variant(jx::json::from_string(R"([5])"), back), jx::bad_cast_exception);
   EXPECT_THROW(jx::from_variant(jx::json::from_string(R"({})"), back), jx::bad_cast_exception);
}

// Each row changes one thing from base. Equality compares keys position by position, so the same
// keys in another order make a different producer.
TEST(producer_authority_equality, order_weights_threshold_and_name) {
   const producer_authority base = producer(1, 2, {{k1_key(1), 1}, {k1_key(2), 1}});
   struct eq_case {
      const char* what;
      producer_authority other;
      bool equal;
   };
   const std::vector<eq_case> cases = {
       {"same", producer(1, 2, {{k1_key(1), 1}, {k1_key(2), 1}}), true},
       {"keys swapped", producer(1, 2, {{k1_key(2), 1}, {k1_key(1), 1}}), false},
       {"one weight differs", producer(1, 2, {{k1_key(1), 1}, {k1_key(2), 2}}), false},
       {"threshold differs", producer(1, 3, {{k1_key(1), 1}, {k1_key(2), 1}}), false},
       {"name differs", producer(2, 2, {{k1_key(1), 1}, {k1_key(2), 1}}), false},
       {"one key fewer", producer(1, 2, {{k1_key(1), 1}}), false},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      EXPECT_EQ(base == tc.other, tc.equal);
   }
}

// A schedule is a 4-byte version, a variable-length count and then the producers. Version 2 with
// no producers is therefore 02000000 followed by 00.
TEST(producer_authority_schedule_packed, layout_counts_and_limits) {
   EXPECT_EQ(bytes_hex(jx::raw::pack(producer_authority_schedule(2, {}))), "0200000000");
   producer_authority_schedule many;
   // A count above 127 needs a second byte: 300 = 2 * 128 + 44, so the first byte is 44 with the
   // high bit set (ac) and the next is 02. They sit at offsets 4 and 5, after the version.
   many.producers.resize(300);
   const auto bytes = jx::raw::pack(many);
   EXPECT_EQ(bytes_hex(std::vector<char>(bytes.begin() + 4, bytes.begin() + 6)), "ac02");
   EXPECT_EQ(jx::raw::unpack<producer_authority_schedule>(bytes), many);

   // The largest 32-bit version must survive the round trip, here together with a key that holds a
   // string.
   const producer_authority_schedule top(4294967295u, {producer(1, 1, {{wa_key("r.example"), 1}})});
   const auto top_bytes = jx::raw::pack(top);
   EXPECT_EQ(bytes_hex(std::vector<char>(top_bytes.begin(), top_bytes.begin() + 4)), "ffffffff");
   EXPECT_EQ(jx::raw::unpack<producer_authority_schedule>(top_bytes), top);

   // Each row cuts or corrupts the input at a different depth and names the schedule field that
   // must be blamed.
   struct fail_case {
      const char* what;
      std::string hex;
      std::string method;  // of the range error, or "" for the size assertion
      const char* field;
   };
   // A short fixed-size value fails in read, while a count whose continuation bit promises another
   // byte fails in get. In the third row the count is 1 but only two of the name's eight bytes are
   // present.
   const std::vector<fail_case> cases = {
       {"inside the version", "0200", "read", "version"},
       {"inside the count", "02000000" "80", "get", "producers"},
       {"inside a producer", "02000000" "01" "0100", "read", "producers"},
       {"count over the limit", "02000000" "818040", "", "producers"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      producer_authority_schedule out;
      auto e = memory_read_failure(hex_bytes(tc.hex), out);
      ASSERT_NE(e, nullptr);
      const auto trail = context_trail(*e);
      ASSERT_GE(trail.size(), 2u);
      // Only the two outermost contexts are compared, because the deeper ones depend on where the
      // input ended.
      EXPECT_EQ(trail[trail.size() - 2], std::string("Error unpacking field ${field}|") + tc.field);
      EXPECT_EQ(trail.back(), "error unpacking ${type}|korvo::chain::producer_authority_schedule");
      if (tc.method.empty()) {
         EXPECT_EQ(e->get_log().front().get_format(), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
      } else {
         // The range error stores the name of the stream operation as a log argument, which tells
         // the two kinds of short input apart.
         EXPECT_EQ(e->get_log().front().get_data().find("method")->value().as_string(), tc.method);
      }
   }
}

// Covers the member order of the dynamic form and what a partial object does to a schedule that
// already holds values.
TEST(producer_authority_schedule_dynamic, shape_and_partial_reading) {
   const producer_authority_schedule s(5, {producer(1, 1, {{k1_key(1), 1}})});
   const jx::variant v(s);
   std::vector<std::string> keys;
   for (const auto& e : v.get_object()) keys.push_back(e.key());
   EXPECT_EQ(keys, (std::vector<std::string>{"version", "producers"}));
   EXPECT_TRUE(v.get_object()["version"].is_uint64());

   producer_authority_schedule back;
   jx::from_variant(v, back);
   EXPECT_EQ(back, s);

   producer_authority_schedule partial = s;
   // The version 4294967296 is 2 to the power 32, which wraps to 0 in 32 bits without an error.
   // The absent producers member leaves the existing list untouched, so reading into a used
   // schedule merges by member.
   jx::from_variant(jx::json::from_string(R"({"version": 4294967296, "x": 1})"), partial);
   EXPECT_EQ(partial.version, 0u);
   EXPECT_EQ(partial.producers, s.producers);
   // A member that is present but empty does replace the list, unlike one that is absent.
   jx::from_variant(jx::json::from_string(R"({"producers": []})"), partial);
   EXPECT_TRUE(partial.producers.empty());
}

// Each legacy producer becomes an authority with threshold 1 and its single key at weight 1, so
// that key alone still suffices. Name 3 stands before name 1 to show that the order is kept and
// not sorted.
TEST(producer_authority_schedule_legacy, conversion_keeps_order_kind_and_version) {
   legacy::producer_schedule_type old;
   old.version = 9;
   old.producers = {{name(3), wa_key("a.example")}, {name(1), k1_key(4)}};
   const producer_authority_schedule s(old);
   EXPECT_EQ(s, producer_authority_schedule(9, {producer(3, 1, {{wa_key("a.example"), 1}}),
                                                producer(1, 1, {{k1_key(4), 1}})}));
   const producer_authority_schedule empty{legacy::producer_schedule_type{4, {}}};
   EXPECT_EQ(empty.version, 4u);
   EXPECT_TRUE(empty.producers.empty());
}

// The optional form puts one presence byte before the schedule: 00 stands alone, and 01 is
// followed by the version and the count.
TEST(legacy_schedule_packed, optional_form) {
   using opt = std::optional<legacy::producer_schedule_type>;
   EXPECT_EQ(bytes_hex(jx::raw::pack(opt())), "00");
   EXPECT_EQ(bytes_hex(jx::raw::pack(opt(legacy::producer_schedule_type{3, {}}))), "010300000000");
   EXPECT_FALSE(jx::raw::unpack<opt>(hex_bytes("00")).has_value());
   const auto present = jx::raw::unpack<opt>(hex_bytes("010300000000"));
   ASSERT_TRUE(present.has_value());
   EXPECT_EQ(present->version, 3u);

   legacy::producer_schedule_type big;
   big.producers.assign(21, legacy::producer_key{name(1), k1_key(1)});
   // Each legacy producer takes 8 bytes of name and 34 of key, 42 in all. 21 * 42 = 882, plus
   // presence byte, 4-byte version and 1-byte count gives 888.
   EXPECT_EQ(jx::raw::pack_size(opt(big)), 888u);
   // 128 is the first count that needs two bytes: 80 carries seven zero bits and the continuation
   // flag, and 01 adds 128.
   big.producers.resize(128);
   const auto bytes = jx::raw::pack(big);
   EXPECT_EQ(bytes_hex(std::vector<char>(bytes.begin() + 4, bytes.begin() + 6)), "8001");

   // Reading resets what the target held.
   opt target = big;
   const auto two = jx::raw::pack(opt(legacy::producer_schedule_type{
       1, {{name(5), k1_key(5)}, {name(6), k1_key(6)}}}));
   jx::datastream<const char*> ds2(two.data(), two.size());
   jx::raw::unpack(ds2, target);
   ASSERT_TRUE(target.has_value());
   EXPECT_EQ(target->producers.size(), 2u);
   EXPECT_EQ(target->producers[1].producer_name, name(6));
}

// Follows the failure trail outwards from the presence byte, the count and a cut count, in memory
// and then in a file.
TEST(legacy_schedule_packed, refusals) {
   using opt = std::optional<legacy::producer_schedule_type>;
   const std::string opt_type = "optional<${type}>|korvo::chain::legacy::producer_schedule_type";
   // Every bit but the lowest must be zero, so both 02 and ff are refused. This happens before the
   // schedule is read, hence the single context.
   for (const char* presence : {"02", "ff"}) {
      SCOPED_TRACE(presence);
      opt out;
      auto e = memory_read_failure(hex_bytes(std::string(presence) + "0300000000"), out);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->get_log().front().get_format(), "(b & ~1) == 0: ");
      EXPECT_EQ(context_trail(*e), (std::vector<std::string>{opt_type}));
   }
   opt out;
   auto e = memory_read_failure(hex_bytes("01" "03000000" "818040"), out);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->get_log().front().get_format(), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");

   // The byte 80 announces a further count byte that never comes.
   auto cut = memory_read_failure(hex_bytes("01" "03000000" "80"), out);
   ASSERT_NE(cut, nullptr);
   EXPECT_EQ(context_trail(*cut),
             (std::vector<std::string>{"Error unpacking field ${field}|producers",
                                       "error unpacking ${type}|korvo::chain::legacy::producer_schedule_type",
                                       opt_type}));

   // The same cut in a file: the file's read error, wrapped with the same contexts.
   const auto path = std::filesystem::path(BRIVON_TEST_BINARY_DIR) / "legacy_schedule_cut.bin";
   {
      // The writer is closed before the same path is opened again, so its buffered bytes are on
      // disk when the read starts.
      jx::cfile f;
      f.set_path(path);
      f.open("wb");
      const auto bytes = hex_bytes("01" "03000000" "80");
      f.write(bytes.data(), bytes.size());
      f.close();
   }
   jx::cfile f;
   f.set_path(path);
   f.open("rb");
   jx::cfile_datastream cds(f);
   auto fe = brivon_test::expect_throw([&] { jx::raw::unpack(cds, out); });
   ASSERT_NE(fe, nullptr);
   const auto trail = context_trail(*fe);
   ASSERT_FALSE(trail.empty());
   EXPECT_EQ(trail.back(), opt_type);
   // The schedule's context is searched for anywhere in the trail, since only the outermost entry
   // is pinned for the file read.
   EXPECT_NE(std::find(trail.begin(), trail.end(), "error unpacking ${type}|korvo::chain::legacy::producer_schedule_type"),
             trail.end());
   std::filesystem::remove(path);

   // A stream that ends before the presence byte is a failure, not an absent schedule.
   std::istringstream empty_stream("");
   opt kept = legacy::producer_schedule_type{8, {}};
   EXPECT_THROW(jx::raw::unpack(empty_stream, kept), jx::exception);
}

TEST(legacy_schedule_dynamic, shapes_and_defaults) {
   using opt = std::optional<legacy::producer_schedule_type>;
   const legacy::producer_schedule_type s{2, {{name(1), k1_key(1)}}};
   EXPECT_EQ(jx::json::to_string(jx::variant(s)),
             R"({"version":2,"producers":[{"producer_name":")" + name(1).to_string() + R"(","block_signing_key":")" +
                 k1_key(1).to_string() + R"("}]})");

   // Expected state after reading the JSON; version and producers are compared only when a
   // schedule is present.
   struct read_case {
      const char* json;
      bool present;
      uint32_t version;
      size_t producers;
   };
   // Null empties the optional, whereas an empty object gives a default schedule. The oversized
   // version wraps to 0, and an empty producer object still counts as one default producer.
   const std::vector<read_case> cases = {
       {R"({"version": 7})", true, 7, 0},
       {R"({})", true, 0, 0},
       {R"(null)", false, 0, 0},
       {R"({"version": 4294967296, "other": 1})", true, 0, 0},
       {R"({"producers": [{}]})", true, 0, 1},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.json);
      // The target starts with version 2 and one producer. Members missing from the JSON must
      // still come out as 0 and empty, so the optional is filled from a fresh schedule, unlike a
      // read into a plain schedule.
      opt target = s;
      jx::from_variant(jx::json::from_string(tc.json), target);
      ASSERT_EQ(target.has_value(), tc.present);
      if (!tc.present) continue;
      EXPECT_EQ(target->version, tc.version);
      ASSERT_EQ(target->producers.size(), tc.producers);
      if (tc.producers) {
         EXPECT_EQ(target->producers[0].producer_name, name());
         EXPECT_EQ(target->producers[0].block_signing_key, jx::crypto::public_key());
      }
   }
   std::vector<legacy::producer_key> list;
   // A list of 1,048,577 entries is refused with std::range_error, not with the library's own
   // exception type.
   EXPECT_THROW(jx::from_variant(jx::variant(jx::variants(1024 * 1024 + 1)), list), std::range_error);
}
