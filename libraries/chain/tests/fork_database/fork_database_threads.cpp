// One fork database instance used from several threads at once, as the node's main thread
// and its pool do: every answer is one consistent state of the tree.

#include "support/fork_db_fixtures.hpp"

#include <korvo/chain/fork_database.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace korvo::chain;
using namespace fork_db_test;

// One thread adds blocks and advances the root while three readers query the same database without
// a pause. The chains are built beforehand, so the loop under test only calls the database.
// Readers count bad answers in an atomic, which is checked after they are joined, along with the
// final head, root and branch length.
TEST(ForkDatabaseThreads, ReadersSeeConsistentBranchesWhileTheTreeGrowsAndAdvances) {
   fork_database_legacy_t db;
   tree_model<block_state_legacy_ptr> m;
   db.reset_root(m.set_root({100, "root", make_id(99, "p"), 1000, 90}));

   // A main chain with a short fork every few blocks; every main block validated.
   std::vector<block_state_legacy_ptr> main_chain, forks;
   block_id_type parent = make_id(100, "root");
   for (uint32_t i = 1; i <= 240; ++i) {
      node_spec s(100 + i, "m" + std::to_string(i), parent, 1000 + i, 90 + i / 2);
      // advance_root throws for a block that is not validated, so each future root needs this.
      s.validated = true;
      main_chain.push_back(m.make(s));
      if (i % 5 == 0) forks.push_back(m.make({100 + i, "f" + std::to_string(i), parent, 1000 + i, 90}));
      parent = make_id(100 + i, "m" + std::to_string(i));
   }

   std::atomic<bool> done{false};
   std::atomic<int> failures{0};
   auto reader = [&] {
      while (!done.load()) {
         const auto head = db.head(include_root_t::yes);
         if (!head) {
            ++failures;
            continue;
         }
         const auto branch = db.fetch_branch(head->id);
         // The tree may move between two calls, so links are checked only inside one returned
         // branch. Writing i + 1 < size() also avoids unsigned wraparound when the branch is
         // empty.
         for (size_t i = 0; i + 1 < branch.size(); ++i)
            if (branch[i]->header.previous != branch[i + 1]->id) ++failures;
         const auto full = db.fetch_full_branch(head->id);
         if (full.empty() || !full.back()) ++failures;
         if (const auto b = db.search_on_head_branch(head->block_num, include_root_t::yes))
            if (b->block_num != head->block_num) ++failures;
         (void)db.validated_block_exists(head->id, head->header.previous);
      }
   };
   std::vector<std::thread> readers;
   for (int i = 0; i < 3; ++i) readers.emplace_back(reader);

   size_t fork_at = 0;
   for (size_t i = 0; i < main_chain.size(); ++i) {
      db.add(main_chain[i], ignore_duplicate_t::no);
      if ((i + 1) % 5 == 0) db.add(forks[fork_at++], ignore_duplicate_t::yes);
      // The new root trails the tip by 15 blocks, so the parent of the next fork is still in the
      // tree.
      if (i >= 20 && i % 10 == 0) db.advance_root(main_chain[i - 15]->id);
   }
   done = true;
   for (auto& t : readers) t.join();

   EXPECT_EQ(failures.load(), 0);
   EXPECT_EQ(db.head(), main_chain.back());
   EXPECT_EQ(db.root()->id, main_chain[215]->id);
   // The last advance is at i = 230, to index 215, which is block 316; the tip is 340, leaving 24
   // blocks above the root.
   EXPECT_EQ(db.fetch_branch(main_chain.back()->id).size(), 24u);
}

}  // namespace
