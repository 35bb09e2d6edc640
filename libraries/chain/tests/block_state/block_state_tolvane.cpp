// Block states of the newer mode: the produced, received and snapshot constructors, the
// factories of the switch from the legacy mode, the validation data and roots, the finality
// data, the QC claim and policies a QC is measured against, and the transaction metadata.

#include "support/exception_reading.hpp"
#include "support/tolvane_chain_fixture.hpp"

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

using namespace tolvane_test;

namespace {

// Builds tolvane block states through their constructors and factories and compares each result
// with values recomputed from its inputs. Most tests start from a parent, either the fixture's
// genesis() or the state that create_if_genesis_block makes from legacy_genesis(), and put a
// signed child on it with produce(). The blocks made there are then fed back in as received or
// transition blocks, so the producing and receiving paths are held to the same ids and digests.
// The validation-data tests skip signing and fill bare states by hand through with_valid().
// Refusals are tested beside the successes, so a changed exception type fails here too.
const block_signing_authority& alice_authority() {
   static const block_signing_authority a = producer("alice").authority;
   return a;
}

// Sets only the block number and the strong votes of the active policy; weak votes and the
// signature keep their defaults. That is enough for a strong claim on `block_num` and for a block
// extension, but it is not a QC to verify.
qc_t some_qc(uint32_t block_num) {
   qc_t qc;
   qc.block_num = block_num;
   qc.active_policy_sig.strong_votes = vote_bitset_t(1);
   return qc;
}

/// A produced block state on top of `parent`, signed by `signers`.
block_state_ptr produce(const block_header_state& parent, std::optional<qc_t> qc = {},
                        std::vector<std::string> signers = {"alice"},
                        const block_signing_authority& auth = alice_authority()) {
   // The header's claim has to agree with the QC put into the block. Without a QC the child claims
   // its parent weakly, so on a parent numbered 10 the claim is {10, false}.
   auto in = input_for(parent, qc ? qc->to_qc_claim() : qc_claim_t{parent.block_num(), false});
   const auto bhs = parent.next(in);
   // The three metadata entries are placeholders that are only counted later. The empty valid_t
   // means a produced state starts without validation data.
   return std::make_shared<block_state>(bhs, std::deque<transaction_metadata_ptr>(3), deque_receipts_t{},
                                        std::optional<valid_t>{}, qc, signer_of(signers), auth,
                                        jx::sha256::hash(std::string("actions")));
}

TEST(block_state_tolvane, a_produced_block_is_signed_with_its_extensions_in_order) {
   const auto g = genesis();
   // The threshold is 1 and each key weighs 1, so alice alone satisfies the authority and the
   // one-signature rows can share it with the three-signature row.
   block_signing_authority_v0 three{1, {}};
   for (const char* s : {"k1", "k2", "alice"}) three.keys.push_back({key(s).get_public_key(), 1});
   struct row {
      const char* name;
      bool with_qc;
      std::vector<std::string> signers;
      // Extension ids expected in the block, in stored order.
      std::vector<uint16_t> ids;
   };
   // Id 3 holds the QC, as the extraction below shows, and id 2 appears only when there is more
   // than one signature. In the last row 2 comes before 3, so both the set of ids and their order
   // are fixed.
   for (const row& r : {row{"one signature, no QC", false, {"alice"}, {}}, row{"one signature, a QC", true, {"alice"}, {3}},
                        row{"three signatures, a QC", true, {"k1", "k2", "alice"}, {2, 3}}}) {
      SCOPED_TRACE(r.name);
      const auto s = produce(g, r.with_qc ? std::optional<qc_t>(some_qc(10)) : std::nullopt, r.signers, three);
      std::vector<uint16_t> ids;
      for (const auto& e : s->block->block_extensions) ids.push_back(e.first);
      EXPECT_EQ(ids, r.ids);
      // The last signer's signature is the one kept in the block itself. With k1, k2 and alice it
      // is alice's.
      EXPECT_EQ(s->block->producer_signature, key(r.signers.back()).sign(s->block_id));
      // Extensions and signature are added around an id that is already fixed, so recalculating it
      // from the finished block must give the same value.
      EXPECT_EQ(s->block->calculate_id(), s->block_id);
      // The cached bytes must be taken after the last change to the block; bytes packed before the
      // extensions or the signature were in would differ from a fresh pack.
      EXPECT_EQ(s->block->packed_bytes, jx::raw::pack(*s->block));
      if (r.with_qc) {
         const auto ext = s->block->extract_extension(3);
         ASSERT_TRUE(ext);
         EXPECT_EQ(std::get<quorum_certificate_extension>(*ext).qc.block_num, 10u);
      }
      EXPECT_EQ(s->strong_digest, s->compute_finality_digest());
      // The weak digest is the 32 bytes of the strong digest followed by the four characters WEAK,
      // 36 bytes in all. The two kinds of vote therefore never cover the same message.
      EXPECT_EQ(std::vector<uint8_t>(s->weak_digest.begin(), s->weak_digest.begin() + 32),
                std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(s->strong_digest.data()),
                                     reinterpret_cast<const uint8_t*>(s->strong_digest.data()) + 32));
      EXPECT_EQ(std::string(s->weak_digest.begin() + 32, s->weak_digest.end()), "WEAK");
      EXPECT_EQ(s->aggregating_qc.active_finalizer_policy, s->active_finalizer_policy);
      EXPECT_FALSE(s->aggregating_qc.pending_policy_sig);  // no pending policy: the active one alone
      EXPECT_TRUE(s->pub_keys_known);
      EXPECT_FALSE(s->validated);
      EXPECT_EQ(s->trxs_metas.size(), 3u);
   }
}

