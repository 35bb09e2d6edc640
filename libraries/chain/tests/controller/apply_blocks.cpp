// The controller's pass over the fork database, with block application replaced by a script:
// which blocks reach apply_block and with which status, fork switches both ways, the budget
// and shutdown stops, and what is left of the chain head, the undo stack and the fork
// database after each kind of failure. Every scenario runs over both kinds of fork database.

#include "controller/controller_node.hpp"
#include "support/exception_reading.hpp"
#include "support/fork_db_fixtures.hpp"
#include "support/log_capture.hpp"

#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/transaction_metadata.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using namespace korvo::chain;
using namespace controller_test;

namespace {

using status_t = controller::apply_blocks_result_t::status_t;
using bstatus = controller::block_status;

/// Applies a block by making it the chain head on a new undo session and marking it
/// validated, unless a cue for its id says otherwise: a cue runs first and may throw, or
/// answer something other than complete, which is then returned without applying.
struct scripted_application : head_moving_application {
   // Looked up by block id and kept after use, so a block offered again in a later pass meets the
   // same cue. An id without a cue is applied plainly.
   std::map<block_id_type, std::function<status_t(controller_impl&, const block_handle&)>> cue;
   // Filled before the cue runs, so a block whose cue throws or stops is listed too. Tests that
   // look at one pass clear it first.
   std::vector<std::pair<block_id_type, bstatus>> calls;

   // A cue that returns complete falls through to the normal application below. That is how a test
   // can advance the clock or raise the stop flag and still have the block applied.
   status_t apply_block(controller_impl& c, const block_handle& b, controller::block_status s,
                        const controller::trx_metadata_lookup&) override {
      calls.emplace_back(b.id(), s);
      if (const auto it = cue.find(b.id()); it != cue.end()) {
         const status_t r = it->second(c, b);
         if (r != status_t::complete) return r;
      }
      // Pushing leaves the session on the undo stack, one per applied block. depth() and pop_block
      // count on this: after two applied blocks the revision is two above the base, and popping
      // one brings it back by one.
      maybe_session session(c.db);
      c.chain_head = b;
      session.push();
      // The mark stays on the block state after the block is popped. A later pass that applies it
      // again therefore hands it over as validated instead of complete, which the fork switch
      // tests check.
      std::visit([](const auto& p) { p->validated = true; }, b.internal());
      return status_t::complete;
   }
};

// Works on a copy, so the block passed in keeps its producer.
signed_block_ptr with_producer(const signed_block_ptr& b, name producer) {
   auto copy = std::make_shared<signed_block>(*b);
   copy->producer = producer;
   return copy;
}

// The number goes into the expiration, so trx_meta(1) and trx_meta(2) hold different transactions.
// There are no signatures, and the metadata is created without recovering keys.
transaction_metadata_ptr trx_meta(uint32_t n) {
   signed_transaction t;
   t.expiration = jx::time_point_sec(1'000'000 + n);
   auto packed = std::make_shared<packed_transaction>(std::move(t), std::vector<jx::crypto::signature>{},
                                                      std::vector<char>{}, packed_transaction::compression_type::none);
   return transaction_metadata::create_no_recover_keys(std::move(packed), transaction_metadata::trx_type::input);
}

/// A started controller whose fork database of the chosen kind has the genesis block as its
/// root and chain head, and helpers to grow trees of block states on it. Each block added
/// gets a later slot than every block before it, and the tests grow the new best branch
/// longer than the old one, so both kinds' fork choice agree on the best head.
struct forks {
   bool tolvane;
   node n;
   scripted_application app;
   block_id_type root;
   int64_t base_revision = 0;
   // Shared by all branches: add() takes the next value whatever the parent is, so a block added
   // later has a later slot even when its number is lower.
   uint32_t next_slot;
   // Needed to build a tolvane block, whose maker takes the line of its ancestors. The legacy kind
   // leaves the map empty.
   std::map<block_id_type, std::vector<fork_db_test::ancestor_ref>> refs;  // tolvane: root to the block

