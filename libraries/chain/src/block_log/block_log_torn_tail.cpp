// A block log whose end is cut inside its last entry, as a crash while the node appended leaves
// it: where its whole entries end, which block is the last whole one, and the message that
// says so in words with the commands that cut the log back to it.

#include <korvo/chain/block.hpp>
#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/blocks_dir_lock.hpp>
#include <korvo/chain/controller/block_merkle_roots.hpp>
#include <korvo/chain/exceptions.hpp>

#include "block_log_damage_proofs.hpp"
#include "block_log_kept_side.hpp"
#include "block_log_mend_words.hpp"
#include "block_log_reading.hpp"

#include <jx/exception/failure_to_judge.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/string.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace korvo::chain {
// The log read a piece at a time (block_log_reading.hpp), the proofs of whole blocks
// (block_log_damage_proofs.hpp) and the side a mend keeps (block_log_kept_side.hpp) are the steps
// every finding here goes through.
using namespace damaged_log;

std::optional<std::string> not_whole_block(int fd, const std::filesystem::path& path, uint64_t start, uint64_t end,
                                           uint32_t num, const char* in_memory,
                                           const std::function<void(const char*, size_t)>* seen) {
   if (end <= start || end - start < smallest_entry)
      return "its entry, from byte " + std::to_string(start) + " to " + std::to_string(end) + ", is too small for one";
   const log_bytes log(fd, path);
   std::string why;
   const auto b = in_memory ? log.whole_block_in(in_memory, static_cast<size_t>(end - 8 - start), start, nullptr, &why)
                            : log.whole_block(start, end - 8, nullptr, &why, seen);
   if (!b) return why;
   if (b->num != num) return "its entry, from byte " + std::to_string(start) + ", holds block " + std::to_string(b->num);
   return std::nullopt;
}

std::string unwhole_kept_block_mend(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end,
                                    uint64_t last_start, uint32_t first_kept, uint64_t first_start, uint32_t n,
                                    uint64_t n_start, uint64_t n_end) {
   const log_bytes log(fd, path);
   const auto last = log.whole_block(last_start, end - 8);
   // The last block is proved with the end: a refusal of it is the end's, told with its own mend.
   if (!last || n < first_kept || n >= last->num || n_start < first_start || n_end <= n_start) return {};
   const uint32_t whole_below = n - first_kept;
   damaged_entry d{n, n_end};
   const found_entry newest{last_start, end, *last};
   const auto from = side_above(log, begin, newest, d, first_kept, whole_below);
   // The blocks the side above leaves out, up to its damage, are kept beside the log first.
   const auto released = [&]() -> std::optional<released_blocks> {
      if (d.block == first_kept) return std::nullopt;
      return released_blocks{first_start, d.end, first_kept, d.block};
   };
   if (from) return count_of_whole_above(path, *from, last->num, end, released(), fd);
   if (whole_below != 0) return cut_to_whole_below(path, first_kept, n - 1, n_start, fd);
   // Nothing whole below: the block above the damage, proved with the end, is all there is to keep.
   return count_of_whole_above(path, d.block + 1, last->num, end, released(), fd);
}

bool is_last_entry_start(uint64_t stored, uint64_t begin, uint64_t end) noexcept {
   return stored >= begin && stored <= end && end - stored >= smallest_entry;
}

const below_damage_searches::search* below_damage_searches::find(uint64_t start, uint64_t reach,
                                                                  const block_id_type& named) const noexcept {
   for (const search& s : _kept)
      if (s.start == start && s.reach == reach && s.named == named) return &s;
   return nullptr;
}

void below_damage_searches::keep(const search& s) {
   // A few at most: each is a search of its own through up to 64 MiB.
   constexpr size_t most = 64;
   if (_kept.size() == most) _kept.erase(_kept.begin());
   _kept.push_back(s);
}

std::optional<uint32_t> proved_last_entry(int fd, const std::filesystem::path& path, uint64_t stored, uint64_t begin,
                                          uint64_t end, uint32_t first_block, bool pruned,
                                          below_damage_searches* searches) {
   // A number that merely lies inside the file proves nothing: a cut leaves block bytes there,
   // and small numbers followed by zeros (an earlier entry's start among them) are common.
   if (!is_last_entry_start(stored, begin, end)) return std::nullopt;
   // A run proves a file's end once, however often it opens the file.
   const end_proofs_of_run::asked asked(fd, {stored, begin, end, first_block, pruned});
   if (const auto kept = asked.kept()) return kept;
   const log_bytes log(fd, path, searches);
   const auto num = number_with_room(log, stored, begin, first_block);
   if (!num) return std::nullopt;
   uint32_t count = 0;
   if (pruned) {
      unsigned char c[4];
      log.read(end, c, sizeof c);
      count = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
   }
   // The start that ends the entry is no zero (it lies past the preamble), so no run of zeros
   // that ends the file reaches the block's bytes: its chain is what is left to prove. A pruned
   // log's count of one makes it the first kept block: the entry below it was released, whatever
   // part of it the release zeroed.
   const bool first_kept = pruned && count == 1;
   const auto b = whole_and_chained(
       log, stored, end - 8, *num,
       [&](const read_block& h) {
          return first_kept || stored == begin || named_by_entry_before(log, stored, begin, h);
       },
       [&](const read_block& b) {
          return first_kept || chains_to_block_before(log, stored, begin, first_block, pruned, b);
       });
   if (!b) return std::nullopt;
   // A crash may have lost sectors of the entries before it while it was written: they are
   // proved too, as far back as that reaches (in a pruned log, no further than its count).
   uint32_t most = *num - first_block;
   if (pruned) most = std::min(most, count == 0 ? 0 : count - 1);
   if (const auto d = damage_below(log, *b, stored, end - stored, begin, first_block, most, true)) {
      // In a pruned log, the released entries below its first kept block (a count that claims
      // them is told as the count's fault) are no damage.
      if (!pruned || whole_below_damage(log, d->walked(), begin, first_block, pruned)) return std::nullopt;
   }
   asked.keep(*num);
   return num;
}

void throw_unproved_end(int fd, const std::filesystem::path& path, uint64_t stored, uint64_t begin, uint64_t end,
                        uint64_t file_size, uint32_t first_block, bool pruned, below_damage_searches* searches) {
   // A whole last block whose number cannot follow the first block, though it follows the block
   // before it: the preamble's first block or the block is wrong, and no cut explains it. One that
   // does not follow it is a damaged entry, cut like any other; so is one whose previous id, and
   // the number in it, zeros may have taken (a lost sector's), which tells nothing.
   // Its number is looked at first: a start whose number fits is no such block, and its span is
   // not read here.
   const log_bytes log(fd, path, searches);
   if (is_last_entry_start(stored, begin, end) && !number_with_room(log, stored, begin, first_block)) {
      if (const auto b = log.whole_block(stored, end - 8);
          b && !previous_id_zeroed(log, stored, end) &&
          chains_to_block_before(log, stored, begin, first_block, pruned, *b))
         JX_THROW_EXCEPTION(block_log_exception,
                            "Block log file formatting is incorrect, its last entry holds block ${last} which cannot "
                            "follow first block ${first} in ${size} bytes",
                            ("last", b->num)("first", first_block)("size", stored - begin)("file", path.generic_string()));
   }
   // A writer's entry not yet whole is no crash's cut: told as that, with nothing to mend; so is
   // an end that a writer may be writing, where whether one runs cannot be told.
   if (const auto writer = being_written_by(fd, path, file_size); writer.is != log_writer::state::none)
      JX_THROW_EXCEPTION(block_log_exception, "${text}",
                         ("text", unfinished_end_text(path, file_size,
                                                      find_torn_tail(fd, path, begin, pruned ? file_size : end,
                                                                     first_block, pruned, searches),
                                                      writer))("file", path.generic_string()));
   throw_torn_tail(path, stored, begin, file_size,
                   find_torn_tail(fd, path, begin, pruned ? file_size : end, first_block, pruned, searches), pruned,
                   fd);
}

