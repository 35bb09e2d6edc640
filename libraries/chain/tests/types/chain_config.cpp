// Consensus parameters: the validation rules in their order, the packed form over memory
// and standard streams, and the dynamic-value form in both directions.
#include "support/codec_trail.hpp"

#include <korvo/chain/chain_config.hpp>
#include <korvo/chain/genesis_state.hpp>

#include <jx/io/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

using namespace korvo::chain;
using brivon_test::context_trail;

namespace {

chain_config_v0 valid_config() { return genesis_state().initial_configuration; }

constexpr const char* rule1 = "target block net usage percentage cannot exceed 100%";
constexpr const char* rule2 = "target block net usage percentage must be at least 0.1%";
constexpr const char* rule3 = "target block cpu usage percentage cannot exceed 100%";
constexpr const char* rule4 = "target block cpu usage percentage must be at least 0.1%";
constexpr const char* rule5 = "max transaction net usage must be less than max block net usage";
constexpr const char* rule6 = "max transaction cpu usage must be less than max block cpu usage";
constexpr const char* rule7 = "base net usage per transaction must be less than the max transaction net usage";
constexpr const char* rule8 =
    "max transaction net usage must be at least ${delta} bytes larger than base net usage per transaction";
constexpr const char* rule9 = "net usage discount ratio for context free data cannot have a 0 denominator";
constexpr const char* rule10 = "net usage discount ratio for context free data cannot exceed 1";
constexpr const char* rule11 = "min transaction cpu usage cannot exceed max transaction cpu usage";
constexpr const char* rule12 =
    "max transaction cpu usage must be at less than the difference between the max block cpu usage and the min "
    "transaction cpu usage";
constexpr const char* rule13 = "max authority depth should be at least 1";

struct validation_case {
   const char* what;
   std::function<void(chain_config_v0&)> change;
   const char* expected;  // nullptr: passes
};

// Returns the format of the validation failure, or "" when validation passed.
template <typename Config>
std::string validation_failure(const Config& c) {
   try {
      c.validate();
   } catch (const action_validate_exception& e) {
      EXPECT_EQ(e.code(), 3050000);
      EXPECT_EQ(e.get_log().size(), 1u);
      EXPECT_EQ(e.get_log().front().get_context().get_log_level(), jx::log_level::error);
      EXPECT_EQ(e.get_log().front().get_context().get_method(), "validate");
      return e.get_log().front().get_format();
   }
   return "";
}

}  // namespace

