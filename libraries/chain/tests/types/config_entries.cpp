// Packed selections of consensus parameters by entry id: reading, writing, the id checks
// and the feature gate of the return value limit.
#include "support/codec_trail.hpp"

#include <korvo/chain/chain_config.hpp>
#include <korvo/chain/genesis_state.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using brivon_test::bytes_hex;
using brivon_test::context_trail;
using brivon_test::hex_bytes;

namespace {

// Stands in for the chain as the source of feature state. It answers yes for action_return_value
// alone, and then just while the flag is on, and it counts the questions so that a test can tell
// whether the validator asked at all.
struct fake_controller : builtin_feature_query {
   bool return_value_active = true;
   // Mutable because the query that counts is const.
   mutable int asked = 0;
   bool is_builtin_activated(builtin_protocol_feature_t f) const override {
      ++asked;
      return f == builtin_protocol_feature_t::action_return_value && return_value_active;
   }
};

using range_v1 = data_range<chain_config_v1, config_entry_validator>;

// Tests rely on this start having max_action_return_value_size at 256, which
// partial_reads_are_kept_before_a_refusal checks after a refused write to that field.
chain_config_v1 start_config() {
   chain_config_v1 c;
   c = genesis_state().initial_configuration;
   return c;
}

// The range works on the caller's config, so values land in it as they are read and stay there if
// a later entry throws. A throw also skips the last line, leaving the caller's count untouched.
void read_selection(const std::vector<char>& bytes, chain_config_v1& c, const fake_controller& ctl,
                    size_t* left = nullptr) {
   range_v1 r(c, config_entry_validator(ctl));
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   jx::raw::unpack(ds, r);
   if (left) *left = ds.remaining();
}

// The order of ids is the order of entries in the output, and a refusal surfaces while packing,
// not while the range is built.
std::vector<char> write_selection(const chain_config_v1& c, std::vector<uint32_t> ids, const fake_controller& ctl) {
   std::vector<jx::unsigned_int> uids(ids.begin(), ids.end());
   const range_v1 r(c, std::move(uids), config_entry_validator(ctl));
   return jx::raw::pack(r);
}

// These three texts name the nesting seen in the error trails: a range reads v1 entries, and a v1
// entry hands ids of the older fields to a v0 entry.
constexpr const char* range_type =
    "St7variantIJN5korvo5chain10data_rangeINS1_15chain_config_v1ENS1_22config_entry_validatorEEEEE";
constexpr const char* entry_v1_type =
    "St7variantIJN5korvo5chain10data_entryINS1_15chain_config_v1ENS1_22config_entry_validatorEEEEE";
constexpr const char* entry_v0_type =
    "St7variantIJN5korvo5chain10data_entryINS1_15chain_config_v0ENS1_22config_entry_validatorEEEEE";

}  // namespace

TEST(config_entries, reading_sets_only_named_fields) {
   fake_controller ctl;
   const chain_config_v1 before = start_config();
   struct read_case {
      const char* what;
      std::string hex;
      std::function<void(chain_config_v1&)> expect;
      size_t left;
   };
   // A selection is a count, then for each entry a variable-length id and a little-endian value as
   // wide as its field. In the second case 02 announces two entries, 00 takes eight bytes, and 11
   // is id 17 with four bytes, 44332211, read as 0x11223344. In the last case 8000 is id 0 with a
   // continuation bit on its first byte.
   const std::vector<read_case> cases = {
       {"empty selection", "00", [](chain_config_v1&) {}, 0},
       {"ids 0 and 17", "02" "00" "0807060504030201" "11" "44332211",
        [](chain_config_v1& c) {
           c.max_block_net_usage = 0x0102030405060708ull;
           c.max_action_return_value_size = 0x11223344;
        },
        0},
       {"id 16 (16 bits), trailing bytes kept", "01" "10" "0900" "ffff",
        [](chain_config_v1& c) { c.max_authority_depth = 9; }, 2},
       {"id 0 written in two bytes", "01" "8000" "0100000000000000",
        [](chain_config_v1& c) { c.max_block_net_usage = 1; }, 0},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      chain_config_v1 c = before;
      // No case expects 99, so a count that was never set would show.
      size_t left = 99;
      read_selection(hex_bytes(tc.hex), c, ctl, &left);
      // Editing a copy of the start and comparing whole configs also catches a change to a field
      // the selection did not name.
      chain_config_v1 expected = before;
      tc.expect(expected);
      EXPECT_EQ(c, expected);
      EXPECT_EQ(left, tc.left);
   }
}

