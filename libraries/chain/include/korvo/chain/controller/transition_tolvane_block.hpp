#pragma once
// The newer-mode block state that stands for a legacy head whose block already carries the
// finality extension: rebuilt on demand from the legacy chain, from the first block carrying
// the extension (the genesis of the newer mode) up to the head. Nothing is changed: the
// states built here are added nowhere.

#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/fork_database.hpp>
#include <korvo/chain/protocol_feature_set.hpp>

#include <memory>
#include <vector>

namespace korvo::chain {

/// The legacy chain is `replay_transition_blocks` when it is not empty (its first element the
/// root, the rest the branch; `head` is then not consulted), else the legacy fork database's
/// root and the branch of `head`. Returns null when no block of that chain carries the
/// finality extension. Throws fork_database_exception "legacy fork datbabase root not set"
/// when there is no legacy root.
block_state_ptr get_transition_tolvane_block(const fork_database& fork_db,
                                             const std::vector<block_state_legacy_ptr>& replay_transition_blocks,
                                             const block_state_legacy_ptr& head, const protocol_feature_set& pfs);

}  // namespace korvo::chain
