// Committing the completed pending block: the chain head, the fork database, the signals, the
// undo level, and how a failed commit puts everything back.

#include "controller/commit_fixture.hpp"
#include "support/fork_db_fixtures.hpp"
#include "support/log_capture.hpp"

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <variant>

using namespace korvo::chain;
using namespace controller_test;

namespace {

using status = controller::block_status;

// Builds a fresh commit_node for each scenario, usually noting the head id and the undo revision
// as a baseline, then runs commit_block against a pending block. open_completed puts a completed
// block in place and takes the same status that commit_block gets next. Because the block is moved
// in there, its state pointer or id is taken from it first. Outcomes are read from the chain head,
// the fork database, the undo revision and the recorded signal events, which keep their order.
// Refusals go through failure_text, which turns an expected exception into its detail text.
template <typename E>
std::string failure_text(const std::function<void()>& f) {
   // Only E and types derived from it are caught. Any other exception leaves the function and
   // fails the calling test, so a wrong exception type cannot pass for the expected one.
   try {
      f();
   } catch (const E& e) {
      return e.to_detail_string();
   }
   // Reached when f returned normally. The text contains none of the messages searched for, so
   // find gives npos and the caller's check fails.
   return "no failure";
}

}  // namespace

// Two states short of completion give the same message, but only the second has a session to undo.
// The first therefore checks that nothing moved, the second that everything moved back.
TEST(controller_commit, refused_until_the_pending_block_is_completed) {
   const std::string message = "cannot call commit_block until pending block is completed";
   // No pending block at all.
   {
      commit_node n;
      const auto head = n.impl().chain_head.id();
      const auto revision = n.impl().db.revision();
      EXPECT_NE(failure_text<block_validate_exception>([&] { n.impl().commit_block(status::incomplete); }).find(message),
                std::string::npos);
      EXPECT_EQ(n.impl().chain_head.id(), head);
      EXPECT_EQ(n.impl().db.revision(), revision);
      EXPECT_TRUE(n.signals.events.empty());
   }
   // A building block: refused, and the block is aborted with its changes.
   {
      commit_node n;
      const auto head = n.impl().chain_head.id();
      const auto revision = n.impl().db.revision();
      const auto parent = n.legacy_head();
      // The building block is put in place directly on the current head, one timestamp step later,
      // and never reaches the completed stage.
      n.impl().pending.emplace(maybe_session(n.impl().db), *parent, parent->header.timestamp.next(), uint16_t(0),
                               std::vector<digest_type>{});
      // Shows that the session raised the revision. Without this, the equal revision at the end
      // could also mean that no session had been opened.
      EXPECT_EQ(n.impl().db.revision(), revision + 1);
      EXPECT_NE(failure_text<block_validate_exception>([&] { n.impl().commit_block(status::incomplete); }).find(message),
                std::string::npos);
      EXPECT_FALSE(n.impl().pending);
      EXPECT_EQ(n.impl().chain_head.id(), head);
      EXPECT_EQ(n.impl().db.revision(), revision);
   }
}

// With the status incomplete, commit_block adds the block to the fork database itself, so the test
// adds nothing beforehand.
TEST(controller_commit, a_produced_block_joins_the_fork_database_and_becomes_the_head) {
   commit_node n;
   const auto revision = n.impl().db.revision();
   auto cb = next_legacy_block(*n.legacy_head());
   // Taken before cb is moved away. It points to the same state object that the commit works on,
   // which is why the validated flag can be read through it afterwards.
   const auto state = legacy_of(cb.bsp);
   open_completed(n.impl(), std::move(cb), status::incomplete);
   n.impl().commit_block(status::incomplete);

   EXPECT_FALSE(n.impl().pending);
   EXPECT_EQ(n.impl().chain_head.id(), state->id);
   EXPECT_TRUE(n.in_fork_db(state->id));
   EXPECT_TRUE(state->validated.load());
   // The block's session is kept as one undo level.
   EXPECT_EQ(n.impl().db.revision(), revision + 1);
   // The header signal belongs to joining the fork database and comes first. The assertion stops
   // the test on a shorter list, since the next lines index into the events.
   ASSERT_EQ(n.signals.names(), (std::vector<std::string>{"accepted_block_header", "accepted_block"}));
   EXPECT_EQ(n.signals.events[0].second, state->id);
   EXPECT_EQ(n.signals.events[1].second, state->id);
}

