// The controller's state checks and the steps around startup: the fork database root after a
// replay, the free-space guard, subjective failures, the pending block's time and abort, the
// clean-up of expired input transactions and the activation steps of builtin features.

#include "controller/controller_node.hpp"
#include "support/exception_reading.hpp"
#include "controller/expect_refusal.hpp"
#include "support/log_capture.hpp"

#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/resource_limits/resource_limits_objects.hpp>
#include <korvo/chain/transaction_object.hpp>
#include <korvo/chain/whitelisted_intrinsics.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

using namespace controller_test;
namespace fs = std::filesystem;

using chain_test::expect_refusal;

/// A genesis chain whose fork database holds blocks 2..`fork_head` above its root (block 1)
/// and whose block log reaches `log_head`, then restarted from its state.
void restart_with_fork_db_and_log(node& n, uint32_t fork_head, uint32_t log_head) {
   n.start_genesis();
   // The root, block 1, is not among these states. Blocks go in by ascending number, so each one
   // finds its parent already there.
   for (const auto& s : legacy_states(n.gs, fork_head))
      n.impl().fork_db.apply<void>([&](auto& forkdb) {
         // The generic lambda has to compile for both kinds of fork database, but legacy states
         // fit only the legacy one. With the other kind in use the loop would add nothing and
         // raise no error, so this relies on a fresh genesis chain being legacy.
         if constexpr (std::is_same_v<std::decay_t<decltype(forkdb)>, fork_database_legacy_t>)
            forkdb.add(s, ignore_duplicate_t::no);
      });
   // Only the log moves while the node is down. The saved state still has block 1 as its head, so
   // the next start has blocks 2..`log_head` to replay.
   n.stop();
   n.extend_block_log(log_head);
   n.start_existing();
}

TEST(ControllerReplay, RootAdvancesWithinTheForkDatabase) {
   node n;
   brivon_test::log_capture logs(jx::log_level::info);
   // The log ends inside the fork database's range 2..7. Replay takes the head from 1 to 4 and
   // block 4, which the fork database already holds, becomes the root. Blocks 5, 6 and 7 remain,
   // and since the root is not counted the size is 7 - 4 = 3.
   restart_with_fork_db_and_log(n, 7, 4);
   EXPECT_EQ(n.ctl->head_block_num(), 4u);
   EXPECT_EQ(n.ctl->fork_db_root().block_num(), 4u);
   EXPECT_EQ(n.ctl->fork_db_head().block_num(), 7u) << "the reversible blocks above the new head stay";
   EXPECT_EQ(n.ctl->fork_db_size(), 3u);
   EXPECT_TRUE(logs.contains("advancing fork database root to new last irreversible block within existing fork database"));
   EXPECT_TRUE(logs.contains("fork database contains 3 blocks after head from 4 to 7"));
}

TEST(ControllerReplay, ForkDatabaseBelowTheNewHeadIsReset) {
   node n;
   brivon_test::log_capture logs(jx::log_level::info);
   // Here the log passes the fork database: its highest block is 3 and the replayed head is 5. No
   // entry can serve as the new root, so the database starts again from block 5 with nothing above
   // it.
   restart_with_fork_db_and_log(n, 3, 5);
   EXPECT_EQ(n.ctl->head_block_num(), 5u);
   EXPECT_EQ(n.ctl->fork_db_root().block_num(), 5u);
   EXPECT_EQ(n.ctl->fork_db_size(), 0u);
   EXPECT_TRUE(logs.contains("resetting fork database with new last irreversible block as the new root"));
}

TEST(ControllerReplay, BlockLogMustHoldTheForkDatabaseRoot) {
   node n;
   n.start_genesis();
   n.stop();
   n.extend_block_log(4);
   n.start_existing();  // head 4, fork database root 4
   n.stop();
   // The log now ends at 3 while the fork database root stays at 4, so the two no longer meet. A
   // nonzero result means the trim failed, and the refusal below would then be tested on an intact
   // log, hence the ASSERT.
   ASSERT_EQ(block_log::trim_blocklog_end(n.cfg.blocks_dir, 3), 0);
   // The expected text is the unformatted message with its placeholders, so the check does not
   // depend on the block numbers filled in.
   expect_refusal<block_log_exception>([&] { n.start_existing(); },
                                       "block log (ranging from ${block_log_first_num} to ${block_log_last_num}) does "
                                       "not contain the last irreversible block (${fork_db_lib})");
}

