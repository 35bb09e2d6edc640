// The local finalizers' votes on committed tolvane blocks: which blocks get votes, where they
// go (voted_block and the node's own vote processor), and on which thread they are made.

#include "controller/commit_fixture.hpp"
#include "support/tolvane_chain_fixture.hpp"
#include "support/vote_fixtures.hpp"

#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/finalizer/my_finalizers.hpp>


#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace korvo::chain;
using namespace controller_test;

namespace {

using status = controller::block_status;

/// The slot of the node's clock, which every fixture sets: a block's age is decided by it,
/// never by how long the test (a loaded machine's controller start) took to get there.
constexpr uint32_t now_slot = 1'600'000'000;

/// A proper tolvane block on `parent`, `slots_later` slots after it, claiming the parent.
block_state_ptr proper_child(const block_state& parent, uint32_t slots_later = 1) {
   auto in = tolvane_test::input_for(parent, qc_claim_t{parent.block_num(), false});
   in.timestamp = block_timestamp_type(parent.header.timestamp.slot + slots_later);
   return std::make_shared<block_state>(parent.next(in), std::deque<transaction_metadata_ptr>{}, deque_receipts_t{},
                                        std::optional<valid_t>{}, std::optional<qc_t>{},
                                        tolvane_test::signer_of({"alice"}), tolvane_test::producer("alice").authority,
                                        jx::sha256::hash(std::string("actions")));
}

struct vote_seen {
   uint32_t connection;
   vote_result_t result;
   vote_message_ptr vote;
   finalizer_authority_ptr active;
   finalizer_authority_ptr pending;
   std::thread::id thread;
};

/// A controller in tolvane use whose chain head is the genesis of the switch, with local keys
/// 0 and 1 (locked on the genesis) unless told otherwise.
struct voting_fixture {
   controller_fixture f;
   block_state_ptr genesis;
   std::mutex m;
   std::condition_variable announced;
   std::vector<vote_seen> votes;

   explicit voting_fixture(uint32_t genesis_slot = 120, bool with_keys = true, uint16_t vote_threads = 0) {
      f.clock.set(block_timestamp_type(now_slot).to_time_point());
      f.cfg.vote_thread_pool_size = vote_threads;
      f.make().add_indices();
      genesis = block_state::create_if_genesis_block(*tolvane_test::legacy_switching_block(
          10, tolvane_test::id_with_num(9, "p"), genesis_slot, vote_test::make_policy(1, 2, {1, 1})->finalizers));
      impl().fork_db.switch_from_legacy(genesis);
      impl().chain_head = block_handle(genesis);
      impl().blocklog.reset(test_chain_id(), 11);
      if (with_keys) {
         impl().node_finalizers.set_default_safety_information({{}, genesis->make_block_ref(), {}});
         const auto k = vote_test::keys(2);
         f.ctl->set_node_finalizer_keys(
             {{k[0].pub.to_string(), k[0].priv.to_string()}, {k[1].pub.to_string(), k[1].priv.to_string()}});
      }
      f.ctl->set_async_voting(async_t::no);
      f.ctl->voted_block().connect([this](const vote_signal_params& p) {
         {
            std::lock_guard g(m);
            votes.push_back({std::get<0>(p), std::get<1>(p), std::get<2>(p), std::get<3>(p), std::get<4>(p),
                             std::this_thread::get_id()});
         }
         announced.notify_all();
      });
   }
   controller_impl& impl() { return f.impl(); }

   /// Commits `b` as a block this node produced.
   void commit(const block_state_ptr& b) {
      open_completed(impl(), completed_block{block_handle(b)}, status::incomplete);
      impl().commit_block(status::incomplete);
   }
   /// Waits until `n` votes were announced. The bound only ends a test whose votes never
   /// come: it lies beyond any run's time, however loaded the machine.
   size_t wait_for_votes(size_t n) {
      std::unique_lock g(m);
      announced.wait_for(g, std::chrono::minutes(10), [&] { return votes.size() >= n; });
      return votes.size();
   }
};

}  // namespace

TEST(local_voting, each_local_key_of_the_policy_votes_once_in_key_order) {
   voting_fixture t;
   const auto b = proper_child(*t.genesis);
   t.impl().create_and_send_vote_msg(b);
   ASSERT_EQ(t.votes.size(), 2u);
   const auto k = vote_test::keys(2);
   for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(t.votes[i].connection, 0u);
      EXPECT_EQ(t.votes[i].result, vote_result_t::success);
      ASSERT_TRUE(t.votes[i].vote);
      EXPECT_EQ(t.votes[i].vote->block_id, b->block_id);
      EXPECT_TRUE(t.votes[i].vote->strong);
      ASSERT_TRUE(t.votes[i].active);
      EXPECT_FALSE(t.votes[i].pending);
   }
   EXPECT_LT(t.votes[0].vote->finalizer_key, t.votes[1].vote->finalizer_key);
   EXPECT_EQ(t.votes[0].active->public_key, t.votes[0].vote->finalizer_key);
   EXPECT_TRUE(t.votes[0].vote->finalizer_key == k[0].pub || t.votes[0].vote->finalizer_key == k[1].pub);
   // The safety rules let each key vote once on the block.
   t.impl().create_and_send_vote_msg(b);
   EXPECT_EQ(t.votes.size(), 2u);
}

