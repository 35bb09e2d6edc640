// The undoable index: hooks, creation, modification, removal, undo, squash, commit,
// revisions, sessions and the type-erased wrappers.

#include <array>
#include <cstring>
#include <filesystem>
#include <stdlib.h>
#include <functional>
#include <limits>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/interprocess/managed_external_buffer.hpp>
#include <gtest/gtest.h>

#include "undo_index_fixture.hpp"

using namespace tovarix_test;
using tovarix::offset_node_base;

namespace {

// ---- hooks ----

TEST(OffsetNodeBase, LinksRoundTripAtEveryDistanceAndKeepOtherFields) {
   // A pool of hooks; links are measured between hooks of it, in both directions.
   static constexpr int64_t max_units = (int64_t{1} << 41) - 1;
   std::vector<offset_node_base> pool(64);
   offset_node_base& h = pool[32];
   // Raw 0 stands for a link to the hook itself, not for null, so a zeroed hook does not read as
   // unlinked. The setters have to write all three links before the checks read them.
   std::memset(static_cast<void*>(&h), 0, sizeof h);
   struct link_case {
      int target;  // index in the pool, -1 for null
   };
   // In order: null, the hook itself, the lowest and highest pool entries, and the neighbours on
   // both sides. A hook spans 4 link units, so these reach from -128 units (32 hooks down) to +124
   // (31 hooks up).
   for (link_case c : {link_case{-1}, link_case{32}, link_case{0}, link_case{63}, link_case{33}, link_case{31}}) {
      offset_node_base* t = c.target < 0 ? nullptr : &pool[static_cast<std::size_t>(c.target)];
      h.set_parent(t);
      h.set_left(&pool[1]);
      h.set_right(&pool[62]);
      h.set_balance(offset_node_base::balance_t::negative);
      EXPECT_EQ(h.parent(), t) << c.target;
      EXPECT_EQ(h.left(), &pool[1]);
      EXPECT_EQ(h.right(), &pool[62]);
      EXPECT_EQ(h.balance(), offset_node_base::balance_t::negative);
      // Writes the case's target through the other two setters as well, so that null, self and
      // both directions pass through each of the three links while the links not being written
      // must hold their values.
      h.set_left(t);
      EXPECT_EQ(h.left(), t);
      EXPECT_EQ(h.parent(), t);
      EXPECT_EQ(h.right(), &pool[62]);
      h.set_right(t);
      EXPECT_EQ(h.right(), t);
      EXPECT_EQ(h.left(), t);
      EXPECT_EQ(h.balance(), offset_node_base::balance_t::negative);
   }
   // Raw encodings: null is 1, the hook itself is 0, a lower address is negative.
   h.set_parent(nullptr);
   // Null can be 1 because hooks of a pool lie 4 units apart: no hook can sit one unit away from
   // another, so the value cannot be mistaken for a real link.
   EXPECT_EQ(h.raw_parent(), 1);
   h.set_left(&h);
   EXPECT_EQ(h.raw_left(), 0);
   h.set_right(&pool[31]);
   EXPECT_EQ(h.raw_right(), -4);
   h.set_right(&pool[0]);
   EXPECT_EQ(h.raw_right(), -128);
   // The longest link in this pool is 32 hooks times 4 units, or 128, far below the limit of 2^41
   // - 1 units.
   EXPECT_LT(128, max_units);
}

// The balance is set before the links here, the reverse of the test above, so a link setter that
// overwrote the balance would show up. The targets cover a lower address, a higher one and null.
TEST(OffsetNodeBase, EveryBalancePatternSurvivesLinkWrites) {
   using b = offset_node_base::balance_t;
   std::vector<offset_node_base> pool(3);
   for (b value : {b::zero, b::positive, b::negative, b::removed}) {
      pool[1].set_balance(value);
      pool[1].set_parent(&pool[0]);
      pool[1].set_left(&pool[2]);
      pool[1].set_right(nullptr);
      EXPECT_EQ(pool[1].balance(), value);
      EXPECT_EQ(pool[1].parent(), &pool[0]);
      EXPECT_EQ(pool[1].left(), &pool[2]);
      EXPECT_EQ(pool[1].right(), nullptr);
   }
}

// ---- helpers ----

keyed_row::id_type make(keyed_index& idx, uint64_t key, uint64_t payload = 0) {
   // emplace returns a reference to the stored row, so the id read here is the one the index
   // assigned. A clash on key makes emplace throw, and the exception passes through to the caller.
   return idx.emplace([&](keyed_row& r) {
      r.key = key;
      r.payload = payload;
   }).id;
}

// Looks the row up afresh by id, and throws when it is absent so that a test fails with the id
// named instead of dereferencing end(). The reference is into the index itself, which is why it
// can be passed on to modify and remove.
const keyed_row& row(const keyed_index& idx, int64_t id) {
   auto it = idx.find(id);
   if (it == idx.end()) throw std::runtime_error("no row " + std::to_string(id));
   return *it;
}

// Packs a row into its id and one number, key * 1000 + payload, so a whole index compares against
// a short literal: key 2 with payload 20 gives 2020. Payloads must stay below 1000 or two
// different rows could give the same number.
std::vector<std::pair<int64_t, uint64_t>> content(const keyed_index& idx) {
   std::vector<std::pair<int64_t, uint64_t>> out;
   for (const auto& r : idx) out.emplace_back(r.id._id, r.key * 1000 + r.payload);
   return out;
}

// Turns an exception into its text so a test can compare messages exactly. If nothing is thrown
// the marker text is returned, which then fails the comparison; exceptions not derived from
// std::exception pass through.
std::string message_of(const std::function<void()>& f) {
   try {
      f();
   } catch (const std::exception& e) {
      return e.what();
   }
   return "(no exception)";
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty index in
// its own segment. seg has to be declared before idx, because idx is bound to the object seg
// holds.
struct KeyedIndex : ::testing::Test {
   segment_with<keyed_index> seg;
   keyed_index& idx = *seg.idx;
};

// ---- creation ----

TEST_F(KeyedIndex, FirstRowTakesOneBatchAndIdZero) {
   // No node is taken from the segment until the first row needs one. The first emplace then
   // fetches 64 nodes and uses one, which leaves 63.
   EXPECT_EQ(idx.freelist_memory_usage(), 0u);
   auto id = make(idx, 5);
   EXPECT_EQ(id._id, 0);
   EXPECT_EQ(idx.next_id(), 1);
   EXPECT_EQ(idx.node_freelist_size(), 63u);
   EXPECT_EQ(idx.freelist_memory_usage(), 63u * keyed_index::node_size());
   // There is no undo level, so the node goes straight back to the free list: 63 + 1 = 64.
   idx.remove(row(idx, 0));
   EXPECT_EQ(idx.node_freelist_size(), 64u);
   // The 65th live row needs a second batch.
   for (int i = 0; i < 65; ++i) make(idx, static_cast<uint64_t>(100 + i));
   // The first 64 rows drain the list, the 65th fetches another 64 nodes and uses one, so 63 are
   // left again.
   EXPECT_EQ(idx.node_freelist_size(), 63u);
}

// A failed insertion must not use up an id: after the clash next_id is still 2, and the next
// successful row gets 2, leaving no gap in the ids.
TEST_F(KeyedIndex, DuplicateKeyFailsAndConsumesNothing) {
   make(idx, 1);
   make(idx, 2);
   // With a level open, removed rows can be kept for undo. A row that never got in must not be, so
   // its node has to be back on the free list and the count unchanged.
   idx.add_session();
   const auto free_before = idx.node_freelist_size();
   EXPECT_EQ(message_of([&] { make(idx, 2); }),
             "could not insert object, most likely a uniqueness constraint was violated");
   EXPECT_EQ(idx.size(), 2u);
   EXPECT_EQ(idx.get<by_key>().size(), 2u);
   EXPECT_EQ(idx.next_id(), 2);
   EXPECT_EQ(idx.node_freelist_size(), free_before);
   EXPECT_EQ(make(idx, 3)._id, 2);
   EXPECT_TRUE(idx.check_invariants());
}

// The exception leaves the callback after the row already holds a string, so the index has to
// destroy the half-filled row, return its node and pass on the caller's exception type. next_id
// stays at 1.
TEST_F(KeyedIndex, ThrowingConstructorLeavesIndexAsItWas) {
   make(idx, 1);
   const auto free_before = idx.node_freelist_size();
   EXPECT_THROW(idx.emplace([](keyed_row& r) {
      r.key = 9;
      r.text = std::string_view("released on failure");
      throw std::invalid_argument("ctor");
   }),
                std::invalid_argument);
   EXPECT_EQ(idx.size(), 1u);
   EXPECT_EQ(idx.next_id(), 1);
   EXPECT_EQ(idx.node_freelist_size(), free_before);
   EXPECT_TRUE(idx.check_invariants());
}

// The callback overwrites id with 0, which row 0 already has. The index's own id must win,
// otherwise the two rows would clash in the id order; the new row is therefore found under 1.
TEST_F(KeyedIndex, ConstructorCannotMoveTheId) {
   make(idx, 1);
   idx.emplace([](keyed_row& r) {
      r.key = 2;
      r.id = 0;
   });
   EXPECT_EQ(row(idx, 1).key, 2u);
   EXPECT_TRUE(idx.check_invariants());
}

TEST(PairIndex, ClashInLaterIndexUnlinksFromEarlierOnes) {
   segment_with<pair_index> seg;
   auto& idx = *seg.idx;
   idx.emplace([](pair_row& r) {
      r.key = 1;
      r.a = 5;
      r.b = -1;
   });
   // New `key`, same (a, b): enters by_key first, then must leave it again.
   EXPECT_THROW(idx.emplace([](pair_row& r) {
      r.key = 2;
      r.a = 5;
      r.b = -1;
   }),
                std::logic_error);
   // Each index must be back to one row. An entry left behind in by_key would link to a node that
   // has returned to the free list.
   EXPECT_EQ(idx.get<by_key>().size(), 1u);
   EXPECT_EQ(idx.get<by_key>().count(2u), 0u);
   EXPECT_EQ(idx.get<by_pair>().size(), 1u);
   EXPECT_TRUE(idx.check_invariants());
   // Same a, other b: no clash; composite order is a then b, b signed.
   idx.emplace([](pair_row& r) {
      r.key = 2;
      r.a = 5;
      r.b = -7;
   });
   // The pairs are (5, -1) and (5, -7). Compared as signed numbers -7 comes first; compared as
   // unsigned it would come first too, so the lookup by full key and the count by prefix check the
   // rest: a tuple of a alone matches both rows.
   auto& by_p = idx.get<by_pair>();
   EXPECT_EQ(by_p.begin()->b, -7);
   EXPECT_EQ(by_p.find(boost::make_tuple(5u, -1))->key, 1u);
   EXPECT_EQ(by_p.count(boost::make_tuple(5u)), 2u);
}

TEST(NodeAllocator, BatchesOfSixtyFourAndLastFreedFirstReused) {
   heap_segment mem(1 << 20);
   using alloc_t = tovarix::tovarix_node_allocator<std::array<uint64_t, 6>, segment_manager>;
   // The element is six 8-byte words, 48 bytes, so a batch of 64 takes at least 3072 bytes from
   // the segment. The check allows more because the segment's own bookkeeping may add to it.
   alloc_t a(mem.get_segment_manager());
   const auto free_start = mem.get_free_memory();
   auto p = a.allocate(1);
   EXPECT_EQ(a.freelist_size(), 63u);
   const auto after_batch = mem.get_free_memory();
   EXPECT_GE(free_start - after_batch, 64u * 48u);
   std::vector<alloc_t::pointer> taken{p};
   // Taking the remaining 63 entries must not touch the segment, so its free memory has to equal
   // the value measured right after the batch.
   for (int i = 0; i < 63; ++i) taken.push_back(a.allocate(1));
   EXPECT_EQ(a.freelist_size(), 0u);
   EXPECT_EQ(mem.get_free_memory(), after_batch);
   taken.push_back(a.allocate(1));  // the 65th takes a second batch
   EXPECT_EQ(a.freelist_size(), 63u);
   EXPECT_LT(mem.get_free_memory(), after_batch);
   // Returned entries go to the free list, never to the segment, and come back first.
   const auto free_now = mem.get_free_memory();
   a.deallocate(taken[5], 1);
   a.deallocate(taken[9], 1);
   // 63 entries were left from the second batch and two came back, so the list can hold more than
   // one batch: 65.
   EXPECT_EQ(a.freelist_size(), 65u);
   // The list is last in, first out: entry 9 was freed after entry 5, so it is handed out first.
   EXPECT_EQ(a.allocate(1), taken[9]);
   EXPECT_EQ(a.allocate(1), taken[5]);
   EXPECT_EQ(mem.get_free_memory(), free_now);
   // Several entries at once go straight to the segment and leave the free list alone.
   auto many = a.allocate(3);
   EXPECT_EQ(a.freelist_size(), 63u);
   EXPECT_LT(mem.get_free_memory(), free_now);
   a.deallocate(many, 3);
   EXPECT_EQ(mem.get_free_memory(), free_now);
   a.deallocate(alloc_t::pointer(), 3);  // null: nothing
   // A copy shares the segment but starts with an empty free list.
   alloc_t copy(a);
   EXPECT_EQ(copy.freelist_size(), 0u);
   // Equality depends on the shared segment and not on the free lists: here one list has 63
   // entries and the other none, yet the two compare equal.
   EXPECT_TRUE(copy == a);
}

// Only the address of the first row is compared after its removal; the row itself must no longer
// be read, since its node now holds the second row.
TEST_F(KeyedIndex, FreedNodeIsTheNextOneHandedOut) {
   make(idx, 1);
   const keyed_row* first = &row(idx, 0);
   idx.remove(*first);
   const keyed_row* second = &idx.emplace([](keyed_row& r) { r.key = 2; });
   EXPECT_EQ(first, second);
}

TEST_F(KeyedIndex, SavedCopiesShareStringBuffers) {
   idx.emplace([](keyed_row& r) {
      r.key = 1;
      r.text = std::string_view("a blob that must not be copied for undo");
   });
   const char* bytes = row(idx, 0).text.data();
   idx.add_session();
   idx.modify(row(idx, 0), [](keyed_row& r) { r.payload = 1; });
   // Two owners: the live row and the copy saved for undo. A saved copy therefore costs a
   // reference count and not a second buffer.
   EXPECT_EQ(row(idx, 0).text.use_count(), 2u);
   EXPECT_EQ(row(idx, 0).text.data(), bytes);
   // This is the second change in the same level, so no new copy is saved. Assigning a new text
   // releases the live row's share, and the saved copy alone keeps the old buffer alive.
   idx.modify(row(idx, 0), [](keyed_row& r) { r.text = std::string_view("new"); });
   EXPECT_EQ(row(idx, 0).text, std::string_view("new"));
   idx.undo();
   EXPECT_EQ(row(idx, 0).text.data(), bytes);
   // After undo the live row is the sole owner again, so the saved copy was given up and no
   // reference leaked.
   EXPECT_EQ(row(idx, 0).text.use_count(), 1u);
}

// ---- modification ----

TEST_F(KeyedIndex, ClashWithoutLevelRemovesTheRow) {
   make(idx, 1);
   make(idx, 2);
   EXPECT_EQ(message_of([&] { idx.modify(row(idx, 1), [](keyed_row& r) { r.key = 1; }); }),
             "could not modify object, most likely a uniqueness constraint was violated");
   // With no undo level there is no saved copy to return to. Row 1 is already changed to the
   // clashing key 1, so the index drops it and leaves row 0, the rightful holder of the key,
   // alone.
   EXPECT_EQ(idx.size(), 1u);
   EXPECT_EQ(idx.find(1), idx.end());
   EXPECT_EQ(row(idx, 0).key, 1u);
   EXPECT_TRUE(idx.check_invariants());
}

// The first change in a level saves the row's old value beforehand, so a clash can be rolled back
// in place. The payload written before the clashing key must go back too, and the saved copy must
// be dropped, which is why the count returns to 0.
TEST_F(KeyedIndex, ClashOnFirstChangeInLevelRestoresValueAndStamp) {
   make(idx, 1, 10);
   make(idx, 2, 20);
   idx.add_session();
   EXPECT_THROW(idx.modify(row(idx, 1), [](keyed_row& r) {
      r.payload = 99;
      r.key = 1;
   }),
                std::logic_error);
   EXPECT_EQ(row(idx, 1).key, 2u);
   EXPECT_EQ(row(idx, 1).payload, 20u);
   EXPECT_EQ(idx.saved_value_count(), 0u);
   // The row counts as unsaved again: a later change in the same level is saved and undone.
   idx.modify(row(idx, 1), [](keyed_row& r) { r.payload = 21; });
   EXPECT_EQ(idx.saved_value_count(), 1u);
   idx.undo();
   EXPECT_EQ(row(idx, 1).payload, 20u);
   EXPECT_TRUE(idx.check_invariants());
}

// The saved copy holds the value from the start of the level, payload 20, while the row had 21
// just before the failed change. Since that value cannot be restored, the row is removed and kept
// for undo.
TEST_F(KeyedIndex, ClashAfterRowWasSavedInLevelRemovesItUntilUndo) {
   make(idx, 1, 10);
   make(idx, 2, 20);
   idx.add_session();
   idx.modify(row(idx, 1), [](keyed_row& r) { r.payload = 21; });
   EXPECT_THROW(idx.modify(row(idx, 1), [](keyed_row& r) { r.key = 1; }), std::logic_error);
   EXPECT_EQ(idx.find(1), idx.end());
   EXPECT_EQ(idx.removed_row_count(), 1u);
   idx.undo();
   // Row 1 returns with payload 20, giving 2 * 1000 + 20 = 2020: undo goes back to the start of
   // the level, not to the 21 it held before the clash.
   EXPECT_EQ(content(idx), (std::vector<std::pair<int64_t, uint64_t>>{{0, 1010}, {1, 2020}}));
}

// When the modifier throws, the row may already have a new key, so the index must still re-sort it
// before the exception goes on. Without that, by_key would hold row 0 in the place of its old key.
TEST_F(KeyedIndex, ModifierExceptionKeepsChangeUnlessItClashes) {
   make(idx, 1);
   make(idx, 2);
   idx.add_session();
   EXPECT_THROW(idx.modify(row(idx, 0), [](keyed_row& r) {
      r.key = 5;
      throw std::domain_error("after change");
   }),
                std::domain_error);
   EXPECT_EQ(row(idx, 0).key, 5u);
   EXPECT_EQ(idx.get<by_key>().find(5u)->id._id, 0);
   // A clash made by a throwing modifier is repaired, and the modifier's error wins.
   EXPECT_THROW(idx.modify(row(idx, 1), [](keyed_row& r) {
      r.key = 5;
      throw std::domain_error("clash");
   }),
                std::domain_error);
   // Row 0 holds key 5, so row 1 goes back to its saved value, key 2. The test expects
   // std::domain_error, which a plain std::logic_error for the clash would not satisfy.
   EXPECT_EQ(row(idx, 1).key, 2u);
   EXPECT_TRUE(idx.check_invariants());
   idx.undo();
   EXPECT_EQ(row(idx, 0).key, 1u);
}

// The copy taken at the first change is enough, since undo needs the value from before the level.
// Saving again would store key 7, an intermediate value that undo must not return to.
TEST_F(KeyedIndex, RowChangedTwiceInLevelIsSavedOnce) {
   make(idx, 1, 1);
   idx.add_session();
   idx.modify(row(idx, 0), [](keyed_row& r) { r.key = 7; });
   idx.modify(row(idx, 0), [](keyed_row& r) { r.key = 8; });
   EXPECT_EQ(idx.saved_value_count(), 1u);
   idx.undo();
   EXPECT_EQ(row(idx, 0).key, 1u);
   EXPECT_EQ(idx.saved_value_count(), 0u);
}

// Undo deletes a row made in the level outright, so its earlier values are of no use and no copy
// is taken. The id counter goes back too, from 1 to 0.
TEST_F(KeyedIndex, RowCreatedInLevelIsNeverSaved) {
   idx.add_session();
   make(idx, 1);
   idx.modify(row(idx, 0), [](keyed_row& r) { r.key = 2; });
   EXPECT_EQ(idx.saved_value_count(), 0u);
   idx.undo();
   EXPECT_TRUE(idx.empty());
   EXPECT_EQ(idx.next_id(), 0);
}

TEST_F(KeyedIndex, ModifyWithUnchangedOrderKeepsTreeShape) {
   for (uint64_t k : {10, 20, 30}) make(idx, k);
   // The address of the node, taken to show that a key change reorders the row without moving it
   // in memory.
   const auto* before = &*idx.get<by_key>().find(20u);
   // 25 still lies between 10 and 30, so the row's place in by_key does not change. The later
   // change to 35 passes 30 and has to relink it at the end.
   idx.modify(row(idx, 1), [](keyed_row& r) { r.key = 25; });
   EXPECT_EQ(&*idx.get<by_key>().find(25u), before);
   EXPECT_EQ(std::next(idx.get<by_key>().begin())->key, 25u);
   idx.modify(row(idx, 1), [](keyed_row& r) { r.key = 35; });
   EXPECT_EQ(idx.get<by_key>().rbegin()->key, 35u);
   EXPECT_TRUE(idx.check_invariants());
}

// ---- removal ----

TEST_F(KeyedIndex, RemovalFreesOrParksByWhenTheRowWasCreated) {
   make(idx, 1);
   make(idx, 2);
   idx.add_session();
   make(idx, 3);  // id 2 == first new id of the level: freed at once
   const auto free0 = idx.node_freelist_size();
   // Row 2 did not exist when the level began, so undo has nothing to restore and its node is
   // freed at once.
   idx.remove(row(idx, 2));
   EXPECT_EQ(idx.node_freelist_size(), free0 + 1);
   EXPECT_EQ(idx.removed_row_count(), 0u);
   // Rows 0 and 1 are older than the level. They leave the index but their nodes are kept for
   // undo, so the free list does not grow.
   idx.remove(row(idx, 0));
   idx.remove(row(idx, 1));
   EXPECT_EQ(idx.node_freelist_size(), free0 + 1);
   EXPECT_EQ(idx.removed_row_count(), 2u);
   EXPECT_TRUE(idx.empty());
   idx.undo();
   EXPECT_EQ(content(idx), (std::vector<std::pair<int64_t, uint64_t>>{{0, 1000}, {1, 2000}}));
   EXPECT_EQ(idx.removed_row_count(), 0u);
   // The level began with next_id 2, and undo returns to that, so id 2 is free for use again.
   EXPECT_EQ(idx.next_id(), 2);
}

// The exception's text is the id alone. Id 0 is missing because it was removed just above, and the
// smallest int64 is there because its magnitude does not fit in an int64, so code that simply
// negates it would fail.
TEST_F(KeyedIndex, RemoveObjectByIdAndItsErrors) {
   make(idx, 1);
   idx.remove_object(0);
   EXPECT_TRUE(idx.empty());
   struct {
      int64_t id;
      const char* text;
   } cases[] = {{7, "7"}, {-3, "-3"}, {0, "0"}, {std::numeric_limits<int64_t>::min(), "-9223372036854775808"}};
   for (auto c : cases) {
      try {
         idx.remove_object(c.id);
         ADD_FAILURE() << c.id;
      } catch (const std::out_of_range& e) {
         EXPECT_STREQ(e.what(), c.text);
      }
   }
}

// A numeric punctuation that groups digits by threes with an apostrophe.
struct apostrophe_grouping : std::numpunct<char> {
   char do_thousands_sep() const override { return '\''; }
   // The one character has the numeric value 3, not the digit '3'. The last group size repeats, so
   // digits are grouped by three all the way up.
   std::string do_grouping() const override { return "\3"; }
};

TEST_F(KeyedIndex, RemoveObjectMessageFollowsTheGlobalLocale) {
   // Installs the grouping for the whole process and keeps the previous global locale. The new
   // locale object owns the facet, so it needs no delete here.
   const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new apostrophe_grouping));
   // The sign is not counted as a digit, so -1234 becomes -1'234, and three digits get no
   // separator.
   struct {
      int64_t id;
      const char* text;
   } cases[] = {{1234567, "1'234'567"}, {-1234, "-1'234"}, {999, "999"}};
   for (auto c : cases) {
      try {
         idx.remove_object(c.id);
         ADD_FAILURE() << c.id;
      } catch (const std::out_of_range& e) {
         EXPECT_STREQ(e.what(), c.text);
      }
   }
   // The same id must now print without separators, which shows that the locale is read when the
   // message is made and not remembered from an earlier call.
   std::locale::global(std::locale::classic());
   try {
      idx.remove_object(1234567);
      ADD_FAILURE();
   } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "1234567");
   }
   // Later tests in this process would otherwise run under the changed locale.
   std::locale::global(saved);
}