TEST(ControllerReplay, EmptyBlockLogIsMadeToFollowTheForkDatabaseRoot) {
   node n;
   n.start_genesis();
   n.stop();
   n.extend_block_log(4);
   n.start_existing();
   n.stop();
   // The index goes together with the log it describes. After this, block 4 is known only from the
   // saved state and the fork database root.
   fs::remove(n.cfg.blocks_dir / "blocks.log");
   fs::remove(n.cfg.blocks_dir / "blocks.index");
   n.start_existing();
   EXPECT_EQ(n.ctl->head_block_num(), 4u);
   EXPECT_FALSE(n.impl().blocklog.head());
   // An empty log has no head, yet it already knows where it must continue: root 4 + 1 = 5.
   // Starting lower or higher would leave the log out of step with the fork database.
   EXPECT_EQ(n.impl().blocklog.first_block_num(), 5u) << "the next irreversible block goes first";
}

TEST(ControllerReplay, IrreversibleModeFallsBackToTheForkDatabaseRoot) {
   node n;
   n.start_genesis();
   auto& impl = n.impl();
   // Blocks 2..4 reversible and applied: one undo level each, the head at 4, the root at 1.
   for (const auto& s : legacy_states(n.gs, 4)) {
      impl.fork_db.apply<void>([&](auto& forkdb) {
         if constexpr (std::is_same_v<std::decay_t<decltype(forkdb)>, fork_database_legacy_t>)
            forkdb.add(s, ignore_duplicate_t::no);
      });
      // One session per block keeps the database revision equal to the block number: 1 at genesis,
      // then 2, 3 and 4.
      auto session = impl.db.start_undo_session(true);
      impl.db.create<transaction_object>([&](transaction_object& t) {
         t.expiration = jx::time_point_sec(1);
         // The block id serves as a distinct transaction id, so the three rows do not collide in
         // the unique index.
         t.trx_id = s->id;
      });
      // Pushing leaves the change on the undo stack. Without it the session's destructor would
      // roll the row back at the end of the iteration, and the restart would have nothing to undo.
      session.push();
      impl.chain_head = block_handle(s);
   }
   n.stop();
   // The mode changes only between runs. With head 4 and root 1, the start in irreversible mode
   // has to undo three levels, which brings the revision from 4 back to 1 and removes the three
   // rows.
   n.cfg.read_mode = controller::db_read_mode::irreversible;
   n.start_existing();
   EXPECT_EQ(n.ctl->head_block_num(), 1u) << "the head falls back to the root";
   EXPECT_EQ(n.impl().db.revision(), 1);
   EXPECT_EQ(n.impl().db.get_index<transaction_multi_index>().size(), 0u) << "the reversible changes are undone";
}

/// A block that claims to be of the tolvane mode (and nothing more).
signed_block_ptr proper_tolvane_block(uint32_t num) {
   auto b = std::make_shared<signed_block>();
   // A block's number is derived from its parent's id, so the parent id carries `num - 1`; for
   // block 11 it carries 10.
   b->previous = tolvane_test::id_with_num(num - 1, "parent");
   // This schedule version is what marks the header as a proper tolvane block. No finality
   // extension or signature is set, so the block is fit only for checks that come before
   // validation.
   b->schedule_version = block_header::proper_tolvane_schedule_version;
   return b;
}