TEST(local_voting, blocks_of_the_switch_get_no_vote) {
   voting_fixture t;
   // The genesis of the switch is a legacy-numbered block, not a proper tolvane one.
   ASSERT_NE(t.genesis->header.schedule_version, block_header::proper_tolvane_schedule_version);
   t.impl().create_and_send_vote_msg(t.genesis);
   EXPECT_TRUE(t.votes.empty());
}

TEST(local_voting, commit_votes_only_on_blocks_younger_than_30_seconds) {
   struct row {
      const char* what;
      int64_t genesis_age_slots;  ///< the committed block is one slot younger
      bool testing_flag;
      bool voted;
   };
   // Slot arithmetic: 60 slots are 30 seconds; the committed block is genesis + 1.
   const std::vector<row> rows = {
       {"old block", 1000, false, false},
       {"old block with the testing flag", 1000, true, true},
       {"exactly 30 seconds old", 61, false, false},
       {"a little younger than 30 seconds", 58, false, true},
       {"fresh block", 4, false, true},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      voting_fixture t(static_cast<uint32_t>(now_slot - r.genesis_age_slots));
      t.f.ctl->testing_allow_voting(r.testing_flag);
      const auto b = proper_child(*t.genesis);
      t.commit(b);
      EXPECT_EQ(t.impl().chain_head.id(), b->block_id);
      EXPECT_EQ(t.votes.size(), r.voted ? 2u : 0u);
   }
}

TEST(local_voting, without_local_keys_nothing_is_voted) {
   voting_fixture t(now_slot - 4, false);
   t.commit(proper_child(*t.genesis));
   EXPECT_TRUE(t.votes.empty());
}

TEST(local_voting, asynchronous_votes_are_made_on_the_chain_pool) {
   voting_fixture t(now_slot - 4);
   t.f.ctl->set_async_voting(async_t::yes);
   t.commit(proper_child(*t.genesis));
   ASSERT_EQ(t.wait_for_votes(2), 2u);
   std::lock_guard g(t.m);
   for (const auto& v : t.votes) EXPECT_NE(v.thread, std::this_thread::get_id());
}

TEST(local_voting, the_node_aggregates_its_own_votes_when_its_vote_processor_runs) {
   for (uint16_t vote_threads : {uint16_t(0), uint16_t(1)}) {
      SCOPED_TRACE(vote_threads);
      voting_fixture t(now_slot - 4, true, vote_threads);
      t.f.ctl->set_async_aggregation(async_t::no);
      const auto b = proper_child(*t.genesis);
      t.commit(b);
      ASSERT_EQ(t.votes.size(), 2u);  // announced in both cases
      const auto k = vote_test::keys(2);
      const auto expected = vote_threads == 0 ? vote_presence_t::not_voted : vote_presence_t::voted;
      EXPECT_EQ(b->has_voted(k[0].pub), expected);
      EXPECT_EQ(b->has_voted(k[1].pub), expected);
   }
}

TEST(local_voting, a_block_misses_votes_while_a_local_key_of_its_policy_has_not_voted) {
   voting_fixture t;
   const auto b = proper_child(*t.genesis);
   const block_handle h(b);
   EXPECT_TRUE(t.f.ctl->is_block_missing_finalizer_votes(h)) << "neither local key voted";

   ASSERT_EQ(b->aggregate_vote(0, vote_test::make_vote(0, b->block_id, b->strong_digest, true)).result,
             vote_result_t::success);
   EXPECT_TRUE(t.f.ctl->is_block_missing_finalizer_votes(h)) << "key 1 has not voted";
   ASSERT_EQ(b->aggregate_vote(0, vote_test::make_vote(1, b->block_id, b->strong_digest, false)).result,
             vote_result_t::success);
   EXPECT_FALSE(t.f.ctl->is_block_missing_finalizer_votes(h)) << "a weak vote is a vote";

   struct no_case {
      const char* what;
      block_handle handle;
   };
   const auto unsigned_block = proper_child(*t.genesis, 2);
   unsigned_block->block.reset();
   const std::vector<no_case> cases = {
       {"the genesis of the switch (not a proper block)", block_handle(t.genesis)},
       {"a proper block without its signed block", block_handle(unsigned_block)},
       {"a legacy block", block_handle(tolvane_test::legacy_switching_block(10, tolvane_test::id_with_num(9, "p"),
                                                                            120, tolvane_test::three_finalizers()))},
   };
   for (const auto& c : cases) EXPECT_FALSE(t.f.ctl->is_block_missing_finalizer_votes(c.handle)) << c.what;

   voting_fixture keyless(120, false);
   EXPECT_FALSE(keyless.f.ctl->is_block_missing_finalizer_votes(block_handle(proper_child(*keyless.genesis))))
       << "no local keys";
}
