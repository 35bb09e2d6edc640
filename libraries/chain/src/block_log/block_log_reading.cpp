// A damaged block log's bytes read a piece at a time: the proofs of its entries.

#include "block_log_reading.hpp"

namespace korvo::chain::damaged_log {

std::optional<read_block> log_bytes::whole_block(uint64_t start, uint64_t end, bool* decoded, std::string* why,
                                                const piece_sink* seen) const {
   // An entry up to a window is read in one piece, a larger one a window at a time.
   span_stream ds(*this, start, end, end - start, seen);
   return block_from(ds, start, end - start, decoded, why);
}

std::optional<read_block> log_bytes::whole_block_named_before(
    uint64_t start, uint64_t end, const std::function<bool(const read_block&)>& named_before, bool* named) const {
   // Its header comes in its first page; the block is read on from there.
   span_stream ds(*this, start, end, header_piece);
   try {
      block_header h;
      jx::raw::unpack(ds, h);
      *named = named_before(block_of(h));
   } catch (...) {
      rethrow_failure_to_judge(start);
      ds.rethrow_read_failure();
      return std::nullopt;  // no header: these bytes are no block
   }
   ds.seekp(0);
   return block_from(ds, start, end - start, nullptr, nullptr);
}

std::optional<read_block> log_bytes::header_at(uint64_t start, uint64_t end) const {
   // A header takes a few hundred bytes, but for its extensions.
   span_stream ds(*this, start, end, header_piece);
   try {
      block_header h;
      jx::raw::unpack(ds, h);
      return block_of(h);
   } catch (...) {
      rethrow_failure_to_judge(start);
      ds.rethrow_read_failure();
      return std::nullopt;  // no header: these bytes are no block
   }
}

}  // namespace korvo::chain::damaged_log
