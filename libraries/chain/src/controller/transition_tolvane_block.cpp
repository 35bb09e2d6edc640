/*
 * Computes the tolvane block state for the tip of a legacy branch without changing the fork
 * database. It gathers root and branch from the replayed blocks if there are some, otherwise from
 * the fork database, turns the first block with the finality extension into the genesis state, and
 * builds each later block on the one before. The result is null when no block carries the
 * extension.
 */
#include <korvo/chain/controller/transition_tolvane_block.hpp>

#include <korvo/chain/exceptions.hpp>

#include <algorithm>

namespace korvo::chain {

namespace {
constexpr uint16_t finality_extension_id = 2;

bool carries_finality_extension(const block_state_legacy& state) {
   return state.header.contains_header_extension(finality_extension_id);
}
}  // namespace

block_state_ptr get_transition_tolvane_block(const fork_database& fork_db,
                                             const std::vector<block_state_legacy_ptr>& replay_transition_blocks,
                                             const block_state_legacy_ptr& head, const protocol_feature_set& pfs) {
   block_state_legacy_ptr root;
   std::vector<block_state_legacy_ptr> branch;  // newest first
   if (!replay_transition_blocks.empty()) {
      root = replay_transition_blocks.front();
      // Leaves out the front element, which is the root: replayed blocks 10, 11, 12 give root 10
      // and branch 12, 11.
      branch.assign(replay_transition_blocks.rbegin(), replay_transition_blocks.rend() - 1);
   } else {
      fork_db.apply_legacy<void>([&](const fork_database_legacy_t& legacy) {
         root = legacy.root();
         if (root && head) branch = legacy.fetch_branch(head->id, UINT32_MAX);
      });
   }
   if (!root) {
      try {
         JX_THROW_EXCEPTION(fork_database_exception, "legacy fork datbabase root not set");
      }
      JX_RETHROW_EXCEPTIONS(error, "", )
   }

   // Oldest first from here on.
   std::reverse(branch.begin(), branch.end());
   block_state_legacy_ptr genesis;
   auto next = branch.begin();
   if (carries_finality_extension(*root)) {
      genesis = root;
   } else {
      next = std::find_if(branch.begin(), branch.end(),
                          [](const block_state_legacy_ptr& s) { return carries_finality_extension(*s); });
      if (next == branch.end()) return {};
      // Steps past the genesis block so that the loop below does not convert it again. If 12 is
      // the first of 11, 12, 13 with the extension, 12 becomes genesis and only 13 is built on it.
      genesis = *next++;
   }

   block_state_ptr prev = block_state::create_if_genesis_block(*genesis);
   for (; next != branch.end(); ++next) {
      const block_state_legacy& legacy = **next;
      prev = block_state::create_transition_block(*prev, legacy.block, pfs, validator_t{}, true,
                                                  legacy.action_mroot_tolvane);
   }
   return prev;
}

}  // namespace korvo::chain
