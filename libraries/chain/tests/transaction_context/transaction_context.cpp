// The life of a transaction context: initialisation and its limits, the order of the steps,
// the retry after a compilation interrupt, undo and squash, the input-transaction record,
// action traces, the check of referenced accounts and the block proposals.

#include "support/chain_fixture.hpp"
#include "support/exception_reading.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace chain_test;

namespace {

using chain_t = test_chain;
using trx_type = transaction_metadata::trx_type;

const name alice = n("alice");
const name bob = n("bob");
const name active = n("active");

/// A start an hour ahead: the limits and deadlines a context computes from its start then lie an
/// hour away, so no pause of a loaded machine between the start and the checks a context makes
/// reaches them, however tight the limit computed (5 ms of a transaction's own).
jx::time_point an_hour_ahead() { return jx::time_point::now() + jx::seconds(3600); }

/// A transaction context made by hand, for the steps the controller normally drives; started an
/// hour ahead, since these tests are of what it computes, not of time.
struct direct_context {
   // The type decides whether the context opens an undo session (a read-only one has none), and a
   // test calls the init, exec, finalize and squash steps itself. If it stops before squash,
   // destroying the struct rolls the state back.
   direct_context(chain_t& chain, transaction trx, trx_type type = trx_type::input,
                  jx::time_point start = an_hour_ahead())
       : packed(std::move(trx), {}, {}, packed_transaction::compression_type::none) {
      platform_timer& timer = thread_timer();
      ctx = std::make_unique<transaction_context>(chain, packed, packed.id(), transaction_checktime_timer(timer),
                                                  action_digests_t::store_which_t::both, start, type);
      // The maximum takes this bound out of play, so the limits the tests see come from the
      // transaction, the chain configuration and the block deadline.
      ctx->subjective_max_time = jx::microseconds::maximum();  // every caller sets it
   }
   transaction_context& operator*() { return *ctx; }
   transaction_context* operator->() { return ctx.get(); }

   packed_transaction packed;
   std::unique_ptr<transaction_context> ctx;
};

class TransactionContext : public ::testing::Test {
 protected:
   void SetUp() override {
      chain.activate_all_features();
      // With these two features off, a delayed input transaction is accepted and all authorizers
      // are billed, not just the first. Tests of the other rules insert the feature again for
      // themselves.
      chain.active_features.erase(builtin_protocol_feature_t::disable_deferred_trxs_stage_1);
      chain.active_features.erase(builtin_protocol_feature_t::only_bill_first_authorizer);
      chain.create_account(alice);
      chain.create_account(bob);
   }

   // Repeated calls for one actor can give the same id, so a test that holds two contexts open
   // changes the actor or a field of the second.
   transaction simple(name actor = alice) const {
      return chain.make_transaction({action({{actor, active}}, actor, n("x"), {})});
   }

   // Looks for the row by which duplicates are detected; it also sees rows of undo sessions that
   // are still open.
   bool recorded(const transaction_id_type& id) const {
      return chain.state->find<transaction_object, by_trx_id>(id) != nullptr;
   }

