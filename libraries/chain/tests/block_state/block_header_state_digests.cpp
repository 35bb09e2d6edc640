// The base and finality digests of a header state against an independent computation
// (golden/header_state_digests.py, struct and hashlib only), and what each digest does and
// does not commit to.

#include "support/finality_fixtures.hpp"
#include "support/golden_script.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace finality_test;

namespace {

std::string hex(const jx::sha256& d) { return d.str(); }

/// The fixture state of the golden writer, changed as the variant of the same name is.
const std::map<std::string, std::function<void(block_state&)>>& variants() {
   // Built once and returned by reference, so the `find` and `end` calls in the test below work on
   // the same map. The keys must match the names in the second field of the golden writer's lines.
   static const std::map<std::string, std::function<void(block_state&)>> v{
       {"fixture", [](block_state&) {}},
       {"genesis_core",
        [](block_state& s) {
           // The fresh core drops the fixture's links and refs together. The one link from block 5
           // to itself then describes a core with no earlier block to refer to.
           s.core = finality_core{};
           s.core.links = {{5, 5, false}};
           s.core.genesis_timestamp = block_timestamp_type(7);
        }},
       {"legacy_schedule_version", [](block_state& s) { s.header.schedule_version = 2; }},
       {"zero_action_mroot", [](block_state& s) { s.header.action_mroot = {}; }},
       {"no_pending_policy", [](block_state& s) { s.pending_finalizer_policy.reset(); }},
       {"proposed_proposer_and_three_features",
        [](block_state& s) {
           s.latest_proposed_proposer_policy = proposer();
           s.latest_pending_proposer_policy = nullptr;
           // The state holds its feature set through a pointer, so the variant installs a new set
           // instead of editing the one it was given. The names go in out of alphabetical order.
           auto f = std::make_shared<protocol_feature_activation_set>();
           for (const char* t : {"z", "feature", "a"}) f->protocol_features.insert(digest_of(t));
           s.activated_protocol_features = f;
        }},
   };
   return v;
}

TEST(block_header_state_digests, match_the_independent_computation) {
   const auto g = golden::run("header_state_digests.py");
   if (!g.ran) GTEST_SKIP() << "python3 could not run the golden writer";
   // Equal counts make a variant added on one side only fail here; the lookup by name below then
   // catches one that was renamed.
   ASSERT_EQ(g.lines.size(), variants().size());
   for (const auto& line : g.lines) {
      // After the name in field 1 come the expected base digest, finality digest and root of the
      // reversible blocks, in that order.
      ASSERT_EQ(line.size(), 5u);
      SCOPED_TRACE(line[1]);
      auto it = variants().find(line[1]);
      ASSERT_NE(it, variants().end());
      // A new state for each line keeps one variant's change from leaking into the next.
      block_state s;
      fill_block_state(s);
      it->second(s);
      EXPECT_EQ(hex(s.compute_base_digest()), line[2]);
      EXPECT_EQ(hex(s.compute_finality_digest()), line[3]);
      EXPECT_EQ(hex(s.core.get_reversible_blocks_mroot()), line[4]);
   }
}

// Each row changes one part of a fresh fixture state and says which of the two digests must differ
// from the unchanged state's. In this table, whatever changes the base digest changes the finality
// digest too, while the active policy and the two last-pending fields reach the finality digest
// alone.
TEST(block_header_state_digests, commit_to_what_they_should_and_nothing_else) {
   block_state base;
   fill_block_state(base);
   const auto base_digest = base.compute_base_digest();
   const auto finality_digest = base.compute_finality_digest();
   struct row {
      const char* name;
      std::function<void(block_state&)> change;
      bool base_changes;
      bool finality_changes;
   };
   // `refs[1]` needs a fixture core with at least two references. A new row must set a value that
   // differs from the fixture's, or a row expecting no change would pass without showing anything.
   const std::vector<row> rows{
       {"a generation inside a core reference", [](block_state& s) { s.core.refs[1].active_policy_generation = 99; },
        false, false},
       {"a finality digest inside a core reference", [](block_state& s) { s.core.refs[1].finality_digest = {}; }, true,
        true},
       {"the QC claim block policy", [](block_state& s) { s.latest_qc_claim_block_active_finalizer_policy = policy2(); },
        false, false},
       {"the finalizer policy generation", [](block_state& s) { s.finalizer_policy_generation = 77; }, false, false},
       {"the decoded extensions", [](block_state& s) { s.extracted_header_extensions.clear(); }, false, false},
       {"the block id", [](block_state& s) { s.block_id = {}; }, false, false},
       {"the last pending policy digest", [](block_state& s) { s.last_pending_finalizer_policy_digest = {}; }, false,
        true},
       {"the last pending start", [](block_state& s) { s.last_pending_finalizer_policy_start_timestamp = {}; }, false,
        true},
       {"the active finalizer policy", [](block_state& s) { s.active_finalizer_policy = policy2(); }, false, true},
       {"the header", [](block_state& s) { s.header.transaction_mroot = {}; }, true, true},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      block_state s;
      fill_block_state(s);
      r.change(s);
      // The comparison works both ways: a field that stops being covered fails, and so does one
      // that starts to be.
      EXPECT_EQ(s.compute_base_digest() != base_digest, r.base_changes);
      EXPECT_EQ(s.compute_finality_digest() != finality_digest, r.finality_changes);
   }
}

}  // namespace
