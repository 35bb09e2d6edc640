// The vote processor's life: stopped until its pool starts, the early drops, the queue of
// votes whose block is unknown, the per-connection bound and the stop at destruction.

#include "support/fork_db_fixtures.hpp"
#include "support/held_clock.hpp"
#include "support/log_capture.hpp"

#include <korvo/chain/vote_processor.hpp>

#include <jx/crypto/bls_private_key.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

using namespace korvo::chain;

namespace {

// The processor keeps the two callbacks made here, and both capture this object. The tests
// therefore declare the recorder before the processor, so that it is destroyed after it.
struct recorder {
   // Guards emitted, since signals may come from pool threads. The tests read the list without the
   // lock, after async_t::no calls or once the processor is gone.
   std::mutex m;
   std::vector<std::pair<uint32_t, vote_result_t>> emitted;
   std::atomic<int> lookups{0};
   // The one block the lookup can find. While it is null every vote's block counts as unknown.
   block_state_ptr known;

   vote_processor_t::emit_vote_signal_func_t emit() {
      return [this](const vote_signal_params& p) {
         std::lock_guard g(m);
         emitted.emplace_back(std::get<0>(p), std::get<1>(p));
      };
   }
   vote_processor_t::fetch_block_func_t lookup() {
      return [this](const block_id_type& id) -> block_state_ptr {
         ++lookups;
         return known && known->id() == id ? known : nullptr;
      };
   }
};

vote_message_ptr vote_for(uint32_t block_num, const std::string& tag = "v") {
   auto v = std::make_shared<vote_message>();
   v->block_id = fork_db_test::make_id(block_num, tag);
   // A key outside the block's policies: the vote is aggregated as an unknown key.
   static const auto outsider = jx::crypto::blslib::bls_private_key::generate().get_public_key();
   v->finalizer_key = outsider;
   return v;
}

const auto no_handler = [](const jx::exception& e) { ADD_FAILURE() << e.to_detail_string(); };

}  // namespace

TEST(vote_processor, stopped_until_started_with_threads) {
   for (size_t threads : {size_t(0), size_t(1)}) {
      SCOPED_TRACE(threads);
      recorder r;
      vote_processor_t vp(r.emit(), r.lookup(), brivon_test::held_clock().reader());
      EXPECT_TRUE(vp.is_stopped());
      vp.start(threads, no_handler);
      EXPECT_EQ(vp.is_stopped(), threads == 0);
      vp.process_vote_message(3, vote_for(10), async_t::no);
      vp.notify_new_block(async_t::no);
      // With one thread the vote looks its block up on arrival and again on the new-block notice.
      // A stopped processor does neither.
      EXPECT_EQ(r.lookups.load(), threads == 0 ? 0 : 2);  // the vote, then its retry
      EXPECT_EQ(vp.size(), threads == 0 ? 0u : 1u);  // unknown block: queued
   }
}

TEST(vote_processor, a_queued_vote_is_dropped_once_it_is_five_seconds_old_by_the_given_clock) {
   struct row {
      const char* what;
      int64_t waited_us;
      size_t aggregated;
   };
   // The limit is exclusive: at 4,999,999 microseconds the vote still counts, at 5,000,000 it is
   // gone.
   for (const row& w : {row{"just under five seconds", 4'999'999, 1}, row{"five seconds", 5'000'000, 0},
                        row{"a minute", 60'000'000, 0}}) {
      SCOPED_TRACE(w.what);
      recorder r;
      brivon_test::held_clock clock;
      vote_processor_t vp(r.emit(), r.lookup(), clock.reader());
      vp.start(1, no_handler);
      vp.process_vote_message(4, vote_for(20, "late"), async_t::no);
      ASSERT_EQ(vp.size(), 1u);
      clock.advance(jx::microseconds(w.waited_us));
      // The block becomes known after the wait, so age alone decides what happens to the vote.
      r.known =
          fork_db_test::make_tolvane(fork_db_test::node_spec(20, "late", fork_db_test::make_id(19, "late"), 20), {});
      vp.notify_new_block(async_t::no);
      // The queue empties in every row, so the number of signals is what tells an aggregated vote
      // from a dropped one.
      EXPECT_EQ(vp.size(), 0u);
      EXPECT_EQ(r.emitted.size(), w.aggregated);
   }
}

TEST(vote_processor, votes_at_or_below_the_irreversible_block_are_dropped_early) {
   recorder r;
   vote_processor_t vp(r.emit(), r.lookup(), brivon_test::held_clock().reader());
   vp.start(1, no_handler);
   vp.notify_lib(50);
   vp.process_vote_message(3, vote_for(49), async_t::no);
   vp.process_vote_message(3, vote_for(50), async_t::no);
   // The block number is compared before the block is looked up, so votes for 49 and 50 cost no
   // lookup.
   EXPECT_EQ(r.lookups.load(), 0);
   EXPECT_EQ(vp.get_pending_vote_tasks(), 0u);
   vp.process_vote_message(3, vote_for(51), async_t::no);
   EXPECT_EQ(r.lookups.load(), 1);
   EXPECT_EQ(vp.size(), 1u);
}