TEST(ControllerReplay, BlocksOfTheWrongKindAreRefused) {
   node n;
   n.start_genesis();
   auto& impl = n.impl();
   // The template argument names the kind of state the head is expected to have. A null block must
   // be refused before its header is read.
   expect_refusal<block_validate_exception>(
       [&] { impl.replay_irreversible_block<block_state_legacy_ptr>(nullptr); }, "trying to replay an empty block");
   expect_refusal<block_validate_exception>(
       [&] { impl.replay_irreversible_block<block_state_legacy_ptr>(proper_tolvane_block(2)); },
       "create_block_state_i cannot be called on block #${b} which is a Proper Tolvane block unless the prev block "
       "state provided is of type block_state_legacy");

   auto tolvane_head = std::make_shared<block_state>();
   // Only the header part is assigned, through the base class; the rest of the block state keeps
   // its defaults. That is enough for a head whose kind and header are looked at.
   static_cast<block_header_state&>(*tolvane_head) = tolvane_test::genesis(10, 120);
   impl.chain_head = block_handle(tolvane_head);
   expect_refusal<block_validate_exception>(
       [&] { impl.replay_irreversible_block<block_state_ptr>(legacy_blocks(n.gs, 2).at(0)); },
       "create_block_state_i cannot be called on block #${b} which is not a Proper Tolvane block unless the prev "
       "block state provided is of type block_state");
   // The block is legacy and so is the requested kind, but the head is now a tolvane state. The
   // call reports `incomplete` instead of throwing, unlike the mismatch between block and head
   // kind above.
   EXPECT_EQ(impl.replay_irreversible_block<block_state_legacy_ptr>(legacy_blocks(n.gs, 2).at(0)),
             block_application::status_t::incomplete)
       << "a head of the other kind is left alone";
   // Covers all four calls: neither the refusals nor the skipped block reached the application
   // step.
   EXPECT_TRUE(n.application.applied.empty());
}

TEST(ControllerReplay, TransitionStepTurnsTheLegacyHeadIntoTolvane) {
   node n;
   n.start_genesis();
   auto& impl = n.impl();
   impl.replay_transition_step(legacy_blocks(n.gs, 2).at(0));
   EXPECT_TRUE(std::holds_alternative<block_state_legacy_ptr>(impl.chain_head.internal())) << "a legacy block: no step";

   // The head is still legacy and no transition state has been kept, so there is no tolvane parent
   // on which block 11 could be built.
   expect_refusal<block_validate_exception>(
       [&] { impl.replay_transition_step(proper_tolvane_block(11)); },
       "block ${n} is a proper tolvane block, but no block of the switch to tolvane precedes it");

   auto kept = std::make_shared<block_state>();
   static_cast<block_header_state&>(*kept) = tolvane_test::genesis(10, 120);
   // This is the state the step falls back on when a proper block arrives on a legacy head. The
   // same call that was refused above now succeeds.
   impl.chain_head_transition_block = kept;
   impl.replay_transition_step(proper_tolvane_block(11));
   ASSERT_TRUE(std::holds_alternative<block_state_ptr>(impl.chain_head.internal()));
   EXPECT_EQ(impl.chain_head.id(), kept->block_id) << "with no legacy branch, the kept state itself";
}

TEST(ControllerChecks, FreeSpaceGuardAllowsExactlyTheGuard) {
   node n;
   n.start_genesis();
   auto& impl = n.impl();
   // Read once and used for both limits. No row is created in between, so the free size is the
   // same at both checks.
   const uint64_t free = impl.db.get_free_memory();
   impl.configuration.state_guard_size = free;
   EXPECT_NO_THROW(impl.validate_db_available_size());
   // The guard is one byte more than what is free, the smallest value that must fail. Together
   // with the equal case above, this pins the condition to free >= guard.
   impl.configuration.state_guard_size = free + 1;
   try {
      impl.validate_db_available_size();
      ADD_FAILURE() << "no throw";
   } catch (const database_guard_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "database free: ${f}, guard size: ${g}");
      EXPECT_EQ(chain_test::arg(e, 0, "g"), std::to_string(free + 1));
   }
}