   chain_t chain;
};

// Checks both ends of the order: exec and finalize refuse to run before an init method, and the
// refusals do not spoil the context, since the init that follows succeeds. A second init is
// refused.
TEST_F(TransactionContext, exec_and_finalize_need_an_initialisation_and_init_runs_once) {
   direct_context d(chain, simple());
   try {
      d->exec();
      FAIL();
   } catch (const transaction_exception& e) {
      // The compared text keeps its placeholders unfilled, as the later comparisons with ${id} and
      // ${ordinal} show; entry 0 is the first message of the exception.
      EXPECT_EQ(formats(e).at(0), "must first initialize");
   }
   EXPECT_THROW(d->finalize(), transaction_exception);
   d->init_for_implicit_trx();
   try {
      d->init_for_implicit_trx();
      FAIL();
   } catch (const transaction_exception& e) {
      EXPECT_EQ(formats(e).at(0), "cannot initialize twice");
   }
}

TEST_F(TransactionContext, initial_net_usage_discounts_prunable_data_and_charges_a_delay) {
   // base 12 + unprunable 200 + ceil(100 × 20 / 100)
   direct_context plain(chain, simple());
   plain->init_for_input_trx(200, 100);
   EXPECT_EQ(plain->trace->net_usage, 232u);

   // Another actor gives another id, which is needed because the first context is still open and
   // its record would make this one a duplicate.
   transaction delayed = simple(bob);
   delayed.delay_sec = 10;
   direct_context d(chain, delayed);
   d->init_for_input_trx(200, 100);
   // The delay adds the base 12 and the 32 bytes of the id, 276 in all. This is the charge that
   // scheduling then leaves out for a transaction with its own delay.
   EXPECT_EQ(d->trace->net_usage, 232u + 12 + 32);

   // With the numerator not below the denominator the prunable bytes count in full.
   chain.state->modify(chain.get_global_properties(), [](global_property_object& g) {
      // 100 over a denominator of 100 means no discount: 12 + 200 + 100 = 312.
      g.configuration.context_free_discount_net_usage_num = 100;
   });
   transaction third = simple();
   third.max_cpu_usage_ms = 200;  // another id
   direct_context full(chain, third);
   full->init_for_input_trx(200, 100);
   EXPECT_EQ(full->trace->net_usage, 312u);
}

TEST_F(TransactionContext, cpu_and_net_limits_come_from_the_lowest_source) {
   // A zero in either max field means that the transaction sets no limit of its own, and the
   // chain's maximum applies.
   struct limit_case {
      const char* what;
      uint8_t max_cpu_usage_ms;
      uint32_t max_net_usage_words;
      int64_t objective_cpu_limit;
      tx_cpu_usage_exceeded_reason reason;
      uint64_t net_limit;
      bool net_limit_due_to_block;
   };
   const auto& cfg = chain.get_global_properties().configuration;
   const std::vector<limit_case> cases{
       {"chain maximum", 0, 0, cfg.max_transaction_cpu_usage,
        tx_cpu_usage_exceeded_reason::on_chain_max_transaction_cpu_usage, cfg.max_transaction_net_usage, false},
       {"transaction's own", 5, 100, 5000, tx_cpu_usage_exceeded_reason::trx_max_cpu_usage_ms, 800, false},
   };
   uint32_t salt = 0;
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      transaction trx = simple();
      // 5 ms becomes 5000 microseconds, and 100 words of 8 bytes become 800 bytes, both below the
      // chain's maxima.
      trx.max_cpu_usage_ms = c.max_cpu_usage_ms;
      trx.max_net_usage_words = c.max_net_usage_words;
      trx.delay_sec = 0;
      trx.ref_block_num = trx.ref_block_num;  // same reference
      trx.expiration = jx::time_point_sec(chain.block_time + jx::seconds(60 + ++salt));
      direct_context d(chain, trx);
      d->init_for_input_trx(100, 0);
      EXPECT_EQ(d->objective_cpu_limit.count(), c.objective_cpu_limit);
      EXPECT_EQ(d->initial_objective_cpu_limit.count(), c.objective_cpu_limit);
      EXPECT_EQ(d->tx_cpu_usage_reason, c.reason);
      EXPECT_EQ(d->billing_timer_exception_code, tx_cpu_usage_exceeded::code_value);
      EXPECT_EQ(d->deadline_exception_code, tx_cpu_usage_exceeded::code_value);
      EXPECT_EQ(d->net_limit, c.net_limit);
      EXPECT_EQ(d->net_limit_due_to_block, c.net_limit_due_to_block);
      // Usage is compared with a limit cut down to whole 8-byte words, which may lie below
      // net_limit but not above it.
      EXPECT_EQ(d->checked_net_limit % 8, 0u);
      EXPECT_LE(d->checked_net_limit, d->net_limit);
      EXPECT_EQ(d->deadline, d->start + d->objective_cpu_limit);
      EXPECT_EQ(d->block_deadline, d->start + jx::microseconds(transaction_context::deadline_horizon_us));
      EXPECT_TRUE(d->is_input);
      EXPECT_TRUE(recorded(d.packed.id()));
   }
}