namespace {

void walk_chain_down(const log_bytes& log, const std::filesystem::path& path, uint64_t begin,
                     jx::mutable_variant_object args, const std::string& says, read_block later, uint64_t cur,
                     uint64_t later_bytes, uint32_t down_to, const index_slot_reader& slot, uint32_t first_kept,
                     bool from_last) {
   // A walk down from the log's last entry (`from_last`) proves every block above where it stops.
   const uint32_t last_num = later.num;
   const uint64_t last_end = cur + later_bytes;
   const read_block last_block = later;
   const uint64_t last_start = cur;
   // Where the damage lies in the kept range, the side with more whole blocks stays in the log
   // (see side_above): the whole blocks chained from the last down to it, the count lowered to
   // them alone, the whole chain `below` kept beside the log first; else that chain below. The
   // side above begins at `above_start`, after `damaged`, the block below the highest break the
   // walk found (or the one whose entry holds no block). Each of its blocks is proved by its bytes
   // before it is kept: one that is not whole is damage too, and the side is chosen again above it.
   // Where no whole chain below reaches the first kept block, the whole blocks the walk read above
   // the damage, and a whole chain below it that stops short of the first kept block (`short_chain`,
   // damage under it too), are kept blocks all the same: the side above leaves them out only once
   // they are kept beside the log.
   const auto newest_kept = [&](uint32_t damaged, uint64_t above_start, const std::optional<chain_below>& below,
                                const std::optional<chain_below>& short_chain = std::nullopt) -> std::string {
      if (!from_last || down_to != first_kept) return {};
      const uint32_t whole_below = below ? below->top - first_kept + 1 : 0;
      damaged_entry d{damaged, above_start};
      const auto from = side_above(log, begin, found_entry{last_start, last_end, last_block}, d, first_kept, whole_below);
      if (!from) return {};
      std::optional<released_blocks> released;
      if (below && below->bottom_start < d.end)
         released = released_blocks{below->bottom_start, d.end, first_kept, d.block};
      else if (!below && short_chain && short_chain->bottom_start < d.end)
         released = released_blocks{short_chain->bottom_start, d.end, short_chain->bottom, d.block};
      else if (!below && above_start < d.end)
         released = released_blocks{above_start, d.end, damaged + 1, d.block};
      // Whole kept blocks below further damage are left out too: kept beside the log with them.
      released = released_down_to_whole(log, begin, first_kept, d.end, d.block, released);
      return count_of_whole_above(path, *from, last_num, last_end, released, log.fd());
   };
   // A damaged block breaks the chain twice: at itself and at the block after it, whose previous
   // names its old id. The lowest break is told, so the walk goes on past a break.
   std::optional<jx::mutable_variant_object> lowest_break;
   // Below the lowest break, the blocks the walk read, each whole and chained down to the first
   // kept one, are what a mend keeps: the highest block below the damaged one and where its entry
   // ends. Only the chain after a block vouches for it: at a break, the block above it is whole
   // where the block after that names its id, and the block below is then the damaged one; where
   // the block above broke with the block after it too, that one is damaged (its previous id) and
   // the block below is kept; where nothing after it vouches for it, neither is proved.
   uint32_t below_break = 0;
   uint64_t below_break_end = 0;
   bool whole_below_break = false;
   uint32_t broke_below = 0;     ///< the block below the last break the walk found
   uint32_t highest_break = 0;   ///< the block below the first break it found
   std::string damaged_words;    ///< which of the lowest break's two blocks is cut, and why
   uint64_t highest_break_above = 0;  ///< where the entry of the block above highest_break starts
   block_id_type named_above_break{};  ///< the previous id the block above the last break names
   const auto tell_break = [&](bool walked_to_first_kept) {
      std::string mend = damaged_words;
      // The whole chain below the lowest break, down to the first kept block: read by the walk,
      // each block proved by its bytes, or, where the walk stopped above it, looked for below.
      std::optional<chain_below> below, short_chain;
      if (walked_to_first_kept && whole_below_break && down_to == first_kept && below_break >= first_kept)
         below = chain_below{below_break, below_break_end, cur};
      else if (!walked_to_first_kept && down_to == first_kept)
         below = whole_chain_below_break(log, begin, first_kept, later.num, cur, later.previous, &short_chain);
      if (const std::string newest = newest_kept(highest_break, highest_break_above, below, short_chain);
          !newest.empty()) {
         mend += newest;
      } else if (below) {
         mend += cut_to_whole_below(path, first_kept, below->top, below->top_end, log.fd());
      } else if (walked_to_first_kept && whole_below_break && down_to == first_kept) {
         if (from_last && highest_break <= first_kept)
            // The first kept block is the damaged one, and every block after it chains to the last.
            mend += count_of_whole_above(path, first_kept + 1, last_num, last_end, std::nullopt, log.fd());
      } else if (!walked_to_first_kept && down_to == first_kept) {
         // With no whole chain below (the damage reaches the first kept block), the blocks above
         // the walk's one break, the one above it vouched for by the next, are kept with their
         // count, as above a rotted first kept block; the entries the walk read below them first
         // kept beside the log.
         if (from_last && highest_break == broke_below && broke_below + 1 < last_num) {
            std::optional<released_blocks> released;
            if (cur < highest_break_above)
               released = released_blocks{cur, highest_break_above, later.num, broke_below};
            released = released_down_to_whole(log, begin, first_kept, highest_break_above, broke_below, released);
            mend += count_of_whole_above(path, broke_below + 1, last_num, last_end, released, log.fd());
         }
      }
      // The mend is an argument, never the format's text: a `$` of a name it quotes is kept.
      JX_THROW_EXCEPTION(block_log_exception,
                         says + "their chain breaks at block ${after}: its previous id ${previous} differs from the "
                                "id ${id} of block ${block}, from byte ${pos}${mend}",
                         (*lowest_break)("mend", mend));
   };
   // The entries are walked down from the last, their bytes read down in large pieces.
   backward_window bytes(log, begin);
   bytes.spacing(later_bytes);
   uint64_t spacing = later_bytes;
   for (uint32_t num = later.num - 1; later.num > down_to; --num) {
      args("block", num)("after", later.num);
      // The entries left, about as large as the last one, and a page more.
      bytes.expect(uint64_t(later.num - down_to) * spacing + 4096);
      // The 8 bytes before the entry read last: where the entry before it starts.
      const std::optional<uint64_t> stored =
          cur - begin >= 8 ? std::optional<uint64_t>(bytes.u64(cur - 8)) : std::nullopt;
      const bool fits = stored && cur - begin >= smallest_entry && *stored >= begin && *stored <= cur &&
                        cur - *stored >= smallest_entry;
      uint64_t before = 0;
      std::optional<read_block> b;
      if (fits) {
         before = *stored;
         bytes.spacing(cur - before);
         // The chain is of headers: a block's id is its header's, and released bytes take the
         // header first.
         b = bytes.header_in(before, cur - 8);
      }
      if ((!b || b->num != num) && slot) {
         // Those 8 bytes alone may be damaged: the index's start is taken where the entry there
         // holds exactly this block (its chain is checked below as every other's).
         const std::optional<uint64_t> at = slot(num);
         if (at && *at >= begin && *at < cur && cur - *at >= smallest_entry) {
            if (auto whole = log.whole_block(*at, cur - 8); whole && whole->num == num) {
               before = *at;
               b = whole;
               bytes.spacing(cur - before);
            }
         }
      }
      // Below a break the entries are no longer the chain's: the break is what is told.
      if ((!b || b->num != num) && lowest_break) tell_break(false);
      if ((!b || b->num != num) && cur - begin >= 8) {
         // Those 8 bytes alone may be damaged where no index helps: the entry is found by the
         // header whose id the block after it names, and told with the start to write back.
         if (const auto at = start_of_block_before(log, cur, begin, 0, later, reach_below(spacing))) {
            const auto whole = log.whole_block(*at, cur - 8);
            const uint64_t holds = log.u64(cur - 8);
            if (whole && whole->num == num && follows(later, *whole))
               JX_THROW_EXCEPTION(block_log_exception, "${text}",
                                  ("text", damaged_trailer_text(log.path(), damaged_trailer{num, cur - 8, holds, *at},
                                                                log.fd()))("file", log.path().generic_string()));
         }
      }
      // Where no entry of the block below holds it: the side above stays where it outweighs the whole
      // chain below, else that chain; whole entries below damage under them too are kept blocks all
      // the same, and the count that leaves them out keeps their bytes beside the log first.
      const auto mend_of_unheld = [&] {
         std::optional<chain_below> short_chain;
         const auto below = whole_chain_below_break(log, begin, first_kept, later.num, cur, later.previous, &short_chain);
         std::string mend = newest_kept(num, cur, below, short_chain);
         if (mend.empty() && below) mend = cut_to_whole_below(path, first_kept, below->top, below->top_end, log.fd());
         if (mend.empty() && from_last && first_kept == down_to && num >= first_kept) {
            const auto released = released_down_to_whole(log, begin, first_kept, cur, num);
            mend = count_of_whole_above(path, later.num, last_num, last_end, released, log.fd(), false);
         }
         return mend;
      };
      if (!b && !fits)
         JX_THROW_EXCEPTION(block_log_exception,
                            says + "the 8 bytes before block ${after}, at ${pos}, give no start of an entry of block "
                                   "${block}: it is not there${mend}",
                            (args)("pos", cur - 8)("mend", mend_of_unheld()));
      if (!b || b->num != num)
         JX_THROW_EXCEPTION(block_log_exception,
                            says + "the entry of block ${block}, from byte ${pos}, holds no block ${block}: its "
                                   "bytes were released or damaged${mend}",
                            (args)("pos", before)("mend", mend_of_unheld()));
      const bool breaks = b->id != later.previous;
      if (breaks) {
         lowest_break.emplace(args);
         (*lowest_break)("previous", later.previous.str())("id", b->id.str())("pos", before);
         const bool later_damaged = broke_below == later.num;
         // Its previous id a few bits from the id of the block below (see names_it_rotted), and
         // with that id in their place its own id the one the block after it names: those bytes
         // alone rotted, and writing them back keeps every block.
         if (later_damaged && names_it_rotted(later.previous, b->id) &&
             id_with_previous(log, cur, cur + spacing - 8, b->id, named_above_break) &&
             log.whole_block(cur, cur + spacing - 8))
            JX_THROW_EXCEPTION(block_log_exception, "${text}",
                               ("text", rotted_previous_text(path, rotted_previous{later.num, cur, later.previous,
                                                                                   b->num, b->id},
                                                             log.fd()))(
                                   "file", path.generic_string()));
         named_above_break = later.previous;
         if (later_damaged)
            damaged_words =
                ". Block " + std::to_string(later.num) + " breaks with the block after it too: it is the damaged one";
         else if (later.num < last_num)
            damaged_words = ". Block " + std::to_string(later.num + 1) + " names the id of block " +
                            std::to_string(later.num) + ": block " + std::to_string(num) + " is the damaged one";
         else
            damaged_words = ". No block read after block " + std::to_string(later.num) +
                            " vouches for it: neither it nor block " + std::to_string(num) + " is proved";
         below_break = later_damaged ? num : num - 1;
         below_break_end = later_damaged ? cur : before;
         whole_below_break = true;
         broke_below = num;
         if (highest_break == 0) {
            highest_break = num;
            highest_break_above = cur;
         }
      }
      if (lowest_break && whole_below_break && num <= below_break) {
         // The bytes just read for its header: the block is proved whole from them alone, and
         // follows the block after it where that one is kept too.
         const auto whole = bytes.whole_block(before, cur - 8);
         if (!whole || whole->num != num || (!breaks && later.num <= below_break && !follows(later, *whole)))
            whole_below_break = false;
      }
      spacing = cur - before;
      later = *b;
      cur = before;
   }
   if (lowest_break) tell_break(true);
}

/// The words a claim of a pruned log's count is told with, and their values.
std::pair<std::string, jx::mutable_variant_object> retained_claim(const std::filesystem::path& path, uint32_t count,
                                                                  uint32_t from, uint32_t last) {
   jx::mutable_variant_object args;
   args("file", path.generic_string())("count", count)("from", from)("last", last);
   return {"Pruned block log ${file} says it holds its last ${count} blocks, ${from} to ${last}, but ", args};
}

}  // namespace

