#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/incremental_merkle.hpp>
#include <korvo/chain/merkle.hpp>

#include <bit>

namespace korvo::chain {

namespace {
/// A tree read from storage must hold one root per set bit before it is indexed.
void check_shape(const incremental_merkle_tree& t) {
   if (static_cast<size_t>(std::popcount(t.mask)) != t.trees.size())
      JX_THROW_EXCEPTION(block_validate_exception,
                         "incremental merkle tree holds ${n} subtree roots where its mask ${mask} needs ${bits}",
                         ("n", uint64_t(t.trees.size()))("mask", t.mask)("bits", uint64_t(std::popcount(t.mask))));
}
}  // namespace

jx::sha256 incremental_merkle_tree::get_root() const {
   check_shape(*this);
   if (trees.empty()) return jx::sha256();
   jx::sha256 root = trees.back();
   for (size_t i = trees.size() - 1; i-- > 0;) root = detail::hash_node(trees[i], root);
   return root;
}

void incremental_merkle_tree::append(const jx::sha256& digest) {
   check_shape(*this);
   if (mask == UINT64_MAX)
      JX_THROW_EXCEPTION(block_validate_exception, "incremental merkle tree is full at ${mask} digests", ("mask", mask));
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
