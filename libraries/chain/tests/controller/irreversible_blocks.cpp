// Moving blocks that became irreversible from the fork database to the block log: which blocks
// go, in what order, the checks of the block log against the fork database root, the switch of
// the fork database to tolvane use, and what a failure part way leaves behind.

#include "controller/controller_fixture.hpp"
#include "support/fork_db_fixtures.hpp"
#include "support/log_capture.hpp"

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

using namespace korvo::chain;
using namespace controller_test;
using fork_db_test::make_id;
using fork_db_test::make_legacy;
using fork_db_test::make_tolvane;
using fork_db_test::node_spec;

namespace {

using block_args = std::tuple<const signed_block_ptr&, const block_id_type&>;

/// A controller (no startup) whose block log is empty and starts at block `first_log_block`,
/// with the irreversible signal recorded.
struct lib_fixture {
   controller_fixture f;
   // Ids in the order in which the signal announced them, so both the choice of blocks and their
   // order can be checked.
   std::vector<block_id_type> irreversible;

   // The default of 2 fits the tests whose root is block 1, because an empty log has to start
   // right after the root. The signal handler captures this, so a fixture must stay where it was
   // built and not be copied or moved.
   explicit lib_fixture(uint32_t first_log_block = 2) {
      f.make().add_indices();
      impl().blocklog.reset(test_chain_id(), first_log_block);
      f.ctl->irreversible_block().connect([this](const block_args& a) { irreversible.push_back(std::get<1>(a)); });
   }
   controller_impl& impl() { return f.impl(); }

   /// Legacy root at 1 and children 2..n (each the child of the one before), with the given
   /// irreversible numbers and validated flags; the chain head is the last.
   std::vector<block_state_legacy_ptr> legacy_chain(const std::vector<std::pair<uint32_t, bool>>& children) {
      // Entry i of children describes block i + 2, and block n is found at out[n - 1]. With {{0,
      // true}, {1, true}, {3, true}} the chain is 1 to 4, and the head, block 4, names block 3 as
      // irreversible.
      std::vector<block_state_legacy_ptr> out;
      auto root = make_legacy(node_spec(1, "b", make_id(0, "g"), 10, 0, 0, false, true, true));
      out.push_back(root);
      impl().fork_db.apply_legacy<void>([&](auto& forkdb) {
         // The root has to be there before the first add, since each state links to the one before
         // it, from block 2 on to the root.
         forkdb.reset_root(root);
         for (size_t i = 0; i < children.size(); ++i) {
            const uint32_t num = static_cast<uint32_t>(i + 2);
            auto s = make_legacy(node_spec(num, "b", out.back()->id, 10 + num, children[i].first, 0, false, true,
                                           children[i].second));
            forkdb.add(s, ignore_duplicate_t::no);
            out.push_back(s);
         }
      });
      // No block is applied in these tests, so the head is set by hand; log_irreversible() starts
      // from it to find the irreversible number.
      impl().chain_head = block_handle(out.back());
      return out;
   }

   block_id_type root_id() {
      // The callback is generic because the two kinds of state name their id differently, id and
      // block_id; block_handle gives one way to read either.
      return impl().fork_db.apply<block_id_type>(
          [](const auto& forkdb) { return block_handle(forkdb.root()).id(); });
   }
   uint32_t log_head_num() {
      // An empty log has no head id and counts as 0, a number that no block in these tests has.
      const auto id = impl().blocklog.head_id();
      return id ? block_header::num_from_id(*id) : 0;
   }
   std::vector<uint32_t> irreversible_numbers() const {
      std::vector<uint32_t> out;
      for (const auto& id : irreversible) out.push_back(block_header::num_from_id(id));
      return out;
   }
};

/// A tolvane block state with its header (and block) marked proper or not.
block_state_ptr tolvane_state(const node_spec& s, const std::vector<fork_db_test::ancestor_ref>& refs, bool proper) {
   // Only the header and the block are changed here, and block_id keeps the value that
   // make_tolvane gave it. The chains below link their blocks through that id.
   auto b = make_tolvane(s, refs);
   if (proper) {
      // The schedule version is what marks a header as proper. The block is rebuilt after the
      // change so that it carries the same header as the state.
      b->header.schedule_version = block_header::proper_tolvane_schedule_version;
      b->block = fork_db_test::block_for(b->header);
   }
   return b;
}

template <typename E>
std::string failure_text(const std::function<void()>& f) {
   // Only E is turned into text; an exception of another type passes through and fails the test.
   // Without an exception the result is "no failure", in which the searches for a message find
   // nothing.
   try {
      f();
   } catch (const E& e) {
      return e.to_detail_string();
   }
   return "no failure";
}

}  // namespace