TEST(block_state_tolvane, a_failed_signature_makes_no_block_state) {
   const auto g = genesis();
   // No signature at all and a signature by a key outside alice's authority raise different
   // exception types. Both leave produce() as exceptions, so the caller gets no half-built state.
   EXPECT_THROW(produce(g, {}, {}), no_block_signatures);
   EXPECT_THROW(produce(g, {}, {"mallory"}), wrong_signing_key);
}

TEST(block_state_tolvane, a_received_block_is_checked_then_derived_from_its_parent) {
   const auto g = genesis();
   const auto produced = produce(g);
   // The final argument is the switch that skips the signature check; false keeps it on. The
   // parent must be the one the block was produced on, since the header state is derived from it
   // again.
   const block_state received(g, produced->block, protocol_feature_set{}, accept_all(), false);
   EXPECT_EQ(received.block_id, produced->block_id);
   EXPECT_EQ(received.strong_digest, produced->strong_digest);
   EXPECT_EQ(received.block, produced->block);
   // A produced state has this flag set, a received one does not. Its validation data and action
   // root are likewise still empty, because the constructor does not execute the block.
   EXPECT_FALSE(received.pub_keys_known);
   EXPECT_FALSE(received.valid);
   EXPECT_EQ(received.block_action_mroot, jx::sha256());

   // A signature by another key: refused unless the check is skipped.
   auto forged = std::make_shared<signed_block>(*produced->block);
   // The signature is not part of the block id, so the forged copy keeps the same id and only the
   // signature check can tell the two apart. Working on a copy leaves the produced block intact
   // for the cases below.
   forged->producer_signature = key("mallory").sign(produced->block_id);
   EXPECT_THROW(block_state(g, forged, protocol_feature_set{}, accept_all(), false), wrong_signing_key);
   EXPECT_NO_THROW(block_state(g, forged, protocol_feature_set{}, accept_all(), true));
   // Skipped, not even the extensions are decoded.
   auto bad_ext = std::make_shared<signed_block>(*produced->block);
   // The producer signature remains alice's valid one, so the refusal in the checked case comes
   // from the added extension and not from the signature.
   bad_ext->block_extensions.emplace_back(uint16_t(9), std::vector<char>{1});
   EXPECT_NO_THROW(block_state(g, bad_ext, protocol_feature_set{}, accept_all(), true));
   EXPECT_THROW(block_state(g, bad_ext, protocol_feature_set{}, accept_all(), false), jx::exception);
}

