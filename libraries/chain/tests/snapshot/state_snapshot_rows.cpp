// The snapshot rows that stand for state objects of their own: global properties of every
// snapshot generation, the protocol state with its intrinsic whitelist, and primary contract rows.
// Packed bytes, dynamic forms, failures with their contexts, and the conversions to and from the
// state objects.

#include <korvo/chain/genesis_state.hpp>
#include <korvo/chain/snapshot/contract_table_snapshot.hpp>
#include <korvo/chain/snapshot/global_property_snapshot.hpp>
#include <korvo/chain/protocol_state_object.hpp>

#include "support/exception_reading.hpp"
#include "support/key_fixtures.hpp"

#include <jx/filesystem.hpp>
#include <jx/io/json.hpp>
#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

// Writes the row twice, once into a string and once straight into a sha256 encoder, and returns
// the string. The two digests must agree, so every test that packs a row also checks that its
// writer gives both kinds of sink the same bytes. EXPECT_EQ records a mismatch without stopping,
// so the bytes come back either way.
template <typename T>
std::string packed(const T& row) {
   std::ostringstream out;
   detail::ostream_wrapper w(out);
   detail::make_row_writer(row).write(w);
   // The integrity hash receives the very same bytes.
   jx::sha256::encoder direct, through_adapter;
   detail::make_row_writer(row).write(through_adapter);
   direct.write(out.str().data(), out.str().size());
   EXPECT_EQ(direct.result(), through_adapter.result());
   return out.str();
}

// Reads the bytes through a datastream, then again through an istream, and returns the first
// result. The two rows are compared as JSON text, so T needs no operator==. If the first read
// throws, the exception leaves at once and the stream form is not tried. Nothing here looks at
// bytes left after the row; tests that care about length compare sizes or whole packed strings.
template <typename T>
T from_packed(const std::string& bytes) {
   T row{};
   jx::datastream<const char*> in(bytes.data(), bytes.size());
   detail::make_row_reader(row).provide(in);
   // The stream form reads the same row.
   T again{};
   std::istringstream s(bytes);
   detail::make_row_reader(again).provide(s);
   EXPECT_EQ(jx::json::to_string(detail::make_row_writer(row).to_variant()),
             jx::json::to_string(detail::make_row_writer(again).to_variant()));
   return row;
}

// The row starts value-initialised and the reader then works from the parsed variant. A key absent
// from the text therefore leaves the member's default in the row types that tolerate it, while
// other types throw.
template <typename T>
T from_json(const std::string& text) {
   T row{};
   detail::make_row_reader(row).provide(jx::json::from_string(text));
   return row;
}

// Several tests use this text as their equality check, since it covers nested members without
// needing a comparison operator on the row.
template <typename T>
std::string json_of(const T& row) {
   return jx::json::to_string(detail::make_row_writer(row).to_variant());
}

// GoogleTest builds a fresh fixture object for each test, so every test starts with an empty state
// database in a temporary directory of its own.
class StateRows : public ::testing::Test {
 protected:
   void SetUp() override {
      // The size is 16 * 1,048,576 = 16,777,216 bytes. The indices are added right after opening
      // because an object can only be created once the index of its type exists.
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 16u << 20);
      db->add_index<global_property_multi_index>();
      db->add_index<protocol_state_multi_index>();
      db->add_index<table_id_multi_index>();
      db->add_index<key_value_index>();
   }
   // Declared before the database on purpose: members are destroyed in reverse order, so the
   // database closes before its directory is removed.
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
};

// Covers two shapes of authority. The key of alpha has weight 1 and meets the threshold of 1
// alone, while beta needs both of its keys, 1 + 1 = 2, and they are of different key types.
producer_authority_schedule two_producers() {
   producer_authority_schedule s;
   s.version = 3;
   s.producers.push_back({name("alpha"), block_signing_authority_v0{1, {{brivon_test::k1_key(1), 1}}}});
   s.producers.push_back({name("beta"), block_signing_authority_v0{2, {{brivon_test::k1_key(2), 1}, {brivon_test::r1_key(3), 1}}}});
   return s;
}

// ---- the current global property row ----

