// The fork database's edge cases: an instance without root, root resets, refusals with their
// messages, the fork-choice tie-breaks of each mode, root advance and removal at their
// limits, the pending tolvane LIB, and the facade over both modes.

#include "support/exception_reading.hpp"
#include "support/fork_db_fixtures.hpp"
#include "support/log_capture.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/fork_database.hpp>

#include <gtest/gtest.h>

namespace {

using namespace korvo::chain;
using namespace fork_db_test;
using in_use_t = fork_database::in_use_t;

/// The formats of the exception `f` throws, or a marker when it throws nothing.
template <typename F>
std::vector<std::string> thrown_formats(F&& f) {
   // Only jx::exception is turned into a list of formats. An exception of another type passes
   // through this helper to the test framework instead of being compared.
   try {
      f();
   } catch (const jx::exception& e) {
      return chain_test::formats(e);
   }
   // A one-element marker makes a missing throw show up as a readable mismatch against the
   // expected format.
   return {"<nothing thrown>"};
}

// Two ids built here with the same `num` start from the same make_id result, so they differ in
// byte 4 alone and a comparison of the two is settled by that byte. Writing through unsigned char
// stores values such as 0x80 unchanged.
block_id_type id_with_first_bytes(uint32_t num, uint8_t fifth) {
   block_id_type id = make_id(num, "same");
   reinterpret_cast<unsigned char*>(id.data())[4] = fifth;
   return id;
}

// ---- instance without root and root resets ----

TEST(ForkDatabaseEdges, NewInstanceRefusesEveryAddWithRootNotYetSet) {
   fork_database_legacy_t db;
   tree_model<block_state_legacy_ptr> m;
   const auto b = m.make({11, "a", make_id(10, "r"), 1});
   EXPECT_EQ(thrown_formats([&] { db.add(b, ignore_duplicate_t::no); }), std::vector<std::string>{"root not yet set"});
   // The null block meets the root check first. Once a root is set, the same argument yields
   // "attempt to add null block state" instead, as InsertionRefusalsChangeNothing expects.
   // Tolerating duplicates does not soften this refusal.
   EXPECT_EQ(thrown_formats([&] { db.add(nullptr, ignore_duplicate_t::yes); }),
             std::vector<std::string>{"root not yet set"});
   EXPECT_EQ(db.size(), 0u);
   EXPECT_FALSE(db.has_root());
   EXPECT_FALSE(db.is_valid());
   // Asking for the root to be included cannot produce a head when there is no root, so callers
   // have to handle null here.
   EXPECT_EQ(db.head(include_root_t::yes), nullptr);
   EXPECT_EQ(db.root(), nullptr);
   EXPECT_EQ(thrown_formats([&] { db.advance_root(make_id(11, "a")); }), std::vector<std::string>{"root not yet set"});
   // Without a root the full branch still ends with the (empty) root.
   const auto full = db.fetch_full_branch(make_id(11, "a"));
   // Fatal on purpose, because the next line indexes the first element. Code that reads the last
   // entry of a full branch must expect it to be null before a root is set.
   ASSERT_EQ(full.size(), 1u);
   EXPECT_EQ(full[0], nullptr);
   EXPECT_EQ(db.search_on_branch(make_id(11, "a"), 11, include_root_t::yes), nullptr);
}

// A reset is tried on a database that already holds state, so that dropping the old tree, clearing
// the pending LIB and marking the new root as validated can each be observed.
TEST(ForkDatabaseEdges, ResetRootLeavesOnlyTheValidatedRoot) {
   fork_database_if_t db;
   tree_model<block_state_ptr> m;
   const auto first = m.set_root({20, "r0", make_id(19, "p"), 200, 0, 19});
   db.reset_root(first);
   db.add(m.make({21, "a", make_id(20, "r0"), 201, 0, 20}), ignore_duplicate_t::no);
   // Gives the later reset something to clear: from here the pending id is block 20, and block 21
   // is held above the root.
   EXPECT_TRUE(db.set_pending_tolvane_lib_id(make_id(20, "r0")));

   tree_model<block_state_ptr> m2;
   const auto r = m2.set_root({30, "r", make_id(29, "p"), 300, 0, 29});
   // If the flag were already set, the check after the reset would prove nothing, so the test
   // stops here in that case.
   ASSERT_FALSE(r->validated.load());
   db.reset_root(r);
   EXPECT_TRUE(r->validated.load());
   EXPECT_EQ(db.size(), 0u);
   // The pending id belonged to the tree that was dropped, so it goes back to the empty id rather
   // than surviving into the new one.
   EXPECT_EQ(db.pending_tolvane_lib_id(), block_id_type());
   // The root is kept apart from the held blocks: size does not count it, block_exists does not
   // see it, and head and get_block return it only with include_root_t::yes.
   EXPECT_EQ(db.head(include_root_t::no), nullptr);
   EXPECT_EQ(db.head(include_root_t::yes), r);
   EXPECT_EQ(db.get_block(r->block_id, include_root_t::yes), r);
   EXPECT_EQ(db.get_block(r->block_id, include_root_t::no), nullptr);
   EXPECT_FALSE(db.block_exists(r->block_id));
   // The refusal has to come before anything is cleared, since the root set earlier must still be
   // in place afterwards.
   EXPECT_EQ(thrown_formats([&] { db.reset_root(nullptr); }), std::vector<std::string>{"attempt to set a null root"});
   EXPECT_EQ(db.root(), r);
}

// ---- insertion ----

TEST(ForkDatabaseEdges, InsertionRefusalsChangeNothing) {
   fork_database_legacy_t db;
   tree_model<block_state_legacy_ptr> m;
   db.reset_root(m.set_root({10, "r", make_id(9, "p"), 100, 5}));
   const auto a = m.make({11, "a", make_id(10, "r"), 101, 5});
   EXPECT_EQ(db.add(a, ignore_duplicate_t::no), add_result_t::head_extended);

   // Its parent, block 12, was never added, so there is nothing to link it to, although its number
   // is above the head's.
   const auto orphan = m.make({13, "o", make_id(12, "missing"), 103, 5});
   // Caught by hand rather than through thrown_formats because the exception type, its arguments
   // and the reporting method are checked as well as the format.
   try {
      db.add(orphan, ignore_duplicate_t::no);
      FAIL() << "accepted";
   } catch (const unlinkable_block_exception& e) {
      EXPECT_EQ(chain_test::formats(e), std::vector<std::string>{"fork_db unlinkable block ${id} previous ${p}"});
      EXPECT_EQ(chain_test::arg(e, 0, "id"), make_id(13, "o").str());
      EXPECT_EQ(chain_test::arg(e, 0, "p"), make_id(12, "missing").str());
      // This ties the test to the name of the function that raises the error; renaming that
      // function breaks the check.
      EXPECT_EQ(e.get_log()[0].get_context().get_method(), "add_impl");
   }
   EXPECT_EQ(thrown_formats([&] { db.add(nullptr, ignore_duplicate_t::no); }),
             std::vector<std::string>{"attempt to add null block state"});
   // The same block gives two outcomes: with ignore_duplicate_t::yes it is reported as a result,
   // with no it throws. Neither adds a second entry, so the size stays 1.
   EXPECT_EQ(db.add(a, ignore_duplicate_t::yes), add_result_t::duplicate_ignored);
   EXPECT_EQ(thrown_formats([&] { db.add(a, ignore_duplicate_t::no); }),
             std::vector<std::string>{"duplicate block added: ${id}"});
   EXPECT_EQ(db.size(), 1u);
   EXPECT_EQ(db.head(), a);
}

// Both clashes are built by making an ordinary block and then overwriting its id, which leaves its
// parent link pointing into the tree.
TEST(ForkDatabaseEdges, NoBlockMayTakeTheRootsIdOrItsParentsId) {
   // Either would let parent links lead from the root back into the index.
   fork_database_legacy_t db;
   tree_model<block_state_legacy_ptr> m;
   const auto root = m.set_root({10, "r", make_id(9, "p"), 100, 5});
   db.reset_root(root);
   const auto a = m.make({11, "a", make_id(10, "r"), 101, 5});
   db.add(a, ignore_duplicate_t::no);

   // The parent is a, and a's parent is r. If this block were stored under r's id, a walk would go
   // 11a, 10r, 11a and so on without reaching an end.
   auto same_as_root = m.make({11, "x", make_id(11, "a"), 102, 5});
   same_as_root->id = make_id(10, "r");
   EXPECT_EQ(db.add(same_as_root, ignore_duplicate_t::yes), add_result_t::duplicate_ignored);
   EXPECT_EQ(thrown_formats([&] { db.add(same_as_root, ignore_duplicate_t::no); }),
             std::vector<std::string>{"duplicate block added: ${id}"});

   // Here the loop would run through the root: r's parent id is p, and a block stored as p would
   // lead back to r. This is not a duplicate, so ignore_duplicate_t::yes does not turn it into a
   // quiet result.
   auto roots_parent = m.make({11, "y", make_id(10, "r"), 102, 5});
   roots_parent->id = make_id(9, "p");
   EXPECT_EQ(thrown_formats([&] { db.add(roots_parent, ignore_duplicate_t::yes); }),
             std::vector<std::string>{"block ${id} cannot be added: it is the parent of the root ${r}"});

   EXPECT_EQ(db.size(), 1u);
   // Both walks end after the single block a, which shows that the refused blocks left no link
   // behind.
   EXPECT_EQ(db.fetch_branch(make_id(11, "a")).size(), 1u);
   EXPECT_EQ(db.fetch_branch_from(make_id(11, "a"), make_id(10, "r")).first.size(), 1u);
}

TEST(ForkDatabaseEdges, LegacyTieBreaksOnTheGreaterId) {
   // Two children of the head with equal keys: the byte-wise greater id is the head.
   struct tie_case {
      uint8_t first, second;
      add_result_t second_result;
   };
   // The last row tells unsigned from signed comparison: as signed bytes, 0x80 would be -128 and
   // rank below 0x7f, and the head would not switch.
   for (const auto& c : std::vector<tie_case>{{0x10, 0x20, add_result_t::head_switched},
                                               {0x20, 0x10, add_result_t::added},
                                               {0x7f, 0x80, add_result_t::head_switched}}) {
      fork_database_legacy_t db;
      tree_model<block_state_legacy_ptr> m;
      db.reset_root(m.set_root({10, "r", make_id(9, "p"), 100, 5}));
      // Both blocks share number 11, slot 101 and irreversible number 6, which leaves the id to
      // decide between them.
      auto one = m.make({11, "one", make_id(10, "r"), 101, 6});
      auto two = m.make({11, "two", make_id(10, "r"), 101, 6});
      // The ids are replaced before the blocks are added, because the database finds and ranks
      // blocks by id.
      one->id = id_with_first_bytes(11, c.first);
      two->id = id_with_first_bytes(11, c.second);
      EXPECT_EQ(db.add(one, ignore_duplicate_t::no), add_result_t::head_extended);
      EXPECT_EQ(db.add(two, ignore_duplicate_t::no), c.second_result) << int(c.first) << " " << int(c.second);
      EXPECT_EQ(db.head(), c.second > c.first ? two : one);
   }
}

// The irreversible number is compared before the block number, so the head can move to a lower
// block.
TEST(ForkDatabaseEdges, LegacyHigherIrreversibleNumberWinsOverHeight) {
   fork_database_legacy_t db;
   tree_model<block_state_legacy_ptr> m;
   db.reset_root(m.set_root({10, "r", make_id(9, "p"), 100, 5}));
   db.add(m.make({11, "a", make_id(10, "r"), 101, 5}), ignore_duplicate_t::no);
   db.add(m.make({12, "b", make_id(11, "a"), 102, 5}), ignore_duplicate_t::no);
   // Against b, with irreversible number 5 at height 12, this block has 6 at height 11. 6 beats 5
   // and the height is not consulted, so the head goes from 12 down to 11.
   const auto high = m.make({11, "h", make_id(10, "r"), 101, 6});
   EXPECT_EQ(db.add(high, ignore_duplicate_t::no), add_result_t::head_switched);
   EXPECT_EQ(db.head(), high);
   // extending the other branch without overtaking changes nothing at the head
   EXPECT_EQ(db.add(m.make({13, "c", make_id(12, "b"), 103, 5}), ignore_duplicate_t::no), add_result_t::added);
   EXPECT_EQ(db.head(), high);
}

// The timestamp of the block a QC claim points to ranks ahead of the block's own timestamp.
TEST(ForkDatabaseEdges, TolvaneNewerQcBlockWinsOverOwnTimestamp) {
   fork_database_if_t db;
   tree_model<block_state_ptr> m;
   db.reset_root(m.set_root({20, "r", make_id(19, "p"), 200, 0, 19}));
   db.add(m.make({21, "a", make_id(20, "r"), 210, 0, 20}), ignore_duplicate_t::no);
   const auto late = m.make({22, "late", make_id(21, "a"), 250, 0, 20});  // claims the root
   EXPECT_EQ(db.add(late, ignore_duplicate_t::no), add_result_t::head_extended);
   // Its claimed block 21 has slot 210, while the one claimed by `late` is the root with slot 200.
   // 210 beats 200, so the own slots, 211 against 250, do not matter.
   const auto early = m.make({22, "early", make_id(21, "a"), 211, 0, 21});  // claims block 21
   EXPECT_EQ(db.add(early, ignore_duplicate_t::no), add_result_t::head_switched);
   EXPECT_EQ(db.head(), early);
}

TEST(ForkDatabaseEdges, ValidatedBlockExistsWalksTowardTheRoot) {
   fork_database_legacy_t db;
   tree_model<block_state_legacy_ptr> m;
   db.reset_root(m.set_root({10, "r", make_id(9, "p"), 100, 5}));
   // None of the three starts out validated; the cases below change the flag of b alone.
   const auto a = m.make({11, "a", make_id(10, "r"), 101, 5});
   const auto b = m.make({12, "b", make_id(11, "a"), 102, 5});
   const auto c = m.make({13, "c", make_id(12, "b"), 103, 5});
   // Parents go in before children, since a block whose parent is not known is refused as
   // unlinkable.
   for (const auto& x : {a, b, c}) db.add(x, ignore_duplicate_t::no);
   const auto r = make_id(10, "r"), ia = make_id(11, "a"), ib = make_id(12, "b"), ic = make_id(13, "c");
   struct vcase {
      block_id_type id, claimed;
      bool validated_b;
      bool want;
   };
   for (const auto& v : std::vector<vcase>{
            {r, ic, false, true},                  // the root whatever the claim
            {make_id(14, "x"), ic, false, false},  // neither held nor the root
            {ic, make_id(1, "none"), false, true},  // no validated block, no claim met: the root
            {ic, ia, false, false},                 // the claim comes first
            {ic, ic, false, false},                 // the unvalidated block itself is claimed
            {ic, ia, true, true},                   // a validated block comes before the claim
            {ib, ib, true, true},                   // flag tested before the id
        }) {
      // The database holds the same block object, so setting the flag here is enough and nothing
      // has to be added again. It is written for each row, which keeps the rows independent of
      // their order.
      b->validated = v.validated_b;
      // From c with a claimed, the walk passes c and b and stops at a with false while b is not
      // validated. Once b is validated, the walk stops there with true before it gets to a.
      EXPECT_EQ(db.validated_block_exists(v.id, v.claimed), v.want);
   }
}

// ---- root advance and removal ----

struct small_tree {
   // Fixture for the advance and removal tests. Blocks a and c are validated while b, s and t are
   // not, so the validated c sits above an unvalidated parent.
   fork_database_legacy_t db;
   tree_model<block_state_legacy_ptr> m;
   // r(10) - a(11) - b(12) - c(13)
   //       \ s(11) - t(12)
   small_tree() {
      db.reset_root(m.set_root({10, "r", make_id(9, "p"), 100, 5}));
      // The specs are listed parents first; moving a child ahead of its parent would make add
      // throw in the constructor.
      for (const auto& s : std::vector<node_spec>{{11, "a", make_id(10, "r"), 101, 5, 0, false, true, true},
                                                  {12, "b", make_id(11, "a"), 102, 5},
                                                  {13, "c", make_id(12, "b"), 103, 5, 0, false, true, true},
                                                  {11, "s", make_id(10, "r"), 101, 5},
                                                  {12, "t", make_id(11, "s"), 102, 5}})
         db.add(m.make(s), ignore_duplicate_t::no);
   }
   // Asks the database about each block the model knows and returns the tags of those it holds.
   // The root does not appear, because block_exists does not report it. Tags must stay unique
   // within the tree for the sets to be meaningful.
   std::set<std::string> held() const {
      std::set<std::string> out;
      for (const auto& [id, n] : m.nodes)
         if (db.block_exists(id)) out.insert(n.spec.tag);
      return out;
   }
};

TEST(ForkDatabaseEdges, AdvanceRootRefusalsChangeNothing) {
   // One tree serves all the refusals. That works because each must leave it untouched, which is
   // checked after each attempt.
   small_tree t;
   struct refusal {
      block_id_type id;
      const char* format;
   };
   // The current root gets the same message as an unknown id, since it is not among the held
   // blocks. Block b is held and therefore gets as far as the validation check.
   for (const auto& r : std::vector<refusal>{
            {make_id(10, "r"), "cannot advance root to a block that does not exist in the fork database"},
            {make_id(15, "nowhere"), "cannot advance root to a block that does not exist in the fork database"},
            {make_id(12, "b"), "cannot advance root to a block that has not yet been validated"}}) {
      EXPECT_EQ(thrown_formats([&] { t.db.advance_root(r.id); }), std::vector<std::string>{r.format});
      EXPECT_EQ(t.held(), (std::set<std::string>{"a", "b", "c", "s", "t"}));
      EXPECT_EQ(id_of(*t.db.root()), make_id(10, "r"));
   }
}

TEST(ForkDatabaseEdges, AdvanceRootKeepsOnlyTheNewRootsDescendants) {
   {
      small_tree t;
      // The new root leaves the held blocks itself, its descendants b and c stay, and the sibling
      // branch s, t is dropped.
      t.db.advance_root(make_id(11, "a"));
      EXPECT_EQ(t.held(), (std::set<std::string>{"b", "c"}));
      EXPECT_EQ(id_of(*t.db.root()), make_id(11, "a"));
   }
   {
      small_tree t;
      // This skips two blocks, and the unvalidated b in between is no obstacle: the flag of the
      // target is what counts. With no descendants left, the head including the root is the new
      // root.
      t.db.advance_root(make_id(13, "c"));
      EXPECT_TRUE(t.held().empty());
      EXPECT_EQ(id_of(*t.db.head(include_root_t::yes)), make_id(13, "c"));
   }
}

TEST(ForkDatabaseEdges, RemovalsByIdAndByNumber) {
   // `left` lists the tags expected to remain; the root is checked separately, as no removal may
   // change it.
   struct removal {
      const char* name;
      std::function<void(fork_database_legacy_t&)> act;
      std::set<std::string> left;
   };
   // Removing by id takes the block and its descendants, so the root's id empties the tree.
   // Removing by number takes that number and what lies above: 12 removes b, t and c and leaves a
   // and s, 11 leaves nothing, and 14 is past the highest block and changes nothing. The uint32_t
   // casts select the overload that takes a number.
   const std::vector<removal> cases = {
       {"root id", [](auto& db) { db.remove(make_id(10, "r")); }, {}},
       {"unknown id", [](auto& db) { db.remove(make_id(12, "zz")); }, {"a", "b", "c", "s", "t"}},
       {"subtree", [](auto& db) { db.remove(make_id(11, "a")); }, {"s", "t"}},
       {"leaf", [](auto& db) { db.remove(make_id(13, "c")); }, {"a", "b", "s", "t"}},
       {"number 0", [](auto& db) { db.remove(uint32_t(0)); }, {}},
       {"root plus one", [](auto& db) { db.remove(uint32_t(11)); }, {}},
       {"number 12", [](auto& db) { db.remove(uint32_t(12)); }, {"a", "s"}},
       {"above all", [](auto& db) { db.remove(uint32_t(14)); }, {"a", "b", "c", "s", "t"}},
   };
   for (const auto& c : cases) {
      // A fresh tree for each case, since the removals would otherwise build on one another.
      small_tree t;
      c.act(t.db);
      EXPECT_EQ(t.held(), c.left) << c.name;
      EXPECT_EQ(id_of(*t.db.root()), make_id(10, "r")) << c.name;
   }
}

// ---- the pending tolvane LIB ----

TEST(ForkDatabaseEdges, PendingLibMovesOnlyForward) {
   // No root is set here: the pending id can be moved and queried without one.
   fork_database_if_t db;
   // Must exist before the id is set, or the message looked for below would not be captured.
   brivon_test::log_capture logs;
   EXPECT_FALSE(db.set_pending_tolvane_lib_id(block_id_type()));
   // While nothing is pending, the pending id is the empty id, so the empty id matches it and
   // counts as its own descendant.
   EXPECT_TRUE(db.is_descendant_of_pending_tolvane_lib(block_id_type()));
   EXPECT_FALSE(db.is_descendant_of_pending_tolvane_lib(make_id(1, "x")));
   EXPECT_TRUE(db.set_pending_tolvane_lib_id(make_id(1, "x")));
   EXPECT_TRUE(logs.contains("set fork db pending tolvane lib 1: " + make_id(1, "x").str()));
   // A different id with the same number 1 is turned down, so moving the pending LIB takes a
   // higher number and the first id at a height stands.
   EXPECT_FALSE(db.set_pending_tolvane_lib_id(make_id(1, "other branch")));
   EXPECT_FALSE(db.set_pending_tolvane_lib_id(block_id_type()));
   EXPECT_EQ(db.pending_tolvane_lib_id(), make_id(1, "x"));
   EXPECT_TRUE(db.is_descendant_of_pending_tolvane_lib(make_id(1, "x")));  // not held, still itself
}

// The pending LIB follows two claims in a row: a strongly claiming block points to a second block,
// and the block claimed by that second one becomes pending.
TEST(ForkDatabaseEdges, StrongClaimsMovePendingLibAndWeakOnesDoNot) {
   fork_database_if_t db;
   tree_model<block_state_ptr> m;
   db.reset_root(m.set_root({20, "r", make_id(19, "p"), 200, 0, 19}));
   db.add(m.make({21, "a", make_id(20, "r"), 201, 0, 20, true}), ignore_duplicate_t::no);
   db.add(m.make({22, "b", make_id(21, "a"), 202, 0, 21, true}), ignore_duplicate_t::no);
   EXPECT_EQ(db.pending_tolvane_lib_id(), make_id(20, "r"));  // b claims a, which claims r
   // Had this claim been strong, the pending id would have moved to a, because c claims b and b
   // claims a.
   db.add(m.make({23, "c", make_id(22, "b"), 203, 0, 22, false}), ignore_duplicate_t::no);
   EXPECT_EQ(db.pending_tolvane_lib_id(), make_id(20, "r"));  // a weak claim moves nothing
   // The claim is strong, but the last flag takes away the finality extension, and without it the
   // claim is not used.
   node_spec no_ext{23, "d", make_id(22, "b"), 204, 0, 22, true, false};
   db.add(m.make(no_ext), ignore_duplicate_t::no);
   EXPECT_EQ(db.pending_tolvane_lib_id(), make_id(20, "r"));  // no finality extension
   db.add(m.make({24, "e", make_id(23, "c"), 205, 0, 22, true}), ignore_duplicate_t::no);
   // e claims 22, which is b, and b claims 21, which is a. The weak claim in its parent c does not
   // hold this back.
   EXPECT_EQ(db.pending_tolvane_lib_id(), make_id(21, "a"));
   EXPECT_TRUE(db.is_descendant_of_pending_tolvane_lib(make_id(24, "e")));
   EXPECT_FALSE(db.is_descendant_of_pending_tolvane_lib(make_id(20, "r")));
   // The claim is kept even when the block itself is then refused (here: its stored core
   // cannot rank it).
   const auto broken = m.make({25, "f", make_id(24, "e"), 206, 0, 23, true});
   // Cleared after the block has been made, so that the block still carries its strong claim on 23
   // but cannot be ranked for fork choice.
   broken->core.links.clear();
   EXPECT_EQ(thrown_formats([&] { db.add(broken, ignore_duplicate_t::no); }),
             std::vector<std::string>{"finality core holds no QC links"});
   EXPECT_FALSE(db.block_exists(make_id(25, "f")));
   // f claims 23, which is c, and c claims 22, which is b. The pending id moves before the block
   // is ranked and is not rolled back when add throws, so a caller cannot take a refusal to mean
   // that nothing changed.
   EXPECT_EQ(db.pending_tolvane_lib_id(), make_id(22, "b"));
}

// ---- the facade ----

TEST(ForkDatabaseEdges, NewFacadeIsEmptyAndLegacy) {
   fork_database db("/nonexistent/reversible");
   EXPECT_EQ(db.size(), 0u);
   EXPECT_TRUE(db.fetch_branch_from_head().empty());
   EXPECT_EQ(db.get_in_use(), in_use_t::legacy);
   EXPECT_FALSE(db.file_exists());
   EXPECT_EQ(db.file_path(), std::filesystem::path("/nonexistent/reversible/fork_db.dat"));
   db.open_read_only({});  // nothing to read; keeps the destructor from writing
}

TEST(ForkDatabaseEdges, SwitchFromLegacy) {
   tree_model<block_state_legacy_ptr> lm;
   tree_model<block_state_ptr> tm;
   // The two models hold unrelated trees, one for each block state type. `other` serves only as
   // the argument of the second switch, to show that it is not taken as a root.
   const auto lroot = lm.set_root({10, "r", make_id(9, "p"), 100, 5});
   const auto troot = tm.set_root({20, "t", make_id(19, "p"), 200, 0, 19});
   const auto other = tm.make({21, "u", make_id(20, "t"), 201, 0, 20});
   {
      // legacy without root: straight to tolvane; a second switch does nothing
      fork_database db("/nonexistent/reversible");
      db.open_read_only({});
      brivon_test::log_capture logs;
      db.switch_from_legacy(troot);
      EXPECT_EQ(db.get_in_use(), in_use_t::tolvane);
      EXPECT_TRUE(logs.contains("Switching fork_db from legacy to tolvane"));
      // The switch makes troot the new root, and like reset_root it leaves the root marked as
      // validated.
      EXPECT_TRUE(troot->validated.load());
      EXPECT_EQ(db.apply<block_state_ptr>([](auto& f) {
         // The generic lambda is compiled for both database types, whose roots have different
         // pointer types. The compile-time branch keeps the return type the same, and the null
         // pointer would reveal a call on the wrong database.
         if constexpr (std::is_same_v<std::decay_t<decltype(f)>, fork_database_if_t>) return f.root();
         return block_state_ptr{};
      }), troot);
      db.switch_from_legacy(other);
      EXPECT_EQ(db.get_in_use(), in_use_t::tolvane);
      EXPECT_EQ(db.apply_tolvane<block_state_ptr>([](auto& f) {
         if constexpr (std::is_same_v<std::decay_t<decltype(f)>, fork_database_if_t>) return f.root();
         return block_state_ptr{};
      }), troot);
      // When the mode does not match, the callback is skipped and a default value is returned, so
      // 0 rather than 7 shows that it did not run.
      EXPECT_EQ(db.apply_legacy<size_t>([](auto&) { return size_t(7); }), 0u);  // not called
   }
   {
      fork_database db("/nonexistent/reversible");
      db.open_read_only({});
      // Giving the legacy database a root is what makes the coming switch end in `both` instead of
      // going straight to tolvane.
      db.apply_legacy<void>([&](auto& f) {
         if constexpr (std::is_same_v<std::decay_t<decltype(f)>, fork_database_legacy_t>) {
            f.reset_root(lroot);
            f.add(lm.make({11, "a", make_id(10, "r"), 101, 5}), ignore_duplicate_t::no);
         }
      });
      EXPECT_EQ(db.size(), 1u);
      EXPECT_EQ(db.fetch_branch_from_head().size(), 1u);
      EXPECT_EQ(db.apply_tolvane<int>([](auto&) { return 7; }), 0);  // legacy: not called
      brivon_test::log_capture logs;
      db.switch_from_legacy(troot);
      EXPECT_EQ(db.get_in_use(), in_use_t::both);
      EXPECT_TRUE(logs.contains("Switching fork_db from legacy to both"));
      // In `both` mode the facade answers from the tolvane database, which has a root and no held
      // blocks. The legacy database keeps its one block, still reachable through apply_legacy.
      EXPECT_EQ(db.size(), 0u);
      EXPECT_TRUE(db.fetch_branch_from_head().empty());
      EXPECT_EQ(db.apply_legacy<size_t>([](auto& f) { return f.size(); }), 1u);
      EXPECT_EQ(db.apply_tolvane<int>([](auto&) { return 7; }), 7);
      // A second switch in this mode does no more than log: the message names the offered root 21
      // next to the kept root 20.
      db.switch_from_legacy(other);
      EXPECT_EQ(db.get_in_use(), in_use_t::both);
      EXPECT_TRUE(logs.contains("Switching fork_db from legacy, already both root " + make_id(21, "u").str() +
                                ", fork_db root " + make_id(20, "t").str()));
      // Leaving `both` is a separate step taken by the caller; switch_from_legacy does not do it.
      db.set_in_use(in_use_t::tolvane);
      EXPECT_EQ(db.get_in_use(), in_use_t::tolvane);
   }
}

// ---- the fork comparison text ----

TEST(ForkComparisonText, BothForms) {
   tree_model<block_state_ptr> tm;
   // Slot 0 is the epoch, 2000-01-01T00:00:00.000, and it appears as both timestamps of this
   // block.
   const auto genesis = tm.set_root({20, "t", make_id(19, "p"), 0, 0, 19});  // core without references
   tm.make({21, "u", make_id(20, "t"), 1, 0, 20});
   const auto child = tm.nodes.at(make_id(21, "u")).bsp;
   tree_model<block_state_legacy_ptr> lm;
   // Slots are half a second long, so slot 7 is printed as 3.500 seconds and slot 1 as 0.500.
   auto zero = lm.set_root({10, "r", make_id(9, "p"), 7, 0});
   // 4294967295 is the largest uint32_t; both numbers must be printed unsigned, as a signed
   // conversion would show -1.
   auto top = lm.make({4294967295u, "max", make_id(10, "r"), 1, 4294967295u});

   struct text_case {
      const char* name;
      std::string got, want;
   };
   const std::vector<text_case> cases = {
       {"tolvane genesis core", log_fork_comparison(*genesis),
        "[ latest_qc_block_timestamp: 2000-01-01T00:00:00.000, timestamp: 2000-01-01T00:00:00.000, id: " +
            make_id(20, "t").str() + " ]"},
       {"tolvane with references", log_fork_comparison(*child),
        "[ latest_qc_block_timestamp: 2000-01-01T00:00:00.000, timestamp: 2000-01-01T00:00:00.500, id: " +
            make_id(21, "u").str() + " ]"},
       {"legacy zero", log_fork_comparison(*zero),
        "[ irreversible_blocknum: 0, block_num: 10, timestamp: 2000-01-01T00:00:03.500, id: " + make_id(10, "r").str() +
            " ]"},
       {"legacy largest", log_fork_comparison(*top),
        "[ irreversible_blocknum: 4294967295, block_num: 4294967295, timestamp: 2000-01-01T00:00:00.500, id: " +
            make_id(4294967295u, "max").str() + " ]"},
   };
   for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
   // Formatting the same block twice must give the same text, so the call may not depend on or
   // change any state.
   EXPECT_EQ(log_fork_comparison(*child), log_fork_comparison(*child));
}

}  // namespace
