// The host functions that read and change chain state, called on the running action's context
// inside real transactions of the test chain: action and transaction data, authorization
// queries, privileged settings, and producer and finalizer proposals.
#include "support/chain_fixture.hpp"
#include "support/key_fixtures.hpp"

#include <korvo/chain/webassembly/apply_context_host.hpp>
#include <korvo/chain/webassembly/producer_proposals.hpp>

#include <jx/crypto/bls_private_key.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using chain_test::n;

namespace {

using test_chain = chain_test::basic_test_chain<>;
using trx_type = transaction_metadata::trx_type;
using host_body = std::function<void(webassembly::apply_context_host&, apply_context&)>;

// Runs each test's host calls inside a real action. The constructor installs one handler for the
// tester account, run() stores the code to execute in body and pushes a transaction that triggers
// the handler, and the outcome comes back as a string. A failed EXPECT inside a body throws
// nothing: it is recorded with the test framework while run() still returns "<ok>".
class HostFunctions : public ::testing::Test {
 protected:
   HostFunctions() {
      chain.create_account(n("alice"));
      chain.create_account(n("tester"), true);
      // The handler looks up body when it is called, so one registration serves every run() of a
      // test. It captures this, which ties it to the fixture's lifetime.
      chain.set_apply_handler(n("tester"), n("tester"), n("go"), [this](apply_context& context) {
         webassembly::apply_context_host host(context);
         ran = true;
         body(host, context);
      });
   }

   /// Runs `f` as the handler of one action, in a transaction of the given kind; returns the
   /// first message of what it threw, or "<ok>".
   std::string run(host_body f, trx_type type = trx_type::input, std::vector<char> data = {},
                   std::vector<std::vector<char>> context_free_data = {}) {
      // body keeps the callable after run() returns, but the handler only uses it during a push.
      // That is why tests can capture their locals by reference.
      body = std::move(f);
      test_chain::push_options opts;
      opts.type = type;
      opts.context_free_data = std::move(context_free_data);
      std::vector<permission_level> auth;
      // A read-only transaction is sent without any authorization. The others carry alice's active
      // permission, on which the authorization tests below depend.
      if (type != trx_type::read_only) auth.push_back({n("alice"), n("active")});
      transaction trx = chain.make_transaction({action(auth, n("tester"), n("go"), std::move(data))});
      // Many runs push the same action with the same data. The growing offset, 60 seconds for the
      // first run, 61 for the next, keeps those transactions from being identical.
      trx.expiration = jx::time_point_sec(chain.block_time + jx::seconds(60 + pushed++));
      // Cleared for each run so that a value left by an earlier transaction cannot hide an action
      // that was never dispatched. It is checked only when the push returns normally, since a push
      // may also throw before reaching the handler.
      ran = false;
      try {
         chain.push_transaction(std::move(trx), std::move(opts));
         EXPECT_TRUE(ran) << "the action never reached its handler";
      } catch (const jx::exception& e) {
         // Set only on failure. After a run that returned "<ok>", it still holds the code of an
         // earlier one.
         last_code = e.code();
         // Returns the format string with its placeholders unfilled, which is why expected
         // messages contain text such as ${account}. An exception without log entries gives an
         // empty string, still distinct from "<ok>". Exceptions of other types are not caught
         // here.
         return e.get_log().empty() ? std::string() : e.get_log().at(0).get_format();
      }
      return "<ok>";
   }

   // Returns a reference to live chain state. Copy the value when it has to be compared after a
   // change, as consensus_parameters_reach_the_global_properties does.
   const chain_config_v1& config() const { return chain.get_global_properties().configuration; }