TEST_F(TransactionContext, block_deadline_and_explicit_billing_bound_the_deadline) {
   transaction trx = simple();
   direct_context d(chain, trx);
   // Below the 150 ms transaction limit, from a start no loaded (or sanitized) run reaches
   // while initialising.
   d->block_deadline = d->start + jx::milliseconds(100);
   d->init_for_input_trx(100, 0);
   EXPECT_EQ(d->deadline, d->block_deadline);
   EXPECT_EQ(d->deadline_exception_code, deadline_exception::code_value);

   transaction other = simple(bob);
   direct_context e(chain, other);
   // With explicit billing the CPU time is given, not measured, so the 150 ms limit does not
   // shorten the deadline: it stays at the block's 5 seconds. The billing timer keeps the CPU code
   // all the same.
   e->explicit_billing = true;
   e->billed_cpu_time_us = 500;
   e->block_deadline = e->start + jx::seconds(5);
   e->init_for_input_trx(100, 0);
   EXPECT_EQ(e->deadline, e->block_deadline);
   EXPECT_EQ(e->deadline_exception_code, deadline_exception::code_value);
   EXPECT_EQ(e->billing_timer_exception_code, tx_cpu_usage_exceeded::code_value);
}

TEST_F(TransactionContext, billed_accounts_follow_the_first_authorizer_rule) {
   const name a = n("a"), b = n("b");
   chain.create_account(a);
   chain.create_account(b);
   // The first action has no authorizer and the second names b before a, so the account expected
   // under the first-authorizer rule is neither the alphabetical first nor one from the first
   // action.
   transaction trx = chain.make_transaction({action({}, alice, n("none"), {}),
                                             action({{b, active}, {a, active}}, alice, n("two"), {})});
   {
      direct_context d(chain, trx);
      d->init_for_input_trx(100, 0);
      EXPECT_EQ(d->billed_accounts, (boost::container::flat_set<name>{a, b}));
   }
   chain.active_features.insert(builtin_protocol_feature_t::only_bill_first_authorizer);
   {
      direct_context d(chain, trx);  // the previous context was undone with its record
      d->init_for_input_trx(100, 0);
      EXPECT_EQ(d->billed_accounts, (boost::container::flat_set<name>{b}));
   }
   transaction none = chain.make_transaction({action({}, alice, n("none"), {})});
   direct_context d(chain, none);
   // The empty name has no usage row, so the usage update that follows refuses it.
   EXPECT_THROW(d->init_for_implicit_trx(), std::out_of_range);
   // The accounts were chosen before the update threw, so they can still be examined.
   EXPECT_EQ(d->billed_accounts, (boost::container::flat_set<name>{name()}));
}

TEST_F(TransactionContext, kinds_refuse_delays_and_extensions) {
   transaction delayed = simple();
   delayed.delay_sec = 10;
   for (auto type : {trx_type::dry_run, trx_type::read_only}) {
      direct_context d(chain, delayed, type);
      try {
         d->init_for_input_trx(100, 0);
         ADD_FAILURE();
      } catch (const transaction_exception& e) {
         EXPECT_EQ(formats(e).at(0), "transaction cannot be delayed");
      }
   }
   chain.active_features.insert(builtin_protocol_feature_t::disable_deferred_trxs_stage_1);
   {
      direct_context d(chain, delayed);
      EXPECT_THROW(d->init_for_input_trx(100, 0), transaction_exception);
   }

   transaction with_extension = simple();
   with_extension.transaction_extensions.emplace_back(uint16_t(0), std::vector<char>(56, 1));
   {
      direct_context d(chain, with_extension);
      // The chain still builds a speculative block at this point, so the refusal is subjective and
      // does not call the block bad.
      EXPECT_THROW(d->init_for_input_trx(100, 0), subjective_block_production_exception);
   }
   // Stays off for the rest of the test, so the refusals below are of the bad-block kind.
   chain.speculative = false;
   {
      direct_context d(chain, with_extension);
      try {
         d->init_for_implicit_trx();
         ADD_FAILURE();
      } catch (const disallowed_transaction_extensions_bad_block_exception& e) {
         EXPECT_EQ(formats(e).at(0), "no transaction extensions supported yet for implicit transactions");
      }
   }
   // A deferred transaction with no expiration may carry extensions.
   transaction deferred = with_extension;
   deferred.expiration = jx::time_point_sec();
   {
      direct_context d(chain, deferred, trx_type::scheduled);
      // The published time is passed in by the caller. Context-free actions are turned off because
      // a delayed transaction runs them when it is stored, as a later test shows.
      d->init_for_deferred_trx(chain.block_time);
      EXPECT_TRUE(d->trace->scheduled);
      EXPECT_FALSE(d->apply_context_free);
      EXPECT_EQ(d->published, chain.block_time);
   }
   deferred.expiration = jx::time_point_sec(chain.block_time);
   direct_context d(chain, deferred, trx_type::scheduled);
   EXPECT_THROW(d->init_for_deferred_trx(chain.block_time), disallowed_transaction_extensions_bad_block_exception);
}