TEST(irreversible_blocks, legacy_lib_blocks_go_to_the_log_oldest_first) {
   lib_fixture t;
   // The head, block 4, has irreversible number 3, so blocks 2 and 3 go. The root is not logged,
   // since the log starts at 2, and block 4 stays in the fork database.
   const auto chain = t.legacy_chain({{0, true}, {1, true}, {3, true}});
   const auto result = t.impl().log_irreversible();
   EXPECT_EQ(result.status, controller::apply_blocks_result_t::status_t::complete);
   // Logging applies nothing, so the count is 0 although two blocks moved.
   EXPECT_EQ(result.num_blocks_applied, 0u);
   EXPECT_EQ(t.irreversible_numbers(), (std::vector<uint32_t>{2, 3}));
   EXPECT_EQ(t.irreversible[0], chain[1]->id);
   EXPECT_EQ(t.irreversible[1], chain[2]->id);
   EXPECT_EQ(t.log_head_num(), 3u);
   EXPECT_EQ(*t.impl().blocklog.head_id(), chain[2]->id);
   // The root has moved along with the log head: both now name block 3, which is what the next
   // call checks first.
   EXPECT_EQ(t.root_id(), chain[2]->id);
   // The stored block is the one of the fork database.
   const auto stored = t.impl().blocklog.read_block_by_num(2);
   ASSERT_TRUE(stored);
   EXPECT_EQ(stored->previous, chain[0]->id);
   EXPECT_EQ(stored->transaction_mroot, chain[1]->block->transaction_mroot);
   // A second call has nothing more to do.
   t.irreversible.clear();
   t.impl().log_irreversible();
   EXPECT_TRUE(t.irreversible.empty());
   EXPECT_EQ(t.log_head_num(), 3u);
}

TEST(irreversible_blocks, nothing_happens_without_a_newer_lib) {
   struct row {
      const char* what;
      std::vector<std::pair<uint32_t, bool>> children;
      bool head_is_root;
   };
   // In the first row the head's irreversible number is 1, the root itself. In the second the head
   // would name block 2, but the chain head is put back to the root, so there is nothing between
   // the root and the head to log.
   for (const row& r : {row{"lib equals the block log head", {{0, true}, {1, true}}, false},
                        row{"chain head is the root", {{1, true}, {2, true}}, true}}) {
      SCOPED_TRACE(r.what);
      lib_fixture t;
      const auto chain = t.legacy_chain(r.children);
      // The children stay in the fork database; only the chain head goes back, which shows that
      // the head and not the best known block counts.
      if (r.head_is_root) t.impl().chain_head = block_handle(chain[0]);
      const auto result = t.impl().log_irreversible();
      EXPECT_EQ(result.status, controller::apply_blocks_result_t::status_t::complete);
      EXPECT_TRUE(t.irreversible.empty());
      EXPECT_FALSE(t.impl().blocklog.head_id());
      EXPECT_EQ(t.root_id(), chain[0]->id);
   }
}