void check_retained_chain(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end,
                          uint64_t last_start, uint32_t count, const index_slot_reader& slot) {
   const log_bytes log(fd, path);
   const auto last = log.whole_block(last_start, end - 8);
   if (!last) JX_THROW_EXCEPTION(block_log_exception, "${file} ends with no whole block", ("file", path.generic_string()));
   // Every count here fits the blocks: told by the caller before it reads them.
   const uint32_t from = last->num - (count - 1);
   const auto claim = retained_claim(path, count, from, last->num);
   walk_chain_down(log, path, begin, claim.second, claim.first, *last, last_start, end - last_start, from, slot, from,
                   true);
}

void check_retained_range(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end,
                          uint64_t last_start, uint32_t count, uint32_t low, uint32_t high,
                          const index_slot_reader& slot) {
   const log_bytes log(fd, path);
   const auto last = log.whole_block(last_start, end - 8);
   if (!last) JX_THROW_EXCEPTION(block_log_exception, "${file} ends with no whole block", ("file", path.generic_string()));
   const uint32_t from = last->num - (count - 1);
   const auto claim = retained_claim(path, count, from, last->num);
   const std::string& says = claim.first;
   jx::mutable_variant_object args = claim.second;
   // A claim that does not hold is told as the walk of every kept entry tells it; where that walk
   // finds the kept headers chained, with `mend` where one is known.
   const auto tell = [&](const std::string& why, const std::string& mend = {}) {
      check_retained_chain(fd, path, begin, end, last_start, count, slot);
      JX_THROW_EXCEPTION(block_log_exception, says + why + "${mend}", (args)("mend", mend));
   };
   using span = std::pair<uint64_t, uint64_t>;
   // The entry of kept block n by the index, once its span proves itself: its own last 8 bytes
   // give back its start, or they alone are damaged where the entries around it prove it.
   const auto by_index = [&](uint32_t n) -> std::optional<span> {
      if (n == last->num) return span{last_start, end};
      if (!slot) return std::nullopt;
      const std::optional<uint64_t> p = slot(n);
      const std::optional<uint64_t> q = n + 1 == last->num ? std::optional<uint64_t>(last_start) : slot(n + 1);
      if (!p || !q || *p < begin || *q > end || *q <= *p || *q - *p < smallest_entry)
         return std::nullopt;
      if (log.u64(*q - 8) == *p) return span{*p, *q};
      span_neighbours around;
      if (n > from) around.before = slot(n - 1);
      if (n + 1 < last->num) {
         around.after_end = slot(n + 2);
         if (!around.after_end) return std::nullopt;
      }
      if (n > from && !around.before) return std::nullopt;
      if (damaged_trailer_in(fd, path, n, *p, *q, around)) return span{*p, *q};
      return std::nullopt;
   };
   // The entry of block `from` and, where it is not the last, the entry after it.
   const bool has_after = from < last->num;
   std::optional<span> found = by_index(from);
   std::optional<span> found_after = has_after ? by_index(from + 1) : std::nullopt;
   span first{0, 0};
   span after{0, 0};
   if (found && (!has_after || found_after)) {
      first = *found;
      if (found_after) after = *found_after;
   } else {
      // No index to trust: the starts that end the entries, walked down from the last, read
      // down in large pieces.
      backward_window bytes(log, begin);
      first = span{last_start, end};
      for (uint32_t n = last->num; n > from; --n) {
         const uint64_t cur = first.first;
         bytes.spacing(first.second - cur);
         // The entries left, about as large as the one above, and a page more: no window reaches
         // into the released bytes below the kept ones.
         bytes.expect(uint64_t(n - from) * (first.second - cur) + 4096);
         const uint64_t before = cur - begin >= smallest_entry ? bytes.u64(cur - 8) : 0;
         if (cur - begin < smallest_entry || before < begin || before > cur || cur - before < smallest_entry)
            tell("the 8 bytes before block " + std::to_string(n) + " give no start of an entry");
         after = first;
         first = span{before, cur};
      }
   }
   const auto kept = log.whole_block(first.first, first.second - 8);
   // The walk in tell() has then proved the headers chained from the last block down to this
   // one's: the first kept block alone is damaged, and the blocks after it are the log's.
   if (!kept || kept->num != from)
      tell("the entry of block " + std::to_string(from) + ", from byte " + std::to_string(first.first) +
               ", holds no whole block " + std::to_string(from),
           count_of_whole_above(path, from + 1, last->num, end, std::nullopt, fd));
   if (has_after) {
      // The one header alone: the bytes below it are the kept block's, read above, and released ones.
      backward_window bytes(log, begin);
      bytes.spacing(after.second - after.first);
      bytes.expect(0);
      const auto header = bytes.header_in(after.first, after.second - 8);
      if (!header || header->num != from + 1 || header->previous != kept->id)
         tell("block " + std::to_string(from + 1) + " does not name block " + std::to_string(from) +
              " as its previous");
   }
   // The blocks asked for chain, from the one before the first of them.
   const uint32_t lo = std::max(from, low == 0 ? 0u : low - 1);
   const uint32_t hi = std::min(high, last->num);
   if (hi <= lo) return;
   std::optional<span> top = by_index(hi);
   uint32_t top_num = hi;
   if (!top) {
      // Without an index the walk comes down from the last entry.
      top = span{last_start, end};
      top_num = last->num;
   }
   const auto top_block = log.whole_block(top->first, top->second - 8);
   if (!top_block || top_block->num != top_num)
      tell("the entry of block " + std::to_string(top_num) + ", from byte " + std::to_string(top->first) +
           ", holds no whole block " + std::to_string(top_num));
   walk_chain_down(log, path, begin, args, says, *top_block, top->first, top->second - top->first, lo, slot, from,
                   top_num == last->num);
}

std::optional<damaged_trailer> damaged_trailer_in(int fd, const std::filesystem::path& path, uint32_t n, uint64_t pos,
                                                  uint64_t next, const span_neighbours& around) {
   const log_bytes log(fd, path);
   if (next <= pos || next - pos < smallest_entry) return std::nullopt;
   // No damaged start sizes a read beyond the entries: the entry before lies below the span, and
   // without one block n's number stands where the span begins.
   if (around.before) {
      if (pos < 8 || *around.before >= pos - 8) return std::nullopt;
   } else if (log.block_num(pos) != n) {
      return std::nullopt;
   }
   const std::optional<uint64_t>& after_end = around.after_end;
   if (after_end && (*after_end <= next || *after_end - next < smallest_entry ||
                     log.block_num(next) != n + 1))
      return std::nullopt;
   const uint64_t stored = log.u64(next - 8);
   if (stored == pos) return std::nullopt;
   const auto b = log.whole_block(pos, next - 8);
   if (!b || b->num != n) return std::nullopt;
   // Where the span begins and ends is proved by each neighbour's entry: the start its last 8
   // bytes give, or, where those were damaged too (as a run of neighbouring trailers is), its
   // bytes holding exactly the whole block chained to this one.
   if (around.before && log.u64(pos - 8) != *around.before) {
      const auto below = log.whole_block(*around.before, pos - 8);
      if (!below || below->num + 1 != n || below->id != b->previous) return std::nullopt;
   }
   if (after_end && log.u64(*after_end - 8) != next) {
      const auto above = log.whole_block(next, *after_end - 8);
      if (!above || above->num != n + 1 || above->previous != b->id) return std::nullopt;
   }
   return damaged_trailer{n, next - 8, stored, pos};
}