TEST(GlobalPropertyRow, PackedLayout) {
   snapshot_global_property_object row;
   const std::string fresh = packed(row);
   // The sum is 6 bytes up to the end of the empty schedule, 72 of configuration, 32 of chain id
   // and 44 of wasm limits: 6 + 72 + 32 + 44 = 154.
   ASSERT_EQ(fresh.size(), 154u);
   // One flag byte for the absent block number, four bytes of schedule version and one byte for
   // the producer count, all zero.
   EXPECT_EQ(fresh.substr(0, 6), std::string(6, '\0'));
   row.proposed_schedule_block_num = 1;
   // Eight different byte values make the byte order visible: the row must hold them reversed,
   // lowest byte first.
   row.configuration.max_block_net_usage = 0x0102030405060708ull;
   row.configuration.max_inline_action_depth = 0xAABB;
   row.chain_id = chain_id_type(jx::sha256::hash(std::string("chain")));
   row.wasm_configuration.max_call_depth = 251;
   const std::string with_num = packed(row);
   // A block number that is present adds its four bytes after the flag, 154 + 4 = 158, and moves
   // every later field by the same amount.
   ASSERT_EQ(with_num.size(), 158u);
   // The flag 1 and then the number 1 in little-endian order. The explicit length is needed
   // because the literal contains zero bytes, which would otherwise end the string after two
   // characters.
   EXPECT_EQ(with_num.substr(0, 5), std::string("\x01\x01\x00\x00\x00", 5));
   EXPECT_EQ(with_num.substr(10, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)) << "max_block_net_usage first";
   // The configuration starts at 10 and takes 72 bytes, so the chain id fills bytes 82 to 113 and
   // the wasm limits run from 114 to the end.
   EXPECT_EQ(with_num.substr(10 + 72, 32), std::string(row.chain_id.data(), 32));
   EXPECT_EQ(with_num.substr(154, 4), std::string("\xfb\x00\x00\x00", 4)) << "max_call_depth is the last limit";
   EXPECT_EQ(json_of(from_packed<snapshot_global_property_object>(with_num)), json_of(row));
}

TEST(GlobalPropertyRow, DynamicForm) {
   snapshot_global_property_object row;
   const auto v = detail::make_row_writer(row).to_variant();
   std::vector<std::string> keys;
   for (const auto& e : v.get_object()) keys.push_back(e.key());
   // An unset proposed_schedule_block_num is left out altogether, not written as null, and the
   // other keys keep this order.
   EXPECT_EQ(keys, (std::vector<std::string>{"proposed_schedule", "configuration", "chain_id", "wasm_configuration"}));

   row.proposed_schedule_block_num = 77;
   row.proposed_schedule = two_producers();
   row.configuration.max_action_return_value_size = 1024;
   row.wasm_configuration.max_pages = 9;
   // With the block number set, the optional key is written as well, so this round trip covers all
   // five members.
   EXPECT_EQ(json_of(from_json<snapshot_global_property_object>(json_of(row))), json_of(row));

   const auto empty = from_json<snapshot_global_property_object>("{}");
   // No key of this row is required: an empty object gives the default row, including its limit of
   // 256 for action return values.
   EXPECT_EQ(json_of(empty), json_of(snapshot_global_property_object{}));
   EXPECT_EQ(empty.configuration.max_action_return_value_size, 256u);
   const auto cleared = from_json<snapshot_global_property_object>(
       R"({"proposed_schedule_block_num":null,"configuration":{"max_block_cpu_usage":5}})");
   // A null reads as an unset optional. Inside configuration the same tolerance holds member by
   // member: the named limit becomes 5 and its unnamed neighbour stays at 256.
   EXPECT_FALSE(cleared.proposed_schedule_block_num);
   EXPECT_EQ(cleared.configuration.max_block_cpu_usage, 5u);
   EXPECT_EQ(cleared.configuration.max_action_return_value_size, 256u);
   // Tolerance ends at the wrong kind of value: a string where the schedule's object belongs is an
   // error, not a default.
   EXPECT_THROW(from_json<snapshot_global_property_object>(R"({"proposed_schedule":"abc"})"), jx::bad_cast_exception);
}