   // By default the first block is 100 slots, or 50 seconds, in the past, so the handful of blocks
   // a test adds still lie before the present.
   explicit forks(bool tolvane_kind, uint32_t first_slot = block_timestamp_type(jx::time_point::now()).slot - 100)
       : tolvane(tolvane_kind), next_slot(first_slot) {
      n.start_genesis();
      controller_impl& c = n.impl();
      // The controller now holds the address of a member of this object, so a forks has to stay
      // where it was built.
      c.block_applier = &app;
      root = c.chain_head.id();
      if (tolvane) {
         // A tolvane root with the genesis block's id, so that the block log still agrees.
         fork_db_test::node_spec s{1, "root", finality_test::block_id(0, "pre"), first_slot - 1, 0, 1, false, true,
                                   true};
         auto r = fork_db_test::make_tolvane(s, {});
         r->block_id = root;
         c.fork_db.set_in_use(fork_database::in_use_t::tolvane);
         // The same state object becomes the fork database root here and the chain head on the
         // next line, so the two agree before any block is added.
         c.fork_db.apply_tolvane<void>([&](fork_database_if_t& f) { f.reset_root(r); });
         c.chain_head = block_handle(r);
         // The line of ancestors starts with the root itself, one slot before the first block that
         // add() makes.
         refs[root] = {{root, first_slot - 1}};
      }
      // Starting the node may leave the database at any revision. Taking it as the base makes
      // depth() 0 while the head is the root.
      base_revision = c.db.revision();
   }

   controller_impl& impl() { return n.impl(); }
   uint32_t num_of(const block_id_type& id) const { return block_header::num_from_id(id); }

   /// Adds the child of `parent` tagged `tag`. `legacy_lead` raises a legacy block's
   /// irreversible number, the first key of the legacy fork choice.
   block_id_type add(const block_id_type& parent, const std::string& tag, name producer = name("alice"),
                     std::deque<transaction_metadata_ptr> trxs = {}, uint32_t legacy_lead = 0) {
      // The number follows from the parent's id: the root is block 1, so its children are 2 and a
      // branch of three ends at block 4. The slot counter moves on here for both kinds.
      fork_db_test::node_spec s{num_of(parent) + 1, tag, parent, next_slot++, legacy_lead, 1, false, true, false};
      // Made from number and tag alone, so two blocks of the same number need different tags.
      const block_id_type id = fork_db_test::make_id(s.num, tag);
      if (tolvane) {
         auto b = fork_db_test::make_tolvane(s, refs.at(parent));
         // Header and block are separate objects in the state, so the producer is set in both to
         // keep them in agreement.
         b->header.producer = producer;
         b->block = with_producer(b->block, producer);
         b->trxs_metas = std::move(trxs);
         // A child's line is its parent's plus itself, so a2 on a1 on the root gets {root, a1,
         // a2}. The parent must have been added through this object, or at() throws.
         refs[id] = refs.at(parent);
         refs[id].push_back({id, s.timestamp});
         impl().fork_db.apply_tolvane<void>([&](fork_database_if_t& f) { f.add(b, ignore_duplicate_t::no); });
      } else {
         auto b = fork_db_test::make_legacy(s);
         b->header.producer = producer;
         b->block = with_producer(b->block, producer);
         b->trxs_metas = std::move(trxs);
         impl().fork_db.apply_legacy<void>([&](fork_database_legacy_t& f) { f.add(b, ignore_duplicate_t::no); });
      }
      return id;
   }
   /// A branch of `count` blocks on `parent`, tagged tag1, tag2, ...; the ids oldest first.
   std::vector<block_id_type> grow(block_id_type parent, const std::string& tag, int count) {
      std::vector<block_id_type> ids;
      // The block just added becomes the parent of the next one, so the result is a chain and not
      // a set of siblings. The vector index is one less than the tag's number: ids[0] is tag1.
      for (int i = 1; i <= count; ++i) ids.push_back(parent = add(parent, tag + std::to_string(i)));
      return ids;
   }

