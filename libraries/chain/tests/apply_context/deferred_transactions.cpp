// Deferred transactions sent by a running action: the stored row with its identity and
// generation context, RAM billed by hand-computed sizes, replacement under both rules, the
// payer and authorization rules, and cancellation.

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
const name carol = n("carol");
const name active = n("active");

// Each test works through run(), which executes a lambda as alice's contract, and then inspects
// the stored row, the RAM counters or the exception.
class DeferredTransactions : public ::testing::Test {
 protected:
   void SetUp() override {
      // The order matters: all features are switched on first, then the two that disable deferred
      // transactions are taken out again. With stage 1 left active, scheduling would quietly do
      // nothing, as the last test shows.
      chain.activate_all_features();
      chain.active_features.erase(builtin_protocol_feature_t::disable_deferred_trxs_stage_1);
      chain.active_features.erase(builtin_protocol_feature_t::disable_deferred_trxs_stage_2);
      // The code permission lets each contract use its own account's authority in the transactions
      // it sends. The test of self-directed actions uses a further account that does not get it.
      for (name a : {alice, bob, carol}) {
         chain.create_account(a);
         chain.grant_code_permission(a);
      }
   }

   /// One action of alice's, authorized by alice@active, with no data: 34 packed bytes.
   static transaction deferred(name actor = alice) {
      // The size is 8 bytes of account, 8 of action name, 1 + 16 for one permission level and 1
      // for the empty data, 34 in all. The header fields keep their defaults, so what a stored
      // copy holds in them was put there by the scheduling call.
      transaction t;
      t.actions.push_back(action({{actor, active}}, actor, n("later"), {}));
      return t;
   }

   /// Runs `body` as alice's handler of alice::go, declared with `auths`.
   transaction_trace_ptr run(std::function<void(apply_context&)> body,
                             std::vector<permission_level> auths = {{alice, active}}) {
      // Each call replaces the handler of the previous one and starts a new block. The salt goes
      // in as one byte of action data, so that repeated calls with equal authorizations remain
      // distinct transactions.
      chain.set_apply_handler(alice, alice, n("go"), std::move(body));
      chain.produce_block();
      return chain.push_action(alice, n("go"), std::move(auths), {++salt});
   }

   // Looks a row up by sender and sender id, and gives null if there is none. The pointer refers
   // to chain state, so fetch the row again after an action that may replace or remove it.
   const generated_transaction_object* row(name sender, uint128_t id) const {
      return chain.state->find<generated_transaction_object, by_sender_id>(std::make_tuple(sender, id));
   }

   chain_t chain;
   char salt = 0;
};

// Follows one deferred transaction from the call to its stored bytes, its bill and the trace. The
// features that are active here decide the form: identity comes from an attached extension and not
// from the header.
TEST_F(DeferredTransactions, stored_with_its_generation_context_and_billed) {
   const int64_t ram_before = chain.ram_usage(alice);
   transaction_id_type sender_trx;
   const auto trace = run([&](apply_context& c) {
      sender_trx = c.trx_context.packed_trx.id();
      c.schedule_deferred_transaction(7, alice, deferred(), false);
   });
   const auto* r = row(alice, 7);
   ASSERT_NE(r, nullptr);
   // 13 header + 1 (no context-free actions) + 1 + 34 (one action) + 1 + 2 + 1 + 56 (extension 0)
   EXPECT_EQ(r->packed_trx.size(), 109u);
   // The charge is a fixed 272 plus the packed size, 381 in total. Of the 109 packed bytes, 56 are
   // the extension's content: a 32-byte transaction id, a 16-byte sender id and an 8-byte sender.
   EXPECT_EQ(chain.ram_usage(alice) - ram_before, 272 + 109);
   EXPECT_EQ(r->payer, alice);
   EXPECT_EQ(r->published, chain.block_time);
   // No delay was asked for, so the transaction may run from the moment it was published. It
   // expires 600 seconds after that.
   EXPECT_EQ(r->delay_until, chain.block_time);
   EXPECT_EQ(r->expiration, chain.block_time + jx::seconds(600));
   const auto stored = jx::raw::unpack<transaction>(r->packed_trx.data(), r->packed_trx.size());
   // Expiration and block reference are stored as zero. Two otherwise equal transactions still get
   // different ids, because the extension names the sender, the sender id and the sending
   // transaction.
   EXPECT_EQ(stored.expiration, jx::time_point_sec());
   EXPECT_EQ(stored.ref_block_num, 0);
   EXPECT_EQ(stored.ref_block_prefix, 0u);
   const auto extensions = stored.validate_and_extract_extensions();
   ASSERT_EQ(extensions.size(), 1u);
   const auto& context = std::get<deferred_transaction_generation_context>(extensions.begin()->second);
   EXPECT_EQ(context.sender, alice);
   EXPECT_EQ(context.sender_id, 7u);
   EXPECT_EQ(context.sender_trx_id, sender_trx);
   // The row's id is computed over the transaction as stored, so it includes the extension added
   // during scheduling. The id of the transaction passed in would not match.
   EXPECT_EQ(r->trx_id, stored.id());
   // The charge shows in the action's RAM deltas, and the id's net usage in the trace.
   const auto& deltas = trace->action_traces.at(0).account_ram_deltas;
   ASSERT_EQ(deltas.size(), 1u);
   EXPECT_EQ(deltas.begin()->delta, 381);
}