std::optional<damaged_trailer> damaged_trailer_below(int fd, const std::filesystem::path& path, uint64_t begin,
                                                     uint32_t first_block, uint32_t n, uint64_t cur, uint64_t cur_end) {
   const log_bytes log(fd, path);
   if (cur <= begin || cur_end <= cur || cur_end - cur < smallest_entry)
      return std::nullopt;
   const auto above = log.whole_block(cur, cur_end - 8);
   if (!above || above->num != n + 1) return std::nullopt;
   const auto start = start_of_block_before(log, cur, begin, first_block, *above, search_bytes);
   if (!start) return std::nullopt;
   span_neighbours around;
   around.after_end = cur_end;
   return damaged_trailer_in(fd, path, n, *start, cur, around);
}

std::string damaged_trailer_text(const std::filesystem::path& log, const damaged_trailer& d, int fd) {
   return "The 8 bytes that end the entry of block " + std::to_string(d.block) + " in " + log.generic_string() +
          ", at byte " + std::to_string(d.at) + ", hold " + std::to_string(d.holds) + ", not that entry's start " +
          std::to_string(d.start) + ": they were damaged. The block itself is whole: the index and the entries "
          "around it give where it lies, and its bytes hold exactly block " + std::to_string(d.block) +
          ". " + own_file_note(log, fd) + "To write its start back, with the node stopped, " +
          run_words(log, fd,
                    own_file_words(log, fd) + "printf '" + printf_bytes(d.start, 8) + "' | dd of=" + quoted(log) +
                        " bs=1 seek=" + std::to_string(d.at) + " count=8 conv=notrunc status=none");
}

namespace {

/// The bytes after the last whole block `last` of `found`, up to `end` (and a pruned log's count,
/// `count_bytes`), where they are no entry cut short: from a next block whole and chained whose 8
/// trailing bytes alone were damaged, each whole chained block named as its previous by the entry
/// begun after it (up to the one a crash cut) is kept, each damaged trailer named.
void judge_entry_after(const log_bytes& log, torn_tail& found, read_block last, uint64_t end,
                       uint64_t count_bytes) {
   if (end - found.whole_end < smallest_entry + count_bytes) return;
   if (log.u64(end - count_bytes - 8) == found.whole_end) return;
   const uint64_t base = found.whole_end;
   // Each block decodes from its first byte to its last, read a piece at a time: where it ends,
   // its trailer, and after it the start of the next entry, up to the one the crash cut.
   for (uint64_t from = base; from < end;) {
      uint64_t size = 0;
      span_stream ds(log, from, end, end - from);
      try {
         signed_block sb;
         jx::raw::unpack(ds, sb);
         size = ds.tellp();
      } catch (...) {
         log.rethrow_failure_to_judge(from);
         ds.rethrow_read_failure();
         return;  // no block begins there
      }
      const uint64_t after = from + size + 8;
      // The append stopped inside the 8 bytes that end its entry, its block whole: the cut keeps
      // that block beside the log.
      if (from + size <= end && after > end) {
         const auto b = log.whole_block(from, from + size);
         if (b && b->num == last.num + 1 && follows(*b, last) && unreached_by_zeros(*b, log.zeros_from(from, end)))
            found.whole_in_cut = b->num;
         return;
      }
      if (after + blknum_offset + 4 > end) return;
      const uint64_t stored = log.u64(from + size);
      const auto b = log.whole_block(from, from + size);
      if (!b || b->num != last.num + 1 || !follows(*b, last) || log.block_num(after) != b->num + 1) return;
      if (!unreached_by_zeros(*b, log.zeros_from(from, after))) return;
      // The entry after it names it as its previous, as far as its bytes reach.
      const uint64_t id_at = after + blknum_offset;
      const size_t id_bytes = static_cast<size_t>(std::min<uint64_t>(sizeof(block_id_type), end - id_at));
      char id[sizeof(block_id_type)];
      log.read(id_at, id, id_bytes);
      if (std::memcmp(id, b->id.data(), id_bytes) != 0) return;
      // Above a whole block whose trailer alone was damaged, the whole blocks after it are kept too
      // (the search for the highest whole end found none of them, as none follows a whole trailer).
      if (stored != from) found.rotted_trailers.insert(found.rotted_trailers.begin(),
                                                       damaged_trailer{b->num, from + size, stored, from});
      if (!found.rotted_trailers.empty() && found.rotted_trailers.front().at >= base) {
         found.last_whole_block = b->num;
         found.last_start = from;
         found.whole_end = after;
         found.next_block = b->num + 1;
      }
      last = *b;
      from = after;
   }
}

/// Whether the whole entry `w` below damage in a pruned log stands on the chain: it is the log's
/// first entry, or it names as its previous the whole block before it, or damage below it has
/// whole entries under it. A whole entry alone above released bytes is what a release left below
/// the first kept block, however the blocks above name it: where the count that names that block
/// is lost, no chain tells it from a kept one, and it is not kept.
/// Where the whole block after the damaged entry above `w` is one the whole block after it vouches
/// for (`vouched_above`, the whole blocks from it up, two or more), and `w` with the whole chain
/// under it begins in the page in which that entry begins, nothing whole below them, the damaged
/// one may be the first kept block: a release leaves whole exactly the entries below it in its
/// page, chained to it and to one another, and none of them is proved kept. The vouched blocks
/// above are kept, and those are not. A chain under `w` that reaches the log's first entry is not
/// told from released entries either (a prune whose file system would not punch holes leaves them
/// all whole and chained): where it holds no more blocks than the vouched ones above, keeping those
/// loses no more kept blocks, whatever was released, and keeps none released, so they are kept.
/// Where it is not on the chain, `lowest` (when given) is the lowest of the whole entries chained
/// to it that were judged with it: what a mend that leaves them out keeps beside the log.
bool on_the_chain(const log_bytes& log, const found_entry& w, uint64_t begin, uint32_t first_block,
                  uint32_t vouched_above, found_entry* lowest = nullptr) {
   if (lowest) *lowest = w;
   const bool named_above = vouched_above >= 2;
   // The whole entry whose block the one at `e` names as its previous; the 8 bytes that end it
   // may alone be damaged: its header is looked for below.
   const auto chained_below = [&](const found_entry& e) -> std::optional<found_entry> {
      for (const auto at : {start_before(log, e.start, begin),
                            start_of_block_before(log, e.start, begin, first_block, e.block, reach_below(e.end - e.start))}) {
         const auto b = at ? log.whole_block(*at, e.start - 8) : std::nullopt;
         if (b && follows(e.block, *b)) return found_entry{*at, e.start, *b};
      }
      return std::nullopt;
   };
   const auto nothing_whole_below = [&](const found_entry& e) {
      return !whole_below_damage(log, damaged_entry{e.block.num - 1, e.start, true, e.block.previous}, begin,
                                 first_block, true);
   };
   if (named_above) {
      if (w.block.num - first_block < vouched_above && headers_reach_first_entry(log, w, begin, first_block))
         return false;
      const uint64_t page = w.end / page_bytes * page_bytes;
      found_entry low = w;
      while (low.start >= page && low.start != begin) {
         const auto before = chained_below(low);
         if (!before) {
            if (lowest) *lowest = low;
            return !nothing_whole_below(low);
         }
         low = *before;
      }
      // The chain reaches the log's first entry or goes on below the page: it holds kept blocks.
      if (low.start != w.start) return true;
   }
   if (w.start == begin || chained_below(w)) return true;
   return !nothing_whole_below(w);
}

/// The block whose place in the log the whole entry `top` holds, by the entry begun after it (up
/// to `end`): `top`'s own where that entry names its number. Where it names another, and the entry
/// before `top` (found from `begin` on) holds the block before that one, the number in `top`'s own
/// previous id rotted: the place is that other block's. Else, where the number named is a bit or
/// two from `top`'s, it is that number that rotted: the place is `top`'s. Nothing where the entry
/// after it tells nothing of it.
std::optional<uint32_t> place_of(const log_bytes& log, const found_entry& top, uint64_t end, uint64_t begin) {
   if (end - top.end < smallest_entry || previous_id_zeroed(log, top.end, end)) return std::nullopt;
   // The number of the block the entry after names as its previous.
   const uint32_t named = log.block_num(top.end) - 1;
   if (named == top.block.num) return named;
   if (const auto before = start_before(log, top.start, begin);
       named >= 2 && before && log.block_num(*before) == named - 1)
      return named;
   if (std::popcount(named ^ top.block.num) <= 2) return top.block.num;
   return std::nullopt;
}

/// The previous id the entry begun after the whole entry `top`, up to `end`, names, where that
/// entry holds the block after `top`'s place (see place_of) and zeros took no part of the id.
std::optional<block_id_type> named_by_entry_after(const log_bytes& log, const found_entry& top, uint64_t end,
                                                  uint64_t begin) {
   if (!place_of(log, top, end, begin)) return std::nullopt;
   char bytes[sizeof(block_id_type)];
   log.read(top.end + blknum_offset, bytes, sizeof bytes);
   return block_id_type(bytes, sizeof bytes);
}

/// Where the bytes after the whole entry `top`, up to `end`, begin the entry of the block after it
/// with that entry's previous id whole, and it is not `top`'s id: the chain breaks between them,
/// and nothing after the cut entry vouches for `top`, the damaged one (see unchained_words). An id
/// that zeros may have taken part of (a run of them from inside it on, as a cut or a lost page
/// leaves, or a lost sector's, whose edge falls inside it) tells nothing.
std::optional<damaged_entry> unnamed_by_entry_after(const log_bytes& log, const found_entry& top, uint64_t end,
                                                    uint64_t begin) {
   const auto after = named_by_entry_after(log, top, end, begin);
   if (!after) return std::nullopt;
   const block_id_type& named = *after;
   // An id a few bits from `top`'s names it: the entry after it is the damaged one.
   if (named == top.block.id || names_it_rotted(named, top.block.id)) return std::nullopt;
   // The block the place holds: `top`'s own number may be what rotted.
   const uint32_t num = *place_of(log, top, end, begin);
   damaged_entry d{num, top.end, true, named};
   d.reason = "its id " + top.block.id.str() + " is not the previous id " + named.str() + " that block " +
              std::to_string(num + 1) + " after it names, in the entry the log's end cuts";
   d.walked_block = num;
   d.walked_to = top.end;
   d.walked_named = named;
   d.walked_bytes = top.end - top.start;
   return d;
}

/// Where the bytes after the whole entry `top`, up to `end`, begin the entry of the block after it
/// whose previous id is `top`'s with a few bits rotted (see names_it_rotted): that block is the
/// damaged one, and `top`, which it names, is whole.
std::optional<damaged_entry> rotted_previous_after(const log_bytes& log, const found_entry& top, uint64_t end,
                                                   uint64_t begin) {
   const auto after = named_by_entry_after(log, top, end, begin);
   if (!after) return std::nullopt;
   const block_id_type& named = *after;
   if (named == top.block.id || !names_it_rotted(named, top.block.id)) return std::nullopt;
   damaged_entry d{top.block.num + 1, end, true, top.block.id};
   d.reason = "its previous id " + named.str() + " is not the id " + top.block.id.str() + " of block " +
              std::to_string(top.block.num) + " before it, from byte " + std::to_string(top.start);
   return d;
}

}  // namespace