   // Asks whichever kind of fork database is in use, so the tests need no branch of their own for
   // the two kinds.
   bool held(const block_id_type& id) {
      return impl().fork_db.apply<bool>([&](const auto& f) { return f.block_exists(id); });
   }
   // The callback receives the transactions of blocks that a fork switch pops. The metadata lookup
   // is left empty, and scripted_application ignores it.
   controller::apply_blocks_result_t pass(const controller::forked_trx_callback& cb = {}) {
      return n.ctl->apply_blocks(cb, {});
   }
   block_id_type head() { return impl().chain_head.id(); }
   // The number of undo levels above the started state: 0 at the root, 2 after two applied blocks.
   int64_t depth() { return impl().db.revision() - base_revision; }
};

// Builds the list in the form the controller logs it: blocks 2 and 3 give "2:<id>,3:<id>". The
// check for an empty string matters because pop_back on one is undefined.
std::string id_list(const std::vector<block_id_type>& ids) {
   std::string out;
   for (const auto& id : ids) out += std::to_string(block_header::num_from_id(id)) + ":" + id.str() + ",";
   if (!out.empty()) out.pop_back();
   return out;
}

class ApplyBlocks : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(BothForkDatabases, ApplyBlocks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("tolvane") : std::string("legacy"); });

/// Makes the block log run one block past the fork database root: the irreversible step,
/// whenever it runs, refuses to go on ("does not match block log head").
void unsettle_block_log(forks& f) {
   const auto b = legacy_blocks(f.n.gs, 2).at(0);
   f.impl().blocklog.append(b, b->calculate_id());
}

// The block log is put out of step first, so the irreversible step would throw if it ran. A pass
// that returns normally thus shows it was skipped.
TEST_P(ApplyBlocks, OnlyTheRootAppliesNothingAndSkipsTheIrreversibleStep) {
   forks f(GetParam());
   unsettle_block_log(f);
   const auto r = f.pass();
   EXPECT_EQ(r.status, status_t::complete);
   EXPECT_EQ(r.num_blocks_applied, 0u);
   EXPECT_TRUE(f.app.calls.empty());
}

// The quiet pass and the throwing one differ just in the state of the block log, so the exception
// shows that the irreversible step runs even with nothing to apply. The chain head survives that
// failure.
TEST_P(ApplyBlocks, BestHeadAtTheChainHeadAppliesNothingButRunsTheIrreversibleStep) {
   forks f(GetParam());
   const auto a = f.grow(f.root, "a", 2);
   ASSERT_EQ(f.pass().num_blocks_applied, 2u);
   f.app.calls.clear();
   {
      brivon_test::log_capture log;
      const auto r = f.pass();
      EXPECT_EQ(r.status, status_t::complete);
      EXPECT_EQ(r.num_blocks_applied, 0u);
      EXPECT_TRUE(f.app.calls.empty());
      EXPECT_TRUE(log.messages().empty()) << log.messages().front();
   }
   unsettle_block_log(f);
   EXPECT_THROW(f.pass(), fork_database_exception);
   EXPECT_EQ(f.head(), a.back());
}

TEST_P(ApplyBlocks, OneBlockAboveTheHeadIsAppliedWithoutASwitch) {
   struct row {
      const char* name;
      int64_t age_slots;  // how long before now the block was made, in half seconds
      bool debug_line;
   };
   // At two slots a second, 20 slots are 10 seconds and 1200 are 600 seconds. Both blocks are
   // applied alike; the difference is whether the pass writes its range line.
   const row rows[] = {{"recent best head", 20, true}, {"best head ten minutes old", 1200, false}};
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      // The first block added takes the slot given here, so its age is the row's own.
      forks f(GetParam(), block_timestamp_type(jx::time_point::now()).slot - r.age_slots);
      const auto b = f.add(f.root, "b");
      brivon_test::log_capture log;
      const auto res = f.pass();
      EXPECT_EQ(res.status, status_t::complete);
      EXPECT_EQ(res.num_blocks_applied, 1u);
      EXPECT_EQ(f.head(), b);
      ASSERT_EQ(f.app.calls.size(), 1u);
      EXPECT_EQ(f.app.calls[0].second, bstatus::complete) << "a block never validated";
      EXPECT_FALSE(log.contains("switching forks"));
      // The root is number 1, so b is number 2. With a single block, both ends of the logged range
      // are the same block.
      const std::string line = "applying 1 fork db blocks from 2:" + b.str() + " to 2:" + b.str();
      EXPECT_EQ(log.contains(line), r.debug_line);
   }
}

