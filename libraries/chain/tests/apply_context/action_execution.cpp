// Running actions through the test chain with native handlers: receipts, sequences and
// digests, notifications and inline actions with their ordinals, the inline depth limit,
// failures recorded in the trace, the RAM restriction and read-only transactions.

#include "support/chain_fixture.hpp"
#include "support/exception_reading.hpp"

#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace chain_test;

namespace {

const name alice = n("alice");
const name bob = n("bob");
const name carol = n("carol");
const name active = n("active");
const name owner = n("owner");

// Hashes the buffer's bytes and nothing else, so the result can be compared directly with a digest
// the chain made from the same packed object.
jx::sha256 hash_of(const std::vector<char>& bytes) { return jx::sha256::hash(bytes.data(), bytes.size()); }

// GoogleTest builds a new fixture for each test, so sequences, handlers, features and `runs` start
// afresh every time and no test depends on another having run before it.
class ActionExecution : public ::testing::Test {
 protected:
   void SetUp() override {
      // With every feature on from the start, a test that needs the behaviour without one erases
      // it from `active_features`, as the digest and RAM tests below do.
      chain.activate_all_features();
      chain.create_account(alice);
      chain.create_account(bob);
      chain.create_account(carol);
      for (name a : {alice, bob, carol})
         chain.grant_code_permission(a);
   }

   /// Every run of a handler, as "receiver:account::action".
   execution_controller::apply_handler recording(std::function<void(apply_context&)> then = {}) {
      // Takes `then` by value, because the returned handler outlives this call, and `this` by
      // pointer, so the handler must not outlive the fixture. The run is noted before `then` is
      // called, which means a handler that throws would still appear in `runs`. The check on
      // `then` is needed because calling an empty std::function throws std::bad_function_call.
      return [this, then](apply_context& c) {
         runs.push_back(c.receiver.to_string() + ":" + c.act->account.to_string() + "::" + c.act->name.to_string());
         if (then)
            then(c);
      };
   }