namespace {

/// The count of a pruned log's whole kept entries up to block `top`, from what proves it without
/// a walk of every kept entry: the log's own count after its whole last entry (the file's `end`)
/// names its first kept block, whose entry by `slot` holds exactly that block, named as its
/// previous by the block after it; with the whole chained entries below it that no release
/// reached yet. Nothing where that does not hold.
/// The whole last entry of a pruned log that ends, as the file does at `end`, with its count, and
/// the first block that count keeps. Nothing where the count does not follow a whole entry or
/// names more blocks than can be there.
struct counted_end {
   uint64_t last_start;
   read_block last;
   uint32_t from;
};
std::optional<counted_end> end_with_count(const log_bytes& log, uint64_t begin, uint64_t end, uint32_t first_block) {
   if (end - begin < smallest_entry + 4) return std::nullopt;
   const uint64_t last_end = end - 4;
   const uint64_t last_start = log.u64(last_end - 8);
   if (!is_last_entry_start(last_start, begin, last_end)) return std::nullopt;
   const auto last = log.whole_block(last_start, last_end - 8);
   if (!last || last->num < first_block) return std::nullopt;
   unsigned char c[4];
   log.read(last_end, c, sizeof c);
   const uint32_t count = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
   if (count == 0 || count - 1 > last->num - first_block) return std::nullopt;
   return counted_end{last_start, *last, last->num - (count - 1)};
}

std::optional<uint32_t> count_by_slots(const log_bytes& log, uint64_t begin, uint64_t end, uint32_t first_block,
                                       uint32_t top, const index_slot_reader& slot) {
   if (!slot) return std::nullopt;
   const auto counted = end_with_count(log, begin, end, first_block);
   if (!counted || counted->last.num < top || counted->from > top) return std::nullopt;
   const uint64_t last_end = end - 4;
   const uint64_t last_start = counted->last_start;
   const read_block* const last = &counted->last;
   const uint32_t from = counted->from;
   // Where the entry of block n lies by the slots: its start, and the start after it.
   const auto span_of = [&](uint32_t n) -> std::optional<std::pair<uint64_t, uint64_t>> {
      if (n == last->num) return std::make_pair(last_start, last_end);
      const std::optional<uint64_t> p = slot(n);
      const std::optional<uint64_t> q = n + 1 == last->num ? std::optional<uint64_t>(last_start) : slot(n + 1);
      if (!p || !q || *p < begin || *q > last_end || *q <= *p || *q - *p < smallest_entry ||
          log.u64(*q - 8) != *p)
         return std::nullopt;
      return std::make_pair(*p, *q);
   };
   const auto first = span_of(from);
   if (!first) return std::nullopt;
   const auto kept = log.whole_block(first->first, first->second - 8);
   if (!kept || kept->num != from) return std::nullopt;
   if (from < last->num) {
      const auto after = span_of(from + 1);
      if (!after || after->first != first->second) return std::nullopt;
      backward_window bytes(log, begin);
      bytes.spacing(after->second - after->first);
      bytes.expect(0);
      const auto header = bytes.header_in(after->first, after->second - 8);
      if (!header || header->num != from + 1 || header->previous != kept->id) return std::nullopt;
   }
   // Entries below it that a release had not reached yet (a node releases a few appends late)
   // are whole and chained to it, and counted as a walk from the end counts them: walked down
   // from it, no further.
   const uint32_t below = retained_entries(log, first->first, first->second, begin, first_block, from);
   if (below == 0) return std::nullopt;
   return top - from + below;
}

}  // namespace

namespace {

/// Where the damaged entry `d` holds a whole block whose previous id alone rotted from the id of
/// the whole block before it (see names_it_rotted), and with that id its own id is the one the
/// block after it names (`d.named`): what a write-back mends.
std::optional<rotted_previous> rotted_previous_in(const log_bytes& log, const damaged_entry& d, uint64_t begin) {
   const auto at = start_before(log, d.end, begin);
   if (!at) return std::nullopt;
   const auto b = log.whole_block(*at, d.end - 8);
   if (!b || b->num != d.block) return std::nullopt;
   const auto below = start_before(log, *at, begin);
   if (!below) return std::nullopt;
   const auto before = log.whole_block(*below, *at - 8);
   // An id that names the block before it whole is no rot (the chain breaks elsewhere: its time).
   if (!before || before->num + 1 != b->num || b->previous == before->id || !names_it_rotted(b->previous, before->id) ||
       !id_with_previous(log, *at, d.end - 8, before->id, d.named))
      return std::nullopt;
   return rotted_previous{b->num, *at, b->previous, before->num, before->id};
}

/// Where the whole entry `top`, the log's last, names as its previous an id a few bits from that of
/// the whole block in the entry right below it (see names_it_rotted): nothing after it vouches for
/// another block there, so its previous id alone rotted, and that block is kept, the id written back.
std::optional<rotted_previous> rotted_previous_of(const log_bytes& log, const found_entry& top, uint64_t begin) {
   const auto at = start_before(log, top.start, begin);
   if (!at) return std::nullopt;
   const auto before = log.whole_block(*at, top.start - 8);
   if (!before || before->num + 1 != top.block.num || top.block.previous == before->id ||
       !names_it_rotted(top.block.previous, before->id))
      return std::nullopt;
   return rotted_previous{top.block.num, top.start, top.block.previous, before->num, before->id};
}

}  // namespace