// What apply_block answers and what the pass returns are different things: paused and incomplete
// from a block both end the pass as complete, with the block not counted and not removed, so it
// can be offered again.
TEST_P(ApplyBlocks, StopsOfBlockApplicationEndThePassAsComplete) {
   const status_t stops[] = {status_t::paused, status_t::incomplete};
   for (const auto stop : stops) {
      SCOPED_TRACE(static_cast<int>(stop));
      forks f(GetParam());
      const auto a = f.grow(f.root, "a", 3);
      // The status is captured by value, since the cue is called later, from inside the pass.
      f.app.cue[a[0]] = [stop](controller_impl&, const block_handle&) { return stop; };
      const auto r = f.pass();
      EXPECT_EQ(r.status, status_t::complete);
      EXPECT_EQ(r.num_blocks_applied, 0u);
      EXPECT_EQ(f.app.calls.size(), 1u) << "nothing after the stop";
      EXPECT_EQ(f.head(), f.root);
      EXPECT_TRUE(f.held(a[0]));
   }
}

TEST_P(ApplyBlocks, ShutdownAfterTheFirstOfThreeBlocks) {
   forks f(GetParam());
   const auto a = f.grow(f.root, "a", 3);
   // The flag goes up while the first block is being applied, and that block is still finished.
   // The pass then stops before the second, reports incomplete with one block applied, and asks
   // for the shutdown once.
   f.app.cue[a[0]] = [&](controller_impl&, const block_handle&) {
      f.n.h.stop = true;
      return status_t::complete;
   };
   const auto r = f.pass();
   EXPECT_EQ(r.status, status_t::incomplete);
   EXPECT_EQ(r.num_blocks_applied, 1u);
   EXPECT_EQ(f.n.h.shutdowns, 1);
   EXPECT_EQ(f.head(), a[0]);
   EXPECT_EQ(f.depth(), 1);
}

