// Action and transaction traces: constructors, the packed form (written and counted) and
// the dynamic-value forms of transactions, actions and traces.
#include <korvo/chain/trace.hpp>

#include "types/value_test_support.hpp"

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace korvo::chain;
using value_test::expect_throw;
using value_test::hex;

/// Counts, then writes into a buffer of exactly the counted size.
std::vector<char> pack_trace(const transaction_trace& t) {
   // The first pass just counts bytes, and its total sizes the buffer for the second. Space left
   // over would mean that the two passes disagree on the layout.
   jx::datastream<size_t> counter;
   jx::raw::pack(counter, t);
   std::vector<char> out(counter.tellp());
   jx::datastream<char*> w(out.data(), out.size());
   jx::raw::pack(w, t);
   EXPECT_EQ(w.remaining(), 0u) << "the counter and the writer agree";
   return out;
}

// Keys come out in the order the object stores them, so comparing the result with a list checks
// the field order as well as the names.
std::vector<std::string> keys_of(const jx::variant& v) {
   std::vector<std::string> keys;
   for (const auto& e : v.get_object()) keys.push_back(e.key());
   return keys;
}

jx::sha256 digest_of(const std::string& s) { return jx::sha256::hash(s); }

TEST(trace, empty_transaction_trace_is_64_bytes) {
   const transaction_trace t;
   const auto bytes = pack_trace(t);
   // The sum is id 32, block_num 4, block_time 4, two presence bytes, elapsed 8, net_usage 8,
   // scheduled 1, the action count 1, then one presence byte each for account_ram_delta,
   // failed_dtrx_trace, except and error_code. Those last four sit at offsets 60 to 63, and other
   // tests here index bytes 61 and 62.
   EXPECT_EQ(bytes.size(), 64u);
   EXPECT_EQ(bytes, std::vector<char>(64, '\0'));

   // The kept exception pointer never changes the bytes.
   transaction_trace with_ptr;
   with_ptr.raised_exception = std::make_exception_ptr(std::runtime_error("x"));
   EXPECT_EQ(pack_trace(with_ptr), bytes);
}

TEST(trace, hand_built_fixture) {
   transaction_trace t;
   t.id = digest_of("trx");
   t.block_num = 0x01020304;
   t.block_time = block_timestamp_type(5);
   t.producer_block_id = digest_of("blk");
   t.receipt = transaction_receipt_header(transaction_receipt_header::executed);
   t.receipt->cpu_usage_us = 0x100;
   // 200 does not fit in seven bits, so it packs as two bytes: the low seven bits 0x48 with the
   // continuation bit give c8, and the remaining 1 gives 01.
   t.receipt->net_usage_words = 200;
   t.elapsed = jx::microseconds(-2);
   t.net_usage = 9;
   t.scheduled = true;
   t.account_ram_delta = account_delta(name(7), -1);
   t.error_code = 3;
   action a({{name(1), name(2)}}, name(3), name(4), {'\xab'});
   // The new trace copies id, block_num, block_time and producer_block_id from t at this moment,
   // so those must be set before it is built. The ordinal 128 is the smallest that needs two
   // varuint bytes, 80 01.
   t.action_traces.emplace_back(t, a, name(5), false, 128, 0, 1);
   t.action_traces.back().console = "hi";

   const std::string id = t.id.str(), blk = t.producer_block_id->str();
   // Optional fields that are empty take a single 00, and those that are set take 01 followed by
   // the value. Strings, byte arrays and lists start with their length, as in 02 6869 for the
   // console text.
   const std::string expected =
       id + "04030201" "05000000" "01" + blk +                 // id, block_num, block_time, producer_block_id
       "01" "00" "00010000" "c801" +                          // receipt: executed, cpu 256, net 200
       "feffffffffffffff" "0900000000000000" "01" +           // elapsed -2, net_usage 9, scheduled
       "01" +                                                 // one action trace:
       "8001" "00" "01" "00" +                                //  ordinals 128, 0, 1; no receipt
       "0500000000000000" +                                   //  receiver
       "0300000000000000" "0400000000000000" "01" "0100000000000000" "0200000000000000" "01ab" +  //  act
       "00" "0000000000000000" "026869" + id +                //  context_free, elapsed, console, trx_id
       "04030201" "05000000" "01" + blk +                     //  block_num, block_time, producer_block_id
       "00" "00" "00" "00" +                                  //  ram deltas, except, error_code, return_value
       "01" "0700000000000000" "ffffffffffffffff" +           // account_ram_delta
       "00" "00" "01" "0300000000000000";                     // failed_dtrx_trace, except, error_code
   EXPECT_EQ(hex(pack_trace(t)), expected);
}