   test_chain chain;
   host_body body;
   int64_t pushed = 0;
   int64_t last_code = 0;
   bool ran = false;
};

// ---- action data, return value, authorization and system queries -----------------------------

TEST_F(HostFunctions, action_data_and_return_value) {
   const std::vector<char> data(10, '\x42');
   EXPECT_EQ(run(
                 [](auto& host, auto&) {
                    std::vector<char> buf(3, 0);
                    // An empty buffer asks for the size: 10 bytes of data give 10. A non-empty
                    // buffer gets as much as fits, and the result is the number of bytes copied,
                    // here 3.
                    EXPECT_EQ(host.read_action_data(std::span<char>()), 10);
                    EXPECT_EQ(host.read_action_data(std::span<char>(buf)), 3);
                    EXPECT_EQ(buf, std::vector<char>(3, '\x42'));
                    EXPECT_EQ(host.action_data_size(), 10);
                    EXPECT_EQ(host.current_receiver(), n("tester"));
                 },
                 trx_type::input, data),
             "<ok>");
   EXPECT_EQ(run([](auto& host, auto&) {
                std::vector<char> buf(4, 0);
                // With no action data the result is 0, even though the buffer has room for 4
                // bytes.
                EXPECT_EQ(host.read_action_data(std::span<char>(buf)), 0);
             }),
             "<ok>");

   const uint32_t limit = config().max_action_return_value_size;
   const std::vector<char> at_limit(limit, 'r'), over(limit + 1, 'r');
   EXPECT_EQ(run([&](auto& host, auto& ctx) {
                // The limit is inclusive: exactly limit bytes are stored, and one more is refused
                // in the next run.
                host.set_action_return_value(at_limit);
                EXPECT_EQ(ctx.action_return_value.size(), limit);
             }),
             "<ok>");
   EXPECT_EQ(run([&](auto& host, auto&) { host.set_action_return_value(over); }),
             "action return value size must be less or equal to ${s} bytes");
   EXPECT_EQ(last_code, action_return_value_exception::code_value);
   // The same oversized value is accepted in a read-only transaction, where this limit does not
   // apply.
   EXPECT_EQ(run([&](auto& host, auto& ctx) {
                host.set_action_return_value(over);
                EXPECT_EQ(ctx.action_return_value.size(), limit + 1);
             },
                 trx_type::read_only),
             "<ok>");
}

TEST_F(HostFunctions, authorization_queries) {
   EXPECT_EQ(run([](auto& host, auto&) {
                EXPECT_TRUE(host.has_auth(n("alice")));
                // What counts is the authorization declared on the action, which is alice's alone.
                // Being the receiver gives tester no authority here.
                EXPECT_FALSE(host.has_auth(n("tester")));
                host.require_auth(n("alice"));
                host.require_auth2(n("alice"), n("active"));
                EXPECT_TRUE(host.is_account(n("alice")));
                EXPECT_FALSE(host.is_account(n("nobody")));
             }),
             "<ok>");
   // The permission name is compared too: the action declares active, so asking for owner fails
   // although the account is the same.
   EXPECT_EQ(run([](auto& host, auto&) { host.require_auth2(n("alice"), n("owner")); }),
             "missing authority of ${account}/${permission}");
   EXPECT_EQ(run([](auto& host, auto&) { host.require_auth(n("tester")); }), "missing authority of ${account}");
}

// The record takes 43 bytes: byte 0 is the version, the code sequence starts at byte 1, the hash
// fills bytes 9 to 40, and two single-byte fields follow.
TEST_F(HostFunctions, code_hash_record) {
   const std::vector<char> code{'\0', 'a', 's', 'm'};
   chain.set_code(n("alice"), code);
   const jx::sha256 hash = jx::sha256::hash(code.data(), code.size());
   EXPECT_EQ(run([&](auto& host, auto&) {
                std::vector<char> short_buf(42, '\x5a');
                // One byte too short means nothing is written at all, unlike read_action_data,
                // which truncates. The result is still the size needed, so a caller can retry with
                // a larger buffer.
                EXPECT_EQ(host.get_code_hash(n("alice"), 7, std::span<char>(short_buf)), 43u);
                EXPECT_EQ(short_buf, std::vector<char>(42, '\x5a'));

                std::vector<char> buf(45, '\x5a');
                EXPECT_EQ(host.get_code_hash(n("alice"), 7, std::span<char>(buf)), 43u);
                // The version written is 0, although the call passed 7.
                EXPECT_EQ(buf[0], 0);
                EXPECT_EQ(buf[1], 1);  // code sequence 1, little-endian
                EXPECT_EQ(std::string(buf.data() + 9, 32), std::string(hash.data(), 32));
                EXPECT_EQ(buf[41], 0);
                EXPECT_EQ(buf[42], 0);
                // The first byte past the record keeps its fill value, so a larger buffer is left
                // alone beyond byte 42.
                EXPECT_EQ(buf[43], '\x5a');

                // An unknown account is no error here: the buffer is overwritten with a record
                // made up entirely of zeros.
                std::vector<char> none(43, '\x5a');
                EXPECT_EQ(host.get_code_hash(n("nobody"), 0, std::span<char>(none)), 43u);
                EXPECT_EQ(none, std::vector<char>(43, '\0'));
             }),
             "<ok>");
}

TEST_F(HostFunctions, time_block_and_features) {
   const jx::sha256 feature = jx::sha256::hash(std::string("feature"));
   chain.active_digests.insert(feature);
   EXPECT_EQ(run([&](auto& host, auto&) {
                EXPECT_EQ(host.current_time(), static_cast<uint64_t>(chain.block_time.time_since_epoch().count()));
                // The action runs in the block being built, one above the current head.
                EXPECT_EQ(host.get_block_num(), chain.head_num + 1);
                EXPECT_TRUE(host.is_feature_activated(&feature));
                const jx::sha256 other;
                EXPECT_FALSE(host.is_feature_activated(&other));
                // The action came directly from the transaction rather than from another contract,
                // so the sender is the empty name.
                EXPECT_EQ(host.get_sender(), name());
             }),
             "<ok>");
}

TEST_F(HostFunctions, account_times_and_permission_checks) {
   EXPECT_EQ(run([&](auto& host, auto&) {
                // The expected time goes through block_timestamp_type as well, because that type
                // holds block slots and may round a plain time point.
                EXPECT_EQ(host.get_account_creation_time(n("alice")),
                          jx::time_point(block_timestamp_type(chain.block_time)).time_since_epoch().count());
                EXPECT_GT(host.get_permission_last_used(n("alice"), n("active")), 0);
             }),
             "<ok>");
   EXPECT_EQ(run([](auto& host, auto&) { host.get_account_creation_time(n("nobody")); }),
             "account '${account}' does not exist");

   const auto key = *chain.keys_of(n("alice")).begin();
   // The same key is listed twice on purpose: duplicates are accepted and do not count as an
   // extra, unneeded key.
   const std::vector<char> keys = jx::raw::pack(std::vector<jx::crypto::public_key>{key, key});
   // Adds a key that alice's permission does not use. The check then returns false although the
   // right key is also there, so callers must provide no more keys than needed.
   const std::vector<char> stray = jx::raw::pack(std::vector<jx::crypto::public_key>{key, brivon_test::k1_key(9)});
   EXPECT_EQ(run([&](auto& host, auto&) {
                EXPECT_TRUE(host.check_permission_authorization(n("alice"), n("active"), keys, {}, 0));
                EXPECT_FALSE(host.check_permission_authorization(n("alice"), n("active"), {}, {}, 0));
                EXPECT_FALSE(host.check_permission_authorization(n("alice"), n("active"), stray, {}, 0));
                // The delay arrives unsigned but has to fit a signed 64-bit value. INT64_MAX is
                // the largest one accepted, and the run at the end of this test shows that one
                // more throws instead of returning false.
                EXPECT_TRUE(host.check_permission_authorization(n("alice"), n("active"), keys, {},
                                                                uint64_t(INT64_MAX)));

                // This transaction is only packed and queried, never pushed.
                const transaction trx = chain.make_transaction({action({{n("alice"), n("active")}}, n("tester"), n("x"), {})});
                const std::vector<char> packed = jx::raw::pack(trx);
                EXPECT_TRUE(host.check_transaction_authorization(packed, keys, {}));
                EXPECT_FALSE(host.check_transaction_authorization(packed, {}, {}));
             }),
             "<ok>");
   EXPECT_EQ(run([&](auto& host, auto&) {
                host.check_permission_authorization(n("alice"), n("active"), keys, {}, uint64_t(INT64_MAX) + 1);
             }),
             "provided delay is too large");
}

// ---- transaction data and sending ------------------------------------------------------------

TEST_F(HostFunctions, transaction_readers) {
   EXPECT_EQ(run(
                 [&](auto& host, auto& ctx) {
                    const transaction& trx = ctx.trx_context.packed_trx.get_transaction();
                    const int32_t size = host.transaction_size();
                    // The pushed transaction also carries three bytes of context-free data. The
                    // size matches the packed transaction alone, so those bytes are not included.
                    EXPECT_EQ(size, static_cast<int32_t>(jx::raw::pack_size(trx)));
                    EXPECT_EQ(host.read_transaction(std::span<char>()), size);
                    std::vector<char> four(4, 0);
                    // Expiration is the first field of a packed transaction and takes 4 bytes, so
                    // even this truncated read gives a complete value.
                    EXPECT_EQ(host.read_transaction(std::span<char>(four)), 4);
                    uint32_t expiration = 0;
                    std::memcpy(&expiration, four.data(), 4);
                    EXPECT_EQ(expiration, trx.expiration.sec_since_epoch());
                    std::vector<char> big(static_cast<size_t>(size) + 10, 0);
                    // A buffer with 10 spare bytes still reports the transaction's size, not the
                    // buffer's.
                    EXPECT_EQ(host.read_transaction(std::span<char>(big)), size);
                    EXPECT_EQ(host.expiration(), static_cast<int32_t>(trx.expiration.sec_since_epoch()));
                    EXPECT_EQ(host.tapos_block_num(), trx.ref_block_num);
                    // The prefix is an unsigned 32-bit value returned through a signed type, so
                    // large prefixes appear negative; the cast gives the expected value the same
                    // form.
                    EXPECT_EQ(host.tapos_block_prefix(), static_cast<int32_t>(trx.ref_block_prefix));
                 },
                 trx_type::input, {}, {{'a', 'b', 'c'}}),
             "<ok>");
}

TEST_F(HostFunctions, tapos_block_number_is_unsigned) {
   // 65535 is the largest 16-bit value. Were the block number widened as a signed 16-bit integer,
   // the result would be -1.
   chain.set_head(65535);
   EXPECT_EQ(run([](auto& host, auto&) { EXPECT_EQ(host.tapos_block_num(), 65535); }), "<ok>");
}

TEST_F(HostFunctions, inline_size_limit_is_tested_on_the_packed_bytes) {
   const uint32_t limit = config().max_inline_action_size;
   std::vector<char> packed = jx::raw::pack(action({{n("tester"), n("active")}}, n("tester"), n("noop"), {}));
   // Zero bytes pad a small valid action to the wanted size, so the two buffers differ in length
   // only and the outcome depends on nothing else.
   std::vector<char> at_limit = packed;
   at_limit.resize(limit, '\0');
   std::vector<char> below = packed;
   below.resize(limit - 1, '\0');
   // The limit is exclusive: a packed size equal to it is already refused, and limit - 1 is the
   // largest that passes.
   EXPECT_EQ(run([&](auto& host, auto&) { host.send_inline(at_limit); }), "inline action too big");
   EXPECT_EQ(last_code, inline_action_too_big::code_value);
   EXPECT_EQ(run([&](auto& host, auto&) { host.send_context_free_inline(at_limit); }), "inline action too big");
   // One byte less passes the size test; the action then decodes from the start and queues.
   EXPECT_EQ(run([&](auto& host, auto& ctx) {
                host.send_inline(below);
                EXPECT_EQ(ctx.inline_actions.size(), 1u);
             }),
             "<ok>");
}

// ---- privileged settings ------------------------------------------------------------------------

TEST_F(HostFunctions, privileged_flag_keeps_other_bits) {
   // 6 is binary 110, with the lowest bit clear. Granting the privilege must give 7 and revoking
   // it must give 6 again; code that assigned the whole field would lose the two upper bits.
   chain.state->modify(chain.metadata(n("alice")), [](account_metadata_object& m) { m.flags = 6; });
   EXPECT_EQ(run([](auto& host, auto&) {
                EXPECT_FALSE(host.is_privileged(n("alice")));
                host.set_privileged(n("alice"), true);
                EXPECT_TRUE(host.is_privileged(n("alice")));
             }),
             "<ok>");
   EXPECT_EQ(chain.metadata(n("alice")).flags, 7u);
   EXPECT_EQ(run([](auto& host, auto&) { host.set_privileged(n("alice"), false); }), "<ok>");
   EXPECT_EQ(chain.metadata(n("alice")).flags, 6u);
   // An unknown account throws rather than counting as unprivileged. The message is left open.
   EXPECT_NE(run([](auto& host, auto&) { host.is_privileged(n("nobody")); }), "<ok>");
}

TEST_F(HostFunctions, resource_limits_and_ram_checks) {
   chain.create_account(n("bob"), false, 10000);
   EXPECT_EQ(run([](auto& host, auto& ctx) {
                host.set_resource_limits(n("alice"), 8192, -1, -1);  // from unlimited: lower
                host.set_resource_limits(n("bob"), 8192, 5, 6);      // from 10000: lower
                // Lowering a RAM limit puts the account on the list of those whose usage must be
                // checked. -1 means unlimited, so going from -1 to 8192 is a reduction.
                EXPECT_TRUE(ctx.trx_context.ram_checked_accounts.contains(n("alice")));
                EXPECT_TRUE(ctx.trx_context.ram_checked_accounts.contains(n("bob")));
                int64_t ram = 0, net = 0, cpu = 0;
                // The new limits are already visible within the action that set them.
                host.get_resource_limits(n("bob"), &ram, &net, &cpu);
                EXPECT_EQ(ram, 8192);
                EXPECT_EQ(net, 5);
                EXPECT_EQ(cpu, 6);
             }),
             "<ok>");
   chain.produce_block();
   EXPECT_EQ(run([](auto& host, auto& ctx) {
                host.set_resource_limits(n("bob"), 9000, -1, -1);  // raised
                host.set_resource_limits(n("alice"), -1, -1, -1);  // unlimited
                // Both accounts start this run at 8192. Going to 9000 or to -1 gives more room, so
                // neither needs a check. A comparison that took -1 as a plain number would wrongly
                // see alice's change as a reduction.
                EXPECT_FALSE(ctx.trx_context.ram_checked_accounts.contains(n("alice")));
                EXPECT_FALSE(ctx.trx_context.ram_checked_accounts.contains(n("bob")));
             }),
             "<ok>");
   // RAM and net are both out of range, and the message names RAM, so that value is tested first.
   EXPECT_EQ(run([](auto& host, auto&) { host.set_resource_limits(n("alice"), -2, -2, -1); }),
             "invalid value for ram resource limit expected [-1,INT64_MAX]");
   EXPECT_EQ(last_code, wasm_execution_error::code_value);
}

TEST_F(HostFunctions, consensus_parameters_reach_the_global_properties) {
   const chain_config_v1 before = config();
   EXPECT_EQ(run([](auto& host, auto&) {
                std::vector<char> v0(68);
                EXPECT_EQ(host.get_blockchain_parameters_packed(std::span<char>(v0)), 68u);
                uint32_t delay = 0;
                // Offset 56 of the 68-byte form holds max_transaction_delay, as the expected value
                // below confirms. memcpy avoids a misaligned read from the byte buffer.
                std::memcpy(&delay, v0.data() + 56, 4);
                ++delay;
                std::memcpy(v0.data() + 56, &delay, 4);
                host.set_blockchain_parameters_packed(v0);
                // ids 1 and 7 through the selection form
                const std::vector<char> entries{0x02, 0x01, char(0xe8), 0x03, 0x00, 0x00, 0x07, 0x40, 0x42, 0x0f, 0x00};
                // The entries are a count of 2, then an id and a little-endian 4-byte value each:
                // e8 03 00 00 is 1000 for id 1, and 40 42 0f 00 is 1000000 for id 7. Ids not
                // listed keep their values, so the delay written just before survives.
                host.set_parameters_packed(entries);
             }),
             "<ok>");
   chain_config_v1 expected = before;
   expected.max_transaction_delay += 1;
   expected.target_block_net_usage_pct = 1000;
   expected.max_block_cpu_usage = 1000000;
   EXPECT_EQ(config(), expected);

   // A short buffer fails and changes nothing.
   EXPECT_NE(run([](auto& host, auto&) { host.set_blockchain_parameters_packed(std::vector<char>(67)); }), "<ok>");
   EXPECT_EQ(config(), expected);

   EXPECT_EQ(run([](auto& host, auto&) {
                std::vector<char> out(13);
                // The request is a count of 2 followed by ids 15 and 0. The reply repeats the
                // count and gives each id with its value in the order asked, so id 15 comes first.
                // Its 13 bytes are the count, two ids and 10 bytes of values.
                EXPECT_EQ(host.get_parameters_packed(std::vector<char>{0x02, 0x0f, 0x00}, std::span<char>(out)), 13u);
                EXPECT_EQ(out[0], 2);
                EXPECT_EQ(out[1], 15);
             }),
             "<ok>");
}

TEST_F(HostFunctions, wasm_parameters) {
   EXPECT_EQ(run([](auto& host, auto&) {
                std::vector<char> short_buf(47, '\x5a');
                // The record is a 4-byte version plus 44 bytes of settings. A buffer of 47 is left
                // untouched, and the needed size is returned.
                EXPECT_EQ(host.get_wasm_parameters_packed(std::span<char>(short_buf), 0), 48u);
                EXPECT_EQ(short_buf, std::vector<char>(47, '\x5a'));
                std::vector<char> buf(48, '\x5a');
                // Asking for the highest possible version still gives version 0, as the four zero
                // bytes show.
                EXPECT_EQ(host.get_wasm_parameters_packed(std::span<char>(buf), 4294967295u), 48u);
                EXPECT_EQ(std::string(buf.data(), 4), std::string(4, '\0'));
                // Raise the page limit and write it back with trailing bytes.
                uint32_t pages = 0;
                // Skips the 4-byte version and nine 4-byte fields to reach max_pages at byte 40.
                std::memcpy(&pages, buf.data() + 4 + 9 * 4, 4);
                ++pages;
                std::memcpy(buf.data() + 4 + 9 * 4, &pages, 4);
                // Makes the input 49 bytes long. The setter reads what it needs and accepts the
                // extra byte.
                buf.push_back('\x01');
                host.set_wasm_parameters_packed(buf);
             }),
             "<ok>");
   EXPECT_EQ(chain.get_global_properties().wasm_configuration.max_pages, default_wasm_configuration.max_pages + 1);
   EXPECT_EQ(run([](auto& host, auto&) {
                std::vector<char> buf(48, '\0');
                buf[0] = 1;
                host.set_wasm_parameters_packed(buf);
             }),
             "set_wasm_parameters_packed: Unknown version: ${version}");
   // Three bytes cannot even hold the version, so reading the input fails.
   EXPECT_NE(run([](auto& host, auto&) { host.set_wasm_parameters_packed(std::vector<char>(3)); }), "<ok>");
}

TEST_F(HostFunctions, state_changes_are_refused_in_read_only_transactions) {
   const jx::sha256 digest = jx::sha256::hash(std::string("feature"));
   // A single byte is no valid input for the functions that unpack it, just as -5 is no valid
   // resource limit. Getting the read-only message anyway shows that this refusal comes before
   // decoding and range checks.
   const std::vector<char> junk{'\x01'};
   // Pairs a call with the name that must open its error message. The expected text is built from
   // function, so the spelling has to match exactly.
   struct refusal_case {
      const char* function;
      host_body call;
   };
   const std::vector<refusal_case> cases = {
       {"set_privileged", [](auto& h, auto&) { h.set_privileged(n("alice"), true); }},
       {"set_resource_limits", [](auto& h, auto&) { h.set_resource_limits(n("alice"), -5, -5, -5); }},
       {"set_blockchain_parameters_packed", [&](auto& h, auto&) { h.set_blockchain_parameters_packed(junk); }},
       {"set_parameters_packed", [&](auto& h, auto&) { h.set_parameters_packed(junk); }},
       {"set_wasm_parameters_packed", [&](auto& h, auto&) { h.set_wasm_parameters_packed(junk); }},
       {"preactivate_feature", [&](auto& h, auto&) { h.preactivate_feature(&digest); }},
       {"set_proposed_producers", [&](auto& h, auto&) { h.set_proposed_producers(junk); }},
       {"set_proposed_producers_ex", [&](auto& h, auto&) { h.set_proposed_producers_ex(7, junk); }},
       {"set_finalizers", [&](auto& h, auto&) { h.set_finalizers(7, junk); }},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.function);
      EXPECT_EQ(run(tc.call, trx_type::read_only), std::string(tc.function) + " not allowed in a readonly transaction");
      EXPECT_EQ(last_code, wasm_execution_error::code_value);
   }
   // The refused preactivation must leave no trace in the controller either.
   EXPECT_FALSE(chain.active_digests.contains(digest));
   // Reads work there.
   EXPECT_EQ(run([](auto& h, auto&) { EXPECT_FALSE(h.is_privileged(n("alice"))); }, trx_type::read_only), "<ok>");
}