TEST_F(TransactionContext, read_only_transaction_has_no_session_no_record_and_no_billing) {
   transaction trx = chain.make_transaction({action({}, alice, n("look"), {})});
   direct_context d(chain, trx, trx_type::read_only);
   // With no session there is nothing to undo, so the init call must not write a duplicate record.
   EXPECT_FALSE(d->undo_session);
   EXPECT_FALSE(d->has_undo());
   // 101 makes the sum 113, not a multiple of 8, so that the rounding up to 120 can be seen after
   // finalize; a multiple of 8 would hide it.
   d->init_for_input_trx(101, 0);
   EXPECT_TRUE(d->billed_accounts.empty());
   EXPECT_FALSE(recorded(d.packed.id()));
   d->exec();
   d->finalize();
   EXPECT_EQ(d->trace->net_usage % 8, 0u);
   EXPECT_EQ(d->trace->net_usage, 120u);  // 12 + 101 + 0, rounded up
}

TEST_F(TransactionContext, input_record_refuses_a_duplicate_id_until_undone) {
   const auto trx = simple();
   chain.push_transaction(trx);
   try {
      chain.push_transaction(trx);
      FAIL() << "expected a duplicate";
   } catch (const tx_duplicate& e) {
      EXPECT_EQ(formats(e).at(0), "duplicate transaction ${id}");
   }
   direct_context d(chain, simple(bob));
   d->init_for_input_trx(100, 0);
   ASSERT_TRUE(recorded(d.packed.id()));
   // Takes back the record but leaves the context usable: the same id can be recorded again at
   // once.
   d->undo();
   EXPECT_FALSE(recorded(d.packed.id()));
   d->record_transaction(d.packed.id(), jx::time_point_sec(chain.block_time));
   EXPECT_TRUE(recorded(d.packed.id()));
   // Two ids with one expiration are both kept.
   transaction_id_type other = jx::sha256::hash(std::string("another id"));
   d->record_transaction(other, jx::time_point_sec(chain.block_time));
   EXPECT_TRUE(recorded(other));
}

TEST_F(TransactionContext, retry_after_a_compilation_interrupt_keeps_the_initialisation) {
   int attempts = 0;
   chain.set_apply_handler(alice, alice, n("x"), [&](apply_context& c) {
      ++attempts;
      // Writes before it throws, so that the first attempt leaves something to roll back.
      c.db.modify(c.db.get<account_metadata_object, by_name>(alice),
                  [](account_metadata_object& m) { ++m.abi_sequence; });
      // One interrupt makes the execution start over inside the same push; the caller gets a
      // normal trace and no exception.
      if (attempts == 1)
         JX_THROW_EXCEPTION(interrupt_oc_exception, "Transaction interrupted by a finished compilation", );
   });
   const auto trx = simple();
   const auto trace = chain.push_transaction(trx);
   EXPECT_EQ(attempts, 2);
   // The first attempt's write is gone, the second one's stays.
   EXPECT_EQ(chain.metadata(alice).abi_sequence, 1u);
   // The record made by the initialisation survived the retry.
   EXPECT_TRUE(recorded(trx.id()));
   ASSERT_EQ(trace->action_traces.size(), 1u);
   EXPECT_TRUE(trace->action_traces[0].receipt);
   // A sequence of 1 and a single digest show that the interrupted attempt counts for nothing in
   // the result.
   EXPECT_EQ(trace->action_traces[0].receipt->recv_sequence, 1u);
   ASSERT_TRUE(chain.last_digests->legacy_digests);
   EXPECT_EQ(chain.last_digests->legacy_digests->size(), 1u);

   // A second interrupt passes on, and nothing of the transaction stays.
   chain.produce_block();
   attempts = 0;
   chain.set_apply_handler(alice, alice, n("x"), [&](apply_context&) {
      ++attempts;
      JX_THROW_EXCEPTION(interrupt_oc_exception, "Transaction interrupted by a finished compilation", );
   });
   // Must not match the id recorded above, or the push would be refused as a duplicate before the
   // handler runs and the last check could not hold.
   const auto again = simple();
   EXPECT_THROW(chain.push_transaction(again), interrupt_oc_exception);
   // One retry is the limit: the first interrupt starts the second attempt, and the interrupt of
   // the second reaches the caller.
   EXPECT_EQ(attempts, 2);
   EXPECT_FALSE(recorded(again.id()));
}