TEST(block_state_tolvane, a_snapshot_row_becomes_the_head_as_stored) {
   const auto g = genesis();
   const auto s = produce(g);
   // The row carries the stored fields only. The strong digest and the extracted header extensions
   // are not copied into it, so the constructor has to derive them, which the comparisons below
   // confirm.
   snapshot_detail::snapshot_block_state_v8 row;
   row.block_id = s->block_id;
   row.header = s->header;
   row.activated_protocol_features = s->activated_protocol_features;
   row.core = s->core;
   row.active_finalizer_policy = s->active_finalizer_policy;
   row.active_proposer_policy = s->active_proposer_policy;
   row.finalizer_policy_generation = s->finalizer_policy_generation;
   row.last_pending_finalizer_policy_digest = s->last_pending_finalizer_policy_digest;
   row.last_pending_finalizer_policy_start_timestamp = s->last_pending_finalizer_policy_start_timestamp;
   valid_t v;
   v.validation_mroots = {jx::sha256::hash(std::string("m"))};
   row.valid = v;
   // The constructor is given a temporary copy because `row` is still needed for the comparison
   // and for the broken variant. The braces matter: with parentheses this line would declare a
   // function taking a parameter named `row`.
   const block_state from_row{snapshot_detail::snapshot_block_state_v8(row)};
   EXPECT_EQ(from_row.block, nullptr);
   EXPECT_FALSE(from_row.validated);
   EXPECT_EQ(from_row.valid, row.valid);
   EXPECT_EQ(from_row.strong_digest, s->strong_digest);
   EXPECT_EQ(from_row.extracted_header_extensions.size(), s->header.header_extensions.size());

   // A row without its active policies is refused, not dereferenced.
   auto broken = row;
   broken.active_finalizer_policy = nullptr;
   EXPECT_THROW(block_state(std::move(broken)), block_validate_exception);
}

// ---- validation data ----

block_state_ptr with_valid(uint32_t lfb, size_t roots, uint32_t block_num) {
   // Only the fields that the validation-root code needs are filled; the rest of the state stays
   // at its defaults.
   auto p = std::make_shared<block_state>();
   block_state& s = *p;
   // A block's number is one more than the number in its previous id, so 102 is obtained by naming
   // 101 as the parent.
   s.header.previous = id_with_num(block_num - 1, "p");
   // The single link makes `lfb` the last final block of the core, which is the block that the
   // first validation root belongs to.
   s.core.links = {{lfb, lfb, false}};
   valid_t v;
   // Each root is taken right after its leaf is appended, so root i covers leaves 0 to i and
   // belongs to block lfb + i. With lfb 100 and three roots these are blocks 100, 101 and 102.
   for (size_t i = 0; i < roots; ++i) {
      v.validation_tree.append(jx::sha256::hash(std::to_string(i)));
      v.validation_mroots.push_back(v.validation_tree.get_root());
   }
   s.valid = v;
   return p;
}

TEST(block_state_tolvane, validation_roots_are_found_by_block_number) {
   const auto s_ptr = with_valid(100, 3, 102);
   const block_state& s = *s_ptr;
   // The index is the distance from the last final block: block 102 is found at 102 - 100 = 2.
   for (uint32_t t : {100u, 101u, 102u}) EXPECT_EQ(s.get_validation_mroot(t), s.valid->validation_mroots[t - 100]);
   // One below the range, one past it, and the largest number. In unsigned 32-bit arithmetic 99 -
   // 100 wraps to a huge index, so the range has to be checked before the vector is touched.
   for (uint32_t t : {99u, 103u, 0xFFFFFFFFu}) {
      try {
         s.get_validation_mroot(t);
         ADD_FAILURE() << t;
      } catch (const block_validate_exception& e) {
         EXPECT_EQ(chain_test::formats(e).front(), "target_block_num ${b} is outside of range of ${low} and ${high}");
         EXPECT_EQ(chain_test::arg(e, 0, "low"), "100");
         // The upper bound is exclusive: 100 plus three roots gives 103, although 102 is the last
         // block that is found.
         EXPECT_EQ(chain_test::arg(e, 0, "high"), "103");
      }
   }
   // Without validation data the answer is a zero hash for whatever number is asked, not an
   // exception. Callers must not read that hash as a real root.
   block_state none;
   none.core.links = {{5, 5, false}};
   EXPECT_EQ(none.get_validation_mroot(12345), jx::sha256());
}

