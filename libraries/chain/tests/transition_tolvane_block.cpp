// The newer-mode state that stands for a legacy head carrying the finality extension, rebuilt
// from the blocks kept during a replay or from the legacy fork database.

#include <korvo/chain/controller/transition_tolvane_block.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>

#include "fork_db_fixtures.hpp"
#include "tolvane_chain_fixture.hpp"

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;

namespace {

// The directory is declared before the database because the database is built on its path. Members
// are destroyed in reverse order, so the database goes first, while its directory still exists.
struct fork_db_dir {
   jx::temp_directory dir;
   fork_database fork_db{dir.path()};
};

}  // namespace

TEST(transition_tolvane_block, replayed_genesis_alone_gives_its_genesis_state) {
   fork_db_dir f;
   f.fork_db.set_in_use(fork_database::in_use_t::tolvane);  // not consulted while replaying
   const auto genesis = tolvane_test::legacy_switching_block(10, tolvane_test::id_with_num(9, "p"), 120,
                                                              tolvane_test::three_finalizers());
   // A null head is passed here: the one replayed block is enough to find the genesis.
   const auto s = get_transition_tolvane_block(f.fork_db, {genesis}, nullptr, protocol_feature_set{});
   ASSERT_TRUE(s);
   EXPECT_EQ(s->block_id, genesis->id);
   EXPECT_TRUE(s->core.is_genesis_block_num(10));
}

TEST(transition_tolvane_block, no_legacy_root_is_refused) {
   // The head does carry the extension, so the refusal can only come from the empty legacy root.
   // Both selector values have to end in the same exception.
   for (auto in_use : {fork_database::in_use_t::tolvane, fork_database::in_use_t::legacy}) {
      fork_db_dir f;
      f.fork_db.set_in_use(in_use);
      const auto head = tolvane_test::legacy_switching_block(10, tolvane_test::id_with_num(9, "p"), 120,
                                                              tolvane_test::three_finalizers());
      try {
         // An empty block list means nothing was replayed, so the lookup turns to the legacy fork
         // database.
         get_transition_tolvane_block(f.fork_db, {}, head, protocol_feature_set{});
         // ADD_FAILURE records the failure and carries on, so the second selector value is still
         // tried.
         ADD_FAILURE() << "no failure";
      } catch (const fork_database_exception& e) {
         EXPECT_NE(e.to_detail_string().find("legacy fork datbabase root not set"), std::string::npos);
      }
   }
}

TEST(transition_tolvane_block, genesis_found_at_the_root_or_on_the_branch) {
   using fork_db_test::make_legacy;
   using fork_db_test::node_spec;
   // The root itself carries the extension; the head is the root.
   {
      fork_db_dir f;
      const auto root = tolvane_test::legacy_switching_block(10, tolvane_test::id_with_num(9, "p"), 120,
                                                              tolvane_test::three_finalizers());
      // The selector keeps its initial value here. Only the root is set, with no other block
      // added, so the search has to examine the root as well as the blocks above it.
      f.fork_db.apply_legacy<void>([&](fork_database_legacy_t& l) { l.reset_root(root); });
      const auto s = get_transition_tolvane_block(f.fork_db, {}, root, protocol_feature_set{});
      ASSERT_TRUE(s);
      EXPECT_EQ(s->block_id, root->id);
   }
   // A plain root with the genesis as its child, selector at both.
   {
      fork_db_dir f;
      const auto root = make_legacy(node_spec(9, "r", fork_db_test::make_id(8, "q"), 100, 0, 0, false, true, true));
      // Built on root->id, so block 10 links to block 9 and the branch from the head reaches the
      // root.
      const auto genesis = tolvane_test::legacy_switching_block(10, root->id, 120, tolvane_test::three_finalizers());
      f.fork_db.set_in_use(fork_database::in_use_t::both);
      f.fork_db.apply_legacy<void>([&](fork_database_legacy_t& l) {
         // The root is set before the genesis is added, since the genesis names it as its parent.
         l.reset_root(root);
         l.add(genesis, ignore_duplicate_t::no);
      });
      const auto s = get_transition_tolvane_block(f.fork_db, {}, genesis, protocol_feature_set{});
      ASSERT_TRUE(s);
      EXPECT_EQ(s->block_id, genesis->id);
   }
   // No block of the branch carries the extension.
   {
      fork_db_dir f;
      const auto root = make_legacy(node_spec(9, "r", fork_db_test::make_id(8, "q"), 100, 0, 0, false, true, true));
      const auto child = make_legacy(node_spec(10, "c", root->id, 101));
      f.fork_db.apply_legacy<void>([&](fork_database_legacy_t& l) {
         l.reset_root(root);
         l.add(child, ignore_duplicate_t::no);
      });
      // A branch without a genesis gives a null result and no exception, unlike the missing root,
      // which throws.
      EXPECT_FALSE(get_transition_tolvane_block(f.fork_db, {}, child, protocol_feature_set{}));
   }
}