// ---- undo ----

TEST_F(KeyedIndex, UndoOnEmptyStackChangesNothing) {
   make(idx, 1);
   idx.undo();
   idx.squash();
   idx.squash_and_compress();
   idx.undo_all();
   EXPECT_EQ(idx.revision(), 0);
   EXPECT_EQ(idx.size(), 1u);
   // Equal ends mean that there are no levels to undo.
   EXPECT_EQ(idx.undo_stack_revision_range(), std::make_pair(int64_t{0}, int64_t{0}));
}

// Row 0 must return with its original key 1, which a newer row has meanwhile taken. Undo therefore
// has to take out rows created in the level before it puts row 0 back, and use the saved value,
// not the key 4 the row had when removed.
TEST_F(KeyedIndex, UndoRestoresChangedThenRemovedRow) {
   make(idx, 1, 1);
   idx.add_session();
   idx.modify(row(idx, 0), [](keyed_row& r) {
      r.key = 4;
      r.payload = 4;
   });
   idx.remove(row(idx, 0));
   make(idx, 1);  // takes the freed key
   idx.undo();
   EXPECT_EQ(content(idx), (std::vector<std::pair<int64_t, uint64_t>>{{0, 1001}}));
   EXPECT_TRUE(idx.check_invariants());
}

// At the time of undo the two rows have exchanged keys. Restoring either one while the other is
// still linked would find its old key taken, so undo cannot put changed rows back into by_key one
// after the other.
TEST_F(KeyedIndex, UndoOfKeySwapThroughThirdValueDoesNotClash) {
   make(idx, 1);
   make(idx, 2);
   idx.add_session();
   idx.modify(row(idx, 0), [](keyed_row& r) { r.key = 3; });
   idx.modify(row(idx, 1), [](keyed_row& r) { r.key = 1; });
   idx.modify(row(idx, 0), [](keyed_row& r) { r.key = 2; });
   idx.undo();
   EXPECT_EQ(content(idx), (std::vector<std::pair<int64_t, uint64_t>>{{0, 1000}, {1, 2000}}));
   EXPECT_EQ(idx.get<by_key>().find(1u)->id._id, 0);
   EXPECT_TRUE(idx.check_invariants());
}

