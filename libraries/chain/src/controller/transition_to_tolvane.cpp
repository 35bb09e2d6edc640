// The hand-over from legacy to tolvane finality. Once the legacy block that makes the first
// block with the finality extension irreversible (the critical block) is reached, the legacy
// root becomes the tolvane root, the reversible legacy blocks are rebuilt as tolvane block
// states, the fork database serves both kinds, the chain head moves to the tolvane side and
// the local finalizers get their starting safety record.

#include "controller_impl.hpp"

#include <korvo/chain/finalizer/finalizer.hpp>

#include <jx/log/logger.hpp>

#include <algorithm>
#include <variant>

namespace korvo::chain {

// Starts the switch when the block under test is the critical one. That block is the chain head,
// except in irreversible mode, where the fork database head is used, falling back to the root when
// there is no other block.
void controller_impl::transition_to_tolvane_if_needed() {
   block_handle reference = chain_head;
   if (read_mode == controller::db_read_mode::irreversible) {
      reference = fork_db.apply<block_handle>(
          [](const auto& forkdb) { return block_handle(forkdb.head(include_root_t::yes)); });
   }
   // A handle that already holds a tolvane state gives a null pointer here, so calls after the
   // head has moved do nothing.
   const auto* legacy = std::get_if<block_state_legacy_ptr>(&reference.internal());
   if (legacy != nullptr && *legacy && (*legacy)->is_tolvane_critical_block()) transition_to_tolvane();
}

// Root and branch are collected first, because the rebuild needs the legacy blocks after fork_db
// has been switched. A shutdown request leaves everything unchanged.
void controller_impl::transition_to_tolvane() {
   if (check_shutdown && check_shutdown()) return;
   const bool irreversible_mode = read_mode == controller::db_read_mode::irreversible;

   block_state_legacy_ptr legacy_root;
   fork_database_legacy_t::branch_t legacy_branch;  // newest first
   fork_db.apply_legacy<void>([&](const fork_database_legacy_t& forkdb) {
      legacy_root = forkdb.root();
      // With no block beyond the root the branch stays empty, and the root alone is carried over.
      if (const auto head = forkdb.head(include_root_t::no)) legacy_branch = forkdb.fetch_branch(head->id, UINT32_MAX);
   });
   if (!legacy_root)
      JX_THROW_EXCEPTION(fork_database_exception, "switch to tolvane without a legacy fork database root", );

   // In irreversible mode the switch is put off until the root has a tolvane genesis block number;
   // until then nothing has been altered.
   if (irreversible_mode && !legacy_root->tolvane_genesis_block_num()) return;

   JX_ILOG("Transitioning to tolvane, IF Genesis Block ${gb}, IF Critical Block ${cb}",
           ("gb", legacy_root->block_num)("cb", chain_head.block_num()));

   const protocol_feature_set& pfs = feature_manager.get_protocol_feature_set();
   // Accepts everything, so rebuilding these blocks does not repeat the protocol feature check.
   const validator_t no_feature_check = [](block_timestamp_type, const boost::container::flat_set<digest_type>&,
                                           const std::vector<digest_type>&) {};

   // A transition state already made for the root is used as it is. One made for a different block
   // serves as the parent for building the root's state, and only without either does the root
   // become a genesis block.
   if (chain_head_transition_block && chain_head_transition_block->block_id == legacy_root->id) {
      fork_db.switch_from_legacy(chain_head_transition_block);
   } else if (chain_head_transition_block) {
      fork_db.switch_from_legacy(block_state::create_transition_block(*chain_head_transition_block,
                                                                      legacy_root->block, pfs, no_feature_check, true,
                                                                      legacy_root->action_mroot_tolvane));
   } else {
      fork_db.switch_from_legacy(block_state::create_if_genesis_block(*legacy_root));
   }

   const auto in_use = fork_db.get_in_use();
   if (in_use == fork_database::in_use_t::tolvane || in_use == fork_database::in_use_t::both) {
      uint32_t last_copied = 0;
      fork_db.apply_tolvane<void>([&](fork_database_if_t& forkdb) {
         block_state_ptr prev = forkdb.root();
         // Walks oldest first, since each state is built on its parent. With root 10, branch 13,
         // 12, 11 and block 12 not validated, only 11 is converted outside irreversible mode; the
         // head becomes 11 and the log names 12 as the first proper block.
         for (auto it = legacy_branch.rbegin(); it != legacy_branch.rend(); ++it) {
            const block_state_legacy& legacy = **it;
            // Stops instead of skipping, as later blocks would lack their parent. Irreversible
            // mode converts unvalidated blocks too.
            if (!irreversible_mode && !legacy.validated.load()) break;
            block_state_ptr next = block_state::create_transition_block(*prev, legacy.block, pfs, no_feature_check,
                                                                        true, legacy.action_mroot_tolvane);
            if (legacy.action_mroot_tolvane && !next->valid)
               next->valid = prev->new_valid(*next, *legacy.action_mroot_tolvane, next->strong_digest);
            if (legacy.validated.load()) next->validated.store(true);
            forkdb.add(next, ignore_duplicate_t::yes);
            prev = std::move(next);
         }
         // An empty branch makes the root the new head. In irreversible mode chain_head is left
         // alone.
         if (!irreversible_mode) chain_head = block_handle(prev);
         last_copied = prev->block_num();
      });
      JX_ILOG("Transition to instant finality happening after block ${b}, First IF Proper Block ${pb}",
              ("b", last_copied)("pb", last_copied + 1));
   }

   block_ref head_ref;
   // If the chain head is still a legacy state, head_ref keeps its default value.
   if (const auto* head = std::get_if<block_state_ptr>(&chain_head.internal())) head_ref = (*head)->make_block_ref();
   node_finalizers.set_default_safety_information(
       finalizer_safety_information{.last_vote = head_ref, .lock = head_ref, .branch_switch_time = {}});
}

}  // namespace korvo::chain
