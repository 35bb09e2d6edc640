#include <korvo/chain/webassembly/zul-vm-oc/code_cache_arena.hpp>

#include <cstring>

namespace korvo::chain::zulvmoc {

namespace {

// The arena's block header: the previous block's size (meaningful when that block is
// free), then this block's size in 16-byte units with two flag bits above it.
constexpr uint64_t unit = 16;
constexpr uint64_t size_mask = (uint64_t(1) << 62) - 1;
constexpr uint64_t prev_allocated_bit = uint64_t(1) << 62;
constexpr uint64_t allocated_bit = uint64_t(1) << 63;
constexpr uint64_t block_header_bytes = 16;
constexpr uint64_t min_block_units = 3;

struct block_header {
   uint64_t prev_size;
   uint64_t word;
   uint64_t size() const { return word & size_mask; }
   bool     allocated() const { return (word & allocated_bit) != 0; }
   bool     prev_allocated() const { return (word & prev_allocated_bit) != 0; }
};

block_header read_header(const char* base, uint64_t pos) {
   block_header h;
   std::memcpy(&h, base + pos, sizeof(h));
   return h;
}

}  // namespace

std::optional<std::unordered_map<uint64_t, uint64_t>> walk_code_cache_arena(const char* base, size_t segment_size) {
   const uint64_t first = (sizeof(code_cache_allocator) + code_cache_extra_header_bytes + unit - 1) / unit * unit;
   if (segment_size < code_cache_min_size || segment_size < first + 2 * unit) return std::nullopt;
   const auto* arena = reinterpret_cast<const code_cache_allocator*>(base);
   if (arena->get_size() != segment_size) return std::nullopt;

   const uint64_t end = first + ((segment_size - first) / unit - 1) * unit;
   std::unordered_map<uint64_t, uint64_t> blocks;
   uint64_t                               allocated_bytes = 0;
   uint64_t                               pos = first;
   bool                                   prev_allocated = true;
   while (pos != end) {
      const block_header h = read_header(base, pos);
      const uint64_t     units = h.size();
      if (units < min_block_units || units > (end - pos) / unit) return std::nullopt;
      if (h.prev_allocated() != prev_allocated) return std::nullopt;
      // Two free blocks in a row are always merged by the arena.
      if (!h.allocated() && !prev_allocated) return std::nullopt;
      const uint64_t next = pos + units * unit;
      if (!h.allocated() && read_header(base, next).prev_size != units) return std::nullopt;
      if (h.allocated()) {
         blocks.emplace(pos + block_header_bytes, units * unit - block_header_bytes);
         allocated_bytes += units * unit;
      }
      prev_allocated = h.allocated();
      pos = next;
   }
   const block_header end_block = read_header(base, end);
   if (!end_block.allocated() || end_block.prev_allocated() != prev_allocated) return std::nullopt;
   if (end_block.size() != (end - first) / unit) return std::nullopt;
   // The header's running count of allocated bytes must agree with the chain.
   if (arena->get_free_memory() != segment_size - allocated_bytes - first) return std::nullopt;
   return blocks;
}

}  // namespace korvo::chain::zulvmoc
