// Whole blocks told from damage in a block log read a piece at a time.

#include "block_log_damage_proofs.hpp"
#include "block_log_mend_words.hpp"  // search_bytes

namespace korvo::chain::damaged_log {

std::optional<uint32_t> number_with_room(const log_bytes& log, uint64_t start, uint64_t begin, uint32_t first_block) {
   const uint32_t num = log.block_num(start);
   if (num < first_block || uint64_t(num - first_block) > (start - begin) / smallest_entry) return std::nullopt;
   // The first entry holds the first block, and only it does.
   if ((start == begin) != (num == first_block)) return std::nullopt;
   return num;
}

std::optional<uint64_t> start_before(const log_bytes& log, uint64_t cur, uint64_t begin) {
   if (cur - begin < smallest_entry) return std::nullopt;
   const uint64_t before = log.u64(cur - 8);
   if (before < begin || before > cur || cur - before < smallest_entry)
      return std::nullopt;
   return before;
}

bool header_with_id_at(const log_bytes& log, uint64_t at, uint64_t end, const block_id_type& id,
                       std::optional<read_block>* found) {
   const auto hb = log.header_at(at, end);
   if (!hb) return false;  // no header: these bytes are no block
   if (found) *found = hb;
   return hb->id == id;
}

namespace {

/// Where the header of the block that `b` follows (see follows) begins, where the 8 bytes before
/// `start` were damaged or name another entry: it is looked for down from `start`, through
/// `reach` bytes at most, where its number (its previous id's first 4 bytes) lies.
std::optional<uint64_t> search_block_before(const log_bytes& log, uint64_t start, uint64_t begin,
                                            uint32_t first_block, const read_block& b, uint64_t reach);

}  // namespace

std::optional<uint64_t> start_of_block_before(const log_bytes& log, uint64_t start, uint64_t begin,
                                              uint32_t first_block, const read_block& b, uint64_t reach) {
   // A search longer than a window is made once a run: its answer is kept.
   below_damage_searches* const kept = reach > window_bytes ? log.searches() : nullptr;
   if (kept)
      if (const auto* s = kept->find(start, reach, b.previous)) return s->at;
   const auto at = search_block_before(log, start, begin, first_block, b, reach);
   if (kept) kept->keep({start, reach, b.previous, at});
   return at;
}

namespace {

std::optional<uint64_t> search_block_before(const log_bytes& log, uint64_t start, uint64_t begin,
                                            uint32_t first_block, const read_block& b, uint64_t reach) {
   if (start - begin < smallest_entry || b.num < 2 || b.num - 1 < first_block) return std::nullopt;
   std::optional<read_block> h;
   // The first block's entry is the log's first.
   if (b.num - 1 == first_block) {
      if (header_with_id_at(log, begin, start - 8, b.previous, &h) && follows(b, *h)) return begin;
      return std::nullopt;
   }
   const uint32_t prev = b.num - 2;
   const unsigned char want[4] = {static_cast<unsigned char>(prev >> 24), static_cast<unsigned char>(prev >> 16),
                                  static_cast<unsigned char>(prev >> 8), static_cast<unsigned char>(prev)};
   const uint64_t lowest = start - begin > reach ? start - reach : begin;
   // Windows growing from first_window_bytes to a sixteenth of the reach (a window at most), each
   // read over whole, never zeroed first: a header just below costs a small read, and a search
   // through its whole reach (the header was lost) the bytes it reads, in few calls, with no
   // buffer much larger than a page run of its own.
   const uint64_t largest = std::clamp<uint64_t>(reach / 16, first_window_bytes, window_bytes);
   const auto window = std::make_unique_for_overwrite<unsigned char[]>(
       static_cast<size_t>(std::min<uint64_t>(largest, start - 8 - std::min(lowest, start - 8))));
   uint64_t top = start - 8;
   for (uint64_t span = first_window_bytes; top >= lowest + blknum_offset + 4; span = std::min(largest, 2 * span)) {
      const uint64_t low = std::max(lowest, top > span ? top - span : 0);
      log.read(low, window.get(), static_cast<size_t>(top - low));
      // From the nearest down: an entry of that block starts at `at - blknum_offset`, which may
      // lie below the window (its header is read from the log). Each candidate is found by its
      // number's last byte (memrchr), then its other three bytes.
      const uint64_t lo = std::max(low, lowest + blknum_offset);
      for (uint64_t hi = top - 4; hi >= lo;) {
         const void* last = ::memrchr(window.get() + (lo + 3 - low), want[3], static_cast<size_t>(hi - lo + 1));
         if (last == nullptr) break;
         const uint64_t at = low + static_cast<uint64_t>(static_cast<const unsigned char*>(last) - window.get()) - 3;
         if (std::memcmp(window.get() + (at - low), want, 3) == 0 &&
             header_with_id_at(log, at - blknum_offset, start - 8, b.previous, &h) && follows(b, *h))
            return at - blknum_offset;
         if (at == lo) break;
         hi = at - 1;
      }
      if (low == lowest) break;
      // The next window overlaps by the bytes a candidate's number spans.
      top = low + 4;
   }
   return std::nullopt;
}

}  // namespace

uint64_t reach_below(uint64_t entry_bytes) {
   constexpr uint64_t entries = 64;
   return entry_bytes > window_bytes / entries ? search_bytes : window_bytes;
}

namespace {

/// Whether the header of the block that `b`, in the entry at `start`, follows lies below it in
/// as many bytes as any block takes (see start_of_block_before).
bool block_before_found_below(const log_bytes& log, uint64_t start, uint64_t begin, uint32_t first_block,
                              const read_block& b) {
   return start_of_block_before(log, start, begin, first_block, b, search_bytes).has_value();
}

}  // namespace

namespace {

bool all_zeros(const log_bytes& log, uint64_t at, uint64_t to);

}  // namespace

bool named_by_entry_before(const log_bytes& log, uint64_t start, uint64_t begin, const read_block& b,
                           std::optional<uint64_t>* before, std::optional<read_block>* h) {
   std::optional<read_block> header;
   const auto at = start_before(log, start, begin);
   if (before) *before = at;
   const bool named = at && header_with_id_at(log, *at, start - 8, b.previous, &header) && follows(b, *header);
   if (h) *h = header;
   return named;
}

bool chains_to_block_before(const log_bytes& log, uint64_t start, uint64_t begin, uint32_t first_block, bool pruned,
                            const read_block& b) {
   if (start == begin) return true;
   // Every block before the last is in an unpruned log.
   bool in_log = !pruned;
   std::optional<uint64_t> before;
   std::optional<read_block> h;
   if (named_by_entry_before(log, start, begin, b, &before, &h)) return true;
   if (before) {
      // Released bytes read as zeros decode as a header whose previous id is zero; any other is a
      // block of the log. A release zeros an entry from its front, with the bytes below it: where
      // it stops in the entry's first bytes, the header left decodes, yet that entry was released
      // unless whole entries that no release left lie below it.
      if (h && (h->previous != block_id_type() || h->num + 1 == b.num)) in_log = true;
      // The look below proves entries there with this same check: bounded, as hostile bytes may
      // hold such fronts all the way down.
      thread_local unsigned looks_below = 0;
      if (in_log && pruned && looks_below < 2 && *before - begin >= 8 && all_zeros(log, *before - 8, *before + 1)) {
         ++looks_below;
         struct done {
            ~done() { --looks_below; }
         } leave;
         if (!whole_below_damage(log, damaged_entry{b.num - 1, start, true, b.previous}, begin, first_block, true))
            return true;
      }
   }
   return in_log ? block_before_found_below(log, start, begin, first_block, b) : true;
}

bool unreached_by_zeros(const read_block& b, uint64_t zeros_from) {
   return b.unproved_end <= zeros_from;
}

namespace {

/// Whether a whole entry ends at `end` whose start is stored in its last 8 bytes as `start`:
/// its block decodes to exactly those bytes, and follows the whole block before it (see
/// chains_to_block_before). In a pruned log the entry before may lie in a released hole, so the
/// block alone proves it. The block when it does.
std::optional<read_block> whole_entry_ending_at(const log_bytes& log, uint64_t start, uint64_t end, uint64_t begin,
                                                uint32_t first_block, bool pruned) {
   if (start < begin || start > end || end - start < smallest_entry) return std::nullopt;
   const auto num = number_with_room(log, start, begin, first_block);
   if (!num) return std::nullopt;
   if (start != begin && !pruned) {
      if (start - begin < smallest_entry) return std::nullopt;
      const uint64_t before = log.u64(start - 8);
      if (before < begin || before > start || start - before < smallest_entry) return std::nullopt;
      if (log.block_num(before) + 1 != *num) return std::nullopt;
   }
   return whole_and_chained(
       log, start, end - 8, *num,
       [&](const read_block& h) { return start == begin || named_by_entry_before(log, start, begin, h); },
       [&](const read_block& b) { return chains_to_block_before(log, start, begin, first_block, pruned, b); });
}

}  // namespace

uint32_t retained_entries(const log_bytes& log, uint64_t start, uint64_t end, uint64_t begin, uint32_t first_block,
                          uint32_t last, run_bottom* bottom) {
   auto later = log.whole_block(start, end - 8);
   if (!later || later->num != last) return 0;
   uint32_t count = 1;
   uint64_t cur = start;
   uint64_t cur_end = end;  // where the entry that starts at `cur` ends
   const auto tell_bottom = [&] {
      if (bottom) *bottom = run_bottom{cur, *later, cur_end};
   };
   for (; count <= last - first_block; ++count) {
      const auto whole_at = [&](uint64_t at) -> std::optional<read_block> {
         auto b = log.whole_block(at, cur - 8);
         if (b && follows(*later, *b)) return b;
         return std::nullopt;
      };
      std::optional<uint64_t> before = start_before(log, cur, begin);
      std::optional<read_block> b = before ? whole_at(*before) : std::nullopt;
      if (!b) {
         // The 8 bytes that end it may alone be damaged (a rotted trailer inside the kept range):
         // its header is looked for below, where its number lies, as far as a window reaches.
         before = start_of_block_before(log, cur, begin, first_block, *later, window_bytes);
         if (before) b = whole_at(*before);
      }
      if (!b) break;
      later = b;
      cur_end = cur;
      cur = *before;
   }
   tell_bottom();
   return count;
}

namespace {

/// How far above the whole entries found below a pruned log's damaged entry released bytes may
/// still be told from damage by the chain (see left_by_release).
constexpr uint64_t proof_bytes = uint64_t(64) << 10;

/// How far below a damaged entry of a pruned log whole entries are looked for, at least (three
/// entries of the size above it, where they are larger): where none lies, the entry is the first
/// released one, not damage.
constexpr uint64_t damage_reach = window_bytes;

}  // namespace

bool previous_id_zeroed(const log_bytes& log, uint64_t at, uint64_t end) {
   constexpr uint64_t id_end = blknum_offset + sizeof(block_id_type);
   constexpr uint64_t sector_bytes = 512;
   if (end - at <= id_end) return true;
   const uint64_t id_from = at + blknum_offset;
   if (all_zeros(log, id_from, at + id_end)) return true;
   for (const uint64_t kept : {uint64_t(0), uint64_t(8), uint64_t(12)})
      if (end - at > id_end + kept && log.zeros_from(id_from, end - kept) < at + id_end) return true;
   for (uint64_t edge = id_from / sector_bytes * sector_bytes + sector_bytes; edge < at + id_end; edge += sector_bytes)
      if (all_zeros(log, edge - sector_bytes, edge) || all_zeros(log, edge, std::min(end, edge + sector_bytes)))
         return true;
   return false;
}

namespace {

/// Whether block `b`, in the entry at `b_start`, names as its previous the id of the header of the
/// entry before it.
bool chained_to_header_before(const log_bytes& log, const read_block& b, uint64_t b_start, uint64_t begin) {
   const auto below = start_before(log, b_start, begin);
   std::optional<read_block> h;
   return below && header_with_id_at(log, *below, b_start - 8, b.previous, &h) && h->num + 1 == b.num;
}

}  // namespace

std::string unchained_words(const log_bytes& log, const read_block& b, uint64_t b_start, const read_block& later,
                            uint64_t begin) {
   if (const auto below = start_before(log, b_start, begin)) {
      std::optional<read_block> h;
      header_with_id_at(log, *below, b_start - 8, b.previous, &h);
      if (h && h->num + 1 == b.num && h->id != b.previous)
         return "its previous id " + b.previous.str() + " is not the id " + h->id.str() + " of block " +
                std::to_string(h->num) + " before it, from byte " + std::to_string(*below);
   }
   return "its id " + b.id.str() + " is not the previous id " + later.previous.str() + " that block " +
          std::to_string(later.num) + " after it names";
}

bool names_it_rotted(const block_id_type& named, const block_id_type& id) {
   constexpr int most_rotted_bits = 8;
   int apart = 0;
   for (size_t i = 0; i < sizeof(block_id_type); ++i)
      apart += std::popcount(static_cast<unsigned>(static_cast<unsigned char>(named.data()[i] ^ id.data()[i])));
   return apart <= most_rotted_bits;
}

namespace {

/// Why `later` does not follow `before`, whose id it names as its previous: its time does not go
/// forward, or it names no producer.
std::string unfollowed_words(const read_block& later, const read_block& before) {
   if (later.slot <= before.slot)
      return "its time, slot " + std::to_string(later.slot) + ", is not after that of block " +
             std::to_string(before.num) + " before it, slot " + std::to_string(before.slot) +
             ", as every block's must be";
   return "it names no producer";
}

}  // namespace

std::optional<damaged_entry> damage_below(const log_bytes& log, read_block top, uint64_t start, uint64_t top_bytes,
                                          uint64_t begin, uint32_t first_block, uint32_t most,
                                          bool past_rotted_trailers,
                                          std::vector<damaged_trailer>* rotted) {
   backward_window bytes(log, begin);
   bytes.spacing(top_bytes);
   bytes.expect(std::min(window_bytes, (proved_entries + 1) * top_bytes + 2 * page_bytes));
   const uint64_t page_floor = start / page_bytes * page_bytes;
   uint64_t cur = start;
   uint64_t top_end = start + top_bytes;
   for (uint32_t k = 0; k < most && cur > begin && (cur > page_floor || k < proved_entries); ++k) {
      damaged_entry here{top.num - 1, cur, true, top.previous};
      here.walked_block = top.num - 1;
      here.walked_to = cur;
      here.walked_named = top.previous;
      here.walked_bytes = top_end - cur;
      if (cur - begin < smallest_entry) {
         here.reason = "the log's entries begin at byte " + std::to_string(begin) + ", too near the entry of block " +
                       std::to_string(top.num) + " at byte " + std::to_string(cur) + " for an entry of it";
         return here;
      }
      const uint64_t stored = bytes.u64(cur - 8);
      uint64_t before = stored;
      std::optional<read_block> b;
      std::string why;
      const bool fits =
          stored >= begin && stored <= cur && cur - stored >= smallest_entry;
      if (fits) {
         bytes.spacing(cur - before);
         b = bytes.whole_block(before, cur - 8, &here.decodes, &why);
      }
      if ((!b || !follows(top, *b)) && past_rotted_trailers) {
         if (const auto at = start_of_block_before(log, cur, begin, first_block, top, reach_below(top_end - cur));
             at && *at != stored) {
            // The header that `top` names begins the block's entry: what it holds is told of it.
            bool decodes = true;
            std::string at_why;
            b = log.whole_block(*at, cur - 8, &decodes, &at_why);
            before = *at;
            here.decodes = decodes;
            why = at_why;
            if (b && follows(top, *b) && rotted) rotted->push_back(damaged_trailer{b->num, cur - 8, stored, *at});
         }
      }
      if (!b || !follows(top, *b)) {
         if (!b && !why.empty()) {
            here.reason = why;
         } else if (!b) {
            here.reason = "the 8 bytes that end its entry, at byte " + std::to_string(cur - 8) + ", hold " +
                          std::to_string(stored) + ", where no entry of it starts, and no header of it that block " +
                          std::to_string(top.num) + " follows lies below";
         } else if (b->num + 1 != top.num || b->id != top.previous) {
            // The block below is the damaged one (see unchained_words), unless the one above names
            // no block of its number (the number in its previous id is wrong): that id tells
            // nothing, and the one above is then damaged where the block below is chained to the
            // one before it; so is it where its previous id is the block below's id with a few bits
            // rotted (see names_it_rotted). Where nothing after the one above vouches for it,
            // neither is proved otherwise, and the block below is cut with it.
            const bool above_tells_nothing = b->num + 1 != top.num;
            if ((above_tells_nothing && chained_to_header_before(log, *b, before, begin)) ||
                (!above_tells_nothing && names_it_rotted(top.previous, b->id))) {
               here.block = b->num + 1;
               here.end = top_end;
               here.named = top.id;
               here.vouched = false;
               here.reason = "its previous id " + top.previous.str() + " is not the id " + b->id.str() + " of block " +
                             std::to_string(b->num) + " before it, from byte " + std::to_string(before);
            } else if (b->num + 1 != top.num) {
               here.reason = "its entry, from byte " + std::to_string(before) + ", holds block " + std::to_string(b->num);
            } else {
               here.reason = unchained_words(log, *b, before, top, begin);
            }
         } else {
            // Chained by their ids: the block above is the one that breaks the chain's rules.
            here.block = top.num;
            here.end = top_end;
            here.named = top.id;
            here.decodes = true;
            here.reason = unfollowed_words(top, *b);
            here.whole = true;
            here.vouched = k > 0;
         }
         return here;
      }
      top_end = cur;
      top = *b;
      cur = before;
   }
   return std::nullopt;
}

namespace {

/// The count of the first `n` bytes at `p` up to and with the highest one that is not zero: 0
/// where they are all zeros. Runs of zeros are passed 8 bytes at a time.
size_t past_last_nonzero(const unsigned char* p, size_t n) {
   for (uint64_t v = 0; n >= 8; n -= 8) {
      std::memcpy(&v, p + n - 8, sizeof v);
      if (v != 0) break;
   }
   while (n > 0 && p[n - 1] == 0) --n;
   return n;
}

}  // namespace

std::optional<found_entry> highest_whole_end(const log_bytes& log, uint64_t from, uint64_t lowest, uint64_t begin,
                                             uint32_t first_block, bool pruned, bool alone) {
   // Read over whole, never zeroed first: a window costs its read alone.
   std::unique_ptr<unsigned char[]> window;
   uint64_t window_top = from;
   uint64_t span = first_window_bytes;
   // A start lies below `from`: its bytes above those `from` takes are zeros. A byte there that is
   // not zero rules out every candidate that takes it as one of those, and a run of zeros every
   // candidate inside it (a start lies past the preamble): a search through many entries' bytes
   // reads a start at a few bytes in every few hundred, not at each.
   const unsigned high = 8 - static_cast<unsigned>(std::bit_width(from) + 7) / 8;
   for (uint64_t e = from; e >= lowest + smallest_entry; span = std::min(window_bytes, 2 * span)) {
      const uint64_t window_low = std::max(lowest, e > span ? e - span : 0);
      // Every window lies in [lowest, from], one of them at most the window and its 8 bytes of overlap.
      if (!window)
         window = std::make_unique_for_overwrite<unsigned char[]>(
             static_cast<size_t>(std::min<uint64_t>(window_bytes, from - lowest) + 8));
      log.read(window_low, window.get(), static_cast<size_t>(window_top - window_low));
      const unsigned char* const w = window.get();
      while (e >= window_low + 8 && e >= lowest + smallest_entry) {
         // The 8 bytes that end at `e`, from `at` in the window.
         const size_t at = static_cast<size_t>(e - 8 - window_low);
         if (high != 0 && w[at + 8 - high] != 0) {
            e -= high;
            continue;
         }
         uint64_t stored = 0;
         for (int i = 7; i >= 0; --i) stored = (stored << 8) | w[at + i];
         if (stored == 0) {
            // The next candidate ends 8 bytes past the highest byte below that is not zero.
            const size_t past = past_last_nonzero(w, at);
            e = past == 0 ? window_low + 7 : window_low + past + 7;
            continue;
         }
         if (!is_last_entry_start(stored, begin, e)) {
            --e;
            continue;
         }
         if (alone) {
            if (auto found = entry_whole_alone(log, e, begin, first_block)) return found;
         } else if (const auto b = whole_entry_ending_at(log, stored, e, begin, first_block, pruned)) {
            return found_entry{stored, e, *b};
         }
         --e;
      }
      if (window_low == lowest) break;
      // The next window overlaps by the 8 bytes that a candidate at its top reads.
      window_top = std::min(from, window_low + 8);
   }
   return std::nullopt;
}

namespace {

/// Whether the whole entries from `w` down are the log's first ones, each chained to the next,
/// from its first block at `begin`: reading no more than `most` bytes.
bool chain_reaches_first_entry(const log_bytes& log, const found_entry& w, uint64_t begin, uint32_t first_block,
                               uint64_t most) {
   if (w.end - begin > most) return false;
   read_block later = w.block;
   for (uint64_t cur = w.start; cur > begin;) {
      const auto before = start_before(log, cur, begin);
      if (!before) return false;
      const auto b = log.whole_block(*before, cur - 8);
      if (!b || !follows(later, *b)) return false;
      later = *b;
      cur = *before;
   }
   return later.num == first_block;
}

}  // namespace

bool headers_reach_first_entry(const log_bytes& log, const found_entry& w, uint64_t begin, uint32_t first_block) {
   read_block later = w.block;
   for (uint64_t cur = w.start; cur > begin;) {
      const auto before = start_before(log, cur, begin);
      std::optional<read_block> h;
      if (!before || !header_with_id_at(log, *before, cur - 8, later.previous, &h) || !follows(later, *h)) return false;
      later = *h;
      cur = *before;
   }
   return later.num == first_block;
}

namespace {

/// Whether the bytes [at, to) are all zeros.
bool all_zeros(const log_bytes& log, uint64_t at, uint64_t to) { return log.zeros_from(at, to) == at; }

/// Whether the whole entries `w` below the damaged-looking entry `d` of a pruned log are what a
/// release left, and `d` the first released entry rather than damage. Whatever the unit the
/// writer's file system released bytes in, a release zeros whole units from the first one after
/// the preamble's (a power of two of bytes) up to the one of the first kept entry: the log's first
/// entries below that stay whole, chained from its first block, and the zeros above them begin at
/// a power of two and run at least as far again. Whole entries further below than a few lost
/// pages reach, that no header left after them or in `d` chains to, were released too (where the
/// log was pruned on file systems of several units). Anything else below is damage: whole chained
/// entries below it are kept. Only the zeros of the first unit's release tell a release for sure: the
/// rest is what a release most likely left, yet a lost page leaves the same.
enum class release_verdict { damage, released, presumed_released };
release_verdict left_by_release(const log_bytes& log, const damaged_entry& d, const found_entry& w, uint64_t begin,
                                uint32_t first_block) {
   for (uint64_t edge = 4096; edge < d.end && edge <= search_bytes; edge <<= 1) {
      if (edge < w.end) continue;
      // The zeros of a release begin at the edge of its unit and fill one unit at least.
      if (d.end - edge < edge) break;
      if (!all_zeros(log, edge, std::min(d.end, edge + 512))) continue;
      if (all_zeros(log, edge, 2 * edge) && chain_reaches_first_entry(log, w, begin, first_block, edge))
         return release_verdict::released;
      break;
   }
   if (d.end - w.end <= proof_bytes + (w.end - w.start)) return release_verdict::damage;
   // The header of the entry after `w`, naming it as its previous, vouches for it whatever the
   // entries' size: a release above the log's first unit takes that header with it.
   std::optional<read_block> next;
   header_with_id_at(log, w.end, d.end - 8, w.block.id, &next);
   if (next && follows(*next, w.block)) return release_verdict::damage;
   // A header left in place of the damaged entry, that the block above names, ties them.
   if (d.end - begin >= smallest_entry) {
      if (const auto before = start_before(log, d.end, begin); before && header_with_id_at(log, *before, d.end - 8, d.named))
         return release_verdict::damage;
   }
   return release_verdict::presumed_released;
}

}  // namespace

bool released_above(const log_bytes& log, const found_entry& w, uint64_t end, uint64_t begin, uint32_t first_block) {
   return left_by_release(log, damaged_entry{w.block.num + 1, end}, w, begin, first_block) == release_verdict::released;
}

std::optional<found_entry> whole_below_damage(const log_bytes& log, const damaged_entry& d, uint64_t begin,
                                              uint32_t first_block, bool pruned) {
   const uint64_t reach = std::max(damage_reach, 3 * d.walked_bytes);
   const uint64_t floor = pruned ? d.end - std::min(d.end - begin, reach) : begin;
   if (d.end - 1 < floor + smallest_entry) return std::nullopt;
   auto w = highest_whole_end(log, d.end - 1, floor, begin, first_block, pruned);
   if (!w || !pruned) return w;
   if (left_by_release(log, d, *w, begin, first_block) != release_verdict::damage) return std::nullopt;
   return w;
}

std::optional<found_entry> lowest_whole_kept_below(const log_bytes& log, uint64_t below, uint64_t begin,
                                                   uint32_t first_block, uint32_t first_kept,
                                                   uint32_t log_first_block) {
   std::optional<found_entry> lowest;
   if (below - begin <= smallest_entry) return lowest;
   // The damaged entry that ends at `below` is none of them. Whole kept entries further below than
   // a crash's damage reaches would be chained to one found: the search stops there.
   uint64_t from = below - 1;
   const uint64_t floor = from - std::min(from - begin, damage_reach);
   while (from >= floor + smallest_entry) {
      const auto w = highest_whole_end(log, from, floor, begin, first_block, true, true);
      if (!w || w->block.num < first_kept || (lowest && w->block.num >= lowest->block.num)) break;
      // Entries below the zeros of a release from the log's first unit on are what it left.
      if (log_first_block != 0 && released_above(log, *w, from + 1, begin, log_first_block)) break;
      lowest = w;
      from = w->start;
   }
   return lowest;
}

std::optional<released_blocks> released_down_to_whole(const log_bytes& log, uint64_t begin, uint32_t first_kept,
                                                      uint64_t to, uint32_t last,
                                                      std::optional<released_blocks> released,
                                                      uint32_t log_first_block) {
   // Released bytes that begin at the first kept block hold every kept one below: nothing to look for.
   if (released && released->first <= first_kept) return released;
   // Numbers below the first kept block are no kept block's: it is told by its number alone.
   const uint32_t before_first = first_kept > 1 ? first_kept - 1 : first_kept;
   // Below the bytes already kept beside the log: those between are kept whole.
   const auto k = lowest_whole_kept_below(log, released ? released->from : to, begin, before_first, first_kept,
                                          log_first_block);
   if (!k || (released && released->from <= k->start)) return released;
   if (!released) return released_blocks{k->start, to, k->block.num, last};
   released->from = k->start;
   released->first = k->block.num;
   return released;
}

std::optional<found_entry> entry_whole_alone(const log_bytes& log, uint64_t end, uint64_t begin, uint32_t first_block) {
   if (end < begin || end - begin < smallest_entry) return std::nullopt;
   const uint64_t stored = log.u64(end - 8);
   if (!is_last_entry_start(stored, begin, end)) return std::nullopt;
   const auto num = number_with_room(log, stored, begin, first_block);
   if (!num) return std::nullopt;
   const auto b = log.whole_block(stored, end - 8);
   if (!b || b->num != *num) return std::nullopt;
   return found_entry{stored, end, *b};
}

}  // namespace korvo::chain::damaged_log