TEST(block_state_tolvane, new_valid_drops_the_roots_that_became_final_and_adds_one) {
   struct row {
      uint32_t child_lfb;
      size_t roots_after;  ///< 0: refused
   };
   const auto parent_ptr = with_valid(100, 3, 102);
   const block_state& parent = *parent_ptr;
   // The parent holds roots for 100, 101 and 102, and the child is block 103. A child whose last
   // final block is 101 drops one root and adds its own: 3 - 1 + 1 = 3. At 103 all three go and
   // only the new one remains. 104 would drop more roots than exist, and 99 would move finality
   // backwards, so both are refused.
   for (const row& r : {row{100, 4}, row{101, 3}, row{103, 1}, row{104, 0}, row{99, 0}}) {
      SCOPED_TRACE(r.child_lfb);
      block_header_state child_bhs;
      child_bhs.header.previous = id_with_num(102, "c");
      child_bhs.header.timestamp = block_timestamp_type(77);
      child_bhs.core.links = {{r.child_lfb, r.child_lfb, false}};
      const auto action = jx::sha256::hash(std::string("a")), strong = jx::sha256::hash(std::string("s"));
      try {
         const auto v = parent.new_valid(child_bhs, action, strong);
         // Reaching this line means nothing was thrown, so a row that expects a refusal fails
         // here. The assertion also leaves the test before the unsigned subtraction below could
         // wrap for 99.
         ASSERT_GT(r.roots_after, 0u);
         ASSERT_EQ(v.validation_mroots.size(), r.roots_after);
         const size_t dropped = r.child_lfb - 100;
         for (size_t i = 0; i + 1 < r.roots_after; ++i)
            EXPECT_EQ(v.validation_mroots[i], parent.valid->validation_mroots[i + dropped]);
         // Only the list of roots is shortened; the tree keeps every leaf it had. The expected
         // tree is thus the parent's full tree plus one leaf, whatever the child's last final
         // block is.
         auto tree = parent.valid->validation_tree;
         // The new leaf describes the child: its number 103, its timestamp, the parent's
         // timestamp, then the strong digest and the action root. Swapping the two timestamps or
         // the two hashes would change the root.
         tree.append(valid_t::finality_leaf_node_t{1, 0, 103, block_timestamp_type(77), parent.header.timestamp,
                                                   strong, action}
                         .digest());
         EXPECT_EQ(v.validation_tree, tree);
         EXPECT_EQ(v.validation_mroots.back(), tree.get_root());
      } catch (const block_validate_exception&) {
         EXPECT_EQ(r.roots_after, 0u);
      }
   }
   // Both sides have the same last final block, which leaves the missing validation data as the
   // reason for the refusal.
   block_state no_valid;
   no_valid.core.links = {{100, 100, false}};
   block_header_state c;
   c.core.links = {{100, 100, false}};
   EXPECT_THROW(no_valid.new_valid(c, {}, {}), block_validate_exception);
}

// ---- the switch from the legacy mode ----

