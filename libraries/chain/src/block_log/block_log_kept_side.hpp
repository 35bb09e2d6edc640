#pragma once
// Which side of damage a pruned log's mend keeps in the log, and the proof of the blocks it keeps.

#include "block_log_damage_proofs.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace korvo::chain::damaged_log {

/// The one choice of side a pruned log's mend makes, where the block `damaged` breaks the chain
/// from its last whole block `last` down (none below `first_kept` is kept), with `whole_below`
/// whole chained blocks below the damage that the log can keep: the first block of the side above
/// where that side stays in the log, its count lowered to it. The side with more whole blocks
/// stays, the other is kept beside the log. On a tie the side below stays: a node fetches the
/// blocks above its head again, but never takes back released ones below it. One block alone above
/// is vouched for by nothing after it: the side below is kept then.
std::optional<uint32_t> kept_above_from(uint32_t damaged, uint32_t first_kept, uint32_t last, uint32_t whole_below);

/// The highest block from `from` up to the log's last, `last` in the entry [last_start, last_end),
/// whose entry holds no whole block chained to the one after it, with where the entry of the block
/// after it starts: the proof of a side above damage before a mend keeps it. Each entry is read once.
std::optional<std::pair<uint32_t, uint64_t>> unproved_above(const log_bytes& log, uint64_t begin, read_block last,
                                                            uint64_t last_start, uint32_t from);

/// The first block of the side above the damage `d` that a pruned log's mend keeps, from the whole
/// entry `newest` down, where that side holds more whole blocks than the `whole_below` below it
/// (see kept_above_from), each block of it proved by its bytes. A block found not whole there is
/// damage too: `d` becomes it, and the side is chosen again between the damages.
std::optional<uint32_t> side_above(const log_bytes& log, uint64_t begin, const found_entry& newest, damaged_entry& d,
                                   uint32_t first_kept, uint32_t whole_below);

/// The whole chain a pruned log may keep below damage: its highest block, where that block's entry
/// ends, and where the entry of its lowest block begins.
struct chain_below {
   uint32_t top;
   uint64_t top_end;
   uint64_t bottom_start;
};

/// Where a pruned log's kept entries break at the entry that ends at `cur` (below block `above`,
/// which names `named` as its previous), the whole chained entries down to its first kept block
/// `from` below the lowest break. None where none lies there.
std::optional<chain_below> whole_chain_below_break(const log_bytes& log, uint64_t begin, uint32_t from,
                                                   uint32_t above, uint64_t cur, const block_id_type& named);

/// Whether the header of the entry [start, end) has the id `id` once its previous id is `previous`.
bool id_with_previous(const log_bytes& log, uint64_t start, uint64_t end, const block_id_type& previous,
                      const block_id_type& id);

}  // namespace korvo::chain::damaged_log