TEST_F(KeyedIndex, UndoAllUndoesEveryLevel) {
   idx.set_revision(4);
   for (int i = 0; i < 3; ++i) {
      idx.add_session();
      make(idx, static_cast<uint64_t>(i));
   }
   // Three levels on top of revision 4 give 7, and undo_all returns to the revision below the
   // oldest level, not to 0.
   EXPECT_EQ(idx.revision(), 7);
   idx.undo_all();
   EXPECT_EQ(idx.revision(), 4);
   EXPECT_TRUE(idx.empty());
   EXPECT_EQ(idx.undo_level_count(), 0u);
}

// ---- squash ----

TEST_F(KeyedIndex, SquashKeepsOnlyTheLowerLevelsRecords) {
   make(idx, 1, 0);  // 0: changed in both levels
   make(idx, 2, 0);  // 1: changed in the newest level only
   make(idx, 3, 0);  // 2: changed, then removed in the newest level
   idx.add_session();
   idx.modify(row(idx, 0), [](keyed_row& r) { r.payload = 1; });
   make(idx, 4, 0);  // 3: created in the lower level, changed in the newest
   make(idx, 5, 0);  // 4: created in the lower level, removed in the newest
   idx.add_session();
   idx.modify(row(idx, 0), [](keyed_row& r) { r.payload = 2; });
   idx.modify(row(idx, 1), [](keyed_row& r) { r.payload = 2; });
   idx.modify(row(idx, 2), [](keyed_row& r) { r.payload = 2; });
   idx.remove(row(idx, 2));
   idx.modify(row(idx, 3), [](keyed_row& r) { r.payload = 2; });
   const auto free_rows = idx.node_freelist_size();
   idx.remove(row(idx, 4));
   // One copy from the lower level, of row 0, and four from the newest, of rows 0 to 3. The
   // removed rows are 2 and 4: row 4 was made in the lower level, so it is older than the newest
   // one and had to be kept.
   EXPECT_EQ(idx.saved_value_count(), 5u);
   EXPECT_EQ(idx.removed_row_count(), 2u);
   idx.squash_and_compress();
   EXPECT_EQ(idx.revision(), 1);
   // Left: the lower level's copy of row 0, the copy of row 1; row 2's copy moved into
   // its removed node; row 4 freed.
   EXPECT_EQ(idx.saved_value_count(), 2u);
   EXPECT_EQ(idx.removed_row_count(), 1u);
   // Once the levels are merged, row 4 was both created and removed inside one level, so no undo
   // can need it and its node is freed.
   EXPECT_EQ(idx.node_freelist_size(), free_rows + 1);
   idx.undo();
   EXPECT_EQ(content(idx), (std::vector<std::pair<int64_t, uint64_t>>{{0, 1000}, {1, 2000}, {2, 3000}}));
   EXPECT_TRUE(idx.check_invariants());
}

