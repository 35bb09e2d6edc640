// Votes and QCs on a block state of the newer mode: which bytes a strong and a weak vote are
// checked over, whether a finalizer has voted, and the check of a QC on the block itself or
// on an ancestor against the digest and policies in force there.

#include "support/tolvane_chain_fixture.hpp"

#include <korvo/chain/exceptions.hpp>

#include <jx/crypto/bls_private_key.hpp>

#include <gtest/gtest.h>

using namespace tolvane_test;
using jx::crypto::blslib::bls_private_key;

namespace {

struct finalizer_keys {
   std::vector<bls_private_key> priv;
   std::vector<finalizer_authority> auths;
   explicit finalizer_keys(size_t n) {
      for (size_t i = 0; i < n; ++i) {
         priv.push_back(bls_private_key::generate());
         auths.push_back(finalizer_authority{"f" + std::to_string(i), 1, priv.back().get_public_key()});
      }
   }
};

/// The genesis of the switch with these finalizers (threshold 2 of 3), and a child claiming it.
struct chain {
   finalizer_keys keys{3};
   block_state_ptr genesis;
   block_state_ptr child;
   chain() {
      block_state_legacy l;
      l.block_num = 10;
      l.active_schedule = producer_authority_schedule(1, {producer("alice")});
      l.header.timestamp = block_timestamp_type(120);
      l.header.producer = name("alice");
      l.header.previous = id_with_num(9, "p");
      finality_extension f;
      f.qc_claim = {10, false};
      f.new_finalizer_policy_diff =
          finalizer_policy_diff{1, 2, jx::ordered_diff<finalizer_authority, uint16_t>::diff({}, keys.auths)};
      l.header.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(f));
      l.extracted_header_extensions = l.header.validate_and_extract_header_extensions();
      l.id = l.header.calculate_id();
      l.activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
      l.action_mroot_tolvane = jx::sha256::hash(std::string("actions"));
      genesis = block_state::create_if_genesis_block(l);
      auto in = input_for(*genesis, {10, false});
      child = std::make_shared<block_state>(genesis->next(in), std::deque<transaction_metadata_ptr>{},
                                            deque_receipts_t{}, std::nullopt, std::nullopt, signer_of({"alice"}),
                                            producer("alice").authority, jx::sha256());
   }

   vote_message vote(const block_state& b, size_t i, bool strong, bool sign_other_digest = false) const {
      vote_message v;
      v.block_id = b.block_id;
      v.strong = strong;
      v.finalizer_key = keys.auths[i].public_key;
      const bool use_strong = strong != sign_other_digest;
      const std::span<const uint8_t> msg =
          use_strong ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.strong_digest.data()), 32)
                     : std::span<const uint8_t>(b.weak_digest.data(), b.weak_digest.size());
      v.sig = keys.priv[i].sign(msg);
      return v;
   }
};

TEST(block_state_votes, strong_votes_sign_32_bytes_and_weak_votes_36) {
   chain c;
   struct row {
      const char* name;
      size_t finalizer;
      bool strong;
      bool other_digest;
      vote_result_t result;
   };
   const std::vector<row> rows{
       {"strong over the strong digest", 0, true, false, vote_result_t::success},
       {"weak over the weak digest", 1, false, false, vote_result_t::success},
       {"strong over the weak digest", 2, true, true, vote_result_t::invalid_signature},
       {"weak over the strong digest", 2, false, true, vote_result_t::invalid_signature},
       {"the same finalizer again", 0, true, false, vote_result_t::duplicate},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(c.genesis->aggregate_vote(0, c.vote(*c.genesis, r.finalizer, r.strong, r.other_digest)).result,
                r.result);
   }
   EXPECT_EQ(c.genesis->has_voted(c.keys.auths[0].public_key), vote_presence_t::voted);
   EXPECT_EQ(c.genesis->has_voted(c.keys.auths[2].public_key), vote_presence_t::not_voted);
   EXPECT_EQ(c.genesis->has_voted(bls_private_key::generate().get_public_key()), vote_presence_t::not_a_finalizer);
}

TEST(block_state_votes, a_qc_on_the_block_itself_and_on_its_ancestor) {
   chain c;
   for (size_t i : {0u, 1u}) ASSERT_EQ(c.genesis->aggregate_vote(0, c.vote(*c.genesis, i, true)).result, vote_result_t::success);
   const auto qc = c.genesis->aggregating_qc.get_best_qc(c.genesis->block_num());
   ASSERT_TRUE(qc);
   EXPECT_TRUE(qc->is_strong());
   // On the block itself: its own digest and policies.
   EXPECT_NO_THROW(c.genesis->verify_qc(*qc));
   // On the ancestor, from the child: the digest the child's core recorded for it.
   EXPECT_NO_THROW(c.child->verify_qc(*qc));
   EXPECT_NO_THROW(c.child->verify_qc_basic(*qc));
   EXPECT_NO_THROW(c.child->verify_qc_signatures(*qc));

   // A signature over another digest fails the signature check only.
   auto forged = *qc;
   forged.active_policy_sig.sig = jx::crypto::blslib::bls_aggregate_signature(c.keys.priv[0].sign(std::span<const uint8_t>()));
   EXPECT_NO_THROW(c.child->verify_qc_basic(forged));
   EXPECT_THROW(c.child->verify_qc_signatures(forged), jx::exception);
   EXPECT_THROW(c.child->verify_qc(forged), jx::exception);

   // A bitset of the wrong size and a bad signature: the basic check speaks first.
   auto both = forged;
   both.active_policy_sig.strong_votes->resize(5);
   try {
      c.child->verify_qc(both);
      ADD_FAILURE();
   } catch (const invalid_qc& e) {
      EXPECT_NE(e.top_message().find("vote bitset size is not the same"), std::string::npos) << e.top_message();
   }

   // A QC on a block the core does not reference is refused before any lookup.
   auto stray = *qc;
   stray.block_num = 5;
   EXPECT_THROW(c.child->verify_qc(stray), invalid_qc);
}

TEST(block_state_votes, a_weak_quorum_with_no_strong_voter_verifies) {
   chain c;
   for (size_t i : {0u, 1u}) ASSERT_EQ(c.genesis->aggregate_vote(0, c.vote(*c.genesis, i, false)).result, vote_result_t::success);
   const auto qc = c.genesis->aggregating_qc.get_best_qc(c.genesis->block_num());
   ASSERT_TRUE(qc);
   EXPECT_FALSE(qc->is_strong());
   EXPECT_NO_THROW(c.child->verify_qc(*qc));
}

}  // namespace
