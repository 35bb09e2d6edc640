// Packed consensus parameters as privileged contracts read and write them: sizes, the order of
// entries, the id checks and the feature gate of the return value limit.
#include "support/codec_trail.hpp"
#include "support/exception_reading.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/genesis_state.hpp>
#include <korvo/chain/webassembly/privileged_settings.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
namespace wa = korvo::chain::webassembly;
using brivon_test::bytes_hex;
using brivon_test::hex_bytes;

namespace {

// Consensus parameters are packed into and out of byte buffers in two formats: a fixed block of 68
// bytes, and a counted list of entries that each start with a one-byte id. The tests start from a
// shared sample configuration, pass it to the getters and setters, and compare exact bytes or the
// resulting configuration. Setters return a changed copy, so the input configuration can be reused
// as the expected value. The feature stub answers true just for the return value feature, and only
// once its flag is set. Limits on account resources are checked separately at the end.
struct features : builtin_feature_query {
   bool return_value = false;
   bool is_builtin_activated(builtin_protocol_feature_t f) const override {
      return f == builtin_protocol_feature_t::action_return_value && return_value;
   }
};

// The two values set here have distinct bytes, so that byte order shows in the packed form: 0x0a0b
// must appear as 0b0a. The other fields keep the genesis values.
chain_config_v1 sample_config() {
   chain_config_v1 c;
   c = genesis_state().initial_configuration;
   c.max_block_net_usage = 0x0102030405060708ull;
   c.max_inline_action_depth = 0x0a0b;
   return c;
}

// Returns the message template of the first log entry with placeholders such as ${id} unfilled, so
// expectations hold no concrete values. An exception of another type is not caught and fails the
// test.
template <typename E>
std::string message_of(const std::function<void()>& f) {
   try {
      f();
   } catch (const E& e) {
      return e.get_log().at(0).get_format();
   }
   return "<no exception>";
}

}  // namespace

TEST(blockchain_parameters_packed, buffer_lengths) {
   const chain_config_v1 c = sample_config();
   // An empty buffer asks for the needed size and gets 68. A buffer of 1 to 67 bytes gets 0 and is
   // left untouched; from 68 bytes on the block is written.
   struct length_case {
      size_t length;
      uint32_t result;
      size_t written;
   };
   for (const auto& tc : std::vector<length_case>{{0, 68, 0}, {1, 0, 0}, {67, 0, 0}, {68, 68, 68}, {100, 68, 68}}) {
      SCOPED_TRACE(tc.length);
      std::vector<char> buf(tc.length, '\x5a');
      EXPECT_EQ(wa::get_blockchain_parameters_packed(c, std::span<char>(buf)), tc.result);
      size_t untouched = 0;
      for (size_t i = 0; i < buf.size(); ++i) untouched += buf[i] == '\x5a';
      if (tc.written) {
         // The net usage limit opens the block and the inline action depth fills its last two
         // bytes but two, at offsets 64 and 65. Whatever lies past offset 67 keeps its filler.
         EXPECT_EQ(bytes_hex({buf.begin(), buf.begin() + 8}), "0807060504030201");
         EXPECT_EQ(bytes_hex({buf.begin() + 64, buf.begin() + 66}), "0b0a");
         EXPECT_EQ(std::count(buf.begin() + 68, buf.end(), '\x5a'), static_cast<long>(buf.size() - 68));
      } else {
         EXPECT_EQ(untouched, buf.size());
      }
   }
}