TEST_F(KeyedIndex, SquashFoldsALowerLevelCopyIntoARowRemovedInTheNewest) {
   make(idx, 1, 0);  // 0: changed in the level below both
   make(idx, 2, 0);  // 1: changed in the lower level, removed in the newest
   make(idx, 3, 0);  // 2: changed in the lower level only
   idx.add_session();
   idx.modify(row(idx, 0), [](keyed_row& r) { r.payload = 1; });
   idx.add_session();
   idx.modify(row(idx, 1), [](keyed_row& r) { r.payload = 1; });
   idx.modify(row(idx, 2), [](keyed_row& r) { r.payload = 1; });
   idx.add_session();
   // Row 1 has not been changed in this level, so the removal saves no copy; the removed node
   // itself holds payload 1. The copy with payload 0 sits in the level below, and the squash has
   // to bring the two together.
   idx.remove(row(idx, 1));
   EXPECT_EQ(idx.saved_value_count(), 3u);
   idx.squash_and_compress();
   // Row 1's copy went into its removed node; the copies of rows 0 and 2 stay.
   EXPECT_EQ(idx.saved_value_count(), 2u);
   EXPECT_EQ(idx.removed_row_count(), 1u);
   idx.undo();
   EXPECT_EQ(content(idx), (std::vector<std::pair<int64_t, uint64_t>>{{0, 1001}, {1, 2000}, {2, 3000}}));
   // The one copy left is that of row 0 from the oldest level. The first undo must not use it,
   // which is why row 0 still shows payload 1 above.
   EXPECT_EQ(idx.saved_value_count(), 1u);
   idx.undo();
   EXPECT_EQ(content(idx), (std::vector<std::pair<int64_t, uint64_t>>{{0, 1000}, {1, 2000}, {2, 3000}}));
   EXPECT_TRUE(idx.check_invariants());
}