TEST(config_entries, reading_refusals) {
   struct refusal_case {
      const char* what;
      std::string hex;
      bool return_value_active;
      int64_t code;
      std::string format;
      uint64_t id;
      std::vector<std::string> trail;  // after the refusal's own message
   };
   // Hex 12 is id 18. The trails show where each check sits: the limit and duplicate checks run in
   // the range and gain one context, while the feature gate runs inside the v1 entry and gains
   // two.
   const std::vector<refusal_case> cases = {
       {"id 18", "01" "12", true, config_parse_error::code_value, "provided id ${id} should be less than ${size}", 18,
        {std::string("error unpacking ${type}|") + range_type}},
       {"duplicate id 3", "02" "03" "01000000" "03" "02000000", true, config_parse_error::code_value,
        "duplicate id provided: ${id}", 3, {std::string("error unpacking ${type}|") + range_type}},
       {"id 17 while the feature is off", "02" "00" "0100000000000000" "11" "05000000", false,
        unsupported_feature::code_value, "config id ${id} is no allowed", 17,
        {std::string("error unpacking ${type}|") + entry_v1_type, std::string("error unpacking ${type}|") + range_type}},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      fake_controller ctl;
      ctl.return_value_active = tc.return_value_active;
      chain_config_v1 c = start_config();
      auto e = brivon_test::expect_throw([&] { read_selection(hex_bytes(tc.hex), c, ctl); });
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->code(), tc.code);
      // The first log entry is the refusal itself; contexts are appended after it as the exception
      // passes outwards.
      const auto& first = e->get_log().front();
      EXPECT_EQ(first.get_format(), tc.format);
      EXPECT_EQ(first.get_context().get_method(), "operator>>");
      EXPECT_EQ(first.get_data().find("id")->value().as_uint64(), tc.id);
      EXPECT_EQ(context_trail(*e), tc.trail);
   }
}

// Reading has no rollback, so a caller that needs all or nothing must read into a copy. Id 0 is
// stored as 1 before id 17 is refused, and the gated field keeps its 256.
TEST(config_entries, partial_reads_are_kept_before_a_refusal) {
   fake_controller ctl;
   ctl.return_value_active = false;
   chain_config_v1 c = start_config();
   EXPECT_THROW(read_selection(hex_bytes("02" "00" "0100000000000000" "11" "05000000"), c, ctl), unsupported_feature);
   EXPECT_EQ(c.max_block_net_usage, 1u);
   EXPECT_EQ(c.max_action_return_value_size, 256u);

   ctl.return_value_active = true;
   c = start_config();
   try {
      read_selection(hex_bytes("02" "03" "01000000" "03" "02000000"), c, ctl);
      FAIL();
   } catch (const config_parse_error& e) {
      EXPECT_EQ(e.get_log().front().get_format(), "duplicate id provided: ${id}");
   }
   // Id 3 came first with 1 and then with 2; the repeat is refused before its value is stored.
   EXPECT_EQ(c.base_per_transaction_net_usage, 1u);
}

TEST(config_entries, id_too_large_names_the_limit) {
   fake_controller ctl;
   chain_config_v1 c = start_config();
   try {
      read_selection(hex_bytes("01" "12"), c, ctl);
      FAIL();
   } catch (const config_parse_error& e) {
      // Ids run from 0 to 17, so the limit itself is the first id refused.
      EXPECT_EQ(e.get_log().front().get_data().find("size")->value().as_uint64(), 18u);
      EXPECT_EQ(e.get_log().front().get_message(), "provided id 18 should be less than 18");
   }
}

TEST(config_entries, cut_values_carry_each_level) {
   fake_controller ctl;
   struct cut_case {
      std::string hex;
      std::vector<std::string> trail;
   };
   // Each level that was entered adds a line, innermost first. Id 1 has two of its four bytes and
   // fails in uint32_t, the v0 entry, the v1 entry and the range. Id 17 belongs to v1 itself, so
   // the v0 line is absent. The lone count 02 fails before an entry is entered.
   const std::vector<cut_case> cases = {
       {"01" "01" "0100",
        {"error unpacking ${type}|uint32_t", std::string("error unpacking ${type}|") + entry_v0_type,
         std::string("error unpacking ${type}|") + entry_v1_type, std::string("error unpacking ${type}|") + range_type}},
       {"01" "11" "010000",
        {"error unpacking ${type}|uint32_t", std::string("error unpacking ${type}|") + entry_v1_type,
         std::string("error unpacking ${type}|") + range_type}},
       {"02",  // ends where the first id should be
        {std::string("error unpacking ${type}|") + range_type}},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.hex);
      chain_config_v1 c = start_config();
      auto e = brivon_test::expect_throw<jx::out_of_range_exception>([&] { read_selection(hex_bytes(tc.hex), c, ctl); });
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(context_trail(*e), tc.trail);
   }
}