block_state_legacy legacy_genesis(bool with_extension = true, bool with_diff = true, bool with_root = true) {
   // Each flag leaves out one input that the switch needs, so a test can remove them one at a
   // time. `with_diff` has no effect when the extension itself is left out.
   block_state_legacy l;
   l.block_num = 10;
   l.active_schedule = producer_authority_schedule(4, {producer("alice")});
   l.header.timestamp = block_timestamp_type(120);
   l.header.producer = name("alice");
   l.header.previous = id_with_num(9, "p");
   if (with_extension) {
      finality_extension f;
      // The block claims itself, number 10, and only weakly, since no earlier block of the newer
      // mode exists to be claimed.
      f.qc_claim = {10, false};
      if (with_diff) {
         std::vector<finalizer_authority> three{finalizer("a"), finalizer("b"), finalizer("c")};
         // A diff against an empty list inserts all three finalizers, so the resulting policy has
         // generation 1, threshold 2 and the finalizers a, b and c.
         f.new_finalizer_policy_diff = finalizer_policy_diff{1, 2, jx::ordered_diff<finalizer_authority, uint16_t>::diff({}, three)};
      }
      l.header.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(f));
   }
   // The header has to be complete from here on. The extracted extensions, the id and the block
   // are all made from it, and a later change to the header would leave them out of step.
   l.extracted_header_extensions = l.header.validate_and_extract_header_extensions();
   l.id = l.header.calculate_id();
   l.activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
   l.block = std::make_shared<signed_block>(l.header);
   l.validated = true;
   if (with_root) l.action_mroot_tolvane = jx::sha256::hash(std::string("legacy actions"));
   return l;
}

TEST(block_state_tolvane, the_genesis_of_the_switch_comes_from_its_legacy_state) {
   const auto l = legacy_genesis();
   const auto s = block_state::create_if_genesis_block(l);
   EXPECT_EQ(s->block_id, l.id);
   EXPECT_EQ(s->block, l.block);
   EXPECT_EQ(s->activated_protocol_features, l.activated_protocol_features);
   EXPECT_EQ(s->finalizer_policy_generation, 1u);
   EXPECT_FALSE(s->pending_finalizer_policy);
   EXPECT_TRUE(s->proposed_finalizer_policies.empty());
   ASSERT_EQ(s->active_finalizer_policy->finalizers.size(), 3u);
   EXPECT_EQ(s->active_finalizer_policy->finalizers[1].description, "b");
   EXPECT_EQ(s->active_finalizer_policy->threshold, 2u);
   // The genesis policy becomes active at once, without a pending phase, yet it is still recorded
   // as the last pending one, with the block's own timestamp as its start.
   EXPECT_EQ(s->last_pending_finalizer_policy_digest, s->active_finalizer_policy->digest());
   EXPECT_EQ(s->last_pending_finalizer_policy_start_timestamp, l.header.timestamp);
   // The proposer policy is built from the legacy active schedule, and its proposal time is zero
   // because it was never proposed in a block of the newer mode.
   EXPECT_EQ(s->active_proposer_policy->proposal_time, block_timestamp_type(0));
   EXPECT_EQ(s->active_proposer_policy->proposer_schedule, l.active_schedule);
   EXPECT_TRUE(s->core.is_genesis_block_num(10));
   EXPECT_EQ(s->strong_digest, s->compute_finality_digest());
   EXPECT_FALSE(s->aggregating_qc.pending_policy_sig);
   EXPECT_TRUE(s->validated);
   EXPECT_EQ(s->block_action_mroot, *l.action_mroot_tolvane);
   ASSERT_TRUE(s->valid);
   ASSERT_EQ(s->valid->validation_mroots.size(), 1u);
   // Block 10 has no parent in the newer mode, so the parent timestamp in its leaf is zero.
   const valid_t::finality_leaf_node_t leaf{1, 0, 10, l.header.timestamp, block_timestamp_type(0), s->strong_digest,
                                            *l.action_mroot_tolvane};
   EXPECT_EQ(s->valid->validation_mroots[0], leaf.digest());  // a one-leaf tree's root is the leaf

   // Each tuple lacks exactly one input: the extension, the policy diff, or the action root. Any
   // one of them missing must stop the switch.
   for (auto [ext, diff, root] : {std::tuple{false, true, true}, std::tuple{true, false, true}, std::tuple{true, true, false}}) {
      EXPECT_THROW(block_state::create_if_genesis_block(legacy_genesis(ext, diff, root)), chain_exception);
   }
}