TEST(irreversible_blocks, the_block_log_must_match_the_fork_database_root) {
   // No root in the fork database in use.
   {
      // The fixture sets no root by itself, so a new one is already the case to be tested.
      lib_fixture t;
      EXPECT_NE(failure_text<fork_database_exception>([&] { t.impl().log_irreversible(); })
                    .find("fork database not properly initialized"),
                std::string::npos);
   }
   // A block log head that is not the root.
   {
      lib_fixture t;
      // Both states are block 2 but have different tags and so different ids: the check has to
      // compare ids, because the numbers agree.
      auto logged = make_legacy(node_spec(2, "logged", make_id(1, "g"), 10));
      t.impl().blocklog.append(logged->block, logged->id, jx::raw::pack(*logged->block));
      auto root = make_legacy(node_spec(2, "root", make_id(1, "g"), 10, 0, 0, false, true, true));
      t.impl().fork_db.apply_legacy<void>([&](auto& forkdb) { forkdb.reset_root(root); });
      t.impl().chain_head = block_handle(root);
      const auto text = failure_text<fork_database_exception>([&] { t.impl().log_irreversible(); });
      EXPECT_NE(text.find("fork database root " + root->id.str() + " does not match block log head " +
                          logged->id.str()),
                std::string::npos)
          << text;
      EXPECT_EQ(t.root_id(), root->id);
   }
   // An empty block log must start right after the root.
   struct row {
      uint32_t root_num;
      bool accepted;
   };
   // The log is to start at block 101. Root 100 fits, since 100 + 1 = 101; with root 99 the first
   // block would have to be 100, and that is the number in the message.
   for (const row& r : {row{100, true}, row{99, false}}) {
      SCOPED_TRACE(r.root_num);
      lib_fixture t(101);
      auto root = make_legacy(node_spec(r.root_num, "r", make_id(r.root_num - 1, "p"), 10, 0, 0, false, true, true));
      t.impl().fork_db.apply_legacy<void>([&](auto& forkdb) { forkdb.reset_root(root); });
      t.impl().chain_head = block_handle(root);
      const auto text = failure_text<fork_database_exception>([&] { t.impl().log_irreversible(); });
      if (r.accepted) {
         // Accepted means that the check passed; the chain has just its root, so no block is
         // logged either.
         EXPECT_EQ(text, "no failure");
      } else {
         EXPECT_NE(text.find("The first block 100 when starting with an empty block log should be the block after "
                             "fork database root 99."),
                   std::string::npos)
             << text;
      }
   }
}

TEST(irreversible_blocks, the_walk_stops_before_a_block_not_yet_validated) {
   lib_fixture t;
   // The head, block 4, names block 3 as irreversible, but block 3 is not validated. Block 2 still
   // goes, and the root stops there with it, so the rest can follow in a later call.
   const auto chain = t.legacy_chain({{0, true}, {1, false}, {3, true}});
   t.impl().log_irreversible();
   EXPECT_EQ(t.irreversible_numbers(), (std::vector<uint32_t>{2}));
   EXPECT_EQ(t.log_head_num(), 2u);
   EXPECT_EQ(t.root_id(), chain[1]->id);
}

TEST(irreversible_blocks, tolvane_lib_beyond_the_head_logs_up_to_the_head) {
   lib_fixture t;
   using fork_db_test::ancestor_ref;
   auto root = tolvane_state(node_spec(1, "t", make_id(0, "g"), 10, 0, 1, true, true, true), {}, true);
   std::vector<block_state_ptr> chain{root};
   std::vector<ancestor_ref> refs{{root->block_id, 10}};
   // Each block gets the references to all of its ancestors, so its own is added to refs only
   // after it was made. Block 3, for example, is given those of blocks 1 and 2.
   for (uint32_t n = 2; n <= 4; ++n) {
      chain.push_back(tolvane_state(node_spec(n, "t", chain.back()->block_id, 10 + n, 0, n - 1, true, true, true),
                                    refs, true));
      refs.push_back({chain.back()->block_id, 10 + n});
   }
   // With a proper root the switch leads straight to tolvane use; with a root that is not proper,
   // both fork databases stay in use, as in the test of the first proper block.
   t.impl().fork_db.switch_from_legacy(root);
   ASSERT_EQ(t.impl().fork_db.get_in_use(), fork_database::in_use_t::tolvane);
   t.impl().fork_db.apply_tolvane<void>([&](auto& forkdb) {
      for (size_t i = 1; i < chain.size(); ++i) forkdb.add(chain[i], ignore_duplicate_t::no);
      forkdb.set_pending_tolvane_lib_id(chain[3]->block_id);
   });
   // The irreversible block is number 4 but the head is only block 3, so the call logs 2 and 3 and
   // makes the head itself the root.
   t.impl().chain_head = block_handle(chain[2]);
   t.impl().log_irreversible();
   EXPECT_EQ(t.irreversible_numbers(), (std::vector<uint32_t>{2, 3}));
   EXPECT_EQ(t.root_id(), chain[2]->block_id);
   // The rest follows once the head gets there.
   t.impl().chain_head = block_handle(chain[3]);
   t.impl().log_irreversible();
   EXPECT_EQ(t.irreversible_numbers(), (std::vector<uint32_t>{2, 3, 4}));
   EXPECT_EQ(t.log_head_num(), 4u);
}

