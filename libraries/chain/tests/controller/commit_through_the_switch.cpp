// A chain produced and committed block by block from genesis through the switch to tolvane:
// legacy blocks, the block that starts the switch, transition blocks up to the critical block,
// then proper tolvane blocks; the block log receives every block once, in order, and the fork
// database ends in tolvane use alone.

#include "controller/commit_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/vote_fixtures.hpp"

#include <korvo/chain/deep_mind.hpp>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace korvo::chain;
using namespace controller_test;

namespace {

/// A proper tolvane block on `parent` claiming the parent strongly, signed by the genesis key.
block_state_ptr proper_child(const block_state& parent) {
   block_header_state_input in;
   in.parent_id = parent.block_id;
   in.parent_timestamp = parent.header.timestamp;
   in.timestamp = parent.header.timestamp.next();
   in.producer = parent.active_proposer_policy->proposer_schedule.producers.front().producer_name;
   in.transaction_mroot = jx::sha256();
   in.qc_claim = qc_claim_t{parent.block_num(), true};
   in.finality_mroot_claim = parent.get_finality_mroot_claim(in.qc_claim);
   const auto& auth = parent.active_proposer_policy->proposer_schedule.producers.front().authority;
   return std::make_shared<block_state>(parent.next(in), std::deque<transaction_metadata_ptr>{}, deque_receipts_t{},
                                        std::optional<valid_t>{}, std::optional<qc_t>{},
                                        tolvane_test::signer_of({"producer"}), auth, jx::sha256());
}

/// The deep-mind accepted-block lines: the kind ("ACCEPTED_BLOCK" or "ACCEPTED_BLOCK_V2") of
/// each block number, in order.
std::vector<std::pair<std::string, uint32_t>> accepted_lines(const brivon_test::log_capture& logs) {
   std::vector<std::pair<std::string, uint32_t>> out;
   for (const auto& m : logs.messages()) {
      std::istringstream in(m);
      std::string verb, first;
      in >> verb >> first;
      if (verb == "ACCEPTED_BLOCK") {
         out.emplace_back(verb, static_cast<uint32_t>(std::stoul(first)));
      } else if (verb == "ACCEPTED_BLOCK_V2") {
         uint32_t num = 0;
         in >> num;
         EXPECT_EQ(block_header::num_from_id(block_id_type(first)), num) << m;
         out.emplace_back(verb, num);
      }
   }
   return out;
}

}  // namespace

TEST(commit_through_the_switch, legacy_transition_and_proper_blocks_reach_the_block_log_in_order) {
   commit_node n;
   std::map<uint32_t, block_id_type> committed;
   committed[1] = n.impl().chain_head.id();

   brivon_test::log_capture logs(jx::log_level::debug);
   deep_mind_handler dm(jx::logger::default_logger());
   n.ctl->enable_deep_mind(&dm);
   committed[2] = n.commit_next()->id;
   const auto policy = vote_test::make_policy(1, 2, {1, 1});
   const auto genesis = n.commit_next(*policy);
   committed[3] = genesis->id;
   ASSERT_EQ(genesis->tolvane_genesis_block_num(), std::optional<uint32_t>(3));

   // Transition blocks until the block that makes the genesis irreversible switches the chain.
   for (int i = 0; i < 10 && std::holds_alternative<block_state_legacy_ptr>(n.impl().chain_head.internal()); ++i) {
      const auto s = n.commit_next();
      committed[s->block_num] = s->id;
   }
   ASSERT_TRUE(std::holds_alternative<block_state_ptr>(n.impl().chain_head.internal()));
   const uint32_t critical = n.impl().chain_head.block_num();
   EXPECT_TRUE(logs.contains("Transitioning to tolvane, IF Genesis Block 3, IF Critical Block " +
                             std::to_string(critical)));
   EXPECT_TRUE(logs.contains("Transition to instant finality happening after block " + std::to_string(critical) +
                             ", First IF Proper Block " + std::to_string(critical + 1)));
   EXPECT_EQ(n.impl().fork_db.get_in_use(), fork_database::in_use_t::both);
   EXPECT_EQ(n.impl().chain_head.id(), committed[critical]);
   // The legacy side stopped at the genesis of the switch.
   ASSERT_TRUE(n.impl().blocklog.head_id());
   EXPECT_EQ(*n.impl().blocklog.head_id(), genesis->id);

   // Proper blocks, each claiming its parent strongly, finalize the blocks two behind them.
   for (int i = 0; i < 6; ++i) {
      const auto parent = std::get<block_state_ptr>(n.impl().chain_head.internal());
      const auto b = proper_child(*parent);
      open_completed(n.impl(), completed_block{block_handle(b)}, controller::block_status::incomplete);
      n.impl().commit_block(controller::block_status::incomplete);
      committed[b->block_num()] = b->block_id;
      EXPECT_EQ(n.impl().chain_head.id(), b->block_id);
   }
   EXPECT_EQ(n.impl().fork_db.get_in_use(), fork_database::in_use_t::tolvane);

   const auto log_head = n.impl().blocklog.head_id();
   ASSERT_TRUE(log_head);
   const uint32_t lib = block_header::num_from_id(*log_head);
   EXPECT_GT(lib, critical + 1) << "the first proper block is irreversible";
   const auto root = n.impl().fork_db.apply_tolvane<block_state_ptr>([](auto& f) { return f.root(); });
   EXPECT_EQ(root->block_id, *log_head);

   std::vector<uint32_t> expected;
   for (uint32_t b = 2; b <= lib; ++b) {
      expected.push_back(b);
      const auto stored = n.impl().blocklog.read_block_by_num(b);
      ASSERT_TRUE(stored) << b;
      EXPECT_EQ(stored->calculate_id(), committed[b]) << b;
   }
   EXPECT_EQ(n.signals.numbers_of("irreversible_block"), expected);

   // Deep mind saw each commit once: plain legacy blocks in the legacy form, the blocks of the
   // switch and the proper blocks with their tolvane finality data.
   std::vector<std::pair<std::string, uint32_t>> expected_lines;
   for (const auto& [num, id] : committed) {
      if (num == 1) continue;
      expected_lines.emplace_back(num < 3 ? "ACCEPTED_BLOCK" : "ACCEPTED_BLOCK_V2", num);
   }
   EXPECT_EQ(accepted_lines(logs), expected_lines);
   n.impl().deep_mind_logger = nullptr;  // the handler goes first
}