TEST(ControllerChecks, SubjectiveFailuresByCode) {
   node n;
   n.make();
   struct code_case {
      jx::exception e;
      bool subjective;
   };
   // Copying into the base type drops the derived class, so the classification has to work from
   // what the base carries, such as the code, and cannot depend on the C++ type.
   auto make = [](auto&& e) { return jx::exception(e); };
   const std::vector<code_case> cases = {
       {make(deadline_exception(JX_LOG_MESSAGE(error, "x", ))), true},
       {make(block_net_usage_exceeded(JX_LOG_MESSAGE(error, "x", ))), true},
       {make(block_cpu_usage_exceeded(JX_LOG_MESSAGE(error, "x", ))), true},
       {make(leeway_deadline_exception(JX_LOG_MESSAGE(error, "x", ))), true},
       {make(key_blacklist_exception(JX_LOG_MESSAGE(error, "x", ))), true},
       {make(actor_whitelist_exception(JX_LOG_MESSAGE(error, "x", ))), true},
       {make(sig_variable_size_limit_exception(JX_LOG_MESSAGE(error, "x", ))), true},
       {make(tx_cpu_usage_exceeded(JX_LOG_MESSAGE(error, "x", ))), false},
       {make(misc_exception(JX_LOG_MESSAGE(error, "x", ))), false},
   };
   // A block's exhausted CPU limit counts as subjective while a transaction's own exceeded CPU
   // limit does not, so the two similar names must not be merged. The code is printed to identify
   // a failing row.
   for (const auto& c : cases) EXPECT_EQ(n.impl().failure_is_subjective(c.e), c.subjective) << c.e.code();
}

TEST(ControllerChecks, PendingBlockTimeAndAbort) {
   node n;
   n.start_genesis();
   auto& impl = n.impl();
   try {
      impl.pending_block_timestamp();
      ADD_FAILURE() << "no throw";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "no pending block");
   }
   // Aborting with nothing pending is a harmless no-op that returns an empty list, whereas asking
   // for the time throws.
   EXPECT_TRUE(impl.abort_block().empty());

   const auto& head = *std::get<block_state_legacy_ptr>(impl.chain_head.internal());
   // `maybe_session` opens an undo session owned by the pending block, which raises the revision
   // from 1 to 2. Whatever is written from here on lives or dies with that block.
   impl.pending.emplace(maybe_session(impl.db), head, head.header.timestamp.next(), 0, std::vector<digest_type>{});
   EXPECT_EQ(impl.pending_block_timestamp(), head.header.timestamp.next());
   EXPECT_EQ(impl.pending->block_num(), 2u);
   EXPECT_EQ(impl.db.revision(), 2) << "the block's undo session";
   impl.db.create<transaction_object>([](transaction_object& t) {
      t.expiration = jx::time_point_sec(100);
      t.trx_id = jx::sha256::hash(std::string("pending"));
   });
   // `std::get` works only while the block is in its building stage, the stage `emplace` has just
   // created.
   auto& building = std::get<building_block>(impl.pending->block_stage);
   transaction t;
   auto ptrx = std::make_shared<packed_transaction>(std::move(t), std::vector<jx::crypto::signature>{},
                                                    std::vector<char>{}, packed_transaction::compression_type::none);
   building.pending_trx_metas().push_back(transaction_metadata::recover_keys(
       ptrx, chain_id_type(), jx::microseconds::maximum(), transaction_metadata::trx_type::input));

   // The transactions are handed back to the caller rather than lost with the block, while the row
   // created above is rolled back with its session.
   const auto metas = impl.abort_block();
   EXPECT_EQ(metas.size(), 1u);
   EXPECT_FALSE(impl.pending.has_value());
   EXPECT_EQ(impl.db.revision(), 1) << "the block's changes are undone";
   EXPECT_EQ(impl.db.get_index<transaction_multi_index>().size(), 0u);
   EXPECT_EQ(n.ctl->head_block_num(), 1u);
}