TEST(blockchain_parameters_packed, set_round_trip_keeps_return_value_limit) {
   chain_config_v1 c = sample_config();
   c.max_action_return_value_size = 777;
   chain_config_v1 changed = c;
   changed.max_transaction_delay = 12345;
   // The 68-byte block does not carry this field. The 1 set here is lost in packing, and the
   // result keeps the 777 of the configuration being updated.
   changed.max_action_return_value_size = 1;
   std::vector<char> packed(70, '\x01');  // two bytes after the 68 are ignored
   wa::get_blockchain_parameters_packed(changed, std::span<char>(packed));
   const chain_config_v1 out = wa::set_blockchain_parameters_packed(c, packed);
   EXPECT_EQ(out.max_transaction_delay, 12345u);
   EXPECT_EQ(out.max_action_return_value_size, 777u);

   packed.resize(67);
   EXPECT_THROW(wa::set_blockchain_parameters_packed(c, packed), jx::out_of_range_exception);

   // Values that break the rules of the configuration are refused.
   chain_config_v1 bad = changed;
   // The percentage is in hundredths of a percent, so 10001 is just above 100 %. Packing does not
   // validate, which lets the bad value reach the setter.
   bad.target_block_net_usage_pct = 100 * 100 + 1;
   std::vector<char> bad_packed(68);
   wa::get_blockchain_parameters_packed(bad, std::span<char>(bad_packed));
   EXPECT_THROW(wa::set_blockchain_parameters_packed(c, bad_packed), action_validate_exception);
}

TEST(parameters_packed, get_follows_selection_order) {
   features f;
   const chain_config_v1 c = sample_config();
   std::vector<char> out(13, '\x77');
   // The selection is a count of 2 followed by ids 15 and 0. The output repeats the count and puts
   // each id before its value: 1 + (1 + 2) + (1 + 8) = 13 bytes, in the order asked for rather
   // than by id.
   EXPECT_EQ(wa::get_parameters_packed(c, f, hex_bytes("020f00"), std::span<char>(out)), 13u);
   EXPECT_EQ(bytes_hex(out), "020f0b0a000807060504030201");

   std::vector<char> one(5, '\x77');
   // An empty selection still writes its count byte and nothing more.
   EXPECT_EQ(wa::get_parameters_packed(c, f, hex_bytes("00"), std::span<char>(one)), 1u);
   EXPECT_EQ(bytes_hex(one), "0077777777");

   // An empty output buffer asks for the size. One that is not empty but too short throws, where
   // the fixed block returns 0.
   EXPECT_EQ(wa::get_parameters_packed(c, f, hex_bytes("020f00"), std::span<char>()), 13u);
   std::vector<char> short_out(12);
   EXPECT_EQ(message_of<config_parse_error>(
                 [&] { wa::get_parameters_packed(c, f, hex_bytes("020f00"), std::span<char>(short_out)); }),
             "get_parameters_packed: buffer size is smaller than ${size}");
}

TEST(parameters_packed, id_refusals) {
   features f;
   const chain_config_v1 c = sample_config();
   // Large enough for these selections, so a refusal comes from the ids and not from the space.
   std::vector<char> out(64);
   struct refusal {
      const char* selection;  // for reading
      const char* entries;    // for writing
      const char* message;
   };
   // The first row names id 3 twice. The second names id 18 (0x12), one past id 17, which is the
   // return value limit. Reading and writing must refuse both with the same message.
   for (const auto& tc : std::vector<refusal>{
            {"020303", "0203010000000301000000", "duplicate id provided: ${id}"},
            {"0112", "011201000000", "provided id ${id} should be less than ${size}"}}) {
      SCOPED_TRACE(tc.selection);
      EXPECT_EQ(message_of<config_parse_error>(
                    [&] { wa::get_parameters_packed(c, f, hex_bytes(tc.selection), std::span<char>(out)); }),
                tc.message);
      EXPECT_EQ(message_of<config_parse_error>([&] { wa::set_parameters_packed(c, f, hex_bytes(tc.entries)); }),
                tc.message);
   }
   // Every id is read first: a short selection fails before the repeated id is seen.
   EXPECT_THROW(wa::get_parameters_packed(c, f, hex_bytes("030303"), std::span<char>(out)),
                jx::out_of_range_exception);
   // Id 3 takes a four-byte value and three bytes follow it.
   EXPECT_THROW(wa::set_parameters_packed(c, f, hex_bytes("0103010000")), jx::out_of_range_exception);
}

