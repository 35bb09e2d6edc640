// A block state seen by the local finalizers: the view reads the state's own fields.

#include "support/finality_fixtures.hpp"

#include <korvo/chain/finalizer/block_state_vote_view.hpp>

#include <gtest/gtest.h>

using namespace finality_test;

// Wraps a filled block_state in the view and compares the getters with the state's fields.
// Comparing addresses for the digest and the core shows that the view returns references into the
// state, so the state must outlive them.
TEST(block_state_vote_view, reads_the_state) {
   block_state s;
   fill_block_state(s);
   const block_state_vote_view v(s);
   EXPECT_EQ(v.id(), s.block_id);
   EXPECT_EQ(v.timestamp(), s.header.timestamp);
   EXPECT_EQ(v.block_num(), 12u);
   EXPECT_EQ(&v.strong_digest(), &s.strong_digest);
   EXPECT_EQ(&v.core(), &s.core);
   EXPECT_EQ(v.active_finalizer_policy(), s.active_finalizer_policy);
   EXPECT_EQ(v.pending_finalizer_policy(), s.pending_finalizer_policy->second);
   const block_ref r = make_block_ref(v);
   EXPECT_EQ(r.finality_digest, s.strong_digest);
   EXPECT_EQ(r.active_policy_generation, s.active_finalizer_policy->generation);
   EXPECT_EQ(r.pending_policy_generation, s.pending_finalizer_policy->second->generation);

   // With the pending policy gone the getter gives a null pointer, and make_block_ref must turn
   // that into generation 0 instead of dereferencing it.
   s.pending_finalizer_policy.reset();
   const block_state_vote_view no_pending(s);
   EXPECT_FALSE(no_pending.pending_finalizer_policy());
   EXPECT_EQ(make_block_ref(no_pending).pending_policy_generation, 0u);
}