TEST_F(StateRows, GlobalPropertiesThroughTheStateObject) {
   snapshot_global_property_object row;
   row.proposed_schedule_block_num = 12;
   row.proposed_schedule = two_producers();
   row.configuration.max_transaction_delay = 99;
   row.configuration.max_action_return_value_size = 512;
   row.chain_id = chain_id_type(jx::sha256::hash(std::string("c")));
   row.wasm_configuration.max_module_bytes = 7;
   // The conversion runs inside the create callback, where the new object may be changed. It is
   // handed a temporary copy, so the row itself stays intact for the comparisons below.
   const auto& gpo = db->create<global_property_object>([&](global_property_object& g) {
      detail::snapshot_row_traits<global_property_object>::from_snapshot_row(snapshot_global_property_object(row), g, *db);
   });
   const auto back = detail::snapshot_row_traits<global_property_object>::to_snapshot_row(gpo, *db);
   EXPECT_EQ(json_of(back), json_of(row));
   // Equal JSON and equal packed bytes together show that the way through the state object loses
   // nothing in either form.
   EXPECT_EQ(packed(back), packed(row));
}

// ---- the rows of older generations ----

TEST_F(StateRows, LegacyRowsBecomeTheStateObject) {
   const auto defaults = jx::variant(default_wasm_configuration);
   const auto json = [](const auto& v) { return jx::json::to_string(jx::variant(v)); };

   // This generation is applied with a chain id passed beside the row, here the one computed from
   // a default genesis. Its schedule names one block signing key per producer.
   legacy::snapshot_global_property_object_v2 v2;
   v2.proposed_schedule.version = 7;
   v2.proposed_schedule.producers = {{name("alpha"), brivon_test::k1_key(1)}, {name("beta"), brivon_test::k1_key(2)}};
   v2.configuration.max_block_cpu_usage = 4321;
   genesis_state genesis;
   const auto& gpo = db->create<global_property_object>([&](global_property_object& g) {
      // Packing and reading the row back first makes the conversion start from what a snapshot
      // would deliver.
      apply_legacy_row(from_packed<legacy::snapshot_global_property_object_v2>(packed(v2)), genesis.compute_chain_id(), g);
   });
   EXPECT_FALSE(gpo.proposed_schedule_block_num);
   const auto schedule = producer_authority_schedule::from_shared(gpo.proposed_schedule);
   EXPECT_EQ(schedule.version, 7u);
   ASSERT_EQ(schedule.producers.size(), 2u);
   for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(schedule.producers[i].producer_name, v2.proposed_schedule.producers[i].producer_name);
      // Each single key becomes an authority of threshold 1 holding that key with weight 1, so the
      // same one signature is enough as before.
      const auto& a = std::get<block_signing_authority_v0>(schedule.producers[i].authority);
      EXPECT_EQ(a.threshold, 1u);
      ASSERT_EQ(a.keys.size(), 1u);
      EXPECT_EQ(a.keys[0].key, v2.proposed_schedule.producers[i].block_signing_key);
      EXPECT_EQ(a.keys[0].weight, 1);
   }
   EXPECT_EQ(gpo.configuration.max_block_cpu_usage, 4321u);
   // Limits that are not taken from the row end up at the defaults, 256 here and
   // default_wasm_configuration below.
   EXPECT_EQ(gpo.configuration.max_action_return_value_size, 256u);
   EXPECT_EQ(json(gpo.wasm_configuration), json(defaults));
   EXPECT_EQ(gpo.chain_id, genesis.compute_chain_id());

   legacy::snapshot_global_property_object_v3 v3;
   v3.chain_id = chain_id_type(jx::sha256::hash(std::string("v3")));
   legacy::snapshot_global_property_object_v4 v4;
   v4.chain_id = v3.chain_id;
   v4.kv_configuration = {1, 2, 3};
   v4.wasm_configuration.max_pages = 0;  // a limit the checks would refuse: copied unchanged
   v4.wasm_configuration.max_call_depth = 17;
   legacy::snapshot_global_property_object_v5 v5;
   v5.configuration.max_action_return_value_size = 1024;
   v5.wasm_configuration.max_call_depth = 18;
   // From here the later generations are applied in turn to the same object, each over what the
   // previous one left. The reference gpo stays valid because modify changes the object in place,
   // so each check reads the new state.
   db->modify(gpo, [&](global_property_object& g) { apply_legacy_row(v3, g); });
   EXPECT_EQ(gpo.chain_id, v3.chain_id);
   EXPECT_EQ(gpo.configuration.max_action_return_value_size, 256u);
   EXPECT_EQ(json(gpo.wasm_configuration), json(defaults));
   // This row brings its own wasm limits, so the defaults checked above give way to 0 pages and a
   // call depth of 17.
   db->modify(gpo, [&](global_property_object& g) { apply_legacy_row(v4, g); });
   EXPECT_EQ(gpo.wasm_configuration.max_pages, 0u);
   EXPECT_EQ(gpo.wasm_configuration.max_call_depth, 17u);
   EXPECT_EQ(gpo.configuration.max_action_return_value_size, 256u);
   // The return value limit comes from the row here: 1024 takes the place of 256.
   db->modify(gpo, [&](global_property_object& g) { apply_legacy_row(v5, g); });
   EXPECT_EQ(gpo.configuration.max_action_return_value_size, 1024u);
   EXPECT_EQ(gpo.wasm_configuration.max_call_depth, 18u);
}

