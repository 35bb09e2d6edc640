#pragma once
// The proofs a damaged block log's mend stands on, read a piece at a time: whether an entry
// holds a whole block chained to the one before it, where whole entries end below damage, and
// how far a run of whole chained entries reaches down.

#include "block_log_reading.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace korvo::chain::damaged_log {

/// The number of the block at `start` when it can follow the first block in the bytes before
/// it: every entry before it takes at least the smallest entry's room.
std::optional<uint32_t> number_with_room(const log_bytes& log, uint64_t start, uint64_t begin, uint32_t first_block);

/// Where the entry before the one at `cur` starts, when the 8 bytes before `cur` can give it:
/// inside the entry area, with room for an entry.
std::optional<uint64_t> start_before(const log_bytes& log, uint64_t cur, uint64_t begin);

/// Whether the entry at `at` begins with a header whose id is `id`: a block's id is its header's.
/// Only the header's bytes are read, a piece at a time, however far `end` lies.
bool header_with_id_at(const log_bytes& log, uint64_t at, uint64_t end, const block_id_type& id,
                       std::optional<read_block>* found = nullptr);

/// Where the header of the block that `b` follows (see follows) begins, where the 8 bytes before
/// `start` were damaged or name another entry: it is looked for down from `start`, through
/// `reach` bytes at most, where its number (its previous id's first 4 bytes) lies. A search longer
/// than a window is made once a run.
std::optional<uint64_t> start_of_block_before(const log_bytes& log, uint64_t start, uint64_t begin,
                                              uint32_t first_block, const read_block& b, uint64_t reach);

/// How far below an entry of `entry_bytes` the header of the block before it is looked for, where
/// the 8 bytes between them alone were damaged: a window where it holds many entries of that
/// size, else as far as any block reaches, so that a rotted start of a large entry is written
/// back, not cut (the same search as block_before_found_below's, made once a run).
uint64_t reach_below(uint64_t entry_bytes);

/// An entry found damaged below a whole one: the block it should hold, and where it ends.
struct damaged_entry {
   uint32_t block;
   uint64_t end;
   bool decodes = true;      ///< its bytes decode as one block (one that is not whole)
   block_id_type named{};    ///< the id of the block it should hold: the previous id the whole block above it names
   std::string reason{};     ///< what is wrong with it, in words
   bool whole = false;       ///< it holds a whole block chained by its id, which breaks the chain's rules
   /// `named` is what a whole block above it names: nothing vouches for the one it holds otherwise.
   bool vouched = true;
   /// The entry below the walk's last whole one, where the walk stopped: whole entries below it
   /// tell damage from a pruned log's released bytes (the damaged entry may be the one above).
   uint32_t walked_block = 0;
   uint64_t walked_to = 0;
   block_id_type walked_named{};  ///< the previous id the walk's last whole block names
   /// The size of the whole entry the walk read last: entries of about that size are what a lost
   /// write damages, so whole ones are looked for below as far as a few of them reach.
   uint64_t walked_bytes = 0;
   damaged_entry walked() const {
      damaged_entry w{walked_block, walked_to, true, walked_named};
      w.walked_bytes = walked_bytes;
      return w;
   }
};

/// A whole entry found by highest_whole_end: where it starts and ends, and its block.
struct found_entry {
   uint64_t start;
   uint64_t end;
   read_block block;
};

/// Whether the 8 bytes before `start` give the start of an entry whose header is that of the block
/// `b` follows: a look at a header, the first of chains_to_block_before's. `h` and `before` tell
/// what was found there.
bool named_by_entry_before(const log_bytes& log, uint64_t start, uint64_t begin, const read_block& b,
                           std::optional<uint64_t>* before = nullptr, std::optional<read_block>* h = nullptr);

/// Whether block `b`, in the entry at `start`, follows the block before it in the log: its
/// `previous` is that block's id. The first entry follows none of the log's blocks, and in a
/// pruned log the entry before may have been released (a hole, zeros, or no block left there):
/// `b` is then the first block kept, proved by its own bytes alone.
bool chains_to_block_before(const log_bytes& log, uint64_t start, uint64_t begin, uint32_t first_block, bool pruned,
                            const read_block& b);

