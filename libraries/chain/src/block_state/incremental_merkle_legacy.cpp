/*
 * Keeps a Merkle root over a growing list of block ids without storing the ids. The state is a
 * count and a short list of nodes: the roots of complete subtrees still waiting for a right-hand
 * partner, lowest level first, and the current root at the end. An append climbs from the new leaf
 * to the root, using those nodes as left siblings.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/incremental_merkle_legacy.hpp>
#include <korvo/chain/merkle.hpp>

#include <bit>

namespace korvo::chain {

namespace {
/// The largest count an accumulator holds: the depth of an append needs bit_ceil of the new
/// count, which 64 bits hold up to 2^63. One below that, so that every count an append makes
/// is also one a read accepts.
constexpr uint64_t max_node_count = (uint64_t(1) << 63) - 1;

jx::sha256 hash_pair(const jx::sha256& l, const jx::sha256& r) {
   const jx::sha256 cl = make_canonical_left(l);
   const jx::sha256 cr = make_canonical_right(r);
   jx::sha256::encoder enc;
   enc.write(cl.data(), 32);
   enc.write(cr.data(), 32);
   return enc.result();
}
}  // namespace

template <>
const jx::sha256& incremental_merkle_impl<jx::sha256>::append(const jx::sha256& digest) {
   const uint64_t k = _node_count;
   if (k >= max_node_count)
      JX_THROW_EXCEPTION(block_validate_exception, "block root accumulator holds the largest node count ${n}",
                         ("n", k));
   const uint64_t m = k + 1;
   const uint64_t depth = m == 1 ? 1 : uint64_t(std::bit_width(std::bit_ceil(m)) - 1) + 1;

   // Built aside, so a throw during the climb leaves the accumulator unchanged.
   std::vector<jx::sha256> updated;
   updated.reserve(depth);
   jx::sha256 top = digest;
   uint64_t index = k;
   bool partial = false;
   size_t cursor = 0;
   for (uint64_t level = 1; level < depth; ++level) {
      if ((index & 1) == 0) {
         // An even position has no right sibling yet, so the node is paired with itself. Only the
         // first such node is complete and worth keeping. Example: the third id is stored, hashed
         // with itself, then joined to the stored root of the first two, leaving three nodes.
         if (!partial) updated.push_back(top);
         top = hash_pair(top, top);
         partial = true;
      } else {
         if (cursor >= _active_nodes.size())
            JX_THROW_EXCEPTION(block_validate_exception,
                               "block root accumulator counts ${n} ids but holds only ${a} nodes",
                               ("n", k)("a", uint64_t(_active_nodes.size())));
         const jx::sha256& left = _active_nodes[cursor++];
         // Once a level is partial, the left node will be needed again by later appends; otherwise
         // it has just been absorbed into `top`.
         if (partial) updated.push_back(left);
         top = hash_pair(left, top);
      }
      index >>= 1;
   }
   updated.push_back(top);
   _active_nodes = std::move(updated);
   _node_count = m;
   return _active_nodes.back();
}

template <>
void incremental_merkle_impl<jx::sha256>::reflector_init() const {
   // A count equal to the limit is accepted, though the next append will then throw.
   if (_node_count > max_node_count)
      JX_THROW_EXCEPTION(block_validate_exception,
                         "block root accumulator holds the node count ${n}, more than the largest ${max}",
                         ("n", _node_count)("max", max_node_count));
}

}  // namespace korvo::chain