// Checks what a failed read reports as well as that it fails. The error comes first among the
// formats, then the contexts added on the way out, so the last entry names the row type and the
// one before it the field. The exception object is needed for that, hence try and catch with
// ADD_FAILURE for a read that succeeds.
TEST(LegacyGlobalPropertyRows, PackedFailures) {
   legacy::snapshot_global_property_object_v3 v3;
   std::string bytes = packed(v3);
   // Byte 0 is the flag of the optional block number, and only 0 and 1 pass: 2 & ~1 is 2, not 0.
   bytes[0] = 2;
   try {
      from_packed<legacy::snapshot_global_property_object_v3>(bytes);
      ADD_FAILURE() << "read";
   } catch (const jx::assert_exception& e) {
      const auto f = chain_test::formats(e);
      ASSERT_GE(f.size(), 3u);
      EXPECT_EQ(f[0], "(b & ~1) == 0: ");
      EXPECT_EQ(chain_test::arg(e, f.size() - 2, "field"), "proposed_schedule_block_num");
      EXPECT_EQ(chain_test::arg(e, f.size() - 1, "type"), "korvo::chain::legacy::snapshot_global_property_object_v3");
   }
   // The v3 bytes end after the chain id: complete as v3, short as v4.
   const std::string v3_bytes = packed(legacy::snapshot_global_property_object_v3{});
   EXPECT_NO_THROW(from_packed<legacy::snapshot_global_property_object_v3>(v3_bytes));
   legacy::snapshot_global_property_object_v4 v4;
   jx::datastream<const char*> in(v3_bytes.data(), v3_bytes.size());
   try {
      // The fields up to the chain id read normally. The input then ends exactly where
      // kv_configuration should begin, so that is the field the context names.
      detail::make_row_reader(v4).provide(in);
      ADD_FAILURE() << "read";
   } catch (const jx::out_of_range_exception& e) {
      const auto f = chain_test::formats(e);
      EXPECT_EQ(chain_test::arg(e, f.size() - 2, "field"), "kv_configuration");
      EXPECT_EQ(chain_test::arg(e, f.size() - 1, "type"), "korvo::chain::legacy::snapshot_global_property_object_v4");
   }
}