// With no level below to receive the records, copies and removed rows are dropped. next_id stays
// at 2 and the later undo has nothing to do, so row 0 is gone for good.
TEST_F(KeyedIndex, SquashOfOnlyLevelMakesChangesPermanent) {
   make(idx, 1);
   idx.add_session();
   idx.modify(row(idx, 0), [](keyed_row& r) { r.key = 9; });
   make(idx, 2);
   idx.remove(row(idx, 0));
   idx.squash_and_compress();
   EXPECT_EQ(idx.revision(), 0);
   EXPECT_EQ(idx.saved_value_count(), 0u);
   EXPECT_EQ(idx.removed_row_count(), 0u);
   EXPECT_EQ(idx.next_id(), 2);
   idx.undo();
   EXPECT_EQ(content(idx), (std::vector<std::pair<int64_t, uint64_t>>{{1, 2000}}));
}

// ---- commit ----

struct commit_case {
   int64_t commit_to;
   std::pair<int64_t, int64_t> range;
};

class CommitLevels : public ::testing::TestWithParam<commit_case> {};

// Level i sets row 0's payload to i + 1 and adds one row, so both show how many levels were
// committed. Committing to 7 keeps three levels; undoing them leaves payload 5 - 3 = 2 and 1 + 2 =
// 3 rows.
TEST_P(CommitLevels, ForgetsExactlyTheLevelsAtOrBelowTheRevision) {
   segment_with<keyed_index> seg;
   auto& idx = *seg.idx;
   idx.set_revision(5);
   // Five levels, each changes row 0 and creates one row.
   make(idx, 100);
   for (int i = 0; i < 5; ++i) {
      idx.add_session();
      idx.modify(row(idx, 0), [&](keyed_row& r) { r.payload = static_cast<uint64_t>(i + 1); });
      make(idx, static_cast<uint64_t>(i));
   }
   ASSERT_EQ(idx.revision(), 10);
   idx.commit(static_cast<uint64_t>(GetParam().commit_to));
   EXPECT_EQ(idx.revision(), 10);
   EXPECT_EQ(idx.undo_stack_revision_range(), GetParam().range);
   const auto kept = static_cast<uint64_t>(GetParam().range.second - GetParam().range.first);
   idx.undo_all();
   // Undoing every kept level returns row 0 to the value its oldest kept level began with.
   EXPECT_EQ(row(idx, 0).payload, 5 - kept);
   EXPECT_EQ(idx.size(), 1 + (5 - kept));
   EXPECT_TRUE(idx.check_invariants());
}

