#pragma once
// What a local finalizer reads of the block it decides on: its id, time, number, the digest
// it signs, its finality core and its finalizer policies. The block state of the chain is
// one source (block_state_vote_view.hpp); tests supply plain values.

#include <korvo/chain/block_header.hpp>
#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/finality_core.hpp>
#include <korvo/chain/finalizer_policy.hpp>

#include <jx/crypto/sha256.hpp>

#include <cstdint>

namespace korvo::chain {

class vote_block_view {
 public:
   virtual ~vote_block_view() = default;

   virtual const block_id_type& id() const = 0;
   virtual block_timestamp_type timestamp() const = 0;
   virtual uint32_t block_num() const = 0;
   /// What a strong vote signs; a weak vote signs it followed by "WEAK".
   virtual const jx::sha256& strong_digest() const = 0;
   virtual const finality_core& core() const = 0;
   /// Never null.
   virtual const finalizer_policy_ptr& active_finalizer_policy() const = 0;
   /// Null when the block has no pending policy.
   virtual const finalizer_policy_ptr& pending_finalizer_policy() const = 0;
};

/// The block's reference: id, time, strong digest and the generations of its active and
/// pending (0 when none) policies.
inline block_ref make_block_ref(const vote_block_view& b) {
   const auto& pending = b.pending_finalizer_policy();
   return block_ref{b.id(), b.timestamp(), b.strong_digest(), b.active_finalizer_policy()->generation,
                    pending ? pending->generation : 0};
}

}  // namespace korvo::chain