TEST(chain_config_validate, rules_in_order_with_their_texts) {
   const std::vector<validation_case> cases = {
       {"defaults", [](chain_config_v0&) {}, nullptr},
       {"net pct 10", [](chain_config_v0& c) { c.target_block_net_usage_pct = 10; }, nullptr},
       {"net pct 10000", [](chain_config_v0& c) { c.target_block_net_usage_pct = 10000; }, nullptr},
       {"net pct 9", [](chain_config_v0& c) { c.target_block_net_usage_pct = 9; }, rule2},
       {"net pct 10001", [](chain_config_v0& c) { c.target_block_net_usage_pct = 10001; }, rule1},
       {"cpu pct 10", [](chain_config_v0& c) { c.target_block_cpu_usage_pct = 10; }, nullptr},
       {"cpu pct 10000", [](chain_config_v0& c) { c.target_block_cpu_usage_pct = 10000; }, nullptr},
       {"cpu pct 9", [](chain_config_v0& c) { c.target_block_cpu_usage_pct = 9; }, rule4},
       {"cpu pct 10001", [](chain_config_v0& c) { c.target_block_cpu_usage_pct = 10001; }, rule3},
       {"trx net equal to block net", [](chain_config_v0& c) { c.max_transaction_net_usage = 1024 * 1024; }, rule5},
       {"block net above 32 bits",
        [](chain_config_v0& c) {
           c.max_block_net_usage = uint64_t(1) << 33;
           c.max_transaction_net_usage = std::numeric_limits<uint32_t>::max();
        },
        nullptr},
       {"trx cpu equal to block cpu", [](chain_config_v0& c) { c.max_transaction_cpu_usage = 200000; }, rule6},
       {"base equal to trx net (rule 7, not 8)",
        [](chain_config_v0& c) { c.base_per_transaction_net_usage = c.max_transaction_net_usage; }, rule7},
       {"delta 10240 passes",
        [](chain_config_v0& c) { c.base_per_transaction_net_usage = c.max_transaction_net_usage - 10240; }, nullptr},
       {"delta 10239", [](chain_config_v0& c) { c.base_per_transaction_net_usage = c.max_transaction_net_usage - 10239; },
        rule8},
       {"denominator 0", [](chain_config_v0& c) { c.context_free_discount_net_usage_den = 0; }, rule9},
       {"denominator 0, numerator 0",
        [](chain_config_v0& c) {
           c.context_free_discount_net_usage_den = 0;
           c.context_free_discount_net_usage_num = 0;
        },
        rule9},
       {"numerator above denominator", [](chain_config_v0& c) { c.context_free_discount_net_usage_num = 101; }, rule10},
       {"numerator equal to denominator", [](chain_config_v0& c) { c.context_free_discount_net_usage_num = 100; },
        nullptr},
       {"numerator 0 denominator 1",
        [](chain_config_v0& c) {
           c.context_free_discount_net_usage_num = 0;
           c.context_free_discount_net_usage_den = 1;
        },
        nullptr},
       {"min cpu above max cpu", [](chain_config_v0& c) { c.min_transaction_cpu_usage = 150001; }, rule11},
       {"min cpu equal to max cpu",
        [](chain_config_v0& c) {
           c.max_block_cpu_usage = 400000;
           c.min_transaction_cpu_usage = c.max_transaction_cpu_usage;
        },
        nullptr},
       {"trx cpu 899 of 1000 - 100",
        [](chain_config_v0& c) {
           c.max_block_cpu_usage = 1000;
           c.min_transaction_cpu_usage = 100;
           c.max_transaction_cpu_usage = 899;
        },
        nullptr},
       {"trx cpu 900 of 1000 - 100",
        [](chain_config_v0& c) {
           c.max_block_cpu_usage = 1000;
           c.min_transaction_cpu_usage = 100;
           c.max_transaction_cpu_usage = 900;
        },
        rule12},
       {"authority depth 0", [](chain_config_v0& c) { c.max_authority_depth = 0; }, rule13},
       {"rules 1 and 13 broken: rule 1 reported",
        [](chain_config_v0& c) {
           c.target_block_net_usage_pct = 20000;
           c.max_authority_depth = 0;
        },
        rule1},
       {"unconstrained fields at 0",
        [](chain_config_v0& c) {
           c.max_inline_action_depth = 0;
           c.max_transaction_lifetime = 0;
           c.max_inline_action_size = 0;
           c.net_usage_leeway = 0;
           c.deferred_trx_expiration_window = 0;
           c.max_transaction_delay = 0;
        },
        nullptr},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      chain_config_v0 c = valid_config();
      tc.change(c);
      EXPECT_EQ(validation_failure(c), tc.expected ? tc.expected : "");
   }
}

TEST(chain_config_validate, delta_argument_is_10240) {
   chain_config_v0 c = valid_config();
   c.base_per_transaction_net_usage = c.max_transaction_net_usage - 10239;
   try {
      c.validate();
      FAIL() << "validation passed";
   } catch (const action_validate_exception& e) {
      const auto data = e.get_log().front().get_data();
      auto it = data.find("delta");
      ASSERT_NE(it, data.end());
      EXPECT_TRUE(it->value().is_uint64());
      EXPECT_EQ(it->value().as_uint64(), 10240u);
      EXPECT_EQ(e.get_log().front().get_message(),
                "max transaction net usage must be at least 10240 bytes larger than base net usage per transaction");
   }
}

