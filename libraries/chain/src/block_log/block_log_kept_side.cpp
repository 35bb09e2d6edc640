// The side of damage a pruned log keeps, chosen once, and its blocks proved before it is kept.

#include "block_log_kept_side.hpp"

namespace korvo::chain::damaged_log {

namespace {

/// The one choice of side a pruned log's mend makes, where the block `damaged` breaks the chain
/// from its last whole block `last` down (none below `first_kept` is kept), with `whole_below`
/// whole chained blocks below the damage that the log can keep: the first block of the side above
/// where that side stays in the log, its count lowered to it. The side with more whole blocks
/// stays, the other is kept beside the log. On a tie the side below stays: a node fetches the
/// blocks above its head again, but never takes back released ones below it. One block alone above
/// is vouched for by nothing after it: the side below is kept then.
std::optional<uint32_t> kept_above_from(uint32_t damaged, uint32_t first_kept, uint32_t last, uint32_t whole_below) {
   if (damaged < first_kept || damaged + 2 > last) return std::nullopt;
   if (last - damaged <= whole_below) return std::nullopt;
   return damaged + 1;
}

/// The highest block from `from` up to the log's last, `last` in the entry [last_start, last_end),
/// whose entry holds no whole block chained to the one after it, with where the entry of the block
/// after it starts: the proof of a side above damage before a mend keeps it. Each entry is read once.
std::optional<std::pair<uint32_t, uint64_t>> unproved_above(const log_bytes& log, uint64_t begin, read_block last,
                                                            uint64_t last_start, uint32_t from) {
   read_block later = last;
   uint64_t cur = last_start;
   // Read down in large pieces, as the walk that found the damage read their headers.
   backward_window bytes(log, begin);
   uint64_t spacing = 0;
   for (uint32_t n = last.num - 1; n >= from && n < last.num; --n) {
      if (cur - begin < smallest_entry) return std::make_pair(n, cur);
      if (spacing != 0) bytes.expect(uint64_t(n - from + 1) * spacing + 4096);
      const uint64_t before = bytes.u64(cur - 8);
      if (before < begin || before > cur || cur - before < smallest_entry) return std::make_pair(n, cur);
      spacing = cur - before;
      bytes.spacing(spacing);
      const auto b = bytes.whole_block(before, cur - 8);
      if (!b || b->num != n || !follows(later, *b)) return std::make_pair(n, cur);
      later = *b;
      cur = before;
   }
   return std::nullopt;
}

}  // namespace

std::optional<uint32_t> side_above(const log_bytes& log, uint64_t begin, const found_entry& newest, damaged_entry& d,
                                   uint32_t first_kept, uint32_t whole_below) {
   for (;;) {
      const auto from = kept_above_from(d.block, first_kept, newest.block.num, whole_below);
      if (!from) return std::nullopt;
      const auto u = unproved_above(log, begin, newest.block, newest.start, *from);
      if (!u) return from;
      damaged_entry above{u->first, u->second};
      above.decodes = false;
      above.reason = "its entry holds no whole block that block " + std::to_string(u->first + 1) + " after it follows";
      d = above;
   }
}

std::optional<chain_below> whole_chain_below_break(const log_bytes& log, uint64_t begin, uint32_t from,
                                                   uint32_t above, uint64_t cur, const block_id_type& named,
                                                   std::optional<chain_below>* short_of_first) {
   if (from == 0 || above <= from + 1) return std::nullopt;
   // Numbers below `from` are no kept block's: the first kept one is told by its number alone.
   const uint32_t before_first = from - 1;
   std::optional<found_entry> top;
   damaged_entry d{above - 1, cur, true, named};
   for (;;) {
      if (d.end - begin <= smallest_entry) return std::nullopt;
      const auto w = highest_whole_end(log, d.end - 1, begin, begin, before_first, true);
      if (!w || w->block.num < from || w->block.num >= d.block) break;
      top = w;
      run_bottom bottom;
      const uint32_t count = retained_entries(log, w->start, w->end, begin, from, w->block.num, &bottom);
      if (count == 0 || bottom.block.num <= from) break;
      d = damaged_entry{bottom.block.num - 1, bottom.start, true, bottom.block.previous};
   }
   if (!top) return std::nullopt;
   run_bottom bottom;
   const uint32_t count = retained_entries(log, top->start, top->end, begin, from, top->block.num, &bottom);
   if (count == 0) return std::nullopt;
   const chain_below found{top->block.num, top->end, bottom.start, top->block.num - (count - 1)};
   if (found.bottom == from) return found;
   if (short_of_first) *short_of_first = found;
   return std::nullopt;
}

bool id_with_previous(const log_bytes& log, uint64_t start, uint64_t end, const block_id_type& previous,
                      const block_id_type& id) {
   span_stream ds(log, start, end, 4096);
   try {
      block_header h;
      jx::raw::unpack(ds, h);
      h.previous = previous;
      return h.calculate_id() == id;
   } catch (...) {
      log.rethrow_failure_to_judge(start);
      ds.rethrow_read_failure();
      return false;  // no header: these bytes are no block
   }
}

}  // namespace korvo::chain::damaged_log