std::optional<torn_tail> find_torn_tail(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end,
                                        uint32_t first_block, bool pruned, below_damage_searches* searches,
                                        const index_slot_reader& slot) {
   const log_bytes log(fd, path, searches);
   const uint64_t lowest = end - begin > search_bytes ? end - search_bytes : begin;
   torn_tail found;
   // The first block a pruned log keeps, where its own count tells it (see below). No block below it
   // is kept, whatever bytes a release left there, and a damaged first kept block is cut with them,
   // the whole ones after it kept.
   std::optional<uint32_t> first_kept;
   // The highest whole entry below the damaged entry `d` that the mend keeps (see
   // whole_below_damage): a block whose header the block after it vouches for names the whole
   // block before it, so a whole entry below that it does not name is no block of the chain, and
   // is damaged too; in a pruned log, none below its first kept block (its own count's, else none
   // that stands alone above released bytes, see on_the_chain).
   // `whole_above` is the highest block of the whole chain the walk came down to `d`: where it is
   // above the block after `d`, that block is vouched for, and so are the ones after it (see
   // on_the_chain).
   // The whole entries below damage the last look judged no kept block's (see on_the_chain), and
   // those below the damage where the walk down stopped.
   std::optional<released_blocks> unvouched, given_up;
   const auto kept_below = [&](const damaged_entry& d, uint32_t whole_above) -> std::optional<found_entry> {
      unvouched.reset();
      if (first_kept && d.block <= *first_kept) return std::nullopt;
      auto w = whole_below_damage(log, d, begin, first_block, pruned);
      std::optional<read_block> h;
      if (w && d.vouched && w->block.num + 1 == d.block && d.end - w->end > 8 &&
          header_with_id_at(log, w->end, d.end - 8, d.named, &h) && h->previous != w->block.id)
         w = whole_below_damage(log, damaged_entry{w->block.num, w->end, true, h->previous}, begin, first_block,
                                pruned);
      // The header of the block right above it, whole or not, that names another block before it
      // (not a few bits from its id, a rotted previous id): its own header rotted, and the whole
      // entries looked for lie below it. Unless that header with its id in place of the one it
      // names is the one the block after it names: then that previous id alone rotted.
      const auto previous_alone_rotted = [&](const found_entry& below) {
         return d.vouched && below.block.num + 1 == d.block && d.end - below.end > 8 &&
                id_with_previous(log, below.end, d.end - 8, below.block.id, d.named);
      };
      if (w && w->end < d.end)
         if (const auto named = named_by_entry_after(log, *w, d.end, begin);
             named && *named != w->block.id && !names_it_rotted(*named, w->block.id) && !previous_alone_rotted(*w))
            w = whole_below_damage(log, damaged_entry{w->block.num, w->end, true, *named}, begin, first_block,
                                   pruned);
      if (first_kept && (!w || w->block.num < *first_kept)) {
         // No whole chain below reaches a kept block, yet kept blocks lie under the damage: whole
         // ones among them with damage under them too are kept blocks all the same, and a mend
         // that releases them keeps their bytes.
         unvouched = released_down_to_whole(log, begin, *first_kept, d.end, d.block);
         return std::nullopt;
      }
      // No count tells whether whole entries under the damage, above the zeros a release from the
      // log's first unit leaves, are kept blocks: a lost page leaves zeros too. The mend that
      // leaves them out keeps them.
      if (pruned && !first_kept && !w) {
         unvouched = released_down_to_whole(log, begin, first_block, d.end, d.block, std::nullopt, first_block);
         return std::nullopt;
      }
      found_entry lowest{};
      if (w && pruned && !first_kept &&
          !on_the_chain(log, *w, begin, first_block, whole_above > d.block ? whole_above - d.block : 0, &lowest)) {
         unvouched = released_blocks{lowest.start, d.end, lowest.block.num, d.block};
         return std::nullopt;
      }
      return w;
   };
   // Where the walk down stops at damage above such whole entries, they may be kept blocks all the
   // same (no count tells): the mend that leaves them out keeps their bytes, up to the blocks it
   // keeps, beside the log.
   const auto give_up_unvouched = [&] {
      if (unvouched && !given_up) given_up = unvouched;
   };
   // From the end down: the first place where a whole entry ends, whose blocks before it prove
   // themselves as far back as a crash reaches, is where the whole entries end. A pruned log may
   // end right after a whole entry, whose count was being written; a whole end with damage below
   // it is no cut end, and is where the walk down begins.
   std::optional<found_entry> top = highest_whole_end(log, end, lowest, begin, first_block, pruned);
   // The count is the log's own where the 8 bytes before it give the start of the entry of the log's
   // last block (whose bytes may be damaged): the highest whole one found, or one above it with room
   // for those between. Where the count was cut away with an append over it, its bytes give no such
   // start.
   const auto learn_first_kept = [&] {
      if (pruned && top && end - begin >= smallest_entry + 4) {
         const uint64_t stored = log.u64(end - 12);
         if (is_last_entry_start(stored, begin, end - 4)) {
            const auto num = number_with_room(log, stored, begin, first_block);
            unsigned char c[4];
            log.read(end - 4, c, sizeof c);
            const uint32_t count =
                uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
            // It is the whole one's, or one of those above it, each in an entry of its own.
            const bool fits = num && (stored == top->start
                                          ? *num == top->block.num
                                          : stored >= top->end && *num > top->block.num &&
                                                *num - top->block.num - 1 <= (stored - top->end) / smallest_entry);
            if (fits && count >= 1 && count - 1 <= *num - first_block) first_kept = *num - (count - 1);
         }
      }
   };
   learn_first_kept();
   // A last entry above it that holds its whole block, though the block before it is not the one it
   // follows: the end is whole, and the damage below it is what is told. Where the end is cut and
   // no whole end lies in reach of it, the highest such entry below the cut one, however far
   // below, is where the walk down begins: as from a whole end, the whole entries below its damage
   // are looked for past damaged entries of any size.
   std::optional<found_entry> last = entry_whole_alone(log, pruned ? end - 4 : end, begin, first_block);
   if (!last && !top) last = highest_whole_end(log, end, begin, begin, first_block, pruned, true);
   if (last && (!top || last->end > top->end)) {
      const auto d = damage_below(log, last->block, last->start, last->end - last->start, begin, first_block,
                                  last->block.num - first_block, true);
      if (d && whole_below_damage(log, d->walked(), begin, first_block, pruned) &&
          whole_below_damage(log, *d, begin, first_block, pruned))
         top = last;
   }
   // No whole end near the end, and no whole block above damage: an entry larger than the bytes
   // searched was cut (a torn append of a large block, or one whose first page was lost). The
   // search goes on down to the first entry, a window at a time, and stops at the highest whole
   // end, so it costs the bytes above that end.
   if (!top && lowest != begin) {
      top = highest_whole_end(log, lowest + smallest_entry - 1, begin, begin, first_block, pruned);
      learn_first_kept();
   }
   // Whole entries below the first kept block, or below the zeros of a release from the log's first
   // unit on, are no kept blocks: where they are the highest whole ones, no block the log keeps is
   // whole. The highest entry above them that holds a whole block by its own bytes is kept then, if any.
   if (pruned && top &&
       ((first_kept && top->block.num < *first_kept) || released_above(log, *top, end, begin, first_block))) {
      const auto alone = highest_whole_end(log, end, top->end, begin, first_block, pruned, true);
      if (alone && alone->start >= top->end) top = alone;
      else top.reset();
   }
   // The trailers of blocks kept that the walk down read past, as the end's own proof does.
   std::vector<damaged_trailer> rotted;
   // The damage the mend cuts from, told with its reason, below the highest block written above it.
   // The last whole block where the first damage was found below it, the damaged block, and the
   // trailers read past above it: a pruned log's mend keeps the newest blocks, down to that damage.
   std::optional<found_entry> newest;
   std::optional<damaged_entry> newest_damaged;
   std::vector<damaged_trailer> newest_rotted;
   // The chains below that damage, each a side of its own, from the highest down: the top of each
   // and the damaged entry under it, where the walk noted damage there (the walk is at that
   // chain's top when it does). The lowest chain, the walk's last, has no damage noted under it.
   struct chain_above_damage {
      found_entry chain_top;
      damaged_entry under;
   };
   std::vector<chain_above_damage> chains_below_newest;
   const auto note_damage = [&](const damaged_entry& d) {
      if (newest && top && top->block.num < newest->block.num && d.block < top->block.num)
         chains_below_newest.push_back({*top, d});
      // Only whole entries the walk came down between the last whole one and the damage are kept:
      // damage right below it (a block number in its own bytes may be what is damaged) keeps none.
      if (!newest && top && d.block < top->block.num && d.end < top->start) {
         newest = top;
         newest_damaged = d;
         newest_rotted = rotted;
      }
      found.damaged_block = d.block;
      found.damaged_decodes = d.decodes;
      found.damaged_reason = d.reason;
      found.damaged_whole = d.whole;
      if (!found.written_above) found.written_above = top->block.num;
   };
   if (top) {
      if (const auto d = unnamed_by_entry_after(log, *top, end, begin)) {
         note_damage(*d);
         top = kept_below(*d, top->block.num);
         // No whole chain below it: the highest entry above it that holds a whole block by its
         // own bytes is kept rather than none.
         if (!top)
            if (const auto alone = highest_whole_end(log, end, d->end, begin, first_block, pruned, true);
                alone && alone->start >= d->end)
               top = alone;
      }
   }
   // The block after the last whole one, its previous id rotted: it is the damaged one.
   if (top && !found.damaged_block)
      if (const auto d = rotted_previous_after(log, *top, end, begin)) note_damage(*d);
   while (top) {
      rotted.clear();
      const auto damaged = damage_below(log, top->block, top->start, top->end - top->start, begin, first_block,
                                        top->block.num - first_block, true, &rotted);
      if (!damaged) break;
      // Below a pruned log's first kept block its bytes were released: no damage, unless whole
      // entries still lie below, as near as a crash's damage reaches.
      const auto below_walk = kept_below(damaged->walked(), top->block.num);
      if (!below_walk && pruned) {
         give_up_unvouched();
         break;
      }
      const auto below =
          damaged->end == damaged->walked_to ? below_walk : kept_below(*damaged, top->block.num);
      if (!below && pruned) {
         give_up_unvouched();
         break;
      }
      note_damage(*damaged);
      top = below;
      rotted.clear();
   }
   // Beyond the proof's reach the chain of a pruned log's kept entries is walked down to its
   // end: where it breaks above whole entries that no release left, that is damage, however far
   // below it lies (a crash leaves any number of appends unsynced, and bits rot anywhere); the
   // count a mend writes is of the whole chain below the lowest damage.
   std::optional<uint32_t> count_of_top;
   // Where the log's own count and the index's slots of its first kept block prove the count, it
   // is theirs: a range read then costs its range, not a walk of every kept entry.
   if (pruned && top) count_of_top = count_by_slots(log, begin, end, first_block, top->block.num, slot);
   // Whether that chain reaches down to the log's first entry: what a prune that punched no hole
   // leaves as well as a log that released nothing.
   bool chain_from_first_entry = false;
   while (pruned && top && !count_of_top) {
      run_bottom bottom;
      const uint32_t count =
          retained_entries(log, top->start, top->end, begin, first_block, top->block.num, &bottom);
      if (count == 0 || bottom.start <= begin || bottom.block.num <= first_kept.value_or(first_block)) {
         count_of_top = count;
         chain_from_first_entry = count != 0 && bottom.start <= begin;
         break;
      }
      // What is wrong below the chain's lowest whole entry is told as the walk from the end tells
      // it: the block and its reason, the later of two blocks of one time being the damaged one.
      const auto d = damage_below(log, bottom.block, bottom.start, bottom.end - bottom.start, begin, first_block, 1,
                                  true);
      // Released bytes below the first kept block (no whole entry left below them) are no damage.
      const auto below_walk = d ? kept_below(d->walked(), top->block.num) : std::nullopt;
      const auto below =
          !below_walk || d->end == d->walked_to ? below_walk : kept_below(*d, top->block.num);
      if (!below) {
         give_up_unvouched();
         count_of_top = count;
         break;
      }
      note_damage(*d);
      top = below;
      // The trailers read past above the damage lie in the entries the mend cuts.
      rotted.clear();
   }
   // The log's last block alone counted, though its own count keeps more: where the id it names
   // is the whole block's below it with a few bits rotted, those bits alone are damage, and the
   // blocks below stay with it, counted from the block below.
   if (pruned && top && !found.damaged_block && count_of_top == 1u && first_kept && *first_kept < top->block.num &&
       top->end + 4 == end)
      if (const auto r = rotted_previous_of(log, *top, begin)) {
         found.rotted_previous = r;
         const auto at = start_before(log, top->start, begin);
         count_of_top = 1 + retained_entries(log, *at, top->start, begin, first_block, r->before);
      }
   // The newest whole blocks are what a pruned node needs: where two or more lie whole and chained
   // above the highest damage, they are kept, the count lowered to them alone, and the side below
   // is cut, as a whole end's walk does.
   // The highest damage below the whole entries is a rotted previous id: written back, every block
   // stays. Below a whole end, or above other damage, that is all the words do: as the walk of a
   // pruned log's kept chain does, damage below it is mended by the words the next run prints, the
   // side above it then whole through it. Where it is the one damage below a torn end, the end is
   // cut as where no damage lies below it, from the newest whole block down.
   if (newest && newest_damaged)
      if (const auto r = rotted_previous_in(log, *newest_damaged, begin)) {
         if (newest->end + (pruned ? 4 : 0) == end || found.damaged_block != newest_damaged->block) {
            found.rotted_previous = r;
            found.whole_end = newest->end;
            found.last_whole_block = newest->block.num;
            found.last_start = newest->start;
            return found;
         }
         // A pruned log's count is of the whole chain the id written back makes: the blocks from the
         // rotted one up to the newest, and the chain the walk counted below it.
         if (top && top->block.num + 1 == r->block && (!pruned || count_of_top)) {
            found.rotted_previous = r;
            found.damaged_block.reset();
            found.written_above.reset();
            found.damaged_decodes = true;
            found.damaged_reason.clear();
            found.damaged_whole = false;
            if (pruned) count_of_top = *count_of_top + (newest->block.num - r->block + 1);
            top = newest;
            rotted = std::move(newest_rotted);
         }
      }
   std::optional<uint32_t> newest_from;
   // The whole blocks of a chain between two damages, none below the first kept block.
   const auto whole_of = [&](const chain_above_damage& c) {
      const uint32_t n = c.chain_top.block.num;
      uint32_t whole = n - c.under.block;
      if (first_kept && n >= *first_kept) whole = std::min(whole, n - *first_kept + 1);
      return whole;
   };
   // Where the side below the highest damage stays, the chain of it that stays is the one with the
   // most whole blocks, by the same rule: on a tie the lower one, as a node never takes back
   // released blocks. A chain between two damages stays with its count, the whole blocks below it
   // kept beside the log first, and those above it in the cut's own copy.
   std::optional<uint32_t> middle_kept;
   const auto keep_middle_chain = [&](uint32_t lowest_whole) {
      size_t best = chains_below_newest.size();  // the lowest chain
      uint32_t most = lowest_whole;
      for (size_t i = chains_below_newest.size(); i-- > 0;)
         if (const uint32_t w = whole_of(chains_below_newest[i]); w > most) {
            most = w;
            best = i;
         }
      if (best == chains_below_newest.size() || !top) return;
      run_bottom bottom;
      const uint32_t lowest = retained_entries(log, top->start, top->end, begin, first_kept.value_or(first_block),
                                               top->block.num, &bottom);
      const damaged_entry& above = best == 0 ? *newest_damaged : chains_below_newest[best - 1].under;
      const chain_above_damage& c = chains_below_newest[best];
      const uint64_t chain_bottom = c.under.end;
      if (lowest != 0 && bottom.start < chain_bottom)
         found.released = released_blocks{bottom.start, chain_bottom, bottom.block.num, c.under.block};
      top = c.chain_top;
      rotted.clear();
      middle_kept = most;
      found.damaged_block = above.block;
      found.damaged_decodes = above.decodes;
      found.damaged_reason = above.reason;
      found.damaged_whole = above.whole;
   };
   if (pruned && newest && !found.rotted_previous) {
      // The blocks the side below keeps: its whole chain, none below the first kept block.
      uint32_t whole_below =
          !top ? 0
               : count_of_top ? *count_of_top
                              : retained_entries(log, top->start, top->end, begin, first_block, top->block.num);
      if (top && first_kept && top->block.num >= *first_kept)
         whole_below = std::min(whole_below, top->block.num - *first_kept + 1);
      // With no count to name the first kept block, nothing proves such a chain's blocks kept
      // rather than released: released bytes, whole or not, never outweigh the kept blocks above.
      else if (top && !first_kept && chain_from_first_entry)
         whole_below = 0;
      // Where damage lies under the chains below the highest one, the side below is the one of them
      // with the most whole blocks, the one a mend that keeps that side keeps in the log.
      const uint32_t lowest_whole = top ? whole_below : 0;
      for (const chain_above_damage& c : chains_below_newest) whole_below = std::max(whole_below, whole_of(c));
      newest_from = side_above(log, begin, *newest, *newest_damaged, first_kept.value_or(first_block), whole_below);
      if (newest_from && top) {
         run_bottom bottom;
         if (retained_entries(log, top->start, top->end, begin, first_block, top->block.num, &bottom) != 0 &&
             bottom.start < newest_damaged->end)
            found.released = released_blocks{bottom.start, newest_damaged->end, bottom.block.num, newest_damaged->block};
      }
      if (!newest_from && !chains_below_newest.empty() && top) keep_middle_chain(lowest_whole);
   }
   // The whole entries the walk stopped above are kept beside the log with the blocks the count
   // releases above them, in one file: the bytes from them up to the blocks kept.
   if (given_up) {
      if (!found.released)
         found.released = newest_from ? released_blocks{given_up->from, newest_damaged->end, given_up->first,
                                                        newest_damaged->block}
                                      : *given_up;
      else if (given_up->from < found.released->from) {
         found.released->from = given_up->from;
         found.released->first = given_up->first;
      }
   }
   if (newest_from) {
      top = newest;
      rotted = std::move(newest_rotted);
      found.damaged_block = newest_damaged->block;
      found.damaged_decodes = newest_damaged->decodes;
      found.damaged_reason = newest_damaged->reason;
      found.damaged_whole = newest_damaged->whole;
   }
   std::optional<read_block> last_whole;
   if (top) {
      found.whole_end = top->end;
      found.last_whole_block = top->block.num;
      found.last_start = top->start;
      found.rotted_trailers = std::move(rotted);
      last_whole = top->block;
   } else {
      // The search reached the first entry: no entry is whole.
      found.whole_end = begin;
   }
   const uint32_t next = found.last_whole_block ? *found.last_whole_block + 1 : first_block;
   // A pruned log's count follows the 8 bytes that end its last entry.
   const uint64_t count_bytes = pruned ? 4 : 0;
   if (end - found.whole_end >= blknum_offset + 4 && log.block_num(found.whole_end) == next) {
      found.next_block = next;
      // A whole block whose 8 trailing bytes alone were damaged: not cut, but not whole either.
      // Zeros that a lost page left there decode too (an empty block's give its roots), so it
      // must follow the last whole block, and no zeros that end the file may stand where only
      // its producer's signing proves its bytes. The first block of the log follows none here.
      // Above a damaged entry the bytes hold more than one entry.
      if (!found.damaged_block && end - found.whole_end >= smallest_entry + count_bytes) {
         const auto b = log.whole_block(found.whole_end, end - count_bytes - 8);
         if (b && b->num == next && (!last_whole || follows(*b, *last_whole)) &&
             unreached_by_zeros(*b, log.zeros_from(found.whole_end, end)))
            found.whole_block_after = true;
      }
      if (!found.damaged_block && !found.whole_block_after && last_whole)
         judge_entry_after(log, found, *last_whole, end, count_bytes);
   }
   // Bytes cut above a damaged next entry may still hold a whole block after it (one alone, which
   // no whole block before it names), above the newest blocks a pruned log keeps over damage too:
   // the cut keeps them beside the log.
   if (!found.whole_block_after && found.last_whole_block &&
       end - found.whole_end > smallest_entry) {
      const auto w = highest_whole_end(log, end, found.whole_end + 1, begin, first_block, pruned, true);
      if (w && w->start > found.whole_end && w->block.num > *found.last_whole_block + 1)
         found.whole_in_cut = w->block.num;
   }
   if (pruned) {
      // The count a mend writes is of the entries read whole up to the last block it keeps.
      if (found.whole_block_after)
         found.retained = retained_entries(log, found.whole_end, end - count_bytes, begin, first_block, next);
      else if (found.last_whole_block)
         // The whole chain's count, from the walk down, where the last block kept is the one that
         // walk began at; where blocks above it are kept too (their trailers alone damaged), the
         // count is read again down from the last of them.
         found.retained = count_of_top && top && top->block.num == *found.last_whole_block
                              ? *count_of_top
                              : retained_entries(log, found.last_start, found.whole_end, begin, first_block,
                                                 *found.last_whole_block);
      const uint32_t kept_last = found.whole_block_after ? next : found.last_whole_block.value_or(0);
      if (found.retained && first_kept && kept_last >= *first_kept)
         found.retained = std::min(*found.retained, kept_last - *first_kept + 1);
      if (newest_from) found.retained = *found.last_whole_block - *newest_from + 1;
      if (middle_kept) found.retained = *middle_kept;
   }
   return found;
}