// Revisions 4 and 5 are not above the base, so nothing is committed. 12 is past the newest level
// and acts like 10, and -1 turns into the largest unsigned value, so it commits everything too.
INSTANTIATE_TEST_SUITE_P(Revisions, CommitLevels,
                         ::testing::Values(commit_case{7, {7, 10}}, commit_case{10, {10, 10}}, commit_case{12, {10, 10}},
                                           commit_case{4, {5, 10}}, commit_case{5, {5, 10}}, commit_case{6, {6, 10}},
                                           commit_case{9, {9, 10}}, commit_case{-1, {10, 10}}));

// The lower level changes row 0 and removes row 1, the newest does the same to rows 2 and 3.
// Committing the lower one alone must make its work permanent without disturbing what undo needs
// for the newest.
TEST_F(KeyedIndex, PartialCommitKeepsMarkedEntriesSoLaterUndoWorks) {
   for (uint64_t k = 0; k < 4; ++k) make(idx, k);
   idx.add_session();
   idx.modify(row(idx, 0), [](keyed_row& r) { r.payload = 1; });
   idx.remove(row(idx, 1));
   idx.add_session();
   idx.modify(row(idx, 2), [](keyed_row& r) { r.payload = 2; });
   idx.remove(row(idx, 3));
   idx.commit(static_cast<uint64_t>(idx.revision() - 1));
   EXPECT_EQ(idx.undo_level_count(), 1u);
   // The newest level's marks point at the lower level's entries: they stay.
   EXPECT_EQ(idx.saved_value_count(), 2u);
   EXPECT_EQ(idx.removed_row_count(), 2u);
   idx.undo();
   // Row 0 keeps payload 1 (0 * 1000 + 1) and row 1 stays gone, although their records were still
   // stored: undo must stop at the newest level's marks. Rows 2 and 3 come back.
   EXPECT_EQ(content(idx), (std::vector<std::pair<int64_t, uint64_t>>{{0, 1}, {2, 2000}, {3, 3000}}));
   // A commit of everything later frees what was kept.
   idx.commit(static_cast<uint64_t>(idx.revision()));
   EXPECT_EQ(idx.saved_value_count(), 0u);
   EXPECT_EQ(idx.removed_row_count(), 0u);
}

// ---- revisions ----