TEST(controller_commit, a_produced_block_already_in_the_fork_database_is_a_duplicate) {
   commit_node n;
   const auto genesis = n.impl().chain_head.id();
   const auto revision = n.impl().db.revision();
   auto cb = next_legacy_block(*n.legacy_head());
   const auto state = legacy_of(cb.bsp);
   // Adding the block by hand makes the commit's own insertion meet an id that is already there.
   n.impl().fork_db.apply_legacy<void>([&](auto& forkdb) { forkdb.add(state, ignore_duplicate_t::no); });
   open_completed(n.impl(), std::move(cb), status::incomplete);

   const auto text = failure_text<jx::exception>([&] { n.impl().commit_block(status::incomplete); });
   EXPECT_NE(text.find("duplicate block added"), std::string::npos) << text;
   EXPECT_FALSE(n.impl().pending);
   EXPECT_EQ(n.impl().chain_head.id(), genesis);
   // The baseline was read before open_completed, so equality means the block's session was undone
   // and not kept as an undo level.
   EXPECT_EQ(n.impl().db.revision(), revision);
   EXPECT_TRUE(n.signals.events.empty());
}

// These three statuses share one rule: commit_block looks the block up in the fork database and
// does not add it. Each status runs both halves on its own node, so no state carries over.
TEST(controller_commit, a_received_block_must_already_be_in_the_fork_database) {
   for (auto s : {status::validated, status::complete, status::ephemeral}) {
      SCOPED_TRACE(static_cast<uint32_t>(s));
      // Held there: its copy is marked validated and it becomes the head, announced once.
      {
         commit_node n;
         auto cb = next_legacy_block(*n.legacy_head());
         const auto state = legacy_of(cb.bsp);
         n.impl().fork_db.apply_legacy<void>([&](auto& forkdb) { forkdb.add(state, ignore_duplicate_t::no); });
         // Pins the flag to false first, so that the true value read later must come from the
         // steps in between.
         ASSERT_FALSE(state->validated.load());
         open_completed(n.impl(), std::move(cb), s);
         n.impl().commit_block(s);
         EXPECT_TRUE(state->validated.load());
         EXPECT_EQ(n.impl().chain_head.id(), state->id);
         // No accepted_block_header here, unlike for a produced block: the block had joined the
         // fork database before the commit.
         EXPECT_EQ(n.signals.names(), (std::vector<std::string>{"accepted_block"}));
      }
      // Missing there: refused, the head stays, the block is aborted.
      {
         commit_node n;
         const auto genesis = n.impl().chain_head.id();
         const auto revision = n.impl().db.revision();
         auto cb = next_legacy_block(*n.legacy_head());
         const auto id = cb.bsp.id();
         open_completed(n.impl(), std::move(cb), s);
         const auto text = failure_text<fork_database_exception>([&] { n.impl().commit_block(s); });
         EXPECT_NE(text.find("block " + id.str() + " to commit is not in the fork database"), std::string::npos)
             << text;
         EXPECT_FALSE(n.impl().pending);
         EXPECT_EQ(n.impl().chain_head.id(), genesis);
         EXPECT_EQ(n.impl().db.revision(), revision);
         // The refusal must not add the missing block as a side effect, or a second attempt would
         // succeed.
         EXPECT_FALSE(n.in_fork_db(id));
         EXPECT_TRUE(n.signals.events.empty());
      }
   }
}

// The block is neither required in the fork database nor added to it, yet its session still
// becomes one undo level and the head advances.
TEST(controller_commit, an_irreversible_block_bypasses_the_fork_database) {
   commit_node n;
   const auto revision = n.impl().db.revision();
   const auto log_head = n.impl().blocklog.head_id();
   auto cb = next_legacy_block(*n.legacy_head());
   const auto state = legacy_of(cb.bsp);
   open_completed(n.impl(), std::move(cb), status::irreversible);
   n.impl().commit_block(status::irreversible);
   EXPECT_EQ(n.impl().chain_head.id(), state->id);
   EXPECT_FALSE(n.in_fork_db(state->id));
   // The flag stays false because marking a block validated goes with the fork database path,
   // which this status skips.
   EXPECT_FALSE(state->validated.load());
   EXPECT_EQ(n.signals.names(), (std::vector<std::string>{"accepted_block"}));
   EXPECT_EQ(n.impl().db.revision(), revision + 1);
   // Committing with this status does not itself append to the block log. The comparison also
   // holds if the log was empty both times.
   EXPECT_EQ(n.impl().blocklog.head_id(), log_head);
}