TEST(block_state_tolvane, transition_blocks_extend_the_validation_data_when_their_root_is_known) {
   const auto g = block_state::create_if_genesis_block(legacy_genesis());
   // This block is produced only to obtain a properly signed child; the factory then rebuilds the
   // state from the block with the signature check on.
   const auto next = produce(*g);
   const auto root = jx::sha256::hash(std::string("root 11"));
   // Without a root the state is still built, but with no validation data and a zero action root.
   // With one, the parent's single root is kept and the new one appended, giving 2, since the weak
   // claim on block 10 makes nothing further final.
   for (const auto& action_root : {std::optional<jx::sha256>{}, std::optional<jx::sha256>(root)}) {
      const auto t = block_state::create_transition_block(*g, next->block, protocol_feature_set{}, accept_all(), false,
                                                          action_root);
      EXPECT_EQ(t->block_id, next->block_id);
      EXPECT_EQ(bool(t->valid), bool(action_root));
      EXPECT_EQ(t->block_action_mroot, action_root.value_or(jx::sha256()));
      if (action_root) {
         EXPECT_EQ(t->valid->validation_mroots.size(), 2u);
         EXPECT_EQ(t->valid->validation_mroots.back(), t->valid->validation_tree.get_root());
      }
   }
   // A parent without validation data cannot be extended.
   auto no_valid = block_state::create_if_genesis_block(legacy_genesis());
   no_valid->valid.reset();
   EXPECT_THROW(block_state::create_transition_block(*no_valid, next->block, protocol_feature_set{}, accept_all(), false,
                                                     root),
                block_validate_exception);
}

// ---- finality data ----

TEST(block_state_tolvane, finality_data_of_the_genesis_and_of_later_blocks) {
   const auto g = block_state::create_if_genesis_block(legacy_genesis());
   const auto d = g->get_finality_data();
   // The genesis block claims itself, so there is no earlier reference to take a digest or
   // timestamp from and both stay at their defaults.
   EXPECT_EQ(d.latest_qc_claim_block_num, 10u);
   EXPECT_EQ(d.latest_qc_claim_finality_digest, jx::sha256());
   EXPECT_EQ(d.latest_qc_claim_timestamp, block_timestamp_type(0));
   // The state itself has no pending policy. The genesis reports its active policy in this field,
   // so a reader of the finality data learns the first policy from it.
   ASSERT_TRUE(d.pending_finalizer_policy);
   EXPECT_EQ(d.pending_finalizer_policy->finalizers.size(), 3u);
   // Searching backwards from position 0 can match only at the start, so this tests the prefix:
   // the key is given as text, not as raw bytes.
   EXPECT_EQ(d.pending_finalizer_policy->finalizers[0].public_key.rfind("PUB_BLS_", 0), 0u);
   EXPECT_EQ(d.base_digest, g->compute_base_digest());
   EXPECT_EQ(d.action_mroot, g->block_action_mroot);
   const auto packed = jx::raw::pack(d);
   const auto policy_bytes = jx::raw::pack(*d.pending_finalizer_policy);
   // The fixed part is 153 bytes and already includes the presence flag of the optional policy.
   // That is why removing the policy below gives exactly 153, and adding it costs only the
   // policy's own bytes.
   EXPECT_EQ(packed.size(), 153u + policy_bytes.size());
   auto without = d;
   without.pending_finalizer_policy.reset();
   EXPECT_EQ(jx::raw::pack(without).size(), 153u);

   // The claim on the genesis block carries no finality root.
   EXPECT_EQ(g->get_finality_mroot_claim(qc_claim_t{10, false}), jx::sha256());

   // A child claiming the genesis block strongly: the claim's reference fills fields 7 and 8.
   const auto c = produce(*g, some_qc(10));
   const auto dc = c->get_finality_data();
   EXPECT_EQ(dc.latest_qc_claim_finality_digest, g->strong_digest);
   EXPECT_EQ(dc.latest_qc_claim_timestamp, g->header.timestamp);
   // This block brings in no new policy, so the field is empty again; the special case is for the
   // genesis alone.
   EXPECT_FALSE(dc.pending_finalizer_policy);
}

