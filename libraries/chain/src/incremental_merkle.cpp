#include <korvo/chain/incremental_merkle.hpp>
#include <korvo/chain/merkle.hpp>

namespace korvo::chain {

void incremental_merkle_tree::append(const jx::sha256& digest) {
   jx::sha256 node = digest;
   // Adding one to the counter clears its trailing ones: each is a complete subtree of the
   // same height as the node being carried, which it joins on the left.
   for (uint64_t bit = 1; (mask & bit) != 0 && !trees.empty(); bit <<= 1) {
      node = detail::hash_node(trees.back(), node);
      trees.pop_back();
   }
   ++mask;
   trees.push_back(node);
}

}  // namespace korvo::chain