TEST_F(HostFunctions, preactivation_goes_to_the_controller) {
   // The fixture, and with it the chain, is new for each test, so the digest can only be present
   // through the call below.
   const jx::sha256 digest = jx::sha256::hash(std::string("feature"));
   EXPECT_EQ(run([&](auto& h, auto&) { h.preactivate_feature(&digest); }), "<ok>");
   EXPECT_TRUE(chain.active_digests.contains(digest));
}

// ---- producer and finalizer proposals -----------------------------------------------------------

TEST_F(HostFunctions, producer_proposals_reach_the_transaction) {
   const auto key_a = chain_test::account_key(n("alice")).get_public_key();
   const auto key_t = chain_test::account_key(n("tester")).get_public_key();
   const std::vector<legacy::producer_key> list{{n("alice"), key_a}, {n("tester"), key_t}};
   const std::vector<char> legacy_bytes = jx::raw::pack(list);
   // Each legacy entry of a name and one key becomes an authority with threshold 1 and that key at
   // weight 1, so the key alone is enough to sign.
   const std::vector<producer_authority> expected{
       {n("alice"), block_signing_authority_v0{1, {{key_a, 1}}}},
       {n("tester"), block_signing_authority_v0{1, {{key_t, 1}}}}};
   EXPECT_EQ(run([&](auto& h, auto& ctx) {
                // 4294967295 is the largest unsigned 32-bit value, returned here in a signed
                // 64-bit result. It signals acceptance and must not be confused with -1, the
                // answer for the empty schedule below.
                EXPECT_EQ(h.set_proposed_producers(legacy_bytes), 4294967295LL);
                EXPECT_EQ(ctx.trx_context.block_context.proposed_schedule.producers, expected);
                // Format 0 takes the same legacy bytes as set_proposed_producers, while format 1
                // takes packed authorities. From 2 on the format is unknown.
                EXPECT_EQ(h.set_proposed_producers_ex(0, legacy_bytes), 4294967295LL);
                EXPECT_EQ(h.set_proposed_producers_ex(1, jx::raw::pack(expected)), 4294967295LL);
             }),
             "<ok>");
   EXPECT_EQ(run([&](auto& h, auto&) { h.set_proposed_producers_ex(2, legacy_bytes); }),
             "Producer schedule is in an unknown format!");

   // An empty schedule reaches the controller until it is disallowed.
   const std::vector<char> empty_list{0};
   // The single zero byte is a packed list with a count of 0. Without the feature the call returns
   // -1 instead of throwing.
   EXPECT_EQ(run([&](auto& h, auto&) { EXPECT_EQ(h.set_proposed_producers(empty_list), -1); }), "<ok>");
   chain.active_features.insert(builtin_protocol_feature_t::disallow_empty_producer_schedule);
   EXPECT_EQ(run([&](auto& h, auto&) { h.set_proposed_producers(empty_list); }), "Producer schedule cannot be empty");

   // The key is valid and only the account is missing, so the failure can come from nothing but
   // the account check.
   const std::vector<char> unknown = jx::raw::pack(std::vector<legacy::producer_key>{{n("nobody"), key_a}});
   EXPECT_EQ(run([&](auto& h, auto&) { h.set_proposed_producers(unknown); }),
             "producer schedule includes a nonexisting account");
}