TEST_F(TransactionContext, destruction_without_undo_rolls_back_and_squash_keeps) {
   chain.set_apply_handler(alice, alice, n("x"), [](apply_context& c) {
      c.db.modify(c.db.get<account_metadata_object, by_name>(alice),
                  [](account_metadata_object& m) { ++m.abi_sequence; });
   });
   transaction_id_type kept_id;
   {
      direct_context d(chain, simple());
      d->init_for_input_trx(100, 0);
      // Neither finalize nor squash follows, so the write is visible within the block and gone
      // after it.
      d->exec();
      EXPECT_EQ(chain.metadata(alice).abi_sequence, 1u);
   }
   EXPECT_EQ(chain.metadata(alice).abi_sequence, 0u);
   {
      direct_context d(chain, simple());
      d->init_for_input_trx(100, 0);
      d->exec();
      d->finalize();
      d->squash();
      kept_id = d.packed.id();
   }
   EXPECT_EQ(chain.metadata(alice).abi_sequence, 1u);
   EXPECT_TRUE(recorded(kept_id));
   // Just the squashed context handed its block context to the chain; the one that was rolled back
   // added none.
   ASSERT_EQ(chain.applied_block_contexts.size(), 1u);
}

TEST_F(TransactionContext, delayed_transaction_runs_only_its_context_free_actions) {
   chain.set_apply_handler(alice, alice, n("x"), [](apply_context&) { FAIL() << "a delayed action ran"; });
   int cfa_runs = 0;
   chain.set_apply_handler(bob, bob, n("cfa"), [&](apply_context&) { ++cfa_runs; });
   transaction trx = simple();
   trx.delay_sec = 10;
   trx.context_free_actions.push_back(action({}, bob, n("cfa"), {}));
   const auto trace = chain.push_transaction(trx);
   EXPECT_EQ(cfa_runs, 1);
   ASSERT_EQ(trace->action_traces.size(), 1u);
   EXPECT_TRUE(trace->action_traces[0].context_free);
   // The normal action is kept in this row to run later. The context-free action has no
   // authorizer, so the payer is alice from the normal action.
   const auto* row = chain.state->find<generated_transaction_object, by_trx_id>(trx.id());
   ASSERT_NE(row, nullptr);
   EXPECT_EQ(row->payer, alice);
   EXPECT_EQ(row->delay_until, chain.block_time + jx::seconds(10));
}