TEST(parameters_packed, return_value_limit_needs_feature) {
   features f;
   const chain_config_v1 c = sample_config();
   std::vector<char> out(16);
   EXPECT_EQ(message_of<unsupported_feature>(
                 [&] { wa::get_parameters_packed(c, f, hex_bytes("0111"), std::span<char>(out)); }),
             "config id ${id} is no allowed");
   // The entry is complete and holds 65536, so the switched-off feature is the reason for the
   // refusal.
   EXPECT_EQ(message_of<unsupported_feature>([&] { wa::set_parameters_packed(c, f, hex_bytes("011100000100")); }),
             "config id ${id} is no allowed");

   f.return_value = true;
   // Id 17 is followed by 00000100, which is 65536 with the low byte first. Reading it back takes
   // 1 + 1 + 4 = 6 bytes.
   const chain_config_v1 set = wa::set_parameters_packed(c, f, hex_bytes("011100000100"));
   chain_config_v1 expected = c;
   expected.max_action_return_value_size = 65536;
   EXPECT_EQ(set, expected);
   EXPECT_EQ(wa::get_parameters_packed(set, f, hex_bytes("0111"), std::span<char>(out)), 6u);
   EXPECT_EQ(bytes_hex({out.begin(), out.begin() + 6}), "011100000100");
   EXPECT_THROW(wa::set_parameters_packed(c, f, hex_bytes("01110000")), jx::out_of_range_exception);
}

TEST(parameters_packed, set_changes_only_named_fields) {
   features f;
   const chain_config_v1 c = sample_config();
   // A count of zero changes nothing.
   EXPECT_EQ(wa::set_parameters_packed(c, f, hex_bytes("00")), c);
   // ids 1 (target net %) and 7 (max block cpu), trailing byte ignored
   const chain_config_v1 set = wa::set_parameters_packed(c, f, hex_bytes("02" "01" "e8030000" "07" "40420f00" "ff"));
   // The values are stored low byte first: e8030000 is 0x3e8, or 1000, and 40420f00 is 0xf4240, or
   // 1000000. Comparing whole configurations also shows that no other field moved.
   chain_config_v1 expected = c;
   expected.target_block_net_usage_pct = 1000;
   expected.max_block_cpu_usage = 1000000;
   EXPECT_EQ(set, expected);
   // The whole copy is validated: a target above 100 % is refused.
   EXPECT_THROW(wa::set_parameters_packed(c, f, hex_bytes("0101" "11270000")), action_validate_exception);
}

TEST(resource_limit_values, minus_one_is_the_floor) {
   EXPECT_NO_THROW(wa::check_resource_limit_values(-1, -1, -1));
   EXPECT_NO_THROW(wa::check_resource_limit_values(INT64_MAX, 0, INT64_MAX));
   struct refusal {
      int64_t ram, net, cpu;
      const char* message;
   };
   // When several values are out of range the first in the order ram, net, cpu is reported: the
   // row with three times -2 gives the ram message, and with ram at 0 the net message follows.
   for (const auto& tc : std::vector<refusal>{
            {-2, -1, -1, "invalid value for ram resource limit expected [-1,INT64_MAX]"},
            {-2, -2, -2, "invalid value for ram resource limit expected [-1,INT64_MAX]"},
            {0, -2, -2, "invalid value for net resource weight expected [-1,INT64_MAX]"},
            {0, 0, INT64_MIN, "invalid value for cpu resource weight expected [-1,INT64_MAX]"}}) {
      SCOPED_TRACE(tc.message);
      EXPECT_EQ(message_of<wasm_execution_error>([&] { wa::check_resource_limit_values(tc.ram, tc.net, tc.cpu); }),
                tc.message);
   }
}