TEST_F(HostFunctions, finalizer_proposal_keeps_the_last_one) {
   // Packs a policy of count finalizers with weight 1 each, using freshly generated keys, so the
   // bytes differ from run to run.
   auto policy_bytes = [](uint64_t threshold, size_t count) {
      webassembly::finalizer_policy p{threshold, {}};
      for (size_t i = 0; i < count; ++i) {
         const std::vector<char> packed = jx::raw::pack(jx::crypto::blslib::bls_private_key::generate().get_public_key());
         // The first byte of the packed key is left out, and packing the policy writes a length of
         // its own in front of these bytes.
         p.finalizers.push_back({"f" + std::to_string(i), 1, std::vector<char>(packed.begin() + 1, packed.end())});
      }
      return jx::raw::pack(p);
   };
   // Threshold 2 of total weight 3, then 3 of 4. Both numbers differ between the policies, so the
   // checks below can tell which one was kept.
   const auto first = policy_bytes(2, 3), second = policy_bytes(3, 4);
   EXPECT_EQ(run([&](auto& h, auto& ctx) {
                h.set_finalizers(0, first);
                h.set_finalizers(0, second);
                const auto& proposed = ctx.trx_context.block_context;
                // Guards the dereference that follows. A failure here leaves only this lambda, and
                // run() still returns "<ok>", but the test is marked as failed.
                ASSERT_TRUE(proposed.proposed_finalizer_policy_block_num.has_value());
                EXPECT_EQ(*proposed.proposed_finalizer_policy_block_num, chain.head_num + 1);
                EXPECT_EQ(proposed.proposed_finalizer_policy.generation, 0u);
                EXPECT_EQ(proposed.proposed_finalizer_policy.threshold, 3u);
                EXPECT_EQ(proposed.proposed_finalizer_policy.finalizers.size(), 4u);
             }),
             "<ok>");
   EXPECT_EQ(run([&](auto& h, auto&) { h.set_finalizers(1, first); }), "Finalizer policy is in an unknown format!");
}

TEST_F(HostFunctions, active_producers_are_copied_as_bytes) {
   for (uint64_t i = 0; i < 21; ++i)
      chain.producers.producers.push_back({name(0x1000 + i), block_signing_authority_v0{1, {}}});
   EXPECT_EQ(run([](auto& h, auto&) {
                std::vector<name> none;
                // 21 names of 8 bytes make 168. An empty buffer asks for this size, as with
                // read_action_data.
                EXPECT_EQ(h.get_active_producers(std::span<name>(none)), 168);
                std::vector<name> buf(21);
                // The length counts bytes: 13 of them are one name and five bytes of the next.
                EXPECT_EQ(h.get_active_producers(std::span<name>(buf.data(), 13)), 13);
                EXPECT_EQ(buf[0], name(0x1000));
                // In little-endian order the five copied bytes of 0x1001 are 01 10 00 00 00. The
                // three bytes not copied are zero anyway, so the value looks complete, while the
                // third name stays empty.
                EXPECT_EQ(buf[1].to_uint64_t(), 0x1001u);
                EXPECT_EQ(buf[2], name());
             }),
             "<ok>");
}

}  // namespace