/// Whether the bytes that nothing but the producer's signing proves (see read_block) all lie below
/// `zeros_from`, where the run of zeros that ends the file begins: zeros in their place decode,
/// and an empty block's give its roots too.
bool unreached_by_zeros(const read_block& b, uint64_t zeros_from);

/// The block numbered `num` that the entry [start, end) holds whole (its 8 trailing bytes
/// excluded), where `chained` accepts what lies before it (see chains_to_block_before, which
/// `named_before`, a look at the header before alone, answers first). An entry larger than a
/// window is judged by its header and the one before it first: where the entry before names it,
/// its bytes are read as those of a block in its place; where not, they are decoded a piece at a
/// time, up to where they fail, before any search below it. A smaller one is read first, as its
/// bytes cost less than a look below it.
template <typename NamedBefore, typename Chained>
std::optional<read_block> whole_and_chained(const log_bytes& log, uint64_t start, uint64_t end, uint32_t num,
                                            const NamedBefore& named_before, const Chained& chained) {
   bool named = false;
   const auto b = end - start > window_bytes ? log.whole_block_named_before(start, end, named_before, &named)
                                             : log.whole_block(start, end);
   if (!b || b->num != num || (!named && !chained(*b))) return std::nullopt;
   return b;
}

/// The lowest entry of a run of whole chained entries: where it starts, and its block.
struct run_bottom {
   uint64_t start = 0;
   read_block block;
   uint64_t end = 0;  ///< where its entry ends
};

/// The entries of a pruned log that still hold their blocks, counted back from the whole entry
/// of block `last` in [start, end): each entry before is counted while it holds, exactly, the
/// block whose id the block after it names as its previous. Released bytes (a hole, or the zeros
/// a copy that does not keep holes writes there) hold no such block, whatever number their last
/// bytes still give; where the holes end proves nothing, as a copy moves or removes them.
/// `bottom` tells the lowest entry counted.
uint32_t retained_entries(const log_bytes& log, uint64_t start, uint64_t end, uint64_t begin, uint32_t first_block,
                          uint32_t last, run_bottom* bottom = nullptr);

/// How many entries below the last whole one are proved with it: a crash that lost sectors of
/// the appends the node had not synced (a disk writes them in any order) reaches that far back.
/// Those are counted in appends, whatever their size, so the proof reads as many entries of any
/// size: a bounded constant of them (16 MB of 1 MB entries).
constexpr uint32_t proved_entries = 16;

/// The unit a lost write takes: every entry that shares one with a proved entry's start is proved too.
constexpr uint64_t page_bytes = 4096;

/// Whether zeros may have taken part of the previous id of the entry at `at`, whose bytes run to
/// `end`: the end cuts it, or the zeros a cut or a lost page leaves run from inside it to the end
/// (or up to the 8 bytes that give the entry's start, and a pruned log's count after them), or a
/// lost sector's zeros, a whole sector of them, have an edge inside it, or it is zeros alone (the
/// first block's previous, which no later entry names). Such an id tells nothing of the block
/// before it. Zeros that end short of those are the id's own bytes, as an idle chain's ids and
/// the empty root after them hold.
bool previous_id_zeroed(const log_bytes& log, uint64_t at, uint64_t end);

/// Block `b`, whole in the entry at `b_start`, bears the number of the block that `later` names
/// as its previous but not its id: what is wrong with `b`, in words. Its own previous id where it
/// is not the id of the block before it; else its id, which `later` does not name. Only the chain
/// after a block vouches for it: where the block after `later` names `later`'s id, `later` is
/// whole, its previous id included, and `b` is the damaged one; where nothing after `later`
/// vouches for it, neither is proved, and `b`, with every block after it, is cut.
std::string unchained_words(const log_bytes& log, const read_block& b, uint64_t b_start, const read_block& later,
                            uint64_t begin);

/// Whether the previous id `named` is the id `id` with a few bits rotted: ids of other blocks
/// differ in about half their bits, so one this near names that block, and the id that holds it is
/// what rotted, not the block it names.
bool names_it_rotted(const block_id_type& named, const block_id_type& id);