// With the feature off no extension is added. The stored header is filled in instead: the
// expiration comes from the pending block's time and the reference from the head block.
TEST_F(DeferredTransactions, legacy_identity_rounds_the_expiration_up_to_a_second) {
   chain.active_features.erase(builtin_protocol_feature_t::no_duplicate_deferred_id);
   struct time_case {
      int64_t pending_us;
      uint32_t expiration_s;
   };
   uint128_t id = 1;
   // Expiration is kept in whole seconds. A pending time exactly on 1577836810 s stays as it is,
   // and one microsecond more gives 1577836811.
   for (const time_case c : {time_case{1'577'836'810'000'000, 1'577'836'810}, time_case{1'577'836'810'000'001, 1'577'836'811}}) {
      SCOPED_TRACE(c.pending_us);
      // The next block starts 500 ms later.
      chain.block_time = jx::time_point(jx::microseconds(c.pending_us - 500'000));
      // The first check inside the handler confirms the clock setup. If the block interval
      // differed from 500 ms, this line would fail and not the rounding check further down.
      run([&](apply_context& ctx) {
         EXPECT_EQ(chain.pending_block_time().time_since_epoch().count(), c.pending_us);
         ctx.schedule_deferred_transaction(id, alice, deferred(), false);
      });
      const auto* r = row(alice, id++);
      ASSERT_NE(r, nullptr);
      const auto stored = jx::raw::unpack<transaction>(r->packed_trx.data(), r->packed_trx.size());
      EXPECT_EQ(stored.expiration.sec_since_epoch(), c.expiration_s);
      EXPECT_TRUE(stored.verify_reference_block(chain.head_id));
      EXPECT_TRUE(stored.transaction_extensions.empty());
      // This is 59 bytes less than the form with the extension: its 56 bytes of content, 2 of type
      // and 1 of length are gone. The remaining 1 is the empty extension list.
      EXPECT_EQ(r->packed_trx.size(), 50u);  // 13 + 1 + 35 + 1
   }
}

// A sender may attach the generation context itself, but then it must agree with the running call.
// Each case spoils exactly one of the three fields, so the message shows which comparison failed.
TEST_F(DeferredTransactions, extension_must_name_this_sender_and_transaction) {
   struct extension_case {
      const char* what;
      bool wrong_sender;
      bool wrong_id;
      bool wrong_trx;
      const char* message;
   };
   const std::vector<extension_case> cases{
       {"sender", true, false, false, "deferred transaction generaction context contains mismatching sender"},
       {"sender id", false, true, false, "deferred transaction generaction context contains mismatching sender_id"},
       {"sending transaction", false, false, true,
        "deferred transaction generaction context contains mismatching sender_trx_id"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      try {
         run([&](apply_context& ctx) {
            transaction t = deferred();
            // The id has to be read inside the handler, because it belongs to the transaction that
            // is running at that moment. The matching values are this id, sender id 7 and alice.
            const auto running = ctx.trx_context.packed_trx.id();
            deferred_transaction_generation_context g(
                c.wrong_trx ? jx::sha256::hash(std::string("other")) : running, c.wrong_id ? 8 : 7,
                c.wrong_sender ? bob : alice);
            t.transaction_extensions.emplace_back(uint16_t(0), jx::raw::pack(g));
            ctx.schedule_deferred_transaction(7, alice, std::move(t), false);
         });
         ADD_FAILURE();
      } catch (const ill_formed_deferred_transaction_generation_context& e) {
         EXPECT_EQ(formats(e).at(0), c.message);
      }
   }
}

// Follows the row with sender id 5 through a refused duplicate, a replacement with the feature on,
// and one with it off. The steps build on each other: each RAM figure is measured against the
// state the previous step left.
TEST_F(DeferredTransactions, replacement_refunds_or_corrects_the_old_row) {
   run([&](apply_context& c) { c.schedule_deferred_transaction(5, bob, deferred(), false); }, {{alice, active}, {bob, active}});
   const int64_t bob_after_first = chain.ram_usage(bob);
   // These are copies, not references into the row, because the replacement below removes it.
   const auto first_row_id = row(alice, 5)->id;
   const auto first_trx_id = row(alice, 5)->trx_id;

   // The id is taken and the replace flag is false, so the call is refused. The row billed to bob
   // stays and is what the next step replaces.
   EXPECT_THROW(run([&](apply_context& c) { c.schedule_deferred_transaction(5, alice, deferred(), false); }),
                deferred_tx_duplicate);

   // With the replacement rule the old row's bytes go back to its payer.
   transaction bigger = deferred();
   // Ten bytes of data raise the packed size from 109 to 119. The length prefix still fits in one
   // byte, so nothing else grows.
   bigger.actions[0].data = std::vector<char>(10, 1);
   const int64_t alice_before = chain.ram_usage(alice);
   run([&](apply_context& c) { c.schedule_deferred_transaction(5, alice, transaction(bigger), true); });
   // bob gets back exactly the 381 bytes he was charged, and alice pays 391 for the new row. The
   // changed row id shows that the old row was removed and a new one created.
   EXPECT_EQ(chain.ram_usage(bob), bob_after_first - (272 + 109));
   EXPECT_EQ(chain.ram_usage(alice) - alice_before, 272 + 119);
   EXPECT_NE(row(alice, 5)->id, first_row_id);
   EXPECT_NE(row(alice, 5)->trx_id, first_trx_id);
   EXPECT_EQ(row(alice, 5)->payer, alice);

   // Before it: refused while producing; when applying, the old payer keeps the charge as a
   // correction and the row keeps its transaction id.
   chain.active_features.erase(builtin_protocol_feature_t::replace_deferred);
   try {
      run([&](apply_context& c) { c.schedule_deferred_transaction(5, alice, deferred(), true); });
      ADD_FAILURE();
   } catch (const subjective_block_production_exception& e) {
      EXPECT_EQ(formats(e).at(0), "Replacing a deferred transaction is temporarily disabled.");
   }
   // From here the chain applies a block instead of producing one. The refusal above is
   // subjective, a producer's choice, and must not make a node reject a block that contains the
   // replacement.
   chain.speculative = false;
   const auto kept_trx_id = row(alice, 5)->trx_id;
   const int64_t alice_mid = chain.ram_usage(alice);
   run([&](apply_context& c) { c.schedule_deferred_transaction(5, alice, deferred(), true); });
   // The old charge of 391 bytes is not refunded; it is recorded as a correction for alice. Her
   // usage therefore rises by the full 381 of the new row, although the new row is smaller than
   // the old one.
   ASSERT_EQ(chain.ram_corrections.size(), 1u);
   EXPECT_EQ(chain.ram_corrections[0], (std::pair<name, uint64_t>{alice, 272 + 119}));
   EXPECT_EQ(row(alice, 5)->trx_id, kept_trx_id);
   EXPECT_EQ(chain.ram_usage(alice) - alice_mid, 272 + 109);
}

TEST_F(DeferredTransactions, refusals_before_anything_is_stored) {
   struct refusal_case {
      const char* what;
      std::function<void(apply_context&)> body;
      std::vector<permission_level> auths;
      const char* message;
   };
   // Each case breaks one rule and keeps the rest valid. The expected texts are message templates,
   // so placeholders such as ${account} appear unfilled.
   const std::vector<refusal_case> cases{
       {"context-free actions",
        [](apply_context& c) {
           transaction t = deferred();
           t.context_free_actions.push_back(action({}, n("ghost"), n("x"), {}));
           c.schedule_deferred_transaction(1, alice, std::move(t), false);
        },
        {{alice, active}}, "context free actions are not currently allowed in generated transactions"},
       {"unknown account", [](apply_context& c) { c.schedule_deferred_transaction(1, alice, deferred(n("ghost")), false); },
        {{alice, active}}, "action's code account '${account}' does not exist"},
       {"payer did not authorize",
        [](apply_context& c) { c.schedule_deferred_transaction(1, bob, deferred(), false); }, {{alice, active}},
        "cannot bill RAM usage of deferred transaction to another account that has not authorized the action: "
        "${payer}"},
       {"other extension",
        [](apply_context& c) {
           transaction t = deferred();
           t.transaction_extensions.emplace_back(uint16_t(1), std::vector<char>{});
           c.schedule_deferred_transaction(1, alice, std::move(t), false);
        },
        {{alice, active}}, "Transaction extension with id type ${id} is not supported"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      try {
         run(c.body, c.auths);
         ADD_FAILURE();
      } catch (const chain_exception& e) {
         EXPECT_EQ(formats(e).at(0), c.message);
      }
      // All cases use sender id 1, so a row left behind by one of them would also disturb the
      // next.
      EXPECT_EQ(row(alice, 1), nullptr);
   }

   // A notified receiver may not bill another account.
   chain.set_apply_handler(bob, alice, n("note"), [](apply_context& c) {
      c.schedule_deferred_transaction(1, alice, deferred(bob), false);
   });
   // alice has authorized the action and would be a valid payer for her own contract. It is bob's
   // role as a notified receiver that makes billing her an error.
   chain.set_apply_handler(alice, alice, n("note"), [](apply_context& c) { c.require_recipient(bob); });
   try {
      chain.push_action(alice, n("note"), {{alice, active}}, {});
      ADD_FAILURE();
   } catch (const action_validate_exception& e) {
      EXPECT_EQ(formats(e).at(0),
                "cannot bill RAM usage of deferred transactions to another account within notify context");
   }

   // Without the RAM restrictions the payer's authority is required.
   chain.active_features.erase(builtin_protocol_feature_t::ram_restrictions);
   // The same request as the case "payer did not authorize", with bob as payer and alice's
   // authority alone. With the feature off it is still refused, but by the plain authority check
   // and with another exception type.
   EXPECT_THROW(run([](apply_context& c) { c.schedule_deferred_transaction(1, bob, deferred(), false); }),
                missing_auth_exception);
}

TEST_F(DeferredTransactions, actions_only_to_self_without_code_authority) {
   // Carol's contract has no korvo.code authority: her deferred self-action is not authorized.
   const name dave = n("dave");
   // The fixture grants code permission to alice, bob and carol only. dave is created here without
   // the grant, which is the condition under test.
   chain.create_account(dave);
   auto send = [&](apply_context& c) { c.schedule_deferred_transaction(3, dave, deferred(dave), false); };
   // Does what run() does, but for dave, because run() is tied to alice's handler and action.
   auto push = [&] {
      chain.set_apply_handler(dave, dave, n("go"), send);
      chain.produce_block();
      chain.push_action(dave, n("go"), {{dave, active}}, {++salt});
   };
   chain.active_features.erase(builtin_protocol_feature_t::restrict_action_to_self);
   try {
      push();
      ADD_FAILURE();
   } catch (const subjective_block_production_exception& e) {
      EXPECT_EQ(formats(e).at(0), "Authorization failure with sent deferred transaction consisting only of actions to self");
      EXPECT_GT(formats(e).size(), 1u);
   }
   // The same push that a producing node refused is accepted when applied, and its row is stored.
   chain.speculative = false;
   EXPECT_NO_THROW(push());
   EXPECT_NE(row(dave, 3), nullptr);
   chain.active_features.insert(builtin_protocol_feature_t::restrict_action_to_self);
   chain.speculative = true;
   // Frees sender id 3 before the last attempt. With the row still there, the call could fail as a
   // duplicate and the test would not show that the missing authority is the cause.
   chain.state->remove(*row(dave, 3));
   EXPECT_THROW(push(), unsatisfied_authorization);
}

// alice sends and cancels, but bob paid. The refund goes to the payer written in the row, and the
// cancelling action does not need bob's authorization.
TEST_F(DeferredTransactions, cancel_refunds_the_recorded_payer) {
   run([](apply_context& c) { c.schedule_deferred_transaction(9, bob, deferred(), false); }, {{alice, active}, {bob, active}});
   const int64_t bob_charged = chain.ram_usage(bob);
   // Both flags start with the opposite of the expected result, so a handler that did not run
   // would fail the test. The second cancel finds no row and reports false without an error.
   bool cancelled = false, again = true;
   run([&](apply_context& c) {
      cancelled = c.cancel_deferred_transaction(9, alice);
      again = c.cancel_deferred_transaction(9, alice);
   });
   EXPECT_TRUE(cancelled);
   EXPECT_FALSE(again);
   EXPECT_EQ(row(alice, 9), nullptr);
   EXPECT_EQ(chain.ram_usage(bob), bob_charged - (272 + 109));
}

// Covers two ways of switching deferred transactions off. Stage 1 makes both calls do nothing
// without an error, while a read-only transaction makes both throw.
TEST_F(DeferredTransactions, disabled_and_read_only) {
   run([](apply_context& c) { c.schedule_deferred_transaction(4, alice, deferred(), false); });
   ASSERT_NE(row(alice, 4), nullptr);
   // Row 4 is stored before the feature is switched on, so there is something that cancel could
   // remove. It must report false and leave the row in place.
   chain.active_features.insert(builtin_protocol_feature_t::disable_deferred_trxs_stage_1);
   bool cancelled = true;
   run([&](apply_context& c) {
      c.schedule_deferred_transaction(6, alice, deferred(), false);
      cancelled = c.cancel_deferred_transaction(4, alice);
   });
   EXPECT_FALSE(cancelled);
   EXPECT_NE(row(alice, 4), nullptr);
   EXPECT_EQ(row(alice, 6), nullptr);

   // Stage 1 has to be off again, or the calls could return early and not reach the read-only
   // refusal.
   chain.active_features.erase(builtin_protocol_feature_t::disable_deferred_trxs_stage_1);
   // Each refusal is caught inside the handler. If the first one left it, the cancel call after it
   // would not be tested.
   chain.set_apply_handler(alice, alice, n("look"), [](apply_context& c) {
      try {
         c.schedule_deferred_transaction(6, alice, deferred(), false);
         ADD_FAILURE();
      } catch (const transaction_exception& e) {
         EXPECT_EQ(formats(e).at(0), "cannot schedule a deferred transaction from within a readonly transaction");
      }
      try {
         c.cancel_deferred_transaction(4, alice);
         ADD_FAILURE();
      } catch (const transaction_exception& e) {
         EXPECT_EQ(formats(e).at(0), "cannot cancel a deferred transaction from within a readonly transaction");
      }
   });
   chain_t::push_options ro;
   ro.type = transaction_metadata::trx_type::read_only;
   chain.push_action(alice, n("look"), {}, {}, ro);
}

}  // namespace