TEST_P(ApplyBlocks, TimeBudgetLeavesTheRestForTheNextCall) {
   struct row {
      const char* name;
      int blocks;
      bool replaying;
      int64_t first_block_us;
      status_t status;
      uint64_t applied;
   };
   // Traced for the first row: block one takes 500001 microseconds, which is over the budget, and
   // two blocks wait, so the pass ends with 1 applied. At 500000 it goes on to all 3. In the last
   // row the budget is exceeded too, but nothing is left to apply, so the pass is complete.
   const row rows[] = {
       {"budget spent with blocks waiting", 3, false, 500'001, status_t::incomplete, 1},
       {"exactly the budget is within it", 3, false, 500'000, status_t::complete, 3},
       {"no budget while replaying", 3, true, 500'001, status_t::complete, 3},
       {"budget spent on the last block", 1, false, 500'001, status_t::complete, 1},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      forks f(GetParam());
      const auto a = f.grow(f.root, "a", r.blocks);
      // The first block takes its time by the clock the pass reads.
      f.app.cue[a[0]] = [&](controller_impl&, const block_handle&) {
         f.n.clock.advance(jx::microseconds(r.first_block_us));
         return status_t::complete;
      };
      f.impl().replaying = r.replaying;
      const auto res = f.pass();
      f.impl().replaying = false;
      EXPECT_EQ(res.status, r.status);
      EXPECT_EQ(res.num_blocks_applied, r.applied);
      // The blocks are numbered from index 0, so after r.applied blocks the head is at r.applied -
      // 1. Every row applies at least one.
      EXPECT_EQ(f.head(), a.at(r.applied - 1));
      if (r.status == status_t::incomplete) {
         // The next call measures its budget afresh: the clock still stands past the first limit,
         // yet the two remaining blocks go through. The cue does not fire again because the first
         // block is already applied.
         const auto rest = f.pass();
         EXPECT_EQ(rest.status, status_t::complete);
         EXPECT_EQ(rest.num_blocks_applied, 2u);
         EXPECT_EQ(f.head(), a.back());
      }
   }
}

TEST_P(ApplyBlocks, SwitchesForksAndBack) {
   forks f(GetParam());
   deep_mind_handler dm(jx::logger::default_logger());
   // With the handler installed the switch is also written as a SWITCH_FORK line to the default
   // logger, where the capture below finds it.
   f.impl().deep_mind_logger = &dm;

   // Spread as two in a1 and one in a2, so that the callback's order can be checked both between
   // blocks and within one.
   const auto t1 = trx_meta(1), t2 = trx_meta(2), t3 = trx_meta(3);
   const auto a1 = f.add(f.root, "a1", name("alice"), {t1, t2});
   const auto a2 = f.add(a1, "a2", name("alice"), {t3});
   ASSERT_EQ(f.pass().num_blocks_applied, 2u);
   const std::vector<block_id_type> a{a1, a2};
   // Three blocks against two, with later slots, make b the best branch for either kind of fork
   // database.
   const auto b = f.grow(f.root, "b", 3);
   f.app.calls.clear();

   std::vector<transaction_metadata_ptr> forked;
   brivon_test::log_capture log;
   const auto r = f.pass([&](const transaction_metadata_ptr& t) { forked.push_back(t); });
   EXPECT_EQ(r.status, status_t::complete);
   EXPECT_EQ(r.num_blocks_applied, 3u);
   EXPECT_EQ(f.head(), b.back());
   // Two levels are popped and three pushed: 2 - 2 + 3 = 3. Sessions left behind by the old branch
   // would make it 5.
   EXPECT_EQ(f.depth(), 3) << "the old branch's undo sessions are gone";
   EXPECT_EQ(forked, (std::vector<transaction_metadata_ptr>{t1, t2, t3})) << "oldest block first, block order";
   ASSERT_EQ(f.app.calls.size(), 3u);
   for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(f.app.calls[i].first, b[i]);
      EXPECT_EQ(f.app.calls[i].second, bstatus::complete);
   }
   // a2 is block 3 and b3 is block 4. The end of this message is not fixed here, so the loop below
   // compares its start and then looks for the second half.
   const std::string expected_switch = "switching forks from " + a2.str() + " (block number 3 alice) ";
   bool seen = false;
   for (const auto& m : log.messages())
      if (m.rfind(expected_switch, 0) == 0) {
         seen = true;
         EXPECT_NE(m.find(" to " + b.back().str() + " (block number 4 alice) [ "), std::string::npos) << m;
      }
   EXPECT_TRUE(seen);
   EXPECT_TRUE(log.contains("SWITCH_FORK " + a2.str() + " " + b.back().str()));
   EXPECT_TRUE(log.contains("successfully switched fork to new head " + b.back().str() + ", removed {" + id_list(a) +
                            "}, applied {" + id_list(b) + "}"));
   // Alice made blocks 2 and 3 on both branches, yet nothing is reported here, where the two heads
   // are numbers 3 and 4. SameNumberFromTheSameProducerIsReportedAsDoubleProduced has two heads of
   // the same number.
   EXPECT_FALSE(log.contains("double produced"));
   EXPECT_TRUE(f.held(a1) && f.held(a2)) << "the old branch stays for a later switch back";

   // Back: the old blocks were validated before and are applied as such.
   const auto a3 = f.add(a2, "a3");
   // The a branch now has four blocks against three and the latest slots, so it is best again for
   // both kinds.
   const auto a4 = f.add(a3, "a4");
   f.app.calls.clear();
   forked.clear();
   const auto back = f.pass([&](const transaction_metadata_ptr& t) { forked.push_back(t); });
   EXPECT_EQ(back.num_blocks_applied, 4u);
   EXPECT_EQ(f.head(), a4);
   // Three levels of b are popped and four of a pushed, 3 - 3 + 4 = 4.
   EXPECT_EQ(f.depth(), 4);
   EXPECT_TRUE(forked.empty()) << "the popped blocks carried no transactions";
   const std::vector<std::pair<block_id_type, bstatus>> expected{
       {a1, bstatus::validated}, {a2, bstatus::validated}, {a3, bstatus::complete}, {a4, bstatus::complete}};
   // a1 and a2 were marked validated in the first pass and the mark outlived the switch. a3 and a4
   // are new and come as complete.
   EXPECT_EQ(f.app.calls, expected);
}

TEST_P(ApplyBlocks, SameNumberFromTheSameProducerIsReportedAsDoubleProduced) {
   struct row {
      const char* label;
      name second_producer;
      bool warned;
   };
   const row rows[] = {{"same producer", name("alice"), true}, {"another producer", name("bob"), false}};
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      forks f(GetParam());
      f.add(f.root, "a1");
      ASSERT_EQ(f.pass().num_blocks_applied, 1u);
      // Both branches have one block, so length cannot decide. The legacy fork choice takes b1 for
      // its irreversible number, the tolvane one for its later slot.
      const auto b1 = f.add(f.root, "b1", r.second_producer, {}, 1);  // the legacy lead makes it best
      brivon_test::log_capture log;
      EXPECT_EQ(f.pass().num_blocks_applied, 1u);
      EXPECT_EQ(f.head(), b1);
      EXPECT_EQ(log.contains("alice double produced block 2"), r.warned);
      // The switch itself happens in both rows; the producer affects just the warning.
      EXPECT_TRUE(log.contains("switching forks from "));
   }
}

/// How a failing block is reported to the caller of apply_blocks.
struct failure_kind {
   const char* name;
   std::function<void()> raise;
   std::string error_text;  ///< the detail in the error line
   bool wrapped;            ///< arrives as jx::std_exception_wrapper
};

// Both kinds count as the block's own fault and cause its removal. They differ in how they reach
// the caller: the first stays a chain exception, the second is wrapped.
std::vector<failure_kind> failure_kinds() {
   return {
       {"chain error", [] { JX_THROW_EXCEPTION(block_validate_exception, "refused here", ); }, "refused here", false},
       {"standard exception", [] { throw std::runtime_error("broken here"); }, "broken here", true},
   };
}

TEST_P(ApplyBlocks, FailingBlockLeavesWithItsDescendants) {
   for (const auto& k : failure_kinds()) {
      SCOPED_TRACE(k.name);
      forks f(GetParam());
      const auto a = f.grow(f.root, "a", 3);
      // A second child of a[1], next to a[2]. It shows that removal follows the whole subtree and
      // not just the branch being applied.
      const auto side = f.add(a[1], "side");
      // The return after raise() is never reached; it is there because the lambda has to yield a
      // status.
      f.app.cue[a[1]] = [&](controller_impl&, const block_handle&) -> status_t { k.raise(); return status_t::complete; };
      brivon_test::log_capture log;
      try {
         f.pass();
         ADD_FAILURE() << "no error";
      } catch (const jx::exception& e) {
         EXPECT_EQ(dynamic_cast<const jx::std_exception_wrapper*>(&e) != nullptr, k.wrapped);
         // The last log entry of the exception shows which handler passed it on: "rethrow" for a
         // chain exception, with the text of the standard exception added for the other.
         EXPECT_EQ(chain_test::formats(e).back(), k.wrapped ? "rethrow ${what}: " : "rethrow");
      }
      EXPECT_TRUE(log.contains("exception thrown while applying block 3 : " + a[1].str() + ", previous " +
                               a[0].str() + ", error: "));
      size_t mentions = 0;
      for (const auto& m : log.messages()) mentions += m.find(k.error_text) != std::string::npos;
      EXPECT_EQ(mentions, 2u) << "the error line, then the warning of apply_blocks";
      // a[0] was applied before the failure, so it stays the head with its one undo level. The
      // removal starts at the block that failed.
      EXPECT_EQ(f.head(), a[0]);
      EXPECT_EQ(f.depth(), 1);
      EXPECT_TRUE(f.held(a[0]));
      EXPECT_FALSE(f.held(a[1]));
      EXPECT_FALSE(f.held(a[2]));
      EXPECT_FALSE(f.held(side));
   }
}

TEST_P(ApplyBlocks, FailingBlockDuringASwitchPutsTheOldBranchBack) {
   for (const auto& k : failure_kinds()) {
      SCOPED_TRACE(k.name);
      forks f(GetParam());
      const auto a = f.grow(f.root, "a", 2);
      ASSERT_EQ(f.pass().num_blocks_applied, 2u);
      const auto b = f.grow(f.root, "b", 3);
      // The second new block fails, after the old branch has been popped and b[0] applied. The
      // controller then has to undo b[0] as well before it can restore a.
      f.app.cue[b[1]] = [&](controller_impl&, const block_handle&) -> status_t { k.raise(); return status_t::complete; };
      f.app.calls.clear();
      brivon_test::log_capture log;
      EXPECT_ANY_THROW(f.pass());
      // b[1] is in the list because calls are recorded before the cue throws. The two old blocks
      // follow, oldest first, as validated, since the first pass applied them.
      const std::vector<std::pair<block_id_type, bstatus>> expected{{b[0], bstatus::complete},
                                                                    {b[1], bstatus::complete},
                                                                    {a[0], bstatus::validated},
                                                                    {a[1], bstatus::validated}};
      EXPECT_EQ(f.app.calls, expected);
      EXPECT_EQ(f.head(), a[1]);
      EXPECT_EQ(f.depth(), 2);
      EXPECT_TRUE(f.held(b[0]));
      EXPECT_FALSE(f.held(b[1]));
      EXPECT_FALSE(f.held(b[2]));
      // The success line must not appear when the switch was reversed.
      EXPECT_FALSE(log.contains("successfully switched"));

      // What is left of the new branch competes again by the fork choice: the longer old
      // branch for legacy, the later block for tolvane.
      const auto again = f.pass();
      // The branches are now b[0], block 2, against a[1], block 3. Legacy stays where it is and
      // applies nothing; tolvane switches and applies the one block.
      EXPECT_EQ(again.num_blocks_applied, f.tolvane ? 1u : 0u);
      EXPECT_EQ(f.head(), f.tolvane ? b[0] : a[1]);
   }
}

TEST_P(ApplyBlocks, StopDuringASwitchEndsItAsComplete) {
   forks f(GetParam());
   const auto a = f.grow(f.root, "a", 1);
   ASSERT_EQ(f.pass().num_blocks_applied, 1u);
   const auto b = f.grow(f.root, "b", 3);
   // A stop is no failure: the old branch is not put back, and the head stays on b[0], the last
   // new block that was applied.
   f.app.cue[b[1]] = [](controller_impl&, const block_handle&) { return status_t::paused; };
   brivon_test::log_capture log(jx::log_level::info);
   const auto r = f.pass();
   EXPECT_EQ(r.status, status_t::complete);
   EXPECT_EQ(r.num_blocks_applied, 1u);
   EXPECT_EQ(f.head(), b[0]);
   // The line lists the whole new branch, whether or not it was reached.
   EXPECT_TRUE(log.contains("removed {" + id_list(a) + "}, applied {" + id_list(b) + "}"));
}

TEST_P(ApplyBlocks, HeadMovedByAFailingBlockIsALossOfSync) {
   forks f(GetParam());
   const auto a = f.grow(f.root, "a", 1);
   ASSERT_EQ(f.pass().num_blocks_applied, 1u);
   const auto b = f.grow(f.root, "b", 3);
   // Block application that moved the chain head and then failed.
   f.app.cue[b[1]] = [](controller_impl& c, const block_handle& h) -> status_t {
      c.chain_head = h;
      JX_THROW_EXCEPTION(block_validate_exception, "failed after moving the head", );
   };
   try {
      f.pass();
      ADD_FAILURE() << "no error";
   } catch (const fork_database_exception& e) {
      EXPECT_EQ(chain_test::formats(e).front(), "${what}");
      EXPECT_NE(e.to_detail_string().find("loss of sync between fork_db and tovarix during fork switch reversal"),
                std::string::npos);
   }
}

TEST_P(ApplyBlocks, InterruptKeepsTheBlockAndIsNotReportedAsItsFault) {
   forks f(GetParam());
   const auto a = f.grow(f.root, "a", 2);
   // An interrupt is a chain exception like the one in failure_kinds(), but the pass must tell it
   // apart: a block that was merely interrupted stays in the fork database and can be applied
   // later.
   f.app.cue[a[1]] = [](controller_impl&, const block_handle&) -> status_t {
      JX_THROW_EXCEPTION(interrupt_exception, "interrupted", );
   };
   brivon_test::log_capture log;
   try {
      f.pass();
      ADD_FAILURE() << "no error";
   } catch (const interrupt_exception& e) {
      EXPECT_EQ(chain_test::formats(e).back(), "interrupted") << "passed on unchanged";
   }
   EXPECT_TRUE(log.contains("interrupt while applying block 3 : " + a[1].str()));
   EXPECT_FALSE(log.contains("exception thrown while applying"));
   EXPECT_FALSE(log.contains("rethrow"));
   EXPECT_TRUE(f.held(a[1]));
   EXPECT_EQ(f.head(), a[0]);
}

// Running out of memory or throwing something unknown says nothing about the block's validity, so
// the block must stay. A removal here would lose a good block.
TEST_P(ApplyBlocks, FailuresThatAreNotTheBlocksRemoveNothing) {
   enum class arrives { as_mapped_bad_alloc, as_std_wrapper, as_unhandled };
   struct row {
      const char* name;
      std::function<void()> raise;
      arrives how;
   };
   // The two bad_alloc types are unrelated except through std::exception, so a handler for one
   // does not catch the other. The mapped one reaches the caller as itself, the heap one wrapped,
   // and the thrown int as unhandled_exception.
   const row rows[] = {
       {"heap exhausted", [] { throw std::bad_alloc(); }, arrives::as_std_wrapper},
       {"state database exhausted", [] { throw boost::interprocess::bad_alloc(); }, arrives::as_mapped_bad_alloc},
       {"not an exception class", [] { throw 42; }, arrives::as_unhandled},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      forks f(GetParam());
      const auto a = f.grow(f.root, "a", 2);
      f.app.cue[a[1]] = [&](controller_impl&, const block_handle&) -> status_t { r.raise(); return status_t::complete; };
      // Captures from warning level up, so that the empty log expected for the mapped case means
      // no warning and no error.
      brivon_test::log_capture log(jx::log_level::warn);
      switch (r.how) {
         case arrives::as_mapped_bad_alloc:
            EXPECT_THROW(f.pass(), boost::interprocess::bad_alloc);
            EXPECT_TRUE(log.messages().empty()) << "passes untouched";
            break;
         case arrives::as_std_wrapper:
            EXPECT_THROW(f.pass(), jx::std_exception_wrapper);
            break;
         case arrives::as_unhandled:
            EXPECT_THROW(f.pass(), jx::unhandled_exception);
            break;
      }
      EXPECT_FALSE(log.contains("exception thrown while applying"));
      // Common to all three: the block is still held and the head is its predecessor, so another
      // pass could try it again.
      EXPECT_TRUE(f.held(a[1]));
      EXPECT_EQ(f.head(), a[0]);
   }
}

TEST(ApplyBlocksIrreversibleMode, OnlyTheIrreversibleStepRuns) {
   // Legacy kind only, which is why this is a plain TEST with a fixture name of its own.
   forks f(false);
   f.impl().read_mode = controller::db_read_mode::irreversible;
   f.grow(f.root, "a", 2);
   const auto r = f.pass();
   EXPECT_EQ(r.status, status_t::complete);
   EXPECT_EQ(r.num_blocks_applied, 0u);
   EXPECT_TRUE(f.app.calls.empty()) << "reversible blocks are not applied in this mode";
   // The two blocks are in the fork database, but the head does not follow them.
   EXPECT_EQ(f.head(), f.root);

   // The irreversible step runs on every call here, also with nothing new.
   unsettle_block_log(f);
   EXPECT_THROW(f.pass(), fork_database_exception);
}

TEST_P(ApplyBlocks, PopBlockRefusals) {
   forks f(GetParam());
   try {
      // The head is the root here, so there is no reversible block to undo.
      f.impl().pop_block();
      ADD_FAILURE() << "popped the root";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).front(), "attempt to pop beyond last irreversible block");
   }
   EXPECT_EQ(f.head(), f.root);

   const auto a = f.grow(f.root, "a", 2);
   ASSERT_EQ(f.pass().num_blocks_applied, 2u);
   // A head known only by its header state, as a snapshot loads it.
   std::visit([](const auto& p) { p->block.reset(); }, f.impl().chain_head.internal());
   try {
      f.impl().pop_block();
      ADD_FAILURE() << "popped a sparse head";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).front(), "attempting to pop a block that was sparsely loaded from a snapshot");
   }
   // The refusal comes before anything is undone: head and undo stack are both as they were.
   EXPECT_EQ(f.head(), a[1]);
   EXPECT_EQ(f.depth(), 2);
}

TEST_P(ApplyBlocks, PopBlockUndoesOneLevel) {
   forks f(GetParam());
   const auto a = f.grow(f.root, "a", 2);
   ASSERT_EQ(f.pass().num_blocks_applied, 2u);
   // Head and database have to move together: a[1] to a[0] to the root, while the depth goes from
   // 2 to 1 to 0. One more call would meet the refusal tested above.
   f.impl().pop_block();
   EXPECT_EQ(f.head(), a[0]);
   EXPECT_EQ(f.depth(), 1);
   f.impl().pop_block();
   EXPECT_EQ(f.head(), f.root) << "the root may become the head";
   EXPECT_EQ(f.depth(), 0);
}

}  // namespace