TEST(block_state_tolvane, the_policy_that_became_pending_here_is_in_the_finality_data) {
   auto s = std::make_shared<block_state>();
   auto g = block_state::create_if_genesis_block(legacy_genesis());
   // Assigns only the header-state part of the object. The members that block_state adds keep
   // their default values.
   static_cast<block_header_state&>(*s) = child(child(*g));
   // The policy is included only in the block where it became pending. One block later it is left
   // out, while its generation, 2, is still reported.
   for (uint32_t pending_since : {s->block_num(), s->block_num() - 1}) {
      s->pending_finalizer_policy = finalizer_policy_entry{pending_since, finalizer_policy_of(2, {"x"})};
      EXPECT_EQ(bool(s->get_finality_data().pending_finalizer_policy), pending_since == s->block_num());
      EXPECT_EQ(s->get_finality_data().last_pending_finalizer_policy_generation, 2u);
   }
}

// ---- QC claims, the policies a QC is measured against, metadata ----

TEST(block_state_tolvane, the_qc_claim_and_the_policies_of_a_qc) {
   const auto g = block_state::create_if_genesis_block(legacy_genesis());
   const auto c = produce(*g, some_qc(10));
   EXPECT_EQ(c->extract_qc_claim(), (qc_claim_t{10, true}));
   block_state bare;
   // A default state has no claim to read, and the result is {0, false} rather than an exception.
   EXPECT_EQ(bare.extract_qc_claim(), (qc_claim_t{0, false}));

   // On the block itself: its own digest and policies, no lookup in the core.
   const auto own = c->get_finalizer_policies_for_qc(c->block_num());
   EXPECT_EQ(own.finality_digest, c->strong_digest);
   EXPECT_EQ(own.active_finalizer_policy, c->active_finalizer_policy);
   // On an ancestor: what the core recorded for it.
   const auto anc = c->get_finalizer_policies_for_qc(10);
   EXPECT_EQ(anc.finality_digest, g->strong_digest);
   // Outside the core: refused before anything is indexed.
   EXPECT_THROW(c->get_finalizer_policies_for_qc(9), invalid_qc);
   // The child is block 11 and its core begins at 10. With 11 answered from the block itself, 9
   // and 12 are the nearest numbers on either side that must be refused.
   EXPECT_THROW(c->get_finalizer_policies_for_qc(12), invalid_qc);
}

TEST(block_state_tolvane, transaction_metadata_moves_in_and_out) {
   const auto s = produce(genesis());
   // Extraction moves the list out and also clears the known-keys flag, so the flag cannot outlive
   // the metadata it describes. A second call returns an empty list.
   EXPECT_EQ(s->extract_trxs_metas().size(), 3u);
   EXPECT_FALSE(s->pub_keys_known);
   EXPECT_TRUE(s->extract_trxs_metas().empty());
   s->set_trxs_metas(std::deque<transaction_metadata_ptr>(2), true);
   EXPECT_TRUE(s->pub_keys_known);
   // Moving a std::deque onto itself leaves its contents unspecified, so it is the setter that
   // must keep the two entries, not the container.
   s->set_trxs_metas(std::move(s->trxs_metas), false);  // itself: unchanged
   EXPECT_EQ(s->trxs_metas.size(), 2u);
   EXPECT_EQ(s->extract_trxs_metas().size(), 2u);
   EXPECT_FALSE(s->pub_keys_known);
}

}  // namespace
