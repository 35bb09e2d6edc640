#pragma once
// Header extension 2 of the newer consensus mode: the claim about the best quorum
// certificate the block has seen and, when the block changes them, the new finalizer and
// proposer policies as differences from the parent's. Each difference holds the new
// policy's scalar fields whole and the change of its list of authorities.

#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/finalizer_authority.hpp>
#include <korvo/chain/producer_schedule.hpp>
#include <korvo/chain/qc.hpp>

#include <jx/container/ordered_diff.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>

#include <cstdint>
#include <optional>

namespace korvo::chain {

using finalizers_diff_t = jx::ordered_diff<finalizer_authority, uint16_t>::diff_result;
using producer_auth_diff_t = jx::ordered_diff<producer_authority, uint16_t>::diff_result;

struct finalizer_policy_diff {
   uint32_t generation = 0;
   uint64_t threshold = 0;
   finalizers_diff_t finalizers_diff;
};

struct proposer_policy_diff {
   uint32_t version = 0;
   block_timestamp_type proposal_time;
   producer_auth_diff_t producer_auth_diff;
};

struct finality_extension {
   static constexpr uint16_t extension_id() { return 2; }
   static constexpr bool enforce_unique() { return true; }

   qc_claim_t qc_claim;
   std::optional<finalizer_policy_diff> new_finalizer_policy_diff;
   std::optional<proposer_policy_diff> new_proposer_policy_diff;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::finalizer_policy_diff, (generation)(threshold)(finalizers_diff))
JX_REFLECT(korvo::chain::proposer_policy_diff, (version)(proposal_time)(producer_auth_diff))
JX_REFLECT(korvo::chain::finality_extension, (qc_claim)(new_finalizer_policy_diff)(new_proposer_policy_diff))

namespace jx {
// The two list changes are named after their chain aliases in stored-form messages.
template <>
struct get_typename<korvo::chain::finalizers_diff_t> {
   static const char* name() { return "korvo::chain::finalizers_diff_t"; }
};
template <>
struct get_typename<korvo::chain::producer_auth_diff_t> {
   static const char* name() { return "korvo::chain::producer_auth_diff_t"; }
};
}  // namespace jx

namespace jx::raw {
/// Decodes the data of a header extension entry: one extension from the start of the bytes
/// (anything after it is ignored); a failure carries the type's message from the record
/// reader and once more from this whole-buffer read.
template <>
korvo::chain::finality_extension unpack<korvo::chain::finality_extension>(const std::vector<char>& bytes);
}  // namespace jx::raw
