// Contract code run end to end through the test chain, with the chain's own host functions,
// on the interpreter and the JIT:
// console output and its debug framing, notifications, the exit host function, failures
// recorded with the console text, and the system account's code forwarding rule.

#include "support/chain_fixture.hpp"
#include "support/exception_reading.hpp"
#include "support/log_capture.hpp"

#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace chain_test;

namespace {

using chain_t = test_chain;

const name alice = n("alice");
const name bob = n("bob");
const name korvo = n("korvo");
const name active = n("active");

/// The echo contract's action data: the account to notify, then the text it prints.
std::vector<char> echo_data(name notify, const std::string& text) {
   // The first eight bytes hold the account and the text follows without a terminator, so its
   // length comes from the data size: "world" gives 13 bytes.
   std::vector<char> data(8 + text.size());
   const uint64_t value = notify.to_uint64_t();
   std::memcpy(data.data(), &value, 8);  // little-endian, as the contract reads it
   std::memcpy(data.data() + 8, text.data(), text.size());
   return data;
}

// The tests run once per engine listed in the instantiation at the end; GetParam() picks the
// engine when SetUp builds the chain. A test may change features, code or the console switch
// freely, since gtest makes a new fixture object, and so a new chain, for the next one.
class ContractExecution : public ::testing::TestWithParam<wasm_interface::vm_type> {
 protected:
   void SetUp() override {
      chain = std::make_unique<chain_t>(GetParam());
      chain->activate_all_features();
      chain->console = true;  // contract console output is kept
      chain->create_account(alice);
      chain->create_account(bob);
      const auto echo = read_contract("echo.wasm");
      // Both accounts carry the same contract, so an action on alice that notifies bob runs the
      // code a second time with bob as receiver and yields a second action trace.
      chain->set_code(alice, echo);
      chain->set_code(bob, echo);
   }

   std::unique_ptr<chain_t> chain;
};

TEST_P(ContractExecution, contract_prints_notifies_and_exits) {
   const auto trace = chain->push_action(alice, n("hi"), {{alice, active}}, echo_data(bob, "world"));
   ASSERT_EQ(trace->action_traces.size(), 2u);
   EXPECT_EQ(trace->action_traces[0].console, "hello world");
   EXPECT_EQ(trace->action_traces[1].receiver, bob);
   // The notified run stops after its greeting, so "world" is absent. It still counts as a
   // success, because the trace has a receipt.
   EXPECT_EQ(trace->action_traces[1].console, "hello ");
   ASSERT_TRUE(trace->action_traces[1].receipt);
   EXPECT_EQ(trace->action_traces[1].receipt->code_sequence.value, 1u);  // the first receiver's
   EXPECT_EQ(chain->metadata(bob).recv_sequence, 1u);
}

TEST_P(ContractExecution, failing_contract_keeps_its_console_text) {
   try {
      chain->push_action(alice, n("hi"), {{alice, active}}, echo_data(name(), std::string(300, 'x')));
      FAIL() << "expected the assertion";
   } catch (const korvo_assert_message_exception& e) {
      // The console text travels in the last log entry of the exception; asking for at least two
      // entries keeps it apart from the first one.
      const auto f = formats(e);
      ASSERT_GE(f.size(), 2u);
      EXPECT_EQ(arg(e, f.size() - 1, "console"), "hello ");
   }
   // push_action threw and returned nothing, so the trace is read from the chain. A failed action
   // keeps its console text and an error code but gets no receipt.
   const auto& at = chain->last_trace->action_traces.at(0);
   EXPECT_EQ(at.console, "hello ");
   EXPECT_FALSE(at.receipt);
   ASSERT_TRUE(at.error_code);
}

TEST_P(ContractExecution, contract_requires_the_receivers_authority) {
   EXPECT_THROW(chain->push_action(alice, n("hi"), {{bob, active}}, echo_data(name(), "x")), missing_auth_exception);
}

TEST_P(ContractExecution, console_output_is_framed_in_the_debug_log) {
   brivon_test::log_capture log(jx::log_level::debug);
   chain->push_action(alice, n("hi"), {{alice, active}}, echo_data(name(), "world"));
   // The prefix starts with a newline and is used twice: the closing marker follows the printed
   // text directly, yet begins a line of its own.
   const std::string prefix = "\n[(alice,hi)->alice]";
   const std::string expected = prefix + ": CONSOLE OUTPUT BEGIN =====================\nhello world" + prefix +
                                ": CONSOLE OUTPUT END   =====================";
   bool found = false;
   for (const auto& m : log.messages())
      found = found || m.find(expected) != std::string::npos;
   EXPECT_TRUE(found);

   // With console output off nothing is kept or framed.
   chain->console = false;
   // A second capture keeps the framed text of the first push out of this search.
   brivon_test::log_capture quiet(jx::log_level::debug);
   chain->produce_block();
   const auto trace = chain->push_action(alice, n("hi"), {{alice, active}}, echo_data(name(), "world"));
   EXPECT_EQ(trace->action_traces.at(0).console, "");
   EXPECT_FALSE(quiet.contains("CONSOLE OUTPUT BEGIN"));
}

TEST_P(ContractExecution, system_setcode_reaches_the_system_contract_only_when_forwarded) {
   chain->set_code(korvo, read_contract("echo.wasm"));
   int handler_runs = 0;
   // The counter is captured by reference and goes from 0 to 1 to 2: the native handler runs in
   // both cases, and only the contract's run depends on the feature.
   chain->set_apply_handler(korvo, korvo, n("setcode"), [&](apply_context&) { ++handler_runs; });
   // SetUp switched on all features, so this one has to be removed to test the unforwarded case.
   chain->active_features.erase(builtin_protocol_feature_t::forward_setcode);
   auto trace = chain->push_action(korvo, n("setcode"), {{korvo, active}}, echo_data(name(), "code"));
   EXPECT_EQ(handler_runs, 1);
   EXPECT_EQ(trace->action_traces.at(0).console, "");

   chain->active_features.insert(builtin_protocol_feature_t::forward_setcode);
   chain->produce_block();
   trace = chain->push_action(korvo, n("setcode"), {{korvo, active}}, echo_data(name(), "code"));
   EXPECT_EQ(handler_runs, 2);
   EXPECT_EQ(trace->action_traces.at(0).console, "hello code");
}

INSTANTIATE_TEST_SUITE_P(engines, ContractExecution,
                         ::testing::Values(wasm_interface::vm_type::zul_vm, wasm_interface::vm_type::zul_vm_jit),
                         [](const auto& info) { return vm_type_name(info.param); });

}  // namespace