TEST(chain_config_validate, version_1_return_value_limit) {
   chain_config_v1 c;
   c = valid_config();
   c.max_action_return_value_size = 20971520;
   EXPECT_EQ(validation_failure(c), "");
   c.max_action_return_value_size = 20971521;
   EXPECT_EQ(validation_failure(c), "max action return value size should be less than MAX_SIZE_OF_BYTE_ARRAYS");
   c.max_authority_depth = 0;  // a base rule wins over the own field
   EXPECT_EQ(validation_failure(c), rule13);
}

TEST(chain_config_fields, defaults_and_assignment_from_version_0) {
   const chain_config_v0 zero;
   EXPECT_EQ(jx::raw::pack(zero), std::vector<char>(68, 0));
   chain_config_v1 v1;
   EXPECT_EQ(v1.max_action_return_value_size, 256u);
   v1.max_action_return_value_size = 4096;
   v1 = valid_config();
   EXPECT_EQ(v1.max_action_return_value_size, 4096u);
   EXPECT_EQ(static_cast<const chain_config_v0&>(v1), valid_config());
}

namespace {
// Every field distinct, so that any misplaced field shows.
chain_config_v1 distinct_config() {
   chain_config_v1 c;
   c.max_block_net_usage = 0x0102030405060708ull;
   uint32_t v = 0x11;
   for (uint32_t* f : {&c.target_block_net_usage_pct, &c.max_transaction_net_usage, &c.base_per_transaction_net_usage,
                       &c.net_usage_leeway, &c.context_free_discount_net_usage_num,
                       &c.context_free_discount_net_usage_den, &c.max_block_cpu_usage, &c.target_block_cpu_usage_pct,
                       &c.max_transaction_cpu_usage, &c.min_transaction_cpu_usage, &c.max_transaction_lifetime,
                       &c.deferred_trx_expiration_window, &c.max_transaction_delay, &c.max_inline_action_size})
      *f = v++ * 0x01010101u;
   c.max_inline_action_depth = 0xa1a2;
   c.max_authority_depth = 0xb1b2;
   c.max_action_return_value_size = 0xc1c2c3c4;
   return c;
}
}  // namespace

TEST(chain_config_packed, layout_and_round_trip_over_both_streams) {
   const chain_config_v1 c = distinct_config();
   const auto v0 = jx::raw::pack(static_cast<const chain_config_v0&>(c));
   const auto v1 = jx::raw::pack(c);
   ASSERT_EQ(v0.size(), 68u);
   ASSERT_EQ(v1.size(), 72u);
   EXPECT_EQ(brivon_test::bytes_hex(std::vector<char>(v0.begin(), v0.begin() + 12)), "080706050403020111111111");
   EXPECT_EQ(brivon_test::bytes_hex(std::vector<char>(v0.begin() + 60, v0.end())), "1e1e1e1ea2a1b2b1");
   EXPECT_TRUE(std::equal(v0.begin(), v0.end(), v1.begin()));
   EXPECT_EQ(brivon_test::bytes_hex(std::vector<char>(v1.begin() + 68, v1.end())), "c4c3c2c1");

   chain_config_v1 from_memory;
   jx::datastream<const char*> ds(v1.data(), v1.size());
   jx::raw::unpack(ds, from_memory);
   EXPECT_EQ(from_memory, c);
   EXPECT_EQ(ds.remaining(), 0u);

   chain_config_v1 from_stream;
   std::istringstream in(std::string(v1.begin(), v1.end()));
   jx::raw::unpack(in, from_stream);
   EXPECT_EQ(from_stream, c);
}

TEST(chain_config_packed, trailing_bytes_are_left_and_values_are_not_checked) {
   chain_config_v0 c = valid_config();
   c.target_block_net_usage_pct = 20000;
   c.context_free_discount_net_usage_den = 0;
   auto bytes = jx::raw::pack(c);
   bytes.push_back('x');
   bytes.push_back('y');
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   chain_config_v0 out;
   jx::raw::unpack(ds, out);
   EXPECT_EQ(ds.remaining(), 2u);
   EXPECT_EQ(out, c);
}

