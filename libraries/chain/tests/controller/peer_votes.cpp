// Finality carried by the votes of another node: a producer holds one of three finalizer keys,
// a validator the other two. The producer's blocks become final only when the validator's
// votes, made as it applies each block, reach the producer through its vote entry point.

#include "chain_tester/chain_tester.hpp"

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <variant>
#include <vector>

using namespace chain_tester;

namespace {

bool tolvane_head(node& n) { return std::holds_alternative<block_state_ptr>(n.impl().chain_head.internal()); }

struct two_nodes {
   node producer;
   node validator;
   std::vector<vote_message_ptr> validator_votes;
   std::vector<vote_result_t> producer_results;  ///< what the producer made of votes from the peer
   boost::signals2::scoped_connection voted;
   boost::signals2::scoped_connection aggregated;

   static node_options options() {
      node_options o;
      o.features = all_features();
      return o;
   }

   two_nodes() : producer(options()), validator(options()) {
      producer.set_local_finalizers({"f1"});
      validator.set_local_finalizers({"f2", "f3"});
      producer.start_genesis();
      validator.start_genesis();
      voted = validator.control().voted_block().connect(
          [this](const vote_signal_params& p) { validator_votes.push_back(std::get<2>(p)); });
      aggregated = producer.control().aggregated_vote().connect([this](const vote_signal_params& p) {
         if (std::get<0>(p) == peer_connection) producer_results.push_back(std::get<1>(p));
      });
      producer.activate_features();
      // Three finalizers: every one of them must vote for a QC (threshold 3).
      producer.set_finalizers({"f1", "f2", "f3"});
      producer.produce_block();
   }

   /// One more block on the producer, applied by the validator; its votes go back to the
   /// producer when `forward` is set.
   void step(bool forward) {
      producer.produce_block();
      validator.sync_from(producer);
      if (forward)
         for (const auto& v : validator_votes) producer.control().process_vote_message(peer_connection, v);
      validator_votes.clear();
   }

   static constexpr uint32_t peer_connection = 7;
};

}  // namespace

TEST(PeerVotes, VotesFromAnotherNodeMakeBlocksFinal) {
   two_nodes t;
   uint32_t blocks = 0;
   for (; blocks < 60 && !(tolvane_head(t.producer) && t.producer.control().fork_db_root().block_num() > 0 &&
                           tolvane_head(t.validator));
        ++blocks)
      t.step(true);
   ASSERT_TRUE(tolvane_head(t.producer)) << "the producer never switched";
   for (int i = 0; i < 10; ++i) t.step(true);

   const auto& p = t.producer.control();
   const auto& v = t.validator.control();
   // Finality follows the head closely, on both nodes, and they agree on it.
   EXPECT_LE(p.head_block_num() - p.fork_db_root().block_num(), 4u);
   EXPECT_EQ(v.fork_db_root().id(), p.fork_db_root().id());
   EXPECT_EQ(v.head_block_id(), p.head_block_id());
   ASSERT_FALSE(t.producer_results.empty());
   for (const auto r : t.producer_results) EXPECT_EQ(r, vote_result_t::success);
}

TEST(PeerVotes, WithoutThePeersVotesNothingBecomesFinal) {
   // The same chain with the validator's votes kept from the producer: one key of three never
   // makes a QC, so the blocks produced after the policy stay reversible.
   two_nodes t;
   const uint32_t before = t.producer.control().fork_db_root().block_num();
   for (int i = 0; i < 40; ++i) t.step(false);
   const auto& p = t.producer.control();
   EXPECT_GT(p.head_block_num() - p.fork_db_root().block_num(), 30u);
   EXPECT_LE(p.fork_db_root().block_num(), before + 10);
   EXPECT_TRUE(t.producer_results.empty());
}
