// One node producing its chain through the controller's own steps (start, assemble and
// complete, commit) from genesis across the switch to tolvane, with a local finalizer whose
// votes certify its own blocks: the switch happens at the critical block, the node's votes
// become the QCs of later blocks, and finality moves every block to the block log once, in
// order.

#include "controller/controller_node.hpp"
#include "support/log_capture.hpp"
#include "support/tolvane_chain_fixture.hpp"
#include "support/vote_fixtures.hpp"

#include <korvo/chain/controller/pending_block.hpp>

#include <gtest/gtest.h>

#include <map>
#include <tuple>

using namespace korvo::chain;
using namespace controller_test;

namespace {

using status = controller::block_status;
using block_args = std::tuple<const signed_block_ptr&, const block_id_type&>;

struct producer_node : node {
   std::map<uint32_t, block_id_type> produced;
   std::vector<uint32_t> irreversible;
   size_t votes = 0;

   producer_node() {
      cfg.vote_thread_pool_size = 1;
      start_genesis();
      produced[1] = impl().chain_head.id();
      ctl->irreversible_block().connect(
          [this](const block_args& a) { irreversible.push_back(block_header::num_from_id(std::get<1>(a))); });
      ctl->voted_block().connect([this](const vote_signal_params&) { ++votes; });
      const auto k = vote_test::keys(1);
      ctl->set_node_finalizer_keys({{k[0].pub.to_string(), k[0].priv.to_string()}});
      // The chain's blocks carry genesis-era timestamps: let the finalizer vote on them, and
      // keep the whole loop on this thread.
      ctl->testing_allow_voting(true);
      ctl->set_async_voting(async_t::no);
      ctl->set_async_aggregation(async_t::no);
   }
   ~producer_node() {
      if (ctl) impl().pending.reset();
   }

   /// Produces and commits the next block; the first one may propose the finalizer policy.
   void produce(bool propose_policy = false) {
      ctl->start_block(ctl->head_block_timestamp().next(), 0, {}, status::incomplete);
      if (propose_policy) {
         auto& bb = std::get<building_block>(impl().pending->block_stage).common();
         bb.proposed_finalizer_policy_block_num = ctl->pending_block_num();
         bb.proposed_finalizer_policy = *vote_test::make_policy(1, 1, {1});
      }
      ctl->assemble_and_complete_block(tolvane_test::signer_of({"producer"}));
      ctl->commit_block();
      produced[impl().chain_head.block_num()] = impl().chain_head.id();
   }
   bool tolvane_head() const { return std::holds_alternative<block_state_ptr>(ctl->impl().chain_head.internal()); }
};

}  // namespace

TEST(production_through_the_switch, produced_blocks_switch_to_tolvane_and_become_final) {
   producer_node n;
   brivon_test::log_capture logs(jx::log_level::info);

   n.produce(true);  // block 2 starts the switch
   for (int i = 0; i < 10 && !n.tolvane_head(); ++i) n.produce();
   ASSERT_TRUE(n.tolvane_head());
   const uint32_t critical = n.impl().chain_head.block_num();
   EXPECT_TRUE(logs.contains("Transitioning to tolvane, IF Genesis Block 2, IF Critical Block " +
                             std::to_string(critical)));
   EXPECT_EQ(n.impl().fork_db.get_in_use(), fork_database::in_use_t::both);
   EXPECT_EQ(n.votes, 0u) << "blocks of the switch are never voted on";

   for (int i = 0; i < 8; ++i) n.produce();
   const uint32_t head = n.impl().chain_head.block_num();
   EXPECT_EQ(head, critical + 8);
   EXPECT_EQ(n.votes, 8u) << "one vote per proper block";
   EXPECT_EQ(n.impl().fork_db.get_in_use(), fork_database::in_use_t::tolvane);

   // The node's own QCs made the proper blocks final: the block log holds them.
   const auto log_head = n.impl().blocklog.head_id();
   ASSERT_TRUE(log_head);
   const uint32_t lib = block_header::num_from_id(*log_head);
   EXPECT_GT(lib, critical + 1);
   EXPECT_LT(lib, head);
   std::vector<uint32_t> expected;
   for (uint32_t b = 2; b <= lib; ++b) {
      expected.push_back(b);
      const auto stored = n.impl().blocklog.read_block_by_num(b);
      ASSERT_TRUE(stored) << b;
      EXPECT_EQ(stored->calculate_id(), n.produced[b]) << b;
   }
   EXPECT_EQ(n.irreversible, expected);
   const auto root = n.impl().fork_db.apply_tolvane<block_state_ptr>([](auto& f) { return f.root(); });
   EXPECT_EQ(root->block_id, *log_head);
   // A later proper block carries the QC the node aggregated for an earlier one.
   const auto head_block = n.impl().chain_head.block();
   EXPECT_TRUE(head_block->contains_extension(quorum_certificate_extension::extension_id()));
}
