// Block-state section rows made from the chain head's states, and the refusal of a section row
// that names no head at all.

#include <korvo/chain/block_state.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/block_state_rows.hpp>

#include "support/exception_reading.hpp"
#include "support/key_fixtures.hpp"

#include <jx/io/json.hpp>
#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace korvo::chain;
using namespace korvo::chain::snapshot_detail;

namespace {

// Goes through jx::variant, so T needs a conversion to it. The JSON text shows a wrong member
// name, which packed bytes alone would not.
template <typename T>
std::string json_of(const T& v) {
   return jx::json::to_string(jx::variant(v));
}

// The threshold follows from the number: policy(3) has threshold 6 and policy(4) has 8. Each call
// makes a new object, so the pointer comparisons below can tell sharing from copying.
finalizer_policy_ptr policy(uint32_t generation) {
   auto p = std::make_shared<finalizer_policy>();
   p->generation = generation;
   p->threshold = 2 * generation;
   return p;
}

// The timestamps get different slots (77, 5, 9 and 15) and the digests different inputs, so two
// members taken for one another would change the packed bytes.
TEST(BlockStateRowFromState, TakesEveryMemberAndSharesThePolicies) {
   for (const bool with_valid : {false, true}) {
      SCOPED_TRACE(with_valid);
      block_state state;
      state.block_id = jx::sha256::hash(std::string("head"));
      state.header.timestamp = block_timestamp_type(77);
      state.header.producer = name("prod");
      state.activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
      state.activated_protocol_features->protocol_features.insert(jx::sha256::hash(std::string("f")));
      state.core.genesis_timestamp = block_timestamp_type(5);
      state.active_finalizer_policy = policy(3);
      state.active_proposer_policy = std::make_shared<proposer_policy>();
      state.active_proposer_policy->proposal_time = block_timestamp_type(9);
      state.latest_pending_proposer_policy = state.active_proposer_policy;
      // The second entry points to the same object as the active policy, while the object from
      // policy(4) is held by this list alone.
      state.proposed_finalizer_policies = {{11, policy(4)}, {12, state.active_finalizer_policy}};
      // An entry with a number but a null policy must be carried over as it is, and both the
      // packed and the JSON form have to cope with it.
      state.pending_finalizer_policy = finalizer_policy_entry{13, nullptr};
      state.latest_qc_claim_block_active_finalizer_policy = state.active_finalizer_policy;
      state.finalizer_policy_generation = 6;
      state.last_pending_finalizer_policy_digest = jx::sha256::hash(std::string("d"));
      state.last_pending_finalizer_policy_start_timestamp = block_timestamp_type(15);
      // Only `valid` differs between the two runs, so the last-byte check at the end sees both its
      // absent and its present form.
      if (with_valid) {
         state.valid.emplace();
         state.valid->validation_mroots.push_back(jx::sha256::hash(std::string("m")));
      }

      const snapshot_block_state_v8 row(state);
      // The row holds exactly the header-state members and `valid`, under the same names.
      snapshot_block_state_v8 expected;
      // The expected row is filled from the state after `row` was made. A constructor that emptied
      // the state's members would therefore show up as a difference here.
      expected.block_id = state.block_id;
      expected.header = state.header;
      expected.activated_protocol_features = state.activated_protocol_features;
      expected.core = state.core;
      expected.active_finalizer_policy = state.active_finalizer_policy;
      expected.active_proposer_policy = state.active_proposer_policy;
      expected.latest_pending_proposer_policy = state.latest_pending_proposer_policy;
      expected.proposed_finalizer_policies = state.proposed_finalizer_policies;
      expected.pending_finalizer_policy = state.pending_finalizer_policy;
      expected.latest_qc_claim_block_active_finalizer_policy = state.latest_qc_claim_block_active_finalizer_policy;
      expected.finalizer_policy_generation = 6;
      expected.last_pending_finalizer_policy_digest = state.last_pending_finalizer_policy_digest;
      expected.last_pending_finalizer_policy_start_timestamp = state.last_pending_finalizer_policy_start_timestamp;
      expected.valid = state.valid;
      // The packed bytes compare values and their order, and the JSON compares the names as well.
      EXPECT_EQ(jx::raw::pack(row), jx::raw::pack(expected));
      EXPECT_EQ(json_of(row), json_of(expected));
      // Nothing in the state set up above feeds this member, so it must stay null.
      EXPECT_FALSE(row.latest_proposed_proposer_policy);
      // References, not copies.
      EXPECT_EQ(row.active_finalizer_policy.get(), state.active_finalizer_policy.get());
      // Entry 0 is the policy held only by the list, so equal addresses show that the list's
      // elements are shared too, not just the single members.
      EXPECT_EQ(row.proposed_finalizer_policies[0].second.get(), state.proposed_finalizer_policies[0].second.get());
      EXPECT_EQ(row.activated_protocol_features.get(), state.activated_protocol_features.get());
      // An absent `valid` is the row's last byte, 0.
      EXPECT_EQ(jx::raw::pack(row).back() == 0, !with_valid);
   }
}

// Unlike the test above, this one needs no hand-filled expected row: the row is compared with the
// state itself, in both forms.
TEST(BlockStateRowFromState, LegacyHeaderStateTakesEveryField) {
   block_header_state_legacy state;
   // The three block numbers are 9, 8 and 7, so a mix-up between these fields cannot go unnoticed.
   state.block_num = 9;
   state.dpos_proposed_irreversible_blocknum = 8;
   state.dpos_irreversible_blocknum = 7;
   state.active_schedule.version = 2;
   state.active_schedule.producers.push_back({name("p"), block_signing_authority_v0{1, {{brivon_test::k1_key(1), 1}}}});
   state.producer_to_last_produced[name("p")] = 9;
   // Both maps use the same producer, but with 9 and 6, so filling one map from the other would
   // show.
   state.producer_to_last_implied_irb[name("p")] = 6;
   state.valid_block_signing_authority = block_signing_authority_v0{1, {{brivon_test::k1_key(1), 1}}};
   state.confirm_count = {1, 2};
   state.id = jx::sha256::hash(std::string("legacy"));
   state.header.timestamp = block_timestamp_type(3);
   state.pending_schedule.schedule_lib_num = 4;
   state.activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
   const snapshot_block_header_state_legacy_v3 row(state);
   // The row's fields are the header state's, in the same order under the same names.
   EXPECT_EQ(json_of(row), json_of(state));
   EXPECT_EQ(jx::raw::pack(row), jx::raw::pack(state));
   EXPECT_EQ(row.activated_protocol_features.get(), state.activated_protocol_features.get());
}

// A version 2 head row gives a header state whose extension cache stays empty: its header's
// extensions are neither decoded nor checked, so an extension id this node has no decoder for
// does not refuse the snapshot, and an activation in the header reports no new features. A
// version 3 row decodes them.
TEST(BlockStateRowToState, VersionTwoRowLeavesTheExtensionCacheEmpty) {
   const jx::sha256 feature = jx::sha256::hash(std::string("feature"));
   // An extension's payload is the packed form of its value, here an activation of a single
   // feature.
   const std::vector<char> activation = jx::raw::pack(protocol_feature_activation{{feature}});
   struct header_case {
      const char* name;
      extensions_type extensions;
   };
   const std::vector<header_case> cases = {
       {"an unknown extension id", {{7, {1, 2, 3}}}},
       {"an activation", {{protocol_feature_activation::extension_id(), activation}}},
       {"a repeated activation",
        {{protocol_feature_activation::extension_id(), activation},
         {protocol_feature_activation::extension_id(), activation}}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      snapshot_block_header_state_legacy_v2 row;
      row.block_num = 5;
      // This row version holds one bare key where the header state holds an authority. Key 3 here
      // and key 4 in the schedule let the check below tell which of them was used.
      row.block_signing_key = brivon_test::k1_key(3);
      row.active_schedule.producers.push_back({name("p"), brivon_test::k1_key(4)});
      row.header.header_extensions = c.extensions;
      block_header_state_legacy state;
      // The row is given up by the move, so the checks below compare with the case's own data and
      // not with `row`.
      ASSERT_NO_THROW(state = to_header_state(std::move(row)));
      EXPECT_TRUE(state.extracted_header_extensions.empty());
      EXPECT_TRUE(state.get_new_protocol_feature_activations().empty());
      // The raw extensions still travel with the header; only the decoded cache is left out.
      EXPECT_EQ(state.header.header_extensions, c.extensions);
      EXPECT_EQ(state.block_num, 5u);
      // The bare key becomes an authority of threshold 1 with that key at weight 1, so its
      // signature alone is enough.
      EXPECT_EQ(jx::raw::pack(state.valid_block_signing_authority),
                jx::raw::pack(block_signing_authority(block_signing_authority_v0{1, {{brivon_test::k1_key(3), 1}}})));
   }

   // Uses the same payload as the activation case above, so the different outcome comes from the
   // row version.
   snapshot_block_header_state_legacy_v3 v3;
   v3.header.header_extensions = {{protocol_feature_activation::extension_id(), activation}};
   const block_header_state_legacy decoded = to_header_state(std::move(v3));
   EXPECT_EQ(decoded.get_new_protocol_feature_activations(), std::vector<jx::sha256>{feature});
   // Extension id 7 passed in the version 2 row above, but here decoding makes the conversion
   // throw.
   snapshot_block_header_state_legacy_v3 unknown;
   unknown.header.header_extensions = {{7, {1, 2, 3}}};
   EXPECT_THROW(to_header_state(std::move(unknown)), jx::exception);
}

// The two head parts are independent optionals. One of them is enough and both together are
// accepted; only a row with neither is refused.
TEST(BlockStateSectionRow, ARowWithoutAHeadCannotBeLoaded) {
   struct case_t {
      bool legacy, tolvane;
   };
   for (const auto c : {case_t{false, false}, case_t{true, false}, case_t{false, true}, case_t{true, true}}) {
      snapshot_block_state_data_v8 row;
      if (c.legacy) row.bs_l.emplace();
      if (c.tolvane) row.bs.emplace();
      // Three of the four combinations end here, and the one with neither head goes on to the
      // refusal check.
      if (c.legacy || c.tolvane) {
         EXPECT_NO_THROW(row.check_loadable()) << c.legacy << c.tolvane;
         continue;
      }
      try {
         row.check_loadable();
         ADD_FAILURE() << "accepted";
      } catch (const snapshot_exception& e) {
         // Looks only for the word that tells the cause, in the first message format of the
         // exception, so the rest of the text may change.
         EXPECT_NE(chain_test::formats(e).at(0).find("neither"), std::string::npos);
      }
   }
   // Reading such a row is not refused: it packs to two zero bytes and reads back empty.
   snapshot_block_state_data_v8 empty;
   const auto bytes = jx::raw::pack(empty);
   // The parentheses matter: they make two elements of value 0, where braces would make the
   // elements 2 and 0.
   EXPECT_EQ(bytes, std::vector<char>(2, 0));
   const auto back = jx::raw::unpack<snapshot_block_state_data_v8>(bytes);
   EXPECT_FALSE(back.bs_l);
   EXPECT_FALSE(back.bs);
}

}  // namespace