   test_chain chain;
   std::vector<std::string> runs;
};

// No handler is registered for "nothing", so whatever the trace shows here comes from the
// execution path itself and not from a contract.
TEST_F(ActionExecution, action_without_handler_or_code_gets_a_receipt_and_advances_sequences) {
   // Kept as a number and compared relatively, since the setup may already have moved the global
   // counter. The per-account counters of a fresh alice can be compared with fixed values instead.
   const uint64_t global_before = chain.get_dynamic_global_properties().global_action_sequence;
   const auto trace = chain.push_action(alice, n("nothing"), {{alice, active}}, {1, 2, 3});
   ASSERT_EQ(trace->action_traces.size(), 1u);
   const auto& at = trace->action_traces[0];
   ASSERT_TRUE(at.receipt);
   EXPECT_EQ(at.receipt->receiver, alice);
   // The receipt carries the counter after its increment. If the counter stood at 10, the receipt
   // says 11 and the stored property says 11 as well.
   EXPECT_EQ(at.receipt->global_sequence, global_before + 1);
   EXPECT_EQ(at.receipt->recv_sequence, 1u);
   EXPECT_EQ(at.receipt->auth_sequence.at(alice), 1u);
   EXPECT_EQ(chain.get_dynamic_global_properties().global_action_sequence, global_before + 1);
   EXPECT_EQ(chain.metadata(alice).recv_sequence, 1u);
   EXPECT_EQ(chain.metadata(alice).auth_sequence, 1u);
   // Ordinals count from 1, which leaves 0 free to mean that no other action created this one.
   EXPECT_EQ(at.action_ordinal.value, 1u);
   EXPECT_EQ(at.creator_action_ordinal.value, 0u);
   EXPECT_FALSE(at.except);
}

TEST_F(ActionExecution, act_digest_is_the_hash_of_the_packed_action_before_return_values) {
   // Without this feature the return value still reaches the trace, but the digest must not depend
   // on it. The expected hash below is therefore built from the packed action alone.
   chain.active_features.erase(builtin_protocol_feature_t::action_return_value);
   chain.set_apply_handler(alice, alice, n("ret"), [](apply_context& c) { c.action_return_value = {9, 9}; });
   const action a({{alice, active}}, alice, n("ret"), {7, 7, 7});
   const auto trace = chain.push_transaction(chain.make_transaction({a}));
   const auto& r = *trace->action_traces[0].receipt;
   EXPECT_EQ(r.act_digest, hash_of(jx::raw::pack(a)));
   EXPECT_EQ(trace->action_traces[0].return_value, (std::vector<char>{9, 9}));
}

// Pushes the same action twice with different return values, so a difference between the two
// digests can come from nothing but the value. It then rebuilds the second digest by hand to pin
// down the exact layout.
TEST_F(ActionExecution, act_digest_covers_the_return_value_once_active) {
   std::vector<char> value{1};
   // Captures `value` by reference: the assignment between the two pushes changes what the handler
   // returns without registering it again.
   chain.set_apply_handler(alice, alice, n("ret"), [&](apply_context& c) { c.action_return_value = value; });
   const action a({{alice, active}}, alice, n("ret"), {7});
   const auto first = chain.push_transaction(chain.make_transaction({a}));
   value = {2};
   chain.produce_block();  // another id for the same action
   const auto second = chain.push_transaction(chain.make_transaction({a}));
   const auto d1 = first->action_traces[0].receipt->act_digest;
   const auto d2 = second->action_traces[0].receipt->act_digest;
   EXPECT_NE(d1, d2);

   // SHA-256(SHA-256(account, name, authorizations) ‖ SHA-256(packed data ‖ packed value))
   jx::sha256::encoder base;
   // The order of packing is part of the digest. Swapping two fields, or moving the data into this
   // first hash, would give another result even though the same bytes were covered.
   jx::raw::pack(base, a.account);
   jx::raw::pack(base, a.name);
   jx::raw::pack(base, a.authorization);
   jx::sha256::encoder data;
   jx::raw::pack(data, a.data);
   // {2} is what the handler returned in the second run, so the hash built here belongs to d2 and
   // would not match d1.
   jx::raw::pack(data, std::vector<char>{2});
   const auto b = base.result();
   const auto dh = data.result();
   jx::sha256::encoder outer;
   // The two inner hashes are written as raw 32-byte blocks, one directly after the other, with
   // the action's base first and the data second.
   outer.write(b.data(), 32);
   outer.write(dh.data(), 32);
   EXPECT_EQ(d2, outer.result());
}

// One push fills both lists by default, and each list digests the same receipt in a different way.
// The last part shows that the push option decides which lists exist at all.
TEST_F(ActionExecution, receipt_digests_go_to_the_lists_that_exist) {
   const auto trace = chain.push_action(alice, n("x"), {{alice, active}}, {});
   const auto& r = *trace->action_traces[0].receipt;
   ASSERT_TRUE(chain.last_digests);
   ASSERT_TRUE(chain.last_digests->legacy_digests);
   ASSERT_TRUE(chain.last_digests->tolvane_digests);
   ASSERT_EQ(chain.last_digests->legacy_digests->size(), 1u);
   // The legacy digest is one flat hash over the whole packed receipt.
   EXPECT_EQ(chain.last_digests->legacy_digests->front(), hash_of(jx::raw::pack(r)));

   // The other digest is nested. The global, authorization, code and ABI sequences are hashed on
   // their own first, and only that hash enters the outer one, behind the receiver, its sequence,
   // the action's account and name, and the action digest.
   jx::sha256::encoder rest;
   jx::raw::pack(rest, r.global_sequence);
   jx::raw::pack(rest, r.auth_sequence);
   jx::raw::pack(rest, r.code_sequence);
   jx::raw::pack(rest, r.abi_sequence);
   const auto rest_hash = rest.result();
   jx::sha256::encoder t;
   jx::raw::pack(t, r.receiver);
   jx::raw::pack(t, r.recv_sequence);
   // This is the account of the action, while the receiver was packed above. Both are alice here
   // because the action runs on its own account; for a notified account the two would differ.
   jx::raw::pack(t, alice);
   jx::raw::pack(t, n("x"));
   jx::raw::pack(t, r.act_digest);
   t.write(rest_hash.data(), 32);
   EXPECT_EQ(chain.last_digests->tolvane_digests->front(), t.result());

   // A list that was not asked for is absent, not empty, so the test checks the optional itself
   // and does not look at a size.
   test_chain::push_options legacy_only;
   legacy_only.digests = action_digests_t::store_which_t::legacy;
   chain.push_action(alice, n("y"), {{alice, active}}, {}, legacy_only);
   EXPECT_TRUE(chain.last_digests->legacy_digests);
   EXPECT_FALSE(chain.last_digests->tolvane_digests);
}

TEST_F(ActionExecution, repeated_actor_advances_its_auth_sequence_once_per_authorization) {
   // Two permissions of one actor count as two authorizations. The receipt's map has a single
   // entry for alice, which goes from 0 to 1 to 2 and keeps the last value.
   const auto trace = chain.push_action(alice, n("x"), {{alice, active}, {alice, owner}}, {});
   const auto& r = *trace->action_traces[0].receipt;
   ASSERT_EQ(r.auth_sequence.size(), 1u);
   EXPECT_EQ(r.auth_sequence.at(alice), 2u);
   EXPECT_EQ(chain.metadata(alice).auth_sequence, 2u);
}

// alice runs as ordinal 1 and notifies bob, who becomes ordinal 2. bob notifies carol in turn, who
// becomes ordinal 3. The two extra requests in alice's handler add nothing, which is why the trace
// ends with three entries.
TEST_F(ActionExecution, notifications_run_in_order_with_their_ordinals_and_senders) {
   std::vector<name> senders;
   chain.set_apply_handler(alice, alice, n("go"), recording([&](apply_context& c) {
      senders.push_back(c.get_sender());
      c.require_recipient(bob);
      c.require_recipient(bob);    // already notified
      c.require_recipient(alice);  // the first receiver
   }));
   chain.set_apply_handler(bob, alice, n("go"), recording([&](apply_context& c) {
      senders.push_back(c.get_sender());
      // The first receiver counts as a recipient too, although nobody notified it. That is also
      // why alice's request to notify herself has no effect.
      EXPECT_TRUE(c.has_recipient(alice));
      c.require_recipient(carol);
   }));
   chain.set_apply_handler(carol, alice, n("go"), recording([&](apply_context& c) {
      senders.push_back(c.get_sender());
   }));
   const auto trace = chain.push_action(alice, n("go"), {{alice, active}}, {});
   EXPECT_EQ(runs, (std::vector<std::string>{"alice:alice::go", "bob:alice::go", "carol:alice::go"}));
   // The sender is the account whose run scheduled the current one: an empty name for the action
   // of the transaction, alice for bob's run, and bob, not alice, for carol's.
   EXPECT_EQ(senders, (std::vector<name>{name(), alice, bob}));
   ASSERT_EQ(trace->action_traces.size(), 3u);
   const auto& tb = trace->action_traces[1];
   const auto& tc = trace->action_traces[2];
   EXPECT_EQ(tb.receiver, bob);
   EXPECT_EQ(tb.creator_action_ordinal.value, 1u);
   EXPECT_EQ(tb.closest_unnotified_ancestor_action_ordinal.value, 1u);
   EXPECT_EQ(tc.receiver, carol);
   // The two ordinals part ways here. carol was created by bob's run, ordinal 2, but that run was
   // itself a notification, so the closest ancestor that was not notified is alice's, ordinal 1.
   EXPECT_EQ(tc.creator_action_ordinal.value, 2u);
   EXPECT_EQ(tc.closest_unnotified_ancestor_action_ordinal.value, 1u);
   // A notified account sees the original action: the receiver changes from run to run, the
   // action's account stays alice.
   EXPECT_EQ(tc.act.account, alice);
   for (const auto& t : trace->action_traces) {
      ASSERT_TRUE(t.receipt);
      EXPECT_EQ(t.receipt->receiver, t.receiver);
   }
   // Each of the three runs takes its own global sequence in running order, so carol's lies two
   // above alice's.
   EXPECT_EQ(trace->action_traces[0].receipt->global_sequence + 2, tc.receipt->global_sequence);
}

// alice schedules bob (2), carol (3) and the context-free action (4) during her own run. The
// inline actions of bob (5) and carol (6) are added when their notifications run. All
// notifications finish first, then the context-free action, then the ordinary inline actions.
TEST_F(ActionExecution, context_free_inline_actions_run_before_inline_actions) {
   chain.set_apply_handler(alice, alice, n("go"), recording([&](apply_context& c) {
      c.require_recipient(bob);
      c.require_recipient(carol);
      // The authorization list is left empty, as it is for the other context-free action in this
      // file.
      c.execute_context_free_inline(action({}, carol, n("cfa"), {}));
   }));
   chain.set_apply_handler(bob, alice, n("go"), recording([&](apply_context& c) {
      c.execute_inline(action({{bob, active}}, bob, n("frombob"), {}));
   }));
   chain.set_apply_handler(carol, alice, n("go"), recording([&](apply_context& c) {
      c.execute_inline(action({{carol, active}}, carol, n("fromcarol"), {}));
   }));
   chain.set_apply_handler(carol, carol, n("cfa"), recording());
   chain.set_apply_handler(bob, bob, n("frombob"), recording([](apply_context& c) {
      // The sender of an inline action is the account that sent it, even if it did so while being
      // notified about somebody else's action. The depth is 1, because alice's action and its
      // notifications all run at depth 0.
      EXPECT_EQ(c.get_sender(), bob);
      EXPECT_EQ(c.recurse_depth, 1u);
   }));
   chain.set_apply_handler(carol, carol, n("fromcarol"), recording());
   const auto trace = chain.push_action(alice, n("go"), {{alice, active}}, {});
   EXPECT_EQ(runs, (std::vector<std::string>{"alice:alice::go", "bob:alice::go", "carol:alice::go",
                                             "carol:carol::cfa", "bob:bob::frombob", "carol:carol::fromcarol"}));
   // Ordinals follow the order of scheduling, not of running.
   ASSERT_EQ(trace->action_traces.size(), 6u);
   EXPECT_EQ(trace->action_traces[3].act.name, n("cfa"));
   EXPECT_TRUE(trace->action_traces[3].context_free);
   EXPECT_EQ(trace->action_traces[4].act.name, n("frombob"));
   // The creator is bob's run, ordinal 2. As that run was a notification, the closest unnotified
   // ancestor is alice's run, ordinal 1.
   EXPECT_EQ(trace->action_traces[4].creator_action_ordinal.value, 2u);
   EXPECT_EQ(trace->action_traces[4].closest_unnotified_ancestor_action_ordinal.value, 1u);
}

// Runs the same handlers twice with different stopping points. With a limit of 4 the first push
// visits depths 0 to 4 and sends from 0 to 3, which passes. The second also sends from depth 4 and
// must fail.
TEST_F(ActionExecution, inline_depth_is_limited_after_all_receivers_ran) {
   const uint16_t max_depth = chain.get_global_properties().configuration.max_inline_action_depth;
   // The comments and the reasoning below count on this default. The assertion stops the test
   // early if the configured limit is another one.
   ASSERT_EQ(max_depth, 4);
   uint32_t deepest = 0;
   bool notified_ran_at_limit = false;
   // Sends itself again until `stop_at`, and at every level notifies bob.
   uint32_t stop_at = max_depth;
   // `stop_at` is read through a reference on every run, so raising it later changes the recursion
   // without a new handler.
   chain.set_apply_handler(alice, alice, n("deeper"), [&](apply_context& c) {
      deepest = std::max(deepest, c.recurse_depth);
      c.require_recipient(bob);
      if (c.recurse_depth < stop_at)
         c.execute_inline(action({{alice, active}}, alice, n("deeper"), {}));
   });
   chain.set_apply_handler(bob, alice, n("deeper"), [&](apply_context& c) {
      // Records that bob was notified at the deepest permitted level, which tells a check made
      // after the notifications from one made before them.
      if (c.recurse_depth == max_depth)
         notified_ran_at_limit = true;
   });
   // Depth max - 1 may still dispatch; depth max holds nothing queued.
   chain.push_action(alice, n("deeper"), {{alice, active}}, {});
   EXPECT_EQ(deepest, max_depth);
   EXPECT_TRUE(notified_ran_at_limit);

   stop_at = max_depth + 1;
   // The first push left the flag true, so it has to be cleared for the second push to prove
   // anything.
   notified_ran_at_limit = false;
   // A new block gives the otherwise identical transaction another id.
   chain.produce_block();
   try {
      chain.push_action(alice, n("deeper"), {{alice, active}}, {});
      FAIL() << "expected the depth limit";
   } catch (const transaction_exception& e) {
      EXPECT_EQ(formats(e).at(0), "max inline action depth per transaction reached");
   }
   EXPECT_TRUE(notified_ran_at_limit);  // the check comes after the notifications
}

// Follows one failure to the three places where it shows: the exception that reaches the caller,
// the trace of the failed action, and the state, which must be as it was before.
TEST_F(ActionExecution, handler_failure_is_decorated_and_recorded_in_the_trace) {
   chain.set_apply_handler(alice, alice, n("fail"), [](apply_context& c) {
      // Text that is pending when the handler throws must not get lost. It turns up as an argument
      // of the exception and again as the trace's console.
      c.pending_console_output = "said so far";
      JX_THROW_EXCEPTION(action_validate_exception, "no good", );
   });
   try {
      chain.push_action(alice, n("fail"), {{alice, active}}, {});
      FAIL() << "expected the handler's exception";
   } catch (const action_validate_exception& e) {
      // Entry 0 is the handler's own message and entry 1 is the line that the execution path
      // appended on the way out.
      const auto f = formats(e);
      ASSERT_EQ(f.size(), 2u);
      EXPECT_EQ(f[1], "${receiver} <= ${account}::${action} pending console output: ${console}");
      EXPECT_EQ(arg(e, 1, "console"), "said so far");
      EXPECT_EQ(arg(e, 1, "receiver"), "alice");
      EXPECT_EQ(arg(e, 1, "action"), "fail");
   }
   // The push threw and returned no trace, so the trace is read from the chain. A failed action
   // has an exception and an error code in place of a receipt.
   const auto& at = chain.last_trace->action_traces.at(0);
   EXPECT_FALSE(at.receipt);
   ASSERT_TRUE(at.except);
   EXPECT_EQ(at.except->code(), action_validate_exception::code_value);
   ASSERT_TRUE(at.error_code);
   // The number is larger than a signed 64-bit integer can hold, hence the unsigned suffix.
   EXPECT_EQ(*at.error_code, 10000000000000000000ULL);
   EXPECT_EQ(at.console, "said so far");
   // Nothing of the failed transaction stays.
   EXPECT_EQ(chain.metadata(alice).recv_sequence, 0u);
}

TEST_F(ActionExecution, standard_exception_from_a_handler_becomes_a_wrapper) {
   chain.set_apply_handler(alice, alice, n("fail"), [](apply_context&) { throw std::runtime_error("boom"); });
   try {
      chain.push_action(alice, n("fail"), {{alice, active}}, {});
      FAIL() << "expected a wrapped exception";
   } catch (const jx::std_exception_wrapper& e) {
      // A standard exception has no log entries to append to, so its text and the receiver line
      // share entry 0 of the wrapper. A chain exception, as in the test above, keeps its own
      // message there and gets the receiver line as entry 1.
      EXPECT_EQ(formats(e).at(0), "${what}: ${receiver} <= ${account}::${action} pending console output: ${console}");
   }
   const auto& at = chain.last_trace->action_traces.at(0);
   ASSERT_TRUE(at.except);
   EXPECT_FALSE(at.error_code);  // not a chain exception
}

// alice and bob authorize the action in every case and carol does not. The payer, the running
// account, its privilege and the feature then decide whether raising the payer's RAM by 10 is
// refused.
TEST_F(ActionExecution, unprivileged_receiver_may_not_raise_another_accounts_ram) {
   struct ram_case {
      const char* what;
      // The account whose usage goes up by 10. In the notification case it is bob: his
      // authorization helps when alice is the receiver, but not when the notified carol makes the
      // charge.
      name payer;
      bool notify;
      bool privileged;
      bool restriction_active;
      const char* message;  // null when the action passes
   };
   const std::vector<ram_case> cases{
       {"own RAM", alice, false, false, true, nullptr},
       {"authorizer's RAM", bob, false, false, true, nullptr},
       {"stranger's RAM", carol, false, false, true,
        "unprivileged contract cannot increase RAM usage of another account that has not authorized the action: "
        "${account}"},
       {"privileged receiver", carol, false, true, true, nullptr},
       {"before the restriction", carol, false, false, false, nullptr},
       {"in a notification", bob, true, false, true,
        "unprivileged contract cannot increase RAM usage of another account within a notify context: ${account}"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // All cases share one chain, so the feature has to be set or erased each time. Otherwise a
      // case would inherit the setting of the one before.
      if (c.restriction_active)
         chain.active_features.insert(builtin_protocol_feature_t::ram_restrictions);
      else
         chain.active_features.erase(builtin_protocol_feature_t::ram_restrictions);
      // Either account may be the one that charges, depending on `notify`, so both get the flag.
      // Writing false matters as well, since it undoes an earlier privileged case.
      chain.state->modify(chain.metadata(alice), [&](account_metadata_object& m) { m.set_privileged(c.privileged); });
      chain.state->modify(chain.metadata(carol), [&](account_metadata_object& m) { m.set_privileged(c.privileged); });
      // The handlers refer to the case of the current loop pass, so those of the previous pass are
      // dropped before new ones are registered.
      chain.handlers.clear();
      chain.set_apply_handler(alice, alice, n("ram"), [&](apply_context& ctx) {
         if (c.notify)
            ctx.require_recipient(carol);
         else
            ctx.account_ram_deltas.emplace(c.payer, 10);
      });
      // Runs only if alice's handler notifies carol. Its deltas are bob +10 and alice -10, and the
      // refusal must come from the increase alone.
      chain.set_apply_handler(carol, alice, n("ram"), [&](apply_context& ctx) {
         ctx.account_ram_deltas.emplace(c.payer, 10);
         ctx.account_ram_deltas.emplace(alice, -10);  // freeing is always allowed
      });
      const action a({{alice, active}, {bob, active}}, alice, n("ram"), {});
      // Every case pushes the same action, so each needs a new block to get a transaction id of
      // its own.
      chain.produce_block();
      if (c.message == nullptr) {
         EXPECT_NO_THROW(chain.push_transaction(chain.make_transaction({a})));
      } else {
         try {
            chain.push_transaction(chain.make_transaction({a}));
            ADD_FAILURE() << "expected the RAM restriction";
         } catch (const unauthorized_ram_usage_increase& e) {
            EXPECT_EQ(formats(e).at(0), c.message);
         }
      }
   }
}

// The actions still run and still get receipts, but the sequences in them stay 0 and the stored
// counters do not move.
TEST_F(ActionExecution, read_only_transaction_advances_no_sequence_and_writes_nothing) {
   chain.set_apply_handler(alice, alice, n("look"), [](apply_context& c) {
      // Inline actions of a read-only transaction are queued without an authorization check.
      c.execute_inline(action({{bob, active}}, bob, n("peek"), {}));
   });
   const auto global_before = chain.get_dynamic_global_properties().global_action_sequence;
   // Compared after the push along with the counters, so a change of the state's revision would be
   // noticed even if every counter had kept its value.
   const auto revision_before = chain.state->revision();
   test_chain::push_options ro;
   ro.type = transaction_metadata::trx_type::read_only;
   // Pushed without any authorization, which leaves the inline action's bob as the one actor whose
   // sequence could have moved.
   const auto trace = chain.push_action(alice, n("look"), {}, {}, ro);
   ASSERT_EQ(trace->action_traces.size(), 2u);
   for (const auto& at : trace->action_traces) {
      ASSERT_TRUE(at.receipt);
      EXPECT_EQ(at.receipt->global_sequence, 0u);
      EXPECT_EQ(at.receipt->recv_sequence, 0u);
   }
   // The inline action's authorizer keeps its sequence: no write in a read-only transaction.
   EXPECT_EQ(trace->action_traces[1].receipt->auth_sequence.at(bob), 0u);
   EXPECT_EQ(chain.metadata(bob).auth_sequence, 0u);
   EXPECT_EQ(chain.metadata(alice).recv_sequence, 0u);
   EXPECT_EQ(chain.get_dynamic_global_properties().global_action_sequence, global_before);
   EXPECT_EQ(chain.state->revision(), revision_before);
}

// Skipping the checks leaves out the handler of a context-free action but not its trace or
// receipt. The second half pushes the same actions with the checks on, to show that the handler
// does run then.
TEST_F(ActionExecution, context_free_action_is_not_run_when_checks_are_skipped) {
   chain.set_apply_handler(carol, carol, n("cfa"), recording());
   transaction trx = chain.make_transaction({action({{alice, active}}, alice, n("x"), {})});
   trx.context_free_actions.push_back(action({}, carol, n("cfa"), {}));
   chain.skip_trx = true;
   const auto trace = chain.push_transaction(trx);
   EXPECT_TRUE(runs.empty());
   ASSERT_EQ(trace->action_traces.size(), 2u);
   // The context-free action comes first in the trace, although it was added to the transaction
   // after the ordinary one.
   EXPECT_TRUE(trace->action_traces[0].context_free);
   EXPECT_TRUE(trace->action_traces[0].receipt);

   chain.skip_trx = false;
   chain.produce_block();
   // Built anew after the block was produced, so that it does not repeat the first transaction.
   // The context-free actions are copied by hand because make_transaction is given the ordinary
   // ones alone.
   transaction again = chain.make_transaction(trx.actions);
   again.context_free_actions = trx.context_free_actions;
   chain.push_transaction(again);
   // alice's "x" has no handler in this test, so the single entry can only come from carol's
   // context-free action in the second push.
   EXPECT_EQ(runs, (std::vector<std::string>{"carol:carol::cfa"}));
}

TEST_F(ActionExecution, lists_are_consulted_only_while_speculating_with_enforcement) {
   chain.set_apply_handler(alice, alice, n("x"), recording());
   chain.contract_blacklist.insert(alice);
   // alice is already on the blacklist at this point, yet the push must pass, because the list is
   // not consulted while the chain is not speculating.
   chain.speculative = false;
   EXPECT_NO_THROW(chain.push_action(alice, n("x"), {{alice, active}}, {}));
   chain.speculative = true;
   chain.produce_block();
   EXPECT_THROW(chain.push_action(alice, n("x"), {{alice, active}}, {}), contract_blacklist_exception);
   // Emptying the contract list first makes sure that the next refusal comes from the action list,
   // which holds pairs of account and action name.
   chain.contract_blacklist.clear();
   chain.action_blacklist.insert({alice, n("x")});
   chain.produce_block();
   EXPECT_THROW(chain.push_action(alice, n("x"), {{alice, active}}, {}), action_blacklist_exception);
}

}  // namespace