// Older rows accept partial JSON too: every member not given keeps its empty or zero value.
TEST(LegacyGlobalPropertyRows, DynamicForms) {
   const chain_id_type id(jx::sha256::hash(std::string("x")));
   const auto v4 = from_json<legacy::snapshot_global_property_object_v4>("{\"chain_id\":\"" + id.str() + "\"}");
   EXPECT_EQ(v4.chain_id, id);
   EXPECT_FALSE(v4.proposed_schedule_block_num);
   EXPECT_EQ(v4.proposed_schedule.version, 0u);
   EXPECT_TRUE(v4.proposed_schedule.producers.empty());
   EXPECT_EQ(v4.kv_configuration.max_key_size + v4.kv_configuration.max_value_size + v4.kv_configuration.max_iterators, 0u);
   // A block number of 0 is a value, not an absence: the optional is set and holds 0.
   EXPECT_EQ(*from_json<legacy::snapshot_global_property_object_v3>(R"({"proposed_schedule_block_num":0})")
                  .proposed_schedule_block_num,
             0u);
   const auto v2 = from_json<legacy::snapshot_global_property_object_v2>(
       "{\"chain_id\":\"" + id.str() + "\",\"proposed_schedule\":{\"version\":4,\"producers\":[{\"producer_name\":\"p\","
       "\"block_signing_key\":\"" + brivon_test::k1_key(1).to_string({}) + "\"}]}}");
   EXPECT_EQ(v2.proposed_schedule.version, 4u);
   ASSERT_EQ(v2.proposed_schedule.producers.size(), 1u);
   EXPECT_EQ(v2.proposed_schedule.producers[0].block_signing_key, brivon_test::k1_key(1));
   EXPECT_THROW(from_json<legacy::snapshot_global_property_object_v5>(R"({"proposed_schedule":"abc"})"),
                jx::bad_cast_exception);
   // An empty array does not pass for an empty object.
   EXPECT_THROW(from_json<legacy::snapshot_global_property_object_v4>(R"({"kv_configuration":[]})"), jx::bad_cast_exception);
}

// ---- the protocol state row ----

snapshot_protocol_state_object sample_protocol_state() {
   snapshot_protocol_state_object row;
   // The names are given in reverse order on purpose; being a set, the member yields get_sender
   // first, which the expected bytes and JSON below rely on.
   row.activated_protocol_features.push_back({jx::sha256::hash(std::string("feature")), 5});
   row.whitelisted_intrinsics = {"is_feature_activated", "get_sender"};
   row.num_supported_key_types = 3;
   return row;
}

TEST(ProtocolStateRow, PackedAndDynamicForms) {
   // Three empty lists take one count byte each and the number of key types takes four: 3 + 4 = 7.
   EXPECT_EQ(packed(snapshot_protocol_state_object{}), std::string(7, '\0'));
   EXPECT_EQ(json_of(snapshot_protocol_state_object{}),
             R"({"activated_protocol_features":[],"preactivated_protocol_features":[],"whitelisted_intrinsics":[],"num_supported_key_types":0})");
   const auto row = sample_protocol_state();
   const std::string digest(row.activated_protocol_features[0].feature_digest.data(), 32);
   // After the count of 1 and the digest come the block number 5 in four bytes, a count of 0
   // preactivated features, a count of 2 names and the length 10 of get_sender. The length 0x14 is
   // 20, for is_feature_activated. In all 1 + 32 + 7 + 10 + 1 + 20 + 4 = 75 bytes.
   const std::string expected = std::string("\x01", 1) + digest + std::string("\x05\x00\x00\x00\x00\x02\x0a", 7) +
                                "get_sender" + "\x14" + "is_feature_activated" + std::string("\x03\x00\x00\x00", 4);
   ASSERT_EQ(expected.size(), 75u);
   EXPECT_EQ(packed(row), expected);
   EXPECT_EQ(from_packed<snapshot_protocol_state_object>(expected), row);
   EXPECT_EQ(from_json<snapshot_protocol_state_object>(json_of(row)), row);
   EXPECT_EQ(json_of(row), "{\"activated_protocol_features\":[{\"feature_digest\":\"" +
                               row.activated_protocol_features[0].feature_digest.str() +
                               "\",\"activation_block_num\":5}],\"preactivated_protocol_features\":[],"
                               "\"whitelisted_intrinsics\":[\"get_sender\",\"is_feature_activated\"],\"num_supported_key_types\":3}");

   // Names arrive in any order and twice: the set keeps each once, in byte order.
   const std::string repeated = std::string("\x00\x00\x03", 3) + "\x01" + "b" + "\x01" + "a" + "\x01" + "b" +
                                std::string("\x00\x00\x00\x00", 4);
   // The input has two empty lists, then a count of 3 with b, a and b. Its length bytes stand in
   // literals of their own because b is a hex digit: written together, \x01b would be one
   // character.
   EXPECT_EQ(from_packed<snapshot_protocol_state_object>(repeated).whitelisted_intrinsics, (std::set<std::string>{"a", "b"}));
   // A name before every longer name that begins with it; bytes compare unsigned.
   snapshot_protocol_state_object ordered;
   // The accented letter starts with byte 0xc3, 195 unsigned, and so follows z at 122. Compared as
   // signed bytes it would be negative and come first.
   ordered.whitelisted_intrinsics = {"ab", "a", "\xc3\xa9", "z"};
   EXPECT_EQ(json_of(ordered).find(R"(["a","ab","z","é"])") != std::string::npos, true) << json_of(ordered);

   // A count above the array limit is refused before anything is read or allocated.
   const std::string too_many = std::string("\x81\x80\x40", 3);  // 1,048,577
   // The three bytes decode as 1 + 0 * 128 + 64 * 16,384 = 1,048,577. No element follows them, so
   // a reader that began with the elements would run out of bytes and throw a different exception.
   try {
      from_packed<snapshot_protocol_state_object>(too_many);
      ADD_FAILURE() << "read";
   } catch (const jx::assert_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
      EXPECT_EQ(chain_test::arg(e, chain_test::formats(e).size() - 1, "type"), "korvo::chain::snapshot_protocol_state_object");
   }
   // The JSON shape must fit at both levels: an array is no row, and an object is no list of
   // names.
   EXPECT_THROW(from_json<snapshot_protocol_state_object>("[]"), jx::bad_cast_exception);
   EXPECT_THROW(from_json<snapshot_protocol_state_object>(R"({"whitelisted_intrinsics":{}})"), jx::bad_cast_exception);
}