TEST_F(KeyedIndex, SetRevisionRules) {
   idx.set_revision(5);
   EXPECT_EQ(idx.undo_stack_revision_range(), std::make_pair(int64_t{5}, int64_t{5}));
   // Setting the same revision again is allowed; it is a decrease that is refused.
   idx.set_revision(5);
   EXPECT_EQ(message_of([&] { idx.set_revision(4); }), "revision cannot decrease");
   idx.add_session();
   EXPECT_EQ(message_of([&] { idx.set_revision(9); }), "cannot set revision while there is an existing undo stack");
   EXPECT_EQ(idx.revision(), 6);
   // Squashing the single level empties the stack and takes the revision back to 5, after which it
   // may be set again.
   idx.squash();
   // Revisions compare unsigned: a huge value is accepted and reads back negative.
   idx.set_revision(uint64_t{1} << 63);
   EXPECT_EQ(idx.revision(), std::numeric_limits<int64_t>::min());
   // As a signed number 7 is greater than the current revision, but as unsigned it is far below
   // 2^63, so it counts as a decrease.
   EXPECT_EQ(message_of([&] { idx.set_revision(7); }), "revision cannot decrease");
   idx.add_session();
   EXPECT_EQ(idx.undo_stack_revision_range().first, std::numeric_limits<int64_t>::min());
}

TEST_F(KeyedIndex, ValidateRefusesAnotherLayout) {
   EXPECT_NO_THROW(idx.validate());
   // The stored node size is the next-to-last 32-bit word of the index object.
   auto* words = reinterpret_cast<unsigned char*>(&idx) + sizeof(keyed_index) - 8;
   uint32_t node_size;
   std::memcpy(&node_size, words, 4);
   EXPECT_EQ(node_size, keyed_index::node_size());
   const uint32_t other = node_size + 8;
   std::memcpy(words, &other, 4);
   EXPECT_EQ(message_of([&] { idx.validate(); }), "content of memory does not match data expected by executable");
   std::memcpy(words, &node_size, 4);
   EXPECT_NO_THROW(idx.validate());
}

TEST_F(KeyedIndex, DeepUndoStacksGiveTheirStorageBack) {
   make(idx, 1);
   // One round adds 100 levels, commits the older 50 and undoes the rest, so the stack is emptied
   // from both ends. The last committed level is i = 49, hence the payload 49 checked at the end.
   auto cycle = [&] {
      for (int i = 0; i < 100; ++i) {
         idx.add_session();
         idx.modify(row(idx, 0), [&](keyed_row& r) { r.payload = static_cast<uint64_t>(i); });
      }
      idx.commit(static_cast<uint64_t>(idx.revision() - 50));
      EXPECT_EQ(idx.undo_level_count(), 50u);
      idx.undo_all();
   };
   cycle();
   // Measured after the first round, because that one may take batches from the segment that stay
   // on free lists. The following 20 rounds have to manage with the same storage.
   const auto free_after_first = seg.memory.get_free_memory();
   for (int i = 0; i < 20; ++i) cycle();
   EXPECT_EQ(seg.memory.get_free_memory(), free_after_first);
   EXPECT_EQ(row(idx, 0).payload, 49u);
   EXPECT_TRUE(idx.check_invariants());
}

// ---- sessions ----

TEST_F(KeyedIndex, SessionsUndoUnlessPushedOrSquashed) {
   make(idx, 1);
   {
      // The session owns the level it opened. Leaving the block without push or squash undoes it,
      // and the new row goes with it.
      auto s = idx.start_undo_session(true);
      make(idx, 2);
      EXPECT_EQ(idx.revision(), 1);
   }
   EXPECT_EQ(idx.revision(), 0);
   EXPECT_EQ(idx.size(), 1u);
   {
      auto s = idx.start_undo_session(true);
      make(idx, 2);
      // push gives up the session's hold but leaves its level on the stack, so the revision stays
      // at 1 after the block and the level can still be undone directly.
      s.push();
   }
   EXPECT_EQ(idx.revision(), 1);
   {
      auto s = idx.start_undo_session(true);
      make(idx, 3);
      // A move hands over the duty to undo. If s stayed armed, its destructor would undo a second
      // level, the one pushed above.
      auto moved = std::move(s);
      EXPECT_FALSE(s.armed());
      moved.squash();
      moved.undo();  // disarmed: nothing
   }
   EXPECT_EQ(idx.revision(), 1);
   EXPECT_EQ(idx.size(), 3u);
   {
      // A session started with false opens no level, so its undo does nothing. Row 4 falls into
      // the level pushed earlier and disappears with rows 2 and 3 in the idx.undo() below.
      auto s = idx.start_undo_session(false);
      make(idx, 4);
      s.undo();
   }
   EXPECT_EQ(idx.revision(), 1);
   EXPECT_EQ(idx.size(), 4u);
   idx.undo();
   EXPECT_EQ(idx.size(), 1u);
}

// ---- wrappers ----

TEST_F(KeyedIndex, WrapperForwardsAndReportsItsRowType) {
   // The wrapper works on idx itself and holds no rows of its own: changes made through idx show
   // up in the wrapper and the other way round.
   tovarix::index<keyed_decl> w(idx);
   EXPECT_EQ(w.type_name(), "tovarix_test::keyed_row");
   EXPECT_EQ(w.type_id(), 7u);
   EXPECT_EQ(w.get(), &idx);
   make(idx, 1);
   EXPECT_EQ(w.row_count(), 1u);
   EXPECT_EQ(w.freelist_memory_usage(), 63u * keyed_index::node_size());
   {
      auto s = w.start_undo_session(true);
      make(idx, 2);
      // The session's level is the only one, so squashing it makes the new row permanent and the
      // revision returns to 0.
      s->squash();
   }
   EXPECT_EQ(w.revision(), 0);
   EXPECT_EQ(idx.size(), 2u);
   w.set_revision(3);
   auto s1 = w.start_undo_session(true);
   s1->push();
   auto s2 = w.start_undo_session(true);
   idx.modify(row(idx, 0), [](keyed_row& r) { r.payload = 5; });
   // Revision 3 is the base; the pushed level is 4 and the armed one is 5.
   EXPECT_EQ(w.undo_stack_revision_range(), std::make_pair(int64_t{3}, int64_t{5}));
   w.commit(-1);  // passes on as a huge unsigned revision: everything is committed
   EXPECT_EQ(w.undo_stack_revision_range(), std::make_pair(int64_t{5}, int64_t{5}));
   s2.reset();  // armed, but its level is gone: nothing to undo
   EXPECT_EQ(row(idx, 0).payload, 5u);
   w.remove_object(0);
   EXPECT_EQ(w.row_count(), 1u);
   EXPECT_THROW(w.remove_object(0), std::out_of_range);
}