void throw_damage_inside(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end, uint64_t file_size,
                         uint32_t first_block, bool pruned, uint64_t above_start, uint64_t above_end) {
   const log_bytes log(fd, path);
   if (above_start < begin || above_end > end || above_end <= above_start || above_end - above_start < smallest_entry)
      return;
   const auto above = log.whole_block(above_start, above_end - 8);
   if (!above || above->num < first_block) return;
   std::optional<found_entry> top = found_entry{above_start, above_end, *above};
   torn_tail found;
   found.written_above = above->num;
   // As the end's proof walks down from the last whole block: each damage below whole chained
   // entries is noted, and the cut keeps the highest whole entries below the lowest of them; in a
   // pruned log, the newest ones above the highest, where they are enough (see newest_kept_from).
   const found_entry newest = *top;
   std::optional<damaged_entry> highest;
   const auto note_damage = [&](const damaged_entry& d) {
      found.damaged_block = d.block;
      found.damaged_decodes = d.decodes;
      found.damaged_reason = d.reason;
      found.damaged_whole = d.whole;
   };
   for (;;) {
      const auto d = damage_below(log, top->block, top->start, top->end - top->start, begin, first_block,
                                  top->block.num - first_block, true);
      if (!d) break;
      const auto below = whole_below_damage(log, *d, begin, first_block, pruned);
      if (!below) break;
      if (!highest && d->end < top->start) highest = *d;
      note_damage(*d);
      top = below;
   }
   if (!found.damaged_block) return;
   // Only the log's last block is vouched for by its end; one below it leaves the blocks above unread.
   std::optional<uint32_t> newest_from;
   if (pruned && above_end == end && highest) {
      run_bottom bottom;
      const uint32_t whole_below = retained_entries(log, top->start, top->end, begin, first_block, top->block.num, &bottom);
      newest_from = side_above(log, begin, newest, *highest, first_block, whole_below);
      if (newest_from && whole_below != 0 && bottom.start < highest->end)
         found.released = released_blocks{bottom.start, highest->end, bottom.block.num, highest->block};
   }
   if (newest_from) {
      top = newest;
      note_damage(*highest);
   }
   found.whole_end = top->end;
   found.last_whole_block = top->block.num;
   found.last_start = top->start;
   if (pruned)
      found.retained = newest_from ? top->block.num - *newest_from + 1
                                   : retained_entries(log, top->start, top->end, begin, first_block, top->block.num);
   const uint64_t stored_at = pruned ? file_size - 12 : file_size - 8;
   throw_torn_tail(path, log.u64(stored_at), begin, file_size, found, pruned, fd);
}