// The state object keeps the whitelist in a form of its own, so the names are looked up through
// is_intrinsic_whitelisted and counted before the row is rebuilt and compared whole.
TEST_F(StateRows, ProtocolStateThroughTheStateObject) {
   auto row = sample_protocol_state();
   row.preactivated_protocol_features.push_back(jx::sha256::hash(std::string("pre")));
   const auto& p = db->create<protocol_state_object>([&](protocol_state_object& o) {
      detail::snapshot_row_traits<protocol_state_object>::from_snapshot_row(snapshot_protocol_state_object(row), o, *db);
   });
   EXPECT_TRUE(is_intrinsic_whitelisted(p.whitelisted_intrinsics, "get_sender"));
   EXPECT_TRUE(is_intrinsic_whitelisted(p.whitelisted_intrinsics, "is_feature_activated"));
   EXPECT_EQ(p.whitelisted_intrinsics.size(), 2u);
   EXPECT_EQ(detail::snapshot_row_traits<protocol_state_object>::to_snapshot_row(p, *db), row);
   EXPECT_EQ(p.num_supported_key_types, 3u);
}

// ---- primary contract rows ----

TEST(KeyValueRow, FormsAndRequiredKeys) {
   detail::snapshot_key_value_object row;
   row.primary_key = 5;
   row.payer = name("alice");
   const std::string empty_value = packed(row);
   // Eight bytes of primary key, eight of payer and one length byte: 17. The byte at index 16 is
   // that length, 0 for an empty value.
   ASSERT_EQ(empty_value.size(), 17u);
   EXPECT_EQ(empty_value[16], '\0');
   EXPECT_EQ(json_of(row), R"({"primary_key":5,"payer":"alice","value":""})");
   row.value = std::string_view("abc");
   // JSON carries the value as base64, so the three bytes abc become YWJj, while an empty value is
   // an empty string.
   EXPECT_EQ(json_of(row), R"({"primary_key":5,"payer":"alice","value":"YWJj"})");
   EXPECT_EQ(json_of(from_json<detail::snapshot_key_value_object>(json_of(row))), json_of(row));
   EXPECT_EQ(json_of(from_packed<detail::snapshot_key_value_object>(packed(row))), json_of(row));

   // Unlike the property and protocol rows, this one has no optional keys. The texts leave out
   // everything or exactly one key, and each must fail with the missing-key error instead of
   // yielding a default.
   for (const char* text : {"{}", R"({"primary_key":1,"payer":"a"})", R"({"primary_key":1,"value":""})",
                            R"({"payer":"a","value":""})"}) {
      SCOPED_TRACE(text);
      try {
         from_json<detail::snapshot_key_value_object>(text);
         ADD_FAILURE() << "read";
      } catch (const jx::key_not_found_exception& e) {
         EXPECT_EQ(chain_test::formats(e).at(0), "Key ${key}");
      }
   }
   // The characters - and _ belong to the URL variant of base64; this text is refused.
   EXPECT_THROW(from_json<detail::snapshot_key_value_object>(R"({"primary_key":1,"payer":"a","value":"-_"})"), jx::exception);
}