TEST(ControllerChecks, PendingBlockQueriesPerStage) {
   node n;
   n.start_genesis();
   auto& impl = n.impl();
   auto& ctl = *n.ctl;
   struct refusal {
      const char* method;
      // Each query is wrapped so that the loop can run it and compare the method recorded in the
      // exception. `pending_block_time` is expected to report `pending_block_timestamp`, because
      // the refusal is raised there.
      std::function<void()> query;
   };
   const std::vector<refusal> refusals = {
       {"pending_block_num", [&] { ctl.pending_block_num(); }},
       {"pending_block_producer", [&] { ctl.pending_block_producer(); }},
       {"pending_block_signing_authority", [&] { ctl.pending_block_signing_authority(); }},
       {"pending_block_timestamp", [&] { ctl.pending_block_timestamp(); }},
       {"pending_block_timestamp", [&] { ctl.pending_block_time(); }},
   };
   for (const auto& r : refusals) {
      try {
         r.query();
         ADD_FAILURE() << "no throw: " << r.method;
      } catch (const block_validate_exception& e) {
         EXPECT_EQ(chain_test::formats(e).at(0), "no pending block");
         EXPECT_EQ(e.get_log().at(0).get_context().get_method(), r.method);
      }
   }
   const auto& head = *std::get<block_state_legacy_ptr>(impl.chain_head.internal());
   EXPECT_FALSE(ctl.is_building_block());
   // Addresses are compared, not contents: without a pending block the controller must return the
   // head's own schedule and not a copy.
   EXPECT_EQ(&ctl.active_producers(), &head.active_schedule) << "the chain head answers without a pending block";
   EXPECT_EQ(ctl.pending_producers(), &head.pending_schedule.schedule);
   EXPECT_EQ(ctl.pending_producers_legacy(), &head.pending_schedule.schedule);

   impl.pending.emplace(maybe_session(impl.db), head, head.header.timestamp.next(), 0, std::vector<digest_type>{});
   EXPECT_TRUE(ctl.is_building_block());
   EXPECT_EQ(ctl.pending_block_num(), 2u);
   EXPECT_EQ(ctl.pending_block_producer(), name("korvo"));
   EXPECT_EQ(ctl.pending_block_timestamp(), head.header.timestamp.next());
   EXPECT_EQ(ctl.pending_block_time(), head.header.timestamp.next().to_time_point());
   // Compared by value this time, since the answer comes from the pending block and need not be
   // the same object as the head's schedule.
   EXPECT_EQ(ctl.active_producers(), head.active_schedule);

   // Replaces the stage in place, without committing. The block is still pending and keeps its
   // number, but the building data is gone.
   impl.pending->block_stage.emplace<completed_block>(completed_block{block_handle(legacy_states(n.gs, 2).at(0))});
   EXPECT_FALSE(ctl.is_building_block()) << "a completed block is no longer being built";
   EXPECT_EQ(ctl.pending_block_num(), 2u);
   // Once completed, the block has no signing authority left to report, so the query yields an
   // empty one with threshold 0 instead of throwing.
   const auto& empty = std::get<block_signing_authority_v0>(ctl.pending_block_signing_authority());
   EXPECT_EQ(empty.threshold, 0u);
   // Clears the pending block and its undo session before the node is torn down.
   impl.abort_block();
}