void throw_damage_at_block(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end,
                           uint64_t file_size, uint32_t first_block, bool pruned, uint32_t n, uint32_t last_block,
                           uint64_t last_start, const index_slot_reader& slot) {
   const log_bytes log(fd, path);
   // A lost page spans a few entries: the first whole one above it is looked for among as many
   // blocks as the end's proof reaches, and a page's worth of small ones.
   constexpr uint32_t looks = 4 * proved_entries;
   for (uint32_t m = n + 1; m <= last_block && m - n <= looks; ++m) {
      std::optional<uint64_t> at = m == last_block ? std::optional<uint64_t>(last_start) : slot ? slot(m) : std::nullopt;
      std::optional<uint64_t> to = m == last_block ? std::optional<uint64_t>(end)
                                   : m + 1 == last_block ? std::optional<uint64_t>(last_start)
                                   : slot ? slot(m + 1) : std::nullopt;
      if (!at || !to) return;
      if (*at < begin || *to > end || *to <= *at || *to - *at < smallest_entry) continue;
      if (log.u64(*to - 8) != *at || log.block_num(*at) != m) continue;
      // An entry the loss reached into holds no whole block: the one above it is looked at.
      if (const auto b = log.whole_block(*at, *to - 8); !b || b->num != m) continue;
      throw_damage_inside(fd, path, begin, end, file_size, first_block, pruned, *at, *to);
      return;
   }
}

void throw_unwhole_block(int fd, const std::filesystem::path& path, uint64_t begin, uint64_t end, uint64_t file_size,
                         uint32_t first_block, bool pruned, uint32_t first_kept, bool below_proved, uint32_t n,
                         uint64_t n_start, uint64_t n_end, uint32_t last_block, uint64_t last_start,
                         const index_slot_reader& slot, const std::string& why) {
   std::string mend;
   if (pruned && below_proved) {
      if (const auto first_start = slot ? slot(first_kept) : std::nullopt)
         mend = unwhole_kept_block_mend(fd, path, begin, end, last_start, first_kept, *first_start, n, n_start, n_end);
   }
   if (mend.empty())
      throw_damage_at_block(fd, path, begin, end, file_size, first_block, pruned, n, last_block, last_start, slot);
   JX_THROW_EXCEPTION(block_log_exception, "Block ${n} of ${file} is damaged: ${why} (its entry from byte ${pos})${mend}",
                      ("n", n)("file", path.generic_string())("pos", n_start)("why", why)("mend", mend));
}

log_writer being_written_by(int fd, const std::filesystem::path& path, uint64_t file_size) {
   // Only a blocks directory's own log is appended to; a retained part is moved there whole.
   if (path.filename() != "blocks.log") return {};
   const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
   const auto holder = blocks_dir_lock::changed_by_another_process(dir);
   if (holder.held())
      return {log_writer::state::writing, "another process holds the lock of its blocks directory " +
                                              dir.generic_string() + " (a running node holds it, and appends to the log)"};
   // A writer that ended its entry and let the lock go since the end was read left it longer.
   struct stat st {};
   const bool looked = ::fstat(fd, &st) == 0;
   if (looked && static_cast<uint64_t>(st.st_size) != file_size)
      return {log_writer::state::writing, "it changed from " + std::to_string(file_size) + " to " +
                                              std::to_string(st.st_size) + " bytes while it was read"};
   // A look that fails is no answer: a node may be writing it.
   if (!holder.known())
      return {log_writer::state::unknown, "whether another process (a running node) holds the lock of its blocks "
                                          "directory " + dir.generic_string() + " cannot be told: " + holder.reason()};
   if (!looked)
      return {log_writer::state::unknown, "whether it changed while it was read cannot be told: unable to look at it "
                                          "again: " + std::string(std::strerror(errno))};
   return {};
}

}  // namespace korvo::chain