TEST(ContractSectionRows, CountAndOrdinalRows) {
   struct case_t {
      uint32_t value;
      std::string bytes;
   };
   // Seven bits go into each byte, lowest first, with the top bit set while more follow: 300 = 2 *
   // 128 + 44 gives 0xac, 0x02. The largest value needs five bytes, the last holding the remaining
   // four bits. Zero is built with a count because a plain literal would end at the zero byte and
   // be empty.
   for (const auto& c : {case_t{0, std::string(1, '\0')}, case_t{300, "\xac\x02"}, case_t{128, "\x80\x01"},
                         case_t{0xffffffffu, "\xff\xff\xff\xff\x0f"}}) {
      SCOPED_TRACE(c.value);
      const jx::unsigned_int count(c.value);
      EXPECT_EQ(packed(count), c.bytes);
      EXPECT_EQ(from_packed<jx::unsigned_int>(c.bytes).value, c.value);
      EXPECT_EQ(json_of(count), std::to_string(c.value));
   }
   // A fifth byte ends the number whatever its top bit; only its low four bits count.
   EXPECT_EQ(from_packed<jx::unsigned_int>("\xff\xff\xff\xff\xff").value, 0xffffffffu);
   // A JSON number beyond 32 bits keeps its low 32 bits: 4,294,967,297 is 2^32 + 1 and reads as 1.
   EXPECT_EQ(from_json<jx::unsigned_int>("4294967297").value, 1u);
   EXPECT_EQ(detail::make_row_writer(jx::unsigned_int(1)).row_type_name(), "jx::unsigned_int");

   // The id is a signed 64-bit number, packed at full width in two's complement with the lowest
   // byte first, so -3 starts with 0xfd.
   const table_id ordinal(-3);
   EXPECT_EQ(packed(ordinal), std::string("\xfd\xff\xff\xff\xff\xff\xff\xff", 8));
   EXPECT_EQ(json_of(ordinal), "-3");
   EXPECT_EQ(from_json<table_id>("7")._id, 7);
   EXPECT_EQ(detail::make_row_writer(ordinal).row_type_name(), "tovarix::oid<korvo::chain::table_id_object>");
}

// Runs an empty value and one that starts with a zero byte; the second would come back shortened
// if any step treated the bytes as a C string.
TEST_F(StateRows, KeyValueThroughTheStateObject) {
   const auto& table = db->create<table_id_object>([](table_id_object& t) { t.code = name("token"); });
   for (const std::string& bytes : {std::string(), std::string("\0xyz", 4)}) {
      SCOPED_TRACE(bytes.size());
      detail::snapshot_key_value_object row;
      // The keys become 10 and 14, so the two objects differ within their shared table.
      row.primary_key = 10 + bytes.size();
      row.payer = name("bob");
      row.value = std::string_view(bytes);
      const auto& kv = db->create<key_value_object>([&](key_value_object& o) {
         // The row does not carry the table's id, so the caller sets it. The check on t_id below
         // shows that the conversion leaves it alone.
         o.t_id = table.id;
         detail::snapshot_row_traits<key_value_object>::from_snapshot_row(detail::snapshot_key_value_object(row), o, *db);
      });
      EXPECT_EQ(kv.t_id, table.id);
      EXPECT_EQ(kv.value.size(), bytes.size());
      if (bytes.empty()) {
         EXPECT_EQ(kv.value.use_count(), 0u) << "no bytes leave the value without a buffer";
      }
      const auto back = detail::snapshot_row_traits<key_value_object>::to_snapshot_row(kv, *db);
      EXPECT_EQ(packed(back), packed(row));
   }
}

}  // namespace