/// Walks down from block `top`, whose entry is [start, start + top_bytes): the entries before it,
/// up to `most` of them, each hold exactly the block that the one after it follows (see follows),
/// `proved_entries` of them whatever their size, and every one that shares a page with the top
/// one's start.
/// The highest entry that does not, when one does not, with what is wrong with it (a block whose
/// time does not go forward, or that names no producer, is itself the damaged one). With
/// `past_rotted_trailers`, an entry whose 8 trailing bytes alone are damaged is found by its header
/// below and taken whole; `rotted`, when given, collects those trailers, from the highest down.
std::optional<damaged_entry> damage_below(const log_bytes& log, read_block top, uint64_t start, uint64_t top_bytes,
                                          uint64_t begin, uint32_t first_block, uint32_t most,
                                          bool past_rotted_trailers,
                                          std::vector<damaged_trailer>* rotted = nullptr);

/// The highest place at or below `from`, and at or above `lowest` plus the smallest entry, at
/// which a whole entry ends (see whole_entry_ending_at; with `alone`, an entry that holds its
/// whole block whichever block lies before it, see entry_whole_alone). Every candidate is read
/// from a window of the bytes below `from`; a candidate's entry is checked whole.
std::optional<found_entry> highest_whole_end(const log_bytes& log, uint64_t from, uint64_t lowest, uint64_t begin,
                                             uint32_t first_block, bool pruned, bool alone = false);

/// Whether the headers under the whole entry `w` each name the one before them as their previous,
/// down to the log's first entry, which holds its first block. Only their headers are read: the
/// bytes a release punched hold none.
bool headers_reach_first_entry(const log_bytes& log, const found_entry& w, uint64_t begin, uint32_t first_block);

/// Whether the bytes above the whole entry `w` of a pruned log, up to `end`, begin with the zeros of
/// a release from the log's first unit on (see left_by_release): `w` is one of the first entries
/// that a release leaves whole, no block the log keeps.
bool released_above(const log_bytes& log, const found_entry& w, uint64_t end, uint64_t begin, uint32_t first_block);

/// The highest whole entry below the damaged entry `d` (see highest_whole_end), which proves it
/// damage; in a pruned log, one found near enough that a crash's damage spans the entries
/// between, and no entry a release left (see left_by_release). In a plain log it is looked for
/// down to the first entry: the search stops at the highest one, so a near one costs the bytes
/// above it alone, and damaged neighbours of any size are searched past. In a pruned log, as far
/// as a few entries of the size above `d` reach, whatever their size: below them the entry is
/// the first released one.
std::optional<found_entry> whole_below_damage(const log_bytes& log, const damaged_entry& d, uint64_t begin,
                                              uint32_t first_block, bool pruned);

/// The lowest of the entries below `below` of a pruned log that each hold a whole block of a
/// number from its first kept block `first_kept` on, told by their own bytes alone (see
/// entry_whole_alone: no chain proves a block that damage lies under and over), looked for down
/// through damage as far as a crash's reaches below `below`: where the bytes of kept blocks that a
/// lowered count releases begin, so that a mend keeps every whole one of them beside the log. Where
/// no count tells the first kept block, `log_first_block` (the log's first block; 0 where it does)
/// tells the entries a release left whole below its zeros (see released_above), no kept ones.
std::optional<found_entry> lowest_whole_kept_below(const log_bytes& log, uint64_t below, uint64_t begin,
                                                   uint32_t first_block, uint32_t first_kept,
                                                   uint32_t log_first_block = 0);

/// The kept entries of a pruned log that a lowered count leaves out below `to`, where the blocks it
/// keeps begin (block `last` the highest of them): `released` reaching down to the lowest whole kept
/// entry below `to` (see lowest_whole_kept_below), so that a mend keeps every whole one beside the
/// log; as given where none lies lower.
std::optional<released_blocks> released_down_to_whole(const log_bytes& log, uint64_t begin, uint32_t first_kept,
                                                      uint64_t to, uint32_t last,
                                                      std::optional<released_blocks> released = std::nullopt,
                                                      uint32_t log_first_block = 0);

/// The entry that ends at `end`, where the start its last 8 bytes give begins one that holds
/// exactly a whole block of a number that can follow the first block in the room before it,
/// whichever block lies before it.
std::optional<found_entry> entry_whole_alone(const log_bytes& log, uint64_t end, uint64_t begin, uint32_t first_block);

}  // namespace korvo::chain::damaged_log