TEST(vote_processor, queued_vote_is_aggregated_when_its_block_arrives) {
   recorder r;
   vote_processor_t vp(r.emit(), r.lookup(), brivon_test::held_clock().reader());
   vp.start(1, no_handler);
   auto v = vote_for(20, "late");
   vp.process_vote_message(4, v, async_t::no);
   vp.process_vote_message(0, vote_for(20, "late"), async_t::no);  // a local vote, never reported
   EXPECT_EQ(vp.size(), 2u);
   EXPECT_TRUE(r.emitted.empty());

   r.known = fork_db_test::make_tolvane(fork_db_test::node_spec(20, "late", fork_db_test::make_id(19, "late"), 20), {});
   // Both queued votes are processed here, yet one signal follows, because the vote from
   // connection 0 gives none.
   vp.notify_new_block(async_t::no);
   EXPECT_EQ(vp.size(), 0u);
   ASSERT_EQ(r.emitted.size(), 1u);
   EXPECT_EQ(r.emitted[0].first, 4u);
   // Any result would prove that the vote left the queue for its block. This one follows from the
   // key that vote_for gives.
   EXPECT_EQ(r.emitted[0].second, vote_result_t::unknown_public_key);
}

TEST(vote_processor, connection_over_its_bound_loses_its_queued_votes) {
   recorder r;
   vote_processor_t vp(r.emit(), r.lookup(), brivon_test::held_clock().reader());
   vp.start(1, no_handler);
   brivon_test::log_capture logs(jx::log_level::info);
   // Exactly 2500 votes fit, for blocks 100 to 2599, and no signal is sent yet.
   for (uint32_t i = 0; i < 2500; ++i) vp.process_vote_message(9, vote_for(100 + i), async_t::no);
   vp.process_vote_message(8, vote_for(99), async_t::no);
   EXPECT_EQ(vp.size(), 2501u);
   EXPECT_TRUE(r.emitted.empty());

   // Vote 2501 crosses the bound: it is refused and the 2500 queued before it go too, with one
   // signal for the lot.
   vp.process_vote_message(9, vote_for(5000), async_t::no);
   EXPECT_EQ(vp.size(), 1u);  // only connection 8's vote is left
   ASSERT_EQ(r.emitted.size(), 1u);
   EXPECT_EQ(r.emitted[0], std::make_pair(uint32_t(9), vote_result_t::max_exceeded));
   EXPECT_TRUE(logs.contains("Exceeded max votes per connection 2501 > 2500 for 9"));
}

TEST(vote_processor, a_flooding_connection_stays_over_its_bound) {
   recorder r;
   vote_processor_t vp(r.emit(), r.lookup(), brivon_test::held_clock().reader());
   vp.start(1, no_handler);
   brivon_test::log_capture logs(jx::log_level::info);
   // Past 65,536 votes a 16-bit count that wrapped would start again from 0 and queue the flood.
   // Another connection's queued vote keeps the counts from starting over when the queue empties.
   vp.process_vote_message(8, vote_for(99), async_t::no);
   const auto one = vote_for(100);
   constexpr uint32_t sent = 70'000;
   for (uint32_t i = 0; i < sent; ++i) vp.process_vote_message(9, one, async_t::no);
   EXPECT_EQ(vp.size(), 1u);  // connection 9's queued votes went when the bound was crossed
   // The first 2500 votes are queued silently. The other 67,500 are refused with one signal each.
   ASSERT_EQ(r.emitted.size(), size_t(sent - 2500));
   for (const auto& e : r.emitted) ASSERT_EQ(e, std::make_pair(uint32_t(9), vote_result_t::max_exceeded));
   const auto msgs = logs.messages();
   // The log line marks the crossing alone, so a flood cannot fill the log as it fills the signal
   // list.
   EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                           [](const std::string& m) { return m.find("Exceeded max votes per connection") != std::string::npos; }),
             1);
   EXPECT_TRUE(logs.contains("Exceeded max votes per connection 2501 > 2500 for 9"));
}

TEST(vote_processor, destruction_stops_pending_work) {
   recorder r;
   {
      vote_processor_t vp(r.emit(), r.lookup(), brivon_test::held_clock().reader());
      vp.start(2, no_handler);
      // The tasks may still be waiting when the scope ends, and the destructor has to deal with
      // them while the recorder is alive.
      for (uint32_t i = 0; i < 200; ++i) vp.process_vote_message(1, vote_for(10 + i), async_t::yes);
   }
   EXPECT_TRUE(r.emitted.empty());
   // An upper bound, since the number of tasks that ran before the stop depends on thread timing.
   EXPECT_LE(r.lookups.load(), 200);
}
