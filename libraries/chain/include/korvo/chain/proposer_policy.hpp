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
struct codec<korvo::chain::proposer_policy_ptr> {
   template <typename Stream>
   static void pack(Stream& s, const korvo::chain::proposer_policy_ptr& p) {
      const char b = p ? 1 : 0;
      detail::write_bytes(s, &b, 1);
      if (p) raw::pack(s, *p);
   }

   template <typename Stream>
   static void unpack(Stream& s, korvo::chain::proposer_policy_ptr& p) {
      try {
         uint8_t b = 0;
         raw::unpack(s, b);
         if ((b & ~1) != 0) detail::throw_assert("(b & ~1) == 0", "unpack", __LINE__);
         if (b == 0) {
            p.reset();
            return;
         }
         auto fresh = std::make_shared<korvo::chain::proposer_policy>();
         raw::unpack(s, *fresh);
         p = std::move(fresh);
      } catch (...) {
         korvo::chain::detail::rethrow_unpack_shared_ptr("korvo::chain::proposer_policy", __LINE__);
      }
   }
};

}  // namespace jx::raw
