// Authorization assertions, inline and context-free inline actions with their checks (the
// send-to-self cases while producing and while applying), and the action queries.

#include "support/chain_fixture.hpp"
#include "support/exception_reading.hpp"

#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace chain_test;

namespace {

using chain_t = test_chain;

const name alice = n("alice");
const name bob = n("bob");
const name active = n("active");
const name owner = n("owner");

// Unlike the fixture for deferred transactions, this one grants no code permission. A contract
// therefore cannot use even its own account's authority in an inline action, unless a test grants
// it or a rule lets the action through.
class InlineActions : public ::testing::Test {
 protected:
   void SetUp() override {
      chain.activate_all_features();
      chain.create_account(alice);
      chain.create_account(bob);
   }

   /// Runs `body` as alice's handler of alice::go, declared with `auths`.
   void run(std::vector<permission_level> auths, std::function<void(apply_context&)> body,
            chain_t::push_options opts = {}) {
      // Replaces alice's handler for go on each call. Handlers that a test sets for other
      // receivers or actions stay in place between calls.
      chain.set_apply_handler(alice, alice, n("go"), std::move(body));
      chain.produce_block();
      chain.push_action(alice, n("go"), std::move(auths), {}, std::move(opts));
   }

   chain_t chain;
};

// The check with a permission compares against the levels the action declares, one by one. The
// action declares alice@active, so alice@owner counts as missing, although the check by account
// alone succeeds.
TEST_F(InlineActions, require_authorization_matches_actor_and_permission) {
   run({{alice, active}}, [](apply_context& c) {
      EXPECT_NO_THROW(c.require_authorization(alice));
      EXPECT_NO_THROW(c.require_authorization(alice, active));
      EXPECT_TRUE(c.has_authorization(alice));
      EXPECT_FALSE(c.has_authorization(bob));
      try {
         c.require_authorization(alice, owner);
         ADD_FAILURE();
      } catch (const missing_auth_exception& e) {
         EXPECT_EQ(formats(e).at(0), "missing authority of ${account}/${permission}");
         EXPECT_EQ(arg(e, 0, "permission"), "owner");
      }
      try {
         c.require_authorization(bob);
         ADD_FAILURE();
      } catch (const missing_auth_exception& e) {
         EXPECT_EQ(formats(e).at(0), "missing authority of ${account}");
      }
   });
   // An action without authorizations (a context-free one) fails every requirement.
   transaction trx = chain.make_transaction({action({{alice, active}}, alice, n("x"), {})});
   trx.context_free_actions.push_back(action({}, bob, n("free"), {}));
   // The expectations sit inside the handler and would be skipped without notice if it were not
   // called. The flag makes that case fail.
   bool ran = false;
   chain.set_apply_handler(bob, bob, n("free"), [&](apply_context& c) {
      ran = true;
      EXPECT_THROW(c.require_authorization(bob), missing_auth_exception);
      EXPECT_FALSE(c.has_authorization(bob));
   });
   chain.push_transaction(trx);
   EXPECT_TRUE(ran);
}

// Each case has one defect. A refused inline action must leave no sign in the transaction: no new
// action trace and nothing in either queue.
TEST_F(InlineActions, inline_checks_come_before_anything_is_scheduled) {
   struct inline_case {
      const char* what;
      action a;
      bool context_free;
      const char* message;
   };
   const name ghost = n("ghost");
   // The first three go through the ordinary call and the last two through the context-free one.
   // The final case uses an authorization that is valid in itself, so the refusal concerns its
   // presence and not its content.
   const std::vector<inline_case> cases{
       {"missing code account", action({}, ghost, n("x"), {}), false,
        "inline action's code account ${account} does not exist"},
       {"missing actor", action({{ghost, active}}, alice, n("x"), {}), false,
        "inline action's authorizing actor ${account} does not exist"},
       {"missing permission", action({{alice, n("nope")}}, alice, n("x"), {}), false,
        "inline action's authorizations include a non-existent permission: ${permission}"},
       {"context-free, missing account", action({}, ghost, n("x"), {}), true,
        "inline action's code account ${account} does not exist"},
       {"context-free with authorization", action({{alice, active}}, alice, n("x"), {}), true,
        "context-free actions cannot have authorizations"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      size_t traces_before = 0, traces_after = 0;
      // The error is caught where the context is still alive, so that the queues and the trace
      // count can be read, and is then thrown again. The outer expectation thus also checks that
      // the refusal fails the whole transaction.
      EXPECT_THROW(run({{alice, active}},
                       [&](apply_context& ctx) {
                          traces_before = ctx.trx_context.trace->action_traces.size();
                          try {
                             action copy = c.a;
                             if (c.context_free)
                                ctx.execute_context_free_inline(std::move(copy));
                             else
                                ctx.execute_inline(std::move(copy));
                          } catch (const action_validate_exception& e) {
                             EXPECT_EQ(formats(e).at(0), c.message);
                             traces_after = ctx.trx_context.trace->action_traces.size();
                             EXPECT_TRUE(ctx.inline_actions.empty());
                             EXPECT_TRUE(ctx.cfa_inline_actions.empty());
                             throw;
                          }
                       }),
                   action_validate_exception);
      // traces_after is set in the catch block, so the comparison covers the path on which the
      // call was refused.
      EXPECT_EQ(traces_before, traces_after);
   }
}

// Three things decide the outcome: whether the sender is the first receiver, whether the node is
// producing, and whether restrict_action_to_self is active. The test changes them in turn, and
// self_runs counts the inline actions that were really executed.
TEST_F(InlineActions, send_to_self_while_producing_and_while_applying) {
   // Neither account lets its contract act with its own authority (no korvo.code), so only
   // inherited authorizations or the applying-side tolerance let these actions through.
   int self_runs = 0;
   chain.set_apply_handler(alice, alice, n("self"), [&](apply_context&) { ++self_runs; });
   chain.set_apply_handler(bob, bob, n("self"), [&](apply_context&) { ++self_runs; });
   auto first_receiver_sends = [](apply_context& c) { c.execute_inline(action({{alice, active}}, alice, n("self"), {})); };
   // The same lambda serves as alice's handler and as bob's. As alice it notifies bob; as bob, now
   // a notified receiver, it sends an action to itself with bob's authority.
   auto notified_sends = [](apply_context& c) {
      if (c.receiver == alice)
         c.require_recipient(bob);
      else
         c.execute_inline(action({{bob, active}}, bob, n("self"), {}));
   };
   chain.set_apply_handler(bob, alice, n("go"), notified_sends);

   chain.active_features.erase(builtin_protocol_feature_t::restrict_action_to_self);
   chain.speculative = true;
   // The first receiver's matching authorization is inherited.
   EXPECT_NO_THROW(run({{alice, active}}, first_receiver_sends));
   // alice is the first receiver and the action declares alice@active. The inline action asks for
   // that same level and is accepted without any code permission.
   EXPECT_EQ(self_runs, 1);
   // A notified receiver inherits nothing: producing refuses it subjectively.
   try {
      // The action does declare bob@active, yet this does not help. The declared levels are not
      // passed on to a receiver that was merely notified.
      run({{alice, active}, {bob, active}}, notified_sends);
      ADD_FAILURE();
   } catch (const subjective_block_production_exception& e) {
      const auto f = formats(e);
      // The first message states the refusal, and at least one more from the underlying error must
      // follow. The size is asserted first because f[0] is read next.
      ASSERT_GE(f.size(), 2u);
      EXPECT_EQ(f[0], "Authorization failure with inline action sent to self");
   }
   // Applying a received block tolerates it.
   chain.speculative = false;
   EXPECT_NO_THROW(run({{alice, active}, {bob, active}}, notified_sends));
   // The count goes from 1 to 2: the run refused while producing executed nothing, and the run
   // applied from a block executed bob's action once.
   EXPECT_EQ(self_runs, 2);

   // Once the restriction is active the authorization manager's error passes in both cases.
   chain.active_features.insert(builtin_protocol_feature_t::restrict_action_to_self);
   EXPECT_THROW(run({{alice, active}, {bob, active}}, notified_sends), unsatisfied_authorization);
   chain.speculative = true;
   // This is the very run that succeeded at the start of the test. With the restriction active, a
   // first receiver no longer inherits the declared level either.
   EXPECT_THROW(run({{alice, active}}, first_receiver_sends), unsatisfied_authorization);
}

// Sends one and the same action, which uses bob's authority without his consent, under changing
// conditions. It is refused by default, so each success is due to the condition just set.
TEST_F(InlineActions, unchecked_inline_actions) {
   int runs = 0;
   chain.set_apply_handler(bob, bob, n("pay"), [&](apply_context&) { ++runs; });
   auto sends = [](apply_context& c) { c.execute_inline(action({{bob, active}}, bob, n("pay"), {})); };

   // An unprivileged receiver may not use bob's authority.
   EXPECT_THROW(run({{alice, active}}, sends), unsatisfied_authorization);
   // A dry run checks without failing.
   chain_t::push_options dry;
   dry.type = transaction_metadata::trx_type::dry_run;
   EXPECT_NO_THROW(run({{alice, active}}, sends, dry));
   // Skipped authorization checks and privileged receivers queue it unchecked.
   chain.skip_auth = true;
   EXPECT_NO_THROW(run({{alice, active}}, sends));
   // Checks are switched on again before alice becomes privileged. Otherwise the next success
   // would not show which of the two let the action through.
   chain.skip_auth = false;
   chain.state->modify(chain.metadata(alice), [](account_metadata_object& m) { m.set_privileged(true); });
   EXPECT_NO_THROW(run({{alice, active}}, sends));
   // Three of the four runs so far executed bob's action: the dry run, the one with checks skipped
   // and the privileged one. The first run was refused before it got that far.
   EXPECT_EQ(runs, 3);
   // The actor lists still apply while producing.
   chain.actor_blacklist.insert(bob);
   // alice is still privileged here, so the refusal shows that privilege lifts the authority check
   // but not the actor blacklist.
   EXPECT_THROW(run({{alice, active}}, sends), actor_blacklist_exception);
}

// The transaction holds one ordinary and one context-free action, so index 0 exists for both types
// and index 1 for neither. Type 1 selects the ordinary actions and type 0 the context-free ones.
TEST_F(InlineActions, queries_of_the_transaction) {
   const action first({{alice, active}}, alice, n("go"), {1, 2, 3});
   transaction trx = chain.make_transaction({first});
   trx.context_free_actions.push_back(action({}, bob, n("free"), {}));
   chain_t::push_options opts;
   opts.context_free_data = {std::vector<char>(10, 'x')};
   bool ran = false;
   chain.set_apply_handler(alice, alice, n("go"), [&](apply_context& c) {
      ran = true;
      const auto packed = jx::raw::pack(first);
      // A null buffer of size 0 asks for the size alone, so a caller can allocate and then call
      // again.
      const int32_t size = c.get_action(1, 0, nullptr, 0);
      EXPECT_EQ(size, static_cast<int32_t>(packed.size()));
      std::vector<char> buffer(packed.size() - 1, 0);
      EXPECT_EQ(c.get_action(1, 0, buffer.data(), buffer.size()), size);
      EXPECT_EQ(buffer, std::vector<char>(packed.size() - 1, 0));  // too short: nothing written
      buffer.resize(packed.size());
      EXPECT_EQ(c.get_action(1, 0, buffer.data(), buffer.size()), size);
      EXPECT_EQ(buffer, packed);
      EXPECT_EQ(c.get_action(1, 1, buffer.data(), buffer.size()), -1);
      EXPECT_GT(c.get_action(0, 0, nullptr, 0), 0);
      EXPECT_EQ(c.get_action(0, 1, nullptr, 0), -1);
      try {
         // An unknown type is an error, while an index past the end of a known type gives -1.
         c.get_action(2, 0, nullptr, 0);
         ADD_FAILURE();
      } catch (const action_not_found_exception& e) {
         EXPECT_EQ(formats(e).at(0), "action is not found");
      }

      char small[3] = {};
      // Context-free data behaves differently from an action when the buffer is short: it copies
      // what fits and returns the number copied, 3 of the 10 bytes. The full size 10 comes back
      // only when the buffer size is 0, and a missing index gives -1.
      EXPECT_EQ(c.get_context_free_data(0, small, sizeof(small)), 3);
      EXPECT_EQ(std::string(small, 3), "xxx");
      EXPECT_EQ(c.get_context_free_data(0, nullptr, 0), 10);
      EXPECT_EQ(c.get_context_free_data(1, small, sizeof(small)), -1);
   });
   chain.push_transaction(trx, opts);
   EXPECT_TRUE(ran);
}

TEST_F(InlineActions, queries_of_accounts_code_and_producers) {
   chain.create_account(n("korvo.abc"));
   chain.create_account(n("korvo.a.b"));
   chain.set_code(bob, read_contract("minimal.wasm"));
   // bob is listed before alice, which is not alphabetical order. The query must return the
   // schedule's own order.
   chain.producers.producers = {producer_authority{bob, {}}, producer_authority{alice, {}}};
   run({{alice, active}}, [&](apply_context& c) {
      EXPECT_TRUE(c.is_account(bob));
      EXPECT_FALSE(c.is_account(n("ghost")));
      // The outputs start with values that no call here should return, so a field left unwritten
      // shows up.
      uint64_t seq = 99;
      jx::sha256 hash = jx::sha256::hash(std::string("x"));
      uint8_t type = 9, version = 9;
      c.get_code_hash(alice, seq, hash, type, version);
      EXPECT_EQ(seq, 0u);
      EXPECT_EQ(hash, jx::sha256());
      c.get_code_hash(bob, seq, hash, type, version);
      EXPECT_EQ(seq, 1u);
      EXPECT_EQ(hash, chain.metadata(bob).code_hash);
      EXPECT_NE(hash, jx::sha256());
      // An unknown account gives the same zeros as an account without code. The variables still
      // hold bob's values from the call before, so this also checks that the outputs are
      // overwritten.
      c.get_code_hash(n("ghost"), seq, hash, type, version);
      EXPECT_EQ(seq, 0u);
      EXPECT_EQ(hash, jx::sha256());
      EXPECT_EQ(c.get_active_producers(), (std::vector<name>{bob, alice}));
   });

   // Account with code but no more code: its sequence stays, the hash reads as zero.
   chain.state->modify(chain.metadata(bob), [](account_metadata_object& m) { m.code_hash = jx::sha256(); });
   // The hash was cleared directly in the state, which leaves the count of code changes at 1. A
   // zero hash therefore does not imply a zero sequence.
   run({{alice, active}}, [&](apply_context& c) {
      uint64_t seq = 0;
      jx::sha256 hash;
      uint8_t type = 9, version = 9;
      c.get_code_hash(bob, seq, hash, type, version);
      EXPECT_EQ(seq, 1u);
      EXPECT_EQ(type, 0);
   });
}

// Two questions are tested side by side: whether the receiver is whitelisted and whether the
// compiler is used. They differ in the read-only case, where a plain account that is not
// whitelisted still gets it.
TEST_F(InlineActions, choice_of_the_optimizing_compiler) {
   struct oc_case {
      const char* what;
      name receiver;
      bool listed;  // the node lists the receiver's suffix
      transaction_metadata::trx_type type;
      bool whitelisted;
      bool use;
   };
   const name abc = n("korvo.abc"), ab = n("korvo.a.b");
   chain.create_account(abc);
   chain.create_account(ab);
   using tt = transaction_metadata::trx_type;
   // The prefix of a name ends at its last dot. korvo.abc has the prefix korvo and qualifies
   // unlisted, while korvo.a.b has the prefix korvo.a and qualifies only when the node lists its
   // suffix, b.
   const std::vector<oc_case> cases{
       {"system prefix", abc, false, tt::input, true, true},
       {"longer prefix, not listed", ab, false, tt::input, false, false},
       {"longer prefix, listed", ab, true, tt::input, true, true},
       {"plain account", alice, false, tt::input, false, false},
       {"read-only", alice, false, tt::read_only, false, true},
   };
   // On a producing node explicit billing makes no choice of its own (that is below), so the
   // rows bill explicitly and no pause of the machine counts against a transaction's limit.
   chain.producer_node = true;
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // The list belongs to the chain that all cases share, so a suffix from an earlier case has
      // to go before the next one.
      chain.oc_whitelist_suffixes.clear();
      if (c.listed)
         chain.oc_whitelist_suffixes.insert(c.receiver == ab ? n("b") : c.receiver);
      bool ran = false;
      chain.set_apply_handler(c.receiver, c.receiver, n("q"), [&](apply_context& ctx) {
         ran = true;
         EXPECT_EQ(ctx.is_zul_vm_oc_whitelisted(), c.whitelisted);
         EXPECT_EQ(ctx.should_use_zul_vm_oc(), c.use);
      });
      chain_t::push_options opts;
      opts.type = c.type;
      chain.produce_block();
      std::vector<permission_level> auths;
      // A read-only transaction is pushed without authorizations; the other types need the
      // receiver's own.
      if (c.type != tt::read_only) {
         chain.grant_code_permission(c.receiver);
         auths = {{c.receiver, active}};
      }
      chain.push_action(c.receiver, n("q"), auths, {}, opts);
      EXPECT_TRUE(ran);
   }

   // A received block's transaction (explicitly billed) on a node that does not produce.
   bool ran = false;
   chain.set_apply_handler(alice, alice, n("q"), [&](apply_context& ctx) {
      ran = true;
      // The handler runs twice, once for each setting of producer_node. The receiver is not
      // whitelisted and the type is ordinary input, so explicit billing is what decides: the
      // compiler is used on the node that does not produce and not on the one that does.
      EXPECT_EQ(ctx.should_use_zul_vm_oc(), !chain.producer_node);
   });
   chain_t::push_options billed;
   billed.billed_cpu_time_us = 200;
   chain.producer_node = false;
   chain.produce_block();
   chain.push_action(alice, n("q"), {{alice, active}}, {}, billed);
   chain.producer_node = true;
   chain.produce_block();
   chain.push_action(alice, n("q"), {{alice, active}}, {}, billed);
   EXPECT_TRUE(ran);
}

}  // namespace