TEST_F(TransactionContext, action_traces_by_ordinal) {
   direct_context d(chain, simple());
   try {
      // Ordinals count from 1, so 0 is outside the range even in a list with entries; here the
      // list is empty and the maximum is 0 too.
      d->get_action_trace(0);
      FAIL();
   } catch (const transaction_exception& e) {
      EXPECT_EQ(formats(e).at(0), "action_ordinal ${ordinal} is outside allowed range [1,${max}]");
      EXPECT_EQ(arg(e, 0, "ordinal"), "0");
      EXPECT_EQ(arg(e, 0, "max"), "0");
   }
   const action a({{alice, active}}, alice, n("x"), {1, 2});
   // The three forms take an action to copy, a temporary action, and the ordinal of a trace whose
   // action is reused. Each returns the new ordinal, one more than the trace's index in the list.
   EXPECT_EQ(d->schedule_action(a, alice, false, 0, 0), 1u);
   EXPECT_EQ(d->schedule_action(action(a), bob, true, 1, 1), 2u);
   EXPECT_EQ(d->schedule_action(1, bob, false, 1, 1), 3u);
   EXPECT_EQ(d->schedule_action(1, bob, false, 1, 1), 4u);
   auto& traces = d->trace->action_traces;
   // The library may ignore this request, hence the assertion after it. The list has to be exactly
   // full so that the next call must reallocate.
   traces.shrink_to_fit();
   ASSERT_EQ(traces.capacity(), 4u);
   // Full list: the capacity becomes the next power of two before the copy.
   EXPECT_EQ(d->schedule_action(4, alice, false, 4, 1), 5u);
   EXPECT_EQ(traces.capacity(), 8u);
   EXPECT_EQ(traces[4].act.data, a.data);
   EXPECT_EQ(traces[4].receiver, alice);
   EXPECT_EQ(traces[4].creator_action_ordinal.value, 4u);
   EXPECT_TRUE(traces[1].context_free);
   EXPECT_THROW(d->schedule_action(9, alice, false, 0, 0), transaction_exception);
   EXPECT_EQ(traces.size(), 5u);
}