TEST(chain_config_packed, short_input_names_the_failing_field) {
   const chain_config_v1 c = distinct_config();
   const auto v1 = jx::raw::pack(c);
   struct cut_case {
      size_t size;
      bool version1;
      std::vector<std::string> trail;
   };
   const std::vector<cut_case> cases = {
       {67, false,
        {"error unpacking ${type}|uint16_t", "Error unpacking field ${field}|max_authority_depth",
         "error unpacking ${type}|korvo::chain::chain_config_v0"}},
       {0, false,
        {"error unpacking ${type}|uint64_t", "Error unpacking field ${field}|max_block_net_usage",
         "error unpacking ${type}|korvo::chain::chain_config_v0"}},
       {68, true,
        {"error unpacking ${type}|uint32_t", "Error unpacking field ${field}|max_action_return_value_size",
         "error unpacking ${type}|korvo::chain::chain_config_v1"}},
       {71, true,
        {"error unpacking ${type}|uint32_t", "Error unpacking field ${field}|max_action_return_value_size",
         "error unpacking ${type}|korvo::chain::chain_config_v1"}},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.size);
      chain_config_v1 out;
      out.max_authority_depth = 77;
      out.max_action_return_value_size = 99;
      jx::datastream<const char*> ds(v1.data(), tc.size);
      auto e = brivon_test::expect_throw<jx::out_of_range_exception>([&] {
         if (tc.version1)
            jx::raw::unpack(ds, out);
         else
            jx::raw::unpack(ds, static_cast<chain_config_v0&>(out));
      });
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(context_trail(*e), tc.trail);
      const auto range = e->get_log().front();
      EXPECT_EQ(range.get_data().find("method")->value().as_string(), "read");
      EXPECT_EQ(range.get_data().find("len")->value().as_uint64(), tc.size);
      if (tc.size == 67) {
         // The 16 fields before the failing one hold the buffer's values; it keeps its own.
         EXPECT_EQ(out.max_inline_action_depth, c.max_inline_action_depth);
         EXPECT_EQ(out.max_block_net_usage, c.max_block_net_usage);
         EXPECT_EQ(out.max_authority_depth, 77u);
         EXPECT_EQ(ds.tellp(), 64u + 2u);
      }
   }
}

TEST(chain_config_packed, short_standard_stream_throws) {
   const auto v1 = jx::raw::pack(distinct_config());
   std::istringstream in(std::string(v1.begin(), v1.begin() + 70));
   chain_config_v1 out;
   auto e = brivon_test::expect_throw([&] { jx::raw::unpack(in, out); });
   ASSERT_NE(e, nullptr);
   const auto trail = context_trail(*e);
   ASSERT_GE(trail.size(), 2u);
   EXPECT_EQ(trail[trail.size() - 2], "Error unpacking field ${field}|max_action_return_value_size");
   EXPECT_EQ(trail.back(), "error unpacking ${type}|korvo::chain::chain_config_v1");
}