TEST(controller_commit, replayed_blocks_of_the_switch_are_kept_for_the_transition) {
   // The first row meets both conditions and keeps one block. Each of the other rows drops one
   // condition and must keep none.
   struct row {
      const char* what;
      bool replaying;
      bool with_extension;
      size_t kept;
   };
   for (const row& r : {row{"replaying, finality extension", true, true, 1},
                        row{"replaying, plain legacy block", true, false, 0},
                        row{"not replaying, finality extension", false, true, 0}}) {
      SCOPED_TRACE(r.what);
      commit_node n;
      // Block 2 on the starting head, one slot later, so it follows the head while its header can
      // still be changed.
      auto s = fork_db_test::make_legacy(
          fork_db_test::node_spec(2, "t", n.impl().chain_head.id(), n.legacy_head()->header.timestamp.slot + 1));
      if (r.with_extension) {
         finality_extension f;
         f.qc_claim = {2, false};
         s->header.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(f));
         // The block was made from the header as it stood before the extension. It is rebuilt here
         // so that the block and the state's header agree.
         s->block = fork_db_test::block_for(s->header);
      }
      open_completed(n.impl(), completed_block{block_handle(s)}, status::irreversible);
      // Switched on only around the commit, so neither the setup nor the node's teardown runs as a
      // replay.
      n.impl().replaying = r.replaying;
      n.impl().commit_block(status::irreversible);
      n.impl().replaying = false;
      ASSERT_EQ(n.impl().transition_legacy_branch.size(), r.kept);
      if (r.kept) {
         // Compares pointers: the branch holds the very state that was committed, not an equal
         // copy.
         EXPECT_EQ(n.impl().transition_legacy_branch[0], s);
      }
   }
}

// The node runs on legacy blocks, so asking the handle for a legacy state fails when it holds the
// other kind. The expected exception is the standard library's own, not a chain exception.
TEST(controller_commit, a_block_of_the_other_kind_is_refused_and_the_head_restored) {
   commit_node n;
   const auto genesis = n.impl().chain_head.id();
   auto tolvane = fork_db_test::make_tolvane(fork_db_test::node_spec(2, "x", genesis, 10), {});
   open_completed(n.impl(), completed_block{block_handle(tolvane)}, status::incomplete);
   EXPECT_THROW(n.impl().commit_block(status::incomplete), std::bad_variant_access);
   EXPECT_FALSE(n.impl().pending);
   EXPECT_EQ(n.impl().chain_head.id(), genesis);
}

TEST(controller_commit, a_fatal_signal_failure_restores_the_head_and_aborts) {
   commit_node n;
   const auto genesis = n.impl().chain_head.id();
   const auto revision = n.impl().db.revision();
   // Counted from here, so that only the shutdown request caused by the commit is measured.
   int shutdowns_before = n.h.shutdowns;
   // The handler hangs on accepted_block, which is emitted after the block has joined the fork
   // database. This exception type passes out of commit_block, unlike the misc_exception of the
   // next test.
   n.ctl->accepted_block().connect([](const auto&) {
      JX_THROW_EXCEPTION(controller_emit_signal_exception, "handler stops the node", );
   });
   auto cb = next_legacy_block(*n.legacy_head());
   const auto state = legacy_of(cb.bsp);
   open_completed(n.impl(), std::move(cb), status::incomplete);
   EXPECT_THROW(n.impl().commit_block(status::incomplete), controller_emit_signal_exception);
   EXPECT_EQ(n.h.shutdowns, shutdowns_before + 1);
   EXPECT_FALSE(n.impl().pending);
   EXPECT_EQ(n.impl().chain_head.id(), genesis);
   EXPECT_EQ(n.impl().db.revision(), revision);
   // The fork database keeps what was added before the failure.
   EXPECT_TRUE(n.in_fork_db(state->id));
}

// The subscriber's exception does not leave commit_block: commit_next returns and the head has
// moved.
TEST(controller_commit, an_ordinary_signal_failure_does_not_stop_the_commit) {
   commit_node n;
   n.ctl->accepted_block().connect([](const auto&) { JX_THROW_EXCEPTION(misc_exception, "subscriber broke", ); });
   const auto state = n.commit_next();
   EXPECT_EQ(n.impl().chain_head.id(), state->id);
}

