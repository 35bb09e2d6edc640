#pragma once
// What startup needs of two later parts of the chain library, as small interfaces the
// controller holds by pointer:
// - block application re-executes each block replayed from the block log (and checks the
//   rules its kind of block must follow);
// - snapshot loading fills the state database from a snapshot.
// The controller holds the implementations below, which forward to the implementation
// object's own block validation, invariant checks, acceptance and read_from_snapshot. Tests
// install their own of both.

#include <korvo/chain/block.hpp>
#include <korvo/chain/block_handle.hpp>
#include <korvo/chain/block_header_state_legacy.hpp>
#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/controller.hpp>
#include <korvo/chain/qc.hpp>

#include <jx/crypto/sha256.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace korvo::chain {

class controller_impl;
class snapshot_reader;

class block_application {
 public:
   using status_t = controller::apply_blocks_result_t::status_t;
   virtual ~block_application() = default;

   /// Re-executes the block on the state database in a new pending block and commits it as
   /// the chain head: `complete` when applied, `paused` at the configured pause block,
   /// `incomplete` when shutdown was asked or the block lies beyond terminate-at-block.
   virtual status_t apply_block(controller_impl& control, const block_handle& bsp, controller::block_status s,
                                const controller::trx_metadata_lookup& trx_lookup) = 0;
   virtual void verify_legacy_block_invariants(controller_impl& control, const signed_block_ptr& b,
                                               const block_header_state_legacy& prev) = 0;
   virtual void verify_transition_block_invariants(controller_impl& control, const signed_block_ptr& b,
                                                   const block_header_state_legacy& prev) = 0;
   virtual std::optional<qc_t> verify_basic_proper_block_invariants(controller_impl& control,
                                                                     const block_id_type& id,
                                                                     const signed_block_ptr& b,
                                                                     const block_state& prev) = 0;

   // Received blocks. Until block application is linked in these refuse with
   // unsupported_feature naming the block; they never report a block as accepted or applied.

   /// Makes the block state of the received block `b` on top of `prev` (the same kind) and
   /// adds it to the fork database of that kind: the fork database's answer and the state.
   virtual controller::accepted_block_result create_block_state(controller_impl& control, const block_id_type& id,
                                                                const signed_block_ptr& b, const block_handle& prev);
   /// Applies the blocks of the fork database ahead of the chain head, switching forks when
   /// the fork database's head is on another branch.
   virtual controller::apply_blocks_result_t apply_blocks(controller_impl& control,
                                                          const controller::forked_trx_callback& cb,
                                                          const controller::trx_metadata_lookup& trx_lookup);
};

class snapshot_loading {
 public:
   virtual ~snapshot_loading() = default;
   /// Loads the whole state; the block log range bounds the head the snapshot may give.
   /// Returns the legacy and tolvane block states of the snapshot's head (either may be null)
   /// and sets the chain head and the snapshot head block number.
   virtual std::pair<block_state_legacy_ptr, block_state_ptr> read_from_snapshot(
       controller_impl& control, const std::shared_ptr<snapshot_reader>& snapshot, uint32_t blog_start,
       uint32_t blog_end) = 0;
};

/// The controller's own block validation, invariant checks and acceptance of received blocks.
block_application& controller_block_application();
/// Forwards to controller_impl::read_from_snapshot.
snapshot_loading& controller_snapshot_loading();

}  // namespace korvo::chain