TEST(chain_config_dynamic, keys_in_field_order_all_unsigned) {
   chain_config_v1 c = distinct_config();
   c.max_block_net_usage = std::numeric_limits<uint64_t>::max();
   c.max_authority_depth = 65535;
   const jx::variant v(c);
   const auto& o = v.get_object();
   const std::vector<std::string> keys = {"max_block_net_usage",
                                          "target_block_net_usage_pct",
                                          "max_transaction_net_usage",
                                          "base_per_transaction_net_usage",
                                          "net_usage_leeway",
                                          "context_free_discount_net_usage_num",
                                          "context_free_discount_net_usage_den",
                                          "max_block_cpu_usage",
                                          "target_block_cpu_usage_pct",
                                          "max_transaction_cpu_usage",
                                          "min_transaction_cpu_usage",
                                          "max_transaction_lifetime",
                                          "deferred_trx_expiration_window",
                                          "max_transaction_delay",
                                          "max_inline_action_size",
                                          "max_inline_action_depth",
                                          "max_authority_depth",
                                          "max_action_return_value_size"};
   ASSERT_EQ(o.size(), keys.size());
   size_t i = 0;
   for (const auto& entry : o) {
      EXPECT_EQ(entry.key(), keys[i++]);
      EXPECT_TRUE(entry.value().is_uint64()) << entry.key();
   }
   EXPECT_EQ(o["max_block_net_usage"].as_uint64(), std::numeric_limits<uint64_t>::max());
   EXPECT_EQ(o["max_authority_depth"].as_uint64(), 65535u);

   const jx::variant v0(static_cast<const chain_config_v0&>(c));
   EXPECT_EQ(v0.get_object().size(), 17u);

   chain_config_v1 back;
   jx::from_variant(v, back);
   EXPECT_EQ(back, c);
}

TEST(chain_config_dynamic, reading_takes_low_bits_and_leaves_absent_fields) {
   struct read_case {
      const char* json;
      uint32_t expect_pct;
      uint16_t expect_depth;
      uint32_t expect_return;
   };
   // Starting values: pct 1000, depth 6, return size 256.
   const std::vector<read_case> cases = {
       {"{}", 1000, 6, 256},
       {R"({"target_block_net_usage_pct": 5, "target_block_net_usage_pct": 7})", 5, 6, 256},
       {R"({"target_block_net_usage_pct": -1, "max_authority_depth": -1})", 4294967295u, 65535, 256},
       {R"({"target_block_net_usage_pct": 4294967296})", 0, 6, 256},
       {R"({"target_block_net_usage_pct": "25"})", 25, 6, 256},
       {R"({"target_block_net_usage_pct": true})", 1, 6, 256},
       {R"({"target_block_net_usage_pct": null})", 0, 6, 256},
       {R"({"target_block_net_usage_pct": 2.9})", 2, 6, 256},
       {R"({"max_action_return_value_size": 4294967297})", 1000, 6, 1},
       {R"({"unknown": 1})", 1000, 6, 256},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.json);
      chain_config_v1 c;
      c = valid_config();
      jx::from_variant(jx::json::from_string(tc.json), c);
      EXPECT_EQ(c.target_block_net_usage_pct, tc.expect_pct);
      EXPECT_EQ(c.max_authority_depth, tc.expect_depth);
      EXPECT_EQ(c.max_action_return_value_size, tc.expect_return);
      EXPECT_EQ(c.max_block_cpu_usage, 200000u);
   }
}

TEST(chain_config_dynamic, wrong_shapes_fail) {
   chain_config_v0 c;
   EXPECT_THROW(jx::from_variant(jx::json::from_string("[1]"), c), jx::bad_cast_exception);
   EXPECT_THROW(jx::from_variant(jx::json::from_string(R"({"net_usage_leeway": [1]})"), c), jx::bad_cast_exception);
   EXPECT_THROW(jx::from_variant(jx::json::from_string(R"({"net_usage_leeway": "x1"})"), c), jx::parse_error_exception);
   // A configuration read with a zero denominator is accepted until someone validates it.
   jx::from_variant(jx::json::from_string(R"({"context_free_discount_net_usage_den": 0})"), c);
   EXPECT_EQ(c.context_free_discount_net_usage_den, 0u);
}

TEST(chain_config_dynamic, json_quotes_only_large_block_net_usage) {
   chain_config_v0 c = valid_config();
   const std::string small = jx::json::to_string(jx::variant(c));
   EXPECT_NE(small.find("\"max_block_net_usage\":1048576,"), std::string::npos) << small;
   c.max_block_net_usage = uint64_t(1) << 32;
   const std::string large = jx::json::to_string(jx::variant(c));
   EXPECT_NE(large.find("\"max_block_net_usage\":\"4294967296\","), std::string::npos) << large;
}
