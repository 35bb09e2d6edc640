// Whole nodes on competing forks: blocks produced on separate branches reach the other nodes,
// which switch to the branch the fork choice prefers, back again when the other branch grows,
// and agree on head and state; a branch holding a block that fails on a node is given up and
// the node returns to the branch it was on.

#include "chain_tester/chain_tester.hpp"
#include "controller/fork_cluster.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace fork_test;

namespace {

const name bomb("testbomb");

std::vector<char> text(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

/// Pushes a row transaction into node n's pending block.
void write_row(node& n, uint64_t key, const std::string& value) {
   n.push_action(korvo_account, test_actions::put_row, {{korvo_account, active_permission}},
                 put_row(korvo_account, key, value));
}

std::string row_value(node& n, uint64_t key) {
   const auto row = n.find_row(korvo_account, korvo_account, test_actions::rows_table, key);
   return row ? std::string(row->begin(), row->end()) : std::string("<none>");
}

TEST(ForkSwitchingNodes, TwoNodesConvergeOnTheLongerBranch) {
   cluster c(2);
   const uint32_t ancestor = c[0].control().head_block_num();
   c.produce(0, 0, [](node& n) { write_row(n, 1, "a"); });
   c.produce(0);
   c.produce(1, 13, [](node& n) { write_row(n, 1, "b"); });
   c.produce(1);
   const auto tip = c.produce(1);
   ASSERT_NE(c[0].control().head_block_id(), c[1].control().head_block_id());
   EXPECT_EQ(row_value(c[0], 1), "a");

   brivon_test::log_capture log(jx::log_level::info);
   c.deliver_all();
   EXPECT_EQ(c[0].control().head_block_id(), tip->calculate_id());
   EXPECT_TRUE(log.contains("switching forks from "));
   EXPECT_TRUE(log.contains("successfully switched fork to new head " + tip->calculate_id().str()));
   EXPECT_EQ(row_value(c[0], 1), "b") << "the popped branch's row is undone";
   EXPECT_EQ(c[0].control().head_block_num(), ancestor + 3);
   c.expect_agreement("after the exchange");
}

TEST(ForkSwitchingNodes, ObserverSwitchesBothWaysAndBack) {
   cluster c(3);
   // Node 2 watches; node 0 builds branch A, node 1 branch B.
   const auto a1 = c.produce(0, 0, [](node& n) { write_row(n, 7, "a1"); });
   const auto a2 = c.produce(0);
   const auto a_blocks = std::vector<signed_block_ptr>{a1, a2};
   for (const auto& b : a_blocks) c[2].push_block(b);
   EXPECT_EQ(c[2].control().head_block_id(), a2->calculate_id());

   std::vector<signed_block_ptr> b_blocks;
   b_blocks.push_back(c.produce(1, 13, [](node& n) { write_row(n, 7, "b1"); }));
   b_blocks.push_back(c.produce(1));
   b_blocks.push_back(c.produce(1));
   for (const auto& b : b_blocks) c[2].push_block(b);
   EXPECT_EQ(c[2].control().head_block_id(), b_blocks.back()->calculate_id()) << "to the longer branch B";
   EXPECT_EQ(row_value(c[2], 7), "b1");

   const auto a3 = c.produce(0, 0, [](node& n) { write_row(n, 8, "a3"); });
   const auto a4 = c.produce(0);
   brivon_test::log_capture log(jx::log_level::info);
   c[2].push_block(a3);  // as long as B: the ids decide
   c[2].push_block(a4);
   EXPECT_TRUE(log.contains("switching forks from "));
   EXPECT_EQ(c[2].control().head_block_id(), a4->calculate_id()) << "back to A, now longer";
   EXPECT_EQ(row_value(c[2], 7), "a1");
   EXPECT_EQ(row_value(c[2], 8), "a3");
   EXPECT_EQ(c[2].integrity_hash(), c[0].integrity_hash()) << "the same state as the node that built A";

   c.deliver_all();
   c.expect_agreement("after every node saw both branches");
   EXPECT_EQ(c[1].control().head_block_id(), a4->calculate_id());
}

TEST(ForkSwitchingNodes, ThreeNodesWithCompetingProducersConverge) {
   cluster c(3);
   // Each node builds its own branch in other producers' slots, one with a schedule change.
   c.produce(0, 0, [](node& n) { write_row(n, 1, "zero"); });
   c.produce(0, 2);
   c.produce(1, 12, [](node& n) {
      write_row(n, 1, "one");
      n.set_producers({name("bob"), name("carol")});
   });
   c.produce(1, 1);
   c.produce(1, 1);
   c.produce(2, 25, [](node& n) { write_row(n, 1, "two"); });
   for (size_t i = 0; i < c.size(); ++i)
      for (size_t j = i + 1; j < c.size(); ++j)
         EXPECT_NE(c[i].control().head_block_id(), c[j].control().head_block_id());

   c.deliver_all();
   c.expect_agreement("after the exchange");
   for (size_t i = 0; i < c.size(); ++i)
      EXPECT_EQ(c[i].control().head_block_id(), c[i].control().fork_db_head_block_id())
          << "node " << i << " applied up to the fork database's best head";

   // And on from there: all follow the next blocks of any of them.
   c.produce(2, 0, [](node& n) { write_row(n, 2, "after"); });
   c.deliver_all();
   c.produce(0);
   c.deliver_all();
   c.expect_agreement("after more blocks");
   EXPECT_EQ(row_value(c[1], 2), "after");
}

TEST(ForkSwitchingNodes, BranchWithAFailingBlockIsGivenUp) {
   cluster c(3);
   // Node 2 refuses the action that the others carry out: a block holding it fails there.
   for (size_t i = 0; i < 2; ++i) c[i].set_native_handler(korvo_account, korvo_account, bomb, [](apply_context&) {});
   c[2].set_native_handler(korvo_account, korvo_account, bomb,
                           [](apply_context&) { throw std::runtime_error("refused by this node"); });

   const auto a1 = c.produce(0, 0, [](node& n) { write_row(n, 3, "a"); });
   const auto a2 = c.produce(0);
   c[2].push_block(a1);
   c[2].push_block(a2);
   const auto hash_on_a = c[2].integrity_hash();

   const auto b1 = c.produce(1, 13, [](node& n) { write_row(n, 3, "b"); });
   const auto b2 = c.produce(1);
   const auto b3 = c.produce(1, 0, [](node& n) {
      n.push_action(korvo_account, bomb, {{korvo_account, active_permission}}, text("x"));
   });
   // B arrives whole, then one pass: the switch pops A, applies b1 and b2, and b3 fails.
   for (const auto& b : {b1, b2, b3}) ASSERT_TRUE(c[2].control().accept_block(b->calculate_id(), b).block.has_value());
   brivon_test::log_capture log(jx::log_level::info);
   try {
      c[2].control().apply_blocks({}, {});
      ADD_FAILURE() << "the failing block was applied";
   } catch (const jx::exception& e) {
      EXPECT_NE(e.to_detail_string().find("refused by this node"), std::string::npos) << e.to_detail_string();
   }
   EXPECT_TRUE(log.contains("switching forks from "));
   EXPECT_TRUE(log.contains("exception thrown while applying block " + std::to_string(b3->block_num()) + " : " +
                            b3->calculate_id().str()));
   EXPECT_FALSE(log.contains("successfully switched"));
   EXPECT_EQ(c[2].control().head_block_id(), a2->calculate_id());
   EXPECT_EQ(row_value(c[2], 3), "a");
   EXPECT_EQ(c[2].integrity_hash(), hash_on_a);
   EXPECT_FALSE(cluster::holds(c[2], b3->calculate_id())) << "the failing block is gone";
   EXPECT_TRUE(cluster::holds(c[2], b2->calculate_id()));

   // A later pass ends at the best head of what is left, without the failing block.
   c[2].control().apply_blocks({}, {});
   EXPECT_EQ(c[2].control().head_block_id(), c[2].control().fork_db_head_block_id());
}

// ---- after the switch to the new finality: the fork choice follows the QCs ----

TEST(ForkSwitchingNodesTolvane, CompetingBranchesConvergeAndFinalityMovesOn) {
   cluster c(3, three_producers, {}, {"f0"});  // node 0 votes
   for (size_t i = 0; i < c.size(); ++i) ASSERT_TRUE(cluster::tolvane_head(c[i])) << "node " << i;
   c.expect_agreement("after the switch");

   brivon_test::log_capture log(jx::log_level::info);
   c.produce(0, 0, [](node& n) { write_row(n, 1, "zero"); });
   c.produce(0);
   c.produce(1, 13, [](node& n) { write_row(n, 1, "one"); });
   c.produce(1);
   c.produce(1);
   c.produce(2, 30, [](node& n) { write_row(n, 1, "two"); });
   c.deliver_all();
   c.expect_agreement("after the exchange");
   for (size_t i = 0; i < c.size(); ++i)
      EXPECT_EQ(c[i].control().head_block_id(), c[i].control().fork_db_head_block_id()) << "node " << i;
   EXPECT_TRUE(log.contains("switching forks from "));

   const uint32_t lib = c[1].control().fork_db_root().block_num();
   for (int i = 0; i < 4; ++i) {
      c.produce(0);
      c.deliver_all();
   }
   c.expect_agreement("after more blocks");
   EXPECT_GT(c[1].control().fork_db_root().block_num(), lib) << "the voting node's QCs make blocks final";
}

TEST(ForkSwitchingNodesTolvane, ObserverSwitchesToTheNewerQcAndBack) {
   cluster c(3, three_producers, {}, {"f0"});
   c[1].set_local_finalizers({"f0"});  // both builders certify their own branches
   // Two blocks certified in a row make their ancestors final: each branch stays short of
   // making its own blocks final, so that the observer can still go either way.
   const auto b1 = c.produce(1, 0, [](node& n) { write_row(n, 5, "b"); });
   const auto b2 = c.produce(1);  // carries the QC on b1
   const auto a1 = c.produce(0, 13, [](node& n) { write_row(n, 5, "a"); });

   brivon_test::log_capture log(jx::log_level::info);
   c[2].push_block(a1);
   c[2].push_block(b1);
   EXPECT_EQ(c[2].control().head_block_id(), a1->calculate_id()) << "same QC, later block";
   c[2].push_block(b2);
   EXPECT_EQ(c[2].control().head_block_id(), b2->calculate_id()) << "B holds the newer QC";
   EXPECT_EQ(row_value(c[2], 5), "b");
   EXPECT_TRUE(log.contains("switching forks from " + a1->calculate_id().str()));

   const auto a2 = c.produce(0, 0, [](node& n) { write_row(n, 6, "a2"); });  // carries the QC on a1
   c[2].push_block(a2);
   EXPECT_EQ(c[2].control().head_block_id(), a2->calculate_id()) << "back to A, whose QC is newer now";
   EXPECT_EQ(row_value(c[2], 5), "a");
   EXPECT_EQ(row_value(c[2], 6), "a2");
   EXPECT_EQ(c[2].integrity_hash(), c[0].integrity_hash());
   EXPECT_TRUE(log.contains("switching forks from " + b2->calculate_id().str()));

   c.deliver_all();
   c.expect_agreement("after every node saw both branches");
}

}  // namespace