TEST(config_entries, writing_in_request_order) {
   fake_controller ctl;
   chain_config_v1 c = start_config();
   c.max_inline_action_depth = 0x0102;
   c.max_block_net_usage = 0x1122334455667788ull;
   c.max_action_return_value_size = 0xa0b0c0d0;
   const auto bytes = write_selection(c, {15, 0, 17}, ctl);
   // Field widths decide the size: one count byte, then 1+2 for id 15, 1+8 for id 0 and 1+4 for id
   // 17, which makes 18.
   EXPECT_EQ(bytes_hex(bytes), "03" "0f" "0201" "00" "8877665544332211" "11" "d0c0b0a0");
   EXPECT_EQ(bytes.size(), 18u);
   EXPECT_EQ(bytes_hex(write_selection(c, {}, ctl)), "00");

   // What is written reads back into the same fields.
   chain_config_v1 back = start_config();
   read_selection(bytes, back, ctl);
   // Whole configs can match because the three ids written are exactly the fields changed from the
   // start values.
   EXPECT_EQ(back, c);
}

TEST(config_entries, writing_refusals_come_from_the_size_count) {
   struct write_case {
      const char* what;
      std::vector<uint32_t> ids;
      bool active;
      int64_t code;
      std::string format;
   };
   const std::vector<write_case> cases = {
       {"id 17 while off", {0, 17}, false, unsupported_feature::code_value, "config id ${id} is no allowed"},
       {"id 18", {18}, true, config_parse_error::code_value, "provided id ${id} should be less than ${size}"},
       {"duplicate", {4, 4}, true, config_parse_error::code_value, "duplicate id provided: ${id}"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      fake_controller ctl;
      ctl.return_value_active = tc.active;
      const chain_config_v1 c = start_config();
      std::vector<jx::unsigned_int> ids(tc.ids.begin(), tc.ids.end());
      const range_v1 r(c, ids, config_entry_validator(ctl));
      // This stream adds up sizes and stores no bytes, so a bad selection is refused in the sizing
      // pass, before output is produced.
      jx::datastream<size_t> counter;
      auto e = brivon_test::expect_throw([&] { jx::raw::pack(counter, r); });
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->code(), tc.code);
      EXPECT_EQ(e->get_log().size(), 1u);  // writing adds no contexts
      EXPECT_EQ(e->get_log().front().get_format(), tc.format);
      EXPECT_EQ(e->get_log().front().get_context().get_method(), "operator<<");
   }
}

TEST(config_entries, validator_gates_only_id_17) {
   fake_controller ctl;
   ctl.return_value_active = false;
   const config_entry_validator v(ctl);
   for (uint32_t id = 0; id < 17; ++id) EXPECT_TRUE(v(id)) << id;
   // Ids below 17 must pass without a feature query, so they work the same whatever the feature
   // state is.
   EXPECT_EQ(ctl.asked, 0);
   EXPECT_FALSE(v(17));
   EXPECT_EQ(ctl.asked, 1);
   ctl.return_value_active = true;
   EXPECT_TRUE(v(17));
}

TEST(config_entries, base_entry_refuses_ids_beyond_its_fields) {
   fake_controller ctl;
   chain_config_v0 c;
   // Building the entry with an id that v0 lacks does not throw; the refusal comes on use. The
   // feature is on here, so the gate cannot be the cause.
   data_entry<chain_config_v0, config_entry_validator> e(c, 17, config_entry_validator(ctl));
   jx::datastream<size_t> counter;
   try {
      jx::raw::pack(counter, e);
      FAIL();
   } catch (const config_parse_error& ex) {
      EXPECT_EQ(ex.get_log().front().get_format(), "DataStream& operator<<: no such id: ${id}");
   }
   const char bytes[4] = {1, 0, 0, 0};
   jx::datastream<const char*> ds(bytes, sizeof(bytes));
   EXPECT_THROW(jx::raw::unpack(ds, e), config_parse_error);
   // The id is refused before the value is read, leaving all four bytes in the stream.
   EXPECT_EQ(ds.tellp(), 0u);
}
