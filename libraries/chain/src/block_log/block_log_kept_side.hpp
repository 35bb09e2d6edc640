#pragma once
// Which side of damage a pruned log's mend keeps in the log, and the proof of the blocks it keeps.

#include "block_log_damage_proofs.hpp"

#include <cstdint>
#include <optional>

namespace korvo::chain::damaged_log {

/// The one choice of side a pruned log's mend makes: the first block of the side above the damage
/// `d` that stays in the log, its count lowered to it, from the whole entry `newest` down. That
/// side stays where it holds two or more blocks and more whole blocks than the `whole_below` below
/// it; on a tie the side below stays, as a node fetches blocks above its head again but never takes
/// back released ones. Each block of the side above is proved by its bytes first: one found not
/// whole is damage too, `d` becomes it, and the side is chosen again between the damages. None
/// where the side below stays.
std::optional<uint32_t> side_above(const log_bytes& log, uint64_t begin, const found_entry& newest, damaged_entry& d,
                                   uint32_t first_kept, uint32_t whole_below);

/// The whole chain a pruned log may keep below damage: its highest block, where that block's entry
/// ends, and where the entry of its lowest block begins.
struct chain_below {
   uint32_t top;
   uint64_t top_end;
   uint64_t bottom_start;
   uint32_t bottom = 0;  ///< its lowest block
};

/// Where a pruned log's kept entries break at the entry that ends at `cur` (below block `above`,
/// which names `named` as its previous), the whole chained entries down to its first kept block
/// `from` below the lowest break. None where none lies there; where the lowest whole chain found
/// there stops above `from` (damage under it too), that chain in `short_of_first` when given.
std::optional<chain_below> whole_chain_below_break(const log_bytes& log, uint64_t begin, uint32_t from,
                                                   uint32_t above, uint64_t cur, const block_id_type& named,
                                                   std::optional<chain_below>* short_of_first = nullptr);

/// Whether the header of the entry [start, end) has the id `id` once its previous id is `previous`.
bool id_with_previous(const log_bytes& log, uint64_t start, uint64_t end, const block_id_type& previous,
                      const block_id_type& id);

}  // namespace korvo::chain::damaged_log