TEST(trace, nested_failed_deferred_traces) {
   auto inner = std::make_shared<transaction_trace>();
   inner->failed_dtrx_trace = std::make_shared<transaction_trace>();
   transaction_trace outer;
   outer.failed_dtrx_trace = inner;
   const auto bytes = pack_trace(outer);
   // The presence byte is already part of the 64, so an empty nested trace adds exactly 64 bytes:
   // an absent one is 00, a present one is 01 followed by the trace.
   EXPECT_EQ(bytes.size(), 64u * 3);
   // Outer presence byte at offset 61 is 1, then the inner trace; its own presence byte too.
   EXPECT_EQ(bytes[61], '\x01');
   // The inner trace starts at 62, so its presence byte is at 62 + 61 = 123; the innermost starts
   // at 124 and has its own at 185.
   EXPECT_EQ(bytes[62 + 61], '\x01');
   EXPECT_EQ(bytes[62 + 62 + 61], '\x00');

   jx::variant v;
   jx::to_variant(outer, v);
   const auto& nested = v["failed_dtrx_trace"];
   ASSERT_TRUE(nested.is_object());
   EXPECT_TRUE(nested["failed_dtrx_trace"].is_object());
   EXPECT_TRUE(nested["failed_dtrx_trace"]["failed_dtrx_trace"].is_null());
}

TEST(trace, exception_and_limits_when_packing) {
   transaction_trace t;
   t.except = jx::assert_exception(JX_LOG_MESSAGE(error, "boom ${x}", ("x", 1)));
   const auto bytes = pack_trace(t);
   EXPECT_GT(bytes.size(), 64u + 8);
   // failed_dtrx_trace is null and takes just byte 61, which puts the presence byte of except at
   // 62.
   EXPECT_EQ(bytes[62], '\x01') << "except presence";

   transaction_trace big;
   big.action_traces.emplace_back();
   // One byte above the limit of 20971520; the resize below lands exactly on it and passes, so the
   // limit is inclusive.
   big.action_traces.back().return_value.assign(20 * 1024 * 1024 + 1, 'r');
   jx::datastream<size_t> counter;
   const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::pack(counter, big); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_format(*e), "value.size() <= MAX_SIZE_OF_BYTE_ARRAYS: ");
   big.action_traces.back().return_value.resize(20 * 1024 * 1024);
   EXPECT_NO_THROW(jx::raw::pack(counter, big));

   transaction_trace chatty;
   chatty.action_traces.emplace_back();
   chatty.action_traces.back().console.assign(20 * 1024 * 1024 + 1, 'c');
   const auto ce = expect_throw<jx::assert_exception>([&] { jx::raw::pack(counter, chatty); });
   ASSERT_TRUE(ce);
   // The failed expression names v here and value above, which tells the check for strings from
   // the one for byte arrays.
   EXPECT_EQ(value_test::first_format(*ce), "v.size() <= MAX_SIZE_OF_BYTE_ARRAYS: ");
}

TEST(trace, constructors_copy_and_move) {
   transaction_trace t;
   t.id = digest_of("a");
   t.block_num = 9;
   t.block_time = block_timestamp_type(11);
   action a({{name(1), name(2)}}, name(3), name(4), {'d'});

   const action_trace copied(t, a, name(8), true, 1, 0, 0);
   EXPECT_FALSE(copied.producer_block_id.has_value());
   EXPECT_EQ(copied.trx_id, t.id);
   EXPECT_EQ(copied.block_num, 9u);
   EXPECT_EQ(copied.block_time, block_timestamp_type(11));
   // a was passed as an lvalue, so its lists are copied and remain for the second construction
   // below.
   EXPECT_EQ(a.authorization.size(), 1u);
   EXPECT_TRUE(copied.context_free);

   t.producer_block_id = digest_of("p");
   const action_trace moved(t, std::move(a), name(8), false, 2, 1, 1);
   EXPECT_EQ(moved.producer_block_id, t.producer_block_id);
   EXPECT_EQ(moved.act.authorization.size(), 1u);
   EXPECT_EQ(a.account, name(3));  // NOLINT(bugprone-use-after-move): the names stay
   EXPECT_TRUE(a.authorization.empty());
   EXPECT_TRUE(a.data.empty());
   // Outcome fields start empty.
   EXPECT_FALSE(moved.receipt || moved.except || moved.error_code);
   EXPECT_EQ(moved.elapsed.count(), 0);
   EXPECT_TRUE(moved.console.empty() && moved.account_ram_deltas.empty() && moved.return_value.empty());
}

