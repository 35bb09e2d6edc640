#pragma once
// The proposer set of the newer consensus mode: the producer authority schedule and the
// block time at which it was proposed. Shared by pointer between block states and never
// changed once made.
//
// Packed: proposal slot (4 bytes), then the schedule (version, counted producers); held by
// pointer: a presence byte first. Dynamic form: {"proposal_time": time text,
// "proposer_schedule": {"version": n, "producers": [...]}}.

#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/producer_schedule.hpp>
#include <korvo/chain/shared_ptr_codec.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <memory>

namespace korvo::chain {

struct proposer_policy {
   block_timestamp_type proposal_time;
   producer_authority_schedule proposer_schedule;

   friend bool operator==(const proposer_policy&, const proposer_policy&) = default;
};

using proposer_policy_ptr = std::shared_ptr<proposer_policy>;

/// As for finalizer policies: the held policy is never written into.
void from_variant(const jx::variant& v, proposer_policy_ptr& p);

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::proposer_policy, (proposal_time)(proposer_schedule))

namespace jx {
using korvo::chain::from_variant;
}  // namespace jx

namespace jx::raw {

template <>
struct codec<korvo::chain::proposer_policy_ptr>
    : korvo::chain::fresh_shared_codec<korvo::chain::proposer_policy> {};

}  // namespace jx::raw
