#pragma once
// Test helper: a controller started from a genesis state whose protocol feature set knows the
// builtin features a test names, ready to build blocks on its chain head. The pending block
// is dropped (undoing its changes) before the controller goes, so teardown needs no abort.

#include "controller/controller_node.hpp"
#include "support/tolvane_chain_fixture.hpp"

#include <korvo/chain/builtin_protocol_feature.hpp>
#include <korvo/chain/protocol_feature_set.hpp>

#include <memory>
#include <vector>

namespace controller_test {

using namespace korvo::chain;

/// Recognizes the default form of builtin `c` and of everything it depends on.
inline jx::sha256 recognize(protocol_feature_set& pfs, builtin_protocol_feature_t c) {
   if (const auto known = pfs.get_builtin_digest(c)) return *known;
   const auto f = protocol_feature_set::make_default_builtin_protocol_feature(
       c, [&](builtin_protocol_feature_t dependency) { return recognize(pfs, dependency); });
   return pfs.add_feature(f).feature_digest;
}

/// Makes the completed pending block the chain head and keeps its state changes, as a commit
/// does for a block nobody else needs to hear about (no signals, no fork database).
inline block_handle adopt_completed_block(controller_impl& impl) {
   auto& completed = std::get<completed_block>(impl.pending->block_stage);
   block_handle head = completed.bsp;
   impl.pending->db_session.push();
   impl.chain_head = head;
   impl.pending.reset();
   return head;
}

/// Produces the next legacy block with a first finalizer policy (one finalizer, "f1") and
/// switches to its tolvane state: the new chain head and the root of the tolvane fork database.
inline block_state_ptr switch_to_tolvane(controller& ctl) {
   ctl.start_block(ctl.head_block_timestamp().next(), 0, {}, controller::block_status::incomplete);
   auto& bb = std::get<building_block>(ctl.impl().pending->block_stage).common();
   bb.proposed_finalizer_policy_block_num = ctl.pending_block_num();
   bb.proposed_finalizer_policy = *tolvane_test::finalizer_policy_of(1, {"f1"});
   ctl.assemble_and_complete_block(tolvane_test::signer_of({"producer"}));
   const auto legacy = std::get<block_state_legacy_ptr>(adopt_completed_block(ctl.impl()).internal());
   auto genesis = block_state::create_if_genesis_block(*legacy);
   ctl.impl().chain_head = block_handle(genesis);
   ctl.impl().fork_db.set_in_use(fork_database::in_use_t::tolvane);
   ctl.impl().fork_db.apply_tolvane<void>([&](auto& forkdb) { forkdb.reset_root(genesis); });
   return genesis;
}

struct producing_node {
   jx::temp_directory dir;
   controller::config cfg = config_in(dir.path());
   genesis_state gs = test_genesis();
   host h;
   std::unique_ptr<controller> ctl;
   std::map<builtin_protocol_feature_t, digest_type> digests;

   explicit producing_node(const std::vector<builtin_protocol_feature_t>& known = {}) {
      protocol_feature_set pfs;
      for (auto c : known) digests[c] = recognize(pfs, c);
      // dependencies recognized on the way have digests too
      for (const auto& [codename, row] : builtin_protocol_feature_codenames)
         if (auto d = pfs.get_builtin_digest(codename)) digests[codename] = *d;
      ctl = std::make_unique<controller>(cfg, std::move(pfs), gs.compute_chain_id());
      ctl->add_indices();
      ctl->startup(h.shutdown(), h.check(), gs);
   }
   ~producing_node() {
      if (ctl) impl().pending.reset();
   }
   producing_node(const producing_node&) = delete;
   producing_node& operator=(const producing_node&) = delete;

   controller_impl& impl() { return ctl->impl(); }
   block_state_legacy_ptr legacy_head() { return std::get<block_state_legacy_ptr>(impl().chain_head.internal()); }

   /// A legacy pending block on the head without anything run in it (what a start leaves before
   /// its features, onblock and the rest).
   building_block::building_block_legacy& open_legacy_block() {
      const auto head = legacy_head();
      impl().pending.emplace(maybe_session(impl().db), *head, head->header.timestamp.next(), 0,
                             std::vector<digest_type>{});
      impl().pending->block_status = controller::block_status::incomplete;
      return std::get<building_block::building_block_legacy>(std::get<building_block>(impl().pending->block_stage).v);
   }

   block_handle adopt_completed_block() { return controller_test::adopt_completed_block(impl()); }

   /// Starts, assembles and completes an empty block one slot after the head and adopts it.
   block_handle produce_empty_block() {
      ctl->start_block(ctl->head_block_timestamp().next(), 0, {}, controller::block_status::incomplete);
      ctl->assemble_and_complete_block(tolvane_test::signer_of({"producer"}));
      return adopt_completed_block();
   }

   /// Activates builtin `c` as of block `block_num` in the feature manager (not in the state).
   void activate(builtin_protocol_feature_t c, uint32_t block_num) {
      impl().feature_manager.activate_feature(digests.at(c), block_num);
   }
};

}  // namespace controller_test
