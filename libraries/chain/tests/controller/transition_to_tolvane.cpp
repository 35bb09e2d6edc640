// The hand-over from legacy to tolvane finality at the critical block: the tolvane root and
// the tolvane copies of the reversible legacy blocks, the fork database in both uses, the new
// chain head, the two log lines and the local finalizers' starting record.

#include "controller/controller_fixture.hpp"
#include "support/fork_db_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/tolvane_chain_fixture.hpp"
#include "support/vote_fixtures.hpp"

#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/finalizer/my_finalizers.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using namespace controller_test;

namespace {

/// The legacy twin of a transition block made on top of `parent` (a tolvane state): the block
/// claims the genesis (block 10), as transition blocks do, and the legacy state carries the
/// given irreversible number.
struct transition_pair {
   block_state_ptr tolvane;
   block_state_legacy_ptr legacy;
};

transition_pair transition_child(const block_state& parent, uint32_t dpos_irreversible, bool validated) {
   auto in = tolvane_test::input_for(parent, qc_claim_t{10, false});
   in.finality_mroot_claim = jx::sha256();
   const auto bhs = parent.next(in);
   const auto action_root = jx::sha256::hash("legacy actions " + std::to_string(bhs.block_num()));
   auto t = std::make_shared<block_state>(bhs, std::deque<transaction_metadata_ptr>{}, deque_receipts_t{},
                                          std::optional<valid_t>{}, std::optional<qc_t>{},
                                          tolvane_test::signer_of({"alice"}), tolvane_test::producer("alice").authority,
                                          action_root);
   auto l = std::make_shared<block_state_legacy>();
   l->block_num = t->block_num();
   l->dpos_irreversible_blocknum = dpos_irreversible;
   l->dpos_proposed_irreversible_blocknum = dpos_irreversible;
   l->active_schedule = producer_authority_schedule(4, {tolvane_test::producer("alice")});
   static_cast<block_header&>(l->header) = t->header;
   l->extracted_header_extensions = l->header.validate_and_extract_header_extensions();
   l->id = t->block_id;
   l->activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
   l->block = t->block;
   l->validated = validated;
   l->action_mroot_tolvane = action_root;
   return {t, l};
}

struct switch_fixture {
   controller_fixture f;
   block_state_legacy_ptr root;
   std::vector<transition_pair> branch;  // 11, 12, 13...

   /// Legacy root 10 (the genesis of the switch) and children 11.. with the given irreversible
   /// numbers and validated flags, all in the legacy fork database; the chain head is `head`
   /// (an index into the children).
   switch_fixture(const std::vector<std::pair<uint32_t, bool>>& children, size_t head) {
      f.make();
      root = tolvane_test::legacy_switching_block(10, tolvane_test::id_with_num(9, "p"), 120,
                                                  tolvane_test::three_finalizers(), "legacy actions 10");
      block_state_ptr prev = block_state::create_if_genesis_block(*root);
      impl().fork_db.apply_legacy<void>([&](auto& forkdb) {
         forkdb.reset_root(root);
         for (const auto& [dpos, validated] : children) {
            branch.push_back(transition_child(*prev, dpos, validated));
            forkdb.add(branch.back().legacy, ignore_duplicate_t::no);
            prev = branch.back().tolvane;
         }
      });
      impl().chain_head = block_handle(branch[head].legacy);
   }
   controller_impl& impl() { return f.impl(); }

   block_state_ptr tolvane_root() {
      return impl().fork_db.apply_tolvane<block_state_ptr>([](auto& forkdb) { return forkdb.root(); });
   }
   bool in_tolvane_fork_db(const block_id_type& id) {
      return impl().fork_db.apply_tolvane<bool>([&](auto& forkdb) { return forkdb.block_exists(id); });
   }
};

const std::string transitioning = "Transitioning to tolvane, IF Genesis Block ";
const std::string happening = "Transition to instant finality happening after block ";

/// The default record the local finalizers got, seen through a key installed afterwards.
finalizer_safety_information default_record(controller& ctl) {
   const auto k = vote_test::keys(1);
   ctl.set_node_finalizer_keys({{k[0].pub.to_string(), k[0].priv.to_string()}});
   const auto* fsi = ctl.impl().node_finalizers.get_fsi(k[0].pub);
   EXPECT_TRUE(fsi);
   return fsi ? *fsi : finalizer_safety_information{};
}

}  // namespace

TEST(transition_to_tolvane, at_the_critical_block_the_validated_branch_moves_to_tolvane) {
   // 11 and 12 validated (12 is the critical block and the head), 13 not yet.
   switch_fixture t({{9, true}, {10, true}, {10, false}}, 1);
   ASSERT_TRUE(t.branch[1].legacy->is_tolvane_critical_block());
   brivon_test::log_capture logs(jx::log_level::info);
   t.impl().transition_to_tolvane_if_needed();

   EXPECT_TRUE(logs.contains(transitioning + "10, IF Critical Block 12"));
   EXPECT_TRUE(logs.contains(happening + "12, First IF Proper Block 13"));
   EXPECT_EQ(t.impl().fork_db.get_in_use(), fork_database::in_use_t::both);
   ASSERT_TRUE(t.tolvane_root());
   EXPECT_EQ(t.tolvane_root()->block_id, t.root->id);
   EXPECT_TRUE(t.tolvane_root()->core.is_genesis_block_num(10));
   EXPECT_TRUE(t.in_tolvane_fork_db(t.branch[0].tolvane->block_id));
   EXPECT_TRUE(t.in_tolvane_fork_db(t.branch[1].tolvane->block_id));
   EXPECT_FALSE(t.in_tolvane_fork_db(t.branch[2].tolvane->block_id));

   const auto* head = std::get_if<block_state_ptr>(&t.impl().chain_head.internal());
   ASSERT_TRUE(head);
   EXPECT_EQ((*head)->block_id, t.branch[1].legacy->id);
   EXPECT_TRUE((*head)->validated.load());
   ASSERT_TRUE((*head)->valid);
   EXPECT_EQ((*head)->block_action_mroot, *t.branch[1].legacy->action_mroot_tolvane);
   // The rebuilt states are those the blocks would give on their own.
   EXPECT_EQ((*head)->strong_digest, t.branch[1].tolvane->strong_digest);

   const auto fsi = default_record(*t.f.ctl);
   EXPECT_EQ(fsi.last_vote, (*head)->make_block_ref());
   EXPECT_EQ(fsi.lock, (*head)->make_block_ref());
   EXPECT_EQ(fsi.branch_switch_time, block_timestamp_type());
}

