#include <korvo/chain/webassembly/zul-vm-oc/code_cache_arena.hpp>

#include <cstring>
#include <unordered_set>
#include <vector>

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
// An allocated block also lends its user bytes the next block's first word.
constexpr uint64_t usable_by_previous = 8;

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

// The free blocks are also nodes of a red-black tree ordered by size, rooted in the
// allocator's header. A node is three offset pointers (parent, with the colour in bit 1 of
// its offset; left; right), each the distance from the pointer's own place to its target,
// 1 meaning none. The node count lies at offset 0 and the header node after it; a free
// block's node follows its block header.
constexpr uint64_t tree_header = 8;
constexpr uint64_t tree_count = 0;
constexpr int64_t  null_offset = 1;
constexpr int64_t  colour_bit = 2;

enum class link { parent, left, right };

/// The node a link of the node at `node` names: its file offset, or -1 for none, or -2 for
/// a place that is not a node of the tree.
int64_t follow(const char* base, uint64_t node, link which, const std::unordered_map<uint64_t, uint64_t>& nodes) {
   const uint64_t field = node + 8 * static_cast<uint64_t>(which);
   int64_t        off;
   std::memcpy(&off, base + field, sizeof(off));
   if (which == link::parent) off &= ~colour_bit;
   if (off == null_offset) return -1;
   const uint64_t target = field + static_cast<uint64_t>(off);
   if (target == tree_header || nodes.count(target)) return static_cast<int64_t>(target);
   return -2;
}

/// Checks the tree of free blocks: every link stays among the free blocks' nodes, each
/// node is reached once with a matching parent link, the order by size holds, and the
/// header's count, leftmost and rightmost agree.
bool free_tree_is_sound(const char* base, const std::unordered_map<uint64_t, uint64_t>& free_nodes) {
   const int64_t root = follow(base, tree_header, link::parent, free_nodes);
   const int64_t leftmost = follow(base, tree_header, link::left, free_nodes);
   const int64_t rightmost = follow(base, tree_header, link::right, free_nodes);
   uint64_t      count;
   std::memcpy(&count, base + tree_count, sizeof(count));
   if (count != free_nodes.size()) return false;
   if (free_nodes.empty()) return root == -1 && leftmost == int64_t(tree_header) && rightmost == int64_t(tree_header);
   if (root < 0 || root == int64_t(tree_header)) return false;
   if (follow(base, static_cast<uint64_t>(root), link::parent, free_nodes) != int64_t(tree_header)) return false;

   // In-order walk without recursion; every node is entered at most once.
   std::vector<uint64_t>        stack;
   std::unordered_set<uint64_t> seen;
   int64_t                      cur = root;
   uint64_t                     last_size = 0;
   int64_t                      first = -1, last = -1;
   while (cur >= 0 || !stack.empty()) {
      while (cur >= 0) {
         if (cur == int64_t(tree_header) || !seen.insert(static_cast<uint64_t>(cur)).second) return false;
         stack.push_back(static_cast<uint64_t>(cur));
         const int64_t left = follow(base, static_cast<uint64_t>(cur), link::left, free_nodes);
         if (left == -2 || left == int64_t(tree_header)) return false;
         if (left >= 0 && follow(base, static_cast<uint64_t>(left), link::parent, free_nodes) != cur) return false;
         cur = left;
      }
      const uint64_t node = stack.back();
      stack.pop_back();
      const uint64_t size = free_nodes.at(node);
      if (first < 0) first = static_cast<int64_t>(node);
      else if (size < last_size) return false;
      last_size = size;
      last = static_cast<int64_t>(node);
      const int64_t right = follow(base, node, link::right, free_nodes);
      if (right == -2 || right == int64_t(tree_header)) return false;
      if (right >= 0 && follow(base, static_cast<uint64_t>(right), link::parent, free_nodes) != int64_t(node)) return false;
      cur = right;
   }
   return seen.size() == free_nodes.size() && first == leftmost && last == rightmost;
}

}  // namespace

static_assert(sizeof(code_cache_allocator) == 56, "the file layout places the allocator header in the first 56 bytes");

std::optional<std::unordered_map<uint64_t, uint64_t>> walk_code_cache_arena(const char* base, size_t segment_size) {
   const uint64_t first = (sizeof(code_cache_allocator) + code_cache_extra_header_bytes + unit - 1) / unit * unit;
   if (segment_size < code_cache_min_size || segment_size < first + 2 * unit) return std::nullopt;
   const auto* arena = reinterpret_cast<const code_cache_allocator*>(base);
   if (arena->get_size() != segment_size) return std::nullopt;

   const uint64_t end = first + ((segment_size - first) / unit - 1) * unit;
   std::unordered_map<uint64_t, uint64_t> blocks;
   std::unordered_map<uint64_t, uint64_t> free_nodes;  // node offset -> size in units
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
         blocks.emplace(pos + block_header_bytes, units * unit - block_header_bytes + usable_by_previous);
         allocated_bytes += units * unit;
      } else {
         free_nodes.emplace(pos + block_header_bytes, units);
      }
      prev_allocated = h.allocated();
      pos = next;
   }
   const block_header end_block = read_header(base, end);
   if (!end_block.allocated() || end_block.prev_allocated() != prev_allocated) return std::nullopt;
   if (end_block.size() != (end - first) / unit) return std::nullopt;
   // The header's running count of allocated bytes must agree with the chain.
   if (arena->get_free_memory() != segment_size - allocated_bytes - first) return std::nullopt;
   if (!free_tree_is_sound(base, free_nodes)) return std::nullopt;
   return blocks;
}

}  // namespace korvo::chain::zulvmoc