// ---- position independence ----

TEST(UndoIndexImage, WorksWhenTheSegmentIsCopiedToAnotherAddress) {
   std::vector<char> first(1 << 20);
   using external_segment =
      bip::basic_managed_external_buffer<char, tovarix::pinnable_mapped_file::segment_manager::memory_algorithm,
                                         bip::iset_index>;
   external_segment mem(bip::create_only, first.data(), first.size());
   auto* idx = mem.construct<pair_index>("idx")(mem.get_segment_manager());
   for (uint32_t i = 0; i < 50; ++i) {
      idx->emplace([&](pair_row& r) {
         r.key = i;
         r.a = i % 7;
         r.b = static_cast<int32_t>(i);
      });
   }
   // The level is opened before the copy is made, so that the saved value of row 3 and the removed
   // row 4 are part of the image and have to work at the new address too.
   idx->add_session();
   idx->modify(*idx->find(3), [](pair_row& r) { r.key = 1000; });
   idx->remove(*idx->find(4));

   // A plain copy of the bytes, with no adjustment of pointers. Links stored as absolute addresses
   // would still lead into the first buffer; stored as distances they stay valid.
   std::vector<char> second(first);
   external_segment copy(bip::open_only, second.data(), second.size());
   auto* moved = copy.find<pair_index>("idx").first;
   ASSERT_NE(moved, nullptr);
   ASSERT_NE(static_cast<void*>(moved), static_cast<void*>(idx));
   EXPECT_TRUE(moved->check_invariants());
   EXPECT_EQ(moved->size(), 49u);
   // Runs on the copy alone: row 4 comes back from the removed list and row 3 regains key 3 from
   // its saved value, so the count goes from 49 to 50.
   moved->undo();
   EXPECT_EQ(moved->size(), 50u);
   EXPECT_EQ(moved->get<by_key>().find(3u)->id._id, 3);
   EXPECT_TRUE(moved->check_invariants());
   // The original is untouched by work on the copy.
   EXPECT_EQ(idx->size(), 49u);
}

TEST(UndoIndexImage, RowsStringsAndLevelsSurviveReopeningTheFile) {
   std::string tmpl = (std::filesystem::temp_directory_path() / "tovarix-undo-XXXXXX").string();
   // mkdtemp replaces the X characters in the string itself, so it needs a writable buffer, and
   // the path has to be built from tmpl after the call.
   ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
   const std::filesystem::path dir = tmpl;
   using pmf = tovarix::pinnable_mapped_file;
   {
      pmf file(dir, true, 8u << 20, false, pmf::mapped);
      auto* idx = file.segment()->construct<keyed_index>("keyed")(file.segment());
      for (uint64_t k = 0; k < 20; ++k) {
         idx->emplace([&](keyed_row& r) {
            r.key = k;
            r.text = std::string_view("text " + std::to_string(k));
         });
      }
      // This level is left open when the file is closed, so the undo after reopening depends on
      // records read back from the file.
      idx->add_session();
      idx->modify(*idx->find(3), [](keyed_row& r) { r.text = std::string_view("changed"); });
      idx->remove(*idx->find(4));
      // Strings of rows in the segment live in the segment, so they persist with it.
      const char* bytes = idx->find(5)->text.data();
      const auto* base = reinterpret_cast<const char*>(file.segment());
      EXPECT_TRUE(bytes >= base && bytes < base + file.segment()->get_size());
      // The file has to be closed before the block below opens it again.
      file.close();
   }
   {
      pmf file(dir, true, 8u << 20, false, pmf::mapped);
      auto* idx = file.segment()->find<keyed_index>("keyed").first;
      ASSERT_NE(idx, nullptr);
      // Checks the stored layout before any row is read, since rows of another layout would be
      // misread.
      idx->validate();
      EXPECT_TRUE(idx->check_invariants());
      EXPECT_EQ(idx->size(), 19u);
      EXPECT_EQ(idx->find(3)->text, std::string_view("changed"));
      // The open level came back with the file: base revision 0 and one level above it.
      EXPECT_EQ(idx->undo_stack_revision_range(), std::make_pair(int64_t{0}, int64_t{1}));
      idx->undo();
      EXPECT_EQ(idx->find(3)->text, std::string_view("text 3"));
      EXPECT_EQ(idx->find(4)->text, std::string_view("text 4"));
      EXPECT_EQ(idx->get<by_key>().find(uint64_t{19})->text, std::string_view("text 19"));
      // Destroys the index while its segment is still mapped; idx must not be used after this.
      file.segment()->destroy_ptr(idx);
      file.close();
   }
   std::filesystem::remove_all(dir);
}

// A removed row that cannot go back (here a write that went around the index gave another row
// its key) must not be lost silently: the process stops with the row named, so that the
// database stays marked dirty.
TEST_F(KeyedIndex, UndoThatCannotPutARowBackStopsTheProcess) {
   // In this style the child process runs the test from its start instead of going on from a fork
   // of the current state.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   make(idx, 1);
   make(idx, 2);
   idx.add_session();
   idx.remove(row(idx, 0));
   // Changes the key without going through modify, so by_key is not told. Row 1 now holds the key
   // that the removed row 0 needs in order to return.
   const_cast<keyed_row&>(row(idx, 1)).key = 1;
   // The undo runs in the child process, and the text is matched against what the child writes to
   // standard error.
   EXPECT_DEATH(idx.undo(), "undo cannot put back row 0 of tovarix_test::keyed_row");
}

TEST_F(KeyedIndex, RemovingARowHeldForUndoIsCaughtInDebugBuilds) {
#ifdef NDEBUG
   // With NDEBUG defined assert compiles to nothing, so there would be no stop to observe.
   GTEST_SKIP() << "the check is a debug assertion";
#else
   make(idx, 1);
   idx.add_session();
   // The reference is taken while the row is linked, as no lookup finds it afterwards. It stays
   // valid after the first remove because the row is older than the level and its node is kept.
   const keyed_row& row = *idx.begin();
   idx.remove(row);  // kept on the removed list for undo
   EXPECT_DEATH(idx.remove(row), "not linked");
#endif
}

}  // namespace
