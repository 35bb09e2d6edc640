#pragma once
// A block state seen by the local finalizers.

#include <korvo/chain/block_state.hpp>
#include <korvo/chain/finalizer/vote_block_view.hpp>

namespace korvo::chain {

class block_state_vote_view final : public vote_block_view {
 public:
   /// The state must outlive the view.
   explicit block_state_vote_view(const block_state& bs)
       : _bs(bs), _pending(bs.pending_finalizer_policy ? bs.pending_finalizer_policy->second : nullptr) {}

   const block_id_type& id() const override { return _bs.block_id; }
   block_timestamp_type timestamp() const override { return _bs.header.timestamp; }
   uint32_t block_num() const override { return _bs.block_num(); }
   const jx::sha256& strong_digest() const override { return _bs.strong_digest; }
   const finality_core& core() const override { return _bs.core; }
   const finalizer_policy_ptr& active_finalizer_policy() const override { return _bs.active_finalizer_policy; }
   const finalizer_policy_ptr& pending_finalizer_policy() const override { return _pending; }

 private:
   const block_state& _bs;
   finalizer_policy_ptr _pending;
};

}  // namespace korvo::chain