TEST(irreversible_blocks, a_lib_off_the_head_branch_logs_nothing) {
   lib_fixture t;
   using fork_db_test::ancestor_ref;
   auto root = tolvane_state(node_spec(1, "t", make_id(0, "g"), 10, 0, 1, true, true, true), {}, true);
   // Block 2 is the common parent of 3a and 3b: the head will be on 3a and the irreversible block
   // is 3b.
   auto b2 = tolvane_state(node_spec(2, "t", root->block_id, 12, 0, 1, true, true, true), {{root->block_id, 10}}, true);
   const std::vector<ancestor_ref> refs{{root->block_id, 10}, {b2->block_id, 12}};
   auto b3a = tolvane_state(node_spec(3, "a", b2->block_id, 13, 0, 2, true, true, true), refs, true);
   auto b3b = tolvane_state(node_spec(3, "b", b2->block_id, 14, 0, 2, true, true, true), refs, true);
   t.impl().fork_db.switch_from_legacy(root);
   t.impl().fork_db.apply_tolvane<void>([&](auto& forkdb) {
      for (const auto& s : {b2, b3a, b3b}) forkdb.add(s, ignore_duplicate_t::no);
      forkdb.set_pending_tolvane_lib_id(b3b->block_id);
   });
   t.impl().chain_head = block_handle(b3a);
   // Not even block 2 is logged, although it lies on both branches: the irreversible block is not
   // found on the branch of the head, and the root stays at block 1.
   t.impl().log_irreversible();
   EXPECT_TRUE(t.irreversible.empty());
   EXPECT_EQ(t.root_id(), root->block_id);
}

TEST(irreversible_blocks, the_first_proper_block_ends_the_use_of_both_fork_databases) {
   lib_fixture t;
   using fork_db_test::ancestor_ref;
   auto legacy_root = make_legacy(node_spec(1, "t", make_id(0, "g"), 10, 0, 0, false, true, true));
   t.impl().fork_db.apply_legacy<void>([&](auto& forkdb) { forkdb.reset_root(legacy_root); });
   // The tolvane root stands for the same block; block 2 is a transition block, 3 and 4 proper.
   auto root = tolvane_state(node_spec(1, "t", make_id(0, "g"), 10, 0, 1, true, true, true), {}, false);
   std::vector<block_state_ptr> chain{root};
   std::vector<ancestor_ref> refs{{root->block_id, 10}};
   for (uint32_t n = 2; n <= 4; ++n) {
      // From number 3 on the blocks are proper; block 2 is still of the transition, so the root
      // and block 2 can go while both databases are in use.
      chain.push_back(tolvane_state(node_spec(n, "t", chain.back()->block_id, 10 + n, 0, n - 1, true, true, true),
                                    refs, n >= 3));
      refs.push_back({chain.back()->block_id, 10 + n});
   }
   t.impl().fork_db.switch_from_legacy(root);
   ASSERT_EQ(t.impl().fork_db.get_in_use(), fork_database::in_use_t::both);
   t.impl().fork_db.apply_tolvane<void>([&](auto& forkdb) {
      for (size_t i = 1; i < chain.size(); ++i) forkdb.add(chain[i], ignore_duplicate_t::no);
      forkdb.set_pending_tolvane_lib_id(chain[3]->block_id);
   });
   t.impl().chain_head = block_handle(chain[3]);
   t.impl().log_irreversible();
   // Block 4 is irreversible and already the head, yet the call ends at block 3: that is the first
   // proper block, where the use changes from both to tolvane.
   EXPECT_EQ(t.irreversible_numbers(), (std::vector<uint32_t>{2, 3}));
   EXPECT_EQ(t.impl().fork_db.get_in_use(), fork_database::in_use_t::tolvane);
   EXPECT_EQ(t.root_id(), chain[2]->block_id);
   // The next call goes on in tolvane use alone.
   t.impl().log_irreversible();
   EXPECT_EQ(t.irreversible_numbers(), (std::vector<uint32_t>{2, 3, 4}));
}