TEST(trace, receipt_header_reader) {
   // Status is one byte whatever its value; a value without a name is kept.
   const std::vector<char> bytes = value_test::unhex("07" "00010000" "8001");
   // The input has one status byte, four bytes for cpu_usage_us = 256 and two for net_usage_words
   // = 128, seven in total; length cuts it off inside the field under test.
   struct case_t {
      const char* label;
      size_t length;
      std::string failed_field;  // empty when it reads
   };
   // Length 3 leaves two of the four cpu bytes. Length 6 ends after 80, whose continuation bit
   // promises another byte.
   for (const auto& c : std::vector<case_t>{{"whole", 7, ""}, {"no status", 0, "status"},
                                            {"short cpu", 3, "cpu_usage_us"}, {"short net", 6, "net_usage_words"}}) {
      SCOPED_TRACE(c.label);
      // Pass 0 reads from a memory buffer and pass 1 from a standard stream; both must stop at the
      // same field.
      for (int stream = 0; stream < 2; ++stream) {
         transaction_receipt_header h;
         auto read = [&] {
            if (stream == 0) {
               jx::datastream<const char*> ds(bytes.data(), c.length);
               jx::raw::unpack(ds, h);
            } else {
               std::istringstream is(std::string(bytes.data(), c.length));
               jx::raw::unpack(is, h);
            }
         };
         if (c.failed_field.empty()) {
            read();
            EXPECT_EQ(static_cast<uint32_t>(h.status), 7u);
            EXPECT_EQ(h.cpu_usage_us, 256u);
            EXPECT_EQ(h.net_usage_words.value, 128u);
            EXPECT_EQ(jx::raw::pack(h), bytes);
         } else {
            const auto e = expect_throw<jx::out_of_range_exception>(read);
            ASSERT_TRUE(e);
            const auto t = value_test::trail(*e);
            // The trail runs from the innermost entry outwards, so the type is last and the field
            // just before it. Earlier entries are not compared.
            EXPECT_EQ(t[t.size() - 2], "Error unpacking field ${field}|" + c.failed_field);
            EXPECT_EQ(t.back(), "error unpacking ${type}|korvo::chain::transaction_receipt_header");
         }
      }
   }
}

// ---------------------------------------------------------------- dynamic values

TEST(trace, action_trace_keys) {
   transaction_trace t;
   action_trace at(t, action({}, name("token"), name("transfer"), {'\x01', '\xab'}), name("token"), false, 1, 0, 0);
   jx::variant v;
   jx::to_variant(at, v);
   // The thirteen keys here are present even when their value is empty or zero. The unset receipt,
   // producer_block_id, except and error_code are left out rather than written as null.
   EXPECT_EQ(keys_of(v), (std::vector<std::string>{"action_ordinal", "creator_action_ordinal",
                                                   "closest_unnotified_ancestor_action_ordinal", "receiver", "act",
                                                   "context_free", "elapsed", "console", "trx_id", "block_num",
                                                   "block_time", "account_ram_deltas", "return_value"}));
   EXPECT_EQ(v["act"]["data"].get_string(), "01ab");
   EXPECT_EQ(v["return_value"].get_string(), "");
   // A timestamp counts half-second slots from the start of 2000, so slot 0 is midnight and slot
   // 1, used below, is 500 ms later.
   EXPECT_EQ(v["block_time"].get_string(), "2000-01-01T00:00:00.000");
   EXPECT_TRUE(v["elapsed"].is_int64());
   EXPECT_TRUE(v["block_num"].is_uint64());

   at.receipt.emplace();
   // The map turns into a list of [account, sequence] pairs, hence the two indexes used to reach
   // alice.
   at.receipt->auth_sequence[name("alice")] = 4;
   at.producer_block_id = digest_of("p");
   at.except = jx::assert_exception(JX_LOG_MESSAGE(error, "x", ));
   at.error_code = 17;
   at.block_time = block_timestamp_type(1);
   // Inserted as bob, then alice, but the set is sorted by account, so alice comes out at index 0.
   at.account_ram_deltas.insert(account_delta(name("bob"), -5));
   at.account_ram_deltas.insert(account_delta(name("alice"), 5));
   jx::to_variant(at, v);
   EXPECT_EQ(keys_of(v).size(), 17u);
   EXPECT_EQ(keys_of(v)[3], "receipt");
   EXPECT_EQ(v["block_time"].get_string(), "2000-01-01T00:00:00.500");
   EXPECT_EQ(v["receipt"]["auth_sequence"][size_t(0)][size_t(0)].get_string(), "alice");
   EXPECT_EQ(v["account_ram_deltas"][size_t(0)]["account"].get_string(), "alice");
   EXPECT_EQ(v["account_ram_deltas"][size_t(1)]["delta"].as_int64(), -5);
   EXPECT_EQ(v["except"]["code"].as_int64(), 10);
   EXPECT_EQ(v["error_code"].as_uint64(), 17u);
}