TEST_F(TransactionContext, referenced_accounts_must_exist) {
   struct account_case {
      const char* what;
      std::vector<action> actions;
      std::vector<action> context_free;
      trx_type type;
      const char* message;  // null: passes
   };
   const name ghost = n("ghost");
   const std::vector<account_case> cases{
       {"fine", {action({{alice, active}}, alice, n("x"), {})}, {}, trx_type::input, nullptr},
       {"missing code account", {action({{alice, active}}, ghost, n("x"), {})}, {}, trx_type::input,
        "action's code account '${account}' does not exist"},
       {"context-free with authorization", {action({{alice, active}}, alice, n("x"), {})},
        {action({{alice, active}}, alice, n("c"), {})}, trx_type::input,
        "context-free actions cannot have authorizations"},
       {"missing actor", {action({{ghost, active}}, alice, n("x"), {})}, {}, trx_type::input,
        "action's authorizing actor '${account}' does not exist"},
       {"missing permission", {action({{alice, n("nope")}}, alice, n("x"), {})}, {}, trx_type::input,
        "action's authorizations include a non-existent permission: ${permission}"},
       {"no authorization", {action({}, alice, n("x"), {})}, {}, trx_type::input,
        "transaction must have at least one authorization"},
       {"read-only without authorization", {action({}, alice, n("x"), {})}, {}, trx_type::read_only, nullptr},
       {"read-only with authorization", {action({{alice, active}}, alice, n("x"), {})}, {}, trx_type::read_only,
        "read-only action '${name}' cannot have authorizations"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      transaction trx = chain.make_transaction(c.actions);
      trx.context_free_actions = c.context_free;
      // No init call is needed: the check works on the transaction passed to it and the context's
      // type. The same action without authorization is refused for an input transaction and
      // accepted for a read-only one.
      direct_context d(chain, trx, c.type);
      if (c.message == nullptr) {
         EXPECT_NO_THROW(d->validate_referenced_accounts(trx, false));
      } else {
         try {
            d->validate_referenced_accounts(trx, false);
            ADD_FAILURE() << "expected: " << c.message;
         } catch (const transaction_exception& e) {
            EXPECT_EQ(formats(e).at(0), c.message);
         }
      }
   }

   // Skipped checks let a context-free action of a missing account through, not an action.
   chain.skip_trx = true;
   transaction trx = chain.make_transaction({action({{alice, active}}, alice, n("x"), {})});
   trx.context_free_actions.push_back(action({}, ghost, n("c"), {}));
   // The context keeps its own packed copy; the changes made to trx below reach the check because
   // trx itself is passed.
   direct_context d(chain, trx);
   EXPECT_NO_THROW(d->validate_referenced_accounts(trx, false));
   trx.actions.push_back(action({{alice, active}}, ghost, n("x"), {}));
   EXPECT_THROW(d->validate_referenced_accounts(trx, false), transaction_exception);

   // The actor list is consulted only when asked.
   trx.actions.pop_back();
   const int before = chain.actor_list_checks;
   d->validate_referenced_accounts(trx, false);
   EXPECT_EQ(chain.actor_list_checks, before);
   chain.actor_blacklist.insert(alice);
   EXPECT_THROW(d->validate_referenced_accounts(trx, true), actor_blacklist_exception);
}

TEST_F(TransactionContext, proposals_are_recorded_for_the_next_block) {
   direct_context d(chain, simple());
   // An empty schedule is refused with -1 and leaves no block number, so nothing is proposed.
   EXPECT_EQ(d->set_proposed_producers({}), -1);
   EXPECT_FALSE(d->block_context.proposed_schedule_block_num);
   // The largest accepted count. The result 4,294,967,295 is 2^32 - 1 held in 64 bits, so it
   // cannot be mistaken for the -1 that means no proposal.
   std::vector<producer_authority> many(65536);
   EXPECT_EQ(d->set_proposed_producers(many), 4294967295LL);
   EXPECT_EQ(d->block_context.proposed_schedule_block_num, chain.head_num + 1);
   EXPECT_EQ(d->block_context.proposed_schedule.producers.size(), 65536u);
   EXPECT_EQ(d->set_proposed_producers({}), -1);  // leaves the earlier proposal
   EXPECT_EQ(d->block_context.proposed_schedule.producers.size(), 65536u);
   many.resize(65537);
   try {
      d->set_proposed_producers(many);
      FAIL();
   } catch (const wasm_execution_error& e) {
      EXPECT_EQ(formats(e).at(0), "Producer schedule exceeds the maximum proposer count for this chain");
   }
   finalizer_policy first;
   first.generation = 1;
   finalizer_policy second;
   second.generation = 2;
   // A later policy replaces the earlier one for the same block, so generation 2 remains.
   d->set_proposed_finalizers(std::move(first));
   d->set_proposed_finalizers(std::move(second));
   EXPECT_EQ(d->block_context.proposed_finalizer_policy.generation, 2u);
   EXPECT_EQ(d->block_context.proposed_finalizer_policy_block_num, chain.head_num + 1);
}

TEST_F(TransactionContext, action_digest_store_selects_its_lists) {
   // A selected list is present and empty; an unselected one is absent, not merely empty.
   const action_digests_t both(action_digests_t::store_which_t::both);
   EXPECT_TRUE(both.legacy_digests && both.legacy_digests->empty());
   EXPECT_TRUE(both.tolvane_digests && both.tolvane_digests->empty());
   const action_digests_t legacy(action_digests_t::store_which_t::legacy);
   EXPECT_TRUE(legacy.legacy_digests);
   EXPECT_FALSE(legacy.tolvane_digests);
   const action_digests_t tolvane(action_digests_t::store_which_t::tolvane);
   EXPECT_FALSE(tolvane.legacy_digests);
   EXPECT_TRUE(tolvane.tolvane_digests);
   const action_digests_t other(static_cast<action_digests_t::store_which_t>(7));
   EXPECT_FALSE(other.legacy_digests);
   EXPECT_FALSE(other.tolvane_digests);
}

TEST_F(TransactionContext, sender_id_is_the_second_half_of_the_id) {
   transaction_id_type id;
   auto* bytes = reinterpret_cast<unsigned char*>(id.data());
   // Bytes 0 to 15 become 0xee and bytes 16 to 31 become 1 to 16: i = 16 gives 1 and i = 31 gives
   // 16.
   for (int i = 0; i < 32; ++i)
      bytes[i] = static_cast<unsigned char>(i < 16 ? 0xee : i - 15);
   const unsigned __int128 s = transaction_id_to_sender_id(id);
   // Byte 16 of the id is the lowest byte of the number, so shift 0 gives 1 and shift 120 gives
   // 16.
   for (int k = 0; k < 16; ++k)
      EXPECT_EQ(static_cast<unsigned>((s >> (8 * k)) & 0xff), static_cast<unsigned>(k + 1));
   // A change in the first half must not show in the result.
   bytes[0] = 0;
   EXPECT_EQ(transaction_id_to_sender_id(id), s);
}

}  // namespace