TEST(irreversible_blocks, a_failed_commit_leaves_the_logged_blocks_as_the_root) {
   lib_fixture t;
   // Blocks 2 to 5; the head, block 5, names block 4 as irreversible, so 2, 3 and 4 are to go and
   // the failure hits the last of them.
   const auto chain = t.legacy_chain({{0, true}, {1, true}, {2, true}, {4, true}});
   // The state database turns read-only while block 4 is announced: block 4 reaches the log,
   // but its commit fails.
   t.f.ctl->irreversible_block().connect([&](const block_args& a) {
      // The signal comes after the block was appended and before the commit, so turning the
      // database read-only at this point lets exactly the commit fail.
      if (block_header::num_from_id(std::get<1>(a)) == 4) t.impl().db.set_read_only_mode();
   });
   std::string text;
   {
      brivon_test::log_capture logs(jx::log_level::error);
      text = failure_text<jx::exception>([&] { t.impl().log_irreversible(); });
      EXPECT_TRUE(logs.contains("Caught exception while logging irreversible: "));
      EXPECT_TRUE(logs.contains("attempting to commit in read-only mode"));
   }
   // The exception is both logged and passed on to the caller, so the same text has to be found in
   // the log and here.
   EXPECT_NE(text.find("attempting to commit in read-only mode"), std::string::npos) << text;
   EXPECT_EQ(t.irreversible_numbers(), (std::vector<uint32_t>{2, 3, 4}));
   EXPECT_EQ(t.log_head_num(), 4u);
   // The root still moves to block 3, the last one whose commit went through, while the log head
   // is already block 4.
   EXPECT_EQ(t.root_id(), chain[2]->id);
   // From then on the block log and the root disagree.
   t.impl().db.unset_read_only_mode();
   const auto again = failure_text<fork_database_exception>([&] { t.impl().log_irreversible(); });
   EXPECT_NE(again.find("fork database root " + chain[2]->id.str() + " does not match block log head " +
                        chain[3]->id.str()),
             std::string::npos)
       << again;
}

TEST(irreversible_blocks, states_that_leave_the_fork_database_are_released) {
   lib_fixture t;
   // Weak pointers observe the states without keeping them alive; a shared pointer held here would
   // prevent the very release that is tested.
   std::weak_ptr<block_state_legacy> old_root;
   std::weak_ptr<block_state_legacy> logged;
   {
      // The vector holds every state of the chain, so it has to go out of scope before the call;
      // after that the fork database and the chain head are left as owners.
      const auto chain = t.legacy_chain({{0, true}, {1, true}, {3, true}});
      old_root = chain[0];
      logged = chain[1];
   }
   t.impl().log_irreversible();
   // Block 3 is the root now; the former root and block 2 go with the task on the chain pool,
   // however late a loaded machine runs it. The bound only ends a test whose states are never
   // released.
   const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
   // The loop ends as soon as both states are gone. After the time limit it ends too, and the
   // expectations below then report which of the two is still held.
   while (!(old_root.expired() && logged.expired()) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   EXPECT_TRUE(old_root.expired());
   EXPECT_TRUE(logged.expired());
}