TEST(trace, transaction_trace_keys) {
   transaction_trace t;
   jx::variant v;
   jx::to_variant(t, v);
   // Unlike the empty optionals, which are left out, the null failed_dtrx_trace pointer keeps its
   // key and is written as null.
   EXPECT_EQ(keys_of(v), (std::vector<std::string>{"id", "block_num", "block_time", "elapsed", "net_usage",
                                                   "scheduled", "action_traces", "failed_dtrx_trace"}));
   EXPECT_TRUE(v["failed_dtrx_trace"].is_null());
   EXPECT_EQ(v["elapsed"].as_int64(), 0);

   struct case_t {
      uint32_t status;
      std::string text;
   };
   // A status without a name, such as 7, is written as its decimal digits instead of failing.
   for (const auto& c : std::vector<case_t>{{0, "executed"}, {1, "soft_fail"}, {4, "expired"}, {7, "7"}}) {
      t.receipt = transaction_receipt_header(static_cast<transaction_receipt_header::status_enum>(c.status));
      jx::to_variant(t, v);
      EXPECT_EQ(v["receipt"]["status"].get_string(), c.text);
   }
   EXPECT_EQ(keys_of(v)[3], "receipt");

   transaction_trace_ptr null_ptr;
   // The old text shows that a null pointer really overwrites the target with null instead of
   // leaving it alone.
   jx::variant nv(std::string("keep"));
   jx::to_variant(null_ptr, nv);
   EXPECT_TRUE(nv.is_null());
}

TEST(trace, transaction_dynamic_value) {
   transaction trx;
   trx.expiration = jx::time_point_sec(946684800);
   trx.max_net_usage_words = 128;
   trx.actions.push_back(action({{name("alice"), name("active")}}, name("a"), name("b"), {}));
   // An extension becomes a two-element list: the numeric id, then its data as hex text.
   trx.transaction_extensions.push_back({0, {'\x0f'}});
   jx::variant v;
   jx::to_variant(trx, v);
   EXPECT_EQ(keys_of(v), (std::vector<std::string>{"expiration", "ref_block_num", "ref_block_prefix",
                                                   "max_net_usage_words", "max_cpu_usage_ms", "delay_sec",
                                                   "context_free_actions", "actions", "transaction_extensions"}));
   EXPECT_EQ(v["expiration"].get_string(), "2000-01-01T00:00:00");
   EXPECT_EQ(v["max_net_usage_words"].as_uint64(), 128u);
   EXPECT_EQ(keys_of(v["actions"][size_t(0)]), (std::vector<std::string>{"account", "name", "authorization", "data"}));
   EXPECT_EQ(v["actions"][size_t(0)]["data"].get_string(), "");
   EXPECT_EQ(v["transaction_extensions"][size_t(0)][size_t(0)].as_uint64(), 0u);
   EXPECT_EQ(v["transaction_extensions"][size_t(0)][size_t(1)].get_string(), "0f");
}

TEST(trace, list_limits_in_dynamic_values) {
   jx::variant keep(std::string("keep"));
   // 1048576 actions are exactly the limit and pass. The one added below is refused, and keep must
   // then still hold its old text.
   std::vector<action> actions(1024 * 1024);
   jx::variant ok;
   EXPECT_NO_THROW(jx::to_variant(actions, ok));
   EXPECT_EQ(ok.get_array().size(), actions.size());
   actions.emplace_back();
   // A plain list over the limit raises std::range_error, while the set of deltas below raises
   // jx::assert_exception.
   EXPECT_THROW(jx::to_variant(actions, keep), std::range_error);
   EXPECT_EQ(keep.get_string(), "keep");

   action_trace at;
   boost::container::flat_set<account_delta>::sequence_type seq;
   seq.reserve(1024 * 1024 + 1);
   // The upper bound is inclusive, so this makes 1048577 entries, one over the limit. Ascending
   // names meet the sorted and duplicate-free condition of ordered_unique_range, which lets
   // adopt_sequence take over the vector without sorting it.
   for (uint64_t i = 0; i <= 1024 * 1024; ++i) seq.emplace_back(name(i), 1);
   at.account_ram_deltas.adopt_sequence(boost::container::ordered_unique_range, std::move(seq));
   const auto e = expect_throw<jx::assert_exception>([&] { jx::to_variant(at, keep); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_format(*e), "s.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
   EXPECT_EQ(keep.get_string(), "keep");
}

}  // namespace