TEST(controller_commit, produced_blocks_move_irreversible_blocks_to_the_block_log) {
   commit_node n;
   std::vector<block_state_legacy_ptr> states;
   for (int i = 0; i < 6; ++i) states.push_back(n.commit_next());
   const auto head = n.legacy_head();
   const uint32_t lib = head->irreversible_blocknum();
   // With a LIB of 1 the loops below would run zero times and prove nothing.
   ASSERT_GT(lib, 1u) << "a one-producer chain makes its blocks irreversible at once";
   // The block log, the fork database root and the irreversible signal all reach the LIB.
   ASSERT_TRUE(n.impl().blocklog.head_id());
   EXPECT_EQ(block_header::num_from_id(*n.impl().blocklog.head_id()), lib);
   const auto root = n.impl().fork_db.apply_legacy<block_state_legacy_ptr>([](auto& f) { return f.root(); });
   EXPECT_EQ(root->block_num, lib);
   std::vector<uint32_t> expected;
   // The starting block 1 gets no signal, so the list begins at 2. A LIB of 5 expects 2, 3, 4, 5:
   // rising, without gaps or repeats.
   for (uint32_t b = 2; b <= lib; ++b) expected.push_back(b);
   EXPECT_EQ(n.signals.numbers_of("irreversible_block"), expected);
   // Each block is in the log as it was signed.
   for (uint32_t b = 2; b <= lib; ++b) {
      const auto stored = n.impl().blocklog.read_block_by_num(b);
      ASSERT_TRUE(stored);
      // The first commit makes block 2, which sits at index 0. Block 5 is therefore compared with
      // states[3].
      EXPECT_EQ(stored->calculate_id(), states[b - 2]->id);
   }
   // Committed: no undo level is left at or below the LIB.
   const auto range = n.impl().db.get_all_indices().front()->undo_stack_revision_range();
   EXPECT_GE(range.first, static_cast<int64_t>(lib));
   // Undo revisions run in step with block numbers, so the newest revision equals the head's
   // number.
   EXPECT_EQ(range.second, static_cast<int64_t>(head->block_num));
}

TEST(controller_commit, in_the_irreversible_read_mode_commit_moves_no_block_to_the_log) {
   commit_node n;
   // Changed on the implementation object before the first commit, so it holds for all four
   // blocks.
   n.impl().read_mode = controller::db_read_mode::irreversible;
   const auto log_head = n.impl().blocklog.head_id();
   std::vector<block_state_legacy_ptr> states;
   for (int i = 0; i < 4; ++i) {
      auto cb = next_legacy_block(*n.legacy_head());
      states.push_back(legacy_of(cb.bsp));
      // A validated block must already be in the fork database when it is committed, so each round
      // adds it first.
      n.impl().fork_db.apply_legacy<void>([&](auto& f) { f.add(states.back(), ignore_duplicate_t::no); });
      open_completed(n.impl(), std::move(cb), status::validated);
      n.impl().commit_block(status::validated);
   }
   // Shows that the LIB did advance. The untouched log is then due to the read mode and not to a
   // lack of irreversible blocks.
   ASSERT_GT(n.legacy_head()->irreversible_blocknum(), 1u);
   EXPECT_EQ(n.impl().blocklog.head_id(), log_head);
   EXPECT_TRUE(n.signals.numbers_of("irreversible_block").empty());
}

TEST(controller_commit, the_facade_commits_a_produced_block_when_the_database_has_room) {
   // Room: the block is committed as produced here.
   {
      commit_node n;
      auto cb = next_legacy_block(*n.legacy_head());
      const auto id = cb.bsp.id();
      open_completed(n.impl(), std::move(cb), status::incomplete);
      // The facade takes no status. The header signal checked below shows that it commits with the
      // rule for produced blocks.
      n.ctl->commit_block();
      EXPECT_EQ(n.impl().chain_head.id(), id);
      EXPECT_EQ(n.signals.names(), (std::vector<std::string>{"accepted_block_header", "accepted_block"}));
   }
   // No room: refused before anything changes; the pending block stays.
   {
      commit_node n;
      const auto genesis = n.impl().chain_head.id();
      open_completed(n.impl(), next_legacy_block(*n.legacy_head()), status::incomplete);
      // One byte more than what is free is the smallest guard that must refuse: with 1000 bytes
      // free the guard is 1001. The reading comes after open_completed, so it includes what the
      // open session uses.
      n.impl().configuration.state_guard_size = n.impl().db.get_free_memory() + 1;
      const auto text = failure_text<database_guard_exception>([&] { n.ctl->commit_block(); });
      EXPECT_NE(text.find("database free: "), std::string::npos) << text;
      EXPECT_NE(text.find(", guard size: "), std::string::npos) << text;
      // A failure inside commit_block of the implementation aborts the pending block. This check
      // runs ahead of that, so the block can still be committed once there is room.
      EXPECT_TRUE(n.impl().pending);
      EXPECT_EQ(n.impl().chain_head.id(), genesis);
      EXPECT_TRUE(n.signals.events.empty());
   }
}
