#pragma once
// Test helper: a controller on one directory that starts from a genesis state and starts again
// from what it left, with a block application fake that makes each replayed block the chain
// head, and a legacy chain of empty blocks signed by the genesis key to fill its block log.

#include "controller/controller_fixture.hpp"
#include "support/tolvane_chain_fixture.hpp"

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/controller/genesis_initialization.hpp>
#include <korvo/chain/exceptions.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace controller_test {

using namespace korvo::chain;
namespace fs = std::filesystem;

inline genesis_state test_genesis() {
   genesis_state gs;
   gs.initial_key = tolvane_test::key("producer").get_public_key();
   return gs;
}

/// The block states of blocks 2 to `last` of the legacy chain of `gs`, produced and signed by
/// its key, empty.
inline std::vector<block_state_legacy_ptr> legacy_states(const genesis_state& gs, uint32_t last) {
   std::vector<block_state_legacy_ptr> out;
   block_state_legacy_ptr prev = make_genesis_block_state(gs);
   protocol_feature_set pfs;
   for (uint32_t n = 2; n <= last; ++n) {
      building_block bb(*prev, prev->header.timestamp.next(), 0, {});
      auto& legacy = std::get<building_block::building_block_legacy>(bb.v);
      const auto header = legacy.pending_block_header_state.make_block_header(
          jx::sha256(), jx::sha256(), std::nullopt, std::nullopt, {}, pfs);
      assembled_block ab{assembled_block::assembled_block_legacy{header.calculate_id(),
                                                                 std::move(legacy.pending_block_header_state),
                                                                 {},
                                                                 std::make_unique<signed_block>(header),
                                                                 std::nullopt,
                                                                 std::nullopt}};
      auto done = ab.complete_block(pfs, tolvane_test::accept_all(), tolvane_test::signer_of({"producer"}));
      prev = std::get<block_state_legacy_ptr>(done.bsp.internal());
      out.push_back(prev);
   }
   return out;
}

/// The blocks of legacy_states.
inline std::vector<signed_block_ptr> legacy_blocks(const genesis_state& gs, uint32_t last) {
   std::vector<signed_block_ptr> out;
   for (const auto& s : legacy_states(gs, last)) out.push_back(s->block);
   return out;
}

/// Applies a block by making it the chain head (with an undo session when sessions are not
/// skipped), as block application does for a block without transactions. Pauses when the
/// chain head is at the pause block; fails at `fail_at`.
struct head_moving_application : block_application {
   uint32_t fail_at = 0;
   std::vector<uint32_t> applied;
   int legacy_checks = 0;

   status_t apply_block(controller_impl& c, const block_handle& b, controller::block_status s,
                        const controller::trx_metadata_lookup&) override {
      if (b.block_num() == fail_at)
         JX_THROW_EXCEPTION(block_validate_exception, "block ${n} refused by the test", ("n", b.block_num()));
      if (c.chain_head.block_num() == c.pause_at_block_num) return status_t::paused;
      maybe_session session = c.self.skip_db_sessions(s) ? maybe_session() : maybe_session(c.db);
      c.chain_head = b;
      session.push();
      applied.push_back(b.block_num());
      return status_t::complete;
   }
   void verify_legacy_block_invariants(controller_impl&, const signed_block_ptr&,
                                       const block_header_state_legacy&) override {
      ++legacy_checks;
   }
   void verify_transition_block_invariants(controller_impl&, const signed_block_ptr&,
                                           const block_header_state_legacy&) override {}
   std::optional<qc_t> verify_basic_proper_block_invariants(controller_impl&, const block_id_type&,
                                                             const signed_block_ptr&, const block_state&) override {
      return std::nullopt;
   }
};

struct host {
   int shutdowns = 0;
   bool stop = false;
   std::function<void()> shutdown() {
      return [this] { ++shutdowns; };
   }
   std::function<bool()> check() {
      return [this] { return stop; };
   }
};

/// A controller on one directory, rebuilt at will to start again from what it left.
struct node {
   jx::temp_directory dir;
   brivon_test::held_clock clock;
   controller::config cfg = config_in(dir.path(), clock);
   genesis_state gs = test_genesis();
   head_moving_application application;
   host h;
   std::unique_ptr<controller> ctl;

   controller_impl& impl() { return ctl->impl(); }

   controller& make(const chain_id_type& id) {
      ctl.reset();
      ctl = std::make_unique<controller>(cfg, id);
      ctl->add_indices();
      impl().block_applier = &application;
      return *ctl;
   }
   controller& make() { return make(gs.compute_chain_id()); }
   void start_genesis() { make().startup(h.shutdown(), h.check(), gs); }
   void start_existing() { make().startup(h.shutdown(), h.check()); }
   void stop() { ctl.reset(); }

   fs::path chain_head_file() const { return cfg.state_dir / "chain_head.dat"; }
   fs::path fork_db_file() const { return cfg.blocks_dir / "reversible" / "fork_db.dat"; }

   /// Appends blocks 2..last to the block log left by a genesis start.
   void extend_block_log(uint32_t last) {
      block_log log(cfg.blocks_dir, basic_blocklog_config{});
      for (const auto& b : legacy_blocks(gs, last)) {
         if (b->block_num() <= log.head()->block_num()) continue;
         log.append(b, b->calculate_id());
      }
   }
};

}  // namespace controller_test
