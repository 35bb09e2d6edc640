// The controller's newer-mode state that stands for a legacy head carrying the finality
// extension, rebuilt from the blocks kept during a replay or from the legacy fork database.

#include "controller/controller_fixture.hpp"
#include "support/exception_reading.hpp"
#include "support/fork_db_fixtures.hpp"
#include "support/tolvane_chain_fixture.hpp"

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

using in_use_t = fork_database::in_use_t;
using fork_db_test::make_legacy;
using fork_db_test::node_spec;

/// The legacy twin of the block that follows the switching block `g` in the newer mode.
block_state_legacy_ptr transition_after(const block_state_legacy& g) {
   const auto g_state = block_state::create_if_genesis_block(g);
   auto input = tolvane_test::input_for(*g_state, qc_claim_t{g.block_num, false});
   const auto next = g_state->next(input);
   const block_state produced(next, std::deque<transaction_metadata_ptr>{}, deque_receipts_t{}, std::optional<valid_t>{},
                              std::nullopt, tolvane_test::signer_of({"alice"}), tolvane_test::producer("alice").authority,
                              jx::sha256::hash(std::string("unused")));
   auto l = std::make_shared<block_state_legacy>();
   l->block_num = g.block_num + 1;
   l->block = produced.block;
   l->header = *produced.block;
   l->id = produced.block_id;
   l->active_schedule = g.active_schedule;
   l->activated_protocol_features = g.activated_protocol_features;
   l->extracted_header_extensions = l->header.validate_and_extract_header_extensions();
   l->validated = true;
   l->action_mroot_tolvane = jx::sha256::hash(std::string("actions of the transition block"));
   return l;
}

/// A legacy chain: a plain root at 9, the switching block at 10 (the genesis of the newer
/// mode), a transition block at 11 built on it, and a plain child of the root at 10.
struct legacy_chain {
   block_state_legacy_ptr plain_root = make_legacy(node_spec(9, "r", fork_db_test::make_id(8, "q"), 100, 0, 0, false, true, true));
   block_state_legacy_ptr genesis =
       tolvane_test::legacy_switching_block(10, plain_root->id, 120, tolvane_test::three_finalizers());
   block_state_legacy_ptr transition = transition_after(*genesis);
   block_state_legacy_ptr plain_child = make_legacy(node_spec(10, "c", plain_root->id, 101));
};

using chain_fn = std::function<std::vector<block_state_legacy_ptr>(const legacy_chain&)>;
using state_fn = std::function<block_state_legacy_ptr(const legacy_chain&)>;

struct transition_case {
   const char* what;
   in_use_t in_use;
   chain_fn replayed;  ///< the legacy states a replay kept, root first; empty: the fork database
   chain_fn fork_db;   ///< the legacy fork database: its root, then the blocks added on it
   state_fn head;      ///< the head asked about
   state_fn expected;  ///< the block whose newer-mode state comes back; null when none does
};

const chain_fn none = [](const legacy_chain&) { return std::vector<block_state_legacy_ptr>{}; };
const state_fn no_block = [](const legacy_chain&) { return block_state_legacy_ptr{}; };
const state_fn genesis_of = [](const legacy_chain& c) { return c.genesis; };
const state_fn transition_of = [](const legacy_chain& c) { return c.transition; };

}  // namespace

TEST(transition_tolvane_block, the_controller_rebuilds_the_state_of_its_legacy_head) {
   const std::vector<transition_case> cases{
       {"replay of the switching block alone, selector not consulted", in_use_t::tolvane,
        [](const legacy_chain& c) { return std::vector{c.genesis}; }, none, transition_of, genesis_of},
       {"replay from a plain root through a transition block", in_use_t::tolvane,
        [](const legacy_chain& c) { return std::vector{c.plain_root, c.genesis, c.transition}; }, none, genesis_of,
        transition_of},
       {"replay of plain blocks only", in_use_t::legacy,
        [](const legacy_chain& c) { return std::vector{c.plain_root, c.plain_child}; }, none, genesis_of, no_block},
       {"fork database root is the switching block", in_use_t::legacy, none,
        [](const legacy_chain& c) { return std::vector{c.genesis}; }, genesis_of, genesis_of},
       {"fork database root is the switching block, head after it", in_use_t::legacy, none,
        [](const legacy_chain& c) { return std::vector{c.genesis, c.transition}; }, transition_of, transition_of},
       {"switching block on the branch of a plain root, selector at both", in_use_t::both, none,
        [](const legacy_chain& c) { return std::vector{c.plain_root, c.genesis, c.transition}; }, transition_of,
        transition_of},
       {"the branch of the head lacks the extension", in_use_t::legacy, none,
        [](const legacy_chain& c) { return std::vector{c.plain_root, c.plain_child, c.genesis}; },
        [](const legacy_chain& c) { return c.plain_child; }, no_block},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      controller_test::controller_fixture f;
      auto& impl = f.make().impl();
      const legacy_chain chain;
      impl.fork_db.set_in_use(c.in_use);
      const auto replayed = c.replayed(chain);
      impl.transition_legacy_branch = replayed;
      const auto stored = c.fork_db(chain);
      if (!stored.empty()) {
         impl.fork_db.apply_legacy<void>([&](fork_database_legacy_t& l) {
            l.reset_root(stored.front());
            for (size_t i = 1; i < stored.size(); ++i) l.add(stored[i], ignore_duplicate_t::no);
         });
      }
      const auto s = impl.get_transition_tolvane_block(c.head(chain));
      const auto expected = c.expected(chain);
      if (!expected) {
         EXPECT_FALSE(s);
      } else {
         ASSERT_TRUE(s);
         EXPECT_EQ(s->block_id, expected->id);
         EXPECT_EQ(s->block_num(), expected->block_num);
         // The switching block is the genesis of every rebuilt state's finality core.
         EXPECT_TRUE(s->core.is_genesis_block_num(10));
         EXPECT_EQ(s->block_action_mroot, *expected->action_mroot_tolvane);
         if (expected == chain.transition) {
            EXPECT_EQ(s->header.previous, chain.genesis->id);
         }
      }
      // Nothing is changed or added anywhere.
      EXPECT_EQ(impl.transition_legacy_branch, replayed);
      if (!stored.empty()) {
         impl.fork_db.apply_legacy<void>([&](fork_database_legacy_t& l) {
            EXPECT_EQ(l.root()->id, stored.front()->id);
            EXPECT_EQ(l.size(), stored.size() - 1);
         });
      }
   }
}

TEST(transition_tolvane_block, without_a_legacy_root_the_controller_refuses) {
   for (auto in_use : {in_use_t::tolvane, in_use_t::legacy, in_use_t::both}) {
      SCOPED_TRACE(static_cast<int>(in_use));
      controller_test::controller_fixture f;
      auto& impl = f.make().impl();
      impl.fork_db.set_in_use(in_use);
      const legacy_chain chain;
      try {
         impl.get_transition_tolvane_block(chain.genesis);
         ADD_FAILURE() << "no failure";
      } catch (const fork_database_exception& e) {
         EXPECT_EQ(chain_test::formats(e).at(0), "legacy fork datbabase root not set");
         EXPECT_EQ(e.get_log().at(0).get_context().get_method(), "get_transition_tolvane_block");
      }
   }
}
