/*
 * Presents a block state through the interface the vote decision reads; it holds only a reference,
 * so each getter reads the state at the time of the call.
 */
#pragma once
// A block state seen by the local finalizers.

#include <korvo/chain/block_state.hpp>
#include <korvo/chain/finalizer/vote_block_view.hpp>

namespace korvo::chain {

class block_state_vote_view final : public vote_block_view {
 public:
   /// The state must outlive the view.
   explicit block_state_vote_view(const block_state& bs) : _bs(bs) {}

   const block_id_type& id() const override { return _bs.block_id; }
   block_timestamp_type timestamp() const override { return _bs.header.timestamp; }
   uint32_t block_num() const override { return _bs.block_num(); }
   const jx::sha256& strong_digest() const override { return _bs.strong_digest; }
   const finality_core& core() const override { return _bs.core; }
   const finalizer_policy_ptr& active_finalizer_policy() const override { return _bs.active_finalizer_policy; }
   const finalizer_policy_ptr& pending_finalizer_policy() const override {
      // The getter returns a reference, so the null answer needs an object that outlives the call;
      // a local or temporary pointer would dangle.
      static const finalizer_policy_ptr none;
      // The pending entry pairs a block number with the policy; only the policy is passed on.
      return _bs.pending_finalizer_policy ? _bs.pending_finalizer_policy->second : none;
   }

 private:
   const block_state& _bs;
};

}  // namespace korvo::chain
