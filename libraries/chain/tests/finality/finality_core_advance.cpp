// Advancing the finality core block by block: small hand-made cases, and random chains of
// QC claims checked against a model that keeps every block's claim.

#include "support/vote_fixtures.hpp"

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace vote_test;

namespace {

block_ref ref_of(uint32_t num, uint32_t slot, const std::string& branch = "m") {
   return block_ref{block_id(num, branch + std::to_string(num)), block_timestamp_type(slot),
                    digest_of("fin" + branch + std::to_string(num)), num % 7, num % 3};
}

/// SHA-256 of bytes, through the plain hash entry.
jx::sha256 hash_bytes(const std::string& b) { return jx::sha256::hash(b.data(), b.size()); }

void put_le32(std::string& out, uint32_t v) {
   for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

/// The leaf of one reversible block, built byte by byte.
jx::sha256 leaf(const block_ref& r, block_timestamp_type parent_time) {
   std::string b;
   put_le32(b, r.block_num());
   put_le32(b, r.timestamp.slot);
   b.append(r.finality_digest.data(), 32);
   put_le32(b, parent_time.slot);
   return hash_bytes(b);
}

/// The merkle root as described: power-of-two parts split in halves, others after the
/// largest power of two below the count.
jx::sha256 merkle(const std::vector<jx::sha256>& v, size_t first, size_t count) {
   if (count == 1) return v[first];
   size_t p = 1;
   while (p * 2 < count) p *= 2;
   const jx::sha256 l = merkle(v, first, p);
   const jx::sha256 r = merkle(v, first + p, count - p);
   return hash_bytes(std::string(l.data(), 32) + std::string(r.data(), 32));
}

}  // namespace

TEST(finality_core_advance, genesis_core) {
   const auto id = block_id(100, "g");
   const auto c = finality_core::create_core_for_genesis_block(id, block_timestamp_type(77));
   EXPECT_EQ(c.current_block_num(), 100u);
   EXPECT_EQ(c.last_final_block_num(), 100u);
   EXPECT_EQ(c.latest_qc_claim(), (qc_claim_t{100, false}));
   EXPECT_EQ(c.last_final_block_timestamp(), block_timestamp_type(77));
   EXPECT_EQ(c.latest_qc_block_timestamp(), block_timestamp_type(77));
   EXPECT_TRUE(c.is_genesis_block_num(100));
   EXPECT_FALSE(c.is_genesis_block_num(101));
   EXPECT_FALSE(c.extends(id));
   EXPECT_EQ(c.get_reversible_blocks_mroot(), jx::sha256());
}

TEST(finality_core_advance, first_step_from_genesis) {
   const block_ref g = ref_of(100, 77);
   const auto c = finality_core::create_core_for_genesis_block(g.block_id, g.timestamp);
   for (bool strong : {false, true}) {
      SCOPED_TRACE(strong);
      const auto n = c.next(g, qc_claim_t{100, strong});
      EXPECT_EQ(n.links, (std::vector<qc_link>{{100, 100, false}, {101, 100, strong}}));
      EXPECT_EQ(n.refs, std::vector<block_ref>{g});
      EXPECT_EQ(n.last_final_block_num(), 100u);
      EXPECT_EQ(n.genesis_timestamp, block_timestamp_type());
      EXPECT_TRUE(n.is_genesis_block_num(100));
      EXPECT_EQ(n.last_final_block_timestamp(), block_timestamp_type(77));
      EXPECT_EQ(n.latest_qc_block_timestamp(), block_timestamp_type(77));
      EXPECT_EQ(n.latest_qc_claim(), (qc_claim_t{100, strong}));
      EXPECT_TRUE(n.extends(g.block_id));
      EXPECT_EQ(n.get_reversible_blocks_mroot(), jx::sha256());  // one reference: no leaf
   }
}

TEST(finality_core_advance, strong_claim_makes_the_claimed_blocks_target_final) {
   // Core of block 110: links from 103 up to 110; block 105 claimed 103 (weakly).
   finality_core c;
   for (uint32_t s = 103; s <= 110; ++s) c.links.push_back({s, s == 105 ? 103u : (s <= 104 ? 101u : 104u), false});
   c.links.front().target_block_num = 101;
   for (uint32_t n = 101; n < 110; ++n) c.refs.push_back(ref_of(n, 1000 + n));
   c.links.back() = {110, 105, false};
   const auto n = c.next(ref_of(110, 1110), qc_claim_t{105, true});
   EXPECT_EQ(n.links.front(), (qc_link{105, 103, false}));
   EXPECT_EQ(n.links.back(), (qc_link{111, 105, true}));
   EXPECT_EQ(n.links.size(), 7u);  // 105 .. 111
   EXPECT_EQ(n.last_final_block_num(), 103u);
   EXPECT_EQ(n.refs.front().block_num(), 103u);
   EXPECT_EQ(n.refs.back().block_num(), 110u);
   EXPECT_EQ(n.next_metadata(qc_claim_t{105, true}), (std::pair<uint32_t, uint32_t>{103, 105}));
   EXPECT_EQ(get_new_block_numbers(c, qc_claim_t{105, true}), (std::pair<uint32_t, uint32_t>{105, 103}));
   // A weak claim keeps everything.
   const auto w = c.next(ref_of(110, 1110), qc_claim_t{105, false});
   EXPECT_EQ(w.links.size(), c.links.size() + 1);
   EXPECT_EQ(w.refs.size(), c.refs.size() + 1);
   EXPECT_EQ(w.last_final_block_num(), c.last_final_block_num());
   EXPECT_EQ(get_new_block_numbers(c, qc_claim_t{105, false}), (std::pair<uint32_t, uint32_t>{103, 101}));
}

TEST(finality_core_advance, extends_and_timestamps_in_a_core_with_references) {
   finality_core c;
   c.links = {{12, 10, true}, {13, 12, false}};
   c.refs = {ref_of(10, 50), ref_of(11, 51), ref_of(12, 52)};
   EXPECT_TRUE(c.extends(c.refs[0].block_id));  // the last final block's own id
   EXPECT_TRUE(c.extends(c.refs[2].block_id));
   EXPECT_FALSE(c.extends(block_id(13, "m13")));  // the current block
   EXPECT_FALSE(c.extends(block_id(9, "m9")));    // before the last final block
   EXPECT_FALSE(c.extends(block_id(11, "other-branch")));
   EXPECT_EQ(c.latest_qc_block_timestamp(), block_timestamp_type(52));
   c.links.back().target_block_num = 10;
   c.links.front().target_block_num = 10;
   EXPECT_EQ(c.latest_qc_block_timestamp(), block_timestamp_type(50));  // the first reference
   EXPECT_EQ(c.last_final_block_timestamp(), block_timestamp_type(50));
   // Exactly two references: the root is the one leaf.
   finality_core two;
   two.links = {{11, 10, false}, {12, 10, false}};
   two.refs = {ref_of(10, 50), ref_of(11, 51)};
   EXPECT_EQ(two.get_reversible_blocks_mroot(), leaf(two.refs[1], two.refs[0].timestamp));
}

TEST(finality_core_advance, broken_preconditions_are_refused) {
   finality_core c;
   c.links = {{12, 10, true}, {13, 12, false}};
   c.refs = {ref_of(10, 50), ref_of(11, 51), ref_of(12, 52)};
   const block_ref current = ref_of(13, 53);
   EXPECT_THROW((void)c.next(current, qc_claim_t{11, true}), invalid_qc_claim);   // below the latest claim
   EXPECT_THROW((void)c.next(current, qc_claim_t{14, false}), invalid_qc_claim);  // beyond the current block
   EXPECT_THROW((void)c.next_metadata(qc_claim_t{14, true}), invalid_qc_claim);
   EXPECT_THROW((void)c.next(ref_of(12, 52), qc_claim_t{13, false}), block_validate_exception);
   // A stored core whose links do not reach the claimed block.
   finality_core gap;
   gap.links = {{12, 10, true}, {13, 12, false}};
   gap.refs = {ref_of(10, 50)};
   EXPECT_THROW((void)gap.next(current, qc_claim_t{13, true}), block_validate_exception);
}

// Random chains: each block claims a random block between its parent's latest claim and its
// parent; the core of every block must equal what the model derives from all claims.
TEST(finality_core_advance, random_chains_against_a_model) {
   std::mt19937 rng(20261217);
   for (int chain = 0; chain < 60; ++chain) {
      const uint32_t g = 1000 + uint32_t(rng() % 1000);
      std::map<uint32_t, qc_link> claim;        // every block's link
      std::map<uint32_t, block_ref> refs;       // every block's reference
      std::map<uint32_t, uint32_t> last_final;  // the model's last final block of each block
      std::map<uint32_t, uint32_t> first_link;  // the model's first kept link of each block
      claim[g] = {g, g, false};
      refs[g] = ref_of(g, 10 * g, "c" + std::to_string(chain));
      last_final[g] = g;
      first_link[g] = g;
      finality_core core = finality_core::create_core_for_genesis_block(refs[g].block_id, refs[g].timestamp);
      const int length = 5 + int(rng() % 60);
      for (uint32_t n = g + 1; n <= g + uint32_t(length); ++n) {
         const uint32_t low = claim[n - 1].target_block_num;
         const uint32_t target = low + uint32_t(rng() % (n - low));  // in [low, n - 1]
         const bool strong = rng() % 3 != 0;
         claim[n] = {n, target, strong};
         last_final[n] = strong ? claim[target].target_block_num : last_final[n - 1];
         first_link[n] = strong ? target : first_link[n - 1];
         core = core.next(refs[n - 1], qc_claim_t{target, strong});
         refs[n] = ref_of(n, 10 * n + uint32_t(rng() % 5), "c" + std::to_string(chain));

         SCOPED_TRACE("chain " + std::to_string(chain) + " block " + std::to_string(n));
         ASSERT_EQ(core.current_block_num(), n);
         ASSERT_EQ(core.last_final_block_num(), last_final[n]);
         ASSERT_EQ(core.links.front().source_block_num, first_link[n]);
         ASSERT_EQ(core.links.size(), n - first_link[n] + 1);
         for (uint32_t s = first_link[n]; s <= n; ++s) ASSERT_EQ(core.get_qc_link_from(s), claim[s]);
         ASSERT_EQ(core.refs.size(), n - last_final[n]);
         for (uint32_t r = last_final[n]; r < n; ++r) {
            ASSERT_EQ(core.get_block_reference(r), refs[r]);
            ASSERT_TRUE(core.extends(refs[r].block_id));
         }
         ASSERT_FALSE(core.extends(refs[n].block_id));
         if (last_final[n] > g) {
            ASSERT_FALSE(core.extends(refs[last_final[n] - 1].block_id));
         }
         ASSERT_EQ(core.latest_qc_claim(), (qc_claim_t{target, strong}));
         ASSERT_EQ(core.latest_qc_block_timestamp(), refs[target].timestamp);
         ASSERT_EQ(core.last_final_block_timestamp(), refs[last_final[n]].timestamp);
         ASSERT_EQ(core.is_genesis_block_num(g), first_link[n] == g);
         // Invariants: targets never decrease, the first target is the last final block.
         for (size_t i = 1; i < core.links.size(); ++i)
            ASSERT_LE(core.links[i - 1].target_block_num, core.links[i].target_block_num);
         ASSERT_LE(core.links.front().target_block_num, core.links.front().source_block_num);
         // The root of the reversible blocks, from the model's references.
         std::vector<jx::sha256> leaves;
         for (uint32_t r = last_final[n] + 1; r < n; ++r) leaves.push_back(leaf(refs[r], refs[r - 1].timestamp));
         const jx::sha256 expected = leaves.empty() ? jx::sha256() : merkle(leaves, 0, leaves.size());
         ASSERT_EQ(core.get_reversible_blocks_mroot(), expected);
      }
   }
}