TEST(transition_to_tolvane, nothing_happens_before_the_critical_block_or_once_in_tolvane) {
   // Head 11 with an irreversible number below the genesis: not critical.
   {
      switch_fixture t({{9, true}, {10, true}}, 0);
      brivon_test::log_capture logs(jx::log_level::info);
      t.impl().transition_to_tolvane_if_needed();
      EXPECT_EQ(t.impl().fork_db.get_in_use(), fork_database::in_use_t::legacy);
      EXPECT_FALSE(logs.contains(transitioning));
      EXPECT_TRUE(std::holds_alternative<block_state_legacy_ptr>(t.impl().chain_head.internal()));
   }
   // A tolvane chain head.
   {
      switch_fixture t({{9, true}, {10, true}}, 1);
      t.impl().chain_head = block_handle(t.branch[1].tolvane);
      t.impl().transition_to_tolvane_if_needed();
      EXPECT_EQ(t.impl().fork_db.get_in_use(), fork_database::in_use_t::legacy);
   }
   // The host is shutting down.
   {
      switch_fixture t({{9, true}, {10, true}}, 1);
      t.impl().check_shutdown = [] { return true; };
      brivon_test::log_capture logs(jx::log_level::info);
      t.impl().transition_to_tolvane_if_needed();
      EXPECT_EQ(t.impl().fork_db.get_in_use(), fork_database::in_use_t::legacy);
      EXPECT_TRUE(logs.messages().empty());
   }
}

TEST(transition_to_tolvane, the_tolvane_state_of_a_transition_snapshot_becomes_the_root) {
   switch_fixture t({{9, true}, {10, true}}, 1);
   const auto from_snapshot = block_state::create_if_genesis_block(*t.root);
   t.impl().chain_head_transition_block = from_snapshot;
   t.impl().transition_to_tolvane_if_needed();
   EXPECT_EQ(t.tolvane_root(), from_snapshot);
   EXPECT_TRUE(t.in_tolvane_fork_db(t.branch[1].tolvane->block_id));
}

TEST(transition_to_tolvane, irreversible_read_mode) {
   // The last irreversible block (the root) does not carry the finality extension yet:
   // nothing happens, nothing is logged.
   {
      controller_fixture f;
      f.make();
      f.impl().read_mode = controller::db_read_mode::irreversible;
      auto plain_root = fork_db_test::make_legacy(
          fork_db_test::node_spec(9, "p", tolvane_test::id_with_num(8, "q"), 100, 0, 0, false, true, true));
      auto genesis = tolvane_test::legacy_switching_block(10, plain_root->id, 120, tolvane_test::three_finalizers(),
                                                          "legacy actions 10");
      genesis->dpos_irreversible_blocknum = 9;
      auto next = transition_child(*block_state::create_if_genesis_block(*genesis), 10, true);
      f.impl().fork_db.apply_legacy<void>([&](auto& forkdb) {
         forkdb.reset_root(plain_root);
         forkdb.add(genesis, ignore_duplicate_t::no);
         forkdb.add(next.legacy, ignore_duplicate_t::no);
      });
      f.impl().chain_head = block_handle(plain_root);
      ASSERT_TRUE(next.legacy->is_tolvane_critical_block());
      brivon_test::log_capture logs(jx::log_level::info);
      f.impl().transition_to_tolvane_if_needed();
      EXPECT_EQ(f.impl().fork_db.get_in_use(), fork_database::in_use_t::legacy);
      EXPECT_FALSE(logs.contains(transitioning));
   }
   // The genesis is the root: every reversible block is copied, validated or not; the chain
   // head stays legacy and the finalizers start from the empty reference.
   {
      switch_fixture t({{10, true}, {10, true}, {10, false}}, 0);
      t.impl().read_mode = controller::db_read_mode::irreversible;
      t.impl().chain_head = block_handle(t.root);
      brivon_test::log_capture logs(jx::log_level::info);
      t.impl().transition_to_tolvane_if_needed();
      EXPECT_EQ(t.impl().fork_db.get_in_use(), fork_database::in_use_t::both);
      for (const auto& p : t.branch) EXPECT_TRUE(t.in_tolvane_fork_db(p.tolvane->block_id));
      EXPECT_TRUE(logs.contains(happening + "13, First IF Proper Block 14"));
      EXPECT_TRUE(std::holds_alternative<block_state_legacy_ptr>(t.impl().chain_head.internal()));
      const auto fsi = default_record(*t.f.ctl);
      EXPECT_EQ(fsi.last_vote, block_ref{});
      EXPECT_EQ(fsi.lock, block_ref{});
   }
}