TEST(ControllerChecks, ExpiredInputTransactionsAgainstTheBlockTime) {
   node n;
   n.start_genesis();
   auto& impl = n.impl();
   const int64_t head_sec = impl.chain_head.block_time().sec_since_epoch();
   // One row on each side of the head's time and one exactly on it, to show that the comparison is
   // strict: a row expires only when its time is earlier than the reference.
   for (int64_t e : {head_sec - 1, head_sec, head_sec + 1}) {
      impl.db.create<transaction_object>([&](transaction_object& t) {
         t.expiration = jx::time_point_sec(static_cast<uint32_t>(e));
         t.trx_id = jx::sha256::hash(std::to_string(e));
      });
   }
   // The argument is a deadline for the work. With the maximum, the clean-up cannot stop early, so
   // the remaining rows depend on their times alone.
   impl.clear_expired_input_transactions(jx::time_point::maximum());
   EXPECT_EQ(impl.db.get_index<transaction_multi_index>().size(), 2u) << "only the row before the head's time";

   // A pending block two seconds later is the reference while it is built.
   const auto& head = *std::get<block_state_legacy_ptr>(impl.chain_head.internal());
   // Slots are half a second, so 4 slots are 2 seconds. The reference becomes `head_sec + 2`, and
   // the rows at `head_sec` and `head_sec + 1` are now both expired.
   impl.pending.emplace(maybe_session(impl.db), head, block_timestamp_type(head.header.timestamp.slot + 4), 0,
                        std::vector<digest_type>{});
   // Capturing starts after the first clean-up, so the message checked below can only come from
   // the second.
   brivon_test::log_capture logs(jx::log_level::debug);
   impl.clear_expired_input_transactions(jx::time_point::maximum());
   EXPECT_EQ(impl.db.get_index<transaction_multi_index>().size(), 0u);
   EXPECT_TRUE(logs.contains("removed 2 expired transactions of the 2 input dedup list, pending block time"));
   // The second clean-up ran inside the pending block's undo session, so its removals are
   // reverted. The row removed earlier, outside that session, stays removed.
   impl.abort_block();
   EXPECT_EQ(impl.db.get_index<transaction_multi_index>().size(), 2u) << "undone with the block";
}

TEST(ControllerActivation, HandlersChangeTheGenesisState) {
   node n;
   n.start_genesis();
   auto& impl = n.impl();
   // A reference to the row in the database, so the reads below see what the handlers change. The
   // whitelist size is copied because it must stay at its old value.
   const auto& pso = impl.db.get<protocol_state_object>();
   const auto whitelisted_before = pso.whitelisted_intrinsics.size();

   // The handler is called directly, without a block or the usual activation steps, so only its
   // own effect on the state is seen. This one widens the key types and leaves the intrinsics
   // alone.
   impl.feature_activation_handlers.at(builtin_protocol_feature_t::webauthn_key)(impl);
   EXPECT_EQ(pso.num_supported_key_types, 3u);
   EXPECT_EQ(pso.whitelisted_intrinsics.size(), whitelisted_before);

   impl.feature_activation_handlers.at(builtin_protocol_feature_t::crypto_primitives)(impl);
   EXPECT_EQ(pso.whitelisted_intrinsics.size(), whitelisted_before + 7);
   EXPECT_TRUE(is_intrinsic_whitelisted(pso.whitelisted_intrinsics, "k1_recover"));

   // a second activation finds its names already there
   EXPECT_THROW(impl.feature_activation_handlers.at(builtin_protocol_feature_t::crypto_primitives)(impl),
                database_exception);
}

TEST(ControllerActivation, SecondStageOfDeferredRemovalRefundsEveryPayer) {
   node n;
   n.start_genesis();
   auto& impl = n.impl();
   const int64_t before = impl.limits_manager.get_account_ram_usage(name("korvo"));
   for (int i = 0; i < 3; ++i) {
      impl.db.create<generated_transaction_object>([&](generated_transaction_object& g) {
         g.trx_id = jx::sha256::hash("deferred " + std::to_string(i));
         g.sender = name("korvo");
         // The ids differ in each round, as does `trx_id`, so the rows can coexist in the unique
         // indices.
         g.sender_id = static_cast<unsigned>(i);
         g.payer = name("korvo");
         g.packed_trx = std::string(10, 'x');
      });
      // Creating the row does not bill anyone, so the charge is made by hand: 272 plus the 10
      // bytes of `packed_trx`, 282 a row and 846 for three. The handler must give back exactly
      // this per row.
      impl.limits_manager.add_pending_ram_usage(name("korvo"), 272 + 10, false);
   }
   impl.feature_activation_handlers.at(builtin_protocol_feature_t::disable_deferred_trxs_stage_2)(impl);
   EXPECT_EQ(impl.db.get_index<generated_transaction_multi_index>().size(), 0u);
   // Equality with the starting value catches both a row left unrefunded and a wrong amount; one
   // byte off per row would show as a difference of 3.
   EXPECT_EQ(impl.limits_manager.get_account_ram_usage(name("korvo")), before);
}

}  // namespace
