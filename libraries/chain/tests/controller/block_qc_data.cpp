// The quorum-certificate data of a new tolvane block: the nearest ancestor with a certificate,
// attached only when it improves on the parent's latest claim.

#include <korvo/chain/controller/pending_block.hpp>

#include "support/fork_db_fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace korvo::chain;
using namespace fork_db_test;

namespace {

enum class cert { none, weak, strong };

// A strong certificate has both finalizers in the strong bits and no weak bits; the weak one has
// one finalizer in each set. Anything but strong takes the second form, so the caller must filter
// out cert::none.
qc_sig_t sig_of(cert c) {
   if (c == cert::strong) return qc_sig_t{finality_test::bits({1, 1}), std::nullopt, finality_test::g2_sig()};
   return qc_sig_t{finality_test::bits({1, 0}), finality_test::bits({0, 1}), finality_test::g2_sig()};
}

/// A block of the branch with its own aggregation holding a received certificate, or none.
block_state_ptr block(uint32_t num, const block_id_type& parent, cert c, uint32_t claim_num, bool claim_strong,
                      const std::vector<ancestor_ref>& refs = {}) {
   // The claim arguments say what this block asserts about earlier blocks, while c is a
   // certificate for the block itself. The two are independent, which lets the table combine them
   // freely.
   auto b = make_tolvane(node_spec(num, "b" + std::to_string(num), parent, num, 0, claim_num, claim_strong), refs);
   // Must come before set_received_qc, as assigning a new aggregation afterwards would discard the
   // certificate.
   b->aggregating_qc = aggregating_qc_t(finality_test::policy(), nullptr);
   if (c != cert::none) b->aggregating_qc.set_received_qc(qc_t{num, sig_of(c), std::nullopt});
   return b;
}

struct qc_case {
   const char* label;
   cert on_11, on_12;           // certificates of the branch's blocks (12 is the parent)
   uint32_t claim_num;          // the parent's latest claim
   bool claim_strong;
   std::optional<uint32_t> attached;  // the certified block number attached, if any
   qc_claim_t expected_claim;
};

TEST(BlockQcData, NearestCertificateWhenItImproves) {
   // Claims compare by block number first, then by strength: strong 12 beats strong 11, and strong
   // 11 beats weak 11, but an equal claim attaches nothing and the parent's claim is carried on.
   // The search stops at the first certificate found, so a weak one on 12 hides a strong one on
   // 11.
   const std::vector<qc_case> cases = {
       {"none on the branch", cert::none, cert::none, 10, true, std::nullopt, {10, true}},
       {"strong on the parent beats an older claim", cert::none, cert::strong, 11, true, 12u, {12, true}},
       {"nearest wins even if weak", cert::strong, cert::weak, 10, false, 12u, {12, false}},
       {"only the grandparent, newer than the claim", cert::strong, cert::none, 10, true, 11u, {11, true}},
       {"same number: strong against weak", cert::strong, cert::none, 11, false, 11u, {11, true}},
       {"same number: weak against weak", cert::weak, cert::none, 11, false, std::nullopt, {11, false}},
       {"same number: strong against strong", cert::strong, cert::none, 11, true, std::nullopt, {11, true}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      auto root = block(10, make_id(9, "r"), cert::strong, 9, true);
      auto b11 = block(11, root->block_id, c.on_11, 10, true, {{root->block_id, 10}});
      auto b12 = block(12, b11->block_id, c.on_12, c.claim_num, c.claim_strong, {{root->block_id, 10}, {b11->block_id, 11}});
      fork_database_if_t forkdb;
      // The root goes in first, then each block after its parent, so the branch is linked when the
      // search walks back from 12.
      forkdb.reset_root(root);
      forkdb.add(b11, ignore_duplicate_t::no);
      forkdb.add(b12, ignore_duplicate_t::no);
      // Checks the fixture itself: the parent must really carry the claim from the table before
      // the result means anything.
      ASSERT_EQ(b12->core.latest_qc_claim(), (qc_claim_t{c.claim_num, c.claim_strong}));

      const qc_data_t data = building_block::get_qc_data(forkdb, *b12);
      EXPECT_EQ(data.qc_claim, c.expected_claim);
      // Stops the test on a mismatch, so c.attached is known to hold a value where it is
      // dereferenced below.
      ASSERT_EQ(data.qc.has_value(), c.attached.has_value());
      if (data.qc) {
         EXPECT_EQ(data.qc->block_num, *c.attached);
         EXPECT_EQ(data.qc->is_strong(), c.expected_claim.is_strong_qc);
      }
   }
}

TEST(BlockQcData, ParentIsTheRoot) {
   auto root = block(10, make_id(9, "r"), cert::strong, 9, false);
   fork_database_if_t forkdb;
   forkdb.reset_root(root);
   // The root's strong certificate for block 10 would improve on its weak claim of 9, so getting
   // nothing back shows that the search ends before the root.
   const qc_data_t data = building_block::get_qc_data(forkdb, *root);
   EXPECT_FALSE(data.qc.has_value()) << "the root's own certificate is not searched";
   EXPECT_EQ(data.qc_claim, (qc_claim_t{9, false}));
}

}  // namespace
